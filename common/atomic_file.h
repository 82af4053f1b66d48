// Whole files that appear at once: readers see the old file or the complete
// new one, never part of one.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "unique_fd.h"

namespace tarnel {

// A new file under a hidden name in `folder`, ".<stem>-XXXXXX" (never
// "*.eml", so no listing of messages sees it). Write and flush it, then give
// it its real name with LinkTo or RenameTo. The destructor removes the
// hidden name unless RenameTo moved it away; errno survives that.
class TemporaryFile {
 public:
  TemporaryFile(const std::string& folder, std::string_view stem);
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  // True while the file is open; false when it could not be made (errno tells why).
  explicit operator bool() const { return static_cast<bool>(fd_); }
  int fd() const { return fd_.get(); }

  // Closes the file; false when the close reports an error.
  bool Close();
  // Adds `target` as the file's name; never replaces a file (EEXIST).
  bool LinkTo(const std::string& target);
  // Moves the file over `target`, replacing it.
  bool RenameTo(const std::string& target);

 private:
  std::string path_;  // empty once the hidden name is gone
  UniqueFd fd_;
};

// Writes `content` to a temporary file beside `path`, flushes it to disk,
// gives it `mode` (and the owner of the file it replaces, where allowed) and
// renames it over `path`. On failure `path` is untouched, no temporary file
// is left, errno tells why and the result is false.
bool WriteFileAtomically(const std::string& path, std::string_view content, mode_t mode);

// The whole content of the file at `path`; nullopt (errno set) when it
// cannot be opened or read, a folder included, or holds more than `limit`
// bytes (EFBIG): no file, however large, is taken into memory past it.
std::optional<std::string> ReadWholeFile(const std::string& path, std::size_t limit);

// Writes all of `data` to `fd`, retrying short writes and EINTR.
bool WriteAll(int fd, std::string_view data);

// The folder part of `path` ("." without a slash, "/" for the root).
std::string ParentFolder(const std::string& path);

// Flushes the entries of `folder` (new and renamed names) to disk.
bool SyncFolder(const std::string& folder);

}  // namespace tarnel
