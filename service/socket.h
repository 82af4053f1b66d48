// One TCP stream socket over IPv4: the server's listener or one client
// connection. All byte transfer goes through ReceiveSome and SendSome, which
// go straight to the socket or, once TLS has started, through TlsStream.
#pragma once

#include <netinet/in.h>

#include <array>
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

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT) or has failed,
// which the next call on it then reports. False when `deadline` passed
// first; Deadline::max() waits without end.
bool WaitReady(int fd, short events, Deadline deadline);

class Socket {
 public:
  Socket() = default;
  Socket(Socket&&) noexcept = default;
  Socket& operator=(Socket&&) noexcept = default;

  // Binds to `port` on every local IPv4 address (SO_REUSEADDR, so only a
  // live listener blocks the port) and listens with kListenBacklog. Port 0
  // lets the kernel choose; LocalPort() tells which. On failure no socket
  // is left open.
  bool Listen(std::uint16_t port);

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

  // The peer's address in dotted decimal (empty for a listener).
  std::string_view PeerAddress() const { return peer_address_.data(); }
  // True when the peer connected from a loopback address (127.0.0.0/8).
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

  // Reads one line ended by LF, or by CR and whatever single byte follows
  // it, into `buffer` as a zero-terminated text without its terminator.
  // Fails on a closed connection, an error, or when the line reaches
  // buffer.size() - 1 bytes without its end (so at most size - 2 content
  // bytes fit); the rest of such a line stays unread. `received` counts the
  // bytes this call took in: 0 means the peer was gone before the line began.
  bool ReadLine(std::span<char> buffer, std::size_t& received);

 private:
  // One receive of at most `length` bytes into `data`; 0 on close or error.
  std::size_t ReceiveSome(char* data, std::size_t length);
  std::size_t SendSome(const char* data, std::size_t length);
  bool NextByte(char& byte);

  UniqueFd fd_;
  // Declared after fd_, so destroyed while the socket is still open.
  std::unique_ptr<TlsStream> tls_;
  std::array<char, INET_ADDRSTRLEN> peer_address_{};
  bool peer_is_loopback_ = false;
  // Bytes received but not yet taken: lines are read from here, not one
  // system call per byte.
  std::array<char, kReadAheadSize> ahead_{};
  std::size_t ahead_begin_ = 0;
  std::size_t ahead_end_ = 0;
};

}  // namespace tarnel
