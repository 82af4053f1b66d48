#include "message_box.h"

namespace tarnel {

QMessageBox::StandardButton ShowMessage(QWidget* owner, QMessageBox::Icon icon,
                                        const QString& text,
                                        QMessageBox::StandardButtons buttons) {
  QMessageBox box(icon, QString::fromLatin1(kMessageTitle), text, buttons, owner);
  return static_cast<QMessageBox::StandardButton>(box.exec());
}

}  // namespace tarnel
