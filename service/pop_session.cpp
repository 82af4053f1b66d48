#include "pop_session.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <span>
#include <string>

#include "maildrop.h"
#include "message_writer.h"
#include "pop_server.h"
#include "sasl_plain.h"
#include "transaction_commands.h"
#include "version.h"

namespace tarnel {
namespace {

const std::string kGreeting = "+OK TARNEL Version " + std::string(kVersion) + "\r\n";
constexpr std::string_view kTooLongReply =
    "-ERR Bad command or Parameter(s) are too long.\r\n";
constexpr std::string_view kBadArgumentReply = "-ERR Too few or bad arguments.\r\n";
constexpr std::string_view kPlaintextRefusedReply =
    "-ERR [AUTH] Plaintext authentication is disabled; use STLS or port 995.\r\n";
constexpr std::string_view kInactivityReply = "-ERR Disconnected for inactivity.\r\n";
// The log text of a failed login, for intrusion blockers such as fail2ban:
// keep it as it is, their filters match it.
constexpr std::string_view kLoginFailedText = "Login failed.";

// States in which a command is accepted, as bits of a row's mask.
enum StateBit : unsigned {
  kAuthorization = 1u << 0,
  kTransaction = 1u << 1,
};

struct Session {
  Session(PopServer& server_in, Socket& connection_in)
      : server(server_in), connection(connection_in) {}

  PopServer& server;
  Socket& connection;
  std::array<char, kAuthLineSize> line{};  // the command line just read, zero beyond its end
  std::string pending_user;  // name of the last USER, empty when none is pending
  std::string user;          // empty until PASS or AUTH succeeds
  // Set by the first USER or AUTH that was taken up: from then on STLS
  // would come too late to protect the credentials.
  bool credentials_begun = false;
  unsigned failed_logins = 0;
  bool timed_out = false;  // a command line did not come in time
  // A client must have logged in by then, counted from its greeting.
  Deadline login_deadline =
      std::chrono::steady_clock::now() + server.Config().login_timeout;
  Maildrop maildrop;

  unsigned State() const { return user.empty() ? kAuthorization : kTransaction; }
  // When the next command line must be whole: the login deadline before
  // login, the idle time-out from now (the end of the last reply) after it.
  Deadline LineDeadline() const {
    return user.empty() ? login_deadline
                        : std::chrono::steady_clock::now() + server.Config().idle_timeout;
  }
  std::string_view Line() const { return line.data(); }  // as cut after its first word
  SessionStep Reply(std::string_view text, std::string_view log_user) {
    return server.SendReply(connection, text, log_user) ? SessionStep::Continue
                                                        : SessionStep::End;
  }
  SessionStep Reply(std::string_view text) { return Reply(text, user); }
};

using Handler = SessionStep (*)(Session& session, std::string_view argument);

struct CommandRow {
  std::string_view word;
  std::size_t letters;          // compared at the line's start, without case
  unsigned states;              // StateBit mask
  std::size_t argument_offset;  // the argument starts at this byte of the line
  Handler handler;
};

SessionStep ReplyUnknown(Session& session) {
  const std::string_view cut = session.Line();
  return session.Reply(FormatText("-ERR Unknown command: \"%.*s\"\r\n",
                                  static_cast<int>(cut.size()), cut.data()));
}

// A number as atoi reads it: leading white space, a sign, digits; no digits
// give 0. Values beyond int saturate instead of overflowing.
int ReadNumber(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  long long value = 0;
  for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
    value = std::min<long long>(value * 10 + (text[at] - '0'), 1LL + INT_MAX);
  }
  if (negative) value = -value;
  return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

bool TooLong(std::string_view argument) { return argument.size() >= kNumberArgumentSize; }

// Ends the session after a line that did not come whole. A time-out is not
// QUIT: the marked messages stay, and the caller gives back the lock.
SessionStep EndAfterFailedRead(Session& session, ReadResult result) {
  if (result == ReadResult::TooLong) session.connection.SendText(kTooLongReply);
  if (result == ReadResult::TimedOut) {
    session.Reply(kInactivityReply);
    session.timed_out = true;  // logged at the session's end
  }
  return SessionStep::End;
}

// A wrong name or password: one log line for intrusion blockers, the reply
// only after kFailedLoginDelay (a wait that holds no lock and ends at once
// at the stop), and after kMaxFailedLogins the end of the connection.
SessionStep FailLogin(Session& session, const std::string& user) {
  session.server.Log().WriteLog(LogCategory::Warning, user, session.connection.PeerAddress(),
                                kLoginFailedText);
  if (!session.server.WaitWhileRunning(kFailedLoginDelay)) return SessionStep::End;
  const SessionStep step = session.Reply(
      FormatText("-ERR [AUTH] Password supplied for \"%s\" is incorrect.\r\n", user.c_str()));
  return ++session.failed_logins < kMaxFailedLogins ? step : SessionStep::End;
}

SessionStep HandleUser(Session& session, std::string_view argument) {
  if (!session.server.LoginAllowed(session.connection)) {
    session.pending_user.clear();
    return session.Reply(kPlaintextRefusedReply);
  }
  session.pending_user = argument;
  if (session.pending_user.empty()) {
    return session.Reply("-ERR Too few arguments for the user command.\r\n");
  }
  session.credentials_begun = true;
  return session.Reply(
      FormatText("+OK Password required for %s\r\n", session.pending_user.c_str()));
}

// The login of PASS and AUTH: checks the password, takes the user's lock and
// loads the maildrop. The response codes tell a client a wrong password
// ([AUTH]) from a mailbox in use ([IN-USE]) and a passing shortage ([SYS/TEMP]).
SessionStep LogIn(Session& session, const std::string& user, std::string_view password) {
  session.pending_user.clear();
  switch (OpenMaildrop(session.server, user, password, session.maildrop)) {
    case OpenResult::LoggedIn:
      session.user = user;
      return session.Reply(FormatText("+OK %s has %u messages (%llu octets).\r\n",
                                      session.user.c_str(), session.maildrop.RemainingCount(),
                                      static_cast<unsigned long long>(
                                          session.maildrop.RemainingOctets())));
    case OpenResult::BadLogin:
      return FailLogin(session, user);
    case OpenResult::LockBusy:
      return session.Reply("-ERR [IN-USE] Lock busy! Is another session active?\r\n");
    case OpenResult::TableFull:
      return session.Reply("-ERR [SYS/TEMP] There are too many open sessions.\r\n");
  }
  return SessionStep::End;
}

SessionStep HandlePass(Session& session, std::string_view password) {
  if (session.pending_user.empty()) return ReplyUnknown(session);
  if (password.empty()) {
    return session.Reply("-ERR Too few arguments for the pass command.\r\n",
                         session.pending_user);
  }
  const std::string user = session.pending_user;
  return LogIn(session, user, password);
}

// The next space-separated word of `text`, which loses it.
std::string_view NextWord(std::string_view& text) {
  const std::size_t begin = text.find_first_not_of(' ');
  if (begin == std::string_view::npos) {
    text = {};
    return {};
  }
  text.remove_prefix(begin);
  const std::size_t end = std::min(text.find(' '), text.size());
  const std::string_view word = text.substr(0, end);
  text.remove_prefix(end);
  return word;
}

bool EqualsWithoutCase(std::string_view text, std::string_view word) {
  return text.size() == word.size() &&
         std::equal(text.begin(), text.end(), word.begin(), [](char a, char b) {
           return std::toupper(static_cast<unsigned char>(a)) == b;
         });
}

// The line that answers AUTH PLAIN's empty challenge ("+ "), masked in the
// log like a password. False when the session must end: the client is gone,
// the line is too long or did not come in time.
bool ReadSaslResponse(Session& session, std::string& response) {
  if (session.Reply("+ \r\n") != SessionStep::Continue) return false;
  std::array<char, kSaslResponseLineSize> line{};
  const ReadResult result = session.connection.ReadLine(line, session.LineDeadline());
  if (result != ReadResult::Line) {
    EndAfterFailedRead(session, result);
    return false;
  }
  session.server.Log().WriteLog(LogCategory::Received, kNotLoggedIn,
                                session.connection.PeerAddress(), kPasswordMask);
  response = line.data();
  return true;
}

SessionStep HandleAuth(Session& session, std::string_view argument) {
  if (!session.server.LoginAllowed(session.connection)) {
    return session.Reply(kPlaintextRefusedReply);
  }
  const std::string_view mechanism = NextWord(argument);
  if (mechanism.empty()) return session.Reply("+OK\r\nPLAIN\r\n.\r\n");
  if (!EqualsWithoutCase(mechanism, "PLAIN")) {
    return session.Reply("-ERR Unsupported authentication mechanism.\r\n");
  }
  session.credentials_begun = true;
  std::string response(NextWord(argument));
  if (response.empty() && !ReadSaslResponse(session, response)) return SessionStep::End;
  if (response == "*") return session.Reply("-ERR Authentication cancelled.\r\n");
  PlainCredentials credentials;
  switch (DecodePlain(response, credentials)) {
    case PlainResult::Ok: return LogIn(session, credentials.user, credentials.password);
    case PlainResult::BadBase64: return session.Reply("-ERR Bad base64 encoding.\r\n");
    case PlainResult::Malformed: return session.Reply("-ERR Malformed PLAIN message.\r\n");
    case PlainResult::ForeignAuthorization:
      return session.Reply("-ERR [AUTH] Cannot log in as another user.\r\n");
  }
  return SessionStep::End;
}

SessionStep HandleStls(Session& session, std::string_view) {
  if (!session.server.Tls().IsLoaded()) return ReplyUnknown(session);
  if (session.connection.IsEncrypted()) {
    return session.Reply("-ERR Command not permitted when TLS active.\r\n");
  }
  if (session.credentials_begun) {
    return session.Reply("-ERR Command not permitted after USER or AUTH.\r\n");
  }
  if (session.Reply("+OK Begin TLS negotiation.\r\n") != SessionStep::Continue) {
    return SessionStep::End;
  }
  return session.server.SecureConnection(session.connection) ? SessionStep::Continue
                                                             : SessionStep::End;
}

SessionStep HandleCapa(Session& session, std::string_view) {
  std::string list =
      "+OK Capability list follows\r\nTOP\r\nUIDL\r\nRESP-CODES\r\nAUTH-RESP-CODE\r\n"
      "PIPELINING\r\n";
  if (session.State() == kAuthorization) {
    if (session.server.LoginAllowed(session.connection)) list += "USER\r\nSASL PLAIN\r\n";
    if (session.server.Tls().IsLoaded() && !session.connection.IsEncrypted() &&
        !session.credentials_begun) {
      list += "STLS\r\n";
    }
  }
  list += "IMPLEMENTATION Tarnel " + std::string(kVersion) + "\r\n.\r\n";
  return session.Reply(list);
}

SessionStep HandleQuit(Session& session, std::string_view) {
  SignOff(session.server, session.connection, session.maildrop, session.user);
  return SessionStep::End;
}

SessionStep HandleNoop(Session& session, std::string_view) { return session.Reply("+OK\r\n"); }

SessionStep HandleStat(Session& session, std::string_view) {
  return session.Reply(
      FormatText("+OK %u %llu\r\n", session.maildrop.RemainingCount(),
                 static_cast<unsigned long long>(session.maildrop.RemainingOctets())));
}

SessionStep HandleListing(Session& session, std::string_view argument, bool uidl) {
  if (TooLong(argument)) return session.Reply(kTooLongReply);
  // A listing that could not be sent whole ends the session: the client
  // would wait for its "." for ever.
  return ListMessages(session.server, session.connection, session.maildrop, ReadNumber(argument),
                      uidl, session.user);
}

SessionStep HandleList(Session& session, std::string_view argument) {
  return HandleListing(session, argument, false);
}

SessionStep HandleUidl(Session& session, std::string_view argument) {
  return HandleListing(session, argument, true);
}

SessionStep HandleRetr(Session& session, std::string_view argument) {
  if (TooLong(argument)) return session.Reply(kTooLongReply);
  const int number = ReadNumber(argument);
  if (number == 0) return session.Reply(kBadArgumentReply);
  return RetrieveMessage(session.server, session.connection, session.maildrop, number,
                         kWholeMessage, session.user);
}

SessionStep HandleTop(Session& session, std::string_view argument) {
  if (TooLong(argument)) return session.Reply(kTooLongReply);
  // First word: the message number; second word: the line count.
  const std::string_view first = NextWord(argument);
  const std::string_view second = NextWord(argument);
  const int number = first.empty() ? 0 : ReadNumber(first);
  const int line_count = second.empty() ? kWholeMessage : ReadNumber(second);
  if (number == 0 || line_count == kWholeMessage) return session.Reply(kBadArgumentReply);
  return RetrieveMessage(session.server, session.connection, session.maildrop, number,
                         line_count, session.user);
}

SessionStep HandleDele(Session& session, std::string_view argument) {
  if (TooLong(argument)) return session.Reply(kTooLongReply);
  const int number = ReadNumber(argument);
  if (number == 0) return session.Reply(kBadArgumentReply);
  return MarkDeleted(session.server, session.connection, session.maildrop, number,
                     session.user);
}

SessionStep HandleRset(Session& session, std::string_view) {
  return ResetMarks(session.server, session.connection, session.maildrop, session.user);
}

constexpr unsigned kBothStates = kAuthorization | kTransaction;

// Compared in this order; the first row whose letters begin the line wins.
constexpr std::array<CommandRow, 14> kCommands{{
    {"USER", 4, kAuthorization, 5, HandleUser},
    {"PASS", 4, kAuthorization, 5, HandlePass},
    {"QUIT", 4, kBothStates, 5, HandleQuit},
    {"NOOP", 4, kBothStates, 5, HandleNoop},
    {"STAT", 4, kTransaction, 5, HandleStat},
    {"LIST", 4, kTransaction, 5, HandleList},
    {"RETR", 4, kTransaction, 5, HandleRetr},
    {"UIDL", 4, kTransaction, 5, HandleUidl},
    {"TOP", 3, kTransaction, 4, HandleTop},
    {"DELE", 4, kTransaction, 5, HandleDele},
    {"RSET", 4, kTransaction, 5, HandleRset},
    {"CAPA", 4, kBothStates, 5, HandleCapa},
    {"STLS", 4, kAuthorization, 5, HandleStls},
    {"AUTH", 4, kAuthorization, 5, HandleAuth},
}};

bool BeginsWithoutCase(std::string_view text, std::string_view word, std::size_t letters) {
  if (text.size() < letters) return false;
  for (std::size_t i = 0; i < letters; ++i) {
    if (std::toupper(static_cast<unsigned char>(text[i])) != word[i]) return false;
  }
  return true;
}

const CommandRow* FindRow(std::string_view text) {
  for (const CommandRow& row : kCommands) {
    if (BeginsWithoutCase(text, row.word, row.letters)) return &row;
  }
  return nullptr;
}

// Ends the line after its first word, as strtok with space, CR and LF does:
// leading spaces are skipped but stay at the start of the line.
void CutAfterFirstWord(std::array<char, kAuthLineSize>& line) {
  auto is_delimiter = [](char c) { return c == ' ' || c == '\r' || c == '\n'; };
  std::size_t at = 0;
  while (line[at] != '\0' && is_delimiter(line[at])) ++at;
  while (line[at] != '\0' && !is_delimiter(line[at])) ++at;
  line[at] = '\0';
}

// A command line holds at most 97 bytes; AUTH lines may use the 253 that
// RFC 2449 allows, since they carry base64 credentials.
bool LineTooLong(const Session& session) {
  return session.Line().size() > kCommandLineSize - 2 &&
         !BeginsWithoutCase(session.Line(), "AUTH", 4);
}

// Reads, logs and answers one command line.
SessionStep ServeOneCommand(Session& session) {
  session.line.fill('\0');
  const ReadResult result = session.connection.ReadLine(session.line, session.LineDeadline());
  if (result != ReadResult::Line) return EndAfterFailedRead(session, result);
  if (LineTooLong(session)) return EndAfterFailedRead(session, ReadResult::TooLong);
  session.server.Log().WriteLog(LogCategory::Received,
                                session.user.empty() ? kNotLoggedIn : session.user,
                                session.connection.PeerAddress(), session.Line());
  CutAfterFirstWord(session.line);
  const CommandRow* row = FindRow(session.Line());
  if (row == nullptr || (row->states & session.State()) == 0) return ReplyUnknown(session);
  const std::string_view argument = session.line.data() + row->argument_offset;
  return row->handler(session, argument);
}

}  // namespace

void RunSession(PopServer& server, Socket& connection) {
  // A client that stops reading a long reply is as idle as one that stops
  // sending: its session must not hold its place and its lock for ever.
  connection.SetSendTimeout(server.Config().idle_timeout);
  if (!connection.SendText(kGreeting)) return;
  Session session(server, connection);
  while (!server.Stopping() && ServeOneCommand(session) == SessionStep::Continue) {
  }
  const std::string_view who = session.user.empty() ? kNotLoggedIn : session.user;
  // Logged once, whether a command line or the client's reading (or both)
  // came too late.
  if (session.timed_out || connection.SendTimedOut()) {
    server.Log().WriteLog(LogCategory::Info, who, connection.PeerAddress(),
                          "Disconnected for inactivity.");
  }
  ReleaseMaildrop(session.maildrop);
  server.Log().WriteLog(LogCategory::Info, who, connection.PeerAddress(), "disconnected.");
}

}  // namespace tarnel
