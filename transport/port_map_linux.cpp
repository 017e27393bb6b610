/*
 * Gives each COM slot the Linux serial node of the same order, COM1 being /dev/ttyS0.
 */
#include "transport/port_map.h"

namespace veltr {

CVeltrPortMap::CVeltrPortMap() {
  for (int i = 0; i < kSerialPorts; ++i) {
    paths_[i] = "/dev/ttyS" + std::to_string(i);
  }
}

std::string CVeltrPortMap::MapRefusal() {
  return {};
}

}  // namespace veltr
