// Read-modify-write of the shared files by the administration tools, safe
// against each other: an edit starts from a snapshot of the file, and its
// save holds the program folder's lock, refuses to overwrite a file that
// changed on disk since the snapshot, and writes nothing when the content
// is the same.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "unique_fd.h"

namespace tarnel {

// The lock file in the program folder that every tool's save holds.
inline constexpr std::string_view kLockFileName = ".tarnel.lock";

// An exclusive flock() on the program folder's lock file, released by the
// destructor. Opened read-only, so that any user who may run the tools can
// lock a lock file that another one created.
class FolderLock {
 public:
  // Waits up to kFolderLockWait for the lock of `folder` (with its trailing
  // "/"). Empty, with `problem` naming the lock file and the reason, when it
  // cannot be created or another tool holds it all that time.
  static std::optional<FolderLock> Take(const std::string& folder, std::string& problem);

 private:
  explicit FolderLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// A file as an edit found it.
struct FileSnapshot {
  bool exists = false;
  std::string content;
};

enum class ReadOutcome {
  Read,         // the file was read (or does not exist: an empty snapshot)
  NoPermission, // the file exists but this user may not read it
  Unreadable,   // the file exists but cannot be read for another reason
};

// Reads the file at `path` into `snapshot`; on failure `problem` says why
// ("Permission denied").
ReadOutcome ReadSnapshot(const std::string& path, FileSnapshot& snapshot, std::string& problem);

enum class SaveOutcome {
  Written,
  Unchanged,  // the file already held that content: nothing written
  Conflict,   // the file changed on disk since `before` was read: nothing written
  Failed,     // reading or writing failed: the file is as it was
};

// Writes `content` over the file at `path`, atomically with `mode`, unless it
// changed since `before` was taken or already holds `content`. The caller
// holds the FolderLock. On Written and Unchanged `before` becomes the new
// snapshot; on Failed `problem` says why.
SaveOutcome SaveOver(const std::string& path, FileSnapshot& before, std::string_view content,
                     mode_t mode, std::string& problem);

}  // namespace tarnel
