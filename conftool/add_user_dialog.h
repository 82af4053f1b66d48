// Adds a user, or sets a new password for one ("reset" mode), after the
// tool's checks: a password is given, the name is usable, and an existing
// name is overwritten only when the administrator agrees.
#pragma once

#include <QDialog>
#include <cstddef>
#include <optional>
#include <string_view>

#include "user_list.h"

class QLineEdit;

namespace tarnel {

// False for names the service could not use as typed: empty, "BadMail" in
// any case (the folder of unsortable mail), "." or "..", or holding ":",
// "/", "\", CR, LF or a zero byte (they do not come back the same from
// userlist.txt, or would make the name a path).
bool IsUsableUserName(std::string_view name);

class AddUserDialog : public QDialog {
  Q_OBJECT

 public:
  // `reset_entry` names the entry whose password is reset; nullopt adds.
  AddUserDialog(UserTable& table, std::optional<std::size_t> reset_entry,
                QWidget* parent = nullptr);

 private:
  void TakeUser();

  UserTable& table_;
  QLineEdit* name_;
  QLineEdit* password_;
};

}  // namespace tarnel
