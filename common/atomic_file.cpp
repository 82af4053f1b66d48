#include "atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace tarnel {

TemporaryFile::TemporaryFile(const std::string& folder, std::string_view stem)
    : path_(folder + "/." + std::string(stem) + "-XXXXXX") {
  fd_.reset(::mkostemp(path_.data(), O_CLOEXEC));
  if (!fd_) path_.clear();
}

TemporaryFile::~TemporaryFile() {
  const int saved_errno = errno;
  fd_.reset();
  if (!path_.empty()) ::unlink(path_.c_str());
  errno = saved_errno;
}

bool TemporaryFile::Close() { return ::close(fd_.release()) == 0; }

bool TemporaryFile::LinkTo(const std::string& target) {
  return ::link(path_.c_str(), target.c_str()) == 0;
}

bool TemporaryFile::RenameTo(const std::string& target) {
  if (::rename(path_.c_str(), target.c_str()) != 0) return false;
  path_.clear();
  return true;
}

std::optional<std::string> ReadWholeFile(const std::string& path, std::size_t limit) {
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::nullopt;
  std::string content;
  std::array<char, 8192> buffer;
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
    if (got == 0) return content;
    if (got > 0) {
      if (static_cast<std::size_t>(got) > limit - content.size()) {
        errno = EFBIG;
        return std::nullopt;
      }
      content.append(buffer.data(), static_cast<std::size_t>(got));
    } else if (errno != EINTR) {
      return std::nullopt;
    }
  }
}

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

std::string ParentFolder(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool SyncFolder(const std::string& folder) {
  UniqueFd handle(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return handle && ::fsync(handle.get()) == 0;
}

bool WriteFileAtomically(const std::string& path, std::string_view content, mode_t mode) {
  const std::string folder = ParentFolder(path);
  const std::size_t slash = path.rfind('/');
  TemporaryFile file(folder, path.substr(slash == std::string::npos ? 0 : slash + 1) + ".tmp");
  if (!file) return false;
  // A replaced file keeps its owner where we may set it (root editing a
  // file that the service's user must read).
  struct stat old {};
  if (::stat(path.c_str(), &old) == 0) {
    [[maybe_unused]] const int ignored = ::fchown(file.fd(), old.st_uid, old.st_gid);
  }
  if (!WriteAll(file.fd(), content) || ::fchmod(file.fd(), mode) != 0 ||
      ::fsync(file.fd()) != 0 || !file.Close() || !file.RenameTo(path)) {
    return false;
  }
  SyncFolder(folder);
  return true;
}

}  // namespace tarnel
