#include "transport/port_map.h"

namespace veltr {

// COM1 to COM4 are the system's own device names.
CVeltrPortMap::CVeltrPortMap() {
  for (int i = 0; i < kSerialPorts; ++i) {
    paths_[i] = "\\\\.\\" + ComName(i);
  }
}

std::string CVeltrPortMap::MapRefusal() {
  return "--serial is not used on Windows: COM1 to COM4 are the system's own COM ports";
}

}  // namespace veltr
