// The tool's window: the directories, users and filter tabs, OK and Cancel.
// Everything is edited in memory. OK checks the folders and the filter, then
// under the program folder's lock writes tarnel.ini, userlist.txt and
// filter.txt, each only when its content changed and only when nobody
// changed it on disk since the dialog read it; any failure leaves the
// dialog open with every edit. Cancel closes and writes nothing. A file that
// exists but cannot be read is named at the top and never written.
#pragma once

#include <QDialog>
#include <optional>
#include <string>

#include "guarded_file.h"
#include "user_list.h"

class QLabel;
class QTabWidget;

namespace tarnel {

class DirectoriesPage;
class FilterPage;
class UsersPage;

class MainDialog : public QDialog {
  Q_OBJECT

 public:
  explicit MainDialog(QWidget* parent = nullptr);

  void accept() override;

 private:
  // One of the three files as the dialog read it.
  struct LoadedFile {
    std::string path;
    FileSnapshot snapshot;
    bool readable = true;
  };

  LoadedFile Load(std::string_view name, QStringList& problems);
  bool FoldersReady();
  bool FilterReady();
  // Writes `content` over `file` when it changed; false (after a message
  // naming the file and the reason) when it could not.
  bool Save(LoadedFile& file, const std::string& content, mode_t mode);

  LoadedFile settings_file_;
  LoadedFile users_file_;
  LoadedFile filter_file_;
  UserTable users_;
  QLabel* load_problems_;
  QTabWidget* tabs_;
  DirectoriesPage* directories_;
  UsersPage* users_page_;
  FilterPage* filter_;
};

}  // namespace tarnel
