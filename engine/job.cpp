/*
 * Copies the settings' port, search and upload flags into a job request, and decides whether a
 * found device is the expected one.
 */
#include "engine/job.h"

#include "engine/device_tag.h"

namespace veltr {

JobRequest RequestFrom(const AppSettings& settings) {
  JobRequest request;
  request.expectedType = settings.deviceType;
  // The number is not checked here.
  request.port = static_cast<PortId>(settings.port);
  request.autoselect = settings.autoselect != 0;
  request.uploadLogic = settings.uploadLogic != 0;
  request.uploadProcessor = settings.uploadProcessor != 0;
  request.uploadBios = settings.uploadBios != 0;
  return request;
}

bool IsSameDevice(const DeviceIdentityTag& expected, const DeviceIdentityTag& found) {
  if (!expected.serialNumber.empty() && !found.serialNumber.empty()) {
    // Both go through RecordedSerial, so "A01-0013" matches "A-01-0013".
    return RecordedSerial(expected.serialNumber) == RecordedSerial(found.serialNumber);
  }
  // Without both serials, a listing-named or typeless expectation accepts any device.
  if (expected.fromListing || expected.type == kNoDeviceType) {
    return true;
  }
  return expected.type == found.type;
}

}  // namespace veltr
