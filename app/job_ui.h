#pragma once

#include <QPointer>
#include <QWidget>

#include "engine/jobs.h"
#include "engine/locking_port.h"

namespace veltr {

class UpgradeEngine;

// The jobs' side of the window: the message boxes of the job handlers with their texts, buttons
// and icons, and the modal dialogs that stand between a job and the user.
class CVeltrJobUi : public IVeltrJobUi {
 public:
  CVeltrJobUi() = default;
  explicit CVeltrJobUi(const UpgradeEngine& engine) : engine_(&engine) {}

  // The engine whose last outcome a failure message is told with; until it is set, a message
  // carries only the reason told before it.
  void SetEngine(const UpgradeEngine& engine) { engine_ = &engine; }
  // The window the boxes and dialogs belong to; until it is set they have no parent.
  void SetParent(QWidget* parent) { parent_ = parent; }
  // What the ports say of a device another run of this suite holds (null: nothing). A search that
  // failed on such a device does not offer the cold boot: it says who holds the port.
  void SetRefusal(const DeviceRefusal* refusal) { refusal_ = refusal; }

  bool Confirm(const std::string& question) override;
  void ShowMessage(const std::string& text, MessageIcon icon) override;
  // In the window's status bar, behind the box that follows, and beneath that box's text.
  void ShowDetail(const std::string& detail) override;
  bool ShowSuccess(const std::string& message, bool exitUpgradeMode) override;
  std::optional<PortId> ColdBoot(PortId searchedPort, bool searchedAll) override;
  // A box with each port's reason and what to check beneath the message; a port another run of
  // this suite holds is told as with the cold boot.
  void PortsNotOpened(const std::string& message, PortId port) override;
  std::optional<FoundDevice> SelectDevice(PortId port,
                                          const std::vector<FoundDevice>& found) override;
  std::optional<std::array<std::string, 2>> EditUserTexts(
      const std::array<std::string, 2>& current) override;

 private:
  const UpgradeEngine* engine_ = nullptr;
  QPointer<QWidget> parent_;
  const DeviceRefusal* refusal_ = nullptr;
  std::string pendingDetail_;  // told by ShowDetail, for the next box
  // The last box was the success of a firmware upgrade: leaving upgrade mode comes next.
  bool firmwareWritten_ = false;
};

// What brings a device that did not leave upgrade mode out of it, beneath "Device booting
// failed: ...". firmwareWritten: it was to leave after its firmware upgrade.
std::string StillInUpgradeModeAdvice(bool firmwareWritten);

// "COM1 is in use by another Veltrano upgrade (process 1615). Wait until it has finished."
QString HeldPortText(const DeviceRefusal& refusal);

}  // namespace veltr
