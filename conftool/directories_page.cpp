#include "directories_page.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "settings_file.h"

namespace tarnel {
namespace {

std::string FieldText(const QLineEdit* field) {
  return CutAtCharacter(field->text().toStdString(), kMaxPathLength);
}

QLineEdit* AddRow(QGridLayout* grid, int row, const QString& label, const QString& name,
                  QPushButton*& browse) {
  auto* field = new QLineEdit;
  field->setObjectName(name);
  browse = new QPushButton(QStringLiteral("...."));
  browse->setObjectName(name + QStringLiteral("Browse"));
  browse->setFixedWidth(browse->fontMetrics().horizontalAdvance(QStringLiteral("....")) + 16);
  grid->addWidget(new QLabel(label), row, 0);
  grid->addWidget(field, row, 1);
  grid->addWidget(browse, row, 2);
  return field;
}

}  // namespace

std::string WithoutTrailingSeparator(std::string path) {
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::optional<std::string> BrowseFolder(QWidget* owner, const QString& title,
                                        const std::string& initial) {
  const QString chosen = QFileDialog::getExistingDirectory(
      owner, title, QString::fromStdString(initial), QFileDialog::ShowDirsOnly);
  if (chosen.isEmpty()) return std::nullopt;
  return WithoutTrailingSeparator(chosen.toStdString());
}

std::optional<std::string> ChooseLogFile(QWidget* owner, const std::string& current,
                                         const QString& title) {
  const QString log_filter = QStringLiteral("log (*.log)");
  QString selected = log_filter;
  const QString chosen = QFileDialog::getSaveFileName(
      owner, title, QString::fromStdString(current),
      log_filter + QStringLiteral(";;") +
          QCoreApplication::translate("tarnel::DirectoriesPage", "全てのﾌｧｲﾙ (*.*)"), &selected);
  if (chosen.isEmpty()) return std::nullopt;
  return chosen.toStdString();
}

DirectoriesPage::DirectoriesPage(QWidget* parent) : QWidget(parent) {
  auto* folders = new QGroupBox(tr("ディレクトリ"));
  auto* grid = new QGridLayout(folders);
  QPushButton* browse_drop;
  QPushButton* browse_mailbox;
  QPushButton* browse_backup;
  // On screen: Drop, MailBox, Backup in the frame, the log file below it.
  drop_ = AddRow(grid, 0, tr("ﾒｰﾙがDropされるﾌｫﾙﾀﾞ"), QStringLiteral("drop"),
                 browse_drop);
  mailbox_ = AddRow(grid, 1, tr("ﾒｰﾙを振り分けるﾌｫﾙﾀﾞ"),
                    QStringLiteral("mailBox"), browse_mailbox);
  backup_ = AddRow(grid, 2, tr("ﾒｰﾙﾊﾞｯｸｱｯﾌﾟ用ﾌｫﾙﾀﾞ"), QStringLiteral("backup"),
                   browse_backup);

  auto* log_row = new QGridLayout;
  QPushButton* choose_log;
  logfile_ = AddRow(log_row, 0, QStringLiteral("LogFile"), QStringLiteral("logFile"), choose_log);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(folders);
  layout->addLayout(log_row);
  layout->addStretch();

  connect(browse_mailbox, &QPushButton::clicked, this, [this] { BrowseInto(mailbox_); });
  connect(browse_drop, &QPushButton::clicked, this, [this] { BrowseInto(drop_); });
  connect(browse_backup, &QPushButton::clicked, this, [this] { BrowseInto(backup_); });
  connect(choose_log, &QPushButton::clicked, this, [this] { ChooseLogFileInto(logfile_); });
}

void DirectoriesPage::ShowSettings(const ToolSettings& settings) {
  mailbox_->setText(QString::fromStdString(settings.mailbox));
  drop_->setText(QString::fromStdString(settings.drop));
  backup_->setText(QString::fromStdString(settings.backup));
  logfile_->setText(QString::fromStdString(settings.logfile));
}

ToolSettings DirectoriesPage::TakeFields() const {
  return {FieldText(mailbox_), FieldText(drop_), FieldText(backup_), FieldText(logfile_)};
}

void DirectoriesPage::BrowseInto(QLineEdit* field) {
  const std::optional<std::string> chosen =
      BrowseFolder(this, QStringLiteral("SelectDir"), FieldText(field));
  if (chosen) field->setText(QString::fromStdString(*chosen));
}

void DirectoriesPage::ChooseLogFileInto(QLineEdit* field) {
  const std::string current = FieldText(field);
  const std::optional<std::string> chosen =
      ChooseLogFile(this, current, QStringLiteral("LogFile"));
  field->setText(QString::fromStdString(chosen.value_or(current)));
}

}  // namespace tarnel
