// The updater as its window uses it: start-up and detection of the device on COM1 or COM2, and the
// three jobs, over the parts that do the work (detection, loaders, jobs). Everything runs on the
// window's thread; every wait lets the window handle its events.
#pragma once

#include <filesystem>
#include <string>

#include "detection.h"
#include "device_record.h"
#include "device_tables.h"
#include "job_context.h"
#include "link.h"
#include "page_image.h"
#include "status_lines.h"
#include "updater_view.h"

namespace su {

class Updater {
 public:
  // lineBaud: the build's program-mode speed, 19200, 57600 or 115200.
  Updater(IUpdaterView& view, int lineBaud, PortPaths ports,
          const DeviceTable& types = BuiltInTypes());

  // Start-up once the window shows: detection until a device answers or the user gives up.
  void Main();
  void FormLoad();
  void FormUnload();

  void DisplayStat() { detection_.DisplayStat(); }
  void ProgModeExit() { detection_.ProgModeExit(); }

  void UploadFirmwareJob();
  void EraseSettingsJob();
  void UploadTextJob();
  void About();

  // Firmware files and "Build.txt" are read from here; the current folder unless set.
  void SetFolder(const std::filesystem::path& folder) { folder_ = folder; }

  // A search or job is running: the window must not close under it.
  bool Busy() const { return busy_; }
  const std::string& Line(int line) const { return lines_.Line(line); }
  const std::string& Caption() const { return lines_.Caption(); }
  const DeviceRecord& Device() const { return device_; }
  bool PortOpen() const { return link_.IsOpen(); }
  int CommPort() const { return detection_.CommPort(); }
  int LineBaud() const { return detection_.LineBaud(); }

 private:
  class BusyScope;

  // The port to cold boot from after a search found nothing; 0 when the user quits.
  int AskColdBootPort();
  JobContext Job();

  IUpdaterView& view_;
  const DeviceTable& types_;
  std::filesystem::path folder_ = ".";
  StatusLines lines_;
  Link link_;
  DeviceRecord device_;
  PageImage image_;
  Detection detection_;
  bool busy_ = false;
};

}  // namespace su
