// tarnelctl's commands: one row of a table each, with its usage line, its
// help text and the function that runs it. Every function returns an exit
// code of <sysexits.h> (or 1 for a check that found errors).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnel::ctl {

// What the command line gave beyond the command's words.
struct Invocation {
  std::string folder;  // the program folder, with its trailing "/"
  std::vector<std::string> arguments;
  bool password_stdin = false;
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

// The exit code for a file that exists but cannot be read: EX_NOPERM when
// permission is missing, else EX_NOINPUT.
int ReadFailureCode(bool no_permission);

}  // namespace tarnel::ctl
