#pragma once

#include <string>

#include "base/port.h"
#include "transport/wire_trace.h"

namespace veltr {

// Stands between the engine and whichever port it uses and writes every call that touches the
// line into a wire trace; everything is passed on unchanged, results included.
class CVeltrPortTrace final : public IVeltrPort {
 public:
  explicit CVeltrPortTrace(CVeltrWireTrace& trace) : trace_(trace) {}

  // The port to pass the calls on to; its own name labels the lines until an Open names it.
  void Wrap(IVeltrPort& port);
  IVeltrPort* Inner() const { return inner_; }

  ConnectResult Open(const PortSettings& settings) override;
  int32_t GetMode() const override { return inner_->GetMode(); }
  DeviceType GetDeviceType() const override { return inner_->GetDeviceType(); }
  PortStatus Close() override;
  PortStatus SetTimeout(uint32_t milliseconds) override;
  PortStatus Write(const CVeltrBuffer& buffer) override;
  PortStatus Read(CVeltrBuffer& buffer) override;
  PortStatus SetBaudRate(uint32_t rate) override;
  uint32_t GetBaudRate() const override { return inner_->GetBaudRate(); }
  const char* GetName() const override { return inner_->GetName(); }
  PortId GetPortId() const override { return inner_->GetPortId(); }
  std::vector<FoundDevice> FoundDevices() const override { return inner_->FoundDevices(); }
  PortStatus LastError() const override { return inner_->LastError(); }
  // A failed try gets a line of its own; the notes go on to the port underneath.
  void NoteAttempt(int attempt, int attempts) override { inner_->NoteAttempt(attempt, attempts); }
  void NoteAttemptFailed(int attempt, int attempts, const std::string& why) override;
  void NoteAttemptsOver() override { inner_->NoteAttemptsOver(); }

 private:
  CVeltrWireTrace& trace_;
  IVeltrPort* inner_ = nullptr;
  std::string label_;
};

}  // namespace veltr
