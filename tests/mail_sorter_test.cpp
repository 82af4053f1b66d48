// Sorting of dropped messages, through the real Drop watcher over real folders.
#include "mail_sorter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "drop_folder_fixture.h"

namespace tarnel {
namespace {

using test::DropFolderTest;
using test::ReadFile;
using test::WaitFor;
using test::WriteFile;
namespace fs = std::filesystem;

using Names = std::vector<std::string>;

constexpr const char* kTwoSections = "[a@x.test]\r\nalice\r\n[b@x.test]\r\nbob\r\n[default]\r\npm\r\n";

timespec ModificationTime(const std::string& path) {
  struct stat status {};
  ::stat(path.c_str(), &status);
  return status.st_mtim;
}

timespec BirthOrModificationTime(const std::string& path) {
  struct statx status {};
  ::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &status);
  const statx_timestamp& time =
      (status.stx_mask & STATX_BTIME) != 0 ? status.stx_btime : status.stx_mtime;
  return {static_cast<time_t>(time.tv_sec), static_cast<long>(time.tv_nsec)};
}

bool Before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

using SortingTest = DropFolderTest;

TEST_F(SortingTest, TwoRecipientsGetTheMessageWithoutEnvelopeInDropOrder) {
  WriteFilter(kTwoSections);
  const std::string first =
      "x-sender: s@y.test\r\nx-receiver: a@x.test\r\nx-receiver: b@x.test\r\n"
      "Subject: one\r\n\r\nbody one\r\n";
  const std::string second = "x-sender: s@y.test\r\nx-receiver: a@x.test\r\nSubject: two\r\n\r\nb2";
  // Written in this order, so "z-first.eml" was dropped before "a-second.eml".
  WriteFile(Path("Drop/z-first.part"), first);
  const timespec dropped = BirthOrModificationTime(Path("Drop/z-first.part"));
  // File times tick with the kernel's coarse clock; let it move on.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  WriteFile(Path("Drop/a-second.part"), second);
  fs::rename(Path("Drop/z-first.part"), Path("Drop/z-first.eml"));
  fs::rename(Path("Drop/a-second.part"), Path("Drop/a-second.eml"));
  StartServer();

  ASSERT_TRUE(WaitGoneFromDrop("z-first.eml"));
  ASSERT_TRUE(WaitGoneFromDrop("a-second.eml"));
  EXPECT_EQ(Mail("alice", "z-first.eml"), "Subject: one\r\n\r\nbody one\r\n");
  EXPECT_EQ(Mail("bob", "z-first.eml"), "Subject: one\r\n\r\nbody one\r\n");
  EXPECT_EQ(Mail("alice", "a-second.eml"), "Subject: two\r\n\r\nb2");
  EXPECT_EQ(FileNames(Path("MailBox/bob")), Names{"z-first.eml"});
  EXPECT_EQ(FileNames(Path("MailBox/pm")), Names{});
  EXPECT_EQ(ReadFile(Path("Backup/z-first.eml")), first);

  const timespec delivered = ModificationTime(Path("MailBox/alice/z-first.eml"));
  EXPECT_EQ(delivered.tv_sec, dropped.tv_sec);
  EXPECT_EQ(delivered.tv_nsec, dropped.tv_nsec);
  EXPECT_TRUE(Before(delivered, ModificationTime(Path("MailBox/alice/a-second.eml"))));
  EXPECT_EQ(server_->AllocatedBytes(), 0);
}

TEST_F(SortingTest, HeaderEndMustLieWithinTheFirst4095Bytes) {
  WriteFilter(kTwoSections);
  StartServer();
  // The CR LF CR LF ends at byte `header_end` (counted from 1).
  const auto message = [](std::size_t header_end) {
    const std::string start = "x-receiver: a@x.test\r\nX-Pad: ";
    return start + std::string(header_end - start.size() - 4, 'p') + "\r\n\r\nbody";
  };
  DropMessage("at4095.eml", message(4095));
  DropMessage("at4096.eml", message(4096));
  ASSERT_TRUE(WaitGoneFromDrop("at4095.eml"));
  ASSERT_TRUE(WaitGoneFromDrop("at4096.eml"));

  EXPECT_EQ(Mail("alice", "at4095.eml"), message(4095).substr(22));
  EXPECT_EQ(ReadFile(Path("MailBox/Badmail/at4096.eml")), message(4096));
  EXPECT_EQ(FileNames(Path("MailBox/alice")), Names{"at4095.eml"});
  EXPECT_NE(LogText().find("ERR,-,(pop),Bad Mail: at4096.eml\r\n"), std::string::npos);
}

TEST_F(SortingTest, MessageWithoutEmptyLineGoesToBadmailAndReplacesOlder) {
  WriteFilter(kTwoSections);
  StartServer();
  DropMessage("bad.eml", "x-receiver: a@x.test\r\nSubject: first\r\n");
  ASSERT_TRUE(WaitGoneFromDrop("bad.eml"));
  EXPECT_EQ(ReadFile(Path("MailBox/Badmail/bad.eml")), "x-receiver: a@x.test\r\nSubject: first\r\n");

  DropMessage("bad.eml", "Subject: second");
  ASSERT_TRUE(WaitFor([&] { return ReadFile(Path("MailBox/Badmail/bad.eml")) == "Subject: second"; }));
  EXPECT_TRUE(WaitGoneFromDrop("bad.eml"));
  EXPECT_EQ(FileNames(Path("MailBox/Badmail")), Names{"bad.eml"});
  EXPECT_EQ(FileNames(Path("Backup")), Names{});
  EXPECT_EQ(FileNames(Path("MailBox/alice")), Names{});
}

TEST_F(SortingTest, BadmailThatCannotBeWrittenStaysInDrop) {
  WriteFilter(kTwoSections);
  WriteFile(Path("MailBox/Badmail"), "a file where the folder belongs");
  StartServer();
  DropMessage("bad.eml", "no header end");
  ASSERT_TRUE(WaitFor([&] { return LogText().find("In copy Badmail.") != std::string::npos; }));
  EXPECT_EQ(ReadFile(Path("Drop/bad.eml")), "no header end");
}

TEST_F(SortingTest, RecipientOf200BytesIsTooLongAndGoesTheDefaultWay) {
  const std::string fits(199, 'f');
  const std::string too_long(200, 't');
  WriteFilter("[" + fits + "]\r\nfitting\r\n[" + too_long + "]\r\nlong\r\n[default]\r\npm\r\n");
  StartServer();
  DropMessage("fits.eml", "x-receiver: " + fits + "\r\n\r\nbody");
  DropMessage("long.eml", "x-receiver: " + too_long + "\r\n\r\nbody");
  ASSERT_TRUE(WaitGoneFromDrop("fits.eml"));
  ASSERT_TRUE(WaitGoneFromDrop("long.eml"));
  EXPECT_EQ(FileNames(Path("MailBox/fitting")), Names{"fits.eml"});
  EXPECT_EQ(FileNames(Path("MailBox/pm")), Names{"long.eml"});
  EXPECT_EQ(Mail("pm", "long.eml"), "\r\nbody");
  EXPECT_FALSE(fs::exists(Path("MailBox/long")));
  EXPECT_EQ(Occurrences(LogText(), "ERR,-,(pop),Mail too long\r\n"), 1u);
}

TEST_F(SortingTest, EnvelopeLinesAreExactlyLowerCase) {
  WriteFilter(kTwoSections);
  StartServer();
  DropMessage("m.eml",
              "X-Receiver: a@x.test\r\nx-receiver: b@x.test\r\nX-Sender: s@y.test\r\n"
              "Subject: s\r\nx-sender: s@y.test\r\n\r\nx-receiver: a@x.test\r\n");
  ASSERT_TRUE(WaitGoneFromDrop("m.eml"));
  EXPECT_EQ(Mail("bob", "m.eml"),
            "X-Receiver: a@x.test\r\nX-Sender: s@y.test\r\nSubject: s\r\n\r\nx-receiver: a@x.test\r\n");
  EXPECT_EQ(FileNames(Path("MailBox/alice")), Names{});
}

TEST_F(SortingTest, NameAlreadyInTheUserFolderIsNotReplaced) {
  WriteFilter("[a@x.test]\r\nalice\r\n[b@x.test]\r\nalice\r\nbob\r\n");
  fs::create_directory(Path("MailBox/alice"));
  WriteFile(Path("MailBox/alice/old.eml"), "kept");
  StartServer();
  DropMessage("old.eml", "x-receiver: a@x.test\r\n\r\nnew");
  // Two recipients lead to alice: she gets one copy.
  DropMessage("twice.eml", "x-receiver: a@x.test\r\nx-receiver: b@x.test\r\n\r\nonce");
  ASSERT_TRUE(WaitGoneFromDrop("old.eml"));
  ASSERT_TRUE(WaitGoneFromDrop("twice.eml"));

  EXPECT_EQ(Mail("alice", "old.eml"), "kept");
  EXPECT_EQ(Mail("alice", "twice.eml"), "\r\nonce");
  EXPECT_EQ(Mail("bob", "twice.eml"), "\r\nonce");
  EXPECT_EQ(FileNames(Path("MailBox/alice")), (Names{"old.eml", "twice.eml"}));
  EXPECT_EQ(Occurrences(LogText(), "ERR,-,(pop),Erro Write Mailt to UserDir\r\n"), 2u);
}

TEST_F(SortingTest, WithoutBackupSettingTheMessageIsOnlyDelivered) {
  WriteFilter(kTwoSections);
  StartServer(/*backup=*/false);
  DropMessage("m.eml", "x-receiver: b@x.test\r\n\r\nbody");
  ASSERT_TRUE(WaitGoneFromDrop("m.eml"));
  EXPECT_EQ(Mail("bob", "m.eml"), "\r\nbody");
  EXPECT_EQ(FileNames(Path("Backup")), Names{});
}

TEST_F(SortingTest, MessageWithoutRecipientsIsBackedUpAndRemoved) {
  WriteFilter(kTwoSections);
  StartServer();
  DropMessage("m.eml", "Subject: nobody\r\n\r\nbody");
  ASSERT_TRUE(WaitGoneFromDrop("m.eml"));
  EXPECT_EQ(ReadFile(Path("Backup/m.eml")), "Subject: nobody\r\n\r\nbody");
  EXPECT_EQ(FileNames(Path("MailBox")), Names{});
}

TEST_F(SortingTest, MessagesWaitForTheFilterFile) {
  StartServer();
  DropMessage("m.eml", "x-receiver: a@x.test\r\n\r\nbody");
  ASSERT_TRUE(WaitFor([&] { return LogText().find("Cannot Load Filterfile") != std::string::npos; }));
  EXPECT_TRUE(fs::exists(Path("Drop/m.eml")));

  WriteFilter("[a@x.test]\nalice\n");  // as a Linux editor writes it
  NudgeWatcher();
  ASSERT_TRUE(WaitGoneFromDrop("m.eml"));
  EXPECT_EQ(Mail("alice", "m.eml"), "\r\nbody");
  EXPECT_EQ(FileNames(Path("Drop")), Names{"nudge-1.txt"});
}

TEST_F(SortingTest, FailedDeliveryStaysInDropAndIsRetriedWithoutDuplicates) {
  WriteFilter("[a@x.test]\r\nbob\r\nalice\r\n");
  WriteFile(Path("MailBox/alice"), "a file where the folder belongs");
  StartServer();
  DropMessage("m.eml", "x-receiver: a@x.test\r\n\r\nbody");
  ASSERT_TRUE(WaitFor([&] { return fs::exists(Path("MailBox/bob/m.eml")); }));
  ASSERT_TRUE(WaitFor([&] { return LogText().find("Erro Write Mailt") != std::string::npos; }));
  EXPECT_TRUE(fs::exists(Path("Drop/m.eml")));
  EXPECT_EQ(FileNames(Path("Backup")), Names{});

  fs::remove(Path("MailBox/alice"));
  NudgeWatcher();
  ASSERT_TRUE(WaitGoneFromDrop("m.eml"));
  EXPECT_EQ(Mail("alice", "m.eml"), "\r\nbody");
  EXPECT_EQ(FileNames(Path("MailBox/bob")), Names{"m.eml"});
  EXPECT_EQ(ReadFile(Path("Backup/m.eml")), "x-receiver: a@x.test\r\n\r\nbody");
}

TEST_F(SortingTest, WithoutMailBoxSettingMessagesStayInDrop) {
  const std::string user = "tarnel-test-" + std::to_string(::getpid());
  WriteFilter("[default]\r\n" + user + "\r\n");
  ServiceConfig config = Config();
  config.mailbox.clear();
  config.backup.clear();
  StartServer(config);
  DropMessage("m.eml", "x-receiver: a@x.test\r\n\r\nbody");
  ASSERT_TRUE(WaitFor([&] { return LogText().find("Erro Write Mailt") != std::string::npos; }));
  EXPECT_TRUE(fs::exists(Path("Drop/m.eml")));
  const bool leaked = fs::exists("/" + user);
  fs::remove_all("/" + user);
  EXPECT_FALSE(leaked);
}

TEST_F(SortingTest, LargeBodyIsCopiedWhole) {
  WriteFilter(kTwoSections);
  StartServer();
  std::string body;
  for (int line = 0; body.size() < 3 * kChunkSize + 17; ++line) body += std::to_string(line) + "\r\n";
  DropMessage("big.eml", "x-receiver: a@x.test\r\n\r\n" + body);
  ASSERT_TRUE(WaitGoneFromDrop("big.eml"));
  EXPECT_EQ(Mail("alice", "big.eml"), "\r\n" + body);
}

TEST_F(SortingTest, NoTemporaryFilesAreLeftBehind) {
  WriteFilter(kTwoSections);
  WriteFile(Path("Backup/m.eml"), "older backup");
  StartServer();
  DropMessage("m.eml", "x-receiver: a@x.test\r\n\r\nbody");
  ASSERT_TRUE(WaitGoneFromDrop("m.eml"));
  EXPECT_EQ(FileNames(Path("MailBox/alice")), Names{"m.eml"});
  EXPECT_EQ(FileNames(Path("Backup")), Names{"m.eml"});
  EXPECT_EQ(ReadFile(Path("Backup/m.eml")), "x-receiver: a@x.test\r\n\r\nbody");
}

}  // namespace
}  // namespace tarnel
