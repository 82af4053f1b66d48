#include "tool_settings.h"

#include "atomic_file.h"

namespace tarnel {

ToolSettings ParseSettings(std::string_view text, const std::string& folder) {
  SettingsFile file;
  file.Parse(text);
  const auto read = [&](std::string_view key, std::string_view name) {
    return file.Get(kSettingsSection, key, DefaultFolder(folder, name));
  };
  return {read(kKeyMailBox, "MailBox"), read(kKeyDrop, "Drop"), read(kKeyBackup, "Backup"),
          read(kKeyLogFile, "pop.log")};
}

std::string SettingsText(std::string_view text, const ToolSettings& settings) {
  SettingsFile file;
  file.Parse(text);
  const std::pair<std::string_view, const std::string*> keys[] = {
      {kKeyMailBox, &settings.mailbox},
      {kKeyDrop, &settings.drop},
      {kKeyBackup, &settings.backup},
      {kKeyLogFile, &settings.logfile},
  };
  for (const auto& [key, value] : keys) {
    if (file.Value(kSettingsSection, key) != *value) file.Set(kSettingsSection, key, *value);
  }
  const std::string written = file.Text();
  // An untouched file keeps its exact bytes (line ends included).
  SettingsFile original;
  original.Parse(text);
  return written == original.Text() ? std::string(text) : written;
}

}  // namespace tarnel
