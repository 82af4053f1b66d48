#include "maildrop.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "user_list.h"

namespace tarnel {
namespace {

constexpr std::string_view kMessageSuffix = ".eml";

bool IsMessageName(std::string_view name) {
  return name.size() >= kMessageSuffix.size() && name.ends_with(kMessageSuffix);
}

// A user name becomes a folder name under MailBox, so it must name exactly
// one folder there: no separator, no "." or "..", and it must fit the table.
bool IsUsableUserName(std::string_view user) {
  return !user.empty() && user.size() < kNameSize && user != "." && user != ".." &&
         user.find('/') == std::string_view::npos;
}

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

bool NameEquals(const std::array<char, kNameSize>& entry, std::string_view user) {
  return std::string_view(entry.data()) == user;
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

}  // namespace

OpenResult OpenMaildrop(PopServer& server, std::string_view user, std::string_view password,
                        Maildrop& maildrop) {
  std::string stored;
  if (!IsUsableUserName(user) || !FindUserPassword(server.UserListPath(), user, stored) ||
      !SamePassword(password, stored)) {
    return OpenResult::BadLogin;
  }
  switch (LockUser(server, user)) {
    case LockResult::AlreadyHeld:
      return OpenResult::LockBusy;
    case LockResult::TableFull:
      return OpenResult::TableFull;
    case LockResult::Taken:
      break;
  }
  // A listing that stopped early still logs the user in with what it found.
  LoadMaildrop(server, maildrop, user);
  return OpenResult::LoggedIn;
}

LockResult LockUser(PopServer& server, std::string_view user) {
  std::lock_guard lock(server.TableLock());
  std::array<char, kNameSize>* free_entry = nullptr;
  for (auto& entry : server.ActiveUsers()) {
    if (entry[0] == '\0') {
      if (free_entry == nullptr) free_entry = &entry;
    } else if (NameEquals(entry, user)) {
      return LockResult::AlreadyHeld;
    }
  }
  if (free_entry == nullptr) return LockResult::TableFull;
  const std::size_t length = std::min(user.size(), kNameSize - 1);
  std::memcpy(free_entry->data(), user.data(), length);
  (*free_entry)[length] = '\0';
  return LockResult::Taken;
}

bool UnlockUser(PopServer& server, std::string_view user) {
  std::lock_guard lock(server.TableLock());
  for (auto& entry : server.ActiveUsers()) {
    if (entry[0] != '\0' && NameEquals(entry, user)) {
      entry.fill('\0');
      return true;
    }
  }
  return false;
}

bool LoadMaildrop(PopServer& server, Maildrop& maildrop, std::string_view user) {
  maildrop.count = 0;
  maildrop.total_octets = 0;
  maildrop.folder = server.MailBox();
  maildrop.folder += '/';
  maildrop.folder += user;
  if (maildrop.folder.size() > kMaxPathLength) return true;

  const int folder_fd =
      ::open(maildrop.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd < 0) return true;  // no folder yet: no mail yet
  const std::unique_ptr<DIR, int (*)(DIR*)> folder(::fdopendir(folder_fd), ::closedir);
  if (!folder) {
    ::close(folder_fd);
    return true;
  }
  while (const dirent* found = ::readdir(folder.get())) {
    const std::string_view name = found->d_name;
    if (!IsMessageName(name)) continue;
    if (!AddMessage(server, maildrop, folder_fd, found->d_name)) return false;
  }
  SortMaildrop(server, maildrop);
  return true;
}

bool AddMessage(PopServer& server, Maildrop& maildrop, int folder_fd, const char* file_name) {
  const std::string_view name = file_name;
  if (maildrop.folder.size() + name.size() > kMessagePathLimit) return false;
  if (name.size() >= kNameSize) return true;  // does not fit the name field: skipped
  struct stat status {};
  if (::fstatat(folder_fd, file_name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(status.st_mode)) {
    return true;  // gone, a folder or not a plain file: not a message
  }
  if (!MakeRoom(server, maildrop)) return false;
  MessageEntry& entry = maildrop.entries.As<MessageEntry>()[maildrop.count];
  entry = MessageEntry{};
  std::memcpy(entry.file_name.data(), name.data(), name.size());
  entry.order_key = static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 +
                    status.st_mtim.tv_nsec;
  entry.size = static_cast<std::uint64_t>(status.st_size);
  ++maildrop.count;
  maildrop.total_octets += entry.size;
  return true;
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
  MemoryBlock sorted = server.AllocMemory(maildrop.entries.size());
  if (!keys_block || !sorted) {
    std::stable_sort(entries.begin(), entries.end(), older);
    return;
  }
  const std::span<SortKey> keys(keys_block.As<SortKey>(), entries.size());
  for (std::uint32_t i = 0; i < entries.size(); ++i) keys[i] = {entries[i].order_key, i};
  std::sort(keys.begin(), keys.end(), [](const SortKey& a, const SortKey& b) {
    return a.order_key != b.order_key ? a.order_key < b.order_key : a.position < b.position;
  });
  MessageEntry* target = sorted.As<MessageEntry>();
  for (const SortKey& key : keys) *target++ = entries[key.position];
  maildrop.entries = std::move(sorted);
}

void ReleaseMaildrop(Maildrop& maildrop) {
  maildrop.entries.reset();
  maildrop.count = 0;
}

}  // namespace tarnel
