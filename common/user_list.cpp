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

UserLookup FindUserPassword(const std::string& user_list_path, std::string_view user,
                            std::string& password) {
  if (user.empty()) return UserLookup::NotFound;
  // Line by line through a fixed buffer: a list of any size costs a login
  // the same memory, and the search stops at the user's line.
  LineReader reader(user_list_path, user.size() + kUserLineSlack);
  std::string read;
  while (reader.Next(read)) {
    std::string_view line = read;
    if (line.ends_with('\r') && !reader.WasCut()) line.remove_suffix(1);
    const UserLine parsed = ParseUserLine(line);
    if (parsed.name != user) continue;
    // A cut line holds a longer password than any login compares.
    if (reader.WasCut() || parsed.scrambled.size() / 2 > kMaxPasswordLength) {
      return UserLookup::NotFound;
    }
    password = UnscramblePassword(parsed.scrambled);
    return UserLookup::Found;
  }
  return reader.Failed() ? UserLookup::Unreadable : UserLookup::NotFound;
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
