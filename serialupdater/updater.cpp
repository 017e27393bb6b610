/*
 * Owns the view, the status lines, the link, the detection and the device record, and passes them
 * to each job through a JobContext. Main repeats the port search, asking the user for a cold-boot
 * port after each miss, until a device is found or the user quits. Each job entry point asks the
 * user first and only then opens a BusyScope, so busy_ is set while the job runs but not while the
 * user is being asked.
 */
#include "updater.h"

#include "jobs.h"

namespace su {

// Marks a search or job as running for as long as it lives.
class Updater::BusyScope {
 public:
  // The earlier value is kept so that an inner scope ending leaves busy_ true while an outer scope
  // is still alive.
  explicit BusyScope(Updater& u) : u_(u), was_(u.busy_) { u_.busy_ = true; }
  ~BusyScope() { u_.busy_ = was_; }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;

 private:
  Updater& u_;
  bool was_;
};

// Detection is handed the updater's own lines, link, device record and table, so the device it
// finds is in device_ when Main builds the caption.
Updater::Updater(IUpdaterView& view, int lineBaud, PortPaths ports, const DeviceTable& types)
    : view_(view),
      types_(types),
      lines_(view),
      link_(view),
      detection_(view, lines_, link_, device_, types_, lineBaud, std::move(ports)) {}

JobContext Updater::Job() {
  return {view_, lines_, link_, detection_, device_, types_, image_, folder_};
}

void Updater::FormLoad() {
  // Lines run from 1 to kLineCount; index 0 is never shown.
  for (int i = 1; i <= kLineCount; ++i) {
    lines_.Set(i, "");
  }
  lines_.Repaint();
}

void Updater::Main() {
  BusyScope busy(*this);
  device_.hwVariant = '0';
  lines_.SetCaption("Update: AutoSelect COM Port ...");
  detection_.SetColdBootPort(0);
  for (;;) {
    const bool found = detection_.AutoComSelect();
    // The controls are turned on after every search, whether or not it found a device, before any
    // message box appears.
    view_.EnableControls(true);
    if (found) {
      break;
    }
    // Yes gives port 1 and No gives port 2, and the search repeats with that port; Cancel, or any
    // other answer, gives 0 and quits.
    const int port = AskColdBootPort();
    if (port == 0) {
      FormUnload();
      return;
    }
    detection_.SetColdBootPort(port);
  }
  detection_.DisplayStat();
  // The caption is replaced only when the type and hardware version have one; otherwise the search
  // caption stays.
  if (const auto caption = CaptionOf(device_.typeCode, device_.hardwareVersion, types_)) {
    lines_.SetCaption(*caption);
  }
}

int Updater::AskColdBootPort() {
  MessageBox box;
  box.title = "AutoSelect";
  box.text =
      "No Device found at COM1 or COM2!\r"
      "If you click <Yes>, the program tries to ColdBoot from COM1.\r"
      "If you click  <No>, the program tries to ColdBoot from COM2.\r"
      "Hit <Cancel> if you want to quit.";
  box.buttons = BoxButtons::kYesNoCancel;
  box.icon = BoxIcon::kCritical;
  // The default is Cancel, the third of Yes, No and Cancel.
  box.defaultButton = 3;
  switch (view_.Ask(box)) {
    case BoxAnswer::kYes:
      return 1;
    case BoxAnswer::kNo:
      return 2;
    default:
      return 0;
  }
}

void Updater::FormUnload() {
  // Program mode is left before the window quits.
  detection_.ProgModeExit();
  view_.Quit();
}

void Updater::About() {
  MessageBox box;
  box.title = "About";
  box.text = "Version 1.25.1\rFirmware Updater\rVeltrano";
  view_.Ask(box);
}

void Updater::UploadFirmwareJob() {
  FirmwareJob job(Job());
  if (!job.Confirm()) {
    return;
  }
  // The scope starts after Confirm, so a job the user declines never marks the updater busy.
  BusyScope busy(*this);
  job.Run();
}

void Updater::EraseSettingsJob() {
  SettingsEraseJob job(Job());
  if (!job.Confirm()) {
    return;
  }
  BusyScope busy(*this);
  job.Run();
}

void Updater::UploadTextJob() {
  UserTextJob job(Job());
  if (!job.AskTexts()) {
    return;
  }
  BusyScope busy(*this);
  job.Run();
}

}  // namespace su
