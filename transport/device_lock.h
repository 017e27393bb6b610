#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace veltr {

// A lock on one device across processes, so that two programs never work on the same device at
// once: an flock on a file named after the device in the lock folder, holding the owner's PID for
// the one turned away. The lock goes with the open file: it ends when the holder closes it, ends
// or crashes, and two locks of one process on one device refuse each other too.
class CVeltrDeviceLock {
 public:
  // The key of a device: its USB node or serial number, its Ethernet address or its tty.
  static std::string UsbKey(const std::string& device) { return "usb-" + device; }
  // An address names a device only within its network namespace: the key holds both.
  static std::string EthernetKey(const std::string& address);
  // A tty is known by the device file its path leads to: a stable name under /dev/serial/by-id
  // and the /dev/ttyUSB0 it points at are one device.
  static std::string SerialKey(const std::string& tty);

  // $VELTR_LOCK_DIR when set; else /run/lock when this user may write there, else
  // $XDG_RUNTIME_DIR, else the temporary folder.
  static std::string DefaultFolder();

  explicit CVeltrDeviceLock(std::string folder = DefaultFolder()) : folder_(std::move(folder)) {}
  ~CVeltrDeviceLock() { Unlock(); }
  CVeltrDeviceLock(const CVeltrDeviceLock&) = delete;
  CVeltrDeviceLock& operator=(const CVeltrDeviceLock&) = delete;

  // Takes the lock without waiting. False when another holds it (Holder() then names its
  // process, 0 when it could not be read) or the lock file cannot be made (Problem() says why).
  bool TryLock(const std::string& key);
  void Unlock();

  bool Held() const { return fd_ >= 0; }
  // The last TryLock failed because another holds the lock, not because the lock folder or file
  // could not be used.
  bool HeldElsewhere() const { return heldElsewhere_; }
  pid_t Holder() const { return holder_; }
  // Why TryLock failed, in words for the user: "in use by process 4711" or the system's reason.
  const std::string& Problem() const { return problem_; }
  // The file that stands for the key.
  std::string PathOf(const std::string& key) const;

 private:
  std::string folder_;
  int fd_ = -1;
  pid_t holder_ = 0;
  bool heldElsewhere_ = false;
  std::string problem_;
};

// The locks of the USB nodes a search or a listing is about to probe, taken node by node as the
// port asks (CVeltrPortUSB::SetNodeGuard): a node another run holds is left alone, so that no
// request goes to a device at work; the others stay locked until Keep or Release. Where the lock
// folder cannot be used, every node is let through unlocked.
class CVeltrNodeLocks {
 public:
  explicit CVeltrNodeLocks(std::string folder) : folder_(std::move(folder)) {}

  // True when the node may be probed.
  bool Admit(const std::string& node);
  // The lock of the node the search connected to, the others released; null when there is none.
  std::unique_ptr<CVeltrDeviceLock> Keep(const std::string& node);
  void Release() { held_.clear(); }
  // "/dev/hidraw0 is in use by process 4711", one for each node left alone since the last Clear.
  const std::vector<std::string>& Refused() const { return refused_; }
  void Clear() {
    held_.clear();
    refused_.clear();
  }

 private:
  std::string folder_;
  std::map<std::string, std::unique_ptr<CVeltrDeviceLock>> held_;
  std::vector<std::string> refused_;
};

}  // namespace veltr
