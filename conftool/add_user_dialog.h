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
