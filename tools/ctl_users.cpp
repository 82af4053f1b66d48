// tarnelctl user list | add | passwd | del: the users of userlist.txt.
#include <sysexits.h>

#include <array>
#include <cstdio>

#include "ctl_command.h"
#include "ctl_edit.h"
#include "password_prompt.h"
#include "user_list.h"
#include "user_name.h"

namespace tarnel::ctl {
namespace {

// The new password from standard input or the terminal; 0 or an exit code.
int NewPassword(const Invocation& invocation, std::string& password) {
  std::string problem = "no password on standard input";
  const std::optional<std::string> given =
      invocation.password_stdin ? ReadPasswordLine() : AskPasswordTwice(problem);
  if (!given) return Fail(EX_NOINPUT, problem);
  if (!IsStorablePassword(*given)) {
    return Fail(EX_DATAERR, "a password needs 1 to " + std::to_string(kMaxPasswordLength) +
                                " bytes and no NUL, CR or LF");
  }
  password = *given;
  return EX_OK;
}

// Runs `edit` on the users of userlist.txt under the folder's lock and
// saves them when it changed them.
int EditUsers(const Invocation& invocation, const std::function<int(UserTable&)>& edit) {
  return EditFile(invocation.folder, invocation.FilePath(kUserListFileName), kUserListFileMode,
                  [&](const std::string& content, std::string& edited) {
                    UserTable table;
                    table.Parse(content);
                    if (const int code = edit(table); code != EX_OK) return code;
                    edited = table.Changed() ? table.Text() : content;
                    return EX_OK;
                  });
}

int NoSuchUser(const Invocation& invocation) {
  return Fail(EX_NOUSER, "no user " + invocation.arguments[0] + " in " + invocation.FilePath(kUserListFileName));
}

int List(const Invocation& invocation) {
  FileSnapshot snapshot;
  if (const int code = ReadForTool(invocation.FilePath(kUserListFileName), snapshot); code != EX_OK) return code;
  UserTable table;
  table.Parse(snapshot.content);
  for (const UserEntry& entry : table.Entries()) {
    if (!entry.name.empty()) std::printf("%s\n", entry.name.c_str());
  }
  return EX_OK;
}

int Add(const Invocation& invocation) {
  const std::string& name = invocation.arguments[0];
  if (!IsValidUserName(name)) {
    return Fail(EX_DATAERR, "'" + name + "' cannot be a user name: it needs 1 to " +
                                std::to_string(kMaxUserNameLength) +
                                " bytes without '/', '\\', ':' or control characters, and "
                                "must not be '.', '..' or Badmail");
  }
  std::string password;
  if (const int code = NewPassword(invocation, password); code != EX_OK) return code;
  return EditUsers(invocation, [&](UserTable& table) {
    if (table.Find(name)) {
      return Fail(EX_DATAERR, "user " + name + " exists in " + invocation.FilePath(kUserListFileName) +
                                  "; use 'user passwd' to change the password");
    }
    if (!table.Append(name, password)) {
      return Fail(EX_CANTCREAT, invocation.FilePath(kUserListFileName) + " holds " +
                                    std::to_string(UserTable::kCapacity) +
                                    " entries, the most the tools add to");
    }
    return EX_OK;
  });
}

int Passwd(const Invocation& invocation) {
  std::string password;
  if (const int code = NewPassword(invocation, password); code != EX_OK) return code;
  return EditUsers(invocation, [&](UserTable& table) {
    const std::optional<std::size_t> index = table.Find(invocation.arguments[0]);
    if (!index) return NoSuchUser(invocation);
    table.SetPassword(*index, password);
    return EX_OK;
  });
}

int Delete(const Invocation& invocation) {
  return EditUsers(invocation, [&](UserTable& table) {
    const std::optional<std::size_t> index = table.Find(invocation.arguments[0]);
    if (!index) return NoSuchUser(invocation);
    table.Remove(*index);
    return EX_OK;
  });
}

constexpr std::array kCommands{
    Command{"user", "list", 0, 0, false, "user list",
            "Prints the users of userlist.txt, one a line, in file order.", List},
    Command{"user", "add", 1, 1, true, "user add NAME [--password-stdin]",
            "Adds the user NAME. The password is asked twice on the terminal without echo,\n"
            "or read as one line from standard input with --password-stdin.",
            Add},
    Command{"user", "passwd", 1, 1, true, "user passwd NAME [--password-stdin]",
            "Gives the user NAME a new password, read as for 'user add'.", Passwd},
    Command{"user", "del", 1, 1, false, "user del NAME",
            "Deletes the user NAME from userlist.txt. The mailbox folder stays.", Delete},
};

}  // namespace

std::span<const Command> UserCommands() { return kCommands; }

}  // namespace tarnel::ctl
