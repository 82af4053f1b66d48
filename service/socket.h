// One TCP stream socket over IPv4 or IPv6: the server's listener or one client
// connection. All byte transfer goes through ReceiveSome and SendSome, which
// go straight to the socket or, once TLS has started, through TlsStream.
#pragma once

#include <netinet/in.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "tarnel_limits.h"
#include "tls_stream.h"
#include "unique_fd.h"

namespace tarnel {

class TlsContext;

// How a ReadLine ended.
enum class ReadResult {
  Line,      // a whole line is in the buffer
  Closed,    // the peer closed, or an error, before the line was whole
  TooLong,   // the buffer filled before the line end; the rest stays unread
  TimedOut,  // the deadline passed before the line was whole
};

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT) or has failed,
// which the next call on it then reports. False when `deadline` passed
// first; Deadline::max() waits without end.
bool WaitReady(int fd, short events, Deadline deadline);

class Socket {
 public:
  Socket() = default;
  Socket(Socket&&) noexcept = default;
  Socket& operator=(Socket&&) noexcept = default;

  // Binds to `port` on `address`, a numeric IPv4 or IPv6 address (an IPv6
  // one takes IPv6 connections only), and listens with kListenBacklog.
  // Without an address: every address of both families through one
  // dual-stack IPv6 socket, or every IPv4 address where the system has no
  // IPv6. SO_REUSEADDR, so only a live listener blocks the port. Port 0 lets
  // the kernel choose; LocalPort() tells which. On failure no socket is left
  // open.
  bool Listen(std::uint16_t port, const std::string& address = {});

  // Blocks until a client connects and hands it to `connection`; false once
  // this listener is shut down or closed.
  bool Accept(Socket& connection);

  // Makes every pending and later Accept, Receive and send of this socket
  // fail, from any thread, while the descriptor stays valid for its owner.
  void Shutdown();

  // Shuts down and closes (after TLS's closing alert); a closed socket
  // stays closed.
  void Close();

  bool IsOpen() const { return static_cast<bool>(fd_); }
  int Handle() const { return fd_.get(); }
  std::uint16_t LocalPort() const;

  // The peer's address as text: dotted decimal for IPv4 and for IPv4-mapped
  // IPv6 peers, RFC 5952 text for the other IPv6 peers (empty for a listener).
  std::string_view PeerAddress() const { return peer_address_.data(); }
  // True when the peer connected from a loopback address (127.0.0.0/8, ::1).
  bool PeerIsLoopback() const { return peer_is_loopback_; }

  // Makes this connection a TLS server connection with a new session of
  // `context`. Bytes read ahead but not yet taken are dropped first, so
  // nothing the client sent before its handshake is ever read as if it had
  // come through TLS. The handshake must end by `deadline`; on failure
  // `reason` says why and the connection is unusable.
  HandshakeResult StartTls(const TlsContext& context, Deadline deadline, std::string& reason);
  bool IsEncrypted() const { return tls_ != nullptr; }

  // True when every byte was sent; an empty run sends nothing and succeeds.
  bool SendAll(std::span<const char> data);
  bool SendText(std::string_view text) { return SendAll(text); }

  // A send that cannot hand any of its bytes to the system within `timeout`
  // (a client that stopped reading) fails, and SendTimedOut() tells so from
  // then on. Zero, the default, waits as long as TCP keeps the connection.
  void SetSendTimeout(std::chrono::milliseconds timeout) { send_timeout_ = timeout; }
  bool SendTimedOut() const { return send_timed_out_; }

  // Reads one line ended by LF, or by CR and whatever single byte follows
  // it, into `buffer` as a zero-terminated text without its terminator. The
  // whole line must arrive by `deadline`, however it trickles in. A line
  // that reaches buffer.size() - 1 bytes without its end is TooLong (so at
  // most size - 2 content bytes fit).
  ReadResult ReadLine(std::span<char> buffer, Deadline deadline = Deadline::max());

 private:
  // One receive of at most `length` bytes into `data`, waiting until
  // `deadline`; 0 on close, error or time-out.
  std::size_t ReceiveSome(char* data, std::size_t length, Deadline deadline);
  // One send of part or all of `data`, waiting at most the send time-out;
  // 0 on error or time-out.
  std::size_t SendSome(const char* data, std::size_t length);
  bool NextByte(char& byte, Deadline deadline);
  // Takes the accepted peer's address.
  void SetPeer(const sockaddr_storage& peer);

  UniqueFd fd_;
  // Declared after fd_, so destroyed while the socket is still open.
  std::unique_ptr<TlsStream> tls_;
  std::array<char, INET6_ADDRSTRLEN> peer_address_{};
  bool peer_is_loopback_ = false;
  std::chrono::milliseconds send_timeout_{0};
  bool send_timed_out_ = false;
  // Bytes received but not yet taken: lines are read from here, not one
  // system call per byte.
  std::array<char, kReadAheadSize> ahead_{};
  std::size_t ahead_begin_ = 0;
  std::size_t ahead_end_ = 0;
};

}  // namespace tarnel
