// The first tab: the Drop, MailBox and Backup folders and the log file.
#pragma once

#include <QWidget>
#include <optional>
#include <string>

#include "tool_settings.h"

class QLineEdit;

namespace tarnel {

// Runs the folder browser titled `title`, opened on `initial`. The chosen
// folder without a trailing '/' ("/" stays "/"), or nullopt when cancelled.
std::optional<std::string> BrowseFolder(QWidget* owner, const QString& title,
                                        const std::string& initial);

// Runs the save-file dialog titled `title` with the log and all-files
// filters, starting at `current`; asks before an existing file is chosen.
// The chosen path, or nullopt when cancelled.
std::optional<std::string> ChooseLogFile(QWidget* owner, const std::string& current,
                                         const QString& title);

// `path` without its trailing '/', except for the root "/" itself.
std::string WithoutTrailingSeparator(std::string path);

class DirectoriesPage : public QWidget {
  Q_OBJECT

 public:
  explicit DirectoriesPage(QWidget* parent = nullptr);

  void ShowSettings(const ToolSettings& settings);
  // The fields' texts, each cut to 259 bytes at a character boundary.
  ToolSettings TakeFields() const;

 private:
  void BrowseInto(QLineEdit* field);
  void ChooseLogFileInto(QLineEdit* field);

  QLineEdit* mailbox_;
  QLineEdit* drop_;
  QLineEdit* backup_;
  QLineEdit* logfile_;
};

}  // namespace tarnel
