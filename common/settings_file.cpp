#include "settings_file.h"

#include <strings.h>

#include <sstream>

#include "atomic_file.h"
#include "tarnel_limits.h"

namespace tarnel {
namespace {

std::string_view Trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// The name of a "[name]" line, or nullopt-like empty view with ok=false.
bool SectionName(std::string_view line, std::string_view& name) {
  line = Trim(line);
  if (line.size() < 2 || line.front() != '[') return false;
  const auto close = line.find(']');
  if (close == std::string_view::npos) return false;
  name = Trim(line.substr(1, close - 1));
  return true;
}

bool KeyValue(std::string_view line, std::string_view& key, std::string_view& value) {
  const auto equals = line.find('=');
  if (equals == std::string_view::npos) return false;
  key = Trim(line.substr(0, equals));
  value = Trim(line.substr(equals + 1));
  return !key.empty() && key.front() != ';';
}

}  // namespace

bool SameSettingName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string CutAtCharacter(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t end = limit;
  // Step back over UTF-8 continuation bytes so the cut falls before a lead byte.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

bool SettingsFile::Load(const std::string& path) {
  lines_.clear();
  const std::optional<std::string> text = ReadWholeFile(path, kMaxSettingsFileSize);
  if (!text) return false;
  Parse(*text);
  return true;
}

void SettingsFile::Parse(std::string_view text) {
  lines_.clear();
  std::istringstream file{std::string(text)};
  std::string line;
  while (std::getline(file, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines_.push_back(std::move(line));
  }
}

bool SettingsFile::HasSection(std::string_view section) const {
  return Find(section, {}).section_end != std::string::npos;
}

SettingsFile::Found SettingsFile::Find(std::string_view section, std::string_view key) const {
  Found found{std::string::npos, std::string::npos};
  bool inside = false;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    std::string_view name;
    if (SectionName(lines_[i], name)) {
      if (inside) return found;  // the wanted section ended here
      inside = SameSettingName(name, section);
      if (inside) found.section_end = i + 1;
      continue;
    }
    if (!inside) continue;
    std::string_view line_key, value;
    if (KeyValue(lines_[i], line_key, value) && found.key_line == std::string::npos &&
        SameSettingName(line_key, key)) {
      found.key_line = i;
    }
    if (!Trim(lines_[i]).empty()) found.section_end = i + 1;
  }
  return found;
}

std::optional<std::string> SettingsFile::Value(std::string_view section,
                                               std::string_view key) const {
  const Found found = Find(section, key);
  if (found.key_line == std::string::npos) return std::nullopt;
  std::string_view line_key, value;
  KeyValue(lines_[found.key_line], line_key, value);
  return std::string(value);
}

std::string SettingsFile::Get(std::string_view section, std::string_view key,
                              std::string_view fallback) const {
  const std::optional<std::string> value = Value(section, key);
  return CutAtCharacter(value ? *value : fallback, kMaxPathLength);
}

void SettingsFile::Set(std::string_view section, std::string_view key, std::string_view value) {
  std::string line = std::string(key) + "=" + std::string(value);
  const Found found = Find(section, key);
  if (found.key_line != std::string::npos) {
    lines_[found.key_line] = std::move(line);
  } else if (found.section_end != std::string::npos) {
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(found.section_end), std::move(line));
  } else {
    lines_.push_back("[" + std::string(section) + "]");
    lines_.push_back(std::move(line));
  }
}

std::string SettingsFile::Text() const {
  std::string text;
  for (const std::string& line : lines_) text.append(line).append("\r\n");
  return text;
}

bool SettingsFile::Save(const std::string& path) const {
  return WriteFileAtomically(path, Text(), kSettingsFileMode);
}

FolderSettings ReadFolderSettings(const std::string& path) {
  SettingsFile file;
  file.Load(path);
  return FolderSettings{file.Get(kSettingsSection, kKeyMailBox), file.Get(kSettingsSection, kKeyDrop),
                        file.Get(kSettingsSection, kKeyBackup),
                        file.Get(kSettingsSection, kKeyLogFile)};
}

}  // namespace tarnel
