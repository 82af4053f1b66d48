// The POP3 side of a user's mailbox folder: the list of its messages taken at
// login (oldest first), with sizes and deletion marks, and the user's place
// in the active-user table that lets one session at a time open it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "active_users.h"
#include "pop_server.h"
#include "tarnel_limits.h"

namespace tarnel {

// One listed message. Message number n is entry n - 1 for the whole session.
struct MessageEntry {
  std::array<char, kNameSize> file_name;  // zero-terminated, at most 99 bytes
  std::int64_t order_key;                 // modification time in ns: the delivery order
  std::uint64_t size;                     // octets at login
  bool deleted;                           // set by DELE, cleared by RSET

  std::string_view Name() const { return file_name.data(); }
};

// One session's snapshot of its user's messages. The entries live in one
// block from AllocMemory, so a session gives back every byte it took.
struct Maildrop {
  std::uint32_t count = 0;
  std::uint64_t total_octets = 0;
  std::uint32_t deleted_count = 0;
  std::uint64_t deleted_octets = 0;
  MemoryBlock entries;  // capacity = entries.size() / sizeof(MessageEntry)
  std::string folder;   // MailBox "/" user name
  UserLock user_lock;   // the user's place in the active-user table while logged in

  std::span<MessageEntry> Entries() const {
    return {entries.As<MessageEntry>(), count};
  }
  std::size_t Capacity() const { return entries.size() / sizeof(MessageEntry); }
  // Messages and octets that remain once the marked ones are taken away.
  std::uint32_t RemainingCount() const { return count - deleted_count; }
  std::uint64_t RemainingOctets() const { return total_octets - deleted_octets; }
};

enum class OpenResult {
  LoggedIn = 1,     // entry taken, maildrop loaded
  TableFull = 97,   // no free entry in the active-user table
  LockBusy = 98,    // the user already has a session
  BadLogin = 99,    // unknown user, wrong password, unreadable user list
};

// PASS: checks the name against the user-name rule and the password against
// the user list, takes the user's place in the active-user table and loads
// the maildrop. On any result but LoggedIn no place is held and the maildrop
// stays empty. A missing user list is a BadLogin and an ERR line naming it.
OpenResult OpenMaildrop(PopServer& server, std::string_view user, std::string_view password,
                        Maildrop& maildrop);

// Lists the regular "*.eml" files of MailBox/user and sorts them oldest
// first, or takes them from the mailbox index when the folder has not changed
// since the last login; a changed folder is listed, and only the files that
// changed are stat'ed. False when the listing stopped early; the maildrop then holds the
// messages found so far, in directory order. A missing folder, or one whose
// path would pass the path limit, gives an empty maildrop and true.
bool LoadMaildrop(PopServer& server, Maildrop& maildrop, std::string_view user);

// Adds the name of one "*.eml" file found in the folder. Returns false when
// the listing must stop (no memory); a name too long for the entry or the
// path limit is skipped.
bool AddMessage(PopServer& server, Maildrop& maildrop, const char* file_name);

// Takes each listed file's size and modification time (from the index when
// the lease knows the file unchanged), and drops the entries whose file is
// gone or is not a plain file (folders, links).
void ReadSizesAndTimes(int folder_fd, Maildrop& maildrop, const IndexLease& lease);

// Oldest first by the order key; equal keys keep directory order.
void SortMaildrop(PopServer& server, Maildrop& maildrop);

// Frees the entries and gives back the user's place; safe on an empty maildrop.
void ReleaseMaildrop(Maildrop& maildrop);

}  // namespace tarnel
