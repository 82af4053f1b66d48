#include "filter_table.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace tarnel {
namespace {

using test::TempFolder;
using test::WriteFile;
using UserNames = std::vector<std::string>;

// The users `text` routes `address` to; a text that does not parse fails the test.
UserNames Route(const std::string& text, const std::string& address) {
  FilterTable filter;
  std::string problem;
  EXPECT_TRUE(filter.Parse(text, problem)) << problem;
  UserNames users;
  for (const std::string_view user : filter.Route(address)) users.emplace_back(user);
  return users;
}

struct RouteCase {
  const char* what;
  std::string filter;
  std::string address;
  UserNames expected;
};

TEST(FilterTableTest, RouteFollowsSectionsAndDefault) {
  const std::string sample = "[a@x.test]\r\nuser1\r\nuser2\r\n[default]\r\npostmaster";
  const std::vector<RouteCase> cases = {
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
      {"default lists nobody", "[a@x.test]\r\nu1\r\n[default]\r\n", "b@x.test", {}},
      {"header on last line is missing", "[default]\r\npm\r\n[a@x.test]", "a@x.test", {"pm"}},
      {"no trimming of address", "[a@x.test]\r\nu1\r\n", " a@x.test", {}},
      {"LF line ends", "[a@x.test]\nu1\nu2\n[default]\npm\n", "a@x.test", {"u1", "u2"}},
      {"LF line ends, default", "[a@x.test]\nu1\n\n[default]\npm", "b@x.test", {"pm"}},
      {"mixed line ends", "[a@x.test]\r\nu1\nu2\r\n", "a@x.test", {"u1", "u2"}},
      {"semicolon is a user", "[a@x.test]\r\n;u1\r\n", "a@x.test", {";u1"}},
      {"names are not checked here", "[a@x.test]\r\n../x\r\n", "a@x.test", {"../x"}},
      {"UTF-8 name", "[a@x.test]\r\n\xc3\xbcnal\r\n", "a@x.test", {"\xc3\xbcnal"}},
  };
  for (const RouteCase& c : cases) {
    EXPECT_EQ(Route(c.filter, c.address), c.expected) << c.what;
  }
}

TEST(FilterTableTest, AddressLongerThan199BytesFindsNoUser) {
  const std::string at_limit(kMaxRecipientAddress, 'a');
  const std::string over_limit(kMaxRecipientAddress + 1, 'a');
  const std::string text = "[" + at_limit + "]\r\nu1\r\n[" + over_limit + "]\r\nu2\r\n[default]\r\npm\r\n";
  EXPECT_EQ(Route(text, at_limit), UserNames{"u1"});
  EXPECT_EQ(Route(text, over_limit), UserNames{});
}

struct ProblemCase {
  const char* what;
  std::string text;
  std::string problem;
};

TEST(FilterTableTest, TextThatIsNoFilterIsRefusedWithItsLine) {
  const std::vector<ProblemCase> cases = {
      {"empty file", "", "no section header such as [default]"},
      {"no header", "alice\r\nbob\r\n", "no section header such as [default]"},
      {"header without line end", "[default]", "no section header such as [default]"},
      {"CR-only line ends", "[default]\rpm\r", "line 1 ends in a lone CR (save it with LF or CR LF line ends)"},
      {"lone CR later", "[default]\r\npm\r\nx\ry\r\n", "line 3 ends in a lone CR (save it with LF or CR LF line ends)"},
      {"NUL byte", std::string("[default]\npm\n\0\x01", 15), "line 3 holds a control byte (not a text file?)"},
      {"binary", "\x7f" "ELF\x02\x01", "line 1 holds a control byte (not a text file?)"},
  };
  for (const ProblemCase& c : cases) {
    FilterTable filter;
    std::string problem;
    EXPECT_FALSE(filter.Parse(c.text, problem)) << c.what;
    EXPECT_EQ(problem, c.problem) << c.what;
    EXPECT_EQ(filter.Route("default"), std::vector<std::string_view>{}) << c.what;
  }
}

TEST(FilterTableTest, LoadReadsTheFileAndSaysWhyItCannot) {
  TempFolder folder;
  FilterTable filter;
  std::string problem;
  EXPECT_FALSE(filter.Load(folder / "absent.txt", problem));
  EXPECT_EQ(problem, "No such file or directory");

  WriteFile(folder / "filter.txt", "[default]\npm\n");
  ASSERT_TRUE(filter.Load(folder / "filter.txt", problem)) << problem;
  EXPECT_EQ(filter.Route("b@x.test"), std::vector<std::string_view>{"pm"});

  // A failed load leaves nothing of the older table behind.
  EXPECT_FALSE(filter.Load(folder.path().string(), problem));
  EXPECT_EQ(problem, "not a regular file");
  EXPECT_EQ(filter.Route("b@x.test"), std::vector<std::string_view>{});

  WriteFile(folder / "big.txt", "[default]\npm\n" + std::string(kMaxFilterFileSize, '\n'));
  EXPECT_FALSE(filter.Load(folder / "big.txt", problem));
  EXPECT_EQ(problem, "larger than 1048576 bytes");
}

TEST(FilterTableTest, UserLinesAreThoseOfSectionsWithTheirLineNumbers) {
  FilterTable filter;
  std::string problem;
  ASSERT_TRUE(filter.Parse("note\n[a@x.test]\nalice\n../x\n\nstray\n[default]\r\npm\r\n[last]", problem));
  const std::vector<FilterUserLine> lines = filter.UserLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].line, 3u);
  EXPECT_EQ(lines[0].name, "alice");
  EXPECT_EQ(lines[1].line, 4u);
  EXPECT_EQ(lines[1].name, "../x");
  EXPECT_EQ(lines[2].line, 8u);
  EXPECT_EQ(lines[2].name, "pm");
}

}  // namespace
}  // namespace tarnel
