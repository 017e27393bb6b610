// The ports of a single run hold the lock of the device they have open, and turn a device away
// that another run holds.

#include "engine/locking_port.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/scripted_port.h"

namespace veltr::cli {
namespace {

namespace fs = std::filesystem;

// One transport: how its Open names the device and how a run over many devices names it.
struct LockCase {
  const char* name;
  PortId portId;
  PortSettings settings;
  const char* device;  // what LastError names: the tty (filled in), serial number or address
  const char* label;   // what the refusal names
};

class LockingPortTest : public ::testing::TestWithParam<LockCase> {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "veltr-locks-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    tty_ = folder_ + "/ttyUSB0";
    std::ofstream(tty_.c_str()).put('\n');
    map_.Set("COM1", tty_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  std::string Key() const {
    const LockCase& c = GetParam();
    switch (c.portId) {
      case kPortUsb:
        return CVeltrDeviceLock::UsbKey(c.settings.serialNumber);
      case kPortEthernet:
        return CVeltrDeviceLock::EthernetKey(c.settings.address);
      default:
        return CVeltrDeviceLock::SerialKey(tty_);
    }
  }
  std::string Device() const { return GetParam().portId == kPortCom1 ? tty_ : GetParam().device; }

  std::string folder_;
  std::string tty_;
  CVeltrPortMap map_;
  DeviceRefusal refusal_;
};

TEST_P(LockingPortTest, DeviceHeldElsewhereIsTurnedAwayNamingItsHolder) {
  const LockCase& c = GetParam();
  CVeltrDeviceLock holder(folder_);
  ASSERT_TRUE(holder.TryLock(Key()));
  test::ScriptedPort inner("port", c.portId);
  LockingPort port(inner, map_, folder_, refusal_);

  EXPECT_EQ(port.Open(c.settings), ConnectResult::PortNotAvailable);
  const std::string by = " is in use by process " + std::to_string(getpid());
  EXPECT_EQ(port.LastError().Text(), Device() + by);
  EXPECT_EQ(refusal_.message, c.label + by);
  EXPECT_EQ(refusal_.runHolder, getpid());
  EXPECT_FALSE(inner.IsOpen());
  // A tty is never opened; USB and Ethernet know the device only once it is open.
  EXPECT_EQ(inner.Opens().size(), c.portId == kPortCom1 ? 0u : 1u);
}

TEST_P(LockingPortTest, DeviceIsHeldWhileThePortIsOpen) {
  const LockCase& c = GetParam();
  test::ScriptedPort inner("port", c.portId);
  LockingPort port(inner, map_, folder_, refusal_);
  ASSERT_EQ(port.Open(c.settings), ConnectResult::Connected);

  CVeltrDeviceLock other(folder_);
  EXPECT_FALSE(other.TryLock(Key()));
  EXPECT_TRUE(other.HeldElsewhere());
  EXPECT_TRUE(port.Close());
  EXPECT_TRUE(other.TryLock(Key()));
  EXPECT_TRUE(refusal_.message.empty());
}

// No /run/lock, nothing writable: the run goes on as if there were no lock to take.
TEST_P(LockingPortTest, UnusableLockFolderLeavesTheOpenAsItWas) {
  const LockCase& c = GetParam();
  test::ScriptedPort inner("port", c.portId);
  LockingPort port(inner, map_, folder_ + "/missing", refusal_);
  EXPECT_EQ(port.Open(c.settings), ConnectResult::Connected);
  EXPECT_TRUE(inner.IsOpen());
  EXPECT_TRUE(port.LastError().Text().empty());
  EXPECT_TRUE(refusal_.message.empty());
}

PortSettings Settings(const char* name, const char* serialNumber, const char* address) {
  PortSettings settings;
  settings.name = name;
  settings.serialNumber = serialNumber;
  settings.address = address;
  return settings;
}

INSTANTIATE_TEST_SUITE_P(
    Transports, LockingPortTest,
    ::testing::Values(LockCase{"Serial", kPortCom1, Settings("COM1", "", ""), "", "COM1"},
                      LockCase{"Usb", kPortUsb, Settings("USB", "A07-0625", ""), "A07-0625",
                               "A07-0625 USB"},
                      LockCase{"Ethernet", kPortEthernet, Settings("Ethernet", "", "10.77.1.12"),
                               "10.77.1.12", "10.77.1.12"}),
    [](const auto& info) { return std::string(info.param.name); });

// A terminal program's LCK.. file on the tty turns the run away before the tty is opened, and the
// refusal says it is no run of this suite.
TEST(LockingPortTtyTest, TtyAProgramHoldsIsTurnedAwayAsNoRun) {
  std::string pattern = (fs::temp_directory_path() / "veltr-locks-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const std::string tty = pattern + "/ttyUSB0";
  std::ofstream(tty.c_str()).put('\n');
  CVeltrPortMap map;
  map.Set("COM1", tty);
  const pid_t parent = getppid();  // a process that outlives the test, standing for the program
  char text[32];
  std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(parent));
  std::ofstream(pattern + "/LCK..ttyUSB0") << text;
  DeviceRefusal refusal;
  test::ScriptedPort inner("port", kPortCom1);
  LockingPort port(inner, map, pattern, refusal);

  EXPECT_EQ(port.Open(Settings("COM1", "", "")), ConnectResult::PortNotAvailable);
  EXPECT_EQ(refusal.message.rfind("COM1 is in use by another program", 0), 0u) << refusal.message;
  EXPECT_NE(refusal.message.find("(process " + std::to_string(parent) + ")"), std::string::npos)
      << refusal.message;
  EXPECT_EQ(refusal.runHolder, 0);
  EXPECT_TRUE(inner.Opens().empty());
  fs::remove_all(pattern);
}

// A listing names no device: it is open to every run, whatever devices others hold.
TEST(LockingPortListingTest, ListingTakesNoLock) {
  std::string pattern = (fs::temp_directory_path() / "veltr-locks-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  CVeltrPortMap map;
  DeviceRefusal refusal;
  test::ScriptedPort inner("USB", kPortUsb);
  inner.SetOpenResult(ConnectResult::SelectionRequired);
  LockingPort port(inner, map, pattern, refusal);
  EXPECT_EQ(port.Open(Settings("USB", "", "")), ConnectResult::SelectionRequired);
  EXPECT_TRUE(fs::is_empty(pattern));
  fs::remove_all(pattern);
}

}  // namespace
}  // namespace veltr::cli
