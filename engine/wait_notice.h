#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace veltr {

class IVeltrDisplay;

// The display's waiting notice for one engine ("Waiting for an answer on COM1 (attempt 2 of
// 3)"). A device answers most requests within milliseconds, and a notice for each of a thousand
// pages would only flicker; a wait shows once it has lasted the delay, and goes when it is over.
// Its own thread keeps the time, since the engine's worker is blocked in the read it waits on.
class CVeltrWaitNotice {
 public:
  static constexpr std::chrono::milliseconds kDefaultDelay{750};

  explicit CVeltrWaitNotice(std::chrono::milliseconds delay = kDefaultDelay) : delay_(delay) {}
  ~CVeltrWaitNotice();
  CVeltrWaitNotice(const CVeltrWaitNotice&) = delete;
  CVeltrWaitNotice& operator=(const CVeltrWaitNotice&) = delete;

  // Where the notice goes; null drops it. Between jobs only.
  void SetDisplay(IVeltrDisplay* display);
  // A wait begins. A notice already shown takes the new text at once.
  void Begin(const std::string& text);
  // The wait is over; a notice shown is cleared.
  void End();

 private:
  void Run();
  // The clock thread is made on the first wait, so that an engine that never waits has none.
  void StartClock();

  const std::chrono::milliseconds delay_;
  std::mutex mutex_;
  std::condition_variable changed_;
  IVeltrDisplay* display_ = nullptr;
  std::string text_;
  std::chrono::steady_clock::time_point due_{};
  bool waiting_ = false;
  bool shown_ = false;
  bool stopping_ = false;
  bool idle_ = false;  // the clock waits for a wait to begin, not for a due time
  bool clockFailed_ = false;
  std::thread clock_;
};

}  // namespace veltr
