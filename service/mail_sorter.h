// Sorting of one dropped message: its envelope lines ("x-sender: ",
// "x-receiver: ") are read from the header and left out, and a copy goes
// into the mailbox folder of every user that filter.txt gives for its
// recipients. Every failure is logged through LogError.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pop_server.h"

namespace tarnel {

// Folders whose new entries must reach the disk before the messages they
// hold leave Drop. Flushing them together costs one fsync per folder and
// batch instead of one per copy.
class FolderFlush {
 public:
  void Add(const std::string& folder);
  // Flushes every folder added since the last call; false when any failed.
  bool Flush();

 private:
  std::vector<std::string> folders_;
};

enum class SortResult {
  Sorted,   // every user has the message: back it up and remove it from Drop
  Kept,     // not handled now (still being written, no filter.txt, a failed
            // delivery, ...): it stays in Drop for the next scan
  BadMail,  // no header end in the first 4095 bytes: moved to MailBox/Badmail
            // (or kept in Drop when that copy failed)
};

// Sorts the dropped file at `path` whose name is `name`. Runs on the watcher
// thread under the table lock. Every copy is flushed; the folders it was
// added to are put in `written`, to be flushed before the file leaves Drop.
SortResult LoadHeader(PopServer& server, const std::string& path, const std::string& name,
                      FolderFlush& written);

enum class Delivery {
  Written,       // the copy is complete, flushed and under its final name
  AlreadyThere,  // the folder already holds a message of that name
  Failed,        // nothing was added to the folder
};

// Writes `header` and then `source` from byte `body_offset` on into
// `folder`/`name`, via a flushed temporary file that is linked to the final
// name without replacing anything. The copy's mtime (the delivery order key)
// becomes `order_time`. `chunk` is the copy buffer. `folder` goes into
// `written` once the copy has its name.
Delivery WriteMailToUserDir(PopServer& server, int source, off_t body_offset,
                            std::string_view header, const std::string& folder,
                            const std::string& name, const timespec& order_time,
                            std::span<std::byte> chunk, FolderFlush& written);

// Copies `from` to `to`, replacing `to`, via a flushed temporary file beside
// it; false (and nothing at `to` changed) on failure. The folder of `to`
// goes into `written`.
bool CopyFileReplacing(PopServer& server, const std::string& from, const std::string& to,
                       FolderFlush& written);

}  // namespace tarnel
