// What the device says about itself on its USB interface: the identify answer in the addressed and
// short forms. The mode answer is the network's (net_answers.h): the two interfaces frame it alike.
#pragma once

#include <cstdint>
#include <vector>

#include "devsim/device_table.h"
#include "devsim/serial_number.h"

namespace devsim {

struct UsbIdentity {
  UsbCode code{0x00, 0x00};
  std::uint16_t hardware = 0;
  std::uint16_t uploader = 0;
  SerialParts serial;
};

// Length byte, the request's code (and address), then the device's bytes; a sum8 closes it. The
// older layout has no variant byte and no byte before the serial number.
std::vector<std::uint8_t> UsbIdentifyAnswer(bool addressed, bool olderLayout,
                                            const UsbIdentity& identity);

}  // namespace devsim
