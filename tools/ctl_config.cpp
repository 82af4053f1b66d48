// tarnelctl config keys | get | set | check: the keys of tarnel.ini's
// section TARNEL, read and checked with the service's own table of keys.
#include <sysexits.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "atomic_file.h"
#include "ctl_command.h"
#include "ctl_edit.h"
#include "folder_check.h"
#include "service_config.h"
#include "settings_file.h"
#include "tls_context.h"

namespace tarnel::ctl {
namespace {

// The folder settings: checked as folders, and created when set.
struct FolderKey {
  std::string_view name;
  bool may_be_empty;
};
constexpr std::array kFolderKeys{
    FolderKey{kKeyMailBox, false},
    FolderKey{kKeyDrop, false},
    FolderKey{kKeyBackup, true},
};

const ConfigKey* FindKey(std::string_view name) {
  for (const ConfigKey& key : ConfigKeys()) {
    if (SameSettingName(key.name, name)) return &key;
  }
  return nullptr;
}

const FolderKey* FindFolderKey(std::string_view name) {
  for (const FolderKey& key : kFolderKeys) {
    if (SameSettingName(key.name, name)) return &key;
  }
  return nullptr;
}

int UnknownKey(std::string_view name) {
  std::string known;
  for (const ConfigKey& key : ConfigKeys()) known += " " + std::string(key.name);
  return Fail(EX_USAGE, "unknown key " + std::string(name) + "; the keys are" + known);
}

int Keys(const Invocation&) {
  for (const ConfigKey& key : ConfigKeys()) std::printf("%s\n", key.name.data());
  return EX_OK;
}

int Get(const Invocation& invocation) {
  const ConfigKey* wanted = nullptr;
  if (!invocation.arguments.empty()) {
    wanted = FindKey(invocation.arguments[0]);
    if (!wanted) return UnknownKey(invocation.arguments[0]);
  }
  FileSnapshot snapshot;
  if (const int code = ReadForTool(invocation.FilePath(kSettingsFileName), snapshot); code != EX_OK) return code;
  SettingsFile file;
  file.Parse(snapshot.content);
  for (const ConfigKey& key : ConfigKeys()) {
    if (wanted && wanted != &key) continue;
    const std::string value =
        file.Value(kSettingsSection, key.name).value_or(std::string(key.default_value));
    if (wanted) {
      std::printf("%s\n", value.c_str());
    } else {
      std::printf("%s=%s\n", key.name.data(), value.c_str());
    }
  }
  return EX_OK;
}

// Checks `value` for `key` with the other settings of tarnel.ini around it
// (TlsKey needs TlsCertificate); the folder of a folder key is created when
// missing. 0 or an exit code.
int CheckNewValue(const ConfigKey& key, const std::string& value, const Invocation& invocation) {
  ServiceConfig config;
  config.folder = invocation.folder;
  LoadServiceConfig(config);
  std::string problem;
  if (!key.apply(value, config, problem)) {
    return Fail(EX_DATAERR, std::string(key.name) + " " + problem);
  }
  const bool is_path = key.name == kKeyLogFile || key.name == "TlsCertificate" ||
                       key.name == "TlsKey";
  if (is_path && !value.empty() && value.front() != '/') {
    return Fail(EX_DATAERR, std::string(key.name) + " " +
                                DescribeFolderState(FolderState::Relative, value));
  }
  if (key.name == kKeyLogFile && !value.empty()) {
    const std::string parent = ParentFolder(value);
    const FolderState state = InspectFolder(parent);
    if (state != FolderState::Usable) {
      return Fail(EX_DATAERR, "LogFile: the folder " + DescribeFolderState(state, parent));
    }
  }
  const FolderKey* folder = FindFolderKey(key.name);
  if (!folder || (value.empty() && folder->may_be_empty)) return EX_OK;
  const FolderState state = InspectFolder(value);
  if (state == FolderState::Creatable && !CreateFolder(value)) {
    return Fail(EX_CANTCREAT, "cannot create " + value + ": " + std::strerror(errno));
  }
  if (state != FolderState::Usable && state != FolderState::Creatable) {
    return Fail(EX_DATAERR, std::string(key.name) + ": " + DescribeFolderState(state, value));
  }
  return EX_OK;
}

int Set(const Invocation& invocation) {
  const ConfigKey* key = FindKey(invocation.arguments[0]);
  if (!key) return UnknownKey(invocation.arguments[0]);
  const std::string& value = invocation.arguments[1];
  if (value.size() > kMaxPathLength || value.find_first_of("\r\n") != std::string::npos) {
    return Fail(EX_DATAERR, std::string(key->name) + " takes one line of at most " +
                                std::to_string(kMaxPathLength) + " bytes");
  }
  if (const int code = CheckNewValue(*key, value, invocation); code != EX_OK) return code;
  return EditFile(invocation.folder, invocation.FilePath(kSettingsFileName), kSettingsFileMode,
                  [&](const std::string& content, std::string& edited) {
                    SettingsFile file;
                    file.Parse(content);
                    if (file.Value(kSettingsSection, key->name) == value) {
                      edited = content;
                    } else {
                      file.Set(kSettingsSection, key->name, value);
                      edited = file.Text();
                    }
                    return EX_OK;
                  });
}

// The dialog's folder checks; a missing folder that `config set` would
// create is only a warning, a missing folder of the log an error.
void CheckFolders(const ServiceConfig& config, CheckReport& report) {
  for (const FolderProblem& problem :
       CheckFolderSettings({config.mailbox, config.drop, config.backup, config.logfile})) {
    const bool log_folder = problem.key == kKeyLogFile && problem.state != FolderState::Relative;
    const std::string text = std::string(problem.key) + ": " + (log_folder ? "the folder " : "") +
                             DescribeFolderState(problem.state, problem.path);
    if (problem.state == FolderState::Creatable && !log_folder) {
      report.Warning(text);
    } else {
      report.Error(text);
    }
  }
  if (config.logfile.empty()) report.Warning("LogFile: not set; the service keeps no log");
}

void CheckTls(const ServiceConfig& config, CheckReport& report) {
  if (config.tls_certificate.empty()) return;
  TlsContext context;
  std::string problem;
  if (!context.Load(config.tls_certificate, config.tls_key, problem)) {
    report.Error("TlsCertificate/TlsKey: " + problem);
  }
}

int Check(const Invocation& invocation) {
  const std::string path = invocation.FilePath(kSettingsFileName);
  FileSnapshot snapshot;
  if (const int code = ReadForTool(path, snapshot); code != EX_OK) return code;
  CheckReport report(path);
  ServiceConfig config;
  config.folder = invocation.folder;
  const ConfigProblems problems = LoadServiceConfig(config);
  for (const std::string& warning : problems.warnings) report.Warning(warning);
  if (!problems.error.empty()) report.Error(problems.error);
  CheckFolders(config, report);
  CheckTls(config, report);
  return report.ExitCode();
}

constexpr std::array kCommands{
    Command{"config", "keys", 0, 0, false, "config keys",
            "Prints the keys of tarnel.ini's section [TARNEL] that Tarnel reads.", Keys},
    Command{"config", "get", 0, 1, false, "config get [KEY]",
            "Prints the value of KEY, or KEY=VALUE for every key; a missing key shows\n"
            "its default.",
            Get},
    Command{"config", "set", 2, 2, false, "config set KEY VALUE",
            "Sets KEY to VALUE after the service's own check of that key. Folders and\n"
            "files need absolute paths; a missing MailBox, Drop or Backup folder is\n"
            "created (mode 0750) when its parent exists; the folder of LogFile must exist.\n"
            "Everything else in tarnel.ini stays as it is.",
            Set},
    Command{"config", "check", 0, 0, false, "config check",
            "Checks tarnel.ini as the service reads it: every key's value; MailBox and\n"
            "Drop (and Backup when set) absolute, existing or creatable, writable; the\n"
            "folder of LogFile exists; TlsCertificate and TlsKey load and belong\n"
            "together. Prints FILE: error|warning: TEXT and exits 1 when there are\n"
            "errors, 0 with warnings only.",
            Check},
};

}  // namespace

std::span<const Command> ConfigCommands() { return kCommands; }

}  // namespace tarnel::ctl
