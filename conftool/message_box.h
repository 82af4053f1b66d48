// The tool's message boxes: always titled "Message".
#pragma once

#include <QMessageBox>
#include <QString>

namespace tarnel {

inline constexpr char kMessageTitle[] = "Message";

// Shows a modal message box owned by `owner` and returns the button pressed.
QMessageBox::StandardButton ShowMessage(QWidget* owner, QMessageBox::Icon icon,
                                        const QString& text,
                                        QMessageBox::StandardButtons buttons = QMessageBox::Ok);

}  // namespace tarnel
