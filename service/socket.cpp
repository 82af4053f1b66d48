#include "socket.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "tls_context.h"

namespace tarnel {

bool WaitReady(int fd, short events, Deadline deadline) {
  pollfd wait{fd, events, 0};
  for (;;) {
    int timeout = -1;
    if (deadline != Deadline::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      timeout = static_cast<int>(std::min<long long>(left.count(), INT32_MAX));
    }
    const int ready = ::poll(&wait, 1, timeout);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;  // the next call reports the error
  }
}

bool Socket::Listen(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd) return false;
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), kListenBacklog) != 0) {
    return false;
  }
  fd_ = std::move(fd);
  return true;
}

bool Socket::Accept(Socket& connection) {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  int fd;
  do {
    fd = ::accept4(fd_.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
  } while (fd < 0 && (errno == EINTR || errno == ECONNABORTED));
  if (fd < 0) return false;
  connection = Socket();
  connection.fd_.reset(fd);
  // Replies are gathered into large writes already; Nagle's wait for an ACK
  // would only hold back the last small piece of a listing or message.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::inet_ntop(AF_INET, &peer.sin_addr, connection.peer_address_.data(),
              static_cast<socklen_t>(connection.peer_address_.size()));
  connection.peer_is_loopback_ = (ntohl(peer.sin_addr.s_addr) >> 24) == IN_LOOPBACKNET;
  return true;
}

HandshakeResult Socket::StartTls(const TlsContext& context, Deadline deadline,
                                 std::string& reason) {
  ahead_begin_ = ahead_end_ = 0;
  SSL* ssl = context.NewConnection();
  if (ssl == nullptr) {
    reason = "no TLS session available";
    return HandshakeResult::Failed;
  }
  tls_ = std::make_unique<TlsStream>(ssl, fd_.get());
  const HandshakeResult result = tls_->Accept(deadline, reason);
  if (result != HandshakeResult::Done) {
    // No plaintext may follow a failed switch.
    tls_.reset();
    Shutdown();
  }
  return result;
}

void Socket::Shutdown() {
  if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
}

void Socket::Close() {
  if (tls_) {
    tls_->Close();
    tls_.reset();
  }
  Shutdown();
  fd_.reset();
}

std::uint16_t Socket::LocalPort() const {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

std::size_t Socket::SendSome(const char* data, std::size_t length) {
  if (tls_) return tls_->Write(data, length);
  for (;;) {
    const ssize_t sent = ::send(fd_.get(), data, length, MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<std::size_t>(sent);
    if (errno != EINTR) return 0;
  }
}

std::size_t Socket::ReceiveSome(char* data, std::size_t length) {
  if (tls_) return tls_->Read(data, length, Deadline::max());
  for (;;) {
    const ssize_t got = ::recv(fd_.get(), data, length, 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return 0;
  }
}

bool Socket::SendAll(std::span<const char> data) {
  while (!data.empty()) {
    const std::size_t sent = SendSome(data.data(), data.size());
    if (sent == 0) return false;
    data = data.subspan(sent);
  }
  return true;
}

bool Socket::NextByte(char& byte) {
  if (ahead_begin_ == ahead_end_) {
    ahead_begin_ = 0;
    ahead_end_ = ReceiveSome(ahead_.data(), ahead_.size());
    if (ahead_end_ == 0) return false;
  }
  byte = ahead_[ahead_begin_++];
  return true;
}

bool Socket::ReadLine(std::span<char> buffer, std::size_t& received) {
  received = 0;
  if (buffer.size() < 2) return false;
  std::size_t position = 0;
  for (;;) {
    char byte;
    if (!NextByte(byte)) return false;
    ++received;
    if (byte == '\r') {
      if (!NextByte(byte)) return false;  // the CR's partner, normally LF, is dropped
      ++received;
      buffer[position] = '\0';
      return true;
    }
    if (byte == '\n') {
      buffer[position] = '\0';
      return true;
    }
    buffer[position++] = byte;
    if (position == buffer.size() - 1) return false;
  }
}

}  // namespace tarnel
