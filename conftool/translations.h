// The dialog's languages: its own texts are Japanese, with an English
// translation chosen for English locales (Japanese stays the default, also
// under the C locale); Qt's own texts (standard buttons) follow the locale.
#pragma once

#include <QLocale>
#include <QTranslator>

class QCoreApplication;

namespace tarnel {

// Installs the translators for `locale` into `app` for its lifetime.
class Translations {
 public:
  Translations(QCoreApplication& app, const QLocale& locale);
  ~Translations();
  Translations(const Translations&) = delete;
  Translations& operator=(const Translations&) = delete;

 private:
  QCoreApplication& app_;
  QTranslator qt_texts_;
  QTranslator own_texts_;
};

}  // namespace tarnel
