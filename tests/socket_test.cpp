#include "socket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/tcp.h>

#include <array>
#include <optional>
#include <vector>

#include "tarnel_limits.h"
#include "test_support.h"

namespace tarnel {
namespace {

using test::RawClient;

// A listener on an ephemeral loopback port with one accepted connection.
struct Connected {
  Socket listener;
  Socket server;
  std::optional<RawClient> client;

  Connected() {
    EXPECT_TRUE(listener.Listen(0));
    client.emplace(listener.LocalPort());
    EXPECT_TRUE(client->connected());
    EXPECT_TRUE(listener.Accept(server));
  }
};

struct LineResult {
  ReadResult result;
  std::string line;
  bool operator==(const LineResult&) const = default;
};

std::ostream& operator<<(std::ostream& out, const LineResult& r) {
  return out << "{" << static_cast<int>(r.result) << ", \"" << r.line << "\"}";
}

LineResult ReadOne(Socket& socket, Deadline deadline = Deadline::max()) {
  std::array<char, kCommandLineSize> buffer;
  buffer.fill('#');
  const ReadResult result = socket.ReadLine(buffer, deadline);
  return {result, result == ReadResult::Line ? std::string(buffer.data()) : std::string()};
}

TEST(SocketTest, ReadLineCases) {
  const std::string l97(97, 'x'), l98(98, 'y');
  constexpr ReadResult kLine = ReadResult::Line;
  struct Case {
    const char* name;
    std::string sent;
    bool close_after;
    std::vector<LineResult> expected;
  } cases[] = {
      {"crlf and lf", "USER a\r\nNOOP\n", false, {{kLine, "USER a"}, {kLine, "NOOP"}}},
      {"cr eats the next byte", "A\rBC\r\n", false, {{kLine, "A"}, {kLine, "C"}}},
      {"empty line", "\r\n", false, {{kLine, ""}}},
      {"97 bytes fit", l97 + "\r\n", false, {{kLine, l97}}},
      // The 98th byte fails the line; the rest of it stays for the next read.
      {"98 bytes", l98 + "\r\nNEXT\r\n", false,
       {{ReadResult::TooLong, ""}, {kLine, ""}, {kLine, "NEXT"}}},
      {"closed between lines", "QUIT\r\n", true, {{kLine, "QUIT"}, {ReadResult::Closed, ""}}},
      {"closed inside a line", "QU", true, {{ReadResult::Closed, ""}}},
      {"closed after cr", "QUIT\r", true, {{ReadResult::Closed, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connected pair;
    ASSERT_TRUE(pair.client->Send(c.sent));
    if (c.close_after) pair.client->Close();
    for (const LineResult& expected : c.expected) EXPECT_EQ(ReadOne(pair.server), expected);
  }
}

TEST(SocketTest, TheDeadlineHoldsForTheWholeLineHoweverItTrickles) {
  Connected pair;
  ASSERT_TRUE(pair.client->Send("NOOP\r\n"));
  const auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(300); };
  EXPECT_EQ(ReadOne(pair.server, soon()), (LineResult{ReadResult::Line, "NOOP"}));
  // One byte every 100 ms never makes a whole line by the deadline.
  std::thread trickle([&pair] {
    for (int i = 0; i < 8 && pair.client->Send("x"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  EXPECT_EQ(ReadOne(pair.server, soon()), (LineResult{ReadResult::TimedOut, ""}));
  trickle.join();
}

TEST(SocketTest, SendAndPeerAddress) {
  Connected pair;
  EXPECT_EQ(pair.server.PeerAddress(), "127.0.0.1");
  EXPECT_TRUE(pair.server.SendText(""));
  EXPECT_TRUE(pair.server.SendText("+OK hello\r\n"));
  EXPECT_EQ(pair.client->ReadLine(), "+OK hello\r\n");
}

// Connects to `port` of `address` (IPv4 or IPv6); the socket, or -1.
UniqueFd ConnectTo(const char* address, std::uint16_t port) {
  sockaddr_in6 v6{};
  sockaddr_in v4{};
  const bool is_v6 = ::inet_pton(AF_INET6, address, &v6.sin6_addr) == 1;
  UniqueFd fd(::socket(is_v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int result;
  if (is_v6) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    result = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&v6), sizeof v6);
  } else {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &v4.sin_addr);
    result = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
  }
  if (result != 0) fd.reset();
  return fd;
}

int IntOption(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &length), 0);
  return value;
}

// Accepted connections carry no Nagle delay and the keepalive probes.
void ExpectConnectionOptions(const Socket& connection) {
  const int fd = connection.Handle();
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), kKeepAliveIdle.count());
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), kKeepAliveInterval.count());
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPCNT), kKeepAliveProbes);
}

TEST(SocketTest, DualStackAndListenAddressesAndThePeerAsText) {
  struct Case {
    std::string listen;
    const char* client;
    bool accepted;
    std::string peer;
    bool loopback;
  } cases[] = {
      {"", "::1", true, "::1", true},
      {"", "127.0.0.1", true, "127.0.0.1", true},  // IPv4-mapped, shown as IPv4
      {"::1", "::1", true, "::1", true},
      {"::1", "127.0.0.1", false, "", false},
      {"127.0.0.1", "::1", false, "", false},
      {"127.0.0.1", "127.0.0.1", true, "127.0.0.1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen + " <- " + c.client);
    Socket listener;
    ASSERT_TRUE(listener.Listen(0, c.listen));
    const UniqueFd client = ConnectTo(c.client, listener.LocalPort());
    EXPECT_EQ(static_cast<bool>(client), c.accepted);
    if (!client) continue;
    Socket connection;
    ASSERT_TRUE(listener.Accept(connection));
    EXPECT_EQ(connection.PeerAddress(), c.peer);
    EXPECT_EQ(connection.PeerIsLoopback(), c.loopback);
    ExpectConnectionOptions(connection);
  }
  Socket bad;
  EXPECT_FALSE(bad.Listen(0, "not an address"));
  EXPECT_FALSE(bad.IsOpen());
}

TEST(SocketTest, SendToClosedPeerFailsWithoutSignal) {
  Connected pair;
  pair.client->Close();
  const std::string block(64 * 1024, 'z');
  bool failed = false;
  for (int i = 0; i < 100 && !failed; ++i) failed = !pair.server.SendAll(block);
  EXPECT_TRUE(failed);  // and the process is still alive: no SIGPIPE
}

TEST(SocketTest, ListenOnTakenPortFailsAndShutdownEndsAccept) {
  Socket first;
  ASSERT_TRUE(first.Listen(0));
  Socket second;
  EXPECT_FALSE(second.Listen(first.LocalPort()));
  EXPECT_FALSE(second.IsOpen());

  std::thread stopper([&first] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    first.Shutdown();
  });
  Socket connection;
  EXPECT_FALSE(first.Accept(connection));
  stopper.join();
}

}  // namespace
}  // namespace tarnel
