// The bytes of the wire as the device knows them: command codes, frame sizes, the fixed requests,
// the sums, and the quiet spells after which the device gives up on a frame.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "devsim/device_state.h"

namespace devsim {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A frame whose bytes stop coming for this long is dropped: the host gave up on it.
constexpr milliseconds kFrameIdle{200};

constexpr std::size_t kAccessSize = 16;
constexpr std::size_t kIdentitySize = 16;
constexpr std::size_t kPageFrameSize = 261;
constexpr std::size_t kPageDataOffset = 3;
constexpr std::size_t kPageSumOffset = kPageDataOffset + kPageSize;
constexpr std::size_t kEepromWriteSize = 64;
constexpr std::size_t kWordAddressSize = 3;             // 24, address high, address low
constexpr std::size_t kBlockFrameSize = 3 + kPageSize;  // 24, 00, block index, data

constexpr std::uint8_t kCarriageReturn = 0x0D;
constexpr std::uint8_t kCodeLogicPage = 0x10;
constexpr std::uint8_t kCodeProcessorPage = 0x20;
constexpr std::uint8_t kCodeLoaderConnect = 0x20;
constexpr std::uint8_t kCodeLoaderErase = 0x21;
constexpr std::uint8_t kCodeLoaderWrite = 0x24;
constexpr std::uint8_t kCodeEepromRead = 0x40;
constexpr std::uint8_t kCodeEepromWrite = 0x42;
constexpr std::uint8_t kCodeEepromErase = 0x43;
constexpr std::uint8_t kCodeExit = 0x80;
constexpr std::uint8_t kPageAck = 0x55;  // 'U'
constexpr std::uint8_t kPageNak = 0x4E;  // 'N': a page the flash cannot take
constexpr std::uint8_t kFramedWarmBootLength = 0x04;
constexpr std::uint8_t kFramedJumpLength = 0x08;
constexpr std::uint8_t kFramedUpgradePageLength = 0x88;
constexpr std::uint8_t kFramedShortLength = 0x02;
constexpr std::uint8_t kFramedAddressedLength = 0x04;
constexpr std::uint8_t kFramedWarmBoot = 0x55;
constexpr std::uint8_t kFramedUpgradePage = 0x56;
constexpr std::uint8_t kFramedJump = 0x57;
constexpr std::uint8_t kCodeIdentify = 0xF0;
constexpr std::uint8_t kCodeModeAddressed = 0x8A;
constexpr std::uint8_t kCodeModeShort = 0x81;
constexpr std::uint8_t kAddressByte = 0xFF;
// The mode byte of a device whose upgrade code runs.
constexpr std::uint8_t kUpgradeModeByte = 254;

// USB: 64 data bytes a report; what the host writes carries the report id byte 0 in front.
constexpr std::size_t kUsbReportSize = 64;
constexpr std::size_t kUsbOutputReportSize = kUsbReportSize + 1;

constexpr std::array<std::uint8_t, 4> kExitRequest = {0x80, 0x55, 0x1A, 0x1B};
constexpr std::array<std::uint8_t, 5> kWarmBoot = {0x04, 0x55, 0x1A, 0x1B, 0x8E};
constexpr std::array<std::uint8_t, 4> kJumpPayload = {0xC9, 0x00, 0x01, 0x29};
constexpr std::array<std::uint8_t, 3> kStrayJunk = {0x00, 0x55, 0xAA};

// The unlock sequence of the loader. Assembled at run time and kept out of every log, file and
// message; only the comparison with what arrives uses it.
std::array<std::uint8_t, kAccessSize> AccessSequence();

std::uint8_t Sum8(const std::uint8_t* data, std::size_t count);
std::uint16_t Sum16(const std::uint8_t* data, std::size_t count);

inline bool Contains(const std::vector<std::uint32_t>& list, std::uint32_t value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Recognises a fixed sequence anywhere in a byte stream.
template <std::size_t N>
class Matcher {
 public:
  explicit Matcher(const std::array<std::uint8_t, N>& pattern) : pattern_(pattern) {}
  bool Push(std::uint8_t byte) {
    std::move(window_.begin() + 1, window_.end(), window_.begin());
    window_[N - 1] = byte;
    filled_ = std::min(filled_ + 1, N);
    if (filled_ == N && window_ == pattern_) {
      filled_ = 0;
      return true;
    }
    return false;
  }
  void Reset() { filled_ = 0; }

 private:
  std::array<std::uint8_t, N> pattern_;
  std::array<std::uint8_t, N> window_{};
  std::size_t filled_ = 0;
};

}  // namespace devsim
