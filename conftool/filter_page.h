// The third tab: filter.txt as plain text, with a description of its format
// and a sample.
#pragma once

#include <QWidget>
#include <string>

class QPlainTextEdit;

namespace tarnel {

class FilterPage : public QWidget {
  Q_OBJECT

 public:
  explicit FilterPage(QWidget* parent = nullptr);

  // Shows filter.txt of the program folder up to its first zero byte; a
  // missing file leaves the field empty.
  void LoadFilterText();

  // Replaces filter.txt atomically with the field's text: exactly the loaded
  // bytes when the text was not edited, else the text with the line ends the
  // file had (CR LF for a new file) and nothing added. On failure shows
  // "フィルタの保存に失敗しました！" and returns false.
  bool SaveFilterText();

 private:
  QString EditorText() const;

  QPlainTextEdit* editor_;
  std::string loaded_;  // the file's bytes up to its first zero byte
  QString shown_;       // the editor's text right after loading
  std::string line_end_ = "\r\n";
};

}  // namespace tarnel
