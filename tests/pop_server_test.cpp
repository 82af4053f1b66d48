#include "pop_server.h"

#include <poll.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "test_support.h"

namespace tarnel {
namespace {

using test::RawClient;
using test::ReadFile;
using test::TempFolder;
using test::WaitFor;

// Notifications seen by the status callback, from any thread.
struct Recorder {
  std::mutex lock;
  std::vector<std::array<std::int32_t, 3>> seen;  // code, value, flag

  static std::int32_t Callback(std::int32_t, std::int32_t code, std::int32_t value,
                               std::int32_t flag) {
    std::lock_guard guard(instance.lock);
    instance.seen.push_back({code, value, flag});
    return 0;
  }
  // The value of the last notification with `code`, or -1.
  std::int32_t Last(std::int32_t code) {
    std::lock_guard guard(lock);
    for (auto s = seen.rbegin(); s != seen.rend(); ++s) {
      if ((*s)[0] == code) return (*s)[1];
    }
    return -1;
  }
  bool Saw(std::int32_t code) {
    std::lock_guard guard(lock);
    for (const auto& s : seen) {
      if (s[0] == code) return true;
    }
    return false;
  }
  void Clear() {
    std::lock_guard guard(lock);
    seen.clear();
  }
  static Recorder instance;
};
Recorder Recorder::instance;


// A session that greets and then waits for the client to go.
void EchoSession(PopServer& server, Socket& connection) {
  server.SendReply(connection, "+OK ready\r\n", "");
  std::array<char, kCommandLineSize> line;
  while (connection.ReadLine(line) == ReadResult::Line) {
    server.SendReply(connection, "+OK\r\n", "");
  }
  server.Log().WriteLog(LogCategory::Info, kNotLoggedIn, connection.PeerAddress(),
                        "disconnected.");
}

class PopServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Recorder::instance.Clear();
    MakeServer(Config());
  }

  // The log in the temporary folder; a watchable Drop keeps the log to the core's lines.
  ServiceConfig Config() const {
    ServiceConfig config = test::TestConfig(folder_);
    config.logfile = log_path_;
    config.drop = drop_.path().string();
    return config;
  }
  void MakeServer(const ServiceConfig& config) {
    server_ = std::make_unique<PopServer>(config);
    server_->SetStatusCallback(7, Recorder::Callback);
    server_->SetSessionBody(EchoSession);
  }

  // Stops and waits for STATUS_STOPPED; returns the log's event texts.
  std::vector<std::string> StopAndReadLog() {
    server_->RequestStop();
    EXPECT_TRUE(WaitFor([] { return Recorder::instance.Saw(STATUS_STOPPED); }));
    server_.reset();
    return Texts();
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    const std::string log = ReadFile(log_path_);
    std::size_t start = 0;
    for (std::size_t end; (end = log.find("\r\n", start)) != std::string::npos;
         start = end + 2) {
      const std::string line = log.substr(start, end - start);
      if (line.size() <= 20 || line[4] != '/') continue;
      texts.push_back(line.substr(20));
    }
    return texts;
  }

  TempFolder folder_;
  TempFolder drop_;
  std::string log_path_ = folder_ / "pop.log";
  std::unique_ptr<PopServer> server_;
};

TEST_F(PopServerTest, StartAndStopWithoutSessions) {
  ASSERT_TRUE(server_->Start());
  EXPECT_NE(server_->Port(), 0);
  ASSERT_TRUE(WaitFor([this] { return Texts().size() == 1; }));
  EXPECT_EQ(StopAndReadLog(), (std::vector<std::string>{
                                  "INF,-,(pop),POP3 Service Start.",
                                  "INF,-,(pop),POP3 Service running.",
                                  "INF,-,(pop),POP3 Service finishing...",
                                  "INF,-,(pop),POP3 Service was finished.",
                              }));
  std::lock_guard guard(Recorder::instance.lock);
  ASSERT_FALSE(Recorder::instance.seen.empty());
  EXPECT_EQ(Recorder::instance.seen.back(), (std::array<std::int32_t, 3>{STATUS_STOPPED, 0, 0}));
}

TEST_F(PopServerTest, StopWithIdleClientEndsTheSessionFirst) {
  ASSERT_TRUE(server_->Start());
  RawClient client(server_->Port());
  EXPECT_EQ(client.ReadLine(), "+OK ready\r\n");
  const std::vector<std::string> texts = StopAndReadLog();
  EXPECT_TRUE(client.Closed());
  ASSERT_EQ(texts.size(), 7u);
  EXPECT_EQ(texts[1], "INF,(not logged in),127.0.0.1,connected.");
  EXPECT_EQ(texts[2], "POP,(not logged in),127.0.0.1,[s]+OK ready");
  EXPECT_EQ(texts[3], "INF,-,(pop),POP3 Service running.");
  // The accept loop's and the session's ends race; both come before the finish.
  EXPECT_EQ(std::set<std::string>(texts.begin() + 4, texts.begin() + 6),
            (std::set<std::string>{"INF,-,(pop),POP3 Service finishing...",
                                   "INF,(not logged in),127.0.0.1,disconnected."}));
  EXPECT_EQ(texts[6], "INF,-,(pop),POP3 Service was finished.");
  EXPECT_EQ(server_, nullptr);
}

TEST_F(PopServerTest, FiftySessionsAcceptedAndTheNextRefused) {
  ServiceConfig config = Config();
  config.max_sessions_per_address = kSessionLimit;
  MakeServer(config);
  ASSERT_TRUE(server_->Start());
  std::vector<std::unique_ptr<RawClient>> clients;
  for (std::uint32_t i = 0; i < kSessionLimit; ++i) {
    clients.push_back(std::make_unique<RawClient>(server_->Port()));
    ASSERT_EQ(clients.back()->ReadLine(), "+OK ready\r\n") << i;
  }
  EXPECT_EQ(server_->SessionCount(), kSessionLimit);

  RawClient refused(server_->Port());
  EXPECT_EQ(refused.ReadLine(), "-ERR [SYS/TEMP] Busy\r\n");
  EXPECT_TRUE(refused.Closed());
  EXPECT_EQ(server_->SessionCount(), kSessionLimit);
  const std::vector<std::string> tail = [this] {
    const std::vector<std::string> texts = Texts();
    return std::vector<std::string>(texts.end() - 3, texts.end());
  }();
  EXPECT_EQ(tail, (std::vector<std::string>{"INF,(not logged in),127.0.0.1,connected.",
                                            "POP,(not logged in),127.0.0.1,[s]-ERR [SYS/TEMP] Busy",
                                            "INF,(not logged in),127.0.0.1,disconnected."}));

  // One session leaves; its place is free again.
  clients.front()->Close();
  ASSERT_TRUE(WaitFor([this] { return server_->SessionCount() == kSessionLimit - 1; }));
  RawClient again(server_->Port());
  EXPECT_EQ(again.ReadLine(), "+OK ready\r\n");
  StopAndReadLog();
}

// Threads of this process, the server's included.
std::size_t ThreadCount() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                std::filesystem::directory_iterator()));
}

TEST_F(PopServerTest, SessionThreadsAreReusedAndTheStopEndsIdleOnes) {
  ASSERT_TRUE(server_->Start());
  ASSERT_TRUE(WaitFor([this] { return Texts().size() == 1; }));
  const std::size_t before = ThreadCount();
  // One client after the other: one thread serves them all.
  for (int i = 0; i < 20; ++i) {
    RawClient client(server_->Port());
    ASSERT_EQ(client.ReadLine(), "+OK ready\r\n") << i;
    client.Close();
    ASSERT_TRUE(WaitFor([this] { return server_->SessionCount() == 0; })) << i;
  }
  EXPECT_EQ(ThreadCount(), before + 1);
  {
    // Three at once need three threads, which stay for the next clients.
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 3; ++i) {
      clients.push_back(std::make_unique<RawClient>(server_->Port()));
      ASSERT_EQ(clients.back()->ReadLine(), "+OK ready\r\n") << i;
    }
  }
  ASSERT_TRUE(WaitFor([this] { return server_->SessionCount() == 0; }));
  EXPECT_EQ(ThreadCount(), before + 3);
  const std::vector<std::string> texts = StopAndReadLog();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "INF,(not logged in),127.0.0.1,connected."), 23);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "INF,(not logged in),127.0.0.1,disconnected."),
            23);
  // The stop ended the idle threads, and the accept and watcher threads.
  EXPECT_TRUE(WaitFor([before] { return ThreadCount() == before - 2; })) << ThreadCount();
}

TEST_F(PopServerTest, OneAddressGetsMaxSessionsPerAddressAndOthersStillGetIn) {
  ServiceConfig config = Config();
  config.max_sessions_per_address = 10;
  MakeServer(config);
  ASSERT_TRUE(server_->Start());
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 10; ++i) {
    clients.push_back(std::make_unique<RawClient>(server_->Port()));
    ASSERT_EQ(clients.back()->ReadLine(), "+OK ready\r\n") << i;
  }
  RawClient refused(server_->Port());
  EXPECT_EQ(refused.ReadLine(), "-ERR [SYS/TEMP] Busy\r\n");
  EXPECT_TRUE(refused.Closed());
  const std::vector<std::string> texts = Texts();
  EXPECT_EQ(std::vector<std::string>(texts.end() - 3, texts.end() - 1),
            (std::vector<std::string>{
                "WAR,(not logged in),127.0.0.1,Too many sessions from this address.",
                "POP,(not logged in),127.0.0.1,[s]-ERR [SYS/TEMP] Busy"}));

  RawClient other(server_->Port(), "127.0.0.2");
  EXPECT_EQ(other.ReadLine(), "+OK ready\r\n");
  EXPECT_EQ(other.Command("NOOP"), "+OK\r\n");

  // A session of the full address leaves; its place is free again.
  clients.front()->Close();
  ASSERT_TRUE(WaitFor([this] { return server_->SessionCount() == 10; }));
  RawClient again(server_->Port());
  EXPECT_EQ(again.ReadLine(), "+OK ready\r\n");
  StopAndReadLog();
}

// A session that says goodbye at once.
void ByeSession(PopServer& server, Socket& connection) {
  server.SendReply(connection, "+OK bye\r\n", "");
}

// Records like Recorder::Callback, but only after a pause when the session
// count falls to zero: a close sent before that would reach the client first.
std::int32_t SlowCountOut(std::int32_t user, std::int32_t code, std::int32_t value,
                          std::int32_t flag) {
  if (code == STATUS_SESSIONS && value == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return Recorder::Callback(user, code, value, flag);
}

TEST_F(PopServerTest, TheClientSeesTheCloseOnlyAfterItsSessionIsCountedOut) {
  ServiceConfig config = Config();
  config.max_sessions_per_address = 1;
  MakeServer(config);
  server_->SetStatusCallback(7, SlowCountOut);
  server_->SetSessionBody(ByeSession);
  ASSERT_TRUE(server_->Start());
  // Each client connects again the moment it sees the close: its one place
  // must already be free.
  for (int i = 0; i < 3; ++i) {
    RawClient client(server_->Port());
    ASSERT_EQ(client.ReadLine(), "+OK bye\r\n") << i;
    ASSERT_TRUE(client.Closed()) << i;
    EXPECT_EQ(Recorder::instance.Last(STATUS_SESSIONS), 0) << i;
    EXPECT_EQ(server_->SessionCount(), 0u) << i;
  }
  StopAndReadLog();
}

// A session that waits far longer than a failed login's delay; it says
// "waited." only when the wait ran its full course.
void WaitingSession(PopServer& server, Socket& connection) {
  server.SendReply(connection, "+OK waiting\r\n", "");
  const bool waited = server.WaitWhileRunning(std::chrono::hours(1));
  server.Log().WriteLog(LogCategory::Info, kNotLoggedIn, connection.PeerAddress(),
                        waited ? "waited." : "disconnected.");
}

TEST_F(PopServerTest, TheStopEndsAWaitingSessionAtOnce) {
  server_->SetSessionBody(WaitingSession);
  ASSERT_TRUE(server_->Start());
  RawClient client(server_->Port());
  EXPECT_EQ(client.ReadLine(), "+OK waiting\r\n");
  const std::vector<std::string> texts = StopAndReadLog();  // bounded: fails after 10 s
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "INF,(not logged in),127.0.0.1,disconnected."),
            1);
  EXPECT_EQ(texts.back(), "INF,-,(pop),POP3 Service was finished.");
}

TEST_F(PopServerTest, PauseHoldsTheGreetingUntilContinue) {
  ASSERT_TRUE(server_->Start());
  server_->Pause();
  RawClient client(server_->Port());
  ASSERT_TRUE(client.connected());
  // Held: no "connected." line and no greeting while paused.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::vector<std::string> held = Texts();
  EXPECT_EQ(std::set<std::string>(held.begin(), held.end()),
            (std::set<std::string>{"INF,-,(pop),POP3 Service Start.",
                                   "INF,-,(pop),POP3 Service Paused."}));
  server_->Continue();
  EXPECT_EQ(client.ReadLine(), "+OK ready\r\n");
  EXPECT_EQ(client.Command("NOOP"), "+OK\r\n");
  StopAndReadLog();
}

TEST_F(PopServerTest, StopWhilePausedHandsTheHeldClientOver) {
  ASSERT_TRUE(server_->Start());
  ASSERT_TRUE(WaitFor([this] { return Texts().size() == 1; }));
  server_->Pause();
  RawClient client(server_->Port());
  // Held while paused: no greeting and no "connected." line yet.
  pollfd wait{client.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&wait, 1, 200), 0);
  EXPECT_EQ(Texts(), (std::vector<std::string>{"INF,-,(pop),POP3 Service Start.",
                                               "INF,-,(pop),POP3 Service Paused."}));

  const std::vector<std::string> texts = StopAndReadLog();
  // The stop handed it to a session, which greets it unless the stop's
  // shutdown of every connection came first; either way it is closed.
  const std::string greeting = client.ReadLine();
  EXPECT_TRUE(greeting.empty() || greeting == "+OK ready\r\n") << greeting;
  EXPECT_TRUE(client.Closed());
  const auto at = [&texts](const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) - texts.begin();
  };
  const auto finished = at("INF,-,(pop),POP3 Service was finished.");
  EXPECT_EQ(finished, static_cast<std::ptrdiff_t>(texts.size()) - 1);
  EXPECT_LT(at("INF,(not logged in),127.0.0.1,connected."),
            at("INF,(not logged in),127.0.0.1,disconnected."));
  EXPECT_LT(at("INF,(not logged in),127.0.0.1,disconnected."), finished);
}

TEST_F(PopServerTest, SecondStopRequestChangesNothing) {
  ASSERT_TRUE(server_->Start());
  ASSERT_TRUE(WaitFor([this] { return Texts().size() == 1; }));
  server_->RequestStop();
  EXPECT_EQ(StopAndReadLog(), (std::vector<std::string>{
                                  "INF,-,(pop),POP3 Service Start.",
                                  "INF,-,(pop),POP3 Service running.",
                                  "INF,-,(pop),POP3 Service finishing...",
                                  "INF,-,(pop),POP3 Service was finished.",
                              }));
}

TEST_F(PopServerTest, TakenPortFailsStartAndTheStopStillEnds) {
  Socket other;
  ASSERT_TRUE(other.Listen(0));
  ServiceConfig config = Config();
  config.port = other.LocalPort();
  MakeServer(config);
  ASSERT_FALSE(server_->Start());
  EXPECT_EQ(StopAndReadLog(), (std::vector<std::string>{
                                  "ERR,-,(pop),Cannot Listen. Have other services already started?",
                                  "INF,-,(pop),POP3 Service running.",
                                  "INF,-,(pop),POP3 Service was finished.",
                              }));
}

TEST_F(PopServerTest, StopBeforeStartTouchesNothing) {
  server_->RequestStop();
  server_->RequestStop();  // a second request is harmless too
  EXPECT_TRUE(WaitFor([] { return Recorder::instance.Saw(STATUS_STOPPED); }));
  server_.reset();
  EXPECT_FALSE(std::filesystem::exists(log_path_));
}

TEST_F(PopServerTest, EmptyLogFileMeansNoLogAndNormalService) {
  ServiceConfig config = Config();
  config.logfile.clear();
  MakeServer(config);
  ASSERT_TRUE(server_->Start());
  RawClient client(server_->Port());
  EXPECT_EQ(client.ReadLine(), "+OK ready\r\n");
  server_->RequestStop();
  EXPECT_TRUE(WaitFor([] { return Recorder::instance.Saw(STATUS_STOPPED); }));
  EXPECT_TRUE(std::filesystem::is_empty(folder_.path()));
}

TEST_F(PopServerTest, AllocationCounterAndNotifications) {
  {
    MemoryBlock a = server_->AllocMemory(100);
    MemoryBlock b = server_->AllocMemory(28);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(server_->AllocatedBytes(), 128);
    EXPECT_TRUE(std::all_of(a.data(), a.data() + a.size(), [](std::byte x) { return x == std::byte{0}; }));
    MemoryBlock moved = std::move(a);
    b.reset();
    EXPECT_EQ(server_->AllocatedBytes(), 100);
  }
  EXPECT_EQ(server_->AllocatedBytes(), 0);
  std::lock_guard guard(Recorder::instance.lock);
  EXPECT_EQ(Recorder::instance.seen,
            (std::vector<std::array<std::int32_t, 3>>{{STATUS_MEMORY, 100, 1},
                                                      {STATUS_MEMORY, 128, 1},
                                                      {STATUS_MEMORY, 100, 0},
                                                      {STATUS_MEMORY, 0, 0}}));
}

TEST_F(PopServerTest, SendReplyLogsAndReportsAFailedSend) {
  ASSERT_TRUE(server_->Start());
  ASSERT_TRUE(WaitFor([this] { return Texts().size() == 1; }));  // the accept loop's start line
  Socket listener;
  ASSERT_TRUE(listener.Listen(0));
  RawClient client(listener.LocalPort());
  Socket connection;
  ASSERT_TRUE(listener.Accept(connection));
  EXPECT_TRUE(server_->SendReply(connection, "+OK hi\r\n", "bob"));
  connection.Shutdown();
  EXPECT_FALSE(server_->SendReply(connection, "+OK gone\r\n", ""));
  const std::vector<std::string> texts = Texts();
  ASSERT_GE(texts.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(texts.end() - 3, texts.end()),
            (std::vector<std::string>{"POP,bob,127.0.0.1,[s]+OK hi",
                                      "POP,(not logged in),127.0.0.1,[s]+OK gone",
                                      "ERR,,127.0.0.1,send data error."}));
  StopAndReadLog();
}

}  // namespace
}  // namespace tarnel
