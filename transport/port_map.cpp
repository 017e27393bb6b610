/*
 * Keeps one device path per COM slot and turns names of the form "COM" plus one digit into 0-based
 * slots and back. The name-based Set and PathFor go through IndexOf, so an unknown name fails just
 * like a bad index.
 */
#include "transport/port_map.h"

#include <cctype>

namespace veltr {

bool CVeltrPortMap::Set(int index, const std::string& path) {
  // An empty path is refused, so the slot keeps the path it had.
  if (index < 0 || index >= kSerialPorts || path.empty()) {
    return false;
  }
  paths_[index] = path;
  return true;
}

bool CVeltrPortMap::Set(const std::string& comName, const std::string& path) {
  return Set(IndexOf(comName), path);
}

std::optional<std::string> CVeltrPortMap::PathFor(const std::string& comName) const {
  const int index = IndexOf(comName);
  if (index < 0) {
    return std::nullopt;
  }
  return paths_[index];
}

int CVeltrPortMap::IndexOf(const std::string& comName) {
  // Settings files and command lines write "com2" as often as "COM2".
  if (comName.size() != 4) {
    return -1;
  }
  for (int i = 0; i < 3; ++i) {
    if (std::toupper(static_cast<unsigned char>(comName[i])) != "COM"[i]) {
      return -1;
    }
  }
  const char digit = comName[3];
  // With four ports the highest accepted digit is '0' + 4, i.e. '4': "com3" gives 2, while "COM0"
  // and "COM5" give -1.
  if (digit < '1' || digit > '0' + kSerialPorts) {
    return -1;
  }
  return digit - '1';
}

std::string CVeltrPortMap::ComName(int index) {
  if (index < 0 || index >= kSerialPorts) {
    return {};
  }
  return "COM" + std::to_string(index + 1);
}

}  // namespace veltr
