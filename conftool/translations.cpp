#include "translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>

namespace tarnel {

Translations::Translations(QCoreApplication& app, const QLocale& locale) : app_(app) {
  if (qt_texts_.load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                     QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    app_.installTranslator(&qt_texts_);
  }
  if (locale.language() == QLocale::English &&
      own_texts_.load(QStringLiteral(":/i18n/tarnelconf_en.qm"))) {
    app_.installTranslator(&own_texts_);
  }
}

Translations::~Translations() {
  app_.removeTranslator(&own_texts_);
  app_.removeTranslator(&qt_texts_);
}

}  // namespace tarnel
