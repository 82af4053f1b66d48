// tarnelctl: administers Tarnel without a display: the users, the filter and
// the settings of a program folder.
//
//   tarnelctl [--dir DIR] COMMAND... [--help]
//
// Errors go to stderr with the file and the reason; exit codes follow
// <sysexits.h>, and the checks exit 1 when they found errors.
#include <sysexits.h>

#include <array>
#include <cstdio>
#include <string>
#include <string_view>

#include "ctl_command.h"
#include "program_folder.h"
#include "version.h"

namespace tarnel::ctl {
namespace {

constexpr std::string_view kUsage = "usage: tarnelctl [--dir DIR] COMMAND [ARGUMENT...]\n";

std::array<std::span<const Command>, 3> AllCommands() {
  return {UserCommands(), FilterCommands(), ConfigCommands()};
}

void PrintOverview(std::FILE* out) {
  std::fputs(kUsage.data(), out);
  std::fputs("\nCommands:\n", out);
  for (const std::span<const Command> table : AllCommands()) {
    for (const Command& command : table) std::fprintf(out, "  %s\n", command.usage.data());
  }
  std::fputs(
      "\nOptions:\n"
      "  --dir DIR   the program folder holding tarnel.ini, userlist.txt and filter.txt\n"
      "              (default: the folder of the tarnelctl program itself)\n"
      "  --help      this text; after a command, that command's help\n"
      "  --version   the version\n",
      out);
}

int UsageError(const std::string& problem) {
  std::fprintf(stderr, "tarnelctl: %s\n%sTry 'tarnelctl --help'.\n", problem.c_str(), kUsage.data());
  return EX_USAGE;
}

const Command* FindCommand(std::string_view group, std::string_view name) {
  for (const std::span<const Command> table : AllCommands()) {
    for (const Command& command : table) {
      if (command.group == group && command.name == name) return &command;
    }
  }
  return nullptr;
}

bool IsGroup(std::string_view group) {
  for (const std::span<const Command> table : AllCommands()) {
    if (!table.empty() && table.front().group == group) return true;
  }
  return false;
}

// The words after the command's name: its arguments and options.
int RunCommand(const Command& command, Invocation& invocation,
               std::span<char* const> words) {
  bool options_end = false;
  for (const std::string_view word : words) {
    if (!options_end && word == "--help") {
      std::printf("usage: tarnelctl [--dir DIR] %s\n\n%s\n", command.usage.data(),
                  command.help.data());
      return EX_OK;
    }
    if (!options_end && word == "--") {
      options_end = true;
    } else if (!options_end && word == "--password-stdin" && command.takes_password) {
      invocation.password_stdin = true;
    } else if (!options_end && word.starts_with("--")) {
      return UsageError("unknown option " + std::string(word) + " for " +
                        std::string(command.group) + " " + std::string(command.name));
    } else {
      invocation.arguments.emplace_back(word);
    }
  }
  const std::size_t count = invocation.arguments.size();
  if (count < command.min_arguments || count > command.max_arguments) {
    return UsageError("wrong number of arguments; usage: tarnelctl " + std::string(command.usage));
  }
  return command.run(invocation);
}

int Run(int argc, char** argv) {
  const std::span<char* const> words(argv + 1, static_cast<std::size_t>(argc - 1));
  std::size_t at = 0;
  std::string dir;
  for (; at < words.size(); ++at) {
    const std::string_view word = words[at];
    if (word == "--help") {
      PrintOverview(stdout);
      return EX_OK;
    }
    if (word == "--version") {
      std::printf("tarnelctl %s\n", kVersion.data());
      return EX_OK;
    }
    if (word == "--dir") {
      if (at + 1 >= words.size()) return UsageError("--dir needs a folder");
      dir = words[++at];
    } else if (word.starts_with("--dir=")) {
      dir = word.substr(6);
    } else if (word.starts_with("-")) {
      return UsageError("unknown option " + std::string(word));
    } else {
      break;
    }
  }
  if (at >= words.size()) return UsageError("no command");
  const std::string_view group = words[at];
  if (!IsGroup(group)) return UsageError("unknown command " + std::string(group));
  if (at + 1 >= words.size() || std::string_view(words[at + 1]) == "--help") {
    std::printf("Commands of %s:\n", words[at]);
    for (const std::span<const Command> table : AllCommands()) {
      for (const Command& command : table) {
        if (command.group == group) std::printf("  tarnelctl %s\n", command.usage.data());
      }
    }
    return at + 1 >= words.size() ? EX_USAGE : EX_OK;
  }
  const Command* command = FindCommand(group, words[at + 1]);
  if (!command) {
    return UsageError("unknown command " + std::string(group) + " " + words[at + 1]);
  }
  if (!dir.empty()) ProgramFolder::Override(dir);
  Invocation invocation;
  invocation.folder = ProgramFolder::GetFolder();
  return RunCommand(*command, invocation, words.subspan(at + 2));
}

}  // namespace
}  // namespace tarnel::ctl

int main(int argc, char** argv) { return tarnel::ctl::Run(argc, argv); }
