#include "user_list.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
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
    EXPECT_EQ(FindUserPassword(c.path, c.user, password), c.found) << c.user;
    EXPECT_EQ(password, c.found ? c.password : "untouched") << c.user;
  }
}

TEST(FindUserPasswordTest, PasswordsOver99BytesNeverMatch) {
  TempFolder folder;
  const std::string path = folder / "userlist.txt";
  const std::string longest(99, 'p');
  WriteFile(path, "fits:" + ScramblePassword(longest) + "\r\n" +
                      "long:" + ScramblePassword(longest + "p") + "\r\n");
  std::string password;
  EXPECT_TRUE(FindUserPassword(path, "fits", password));
  EXPECT_EQ(password, longest);
  EXPECT_FALSE(FindUserPassword(path, "long", password));
}

TEST(FindUserPasswordTest, LongLinesAreSkippedNotKept) {
  TempFolder folder;
  const std::string path = folder / "userlist.txt";
  // A megabyte line before the user, and a user whose line runs on without end.
  WriteFile(path, std::string(1 << 20, 'j') + "\r\n" + "alice:" + ScramblePassword("a") +
                      "\r" + std::string(5000, 'x') + "\n" + "long:" +
                      std::string(1 << 20, 'M') + "\n" + "bob:" + ScramblePassword("b"));
  std::string password;
  EXPECT_TRUE(FindUserPassword(path, "alice", password));
  EXPECT_EQ(password, "a");
  EXPECT_FALSE(FindUserPassword(path, "long", password));
  EXPECT_TRUE(FindUserPassword(path, "bob", password));
  EXPECT_EQ(password, "b");
  UserTable table;
  ASSERT_TRUE(LoadUserTable(path, table));
  ASSERT_EQ(table.Count(), 4u);
  EXPECT_EQ(table.Entries()[0].name, std::string(99, 'j'));
  EXPECT_EQ(table.Entries()[1].name, "alice");
  EXPECT_EQ(table.Entries()[2].name, "long");
  EXPECT_EQ(table.Entries()[3].name, "bob");
  EXPECT_EQ(table.Entries()[3].password, "b");
}

TEST(UserTableTest, LoadKeepsEveryLine) {
  TempFolder folder;
  const std::string path = folder / "userlist.txt";
  WriteFile(path, "alice:" + ScramblePassword("a:b") + "\r\n" +  // colon in password
                      "\r\n" +                                  // blank line: empty name
                      "Alice\n" +                               // LF only, no colon
                      "d/o\\m:" + ScramblePassword("x") + "/\r\n" +
                      "last:" + ScramblePassword("end"));       // no line end
  UserTable table;
  ASSERT_TRUE(LoadUserTable(path, table));
  const std::vector<UserEntry> expected = {
      {"alice", "a:b"}, {"", ""}, {"Alice", ""}, {"dom", "x"}, {"last", "end"}};
  ASSERT_EQ(table.Count(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(table.Entries()[i].name, expected[i].name) << i;
    EXPECT_EQ(table.Entries()[i].password, expected[i].password) << i;
  }
}

TEST(UserTableTest, MissingFileGivesEmptyTable) {
  TempFolder folder;
  UserTable table;
  table.Append("old", "x");
  EXPECT_FALSE(LoadUserTable(folder / "userlist.txt", table));
  EXPECT_EQ(table.Count(), 0u);
}

TEST(UserTableTest, LimitsCutAtCharacterBoundaries) {
  TempFolder folder;
  const std::string path = folder / "userlist.txt";
  std::string japanese;  // three bytes a character
  for (int i = 0; i < 70; ++i) japanese += "ユ";
  std::string lines = japanese + ":" + ScramblePassword(japanese) + "\r\n";
  for (int i = 1; i < 1005; ++i) lines += "u" + std::to_string(i) + ":\r\n";
  WriteFile(path, lines);

  UserTable table;
  ASSERT_TRUE(LoadUserTable(path, table));
  EXPECT_EQ(table.Count(), UserTable::kCapacity);
  EXPECT_EQ(table.Entries()[0].name, japanese.substr(0, 99));       // 33 characters
  EXPECT_EQ(table.Entries()[0].password, japanese.substr(0, 198));  // 66 characters
  EXPECT_EQ(table.Entries().back().name, "u999");
  EXPECT_TRUE(table.Full());
  EXPECT_FALSE(table.Append("more", ""));
}

TEST(UserTableTest, EditsKeepOrder) {
  UserTable table;
  table.Append("a", "1");
  table.Append("b", "2");
  table.Append("c", "3");
  table.Replace(1, "B", "22");
  table.Remove(0);
  table.Remove(7);  // past the end: nothing
  ASSERT_EQ(table.Count(), 2u);
  EXPECT_EQ(table.Entries()[0].name, "B");
  EXPECT_EQ(table.Entries()[0].password, "22");
  EXPECT_EQ(table.Find("c"), 1u);
  EXPECT_EQ(table.Find("b"), std::nullopt);
}

TEST(UserTableTest, SaveWritesScrambledLinesReadableByBothSides) {
  TempFolder folder;
  const std::string path = folder / "userlist.txt";
  UserTable table;
  table.Append("alice", "pa:ss");
  table.Append("empty", "");
  table.Append("ユーザ", "パス");
  ASSERT_TRUE(SaveUserTable(path, table));

  const std::string content = ReadFile(path);
  EXPECT_EQ(content.find("alice:"), 0u);
  EXPECT_NE(content.find("\r\nempty:\r\n"), std::string::npos);
  EXPECT_EQ(content.substr(content.size() - 2), "\r\n");
  EXPECT_EQ(content.find("pa:ss"), std::string::npos);  // never in the clear
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  UserTable loaded;
  ASSERT_TRUE(LoadUserTable(path, loaded));
  ASSERT_EQ(loaded.Count(), 3u);
  EXPECT_EQ(loaded.Entries()[2].name, "ユーザ");
  for (const UserEntry& entry : table.Entries()) {
    std::string password;
    EXPECT_TRUE(FindUserPassword(path, entry.name, password)) << entry.name;
    EXPECT_EQ(password, entry.password);
  }
}

TEST(UserTableTest, FailedSaveLeavesNothingBehind) {
  TempFolder folder;
  const std::string path = folder / "userlist.txt";
  std::filesystem::create_directory(path);  // the rename cannot replace a folder
  UserTable table;
  table.Append("alice", "x");
  EXPECT_FALSE(SaveUserTable(path, table));
  EXPECT_TRUE(std::filesystem::is_directory(path));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.path())) {
    ++entries;
  }
  EXPECT_EQ(entries, 1u);  // no temporary file left
}

}  // namespace
}  // namespace tarnel
