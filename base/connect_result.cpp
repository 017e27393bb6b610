/*
 * Turns port ids and connection results into fixed English text for showing to the user.
 */
#include "base/port.h"

namespace veltr {

const char* PortNameOf(PortId port) {
  switch (port) {
    case kPortCom1:
      return "COM1";
    case kPortCom2:
      return "COM2";
    case kPortCom3:
      return "COM3";
    case kPortCom4:
      return "COM4";
    case kPortUsb:
      return "USB";
    case kPortEthernet:
      return "Ethernet";
    // Any id other than the six named ports reads as Undefined.
    default:
      return "Undefined";
  }
}

const char* ConnectResultText(ConnectResult result) {
  switch (result) {
    case ConnectResult::Connected:
      return "Connection established";
    case ConnectResult::PortNotAvailable:
      return "Port not available or used by other program";
    case ConnectResult::NoDeviceConnected:
      return "No device connected to port";
    case ConnectResult::BrokenConnection:
      return "Broken connection";
    case ConnectResult::UpgradeCodeFailed:
      return "Failed to load upgrade code file";
    case ConnectResult::NoDeviceFound:
      return "Cannot detect Veltrano";
    case ConnectResult::SelectionRequired:
      return "Device selection required";
    // OtherFailure breaks out to the shared fallback, so it and any value outside the listed kinds
    // read as Unknown error.
    case ConnectResult::OtherFailure:
      break;
  }
  return "Unknown error";
}

}  // namespace veltr
