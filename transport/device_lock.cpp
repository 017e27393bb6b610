#include "transport/device_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

namespace veltr {

std::string CVeltrDeviceLock::EthernetKey(const std::string& address) {
  struct stat ns {};
  const std::string space =
      stat("/proc/self/ns/net", &ns) == 0 ? std::to_string(ns.st_ino) + "-" : std::string();
  return "eth-" + space + address;
}

std::string CVeltrDeviceLock::SerialKey(const std::string& tty) {
  std::error_code ec;
  const auto device = std::filesystem::weakly_canonical(tty, ec);
  return "tty" + (ec ? tty : device.string());
}

std::string CVeltrDeviceLock::DefaultFolder() {
  // Runs that must not meet the machine's other runs (a test rig, a second system in a chroot)
  // name a folder of their own.
  const char* own = std::getenv("VELTR_LOCK_DIR");
  if (own != nullptr && *own != '\0') {
    return own;
  }
  if (access("/run/lock", W_OK) == 0) {
    return "/run/lock";
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime != '\0' && access(runtime, W_OK) == 0) {
    return runtime;
  }
  std::error_code ec;
  const auto temp = std::filesystem::temp_directory_path(ec);
  return ec ? "/tmp" : temp.string();
}

// One flat file per device: the key's slashes and other path characters become '_'.
std::string CVeltrDeviceLock::PathOf(const std::string& key) const {
  std::string name = "veltr-";
  for (char c : key) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-';
    name += plain ? c : '_';
  }
  return folder_ + "/" + name + ".lock";
}

bool CVeltrDeviceLock::TryLock(const std::string& key) {
  Unlock();
  holder_ = 0;
  heldElsewhere_ = false;
  problem_.clear();
  const std::string path = PathOf(key);
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  bool writable = true;
  if (fd < 0 && (errno == EACCES || errno == EPERM)) {
    // Another user's run made the file: it can still be locked, read-only, though this run
    // cannot write its PID into it.
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    writable = false;
  }
  if (fd < 0) {
    problem_ = "cannot make the lock file " + path + ": " + std::strerror(errno);
    return false;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    char text[16] = {};
    // The holder writes its PID just after it takes the lock: a file still empty gets a moment
    // before the holder is called unknown.
    ssize_t got = 0;
    for (int tries = 0; tries < 25; ++tries) {
      got = pread(fd, text, sizeof text - 1, 0);
      if (got > 0 && std::atoi(text) > 0) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    close(fd);
    if (error != EWOULDBLOCK) {
      problem_ = "cannot lock " + path + ": " + std::strerror(error);
      return false;
    }
    heldElsewhere_ = true;
    holder_ = got > 0 ? static_cast<pid_t>(std::atoi(text)) : 0;
    // A holder that could not write its PID leaves the one of an earlier run, long gone.
    if (holder_ > 0 && kill(holder_, 0) != 0 && errno == ESRCH) {
      holder_ = 0;
    }
    problem_ =
        holder_ > 0 ? "in use by process " + std::to_string(holder_) : "in use by another process";
    return false;
  }
  const std::string pid = std::to_string(getpid()) + "\n";
  if (writable && (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) < 0)) {
    // The lock holds all the same; only the name of its holder is missing.
  }
  fd_ = fd;
  return true;
}

// The file stays: removing it could let a third process lock a new file of the same name while a
// second still waits on the old one.
void CVeltrDeviceLock::Unlock() {
  if (fd_ < 0) {
    return;
  }
  close(fd_);
  fd_ = -1;
}

bool CVeltrNodeLocks::Admit(const std::string& node) {
  auto lock = std::make_unique<CVeltrDeviceLock>(folder_);
  if (lock->TryLock(CVeltrDeviceLock::UsbKey(node))) {
    held_[node] = std::move(lock);
    return true;
  }
  if (!lock->HeldElsewhere()) {
    return true;
  }
  refused_.push_back(node + " is " + lock->Problem());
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
