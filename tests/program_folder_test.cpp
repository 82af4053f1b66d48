#include "program_folder.h"

#include <gtest/gtest.h>

namespace tarnel {
namespace {

TEST(ProgramFolderTest, CutAfterLastSeparator) {
  struct Case {
    std::string path, expected;
  } cases[] = {
      {"", ""},
      {"tarnelsvc", ""},                       // no separator: empty folder
      {"/usr/bin/tarnelsvc", "/usr/bin/"},
      {"/usr/bin/", "/usr/bin/"},              // separator last: unchanged
      {"/tarnelsvc", "/"},
      {"/srv/メール/tarnelsvc", "/srv/メール/"},  // multi-byte names cut only at '/'
  };
  for (Case c : cases) {
    ProgramFolder::CutAfterLastSeparator(c.path, '/');
    EXPECT_EQ(c.path, c.expected);
  }
}

TEST(ProgramFolderTest, FolderOfRunningProgramAndOverride) {
  const std::string folder = ProgramFolder::GetFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.front(), '/');
  EXPECT_EQ(folder.back(), '/');

  ProgramFolder::Override("/etc/tarnel");
  EXPECT_EQ(ProgramFolder::GetFolder(), "/etc/tarnel/");
  EXPECT_EQ(ProgramFolder::FilePath("tarnel.ini"), "/etc/tarnel/tarnel.ini");
  ProgramFolder::Override("/etc/tarnel/");
  EXPECT_EQ(ProgramFolder::FilePath("userlist.txt"), "/etc/tarnel/userlist.txt");
  ProgramFolder::Override("");
  EXPECT_EQ(ProgramFolder::GetFolder(), folder);
}

}  // namespace
}  // namespace tarnel
