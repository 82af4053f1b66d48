#include "mailbox_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "maildrop.h"
#include "test_support.h"

namespace tarnel {
namespace {

using test::TempFolder;
using test::WriteFile;
namespace fs = std::filesystem;

void SetTime(const std::string& path, std::int64_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

void WriteMessage(const std::string& path, const std::string& text, std::int64_t seconds) {
  WriteFile(path, text);
  SetTime(path, seconds);
}

// As the sorter delivers: a temporary file in the folder, linked to its name.
void Deliver(const std::string& folder, const std::string& name, const std::string& text,
             std::int64_t seconds) {
  const std::string temporary = folder + "/.incoming.tmp";
  WriteMessage(temporary, text, seconds);
  ASSERT_EQ(::link(temporary.c_str(), (folder + "/" + name).c_str()), 0);
  ASSERT_EQ(::unlink(temporary.c_str()), 0);
}

// What a login shows: names and sizes, oldest first.
using Listing = std::vector<std::pair<std::string, std::uint64_t>>;

Listing Login(PopServer& server, const std::string& user) {
  Maildrop maildrop;
  EXPECT_TRUE(LoadMaildrop(server, maildrop, user));
  Listing listing;
  std::uint64_t total = 0;
  for (const MessageEntry& entry : maildrop.Entries()) {
    listing.emplace_back(entry.Name(), entry.size);
    total += entry.size;
  }
  EXPECT_EQ(maildrop.total_octets, total);
  ReleaseMaildrop(maildrop);
  return listing;
}

ServiceConfig MailBoxConfig(const TempFolder& root) {
  ServiceConfig config;
  config.mailbox = root.path().string();
  return config;
}

class MailboxIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(folder_);
    WriteMessage(folder_ + "/a.eml", "1", 100);
    WriteMessage(folder_ + "/b.eml", "22", 200);
    WriteMessage(folder_ + "/c.eml", "333", 300);
  }

  TempFolder root_;
  std::string folder_ = root_ / "alice";
  PopServer server_{MailBoxConfig(root_)};
};

TEST_F(MailboxIndexTest, KeepsWhatALoginLearnedAndServesItUnchanged) {
  const Listing first = Login(server_, "alice");
  EXPECT_EQ(first, (Listing{{"a.eml", 1}, {"b.eml", 2}, {"c.eml", 3}}));
  EXPECT_EQ(server_.Index().Folders(), 1u);
  EXPECT_GT(server_.Index().BytesUsed(), 0u);
  EXPECT_LT(server_.Index().BytesUsed(), 200u);  // compact: 24 bytes and the name per message
  EXPECT_EQ(Login(server_, "alice"), first);
  EXPECT_EQ(Login(server_, "alice"), first);
}

// Every kind of change between two logins: the second login must show
// exactly what a server that never saw the folder shows.
TEST_F(MailboxIndexTest, EveryChangeBetweenLoginsIsSeen) {
  const std::string f = folder_;
  struct Case {
    const char* what;
    std::function<void()> change;
    Listing expected;
  };
  const std::vector<Case> cases = {
      {"delivery by link()", [&] { Deliver(f, "d.eml", "4444", 400); },
       {{"a.eml", 1}, {"b.eml", 2}, {"c.eml", 3}, {"d.eml", 4}}},
      {"delivery of an older message", [&] { Deliver(f, "d.eml", "4444", 50); },
       {{"d.eml", 4}, {"a.eml", 1}, {"b.eml", 2}, {"c.eml", 3}}},
      {"deleted at QUIT by another session", [&] { ::unlink((f + "/b.eml").c_str()); },
       {{"a.eml", 1}, {"c.eml", 3}}},
      {"added by hand", [&] { WriteMessage(f + "/e.eml", "55555", 250); },
       {{"a.eml", 1}, {"b.eml", 2}, {"e.eml", 5}, {"c.eml", 3}}},
      {"removed by hand (renamed away)",
       [&] { fs::rename(f + "/a.eml", f + "/a.eml.bak"); },
       {{"b.eml", 2}, {"c.eml", 3}}},
      {"replaced by a rename over it",
       [&] {
         WriteMessage(f + "/new.tmp", "bbbbbbbbbb", 200);
         fs::rename(f + "/new.tmp", f + "/b.eml");
       },
       {{"a.eml", 1}, {"b.eml", 10}, {"c.eml", 3}}},
      {"rewritten in place, same time",
       [&] { WriteMessage(f + "/c.eml", "3333333", 300); },
       {{"a.eml", 1}, {"b.eml", 2}, {"c.eml", 7}}},
      {"appended to", [&] {
         const int fd = ::open((f + "/a.eml").c_str(), O_WRONLY | O_APPEND);
         ASSERT_EQ(::write(fd, "xy", 2), 2);
         ::close(fd);
         SetTime(f + "/a.eml", 100);
       },
       {{"a.eml", 3}, {"b.eml", 2}, {"c.eml", 3}}},
      {"touched to a newer time", [&] { SetTime(f + "/a.eml", 900); },
       {{"b.eml", 2}, {"c.eml", 3}, {"a.eml", 1}}},
      {"replaced by a folder", [&] {
         ::unlink((f + "/c.eml").c_str());
         fs::create_directory(f + "/c.eml");
       },
       {{"a.eml", 1}, {"b.eml", 2}}},
      {"folder replaced", [&] {
         fs::rename(f, f + ".old");
         fs::create_directory(f);
         WriteMessage(f + "/z.eml", "zz", 10);
       },
       {{"z.eml", 2}}},
      {"folder removed", [&] { fs::remove_all(f); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder_ + ".old");
    fs::remove_all(folder_);
    SetUp();
    PopServer server(MailBoxConfig(root_));
    ASSERT_EQ(Login(server, "alice").size(), 3u);
    c.change();
    EXPECT_EQ(Login(server, "alice"), c.expected);
    PopServer fresh(MailBoxConfig(root_));
    EXPECT_EQ(Login(fresh, "alice"), c.expected);
    EXPECT_EQ(Login(server, "alice"), c.expected);  // and again, from the index
  }
}

TEST_F(MailboxIndexTest, ChangesWhileALoginListsAreSeenAtTheNext) {
  // Logins of several users while their folders receive deliveries: every
  // last login sees every delivery (and the run is clean under TSan).
  const std::vector<std::string> users = {"u0", "u1", "u2", "u3"};
  for (const std::string& user : users) fs::create_directory(root_ / user);
  constexpr int kDeliveries = 40;
  std::atomic<bool> delivering{true};
  std::thread sorter([&] {
    for (int i = 0; i < kDeliveries; ++i) {
      for (const std::string& user : users) {
        Deliver(root_ / user, "m" + std::to_string(100 + i) + ".eml", "x", 1000 + i);
      }
    }
    delivering = false;
  });
  std::vector<std::thread> sessions;
  for (const std::string& user : users) {
    sessions.emplace_back([&, user] {
      for (int round = 0; round < 200 && delivering; ++round) Login(server_, user);
    });
  }
  sorter.join();
  for (std::thread& session : sessions) session.join();
  for (const std::string& user : users) {
    const Listing listing = Login(server_, user);
    ASSERT_EQ(listing.size(), static_cast<std::size_t>(kDeliveries)) << user;
    EXPECT_EQ(listing.front().first, "m100.eml");
    EXPECT_EQ(listing.back().first, "m139.eml");
  }
}

TEST_F(MailboxIndexTest, TheSameFolderUnderTwoNamesIsNotSharedAtOnce) {
  fs::create_directory_symlink(folder_, root_ / "bob");
  const Listing expected = {{"a.eml", 1}, {"b.eml", 2}, {"c.eml", 3}};
  EXPECT_EQ(Login(server_, "alice"), expected);
  EXPECT_EQ(Login(server_, "bob"), expected);
  ::unlink((folder_ + "/a.eml").c_str());
  EXPECT_EQ(Login(server_, "bob"), (Listing{{"b.eml", 2}, {"c.eml", 3}}));
  EXPECT_EQ(Login(server_, "alice"), (Listing{{"b.eml", 2}, {"c.eml", 3}}));
}

}  // namespace
}  // namespace tarnel
