#include "add_user_dialog.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <string>

#include "message_box.h"
#include "settings_file.h"
#include "user_name.h"

namespace tarnel {
namespace {

void Information(QWidget* owner, const QString& text) {
  ShowMessage(owner, QMessageBox::Information, text);
}

}  // namespace

AddUserDialog::AddUserDialog(UserTable& table, std::optional<std::size_t> reset_entry,
                             QWidget* parent)
    : QDialog(parent), table_(table) {
  setWindowTitle(QStringLiteral("ユーザーの追加"));
  name_ = new QLineEdit;
  name_->setObjectName(QStringLiteral("userName"));
  password_ = new QLineEdit;
  password_->setObjectName(QStringLiteral("password"));
  password_->setEchoMode(QLineEdit::Password);
  auto* ok = new QPushButton(QStringLiteral("OK"));
  ok->setObjectName(QStringLiteral("okButton"));
  ok->setDefault(true);
  auto* cancel = new QPushButton(QStringLiteral("ｷｬﾝｾﾙ"));
  cancel->setObjectName(QStringLiteral("cancelButton"));

  auto* grid = new QGridLayout(this);
  grid->addWidget(new QLabel(QStringLiteral("ユーザ名")), 0, 0);
  grid->addWidget(name_, 0, 1);
  grid->addWidget(ok, 0, 2);
  grid->addWidget(new QLabel(QStringLiteral("パスワード")), 1, 0);
  grid->addWidget(password_, 1, 1);
  grid->addWidget(cancel, 1, 2);

  connect(ok, &QPushButton::clicked, this, &AddUserDialog::TakeUser);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

  if (reset_entry && *reset_entry < table_.Count()) {
    setWindowTitle(QStringLiteral("パスワードの再設定"));
    name_->setText(QString::fromStdString(table_.Entries()[*reset_entry].name));
    password_->setFocus();
  } else {
    name_->setFocus();
  }
}

void AddUserDialog::TakeUser() {
  const std::string name = name_->text().toStdString();
  const std::string password = password_->text().toStdString();
  if (password.empty()) {
    Information(this, QStringLiteral("パスワードを入力してください。"));
    return;
  }
  if (!IsStorablePassword(password)) {
    Information(this, QStringLiteral("パスワードが長すぎます。"));
    return;
  }
  if (!IsValidUserName(name)) {
    Information(this, QStringLiteral("その名前は使用できません。"));
    return;
  }
  if (const std::optional<std::size_t> existing = table_.Find(name)) {
    const QString question =
        QStringLiteral("ユーザ：%1 は既に存在します。\nパスワードを上書きしてもよろしいですか？")
            .arg(QString::fromStdString(name));
    switch (ShowMessage(this, QMessageBox::Information, question,
                        QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel)) {
      case QMessageBox::Yes:
        table_.SetPassword(*existing, password);
        accept();
        return;
      case QMessageBox::No:
        reject();
        return;
      default:
        return;  // stay open with both fields as typed
    }
  }
  if (!table_.Append(name, password)) {
    Information(this, QStringLiteral("これ以上ユーザーを追加できません。"));
    return;
  }
  accept();
}

}  // namespace tarnel
