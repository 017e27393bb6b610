#include "app/job_ui.h"

#include <QMainWindow>
#include <QStatusBar>
#include <QString>

#include <utility>

#include "app/message_box.h"
#include "engine/upgrade_engine.h"

namespace veltr {
namespace {

QMessageBox::Icon BoxIcon(MessageIcon icon) {
  switch (icon) {
    case MessageIcon::Information:
      return QMessageBox::Information;
    case MessageIcon::Question:
      return QMessageBox::Question;
    case MessageIcon::Exclamation:
      return QMessageBox::Warning;
    case MessageIcon::Stop:
      return QMessageBox::Critical;
    case MessageIcon::None:
      break;
  }
  return QMessageBox::NoIcon;
}

}  // namespace

bool CVeltrJobUi::Confirm(const std::string& question) {
  const QString reason = QString::fromStdString(std::exchange(pendingDetail_, {}));
  // Yes is the default button, as the platform's question boxes always had it.
  return ShowMessageBoxWithReason(parent_, QString::fromStdString(question), reason,
                                  QMessageBox::Question, QMessageBox::Yes | QMessageBox::No,
                                  QMessageBox::Yes) == QMessageBox::Yes;
}

void CVeltrJobUi::ShowMessage(const std::string& text, MessageIcon icon) {
  std::string reason = std::exchange(pendingDetail_, {});
  const bool firmwareWritten = std::exchange(firmwareWritten_, false);
  // A job's failure message carries why the job failed beneath it ("pk1a1211.sop: no such file
  // in /home/tech/fw"), when the job knows more than its result code.
  if (engine_ != nullptr && reason.empty() && icon == MessageIcon::Stop) {
    const JobOutcome& outcome = engine_->LastOutcome();
    const std::optional<ResultCode> work = outcome.WorkResult();
    if (work && !outcome.Succeeded() && text == FailureText(outcome.kind, *work)) {
      reason = outcome.detail;
      // A device that did not leave upgrade mode waits there: what brings it out.
      if (outcome.kind == DeviceBoot) {
        reason =
            StillInUpgradeModeAdvice(firmwareWritten) + (reason.empty() ? "" : "\n\n") + reason;
      }
    }
  }
  ShowMessageBoxWithReason(parent_, QString::fromStdString(text), QString::fromStdString(reason),
                           BoxIcon(icon));
}

std::string StillInUpgradeModeAdvice(bool firmwareWritten) {
  return std::string(firmwareWritten
                         ? "The firmware is written, but the device did not leave upgrade mode."
                         : "The device did not leave upgrade mode.") +
         " Connect it again on the same port and press F2 twice (the search, then leaving "
         "upgrade mode) to start it, or switch the device off and on.";
}

QString HeldPortText(const DeviceRefusal& refusal) {
  // Another run of this suite is named as such; anything else that holds the device (a terminal
  // program, a lock file this user cannot read) in the lock's own words.
  if (refusal.runHolder <= 0) {
    return QString::fromStdString(refusal.message) + QLatin1Char('.');
  }
  return QStringLiteral(
             "%1 is in use by another Veltrano upgrade (process %2). Wait until it has "
             "finished.")
      .arg(QString::fromStdString(refusal.device))
      .arg(static_cast<qint64>(refusal.runHolder));
}

void CVeltrJobUi::ShowDetail(const std::string& detail) {
  if (auto* window = qobject_cast<QMainWindow*>(parent_.data())) {
    window->statusBar()->showMessage(QString::fromStdString(detail));
  }
  pendingDetail_ = detail;
}

}  // namespace veltr
