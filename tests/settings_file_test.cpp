#include "settings_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "atomic_file.h"

#include "test_support.h"

namespace tarnel {
namespace {

using test::ReadFile;
using test::TempFolder;
using test::WriteFile;

TEST(SettingsFileTest, ReadRules) {
  TempFolder folder;
  const std::string path = folder / "tarnel.ini";
  WriteFile(path,
            "; comment\r\n"
            "[other]\r\n"
            "MailBox=/wrong\r\n"
            "[ tarnel ]\n"                    // section name without case, LF line end
            "  mailbox  =  /srv/mail box  \r\n"  // spaces trimmed, inner space kept
            "Drop=\r\n"                        // present but empty
            "LOGFILE=/var/log/tarnel.log\r\n");
  SettingsFile file;
  ASSERT_TRUE(file.Load(path));
  EXPECT_EQ(file.Get("TARNEL", "MailBox"), "/srv/mail box");
  EXPECT_EQ(file.Get("TARNEL", "Drop", "fallback"), "");
  EXPECT_EQ(file.Get("TARNEL", "Backup"), "");  // missing key
  EXPECT_EQ(file.Get("TARNEL", "Backup", "/b"), "/b");
  EXPECT_EQ(file.Get("TARNEL", "LogFile"), "/var/log/tarnel.log");
  EXPECT_EQ(file.Get("missing", "MailBox"), "");

  const FolderSettings settings = ReadFolderSettings(path);
  EXPECT_EQ(settings.mailbox, "/srv/mail box");
  EXPECT_EQ(settings.backup, "");  // backups off
}

TEST(SettingsFileTest, MissingFileReadsEmpty) {
  TempFolder folder;
  SettingsFile file;
  EXPECT_FALSE(file.Load(folder / "none.ini"));
  const FolderSettings settings = ReadFolderSettings(folder / "none.ini");
  EXPECT_EQ(settings.mailbox + settings.drop + settings.backup + settings.logfile, "");
}

TEST(SettingsFileTest, LongValuesCutTo259BytesAtCharacterBoundary) {
  TempFolder folder;
  const std::string path = folder / "tarnel.ini";
  const std::string ascii(300, 'a');
  std::string japanese;
  for (int i = 0; i < 100; ++i) japanese += "メ";  // three bytes each
  WriteFile(path, "[TARNEL]\r\nMailBox=" + ascii + "\r\nDrop=" + japanese + "\r\n");
  SettingsFile file;
  file.Load(path);
  EXPECT_EQ(file.Get("TARNEL", "MailBox"), ascii.substr(0, 259));
  EXPECT_EQ(file.Get("TARNEL", "Drop"), japanese.substr(0, 258));  // 86 whole characters
}

TEST(SettingsFileTest, WriteKeepsOtherContentAndReadsBack) {
  TempFolder folder;
  const std::string path = folder / "tarnel.ini";
  WriteFile(path, "; keep me\n[Other]\nKey=1\n[TARNEL]\nmailbox=/old\nExtra=x\n\n[Last]\nK=2\n");
  SettingsFile file;
  file.Load(path);
  file.Set("TARNEL", "MailBox", "/new");
  file.Set("TARNEL", "Drop", "/drop");
  file.Set("Fresh", "A", "b");
  ASSERT_TRUE(file.Save(path));
  EXPECT_EQ(ReadFile(path),
            "; keep me\r\n[Other]\r\nKey=1\r\n[TARNEL]\r\nMailBox=/new\r\nExtra=x\r\nDrop=/drop\r\n"
            "\r\n[Last]\r\nK=2\r\n[Fresh]\r\nA=b\r\n");

  SettingsFile again;
  again.Load(path);
  EXPECT_EQ(again.Get("tarnel", "MAILBOX"), "/new");
  EXPECT_EQ(again.Get("TARNEL", "Drop"), "/drop");
  EXPECT_EQ(again.Get("Last", "K"), "2");
}

TEST(SettingsFileTest, FailedSaveLeavesNoTemporaryFile) {
  TempFolder folder;
  // A folder in the way makes the final rename fail, even for root.
  const std::string path = folder / "tarnel.ini";
  std::filesystem::create_directory(path);
  WriteFile(folder / "tarnel.ini/keep", "x");
  SettingsFile file;
  file.Set("TARNEL", "MailBox", "/new");
  EXPECT_FALSE(file.Save(path));
  EXPECT_TRUE(std::filesystem::is_directory(path));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);
}

TEST(SettingsFileTest, ReplacedFileKeepsItsOwnerAndGetsTheNewMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file away";
  TempFolder folder;
  const std::string path = folder / "userlist.txt";
  WriteFile(path, "old");
  ASSERT_EQ(::chown(path.c_str(), 12345, 23456), 0);
  ASSERT_TRUE(WriteFileAtomically(path, "new", 0600));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 12345u);
  EXPECT_EQ(info.st_gid, 23456u);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadFile(path), "new");
}

}  // namespace
}  // namespace tarnel
