#pragma once

#include <cstdint>
#include <string>

#include "base/port.h"
#include "protocol/device_types.h"
#include "protocol/result_code.h"

namespace veltr {

struct JobContext;
struct JobOutcome;
struct Outcome;

// What the search hands to one attempt.
struct ConnectRequest {
  DeviceType expectedType = 0;
  PortId port = kPortCom1;  // COM1 to COM4, USB or Ethernet
  std::string chosenUsbDevice;
  std::string chosenEthernetDevice;
  bool coldBoot = false;
};

// The connection search every job starts with, on the job's request. Succeeded when connected
// (also when it was already); otherwise NoDeviceFound (nothing answered, with the ports' reasons
// as its detail; its step kOpenPortStep when not one port tried would open) or SelectionRequired
// (a device must be chosen).
JobOutcome Search(const JobContext& job);

// One port: open it, bring the device into program mode, identify it and read its EEPROM.
// Connected on success; otherwise the port is closed again.
ConnectResult Attempt(const JobContext& job, const ConnectRequest& request);

// The connection result that a failed step inside an attempt shows: a command's or procedure's
// ResultCode read as the connection code of the same number ("no response" is "No device
// connected to port"); the other codes keep their number and read "Unknown error", and a value
// outside the set gives OtherFailure.
ConnectResult ConnectResultOf(ResultCode result);

// Serial only: waits about ten tries of one read for the carriage return a freshly powered device
// sends, then sends the program-mode request right behind it. Connected when it went out,
// NoDeviceConnected when none came or the port failed (then with the port's reason among the
// connection details).
ConnectResult ColdBootWait(const JobContext& job, PortId port);

// Before a job that writes sends anything: the device its connection read must be the one the job
// was started for (the request's expected device, when it has one). Nothing goes on the wire: the
// connection's own program-mode answer and information block are compared. Another device ends
// the job with InvalidParameter and both identities in the detail, and is let go: the next job
// searches again.
Outcome ConfirmDevice(const JobContext& job);

// Takes the device out of program mode and closes the port; Ok when not connected.
ResultCode Disconnect(const JobContext& job);

}  // namespace veltr
