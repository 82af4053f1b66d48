#include "user_list.h"

#include <gtest/gtest.h>

#include <set>

#include "password_scramble.h"
#include "test_support.h"

namespace tarnel {
namespace {

using test::ReadFile;
using test::TempFolder;
using test::WriteFile;

bool IsGlyph(char byte) {
  return kFirstGlyphs.find(byte) != std::string_view::npos ||
         kSecondGlyphs.find(byte) != std::string_view::npos;
}

TEST(PasswordScrambleTest, GlyphTableMapsBackToItsNibble) {
  for (unsigned value = 0; value < 16; ++value) {
    EXPECT_EQ(NibbleForGlyph(kFirstGlyphs[value]), value);
    EXPECT_EQ(NibbleForGlyph(kSecondGlyphs[value]), value);
    const char glyph = GlyphForNibble(value);
    EXPECT_TRUE(glyph == kFirstGlyphs[value] || glyph == kSecondGlyphs[value]);
  }
  for (const char other : {':', '/', '\\', ' ', '\r', '\n', 'x', '\0'}) {
    EXPECT_FALSE(IsGlyph(other)) << int(other);
    EXPECT_EQ(NibbleForGlyph(other), 0u);
  }
}

TEST(PasswordScrambleTest, RoundTrips) {
  std::string every_byte;
  for (int byte = 1; byte < 256; ++byte) every_byte += static_cast<char>(byte);
  for (const std::string& password :
       {std::string(), std::string("secret"), std::string("pa:ss/\\word"),
        std::string("パスワード"), every_byte}) {
    const std::string scrambled = ScramblePassword(password);
    ASSERT_EQ(scrambled.size(), 2 * password.size());
    for (const char glyph : scrambled) EXPECT_TRUE(IsGlyph(glyph));
    EXPECT_EQ(UnscramblePassword(scrambled), password);
  }
}

TEST(PasswordScrambleTest, GlyphsAreDrawnAtRandom) {
  std::set<std::string> texts;
  for (int i = 0; i < 20; ++i) texts.insert(ScramblePassword("password"));
  EXPECT_GT(texts.size(), 1u);
}

TEST(PasswordScrambleTest, OddGlyphAndForeignBytes) {
  const std::string scrambled = ScramblePassword("ab");
  EXPECT_EQ(UnscramblePassword(scrambled + "M"), "ab");  // lone last glyph ignored
  EXPECT_EQ(UnscramblePassword("M"), "");
  // A byte that is no glyph counts as nibble 0: "x?" decodes as 0x00 ^ mask.
  EXPECT_EQ(UnscramblePassword("x?"), std::string(1, static_cast<char>(kScrambleMask)));
}

TEST(FindUserPasswordTest, FindsLinesAsTheFileHoldsThem) {
  TempFolder folder;
  const std::string crlf = folder / "crlf.txt";
  WriteFile(crlf, "alice:" + ScramblePassword("one") + "\r\n" +
                      "Bob:" + ScramblePassword("two:with:colons") + "\r\n" +
                      "xx alice:" + ScramblePassword("inside") + "\r\n" +
                      "alice:" + ScramblePassword("second") + "\r\n" +
                      "carol:" + ScramblePassword("last") + std::string("\0dave:", 6) +
                      ScramblePassword("hidden") + "\r\n");
  const std::string lf = folder / "lf.txt";
  WriteFile(lf, "erin:" + ScramblePassword("e1") + "\nfrank:" + ScramblePassword("f1") + "\n");

  struct Case {
    std::string path;
    std::string user;
    bool found;
    std::string password;
  } cases[] = {
      {crlf, "alice", true, "one"},             // first line, first match wins
      {crlf, "Bob", true, "two:with:colons"},   // only the first colon ends the name
      {crlf, "bob", false, ""},                 // names are case-sensitive
      {crlf, "Bo", false, ""},                  // a prefix is no match
      {crlf, "xx alice", true, "inside"},
      {crlf, "carol", true, "last"},            // last line, no line end
      {crlf, "dave", false, ""},                // behind a zero byte
      {crlf, "alice:" + ScramblePassword("one").substr(0, 2), false, ""},
      {crlf, "", false, ""},
      {lf, "erin", true, "e1"},
      {lf, "frank", true, "f1"},                // bare LF line ends
      {folder / "missing.txt", "alice", false, ""},
  };
  for (const Case& c : cases) {
    std::string password = "untouched";
    EXPECT_EQ(FindUserPassword(c.path, c.user, password) == UserLookup::Found, c.found) << c.user;
    EXPECT_EQ(password, c.found ? c.password : "untouched") << c.user;
  }
  std::string password;
  EXPECT_EQ(FindUserPassword(folder / "missing.txt", "alice", password), UserLookup::Unreadable);
}

TEST(FindUserPasswordTest, PasswordsOver99BytesNeverMatch) {
  TempFolder folder;
  const std::string path = folder / "userlist.txt";
  const std::string longest(99, 'p');
  WriteFile(path, "fits:" + ScramblePassword(longest) + "\r\n" +
                      "long:" + ScramblePassword(longest + "p") + "\r\n");
  std::string password;
  EXPECT_EQ(FindUserPassword(path, "fits", password), UserLookup::Found);
  EXPECT_EQ(password, longest);
  EXPECT_EQ(FindUserPassword(path, "long", password), UserLookup::NotFound);
}

TEST(FindUserPasswordTest, LongLinesAreSkippedNotKept) {
  TempFolder folder;
  const std::string path = folder / "userlist.txt";
  // A megabyte line before the user, one whose password runs on without
  // end, and a zero byte that ends the text.
  WriteFile(path, std::string(1 << 20, 'j') + "\r\n" + "alice:" + ScramblePassword("a") +
                      "\r\n" + "long:" + std::string(1 << 20, 'M') + "\n" + "bob:" +
                      ScramblePassword("b") + std::string("\0carol:", 7) + ScramblePassword("c"));
  std::string password;
  EXPECT_EQ(FindUserPassword(path, "alice", password), UserLookup::Found);
  EXPECT_EQ(password, "a");
  EXPECT_EQ(FindUserPassword(path, "long", password), UserLookup::NotFound);
  EXPECT_EQ(FindUserPassword(path, "bob", password), UserLookup::Found);
  EXPECT_EQ(password, "b");
  EXPECT_EQ(FindUserPassword(path, "carol", password), UserLookup::NotFound);
}

// The login and the tools read a line the same way: "/" and "\" stay in the
// name (such a name is no valid user and never logs in).
TEST(UserLineTest, BothSidesReadTheSameLines) {
  struct Case {
    std::string_view line;
    std::string_view name;
    std::string_view scrambled;
  } cases[] = {
      {"alice:MdFs", "alice", "MdFs"},
      {"d/o\\m:Md", "d/o\\m", "Md"},
      {"Alice", "Alice", ""},
      {"a:b:c", "a", "b:c"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    const UserLine parsed = ParseUserLine(c.line);
    EXPECT_EQ(parsed.name, c.name) << c.line;
    EXPECT_EQ(parsed.scrambled, c.scrambled) << c.line;
  }
  const std::string text = std::string("a:1\r\n\r\nb\nc:2\r\nlast\0hidden", 25);
  EXPECT_EQ(SplitUserLines(text), (std::vector<std::string_view>{"a:1", "", "b", "c:2", "last"}));
  EXPECT_EQ(SplitUserLines("a:1\r\n"), (std::vector<std::string_view>{"a:1"}));
}

TEST(UserLineTest, StorablePasswords) {
  EXPECT_TRUE(IsStorablePassword("p"));
  EXPECT_TRUE(IsStorablePassword(std::string(kMaxPasswordLength, 'p')));
  EXPECT_TRUE(IsStorablePassword("pa:ss/\\wörd"));
  for (const std::string& bad : {std::string(), std::string(kMaxPasswordLength + 1, 'p'),
                                 std::string("a\rb"), std::string("a\nb"),
                                 std::string("a\0b", 3)}) {
    EXPECT_FALSE(IsStorablePassword(bad)) << bad;
  }
}

TEST(UserTableTest, ParseKeepsEveryLineAsItIs) {
  const std::string scrambled = ScramblePassword("a:b");
  const std::string text = "alice:" + scrambled + "\r\n" +  // colon in the password
                           "\r\n" +                         // blank line
                           "Alice\n" +                      // LF only, no colon
                           "d/o\\m:" + ScramblePassword("x") + "\r\n" +
                           "last:" + ScramblePassword("end");  // no line end
  UserTable table;
  table.Parse(text);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"alice", "a:b"}, {"", ""}, {"Alice", ""}, {"d/o\\m", "x"}, {"last", "end"}};
  ASSERT_EQ(table.Count(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(table.Entries()[i].name, expected[i].first) << i;
    EXPECT_EQ(table.Entries()[i].password, expected[i].second) << i;
  }
  EXPECT_FALSE(table.Changed());
  // Unchanged lines come back byte for byte, with CR LF line ends.
  EXPECT_EQ(table.Text().substr(0, 6 + scrambled.size() + 11),
            "alice:" + scrambled + "\r\n\r\nAlice\r\n");
}

TEST(UserTableTest, EditsKeepOrderAndOtherLines) {
  UserTable table;
  table.Parse("a:" + ScramblePassword("1") + "\r\nb:" + ScramblePassword("2") + "\r\n" +
              "c:" + ScramblePassword("3") + "\r\n");
  const std::string line_c = table.Entries()[2].line;
  table.SetPassword(1, "22");
  table.Remove(0);
  table.Remove(7);  // past the end: nothing
  EXPECT_TRUE(table.Changed());
  ASSERT_EQ(table.Count(), 2u);
  EXPECT_EQ(table.Entries()[0].name, "b");
  EXPECT_EQ(table.Entries()[0].password, "22");
  EXPECT_EQ(table.Entries()[1].line, line_c);
  EXPECT_EQ(table.Find("c"), 1u);
  EXPECT_EQ(table.Find("a"), std::nullopt);
}

TEST(UserTableTest, AppendStopsAtCapacityButParsingKeepsLongerLists) {
  std::string lines;
  for (std::size_t i = 0; i < UserTable::kCapacity + 5; ++i) {
    lines += "u" + std::to_string(i) + ":\r\n";
  }
  UserTable table;
  table.Parse(lines);
  EXPECT_EQ(table.Count(), UserTable::kCapacity + 5);
  EXPECT_TRUE(table.Full());
  EXPECT_FALSE(table.Append("more", "x"));
  EXPECT_EQ(table.Text(), lines);
}

TEST(UserTableTest, TextIsReadableByTheLogin) {
  TempFolder folder;
  const std::string path = folder / "userlist.txt";
  UserTable table;
  table.Append("alice", "pa:ss");
  table.Append("ユーザ", "パス");
  const std::string content = table.Text();
  EXPECT_EQ(content.find("alice:"), 0u);
  EXPECT_EQ(content.substr(content.size() - 2), "\r\n");
  EXPECT_EQ(content.find("pa:ss"), std::string::npos);  // never in the clear
  WriteFile(path, content);
  for (const UserEntry& entry : table.Entries()) {
    std::string password;
    EXPECT_EQ(FindUserPassword(path, entry.name, password), UserLookup::Found) << entry.name;
    EXPECT_EQ(password, entry.password);
  }
}

}  // namespace
}  // namespace tarnel
