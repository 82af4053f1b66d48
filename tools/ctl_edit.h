// The read-modify-write of one shared file by tarnelctl: lock the program
// folder, read the file, edit it, and save it only when its content changed.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "guarded_file.h"

namespace tarnel::ctl {

// Reads the file at `path` into `snapshot`; 0, or the exit code after an
// error message naming the file and the reason.
int ReadForTool(const std::string& path, FileSnapshot& snapshot);

// Under the folder's lock: reads `path`, lets `edit` turn its content into
// the new content (edit returns 0, or an exit code to stop with), and saves
// it with `mode` when it differs. 0 on success, else the exit code after one
// error message naming the file and the reason.
int EditFile(const std::string& folder, const std::string& path, mode_t mode,
             const std::function<int(const std::string& content, std::string& edited)>& edit);

}  // namespace tarnel::ctl
