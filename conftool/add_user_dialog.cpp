#include "add_user_dialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <string>

#include "message_box.h"
#include "user_name.h"

namespace tarnel {

AddUserDialog::AddUserDialog(UserTable& table, std::optional<std::size_t> reset_entry,
                             QWidget* parent)
    : QDialog(parent), table_(table) {
  if (reset_entry && *reset_entry < table_.Count()) reset_entry_ = reset_entry;
  setWindowTitle(reset_entry_ ? tr("パスワードの再設定") : tr("ユーザーの追加"));
  name_ = new QLineEdit;
  name_->setObjectName(QStringLiteral("userName"));
  password_ = new QLineEdit;
  password_->setObjectName(QStringLiteral("password"));
  password_->setEchoMode(QLineEdit::Password);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  QPushButton* ok = buttons->button(QDialogButtonBox::Ok);
  ok->setObjectName(QStringLiteral("okButton"));
  ok->setText(tr("OK"));
  ok->setDefault(true);
  QPushButton* cancel = buttons->button(QDialogButtonBox::Cancel);
  cancel->setObjectName(QStringLiteral("cancelButton"));
  cancel->setText(tr("ｷｬﾝｾﾙ"));

  auto* form = new QFormLayout;
  form->addRow(tr("ユーザ名"), name_);
  form->addRow(tr("パスワード"), password_);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(buttons);
  setTabOrder(name_, password_);
  setTabOrder(password_, ok);
  setTabOrder(ok, cancel);

  connect(buttons, &QDialogButtonBox::accepted, this, &AddUserDialog::TakeUser);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

  if (reset_entry_) {
    name_->setText(QString::fromStdString(table_.Entries()[*reset_entry_].name));
    name_->setReadOnly(true);
    name_->setFocusPolicy(Qt::NoFocus);
    password_->setFocus();
  } else {
    name_->setFocus();
  }
}

void AddUserDialog::Information(const QString& text) {
  ShowMessage(this, QMessageBox::Information, text);
}

void AddUserDialog::TakeUser() {
  const std::string name = name_->text().toStdString();
  const std::string password = password_->text().toStdString();
  if (password.empty()) {
    Information(tr("パスワードを入力してください。"));
    return;
  }
  if (!IsStorablePassword(password)) {
    Information(tr("パスワードは%1バイトまでです。").arg(kMaxPasswordLength));
    return;
  }
  if (reset_entry_) {
    table_.SetPassword(*reset_entry_, password);
    changed_ = reset_entry_;
    accept();
    return;
  }
  if (!IsValidUserName(name)) {
    Information(tr("その名前は使用できません。"));
    return;
  }
  if (const std::optional<std::size_t> existing = table_.Find(name)) {
    const QString question =
        tr("ユーザ：%1 は既に存在します。\nパスワードを上書きしてもよろしいですか？")
            .arg(QString::fromStdString(name));
    switch (ShowMessage(this, QMessageBox::Information, question,
                        QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel,
                        QMessageBox::No)) {
      case QMessageBox::Yes:
        table_.SetPassword(*existing, password);
        changed_ = existing;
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
    Information(tr("これ以上ユーザーを追加できません。"));
    return;
  }
  changed_ = table_.Count() - 1;
  accept();
}

}  // namespace tarnel
