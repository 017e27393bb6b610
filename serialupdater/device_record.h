// What the updater knows of the connected device, and how the answers of detection fill it in:
// the 16-byte identification answer and the 128-byte information block. Plain decoding, no line.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "device_tables.h"

namespace su {

struct DeviceRecord {
  int typeCode = 0;
  int hardwareVersion = 0;
  int uploaderVersion = 0;
  int logicVersion = 0;
  int procVersion = 0;
  std::string serialNumber;
  std::string userText1;
  std::string userText2;
  char hwVariant = '0';
};

// The 16-byte access sequence that puts a device into program mode.
std::array<std::uint8_t, 16> IdentifyRequest();

constexpr std::size_t kIdentificationSize = 16;
using Identification = std::array<std::uint8_t, kIdentificationSize>;

// What the identification answer says: type code, hardware and uploader version (high byte
// first) and the hardware variant they give.
void TakeIdentification(const Identification& answer, DeviceRecord& device,
                        const DeviceTable& types = BuiltInTypes());
// The byte kept at `index` of the information block for one that arrived: an erased user text
// (FF) reads as blanks.
std::uint8_t InfoBlockByte(std::size_t index, std::uint8_t received);
// What the information block says: the two user texts, the firmware versions (low byte first)
// and the serial number.
void TakeInformationBlock(const InfoBlock& block, DeviceRecord& device);

constexpr std::size_t kUserTextSize = 30;
constexpr std::size_t kInfoAreaSize = 64;
using InfoArea = std::array<std::uint8_t, kInfoAreaSize>;

// A user text as the device keeps it: cut or filled with blanks to 30 characters.
std::string PaddedUserText(std::string text);
// The first 64 bytes of the information block as the record has them: the versions low byte
// first, then the user texts, the first character at the highest index.
InfoArea InformationArea(const DeviceRecord& device);

}  // namespace su
