// Finding the device: COM1, then COM2, a cold boot on the port the user chose, the wake-up, the
// program-mode entry and the reading of what the device is. Fills the device record and shows it.
#pragma once

#include <optional>
#include <string>

#include "device_record.h"
#include "device_tables.h"
#include "link.h"
#include "status_lines.h"
#include "updater_view.h"

namespace su {

constexpr int kWakeUpBaud = 57600;

struct PortPaths {
  std::string com1 = "/dev/ttyS0";
  std::string com2 = "/dev/ttyS1";
};

enum class Connection {
  kConnected,  // the device is in program mode and the record filled; the port stays open
  kPortError,  // the port cannot be opened
  kNoAnswer,   // the device did not answer in time; the port stays open
};

class Detection {
 public:
  // lineBaud: the build's program-mode speed, 19200, 57600 or 115200.
  Detection(IUpdaterView& view, StatusLines& lines, Link& link, DeviceRecord& device,
            const DeviceTable& types, int lineBaud, PortPaths ports);

  // COM1, then COM2, with the search lines; true when a device answered (its port stays open).
  bool AutoComSelect();
  // The connection sequence on the current port.
  Connection ComConnect();
  // A port already open is taken as connected; otherwise the connection sequence.
  bool ConnectIfClosed();
  // Status lines 5 to 12 from the device record.
  void DisplayStat();
  // The device leaves program mode and the port closes; nothing when the port is closed.
  void ProgModeExit();

  // 0: no cold boot; 1 or 2: wait for the device to be switched on at COM1 or COM2.
  void SetColdBootPort(int port) { coldBootPort_ = port; }
  int CommPort() const { return commPort_; }
  int LineBaud() const { return lineBaud_; }

 private:
  // The connection sequence on one port, with its result on the port's search line.
  Connection SearchPort(int port);
  void WakeUp();
  void ColdBootWait();
  std::optional<InfoBlock> ReadInformationBlock();

  IUpdaterView& view_;
  StatusLines& lines_;
  Link& link_;
  DeviceRecord& device_;
  const DeviceTable& types_;
  const int lineBaud_;
  const PortPaths ports_;
  int coldBootPort_ = 0;
  int commPort_ = 1;
};

}  // namespace su
