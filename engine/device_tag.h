#pragma once

#include <string>

namespace veltr {

// The device a line of a fleet run is about, as the listing or the search named it.
struct DeviceTag {
  std::string serial;
  std::string type;     // short name
  std::string port;     // "Ethernet", "USB", "COM1" to "COM4"
  std::string address;  // the dotted address on Ethernet, the tty of a COM port
  std::string node{};   // USB: the node the listing found it on ("/dev/hidraw3")
};

// "B07-1234 10.0.4.21": serial number and address, or port where there is no address.
std::string DeviceLabel(const DeviceTag& device);

// The serial number as a device's record and the history write it: the listing's "A01-0013" is
// "A-01-0013" there. Any other text stays as it is.
std::string RecordedSerial(const std::string& serial);

}  // namespace veltr
