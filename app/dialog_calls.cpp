// Where the application and the jobs open the dialogs and read and write the settings store.

#include <QString>

#include "app/dlg_found_devices.h"
#include "app/dlg_settings.h"
#include "app/dlg_small.h"
#include "app/job_ui.h"
#include "app/main_frame.h"
#include "app/message_box.h"
#include "app/settings.h"
#include "app/veltr_app.h"
#include "engine/upgrade_engine.h"

namespace veltr {

// Each call reads the store afresh. What Unusable reports is kept in settingsProblems_ even though
// the defaults stay in effect.
void CVeltrApp::LoadPreferences() {
  CVeltrSettings store;
  // A store that cannot be read leaves the defaults; the program starts all the same.
  store.LoadSettings(settings_);
  settingsProblems_ = store.Unusable();
  store.LoadPortMap(portMap_);
  rememberedPackageFolder_ = store.LoadPackageFolder();
  rememberedHistoryFile_ = store.LoadHistoryFile();
}

// The history file is written only when --history was given on this run. An empty value stores an
// empty QString, which goes back to the default place; any other value stores historyPath_.
// Without the option, the stored entry is left as it was.
void CVeltrApp::SavePreferences() {
  CVeltrSettings store;
  store.SaveSettings(settings_);
  store.SavePortMap(portMap_);
  store.SavePackageFolder(packageFolder_);
  if (commandLine_.historyFile) {
    store.SaveHistoryFile(commandLine_.historyFile->empty() ? QString() : historyPath_);
  }
}

// The dialog writes into settings_ and portMap_ itself when accepted; nothing reaches the store
// until SavePreferences.
void CVeltrApp::OnPreferences() {
  CVeltrPreferencesDlg dialog(settings_, package_, portMap_, frame_.get());
  dialog.exec();
}

void CVeltrApp::OnAbout() {
  CAboutDlg dialog(frame_.get());
  dialog.exec();
}

void CVeltrApp::ShowSelectDialog() {
  CVeltrSelectDlg dialog(settings_, package_, frame_.get());
  // Whether it ends with OK or Cancel, the search comes next.
  dialog.exec();
}

// firmwareWritten_ becomes true only when the message is exactly the success text of a firmware
// upgrade, and any other success message sets it back to false.
bool CVeltrJobUi::ShowSuccess(const std::string& message, bool exitUpgradeMode) {
  CVeltrSuccessDlg dialog(QString::fromStdString(message), exitUpgradeMode, parent_);
  dialog.exec();
  firmwareWritten_ = message == SuccessText(FirmwareUpgrade);
  return dialog.ExitUpgradeMode();
}

// A refusal and Cancel both give no port, so the caller cannot tell them apart.
std::optional<PortId> CVeltrJobUi::ColdBoot(PortId searchedPort, bool searchedAll) {
  // Another upgrade works on the device: powering it down would cut that upgrade short.
  if (refusal_ != nullptr && !refusal_->message.empty()) {
    ShowMessageBox(parent_, HeldPortText(*refusal_), QMessageBox::Warning);
    return std::nullopt;
  }
  CVeltrColdBootDlg dialog(searchedPort, searchedAll, parent_);
  if (dialog.exec() != QDialog::Accepted) {
    return std::nullopt;
  }
  return dialog.Port();
}

void CVeltrJobUi::PortsNotOpened(const std::string& message, PortId port) {
  if (refusal_ != nullptr && !refusal_->message.empty()) {
    ShowMessageBox(parent_, HeldPortText(*refusal_), QMessageBox::Warning);
    return;
  }
  // The detail text lists the engine's connection details, then a blank line, then a hint that
  // mentions the serial adapter only for a COM port.
  QStringList lines;
  if (engine_ != nullptr) {
    for (const std::string& reason : engine_->ConnectionDetails()) {
      lines << QString::fromStdString(reason);
    }
  }
  lines << QString();
  lines << (IsComPort(port)
                ? QObject::tr("No device was asked, so no cold boot is offered. Plug in "
                              "the serial adapter, or choose the tty that stands for "
                              "the port under File > Preferences, Serial ports.")
                : QObject::tr("No device was asked, so no cold boot is offered."));
  ShowMessageBoxWithReason(parent_, QString::fromStdString(message), lines.join(QLatin1Char('\n')),
                           QMessageBox::Warning);
}

// A USB search shows the list without an address column; every other port shows the one with
// addresses. Cancel gives no device.
std::optional<FoundDevice> CVeltrJobUi::SelectDevice(PortId port,
                                                     const std::vector<FoundDevice>& found) {
  std::optional<FoundDevice> chosen;
  if (port == kPortUsb) {
    CVeltrSeveralDevicesDlg dialog(found, parent_);
    if (dialog.exec() == QDialog::Accepted) {
      chosen = dialog.Chosen();
    }
  } else {
    CVeltrSeveralDevicesEthernetDlg dialog(found, parent_);
    if (dialog.exec() == QDialog::Accepted) {
      chosen = dialog.Chosen();
    }
  }
  return chosen;
}

std::optional<std::array<std::string, 2>> CVeltrJobUi::EditUserTexts(
    const std::array<std::string, 2>& current) {
  // Cancel gives no value; the two edited texts come back as they stand.
  CVeltrUserTextDlg dialog(current, parent_);
  if (dialog.exec() != QDialog::Accepted) {
    return std::nullopt;
  }
  // The jobs take UTF-8 and convert to the devices' code page themselves.
  return dialog.EditText();
}

}  // namespace veltr
