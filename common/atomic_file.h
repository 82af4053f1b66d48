// Whole-file replacement: readers see the old file or the complete new one.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace tarnel {

// Writes `content` to a temporary file beside `path` (its name never ends in
// ".eml"), flushes it to disk, gives it `mode` (and the owner of the file it
// replaces, where allowed) and renames it over `path`.
// On failure `path` is untouched, no temporary file is left, errno tells why
// and the result is false.
bool WriteFileAtomically(const std::string& path, std::string_view content, mode_t mode);

// Writes all of `data` to `fd`, retrying short writes and EINTR.
bool WriteAll(int fd, std::string_view data);

// Flushes the folder entry of `path` (its parent directory) to disk.
bool SyncParentFolder(const std::string& path);

}  // namespace tarnel
