// One TLS connection on a connected TCP socket, server side: the handshake
// with a deadline, then reads and writes of plaintext. The socket keeps its
// blocking mode; every system call here is made non-blocking and waits with
// poll() only when TLS itself has no buffered input (or output room) left,
// so a deadline holds even for a peer that sends part of a record.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

using SSL = struct ssl_st;

namespace tarnel {

using Deadline = std::chrono::steady_clock::time_point;

enum class HandshakeResult { Done, TimedOut, Failed };

class TlsStream {
 public:
  // Takes ownership of `ssl` and runs it over `fd`, which stays the
  // caller's to close (after this object is gone).
  TlsStream(SSL* ssl, int fd);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // The server's half of the handshake, ending by `deadline`. On failure
  // `reason` holds OpenSSL's reason (or "timed out", "connection closed").
  HandshakeResult Accept(Deadline deadline, std::string& reason);

  // Up to `length` plaintext bytes, waiting until `deadline` for them;
  // 0 on close, error or time-out.
  std::size_t Read(char* data, std::size_t length, Deadline deadline);

  // Sends part or all of `data`, waiting until `deadline` for room; the
  // count sent, 0 on error or time-out.
  std::size_t Write(const char* data, std::size_t length, Deadline deadline);

  // Sends the closing alert without waiting for the peer's.
  void Close();

 private:
  // Waits for what the call that gave `result` needs; false on close,
  // error or time-out.
  bool WaitFor(int result, Deadline deadline);

  SSL* ssl_;
  int fd_;
  bool broken_ = false;  // a fatal error happened: no closing alert may follow
};

}  // namespace tarnel
