/*
 * Applies the faults a test asked for by keeping three counts (page frames as they arrive, pages
 * once answered, EEPROM data bytes) and turning each into a verdict the device acts on. Frame
 * numbers start at 1 and include every retry, while the unplug, silence and restart thresholds
 * compare with pages answered. Answered arms the stray-byte deadline, and StrayDue consumes it
 * once.
 */
#include "devsim/fault_injector.h"

namespace devsim {
namespace {

constexpr milliseconds kStrayDelay{20};

}  // namespace

FaultInjector::PageFate FaultInjector::PageArrived(bool usb, bool canForge) {
  const std::uint32_t number = ++pageFrames_;
  PageFate fate;
  // Checked in order so that one action wins: unplug before silence, silence before drop, drop
  // before foreign. The answer changes below are set whatever the action is.
  if (usb && faults_.unplugAfterPages && pagesAnswered_ >= *faults_.unplugAfterPages) {
    fate.action = PageAction::kUnplug;
  } else if (faults_.silentAfterPages && pagesAnswered_ >= *faults_.silentAfterPages) {
    silent_ = true;
    fate.action = PageAction::kHang;
  } else if (Contains(faults_.dropPages, number)) {
    fate.action = PageAction::kDrop;
  } else if (Contains(faults_.foreignPages, number) && canForge) {
    fate.action = PageAction::kForeign;
  }
  fate.corrupt = Contains(faults_.corruptPages, number);
  fate.shortAnswer = Contains(faults_.shortAnswerPages, number);
  fate.late = Contains(faults_.lateAnswerPages, number);
  fate.duplicate = Contains(faults_.duplicatePages, number);
  return fate;
}

bool FaultInjector::PageAnswered() {
  ++pagesAnswered_;
  if (faults_.silentAfterPages && pagesAnswered_ >= *faults_.silentAfterPages) {
    silent_ = true;
  }
  return faults_.restartAfterPages && pagesAnswered_ == *faults_.restartAfterPages;
}

bool FaultInjector::NextEchoFails() {
  return Contains(faults_.failEchoes, ++eepromDataBytes_);
}

void FaultInjector::Answered() {
  if (faults_.strayBytes) {
    strayAt_ = Clock::now() + kStrayDelay;
  }
}

bool FaultInjector::StrayDue(Clock::time_point now) {
  if (!strayAt_ || now < *strayAt_) {
    return false;
  }
  strayAt_.reset();
  return true;
}

}  // namespace devsim
