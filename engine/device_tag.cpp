/*
 * Builds a device's short label and turns a listing's serial number into the recorded form.
 */
#include "engine/device_tag.h"

#include <cctype>

namespace veltr {

std::string DeviceLabel(const DeviceTag& device) {
  // The address wins over the port, and the serial goes first when known.
  const std::string& where = device.address.empty() ? device.port : device.address;
  if (device.serial.empty()) {
    return where;
  }
  return where.empty() ? device.serial : device.serial + " " + where;
}

std::string RecordedSerial(const std::string& serial) {
  const auto digit = [&](size_t i) {
    return i < serial.size() && std::isdigit(static_cast<unsigned char>(serial[i])) != 0;
  };
  // For example, "A01-0013" passes these checks (8 characters, capital, two digits, dash) and all
  // digits after it, giving "A-01-0013".
  if (serial.size() < 8 || std::isupper(static_cast<unsigned char>(serial[0])) == 0 || !digit(1) ||
      !digit(2) || serial[3] != '-') {
    return serial;
  }
  for (size_t i = 4; i < serial.size(); ++i) {
    if (!digit(i)) {
      return serial;
    }
  }
  return serial.substr(0, 1) + "-" + serial.substr(1);
}

}  // namespace veltr
