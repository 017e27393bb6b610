// The simulator thread's only way to be woken: a pipe that Stop() and PowerUp() write into, and the
// waits that end early once the simulator stops.
#pragma once

#include <atomic>

#include "devsim/wire_format.h"

namespace devsim {

class Wakeup {
 public:
  Wakeup() = default;
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  bool Open();                         // false with errno set
  int fd() const { return ends_[0]; }  // readable once poked
  void Poke(char why);
  void Drain();
  void RequestStop();
  bool Stopping() const { return stopping_; }
  // Sleeps until `until` unless Stop() comes first; false when stopping.
  bool WaitUntil(Clock::time_point until);

 private:
  int ends_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
};

}  // namespace devsim
