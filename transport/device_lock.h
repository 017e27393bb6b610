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
//
// A lock file is trusted only as a plain file: one that is a symbolic link or any other kind of
// node is never opened through, written or truncated, and turns the run away, as does one this
// user cannot open (another user's, made under a strict umask): a file that is there stands for a
// holder until the holder is known to be gone. Files are made readable by all, whatever the umask.
// Only a folder that cannot hold a lock file at all (missing, read-only, not this user's to write)
// lets the run go on without a lock, as if there were none to take.
//
// A tty is locked the way the system's serial programs lock it as well: a LCK..ttyUSB0 file in
// /run/lock holding the owner's process id ("%10d\n"). One whose process lives turns the run away
// naming that program; one whose process is gone is taken over.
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
  // Where the LCK.. files of ttys are: $VELTR_TTY_LOCK_DIR when set; else $VELTR_LOCK_DIR when
  // set (runs that meet only each other keep these to themselves too); else /run/lock, or
  // /var/lock where there is no /run/lock.
  static std::string DefaultTtyFolder();
  // "LCK..ttyUSB0": the file that stands for the tty a path leads to.
  static std::string TtyLockName(const std::string& tty);

  // The system's folders.
  CVeltrDeviceLock() : CVeltrDeviceLock(DefaultFolder(), DefaultTtyFolder()) {}
  // A folder of the caller's: the LCK.. files of ttys go there too unless ttyFolder names another.
  explicit CVeltrDeviceLock(std::string folder, std::string ttyFolder = std::string())
      : folder_(std::move(folder)),
        ttyFolder_(ttyFolder.empty() ? folder_ : std::move(ttyFolder)) {}
  ~CVeltrDeviceLock() { Unlock(); }
  CVeltrDeviceLock(const CVeltrDeviceLock&) = delete;
  CVeltrDeviceLock& operator=(const CVeltrDeviceLock&) = delete;

  // Takes the lock without waiting. False when the device must be left alone (HeldElsewhere:
  // Problem() says who or what holds it) or when the lock folder cannot be used (Problem() says
  // why; the run may go on without a lock).
  bool TryLock(const std::string& key);
  // The lock of a tty: TryLock(SerialKey(tty)), then its LCK.. file.
  bool TryLockTty(const std::string& tty);
  void Unlock();

  bool Held() const { return fd_ >= 0; }
  // The last TryLock found the device held, or a lock file it may not trust or cannot read: the
  // device must be left alone. False when only the lock folder could not be used.
  bool HeldElsewhere() const { return heldElsewhere_; }
  // The holder's process when known: another run's, or the program named in a LCK.. file.
  pid_t Holder() const { return holder_; }
  // The process of another run of this suite that holds the device; 0 when the device was turned
  // away for any other reason (a terminal program holds the tty, an unreadable lock file) or the
  // run's process is not known.
  pid_t RunHolder() const { return runHolder_ ? holder_ : 0; }
  // Why TryLock failed, in words that follow the device's name and "is": "in use by process 4711",
  // "in use by another program: minicom (process 4711)", "locked by a lock file of user 1000 that
  // this user cannot read"; or the system's reason the folder could not be used.
  const std::string& Problem() const { return problem_; }
  // What the user can do about a lock file that may be left over: "if its holder is gone, remove
  // /run/lock/veltr-tty_dev_ttyUSB0.lock"; empty when the lock is simply held.
  const std::string& Remedy() const { return remedy_; }
  // "COM1 is in use by process 4711", or "COM1: cannot make the lock file ..." when the folder
  // could not be used.
  std::string Refusal(const std::string& device) const {
    return device + (heldElsewhere_ ? " is " : ": ") + problem_;
  }
  // The file that stands for the key.
  std::string PathOf(const std::string& key) const;

 private:
  enum class Opened { Yes, Refused, NoFolder };
  Opened OpenFile(const std::string& path, bool& mine);
  bool ClaimTty(const std::string& tty);
  void RefuseFile(const std::string& path, const std::string& problem);

  std::string folder_;
  std::string ttyFolder_;
  int fd_ = -1;
  int ttyFd_ = -1;  // the LCK.. file this lock made, removed when it ends
  std::string ttyPath_;
  pid_t holder_ = 0;
  bool runHolder_ = false;
  bool heldElsewhere_ = false;
  std::string problem_;
  std::string remedy_;
};

// The locks of the USB nodes a search or a listing is about to probe, taken node by node as the
// port asks (IVeltrPort::SetNodeGuard): a node another run holds is left alone, so that no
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
