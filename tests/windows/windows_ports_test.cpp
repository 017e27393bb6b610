// The Windows ports and locks, run under Wine: what can be checked without a device. The ports
// with a device behind them are checked end to end (tests/wine).

#include <gtest/gtest.h>

#include <string>

#include "base/buffer.h"
#include "package/package_description.h"
#include "transport/device_lock.h"
#include "transport/hid_win.h"
#include "transport/port_rs232.h"

namespace veltr {
namespace {

// One refused open: name labels the generated test, port is what Open is given, and reason must
// appear somewhere within LastError's text.
struct RefusedPortCase {
  const char* name;
  const char* port;
  const char* reason;  // part of LastError's text
};

// Makes gtest print a case by its name alone, not as raw struct bytes.
void PrintTo(const RefusedPortCase& c, std::ostream* os) {
  *os << c.name;
}

class RefusedSerialPortTest : public ::testing::TestWithParam<RefusedPortCase> {};

// The test prefix's COM2 points where nothing is; COM7 and a Linux path are no names at all.
TEST_P(RefusedSerialPortTest, OpenRefusesAndTheSerialPortStaysClosed) {
  CVeltrPortRS232 port;
  PortSettings settings;
  settings.name = GetParam().port;
  EXPECT_EQ(port.Open(settings), ConnectResult::PortNotAvailable);
  EXPECT_FALSE(port.IsOpen());
  EXPECT_NE(port.LastError().Text().find(GetParam().reason), std::string::npos)
      << port.LastError().Text();
  // Once Open has refused, each call must answer NotOpen or an empty value without reaching a
  // device; a four-byte buffer is enough for Read to be tried.
  CVeltrBuffer answer;
  ASSERT_TRUE(answer.Resize(4));
  EXPECT_EQ(port.Read(answer).GetKind(), PortStatus::Kind::NotOpen);
  EXPECT_EQ(port.SetTimeout(100).GetKind(), PortStatus::Kind::NotOpen);
  // The getters give their empty values: baud rate 0, mode kModeUpgradeCode and kNoDeviceType.
  EXPECT_EQ(port.GetBaudRate(), 0u);
  EXPECT_EQ(port.GetMode(), kModeUpgradeCode);
  EXPECT_EQ(port.GetDeviceType(), kNoDeviceType);
}

// The lambda names each instantiation after its case, so a failure reads as, for example,
// Windows/RefusedSerialPortTest...Com7IsNoName.
INSTANTIATE_TEST_SUITE_P(Windows, RefusedSerialPortTest,
                         ::testing::Values(RefusedPortCase{"NothingBehindCom2", "COM2", "COM2"},
                                           RefusedPortCase{"Com7IsNoName", "COM7",
                                                           "is not a serial port name"},
                                           RefusedPortCase{"LinuxPathIsNoName", "/dev/ttyS0",
                                                           "is not a serial port name"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WindowsHid, WithoutDevicesTheListIsEmptyAndAnOpenSaysWhy) {
  auto hid = MakeWindowsHidBackend();
  EXPECT_TRUE(hid->Enumerate().empty());
  // Even a well-formed device path opens to -1 when nothing is attached, and the reason lands in
  // LastError.
  EXPECT_EQ(hid->Open("\\\\?\\hid#vid_0925&pid_0050#0#{4d1e55b2-f16f-11cf-88cb-001111000030}"), -1);
  EXPECT_FALSE(hid->LastError().empty());
  uint8_t report[65] = {};
  // Handle 7 was never returned by Open, so both the read and the close must fail.
  EXPECT_FALSE(hid->ReadReport(7, report, sizeof report, 10)) << "no such handle";
  EXPECT_FALSE(hid->Close(7));
}

TEST(WindowsDeviceLock, ALockRefusesASecondUntilItsHolderLetsGo) {
  CVeltrDeviceLock first;
  CVeltrDeviceLock second;
  const std::string key = CVeltrDeviceLock::SerialKey("COM3");
  ASSERT_TRUE(first.TryLock(key)) << first.Problem();
  EXPECT_FALSE(second.TryLock(key));
  EXPECT_TRUE(second.HeldElsewhere());
  EXPECT_FALSE(second.Problem().empty());
  // One port under either of its names.
  EXPECT_FALSE(second.TryLock(CVeltrDeviceLock::SerialKey("\\\\.\\com3")));
  // A refused TryLock still leaves the same object free to take another port's key.
  EXPECT_TRUE(second.TryLock(CVeltrDeviceLock::SerialKey("COM4"))) << second.Problem();
  first.Unlock();
  CVeltrDeviceLock third;
  // A fresh lock succeeding shows Unlock gave up the key.
  EXPECT_TRUE(third.TryLock(key)) << third.Problem();
}

TEST(WindowsPackage, TheDescriptionBesideTheProgramIsNamedTheWindowsWay) {
  const std::string folder = ProgramFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(DefaultPackageIniPath(), folder + "\\VeltrUpgrade.ini");
  // "D:\\pkg\\" already ends in a backslash and gets no second one; the relative "pkg" stays
  // relative.
  EXPECT_EQ(PackageDescriptionCandidates("C:\\Program Files\\Veltr", "D:\\pkg\\", "pkg"),
            (std::vector<std::string>{"C:\\Program Files\\Veltr\\VeltrUpgrade.ini",
                                      "D:\\pkg\\VeltrUpgrade.ini", "pkg\\VeltrUpgrade.ini"}));
}

}  // namespace
}  // namespace veltr
