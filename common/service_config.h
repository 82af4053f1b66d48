// The service's configuration: one value holding everything tarnel.ini's
// section TARNEL says and what the command line overrides, read and checked
// in one place and handed to the server whole. The table of keys is shared
// with the administration tools, so they read, write and check the same
// keys the same way.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnel_limits.h"

namespace tarnel {

// POP3 listens here unless the command line says otherwise.
inline constexpr std::uint16_t kDefaultPort = 110;
// POP3 over TLS from the first byte (RFC 8314) listens here unless Pop3sPort
// or the command line says otherwise.
inline constexpr std::uint16_t kDefaultPop3sPort = 995;
// RETR and TOP wait this long before each chunk while much of a message
// remains, unless TransferPause says otherwise.
inline constexpr std::chrono::milliseconds kDefaultTransferPause{1};

// Time-outs and the per-address limit when tarnel.ini does not set them.
// A client has this long to log in, counted from its connection.
inline constexpr std::chrono::seconds kDefaultLoginTimeout{180};
// A logged-in client may stay silent this long between the end of a reply
// and its next complete command line; RFC 1939 asks for at least 10 minutes.
inline constexpr std::chrono::seconds kDefaultIdleTimeout{600};
// Open connections from one client address, so that one host cannot take
// every session place.
inline constexpr std::uint32_t kDefaultMaxSessionsPerAddress = 10;

// Where a login in clear text (USER/PASS, AUTH PLAIN) is accepted.
enum class PlaintextLogin {
  Allow,     // on every connection
  Loopback,  // on encrypted connections, and unencrypted ones from a loopback address
  Never,     // on encrypted connections only
};

struct ServiceConfig {
  // The folder holding tarnel.ini, userlist.txt and filter.txt, with its
  // trailing "/".
  std::string folder;
  // The POP3 port; 0 lets the kernel choose one (tests).
  std::uint16_t port = kDefaultPort;
  // Root of the users' mailbox folders (and of Badmail).
  std::string mailbox;
  // Folder the mail transfer agent drops "*.eml" files into.
  std::string drop;
  // Folder that receives a copy of every sorted message; empty: no copies.
  std::string backup;
  // Path of the log file; empty: no log.
  std::string logfile;
  // PEM certificate chain (the server's certificate first) and its PEM key;
  // no certificate: nothing of TLS is offered.
  std::string tls_certificate;
  std::string tls_key;
  // The implicit-TLS port, used with a certificate; 0: none.
  std::uint16_t pop3s_port = kDefaultPop3sPort;
  // Without the key: Allow without a certificate, Loopback with one.
  PlaintextLogin plaintext_login = PlaintextLogin::Allow;
  // Wait of RETR and TOP before each chunk while more than
  // kTransferPauseThreshold bytes remain, so one large download leaves room
  // on a slow link for the other sessions; 0: no wait, full speed.
  std::chrono::milliseconds transfer_pause = kDefaultTransferPause;
  std::chrono::seconds login_timeout = kDefaultLoginTimeout;
  std::chrono::seconds idle_timeout = kDefaultIdleTimeout;
  std::uint32_t max_sessions_per_address = kDefaultMaxSessionsPerAddress;
  // Numeric IPv4 and IPv6 addresses to listen on; empty: every address of
  // both families.
  std::vector<std::string> listen;

  std::string SettingsPath() const;
  std::string UserListPath() const;
  std::string FilterPath() const;
};

// One key of section TARNEL: its name, the value a missing key stands for,
// and the check that takes a value into a ServiceConfig. A new setting is a
// new field above and a new row of the table.
struct ConfigKey {
  std::string_view name;
  std::string_view default_value;
  // Stores `value` in its field of `config`; false, with the reason in
  // `problem` ("MailBox is ..."), when the value is bad.
  bool (*apply)(std::string_view value, ServiceConfig& config, std::string& problem);
};

// Every key the service reads from tarnel.ini. Keys not in this table are
// allowed in the file and ignored.
std::span<const ConfigKey> ConfigKeys();

// What reading the configuration found wrong, one line each (without the
// program's name), for stderr and, where there is one, the log.
struct ConfigProblems {
  // The service starts all the same.
  std::vector<std::string> warnings;
  // A key with a bad value: the service must not start. Empty when none.
  std::string error;
};

// Reads tarnel.ini from `config.folder` into the fields of the table's keys;
// a missing file, section or key gives the key's default. The other fields
// of `config` stay as they are.
ConfigProblems LoadServiceConfig(ServiceConfig& config);

// Folders the configuration names that do not exist: MailBox, Drop, and
// the folder of LogFile (no log can be kept then).
std::vector<std::string> MissingFolders(const ServiceConfig& config);

}  // namespace tarnel
