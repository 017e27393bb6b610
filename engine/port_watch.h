#pragma once

#include <string>

#include "base/port.h"
#include "engine/wait_notice.h"
#include "transport/port_forward.h"

namespace veltr {

// The port as the engine's jobs use it: every call goes to whichever port is the engine's
// current one (the chosen port, or the wire trace in front of it), and a command's tries show
// as the waiting notice, named by the port the search opened ("COM1", "USB", "Ethernet").
class CVeltrPortWatch final : public CVeltrPortForward {
 public:
  CVeltrPortWatch(IVeltrPort* const& current, CVeltrWaitNotice& notice)
      : current_(current), notice_(notice) {}

  ConnectResult Open(const PortSettings& settings) override;
  void NoteAttempt(int attempt, int attempts) override;
  void NoteAttemptsOver() override;

  // "Waiting for an answer on COM1 (attempt 2 of 3)".
  static std::string WaitingText(const std::string& port, int attempt, int attempts);

 private:
  IVeltrPort& Next() const override { return *current_; }

  IVeltrPort* const& current_;
  CVeltrWaitNotice& notice_;
  std::string label_;
};

}  // namespace veltr
