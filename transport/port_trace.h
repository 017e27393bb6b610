#pragma once

#include <string>

#include "base/port.h"
#include "transport/port_forward.h"
#include "transport/wire_trace.h"

namespace veltr {

// Stands between the engine and whichever port it uses and writes every call that touches the
// line into a wire trace; everything is passed on unchanged, results included.
class CVeltrPortTrace final : public CVeltrPortForward {
 public:
  explicit CVeltrPortTrace(CVeltrWireTrace& trace) : trace_(trace) {}

  // The port to pass the calls on to; its own name labels the lines until an Open names it.
  void Wrap(IVeltrPort& port);
  IVeltrPort* Inner() const { return inner_; }

  ConnectResult Open(const PortSettings& settings) override;
  PortStatus Close() override;
  PortStatus SetTimeout(uint32_t milliseconds) override;
  PortStatus Write(const CVeltrBuffer& buffer) override;
  PortStatus Read(CVeltrBuffer& buffer) override;
  PortStatus SetBaudRate(uint32_t rate) override;
  // A failed try gets a line of its own; the notes go on to the port underneath.
  void NoteAttemptFailed(int attempt, int attempts, const std::string& why) override;

 private:
  IVeltrPort& Next() const override { return *inner_; }

  CVeltrWireTrace& trace_;
  IVeltrPort* inner_ = nullptr;
  std::string label_;
};

}  // namespace veltr
