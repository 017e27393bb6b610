#pragma once

#include <chrono>
#include <string>

#include "base/port.h"
#include "transport/port_map.h"

namespace veltr {

// A COM port: raw 8N1, no flow control, DTR and RTS off, with read time-outs of an interval
// between bytes and a total of constant + n x multiplier. On Linux a tty (port_rs232.cpp), with
// the read time-outs of the platform the devices were first served from; on Windows the system's
// COM port (port_rs232_win.cpp), opened without sharing (no other program can open it while this
// one has it), with the system's own read time-outs.
class CVeltrPortRS232 final : public IVeltrPort {
 public:
  // map: where "COM1" to "COM4" live; must outlive the port. Null uses the default paths. Unused
  // on Windows, where "COM1" to "COM4" are the system's own; kept so that the port set is made
  // the same way on every system.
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

#ifdef _WIN32
  bool IsOpen() const {
    return handle_ != nullptr;
  }
  // The device name opened by the last Open ("COM2").
  const std::string& DevicePath() const {
    return name_;
  }
#else
  bool IsOpen() const {
    return fd_ >= 0;
  }
  // The device path opened by the last Open ("/dev/ttyS2").
  const std::string& DevicePath() const {
    return path_;
  }
#endif

 private:
  PortStatus NotOpen();
  PortStatus Failed(PortStatus status);
#ifdef _WIN32
  bool SetTimeouts(uint32_t interval, uint32_t multiplier, uint32_t constant);
  // The last call's failure, as a device gone or a system error, naming what was tried.
  PortStatus SystemFailure(const char* what);
  std::string SystemText(const char* what) const;

  void* handle_ = nullptr;  // the COM port's handle; null while closed
  std::string name_;
#else
  // The five COM time-outs, in milliseconds; 0 means that time-out is not used.
  struct Timeouts {
    uint32_t readInterval;
    uint32_t readTotalMultiplier;
    uint32_t readTotalConstant;
    uint32_t writeTotalMultiplier;
    uint32_t writeTotalConstant;
  };

  bool ResolvePath(const std::string& name);
  bool OpenDevice();
  bool ApplyLineSettings(uint32_t baudRate);
  bool DropModemLines();
  bool CloseDevice();
  PortStatus SystemFailure(const char* what);
  void SetSystemError(const char* what);

  const CVeltrPortMap* map_;
  int fd_ = -1;
  std::string path_;
  Timeouts timeouts_{};
  std::string lastError_;  // why the Open under way fails
#endif
  PortStatus last_;
};

}  // namespace veltr
