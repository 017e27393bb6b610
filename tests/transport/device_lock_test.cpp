#include "transport/device_lock.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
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

// What run returns when a child process runs it as user (its group the same number); "no user"
// when the child could not become that user.
std::string AsUser(uid_t user, const std::function<std::string()>& run) {
  int out[2] = {-1, -1};
  if (pipe(out) != 0) {
    return "no pipe";
  }
  const pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    std::string text = "no user";
    if (setgroups(0, nullptr) == 0 && setresgid(user, user, user) == 0 &&
        setresuid(user, user, user) == 0) {
      text = run();
    }
    (void)!write(out[1], text.data(), text.size());
    _exit(0);
  }
  close(out[1]);
  std::string text;
  char chunk[256];
  for (ssize_t got; (got = read(out[0], chunk, sizeof chunk)) > 0;) {
    text.append(chunk, static_cast<size_t>(got));
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return text;
}

// How a lock of folder for key ends in a run of its own: "locked", "held: <problem>" when it
// must leave the device alone, "went on: <problem>" when the folder could not be used.
std::string Attempt(const std::string& folder, const std::string& key) {
  CVeltrDeviceLock lock(folder);
  if (lock.TryLock(key)) {
    return "locked";
  }
  return (lock.HeldElsewhere() ? "held: " : "went on: ") + lock.Problem();
}

std::string Contents(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

constexpr uid_t kOtherUser = 1000;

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

// A run under a strict umask still leaves a file every user can read, so that another user's run
// on the same device sees the lock instead of going on beside it.
TEST_F(DeviceLockTest, LockFilesAreReadableByAllWhateverTheUmask) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to run a child as another user";
  }
  ASSERT_EQ(chmod(folder_.c_str(), 01777), 0);
  const std::string key = CVeltrDeviceLock::SerialKey("/dev/ttyUSB0");
  CVeltrDeviceLock mine(folder_);
  const mode_t before = umask(077);
  const bool locked = mine.TryLock(key);
  umask(before);
  ASSERT_TRUE(locked) << mine.Problem();
  struct stat info {};
  ASSERT_EQ(stat(mine.PathOf(key).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  EXPECT_EQ(AsUser(kOtherUser, [&] { return Attempt(folder_, key); }),
            "held: in use by process " + std::to_string(getpid()));
}

// A lock file that is there but that this user cannot open (another user's, left by an earlier
// run under a strict umask) stands for a holder: the run is turned away and told which file to
// remove, whether or not its holder still lives.
TEST_F(DeviceLockTest, ALockFileThisUserCannotReadTurnsTheRunAway) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to run a child as another user";
  }
  ASSERT_EQ(chmod(folder_.c_str(), 01777), 0);
  const std::string key = CVeltrDeviceLock::SerialKey("/dev/ttyUSB0");
  CVeltrDeviceLock holder(folder_);
  ASSERT_TRUE(holder.TryLock(key));
  const std::string path = holder.PathOf(key);
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  const auto attempt = [&] {
    CVeltrDeviceLock lock(folder_);
    const std::string how = lock.TryLock(key) ? "locked" : lock.Refusal("COM1");
    return how + "|" + (lock.HeldElsewhere() ? "held" : "free") + "|" + lock.Remedy() + "|" +
           std::to_string(lock.RunHolder());
  };
  const std::string refused =
      "COM1 is locked by a lock file of user 0 that this user cannot read|held|"
      "if its holder is gone, remove " +
      path + "|0";
  EXPECT_EQ(AsUser(kOtherUser, attempt), refused);
  holder.Unlock();
  EXPECT_EQ(AsUser(kOtherUser, attempt), refused);
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  EXPECT_EQ(AsUser(kOtherUser, attempt), "locked|free||0");
}

// Something another user put where the lock file goes. Nothing but a plain file is a lock file:
// it is never opened through, and a file this run did not make is never written.
struct HostileCase {
  const char* name;
  void (*make)(const std::string& lockFile, const std::string& victim);
  bool locks;  // a plain file with a second name: lockable, but left as it is
};

class HostileLockFileTest : public DeviceLockTest,
                            public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileLockFileTest, NothingButAPlainFileIsTrustedOrWritten) {
  const std::string home = folder_ + "/home";
  fs::create_directories(home);
  const std::string victim = home + "/notes.txt";
  std::ofstream(victim) << "precious\n";
  const std::string key = CVeltrDeviceLock::SerialKey("/dev/pts/3");
  CVeltrDeviceLock lock(folder_);
  GetParam().make(lock.PathOf(key), victim);

  EXPECT_EQ(lock.TryLock(key), GetParam().locks) << lock.Problem();
  EXPECT_EQ(lock.HeldElsewhere(), !GetParam().locks);
  EXPECT_EQ(Contents(victim), "precious\n");
  EXPECT_FALSE(fs::exists(victim + ".new"));
  lock.Unlock();
}

INSTANTIATE_TEST_SUITE_P(
    Nodes, HostileLockFileTest,
    ::testing::Values(HostileCase{"LinkToAFile",
                                  [](const std::string& lock, const std::string& victim) {
                                    fs::create_symlink(victim, lock);
                                  },
                                  false},
                      HostileCase{"LinkToNothingYet",
                                  [](const std::string& lock, const std::string& victim) {
                                    fs::create_symlink(victim + ".new", lock);
                                  },
                                  false},
                      HostileCase{"Fifo",
                                  [](const std::string& lock, const std::string&) {
                                    ASSERT_EQ(mkfifo(lock.c_str(), 0666), 0);
                                  },
                                  false},
                      HostileCase{"Folder",
                                  [](const std::string& lock, const std::string&) {
                                    fs::create_directory(lock);
                                  },
                                  false},
                      HostileCase{"SecondNameOfAFile",
                                  [](const std::string& lock, const std::string& victim) {
                                    fs::create_hard_link(victim, lock);
                                  },
                                  true}),
    [](const auto& info) { return std::string(info.param.name); });

// The serial programs' LCK.. file of a tty: one of a live program turns the run away naming it,
// one whose program is gone is taken over; the run's own holds its process id as those programs
// write it, and goes when the lock ends.
TEST_F(DeviceLockTest, TtyLockFileOfAProgramIsHonouredAndTakenOverOnceItIsGone) {
  const std::string tty = folder_ + "/ttyUSB0";
  { std::ofstream(tty.c_str()); }
  const std::string lck = folder_ + "/LCK..ttyUSB0";
  int gate[2] = {-1, -1};
  ASSERT_EQ(pipe(gate), 0);
  const pid_t program = fork();
  if (program == 0) {
    close(gate[1]);
    char go = 0;
    (void)!read(gate[0], &go, 1);
    _exit(0);
  }
  close(gate[0]);
  const std::string name = [&] {
    std::string comm;
    std::getline(std::ifstream("/proc/" + std::to_string(program) + "/comm"), comm);
    return comm;
  }();
  std::ofstream(lck) << std::string(10 - std::to_string(program).size(), ' ') << program << "\n";

  CVeltrDeviceLock mine(folder_);
  EXPECT_FALSE(mine.TryLockTty(tty));
  EXPECT_TRUE(mine.HeldElsewhere());
  EXPECT_EQ(mine.Holder(), program);
  EXPECT_EQ(mine.RunHolder(), 0);
  EXPECT_EQ(mine.Refusal("COM1"), "COM1 is in use by another program: " + name + " (process " +
                                      std::to_string(program) + ")");
  // Turned away, it keeps no lock of its own.
  EXPECT_EQ(Attempt(folder_, CVeltrDeviceLock::SerialKey(tty)), "locked");

  close(gate[1]);
  waitpid(program, nullptr, 0);
  ASSERT_TRUE(mine.TryLockTty(tty)) << mine.Problem();
  char own[32];
  std::snprintf(own, sizeof own, "%10d\n", static_cast<int>(getpid()));
  EXPECT_EQ(Contents(lck), own);
  struct stat info {};
  ASSERT_EQ(stat(lck.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  // Another run of this suite meets the device's own lock first, and is told it is one.
  CVeltrDeviceLock second(folder_);
  EXPECT_FALSE(second.TryLockTty(tty));
  EXPECT_EQ(second.RunHolder(), getpid());
  mine.Unlock();
  EXPECT_FALSE(fs::exists(lck));
}

// Only a LCK.. file that reads as the process id of a process that is gone is taken over: the id
// as text or as a 4-byte binary integer (as older serial programs write it) of a live program
// turns the run away, and so does a file that holds no process id at all.
struct TtyLockCase {
  const char* name;
  std::function<std::string(pid_t live, pid_t gone)> content;
  bool takenOver;
  bool namesTheHolder;
};

void PrintTo(const TtyLockCase& c, std::ostream* os) {
  *os << c.name;
}

class TtyLockFileTest : public DeviceLockTest, public ::testing::WithParamInterface<TtyLockCase> {};

std::string Binary(pid_t pid) {
  const int32_t value = pid;
  return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

TEST_P(TtyLockFileTest, IsTakenOverOnlyWhenItNamesAProcessThatIsGone) {
  const TtyLockCase& c = GetParam();
  const std::string tty = folder_ + "/ttyS0";
  { std::ofstream(tty.c_str()); }
  const pid_t live = fork();
  if (live == 0) {
    pause();
    _exit(0);
  }
  const pid_t gone = fork();
  if (gone == 0) {
    _exit(0);
  }
  waitpid(gone, nullptr, 0);
  std::ofstream(folder_ + "/LCK..ttyS0", std::ios::binary) << c.content(live, gone);
  CVeltrDeviceLock lock(folder_);
  const bool locked = lock.TryLockTty(tty);
  kill(live, SIGKILL);
  waitpid(live, nullptr, 0);
  EXPECT_EQ(locked, c.takenOver) << lock.Problem();
  EXPECT_EQ(lock.HeldElsewhere(), !c.takenOver);
  if (c.namesTheHolder) {
    EXPECT_EQ(lock.Holder(), live);
  } else if (!c.takenOver) {
    EXPECT_EQ(lock.Problem(), "locked by " + folder_ + "/LCK..ttyS0, which holds no process id");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Contents, TtyLockFileTest,
    ::testing::Values(
        TtyLockCase{"LiveAsText",
                    [](pid_t live, pid_t) { return "      " + std::to_string(live) + "\n"; }, false,
                    true},
        TtyLockCase{"LiveAsBareText", [](pid_t live, pid_t) { return std::to_string(live); }, false,
                    true},
        TtyLockCase{"LiveAsBinary", [](pid_t live, pid_t) { return Binary(live); }, false, true},
        TtyLockCase{"LetterBeforeTheId",
                    [](pid_t live, pid_t) { return "x" + std::to_string(live); }, false, false},
        TtyLockCase{"Empty", [](pid_t, pid_t) { return std::string(); }, false, false},
        TtyLockCase{"GoneAsText",
                    [](pid_t, pid_t gone) { return "      " + std::to_string(gone) + "\n"; }, true,
                    false},
        TtyLockCase{"GoneAsBinary", [](pid_t, pid_t gone) { return Binary(gone); }, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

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
