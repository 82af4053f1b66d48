// tarnel.ini: a small INI reader and writer with the profile-string rules the
// two programs share. Section and key names compare without ASCII case,
// spaces around '=' and around values are trimmed, a missing file, section or
// key reads as empty, values are cut to 259 bytes (never inside a UTF-8
// character), and a write keeps every other section, key and comment.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnel_limits.h"

namespace tarnel {

inline constexpr std::string_view kSettingsFileName = "tarnel.ini";
// The filter file beside it: written by the tool, read by the sorter.
inline constexpr std::string_view kFilterFileName = "filter.txt";
// Modes of both when the tools write them: they hold no secret (the TLS key
// file tarnel.ini names is protected on its own).
inline constexpr mode_t kSettingsFileMode = 0644;
inline constexpr mode_t kFilterFileMode = 0644;
inline constexpr std::string_view kSettingsSection = "TARNEL";
inline constexpr std::string_view kKeyMailBox = "MailBox";
inline constexpr std::string_view kKeyDrop = "Drop";
inline constexpr std::string_view kKeyBackup = "Backup";
inline constexpr std::string_view kKeyLogFile = "LogFile";

// Cuts `text` to at most `limit` bytes without splitting a UTF-8 character.
std::string CutAtCharacter(std::string_view text, std::size_t limit);

// Section and key names match in any letter case.
bool SameSettingName(std::string_view a, std::string_view b);

class SettingsFile {
 public:
  // Reads `path`; a missing or unreadable file (a folder too) leaves the
  // settings empty and returns false with errno set. Lines may end in CR LF
  // or LF.
  bool Load(const std::string& path);
  // Takes `text` as the file's content.
  void Parse(std::string_view text);

  // True when the loaded text has a "[section]" line.
  bool HasSection(std::string_view section) const;

  // The whole value of `key` in `section`, however long; nullopt when either
  // is missing.
  std::optional<std::string> Value(std::string_view section, std::string_view key) const;

  // The value of `key` in `section`, or `fallback` when either is missing.
  // A present but empty key yields "".
  std::string Get(std::string_view section, std::string_view key,
                  std::string_view fallback = {}) const;

  // Sets `key` in `section`, adding either where missing.
  void Set(std::string_view section, std::string_view key, std::string_view value);

  // The file's text, with CR LF line ends.
  std::string Text() const;
  // Writes the file atomically with CR LF line ends; false (errno set) on failure.
  bool Save(const std::string& path) const;

 private:
  struct Found {
    std::size_t section_end;  // line after the section's last line; npos: no section
    std::size_t key_line;     // npos: no such key
  };
  Found Find(std::string_view section, std::string_view key) const;

  std::vector<std::string> lines_;
};

// The four folder settings of section TARNEL, empty where missing.
struct FolderSettings {
  std::string mailbox;
  std::string drop;
  std::string backup;
  std::string logfile;
};

FolderSettings ReadFolderSettings(const std::string& path);

}  // namespace tarnel
