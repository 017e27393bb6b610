/*
 * Builds and runs a modal QMessageBox captioned with the application name, and returns the button
 * chosen. ShowMessageBox passes an empty reason on, so both functions build the box in one place.
 */
#include "app/message_box.h"

#include <QCoreApplication>

namespace veltr {

QMessageBox::StandardButton ShowMessageBox(QWidget* parent, const QString& text,
                                           QMessageBox::Icon icon,
                                           QMessageBox::StandardButtons buttons,
                                           QMessageBox::StandardButton defaultButton) {
  return ShowMessageBoxWithReason(parent, text, QString(), icon, buttons, defaultButton);
}

QMessageBox::StandardButton ShowMessageBoxWithReason(QWidget* parent, const QString& text,
                                                     const QString& reason, QMessageBox::Icon icon,
                                                     QMessageBox::StandardButtons buttons,
                                                     QMessageBox::StandardButton defaultButton) {
  QMessageBox box(icon, QCoreApplication::applicationName(), text, buttons, parent);
  // NoButton leaves the choice of default button to QMessageBox itself.
  if (defaultButton != QMessageBox::NoButton) {
    box.setDefaultButton(defaultButton);
  }
  if (!reason.isEmpty()) {
    box.setInformativeText(reason);
  }
  // With standard buttons, the int that exec returns is the clicked StandardButton, hence the
  // cast.
  return static_cast<QMessageBox::StandardButton>(box.exec());
}

}  // namespace veltr
