#include "service_config.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

#include "atomic_file.h"
#include "settings_file.h"
#include "user_list.h"

namespace tarnel {
namespace {

// A folder or file path. A longer value than the programs keep is refused
// rather than cut, because a cut path names another place.
template <std::string ServiceConfig::*Field>
bool StorePath(std::string_view value, ServiceConfig& config, std::string& problem) {
  if (value.size() > kMaxPathLength) {
    problem = "is " + std::to_string(value.size()) + " bytes long; the longest allowed is " +
              std::to_string(kMaxPathLength);
    return false;
  }
  config.*Field = value;
  return true;
}

// TlsKey must name the key of a set TlsCertificate (which comes first).
bool StoreTlsKey(std::string_view value, ServiceConfig& config, std::string& problem) {
  if (value.empty() && !config.tls_certificate.empty()) {
    problem = "is empty; it must name the private key of TlsCertificate";
    return false;
  }
  return StorePath<&ServiceConfig::tls_key>(value, config, problem);
}

// Empty: the default port.
bool StorePop3sPort(std::string_view value, ServiceConfig& config, std::string& problem) {
  if (value.empty()) {
    config.pop3s_port = kDefaultPop3sPort;
    return true;
  }
  unsigned port = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), port);
  if (error != std::errc() || end != value.data() + value.size() || port > 65535) {
    problem = "needs a port number from 0 to 65535, not '" + std::string(value) + "'";
    return false;
  }
  config.pop3s_port = static_cast<std::uint16_t>(port);
  return true;
}

// An empty value follows TlsCertificate (which comes first): logins in
// clear text stay allowed without TLS, and only from loopback with it.
bool StorePlaintextLogin(std::string_view value, ServiceConfig& config, std::string& problem) {
  constexpr std::pair<std::string_view, PlaintextLogin> kValues[] = {
      {"allow", PlaintextLogin::Allow},
      {"loopback", PlaintextLogin::Loopback},
      {"never", PlaintextLogin::Never},
  };
  if (value.empty()) {
    config.plaintext_login =
        config.tls_certificate.empty() ? PlaintextLogin::Allow : PlaintextLogin::Loopback;
    return true;
  }
  for (const auto& [name, policy] : kValues) {
    if (value == name) {
      config.plaintext_login = policy;
      return true;
    }
  }
  problem = "needs allow, loopback or never, not '" + std::string(value) + "'";
  return false;
}

// Empty: the default pause.
bool StoreTransferPause(std::string_view value, ServiceConfig& config, std::string& problem) {
  if (value.empty()) {
    config.transfer_pause = kDefaultTransferPause;
    return true;
  }
  unsigned pause = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), pause);
  if (error != std::errc() || end != value.data() + value.size() ||
      pause > kMaxTransferPause.count()) {
    problem = "needs milliseconds from 0 to " + std::to_string(kMaxTransferPause.count()) +
              ", not '" + std::string(value) + "'";
    return false;
  }
  config.transfer_pause = std::chrono::milliseconds(pause);
  return true;
}

constexpr std::array kKeys{
    ConfigKey{kKeyMailBox, "", StorePath<&ServiceConfig::mailbox>},
    ConfigKey{kKeyDrop, "", StorePath<&ServiceConfig::drop>},
    ConfigKey{kKeyBackup, "", StorePath<&ServiceConfig::backup>},
    ConfigKey{kKeyLogFile, "", StorePath<&ServiceConfig::logfile>},
    ConfigKey{"TlsCertificate", "", StorePath<&ServiceConfig::tls_certificate>},
    ConfigKey{"TlsKey", "", StoreTlsKey},
    ConfigKey{"Pop3sPort", "", StorePop3sPort},
    ConfigKey{"PlaintextLogin", "", StorePlaintextLogin},
    ConfigKey{"TransferPause", "", StoreTransferPause},
};

bool IsFolder(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

std::string ServiceConfig::SettingsPath() const { return folder + std::string(kSettingsFileName); }
std::string ServiceConfig::UserListPath() const { return folder + std::string(kUserListFileName); }
std::string ServiceConfig::FilterPath() const { return folder + std::string(kFilterFileName); }

std::span<const ConfigKey> ConfigKeys() { return kKeys; }

ConfigProblems LoadServiceConfig(ServiceConfig& config) {
  ConfigProblems problems;
  const std::string path = config.SettingsPath();
  SettingsFile file;
  if (!file.Load(path)) {
    problems.warnings.push_back(
        errno == ENOENT ? path + " not found; running with empty settings"
                        : "cannot read " + path + " (" + std::strerror(errno) +
                              "); running with empty settings");
  } else if (!file.HasSection(kSettingsSection)) {
    problems.warnings.push_back(path + " has no [" + std::string(kSettingsSection) +
                                "] section; running with empty settings");
  }
  for (const ConfigKey& key : kKeys) {
    const std::string value =
        file.Value(kSettingsSection, key.name).value_or(std::string(key.default_value));
    std::string problem;
    if (!key.apply(value, config, problem) && problems.error.empty()) {
      problems.error = path + ": " + std::string(key.name) + " " + problem;
    }
  }
  return problems;
}

std::vector<std::string> MissingFolders(const ServiceConfig& config) {
  std::vector<std::string> missing;
  if (!config.mailbox.empty() && !IsFolder(config.mailbox)) {
    missing.push_back("MailBox folder " + config.mailbox + " does not exist");
  }
  if (!config.drop.empty() && !IsFolder(config.drop)) {
    missing.push_back("Drop folder " + config.drop + " does not exist");
  }
  if (!config.logfile.empty() && !IsFolder(ParentFolder(config.logfile))) {
    missing.push_back("the folder of LogFile " + config.logfile +
                      " does not exist; running without a log");
  }
  return missing;
}

}  // namespace tarnel
