#include "devsim/hid_line.h"

namespace devsim {

// Output reports arrive whole from a hidraw writer, but the line is a byte stream: cut it back
// into reports of the one length the device has.
void HidLine::Read(LineInput& input) {
  std::uint8_t buffer[4096];
  const std::size_t count = ReadSome(buffer, sizeof buffer);
  if (count == 0) {
    return;
  }
  Touch();
  input.Arrived();
  reportBytes_.insert(reportBytes_.end(), buffer, buffer + count);
  std::size_t at = 0;
  while (reportBytes_.size() - at >= kUsbOutputReportSize && !Unplugged()) {
    input.ReportArrived(reportBytes_.data() + at + 1, kUsbReportSize);
    at += kUsbOutputReportSize;
  }
  reportBytes_.erase(reportBytes_.begin(), reportBytes_.begin() + static_cast<long>(at));
}

// Every answer goes in reports of its own, the last one filled up with zeros.
bool HidLine::Transmit(const std::uint8_t* data, std::size_t count) {
  for (std::size_t done = 0; done < count; done += kUsbReportSize) {
    std::array<std::uint8_t, kUsbReportSize> report{};
    std::copy_n(data + done, std::min(kUsbReportSize, count - done), report.begin());
    WriteAll(report.data(), report.size());
  }
  return true;
}

}  // namespace devsim
