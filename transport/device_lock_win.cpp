#include <windows.h>

#include <map>
#include <mutex>

#include "transport/device_lock.h"
#include "transport/win_error.h"

// On Windows the exclusive open of a COM port or a HID device is what keeps a second program
// off the device. Beside it, for the devices an open does not guard (an Ethernet address, a
// device several engines of one run might reach), a lock is a named object of the session that
// lives as long as a handle to it: it ends with its holder, a crash included. No folder is used.
namespace veltr {

namespace {

// The handles of the locks held, by the number the lock keeps in place of a descriptor.
std::mutex g_mutex;
std::map<int, HANDLE> g_handles;
int g_next = 1;

}  // namespace

std::string CVeltrDeviceLock::EthernetKey(const std::string& address) {
  return "eth-" + address;
}

// "COM1" and "\\.\COM1" name one port, in any case.
std::string CVeltrDeviceLock::SerialKey(const std::string& tty) {
  std::string name = tty;
  if (name.rfind("\\\\.\\", 0) == 0) {
    name = name.substr(4);
  }
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return "tty" + name;
}

std::string CVeltrDeviceLock::DefaultFolder() {
  return {};
}

// No LCK.. files either: the exclusive open of the COM port keeps terminal programs off it.
std::string CVeltrDeviceLock::DefaultTtyFolder() {
  return {};
}

bool CVeltrDeviceLock::TryLockTty(const std::string& tty) {
  return TryLock(SerialKey(tty));
}

std::string CVeltrDeviceLock::PathOf(const std::string& key) const {
  std::string name = "Local\\veltr-";
  for (char c : key) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-';
    name += plain ? c : '_';
  }
  return name;
}

bool CVeltrDeviceLock::TryLock(const std::string& key) {
  Unlock();
  holder_ = 0;
  heldElsewhere_ = false;
  problem_.clear();
  const std::string name = PathOf(key);
  HANDLE handle = CreateMutexA(nullptr, FALSE, name.c_str());
  const DWORD code = GetLastError();
  if (handle == nullptr) {
    problem_ = "cannot make the lock " + name + ": " + WindowsErrorText(code);
    return false;
  }
  if (code == ERROR_ALREADY_EXISTS) {
    CloseHandle(handle);
    heldElsewhere_ = true;
    problem_ = "in use by another process";
    return false;
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  fd_ = g_next++;
  g_handles[fd_] = handle;
  return true;
}

void CVeltrDeviceLock::Unlock() {
  if (fd_ < 0) {
    return;
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  if (auto found = g_handles.find(fd_); found != g_handles.end()) {
    CloseHandle(found->second);
    g_handles.erase(found);
  }
  fd_ = -1;
}

}  // namespace veltr
