// The third tab: filter.txt as plain text, with a description of its format
// and a sample, the findings of the filter checks (as "tarnelctl filter
// check" gives them) and a field to try an address.
#pragma once

#include <QTimer>
#include <QWidget>
#include <string>
#include <vector>

#include "filter_check.h"
#include "filter_table.h"
#include "user_list.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;

namespace tarnel {

class FilterPage : public QWidget {
  Q_OBJECT

 public:
  // `users` is the users page's table; the checks compare the filter with it.
  explicit FilterPage(const UserTable& users, QWidget* parent = nullptr);

  // Shows `content` (filter.txt's bytes) up to its first zero byte.
  void ShowFilterText(const std::string& content);

  // True when the text differs from what ShowFilterText showed.
  bool Edited() const;

  // The text to write: exactly the loaded bytes when it was not edited, else
  // the field's text with the line ends the file had (CR LF for a new file)
  // and nothing added.
  std::string TextToSave() const;

  // Runs the checks on the field's text now and shows their findings.
  std::vector<FilterFinding> CheckNow();

 private:
  QString EditorText() const;
  // Parses `text` for the address field's lookups.
  void ParseForRoute(std::string text);
  void ShowRoute();

  const UserTable& users_;
  QPlainTextEdit* editor_;
  QListWidget* findings_;
  QLineEdit* address_;
  QLabel* route_;
  QTimer check_delay_;
  std::string loaded_;  // the file's bytes up to its first zero byte
  QString shown_;       // the editor's text right after loading
  std::string line_end_ = "\r\n";
  // The text as parsed for the address field, kept until the next edit so
  // that typing an address does not parse the whole filter at each key.
  FilterTable route_table_;
  std::string route_problem_;  // why the text does not parse; empty when it does
  bool route_current_ = false;
};

}  // namespace tarnel
