#pragma once

#include "engine/job.h"
#include "protocol/device_types.h"
#include "protocol/result_code.h"

namespace veltr {

struct JobContext;
struct Outcome;

// The procedures that write into a connected device over the job's port. Each reports on page 1
// of the display and returns the outcome of its first failing step (its ResultCode, and the
// step and reason); the device stays in program mode and the port stays open.

// Loads the upgrade code into a USB or Ethernet device that does not run it yet, then starts it.
Outcome UploadUpgradeCode(const JobContext& job, DeviceType reportedType);
// The upgrade code a device of type would get over port, loaded and checked without touching the
// device or the display.
Outcome CheckUpgradeCode(const JobContext& job, DeviceType type, PortId port);
Outcome UploadLogicDsp(const JobContext& job);
// The processor image, or the BIOS image with the BIOS flag; a placeholder goes to page 0 first
// and the real page 0 last, so an interrupted upload never leaves a half image that starts.
Outcome UploadProcessor(const JobContext& job);
// The build text and the package version into the EEPROM.
Outcome RecordUpgrade(const JobContext& job);
// The uploads of a firmware upgrade, as its flags and the device type ask: logic, processor (or
// BIOS), then the record. Every image is read and checked before the first page goes out, so a
// missing or damaged file leaves the device with the firmware it had.
Outcome UploadFirmware(const JobContext& job);
// The images a firmware upgrade of the connected device would load, loaded and checked without
// touching the device or the display: a package folder without them is found before the user is
// asked to confirm.
Outcome CheckFirmwareImages(const JobContext& job);
Outcome UploadUserText(const JobContext& job);
Outcome EraseDeviceSettings(const JobContext& job);

}  // namespace veltr
