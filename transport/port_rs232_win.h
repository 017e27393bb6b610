#pragma once

#include <string>

#include "base/port.h"
#include "transport/port_map.h"

namespace veltr {

// A COM port of Windows, opened without sharing (no other program can open it while this one
// has it): raw 8N1, no flow control, DTR and RTS off, with the system's own read time-outs (an
// interval between bytes and a total of constant + n x multiplier).
class CVeltrPortRS232 final : public IVeltrPort {
 public:
  // map: unused on Windows, where "COM1" to "COM4" are the system's own; kept so that the port
  // set is made the same way on every system.
  explicit CVeltrPortRS232(const CVeltrPortMap* map = nullptr);
  ~CVeltrPortRS232() override;

  ConnectResult Open(const PortSettings& settings) override;
  int32_t GetMode() const override { return kModeUpgradeCode; }
  DeviceType GetDeviceType() const override { return kNoDeviceType; }
  PortStatus Close() override;
  PortStatus SetTimeout(uint32_t milliseconds) override;
  PortStatus Write(const CVeltrBuffer& buffer) override;
  PortStatus Read(CVeltrBuffer& buffer) override;
  PortStatus SetBaudRate(uint32_t rate) override;
  uint32_t GetBaudRate() const override;
  const char* GetName() const override { return "RS232"; }
  PortId GetPortId() const override { return kPortSerialObject; }
  std::vector<FoundDevice> FoundDevices() const override { return {}; }
  PortStatus LastError() const override { return last_; }

  bool IsOpen() const { return handle_ != nullptr; }
  // The device name opened by the last Open ("COM2").
  const std::string& DevicePath() const { return name_; }

 private:
  bool SetTimeouts(uint32_t interval, uint32_t multiplier, uint32_t constant);
  PortStatus NotOpen();
  PortStatus Failed(PortStatus status);
  // The last call's failure, as a device gone or a system error, naming what was tried.
  PortStatus SystemFailure(const char* what);
  std::string SystemText(const char* what) const;

  void* handle_ = nullptr;  // the COM port's handle; null while closed
  std::string name_;
  PortStatus last_;
};

}  // namespace veltr
