// A HID report descriptor as the kernel hands it over for a device of our vendor and product;
// then one built from the input's numbers, whose report lengths are known.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "transport/hid_hidraw.h"

using veltr::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> descriptor(data, data + size);
  const auto any =
      veltr::ParseReportDescriptor(descriptor.data(), static_cast<uint32_t>(descriptor.size()));
  Require(any.input != 1 && any.output != 1, "a report length counts its id byte and data");

  // Report Size s, Report Count c, Input; Report Count d, Output; an id when asked for.
  veltr::fuzz::Input input(data, size);
  const uint8_t s = input.Byte();
  const uint8_t c = input.Byte();
  const uint8_t d = input.Byte();
  const bool numbered = (input.Byte() & 1) != 0;
  std::vector<uint8_t> built = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01};
  if (numbered) {
    built.insert(built.end(), {0x85, 0x01});
  }
  built.insert(built.end(), {0x75, s, 0x95, c, 0x81, 0x02, 0x95, d, 0x91, 0x02, 0xC0});
  const auto sizes =
      veltr::ParseReportDescriptor(built.data(), static_cast<uint32_t>(built.size()));
  const auto expected = [](uint32_t bits) { return bits == 0 ? 0u : (bits + 7) / 8 + 1; };
  Require(sizes.input == expected(uint32_t{s} * c), "input length from size and count");
  Require(sizes.output == expected(uint32_t{s} * d), "output length from size and count");
  Require(sizes.numbered == numbered, "numbered only with a report id");
  return 0;
}
