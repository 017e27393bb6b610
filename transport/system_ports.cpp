/*
 * Builds the port set from the serial port over map, a USB port on the hidraw backend and an
 * Ethernet port, in that order.
 */
#include "transport/system_ports.h"

#include <memory>
#include <utility>

#include "transport/hid_hidraw.h"
#include "transport/port_ethernet.h"
#include "transport/port_rs232.h"
#include "transport/port_usb.h"

namespace veltr {

CVeltrPortSet MakeSystemPorts(const CVeltrPortMap& map, const std::string& usbNode) {
  auto usb = std::make_unique<CVeltrPortUSB>(MakeHidrawBackend());
  // An empty usbNode leaves the USB port free to use any node.
  if (!usbNode.empty()) {
    usb->KeepToNode(usbNode);
  }
  return CVeltrPortSet(std::make_unique<CVeltrPortRS232>(&map), std::move(usb),
                       std::make_unique<CVeltrPortEthernet>());
}

}  // namespace veltr
