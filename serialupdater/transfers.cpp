/*
 * Builds the shared transfers on the Link. SendEchoed and SendBlock turn one exchange into an
 * Answer, and Transfer::Count folds those answers into a Transfer. The EEPROM write and erase send
 * a command and then drive SendEchoed byte by byte. ReportTransfer turns the result into a note on
 * a status line.
 */
#include "transfers.h"

#include <array>

namespace su {
namespace {

constexpr std::uint8_t kPageAccepted = 0x55;
constexpr std::uint8_t kEepromWrite = 0x42;
constexpr std::uint8_t kEepromErase = 0x43;

}  // namespace

Answer SendEchoed(Link& link, std::uint8_t byte) {
  link.SendByte(byte);
  const auto echo = link.ReadByteWithin(1.0);
  if (!echo) {
    return Answer::kMissing;
  }
  // A wrong echo still counts as an answer, so the caller goes on to the next byte.
  return *echo == byte ? Answer::kRight : Answer::kWrong;
}

bool Transfer::Count(Answer answer) {
  if (answer == Answer::kMissing) {
    answered = false;
    return false;
  }
  if (answer == Answer::kWrong) {
    ++errors;
  }
  return true;
}

// A missing answer is reported in place of any CRC errors, and a transfer that went through
// appends nothing.
void ReportTransfer(StatusLines& lines, int line, const Transfer& transfer) {
  if (!transfer.answered) {
    lines.Append(line, "    No Response!");
  } else if (transfer.errors != 0) {
    lines.Append(line, "    CRC Error!");
  }
}

Answer SendBlock(Link& link, std::uint8_t command, std::uint8_t first, std::uint8_t second,
                 std::span<const std::uint8_t, kBlockSize> data) {
  // The sum is taken from the same block that is sent. For a sum of 0x1234 the bytes go out as 12,
  // then 34.
  const std::uint16_t sum = BlockSum(data);
  link.SendByte(command);
  const std::uint8_t address[2] = {first, second};
  link.Send(address);
  link.Send(data);
  const std::uint8_t sumBytes[2] = {static_cast<std::uint8_t>(sum >> 8),
                                    static_cast<std::uint8_t>(sum & 0xFF)};
  link.Send(sumBytes);
  std::array<std::uint8_t, 4> answer{};
  // Only the first answer byte is judged, but all four are read so that none is left waiting for
  // the next exchange.
  if (!link.ReadAnswer(answer)) {
    return Answer::kMissing;
  }
  return answer[0] == kPageAccepted ? Answer::kRight : Answer::kWrong;
}

Transfer EEPromWrite(Link& link, const DeviceRecord& device) {
  // Stale input is dropped so that the first byte read back is the echo of this transfer.
  link.Discard();
  link.SendByte(kEepromWrite);
  const InfoArea area = InformationArea(device);
  Transfer transfer;
  // The information area goes out last byte first, and the loop stops at the first missing echo.
  for (auto i = area.rbegin(); i != area.rend(); ++i) {
    if (!transfer.Count(SendEchoed(link, *i))) {
      break;
    }
  }
  return transfer;
}

Transfer EEPromErase(Link& link, int count) {
  link.Discard();
  link.SendByte(kEepromErase);
  Transfer transfer;
  // A count of zero or less sends only the command and returns a transfer with no errors.
  for (int i = 0; i < count; ++i) {
    if (!transfer.Count(SendEchoed(link, 0xFF))) {
      break;
    }
  }
  return transfer;
}

}  // namespace su
