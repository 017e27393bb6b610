// Single runs and the device lock, over pseudo-terminals: a device another veltr works on is
// refused, naming that process; without a usable lock folder a run is the run it always was.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/device_folder.h"
#include "e2e/process.h"

namespace veltr::e2e {
namespace {

namespace fs = std::filesystem;

// An environment variable set for the programs of one test, as it was again afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* before = std::getenv(name)) {
      before_ = before;
    }
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (before_) {
      setenv(name_, before_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> before_;
};

std::string Contents(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A process id as the serial programs write it into a LCK.. file.
std::string TtyLockText(pid_t pid) {
  char text[32];
  std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
  return text;
}

class DeviceLockE2eTest : public DeviceFolderTest {
 protected:
  // A lock folder of this test's, every user's to write in, as /run/lock is.
  std::string SharedLockFolder() {
    const std::string locks = Missing("locks");
    fs::create_directories(locks);
    chmod(locks.c_str(), 01777);
    return locks;
  }
  // The serial programs' lock file of the tty in folder.
  static std::string TtyLockOf(const std::string& folder, const std::string& tty) {
    return folder + "/LCK.." + fs::canonical(tty).filename().string();
  }
  // The arguments DeviceFolderTest::Veltr gives a run on com1.
  std::vector<std::string> Arguments(std::vector<std::string> args, const std::string& com1) {
    const std::vector<std::string> com = {com1, Missing("tty2"), Missing("tty3"), Missing("tty4")};
    for (size_t i = 0; i < com.size(); ++i) {
      args.insert(args.end(), {"--serial", "COM" + std::to_string(i + 1) + "=" + com[i]});
    }
    args.insert(args.end(), {"--package", PackageDir(), "--ini", IniPath()});
    WritePackageFile("VeltrUpgrade.ini", std::string("[KL1A]\nVersion=211\n"));
    return args;
  }
  std::string StartKl1a(std::vector<std::string> extra = {}) {
    extra.insert(extra.end(), {"--type", "KL1A", "--serial", "B-07-1234"});
    return StartDevice(extra);
  }
  // What a run turned away from the device held by process pid says, and that it offers no
  // cold boot for a device that is alive.
  void ExpectRefused(const RunResult& r, const std::string& tty, pid_t pid) {
    const std::string by = " is in use by process " + std::to_string(pid);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_TRUE(HasLine(r.out, "COM1" + by)) << r.out;
    EXPECT_TRUE(HasLine(r.err, "veltr: COM1: " + tty + by)) << r.err;
    EXPECT_EQ(r.out.find("To initiate cold boot"), std::string::npos) << r.out;
  }
};

TEST_F(DeviceLockE2eTest, RunsAfterASingleRunOnATtyAreRefusedNamingIt) {
  const std::string tty = StartKl1a();
  BackgroundProgram first;
  ASSERT_TRUE(
      first.Start(kBinDir + "/veltr", Arguments({"erase-settings"}, tty), Missing("first.out")));
  // The first run has the device and waits for its question to be answered.
  ASSERT_TRUE(first.WaitForOutput("Ok to erase all EEProm Settings", 60)) << first.Output();

  const auto second = Veltr({"info", "--no-autoselect"}, tty);
  ExpectRefused(second, tty, first.Pid());
  EXPECT_TRUE(
      HasLine(second.out, "   Searching COM1 ... Port not available or used by other program"))
      << second.out;
  // A run over all devices is turned away from it the same way.
  const auto all = Veltr({"info", "--all"}, tty);
  EXPECT_EQ(all.exitCode, 12) << all.out << all.err;
  EXPECT_TRUE(HasLine(all.out, "[COM1] COM1 is in use by process " + std::to_string(first.Pid())))
      << all.out;

  EXPECT_EQ(first.Wait(SIGTERM), 128 + SIGTERM) << first.Output();
  const auto third = Veltr({"info", "--no-autoselect"}, tty);
  EXPECT_EQ(third.exitCode, 0) << third.out << third.err;
}

TEST_F(DeviceLockE2eTest, SingleRunWhileARunOverAllDevicesHoldsTheDevice) {
  WritePackageFile("pk1a1211.sop", ImageBytes(31146, 21));
  WritePackageFile("uk1a1211.bin", ImageBytes(3000, 22));
  // Slow pages keep the device busy while the single run tries it.
  const std::string tty = StartKl1a({"--page-time", "25"});
  BackgroundProgram fleet;
  ASSERT_TRUE(fleet.Start(kBinDir + "/veltr", Arguments({"upgrade", "--all", "--yes"}, tty),
                          Missing("fleet.out")));
  ASSERT_TRUE(fleet.WaitForOutput("block of", 60)) << fleet.Output();

  ExpectRefused(Veltr({"info", "--no-autoselect"}, tty), tty, fleet.Pid());
  // Autoselect tries the next ports; the one held is still what the run ends with.
  ExpectRefused(Veltr({"info"}, tty), tty, fleet.Pid());

  EXPECT_EQ(fleet.Wait(), 0) << fleet.Output();
  EXPECT_TRUE(HasLine(fleet.Output(), "[B-07-1234 COM1] Firmware upgrade succeeded."))
      << fleet.Output();
}

// A run under umask 077 and a second run of another user on the same device: the second sees the
// first's lock, and a lock file it cannot read turns it away as well, naming the file to remove.
TEST_F(DeviceLockE2eTest, ASecondUsersRunIsTurnedAwayByTheLockOfARunUnderAStrictUmask) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to run veltr as another user";
  }
  const std::string locks = SharedLockFolder();
  const ScopedEnv lockFolder("VELTR_LOCK_DIR", locks);
  ASSERT_EQ(chmod(folder_.c_str(), 0755), 0);
  const std::string tty = StartKl1a();
  ASSERT_EQ(chmod(fs::canonical(tty).c_str(), 0666), 0);

  BackgroundProgram first;
  const std::vector<std::string> erase = Arguments({"erase-settings"}, tty);
  const mode_t before = umask(077);
  const bool started = first.Start(kBinDir + "/veltr", erase, Missing("first.out"));
  umask(before);
  ASSERT_TRUE(started);
  ASSERT_TRUE(first.WaitForOutput("Ok to erase all EEProm Settings", 60)) << first.Output();
  // The serial programs' lock names the run too.
  const std::string lck = TtyLockOf(locks, tty);
  EXPECT_EQ(Contents(lck), TtyLockText(first.Pid()));

  launcher_ = [](const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> command = {"/usr/bin/setpriv", "--reuid=1000", "--regid=1000",
                                        "--clear-groups",   "--",           program};
    command.insert(command.end(), args.begin(), args.end());
    return command;
  };
  const std::vector<std::string> info = {"info", "--no-autoselect", "--no-history"};
  ExpectRefused(Veltr(info, tty), tty, first.Pid());

  // A lock file left unreadable to other users stands for its holder, alive or gone.
  std::string lockFile;
  for (const auto& entry : fs::directory_iterator(locks)) {
    if (entry.path().filename().string().rfind("veltr-tty", 0) == 0) {
      lockFile = entry.path().string();
    }
  }
  ASSERT_FALSE(lockFile.empty());
  ASSERT_EQ(chmod(lockFile.c_str(), 0600), 0);
  const std::string unreadable =
      "COM1 is locked by a lock file of user 0 that this user cannot read";
  for (bool holderAlive : {true, false}) {
    if (!holderAlive) {
      EXPECT_EQ(first.Wait(SIGTERM), 128 + SIGTERM) << first.Output();
      EXPECT_FALSE(fs::exists(lck)) << "the run left its LCK.. file";
    }
    const auto r = Veltr(info, tty);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_TRUE(HasLine(r.out, unreadable)) << r.out;
    EXPECT_NE(r.err.find("if its holder is gone, remove " + lockFile), std::string::npos) << r.err;
    // A run over all devices leaves it alone in the same words.
    const auto all = Veltr({"info", "--all", "--no-history"}, tty);
    EXPECT_EQ(all.exitCode, 12) << all.out << all.err;
    EXPECT_TRUE(HasLine(all.out, "[COM1] " + unreadable)) << all.out;
  }
}

// A terminal program's LCK.. file on the tty: the run is turned away naming the program, and goes
// on once the program has ended, its file left behind.
TEST_F(DeviceLockE2eTest, TtyLockFileOfALiveProgramTurnsTheRunAway) {
  const std::string locks = SharedLockFolder();
  const ScopedEnv lockFolder("VELTR_LOCK_DIR", locks);
  const std::string tty = StartKl1a();
  BackgroundProgram program;
  ASSERT_TRUE(program.Start("/bin/sleep", {"300"}, Missing("sleep.out")));
  const std::string lck = TtyLockOf(locks, tty);
  std::ofstream(lck) << TtyLockText(program.Pid());

  const auto refused = Veltr({"info", "--no-autoselect"}, tty);
  EXPECT_EQ(refused.exitCode, 1) << refused.out << refused.err;
  EXPECT_TRUE(HasLine(refused.out, "COM1 is in use by another program: sleep (process " +
                                       std::to_string(program.Pid()) + ")"))
      << refused.out;
  EXPECT_EQ(refused.out.find("To initiate cold boot"), std::string::npos) << refused.out;

  program.Wait(SIGTERM);
  const auto after = Veltr({"info", "--no-autoselect"}, tty);
  EXPECT_EQ(after.exitCode, 0) << after.out << after.err;
  EXPECT_FALSE(fs::exists(lck));
}

// A lock folder that cannot be used: a run over all devices goes on as a single run does.
TEST_F(DeviceLockE2eTest, MissingLockFolderLeavesSingleAndAllRunsUnlocked) {
  const ScopedEnv lockFolder("VELTR_LOCK_DIR", Missing("no-such-folder"));
  const std::string tty = StartKl1a();
  for (const auto& args : std::vector<std::vector<std::string>>{{"info"}, {"info", "--all"}}) {
    const auto r = Veltr(args, tty);
    EXPECT_EQ(r.exitCode, 0) << args.back() << "\n" << r.out << r.err;
    EXPECT_EQ(r.out.find("lock file"), std::string::npos) << r.out;
  }
}

// No /run/lock to write, no runtime folder, a read-only temporary folder: the run takes no lock
// and says nothing of it.
TEST_F(DeviceLockE2eTest, UnusableLockFolderChangesNothing) {
  const auto probe =
      RunProgram("/usr/bin/unshare", {"--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                                      "mount -t tmpfs -o ro tmpfs /run/lock"});
  if (probe.exitCode != 0) {
    GTEST_SKIP() << "no mount namespace of its own to mount in: " << probe.err;
  }
  const std::string tty = StartKl1a();
  const auto plain = Veltr({"info"}, tty);
  ASSERT_EQ(plain.exitCode, 0) << plain.out << plain.err;

  const std::string readOnly = Missing("read-only");
  fs::create_directories(readOnly);
  launcher_ = [readOnly](const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> command = {
        "/usr/bin/unshare",
        "--mount",
        "--propagation",
        "private",
        "--",
        "/bin/sh",
        "-c",
        "mount -t tmpfs -o ro tmpfs /run/lock && mount -t tmpfs -o ro tmpfs \"$0\" && "
        "unset VELTR_LOCK_DIR XDG_RUNTIME_DIR && TMPDIR=\"$0\" exec \"$@\"",
        readOnly,
        program};
    command.insert(command.end(), args.begin(), args.end());
    return command;
  };
  const auto unlocked = Veltr({"info"}, tty);
  EXPECT_EQ(unlocked.exitCode, 0) << unlocked.out << unlocked.err;
  EXPECT_EQ(unlocked.out, plain.out);
  EXPECT_EQ(unlocked.err, plain.err);
}

}  // namespace
}  // namespace veltr::e2e
