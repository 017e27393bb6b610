// A datagram that answers the Ethernet discovery broadcast: anyone on the network can send one.
// The first input byte says how much longer than its bytes the receive call reports it, as a
// datagram longer than the 31-byte receive buffer is reported with its whole length.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/device_type.h"
#include "engine/text_codec.h"
#include "fuzz/fuzz_input.h"
#include "transport/port_ethernet.h"

namespace {

using veltr::fuzz::Require;

void CheckAnswer(const veltr::DiscoveryAnswer& answer) {
  Require(answer.mode >= -1 && answer.mode <= 5, "mode index in range");
  Require(answer.type >= veltr::kNoDeviceType && answer.type < veltr::kDeviceTypeCount,
          "device type in range");
  Require(answer.serialNumber.size() >= 8, "serial number letter, two digits, dash, four digits");
  Require(veltr::fuzz::HasNoControl(veltr::VisibleText(answer.serialNumber)),
          "serial number printable once made visible");
}

bool Same(const veltr::DiscoveryAnswer& a, const veltr::DiscoveryAnswer& b) {
  return a.ip == b.ip && a.type == b.type && a.serialNumber == b.serialNumber && a.mode == b.mode;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const long beyond = data[0];
  // A copy of exactly the datagram's length, so that a read past it is seen.
  const std::vector<uint8_t> datagram(data + 1, data + size);
  const long length = static_cast<long>(datagram.size());
  const auto whole = veltr::DecodeDiscoveryAnswer(datagram.data(), length);
  if (whole) {
    CheckAnswer(*whole);
  }
  // What the discovery's receive leaves: the first 31 bytes, the whole length reported.
  uint8_t buffer[31] = {};
  if (!datagram.empty()) {
    std::memcpy(buffer, datagram.data(), std::min(datagram.size(), sizeof buffer));
  }
  const auto kept = veltr::DecodeDiscoveryAnswer(buffer, length);
  Require(kept.has_value() == whole.has_value() && (!kept || Same(*kept, *whole)),
          "the 31 bytes kept decode as the whole datagram");
  // A length reported beyond the bytes (a longer datagram cut by the buffer) reads only the buffer.
  const auto reported = veltr::DecodeDiscoveryAnswer(buffer, length + beyond);
  if (reported) {
    CheckAnswer(*reported);
  }
  return 0;
}
