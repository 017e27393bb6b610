// The transfers the jobs and loaders share: one block with its sum and the device's four-byte
// answer, a byte the device echoes, and the write and erase of the information EEPROM. Each
// returns how it ended.
#pragma once

#include <cstdint>
#include <span>

#include "device_record.h"
#include "link.h"
#include "page_image.h"
#include "status_lines.h"

namespace su {

// How the device answered a block or an echoed byte: as it should, otherwise, or not in time.
enum class Answer { kRight, kWrong, kMissing };

// How a transfer to the device ended. No transfer is retried: failures are counted and the
// transfer goes on; only a missing answer ends it at once.
struct Transfer {
  bool answered = true;  // false: an answer did not come in time, or the device refused to start
  int errors = 0;        // rejected blocks, wrong echoes or wrong sums

  bool Failed() const { return !answered || errors != 0; }
  // Counts a rejected block or a wrong echo; false when the answer did not come (the transfer
  // ends there).
  bool Count(Answer answer);
};

// "    No Response!" or "    CRC Error!" on the step's line when the transfer failed.
void ReportTransfer(StatusLines& lines, int line, const Transfer& transfer);

// One 256-byte block after its command and two address bytes, then its sum (high byte first);
// the first of the four answer bytes is 55 when the device took it.
Answer SendBlock(Link& link, std::uint8_t command, std::uint8_t first, std::uint8_t second,
                 std::span<const std::uint8_t, kBlockSize> data);
// One byte that the device sends back.
Answer SendEchoed(Link& link, std::uint8_t byte);

// The 64-byte information area from the record, each byte echoed.
Transfer EEPromWrite(Link& link, const DeviceRecord& device);
// `count` settings bytes set to FF, each echoed.
Transfer EEPromErase(Link& link, int count);

}  // namespace su
