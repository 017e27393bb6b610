#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "engine/app_settings.h"
#include "engine/job.h"
#include "package/package_description.h"
#include "transport/port_map.h"

namespace veltr::cli {

// A run of one job over every device found (--all): each device on an engine of its own, doing
// exactly the job of a single run, several at once.
struct FleetRequest {
  std::string command;  // "info", "upgrade", "erase-settings", "boot"
  JobKind job = Connecting;
  // Port, device type, upload flags. USB and Ethernet are listed once; any other port stands
  // for every COM port of the map whose device file exists, each searched alone.
  AppSettings settings;
  CVeltrPortMap portMap;
  const PackageVersionTable* package = nullptr;
  std::string packageDir;
  std::vector<std::string> serialNumbers;  // USB: only these devices
  std::vector<std::string> addresses;      // Ethernet: only these devices
  unsigned jobs = 0;                       // devices at work at once; 0: every device, up to 32
  bool onlyOutdated = false;
  bool yes = false;
  bool json = false;
  bool terminal = false;
  std::string traceFile;  // one file per device: the name, "-" and the device's serial number
  std::string lockFolder;
  // The signal the program's handler noted: devices not started yet are not started.
  std::atomic<int>* signal = nullptr;
};

inline constexpr unsigned kMaxFleetJobs = 32;

// The exit status: 0 when every device taken succeeded or was up to date, else
// kExitSomeDevicesFailed.
int RunFleet(const FleetRequest& request);

}  // namespace veltr::cli
