#include "engine/wait_notice.h"

#include <system_error>

#include "engine/display.h"

namespace veltr {

CVeltrWaitNotice::~CVeltrWaitNotice() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (clock_.joinable()) {
    clock_.join();
  }
}

void CVeltrWaitNotice::SetDisplay(IVeltrDisplay* display) {
  std::lock_guard lock(mutex_);
  display_ = display;
  shown_ = false;
}

void CVeltrWaitNotice::Begin(const std::string& text) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    text_ = text;
    if (shown_) {
      if (display_ != nullptr) {
        display_->SetWaiting(text_);
      }
      return;
    }
    waiting_ = true;
    due_ = std::chrono::steady_clock::now() + delay_;
    StartClock();
    // A clock that sleeps until an earlier due time wakes then and finds the later one; only an
    // idle clock needs waking, which spares a wake-up for each of the many quick answers.
    wake = idle_;
  }
  if (wake) {
    changed_.notify_all();
  }
}

void CVeltrWaitNotice::End() {
  std::lock_guard lock(mutex_);
  waiting_ = false;
  if (shown_) {
    shown_ = false;
    if (display_ != nullptr) {
      display_->SetWaiting({});
    }
  }
}

void CVeltrWaitNotice::StartClock() {
  if (clock_.joinable() || clockFailed_) {
    return;
  }
  try {
    clock_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    // Without a clock the waits go unshown; the work itself is not touched.
    clockFailed_ = true;
  }
}

// The display is changed under the notice's own lock, so that a wait that ends on the worker
// cannot slip in between the clock's decision and the notice it sends.
void CVeltrWaitNotice::Run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (!waiting_ || shown_) {
      idle_ = true;
      changed_.wait(lock);
      idle_ = false;
      continue;
    }
    changed_.wait_until(lock, due_);
    if (waiting_ && !shown_ && std::chrono::steady_clock::now() >= due_) {
      shown_ = true;
      if (display_ != nullptr) {
        display_->SetWaiting(text_);
      }
    }
  }
}

}  // namespace veltr
