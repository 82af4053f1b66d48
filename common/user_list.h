// userlist.txt: one user a line, "name:scrambled password". The service looks
// a user up at every login; the configuration tool loads the whole list into a
// UserTable, edits it in memory and writes it back.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnel_limits.h"

namespace tarnel {

inline constexpr std::string_view kUserListFileName = "userlist.txt";

// Finds the line of `user` in the file at `user_list_path` and gives its
// unscrambled password. Names compare byte for byte (case-sensitive); the
// first colon of a line ends its name; lines end in CR LF or LF; the last
// line needs no line end; the first matching line wins. False, with
// `password` untouched, when the file cannot be read, no line holds the user
// or the stored password is longer than kMaxLoginPasswordLength.
bool FindUserPassword(const std::string& user_list_path, std::string_view user,
                      std::string& password);

struct UserEntry {
  std::string name;
  std::string password;  // in clear; scrambled only on its way to the file
};

// The tool's in-memory user list, in file order, with fixed limits: at most
// kCapacity entries, names cut to kMaxNameLength and passwords to
// kMaxPasswordLength bytes, never inside a UTF-8 character.
class UserTable {
 public:
  static constexpr std::size_t kCapacity = kUserTableCapacity;
  static constexpr std::size_t kMaxNameLength = kMaxUserNameLength;
  static constexpr std::size_t kMaxPasswordLength = kUserTablePasswordLength;

  const std::vector<UserEntry>& Entries() const { return entries_; }
  std::size_t Count() const { return entries_.size(); }
  bool Full() const { return entries_.size() >= kCapacity; }

  // Appends an entry; false (and nothing added) when the table is full.
  bool Append(std::string_view name, std::string_view password);
  // Overwrites the name and password of entry `index`. No-op past the end.
  void Replace(std::size_t index, std::string_view name, std::string_view password);
  // Removes entry `index`; later entries move up by one. No-op past the end.
  void Remove(std::size_t index);
  // Position of the first entry named exactly `name`.
  std::optional<std::size_t> Find(std::string_view name) const;

 private:
  std::vector<UserEntry> entries_;
};

// Fills `table` from the file at `path`: every line ended by LF (or CR LF)
// is an entry, and so is a last line without line end; "/" and "\" are
// dropped from names and passwords. Loading stops at UserTable::kCapacity
// entries. False, with `table` empty, when the file cannot be read.
bool LoadUserTable(const std::string& path, UserTable& table);

// Writes every entry as "name:scrambled\r\n" with fresh random glyphs,
// atomically and with mode 0600. False (errno set, file as it was) on failure.
bool SaveUserTable(const std::string& path, const UserTable& table);

}  // namespace tarnel
