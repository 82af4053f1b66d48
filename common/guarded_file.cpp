#include "guarded_file.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "atomic_file.h"
#include "tarnel_limits.h"

namespace tarnel {
namespace {

constexpr std::chrono::milliseconds kLockRetryStep{50};

}  // namespace

std::optional<FolderLock> FolderLock::Take(const std::string& folder, std::string& problem) {
  const std::string path = folder + std::string(kLockFileName);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) {
    problem = path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  const auto deadline = std::chrono::steady_clock::now() + kFolderLockWait;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      problem = path + ": " + std::strerror(errno);
      return std::nullopt;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      problem = path + ": another administration tool holds the lock";
      errno = EWOULDBLOCK;
      return std::nullopt;
    }
    std::this_thread::sleep_for(kLockRetryStep);
  }
  return FolderLock(std::move(fd));
}

ReadOutcome ReadSnapshot(const std::string& path, FileSnapshot& snapshot, std::string& problem) {
  snapshot = FileSnapshot();
  std::optional<std::string> content = ReadWholeFile(path, kMaxEditedFileSize);
  if (content) {
    snapshot = {true, std::move(*content)};
    return ReadOutcome::Read;
  }
  if (errno == ENOENT) return ReadOutcome::Read;
  problem = std::strerror(errno);
  return errno == EACCES || errno == EPERM ? ReadOutcome::NoPermission : ReadOutcome::Unreadable;
}

SaveOutcome SaveOver(const std::string& path, FileSnapshot& before, std::string_view content,
                     mode_t mode, std::string& problem) {
  FileSnapshot now;
  if (ReadSnapshot(path, now, problem) != ReadOutcome::Read) return SaveOutcome::Failed;
  if (now.exists != before.exists || now.content != before.content) return SaveOutcome::Conflict;
  if (now.exists && now.content == content) return SaveOutcome::Unchanged;
  if (!WriteFileAtomically(path, content, mode)) {
    problem = std::strerror(errno);
    return SaveOutcome::Failed;
  }
  before = {true, std::string(content)};
  return SaveOutcome::Written;
}

}  // namespace tarnel
