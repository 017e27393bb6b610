// The line to the device as the updater uses it from the window's thread: every wait blocks on the
// line for a short slice and lets the window handle its events between slices, so the window stays
// alive and the processor idle. Port errors are not reported: a byte that did not go out shows up
// as an answer that does not come.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "serial_line.h"
#include "updater_view.h"

namespace su {

class Link {
 public:
  // How long one blocking poll of the line lasts before the window gets its events again: short
  // enough for the window to repaint and move smoothly, long enough to keep the processor idle.
  static constexpr int kSliceMs = 15;

  explicit Link(IUpdaterView& view) : view_(view) {}

  bool Open(const std::string& path, int baud) { return line_.Open(path, baud); }
  void Close() { line_.Close(); }
  bool IsOpen() const { return line_.IsOpen(); }
  bool SetSpeed(int baud) { return line_.SetSpeed(baud); }
  // Waits for what was written to leave, then closes; the speed is unchanged.
  void CloseWhenSent();

  // True as soon as a byte is waiting; false when `seconds` passed without one.
  bool WaitForData(double seconds);
  void Pause(double seconds);
  // One byte within `seconds`; nothing when none came.
  std::optional<std::uint8_t> ReadByteWithin(double seconds);
  // A byte already waiting, if there is one.
  std::optional<std::uint8_t> ReadWaiting();
  // Fills the answer, each byte within a second of the one before; false when one did not come.
  bool ReadAnswer(std::span<std::uint8_t> answer);

  void Send(std::span<const std::uint8_t> bytes);
  void SendByte(std::uint8_t byte) { Send({&byte, 1}); }
  void Discard() { line_.Discard(); }

 private:
  IUpdaterView& view_;
  SerialLine line_;
};

}  // namespace su
