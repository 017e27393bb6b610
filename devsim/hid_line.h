// The USB HID interface on a pseudo-terminal that stands for its hidraw node: whole output reports
// arrive from the host, the id byte 0 first (65 bytes each), and every answer leaves as 64-byte
// input reports filled up with zeros.
#pragma once

#include "devsim/pty_line.h"

namespace devsim {

class HidLine : public PtyLine {
 public:
  using PtyLine::PtyLine;

 protected:
  void Read(LineInput& input) override;
  bool Transmit(const std::uint8_t* data, std::size_t count) override;

 private:
  std::vector<std::uint8_t> reportBytes_;  // the start of an output report still coming
};

}  // namespace devsim
