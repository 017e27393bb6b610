// The wire of each job over the serial line, as the simulated device heard it: the kinds of
// request in order, against the order the device protocol gives. A change to what goes on the
// wire fails a row of this table by name.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/device_folder.h"
#include "e2e/process.h"
#include "e2e/request_order.h"
#include "support/image_bytes.h"

namespace veltr::e2e {
namespace {

const std::string kBin = VELTR_BIN_DIR;

struct OrderCase {
  const char* name;
  std::vector<std::string> device;  // the simulator's options beside --type and --hw
  std::vector<std::string> command;
  std::string requests;  // what the device hears, in order
};

void PrintTo(const OrderCase& c, std::ostream* os) {
  *os << c.name;
}

// A BIOS image the PXR boards take: 14848 bytes of the byte sum their loader checks.
std::vector<uint8_t> PxrBios() {
  std::vector<uint8_t> bios(14848, 144);
  for (size_t i = 0; i < 10986; ++i) {
    bios[i] = 145;
  }
  return bios;
}

class SerialRequestOrderTest : public DeviceFolderTest,
                               public ::testing::WithParamInterface<OrderCase> {};

// A KL1A (19200 baud) whose firmware listens at 57600: the search's program-mode exits at 19200
// do not reach it, the warm boot does, with the entry right behind its carriage return. A device
// in program mode answers the exit instead. A device switched off hears nothing until it powers
// up in its loader.
TEST_P(SerialRequestOrderTest, EachJobSendsTheRequestsOfTheProtocolInOrder) {
  const OrderCase& c = GetParam();
  WritePackageFile("pk1a1211.sop", test::ImageBytes(31146, 3));
  WritePackageFile("uk1a1211.bin", test::ImageBytes(3000, 4));
  WritePackageFile("upxr1213.bin", test::ImageBytes(3000, 5));
  WritePackageFile("ubpxr1213.bin", PxrBios());
  WritePackageFile("Build.txt", std::string("Build 26"));
  WritePackageFile("VeltrUpgrade.ini",
                   std::string("[KL1A]\nVersion=211\n[PXR(-TP)]\nVersion=213\n"));
  const std::string log = PackageDir() + "/../requests.log";
  std::vector<std::string> device = c.device;
  device.insert(device.end(), {"--request-log", log});
  const std::string tty = StartDevice(device);
  std::vector<std::string> args = c.command;
  args.insert(args.end(), {"--yes", "--no-history", "--no-autoselect", "--port", "COM1", "--serial",
                           "COM1=" + tty, "--package", PackageDir(), "--ini", IniPath()});
  const RunResult r = RunProgram(kBin + "/veltr", args, 180);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  StopDevices();
  EXPECT_EQ(Joined(RequestKinds(log)), c.requests);
}

const std::vector<std::string> kKl1a = {"--type", "KL1A", "--hw", "101"};
std::vector<std::string> Kl1a(std::vector<std::string> more) {
  more.insert(more.begin(), kKl1a.begin(), kKl1a.end());
  return more;
}

INSTANTIATE_TEST_SUITE_P(
    E2e, SerialRequestOrderTest,
    ::testing::Values(
        OrderCase{"Info", kKl1a, {"info"}, "warm boot, entry, eeprom read, exit"},
        OrderCase{
            "UpgradeBothImages",
            kKl1a,
            {"upgrade"},
            "warm boot, entry, eeprom read, logic page*, processor page*, eeprom write, exit"},
        OrderCase{"UpgradeLogicOnly",
                  kKl1a,
                  {"upgrade", "--no-processor"},
                  "warm boot, entry, eeprom read, logic page*, eeprom write, exit"},
        OrderCase{"UpgradeProcessorOnly",
                  kKl1a,
                  {"upgrade", "--no-logic"},
                  "warm boot, entry, eeprom read, processor page*, eeprom write, exit"},
        OrderCase{"UpgradeBios",
                  {"--type", "PXR(-TP)", "--hw", "101", "--uploader", "110"},
                  {"upgrade", "--bios", "--device-type", "PXR(-TP)"},
                  "warm boot, entry, eeprom read, processor page*, eeprom write, exit"},
        OrderCase{"UpgradeOfADeviceInProgramMode",
                  Kl1a({"--start", "program"}),
                  {"upgrade"},
                  "exit, entry, eeprom read, logic page*, processor page*, eeprom write, exit"},
        OrderCase{"EraseSettings",
                  kKl1a,
                  {"erase-settings"},
                  "warm boot, entry, eeprom read, eeprom erase, exit"},
        OrderCase{"UserTexts",
                  kKl1a,
                  {"user-text", "Stage left", "Rack 2"},
                  "warm boot, entry, eeprom read, eeprom write, exit"},
        OrderCase{"LeaveUpgradeMode",
                  Kl1a({"--start", "program"}),
                  {"boot"},
                  "exit, entry, eeprom read, exit"},
        OrderCase{"ColdBoot",
                  Kl1a({"--start", "dead", "--power-up-after", "2500"}),
                  {"info", "--cold-boot"},
                  "entry, eeprom read, exit"}),
    ::testing::PrintToStringParamName());

}  // namespace
}  // namespace veltr::e2e
