#include "user_list.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "atomic_file.h"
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
  const std::optional<std::string> content = ReadWholeFile(user_list_path);
  if (!content) return false;

  // Every line starts after an LF, the first one after the LF put in front.
  const std::string text = "\n" + std::string(UpToZero(*content));
  const std::string key = "\n" + std::string(user) + ":";
  const std::size_t found = text.find(key);
  if (found == std::string::npos) return false;

  const std::size_t start = found + key.size();
  const std::size_t end = text.find_first_of("\r\n", start);
  const std::string_view scrambled =
      std::string_view(text).substr(start, end == std::string::npos ? end : end - start);
  if (scrambled.size() / 2 > kMaxLoginPasswordLength) return false;
  password = UnscramblePassword(scrambled);
  return true;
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
  const std::optional<std::string> content = ReadWholeFile(path);
  if (!content) return false;

  std::string_view text = UpToZero(*content);
  while (!text.empty() && !table.Full()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // A last line without line end counts unless it is only a stray CR.
    if (end == std::string_view::npos && line.find_first_not_of('\r') == std::string_view::npos) {
      break;
    }
    const UserEntry entry = ParseLine(line);
    table.Append(entry.name, entry.password);
  }
  return true;
}

bool SaveUserTable(const std::string& path, const UserTable& table) {
  std::string content;
  for (const UserEntry& entry : table.Entries()) {
    content += entry.name + ":" + ScramblePassword(entry.password) + "\r\n";
  }
  return WriteFileAtomically(path, content, 0600);
}

}  // namespace tarnel
