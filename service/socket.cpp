#include "socket.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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

namespace {

// A client that vanished without a FIN (power cut, lost route) is noticed
// by the probes and its session ends instead of holding its place.
void KeepAlive(int fd) {
  const int on = 1;
  const int idle = static_cast<int>(kKeepAliveIdle.count());
  const int interval = static_cast<int>(kKeepAliveInterval.count());
  const int probes = kKeepAliveProbes;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

// Binds and listens; on failure closes `fd`, keeping errno. Linux gives
// each accepted connection the listener's TCP_NODELAY and keepalive
// settings, so they are set once here rather than per connection.
bool BindAndListen(UniqueFd& fd, const sockaddr* address, socklen_t length) {
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Replies are gathered into large writes already; Nagle's wait for an ACK
  // would only hold back the last small piece of a listing or message.
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  KeepAlive(fd.get());
  if (::bind(fd.get(), address, length) == 0 && ::listen(fd.get(), kListenBacklog) == 0) {
    return true;
  }
  const int error = errno;
  fd.reset();
  errno = error;
  return false;
}

// An IPv6 socket for `address`; `dual_stack` lets it take IPv4 too.
UniqueFd ListenIPv6(std::uint16_t port, const in6_addr& address, bool dual_stack) {
  UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd) return fd;
  const int only = dual_stack ? 0 : 1;
  if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only) != 0) {
    fd.reset();
    return fd;
  }
  sockaddr_in6 bound{};
  bound.sin6_family = AF_INET6;
  bound.sin6_port = htons(port);
  bound.sin6_addr = address;
  BindAndListen(fd, reinterpret_cast<const sockaddr*>(&bound), sizeof bound);
  return fd;
}

UniqueFd ListenIPv4(std::uint16_t port, const in_addr& address) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd) return fd;
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_port = htons(port);
  bound.sin_addr = address;
  BindAndListen(fd, reinterpret_cast<const sockaddr*>(&bound), sizeof bound);
  return fd;
}

}  // namespace

bool Socket::Listen(std::uint16_t port, const std::string& address) {
  in_addr v4{};
  in6_addr v6{};
  if (address.empty()) {
    fd_ = ListenIPv6(port, in6addr_any, true);
    // No IPv6 on this system (or no dual-stack socket): IPv4 alone.
    if (!fd_ && errno != EADDRINUSE && errno != EACCES) {
      v4.s_addr = htonl(INADDR_ANY);
      fd_ = ListenIPv4(port, v4);
    }
  } else if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    fd_ = ListenIPv4(port, v4);
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
    fd_ = ListenIPv6(port, v6, false);
  } else {
    errno = EINVAL;
  }
  return static_cast<bool>(fd_);
}

bool Socket::Accept(Socket& connection) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  int fd;
  do {
    fd = ::accept4(fd_.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
  } while (fd < 0 && (errno == EINTR || errno == ECONNABORTED));
  if (fd < 0) return false;
  connection = Socket();
  connection.fd_.reset(fd);
  connection.SetPeer(peer);
  return true;
}

void Socket::SetPeer(const sockaddr_storage& peer) {
  in_addr v4{};
  if (peer.ss_family == AF_INET) {
    v4 = reinterpret_cast<const sockaddr_in&>(peer).sin_addr;
  } else {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
    if (!IN6_IS_ADDR_V4MAPPED(&v6)) {
      ::inet_ntop(AF_INET6, &v6, peer_address_.data(),
                  static_cast<socklen_t>(peer_address_.size()));
      peer_is_loopback_ = IN6_IS_ADDR_LOOPBACK(&v6);
      return;
    }
    // An IPv4 client of the dual-stack socket: shown and counted as IPv4.
    std::memcpy(&v4, v6.s6_addr + 12, sizeof v4);
  }
  ::inet_ntop(AF_INET, &v4, peer_address_.data(),
              static_cast<socklen_t>(peer_address_.size()));
  peer_is_loopback_ = (ntohl(v4.s_addr) >> 24) == IN_LOOPBACKNET;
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
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  // The port lies at the same place in both families' addresses.
  return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

std::size_t Socket::SendSome(const char* data, std::size_t length) {
  const Deadline deadline = send_timeout_.count() > 0
                                ? std::chrono::steady_clock::now() + send_timeout_
                                : Deadline::max();
  std::size_t sent = 0;
  if (tls_) {
    sent = tls_->Write(data, length, deadline);
  } else {
    for (;;) {
      // Never blocks in send(): a full send buffer is waited for in poll,
      // which knows the deadline.
      const ssize_t count = ::send(fd_.get(), data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (count >= 0) {
        sent = static_cast<std::size_t>(count);
        break;
      }
      if (errno == EINTR) continue;
      if ((errno != EAGAIN && errno != EWOULDBLOCK) || !WaitReady(fd_.get(), POLLOUT, deadline)) {
        break;
      }
    }
  }
  if (sent == 0 && std::chrono::steady_clock::now() >= deadline) send_timed_out_ = true;
  return sent;
}

std::size_t Socket::ReceiveSome(char* data, std::size_t length, Deadline deadline) {
  if (tls_) return tls_->Read(data, length, deadline);
  for (;;) {
    if (!WaitReady(fd_.get(), POLLIN, deadline)) return 0;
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

bool Socket::NextByte(char& byte, Deadline deadline) {
  if (ahead_begin_ == ahead_end_) {
    ahead_begin_ = 0;
    ahead_end_ = ReceiveSome(ahead_.data(), ahead_.size(), deadline);
    if (ahead_end_ == 0) return false;
  }
  byte = ahead_[ahead_begin_++];
  return true;
}

ReadResult Socket::ReadLine(std::span<char> buffer, Deadline deadline) {
  if (buffer.size() < 2) return ReadResult::TooLong;
  // A receive that gave nothing by the deadline timed out; one that gave
  // nothing before it met a close or an error.
  const auto failed = [deadline] {
    return std::chrono::steady_clock::now() >= deadline ? ReadResult::TimedOut
                                                        : ReadResult::Closed;
  };
  std::size_t position = 0;
  for (;;) {
    char byte;
    if (!NextByte(byte, deadline)) return failed();
    if (byte == '\r') {
      if (!NextByte(byte, deadline)) return failed();  // the CR's partner, normally LF, is dropped
      buffer[position] = '\0';
      return ReadResult::Line;
    }
    if (byte == '\n') {
      buffer[position] = '\0';
      return ReadResult::Line;
    }
    buffer[position++] = byte;
    if (position == buffer.size() - 1) return ReadResult::TooLong;
  }
}

}  // namespace tarnel
