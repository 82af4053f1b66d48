#include "maildrop.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <string>
#include <vector>

#include "test_support.h"

namespace tarnel {
namespace {

using test::TempFolder;
using test::WriteFile;

// Writes a message file whose order key (modification time) is `seconds`.
void WriteMessage(const std::string& path, const std::string& text, std::int64_t seconds) {
  WriteFile(path, text);
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::vector<std::string> Names(const Maildrop& maildrop) {
  std::vector<std::string> names;
  for (const MessageEntry& entry : maildrop.Entries()) names.emplace_back(entry.Name());
  return names;
}

// The names of `folder` in the order the file system lists them.
std::vector<std::string> DirectoryOrder(const std::string& folder) {
  std::vector<std::string> names;
  DIR* listing = ::opendir(folder.c_str());
  while (const dirent* found = ::readdir(listing)) {
    const std::string name = found->d_name;
    if (name.ends_with(".eml")) names.push_back(name);
  }
  ::closedir(listing);
  return names;
}

class MaildropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(folder_);
    start_bytes_ = server_.AllocatedBytes();
  }
  // Every session gives back all it took.
  void TearDown() override {
    ReleaseMaildrop(maildrop_);
    EXPECT_EQ(server_.AllocatedBytes(), start_bytes_);
  }

  // MailBox is the temporary folder.
  static ServiceConfig MailBoxConfig(const TempFolder& root) {
    ServiceConfig config;
    config.mailbox = root.path().string();
    return config;
  }

  TempFolder root_;
  std::string folder_ = root_ / "alice";
  PopServer server_{MailBoxConfig(root_)};
  Maildrop maildrop_;
  std::int64_t start_bytes_ = 0;
};

TEST_F(MaildropTest, ListsMessageFilesOldestFirstWithSizesAndTotals) {
  WriteMessage(folder_ + "/c.eml", "333", 300);
  WriteMessage(folder_ + "/a.eml", "1", 100);
  WriteMessage(folder_ + "/b.eml", "22", 200);
  WriteMessage(folder_ + "/notes.txt", "not mail", 50);
  WriteMessage(folder_ + "/upper.EML", "not mail either", 50);
  std::filesystem::create_directory(folder_ + "/folder.eml");
  std::filesystem::create_symlink(folder_ + "/a.eml", folder_ + "/link.eml");

  EXPECT_TRUE(LoadMaildrop(server_, maildrop_, "alice"));
  EXPECT_EQ(Names(maildrop_), (std::vector<std::string>{"a.eml", "b.eml", "c.eml"}));
  EXPECT_EQ(maildrop_.count, 3u);
  EXPECT_EQ(maildrop_.total_octets, 6u);
  EXPECT_EQ(maildrop_.Entries()[2].size, 3u);
  EXPECT_EQ(maildrop_.folder, folder_);
}

TEST_F(MaildropTest, EqualTimesKeepDirectoryOrderAcrossGrowth) {
  // More files than the first entry list holds, all with one time but one.
  for (int i = 0; i < 40; ++i) {
    WriteMessage(folder_ + "/m" + std::to_string(i) + ".eml", "x", 500);
  }
  WriteMessage(folder_ + "/oldest.eml", "x", 10);
  std::vector<std::string> expected = DirectoryOrder(folder_);
  std::erase(expected, "oldest.eml");
  expected.insert(expected.begin(), "oldest.eml");

  EXPECT_TRUE(LoadMaildrop(server_, maildrop_, "alice"));
  EXPECT_EQ(Names(maildrop_), expected);
  EXPECT_GT(server_.AllocatedBytes(), start_bytes_);
}

TEST_F(MaildropTest, ManyTimesWithTiesSortStablyByTime) {
  // Five distinct times spread over the names, so the sort has long cycles to follow.
  std::map<std::string, std::int64_t> times;
  for (int i = 0; i < 60; ++i) {
    const std::string name = "t" + std::to_string(i) + ".eml";
    times[name] = 1000 + (i * 7) % 5;
    WriteMessage(folder_ + "/" + name, std::string(static_cast<std::size_t>(i), 'x'), times[name]);
  }
  std::vector<std::string> expected = DirectoryOrder(folder_);
  std::stable_sort(expected.begin(), expected.end(),
                   [&times](const std::string& a, const std::string& b) { return times[a] < times[b]; });

  EXPECT_TRUE(LoadMaildrop(server_, maildrop_, "alice"));
  EXPECT_EQ(Names(maildrop_), expected);
  for (const MessageEntry& entry : maildrop_.Entries()) {
    EXPECT_EQ(entry.size, std::stoul(std::string(entry.Name().substr(1))));  // sizes moved with names
  }
}

TEST_F(MaildropTest, LargeMailboxListsEveryPlainFileInOrder) {
  // Enough files for the two-thread stat; non-files anywhere in the listing are dropped.
  const int files = static_cast<int>(kParallelStatEntries) + 100;
  std::map<std::string, std::int64_t> times;
  for (int i = 0; i < files; ++i) {
    const std::string name = "m" + std::to_string(i) + ".eml";
    times[name] = 5000 - i % 3;
    WriteMessage(folder_ + "/" + name, "xy", times[name]);
  }
  for (int i = 0; i < 4; ++i) {
    std::filesystem::create_directory(folder_ + "/dir" + std::to_string(i) + ".eml");
    std::filesystem::create_symlink(folder_ + "/m1.eml", folder_ + "/link" + std::to_string(i) + ".eml");
  }
  std::vector<std::string> expected = DirectoryOrder(folder_);
  std::erase_if(expected, [](const std::string& name) { return !name.starts_with("m"); });
  std::stable_sort(expected.begin(), expected.end(),
                   [&times](const std::string& a, const std::string& b) { return times[a] < times[b]; });

  EXPECT_TRUE(LoadMaildrop(server_, maildrop_, "alice"));
  EXPECT_EQ(Names(maildrop_), expected);
  EXPECT_EQ(maildrop_.total_octets, 2u * files);
}

TEST_F(MaildropTest, NameOver99BytesIsSkipped) {
  const std::string longest(95, 'n');  // 99 bytes with ".eml"
  WriteMessage(folder_ + "/" + longest + ".eml", "x", 1);
  WriteMessage(folder_ + "/" + longest + "n.eml", "x", 2);
  EXPECT_TRUE(LoadMaildrop(server_, maildrop_, "alice"));
  EXPECT_EQ(Names(maildrop_), (std::vector<std::string>{longest + ".eml"}));
}

TEST_F(MaildropTest, MissingOrOverlongFolderGivesEmptyMaildrop) {
  EXPECT_TRUE(LoadMaildrop(server_, maildrop_, "nobody"));
  EXPECT_EQ(maildrop_.count, 0u);
  EXPECT_EQ(maildrop_.total_octets, 0u);

  const std::string long_user(kMaxPathLength, 'u');
  EXPECT_TRUE(LoadMaildrop(server_, maildrop_, long_user));
  EXPECT_EQ(maildrop_.count, 0u);
}

TEST_F(MaildropTest, PathOverLimitStopsTheListing) {
  // Folder plus name over 255 bytes: the listing stops with what it found.
  const std::string user(150, 'u');
  const std::string folder = root_ / user;
  std::filesystem::create_directory(folder);
  ASSERT_LT(folder.size(), kMessagePathLimit - 10);
  const std::string name(kMessagePathLimit - folder.size() + 1 - 4, 'n');
  WriteMessage(folder + "/" + name + ".eml", "x", 1);
  EXPECT_FALSE(LoadMaildrop(server_, maildrop_, user));
  EXPECT_EQ(maildrop_.count, 0u);
}

TEST(ActiveUsersTest, OnePlacePerNameCaseSensitiveGivenBackByTheLock) {
  ActiveUsers users;
  {
    const UserLock alice = users.TryLock("alice");
    EXPECT_EQ(alice.Result(), LockResult::Taken);
    EXPECT_TRUE(alice.Held());
    const UserLock again = users.TryLock("alice");
    EXPECT_EQ(again.Result(), LockResult::AlreadyHeld);
    EXPECT_FALSE(again.Held());
    EXPECT_EQ(users.TryLock("Alice").Result(), LockResult::Taken);
  }
  // Leaving the scope gave the place back, and the refused lock freed nothing.
  UserLock alice = users.TryLock("alice");
  EXPECT_EQ(alice.Result(), LockResult::Taken);
  UserLock moved = std::move(alice);
  EXPECT_FALSE(alice.Held());
  EXPECT_EQ(users.TryLock("alice").Result(), LockResult::AlreadyHeld);
  moved.Release();
  EXPECT_EQ(users.TryLock("alice").Result(), LockResult::Taken);
}

TEST(ActiveUsersTest, FullTableRefusesAndNeverHoldsANameTwice) {
  ActiveUsers users;
  std::vector<UserLock> locks;
  for (std::uint32_t i = 0; i < kSessionLimit; ++i) {
    locks.push_back(users.TryLock("user" + std::to_string(i)));
    ASSERT_EQ(locks.back().Result(), LockResult::Taken);
  }
  EXPECT_EQ(users.TryLock("late").Result(), LockResult::TableFull);
  // A place freed early in the table must not let a later name in twice.
  locks.front().Release();
  EXPECT_EQ(users.TryLock("user49").Result(), LockResult::AlreadyHeld);
  EXPECT_EQ(users.TryLock("late").Result(), LockResult::Taken);
}

TEST(ActiveUsersTest, ReleasingTheMaildropGivesThePlaceBack) {
  ActiveUsers users;
  Maildrop maildrop;
  maildrop.user_lock = users.TryLock("alice");
  ASSERT_TRUE(maildrop.user_lock.Held());
  ReleaseMaildrop(maildrop);
  EXPECT_EQ(users.TryLock("alice").Result(), LockResult::Taken);
}

}  // namespace
}  // namespace tarnel
