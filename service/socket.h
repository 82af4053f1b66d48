// One TCP stream socket over IPv4: the server's listener or one client
// connection. All byte transfer goes through ReceiveSome and SendSome, the
// two places a TLS layer would later take over.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "tarnel_limits.h"
#include "unique_fd.h"

namespace tarnel {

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

  // Shuts down and closes; a closed socket stays closed.
  void Close();

  bool IsOpen() const { return static_cast<bool>(fd_); }
  int Handle() const { return fd_.get(); }
  std::uint16_t LocalPort() const;

  // The peer's address in dotted decimal (empty for a listener).
  std::string_view PeerAddress() const { return peer_address_.data(); }

  // True when every byte was sent; an empty run sends nothing and succeeds.
  bool SendAll(std::span<const char> data);
  bool SendText(std::string_view text) { return SendAll(text); }

  // Fills `buffer` completely unless the peer closes or an error comes
  // first. True when at least one byte arrived; `received` (if given) holds
  // the count.
  bool Receive(std::span<char> buffer, std::size_t* received = nullptr);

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
  std::array<char, INET_ADDRSTRLEN> peer_address_{};
  // Bytes received but not yet taken: lines are read from here, not one
  // system call per byte.
  std::array<char, kReadAheadSize> ahead_{};
  std::size_t ahead_begin_ = 0;
  std::size_t ahead_end_ = 0;
};

}  // namespace tarnel
