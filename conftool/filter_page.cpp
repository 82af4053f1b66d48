#include "filter_page.h"

#include <QFile>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include "atomic_file.h"
#include "message_box.h"
#include "program_folder.h"
#include "settings_file.h"

namespace tarnel {
namespace {

// The editor shows LF line ends only.
QString ForEditor(const std::string& text) {
  return QString::fromStdString(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

FilterPage::FilterPage(QWidget* parent) : QWidget(parent) {
  editor_ = new QPlainTextEdit;
  editor_->setObjectName(QStringLiteral("filterText"));
  editor_->setLineWrapMode(QPlainTextEdit::NoWrap);
  editor_->setTabChangesFocus(true);

  auto* description = new QLabel(QStringLiteral(
      "[ﾒｰﾙｱﾄﾞﾚｽ]\n受信ユーザー\n[default]\n上のｱﾄﾞﾚｽに該当しないﾒｰﾙの受信ﾕｰｻﾞ名"));
  description->setWordWrap(true);
  auto* sample_box = new QGroupBox(QStringLiteral("Sample"));
  auto* sample_layout = new QVBoxLayout(sample_box);
  sample_layout->addWidget(new QLabel(
      QStringLiteral("[info@example.com]\nuser1\nuser2\n[default]\npostmaster")));

  auto* frame = new QGroupBox(QStringLiteral("フィルタ"));
  auto* grid = new QGridLayout(frame);
  grid->addWidget(editor_, 0, 0, 3, 1);
  grid->addWidget(description, 0, 1);
  grid->addWidget(sample_box, 1, 1);
  grid->setRowStretch(2, 1);
  grid->setColumnStretch(0, 1);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(frame);
}

void FilterPage::LoadFilterText() {
  QFile file(QString::fromStdString(ProgramFolder::FilePath(kFilterFileName)));
  const std::string content = file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : "";
  loaded_ = content.substr(0, content.find('\0'));
  if (loaded_.find('\n') != std::string::npos && loaded_.find("\r\n") == std::string::npos) {
    line_end_ = "\n";
  }
  editor_->setPlainText(ForEditor(loaded_));
  shown_ = EditorText();
}

QString FilterPage::EditorText() const {
  // The raw text keeps non-breaking spaces; blocks are split by U+2029.
  return editor_->document()->toRawText().replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
}

bool FilterPage::SaveFilterText() {
  std::string text = loaded_;
  const QString edited = EditorText();
  if (edited != shown_) {
    text = edited.toStdString();
    text = ReplaceAll(text.substr(0, text.find('\0')), "\n", line_end_);
  }
  if (WriteFileAtomically(ProgramFolder::FilePath(kFilterFileName), text, 0644)) return true;
  ShowMessage(this, QMessageBox::Critical, QStringLiteral("フィルタの保存に失敗しました！"));
  return false;
}

}  // namespace tarnel
