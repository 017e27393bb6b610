// The serial line: the device reads the speed the host has set on the slave before it looks at any
// byte, so that bytes sent at a speed it is not listening at are lost as on a real UART. With wire
// speed on, bytes are paced both ways at the line's baud rate, 10 bits a byte.
#pragma once

#include <mutex>

#include "devsim/pty_line.h"

namespace devsim {

class TtyLine : public PtyLine {
 public:
  TtyLine(int fd, Wakeup& wakeup, bool wireSpeed) : PtyLine(fd, wakeup), wireSpeed_(wireSpeed) {}

  std::vector<SpeedRun> ReceivedSpeeds() const override;

 protected:
  void Read(LineInput& input) override;
  bool Transmit(const std::uint8_t* data, std::size_t count) override;

 private:
  int Baud() const;
  void RecordSpeed(int baud, std::size_t count);

  const bool wireSpeed_;
  Clock::time_point lastSeen_{};
  Clock::time_point lastSent_{};
  mutable std::mutex speedsMutex_;
  std::vector<SpeedRun> speeds_;  // guarded by speedsMutex_
};

}  // namespace devsim
