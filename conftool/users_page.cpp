#include "users_page.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "add_user_dialog.h"
#include "message_box.h"

namespace tarnel {

UsersPage::UsersPage(UserTable& table, QWidget* parent) : QWidget(parent), table_(table) {
  list_ = new QListWidget;
  list_->setObjectName(QStringLiteral("userList"));
  auto* add = new QPushButton(tr("追加"));
  add->setObjectName(QStringLiteral("addButton"));
  auto* remove = new QPushButton(tr("削除"));
  remove->setObjectName(QStringLiteral("deleteButton"));
  auto* reset = new QPushButton(tr("パスワードのリセット"));
  reset->setObjectName(QStringLiteral("resetButton"));

  auto* frame = new QGroupBox(tr("ユーザ"));
  auto* grid = new QGridLayout(frame);
  grid->addWidget(new QLabel(tr("ユーザ一覧")), 0, 0, 1, 2);
  grid->addWidget(list_, 1, 0, 1, 2);
  grid->addWidget(add, 2, 0);
  grid->addWidget(remove, 2, 1);
  grid->addWidget(reset, 1, 2, Qt::AlignTop);
  grid->setColumnStretch(3, 1);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(frame);

  connect(add, &QPushButton::clicked, this, &UsersPage::AddUser);
  connect(remove, &QPushButton::clicked, this, &UsersPage::DeleteUser);
  connect(reset, &QPushButton::clicked, this, &UsersPage::ResetPassword);
}

void UsersPage::FillUserList(int row) {
  list_->clear();
  for (const UserEntry& entry : table_.Entries()) {
    list_->addItem(QString::fromStdString(entry.name));
  }
  list_->setCurrentRow(list_->count() == 0 ? -1 : std::clamp(row, 0, list_->count() - 1));
}

void UsersPage::AddUser() {
  AddUserDialog dialog(table_, std::nullopt, this);
  dialog.exec();
  const std::optional<std::size_t> changed = dialog.ChangedEntry();
  FillUserList(changed ? static_cast<int>(*changed) : list_->currentRow());
}

void UsersPage::DeleteUser() {
  const int row = list_->currentRow();
  if (row < 0) return;
  const QString name = QString::fromStdString(table_.Entries()[static_cast<std::size_t>(row)].name);
  if (ShowMessage(this, QMessageBox::Information, tr("%1を削除します。").arg(name),
                  QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes) {
    return;
  }
  table_.Remove(static_cast<std::size_t>(row));
  FillUserList(row);
}

void UsersPage::ResetPassword() {
  const int row = list_->currentRow();
  if (row < 0) return;
  AddUserDialog(table_, static_cast<std::size_t>(row), this).exec();
  FillUserList(row);
}

}  // namespace tarnel
