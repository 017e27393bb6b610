// Single runs and the device lock, over pseudo-terminals: a device another veltr works on is
// refused, naming that process; without a usable lock folder a run is the run it always was.

#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/device_folder.h"
#include "e2e/process.h"

namespace veltr::e2e {
namespace {

namespace fs = std::filesystem;

class DeviceLockE2eTest : public DeviceFolderTest {
 protected:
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
