#include "transport/device_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace veltr {
namespace {

namespace fs = std::filesystem;

class DeviceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "veltr-lock-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  std::string folder_;
};

// A process of its own that takes the lock, as another user when given one, and holds it until
// released; the lock must end with the process, so it never unlocks.
class OtherHolder {
 public:
  OtherHolder(const std::string& folder, const std::string& key, uid_t user = 0) {
    if (pipe(ready_) != 0 || pipe(release_) != 0) {
      return;
    }
    pid_ = fork();
    if (pid_ != 0) {
      char ok = 0;
      locked_ = pid_ > 0 && read(ready_[0], &ok, 1) == 1 && ok == 'y';
      return;
    }
    char ok = 'n';
    if (user == 0 || (setgid(user) == 0 && setuid(user) == 0)) {
      CVeltrDeviceLock held(folder);
      ok = held.TryLock(key) ? 'y' : 'n';
      (void)!write(ready_[1], &ok, 1);
      char go = 0;
      (void)!read(release_[0], &go, 1);
      _exit(0);
    }
    (void)!write(ready_[1], &ok, 1);
    _exit(1);
  }
  ~OtherHolder() {
    Release();
    for (int fd : {ready_[0], ready_[1], release_[0], release_[1]}) {
      close(fd);
    }
  }
  bool Locked() const { return locked_; }
  pid_t Pid() const { return pid_; }
  void Release() {
    if (pid_ > 0) {
      (void)!write(release_[1], "x", 1);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

 private:
  int ready_[2] = {-1, -1};
  int release_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool locked_ = false;
};

TEST_F(DeviceLockTest, SecondLockOnTheSameDeviceIsRefusedAndNamesTheHolder) {
  CVeltrDeviceLock first(folder_);
  CVeltrDeviceLock second(folder_);
  ASSERT_TRUE(first.TryLock(CVeltrDeviceLock::EthernetKey("10.77.1.2")));
  EXPECT_FALSE(second.TryLock(CVeltrDeviceLock::EthernetKey("10.77.1.2")));
  EXPECT_EQ(second.Holder(), getpid());
  EXPECT_EQ(second.Problem(), "in use by process " + std::to_string(getpid()));
  EXPECT_FALSE(second.Held());

  first.Unlock();
  EXPECT_TRUE(second.TryLock(CVeltrDeviceLock::EthernetKey("10.77.1.2")));
}

TEST_F(DeviceLockTest, DevicesOfDifferentKeysDoNotMeet) {
  CVeltrDeviceLock a(folder_);
  CVeltrDeviceLock b(folder_);
  CVeltrDeviceLock c(folder_);
  ASSERT_TRUE(a.TryLock(CVeltrDeviceLock::UsbKey("/dev/hidraw0")));
  EXPECT_TRUE(b.TryLock(CVeltrDeviceLock::UsbKey("/dev/hidraw1")));
  EXPECT_TRUE(c.TryLock(CVeltrDeviceLock::SerialKey("/dev/hidraw0")));
  EXPECT_NE(a.PathOf(CVeltrDeviceLock::UsbKey("/dev/hidraw0")),
            c.PathOf(CVeltrDeviceLock::SerialKey("/dev/hidraw0")));
}

// The lock of another process: refused while it lives, free once it has ended without unlocking.
TEST_F(DeviceLockTest, LockOfAnotherProcessHoldsUntilItEnds) {
  const std::string key = CVeltrDeviceLock::SerialKey("/dev/ttyUSB0");
  OtherHolder other(folder_, key);
  ASSERT_TRUE(other.Locked());
  CVeltrDeviceLock mine(folder_);
  EXPECT_FALSE(mine.TryLock(key));
  EXPECT_EQ(mine.Holder(), other.Pid());
  other.Release();
  EXPECT_TRUE(mine.TryLock(key));
}

// A lock file another user's run made (root's, mode 0644, in a folder every user may write to)
// still locks the device for a run of an ordinary user, and for the next one.
TEST_F(DeviceLockTest, AFileAnotherUserMadeStillLocks) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to run a child as another user";
  }
  const std::string key = CVeltrDeviceLock::EthernetKey("10.77.1.3");
  ASSERT_EQ(chmod(folder_.c_str(), 01777), 0);
  {
    CVeltrDeviceLock earlier(folder_);  // root's run, long ended
    ASSERT_TRUE(earlier.TryLock(key));
    std::ofstream(earlier.PathOf(key)) << "999999999\n";  // no PID a process can have
  }
  OtherHolder other(folder_, key, 65534);
  EXPECT_TRUE(other.Locked()) << "the other user's run could not lock";
  CVeltrDeviceLock mine(folder_);
  EXPECT_FALSE(mine.TryLock(key));
  EXPECT_TRUE(mine.HeldElsewhere());
  // The file still names root's ended run, which is no holder.
  EXPECT_EQ(mine.Problem(), "in use by another process");
  other.Release();
  EXPECT_TRUE(mine.TryLock(key));
}

TEST_F(DeviceLockTest, FolderThatCannotHoldTheFileSaysWhy) {
  CVeltrDeviceLock lock(folder_ + "/missing");
  EXPECT_FALSE(lock.TryLock(CVeltrDeviceLock::EthernetKey("10.77.1.2")));
  EXPECT_EQ(lock.Holder(), 0);
  EXPECT_NE(lock.Problem().find("cannot make the lock file"), std::string::npos) << lock.Problem();
}

// A holder elsewhere turns a run away; a folder that cannot hold the file is no holder.
TEST_F(DeviceLockTest, OnlyAnotherHolderCountsAsHeldElsewhere) {
  const std::string key = CVeltrDeviceLock::UsbKey("A07-0625");
  CVeltrDeviceLock holder(folder_);
  ASSERT_TRUE(holder.TryLock(key));
  CVeltrDeviceLock turnedAway(folder_);
  EXPECT_FALSE(turnedAway.TryLock(key));
  EXPECT_TRUE(turnedAway.HeldElsewhere());
  CVeltrDeviceLock homeless(folder_ + "/missing");
  EXPECT_FALSE(homeless.TryLock(key));
  EXPECT_FALSE(homeless.HeldElsewhere());
  holder.Unlock();
  EXPECT_TRUE(turnedAway.TryLock(key));
  EXPECT_FALSE(turnedAway.HeldElsewhere());
}

// A stable name and the tty it points at are one device.
TEST_F(DeviceLockTest, TwoNamesOfOneTtyShareTheLock) {
  const std::string tty = folder_ + "/ttyUSB0";
  const std::string stable = folder_ + "/usb-Adapter_A1-if00-port0";
  { std::ofstream(tty.c_str()); }
  fs::create_symlink(tty, stable);
  EXPECT_EQ(CVeltrDeviceLock::SerialKey(stable), CVeltrDeviceLock::SerialKey(tty));
  CVeltrDeviceLock first(folder_);
  CVeltrDeviceLock second(folder_);
  ASSERT_TRUE(first.TryLock(CVeltrDeviceLock::SerialKey(tty)));
  EXPECT_FALSE(second.TryLock(CVeltrDeviceLock::SerialKey(stable)));
}

}  // namespace
}  // namespace veltr
