// The identity a device answers the access sequence with: 16 bytes, of which 4 to 7 are the
// hardware and uploader versions and 8 to 15 the type identifier. Whatever they hold, the type
// found is one of the table's or none, it is the one whose identifier (and hardware word, where
// its row names one) the bytes carry, and the versions are the bytes as sent.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/buffer.h"
#include "base/port.h"
#include "engine/device_info.h"
#include "fuzz/fuzz_input.h"
#include "protocol/commands.h"
#include "protocol/device_types.h"

namespace {

constexpr size_t kAnswerSize = 16;

// A device in its loader: whatever is written, it answers with the input's bytes.
class IdentityLine : public veltr::IVeltrPort {
 public:
  explicit IdentityLine(const std::vector<uint8_t>& answer) : answer_(answer) {}
  veltr::ConnectResult Open(const veltr::PortSettings&) override {
    return veltr::ConnectResult::Connected;
  }
  int32_t GetMode() const override { return veltr::kModeUpgradeCode; }
  veltr::DeviceType GetDeviceType() const override { return veltr::kNoDeviceType; }
  veltr::PortStatus Close() override { return {}; }
  veltr::PortStatus SetTimeout(uint32_t) override { return {}; }
  void WaitForDevice(std::chrono::milliseconds) override {}
  veltr::PortStatus Write(const veltr::CVeltrBuffer&) override { return {}; }
  veltr::PortStatus Read(veltr::CVeltrBuffer& buffer) override {
    const uint32_t size = buffer.GetSize();
    if (size != answer_.size()) {
      return veltr::PortStatus::TimedOut();
    }
    std::memcpy(buffer.At(0), answer_.data(), size);
    return {};
  }
  veltr::PortStatus SetBaudRate(uint32_t) override { return {}; }
  uint32_t GetBaudRate() const override { return 115200; }
  const char* GetName() const override { return "RS232"; }
  veltr::PortId GetPortId() const override { return veltr::kPortSerialObject; }
  std::vector<veltr::FoundDevice> FoundDevices() const override { return {}; }

 private:
  const std::vector<uint8_t>& answer_;
};

using veltr::fuzz::Require;

// Whether a row of the table takes these identifier bytes with this hardware word.
bool RowTakes(const veltr::DeviceTypeRow& row, const uint8_t* identifier, uint16_t hardware) {
  const veltr::IdentifierRule& rule = row.identifier;
  return rule.bytes != nullptr && std::memcmp(rule.bytes, identifier, 8) == 0 &&
         (rule.hardware == 0 || rule.hardware == hardware);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  veltr::fuzz::Input input(data, size);
  const std::vector<uint8_t> answer = input.Take(kAnswerSize);
  IdentityLine line(answer);
  veltr::CVeltrCommandProgramModeEnter entry;
  const uint32_t alreadySent = input.Byte() & 1;
  veltr::DeviceIdentity identity;
  const veltr::ResultCode result = entry.Execute(line, &alreadySent, &identity);
  if (answer.size() < kAnswerSize) {
    Require(result == veltr::NoResponse, "a short answer is no answer");
    return 0;
  }
  Require(result == veltr::Ok, "a whole answer is taken");
  Require(identity.type >= veltr::kNoDeviceType && identity.type < veltr::kDeviceTypeCount,
          "the type is one of the table's or none");
  Require(std::memcmp(identity.versions, answer.data() + 4, 4) == 0,
          "the versions are the bytes as sent");

  const uint8_t* identifier = answer.data() + 8;
  const auto hardware = static_cast<uint16_t>(answer[4] << 8 | answer[5]);
  const veltr::DeviceTypeTable table = veltr::BuiltInDeviceTypes();
  if (identity.type == veltr::kNoDeviceType) {
    for (const veltr::DeviceTypeRow& row : table) {
      Require(!RowTakes(row, identifier, hardware), "no row takes an identifier found unknown");
    }
  } else {
    Require(RowTakes(table[static_cast<size_t>(identity.type)], identifier, hardware),
            "the type found takes the identifier and hardware");
  }

  // The record the search keeps reads the same versions, and shows them without fault.
  veltr::DeviceInfo info;
  info.TakeIdentity(identity);
  Require(info.type == identity.type, "the record keeps the type");
  Require(info.hardwareVersion.Word() == hardware, "the record keeps the hardware version");
  Require(info.uploaderVersion.Word() == (answer[6] << 8 | answer[7]),
          "the record keeps the uploader version");
  const std::string shown = veltr::FormatVersion(info.hardwareVersion.Word());
  Require(!shown.empty() && shown.size() <= 6, "a version shows as at most 655.35");
  return 0;
}
