#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace veltr::history {

// What the history keeps, in plain values: the front ends copy the engine's records into these.
// Versions are the device's version words (211 for 2.11); an empty optional is "not known".
// Times are UTC, "YYYY-MM-DD HH:MM:SS" (HistoryTime).

// A device as a connection found it. Type and serial number name it; a later connection to the
// same device updates the rest.
struct DeviceRecord {
  std::string type;  // short name, e.g. "KL1A"
  std::string serialNumber;
  std::optional<int> hardwareVersion;
  std::optional<int> uploaderVersion;
  std::optional<int> logicVersion;
  std::optional<int> processorVersion;
  std::string userText1;
  std::string userText2;
  // How it was reached: the port ("COM1", "USB", "Ethernet") and its path, the USB node, the IP
  // address. Empty when it does not apply.
  std::string port;
  std::string portPath;
  std::string usbNode;
  std::string ipAddress;
  // Filled in by the history.
  std::string firstSeen;
  std::string lastSeen;

  bool operator==(const DeviceRecord&) const = default;
};

inline constexpr const char* kJobRunning = "running";
inline constexpr const char* kJobEnded = "ended";
inline constexpr const char* kJobInterrupted = "interrupted";

// One job on one device. The start fields are written when it starts (state "running"), the end
// fields when it ends (state "ended"). A job whose program went away before its end is
// "interrupted".
struct JobRecord {
  int64_t id = 0;  // filled in by the history
  std::string state;
  // Start.
  std::string kind;  // "upgrade", "user-text", "erase-settings", "boot", "connect"
  std::string deviceType;
  std::string serialNumber;
  std::string startedAt;
  std::string packageFolder;
  std::optional<int> packageVersion;  // the package's version for the device's type
  std::optional<int> logicBefore;
  std::optional<int> processorBefore;
  std::optional<int> uploaderBefore;
  // End.
  std::string endedAt;
  std::optional<int> logicAfter;
  std::optional<int> processorAfter;
  std::optional<int> uploaderAfter;
  std::optional<int> resultCode;
  std::string message;  // in the system's words
  std::string failingStep;
  std::string failingDetail;
  std::string traceFile;  // the wire trace, if one was written
  // An upgrade: the device was seen to come back after it (true), was not (false); empty: not
  // checked. Set after the job's end.
  std::optional<bool> cameBack;

  bool operator==(const JobRecord&) const = default;
};

// A device with its last job, for the listing of every device.
struct DeviceSummary {
  DeviceRecord device;
  std::optional<JobRecord> lastJob;
};

// Which jobs or devices to read: empty fields do not filter. since is a time as HistoryTime
// writes it, or its leading part ("2026-12-01").
struct HistoryFilter {
  std::string serialNumber;
  std::string since;
};

}  // namespace veltr::history
