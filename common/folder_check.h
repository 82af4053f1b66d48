// The checks of a folder setting (MailBox, Drop, Backup) and of the log
// file's folder, shared by tarnelctl and the dialog: a setting the service
// cannot use is found when it is written, not when mail goes missing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "settings_file.h"

namespace tarnel {

enum class FolderState {
  Usable,       // an absolute path of a folder this user may write to
  Empty,        // no path at all
  Relative,     // not starting with "/": it would depend on the service's working folder
  Creatable,    // missing, but its parent exists and is writable
  Missing,      // missing, and its parent is missing or not writable
  NotFolder,    // something else than a folder is there
  NotWritable,  // a folder this user may not write to
};

// What is at `path` as a folder setting.
FolderState InspectFolder(const std::string& path);

// A short English description of `state` for `path` ("/x does not exist").
std::string DescribeFolderState(FolderState state, const std::string& path);

// Creates the folder `path` (one level, mode 0750). False (errno set) when
// it cannot; true when it exists already.
bool CreateFolder(const std::string& path);

// The folder settings' defaults: `name` in the program folder `folder`
// (with its trailing "/").
std::string DefaultFolder(const std::string& folder, std::string_view name);

// One folder setting that cannot be saved as it is, or a folder to create.
struct FolderProblem {
  std::string_view key;  // "MailBox"
  std::string path;
  FolderState state;
};

// The folder settings (and the folder of the log file) that are not usable:
// MailBox and Drop must be set; Backup and LogFile may be empty.
std::vector<FolderProblem> CheckFolderSettings(const FolderSettings& settings);

}  // namespace tarnel
