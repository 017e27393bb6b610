/*
 * Wraps each system port so that opening it also takes a lock on what it reaches: the COM port's
 * tty before the open, the USB node admitted while probing, or the USB serial number or Ethernet
 * address after a connect. A lock held elsewhere turns the open into PortNotAvailable and leaves
 * its reason in refused_, which LastError reports ahead of the inner port's own error. The first
 * such refusal also fills the refusal record given to MakeLockingPorts, which all three wrappers
 * share.
 */
#include "engine/locking_port.h"

#include <filesystem>
#include <utility>

#include "engine/device_tag.h"
#include "transport/system_ports.h"

namespace veltr {

ConnectResult LockingPort::Open(const PortSettings& settings) {
  // The lock of the previous open is dropped first, so it is not carried into this one.
  lock_.Unlock();
  refused_.clear();
  const int com = CVeltrPortMap::IndexOf(settings.name);
  if (com >= 0) {
    // A tty that is not there opens no device; the port says why.
    const std::string& tty = map_.PathAt(com);
    std::error_code ec;
    // With the error_code overload, a failing existence check counts as absent instead of
    // throwing.
    if (std::filesystem::exists(tty, ec) &&
        !Lock({}, tty, tty, DeviceLabel({"", "", settings.name, ""}))) {
      return ConnectResult::PortNotAvailable;
    }
    const ConnectResult opened = inner_.Open(settings);
    // Only a connected open keeps the tty lock.
    if (opened != ConnectResult::Connected) {
      lock_.Unlock();
    }
    return opened;
  }
  const bool usb = inner_.GetPortId() == kPortUsb;
  if (usb) {
    // Node locks from an earlier USB open are cleared before the probe takes new ones through the
    // node guard.
    nodeLocks_.Clear();
    nodeLock_.reset();
  }
  const ConnectResult opened = inner_.Open(settings);
  if (usb) {
    EndUsbOpen(opened);
    if (nodeLock_ != nullptr || !inner_.DeviceNode().empty()) {
      return opened;  // the node was locked before it was probed
    }
  }
  if (opened != ConnectResult::Connected) {
    return opened;
  }
  const std::string& device = usb ? settings.serialNumber : settings.address;
  // Without a serial number or address there is nothing to lock by, so the connection stands
  // unlocked.
  if (device.empty()) {
    return opened;
  }
  const std::string key =
      usb ? CVeltrDeviceLock::UsbKey(device) : CVeltrDeviceLock::EthernetKey(device);
  const DeviceTag tag =
      usb ? DeviceTag{device, "", settings.name, ""} : DeviceTag{"", "", settings.name, device};
  if (!Lock(key, {}, device, DeviceLabel(tag))) {
    CloseAfterFailure(inner_);
    return ConnectResult::PortNotAvailable;
  }
  return opened;
}

bool LockingPort::Lock(const std::string& key, const std::string& tty, const std::string& device,
                       const std::string& label) {
  const bool locked = tty.empty() ? lock_.TryLock(key) : lock_.TryLockTty(tty);
  // Only a lock held elsewhere refuses the port; any other failure to lock lets the open go on.
  if (locked || !lock_.HeldElsewhere()) {
    return true;
  }
  refused_ = lock_.Refusal(device);
  if (!lock_.Remedy().empty()) {
    refused_ += "; " + lock_.Remedy();
  }
  // Only the first refusal is recorded, so later ports do not overwrite it.
  if (refusal_.message.empty()) {
    refusal_.message = lock_.Refusal(label);
    refusal_.device = label;
    refusal_.runHolder = lock_.RunHolder();
  }
  return false;
}

void LockingPort::GuardNodes(bool on) {
  if (!on) {
    inner_.SetNodeGuard(nullptr);
    return;
  }
  inner_.SetNodeGuard([this](const std::string& node) {
    // A node passes when the outer guard, if set, accepts it and its node lock can be taken.
    return (!guard_ || guard_(node)) && nodeLocks_.Admit(node);
  });
}

void LockingPort::EndUsbOpen(ConnectResult opened) {
  const std::vector<std::string> refused = nodeLocks_.Refused();
  if (opened == ConnectResult::Connected && !inner_.DeviceNode().empty()) {
    nodeLock_ = nodeLocks_.Keep(inner_.DeviceNode());
    return;
  }
  nodeLocks_.Release();
  // The device sought may be the one at work on a node left alone: the search says no device
  // was found, and its reason tells of the node.
  if (opened != ConnectResult::Connected && !refused.empty()) {
    for (const std::string& why : refused) {
      refused_ += (refused_.empty() ? "" : "; ") + why;
    }
  }
}

PortStatus LockingPort::Close() {
  const PortStatus closed = inner_.Close();
  lock_.Unlock();
  nodeLock_.reset();
  return closed;
}

PortStatus LockingPort::LastError() const {
  return refused_.empty() ? inner_.LastError() : PortStatus::SystemError(refused_);
}

CVeltrPortSet MakeLockingPorts(const CVeltrPortMap& map, DeviceRefusal& refusal) {
  // The system ports sit in one shared set, handed to every wrapper along with the port each one
  // wraps.
  const auto system = std::make_shared<CVeltrPortSet>(MakeSystemPorts(map));
  const std::string folder = CVeltrDeviceLock::DefaultFolder();
  const std::string ttyFolder = CVeltrDeviceLock::DefaultTtyFolder();
  auto locking = [&](PortId id) {
    return std::make_unique<LockingPort>(system->For(id), map, folder, refusal, system, ttyFolder);
  };
  return CVeltrPortSet(locking(kPortCom1), locking(kPortUsb), locking(kPortEthernet));
}

}  // namespace veltr
