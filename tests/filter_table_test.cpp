#include "filter_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace tarnel {
namespace {

using test::TempFolder;
using test::WriteFile;

class FilterTableTest : public ::testing::Test {
 protected:
  static ServiceConfig MailBoxConfig() {
    ServiceConfig config;
    config.mailbox = "/mail";
    return config;
  }

  bool Load(const std::string& text) {
    WriteFile(folder_ / "filter.txt", text);
    return filter_.LoadFilterTable(folder_ / "filter.txt");
  }

  // The user names the lookup gives for index 0, 1, ... until its end.
  std::vector<std::string> Users(const std::string& address) {
    std::vector<std::string> users;
    std::string path;
    for (std::size_t index = 0; filter_.LookupUser(path, address, index) == UserLookup::Found;
         ++index) {
      EXPECT_EQ(path.rfind("/mail/", 0), 0u) << path;
      users.push_back(path.substr(6));
    }
    return users;
  }

  TempFolder folder_;
  PopServer server_{MailBoxConfig()};
  FilterTable filter_{server_};
};

using UserNames = std::vector<std::string>;

struct LookupCase {
  const char* what;
  std::string filter;
  std::string address;
  UserNames expected;
};

TEST_F(FilterTableTest, LookupFollowsSectionsAndDefault) {
  const std::string sample = "[a@x.test]\r\nuser1\r\nuser2\r\n[default]\r\npostmaster";
  const std::vector<LookupCase> cases = {
      {"two users, no final line end", "[a@x.test]\r\nuser1\r\nuser2", "a@x.test", {"user1", "user2"}},
      {"listed address skips default", sample, "a@x.test", {"user1", "user2"}},
      {"unlisted address gets default", sample, "b@x.test", {"postmaster"}},
      {"only the first default user", "[default]\r\np1\r\np2\r\n", "b@x.test", {"p1"}},
      {"default by name gets all", "[default]\r\np1\r\np2\r\n", "default", {"p1", "p2"}},
      {"letter case counts", "[A@x.test]\r\nu1\r\n[default]\r\npm\r\n", "a@x.test", {"pm"}},
      {"text after ] ignored", "[a@x.test] note\r\nu1\r\n", "a@x.test", {"u1"}},
      {"empty section, no default", "[a@x.test]\r\n\r\nu1\r\n[default]\r\npm\r\n", "a@x.test", {}},
      {"section ends at next header", "[a@x.test]\r\nu1\r\n[b@x.test]\r\nu2\r\n", "a@x.test", {"u1"}},
      {"users after empty line", "[a@x.test]\r\nu1\r\n\r\nu2\r\n", "a@x.test", {"u1"}},
      {"leading space kept", "[a@x.test]\r\n u1\t\r\n", "a@x.test", {" u1\t"}},
      {"first of two headers", "[a@x.test]\r\nu1\r\n[a@x.test]\r\nu2\r\n", "a@x.test", {"u1"}},
      {"text before first header", "note\r\n[a@x.test]\r\nu1", "a@x.test", {"u1"}},
      {"no default section", "[a@x.test]\r\nu1\r\n", "b@x.test", {}},
      {"header on last line is missing", "[default]\r\npm\r\n[a@x.test]", "a@x.test", {"pm"}},
      {"no trimming of address", "[a@x.test]\r\nu1\r\n", " a@x.test", {}},
      {"LF line ends", "[a@x.test]\nu1\nu2\n[default]\npm\n", "a@x.test", {"u1", "u2"}},
      {"LF line ends, default", "[a@x.test]\nu1\n\n[default]\npm", "b@x.test", {"pm"}},
      {"mixed line ends", "[a@x.test]\r\nu1\nu2\r\n", "a@x.test", {"u1", "u2"}},
      {"semicolon is a user", "[a@x.test]\r\n;u1\r\n", "a@x.test", {";u1"}},
      {"empty file", "", "a@x.test", {}},
  };
  for (const LookupCase& c : cases) {
    ASSERT_TRUE(Load(c.filter)) << c.what;
    EXPECT_EQ(Users(c.address), c.expected) << c.what;
  }
}

TEST_F(FilterTableTest, AddressLongerThan199BytesFindsNoUser) {
  const std::string at_limit(kMaxRecipientAddress, 'a');
  const std::string over_limit(kMaxRecipientAddress + 1, 'a');
  ASSERT_TRUE(Load("[" + at_limit + "]\r\nu1\r\n[" + over_limit + "]\r\nu2\r\n[default]\r\npm\r\n"));
  EXPECT_EQ(Users(at_limit), UserNames{"u1"});
  EXPECT_EQ(Users(over_limit), UserNames{});
}

TEST_F(FilterTableTest, FolderPathOver259BytesIsReportedAndSkipped) {
  const std::string fits(259 - 6, 'u');  // "/mail/" + 253 bytes = 259
  ASSERT_TRUE(Load("[a@x.test]\r\n" + fits + "u\r\n" + fits + "\r\n"));
  std::string path;
  EXPECT_EQ(filter_.LookupUser(path, "a@x.test", 0), UserLookup::PathTooLong);
  EXPECT_EQ(filter_.LookupUser(path, "a@x.test", 1), UserLookup::Found);
  EXPECT_EQ(path.size(), 259u);
  EXPECT_EQ(filter_.LookupUser(path, "a@x.test", 2), UserLookup::End);
}

TEST_F(FilterTableTest, MissingFileDoesNotLoadAndMemoryIsCounted) {
  EXPECT_FALSE(filter_.LoadFilterTable(folder_ / "absent.txt"));
  EXPECT_EQ(Users("default"), UserNames{});

  ASSERT_TRUE(Load("[default]\r\npm\r\n"));
  EXPECT_GT(server_.AllocatedBytes(), 0);
  filter_.FreeFilterTable();
  EXPECT_EQ(server_.AllocatedBytes(), 0);
  EXPECT_EQ(Users("default"), UserNames{});
}

TEST_F(FilterTableTest, ReloadSeesTheEditedFile) {
  ASSERT_TRUE(Load("[default]\r\nfirst\r\n"));
  EXPECT_EQ(Users("b@x.test"), UserNames{"first"});
  ASSERT_TRUE(Load("[default]\r\nsecond\r\n"));
  EXPECT_EQ(Users("b@x.test"), UserNames{"second"});
}

}  // namespace
}  // namespace tarnel
