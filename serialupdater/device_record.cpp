/*
 * Converts between the device's answers and the device record. The identify answer gives the type,
 * hardware and uploader versions. The information block gives both versions, both user texts and
 * the serial number, and InformationArea lays the record back out in that same order. Bytes 0 to 3
 * hold the processor and logic versions, low byte first. Bytes 4 to 33 hold user text 2 and bytes
 * 34 to 63 user text 1, each with its first character at the higher index.
 */
#include "device_record.h"

namespace su {

std::array<std::uint8_t, 16> IdentifyRequest() {
  // Kept out of any table: built byte by byte when it is sent.
  std::array<std::uint8_t, 16> r{};
  r[0] = 0xA5;
  r[1] = 0x3C;
  r[2] = 0x51;
  r[3] = 0xE7;
  r[4] = 0x19;
  r[5] = 0xB4;
  r[6] = 0x6D;
  r[7] = 0x02;
  r[8] = 0xF3;
  r[9] = 0x7E;
  r[10] = 0x28;
  r[11] = 0xC5;
  r[12] = 0x90;
  r[13] = 0x4B;
  r[14] = 0xD6;
  r[15] = 0x1F;
  return r;
}

void TakeIdentification(const Identification& answer, DeviceRecord& device,
                        const DeviceTable& types) {
  const std::string identifier(answer.begin() + 8, answer.begin() + 16);
  device.typeCode = TypeFromIdentifier(identifier, types);
  // Hardware and uploader versions come high byte first: bytes 0x01 and 0x20 give 0x0120.
  device.hardwareVersion = answer[4] << 8 | answer[5];
  device.uploaderVersion = answer[6] << 8 | answer[7];
  // The variant is worked out only after the type code, which it takes as input.
  device.hwVariant = HwVariantOf(device.hardwareVersion, device.typeCode);
}

std::uint8_t InfoBlockByte(std::size_t index, std::uint8_t received) {
  // Unwritten text bytes (0xFF) read as blanks, while version bytes 0 to 3 keep 0xFF.
  return index >= 4 && index <= 63 && received == 0xFF ? ' ' : received;
}

void TakeInformationBlock(const InfoBlock& b, DeviceRecord& device) {
  device.userText1.clear();
  for (int i = 63; i >= 34; --i) {
    device.userText1 += static_cast<char>(b[static_cast<std::size_t>(i)]);
  }
  device.userText2.clear();
  for (int i = 33; i >= 4; --i) {
    device.userText2 += static_cast<char>(b[static_cast<std::size_t>(i)]);
  }
  // Version bytes come low byte first: b[2]=0x11 and b[3]=0x02 give 0x0211.
  device.logicVersion = b[3] << 8 | b[2];
  device.procVersion = b[1] << 8 | b[0];
  device.serialNumber = DecodeSerialNumber(b);
}

std::string PaddedUserText(std::string text) {
  // Shorter text is filled with blanks and longer text is cut, so each text fills its field
  // exactly.
  text.resize(kUserTextSize, ' ');
  return text;
}

InfoArea InformationArea(const DeviceRecord& device) {
  InfoArea area{};
  area[0] = static_cast<std::uint8_t>(device.procVersion & 0xFF);
  area[1] = static_cast<std::uint8_t>(device.procVersion >> 8);
  area[2] = static_cast<std::uint8_t>(device.logicVersion & 0xFF);
  area[3] = static_cast<std::uint8_t>(device.logicVersion >> 8);
  const std::string text1 = PaddedUserText(device.userText1);
  const std::string text2 = PaddedUserText(device.userText2);
  for (std::size_t i = 0; i < kUserTextSize; ++i) {
    area[33 - i] = static_cast<std::uint8_t>(text2[i]);
    area[63 - i] = static_cast<std::uint8_t>(text1[i]);
  }
  return area;
}

}  // namespace su
