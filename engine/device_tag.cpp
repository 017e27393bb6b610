#include "engine/device_tag.h"

namespace veltr {

std::string DeviceLabel(const DeviceTag& device) {
  const std::string& where = device.address.empty() ? device.port : device.address;
  if (device.serial.empty()) {
    return where;
  }
  return where.empty() ? device.serial : device.serial + " " + where;
}

}  // namespace veltr
