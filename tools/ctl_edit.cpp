#include "ctl_edit.h"

#include <sysexits.h>

#include <cerrno>

#include "ctl_command.h"

namespace tarnel::ctl {

int Fail(int code, const std::string& message) {
  std::fprintf(stderr, "tarnelctl: %s\n", message.c_str());
  return code;
}

int ReadFailureCode(bool no_permission) { return no_permission ? EX_NOPERM : EX_NOINPUT; }

int ReadForTool(const std::string& path, FileSnapshot& snapshot) {
  std::string problem;
  const ReadOutcome outcome = ReadSnapshot(path, snapshot, problem);
  if (outcome == ReadOutcome::Read) return EX_OK;
  return Fail(ReadFailureCode(outcome == ReadOutcome::NoPermission),
              "cannot read " + path + ": " + problem);
}

int EditFile(const std::string& folder, const std::string& path, mode_t mode,
             const std::function<int(const std::string& content, std::string& edited)>& edit) {
  std::string problem;
  const std::optional<FolderLock> lock = FolderLock::Take(folder, problem);
  if (!lock) {
    const int code = errno == EWOULDBLOCK ? EX_TEMPFAIL
                     : errno == EACCES    ? EX_NOPERM
                                          : EX_CANTCREAT;
    return Fail(code, "cannot lock the program folder: " + problem);
  }
  FileSnapshot snapshot;
  if (const int code = ReadForTool(path, snapshot); code != EX_OK) return code;
  std::string edited;
  if (const int code = edit(snapshot.content, edited); code != EX_OK) return code;
  if (snapshot.exists && edited == snapshot.content) return EX_OK;
  switch (SaveOver(path, snapshot, edited, mode, problem)) {
    case SaveOutcome::Written:
    case SaveOutcome::Unchanged:
      return EX_OK;
    case SaveOutcome::Conflict:
      return Fail(EX_TEMPFAIL, path + " changed on disk meanwhile; nothing written, try again");
    case SaveOutcome::Failed:
      break;
  }
  return Fail(errno == EACCES ? EX_NOPERM : EX_CANTCREAT, "cannot write " + path + ": " + problem);
}

}  // namespace tarnel::ctl
