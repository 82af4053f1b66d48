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

TEST_F(ServiceConfigTest, TlsKeysAndTheirChecks) {
  EXPECT_EQ(Load("[TARNEL]\r\n").error, "");
  EXPECT_EQ(config_.tls_certificate, "");
  EXPECT_EQ(config_.pop3s_port, 995);
  EXPECT_EQ(config_.plaintext_login, PlaintextLogin::Allow);  // no certificate

  EXPECT_EQ(Load("[TARNEL]\r\nTlsCertificate=/c.pem\r\nTlsKey=/k.pem\r\nPop3sPort=0\r\n").error,
            "");
  EXPECT_EQ(config_.tls_certificate, "/c.pem");
  EXPECT_EQ(config_.tls_key, "/k.pem");
  EXPECT_EQ(config_.pop3s_port, 0);
  EXPECT_EQ(config_.plaintext_login, PlaintextLogin::Loopback);  // with a certificate

  const std::string ini = dir_ + "tarnel.ini: ";
  struct Case {
    std::string lines;
    std::string error;
    PlaintextLogin policy;
  } cases[] = {
      {"PlaintextLogin=never", "", PlaintextLogin::Never},
      {"PlaintextLogin=allow\r\nTlsCertificate=/c.pem\r\nTlsKey=/k.pem", "", PlaintextLogin::Allow},
      {"PlaintextLogin=Never", ini + "PlaintextLogin needs allow, loopback or never, not 'Never'",
       PlaintextLogin::Allow},
      {"TlsCertificate=/c.pem", ini + "TlsKey is empty; it must name the private key of TlsCertificate",
       PlaintextLogin::Allow},
      {"Pop3sPort=65536", ini + "Pop3sPort needs a port number from 0 to 65535, not '65536'",
       PlaintextLogin::Allow},
      {"Pop3sPort=99x", ini + "Pop3sPort needs a port number from 0 to 65535, not '99x'",
       PlaintextLogin::Allow},
  };
  for (const Case& c : cases) {
    config_.plaintext_login = PlaintextLogin::Allow;
    const ConfigProblems problems = Load("[TARNEL]\r\n" + c.lines + "\r\n");
    EXPECT_EQ(problems.error, c.error) << c.lines;
    if (c.error.empty()) {
      EXPECT_EQ(config_.plaintext_login, c.policy) << c.lines;
    }
  }
}

TEST_F(ServiceConfigTest, TransferPauseInMilliseconds) {
  const std::string ini = dir_ + "tarnel.ini: ";
  const std::string range = "TransferPause needs milliseconds from 0 to 1000, not '";
  struct Case {
    std::string lines;
    std::string error;
    long pause;
  } cases[] = {
      {"", "", 1},
      {"TransferPause=", "", 1},
      {"TransferPause=0", "", 0},
      {"TransferPause = 25", "", 25},
      {"TransferPause=1000", "", 1000},
      {"TransferPause=1001", ini + range + "1001'", -1},
      {"TransferPause=-1", ini + range + "-1'", -1},
      {"TransferPause=2ms", ini + range + "2ms'", -1},
  };
  for (const Case& c : cases) {
    config_.transfer_pause = std::chrono::milliseconds(-1);
    const ConfigProblems problems = Load("[TARNEL]\r\n" + c.lines + "\r\n");
    EXPECT_EQ(problems.error, c.error) << c.lines;
    if (c.error.empty()) {
      EXPECT_EQ(config_.transfer_pause.count(), c.pause) << c.lines;
    }
  }
}

TEST_F(ServiceConfigTest, TimeoutsSessionsPerAddressAndListenAddresses) {
  EXPECT_EQ(Load("[TARNEL]\r\n").error, "");
  EXPECT_EQ(config_.login_timeout, std::chrono::seconds(180));
  EXPECT_EQ(config_.idle_timeout, std::chrono::seconds(600));
  EXPECT_EQ(config_.max_sessions_per_address, 10u);
  EXPECT_EQ(config_.listen, Lines{});

  EXPECT_EQ(Load("[TARNEL]\r\nLoginTimeout=2\r\nIdleTimeout=86400\r\n"
                 "MaxSessionsPerAddress=50\r\nListen=127.0.0.1, ::1 ,::ffff:10.0.0.1\r\n")
                .error,
            "");
  EXPECT_EQ(config_.login_timeout, std::chrono::seconds(2));
  EXPECT_EQ(config_.idle_timeout, std::chrono::seconds(86400));
  EXPECT_EQ(config_.max_sessions_per_address, 50u);
  EXPECT_EQ(config_.listen, (Lines{"127.0.0.1", "::1", "::ffff:10.0.0.1"}));

  const std::string ini = dir_ + "tarnel.ini: ";
  const std::string seconds = "needs a number of seconds from 1 to 86400, not ";
  const std::string addresses = "Listen needs numeric IPv4 or IPv6 addresses separated by commas, not ";
  const std::pair<std::string, std::string> cases[] = {
      {"LoginTimeout=0", "LoginTimeout " + seconds + "'0'"},
      {"IdleTimeout=86401", "IdleTimeout " + seconds + "'86401'"},
      {"IdleTimeout=10m", "IdleTimeout " + seconds + "'10m'"},
      {"IdleTimeout=-5", "IdleTimeout " + seconds + "'-5'"},
      {"MaxSessionsPerAddress=51", "MaxSessionsPerAddress needs a number from 1 to 50, not '51'"},
      {"MaxSessionsPerAddress=0", "MaxSessionsPerAddress needs a number from 1 to 50, not '0'"},
      {"Listen=localhost", addresses + "'localhost'"},
      {"Listen=127.0.0.1,", addresses + "''"},
      {"Listen=127.0.0.256", addresses + "'127.0.0.256'"},
      {"Listen=[::1]", addresses + "'[::1]'"},
  };
  for (const auto& [line, error] : cases) {
    EXPECT_EQ(Load("[TARNEL]\r\n" + line + "\r\n").error, ini + error) << line;
  }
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
      {"too large",
       [](const std::string& path) {
         WriteFile(path, "[TARNEL]\r\nMailBox=/srv/mail\r\n" + std::string(kMaxSettingsFileSize, ';'));
       },
       "cannot read ", " (File too large); running with empty settings"},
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
