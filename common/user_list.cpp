#include "user_list.h"

#include <algorithm>

#include "line_reader.h"
#include "password_scramble.h"

namespace tarnel {

UserLine ParseUserLine(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return {line, {}};
  return {line.substr(0, colon), line.substr(colon + 1)};
}

std::vector<std::string_view> SplitUserLines(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (end == std::string_view::npos && line.empty()) break;
    lines.push_back(line);
  }
  return lines;
}

bool IsStorablePassword(std::string_view password) {
  return !password.empty() && password.size() <= kMaxPasswordLength &&
         password.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

bool FindUserPassword(const std::string& user_list_path, std::string_view user,
                      std::string& password) {
  if (user.empty()) return false;
  // Looked up line by line through a fixed buffer, so a login costs the same
  // memory for a list of any size; a line is kept only as far as a name and
  // a password that a login could compare.
  LineReader reader(user_list_path, kMaxUserListLineLength);
  std::string line;
  while (reader.Next(line)) {
    // As in SplitUserLines: the text ends at its first zero byte, a CR
    // before the LF belongs to the line end.
    const std::size_t zero = line.find('\0');
    std::string_view text = std::string_view(line).substr(0, zero);
    if (zero == std::string::npos && text.ends_with('\r')) text.remove_suffix(1);
    const UserLine parsed = ParseUserLine(text);
    if (parsed.name == user) {
      // A cut line holds a longer password than any login compares.
      if (reader.WasCut() || parsed.scrambled.size() / 2 > kMaxPasswordLength) return false;
      password = UnscramblePassword(parsed.scrambled);
      return true;
    }
    if (zero != std::string::npos) return false;
  }
  return false;
}

namespace {

UserEntry NewEntry(std::string_view name, std::string_view password) {
  return {std::string(name), std::string(password),
          std::string(name) + ":" + ScramblePassword(password)};
}

}  // namespace

bool UserTable::Append(std::string_view name, std::string_view password) {
  if (Full()) return false;
  entries_.push_back(NewEntry(name, password));
  changed_ = true;
  return true;
}

void UserTable::SetPassword(std::size_t index, std::string_view password) {
  if (index >= entries_.size()) return;
  entries_[index] = NewEntry(entries_[index].name, password);
  changed_ = true;
}

void UserTable::Remove(std::size_t index) {
  if (index >= entries_.size()) return;
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(index));
  changed_ = true;
}

std::optional<std::size_t> UserTable::Find(std::string_view name) const {
  const auto found = std::find_if(entries_.begin(), entries_.end(),
                                  [name](const UserEntry& entry) { return entry.name == name; });
  if (found == entries_.end()) return std::nullopt;
  return static_cast<std::size_t>(found - entries_.begin());
}

void UserTable::Parse(std::string_view text) {
  entries_.clear();
  changed_ = false;
  for (const std::string_view line : SplitUserLines(text)) {
    const UserLine parsed = ParseUserLine(line);
    entries_.push_back({std::string(parsed.name), UnscramblePassword(parsed.scrambled),
                        std::string(line)});
  }
}

std::string UserTable::Text() const {
  std::string text;
  for (const UserEntry& entry : entries_) text += entry.line + "\r\n";
  return text;
}

}  // namespace tarnel
