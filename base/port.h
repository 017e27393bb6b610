#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/buffer.h"
#include "base/device_type.h"
#include "base/port_status.h"

namespace veltr {

// The number that names a port everywhere (settings, dialogs, GetPortId).
enum PortId : int32_t {
  kPortCom1 = 0,
  kPortCom2 = 1,
  kPortCom3 = 2,
  kPortCom4 = 3,
  kPortUsb = 32,
  kPortEthernet = 33,
  kPortSerialObject = 34,  // what the serial port object itself answers; never stored
};

inline constexpr int kSerialPortCount = 4;

// COM1 to COM4.
constexpr bool IsComPort(int32_t id) {
  return id >= kPortCom1 && id <= kPortCom4;
}
// The ports a setting may name: COM1 to COM4, USB and Ethernet.
constexpr bool IsSelectablePort(int32_t id) {
  return IsComPort(id) || id == kPortUsb || id == kPortEthernet;
}
inline constexpr PortId kSelectablePorts[] = {kPortCom1, kPortCom2, kPortCom3,
                                              kPortCom4, kPortUsb,  kPortEthernet};
// "COM1" to "COM4", "USB", "Ethernet", or "Undefined" for any other value.
const char* PortNameOf(PortId port);

// Codes of one connection attempt; Open gives Connected, PortNotAvailable, BrokenConnection,
// NoDeviceFound or SelectionRequired. The numbers are those of the ResultCode set where both
// define one, which is what the status lines have always shown for a failed command.
enum class [[nodiscard]] ConnectResult : int32_t{
    Connected = 0,
    PortNotAvailable = 1,
    NoDeviceConnected = 2,
    BrokenConnection = 3,
    UpgradeCodeFailed = 5,
    NoDeviceFound = 9,
    SelectionRequired = 10,
    // A step of the attempt failed in a way that no connection text names.
    OtherFailure = -1,
};

// "Connection established", ...; OtherFailure and any unnamed value give "Unknown error".
const char* ConnectResultText(ConnectResult result);

inline constexpr int32_t kModeUpgradeCode = 5;
inline constexpr uint16_t kDeviceUdpPort = 7890;

struct PortSettings {
  std::string name = "COM1";  // "COM1" to "COM4", "USB" or "Ethernet"
  int32_t baudRate = 19200;   // serial only
  std::string serialNumber;   // USB only; empty asks for a list
  std::string address;        // Ethernet only; empty asks for a list
  uint16_t udpPort = 0;       // Ethernet only
};

// One device that a listing Open found on USB or Ethernet. Only a device with status 0 can be
// chosen; the others carry no meaningful type, mode or serial number.
struct FoundDevice {
  DeviceType type = kNoDeviceType;
  int32_t mode = -1;    // 0 to 4 the console family served, 5 its upgrade code, -1 unknown
  int32_t status = -1;  // 0 ok, 1 not responding, 2 not available, 3 not reachable
  std::string serialNumber;
  std::string address;  // Ethernet only: the dotted address
};

// Asked before a search or a listing opens a device node: false leaves the node alone. Null
// admits every node.
using NodeGuard = std::function<bool(const std::string& node)>;

// One transport. Ports never print or show anything: every failure is a return value (a
// PortStatus, or the connection result of Open), and LastError() keeps the last failure's status
// with the system's reason in words for the front ends.
class IVeltrPort {
 public:
  virtual ~IVeltrPort() = default;

  [[nodiscard]] virtual ConnectResult Open(const PortSettings& settings) = 0;
  virtual int32_t GetMode() const = 0;
  virtual DeviceType GetDeviceType() const = 0;
  virtual PortStatus Close() = 0;
  virtual PortStatus SetTimeout(uint32_t milliseconds) = 0;
  // Done when all GetSize() bytes of the buffer were sent.
  virtual PortStatus Write(const CVeltrBuffer& buffer) = 0;
  // Done only when exactly GetSize() bytes arrived; never resizes the buffer.
  virtual PortStatus Read(CVeltrBuffer& buffer) = 0;
  virtual PortStatus SetBaudRate(uint32_t rate) = 0;
  virtual uint32_t GetBaudRate() const = 0;
  virtual const char* GetName() const = 0;  // "RS232", "USB" or "Ethernet"
  virtual PortId GetPortId() const = 0;
  // What the last listing Open found, in the order it found them; kept until the next listing
  // Open, so that the device choice can read it after the job. Empty for the serial port.
  virtual std::vector<FoundDevice> FoundDevices() const = 0;
  // The node of each device the last listing found, in the order of FoundDevices(); empty where
  // the port reaches its devices by no node of its own (serial, Ethernet).
  virtual std::vector<std::string> FoundNodes() const { return {}; }
  // From now on a search or a listing asks guard before it opens a node, so that a device
  // another run works on gets no request from this one. A port without nodes never asks.
  virtual void SetNodeGuard(NodeGuard /*guard*/) {}

  // The status of the last failed operation, with the system's reason for the user
  // ("permission denied on /dev/ttyS0"); its text is empty when the last failure was not the
  // system's (a silent device).
  virtual PortStatus LastError() const { return {}; }

  // A pause the device at the far end needs before it listens again (after a rejected byte,
  // behind the warm boot request). A port whose far end needs none, a double, may skip it.
  virtual void WaitForDevice(std::chrono::milliseconds time) { std::this_thread::sleep_for(time); }

  // The device node the last connected device was reached by ("/dev/hidraw3"); empty where the
  // port has none of its own to tell (a COM port is known by its map, Ethernet by its address).
  virtual std::string DeviceNode() const { return {}; }

  // The serial number text the identify answer of the last connecting Open gave (USB, Ethernet);
  // empty where the port identifies no device itself (serial).
  virtual std::string GetSerialNumber() const { return {}; }

  // Notes of a command's tries (RunAttempts): try n of attempts begins; try n failed and why;
  // the tries are over, done or given up. A port passes them on to whatever watches it (a wire
  // trace, the engine's waiting notice); the ports themselves ignore them.
  virtual void NoteAttempt(int /*attempt*/, int /*attempts*/) {}
  virtual void NoteAttemptFailed(int /*attempt*/, int /*attempts*/, const std::string& /*why*/) {}
  virtual void NoteAttemptsOver() {}
};

// Leaves a port closed after a step has already failed: that failure is what the caller
// reports, and a close that fails as well changes nothing the user could act on.
inline void CloseAfterFailure(IVeltrPort& port) {
  static_cast<void>(port.Close());
}

}  // namespace veltr
