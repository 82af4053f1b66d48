// tarnelconf [--dir DIR]: edits tarnel.ini, userlist.txt and filter.txt of
// the program folder, or of DIR. --help and --version work without a
// display; without one the dialog says so in one line instead of aborting.
#include <QApplication>
#include <QCommandLineParser>
#include <QStringList>
#include <cstdio>
#include <cstdlib>

#include "main_dialog.h"
#include "program_folder.h"
#include "translations.h"
#include "version.h"

namespace {

// True when Qt has a platform to show windows on: one chosen by
// QT_QPA_PLATFORM (such as offscreen), an X server or a Wayland compositor.
bool HasDisplay() {
  for (const char* variable : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(variable);
    if (value && *value) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char* argv[]) {
  QCoreApplication::setApplicationName(QStringLiteral("tarnelconf"));
  QCoreApplication::setApplicationVersion(QString::fromLatin1(tarnel::kVersion.data()));
  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);

  QCommandLineParser parser;
  parser.setApplicationDescription(
      QStringLiteral("Edits the settings, users and filter of Tarnel in a dialog.\n"
                     "Without a display, use tarnelctl(8)."));
  const QCommandLineOption help = parser.addHelpOption();
  const QCommandLineOption version = parser.addVersionOption();
  const QCommandLineOption dir(QStringLiteral("dir"),
                               QStringLiteral("The program folder (default: the program's own)."),
                               QStringLiteral("DIR"));
  parser.addOption(dir);
  if (!parser.parse(arguments)) {
    std::fprintf(stderr, "tarnelconf: %s\nTry 'tarnelconf --help'.\n",
                 qPrintable(parser.errorText()));
    return EXIT_FAILURE;
  }
  if (!parser.positionalArguments().isEmpty()) {
    std::fputs("tarnelconf: takes no arguments besides --dir DIR\n", stderr);
    return EXIT_FAILURE;
  }
  if (parser.isSet(help)) {
    // Without an application object Qt cannot know the program's name.
    std::fputs(qPrintable(parser.helpText().replace(QStringLiteral("<executable_name>"),
                                                    QStringLiteral("tarnelconf"))),
               stdout);
    return EXIT_SUCCESS;
  }
  if (parser.isSet(version)) {
    std::printf("tarnelconf %s\n", tarnel::kVersion.data());
    return EXIT_SUCCESS;
  }
  if (!HasDisplay()) {
    std::fputs("tarnelconf: no display (neither DISPLAY nor WAYLAND_DISPLAY is set); "
               "use tarnelctl without a display\n",
               stderr);
    return EXIT_FAILURE;
  }
  if (parser.isSet(dir)) tarnel::ProgramFolder::Override(parser.value(dir).toStdString());

  QApplication app(argc, argv);
  tarnel::Translations translations(app, QLocale());
  tarnel::MainDialog dialog;
  dialog.exec();
  return EXIT_SUCCESS;
}
