// The faults a test asked for, and the counts they are judged by: page frames as they arrive (every
// attempt of the host included), pages answered, EEPROM data bytes. Decides; the device acts.
#pragma once

#include <optional>

#include "devsim/simulator.h"
#include "devsim/wire_format.h"

namespace devsim {

class FaultInjector {
 public:
  explicit FaultInjector(Faults faults) : faults_(std::move(faults)) {}

  // What becomes of a page frame that has just arrived.
  enum class PageAction {
    kUnplug,   // USB: the cable is pulled instead of an answer
    kHang,     // the device hangs from now on
    kDrop,     // no answer, nothing stored
    kForeign,  // nothing stored; the acknowledgement comes from another address
    kStore,    // handled as the device would, with the changes below to its answer
  };
  struct PageFate {
    PageAction action = PageAction::kStore;
    bool corrupt = false;  // a stored page is acknowledged with a wrong sum
    bool shortAnswer = false;
    bool late = false;
    bool duplicate = false;
  };
  // `usb` and `canForge` say whether the line can be unplugged and answer from elsewhere.
  PageFate PageArrived(bool usb, bool canForge);
  // After a page's answer; true when the device resets now, as on a brown-out.
  bool PageAnswered();

  // Counts an EEPROM data byte; true when its echo is to go wrong.
  bool NextEchoFails();
  bool RefusesProgramMode() const { return faults_.refuseProgramMode; }
  BootFailure BootFails() const { return faults_.bootFails; }

  bool Silent() const { return silent_; }
  void Silence() { silent_ = true; }

  int SlowMs() const { return faults_.slowMs; }
  // Junk follows an answer once the host has been quiet for a moment.
  void Answered();
  void CancelStray() { strayAt_.reset(); }
  std::optional<Clock::time_point> StrayDeadline() const { return strayAt_; }
  // True once when the junk falls due.
  bool StrayDue(Clock::time_point now);

 private:
  const Faults faults_;
  std::uint32_t pageFrames_ = 0;
  std::uint32_t pagesAnswered_ = 0;
  std::uint32_t eepromDataBytes_ = 0;
  bool silent_ = false;
  std::optional<Clock::time_point> strayAt_;
};

}  // namespace devsim
