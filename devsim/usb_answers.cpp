/*
 * Builds the identify answer byte by byte. Optional address bytes and layout-dependent bytes come
 * first, then big-endian words and the serial number, and a sum8 closes it.
 */
#include "devsim/usb_answers.h"

#include "devsim/wire_format.h"

namespace devsim {

std::vector<std::uint8_t> UsbIdentifyAnswer(bool addressed, bool olderLayout,
                                            const UsbIdentity& identity) {
  // Byte 0 holds a placeholder until the length is known.
  std::vector<std::uint8_t> frame = {0, kCodeIdentify};
  if (addressed) {
    frame.push_back(kAddressByte);
    frame.push_back(kAddressByte);
  }
  frame.push_back(identity.code.code);
  if (!olderLayout) {
    frame.push_back(identity.code.variant);
  }
  for (const std::uint16_t word : {identity.hardware, identity.uploader}) {
    // High byte first.
    frame.push_back(static_cast<std::uint8_t>(word >> 8));
    frame.push_back(static_cast<std::uint8_t>(word & 0xFF));
  }
  if (!olderLayout) {
    frame.push_back(0x00);
  }
  const SerialParts& serial = identity.serial;
  for (const std::uint8_t byte : {serial.letter, serial.group, serial.high, serial.low}) {
    frame.push_back(byte);
  }
  // Addressed, newer layout: 2 + 2 + 2 + 4 + 1 + 4 = 15. The sum covers those 15 bytes, giving 16
  // in all; the length does not count the sum.
  frame[0] = static_cast<std::uint8_t>(frame.size());
  frame.push_back(Sum8(frame.data(), frame.size()));
  return frame;
}

}  // namespace devsim
