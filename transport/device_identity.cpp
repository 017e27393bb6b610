#include "transport/device_identity.h"

#include <cstdio>

namespace veltr {

Identity DecodeIdentity(const uint8_t* frame, const IdentifyLayout& layout) {
  const uint8_t* serial = frame + layout.serial;
  Identity identity;
  identity.type =
      DecodeDeviceType(frame[layout.code], layout.variant == kNoByte ? 0xFF : frame[layout.variant],
                       layout.number == kNoByte ? 0xFF : frame[layout.number]);
  identity.serialNumber = SerialNumberText(serial[0], serial[1], serial[2], serial[3]);
  return identity;
}

std::string SerialNumberText(uint8_t letter, uint8_t number, uint8_t high, uint8_t low) {
  // The running number has a minimum width and no maximum: 200 x 255 + 255 needs five digits.
  // The letter is kept as the byte it is, NUL included: the screens escape what is not printable.
  char text[32];
  std::snprintf(text, sizeof text, "%02d-%04d", number, 200 * high + low);
  return std::string(1, static_cast<char>(letter)) + text;
}

int32_t ModeIndex(uint8_t modeByte) {
  if (modeByte == 254) {
    return 5;
  }
  if (modeByte == 0) {
    return 0;
  }
  if (modeByte <= 12) {
    return (modeByte + 2) / 3;
  }
  return -1;
}

const char* ModeText(int32_t modeIndex) {
  switch (modeIndex) {
    case 0:
      return "Veltrano";
    case 1:
      return "Halvik";
    case 2:
      return "Quillon/Brask";
    case 3:
      return "Tavo";
    case 4:
      return "QSL";
    case 5:
      return "Upgrade";
    default:
      return "Unknown";
  }
}

const char* DeviceStatusText(int32_t status) {
  switch (status) {
    case kDeviceOk:
      return "Ok";
    case kDeviceNotResponding:
      return "Not responding";
    case kDeviceNotAvailable:
      return "Not available";
    case kDeviceNotReachable:
      return "Not reachable";
    default:
      return "Undefined";
  }
}

}  // namespace veltr
