// The four folder settings as the dialog reads and writes them, and the
// checks it runs on them before OK writes anything.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "folder_check.h"
#include "settings_file.h"

namespace tarnel {

// The tool's copy of the four folder settings.
using ToolSettings = FolderSettings;

// The settings of a tarnel.ini text. A missing key (or file) gives the
// tool's default: MailBox, Drop, Backup and pop.log in the program folder
// `folder`; a present but empty key stays empty.
ToolSettings ParseSettings(std::string_view text, const std::string& folder);

// The tarnel.ini text `text` with the four keys set to `settings`; every
// other section, key and comment stays.
std::string SettingsText(std::string_view text, const ToolSettings& settings);

}  // namespace tarnel
