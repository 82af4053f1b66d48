// The configuration tool driven through its real widgets on the offscreen
// platform, with real files in a temporary program folder. Message boxes and
// modal dialogs are answered by a ModalScript while the code under test waits
// in their event loops.
#include <sys/stat.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QtTest>
#include <functional>
#include <memory>

#include "add_user_dialog.h"
#include "directories_page.h"
#include "main_dialog.h"
#include "password_scramble.h"
#include "program_folder.h"
#include "translations.h"
#include "test_support.h"
#include "user_list.h"

namespace tarnel {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::TempFolder;
using test::WriteFile;

// Clicks later, so that a click that opens a modal loop does not run inside
// the script's own timer.
void ClickLater(QAbstractButton* button) {
  QTimer::singleShot(0, button, [button] { button->click(); });
}

// A step acts on the active modal widget and returns true, or returns false
// when that widget is not the one it waits for.
using Step = std::function<bool(QWidget*)>;

// Plays its steps on modal widgets as they open. After twenty seconds it closes
// whatever is left open, so a wrong expectation fails instead of hanging.
class ModalScript {
 public:
  explicit ModalScript(std::vector<Step> steps) : steps_(std::move(steps)) {
    timer_.setInterval(10);
    QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
    timer_.start();
    deadline_.start();
  }
  bool Finished() const { return next_ == steps_.size(); }

 private:
  void Poll() {
    QWidget* modal = QApplication::activeModalWidget();
    if (deadline_.elapsed() > 20000) {
      if (modal) modal->close();
      return;
    }
    if (!modal || modal == last_ || Finished()) return;
    if (steps_[next_](modal)) {
      last_ = modal;
      ++next_;
    }
  }

  std::vector<Step> steps_;
  std::size_t next_ = 0;
  QPointer<QWidget> last_;
  QTimer timer_;
  QElapsedTimer deadline_;
};

struct Box {
  QString title;
  QString text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QMessageBox::StandardButton default_button = QMessageBox::NoButton;
};

// Answers the next message box with `answer`, noting what it showed.
Step AnswerBox(QMessageBox::StandardButton answer, Box* seen = nullptr) {
  return [answer, seen](QWidget* modal) {
    auto* box = qobject_cast<QMessageBox*>(modal);
    if (!box) return false;
    if (seen) {
      *seen = {box->windowTitle(), box->text(), box->icon(),
               box->standardButton(box->defaultButton())};
    }
    ClickLater(box->button(answer));
    return true;
  };
}

// Fills the add-user dialog and presses its OK (or its Cancel).
Step FillUser(const QString& name, const QString& password, bool press_ok = true) {
  return [=](QWidget* modal) {
    auto* dialog = qobject_cast<AddUserDialog*>(modal);
    if (!dialog) return false;
    dialog->findChild<QLineEdit*>("userName")->setText(name);
    dialog->findChild<QLineEdit*>("password")->setText(password);
    ClickLater(dialog->findChild<QPushButton*>(press_ok ? "okButton" : "cancelButton"));
    return true;
  };
}

Step CancelUserDialog() {
  return [](QWidget* modal) {
    auto* dialog = qobject_cast<AddUserDialog*>(modal);
    if (!dialog) return false;
    ClickLater(dialog->findChild<QPushButton*>("cancelButton"));
    return true;
  };
}

std::string StoredLine(const std::string& name, const std::string& password) {
  return name + ":" + ScramblePassword(password) + "\r\n";
}

std::vector<std::string> Names(const UserTable& table) {
  std::vector<std::string> names;
  for (const UserEntry& entry : table.Entries()) names.push_back(entry.name);
  return names;
}

QStringList ListedNames(QListWidget* list) {
  QStringList names;
  for (int row = 0; row < list->count(); ++row) names << list->item(row)->text();
  return names;
}

}  // namespace

class ConfToolTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<TempFolder> folder_;
  std::unique_ptr<MainDialog> dialog_;

  std::string Path(const std::string& name) const { return *folder_ / name; }

  MainDialog& OpenDialog() {
    dialog_ = std::make_unique<MainDialog>();
    dialog_->show();
    return *dialog_;
  }
  template <class T>
  T* Find(const char* name) {
    T* child = dialog_->findChild<T*>(name);
    if (!child) qFatal("no widget %s", name);
    return child;
  }
  void Press(const char* button) { Find<QPushButton>(button)->click(); }
  void PressOk() { Press("okButton"); }
  QListWidget* UserList() { return Find<QListWidget>("userList"); }

  UserTable SavedUsers() {
    UserTable table;
    table.Parse(ReadFile(Path("userlist.txt")));
    return table;
  }

 private slots:
  void init() {
    folder_ = std::make_unique<TempFolder>();
    ProgramFolder::Override(folder_->path().string());
    // The default folders exist, so OK asks nothing about them.
    for (const char* name : {"MailBox", "Drop", "Backup"}) fs::create_directory(Path(name));
  }
  void cleanup() {
    dialog_.reset();
    folder_.reset();
  }

  void defaultsWithoutSettingsFile() {
    OpenDialog();
    const std::string base = ProgramFolder::GetFolder();
    const ToolSettings shown = Find<DirectoriesPage>(nullptr)->TakeFields();
    QCOMPARE(shown.mailbox, base + "MailBox");
    QCOMPARE(shown.drop, base + "Drop");
    QCOMPARE(shown.backup, base + "Backup");
    QCOMPARE(shown.logfile, base + "pop.log");
    QCOMPARE(UserList()->count(), 0);

    PressOk();
    QVERIFY(!dialog_->isVisible());
    QCOMPARE(ReadFile(Path("tarnel.ini")),
             "[TARNEL]\r\nMailBox=" + base + "MailBox\r\nDrop=" + base + "Drop\r\n"
             "Backup=" + base + "Backup\r\nLogFile=" + base + "pop.log\r\n");
    QVERIFY(!fs::exists(Path("pop.log")));
    // Nothing was edited there: no users list or filter appears.
    QVERIFY(!fs::exists(Path("userlist.txt")));
    QVERIFY(!fs::exists(Path("filter.txt")));
  }

  void missingFoldersAreOfferedForCreation() {
    for (const char* name : {"MailBox", "Drop", "Backup"}) fs::remove(Path(name));
    WriteFile(Path("tarnel.ini"), "[TARNEL]\r\nBackup=" + Path("no/such/Backup") + "\r\n");
    OpenDialog();
    Box seen;
    {
      ModalScript script({AnswerBox(QMessageBox::Ok, &seen)});
      PressOk();
      QVERIFY(script.Finished());
    }
    QCOMPARE(seen.text, QString::fromStdString("Backup: " + Path("no/such/Backup") +
                                               " does not exist, and its parent folder is "
                                               "missing or not writable"));
    QVERIFY(dialog_->isVisible());
    Find<QLineEdit>("backup")->setText("relative/Backup");
    {
      ModalScript script({AnswerBox(QMessageBox::Ok, &seen)});
      PressOk();
      QVERIFY(script.Finished());
    }
    QVERIFY(seen.text.contains("no absolute path"));
    Find<QLineEdit>("backup")->setText(QString::fromStdString(Path("Backup")));
    {
      ModalScript script({AnswerBox(QMessageBox::Cancel, &seen)});
      PressOk();
      QVERIFY(script.Finished());
    }
    QCOMPARE(seen.text, QString::fromStdString("次のフォルダがありません。作成しますか？\n" +
                                               Path("MailBox") + "\n" + Path("Drop") + "\n" +
                                               Path("Backup")));
    QCOMPARE(seen.default_button, QMessageBox::Yes);
    QVERIFY(dialog_->isVisible());
    QVERIFY(!fs::exists(Path("MailBox")));
    {
      ModalScript script({AnswerBox(QMessageBox::Yes)});
      PressOk();
      QVERIFY(script.Finished());
    }
    QVERIFY(!dialog_->isVisible());
    for (const char* name : {"MailBox", "Drop", "Backup"}) QVERIFY(fs::is_directory(Path(name)));
  }

  void okWithoutChangesKeepsTheUsersAndFilterAsTheyAre() {
    WriteFile(Path("tarnel.ini"),
              "; kept\r\n[other]\r\nx=1\r\n[TARNEL]\r\nMailBox=" + Path("mail") +
                  "\r\nBackup=\r\n");  // Backup present but empty
    const std::string users = StoredLine("alice", "secret") + StoredLine("Bob", "pa:ss");
    WriteFile(Path("userlist.txt"), users);
    const std::string filter = "[a@example.com]\r\nalice\r\n[default]\r\nBob\r\n";
    WriteFile(Path("filter.txt"), filter);

    OpenDialog();
    QCOMPARE(Find<DirectoriesPage>(nullptr)->TakeFields().backup, std::string());
    QCOMPARE(ListedNames(UserList()), (QStringList{"alice", "Bob"}));
    QCOMPARE(UserList()->currentRow(), 0);
    ModalScript create({AnswerBox(QMessageBox::Yes)});  // the folder "mail"
    PressOk();
    QVERIFY(create.Finished());

    const std::string ini = ReadFile(Path("tarnel.ini"));
    QVERIFY(ini.find("; kept\r\n[other]\r\nx=1\r\n") == 0);
    QVERIFY(ini.find("MailBox=" + Path("mail") + "\r\n") != std::string::npos);
    QVERIFY(ini.find("Backup=\r\n") != std::string::npos);
    QVERIFY(ini.find("Drop=" + ProgramFolder::GetFolder() + "Drop\r\n") != std::string::npos);
    QVERIFY(ini.find("LogFile=" + ProgramFolder::GetFolder() + "pop.log\r\n") != std::string::npos);
    QVERIFY(fs::is_directory(Path("mail")));

    // No fresh scrambling when nothing changed: the file stays byte for byte.
    QCOMPARE(ReadFile(Path("userlist.txt")), users);
    QCOMPARE(ReadFile(Path("filter.txt")), filter);

    // A second OK with nothing changed rewrites nothing at all.
    const auto written = fs::last_write_time(Path("tarnel.ini"));
    const auto users_inode = fs::status(Path("userlist.txt")).permissions();
    OpenDialog();
    PressOk();
    QVERIFY(!dialog_->isVisible());
    QCOMPARE(fs::last_write_time(Path("tarnel.ini")), written);
    QCOMPARE(fs::status(Path("userlist.txt")).permissions(), users_inode);
  }

  void cancelWritesNothing_data() {
    QTest::addColumn<int>("way");
    QTest::newRow("cancel button") << 0;
    QTest::newRow("escape") << 1;
    QTest::newRow("close box") << 2;
  }
  void cancelWritesNothing() {
    QFETCH(int, way);
    const std::string users = StoredLine("alice", "a") + StoredLine("bob", "b");
    WriteFile(Path("userlist.txt"), users);
    WriteFile(Path("filter.txt"), "[x@example.com]\r\nalice\r\n");
    OpenDialog();

    Find<QLineEdit>("mailBox")->setText(QString::fromStdString(Path("other")));
    Find<QPlainTextEdit>("filterText")->appendPlainText("edited");
    ModalScript script({AnswerBox(QMessageBox::Yes), FillUser("carol", "c")});
    Press("deleteButton");
    Press("addButton");
    QVERIFY(script.Finished());
    QCOMPARE(ListedNames(UserList()), (QStringList{"bob", "carol"}));

    if (way == 0) Press("cancelButton");
    if (way == 1) QTest::keyClick(dialog_.get(), Qt::Key_Escape);
    if (way == 2) dialog_->close();
    QVERIFY(!dialog_->isVisible());
    QCOMPARE(dialog_->result(), int(QDialog::Rejected));
    QCOMPARE(ReadFile(Path("userlist.txt")), users);
    QCOMPARE(ReadFile(Path("filter.txt")), std::string("[x@example.com]\r\nalice\r\n"));
    QVERIFY(!fs::exists(Path("tarnel.ini")));
    QVERIFY(!fs::exists(Path("other")));
  }

  void onlySelectedPageVisible() {
    OpenDialog();
    auto* tabs = Find<QTabWidget>("tabs");
    QCOMPARE(tabs->count(), 3);
    QCOMPARE(tabs->tabText(0), QString("ディレクトリ"));
    QCOMPARE(tabs->tabText(1), QString("ユーザ"));
    QCOMPARE(tabs->tabText(2), QString("フィルタ"));
    QCOMPARE(Find<QPushButton>("cancelButton")->text(), QString("ｷｬﾝｾﾙ"));
    QCOMPARE(dialog_->windowTitle(), QString("TarnelConf"));
    for (const int selected : {0, 2, 1, 1, 0, 2, 0}) {
      if (selected != tabs->currentIndex()) tabs->setCurrentIndex(selected);
      for (int page = 0; page < tabs->count(); ++page) {
        QCOMPARE(tabs->widget(page)->isVisible(), page == selected);
      }
    }
  }

  void addUserChecks_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("message");  // empty: accepted
    const QString no_password = "パスワードを入力してください。";
    const QString refused = "その名前は使用できません。";
    QTest::newRow("nothing typed") << "" << "" << no_password;
    QTest::newRow("no password") << "carol" << "" << no_password;
    QTest::newRow("empty name") << "" << "x" << refused;
    QTest::newRow("BadMail") << "BadMail" << "x" << refused;
    QTest::newRow("bAdMaIL") << "bAdMaIL" << "x" << refused;
    QTest::newRow("colon") << "a:b" << "x" << refused;
    QTest::newRow("slash") << "a/b" << "x" << refused;
    QTest::newRow("backslash") << "a\\b" << "x" << refused;
    QTest::newRow("dot dot") << ".." << "x" << refused;
    QTest::newRow("BadMailX") << "BadMailX" << "x" << "";
    QTest::newRow("other case of alice") << "Alice" << "x" << "";
    QTest::newRow("japanese") << "ユーザ" << "パス" << "";
  }
  void addUserChecks() {
    QFETCH(QString, name);
    QFETCH(QString, password);
    QFETCH(QString, message);
    WriteFile(Path("userlist.txt"), StoredLine("alice", "a"));
    OpenDialog();

    Box seen;
    std::vector<Step> steps = {FillUser(name, password)};
    if (!message.isEmpty()) {
      // The dialog stays open after the message; then it is cancelled.
      steps.push_back(AnswerBox(QMessageBox::Ok, &seen));
      steps.push_back(CancelUserDialog());
    }
    ModalScript script(std::move(steps));
    Press("addButton");
    QVERIFY(script.Finished());
    QCOMPARE(seen.text, message);
    if (!message.isEmpty()) {
      QCOMPARE(seen.title, QString("Message"));
      QCOMPARE(seen.icon, QMessageBox::Information);
      QCOMPARE(ListedNames(UserList()), QStringList{"alice"});
      return;
    }
    QCOMPARE(ListedNames(UserList()), (QStringList{"alice", name}));
    QCOMPARE(UserList()->currentRow(), 1);  // the new user is selected
    PressOk();
    // The service finds both users in the file the tool wrote.
    std::string found;
    QVERIFY(FindUserPassword(Path("userlist.txt"), name.toStdString(), found) == UserLookup::Found);
    QCOMPARE(found, password.toStdString());
    QVERIFY(FindUserPassword(Path("userlist.txt"), "alice", found) == UserLookup::Found);
    QCOMPARE(found, std::string("a"));
  }

  void overwriteQuestion_data() {
    QTest::addColumn<int>("answer");
    QTest::addColumn<QString>("password");  // alice's password afterwards
    QTest::newRow("yes") << int(QMessageBox::Yes) << "new";
    QTest::newRow("no") << int(QMessageBox::No) << "old";
    QTest::newRow("cancel") << int(QMessageBox::Cancel) << "old";
  }
  void overwriteQuestion() {
    QFETCH(int, answer);
    QFETCH(QString, password);
    WriteFile(Path("userlist.txt"), StoredLine("bob", "b") + StoredLine("alice", "old"));
    OpenDialog();

    Box seen;
    QString left_in_name;
    std::vector<Step> steps = {FillUser("alice", "new"),
                               AnswerBox(QMessageBox::StandardButton(answer), &seen)};
    if (answer == QMessageBox::Cancel) {
      steps.push_back([&](QWidget* modal) {  // still open, fields as typed
        auto* dialog = qobject_cast<AddUserDialog*>(modal);
        if (!dialog) return false;
        left_in_name = dialog->findChild<QLineEdit*>("userName")->text() + "/" +
                       dialog->findChild<QLineEdit*>("password")->text();
        ClickLater(dialog->findChild<QPushButton*>("cancelButton"));
        return true;
      });
    }
    ModalScript script(std::move(steps));
    Press("addButton");
    QVERIFY(script.Finished());
    QCOMPARE(seen.text, QString("ユーザ：alice は既に存在します。\n"
                                "パスワードを上書きしてもよろしいですか？"));
    QCOMPARE(seen.default_button, QMessageBox::No);
    if (answer == QMessageBox::Cancel) QCOMPARE(left_in_name, QString("alice/new"));
    PressOk();
    const UserTable saved = SavedUsers();
    QCOMPARE(Names(saved), (std::vector<std::string>{"bob", "alice"}));
    QCOMPARE(saved.Entries()[1].password, password.toStdString());
  }

  void resetPasswordKeepsPosition() {
    WriteFile(Path("userlist.txt"),
              StoredLine("a", "1") + StoredLine("b", "2") + StoredLine("c", "3"));
    OpenDialog();
    UserList()->setCurrentRow(1);

    QString title, name_shown, password_shown;
    bool password_focused = false;
    bool password_masked = false;
    bool name_read_only = false;
    ModalScript script({[&](QWidget* modal) {
                          auto* dialog = qobject_cast<AddUserDialog*>(modal);
                          if (!dialog) return false;
                          title = dialog->windowTitle();
                          auto* password = dialog->findChild<QLineEdit*>("password");
                          name_shown = dialog->findChild<QLineEdit*>("userName")->text();
                          password_shown = password->text();
                          password_focused = dialog->focusWidget() == password;
                          password_masked = password->echoMode() == QLineEdit::Password;
                          name_read_only = dialog->findChild<QLineEdit*>("userName")->isReadOnly();
                          password->setText("two");
                          ClickLater(dialog->findChild<QPushButton*>("okButton"));
                          return true;
                        }});
    Press("resetButton");
    QVERIFY(script.Finished());
    QCOMPARE(title, QString("パスワードの再設定"));
    QCOMPARE(name_shown, QString("b"));
    QCOMPARE(password_shown, QString());  // a stored password is never shown
    QVERIFY(password_focused);
    QVERIFY(password_masked);
    QVERIFY(name_read_only);
    QCOMPARE(UserList()->currentRow(), 1);  // a plain reset asks nothing and keeps the row

    PressOk();
    const UserTable saved = SavedUsers();
    QCOMPARE(Names(saved), (std::vector<std::string>{"a", "b", "c"}));
    QCOMPARE(saved.Entries()[1].password, std::string("two"));
    QCOMPARE(saved.Entries()[0].password, std::string("1"));
  }

  void deleteUsers() {
    WriteFile(Path("userlist.txt"),
              StoredLine("a", "1") + StoredLine("b", "2") + StoredLine("c", "3"));
    OpenDialog();

    UserList()->setCurrentRow(1);
    Box seen;
    {
      ModalScript script({AnswerBox(QMessageBox::No, &seen)});
      Press("deleteButton");
      QVERIFY(script.Finished());
    }
    QCOMPARE(seen.text, QString("bを削除します。"));
    QCOMPARE(seen.default_button, QMessageBox::No);
    QCOMPARE(ListedNames(UserList()), (QStringList{"a", "b", "c"}));
    {
      ModalScript script({AnswerBox(QMessageBox::Yes)});
      Press("deleteButton");
      QVERIFY(script.Finished());
    }
    QCOMPARE(ListedNames(UserList()), (QStringList{"a", "c"}));
    QCOMPARE(UserList()->currentRow(), 1);  // the row that took b's place
    for (int left = 1; left >= 0; --left) {
      ModalScript script({AnswerBox(QMessageBox::Yes)});
      Press("deleteButton");
      QVERIFY(script.Finished());
      QCOMPARE(UserList()->count(), left);
    }
    QCOMPARE(UserList()->currentRow(), -1);
    // With an empty list Delete and Reset open nothing (a box would hang here).
    Press("deleteButton");
    Press("resetButton");
    PressOk();
    QCOMPARE(ReadFile(Path("userlist.txt")), std::string());
  }

  void fullTableRefusesAdd() {
    std::string lines;
    for (int i = 0; i < 1000; ++i) lines += StoredLine("u" + std::to_string(i), "p");
    WriteFile(Path("userlist.txt"), lines);
    OpenDialog();
    Box seen;
    ModalScript script({FillUser("new", "p"), AnswerBox(QMessageBox::Ok, &seen),
                        FillUser("u5", "q"), AnswerBox(QMessageBox::Yes)});
    Press("addButton");
    QVERIFY(script.Finished());
    QCOMPARE(seen.title, QString("Message"));
    QCOMPARE(seen.text, QString("これ以上ユーザーを追加できません。"));
    QCOMPARE(UserList()->count(), 1000);  // overwriting still works
  }

  void unreadableFileIsNamedAndNeverWritten() {
    // A folder in the file's place cannot be read, even by root.
    fs::create_directory(Path("userlist.txt"));
    WriteFile(Path("filter.txt"), "[default]\r\nalice\r\n");
    OpenDialog();
    auto* problems = Find<QLabel>("loadProblems");
    QVERIFY(problems->isVisible());
    QVERIFY(problems->text().contains(QString::fromStdString(Path("userlist.txt"))));
    QVERIFY(problems->text().contains("Is a directory"));
    QVERIFY(!UserList()->isEnabled());
    Find<QLineEdit>("logFile")->setText(QString::fromStdString(Path("other.log")));
    PressOk();
    QVERIFY(!dialog_->isVisible());
    QVERIFY(fs::is_directory(Path("userlist.txt")));
    QVERIFY(ReadFile(Path("tarnel.ini")).find("LogFile=" + Path("other.log")) != std::string::npos);
  }

  void failedWriteKeepsTheDialogOpenWithItsEdits() {
    WriteFile(Path("userlist.txt"), StoredLine("alice", "a"));
    OpenDialog();
    Find<QPlainTextEdit>("filterText")->setPlainText("[default]\nalice");
    fs::create_directory(Path("filter.txt"));  // the write cannot replace a folder
    Box seen;
    ModalScript script({AnswerBox(QMessageBox::Ok, &seen)});
    PressOk();
    QVERIFY(script.Finished());
    QCOMPARE(seen.title, QString("Message"));
    QCOMPARE(seen.icon, QMessageBox::Critical);
    QVERIFY(seen.text.startsWith(QString::fromStdString(Path("filter.txt"))));
    QVERIFY(seen.text.contains("Is a directory"));
    QVERIFY(dialog_->isVisible());
    QCOMPARE(Find<QPlainTextEdit>("filterText")->toPlainText(), QString("[default]\nalice"));
    fs::remove(Path("filter.txt"));
    PressOk();  // the folder gone, the same edits save
    QVERIFY(!dialog_->isVisible());
    QCOMPARE(ReadFile(Path("filter.txt")), std::string("[default]\r\nalice"));
  }

  void lockThatCannotBeTakenKeepsTheDialogOpen() {
    // A lock file pointing into a missing folder cannot be made, even by root.
    fs::create_symlink(Path("missing/lock"), Path(".tarnel.lock"));
    OpenDialog();
    Find<QLineEdit>("logFile")->setText(QString::fromStdString(Path("other.log")));
    Box seen;
    ModalScript script({AnswerBox(QMessageBox::Ok, &seen)});
    PressOk();
    QVERIFY(script.Finished());
    QVERIFY(seen.text.contains(QString::fromStdString(Path(".tarnel.lock"))));
    QVERIFY(seen.text.contains("No such file or directory"));
    QVERIFY(dialog_->isVisible());
    QVERIFY(!fs::exists(Path("tarnel.ini")));
    QCOMPARE(Find<QLineEdit>("logFile")->text(), QString::fromStdString(Path("other.log")));
  }

  void concurrentChangeIsNeverOverwritten_data() {
    QTest::addColumn<bool>("second_dialog");
    QTest::newRow("a script wrote the file") << false;
    QTest::newRow("another dialog saved first") << true;
  }
  void concurrentChangeIsNeverOverwritten() {
    QFETCH(bool, second_dialog);
    const std::string base = ProgramFolder::GetFolder();
    WriteFile(Path("tarnel.ini"), "[TARNEL]\r\nMailBox=" + base + "MailBox\r\nDrop=" + base +
                                      "Drop\r\nBackup=" + base + "Backup\r\nLogFile=" + base +
                                      "pop.log\r\n");
    WriteFile(Path("userlist.txt"), StoredLine("alice", "a"));
    OpenDialog();
    {
      ModalScript script({FillUser("bob", "b")});
      Press("addButton");
      QVERIFY(script.Finished());
    }
    std::string other_save;
    if (second_dialog) {
      MainDialog other;
      other.show();
      ModalScript script({FillUser("carol", "c")});
      other.findChild<QPushButton*>("addButton")->click();
      QVERIFY(script.Finished());
      other.findChild<QPushButton*>("okButton")->click();
      QVERIFY(!other.isVisible());
    } else {
      WriteFile(Path("userlist.txt"), StoredLine("alice", "a") + StoredLine("carol", "c"));
    }
    other_save = ReadFile(Path("userlist.txt"));
    Box seen;
    ModalScript script({AnswerBox(QMessageBox::Ok, &seen)});
    PressOk();
    QVERIFY(script.Finished());
    QVERIFY(seen.text.contains(QString::fromStdString(Path("userlist.txt"))));
    QVERIFY(seen.text.contains("上書きしません"));
    QVERIFY(dialog_->isVisible());
    QCOMPARE(ListedNames(UserList()), (QStringList{"alice", "bob"}));  // edits kept
    QCOMPARE(ReadFile(Path("userlist.txt")), other_save);               // carol kept
    QCOMPARE(Names(SavedUsers()), (std::vector<std::string>{"alice", "carol"}));
  }

  void keyboardPathAddsAUser() {
    OpenDialog();
    bool typed = false;
    ModalScript script({[&](QWidget* modal) {
      auto* dialog = qobject_cast<AddUserDialog*>(modal);
      if (!dialog) return false;
      QTimer::singleShot(0, dialog, [dialog, &typed] {
        QTest::keyClicks(dialog->focusWidget(), "dave");
        QTest::keyClick(dialog->focusWidget(), Qt::Key_Tab);
        QTest::keyClicks(dialog->focusWidget(), "secret");
        QTest::keyClick(dialog->focusWidget(), Qt::Key_Return);
        typed = true;
      });
      return true;
    }});
    Press("addButton");
    QVERIFY(script.Finished());
    QVERIFY(typed);
    QCOMPARE(ListedNames(UserList()), QStringList{"dave"});
    PressOk();
    std::string password;
    QVERIFY(FindUserPassword(Path("userlist.txt"), "dave", password) == UserLookup::Found);
    QCOMPARE(password, std::string("secret"));
  }

  void filterPageChecksAndRoutes() {
    WriteFile(Path("userlist.txt"), StoredLine("alice", "a") + StoredLine("bob", "b"));
    WriteFile(Path("filter.txt"), "[a@example.com]\r\nalice\r\nbob\r\n[default]\r\nalice\r\n");
    OpenDialog();
    auto* findings = Find<QListWidget>("filterFindings");
    QCOMPARE(findings->count(), 0);
    auto* address = Find<QLineEdit>("routeAddress");
    address->setText("a@example.com");
    QCOMPARE(Find<QLabel>("routeResult")->text(), QString("alice, bob"));
    address->setText("other@example.com");
    QCOMPARE(Find<QLabel>("routeResult")->text(), QString("alice"));

    auto* editor = Find<QPlainTextEdit>("filterText");
    editor->setPlainText("[a@example.com]\ncarol\n[default]\nalice\n[a@example.com]\nbob");
    QTRY_COMPARE(findings->count(), 2);  // after the typing pause
    QVERIFY(findings->item(0)->text().startsWith("2行目: エラー: user 'carol'"));
    QVERIFY(findings->item(1)->text().startsWith("5行目: 警告: duplicate section"));
    address->setText("a@example.com");
    QCOMPARE(Find<QLabel>("routeResult")->text(), QString("carol"));

    Box seen;
    ModalScript script({AnswerBox(QMessageBox::Ok, &seen)});
    PressOk();  // an error blocks OK
    QVERIFY(script.Finished());
    QCOMPARE(seen.text, QString("フィルタにエラーがあります。チェック結果を見て直してください。"));
    QVERIFY(dialog_->isVisible());
    QCOMPARE(Find<QTabWidget>("tabs")->currentIndex(), 2);
    editor->setPlainText("[a@example.com]\nbob\n[default]\nalice\n[a@example.com]\nbob");
    PressOk();  // warnings do not
    QVERIFY(!dialog_->isVisible());
    QCOMPARE(ReadFile(Path("filter.txt")),
             std::string("[a@example.com]\r\nbob\r\n[default]\r\nalice\r\n[a@example.com]\r\nbob"));
  }

  void englishForEnglishLocalesJapaneseOtherwise() {
    {
      Translations english(*QCoreApplication::instance(), QLocale(QLocale::English));
      OpenDialog();
      auto* tabs = Find<QTabWidget>("tabs");
      QCOMPARE(tabs->tabText(0), QString("Folders"));
      QCOMPARE(tabs->tabText(1), QString("Users"));
      QCOMPARE(Find<QPushButton>("cancelButton")->text(), QString("Cancel"));
    }
    for (const QLocale& locale : {QLocale::c(), QLocale(QLocale::Japanese)}) {
      Translations other(*QCoreApplication::instance(), locale);
      OpenDialog();
      QCOMPARE(Find<QTabWidget>("tabs")->tabText(1), QString("ユーザ"));
    }
  }

  void filterTextSavedByteForByte_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QByteArray>("saved");
    QTest::newRow("CR LF") << QByteArray("[a@example.com]\r\nalice\r\n\r\n[default]\r\nbob")
                           << QByteArray("[a@example.com]\r\nalice\r\n\r\n[default]\r\nbob");
    QTest::newRow("LF and a stray CR")
        << QByteArray("[a@example.com]\nal\rice\n") << QByteArray("[a@example.com]\nal\rice\n");
    QTest::newRow("UTF-8 and non-breaking space")
        << QByteArray("[ユーザ@example.com]\r\nx\xc2\xa0y\r\n")
        << QByteArray("[ユーザ@example.com]\r\nx\xc2\xa0y\r\n");
    QTest::newRow("empty") << QByteArray() << QByteArray();
    QTest::newRow("zero byte") << QByteArray("[default]\r\nbob\0hidden\r\n", 23)
                               << QByteArray("[default]\r\nbob\0hidden\r\n", 23);
  }
  void filterTextSavedByteForByte() {
    QFETCH(QByteArray, file);
    QFETCH(QByteArray, saved);
    WriteFile(Path("filter.txt"), file.toStdString());
    OpenDialog();
    PressOk();
    QCOMPARE(QByteArray::fromStdString(ReadFile(Path("filter.txt"))), saved);
  }

  void enterInFilterMakesNewLine() {
    WriteFile(Path("userlist.txt"), StoredLine("bob", "b") + StoredLine("carol", "c"));
    WriteFile(Path("filter.txt"), "[default]\r\nbob");
    OpenDialog();
    Find<QTabWidget>("tabs")->setCurrentIndex(2);
    auto* editor = Find<QPlainTextEdit>("filterText");
    editor->setFocus();
    editor->moveCursor(QTextCursor::End);
    QTest::keyClick(editor, Qt::Key_Return);
    QTest::keyClicks(editor, "carol");
    QTest::keyClick(editor, Qt::Key_Return);
    QVERIFY(dialog_->isVisible());  // Enter did not press OK
    PressOk();
    QCOMPARE(ReadFile(Path("filter.txt")), std::string("[default]\r\nbob\r\ncarol\r\n"));
  }

  void browseButtons() {
    fs::create_directory(Path("start"));
    fs::create_directory(Path("chosen"));
    OpenDialog();
    auto* mailbox = Find<QLineEdit>("mailBox");
    mailbox->setText(QString::fromStdString(Path("start")));

    QString opened_on;
    ModalScript cancel({[&](QWidget* modal) {
      auto* browser = qobject_cast<QFileDialog*>(modal);
      if (!browser) return false;
      opened_on = browser->directory().absolutePath();
      QTimer::singleShot(0, browser, &QDialog::reject);
      return true;
    }});
    Press("mailBoxBrowse");
    QVERIFY(cancel.Finished());
    QCOMPARE(opened_on, QString::fromStdString(Path("start")));
    QCOMPARE(mailbox->text(), QString::fromStdString(Path("start")));

    QString title;
    ModalScript choose({[&](QWidget* modal) {
      auto* browser = qobject_cast<QFileDialog*>(modal);
      if (!browser) return false;
      title = browser->windowTitle();
      browser->setDirectory(QString::fromStdString(Path("chosen")));
      QTimer::singleShot(0, browser, &QDialog::accept);
      return true;
    }});
    Press("mailBoxBrowse");
    QVERIFY(choose.Finished());
    QCOMPARE(title, QString("SelectDir"));
    QCOMPARE(mailbox->text(), QString::fromStdString(Path("chosen")));

    auto* logfile = Find<QLineEdit>("logFile");
    logfile->setText("typed.log");
    QStringList filters;
    ModalScript log({[&](QWidget* modal) {
      auto* chooser = qobject_cast<QFileDialog*>(modal);
      if (!chooser) return false;
      filters = chooser->nameFilters();
      QTimer::singleShot(0, chooser, &QDialog::reject);
      return true;
    }});
    Press("logFileBrowse");
    QVERIFY(log.Finished());
    QCOMPARE(filters, (QStringList{"log (*.log)", "全てのﾌｧｲﾙ (*.*)"}));
    QCOMPARE(logfile->text(), QString("typed.log"));

    for (const auto& [path, expected] : std::vector<std::pair<std::string, std::string>>{
             {"/", "/"}, {"/srv/mail/", "/srv/mail"}, {"/srv/mail", "/srv/mail"}, {"", ""}}) {
      QCOMPARE(WithoutTrailingSeparator(path), expected);
    }
  }
};

}  // namespace tarnel

QTEST_MAIN(tarnel::ConfToolTest)
#include "conftool_test.moc"
