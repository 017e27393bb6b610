// The USB port against a device that says anything: report lengths from its descriptor, then the
// identification and mode answers and the frames unpacked from its input reports. The input is
// split into what each call of the HID backend hands back.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/buffer.h"
#include "engine/text_codec.h"
#include "fuzz/fuzz_input.h"
#include "transport/hid_backend.h"
#include "transport/port_usb.h"

namespace {

// A HID backend whose every answer is taken from the one shared input, in the order the port makes
// its calls, so one input always replays one sequence of answers. The descriptor argument is
// ignored by every method.
class FuzzedHid : public veltr::IVeltrHidBackend {
 public:
  explicit FuzzedHid(veltr::fuzz::Input& input) : input_(input) {}
  std::vector<std::string> Enumerate() override {
    const int count = input_.Byte() % 3;
    std::vector<std::string> nodes;
    for (int i = 0; i < count; ++i) {
      nodes.push_back("/dev/hidraw" + std::to_string(i));
    }
    return nodes;
  }
  // An input byte of 0xEE makes the open fail; any other byte gives descriptor 3.
  int Open(const std::string&) override { return input_.Byte() == 0xEE ? -1 : 3; }
  bool ReportLengths(int, uint32_t& in, uint32_t& out) override {
    in = input_.Byte();
    out = input_.Byte();
    // An input length of 0xFF makes the lengths unreadable; the output length may be any byte, 0
    // included.
    return in != 0xFF;
  }
  bool WriteReport(int, const uint8_t*, uint32_t) override { return input_.Byte() != 0xEE; }
  // An exhausted input reads as no report at all. A short one is padded with zeros and reported as
  // a failed read: with length 64 and 10 bytes left, 10 bytes are copied, 54 are zeroed, and the
  // result is false.
  bool ReadReport(int, uint8_t* report, uint32_t length, uint32_t) override {
    if (input_.Empty()) {
      return false;
    }
    const auto bytes = input_.Take(length);
    std::memset(report, 0, length);
    std::memcpy(report, bytes.data(), bytes.size());
    return bytes.size() == length;
  }
  void DiscardInput(int) override {}
  bool Close(int) override { return true; }
  std::string LastError() const override { return "fuzzed"; }

 private:
  veltr::fuzz::Input& input_;
};

using veltr::fuzz::Require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  veltr::fuzz::Input input(data, size);
  // Bit 0 decides whether a serial number is asked for. The bits above it set the frame size 4 +
  // (how >> 1) % 300: how 0x0B asks for a serial number and gives 4 + 5 = 9 bytes.
  const uint8_t how = input.Byte();
  veltr::CVeltrPortUSB port(std::make_unique<FuzzedHid>(input));
  veltr::PortSettings settings;
  settings.name = "USB";
  if (how & 1) {
    settings.serialNumber = "A07-0625";
  }
  const auto result = port.Open(settings);
  // The backend lists at most two nodes, so no listing can hold more.
  const auto found = port.FoundDevices();
  Require(found.size() <= 2, "one row per node at most");
  for (const auto& device : found) {
    Require(device.status >= 0 && device.status <= 3, "a status the list can name");
    Require(device.status != 0 || (device.mode >= -1 && device.mode <= 5),
            "a device that answered has a mode index in range");
    Require(veltr::fuzz::HasNoControl(veltr::VisibleText(device.serialNumber)),
            "serial number printable once made visible");
  }
  Require(result != veltr::ConnectResult::SelectionRequired || !found.empty(),
          "a selection needs a list");
  if (result == veltr::ConnectResult::Connected) {
    Require(port.GetMode() >= -1 && port.GetMode() <= 5, "mode index in range");
    Require(port.GetDeviceType() >= veltr::kNoDeviceType &&
                port.GetDeviceType() < veltr::kDeviceTypeCount,
            "device type in range");
    veltr::CVeltrBuffer frame;
    // The write and read results are dropped, since a device that answers anything may make either
    // one fail; only the absence of crashes and of broken checks counts here.
    if (frame.Resize(4 + (how >> 1) % 300)) {
      static_cast<void>(port.Write(frame));
      static_cast<void>(port.Read(frame));
    }
  }
  static_cast<void>(port.Close());
  return 0;
}
