#include "atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "unique_fd.h"

namespace tarnel {
namespace {

std::string ParentFolder(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string TemporaryPattern(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(0, name_start) + "." + path.substr(name_start) + ".tmp-XXXXXX";
}

}  // namespace

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

bool SyncParentFolder(const std::string& path) {
  UniqueFd folder(::open(ParentFolder(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return folder && ::fsync(folder.get()) == 0;
}

bool WriteFileAtomically(const std::string& path, std::string_view content, mode_t mode) {
  std::string temporary = TemporaryPattern(path);
  UniqueFd file(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!file) return false;
  // A replaced file keeps its owner where we may set it (root editing a
  // file that the service's user must read).
  struct stat old {};
  if (::stat(path.c_str(), &old) == 0) {
    [[maybe_unused]] const int ignored = ::fchown(file.get(), old.st_uid, old.st_gid);
  }
  const bool written = WriteAll(file.get(), content) && ::fchmod(file.get(), mode) == 0 &&
                       ::fsync(file.get()) == 0;
  const int saved_errno = errno;
  file.reset();
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = written ? errno : saved_errno;
    ::unlink(temporary.c_str());
    errno = error;
    return false;
  }
  SyncParentFolder(path);
  return true;
}

}  // namespace tarnel
