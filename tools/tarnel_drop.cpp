// tarnel-drop: hands one message from a mail transfer agent to Tarnel.
//
//   tarnel-drop [--dir DIR] -f SENDER [--] RECIPIENT...
//
// Reads the message on standard input (LF or CR LF line ends) and stores it
// in the Drop folder named by DIR/tarnel.ini as a new, uniquely named "*.eml"
// file with CR LF line ends, headed by the envelope lines "x-sender: " and
// "x-receiver: " (one per recipient). The file is written under a temporary
// name, flushed and only then given its "*.eml" name, so the service never
// sees half a message. Exit codes follow <sysexits.h>: 0 stored, EX_USAGE
// bad arguments, EX_TEMPFAIL not stored now (the agent keeps it and retries).
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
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

int TemporaryFailure(const std::string& what) {
  std::fprintf(stderr, "tarnel-drop: %s\n", what.c_str());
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
    if (!skipping_) out += held_;
    held_.clear();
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

// Writes the envelope and the converted standard input to `file`.
bool WriteMessage(int file, const Arguments& arguments) {
  if (!WriteAll(file, EnvelopeLines(arguments))) return false;
  MessageConverter converter;
  std::string input(kDropReadSize, '\0');
  std::string output;
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, input.data(), input.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    output.clear();
    if (got == 0) {
      converter.Finish(output);
      return WriteAll(file, output);
    }
    converter.Feed({input.data(), static_cast<std::size_t>(got)}, output);
    if (!WriteAll(file, output)) return false;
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
  if (!file) return TemporaryFailure("cannot create a file in " + drop + ": " + std::strerror(errno));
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
  const std::string settings = ProgramFolder::FilePath(kSettingsFileName);
  const std::string drop = ReadFolderSettings(settings).drop;
  if (drop.empty()) return TemporaryFailure("no Drop folder set in " + settings);
  return Store(drop, arguments);
}

}  // namespace
}  // namespace tarnel

int main(int argc, char** argv) { return tarnel::Run(argc, argv); }
