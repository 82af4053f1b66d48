// The service's log file: a banner per start, then one line per event,
// "date,time,TAG,user,address,text". Each line is built in one 500-byte
// buffer and written with one write(), so threads never wait for each
// other's lines.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace tarnel {

enum class LogCategory : std::uint32_t {
  Info = 1,       // "INF," service and connection events
  Warning = 2,    // "WAR,"
  Error = 4,      // "ERR," failures
  Received = 16,  // "POP," + "[r]": a line from a POP3 client (PASS masked)
  Sent = 32,      // "POP," + "[s]": a reply to a POP3 client
};

// Context fields of service-level lines.
inline constexpr std::string_view kServiceUser = "-";
inline constexpr std::string_view kServiceAddress = "(pop)";
inline constexpr std::string_view kNotLoggedIn = "(not logged in)";
// Stands in the log for a received text that carries credentials.
inline constexpr std::string_view kPasswordMask = "********";
// "YYYY/MM/DD,hh:mm:ss," in front of every line.
inline constexpr std::size_t kStampWidth = 20;

class Logger {
 public:
  Logger() = default;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  ~Logger() { CloseLog(); }

  // Opens `path` for appending (created 0640) and writes the banner. An
  // empty path or a file that cannot be opened means no log for this run.
  bool OpenLog(const std::string& path);

  // Opens `path` anew (after a rotation moved the old file away) and writes
  // the banner there; later lines go to the new file. On failure the old
  // file stays in use and false is returned. Safe from any thread.
  bool ReopenLog(const std::string& path);

  // Writes one line; false when no log is open or the write fell short. A
  // text that does not end in LF gets "\r\n"; a line longer than the buffer
  // is cut and still ends in "\r\n". Safe from any thread.
  bool WriteLog(LogCategory category, std::string_view user, std::string_view address,
                std::string_view text);

  // ERR line with user "-" and address "(pop)".
  bool LogError(std::string_view text) {
    return WriteLog(LogCategory::Error, kServiceUser, kServiceAddress, text);
  }

  // Closes the file; later lines are dropped. Call when no thread logs.
  void CloseLog();

  bool IsOpen() const { return fd_.load(std::memory_order_acquire) >= 0; }

 private:
  std::atomic<int> fd_{-1};
  std::mutex reopen_lock_;  // one open, reopen or close at a time
};

// A received line as the log may show it: a line whose first word begins
// with "PASS" in any letter case, after any leading spaces, becomes the
// mask; an AUTH line keeps its first two words (command and mechanism) and
// the mask stands for the rest, the initial response with the credentials.
std::string MaskCredentials(std::string_view text);

}  // namespace tarnel
