// The four folder settings as the configuration tool reads and writes them.
#pragma once

#include <string>
#include <string_view>

#include "settings_file.h"

namespace tarnel {

// Proposed for Drop when tarnel.ini does not name one.
inline constexpr std::string_view kDefaultDrop = "C:\\Inetpub\\mailroot\\Drop";

// The tool's copy of the four folder settings.
using ToolSettings = FolderSettings;

// Reads tarnel.ini of the program folder. A missing key (or file) gives the
// tool's default: MailBox, Backup and pop.log in the program folder and
// kDefaultDrop; a present but empty key stays empty.
ToolSettings ReadSettings();

// Writes the four keys to tarnel.ini (keeping everything else in it), then
// creates the MailBox and the Backup folder, one level each. Failures are
// silent: a folder that exists or has no parent is left as it is.
void WriteSettings(const ToolSettings& settings);

}  // namespace tarnel
