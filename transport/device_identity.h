#pragma once

#include <cstdint>
#include <string>

#include "base/device_type.h"
#include "protocol/device_types.h"  // DecodeDeviceType: the device codes are columns of the type table

namespace veltr {

// The four identification requests, framed: count, code, (FF FF), sum8.
inline constexpr uint8_t kIdentifyAddressed[5] = {0x04, 0xF0, 0xFF, 0xFF, 0xF2};
inline constexpr uint8_t kIdentifyShort[3] = {0x02, 0xF0, 0xF2};
inline constexpr uint8_t kModeAddressed[5] = {0x04, 0x8A, 0xFF, 0xFF, 0x8C};
inline constexpr uint8_t kModeShort[3] = {0x02, 0x81, 0x83};

// Status of a found device (FoundDevice::status).
inline constexpr int32_t kDeviceOk = 0;
inline constexpr int32_t kDeviceNotResponding = 1;
inline constexpr int32_t kDeviceNotAvailable = 2;
inline constexpr int32_t kDeviceNotReachable = 3;

// Where an identify answer keeps the bytes that tell the device, as offsets into the answer frame
// F (F[0] = L); kNoByte marks a byte the layout does not have.
inline constexpr uint8_t kNoByte = 0xFF;
struct IdentifyLayout {
  uint8_t length;  // L
  uint8_t code;
  uint8_t variant;
  uint8_t serial;  // letter, number, high, low from here on
  uint8_t number;  // the number byte the device code table may look at
};
inline constexpr IdentifyLayout kIdentifyAddressedAnswer{15, 4, 5, 11, 12};
inline constexpr IdentifyLayout kIdentifyShortAnswer{13, 2, 3, 9, 10};
// Older devices answer without the variant byte (USB only).
inline constexpr IdentifyLayout kIdentifyAddressedOlderAnswer{13, 4, kNoByte, 9, 10};
inline constexpr IdentifyLayout kIdentifyShortOlderAnswer{11, 2, kNoByte, 7, kNoByte};

// Where a mode answer keeps its mode byte.
struct ModeLayout {
  uint8_t length;  // L
  uint8_t mode;
};
inline constexpr ModeLayout kModeAddressedAnswer{20, 16};
inline constexpr ModeLayout kModeShortAnswer{3, 2};

// What an identify answer says about the device that sent it.
struct Identity {
  DeviceType type = kNoDeviceType;
  std::string serialNumber;
};
// Decodes an identify answer of the given layout; the frame holds at least L + 1 bytes.
Identity DecodeIdentity(const uint8_t* frame, const IdentifyLayout& layout);
// "%c%02d-%04d" of letter, number and 200 x high + low: 0x41, 7, 3, 25 give "A07-0625".
std::string SerialNumberText(uint8_t letter, uint8_t number, uint8_t high, uint8_t low);
// Mode index from the mode byte: 0 to 4 a console family, 5 the upgrade code (254), -1 unknown.
int32_t ModeIndex(uint8_t modeByte);
// "Veltrano", "Halvik", "Quillon/Brask", "Tavo", "QSL", "Upgrade", "Unknown".
const char* ModeText(int32_t modeIndex);
// "Ok", "Not responding", "Not available", "Not reachable", "Undefined".
const char* DeviceStatusText(int32_t status);

}  // namespace veltr
