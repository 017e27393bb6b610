/*
 * Reads bytes from the pty master, tags each with the speed the host has set on the slave, and
 * hands them to the LineInput one at a time. It also keeps a list of runs of bytes per speed. With
 * wire speed on, Read and Transmit pace bytes at 10 bits each. They wait through the Wakeup, and
 * lastSeen_ and lastSent_ carry each direction's schedule from one call to the next.
 */
#include "devsim/tty_line.h"

#include <termios.h>

namespace devsim {
namespace {

// Maps the termios speed constants to numbers. Any other speed gives 0, and ByteTime turns 0 into
// no pacing.
int BaudOfSpeed(speed_t speed) {
  switch (speed) {
    case B1200:
      return 1200;
    case B2400:
      return 2400;
    case B4800:
      return 4800;
    case B9600:
      return 9600;
    case B19200:
      return 19200;
    case B38400:
      return 38400;
    case B57600:
      return 57600;
    case B115200:
      return 115200;
    case B230400:
      return 230400;
    default:
      return 0;
  }
}

// At 9600 baud: 10 * 1e9 / 9600 = 1041666 ns, about 1.04 ms a byte.
Clock::duration ByteTime(int baud) {
  return baud > 0 ? std::chrono::duration_cast<Clock::duration>(
                        std::chrono::nanoseconds(10 * 1000000000LL / baud))
                  : Clock::duration::zero();
}

}  // namespace

// On Linux the master reports the slave's settings: the speed the host's port runs at now.
int TtyLine::Baud() const {
  termios t;
  if (tcgetattr(fd(), &t) != 0) {
    return 0;
  }
  return BaudOfSpeed(cfgetospeed(&t));
}

void TtyLine::Read(LineInput& input) {
  std::uint8_t buffer[4096];
  const std::size_t count = ReadSome(buffer, sizeof buffer);
  if (count == 0) {
    return;
  }
  // Read once a chunk, after the bytes have arrived, so every byte of the chunk gets the same
  // speed.
  const int baud = Baud();
  const Clock::time_point arrived = Clock::now();
  if (arrived - LastActivity() > kFrameIdle) {
    input.QuietLineSpoke();
  }
  input.Arrived();
  RecordSpeed(baud, count);
  const Clock::duration byteTime = wireSpeed_ ? ByteTime(baud) : Clock::duration::zero();
  // Starting at the later of arrival and the last paced byte lets a new chunk queue behind bytes
  // still being paced.
  Clock::time_point seen = std::max(arrived, lastSeen_);
  for (std::size_t i = 0; i < count; ++i) {
    if (wireSpeed_) {
      seen += byteTime;
      // A stop drops the rest of the chunk unreported.
      if (!wakeup().WaitUntil(seen)) {
        return;
      }
      lastSeen_ = seen;
    }
    Touch();
    input.ByteArrived(buffer[i], baud);
  }
}

bool TtyLine::Transmit(const std::uint8_t* data, std::size_t count) {
  if (!wireSpeed_) {
    WriteAll(data, count);
    return true;
  }
  const Clock::duration byteTime = ByteTime(Baud());
  Clock::time_point due = std::max(Clock::now(), lastSent_);
  std::size_t done = 0;
  while (done < count) {
    // Every byte leaves no earlier than its wire time after the one before it; bytes that fell
    // due while the thread slept go out together.
    due += byteTime;
    if (!wakeup().WaitUntil(due)) {
      return false;
    }
    std::size_t batch = 1;
    const Clock::time_point now = Clock::now();
    // With a byteTime of 1 ms, due at t+1 and now at t+3.5, due steps to t+2 and t+3, and the
    // batch is 3 bytes written at once.
    while (done + batch < count && due + byteTime <= now) {
      due += byteTime;
      ++batch;
    }
    WriteAll(data + done, batch);
    done += batch;
  }
  // The next Transmit starts no earlier than this last slot.
  lastSent_ = due;
  return true;
}

void TtyLine::RecordSpeed(int baud, std::size_t count) {
  std::lock_guard lock(speedsMutex_);
  // Chunks at 9600 of 10 and then 5 bytes become one run {9600, 15}; a change of speed starts a
  // new run.
  if (!speeds_.empty() && speeds_.back().baud == baud) {
    speeds_.back().count += count;
  } else {
    speeds_.push_back({baud, count});
  }
}

std::vector<SpeedRun> TtyLine::ReceivedSpeeds() const {
  std::lock_guard lock(speedsMutex_);
  return speeds_;
}

}  // namespace devsim
