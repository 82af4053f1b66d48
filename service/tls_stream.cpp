#include "tls_stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "socket.h"

namespace tarnel {
namespace {

// OpenSSL's own socket BIO writes with write(), which raises SIGPIPE on a
// connection the peer has closed. This one sends with MSG_NOSIGNAL and makes
// every call non-blocking, whatever the socket's mode.
int FdOf(BIO* bio) {
  return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
}

int SocketWrite(BIO* bio, const char* data, std::size_t length, std::size_t* written) {
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t sent = ::send(FdOf(bio), data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) {
      *written = static_cast<std::size_t>(sent);
      return 1;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
    return 0;
  }
}

int SocketRead(BIO* bio, char* data, std::size_t length, std::size_t* read) {
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t got = ::recv(FdOf(bio), data, length, MSG_DONTWAIT);
    if (got > 0) {
      *read = static_cast<std::size_t>(got);
      return 1;
    }
    if (got == 0) return 0;  // the peer closed its side
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
    return 0;
  }
}

long SocketControl(BIO*, int command, long, void*) {
  return command == BIO_CTRL_FLUSH ? 1 : 0;  // nothing is buffered here
}

const BIO_METHOD* SocketMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tarnel socket");
    if (made != nullptr) {
      BIO_meth_set_write_ex(made, SocketWrite);
      BIO_meth_set_read_ex(made, SocketRead);
      BIO_meth_set_ctrl(made, SocketControl);
    }
    return made;
  }();
  return method;
}

// The reason of a failed handshake for the log.
std::string FailureReason(int error) {
  if (const unsigned long code = ERR_peek_error(); code != 0 && !ERR_SYSTEM_ERROR(code)) {
    const char* text = ERR_reason_error_string(code);
    return text != nullptr ? text : "TLS error";
  }
  if (error == SSL_ERROR_SYSCALL && errno != 0) return std::strerror(errno);
  return "connection closed";
}

}  // namespace

TlsStream::TlsStream(SSL* ssl, int fd) : ssl_(ssl), fd_(fd) {
  if (const BIO_METHOD* method = SocketMethod()) {
    if (BIO* bio = BIO_new(method)) {
      BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
      BIO_set_init(bio, 1);
      SSL_set_bio(ssl_, bio, bio);  // the one reference goes to ssl_
    }
  }
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

bool TlsStream::WaitFor(int result, Deadline deadline) {
  switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_WANT_READ: return WaitReady(fd_, POLLIN, deadline);
    case SSL_ERROR_WANT_WRITE: return WaitReady(fd_, POLLOUT, deadline);
    case SSL_ERROR_ZERO_RETURN: return false;  // the peer's closing alert: nothing broke
    default:
      broken_ = true;
      return false;
  }
}

HandshakeResult TlsStream::Accept(Deadline deadline, std::string& reason) {
  ERR_clear_error();
  if (SSL_get_rbio(ssl_) == nullptr) {
    reason = "out of memory";
    return HandshakeResult::Failed;
  }
  for (;;) {
    errno = 0;
    const int result = SSL_accept(ssl_);
    if (result == 1) return HandshakeResult::Done;
    const int error = SSL_get_error(ssl_, result);
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
      reason = FailureReason(error);
      ERR_clear_error();
      broken_ = true;
      return HandshakeResult::Failed;
    }
    if (!WaitFor(result, deadline)) {
      reason = "timed out";
      return HandshakeResult::TimedOut;
    }
  }
}

std::size_t TlsStream::Read(char* data, std::size_t length, Deadline deadline) {
  for (;;) {
    std::size_t got = 0;
    const int result = SSL_read_ex(ssl_, data, length, &got);
    if (result == 1) return got;
    if (!WaitFor(result, deadline)) {
      ERR_clear_error();
      return 0;
    }
  }
}

std::size_t TlsStream::Write(const char* data, std::size_t length, Deadline deadline) {
  for (;;) {
    std::size_t sent = 0;
    const int result = SSL_write_ex(ssl_, data, length, &sent);
    if (result == 1) return sent;
    if (!WaitFor(result, deadline)) {
      ERR_clear_error();
      return 0;
    }
  }
}

void TlsStream::Close() {
  // OpenSSL forbids a closing alert after a fatal error.
  if (!broken_) SSL_shutdown(ssl_);
  ERR_clear_error();
}

}  // namespace tarnel
