// What the last login learned of each mailbox folder (its messages' names,
// sizes and order keys), so that the next login re-reads only what changed.
//
// The kernel reports every change to a watched folder and to the files in it
// (inotify): the sorter's link(), a deletion at QUIT, a file added, removed,
// renamed over, written or touched by hand. A login whose folder saw no
// change to a "*.eml" name, and whose folder is the same one with the same
// change and modification times, is served from memory. Otherwise the
// folder is listed again and only the names that changed are stat'ed again;
// a folder whose events were lost (queue overflow), or that was moved,
// deleted or replaced, is read in full. Folders the index cannot watch are
// always read in full, so no wrong size or vanished file is ever served from
// memory.
//
// Memory is bounded: beyond kMailboxIndexBudget bytes or kMailboxIndexFolders
// folders, the least recently used folders are forgotten. A folder is taken
// by one login at a time (the user lock keeps a user's logins apart); the
// index's own lock guards only its tables, never a listing.
#pragma once

#include <sys/inotify.h>
#include <sys/stat.h>

#include <cstdint>
#include <list>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "unique_fd.h"

namespace tarnel {

struct MessageEntry;

// One message as the index keeps it: 24 bytes and its name in the folder's
// name pool, instead of a session entry's fixed 100-byte name.
struct IndexedMessage {
  std::int64_t order_key;
  std::uint64_t size;
  std::uint32_t name_at;  // offset of the name in FolderSnapshot::names
  std::uint32_t name_length;
};

// A folder's messages, oldest first, and the folder as it was before they
// were listed.
struct FolderSnapshot {
  std::vector<IndexedMessage> messages;
  std::vector<char> names;  // a vector, so names stay put when a snapshot moves
  struct stat folder {};

  std::string_view NameOf(const IndexedMessage& message) const {
    return {names.data() + message.name_at, message.name_length};
  }
  std::size_t Bytes() const {
    return messages.capacity() * sizeof(IndexedMessage) + names.capacity();
  }
};

class MailboxIndex;

// Names looked up by string_view without making a string of each.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const {
    return std::hash<std::string_view>{}(name);
  }
};
using NameSet = std::unordered_set<std::string, NameHash, std::equal_to<>>;

// One login's hold on a folder of the index; gives it back when destroyed.
class IndexLease {
 public:
  IndexLease(IndexLease&& other) noexcept;
  IndexLease& operator=(IndexLease&&) = delete;
  IndexLease(const IndexLease&) = delete;
  IndexLease& operator=(const IndexLease&) = delete;
  ~IndexLease();

  // True when nothing changed since the snapshot: serve it as it is.
  bool Current() const { return current_; }
  const FolderSnapshot& Snapshot() const { return snapshot_; }
  // The message of that name as the snapshot knows it, when the name saw
  // no change since; nullptr otherwise. Safe from several threads.
  const IndexedMessage* Known(std::string_view name) const;
  // Keeps what a complete listing found (sorted, vanished files taken out)
  // for the next login of this folder.
  void Keep(std::span<const MessageEntry> entries);

 private:
  friend class MailboxIndex;
  explicit IndexLease(MailboxIndex* index) : index_(index) {}

  MailboxIndex* index_;  // null when the folder is not indexed
  std::string path_;
  struct stat folder_now_ {};  // the folder before this login listed it
  FolderSnapshot snapshot_;
  bool current_ = false;
  bool kept_ = false;
  std::unordered_map<std::string_view, const IndexedMessage*> known_;
};

class MailboxIndex {
 public:
  MailboxIndex();
  MailboxIndex(const MailboxIndex&) = delete;
  MailboxIndex& operator=(const MailboxIndex&) = delete;
  ~MailboxIndex();

  // Takes the folder `path`, open as `folder_fd`, for one login. A folder
  // the index cannot watch, or that another login holds, gets a lease that
  // knows nothing and keeps nothing.
  IndexLease Take(const std::string& path, int folder_fd);

  // Bytes of the snapshots and changed names kept, and the folders known
  // (benchmarks, tests).
  std::size_t BytesUsed() const;
  std::size_t Folders() const;

 private:
  friend class IndexLease;
  struct Folder {
    std::string path;
    int watch = -1;         // inotify watch; -1 once the kernel dropped it
    dev_t device = 0;       // the folder watched
    ino_t inode = 0;
    bool stale = true;      // events were lost: read it in full
    bool taken = false;     // a login holds it
    FolderSnapshot snapshot;
    NameSet changed;  // "*.eml" names with an event
    std::size_t changed_bytes = 0;            // what `changed` costs, about
  };
  using FolderList = std::list<Folder>;

  void DrainEvents();
  void NoteEvent(const inotify_event& event, std::string_view padded_name);
  bool Watch(FolderList::iterator folder, int folder_fd, const struct stat& status);
  void Unwatch(Folder& folder);
  void Forget(FolderList::iterator folder);
  NameSet TakeChanged(Folder& folder);
  void GiveBack(IndexLease& lease);
  void Trim();
  bool OverBudget() const;

  UniqueFd notify_;
  mutable std::mutex lock_;
  FolderList folders_;  // most recently used first
  std::unordered_map<std::string, FolderList::iterator> by_path_;
  std::unordered_map<int, FolderList::iterator> by_watch_;
  std::size_t bytes_ = 0;  // of every folder's snapshot and changed names
};

}  // namespace tarnel
