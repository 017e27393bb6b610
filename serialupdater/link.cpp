/*
 * Implements the Link's waits and reads on the serial line. Every wait loops in slices of at most
 * kSliceMs, blocking on the line when it is open and sleeping when it is not, and lets the window
 * handle its events between slices. The reads build on WaitForData: ReadByteWithin waits and then
 * takes one waiting byte, and ReadAnswer repeats that for each byte of the answer.
 */
#include "link.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace su {
namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void SleepMs(int ms) {
  // A poll on no descriptors does nothing but sleep for `ms` milliseconds.
  poll(nullptr, 0, ms);
}

int SliceFor(double secondsLeft) {
  // The last slice is cut to the time left, rounded up: 0.004 s left gives 4 ms, while 2 s left
  // gives 15.
  return std::min(Link::kSliceMs, static_cast<int>(std::ceil(secondsLeft * 1000)));
}

}  // namespace

void Link::CloseWhenSent() {
  // Setting the line to its own speed uses SetSpeed's wait for output to drain, so closing does
  // not cut off the bytes still going out.
  line_.SetSpeed(line_.Speed());
  line_.Close();
}

bool Link::WaitForData(double seconds) {
  const Clock::time_point start = Clock::now();
  for (;;) {
    // This is checked before the deadline, so a byte already waiting is taken even when `seconds`
    // is 0.
    if (line_.InputCount() > 0) {
      return true;
    }
    const double left = seconds - SecondsSince(start);
    if (left <= 0) {
      return false;
    }
    // A closed line cannot be polled, so the slice is slept instead.
    if (line_.IsOpen()) {
      line_.WaitReadable(SliceFor(left));
    } else {
      SleepMs(SliceFor(left));
    }
    view_.ProcessEvents();
  }
}

void Link::Pause(double seconds) {
  const Clock::time_point start = Clock::now();
  for (;;) {
    // Events are handled before the first time check, so even Pause(0) lets the window process
    // events once.
    view_.ProcessEvents();
    const double left = seconds - SecondsSince(start);
    if (left <= 0) {
      return;
    }
    SleepMs(SliceFor(left));
  }
}

std::optional<std::uint8_t> Link::ReadByteWithin(double seconds) {
  if (!WaitForData(seconds)) {
    return std::nullopt;
  }
  return ReadWaiting();
}

std::optional<std::uint8_t> Link::ReadWaiting() {
  std::uint8_t byte = 0;
  if (!line_.ReadByte(byte)) {
    return std::nullopt;
  }
  return byte;
}

bool Link::ReadAnswer(std::span<std::uint8_t> answer) {
  for (std::uint8_t& byte : answer) {
    // Each byte gets a fresh one-second limit, so a four-byte answer may take up to four seconds.
    const auto received = ReadByteWithin(1.0);
    if (!received) {
      return false;
    }
    byte = *received;
  }
  return true;
}

void Link::Send(std::span<const std::uint8_t> bytes) {
  (void)line_.Write(bytes.data(), bytes.size());
}

}  // namespace su
