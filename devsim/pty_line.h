// A line on the master side of a pseudo-terminal: the tty and the USB reports share how it is
// written and how a hang-up (no host has the slave open) is waited out.
#pragma once

#include "devsim/line.h"

namespace devsim {

class PtyLine : public Line {
 public:
  using Line::Line;

  void Watch(std::span<pollfd, kWatched> fds) override;
  void Ready(std::span<const pollfd, kWatched> fds, LineInput& input) override;
  std::optional<Clock::time_point> NextDeadline() const override { return hangupUntil_; }

 protected:
  virtual void Read(LineInput& input) = 0;
  // Reads into `buffer`; the count, or 0 when nothing came (a hang-up is noted).
  std::size_t ReadSome(std::uint8_t* buffer, std::size_t size);
  // Writes everything, unless no slave is open or its host stops reading for a while.
  void WriteAll(const std::uint8_t* data, std::size_t count);

 private:
  std::optional<Clock::time_point> hangupUntil_;
};

}  // namespace devsim
