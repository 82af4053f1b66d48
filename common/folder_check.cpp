#include "folder_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "atomic_file.h"

namespace tarnel {
namespace {

// Mail is private: the owner (the service's user) and its group only.
constexpr mode_t kFolderMode = 0750;

bool IsWritableFolder(const std::string& path) {
  return ::access(path.c_str(), W_OK | X_OK) == 0;
}

}  // namespace

FolderState InspectFolder(const std::string& path) {
  if (path.empty()) return FolderState::Empty;
  if (path.front() != '/') return FolderState::Relative;
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    const std::string parent = ParentFolder(path);
    return ::stat(parent.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
                   IsWritableFolder(parent)
               ? FolderState::Creatable
               : FolderState::Missing;
  }
  if (!S_ISDIR(status.st_mode)) return FolderState::NotFolder;
  return IsWritableFolder(path) ? FolderState::Usable : FolderState::NotWritable;
}

std::string DescribeFolderState(FolderState state, const std::string& path) {
  switch (state) {
    case FolderState::Usable:
      return path + " is usable";
    case FolderState::Empty:
      return "no folder is set";
    case FolderState::Relative:
      return path + " is no absolute path (it must start with /)";
    case FolderState::Creatable:
      return path + " does not exist (it can be created)";
    case FolderState::Missing:
      return path + " does not exist, and its parent folder is missing or not writable";
    case FolderState::NotFolder:
      return path + " is no folder";
    case FolderState::NotWritable:
      return path + " is not writable";
  }
  return path;
}

bool CreateFolder(const std::string& path) {
  return ::mkdir(path.c_str(), kFolderMode) == 0 || errno == EEXIST;
}

std::string DefaultFolder(const std::string& folder, std::string_view name) {
  return folder + std::string(name);
}

std::vector<FolderProblem> CheckFolderSettings(const FolderSettings& settings) {
  std::vector<FolderProblem> problems;
  const auto check = [&](std::string_view key, const std::string& path, bool may_be_empty) {
    if (path.empty() && may_be_empty) return;
    const FolderState state = InspectFolder(path);
    if (state != FolderState::Usable) problems.push_back({key, path, state});
  };
  check(kKeyMailBox, settings.mailbox, false);
  check(kKeyDrop, settings.drop, false);
  check(kKeyBackup, settings.backup, true);
  if (!settings.logfile.empty()) {
    if (settings.logfile.front() != '/') {
      problems.push_back({kKeyLogFile, settings.logfile, FolderState::Relative});
    } else {
      check(kKeyLogFile, ParentFolder(settings.logfile), false);
    }
  }
  return problems;
}

}  // namespace tarnel
