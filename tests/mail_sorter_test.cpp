// Sorting of dropped messages by the sorter alone, over real folders and a
// real log file: what lands in which folder under which name, what the log
// says, and what a crash leaves behind.
#include "mail_sorter.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include "tarnel_limits.h"
#include "test_support.h"

namespace tarnel {
namespace {

using test::ReadFile;
using test::TempFolder;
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

std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// All entries of `folder`, hidden ones included, sorted; empty when missing.
Names FileNames(const std::string& folder) {
  Names names;
  if (!fs::is_directory(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class SorterTest : public ::testing::Test {
 protected:
  SorterTest() {
    for (const char* folder : {"MailBox", "Drop", "Backup"}) fs::create_directory(root_ / folder);
    log_.OpenLog(root_ / "tarnel.log");
  }

  SortFolders Folders() const {
    return {root_ / "MailBox", root_ / "Drop", backup_ ? root_ / "Backup" : "", root_ / "filter.txt"};
  }
  MailSorter& Sorter() {
    if (!sorter_) sorter_.emplace(Folders(), log_);
    return *sorter_;
  }
  // One scan of Drop, as the watcher runs it; true when it found messages.
  bool Scan() { return Sorter().ScanDrop([] { return false; }); }

  void WriteFilter(const std::string& text) { WriteFile(root_ / "filter.txt", text); }
  void Drop(const std::string& name, const std::string& content) { WriteFile(Path("Drop/" + name), content); }

  std::string Path(const std::string& relative) const { return root_ / relative; }
  std::string Mail(const std::string& user, const std::string& name) const {
    return ReadFile(Path("MailBox/" + user + "/" + name));
  }
  std::string LogText() const { return ReadFile(Path("tarnel.log")); }
  // Drop's messages; the sorted folder is left out.
  Names DropNames() const {
    Names names = FileNames(Path("Drop"));
    std::erase(names, std::string(kSortedFolderName));
    return names;
  }

  TempFolder root_;
  Logger log_;
  bool backup_ = true;
  std::optional<MailSorter> sorter_;
};

TEST_F(SorterTest, TwoRecipientsGetTheMessageWithoutEnvelopeInDropOrder) {
  WriteFilter(kTwoSections);
  const std::string first =
      "x-sender: s@y.test\r\nx-receiver: a@x.test\r\nx-receiver: b@x.test\r\n"
      "Subject: one\r\n\r\nbody one\r\n";
  const std::string second = "x-sender: s@y.test\r\nx-receiver: a@x.test\r\nSubject: two\r\n\r\nb2";
  // Written in this order, so "z-first.eml" was dropped before "a-second.eml".
  Drop("z-first.eml", first);
  const timespec dropped = BirthOrModificationTime(Path("Drop/z-first.eml"));
  // File times tick with the kernel's coarse clock; let it move on.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  Drop("a-second.eml", second);
  EXPECT_TRUE(Scan());

  EXPECT_EQ(DropNames(), Names{});
  EXPECT_EQ(FileNames(Path("Drop/.tarnel-sorted")), Names{});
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

  // One INF line per copy and per backup, none for anything else.
  const std::string log = LogText();
  EXPECT_EQ(Occurrences(log, ",INF,alice,(pop),Delivered z-first.eml (26 bytes)\r\n"), 1u);
  EXPECT_EQ(Occurrences(log, ",INF,bob,(pop),Delivered z-first.eml (26 bytes)\r\n"), 1u);
  EXPECT_EQ(Occurrences(log, ",INF,alice,(pop),Delivered a-second.eml (18 bytes)\r\n"), 1u);
  EXPECT_EQ(Occurrences(log, ",INF,-,(pop),Backup of z-first.eml as z-first.eml ("), 1u);
  EXPECT_EQ(Occurrences(log, ",INF,"), 5u);
  EXPECT_EQ(Occurrences(log, ",ERR,"), 0u);
  EXPECT_FALSE(Scan());
}

TEST_F(SorterTest, HeaderUpToTheBoundIsSortedAndEnvelopeLinesDoNotCount) {
  WriteFilter("[default]\r\nalice\r\n");
  std::string envelope = "x-sender: s@y.test\r\n";
  for (int n = 0; n < 60; ++n) envelope += "x-receiver: r" + std::to_string(n) + "@x.test\r\n";
  // The header without envelope, with the empty line after it, is `size` bytes.
  const auto header = [](std::size_t size) {
    const std::string start = "Subject: big\r\nX-Pad: ";
    return start + std::string(size - start.size() - 4, 'p') + "\r\n\r\n";
  };
  Drop("fits.eml", envelope + header(kMaxHeaderSize) + "body");
  Drop("over.eml", envelope + header(kMaxHeaderSize + 1) + "body");
  Scan();

  EXPECT_EQ(Mail("alice", "fits.eml"), header(kMaxHeaderSize) + "body");
  EXPECT_EQ(FileNames(Path("MailBox/alice")), Names{"fits.eml"});
  EXPECT_EQ(ReadFile(Path("MailBox/Badmail/over.eml")), envelope + header(kMaxHeaderSize + 1) + "body");
  EXPECT_NE(LogText().find(",ERR,-,(pop),Bad Mail: over.eml: header larger than 1048576 bytes\r\n"),
            std::string::npos);
  EXPECT_EQ(DropNames(), Names{});
}

TEST_F(SorterTest, EveryRecipientOfABatchIsServedAndAUserReachedTwiceGetsOneCopy) {
  std::string filter;
  std::string message = "x-sender: s@y.test\r\n";
  for (int n = 0; n < 60; ++n) {
    const std::string user = "u" + std::to_string(n);
    filter += "[" + user + "@x.test]\r\n" + user + "\r\n";
    message += "x-receiver: " + user + "@x.test\r\n";
  }
  // Two more addresses for u0, one through the default section.
  WriteFilter(filter + "[alias@x.test]\r\nu0\r\n[default]\r\nu0\r\n");
  message += "x-receiver: alias@x.test\r\nx-receiver: unknown@x.test\r\nSubject: all\r\n\r\nhi\r\n";
  Drop("m.eml", message);
  Scan();
  for (int n = 0; n < 60; ++n) {
    EXPECT_EQ(Mail("u" + std::to_string(n), "m.eml"), "Subject: all\r\n\r\nhi\r\n") << n;
  }
  const std::string log = LogText();
  EXPECT_EQ(Occurrences(log, "(pop),Delivered m.eml (20 bytes)\r\n"), 60u);
  EXPECT_EQ(Occurrences(log, ",ERR,"), 0u);
}

// A message that reaches nobody goes to Badmail, with an ERR line saying why.
TEST_F(SorterTest, MessageThatReachesNobodyGoesToBadmailWithItsReason) {
  struct Case {
    const char* filter;
    const char* message;
    std::vector<const char*> errors;
  };
  const std::vector<Case> cases = {
      {kTwoSections, "Subject: nobody\r\n\r\nbody",
       {"Bad Mail: m.eml: no recipient"}},
      {"[a@x.test]\r\nalice\r\n", "x-receiver: c@x.test\r\n\r\nbody",
       {"No user for c@x.test in m.eml", "Bad Mail: m.eml: no user for any recipient"}},
      {"[a@x.test]\r\nalice\r\n[default]\r\n\r\nbob\r\n", "x-receiver: c@x.test\r\n\r\nbody",
       {"No user for c@x.test in m.eml", "Bad Mail: m.eml: no user for any recipient"}},
      {"[a@x.test]\r\n../x\r\n", "x-receiver: a@x.test\r\n\r\nbody",
       {"Invalid user name \"../x\" for a@x.test in m.eml", "Bad Mail: m.eml: no user for any recipient"}},
      {"[a@x.test]\r\nBADMAIL\r\n", "x-receiver: a@x.test\r\n\r\nbody",
       {"Invalid user name \"BADMAIL\" for a@x.test in m.eml"}},
      {kTwoSections, "x-receiver: a@x.test\r\nSubject: no end\r\n",
       {"Bad Mail: m.eml: no empty line ends its header"}},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.message);
    fs::remove_all(Path("MailBox"));
    fs::create_directory(Path("MailBox"));
    WriteFilter(entry.filter);
    const std::size_t log_start = LogText().size();
    Drop("m.eml", entry.message);
    Scan();
    EXPECT_EQ(DropNames(), Names{});
    EXPECT_EQ(FileNames(Path("MailBox")), Names{"Badmail"});
    EXPECT_EQ(ReadFile(Path("MailBox/Badmail/m.eml")), entry.message);
    const std::string log = LogText().substr(log_start);
    for (const char* error : entry.errors) {
      EXPECT_EQ(Occurrences(log, std::string(",ERR,-,(pop),") + error + "\r\n"), 1u) << log;
    }
    EXPECT_EQ(Occurrences(log, ",INF,-,(pop),Moved m.eml to Badmail as m.eml ("), 1u) << log;
    EXPECT_FALSE(fs::exists(Path("x")));
  }
  EXPECT_EQ(FileNames(Path("Backup")), Names{});
}

TEST_F(SorterTest, FolderPathTooLongForTheListingIsAnErrorNotAHiddenMessage) {
  const std::string user(kMaxUserNameLength, 'u');
  const std::string root = Path("MailBox/") + std::string(250 - Path("MailBox/").size() - user.size(), 'r');
  fs::create_directory(root);
  backup_ = false;
  sorter_.emplace(SortFolders{root, Path("Drop"), "", Path("filter.txt")}, log_);
  WriteFilter("[a@x.test]\r\n" + user + "\r\n");
  Drop("message.eml", "x-receiver: a@x.test\r\n\r\nbody");
  Scan();
  EXPECT_FALSE(fs::exists(root + "/" + user + "/message.eml"));
  EXPECT_EQ(ReadFile(root + "/Badmail/message.eml"), "x-receiver: a@x.test\r\n\r\nbody");
  EXPECT_NE(LogText().find(",ERR," + user + ",(pop),Path too long: " + root + "/" + user + "/message.eml\r\n"),
            std::string::npos);
}

TEST_F(SorterTest, UnreadableFilterKeepsTheMailInDropAndIsLoggedOnce) {
  const std::string message = "x-receiver: a@x.test\r\n\r\nbody";
  struct Case {
    const char* filter;
    const char* problem;
  };
  const std::vector<Case> cases = {
      {nullptr, "No such file or directory"},
      {"", "no section header such as [default]"},
      {"[a@x.test]\ralice\r", "line 1 ends in a lone CR (save it with LF or CR LF line ends)"},
      {"[a@x.test]\r\nal\x01ice\r\n", "line 2 holds a control byte (not a text file?)"},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.problem);
    if (entry.filter == nullptr) {
      fs::remove(Path("filter.txt"));
    } else {
      WriteFilter(entry.filter);
    }
    const std::size_t log_start = LogText().size();
    Drop("m.eml", message);
    Scan();
    Scan();  // the same condition again: not logged again
    EXPECT_EQ(DropNames(), Names{"m.eml"});
    EXPECT_EQ(FileNames(Path("MailBox")), Names{});
    const std::string error = "Cannot Load Filterfile " + Path("filter.txt") + ": " + entry.problem;
    EXPECT_EQ(Occurrences(LogText().substr(log_start), ",ERR,-,(pop)," + error + "\r\n"), 1u) << LogText();
    WriteFilter("[a@x.test]\nalice\n");  // as a Linux editor writes it
    Scan();
    EXPECT_EQ(DropNames(), Names{});
    EXPECT_EQ(Mail("alice", "m.eml"), "\r\nbody");
    EXPECT_EQ(Occurrences(LogText().substr(log_start), ",INF,-,(pop),Resolved: " + error + "\r\n"), 1u);
    fs::remove_all(Path("MailBox/alice"));
  }
}

TEST_F(SorterTest, OtherContentUnderAnExistingNameIsDeliveredBesideIt) {
  WriteFilter(kTwoSections);
  fs::create_directory(Path("MailBox/alice"));
  WriteFile(Path("MailBox/alice/m.eml"), "kept");
  WriteFile(Path("Backup/m.eml"), "older backup");
  Drop("m.eml", "x-receiver: a@x.test\r\n\r\nnew");
  Scan();
  EXPECT_EQ(Mail("alice", "m.eml"), "kept");
  EXPECT_EQ(Mail("alice", "m-1.eml"), "\r\nnew");
  EXPECT_EQ(ReadFile(Path("Backup/m.eml")), "older backup");
  EXPECT_EQ(ReadFile(Path("Backup/m-1.eml")), "x-receiver: a@x.test\r\n\r\nnew");
  EXPECT_NE(LogText().find(",INF,alice,(pop),Delivered m-1.eml (5 bytes)\r\n"), std::string::npos);

  // The same message again (a retry after a crash) adds nothing.
  Drop("m.eml", "x-receiver: a@x.test\r\n\r\nnew");
  Scan();
  EXPECT_EQ(FileNames(Path("MailBox/alice")), (Names{"m-1.eml", "m.eml"}));
  EXPECT_EQ(FileNames(Path("Backup")), (Names{"m-1.eml", "m.eml"}));
  EXPECT_EQ(DropNames(), Names{});
  EXPECT_EQ(Occurrences(LogText(), ",ERR,"), 0u);
}

TEST_F(SorterTest, NamesThatPop3CannotServeGetADerivedUniqueName) {
  const std::string long_name = std::string(150, 'l') + ".eml";
  const std::vector<std::string> dropped = {"caf\xc3\xa9 menu.eml", long_name, ".hidden.eml",
                                            "ok-name.eml"};
  WriteFilter("[default]\r\nalice\r\n");
  for (const std::string& name : dropped) Drop(name, "x-receiver: a@x.test\r\n\r\n" + name);
  Scan();
  const Names delivered = FileNames(Path("MailBox/alice"));
  ASSERT_EQ(delivered.size(), dropped.size());
  for (const std::string& name : delivered) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(IsDeliverableName(name));
    EXPECT_LE(name.size(), 70u);
  }
  EXPECT_EQ(Mail("alice", "ok-name.eml"), "\r\nok-name.eml");
  const std::string derived = DeliveryName(long_name, 0);
  EXPECT_EQ(Mail("alice", derived), "\r\n" + long_name);
  EXPECT_EQ(derived, DeliveryName(long_name, 0));  // the same for every attempt
  EXPECT_NE(derived, DeliveryName(std::string(151, 'l') + ".eml", 0));
  EXPECT_EQ(DeliveryName("caf\xc3\xa9 menu.eml", 0).substr(0, 10), "caf___menu");
}

TEST_F(SorterTest, RecipientOf200BytesIsTooLongAndGoesTheDefaultWay) {
  const std::string fits(199, 'f');
  const std::string too_long(200, 't');
  WriteFilter("[" + fits + "]\r\nfitting\r\n[" + too_long + "]\r\nlong\r\n[default]\r\npm\r\n");
  Drop("fits.eml", "x-receiver: " + fits + "\r\n\r\nbody");
  Drop("long.eml", "x-receiver: " + too_long + "\r\n\r\nbody");
  Scan();
  EXPECT_EQ(FileNames(Path("MailBox/fitting")), Names{"fits.eml"});
  EXPECT_EQ(FileNames(Path("MailBox/pm")), Names{"long.eml"});
  EXPECT_EQ(Mail("pm", "long.eml"), "\r\nbody");
  EXPECT_FALSE(fs::exists(Path("MailBox/long")));
  EXPECT_EQ(Occurrences(LogText(), ",ERR,-,(pop),Mail too long\r\n"), 1u);
}

TEST_F(SorterTest, EnvelopeLinesAreExactlyLowerCase) {
  WriteFilter(kTwoSections);
  Drop("m.eml",
       "X-Receiver: a@x.test\r\nx-receiver: b@x.test\r\nX-Sender: s@y.test\r\n"
       "Subject: s\r\nx-sender: s@y.test\r\n\r\nx-receiver: a@x.test\r\n");
  Scan();
  EXPECT_EQ(Mail("bob", "m.eml"),
            "X-Receiver: a@x.test\r\nX-Sender: s@y.test\r\nSubject: s\r\n\r\nx-receiver: a@x.test\r\n");
  EXPECT_EQ(FileNames(Path("MailBox/alice")), Names{});
}

TEST_F(SorterTest, WithoutBackupSettingTheMessageIsOnlyDelivered) {
  backup_ = false;
  WriteFilter(kTwoSections);
  Drop("m.eml", "x-receiver: b@x.test\r\n\r\nbody");
  Scan();
  EXPECT_EQ(Mail("bob", "m.eml"), "\r\nbody");
  EXPECT_EQ(FileNames(Path("Backup")), Names{});
  EXPECT_EQ(DropNames(), Names{});
}

// All or nothing: while one user's copy cannot be written nobody sees the
// message, so a later retry never brings back a copy another user deleted.
TEST_F(SorterTest, FailedCopyKeepsTheMessageInDropUntilEveryCopyCanBeWritten) {
  WriteFilter("[a@x.test]\r\nbob\r\nalice\r\n");
  WriteFile(Path("MailBox/alice"), "a file where the folder belongs");
  Drop("m.eml", "x-receiver: a@x.test\r\n\r\nbody");
  Scan();
  Scan();
  EXPECT_EQ(DropNames(), Names{"m.eml"});
  EXPECT_EQ(FileNames(Path("MailBox/bob")), Names{});
  EXPECT_EQ(FileNames(Path("Backup")), Names{});
  const std::string error = ",ERR,-,(pop),Erro Write Mailt to UserDir: user alice: " +
                            Path("MailBox/alice/m.eml") + ": Not a directory\r\n";
  EXPECT_EQ(Occurrences(LogText(), error), 1u) << LogText();

  fs::remove(Path("MailBox/alice"));
  Scan();
  EXPECT_EQ(DropNames(), Names{});
  EXPECT_EQ(Mail("alice", "m.eml"), "\r\nbody");
  EXPECT_EQ(FileNames(Path("MailBox/bob")), Names{"m.eml"});
  EXPECT_EQ(ReadFile(Path("Backup/m.eml")), "x-receiver: a@x.test\r\n\r\nbody");
}

TEST_F(SorterTest, BadmailThatCannotBeWrittenStaysInDrop) {
  WriteFilter(kTwoSections);
  WriteFile(Path("MailBox/Badmail"), "a file where the folder belongs");
  Drop("bad.eml", "no header end");
  Scan();
  EXPECT_NE(LogText().find(",ERR,-,(pop),In copy Badmail. "), std::string::npos);
  EXPECT_EQ(ReadFile(Path("Drop/bad.eml")), "no header end");
}

TEST_F(SorterTest, WithoutMailBoxSettingMessagesStayInDrop) {
  sorter_.emplace(SortFolders{"", Path("Drop"), "", Path("filter.txt")}, log_);
  WriteFilter("[default]\r\nalice\r\n");
  Drop("m.eml", "x-receiver: a@x.test\r\n\r\nbody");
  Scan();
  EXPECT_NE(LogText().find("Erro Write Mailt"), std::string::npos);
  EXPECT_EQ(DropNames(), Names{"m.eml"});
}

TEST_F(SorterTest, LargeBodyIsCopiedWhole) {
  WriteFilter(kTwoSections);
  std::string body;
  for (int line = 0; body.size() < 3 * kChunkSize + 17; ++line) body += std::to_string(line) + "\r\n";
  Drop("big.eml", "x-receiver: a@x.test\r\n\r\n" + body);
  Scan();
  EXPECT_EQ(Mail("alice", "big.eml"), "\r\n" + body);
}

TEST_F(SorterTest, OnlyRegularEmlFilesAreSorted) {
  WriteFilter("[default]\r\nalice\r\n");
  EXPECT_FALSE(Scan());
  fs::create_directory(Path("Drop/folder.eml"));
  WriteFile(Path("Drop/other.txt"), "x-receiver: a\r\n\r\n");
  fs::create_symlink(Path("Drop/other.txt"), Path("Drop/link.eml"));
  Drop("m.eml", "x-receiver: a\r\n\r\n");
  EXPECT_TRUE(Scan());
  EXPECT_EQ(FileNames(Path("MailBox/alice")), Names{"m.eml"});
  EXPECT_EQ(DropNames(), (Names{"folder.eml", "link.eml", "other.txt"}));
  sorter_.emplace(SortFolders{Path("MailBox"), Path("absent"), "", Path("filter.txt")}, log_);
  EXPECT_FALSE(Scan());
}

// What a crash leaves: pending copies of a committed message (moved into the
// sorted folder), pending copies of one that was not committed (still in
// Drop), and half-written files.
class RecoveryTest : public SorterTest {
 protected:
  void SetUp() override {
    WriteFilter("[default]\r\nalice\r\n");
    fs::create_directories(Path("Drop/.tarnel-sorted"));
    fs::create_directories(Path("MailBox/alice"));
    // Committed: alice has her copy still pending, the backup is in place.
    WriteFile(Path("Drop/.tarnel-sorted/done.eml"), "x-receiver: a\r\n\r\ndone");
    WriteFile(Path("MailBox/alice/" + PendingName("done.eml", "done.eml")), "\r\ndone");
    WriteFile(Path("Backup/done.eml"), "x-receiver: a\r\n\r\ndone");
    // Not committed: its pending copy is stale, the message still in Drop.
    Drop("open.eml", "x-receiver: a\r\n\r\nopen");
    WriteFile(Path("MailBox/alice/" + PendingName("open.eml", "open.eml")), "\r\nop");
    WriteFile(Path("Backup/.tarnel-Ab12Cd"), "half");
    WriteFile(Path("Drop/.tarnel-drop-fresh1"), "being written");
    WriteFile(Path("Drop/.tarnel-drop-stale1"), "writer died");
    const timespec old[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 2 * kStaleDropFileAge.count(), 0}};
    ::utimensat(AT_FDCWD, Path("Drop/.tarnel-drop-stale1").c_str(), old, 0);
  }

  void WriteBootId(const std::string& id) { WriteFile(Path("Drop/.tarnel-sorted/boot-id"), id); }
  static std::string BootId() { return ReadFile("/proc/sys/kernel/random/boot_id"); }
};

TEST_F(RecoveryTest, RestartFinishesCommittedCopiesAndRemovesStaleFiles) {
  WriteBootId(BootId());
  Sorter().Recover();
  EXPECT_EQ(FileNames(Path("MailBox/alice")), Names{"done.eml"});
  EXPECT_EQ(Mail("alice", "done.eml"), "\r\ndone");
  EXPECT_EQ(FileNames(Path("Backup")), Names{"done.eml"});
  EXPECT_EQ(DropNames(), (Names{".tarnel-drop-fresh1", "open.eml"}));
  EXPECT_EQ(FileNames(Path("Drop/.tarnel-sorted")), Names{"boot-id"});
  EXPECT_NE(LogText().find(",INF,-,(pop),Removed 3 stale temporary files\r\n"), std::string::npos);

  Scan();
  EXPECT_EQ(FileNames(Path("MailBox/alice")), (Names{"done.eml", "open.eml"}));
  EXPECT_EQ(Mail("alice", "open.eml"), "\r\nopen");
  EXPECT_EQ(FileNames(Path("Backup")), (Names{"done.eml", "open.eml"}));
}

TEST_F(RecoveryTest, AfterARebootCommittedMessagesAreSortedAgainWithoutDuplicates) {
  WriteBootId("another boot\n");
  Sorter().Recover();
  EXPECT_EQ(FileNames(Path("MailBox/alice")), Names{});
  EXPECT_EQ(DropNames(), (Names{".tarnel-drop-fresh1", "done.eml", "open.eml"}));
  EXPECT_EQ(ReadFile(Path("Drop/.tarnel-sorted/boot-id")), BootId());

  Scan();
  EXPECT_EQ(FileNames(Path("MailBox/alice")), (Names{"done.eml", "open.eml"}));
  EXPECT_EQ(Mail("alice", "done.eml"), "\r\ndone");
  // The backup that reached the disk before the reboot is recognised.
  EXPECT_EQ(FileNames(Path("Backup")), (Names{"done.eml", "open.eml"}));
  EXPECT_EQ(Occurrences(LogText(), ",ERR,"), 0u);
}

}  // namespace
}  // namespace tarnel
