// tarnelctl filter check | route: filter.txt as the sorter reads it.
#include <sysexits.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ctl_command.h"
#include "ctl_edit.h"
#include "filter_check.h"
#include "filter_table.h"
#include "settings_file.h"
#include "user_list.h"

namespace tarnel::ctl {
namespace {

int Check(const Invocation& invocation) {
  const std::string path = invocation.FilePath(kFilterFileName);
  FileSnapshot filter;
  FileSnapshot users;
  if (const int code = ReadForTool(path, filter); code != EX_OK) return code;
  if (const int code = ReadForTool(invocation.FilePath(kUserListFileName), users);
      code != EX_OK) {
    return code;
  }
  if (!filter.exists) {
    return Fail(EX_NOINPUT, "cannot read " + path + ": " + std::strerror(ENOENT));
  }
  UserTable table;
  table.Parse(users.content);
  CheckReport report(path);
  for (const FilterFinding& finding : CheckFilter(filter.content, table)) {
    if (finding.level == FindingLevel::Error) {
      report.Error(finding.text, finding.line);
    } else {
      report.Warning(finding.text, finding.line);
    }
  }
  return report.ExitCode();
}

int Route(const Invocation& invocation) {
  const std::string path = invocation.FilePath(kFilterFileName);
  FilterTable filter;
  std::string problem;
  if (!filter.Load(path, problem)) {
    return Fail(errno == EACCES ? EX_NOPERM : EX_NOINPUT, "cannot read " + path + ": " + problem);
  }
  const std::vector<std::string_view> users = filter.Route(invocation.arguments[0]);
  for (const std::string_view user : users) {
    std::printf("%.*s\n", static_cast<int>(user.size()), user.data());
  }
  return users.empty() ? kCheckFailed : EX_OK;
}

constexpr std::array kCommands{
    Command{"filter", "check", 0, 0, false, "filter check",
            "Checks filter.txt against userlist.txt and prints each finding as\n"
            "FILE:LINE: error|warning: TEXT. Errors: a file the sorter cannot read, user\n"
            "names that are no valid folder names, white space around names, users not\n"
            "in userlist.txt. Warnings: duplicate sections, sections without users, lines\n"
            "outside any section, a missing or empty [default].\n"
            "Exits 1 when there are errors, 0 with warnings only.",
            Check},
    Command{"filter", "route", 1, 1, false, "filter route ADDRESS",
            "Prints the users who would receive mail for ADDRESS, one a line, as the\n"
            "sorter decides it. Exits 1 when nobody would.",
            Route},
};

}  // namespace

std::span<const Command> FilterCommands() { return kCommands; }

}  // namespace tarnel::ctl
