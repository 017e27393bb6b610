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
// The uploads of a firmware upgrade, as its flags and the device type ask: the logic and DSP
// image (UploadLogicDsp) with the logic flag, unless the type has none or the BIOS flag is set;
// the processor image, or the BIOS image with the BIOS flag (UploadProcessor), with either flag;
// then the build text and the package version into the EEPROM (RecordUpgrade). The first step
// that fails ends the upgrade and gives its outcome. Every image is read and checked before the
// first page goes out, so a missing or damaged file leaves the device with the firmware it had.
Outcome UploadFirmware(const JobContext& job);
// The images a firmware upgrade of the connected device would load, loaded and checked without
// touching the device or the display: a package folder without them is found before the user is
// asked to confirm.
Outcome CheckFirmwareImages(const JobContext& job);
Outcome UploadUserText(const JobContext& job);
Outcome EraseDeviceSettings(const JobContext& job);

}  // namespace veltr
