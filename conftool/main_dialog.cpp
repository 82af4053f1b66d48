#include "main_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include "directories_page.h"
#include "filter_page.h"
#include "message_box.h"
#include "program_folder.h"
#include "tool_settings.h"
#include "users_page.h"

namespace tarnel {

MainDialog::MainDialog(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("TarnelConf"));

  const ToolSettings settings = ReadSettings();
  std::string problem;
  users_readable_ = ReadSnapshot(ProgramFolder::FilePath(kUserListFileName), users_file_,
                                 problem) == ReadOutcome::Read;
  users_.Parse(users_file_.content);

  directories_ = new DirectoriesPage;
  users_page_ = new UsersPage(users_);
  filter_ = new FilterPage;
  filter_->LoadFilterText();
  tabs_ = new QTabWidget;
  tabs_->setObjectName(QStringLiteral("tabs"));
  tabs_->addTab(directories_, QStringLiteral("ディレクトリ"));
  tabs_->addTab(users_page_, QStringLiteral("ユーザ"));
  tabs_->addTab(filter_, QStringLiteral("フィルタ"));

  directories_->ShowSettings(settings);
  users_page_->FillUserList();
  tabs_->setCurrentIndex(0);

  auto* hint = new QLabel(QStringLiteral("変更を反映するためにはサービスを\n再起動してください"));
  auto* ok = new QPushButton(QStringLiteral("OK"));
  ok->setObjectName(QStringLiteral("okButton"));
  ok->setDefault(true);
  auto* cancel = new QPushButton(QStringLiteral("ｷｬﾝｾﾙ"));
  cancel->setObjectName(QStringLiteral("cancelButton"));
  connect(ok, &QPushButton::clicked, this, &MainDialog::accept);
  connect(cancel, &QPushButton::clicked, this, &MainDialog::reject);

  auto* bottom = new QHBoxLayout;
  bottom->addWidget(hint);
  bottom->addStretch();
  bottom->addWidget(ok);
  bottom->addWidget(cancel);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(tabs_);
  layout->addLayout(bottom);
}

void MainDialog::accept() {
  WriteSettings(directories_->TakeFields());
  std::string problem;
  if (users_readable_ && users_.Changed() &&
      SaveOver(ProgramFolder::FilePath(kUserListFileName), users_file_, users_.Text(), 0600,
               problem) != SaveOutcome::Written) {
    ShowMessage(this, QMessageBox::Critical,
                QStringLiteral("ユーザーリストの保存に失敗しました！"));
  }
  filter_->SaveFilterText();
  QDialog::accept();
}

}  // namespace tarnel
