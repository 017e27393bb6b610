/*
 * Qt event-loop helpers for tests. WaitUntil polls a predicate while processing events.
 * ModalAnswerer runs a 20 ms timer whose Poll picks up each newly shown modal widget and records
 * its class, plus the details of a message box. Poll then hands the widget to the next queued
 * answer, or rejects it when none is left. Answers must be queued with Then or ThenBox before the
 * code that opens the modal runs, because the timer fires inside that modal's own event loop.
 */
#include "gui_helpers.h"

#include <QAbstractButton>
#include <QPushButton>
#include <QThread>

namespace veltr_app_test {

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    // pred is asked once more after the deadline, so a condition that came true during the last
    // sleep still counts.
    if (std::chrono::steady_clock::now() > end) {
      return pred();
    }
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  return true;
}

ModalAnswerer::ModalAnswerer() {
  QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
  timer_.start(20);
}

ModalAnswerer::~ModalAnswerer() {
  timer_.stop();
}

void ModalAnswerer::ThenBox(QMessageBox::StandardButton button) {
  Then([button](QWidget* widget) {
    auto* box = qobject_cast<QMessageBox*>(widget);
    if (box != nullptr && box->button(button) != nullptr) {
      box->button(button)->click();
    } else if (auto* dialog = qobject_cast<QDialog*>(widget)) {
      dialog->reject();
    }
  });
}

void ModalAnswerer::Poll() {
  QWidget* modal = QApplication::activeModalWidget();
  // last_ is a QPointer, so a destroyed modal reads as null and is not confused with a new one; a
  // modal that stays open is recorded and answered only once.
  if (modal == nullptr || modal == last_ || !modal->isVisible()) {
    return;
  }
  last_ = modal;
  classes_.push_back(modal->metaObject()->className());
  if (auto* box = qobject_cast<QMessageBox*>(modal)) {
    SeenBox seen;
    seen.caption = box->windowTitle().toStdString();
    seen.text = box->text().toStdString();
    seen.informative = box->informativeText().toStdString();
    seen.icon = box->icon();
    seen.buttons = box->standardButtons();
    // defaultButton() gives a push button; standardButton maps it back to its StandardButton, or
    // NoButton when there is none.
    seen.defaultButton = box->standardButton(box->defaultButton());
    boxes_.push_back(seen);
  }
  if (answers_.empty()) {
    // Nobody expected it: closed, so that the test goes on and fails on what it checks.
    ++unexpected_;
    if (auto* dialog = qobject_cast<QDialog*>(modal)) {
      dialog->reject();
    }
    return;
  }
  // The answer leaves the queue before it runs, so a modal opened by the answer itself gets the
  // following answer.
  Answer answer = std::move(answers_.front());
  answers_.pop_front();
  answer(modal);
}

}  // namespace veltr_app_test
