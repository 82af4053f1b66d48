#include "service_config.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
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

// A whole number from `lowest` to `highest`, all of `value`.
bool ReadWholeNumber(std::string_view value, std::uint32_t lowest, std::uint32_t highest,
                     std::uint32_t& number) {
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  return error == std::errc() && end == value.data() + value.size() && number >= lowest &&
         number <= highest;
}

// A whole number from `lowest` to `highest` into `number`, which keeps the
// default it holds for an empty value; `what` names the number in the
// problem ("a number of seconds").
bool ReadNumberSetting(std::string_view value, std::uint32_t lowest, std::uint32_t highest,
                       std::string_view what, std::uint32_t& number, std::string& problem) {
  if (value.empty() || ReadWholeNumber(value, lowest, highest, number)) return true;
  problem = "needs " + std::string(what) + " from " + std::to_string(lowest) + " to " +
            std::to_string(highest) + ", not '" + std::string(value) + "'";
  return false;
}

// Seconds from 1 to a day; empty: the field's default.
template <std::chrono::seconds ServiceConfig::*Field, std::chrono::seconds::rep kDefault>
bool StoreTimeout(std::string_view value, ServiceConfig& config, std::string& problem) {
  auto seconds = static_cast<std::uint32_t>(kDefault);
  if (!ReadNumberSetting(value, 1, kMaxTimeoutSeconds, "a number of seconds", seconds, problem)) {
    return false;
  }
  config.*Field = std::chrono::seconds(seconds);
  return true;
}

bool StoreMaxSessionsPerAddress(std::string_view value, ServiceConfig& config,
                                std::string& problem) {
  std::uint32_t count = kDefaultMaxSessionsPerAddress;
  if (!ReadNumberSetting(value, 1, kSessionLimit, "a number", count, problem)) return false;
  config.max_sessions_per_address = count;
  return true;
}

bool IsNumericAddress(const std::string& text) {
  std::array<unsigned char, sizeof(in6_addr)> binary{};
  return ::inet_pton(AF_INET, text.c_str(), binary.data()) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), binary.data()) == 1;
}

// Comma-separated numeric addresses, spaces around each allowed; empty:
// every address.
bool StoreListen(std::string_view value, ServiceConfig& config, std::string& problem) {
  std::vector<std::string> addresses;
  for (std::size_t begin = 0; !value.empty() && begin <= value.size();) {
    const std::size_t comma = std::min(value.find(',', begin), value.size());
    std::string_view item = value.substr(begin, comma - begin);
    begin = comma + 1;
    item.remove_prefix(std::min(item.find_first_not_of(' '), item.size()));
    item = item.substr(0, item.find_last_not_of(' ') + 1);
    const std::string address(item);
    if (address.size() > kMaxListenAddressLength || !IsNumericAddress(address)) {
      problem = "needs numeric IPv4 or IPv6 addresses separated by commas, not '" + address + "'";
      return false;
    }
    addresses.push_back(address);
  }
  config.listen = std::move(addresses);
  return true;
}

// Milliseconds from 0 to kMaxTransferPause; empty: the default pause.
bool StoreTransferPause(std::string_view value, ServiceConfig& config, std::string& problem) {
  auto pause = static_cast<std::uint32_t>(kDefaultTransferPause.count());
  const auto highest = static_cast<std::uint32_t>(kMaxTransferPause.count());
  if (!ReadNumberSetting(value, 0, highest, "milliseconds", pause, problem)) return false;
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
    ConfigKey{"LoginTimeout", "",
              StoreTimeout<&ServiceConfig::login_timeout, kDefaultLoginTimeout.count()>},
    ConfigKey{"IdleTimeout", "", StoreTimeout<&ServiceConfig::idle_timeout, kDefaultIdleTimeout.count()>},
    ConfigKey{"MaxSessionsPerAddress", "", StoreMaxSessionsPerAddress},
    ConfigKey{"Listen", "", StoreListen},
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
