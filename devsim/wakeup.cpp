/*
 * Runs a self-pipe: Poke writes a byte, and WaitUntil sleeps in ppoll on the read end. Any poke
 * wakes the sleep, but only RequestStop's flag ends the wait.
 */
#include "devsim/wakeup.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <ctime>

namespace devsim {

Wakeup::~Wakeup() {
  for (int end : ends_) {
    if (end >= 0) {
      close(end);
    }
  }
}

bool Wakeup::Open() {
  // Non-blocking, so Poke never blocks on a full pipe and Drain stops once the pipe is empty.
  return pipe2(ends_, O_NONBLOCK | O_CLOEXEC) == 0;
}

void Wakeup::Poke(char why) {
  if (ends_[1] >= 0) {
    (void)!write(ends_[1], &why, 1);
  }
}

void Wakeup::Drain() {
  char buffer[64];
  while (read(ends_[0], buffer, sizeof buffer) > 0) {
  }
}

void Wakeup::RequestStop() {
  // The flag is set before the poke, so the woken waiter sees it on its next loop check.
  stopping_ = true;
  Poke('s');
}

bool Wakeup::WaitUntil(Clock::time_point until) {
  // Each pass recomputes the time left, because a drained poke that is not a stop resumes the same
  // wait.
  while (!stopping_) {
    const auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) {
      return true;
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    // For example, 1.5e9 ns becomes {1, 500000000}.
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    pollfd wakeFd{ends_[0], POLLIN, 0};
    if (ppoll(&wakeFd, 1, &ts, nullptr) > 0) {
      Drain();  // a power-up request waits for the main loop; Stop() ends the wait
    }
  }
  return false;
}

}  // namespace devsim
