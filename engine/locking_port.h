#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/port.h"
#include "base/port_set.h"
#include "transport/device_lock.h"
#include "transport/port_forward.h"
#include "transport/port_map.h"

namespace veltr {

// What the ports of one run tell its end: the first device another process held, in the words a
// run over many devices uses ("COM1 is in use by process 4711"); empty while none was. The
// device as the run names it ("COM1") comes beside it.
struct DeviceRefusal {
  std::string message;
  std::string device;
  // The process of the other run of this suite that holds that device; 0 when something else
  // turned it away (a terminal program holds the tty, a lock file this user cannot read).
  pid_t runHolder = 0;
};

// A port that holds the device lock of whatever device it has open, so that a single-device run
// (veltr, or the desktop program's main window) never works on a device another run holds: a
// serial port locks its tty before it opens it, USB locks each node before its search or listing
// sends the node a request and keeps the lock of the node it connected to, Ethernet locks the
// device an Open connected to before a job writes to it. A device held elsewhere is not opened
// (or is closed again): the Open gives PortNotAvailable and LastError() says who holds it, or
// which lock file to remove if it is a left-over. A tty also takes the serial programs' LCK..
// file and is turned away while a live program holds one. When the lock folder cannot be used at
// all, the port works without a lock, as if there were none to take. The lock ends when the port
// closes.
class LockingPort final : public CVeltrPortForward {
 public:
  // owner keeps inner alive, when the port is not the caller's to keep; ttyFolder holds the
  // LCK.. files of ttys, the lock folder when empty.
  LockingPort(IVeltrPort& inner, const CVeltrPortMap& map, std::string lockFolder,
              DeviceRefusal& refusal, std::shared_ptr<const void> owner = nullptr,
              std::string ttyFolder = std::string())
      : owner_(std::move(owner)),
        inner_(inner),
        map_(map),
        lock_(lockFolder, std::move(ttyFolder)),
        nodeLocks_(lockFolder),
        refusal_(refusal) {
    GuardNodes(true);
  }
  ~LockingPort() override { GuardNodes(false); }
  LockingPort(const LockingPort&) = delete;
  LockingPort& operator=(const LockingPort&) = delete;

  ConnectResult Open(const PortSettings& settings) override;
  PortStatus Close() override;
  PortStatus LastError() const override;
  // A guard of the caller's is asked as well as the port's own: a node either refuses is left
  // alone.
  void SetNodeGuard(NodeGuard guard) override { guard_ = std::move(guard); }

 private:
  IVeltrPort& Next() const override { return inner_; }

  // False when another process holds the device: the refusal is noted. tty: the lock of a tty,
  // key unused.
  bool Lock(const std::string& key, const std::string& tty, const std::string& device,
            const std::string& label);
  // A USB search or listing probes only the nodes no other run holds, and locks them first.
  void GuardNodes(bool on);
  // The end of a USB Open: the connected node's lock kept, the nodes left alone told.
  void EndUsbOpen(ConnectResult opened);

  std::shared_ptr<const void> owner_;
  IVeltrPort& inner_;
  const CVeltrPortMap& map_;
  CVeltrDeviceLock lock_;
  CVeltrNodeLocks nodeLocks_;
  std::unique_ptr<CVeltrDeviceLock> nodeLock_;  // the USB node of the device open
  DeviceRefusal& refusal_;
  NodeGuard guard_;      // the caller's, asked before the port's own
  std::string refused_;  // why the last Open was turned away
};

// The system's ports for map, each behind a LockingPort on the default lock folder; map and
// refusal must outlive the set.
CVeltrPortSet MakeLockingPorts(const CVeltrPortMap& map, DeviceRefusal& refusal);

}  // namespace veltr
