// Adds a user, or sets a new password for one ("reset" mode, where the name
// cannot be edited), after the tool's checks: a password is given, the name
// is usable, and an existing name is overwritten only when the
// administrator agrees. Keyboard path: Name, Tab, Password, Enter.
#pragma once

#include <QDialog>
#include <cstddef>
#include <optional>
#include <string>

#include "user_list.h"

class QLineEdit;

namespace tarnel {

class AddUserDialog : public QDialog {
  Q_OBJECT

 public:
  // `reset_entry` names the entry whose password is reset; nullopt adds.
  AddUserDialog(UserTable& table, std::optional<std::size_t> reset_entry,
                QWidget* parent = nullptr);

  // The entry added or changed once the dialog was accepted.
  std::optional<std::size_t> ChangedEntry() const { return changed_; }

 private:
  void TakeUser();
  void Information(const QString& text);

  UserTable& table_;
  std::optional<std::size_t> reset_entry_;
  std::optional<std::size_t> changed_;
  QLineEdit* name_;
  QLineEdit* password_;
};

}  // namespace tarnel
