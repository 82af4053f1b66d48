// userlist.txt: one user a line, "name:scrambled password". The service looks
// a user up at every login; the administration tools load the whole list into
// a UserTable, edit it in memory and write it back. Both read a line with
// ParseUserLine, so they agree on every byte of it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnel_limits.h"

namespace tarnel {

inline constexpr std::string_view kUserListFileName = "userlist.txt";
// It holds passwords, scrambled only: its owner alone reads it.
inline constexpr mode_t kUserListFileMode = 0600;

// One line of userlist.txt, without its line end.
struct UserLine {
  std::string_view name;       // up to the first colon (the whole line without one)
  std::string_view scrambled;  // after the first colon
};

// Splits `line` (LF and a CR before it already removed) at its first colon.
// Nothing else is dropped or changed: a line whose name is no valid user name
// (see IsValidUserName) simply never matches a login.
UserLine ParseUserLine(std::string_view line);

// The lines of a userlist.txt text: the text ends at its first zero byte;
// lines end in CR LF or LF; a last line without line end counts unless it
// is empty.
std::vector<std::string_view> SplitUserLines(std::string_view text);

// True when `password` can be stored: 1 to kMaxPasswordLength bytes, none of
// them a zero byte, CR or LF (no POP3 command line can carry those).
bool IsStorablePassword(std::string_view password);

enum class UserLookup {
  Found,
  NotFound,    // no line holds the user, or its password is too long to compare
  Unreadable,  // the file cannot be opened or read; errno tells why
};

// Finds the line of `user` in the file at `user_list_path` and gives its
// unscrambled password. Names compare byte for byte (case-sensitive); the
// first matching line wins. Unless Found, `password` is untouched; a stored
// password longer than kMaxPasswordLength counts as NotFound.
UserLookup FindUserPassword(const std::string& user_list_path, std::string_view user,
                            std::string& password);

struct UserEntry {
  std::string name;
  std::string password;  // in clear
  // The line as in the file, without line end; made afresh (with new
  // random glyphs) only when the entry is added or its password changes.
  std::string line;
};

// The tools' in-memory user list, in file order. Loading keeps every line as
// it is (so a save loses nothing it did not change); Append refuses entries
// beyond kCapacity.
class UserTable {
 public:
  static constexpr std::size_t kCapacity = kUserTableCapacity;

  const std::vector<UserEntry>& Entries() const { return entries_; }
  std::size_t Count() const { return entries_.size(); }
  bool Full() const { return entries_.size() >= kCapacity; }
  // True once an edit changed the table since it was loaded or made.
  bool Changed() const { return changed_; }

  // Appends an entry; false (and nothing added) when the table is full.
  bool Append(std::string_view name, std::string_view password);
  // Gives entry `index` a new password. No-op past the end.
  void SetPassword(std::size_t index, std::string_view password);
  // Removes entry `index`; later entries move up by one. No-op past the end.
  void Remove(std::size_t index);
  // Position of the first entry named exactly `name`.
  std::optional<std::size_t> Find(std::string_view name) const;

  // Takes the lines of a userlist.txt text, in file order.
  void Parse(std::string_view text);
  // The file's text: every entry as "name:scrambled\r\n".
  std::string Text() const;

 private:
  std::vector<UserEntry> entries_;
  bool changed_ = false;
};

}  // namespace tarnel
