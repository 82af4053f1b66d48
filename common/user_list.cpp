#include "user_list.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "atomic_file.h"
#include "line_reader.h"
#include "password_scramble.h"
#include "settings_file.h"
#include "unique_fd.h"

namespace tarnel {
namespace {

// The text ends at its first zero byte.
std::string_view UpToZero(std::string_view text) {
  return text.substr(0, text.find('\0'));
}

// One line of the file as the tool reads it: "/", "\" and stray CR bytes
// are dropped, the first colon separates name and scrambled password.
UserEntry ParseLine(std::string_view line) {
  UserEntry entry;
  std::string scrambled;
  bool in_password = false;
  for (const char byte : line) {
    if (byte == '/' || byte == '\\' || byte == '\r') continue;
    if (byte == ':' && !in_password) {
      in_password = true;
    } else if (in_password) {
      scrambled += byte;
    } else {
      entry.name += byte;
    }
  }
  entry.password = UnscramblePassword(scrambled);
  return entry;
}

}  // namespace

bool FindUserPassword(const std::string& user_list_path, std::string_view user,
                      std::string& password) {
  if (user.find_first_of(std::string_view(":\r\n\0", 4)) != std::string_view::npos) return false;
  if (user.size() > kMaxUserNameLength) return false;  // no stored name is longer
  // Looked up line by line, so a login costs the same memory for any size
  // of list; a line is kept only as far as a name and a password that a
  // login could compare.
  LineReader reader(user_list_path, kMaxUserListLineLength);
  std::string line;
  while (reader.Next(line)) {
    const bool last = UpToZero(line).size() < line.size();  // nothing after a zero byte counts
    const std::string_view text = UpToZero(line);
    if (text.size() > user.size() && text.starts_with(user) && text[user.size()] == ':') {
      const std::string_view rest = text.substr(user.size() + 1);
      const std::size_t end = rest.find('\r');
      // A line cut before its end holds a longer password than any login compares.
      if (end == std::string_view::npos && reader.WasCut()) return false;
      const std::string_view scrambled = rest.substr(0, end);
      if (scrambled.size() / 2 > kMaxLoginPasswordLength) return false;
      password = UnscramblePassword(scrambled);
      return true;
    }
    if (last) return false;
  }
  return false;
}

bool UserTable::Append(std::string_view name, std::string_view password) {
  if (Full()) return false;
  entries_.push_back({CutAtCharacter(name, kMaxNameLength),
                      CutAtCharacter(password, kMaxPasswordLength)});
  return true;
}

void UserTable::Replace(std::size_t index, std::string_view name, std::string_view password) {
  if (index >= entries_.size()) return;
  entries_[index] = {CutAtCharacter(name, kMaxNameLength),
                        CutAtCharacter(password, kMaxPasswordLength)};
}

void UserTable::Remove(std::size_t index) {
  if (index >= entries_.size()) return;
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(index));
}

std::optional<std::size_t> UserTable::Find(std::string_view name) const {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].name == name) return i;
  }
  return std::nullopt;
}

bool LoadUserTable(const std::string& path, UserTable& table) {
  table = UserTable();
  LineReader reader(path, kUserTableLineLength);
  if (reader.Failed()) return false;
  std::string read;
  while (!table.Full() && reader.Next(read)) {
    const std::string_view line = UpToZero(read);
    const bool last = line.size() < read.size() || !reader.EndedByLineFeed();
    // A last line without line end counts unless it is only a stray CR.
    if (last && line.find_first_not_of('\r') == std::string_view::npos) break;
    const UserEntry entry = ParseLine(line);
    table.Append(entry.name, entry.password);
    if (last) break;
  }
  return !reader.Failed();
}

bool SaveUserTable(const std::string& path, const UserTable& table) {
  std::string content;
  for (const UserEntry& entry : table.Entries()) {
    content += entry.name + ":" + ScramblePassword(entry.password) + "\r\n";
  }
  return WriteFileAtomically(path, content, 0600);
}

}  // namespace tarnel
