#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/port.h"
#include "transport/device_identity.h"
#include "transport/hid_backend.h"

namespace veltr {

// USB HID port: protocol frames travel in the payload of HID output and input reports.
class CVeltrPortUSB final : public IVeltrPort {
 public:
  explicit CVeltrPortUSB(std::unique_ptr<IVeltrHidBackend> backend);
  ~CVeltrPortUSB() override;
  CVeltrPortUSB(const CVeltrPortUSB&) = delete;
  CVeltrPortUSB& operator=(const CVeltrPortUSB&) = delete;

  // A serial number connects to that device; an empty one lists every device and leaves the
  // port closed (SelectionRequired, or NoDeviceFound when the list is empty).
  ConnectResult Open(const PortSettings& settings) override;
  int32_t GetMode() const override { return mode_; }
  DeviceType GetDeviceType() const override { return deviceType_; }
  PortStatus Close() override;
  PortStatus SetTimeout(uint32_t milliseconds) override;
  PortStatus Write(const CVeltrBuffer& buffer) override;
  PortStatus Read(CVeltrBuffer& buffer) override;
  PortStatus SetBaudRate(uint32_t) override { return {}; }
  uint32_t GetBaudRate() const override { return 0; }
  const char* GetName() const override { return "USB"; }
  PortId GetPortId() const override { return kPortUsb; }
  std::vector<FoundDevice> FoundDevices() const override { return found_; }
  std::vector<std::string> FoundNodes() const override { return foundNodes_; }
  PortStatus LastError() const override { return last_; }

  // The serial number text of the connected device.
  const std::string& SerialNumber() const { return serialNumber_; }
  std::string GetSerialNumber() const override { return serialNumber_; }
  // The node the connected device was reached by, e.g. "/dev/hidraw3"; it stays after the
  // device is closed, until the next Open. Empty when no device was connected.
  const std::string& Node() const { return connectedNode_; }
  std::string DeviceNode() const override { return connectedNode_; }

  // From now on every Open looks at this node alone: the port of one device among several at
  // work, which must not send a request to the others.
  void KeepToNode(std::string node) { keptNode_ = std::move(node); }
  void SetNodeGuard(NodeGuard guard) override { guard_ = std::move(guard); }

  static constexpr uint32_t kAreaSize = 512;

 private:
  // Reports lie back to back in the block; the first byte of each is the report id, always 0.
  struct ReportArea {
    std::array<uint8_t, kAreaSize> block{};
    uint32_t reportLength = 0;  // report id byte included
    uint32_t reportCount = 0;
  };

  enum class Form { Addressed, Short };
  enum class Identified { NoAnswer, Undecodable, Decoded };

  bool OpenNode(const std::string& node);
  bool ReadReportLengths();
  void CloseHandle();
  PortStatus WriteArea();
  PortStatus ReadReports(uint32_t count);
  PortStatus Failed(PortStatus status);
  // The backend's last failed transfer as a status: silent, gone or refused.
  PortStatus TransferFailure();
  PortStatus NotOpen();
  bool Transaction(const uint8_t* request, uint32_t size);
  Identified Identify(Form& form, Identity& identity);
  bool AskMode(Form form, int32_t& mode);
  ConnectResult Connect(const std::string& serialNumber);
  ConnectResult List();
  // The nodes Open looks at: the system's, or the one kept to.
  std::vector<std::string> Nodes();

  std::unique_ptr<IVeltrHidBackend> backend_;
  int handle_ = -1;
  ReportArea output_;
  ReportArea input_;
  DeviceType deviceType_ = kNoDeviceType;
  int32_t mode_ = -1;
  std::string serialNumber_;
  std::vector<FoundDevice> found_;
  std::vector<std::string> foundNodes_;
  uint32_t readTimeoutMs_ = 1000;
  std::string node_;  // the node last opened
  std::string connectedNode_;
  std::string keptNode_;
  NodeGuard guard_;
  PortStatus last_;
  std::string openError_;  // why the last node that would not open did not
};

}  // namespace veltr
