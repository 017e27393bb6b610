// The device's end of its line, whatever carries it: a tty on a pseudo-terminal, the HID reports of
// its USB interface on one, or a UDP socket. A line reads what has come, hands it to the device in
// the unit it carries, and sends the device's answers.
#pragma once

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "devsim/simulator.h"
#include "devsim/wakeup.h"
#include "devsim/wire_format.h"

namespace devsim {

// What the device takes from a line.
class LineInput {
 public:
  virtual ~LineInput() = default;
  virtual void Arrived() = 0;  // before the first unit of every read
  // A serial line that had been quiet for longer than a frame may take.
  virtual void QuietLineSpoke() = 0;
  virtual void ByteArrived(std::uint8_t byte, int baud) = 0;
  virtual void ReportArrived(const std::uint8_t* report, std::size_t size) = 0;
  virtual void DatagramArrived(const std::uint8_t* data, std::size_t size) = 0;
};

class Line {
 public:
  static constexpr std::size_t kWatched = 2;

  Line(int fd, Wakeup& wakeup) : fd_(fd), wakeup_(wakeup) {}
  virtual ~Line() = default;
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  // The descriptors to wait on now (fd -1 for none), and what to do once they are ready.
  virtual void Watch(std::span<pollfd, kWatched> fds) = 0;
  virtual void Ready(std::span<const pollfd, kWatched> fds, LineInput& input) = 0;
  virtual std::optional<Clock::time_point> NextDeadline() const { return std::nullopt; }

  void Send(const std::uint8_t* data, std::size_t count);
  // Network: the same answer from another address of the host, to whoever asked last. False with
  // the reason when that failed or the line has no such address.
  virtual bool SendFromElsewhere(const std::uint8_t* data, std::size_t count, std::string* error);
  virtual bool CanSendFromElsewhere() const { return false; }
  virtual std::vector<SpeedRun> ReceivedSpeeds() const { return {}; }

  // The cable pulled: nothing is read or sent again.
  void Unplug() { unplugged_ = true; }
  bool Unplugged() const { return unplugged_; }

  // When the line last carried a byte either way.
  Clock::time_point LastActivity() const { return lastActivity_; }
  void Touch(Clock::time_point at = Clock::now()) { lastActivity_ = at; }

 protected:
  // Sends on the line; false when the simulator stopped in the middle.
  virtual bool Transmit(const std::uint8_t* data, std::size_t count) = 0;

  int fd() const { return fd_; }
  Wakeup& wakeup() { return wakeup_; }

 private:
  int fd_;
  Wakeup& wakeup_;
  bool unplugged_ = false;
  Clock::time_point lastActivity_{};
};

}  // namespace devsim
