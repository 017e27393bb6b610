/*
 * Reads the device history to learn whether each device's last firmware upgrade failed and which
 * device was last seen at each place, then marks the fleet targets to leave out. ReadLastUpgrades
 * builds a LastUpgrades from the file. MergeLastUpgrades may then update its failed set and start
 * times from another history. KeepFailedLastTime reads the result and sets notTaken on each Ok
 * target whose last upgrade did not fail.
 */
#include "fleet/retry.h"

#include <filesystem>
#include <utility>

#include "engine/device_tag.h"
#include "history/history_store.h"
#include "jobhistory/job_history.h"

namespace veltr {

std::optional<LastUpgrades> ReadLastUpgrades(const std::string& historyPath, std::string& error) {
  error.clear();
  LastUpgrades last;
  std::error_code ec;
  // Only a file known not to exist counts as an empty history; if the existence check itself
  // errors, the open below is tried and reports its reason.
  if (!std::filesystem::exists(historyPath, ec) && !ec) {
    return last;
  }
  history::HistoryStore store;
  history::HistoryOpenOptions options;
  options.create = false;
  options.readOnly = true;
  // Opened read-only and never created, so reading leaves the history file as it is.
  if (!store.Open(historyPath, options)) {
    error = store.Reason();
    return std::nullopt;
  }
  // In the order they started: the last upgrade of a device decides.
  std::map<std::pair<std::string, std::string>, bool> failed;
  for (const history::JobRecord& job : store.Jobs()) {
    // Running jobs have no result yet and are skipped, as are upgrades without a serial number,
    // which no target could match.
    if (job.kind != HistoryJobKind(FirmwareUpgrade) || job.serialNumber.empty() ||
        job.state == history::kJobRunning) {
      continue;
    }
    // Each later job overwrites the entry, so only a device's last upgrade counts; a missing
    // result code counts as 0, so only an interruption or a nonzero code marks it failed.
    failed[{job.deviceType, job.serialNumber}] =
        job.state == history::kJobInterrupted || job.resultCode.value_or(0) != 0;
    last.startedAt[{job.deviceType, job.serialNumber}] = job.startedAt;
  }
  for (const auto& [device, didFail] : failed) {
    if (didFail) {
      last.failed.insert(device);
    }
  }
  std::map<std::string, std::string> seenWhen;
  for (const history::DeviceSummary& summary : store.Devices()) {
    const history::DeviceRecord& device = summary.device;
    for (const std::string& place : {device.ipAddress, device.portPath}) {
      // seenWhen starts empty for a new place, so the first device there is kept; a record with an
      // equal or later lastSeen, compared as strings, replaces it.
      if (place.empty() || seenWhen[place] > device.lastSeen) {
        continue;
      }
      seenWhen[place] = device.lastSeen;
      last.seenAt[place] = {device.type, device.serialNumber};
    }
  }
  return last;
}

void MergeLastUpgrades(LastUpgrades& last, const std::vector<KnownUpgrade>& others) {
  for (const KnownUpgrade& other : others) {
    const std::pair<std::string, std::string> device{other.type, other.serialNumber};
    // operator[] gives an unknown device an empty start time, which no string sorts below, so it
    // takes the other history's upgrade; on equal times the other history also wins.
    std::string& started = last.startedAt[device];
    if (other.startedAt < started) {
      continue;  // this history knows a later one
    }
    started = other.startedAt;
    if (other.failed) {
      last.failed.insert(device);
    } else {
      last.failed.erase(device);
    }
  }
}

void KeepFailedLastTime(std::vector<FleetTarget>& targets, const LastUpgrades& last) {
  for (FleetTarget& target : targets) {
    if (target.status != kDeviceOk) {
      continue;
    }
    std::pair<std::string, std::string> device{target.tag.type, RecordedSerial(target.tag.serial)};
    // A device the listing did not name (a COM port, an address named on the command line) is
    // the one last seen where it is.
    if (device.second.empty()) {
      // The tty is used first and the address only without one; no place, or nothing seen there,
      // leaves the device unnamed and so left out below.
      const std::string& place = !target.tty.empty() ? target.tty : target.tag.address;
      if (const auto seen = last.seenAt.find(place); !place.empty() && seen != last.seenAt.end()) {
        device = seen->second;
      }
    }
    bool failed = false;
    if (!device.second.empty()) {
      // A failed entry matches on serial number, and on type too unless the target's type is
      // empty.
      for (const auto& [type, serial] : last.failed) {
        failed =
            failed || (serial == device.second && (device.first.empty() || type == device.first));
      }
    }
    if (!failed) {
      target.notTaken = kNotFailedLastTime;
    }
  }
}

}  // namespace veltr
