/*
 * Sends the device's answers unless the cable is pulled, and marks activity only when the whole
 * answer went out.
 */
#include "devsim/line.h"

namespace devsim {

void Line::Send(const std::uint8_t* data, std::size_t count) {
  if (unplugged_ || !Transmit(data, count)) {
    return;
  }
  Touch();
}

bool Line::SendFromElsewhere(const std::uint8_t*, std::size_t, std::string* error) {
  *error = "no other address on this line";
  return false;
}

}  // namespace devsim
