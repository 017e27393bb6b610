// The Ethernet port against a network that answers anything: the identify and mode answers of a
// device named by its address (addressed forms, then the short ones), or the answers to a
// discovery. The first byte picks which; the rest is the datagrams, each a length byte and then
// that many bytes.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/text_codec.h"
#include "fuzz/fuzz_input.h"
#include "transport/port_ethernet.h"

namespace {

using veltr::fuzz::HasNoControl;
using veltr::fuzz::Require;

// A socket whose setup calls all succeed and whose sends report the whole size as sent, while
// every receive draws its datagram from the shared fuzz input.
class FuzzedSocket final : public veltr::IVeltrUdpSocket {
 public:
  explicit FuzzedSocket(veltr::fuzz::Input& input) : input_(input) {}
  bool EnableBroadcast() override { return true; }
  bool Bind(uint16_t) override { return true; }
  bool Connect(const veltr::UdpAddress&) override { return true; }
  bool SetReceiveTimeout(uint32_t) override { return true; }
  long Send(const uint8_t*, uint32_t size) override { return size; }
  long SendTo(const uint8_t*, uint32_t size, const veltr::UdpAddress&) override { return size; }
  // Returns -1 once the input is used up, which the port sees as a time-out. Otherwise one length
  // byte, then up to that many bytes: 03 AA BB CC gives a 3-byte datagram, and 05 with only two
  // bytes left gives 2.
  long Receive(uint8_t* data, uint32_t size) override {
    if (input_.Empty()) {
      return -1;  // a time-out
    }
    const auto datagram = input_.Take(input_.Byte());
    if (!datagram.empty()) {
      std::memcpy(data, datagram.data(), std::min<size_t>(size, datagram.size()));
    }
    return static_cast<long>(datagram.size());
  }
  long ReceiveFrom(uint8_t* data, uint32_t size, uint32_t* from) override {
    *from = input_.Byte() % 4;  // a few senders, and "unknown"
    return Receive(data, size);
  }
  void DiscardPending() override {}
  std::optional<uint32_t> LocalAddress() override { return std::nullopt; }
  // Always EAGAIN, so a failed receive reads as a time-out rather than a hard error.
  int LastErrno() const override { return EAGAIN; }

 private:
  veltr::fuzz::Input& input_;
};

// Every socket made shares the one input, so datagrams come out in input order whichever socket
// asks.
class FuzzedNetwork final : public veltr::IVeltrNetwork {
 public:
  explicit FuzzedNetwork(veltr::fuzz::Input& input) : input_(input) {}
  std::unique_ptr<veltr::IVeltrUdpSocket> MakeSocket() override {
    return std::make_unique<FuzzedSocket>(input_);
  }
  // With no interfaces and no host lookup, the port is left with the settings' address or a
  // discovery.
  std::optional<std::vector<veltr::NetInterface>> LocalInterfaces() override {
    return std::nullopt;
  }
  std::optional<uint32_t> LookUpHost(const std::string&) override { return std::nullopt; }

 private:
  veltr::fuzz::Input& input_;
};

// Properties every reported device must meet, whether it came from a listing or a connection.
void CheckIdentity(veltr::DeviceType type, int32_t mode, const std::string& serial) {
  Require(mode >= -1 && mode <= 5, "mode index in range");
  Require(type >= veltr::kNoDeviceType && type < veltr::kDeviceTypeCount, "device type in range");
  Require(serial.size() >= 8, "serial number letter, two digits, dash, four digits");
  Require(HasNoControl(veltr::VisibleText(serial)), "serial number printable once made visible");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  veltr::fuzz::Input input(data, size);
  // Only the low bit counts: 0x01 runs a discovery and 0x02 talks to the addressed device.
  const bool discover = (input.Byte() & 1) != 0;
  FuzzedNetwork network(input);
  veltr::CVeltrPortEthernet port(network);
  veltr::PortSettings settings;
  settings.name = "Ethernet";
  settings.udpPort = veltr::kDeviceUdpPort;
  // An empty address is what makes the port discover rather than address one device.
  settings.address = discover ? "" : "10.0.0.2";
  const auto result = port.Open(settings);
  if (discover) {
    const auto found = port.FoundDevices();
    Require(result == (found.empty() ? veltr::ConnectResult::NoDeviceFound
                                     : veltr::ConnectResult::SelectionRequired),
            "a listing ends in a selection exactly when it found someone");
    for (const auto& device : found) {
      CheckIdentity(device.type, device.mode, device.serialNumber);
    }
    Require(found.size() <= 128, "the list is bounded");
  } else if (result == veltr::ConnectResult::Connected) {
    CheckIdentity(port.GetDeviceType(), port.GetMode(), port.GetSerialNumber());
  }
  static_cast<void>(port.Close());
  return 0;
}
