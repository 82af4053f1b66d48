// The tool's window: the directories, users and filter tabs, OK and Cancel.
// Everything is edited in memory; OK writes tarnel.ini, userlist.txt and
// filter.txt in that order and closes, Cancel closes and writes nothing.
#pragma once

#include <QDialog>

#include "guarded_file.h"
#include "user_list.h"

class QTabWidget;

namespace tarnel {

class DirectoriesPage;
class FilterPage;
class UsersPage;

class MainDialog : public QDialog {
  Q_OBJECT

 public:
  explicit MainDialog(QWidget* parent = nullptr);

  // OK: every save runs whatever an earlier one gave; each failed file shows
  // its own message. The dialog always closes.
  void accept() override;

 private:
  UserTable users_;
  FileSnapshot users_file_;
  bool users_readable_ = true;
  QTabWidget* tabs_;
  DirectoriesPage* directories_;
  UsersPage* users_page_;
  FilterPage* filter_;
};

}  // namespace tarnel
