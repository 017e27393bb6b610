/*
 * Probes each serial port named by the port map by opening it with no sharing and closing it
 * straight away. A port that opens is listed as available, and a port the system does not know is
 * skipped. Any other failure lists the port with a readable reason.
 */
#include <windows.h>

#include "transport/port_map.h"
#include "transport/serial_enum.h"
#include "transport/win_error.h"

namespace veltr {

// COM1 to COM4, the ports this program talks to, each tried with an exclusive open.
std::vector<SerialDeviceInfo> ListSerialDevices() {
  std::vector<SerialDeviceInfo> devices;
  for (int i = 0; i < CVeltrPortMap::kSerialPorts; ++i) {
    const std::string name = CVeltrPortMap::ComName(i);
    const std::string path = "\\\\.\\" + name;
    HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    SerialDeviceInfo device;
    device.path = name;
    if (handle != INVALID_HANDLE_VALUE) {
      CloseHandle(handle);
      device.available = true;
      devices.push_back(device);
      continue;
    }
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
      continue;
    }
    // Windows answers an open of a port held elsewhere with one of these two codes, so both read
    // as in use.
    device.problem = code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION
                         ? name + " is in use by another program"
                         : name + ": " + WindowsErrorText(code);
    devices.push_back(device);
  }
  return devices;
}

}  // namespace veltr
