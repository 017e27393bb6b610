#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fleet/fleet_runner.h"

namespace veltr {

// Why a retry of what failed leaves a device out.
inline constexpr const char* kNotFailedLastTime = "not failed last time";

// What the device history says of the last firmware upgrade of each device: the devices (type and
// serial number) whose last one failed, was interrupted or was held, and which device was last
// seen at each place (IP address, serial port's path), for the devices a listing cannot name.
struct LastUpgrades {
  // (type, serial number without its dashes: a listing and a device record write it apart)
  std::set<std::pair<std::string, std::string>> failed;
  std::map<std::string, std::pair<std::string, std::string>> seenAt;
  // When each device's last upgrade started, failed or not.
  std::map<std::pair<std::string, std::string>, std::string> startedAt;
};

// A device's last firmware upgrade as another history knows it (the shared history: every
// laptop's).
struct KnownUpgrade {
  std::string type;
  std::string serialNumber;
  std::string startedAt;
  bool failed = false;
};

// For each device the later of the two last upgrades decides whether it failed; the places stay
// this history's own (a serial port's path means nothing on another laptop).
void MergeLastUpgrades(LastUpgrades& last, const std::vector<KnownUpgrade>& others);

// Reads them from the history file; a file that does not exist yet holds no upgrade. None, with
// the reason, when the file cannot be read.
std::optional<LastUpgrades> ReadLastUpgrades(const std::string& historyPath, std::string& error);

// Leaves out (notTaken = kNotFailedLastTime) every target whose last upgrade did not fail, a
// device the history does not know included.
void KeepFailedLastTime(std::vector<FleetTarget>& targets, const LastUpgrades& last);

}  // namespace veltr
