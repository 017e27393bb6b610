#include "transport/device_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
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

std::string CVeltrDeviceLock::DefaultTtyFolder() {
  for (const char* name : {"VELTR_TTY_LOCK_DIR", "VELTR_LOCK_DIR"}) {
    const char* own = std::getenv(name);
    if (own != nullptr && *own != '\0') {
      return own;
    }
  }
  std::error_code ec;
  return std::filesystem::is_directory("/run/lock", ec) ? "/run/lock" : "/var/lock";
}

std::string CVeltrDeviceLock::TtyLockName(const std::string& tty) {
  std::error_code ec;
  const auto device = std::filesystem::weakly_canonical(tty, ec);
  return "LCK.." + (ec ? std::filesystem::path(tty) : device).filename().string();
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

namespace {

// A lock file is never followed through a link, and opening one never waits (a FIFO) nor makes
// a terminal this process's.
constexpr int kLockFileFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
constexpr mode_t kReadableByAll = 0644;

// The process id written as text at the start of the file, 0 when there is none yet. Its writer
// puts it there just after making or locking the file: an empty file gets a moment first.
pid_t PidIn(int fd) {
  for (int tries = 0; tries < 25; ++tries) {
    char text[32] = {};
    const ssize_t got = pread(fd, text, sizeof text - 1, 0);
    const long pid = got > 0 ? std::strtol(text, nullptr, 10) : 0;
    if (pid > 0 && pid <= std::numeric_limits<pid_t>::max()) {
      return static_cast<pid_t>(pid);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

// The holder a LCK.. file names. The serial programs write its process id as text ("%10d\n");
// older ones wrote it as a binary integer of 4 bytes. A file that is neither does not say its
// holder is gone, however it reads; an empty one gets a moment for its writer first.
std::optional<pid_t> TtyLockHolderIn(int fd) {
  for (int tries = 0; tries < 25; ++tries) {
    char bytes[64] = {};
    const ssize_t got = pread(fd, bytes, sizeof bytes, 0);
    if (got <= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    const std::string text(bytes, static_cast<size_t>(got));
    const size_t first = std::min(text.find_first_not_of(' '), text.size());
    const size_t end = std::min(text.find_first_not_of("0123456789", first), text.size());
    const bool digits = end > first && end - first <= 10 &&
                        text.find_first_not_of(" \r\n", end) == std::string::npos;
    if (digits) {
      const long pid = std::strtol(text.c_str() + first, nullptr, 10);
      return pid > 0 && pid <= std::numeric_limits<pid_t>::max() ? std::optional<pid_t>(pid)
                                                                 : std::nullopt;
    }
    if (got == 4) {
      int32_t pid = 0;
      std::memcpy(&pid, bytes, sizeof pid);
      return pid > 0 ? std::optional<pid_t>(pid) : std::nullopt;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

bool Alive(pid_t pid) {
  return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM);
}

// ": minicom (process 4711)", the name as the kernel keeps it when this user may read it.
std::string ProgramText(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  for (char& c : name) {
    c = c >= ' ' && c != '\x7f' ? c : '?';  // a program names itself: no control characters
  }
  const std::string process = "process " + std::to_string(pid);
  return name.empty() ? " (" + process + ")" : ": " + name + " (" + process + ")";
}

}  // namespace

void CVeltrDeviceLock::RefuseFile(const std::string& path, const std::string& problem) {
  heldElsewhere_ = true;
  problem_ = problem;
  remedy_ = "if its holder is gone, remove " + path;
}

// The lock file at path, made or opened, in fd_; mine when this run may write into it: it made
// the file, or the file is this user's own and no other name leads to it.
CVeltrDeviceLock::Opened CVeltrDeviceLock::OpenFile(const std::string& path, bool& mine) {
  for (int tries = 0; tries < 3; ++tries) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | kLockFileFlags, kReadableByAll);
    if (fd >= 0) {
      // Readable by all whatever the umask: a run of another user must see that it is held.
      (void)fchmod(fd, kReadableByAll);
      fd_ = fd;
      mine = true;
      return Opened::Yes;
    }
    if (errno != EEXIST) {
      problem_ = "cannot make the lock file " + path + ": " + std::strerror(errno);
      return Opened::NoFolder;
    }
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) {
      continue;  // gone again since: make it afresh
    }
    if (S_ISLNK(info.st_mode)) {
      RefuseFile(path, "locked by " + path + ", which is a symbolic link, not a lock file");
      return Opened::Refused;
    }
    if (!S_ISREG(info.st_mode)) {
      RefuseFile(path, "locked by " + path + ", which is not a plain file");
      return Opened::Refused;
    }
    fd = open(path.c_str(), O_RDWR | kLockFileFlags);
    if (fd < 0 && (errno == EACCES || errno == EPERM)) {
      // Another user's run made the file: it can still be locked, read-only, though this run
      // cannot write its PID into it.
      fd = open(path.c_str(), O_RDONLY | kLockFileFlags);
    }
    if (fd < 0) {
      const int error = errno;
      if (error == ENOENT) {
        continue;
      }
      if (error == EACCES || error == EPERM) {
        RefuseFile(path, "locked by a lock file of user " + std::to_string(info.st_uid) +
                             " that this user cannot read");
      } else {
        RefuseFile(path, "locked by " + path + ", which cannot be opened: " + std::strerror(error));
      }
      return Opened::Refused;
    }
    // What was looked at may have been swapped for something else before the open.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      close(fd);
      RefuseFile(path, "locked by " + path + ", which is not a plain file");
      return Opened::Refused;
    }
    mine = info.st_uid == geteuid() && info.st_nlink == 1;
    if (mine) {
      (void)fchmod(fd, kReadableByAll);  // one made under a strict umask before
    }
    fd_ = fd;
    return Opened::Yes;
  }
  problem_ = "cannot make the lock file " + path + ": it vanishes as it is made";
  return Opened::NoFolder;
}

bool CVeltrDeviceLock::TryLock(const std::string& key) {
  Unlock();
  holder_ = 0;
  runHolder_ = false;
  heldElsewhere_ = false;
  problem_.clear();
  remedy_.clear();
  const std::string path = PathOf(key);
  bool mine = false;
  if (OpenFile(path, mine) != Opened::Yes) {
    return false;
  }
  const int fd = fd_;
  fd_ = -1;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    const pid_t pid = error == EWOULDBLOCK ? PidIn(fd) : 0;
    close(fd);
    if (error != EWOULDBLOCK) {
      problem_ = "cannot lock " + path + ": " + std::strerror(error);
      return false;
    }
    heldElsewhere_ = true;
    runHolder_ = true;
    // A holder that could not write its PID leaves the one of an earlier run, long gone.
    holder_ = Alive(pid) ? pid : 0;
    problem_ =
        holder_ > 0 ? "in use by process " + std::to_string(holder_) : "in use by another process";
    return false;
  }
  const std::string pid = std::to_string(getpid()) + "\n";
  if (mine && (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) < 0)) {
    // The lock holds all the same; only the name of its holder is missing.
  }
  fd_ = fd;
  return true;
}

bool CVeltrDeviceLock::TryLockTty(const std::string& tty) {
  // Without a lock folder of its own the run still honours the serial programs' lock.
  if (!TryLock(SerialKey(tty)) && heldElsewhere_) {
    return false;
  }
  if (!ClaimTty(tty)) {
    Unlock();
    return false;
  }
  return fd_ >= 0;
}

// The LCK.. file of the tty, made with this process's id. One left by a process that is gone is
// removed and made afresh; one of a live process turns the run away. Where the folder cannot
// take a file of this run, the tty is claimed without one.
bool CVeltrDeviceLock::ClaimTty(const std::string& tty) {
  const std::string path = ttyFolder_ + "/" + TtyLockName(tty);
  char pid[32] = {};
  std::snprintf(pid, sizeof pid, "%10d\n", static_cast<int>(getpid()));
  for (int tries = 0; tries < 3; ++tries) {
    const int made = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | kLockFileFlags, 0644);
    if (made >= 0) {
      (void)fchmod(made, kReadableByAll);
      const size_t size = std::strlen(pid);
      if (write(made, pid, size) != static_cast<ssize_t>(size)) {
        // A file without its process id turns the next program away, naming the file.
      }
      ttyFd_ = made;
      ttyPath_ = path;
      return true;
    }
    if (errno != EEXIST) {
      return true;  // no file there to honour, and none this run may make
    }
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) {
      continue;
    }
    if (!S_ISREG(info.st_mode)) {
      RefuseFile(path, "locked by " + path + ", which is not a plain file");
      return false;
    }
    const int fd = open(path.c_str(), O_RDONLY | kLockFileFlags);
    if (fd < 0) {
      if (errno == ENOENT) {
        continue;
      }
      RefuseFile(path, "locked by a lock file of user " + std::to_string(info.st_uid) +
                           " that this user cannot read");
      return false;
    }
    const std::optional<pid_t> holder = TtyLockHolderIn(fd);
    close(fd);
    if (!holder) {
      RefuseFile(path, "locked by " + path + ", which holds no process id");
      return false;
    }
    // This process's own id there is a left-over of an earlier process of that id: the device's
    // own lock, taken first, keeps this process's other runs out.
    if (*holder != getpid() && Alive(*holder)) {
      heldElsewhere_ = true;
      holder_ = *holder;
      problem_ = "in use by another program" + ProgramText(*holder);
      return false;
    }
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      return true;  // left over, but not this user's to remove: its holder is gone all the same
    }
  }
  return true;
}

// The file stays: removing it could let a third process lock a new file of the same name while a
// second still waits on the old one. A LCK.. file is removed, as the serial programs expect, if
// it is still the one this lock made.
void CVeltrDeviceLock::Unlock() {
  if (ttyFd_ >= 0) {
    struct stat made {};
    struct stat there {};
    if (fstat(ttyFd_, &made) == 0 && lstat(ttyPath_.c_str(), &there) == 0 &&
        made.st_dev == there.st_dev && made.st_ino == there.st_ino) {
      unlink(ttyPath_.c_str());
    }
    close(ttyFd_);
    ttyFd_ = -1;
    ttyPath_.clear();
  }
  if (fd_ < 0) {
    return;
  }
  close(fd_);
  fd_ = -1;
}

}  // namespace veltr
