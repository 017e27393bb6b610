#pragma once

#include <string>

#include "base/port.h"
#include "engine/wait_notice.h"

namespace veltr {

// The port as the engine's jobs use it: every call goes to whichever port is the engine's
// current one (the chosen port, or the wire trace in front of it), and a command's tries show
// as the waiting notice, named by the port the search opened ("COM1", "USB", "Ethernet").
class CVeltrPortWatch final : public IVeltrPort {
 public:
  CVeltrPortWatch(IVeltrPort* const& current, CVeltrWaitNotice& notice)
      : current_(current), notice_(notice) {}

  ConnectResult Open(const PortSettings& settings) override;
  int32_t GetMode() const override { return current_->GetMode(); }
  DeviceType GetDeviceType() const override { return current_->GetDeviceType(); }
  PortStatus Close() override { return current_->Close(); }
  PortStatus SetTimeout(uint32_t milliseconds) override {
    return current_->SetTimeout(milliseconds);
  }
  PortStatus Write(const CVeltrBuffer& buffer) override { return current_->Write(buffer); }
  PortStatus Read(CVeltrBuffer& buffer) override { return current_->Read(buffer); }
  PortStatus SetBaudRate(uint32_t rate) override { return current_->SetBaudRate(rate); }
  uint32_t GetBaudRate() const override { return current_->GetBaudRate(); }
  const char* GetName() const override { return current_->GetName(); }
  PortId GetPortId() const override { return current_->GetPortId(); }
  std::vector<FoundDevice> FoundDevices() const override { return current_->FoundDevices(); }
  PortStatus LastError() const override { return current_->LastError(); }
  void NoteAttempt(int attempt, int attempts) override;
  void NoteAttemptFailed(int attempt, int attempts, const std::string& why) override {
    current_->NoteAttemptFailed(attempt, attempts, why);
  }
  void NoteAttemptsOver() override;

  // "Waiting for an answer on COM1 (attempt 2 of 3)".
  static std::string WaitingText(const std::string& port, int attempt, int attempts);

 private:
  IVeltrPort* const& current_;
  CVeltrWaitNotice& notice_;
  std::string label_;
};

}  // namespace veltr
