/*
 * Builds the port set from the serial port over map, a USB port on the Windows HID backend and an
 * Ethernet port, in that order.
 */
#include <memory>
#include <utility>

#include "transport/hid_win.h"
#include "transport/port_ethernet.h"
#include "transport/port_rs232.h"
#include "transport/port_usb.h"
#include "transport/system_ports.h"

namespace veltr {

CVeltrPortSet MakeSystemPorts(const CVeltrPortMap& map, const std::string& usbNode) {
  auto usb = std::make_unique<CVeltrPortUSB>(MakeWindowsHidBackend());
  // With an empty usbNode, KeepToNode is never called and the USB port may use any node.
  if (!usbNode.empty()) {
    usb->KeepToNode(usbNode);
  }
  return CVeltrPortSet(std::make_unique<CVeltrPortRS232>(&map), std::move(usb),
                       std::make_unique<CVeltrPortEthernet>());
}

}  // namespace veltr
