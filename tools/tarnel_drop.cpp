// tarnel-drop: hands one message from a mail transfer agent to Tarnel.
//
//   tarnel-drop [--dir DIR] -f SENDER [--] RECIPIENT...
//
// Reads the message on standard input (LF or CR LF line ends) and stores it
// in the Drop folder named by DIR/tarnel.ini as a new, uniquely named "*.eml"
// file with CR LF line ends, headed by the envelope lines "x-sender: " and
// "x-receiver: " (one per recipient). Like a delivery agent it records the
// envelope sender as "Return-Path: <SENDER>" on top of the message (unless
// the message begins with one), and it ends a last line that has no line
// end, so the stored size is the size a POP3 client is served. The file is
// written under a temporary name, flushed and only then given its "*.eml"
// name, so the service never sees half a message. Exit codes follow
// <sysexits.h>: 0 stored, EX_USAGE bad arguments, EX_TEMPFAIL not stored now
// (the agent keeps it and retries). A missing or wrong tarnel.ini is
// EX_TEMPFAIL too: it is mended by the administrator, and a deferred
// message then arrives, where a bounce would have lost it for the
// recipient; the one stderr line, which the agent logs, names the file.
#include <strings.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "atomic_file.h"
#include "envelope.h"
#include "program_folder.h"
#include "settings_file.h"

namespace tarnel {
namespace {

constexpr std::string_view kReturnPathPrefix = "Return-Path:";
// Readable by the service's group too, so a setgid Drop folder can hand it over.
constexpr mode_t kMessageMode = 0640;

struct Arguments {
  std::string dir;
  std::string sender;
  std::vector<std::string> recipients;
};

int Usage(const char* problem) {
  std::fprintf(stderr, "tarnel-drop: %s\nusage: tarnel-drop [--dir DIR] -f SENDER [--] RECIPIENT...\n",
               problem);
  return EX_USAGE;
}

// One line, which the mail transfer agent records with the deferral.
int TemporaryFailure(const std::string& what) {
  std::fprintf(stderr, "tarnel-drop: %s; message deferred, to be retried\n", what.c_str());
  return EX_TEMPFAIL;
}

// A line break or NUL in an envelope value would add lines to the header.
bool IsSafeEnvelopeValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Parses the command line into `arguments`; 0 when it is usable, else EX_USAGE.
int ParseArguments(int argc, char** argv, Arguments& arguments) {
  bool have_sender = false;
  int at = 1;
  for (; at < argc; ++at) {
    const std::string_view option = argv[at];
    if (option == "--") {
      ++at;
      break;
    }
    if (option == "--dir" || option == "-f") {
      if (at + 1 >= argc) return Usage("option needs a value");
      (option == "-f" ? arguments.sender : arguments.dir) = argv[++at];
      have_sender = have_sender || option == "-f";
    } else if (option.starts_with("-")) {
      return Usage("unknown option");
    } else {
      break;
    }
  }
  for (; at < argc; ++at) arguments.recipients.emplace_back(argv[at]);
  if (!have_sender) return Usage("no sender (-f)");
  if (arguments.recipients.empty()) return Usage("no recipient");
  if (!IsSafeEnvelopeValue(arguments.sender)) return Usage("line break in the sender");
  for (const std::string& recipient : arguments.recipients) {
    if (recipient.empty() || !IsSafeEnvelopeValue(recipient)) return Usage("bad recipient");
  }
  return 0;
}

// Turns the message into the Drop format while it streams through: every
// bare LF becomes CR LF, and lines of the message's own header that look like
// envelope lines are left out, so a sender cannot add recipients of its own.
class MessageConverter {
 public:
  void Feed(std::string_view input, std::string& out) {
    for (const char byte : input) Take(byte, out);
  }
  // Ends the last line if it had no line end.
  void Finish(std::string& out) {
    if (line_length_ > 0) EndLine(out);
  }

 private:
  void Take(char byte, std::string& out) {
    if (byte == '\n') {
      EndLine(out);
      return;
    }
    if (!in_header_ || !deciding_) {
      if (!skipping_) out += byte;
    } else {
      held_ += byte;
      if (held_ == kEnvelopeSenderPrefix || held_ == kEnvelopeReceiverPrefix) {
        skipping_ = true;
        held_.clear();
        deciding_ = false;
      } else if (!kEnvelopeSenderPrefix.starts_with(held_) && !kEnvelopeReceiverPrefix.starts_with(held_)) {
        out += held_;
        held_.clear();
        deciding_ = false;
      }
    }
    ++line_length_;
    last_ = byte;
  }

  void EndLine(std::string& out) {
    const bool empty = line_length_ == 0 || (line_length_ == 1 && last_ == '\r');
    if (!skipping_) {
      out += held_;
      out += last_ == '\r' ? "\n" : "\r\n";
    }
    if (empty) in_header_ = false;
    held_.clear();
    skipping_ = false;
    deciding_ = true;
    line_length_ = 0;
    last_ = '\n';
  }

  bool in_header_ = true;
  bool deciding_ = true;   // the line's start may still be an envelope line
  bool skipping_ = false;  // the line is an envelope line of the message's own
  std::string held_;       // start of a header line while deciding
  std::size_t line_length_ = 0;
  char last_ = '\n';
};

std::string EnvelopeLines(const Arguments& arguments) {
  std::string lines = std::string(kEnvelopeSenderPrefix) + arguments.sender + "\r\n";
  for (const std::string& recipient : arguments.recipients) {
    lines += std::string(kEnvelopeReceiverPrefix) + recipient + "\r\n";
  }
  return lines;
}

// Reads what standard input has, at most `buffer.size()` bytes; 0 at its end, -1 on error.
ssize_t ReadSome(std::span<char> buffer) {
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (got >= 0 || errno != EINTR) return got;
  }
}

// Reads up to `buffer.size()` bytes of standard input (fewer only at its
// end); the count, or -1 on error.
ssize_t ReadInput(std::span<char> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t got = ReadSome(buffer.subspan(filled));
    if (got < 0) return -1;
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  return static_cast<ssize_t>(filled);
}

bool StartsWithReturnPath(std::string_view text) {
  return text.size() >= kReturnPathPrefix.size() &&
         ::strncasecmp(text.data(), kReturnPathPrefix.data(), kReturnPathPrefix.size()) == 0;
}

// Writes the envelope, the Return-Path line and the converted standard
// input to `file`.
bool WriteMessage(int file, const Arguments& arguments) {
  std::string input(kDropReadSize, '\0');
  ssize_t got = ReadInput(input);
  if (got < 0) return false;
  std::string output = EnvelopeLines(arguments);
  if (!StartsWithReturnPath({input.data(), static_cast<std::size_t>(got)})) {
    output += std::string(kReturnPathPrefix) + " <" + arguments.sender + ">\r\n";
  }
  MessageConverter converter;
  for (;;) {
    if (got == 0) {
      converter.Finish(output);
      return WriteAll(file, output);
    }
    converter.Feed({input.data(), static_cast<std::size_t>(got)}, output);
    if (!WriteAll(file, output)) return false;
    output.clear();
    got = ReadSome(input);
    if (got < 0) return false;
  }
}

// A name no other drop uses: time, process and an attempt counter.
std::string MessageName(int attempt) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  char name[96];
  std::snprintf(name, sizeof name, "%lld.%09ld.%d.%d.eml", static_cast<long long>(now.tv_sec),
                now.tv_nsec, static_cast<int>(::getpid()), attempt);
  return name;
}

int Store(const std::string& drop, const Arguments& arguments) {
  TemporaryFile file(drop, "tarnel-drop");
  if (!file) {
    return TemporaryFailure("cannot create a file in the Drop folder " + drop + ": " + std::strerror(errno));
  }
  if (!WriteMessage(file.fd(), arguments) || ::fchmod(file.fd(), kMessageMode) != 0 ||
      ::fsync(file.fd()) != 0 || !file.Close()) {
    return TemporaryFailure("cannot write the message: " + std::string(std::strerror(errno)));
  }
  // The hidden name goes with `file`; the message keeps the name it was linked to.
  bool named = false;
  for (int attempt = 0; !named && attempt < kDropNameAttempts; ++attempt) {
    named = file.LinkTo(drop + "/" + MessageName(attempt));
    if (!named && errno != EEXIST) break;
  }
  if (!named) return TemporaryFailure("cannot name the message: " + std::string(std::strerror(errno)));
  if (!SyncFolder(drop)) {
    // The service may be sorting it already, so it stays; a retry by the
    // agent can at worst deliver it twice, never lose it.
    return TemporaryFailure("cannot flush " + drop + ": " + std::strerror(errno));
  }
  return EX_OK;
}

int Run(int argc, char** argv) {
  Arguments arguments;
  if (const int usage = ParseArguments(argc, argv, arguments); usage != 0) return usage;
  if (!arguments.dir.empty()) ProgramFolder::Override(arguments.dir);
  const std::string settings_path = ProgramFolder::FilePath(kSettingsFileName);
  SettingsFile settings;
  if (!settings.Load(settings_path)) {
    return TemporaryFailure("cannot read " + settings_path + ": " + std::strerror(errno) + " (wrong --dir?)");
  }
  const std::string drop = settings.Get(kSettingsSection, kKeyDrop);
  if (drop.empty()) return TemporaryFailure("no Drop folder set in " + settings_path);
  return Store(drop, arguments);
}

}  // namespace
}  // namespace tarnel

int main(int argc, char** argv) { return tarnel::Run(argc, argv); }
