#include "ctl_edit.h"

#include <sysexits.h>

#include <cerrno>
#include <cstdio>

#include "ctl_command.h"

namespace tarnel::ctl {

// Shared by every command: see ctl_command.h.
int Fail(int code, const std::string& message) {
  std::fprintf(stderr, "tarnelctl: %s\n", message.c_str());
  return code;
}

void CheckReport::Error(const std::string& text, std::size_t line) {
  Print("error", line, text);
  ++errors_;
}

void CheckReport::Warning(const std::string& text, std::size_t line) {
  Print("warning", line, text);
}

int CheckReport::ExitCode() const { return errors_ == 0 ? EX_OK : kCheckFailed; }

void CheckReport::Print(const char* level, std::size_t line, const std::string& text) const {
  if (line == 0) {
    std::printf("%s: %s: %s\n", path_.c_str(), level, text.c_str());
  } else {
    std::printf("%s:%zu: %s: %s\n", path_.c_str(), line, level, text.c_str());
  }
}

int ReadForTool(const std::string& path, FileSnapshot& snapshot) {
  std::string problem;
  const ReadOutcome outcome = ReadSnapshot(path, snapshot, problem);
  if (outcome == ReadOutcome::Read) return EX_OK;
  return Fail(outcome == ReadOutcome::NoPermission ? EX_NOPERM : EX_NOINPUT,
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
