// filter.txt in memory: recipient address sections ("[address]" followed by
// one user name per line) and a "[default]" section for everything else.
// The text is kept as read and searched on every lookup; it is loaded once
// per dropped message, so an edit takes effect with the next message.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pop_server.h"
#include "tarnel_limits.h"

namespace tarnel {

enum class UserLookup {
  Found,        // `folder` holds MailBox "/" user name
  PathTooLong,  // the section has a user here, but its folder path would exceed 259 bytes
  End,          // no user at this index
};

class FilterTable {
 public:
  // Memory comes from `server`'s counted allocator; folders are built under
  // its MailBox root.
  explicit FilterTable(PopServer& server) : server_(server) {}

  // Reads the whole file at `path`, replacing any loaded text. False when the
  // file cannot be opened or read (the table is then empty).
  bool LoadFilterTable(const std::string& path);

  // The mailbox folder of user number `index` (0, 1, ...) of the section for
  // `address`. An address without a section gets the first "[default]" user
  // at index 0 and nothing beyond. Lines end in CR LF or a bare LF.
  UserLookup LookupUser(std::string& folder, std::string_view address, std::size_t index) const;

  void FreeFilterTable() { text_.reset(); }

 private:
  std::string_view Text() const;

  PopServer& server_;
  MemoryBlock text_;  // the file's bytes and a terminating 0
};

}  // namespace tarnel
