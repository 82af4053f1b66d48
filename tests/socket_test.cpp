#include "socket.h"

#include <gtest/gtest.h>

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
  bool ok;
  std::string line;
  bool any_byte;
  bool operator==(const LineResult&) const = default;
};

std::ostream& operator<<(std::ostream& out, const LineResult& r) {
  return out << "{" << r.ok << ", \"" << r.line << "\", " << r.any_byte << "}";
}

LineResult ReadOne(Socket& socket) {
  std::array<char, kCommandLineSize> buffer;
  buffer.fill('#');
  std::size_t received = 99999;
  const bool ok = socket.ReadLine(buffer, received);
  return {ok, ok ? std::string(buffer.data()) : std::string(), received != 0};
}

TEST(SocketTest, ReadLineCases) {
  const std::string l97(97, 'x'), l98(98, 'y');
  struct Case {
    const char* name;
    std::string sent;
    bool close_after;
    std::vector<LineResult> expected;
  } cases[] = {
      {"crlf and lf", "USER a\r\nNOOP\n", false, {{true, "USER a", true}, {true, "NOOP", true}}},
      {"cr eats the next byte", "A\rBC\r\n", false, {{true, "A", true}, {true, "C", true}}},
      {"empty line", "\r\n", false, {{true, "", true}}},
      {"97 bytes fit", l97 + "\r\n", false, {{true, l97, true}}},
      // The 98th byte fails the line; the rest of it stays for the next read.
      {"98 bytes", l98 + "\r\nNEXT\r\n", false,
       {{false, "", true}, {true, "", true}, {true, "NEXT", true}}},
      {"closed between lines", "QUIT\r\n", true, {{true, "QUIT", true}, {false, "", false}}},
      {"closed inside a line", "QU", true, {{false, "", true}}},
      {"closed after cr", "QUIT\r", true, {{false, "", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connected pair;
    ASSERT_TRUE(pair.client->Send(c.sent));
    if (c.close_after) pair.client->Close();
    for (const LineResult& expected : c.expected) EXPECT_EQ(ReadOne(pair.server), expected);
  }
}

TEST(SocketTest, SendAndPeerAddress) {
  Connected pair;
  EXPECT_EQ(pair.server.PeerAddress(), "127.0.0.1");
  EXPECT_TRUE(pair.server.SendText(""));
  EXPECT_TRUE(pair.server.SendText("+OK hello\r\n"));
  EXPECT_EQ(pair.client->ReadLine(), "+OK hello\r\n");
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
