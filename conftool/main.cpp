// tarnelconf [--dir DIR]: edits tarnel.ini, userlist.txt and filter.txt of
// the program folder, or of DIR.
#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <cstdio>

#include "main_dialog.h"
#include "program_folder.h"

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);

  const QStringList arguments = app.arguments();
  for (qsizetype i = 1; i < arguments.size(); ++i) {
    if (arguments[i] == QStringLiteral("--dir") && i + 1 < arguments.size()) {
      tarnel::ProgramFolder::Override(arguments[++i].toStdString());
    } else if (arguments[i].startsWith(QStringLiteral("--dir="))) {
      tarnel::ProgramFolder::Override(arguments[i].mid(6).toStdString());
    } else {
      std::fputs("usage: tarnelconf [--dir DIR]\n", stderr);
      return 2;
    }
  }

  // Qt's own texts (the message boxes' buttons) in the user's language.
  QTranslator qt_texts;
  if (qt_texts.load(QLocale(), QStringLiteral("qtbase"), QStringLiteral("_"),
                    QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    app.installTranslator(&qt_texts);
  }

  tarnel::MainDialog dialog;
  dialog.exec();
  return 0;
}
