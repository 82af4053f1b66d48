#include "mailbox_index.h"

#include <sys/inotify.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "inotify_events.h"
#include "maildrop.h"
#include "message_name.h"
#include "tarnel_limits.h"

namespace tarnel {
namespace {

// Every change of a name in the folder, of a file's bytes or times, and the
// end of the folder itself.
constexpr std::uint32_t kWatchedEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                         IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                         IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// Events that end what the index knows of a folder.
constexpr std::uint32_t kFolderGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED;

// What one noted name costs beyond its bytes: the set's node, its bucket
// and the string.
constexpr std::size_t kChangedNameCost = 64;

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The same folder, and no name added, removed or renamed in it since.
bool FolderUnchanged(const struct stat& before, const struct stat& now) {
  return before.st_dev == now.st_dev && before.st_ino == now.st_ino &&
         SameTime(before.st_mtim, now.st_mtim) && SameTime(before.st_ctim, now.st_ctim);
}

}  // namespace

IndexLease::IndexLease(IndexLease&& other) noexcept
    : index_(std::exchange(other.index_, nullptr)),
      path_(std::move(other.path_)),
      folder_now_(other.folder_now_),
      snapshot_(std::move(other.snapshot_)),
      current_(other.current_),
      kept_(other.kept_),
      known_(std::move(other.known_)) {}

IndexLease::~IndexLease() {
  if (index_ != nullptr) index_->GiveBack(*this);
}

const IndexedMessage* IndexLease::Known(std::string_view name) const {
  const auto found = known_.find(name);
  return found == known_.end() ? nullptr : found->second;
}

void IndexLease::Keep(std::span<const MessageEntry> entries) {
  if (index_ == nullptr) return;
  known_.clear();
  FolderSnapshot fresh;
  fresh.folder = folder_now_;
  std::size_t name_bytes = 0;
  for (const MessageEntry& entry : entries) name_bytes += entry.Name().size();
  fresh.messages.reserve(entries.size());
  fresh.names.reserve(name_bytes);
  for (const MessageEntry& entry : entries) {
    const std::string_view name = entry.Name();
    fresh.messages.push_back({entry.order_key, entry.size,
                              static_cast<std::uint32_t>(fresh.names.size()),
                              static_cast<std::uint32_t>(name.size())});
    fresh.names.insert(fresh.names.end(), name.begin(), name.end());
  }
  snapshot_ = std::move(fresh);
  kept_ = true;
}

MailboxIndex::MailboxIndex() = default;
MailboxIndex::~MailboxIndex() = default;

IndexLease MailboxIndex::Take(const std::string& path, int folder_fd) {
  struct stat now {};
  if (::fstat(folder_fd, &now) != 0) return IndexLease(nullptr);
  std::lock_guard lock(lock_);
  if (!notify_) notify_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!notify_) return IndexLease(nullptr);
  DrainEvents();
  Trim();  // the names noted count too

  auto found = by_path_.find(path);
  if (found == by_path_.end()) {
    Folder fresh;
    fresh.path = path;
    folders_.push_front(std::move(fresh));
    found = by_path_.emplace(path, folders_.begin()).first;
  } else if (found->second->taken) {
    return IndexLease(nullptr);  // the same folder under two paths at once
  }
  const FolderList::iterator at = found->second;
  folders_.splice(folders_.begin(), folders_, at);
  Folder& folder = *at;
  if (folder.watch < 0 || folder.device != now.st_dev || folder.inode != now.st_ino) {
    // Another folder under this path, or the watch was lost: start afresh.
    Unwatch(folder);
    folder.stale = true;
    if (!Watch(at, folder_fd, now)) {
      Forget(at);
      return IndexLease(nullptr);
    }
  }
  if (folder.stale) {
    bytes_ -= folder.snapshot.Bytes();
    folder.snapshot = {};
    TakeChanged(folder);
  }

  IndexLease lease(this);
  lease.path_ = path;
  lease.folder_now_ = now;
  lease.current_ = !folder.stale && folder.changed.empty() &&
                   FolderUnchanged(folder.snapshot.folder, now);
  bytes_ -= folder.snapshot.Bytes();
  lease.snapshot_ = std::move(folder.snapshot);
  folder.snapshot = {};
  const NameSet changed = TakeChanged(folder);
  if (!lease.current_ && !folder.stale) {
    for (const IndexedMessage& message : lease.snapshot_.messages) {
      const std::string_view name = lease.snapshot_.NameOf(message);
      if (!changed.contains(name)) lease.known_.emplace(name, &message);
    }
  }
  folder.stale = false;  // events from here on mark it again
  folder.taken = true;
  return lease;
}

void MailboxIndex::GiveBack(IndexLease& lease) {
  std::lock_guard lock(lock_);
  const auto found = by_path_.find(lease.path_);
  if (found == by_path_.end()) return;
  Folder& folder = *found->second;
  folder.taken = false;
  if (!lease.current_ && !lease.kept_) folder.stale = true;  // nothing complete to keep
  if (!folder.stale) {
    folder.snapshot = std::move(lease.snapshot_);
    bytes_ += folder.snapshot.Bytes();
  }
  Trim();
}

std::size_t MailboxIndex::BytesUsed() const {
  std::lock_guard lock(lock_);
  return bytes_;
}

std::size_t MailboxIndex::Folders() const {
  std::lock_guard lock(lock_);
  return folders_.size();
}

void MailboxIndex::DrainEvents() {
  DrainInotify(notify_.get(), [this](const inotify_event& event, std::string_view padded_name) {
    NoteEvent(event, padded_name);
  });
}

void MailboxIndex::NoteEvent(const inotify_event& event, std::string_view padded_name) {
  if ((event.mask & IN_Q_OVERFLOW) != 0) {
    for (Folder& folder : folders_) folder.stale = true;  // events were lost
    return;
  }
  const auto found = by_watch_.find(event.wd);
  if (found == by_watch_.end()) return;  // a watch given up already
  Folder& folder = *found->second;
  if ((event.mask & IN_IGNORED) != 0) {
    by_watch_.erase(found);
    folder.watch = -1;
  }
  if ((event.mask & kFolderGone) != 0) folder.stale = true;
  if (folder.stale) return;
  const std::string_view name = padded_name.substr(0, padded_name.find('\0'));
  if (!IsMessageName(name)) return;
  if (folder.changed.emplace(name).second) {
    folder.changed_bytes += name.size() + kChangedNameCost;
    bytes_ += name.size() + kChangedNameCost;
  }
  if (folder.changed.size() > kMailboxIndexChangedNames) {
    folder.stale = true;  // read in full anyway: the names are of no more use
    TakeChanged(folder);
  }
}

NameSet MailboxIndex::TakeChanged(Folder& folder) {
  bytes_ -= folder.changed_bytes;
  folder.changed_bytes = 0;
  return std::exchange(folder.changed, {});
}

bool MailboxIndex::Watch(FolderList::iterator folder, int folder_fd, const struct stat& status) {
  // Through the open descriptor, so the watch is on the folder this login
  // lists even if the path changes meanwhile.
  const std::string self = "/proc/self/fd/" + std::to_string(folder_fd);
  const int watch = ::inotify_add_watch(notify_.get(), self.c_str(), kWatchedEvents);
  if (watch < 0) return false;
  // The same folder under another path already has this watch.
  if (!by_watch_.emplace(watch, folder).second) return false;
  folder->watch = watch;
  folder->device = status.st_dev;
  folder->inode = status.st_ino;
  return true;
}

void MailboxIndex::Unwatch(Folder& folder) {
  if (folder.watch < 0) return;
  by_watch_.erase(folder.watch);
  ::inotify_rm_watch(notify_.get(), folder.watch);
  folder.watch = -1;
}

void MailboxIndex::Forget(FolderList::iterator folder) {
  Unwatch(*folder);
  TakeChanged(*folder);
  bytes_ -= folder->snapshot.Bytes();
  by_path_.erase(folder->path);
  folders_.erase(folder);
}

bool MailboxIndex::OverBudget() const {
  return bytes_ > kMailboxIndexBudget || folders_.size() > kMailboxIndexFolders;
}

void MailboxIndex::Trim() {
  auto next = folders_.end();
  while (OverBudget() && next != folders_.begin()) {
    const auto oldest = std::prev(next);
    if (oldest->taken) {
      next = oldest;
    } else {
      Forget(oldest);
    }
  }
}

}  // namespace tarnel
