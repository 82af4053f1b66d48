#include "maildrop.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "message_name.h"
#include "unique_fd.h"
#include "user_list.h"
#include "user_name.h"

namespace tarnel {
namespace {

// Byte-exact and case-sensitive, in a time that does not depend on where
// the texts differ.
bool SamePassword(std::string_view given, std::string_view stored) {
  if (given.size() != stored.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < given.size(); ++i) {
    difference |= static_cast<unsigned char>(given[i] ^ stored[i]);
  }
  return difference == 0;
}

// Gives the list room for one more entry; on failure the old list stays.
bool MakeRoom(PopServer& server, Maildrop& maildrop) {
  if (maildrop.count < maildrop.Capacity()) return true;
  const std::size_t capacity =
      std::max(kMaildropInitialSlots, maildrop.Capacity() * 2);
  MemoryBlock grown = server.AllocMemory(capacity * sizeof(MessageEntry));
  if (!grown) return false;
  if (maildrop.count != 0) {
    std::memcpy(grown.data(), maildrop.entries.data(), maildrop.count * sizeof(MessageEntry));
  }
  maildrop.entries = std::move(grown);
  return true;
}

// Fills in each entry's order key and size; an entry whose file is gone or
// is not a plain file gets an empty name, to be dropped by the caller.
void StatEntries(int folder_fd, std::span<MessageEntry> entries, const IndexLease& lease) {
  for (MessageEntry& entry : entries) {
    if (const IndexedMessage* known = lease.Known(entry.Name())) {
      entry.order_key = known->order_key;
      entry.size = known->size;
      continue;
    }
    struct stat status {};
    if (::fstatat(folder_fd, entry.file_name.data(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(status.st_mode)) {
      entry.file_name[0] = '\0';
      continue;
    }
    entry.order_key = static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 +
                      status.st_mtim.tv_nsec;
    entry.size = static_cast<std::uint64_t>(status.st_size);
  }
}

// The messages of an unchanged folder, as the index has them.
void ServeSnapshot(PopServer& server, const FolderSnapshot& snapshot, Maildrop& maildrop) {
  if (snapshot.messages.empty()) return;
  maildrop.entries = server.AllocMemory(snapshot.messages.size() * sizeof(MessageEntry));
  if (!maildrop.entries) return;  // no memory: no messages, as for a listing cut short
  MessageEntry* entry = maildrop.entries.As<MessageEntry>();
  for (const IndexedMessage& message : snapshot.messages) {
    const std::string_view name = snapshot.NameOf(message);
    std::memcpy(entry->file_name.data(), name.data(), name.size());
    entry->order_key = message.order_key;
    entry->size = message.size;
    maildrop.total_octets += message.size;
    ++entry;
  }
  maildrop.count = static_cast<std::uint32_t>(snapshot.messages.size());
}

}  // namespace

OpenResult OpenMaildrop(PopServer& server, std::string_view user, std::string_view password,
                        Maildrop& maildrop) {
  if (!IsValidUserName(user)) return OpenResult::BadLogin;
  const std::string user_list = server.Config().UserListPath();
  std::string stored;
  switch (FindUserPassword(user_list, user, stored)) {
    case UserLookup::Found: break;
    case UserLookup::NotFound: return OpenResult::BadLogin;
    case UserLookup::Unreadable:
      // Without the file nobody can log in: tell the administrator which file.
      server.Log().LogError("Cannot read " + user_list + ": " + std::strerror(errno) + ".");
      return OpenResult::BadLogin;
  }
  if (!SamePassword(password, stored)) return OpenResult::BadLogin;
  UserLock user_lock = server.Users().TryLock(user);
  switch (user_lock.Result()) {
    case LockResult::AlreadyHeld:
      return OpenResult::LockBusy;
    case LockResult::TableFull:
      return OpenResult::TableFull;
    case LockResult::Taken:
      break;
  }
  maildrop.user_lock = std::move(user_lock);
  // A listing that stopped early still logs the user in with what it found.
  LoadMaildrop(server, maildrop, user);
  return OpenResult::LoggedIn;
}

bool LoadMaildrop(PopServer& server, Maildrop& maildrop, std::string_view user) {
  maildrop.count = 0;
  maildrop.total_octets = 0;
  maildrop.folder = server.MailBox();
  maildrop.folder += '/';
  maildrop.folder += user;
  if (maildrop.folder.size() > kMaxPathLength) return true;

  UniqueFd folder_handle(::open(maildrop.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder_handle) return true;  // no folder yet: no mail yet
  const int folder_fd = folder_handle.get();
  IndexLease lease = server.Index().Take(maildrop.folder, folder_fd);
  if (lease.Current()) {
    ServeSnapshot(server, lease.Snapshot(), maildrop);
    return maildrop.count == lease.Snapshot().messages.size();
  }
  // Listed only when the index cannot serve it; the listing owns the handle.
  const std::unique_ptr<DIR, int (*)(DIR*)> folder(::fdopendir(folder_fd), ::closedir);
  if (!folder) return true;
  folder_handle.release();
  // A first pass over the names sizes the list at once: growing it while
  // listing a large mailbox would copy it and touch fresh pages again and again.
  std::size_t names = 0;
  while (const dirent* found = ::readdir(folder.get())) names += IsMessageName(found->d_name);
  ::rewinddir(folder.get());
  if (names > 0) maildrop.entries = server.AllocMemory(names * sizeof(MessageEntry));
  bool complete = true;
  while (const dirent* found = ::readdir(folder.get())) {
    if (!IsMessageName(found->d_name)) continue;
    complete = AddMessage(server, maildrop, found->d_name);
    if (!complete) break;
  }
  ReadSizesAndTimes(folder_fd, maildrop, lease);
  if (complete) {
    SortMaildrop(server, maildrop);
    lease.Keep(maildrop.Entries());
  }
  return complete;
}

bool AddMessage(PopServer& server, Maildrop& maildrop, const char* file_name) {
  const std::string_view name = file_name;
  // A name that cannot be served is skipped; it must not hide the others.
  if (maildrop.folder.size() + name.size() > kMessagePathLimit) return true;
  if (name.size() >= kNameSize) return true;
  if (!MakeRoom(server, maildrop)) return false;
  MessageEntry& entry = maildrop.entries.As<MessageEntry>()[maildrop.count];
  entry = MessageEntry{};
  std::memcpy(entry.file_name.data(), name.data(), name.size());
  ++maildrop.count;
  return true;
}

void ReadSizesAndTimes(int folder_fd, Maildrop& maildrop, const IndexLease& lease) {
  std::span<MessageEntry> entries = maildrop.Entries();
  // One stat per message dominates a large login; with a second thread
  // taking half of them it takes half the time where a core is free.
  std::thread helper;
  if (entries.size() >= kParallelStatEntries) {
    try {
      helper = std::thread(StatEntries, folder_fd, entries.subspan(entries.size() / 2),
                           std::cref(lease));
      entries = entries.first(entries.size() / 2);
    } catch (const std::system_error&) {
      // no second thread: this one stats them all
    }
  }
  StatEntries(folder_fd, entries, lease);
  if (helper.joinable()) helper.join();

  const std::span<MessageEntry> all = maildrop.Entries();
  const auto kept = std::remove_if(all.begin(), all.end(), [](const MessageEntry& entry) {
    return entry.file_name[0] == '\0';
  });
  maildrop.count = static_cast<std::uint32_t>(kept - all.begin());
  maildrop.total_octets = 0;
  for (const MessageEntry& entry : maildrop.Entries()) maildrop.total_octets += entry.size;
}

void SortMaildrop(PopServer& server, Maildrop& maildrop) {
  const std::span<MessageEntry> entries = maildrop.Entries();
  const auto older = [](const MessageEntry& a, const MessageEntry& b) {
    return a.order_key < b.order_key;
  };
  if (std::is_sorted(entries.begin(), entries.end(), older)) return;
  // Sorting small keys and moving each entry once is much cheaper than
  // moving whole entries around; the position breaks ties, so the order is stable.
  struct SortKey {
    std::int64_t order_key;
    std::uint32_t position;
  };
  MemoryBlock keys_block = server.AllocMemory(entries.size() * sizeof(SortKey));
  if (!keys_block) {
    std::stable_sort(entries.begin(), entries.end(), older);
    return;
  }
  const std::span<SortKey> keys(keys_block.As<SortKey>(), entries.size());
  for (std::uint32_t i = 0; i < entries.size(); ++i) keys[i] = {entries[i].order_key, i};
  std::sort(keys.begin(), keys.end(), [](const SortKey& a, const SortKey& b) {
    return a.order_key != b.order_key ? a.order_key < b.order_key : a.position < b.position;
  });
  // Slot i takes entry keys[i].position: follow each cycle of that
  // permutation once, so every entry moves once and no second list is needed.
  for (std::uint32_t start = 0; start < keys.size(); ++start) {
    if (keys[start].position == start) continue;
    const MessageEntry first = entries[start];
    std::uint32_t slot = start;
    while (keys[slot].position != start) {
      const std::uint32_t from = keys[slot].position;
      entries[slot] = entries[from];
      keys[slot].position = slot;
      slot = from;
    }
    entries[slot] = first;
    keys[slot].position = slot;
  }
}

void ReleaseMaildrop(Maildrop& maildrop) {
  maildrop.entries.reset();
  maildrop.count = 0;
  maildrop.user_lock.Release();
}

}  // namespace tarnel
