#include "service_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace tarnel {
namespace {

using test::TempFolder;
using test::WriteFile;
using Lines = std::vector<std::string>;

class ServiceConfigTest : public ::testing::Test {
 protected:
  ConfigProblems Load(const std::string& ini) {
    WriteFile(folder_ / "tarnel.ini", ini);
    return LoadServiceConfig(config_);
  }

  TempFolder folder_;
  ServiceConfig config_ = test::TestConfig(folder_);
  std::string dir_ = config_.folder;
};

TEST_F(ServiceConfigTest, ReadsEveryKeyOfTheSectionAndKeepsTheRest) {
  config_.port = 2110;
  const ConfigProblems problems =
      Load("[other]\r\nMailBox=/wrong\r\n[TARNEL]\r\nmailbox = /srv/mail\r\nDrop=/srv/drop\r\n"
           "Backup=/srv/backup\nLogFile=/var/log/tarnel.log\r\nUnknownKey=anything\r\n");
  EXPECT_EQ(problems.warnings, Lines{});
  EXPECT_EQ(problems.error, "");
  EXPECT_EQ(config_.mailbox, "/srv/mail");
  EXPECT_EQ(config_.drop, "/srv/drop");
  EXPECT_EQ(config_.backup, "/srv/backup");
  EXPECT_EQ(config_.logfile, "/var/log/tarnel.log");
  EXPECT_EQ(config_.port, 2110);  // not a tarnel.ini key: as given
  EXPECT_EQ(config_.UserListPath(), folder_ / "userlist.txt");
  EXPECT_EQ(config_.FilterPath(), folder_ / "filter.txt");
}

TEST_F(ServiceConfigTest, MissingKeysTakeTheirDefaults) {
  config_.backup = "/stale";
  EXPECT_EQ(Load("[TARNEL]\r\nMailBox=/srv/mail\r\n").warnings, Lines{});
  for (const ConfigKey& key : ConfigKeys()) EXPECT_EQ(key.default_value, "") << key.name;
  EXPECT_EQ(config_.mailbox, "/srv/mail");
  EXPECT_EQ(config_.backup, "");
  EXPECT_EQ(config_.logfile, "");
}

TEST_F(ServiceConfigTest, PathLongerThanTheLimitIsABadValueNotACutOne) {
  const std::string fits(kMaxPathLength, 'a');
  EXPECT_EQ(Load("[TARNEL]\r\nDrop=/" + fits.substr(1) + "\r\n").error, "");
  EXPECT_EQ(config_.drop.size(), kMaxPathLength);

  const ConfigProblems problems =
      Load("[TARNEL]\r\nDrop=/" + fits + "\r\nLogFile=/" + fits + "\r\n");
  EXPECT_EQ(problems.error, dir_ + "tarnel.ini: Drop is 260 bytes long; the longest allowed is 259");
}

TEST_F(ServiceConfigTest, AFileThatSaysNothingIsReportedAsSuch) {
  struct Case {
    const char* what;
    void (*make)(const std::string& path);
    std::string before, after;  // the warning around the path of tarnel.ini
  };
  const std::vector<Case> cases = {
      {"missing", [](const std::string&) {}, "", " not found; running with empty settings"},
      {"no section", [](const std::string& path) { WriteFile(path, "MailBox=/srv/mail\r\n"); },
       "", " has no [TARNEL] section; running with empty settings"},
      {"unreadable", [](const std::string& path) { std::filesystem::create_directory(path); },
       "cannot read ", " (Is a directory); running with empty settings"},
  };
  for (const Case& c : cases) {
    TempFolder folder;
    ServiceConfig config = test::TestConfig(folder);
    c.make(folder / "tarnel.ini");
    const ConfigProblems problems = LoadServiceConfig(config);
    EXPECT_EQ(problems.warnings, Lines{c.before + (folder / "tarnel.ini") + c.after}) << c.what;
    EXPECT_EQ(problems.error, "") << c.what;
    EXPECT_EQ(config.mailbox, "") << c.what;
  }
}

TEST_F(ServiceConfigTest, MissingFoldersAreNamed) {
  std::filesystem::create_directory(folder_ / "MailBox");
  config_.mailbox = folder_ / "MailBox";
  config_.drop = folder_ / "Drop";
  config_.logfile = folder_ / "logs/tarnel.log";
  EXPECT_EQ(MissingFolders(config_),
            (Lines{"Drop folder " + config_.drop + " does not exist",
                   "the folder of LogFile " + config_.logfile +
                       " does not exist; running without a log"}));
  config_.mailbox = folder_ / "absent";
  config_.drop.clear();  // not set: nothing to miss
  config_.logfile = folder_ / "tarnel.log";
  EXPECT_EQ(MissingFolders(config_),
            Lines{"MailBox folder " + config_.mailbox + " does not exist"});
}

}  // namespace
}  // namespace tarnel
