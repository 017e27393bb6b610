#pragma once

#include <string>

#include "base/port_set.h"
#include "transport/port_map.h"

namespace veltr {

// The ports of this machine: the serial port on the ttys of map (which must outlive the set), the
// USB port and the Ethernet port. A usbNode keeps the USB port to that one node.
CVeltrPortSet MakeSystemPorts(const CVeltrPortMap& map, const std::string& usbNode = {});

}  // namespace veltr
