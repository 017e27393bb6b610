#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/port.h"

namespace veltr {

// A port that stands in front of another one and passes every call on to it, results included.
// The ports in front of a port (the wire trace, the device lock, the engine's waiting notice)
// derive from it and override only the calls they add something to; whatever the port
// interface gains reaches the port underneath through them all.
class CVeltrPortForward : public IVeltrPort {
 public:
  ConnectResult Open(const PortSettings& settings) override { return Next().Open(settings); }
  int32_t GetMode() const override { return Next().GetMode(); }
  DeviceType GetDeviceType() const override { return Next().GetDeviceType(); }
  PortStatus Close() override { return Next().Close(); }
  PortStatus SetTimeout(uint32_t milliseconds) override { return Next().SetTimeout(milliseconds); }
  PortStatus Write(const CVeltrBuffer& buffer) override { return Next().Write(buffer); }
  PortStatus Read(CVeltrBuffer& buffer) override { return Next().Read(buffer); }
  PortStatus SetBaudRate(uint32_t rate) override { return Next().SetBaudRate(rate); }
  uint32_t GetBaudRate() const override { return Next().GetBaudRate(); }
  const char* GetName() const override { return Next().GetName(); }
  PortId GetPortId() const override { return Next().GetPortId(); }
  std::vector<FoundDevice> FoundDevices() const override { return Next().FoundDevices(); }
  std::vector<std::string> FoundNodes() const override { return Next().FoundNodes(); }
  void SetNodeGuard(NodeGuard guard) override { Next().SetNodeGuard(std::move(guard)); }
  PortStatus LastError() const override { return Next().LastError(); }
  void WaitForDevice(std::chrono::milliseconds time) override { Next().WaitForDevice(time); }
  std::string DeviceNode() const override { return Next().DeviceNode(); }
  std::string GetSerialNumber() const override { return Next().GetSerialNumber(); }
  void NoteAttempt(int attempt, int attempts) override { Next().NoteAttempt(attempt, attempts); }
  void NoteAttemptFailed(int attempt, int attempts, const std::string& why) override {
    Next().NoteAttemptFailed(attempt, attempts, why);
  }
  void NoteAttemptsOver() override { Next().NoteAttemptsOver(); }

 protected:
  // The port the calls go on to; it may be another one from call to call.
  virtual IVeltrPort& Next() const = 0;
};

}  // namespace veltr
