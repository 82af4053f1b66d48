#include "main_dialog.h"

#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>
#include <cerrno>
#include <cstring>

#include "directories_page.h"
#include "filter_page.h"
#include "message_box.h"
#include "program_folder.h"
#include "settings_file.h"
#include "tool_settings.h"
#include "users_page.h"

namespace tarnel {
namespace {

QString Text(const std::string& text) { return QString::fromStdString(text); }

// A busy cursor while a save runs, restored on every way out.
class BusyCursor {
 public:
  BusyCursor() { QGuiApplication::setOverrideCursor(Qt::WaitCursor); }
  ~BusyCursor() { QGuiApplication::restoreOverrideCursor(); }
  BusyCursor(const BusyCursor&) = delete;
  BusyCursor& operator=(const BusyCursor&) = delete;
};

}  // namespace

MainDialog::MainDialog(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("TarnelConf"));

  QStringList problems;
  settings_file_ = Load(kSettingsFileName, problems);
  users_file_ = Load(kUserListFileName, problems);
  filter_file_ = Load(kFilterFileName, problems);
  users_.Parse(users_file_.snapshot.content);

  load_problems_ = new QLabel(problems.join(QLatin1Char('\n')));
  load_problems_->setObjectName(QStringLiteral("loadProblems"));
  load_problems_->setStyleSheet(QStringLiteral("color: #b00020"));
  load_problems_->setWordWrap(true);
  load_problems_->setVisible(!problems.isEmpty());

  directories_ = new DirectoriesPage;
  users_page_ = new UsersPage(users_);
  filter_ = new FilterPage(users_);
  filter_->ShowFilterText(filter_file_.snapshot.content);
  tabs_ = new QTabWidget;
  tabs_->setObjectName(QStringLiteral("tabs"));
  tabs_->addTab(directories_, tr("ディレクトリ"));
  tabs_->addTab(users_page_, tr("ユーザ"));
  tabs_->addTab(filter_, tr("フィルタ"));
  directories_->setEnabled(settings_file_.readable);
  users_page_->setEnabled(users_file_.readable);
  filter_->setEnabled(filter_file_.readable);

  directories_->ShowSettings(
      ParseSettings(settings_file_.snapshot.content, ProgramFolder::GetFolder()));
  users_page_->FillUserList();
  tabs_->setCurrentIndex(0);

  auto* hint = new QLabel(tr("変更を反映するためにはサービスを\n再起動してください"));
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  QPushButton* ok = buttons->button(QDialogButtonBox::Ok);
  ok->setObjectName(QStringLiteral("okButton"));
  ok->setText(tr("OK"));
  ok->setDefault(true);
  QPushButton* cancel = buttons->button(QDialogButtonBox::Cancel);
  cancel->setObjectName(QStringLiteral("cancelButton"));
  cancel->setText(tr("ｷｬﾝｾﾙ"));
  connect(buttons, &QDialogButtonBox::accepted, this, &MainDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &MainDialog::reject);

  auto* bottom = new QHBoxLayout;
  bottom->addWidget(hint);
  bottom->addStretch();
  bottom->addWidget(buttons);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(load_problems_);
  layout->addWidget(tabs_);
  layout->addLayout(bottom);
}

MainDialog::LoadedFile MainDialog::Load(std::string_view name, QStringList& problems) {
  LoadedFile file;
  file.path = ProgramFolder::FilePath(name);
  std::string problem;
  file.readable = ReadSnapshot(file.path, file.snapshot, problem) == ReadOutcome::Read;
  if (!file.readable) {
    problems << tr("%1 を読み込めません（%2）。このファイルは保存しません。")
                    .arg(Text(file.path), Text(problem));
  }
  return file;
}

bool MainDialog::FoldersReady() {
  if (!settings_file_.readable) return true;
  const std::vector<FolderProblem> problems = CheckFolderSettings(directories_->TakeFields());
  QStringList creatable;
  for (const FolderProblem& problem : problems) {
    if (problem.state == FolderState::Creatable && problem.key != kKeyLogFile) {
      creatable << Text(problem.path);
      continue;
    }
    tabs_->setCurrentWidget(directories_);
    ShowMessage(this, QMessageBox::Warning,
                QStringLiteral("%1: %2").arg(QString::fromLatin1(problem.key.data()),
                                              Text(DescribeFolderState(problem.state,
                                                                       problem.path))));
    return false;
  }
  if (creatable.isEmpty()) return true;
  if (ShowMessage(this, QMessageBox::Question,
                  tr("次のフォルダがありません。作成しますか？\n%1")
                      .arg(creatable.join(QLatin1Char('\n'))),
                  QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Yes) != QMessageBox::Yes) {
    return false;
  }
  for (const QString& folder : creatable) {
    if (!CreateFolder(folder.toStdString())) {
      ShowMessage(this, QMessageBox::Critical,
                  tr("%1 を作成できません（%2）。").arg(folder, Text(std::strerror(errno))));
      return false;
    }
  }
  return true;
}

bool MainDialog::FilterReady() {
  if (!filter_file_.readable || !filter_->Edited()) return true;
  if (!HasErrors(filter_->CheckNow())) return true;
  tabs_->setCurrentWidget(filter_);
  ShowMessage(this, QMessageBox::Warning,
              tr("フィルタにエラーがあります。チェック結果を見て直してください。"));
  return false;
}

bool MainDialog::Save(LoadedFile& file, const std::string& content, mode_t mode) {
  std::string problem;
  switch (SaveOver(file.path, file.snapshot, content, mode, problem)) {
    case SaveOutcome::Written:
    case SaveOutcome::Unchanged:
      return true;
    case SaveOutcome::Conflict:
      ShowMessage(this, QMessageBox::Critical,
                  tr("%1 は読み込んだ後に他で変更されました。上書きしません。\n"
                     "編集内容はそのままです。キャンセルして開き直してください。")
                      .arg(Text(file.path)));
      return false;
    case SaveOutcome::Failed:
      break;
  }
  ShowMessage(this, QMessageBox::Critical,
              tr("%1 を保存できません（%2）。編集内容はそのままです。")
                  .arg(Text(file.path), Text(problem)));
  return false;
}

void MainDialog::accept() {
  if (!FoldersReady() || !FilterReady()) return;
  const BusyCursor busy;
  std::string problem;
  const std::optional<FolderLock> lock = FolderLock::Take(ProgramFolder::GetFolder(), problem);
  if (!lock) {
    ShowMessage(this, QMessageBox::Critical,
                tr("プログラムフォルダをロックできません: %1").arg(Text(problem)));
    return;
  }
  if (settings_file_.readable &&
      !Save(settings_file_,
            SettingsText(settings_file_.snapshot.content, directories_->TakeFields()),
            kSettingsFileMode)) {
    return;
  }
  if (users_file_.readable && users_.Changed() &&
      !Save(users_file_, users_.Text(), kUserListFileMode)) {
    return;
  }
  if (filter_file_.readable && filter_->Edited() &&
      !Save(filter_file_, filter_->TextToSave(), kFilterFileMode)) {
    return;
  }
  QDialog::accept();
}

}  // namespace tarnel
