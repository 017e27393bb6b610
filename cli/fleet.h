#pragma once

#include <string>

#include "fleet/fleet_runner.h"

namespace veltr::cli {

// A run of one job over every device found (--all), printed: the runner's request, and how the
// run is shown.
struct FleetCommand {
  std::string command;  // "info", "upgrade", "erase-settings", "boot"
  FleetRequest request;
  bool json = false;
  bool terminal = false;
  std::string waves;         // the wave list as typed; empty: one wave
  bool yes = false;          // the question between waves answered yes
  bool interactive = false;  // stdin is a terminal: the question between waves asked there
  bool onlyFailed = false;   // only the devices whose last upgrade in the history failed
  std::string historyPath;
};

// The exit status: 0 when every device taken succeeded or was up to date, else
// kExitSomeDevicesFailed.
int RunFleetCommand(const FleetCommand& fleet);

}  // namespace veltr::cli
