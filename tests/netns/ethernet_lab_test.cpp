// veltr and veltr-devsim over a veth pair between two network namespaces of the test's own:
// discovery by broadcast, connecting by address and by host name, the upgrade code, and uploads
// over UDP. Skipped, never run elsewhere, when the namespaces cannot be made.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devsim/device_state.h"
#include "e2e/process.h"
#include "e2e/request_order.h"
#include "netns/lab_test.h"
#include "netns/netns_lab.h"
#include "support/image_bytes.h"

namespace veltr::netns {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using e2e::RunResult;
const std::string kBin = VELTR_BIN_DIR;

using veltr::test::ImageBytes;

// The line with its runs of blanks made single, so a row reads as its columns.
std::string Squeezed(const std::string& line) {
  std::istringstream words(line);
  std::string word;
  std::string out;
  while (words >> word) {
    out += (out.empty() ? "" : " ") + word;
  }
  return out;
}

std::vector<std::string> SqueezedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    lines.push_back(Squeezed(line));
  }
  return lines;
}

bool HasLine(const std::string& text, const std::string& line) {
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) {
    if (l == line) {
      return true;
    }
  }
  return false;
}

// The rows of a device listing, columns single-spaced, in the order printed.
std::vector<std::string> Rows(const std::string& out) {
  std::vector<std::string> rows;
  for (const auto& line : SqueezedLines(out)) {
    if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) {
      rows.push_back(line);
    }
  }
  return rows;
}

struct Device {
  std::string cidr;  // address/prefix on the device side's veth
  std::vector<std::string> options;
};

class EthernetLabTest : public LabTest {
 protected:
  // A simulated device at the address; with a state folder of its own when state is named.
  void StartDevice(const Device& device, const std::string& state = "") {
    std::vector<std::string> args = {"--udp", device.cidr.substr(0, device.cidr.find('/'))};
    args.insert(args.end(), device.options.begin(), device.options.end());
    if (!state.empty()) {
      args.push_back("--state");
      args.push_back((folder_ / state).string());
    }
    StartSimulator(device.cidr, args);
  }

  // The lab's small hostile device at the address: discovery answers claiming a new address
  // each time, every `every` ms (0: once), serial numbers starting with the byte letter.
  void StartUdpDevice(const std::string& cidr, int every, int letter = 'A') {
    ASSERT_TRUE(lab_.AddDeviceAddress(cidr));
    auto device = std::make_unique<e2e::SimulatorProcess>();
    ASSERT_TRUE(lab_.StartOnDevices(*device, VELTR_UDP_DEVICE,
                                    {"--address", cidr.substr(0, cidr.find('/')), "--every",
                                     std::to_string(every), "--letter", std::to_string(letter)}));
    sims_.push_back(std::move(device));
  }

  RunResult Veltr(std::vector<std::string> args, const e2e::SignalPlan* plan = nullptr) {
    if (args[0] != "discover") {
      args.push_back("--package");
      args.push_back((folder_ / "package").string());
      args.push_back("--ini");
      args.push_back((folder_ / "package" / "VeltrUpgrade.ini").string());
      if (!fs::exists(folder_ / "package" / "VeltrUpgrade.ini")) {
        WritePackageFile("VeltrUpgrade.ini", std::string("[PXR-FX]\nVersion=213\n"));
      }
    }
    if (plan == nullptr) {
      return lab_.RunOnHost(kBin + "/veltr", args);
    }
    const auto command = lab_.HostCommand(kBin + "/veltr", args);
    return e2e::RunProgram(command.front(), {command.begin() + 1, command.end()}, 120, plan);
  }
};

// A lab removes only the namespaces it made: a running scripts/fleet-demo.sh's (named
// veltr-lab-demo-PID-h) and one an earlier run left behind stay as they are.
TEST(NetnsLabTest, RemovesOnlyTheNamespacesItMade) {
  const std::string ip = IpTool();
  if (geteuid() != 0 || ip.empty()) {
    GTEST_SKIP() << "the network lab needs root and the ip tool";
  }
  const std::vector<std::string> others = {"veltr-lab-demo-" + std::to_string(getpid()) + "-h",
                                           "veltr-lab-999999999-0-d"};
  for (const auto& name : others) {
    ASSERT_EQ(e2e::RunProgram(ip, {"netns", "add", name}).exitCode, 0) << name;
  }
  {
    NetnsLab lab;
    std::string why;
    EXPECT_TRUE(lab.Make(&why)) << why;
  }
  for (const auto& name : others) {
    EXPECT_TRUE(fs::exists("/run/netns/" + name)) << name << " was removed";
    e2e::RunProgram(ip, {"netns", "del", name});
  }
}

TEST_F(EthernetLabTest, DiscoveryWithoutDevicesExitsNineAfterTheReceiveWindow) {
  const auto r = Veltr({"discover", "--port", "Ethernet"});
  EXPECT_EQ(r.exitCode, 9) << r.out << r.err;
  EXPECT_TRUE(HasLine(r.out, "No device found on Ethernet.")) << r.out;
  EXPECT_GE(r.seconds, 0.45);
  EXPECT_LT(r.seconds, 20.0);
}

struct DiscoveryCase {
  const char* name;
  std::vector<Device> devices;  // started in this order
  std::vector<std::string> rows;
};

void PrintTo(const DiscoveryCase& c, std::ostream* os) {
  *os << c.name;
}

class DiscoveryTest : public EthernetLabTest,
                      public ::testing::WithParamInterface<DiscoveryCase> {};

TEST_P(DiscoveryTest, ListsEveryDeviceInTheOrderItsAnswerArrived) {
  for (const auto& device : GetParam().devices) {
    StartDevice(device);
  }
  const auto r = Veltr({"discover", "--port", "Ethernet"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(Rows(r.out), GetParam().rows) << r.out;
  EXPECT_TRUE(HasLine(Squeezed(SqueezedLines(r.out).front()),
                      "# Type Serial number IP address Mode Status"))
      << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Lab, DiscoveryTest,
    ::testing::Values(
        DiscoveryCase{"OneDevice",
                      {{"10.77.1.2/24", {"--type", "PXR-FX", "--serial", "B-07-1234"}}},
                      {"1 PXR-FX B07-1234 10.77.1.2 Veltrano Ok"}},
        DiscoveryCase{"TwoDevicesLaterAnswerListedSecond",
                      {{"10.77.1.2/24",
                        {"--type", "PXR-FX", "--serial", "A-01-0200", "--discovery-delay", "250",
                         "--discovery-length", "19"}},
                       {"10.77.1.3/24",
                        {"--type", "PL1-TP", "--serial", "C-12-9999", "--console-mode", "4"}}},
                      {"1 PL1-TP C12-9999 10.77.1.3 Quillon/Brask Ok",
                       "2 PXR-FX A01-0200 10.77.1.2 Veltrano Ok"}},
        DiscoveryCase{"OutsideTheSubnetNotReachable",
                      {{"10.77.2.5/24", {"--type", "PXR-FX", "--serial", "D-03-0042"}}},
                      {"1 PXR-FX D03-0042 10.77.2.5 Veltrano Not reachable"}},
        DiscoveryCase{"OlderAnswerLayoutAndShortForms",
                      {{"10.77.1.4/24",
                        {"--type", "PL1-TP", "--serial", "E-05-0005", "--discovery-length", "19",
                         "--short-forms-only", "--start", "loader"}}},
                      {"1 PL1-TP E05-0005 10.77.1.4 Upgrade Ok"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EthernetLabTest, WithoutAddressTheListEndsTheRunWithTen) {
  StartDevice({"10.77.1.2/24", {"--type", "PXR-FX"}});
  const auto r = Veltr({"info", "--port", "Ethernet"});
  EXPECT_EQ(r.exitCode, 10) << r.out << r.err;
  EXPECT_TRUE(HasLine(r.out, "   Searching Ethernet ... Device selection required")) << r.out;
  EXPECT_EQ(Rows(r.out).size(), 1u) << r.out;
}

// The first device to answer lies outside the subnet: --first passes it over for the first Ok.
TEST_F(EthernetLabTest, FirstTakesTheFirstReachableDevice) {
  StartDevice({"10.77.2.5/24", {"--type", "PXR-FX", "--serial", "A-01-0001"}});
  StartDevice(
      {"10.77.1.3/24", {"--type", "PL1-TP", "--serial", "A-01-0002", "--discovery-delay", "150"}});
  WritePackageFile("upl1etu1101.bin", ImageBytes(512, 4));
  const auto r = Veltr({"info", "--port", "Ethernet", "--first", "--device-type", "PL1-TP"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("A01-0002 at 10.77.1.3"), std::string::npos) << r.out;
}

TEST_F(EthernetLabTest, AddressWhereNothingAnswersTriesBothFormsThenGivesUp) {
  const auto r = Veltr({"info", "--port", "Ethernet", "--address", "10.77.1.9"});
  EXPECT_NE(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(HasLine(r.out, "   Searching Ethernet ... Broken connection")) << r.out;
  // Three addressed and three short identify requests, each waiting 500 ms.
  EXPECT_GE(r.seconds, 2.8) << r.out;
  EXPECT_LT(r.seconds, 30.0) << r.out;
}

struct ConnectCase {
  const char* name;
  std::vector<std::string> deviceOptions;
  std::string address;  // as given to --address
};

void PrintTo(const ConnectCase& c, std::ostream* os) {
  *os << c.name;
}

class ConnectTest : public EthernetLabTest, public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(ConnectTest, ConnectsAndReadsTheDevice) {
  ASSERT_TRUE(lab_.AddHostName("10.77.1.2", "veltr-bench-7"));
  auto options = GetParam().deviceOptions;
  options.insert(options.end(), {"--type", "PXR-FX", "--uploader", "108"});
  StartDevice({"10.77.1.2/24", options});
  WritePackageFile("upxxetu1101.bin", ImageBytes(1024, 9));
  const auto r = Veltr(
      {"info", "--port", "Ethernet", "--address", GetParam().address, "--device-type", "PXR-FX"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("   Searching Ethernet ..."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Connection established"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Lab, ConnectTest,
                         ::testing::Values(ConnectCase{"DottedAddress", {}, "10.77.1.2"},
                                           ConnectCase{
                                               "HostNameFromTheLabsHostsFile", {}, "veltr-bench-7"},
                                           ConnectCase{"OlderDeviceAnsweringOnlyShortForms",
                                                       {"--short-forms-only"},
                                                       "10.77.1.2"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct UpgradeCase {
  const char* name;
  const char* type;
  const char* section;
  const char* sop;
  size_t logicLength;
  const char* bin;
  const char* upgradeCode;
};

void PrintTo(const UpgradeCase& c, std::ostream* os) {
  *os << c.name;
}

class UpgradeTest : public EthernetLabTest, public ::testing::WithParamInterface<UpgradeCase> {};

TEST_P(UpgradeTest, FromConsoleModeLoadsTheUpgradeCodeThenTheFlashHoldsTheImages) {
  const auto& c = GetParam();
  const Bytes logic = ImageBytes(c.logicLength, 1);
  const Bytes processor = ImageBytes(20000, 2);
  WritePackageFile(c.sop, logic);
  WritePackageFile(c.bin, processor);
  WritePackageFile(c.upgradeCode, ImageBytes(1024, 3));
  WritePackageFile("Build.txt", std::string("Build 26-12-10-E"));
  WritePackageFile("VeltrUpgrade.ini", std::string("[") + c.section + "]\nVersion=213\n");
  StartDevice({"10.77.1.2/24", {"--type", c.type, "--uploader", "108"}}, "device");
  const auto r = Veltr({"upgrade", "--yes", "--port", "Ethernet", "--address", "10.77.1.2",
                        "--device-type", c.type});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(" Uploading upgrade code ..."), std::string::npos) << r.out;
  EXPECT_TRUE(HasLine(r.out, "Firmware upgrade succeeded.")) << r.out;

  const auto memory = Memory("device");
  EXPECT_EQ(memory.LogicBytes(logic.size()), logic);
  EXPECT_EQ(memory.ProcessorBytes(processor.size()), processor);
  size_t codeParts = 0;
  for (const auto& entry : memory.writeLog) {
    codeParts += entry.kind == devsim::WriteKind::kUpgradeCodePage ? 1 : 0;
  }
  EXPECT_GT(codeParts, 0u) << "the upgrade code went to the device";
}

INSTANTIATE_TEST_SUITE_P(Lab, UpgradeTest,
                         ::testing::Values(UpgradeCase{"PxrFx", "PXR-FX", "PXR-FX", "ppxx1213.sop",
                                                       773864, "upxx1213.bin", "upxxetu1101.bin"},
                                           UpgradeCase{"Pl1Tp", "PL1-TP", "PL1-TP", "ppl11213.sop",
                                                       235820, "upl11213.bin", "upl1etu1101.bin"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The wire of each job over Ethernet, as the device heard it, against the order the device
// protocol gives: the connecting Open's addressed identify and mode requests (after a discovery
// when no address is named), the upgrade code and the jump for a device that runs its console
// firmware, one program-mode entry and one information block read, then the job's own requests;
// the device leaves program mode at the end. --verify asks again, with the connecting Open's
// requests alone, once the device left upgrade mode.
struct EthernetOrderCase {
  const char* name;
  std::vector<std::string> device;  // beside the address and type
  std::vector<std::string> command;
  std::string requests;
};

void PrintTo(const EthernetOrderCase& c, std::ostream* os) {
  *os << c.name;
}

class EthernetRequestOrderTest : public EthernetLabTest,
                                 public ::testing::WithParamInterface<EthernetOrderCase> {};

TEST_P(EthernetRequestOrderTest, EachJobSendsTheRequestsOfTheProtocolInOrder) {
  const EthernetOrderCase& c = GetParam();
  WritePackageFile("ppl11213.sop", ImageBytes(235820, 1));
  WritePackageFile("upl11213.bin", ImageBytes(20000, 2));
  WritePackageFile("upl1etu1101.bin", ImageBytes(1024, 3));
  WritePackageFile("VeltrUpgrade.ini", std::string("[PL1-TP]\nVersion=213\n"));
  const std::string log = (folder_ / "requests.log").string();
  std::vector<std::string> device = {"--type", "PL1-TP", "--uploader", "108", "--request-log", log};
  device.insert(device.end(), c.device.begin(), c.device.end());
  StartDevice({"10.77.1.2/24", device}, "device");
  std::vector<std::string> args = c.command;
  args.insert(args.end(),
              {"--yes", "--no-history", "--port", "Ethernet", "--device-type", "PL1-TP"});
  const auto r = Veltr(args);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  StopDevices();
  EXPECT_EQ(e2e::Joined(e2e::RequestKinds(log)), c.requests);
}

const char kEthernetUpgrade[] =
    "identify, mode, upgrade-code page*, jump, entry, eeprom read, logic page*, processor page*, "
    "eeprom write, exit";

INSTANTIATE_TEST_SUITE_P(
    Lab, EthernetRequestOrderTest,
    ::testing::Values(
        EthernetOrderCase{"Info",
                          {},
                          {"info", "--address", "10.77.1.2"},
                          "identify, mode, upgrade-code page*, jump, entry, eeprom read, exit"},
        EthernetOrderCase{"InfoFoundByDiscovery",
                          {"--start", "loader"},
                          {"info", "--first"},
                          "discovery, identify, mode, entry, eeprom read, exit"},
        EthernetOrderCase{
            "UpgradeBothImages", {}, {"upgrade", "--address", "10.77.1.2"}, kEthernetUpgrade},
        EthernetOrderCase{"UpgradeLogicOnly",
                          {"--start", "loader"},
                          {"upgrade", "--no-processor", "--address", "10.77.1.2"},
                          "identify, mode, entry, eeprom read, logic page*, eeprom write, exit"},
        EthernetOrderCase{
            "UpgradeProcessorOnly",
            {"--start", "loader"},
            {"upgrade", "--no-logic", "--address", "10.77.1.2"},
            "identify, mode, entry, eeprom read, processor page*, eeprom write, exit"},
        EthernetOrderCase{"UpgradeAndComeBack",
                          {},
                          {"upgrade", "--verify", "--address", "10.77.1.2"},
                          std::string(kEthernetUpgrade) + ", identify, mode"},
        EthernetOrderCase{"EraseSettings",
                          {"--start", "loader"},
                          {"erase-settings", "--address", "10.77.1.2"},
                          "identify, mode, entry, eeprom read, eeprom erase, exit"},
        EthernetOrderCase{"UserTexts",
                          {"--start", "loader"},
                          {"user-text", "Stage left", "Rack 2", "--address", "10.77.1.2"},
                          "identify, mode, entry, eeprom read, eeprom write, exit"},
        EthernetOrderCase{"LeaveUpgradeMode",
                          {"--start", "loader"},
                          {"boot", "--address", "10.77.1.2"},
                          "identify, mode, entry, eeprom read, exit"}),
    ::testing::PrintToStringParamName());

// The package lacks the upgrade code of the device that answers: the run ends as the fleet does,
// with the firmware failure, its code and the file named once, and offers no cold boot.
TEST_F(EthernetLabTest, MissingUpgradeCodeEndsTheUpgradeWithoutAColdBoot) {
  WritePackageFile("pv2r1213.sop", ImageBytes(235820, 1));
  WritePackageFile("uv2r1213.bin", ImageBytes(20000, 2));
  WritePackageFile("VeltrUpgrade.ini", std::string("[VR2-TP]\nVersion=213\n"));
  StartDevice({"10.77.1.2/24", {"--type", "VR2-TP"}}, "device");
  // A cold boot, were one offered, would find no serial port of the machine's.
  const auto r =
      Veltr({"upgrade", "--yes", "--port", "Ethernet", "--address", "10.77.1.2", "--device-type",
             "VR2-TP", "--serial", "COM1=" + (folder_ / "no-tty").string()});
  EXPECT_EQ(r.exitCode, 5) << r.out << r.err;
  EXPECT_TRUE(HasLine(r.out, "Firmware upgrade failed: failed load file.")) << r.out;
  const std::string all = r.out + r.err;
  const size_t named = all.find("uv2retu1101.bin: no such file");
  EXPECT_NE(named, std::string::npos) << all;
  EXPECT_EQ(all.find("uv2retu1101.bin", named + 1), std::string::npos) << "named once: " << all;
  EXPECT_EQ(all.find("Failed to find device"), std::string::npos) << all;
  EXPECT_EQ(all.find("Cold boot"), std::string::npos) << all;
  EXPECT_TRUE(Memory("device").writeLog.empty());
}

TEST_F(EthernetLabTest, UserTextAndSettingsEraseReachTheEeprom) {
  // Leaving program mode starts the firmware: the second run loads the upgrade code again.
  WritePackageFile("upxxetu1101.bin", ImageBytes(1024, 3));
  StartDevice({"10.77.1.2/24", {"--type", "PXR-FX", "--start", "loader"}}, "device");
  const std::vector<std::string> at = {"--port",    "Ethernet",      "--address",
                                       "10.77.1.2", "--device-type", "PXR-FX"};
  std::vector<std::string> args = {"user-text", "Stage left", "Rack 2"};
  args.insert(args.end(), at.begin(), at.end());
  auto r = Veltr(args);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(HasLine(r.out, "User text upgrade succeeded.")) << r.out;

  args = {"erase-settings", "--yes"};
  args.insert(args.end(), at.begin(), at.end());
  r = Veltr(args);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(HasLine(r.out, "Settings erasing succeeded.")) << r.out;

  const auto memory = Memory("device");
  const auto info = memory.InfoArea();
  EXPECT_EQ(std::string(info.begin() + 64, info.begin() + 74), "Stage left");
  EXPECT_EQ(std::string(info.begin() + 94, info.begin() + 100), "Rack 2");
  const bool erased = std::any_of(memory.writeLog.begin(), memory.writeLog.end(), [](auto& e) {
    return e.kind == devsim::WriteKind::kEepromErase && e.count > 0;
  });
  EXPECT_TRUE(erased);
  EXPECT_EQ(memory.eeprom[devsim::kInfoAreaSize], 0xFF);
}

TEST_F(EthernetLabTest, DeviceSilentMidUploadFailsThenASecondRunCompletes) {
  const Bytes logic = ImageBytes(773864, 5);
  const Bytes processor = ImageBytes(3000, 6);
  WritePackageFile("ppxx1213.sop", logic);
  WritePackageFile("upxx1213.bin", processor);
  const std::vector<std::string> upgrade = {"upgrade",   "--yes",     "--port",        "Ethernet",
                                            "--address", "10.77.1.2", "--device-type", "PXR-FX"};
  StartDevice({"10.77.1.2/24",
               {"--type", "PXR-FX", "--uploader", "108", "--start", "loader",
                "--silent-after-pages", "40"}},
              "device");
  auto r = Veltr(upgrade);
  EXPECT_NE(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Failed: "), std::string::npos) << r.out;
  EXPECT_TRUE(HasLine(r.out, "Firmware upgrade failed: communication failed.")) << r.out;
  EXPECT_LT(r.seconds, 60.0);
  StopDevices();

  // The same device again, its memory as the first run left it.
  std::vector<std::string> args = {"--udp",  "10.77.1.2", "--start",
                                   "loader", "--state",   (folder_ / "device").string()};
  auto sim = std::make_unique<e2e::SimulatorProcess>();
  ASSERT_TRUE(lab_.StartOnDevices(*sim, kBin + "/veltr-devsim", args));
  sims_.push_back(std::move(sim));
  r = Veltr(upgrade);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  const auto memory = Memory("device");
  EXPECT_EQ(memory.LogicBytes(logic.size()), logic);
  EXPECT_EQ(memory.ProcessorBytes(processor.size()), processor);
}

// A serial number whose letter byte is LF or NUL: the table row stays whole, the serial number
// is not empty, and --json carries it escaped.
TEST_F(EthernetLabTest, ControlLetterInASerialNumberKeepsTheRowWhole) {
  const struct {
    const char* cidr;
    int letter;
    const char* row;
    const char* json;
  } cases[] = {{"10.77.1.2/24", 0x0A, "1 PL1-TP \\x0a07-0000 10.77.1.100 Veltrano Ok",
                "\"serialNumber\":\"\\n07-0"},
               {"10.77.1.3/24", 0x00, "1 PL1-TP \\x0007-0000 10.77.1.100 Veltrano Ok",
                "\"serialNumber\":\"\\u000007-0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.letter);
    StartUdpDevice(c.cidr, 0, c.letter);
    auto r = Veltr({"discover", "--port", "Ethernet"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(Rows(r.out), std::vector<std::string>{c.row}) << r.out;
    EXPECT_EQ(SqueezedLines(r.out).size(), 2u) << "heading and one row: " << r.out;
    r = Veltr({"discover", "--port", "Ethernet", "--json"});
    EXPECT_NE(r.out.find(c.json), std::string::npos) << r.out;
    StopDevices();
  }
}

// A host that answers the discovery every 100 ms, each time with a new made-up address, must
// neither keep the search going for ever nor fill the list: one sender is one device.
struct FloodCase {
  const char* name;
  std::vector<std::string> args;
  int exitCode;
};

void PrintTo(const FloodCase& c, std::ostream* os) {
  *os << c.name;
}

class FloodTest : public EthernetLabTest, public ::testing::WithParamInterface<FloodCase> {};

TEST_P(FloodTest, EndsWithinItsBoundAndListsTheSenderOnce) {
  StartUdpDevice("10.77.1.2/24", 100);
  const auto r = Veltr(GetParam().args);
  EXPECT_EQ(r.exitCode, GetParam().exitCode) << r.out << r.err;
  const auto rows = Rows(r.out);
  ASSERT_EQ(rows.size(), 1u) << r.out;
  EXPECT_EQ(rows[0], "1 PL1-TP A07-0000 10.77.1.100 Veltrano Ok") << r.out;
  // Three seconds of listening at most; the flood never lets the network go quiet before that.
  EXPECT_GE(r.seconds, 2.5) << r.out;
  EXPECT_LT(r.seconds, 15.0) << r.out;
  std::printf("[ flood    ] %s: %.2f s, %zu row(s)\n", GetParam().name, r.seconds, rows.size());
}

TEST_P(FloodTest, ASignalInTheMiddleEndsItAtOnce) {
  StartUdpDevice("10.77.1.2/24", 100);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    e2e::SignalPlan plan;
    plan.signal = signal;
    plan.afterSeconds = 1.0;  // well inside the search: nothing is printed before its end
    const auto r = Veltr(GetParam().args, &plan);
    ASSERT_GE(r.signalledAt, 0) << r.out << r.err;
    EXPECT_EQ(r.exitCode, 128 + signal) << r.out << r.err;
    EXPECT_TRUE(Rows(r.out).empty()) << r.out;
    // The search would have listened on for two seconds more had it not looked at the signal.
    EXPECT_LT(r.seconds - r.signalledAt, 1.0) << r.out << r.err;
    std::printf("[ flood    ] %s: %s at %.2f s, ended %.3f s later\n", GetParam().name,
                strsignal(signal), r.signalledAt, r.seconds - r.signalledAt);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lab, FloodTest,
    ::testing::Values(
        FloodCase{"Discover", {"discover", "--port", "Ethernet"}, 0},
        FloodCase{"InfoSearch", {"info", "--port", "Ethernet", "--device-type", "PL1-TP"}, 10}),
    [](const auto& info) { return std::string(info.param.name); });

// --verify over the network: once out of upgrade mode the device is asked again at its address
// (identify and mode, no discovery) until it runs its firmware.
struct VerifyCase {
  const char* name;
  std::vector<std::string> boot;  // the simulator's boot failure, if any
  int exitCode;
  nlohmann::json cameBack;
  const char* detail;
};

void PrintTo(const VerifyCase& c, std::ostream* os) {
  *os << c.name;
}

class VerifyTest : public EthernetLabTest, public ::testing::WithParamInterface<VerifyCase> {
 protected:
  void SetUp() override {
    EthernetLabTest::SetUp();
    setenv("VELTR_COME_BACK_SECONDS", "2", 1);  // the silent cases end soon
  }
  void TearDown() override {
    unsetenv("VELTR_COME_BACK_SECONDS");
    EthernetLabTest::TearDown();
  }
  // The PXR-FX package, and the device at 10.77.1.2 logging what it hears.
  void StartPxr(const std::vector<std::string>& boot) {
    WritePackageFile("ppxx1213.sop", ImageBytes(773864, 1));
    WritePackageFile("upxx1213.bin", ImageBytes(20000, 2));
    WritePackageFile("upxxetu1101.bin", ImageBytes(1024, 3));
    ASSERT_TRUE(lab_.AddDeviceAddress("10.77.1.2/24"));
    std::vector<std::string> args = {"--udp",      "10.77.1.2", "--type",   "PXR-FX",
                                     "--uploader", "108",       "--verbose"};
    args.insert(args.end(), boot.begin(), boot.end());
    auto sim = std::make_unique<e2e::SimulatorProcess>();
    ASSERT_TRUE(lab_.StartOnDevices(*sim, kBin + "/veltr-devsim", args, LogPath()));
    sims_.push_back(std::move(sim));
  }
  RunResult Upgrade(std::vector<std::string> more) {
    std::vector<std::string> args = {"upgrade",   "--yes",         "--no-logic",
                                     "--port",    "Ethernet",      "--address",
                                     "10.77.1.2", "--device-type", "PXR-FX"};
    args.insert(args.end(), more.begin(), more.end());
    return Veltr(args);
  }
  std::string LogPath() const { return (folder_ / "device.log").string(); }
  // What the device heard once it had left program mode.
  std::string AfterTheExit() {
    StopDevices();
    std::ifstream in(LogPath());
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t exit = log.rfind("program-mode exit");
    return exit == std::string::npos ? std::string() : log.substr(exit);
  }
};

nlohmann::json ResultObject(const std::string& out) {
  std::istringstream lines(out);
  nlohmann::json result;
  for (std::string line; std::getline(lines, line);) {
    const auto event = nlohmann::json::parse(line, nullptr, false);
    if (!event.is_discarded() && event.value("event", "") == "result") {
      result = event;
    }
  }
  return result;
}

TEST_P(VerifyTest, DeviceIsAskedAgainAtItsAddress) {
  const VerifyCase& c = GetParam();
  StartPxr(c.boot);
  const auto r = Upgrade({"--verify", "--json"});
  EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
  const nlohmann::json result = ResultObject(r.out);
  ASSERT_TRUE(result.contains("came_back")) << r.out;
  EXPECT_EQ(result["came_back"], c.cameBack) << r.out;
  EXPECT_EQ(result.value("detail", ""), c.detail) << r.out;
  EXPECT_NE(r.out.find("Firmware upgrade succeeded."), std::string::npos) << r.out;
  const std::string after = AfterTheExit();
  EXPECT_EQ(after.find("discovery"), std::string::npos) << after;
  EXPECT_EQ(after.find("program-mode entry"), std::string::npos) << after;
  if (std::string(c.detail) != "silent") {
    EXPECT_NE(after.find("identify: answered"), std::string::npos) << after;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lab, VerifyTest,
    ::testing::Values(VerifyCase{"Back", {}, 0, true, ""},
                      VerifyCase{"StillInTheUpgradeCode",
                                 {"--boot-fails", "upgrade"},
                                 2,
                                 false,
                                 "still runs the upgrade code"},
                      VerifyCase{"Silent", {"--boot-fails", "silent"}, 2, false, "silent"}),
    [](const auto& info) { return std::string(info.param.name); });

// On the terminal: the failure in the system's words, the result line and the reason on stderr.
TEST_F(VerifyTest, NotBackInPlainOutput) {
  StartPxr({"--boot-fails", "upgrade"});
  const auto r = Upgrade({"--verify"});
  EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
  EXPECT_TRUE(HasLine(r.out, "Firmware upgrade succeeded.")) << r.out;
  EXPECT_TRUE(
      HasLine(r.out, "Firmware upgrade failed: the device did not come back after the upgrade."))
      << r.out;
  EXPECT_TRUE(HasLine(r.out, "Came back: no (still runs the upgrade code)")) << r.out;
  EXPECT_NE(r.err.find("still runs the upgrade code"), std::string::npos) << r.err;
}

// Without --verify the device hears nothing after the exit and the result has no such member.
TEST_F(VerifyTest, WithoutVerifyTheDeviceIsNotAskedAgain) {
  StartPxr({"--boot-fails", "silent"});
  const auto r = Upgrade({"--json"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_FALSE(ResultObject(r.out).contains("came_back")) << r.out;
  EXPECT_EQ(AfterTheExit().find("identify"), std::string::npos);
}

}  // namespace
}  // namespace veltr::netns
