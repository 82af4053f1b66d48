// The tool's message boxes: always titled "Message".
#pragma once

#include <QMessageBox>
#include <QString>

namespace tarnel {

inline constexpr char kMessageTitle[] = "Message";

// Shows a modal message box owned by `owner` and returns the button pressed.
// `default_button` is the one Enter presses (NoButton: Qt's choice).
QMessageBox::StandardButton ShowMessage(
    QWidget* owner, QMessageBox::Icon icon, const QString& text,
    QMessageBox::StandardButtons buttons = QMessageBox::Ok,
    QMessageBox::StandardButton default_button = QMessageBox::NoButton);

}  // namespace tarnel
