/*
 * Builds the loader's unlock sequence at run time and provides two wrap-around byte sums.
 */
#include "devsim/wire_format.h"

namespace devsim {

std::array<std::uint8_t, kAccessSize> AccessSequence() {
  std::array<std::uint8_t, kAccessSize> s;
  s[0] = 0xA5;
  s[1] = 0x3C;
  s[2] = 0x51;
  s[3] = 0xE7;
  s[4] = 0x19;
  s[5] = 0xB4;
  s[6] = 0x6D;
  s[7] = 0x02;
  s[8] = 0xF3;
  s[9] = 0x7E;
  s[10] = 0x28;
  s[11] = 0xC5;
  s[12] = 0x90;
  s[13] = 0x4B;
  s[14] = 0xD6;
  s[15] = 0x1F;
  return s;
}

std::uint8_t Sum8(const std::uint8_t* data, std::size_t count) {
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // The sum wraps modulo 256: 0xFF + 0x02 gives 0x01.
    sum = static_cast<std::uint8_t>(sum + data[i]);
  }
  return sum;
}

std::uint16_t Sum16(const std::uint8_t* data, std::size_t count) {
  std::uint16_t sum = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // The sum wraps modulo 65536 and adds bytes, not words.
    sum = static_cast<std::uint16_t>(sum + data[i]);
  }
  return sum;
}

}  // namespace devsim
