#include "transport/device_lock.h"

// The locks of the USB nodes a search probes: the same on every system, over its device locks.
namespace veltr {

bool CVeltrNodeLocks::Admit(const std::string& node) {
  auto lock = std::make_unique<CVeltrDeviceLock>(folder_);
  if (lock->TryLock(CVeltrDeviceLock::UsbKey(node))) {
    held_[node] = std::move(lock);
    return true;
  }
  if (!lock->HeldElsewhere()) {
    return true;
  }
  refused_.push_back(lock->Refusal(node));
  return false;
}

std::unique_ptr<CVeltrDeviceLock> CVeltrNodeLocks::Keep(const std::string& node) {
  std::unique_ptr<CVeltrDeviceLock> kept;
  if (auto found = held_.find(node); found != held_.end()) {
    kept = std::move(found->second);
  }
  held_.clear();
  return kept;
}

}  // namespace veltr
