// The second tab: the user list with Add, Delete and Reset password. Every
// change goes to the UserTable in memory; the main dialog's OK writes it.
#pragma once

#include <QWidget>

#include "user_list.h"

class QListWidget;

namespace tarnel {

class UsersPage : public QWidget {
  Q_OBJECT

 public:
  UsersPage(UserTable& table, QWidget* parent = nullptr);

  // Lists the table's names in table order and selects row `row` (clamped
  // to the list; -1 when it is empty).
  void FillUserList(int row = 0);

 private:
  void AddUser();
  void DeleteUser();
  void ResetPassword();

  UserTable& table_;
  QListWidget* list_;
};

}  // namespace tarnel
