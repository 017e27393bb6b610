// What a device on the serial line answers every command: the identification at program-mode
// entry, the EEPROM info area, the page acknowledgements, the warm boot, the EEPROM write and erase
// echoes, the upgrade code's page acknowledgements and its jump. The first byte picks the command;
// the rest is what the line delivers, read by read.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/buffer.h"
#include "base/port.h"
#include "fuzz/fuzz_input.h"
#include "protocol/commands.h"

namespace {

// A port whose every read is served from the fuzz input: opening always connects, writes and
// timeouts are accepted and dropped, and it reports no device mode, type or found devices.
class FuzzedLine : public veltr::IVeltrPort {
 public:
  explicit FuzzedLine(veltr::fuzz::Input& input) : input_(input) {}
  veltr::ConnectResult Open(const veltr::PortSettings&) override {
    return veltr::ConnectResult::Connected;
  }
  int32_t GetMode() const override { return -1; }
  veltr::DeviceType GetDeviceType() const override { return veltr::kNoDeviceType; }
  veltr::PortStatus Close() override { return {}; }
  veltr::PortStatus SetTimeout(uint32_t) override { return {}; }
  veltr::PortStatus Write(const veltr::CVeltrBuffer&) override { return {}; }
  // The line is played from the input at once: no device needs time to listen again.
  void WaitForDevice(std::chrono::milliseconds) override {}
  // Empty input times out even for a zero-size read. Otherwise up to the buffer's size is taken; a
  // short take leaves its bytes at the buffer's start and reports TimedOut, so a read succeeds
  // only when the input still held the whole buffer.
  veltr::PortStatus Read(veltr::CVeltrBuffer& buffer) override {
    if (input_.Empty()) {
      return veltr::PortStatus::TimedOut();
    }
    const uint32_t size = buffer.GetSize();
    const auto bytes = input_.Take(size);
    if (size != 0) {
      std::memcpy(buffer.At(0), bytes.data(), bytes.size());
    }
    return bytes.size() == size ? veltr::PortStatus() : veltr::PortStatus::TimedOut();
  }
  // The rate is kept only so that GetBaudRate reports what was last set, starting at 19200.
  veltr::PortStatus SetBaudRate(uint32_t rate) override {
    rate_ = rate;
    return {};
  }
  uint32_t GetBaudRate() const override { return rate_; }
  const char* GetName() const override { return "RS232"; }
  veltr::PortId GetPortId() const override { return veltr::kPortCom1; }
  std::vector<veltr::FoundDevice> FoundDevices() const override { return {}; }

 private:
  veltr::fuzz::Input& input_;
  uint32_t rate_ = 19200;
};

using veltr::fuzz::Require;

// Relies on the result codes lying in one range from Ok to InternalError.
void CheckResult(veltr::ResultCode result) {
  Require(result >= veltr::Ok && result <= veltr::InternalError, "a result code the table names");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  veltr::fuzz::Input input(data, size);
  const uint8_t which = input.Byte();
  FuzzedLine line(input);
  // The same first byte picks one of nine commands by its remainder and, through its 0x10 bit, a
  // flag for some of them; the remaining input is what the line delivers.
  switch (which % 9) {
    case 0: {
      veltr::CVeltrCommandProgramModeEnter enter;
      // alreadySent is 0 or 16, by that bit.
      const uint32_t alreadySent = which & 0x10;
      veltr::DeviceIdentity identity;
      const auto result = enter.Execute(line, &alreadySent, &identity);
      CheckResult(result);
      // The identified type is checked only when the entry succeeded.
      Require(result != veltr::Ok || (identity.type >= veltr::kNoDeviceType &&
                                      identity.type < veltr::kDeviceTypeCount),
              "an identified type is in the table");
      break;
    }
    case 1: {
      veltr::CVeltrCommandEEPROMRead read;
      veltr::EepromInfoRecord record;
      const auto result = read.Execute(line, &record);
      CheckResult(result);
      // The 30-byte limit on user texts is checked only for a successful read.
      if (result == veltr::Ok) {
        Require(record.userText1.size() <= 30 && record.userText2.size() <= 30,
                "user texts of at most 30 bytes");
      }
      break;
    }
    case 2: {
      std::vector<uint8_t> page(256, 0x5A);
      // A 256-byte page of a fixed pattern, with the selector byte as the record's third field.
      veltr::PageRecord record{page.data(), 256, which, veltr::kNoDeviceType};
      veltr::CVeltrCommandPROMPageWrite write;
      CheckResult(write.Execute(line, &record));
      break;
    }
    case 3: {
      veltr::CVeltrCommandProgramModeExit exit;
      CheckResult(exit.Execute(line, nullptr));
      break;
    }
    case 4: {
      veltr::CVeltrCommandWarmBoot boot;
      veltr::CVeltrCommandProgramModeExit followUp;
      // The bit chooses whether a program-mode exit command or null is passed to the warm boot.
      CheckResult(boot.Execute(line, (which & 0x10) != 0 ? &followUp : nullptr));
      break;
    }
    case 5: {
      veltr::EepromInfoRecord record;
      record.userText1 = "Stage left";
      // The second text is 30 bytes long, the most that case 1 accepts back.
      record.userText2 = std::string(30, 'x');
      veltr::CVeltrCommandEEPROMWrite write;
      // Only a record that Prepare accepts is sent.
      if (write.Prepare(&record)) {
        CheckResult(write.Execute(line, &record));
      }
      break;
    }
    case 6: {
      veltr::CVeltrCommandEEPROMErase erase;
      // The erase count is the next input byte times 16: 0 to 4080.
      const uint32_t count = input.Byte() * 16u;
      CheckResult(erase.Execute(line, &count));
      break;
    }
    case 7: {
      // The upgrade code goes in 512-byte pages.
      std::vector<uint8_t> page(512, 0xA5);
      veltr::PageRecord record{page.data(), 512, which, veltr::kNoDeviceType};
      veltr::CVeltrCommandUpgradeCodePageWrite write;
      CheckResult(write.Execute(line, &record));
      break;
    }
    // Reached when the selector byte leaves a remainder of 8.
    default: {
      veltr::CVeltrCommandJumpToUpgradeCode jump;
      CheckResult(jump.Execute(line));
      break;
    }
  }
  // Always 0: failures are reported through Require, not through the return value.
  return 0;
}
