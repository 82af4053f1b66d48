// tarnelctl's commands: one row of a table each, with its usage line, its
// help text and the function that runs it. Every function returns an exit
// code of <sysexits.h> (or 1 for a check that found errors).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnel::ctl {

// What the command line gave beyond the command's words.
struct Invocation {
  std::string folder;  // the program folder, with its trailing "/"
  std::vector<std::string> arguments;
  bool password_stdin = false;

  // The file `name` in the program folder.
  std::string FilePath(std::string_view name) const { return folder + std::string(name); }
};

struct Command {
  std::string_view group;  // "user", "filter", "config"
  std::string_view name;   // "add"
  std::size_t min_arguments;
  std::size_t max_arguments;
  bool takes_password;  // accepts --password-stdin
  std::string_view usage;  // "user add NAME [--password-stdin]"
  std::string_view help;
  int (*run)(const Invocation& invocation);
};

std::span<const Command> UserCommands();
std::span<const Command> FilterCommands();
std::span<const Command> ConfigCommands();

// Prints "tarnelctl: `message`" on stderr and returns `code`.
int Fail(int code, const std::string& message);

// The exit code of a check that found errors.
inline constexpr int kCheckFailed = 1;

// Prints the findings of a check of one file, "FILE[:LINE]: error|warning:
// TEXT" (line 0: the file as a whole), and gives the check's exit code.
class CheckReport {
 public:
  explicit CheckReport(std::string path) : path_(std::move(path)) {}
  void Error(const std::string& text, std::size_t line = 0);
  void Warning(const std::string& text, std::size_t line = 0);
  int ExitCode() const;  // EX_OK, or kCheckFailed after an error

 private:
  void Print(const char* level, std::size_t line, const std::string& text) const;

  std::string path_;
  int errors_ = 0;
};

}  // namespace tarnel::ctl
