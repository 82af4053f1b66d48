// The Drop watcher thread: when it scans, what it leaves alone, pause and stop.
#include "drop_watcher.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "drop_folder_fixture.h"
#include "password_scramble.h"

namespace tarnel {
namespace {

using test::DropFolderTest;
using test::RawClient;
using test::ReadFile;
using test::WaitFor;
using test::WriteFile;
namespace fs = std::filesystem;

using Names = std::vector<std::string>;
using WatcherTest = DropFolderTest;

constexpr const char* kMessage = "x-receiver: a@x.test\r\n\r\nbody";

TEST_F(WatcherTest, ScanOfMoreThanOneSortBatchEmptiesDrop) {
  WriteFilter("[default]\r\nalice\r\n");
  const std::size_t count = kSortBatch + 5;
  for (std::size_t n = 0; n < count; ++n) DropMessage("m" + std::to_string(n) + ".eml", kMessage);
  StartServer();  // the first scan meets them all
  ASSERT_TRUE(WaitFor([&] { return FileNames(Path("Drop")) == Names{".tarnel-sorted"}; }));
  EXPECT_EQ(FileNames(Path("MailBox/alice")).size(), count);
  // The last batch leaves the sorted folder once its folders are flushed.
  EXPECT_TRUE(WaitFor([&] { return FileNames(Path("Drop/.tarnel-sorted")) == Names{"boot-id"}; }));
  EXPECT_EQ(FileNames(Path("Backup")).size(), count);
}

TEST_F(WatcherTest, PausedServerHoldsMessagesUntilContinue) {
  WriteFilter("[default]\r\nalice\r\n");
  StartServer();
  DropMessage("first.eml", kMessage);  // once it is sorted, the first scan is over
  ASSERT_TRUE(WaitGoneFromDrop("first.eml"));
  server_->Pause();
  DropMessage("m.eml", kMessage);
  // Nothing can show that a scan did not happen; give the watcher the time
  // of two settle delays to get it wrong.
  std::this_thread::sleep_for(2 * kSettleDelay);
  EXPECT_TRUE(fs::exists(Path("Drop/m.eml")));
  server_->Continue();
  EXPECT_TRUE(WaitGoneFromDrop("m.eml"));
  EXPECT_EQ(Mail("alice", "m.eml"), "\r\nbody");
}

TEST_F(WatcherTest, StopWakesTheWaitingWatcherAtOnce) {
  StartServer();
  std::this_thread::sleep_for(kSettleDelay);  // the watcher is in its long wait by now
  server_->RequestStop();
  // Far below the 30-second time-out the watcher would otherwise sleep through.
  EXPECT_TRUE(WaitFor([&] { return LogText().find("POP3 Service was finished.") != std::string::npos; },
                      std::chrono::seconds(5)));
}

TEST_F(WatcherTest, FileOpenForWritingIsLeftForALaterScan) {
  WriteFilter("[default]\r\nalice\r\n");
  StartServer();
  const int writer = ::open(Path("Drop/open.eml").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, kMessage, std::strlen(kMessage)), static_cast<ssize_t>(std::strlen(kMessage)));
  DropMessage("done.eml", kMessage);  // sorted by the same scan that meets open.eml
  ASSERT_TRUE(WaitGoneFromDrop("done.eml"));
  EXPECT_TRUE(fs::exists(Path("Drop/open.eml")));
  EXPECT_FALSE(fs::exists(Path("MailBox/alice/open.eml")));

  ::close(writer);  // the close is a change in Drop of its own
  ASSERT_TRUE(WaitGoneFromDrop("open.eml"));
  EXPECT_EQ(Mail("alice", "open.eml"), "\r\nbody");
}

TEST_F(WatcherTest, MissingDropIsLoggedOnceAndPop3StillRuns) {
  fs::remove(Path("Drop"));
  StartServer();
  ASSERT_TRUE(WaitFor([&] { return LogText().find("Error In MailFilter()") != std::string::npos; }));
  RawClient client(server_->Port());
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(client.ReadLine().rfind("+OK", 0), 0u);
  EXPECT_EQ(Occurrences(LogText(), "ERR,-,(pop),Error In MailFilter()\r\n"), 1u);
}

TEST_F(WatcherTest, ReplacedDropFolderIsWatchedAgain) {
  WriteFilter("[default]\r\nalice\r\n");
  StartServer();
  DropMessage("first.eml", kMessage);
  ASSERT_TRUE(WaitGoneFromDrop("first.eml"));
  fs::rename(Path("Drop"), Path("Drop.old"));
  fs::create_directory(Path("Drop"));
  ASSERT_TRUE(WaitFor([&] { return LogText().find("Watching the new Drop folder") != std::string::npos; }));
  DropMessage("second.eml", kMessage);
  // Far below the 30-second time-out a lost watch would wait for.
  EXPECT_TRUE(WaitFor([&] { return fs::exists(Path("MailBox/alice/second.eml")); }, std::chrono::seconds(5)));
  const std::string log = LogText();
  EXPECT_NE(log.find(",ERR,-,(pop),The Drop folder " + Path("Drop") + " was removed or moved away\r\n"),
            std::string::npos);
  EXPECT_NE(log.find(",INF,-,(pop),Watching the new Drop folder " + Path("Drop") + "\r\n"), std::string::npos);
}

// Sessions log in and out while messages are sorted; the sorter takes no
// lock of theirs.
TEST_F(WatcherTest, SessionsLogInWhileTheWatcherSorts) {
  WriteFilter("[default]\r\nalice\r\n");
  WriteFile(Path("userlist.txt"), "bob:" + ScramblePassword("secret") + "\r\n");
  StartServer();
  constexpr std::size_t kMessages = 30;
  std::thread dropper([&] {
    for (std::size_t n = 0; n < kMessages; ++n) DropMessage("m" + std::to_string(n) + ".eml", kMessage);
  });
  for (int login = 0; login < 10; ++login) {
    RawClient client(server_->Port());
    ASSERT_TRUE(client.connected());
    client.ReadLine();
    client.Command("USER bob");
    const std::string reply = client.Command("PASS secret");
    EXPECT_EQ(reply.rfind("+OK", 0), 0u) << reply;
    EXPECT_EQ(client.Command("QUIT").rfind("+OK", 0), 0u);
    EXPECT_TRUE(client.Closed());  // bob's entry is free again only once the session has ended
  }
  dropper.join();
  EXPECT_TRUE(WaitFor([&] { return FileNames(Path("MailBox/alice")).size() == kMessages; }));
  EXPECT_TRUE(WaitFor([&] { return FileNames(Path("Drop")) == Names{".tarnel-sorted"}; }));
}

}  // namespace
}  // namespace tarnel
