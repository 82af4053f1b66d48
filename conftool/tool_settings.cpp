#include "tool_settings.h"

#include <sys/stat.h>

#include "program_folder.h"
#include "settings_file.h"

namespace tarnel {

ToolSettings ReadSettings() {
  SettingsFile file;
  file.Load(ProgramFolder::FilePath(kSettingsFileName));
  const auto read = [&](std::string_view key, const std::string& fallback) {
    return file.Get(kSettingsSection, key, fallback);
  };
  ToolSettings settings;
  settings.mailbox = read(kKeyMailBox, ProgramFolder::FilePath("MailBox"));
  settings.drop = read(kKeyDrop, std::string(kDefaultDrop));
  settings.backup = read(kKeyBackup, ProgramFolder::FilePath("Backup"));
  settings.logfile = read(kKeyLogFile, ProgramFolder::FilePath("pop.log"));
  return settings;
}

void WriteSettings(const ToolSettings& settings) {
  const std::string path = ProgramFolder::FilePath(kSettingsFileName);
  SettingsFile file;
  file.Load(path);
  file.Set(kSettingsSection, kKeyMailBox, settings.mailbox);
  file.Set(kSettingsSection, kKeyDrop, settings.drop);
  file.Set(kSettingsSection, kKeyBackup, settings.backup);
  file.Set(kSettingsSection, kKeyLogFile, settings.logfile);
  file.Save(path);
  ::mkdir(settings.mailbox.c_str(), 0777);
  ::mkdir(settings.backup.c_str(), 0777);
}

}  // namespace tarnel
