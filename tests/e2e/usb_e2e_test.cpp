// The command line against simulated USB devices. veltr runs with umockdev's preload library over
// a testbed of our own: sysfs entries of a HID device (vendor 0925, product 0050) with its report
// descriptor and a hidraw child, so the real hidraw backend finds the device with udev and reads
// its report lengths as on a machine with the device plugged in. umockdev makes a plain file of
// a hidraw node, so the node is a link to the simulator's pseudo-terminal instead: output reports
// cross the kernel's tty layer as 65 bytes (id byte first), input reports come back as 64 data
// bytes, as a hidraw node of a device without report ids passes them.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devsim/device_state.h"
#include "e2e/process.h"
#include "e2e/request_order.h"
#include "history/history_store.h"
#include "support/image_bytes.h"

#include "e2e/usb_testbed.h"
#include "transport/device_lock.h"

namespace veltr::e2e {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

const std::string kBin = VELTR_BIN_DIR;

using veltr::test::ImageBytes;

bool HasLine(const std::string& text, const std::string& line) {
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = text.find('\n', start);
    if (text.compare(start, end == std::string::npos ? std::string::npos : end - start, line) ==
        0) {
      return true;
    }
    if (end == std::string::npos) {
      return false;
    }
    start = end + 1;
  }
  return false;
}

std::string Contents(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct PluggedDevice {
  std::string type = "PXR-FX";
  std::string serial = "B-07-1234";
  std::vector<std::string> extra;  // further simulator options
};

class UsbE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if !VELTR_HAVE_UMOCKDEV
    GTEST_SKIP() << "umockdev is not installed (Debian: umockdev, libumockdev-dev)";
#endif
    if (!fs::exists(kPreload)) {
      GTEST_SKIP() << "umockdev's preload library " << kPreload << " is not installed";
    }
    testbed_ = std::make_unique<UsbTestbed>();
    std::string pattern = (fs::temp_directory_path() / "veltr-usb-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    fs::create_directories(folder_ / "package");
  }
  void TearDown() override {
    sims_.clear();
    testbed_.reset();
    std::error_code ignored;
    if (!folder_.empty()) {
      fs::remove_all(folder_, ignored);
    }
  }

  // A simulated device behind hidraw<index>, its memory in the test's folder.
  void Plug(int index, const PluggedDevice& device) {
    std::vector<std::string> args = {
        "--usb",   "--type",        device.type, "--serial", device.serial,
        "--state", StateDir(index), "--verbose", "--link",   testbed_->AddDevice(index)};
    args.insert(args.end(), device.extra.begin(), device.extra.end());
    auto sim = std::make_unique<SimulatorProcess>();
    ASSERT_TRUE(sim->Start(kBin + "/veltr-devsim", args, LogPath(index)));
    sims_.push_back(std::move(sim));
  }

  devsim::DeviceState Device(int index) {
    for (auto& sim : sims_) {
      EXPECT_TRUE(sim->Stop()) << "the simulator did not end cleanly";
    }
    sims_.clear();
    std::string error;
    auto state = devsim::LoadState(StateDir(index), &error);
    EXPECT_TRUE(state) << error;
    return state ? *state : devsim::DeviceState{};
  }

  // veltr under the preload, seeing the testbed's sysfs and nodes instead of the machine's.
  RunResult Veltr(std::vector<std::string> args) {
    if (args[0] != "discover") {
      // A failed search offers the cold boot on a serial port: keep it away from this machine's.
      for (int i = 1; i <= 4; ++i) {
        args.insert(args.end(),
                    {"--serial", "COM" + std::to_string(i) + "=" +
                                     (folder_ / ("no-tty" + std::to_string(i))).string()});
      }
      args.insert(args.end(), {"--package", PackageDir(), "--ini",
                               PackageDir() + "/VeltrUpgrade.ini", "--device-type", "PXR-FX"});
    }
    if (!fs::exists(PackageDir() + "/VeltrUpgrade.ini")) {
      WritePackageFile("VeltrUpgrade.ini", "[PXR-FX]\nVersion=213\n");
    }
    const auto command = UnderTestbed(testbed_->Root(), kBin + "/veltr", args);
    return RunProgram(command[0], {command.begin() + 1, command.end()}, 120);
  }

  void WritePackageFile(const std::string& name, const Bytes& bytes) const {
    std::ofstream out(folder_ / "package" / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  void WritePackageFile(const std::string& name, const std::string& text) const {
    WritePackageFile(name, Bytes(text.begin(), text.end()));
  }

  // The PXR-FX package: upgrade code, logic and processor images.
  void WritePackage(size_t upgradeCodeLength = 1024, size_t processorLength = 20000) {
    upgradeCode_ = ImageBytes(upgradeCodeLength, 1);
    logic_ = ImageBytes(773864, 2);
    processor_ = ImageBytes(processorLength, 3);
    WritePackageFile("upxxusu1101.bin", upgradeCode_);
    WritePackageFile("ppxx1213.sop", logic_);
    WritePackageFile("upxx1213.bin", processor_);
  }

  std::string StateDir(int index) const {
    return (folder_ / ("device" + std::to_string(index))).string();
  }
  std::string LogPath(int index) const {
    return (folder_ / ("device" + std::to_string(index) + ".log")).string();
  }
  std::string Log(int index) const {
    return Contents(LogPath(index));
  }
  std::string PackageDir() const {
    return (folder_ / "package").string();
  }

  std::unique_ptr<UsbTestbed> testbed_;
  fs::path folder_;
  std::vector<std::unique_ptr<SimulatorProcess>> sims_;
  Bytes upgradeCode_;
  Bytes logic_;
  Bytes processor_;
};

// The wire of each job over USB, as the device heard it, against the order the device protocol
// gives: the addressed identify and mode requests of the connecting Open, the upgrade code and the
// jump for a device that runs its firmware, one program-mode entry and one information block
// read, then the job's own requests; the device leaves program mode at the end. --verify asks
// again, with the connecting Open's requests alone, once the device left upgrade mode.
struct UsbOrderCase {
  const char* name;
  std::vector<std::string> device;  // beside the type and serial number
  std::vector<std::string> command;
  std::string requests;
};

void PrintTo(const UsbOrderCase& c, std::ostream* os) {
  *os << c.name;
}

class UsbRequestOrderTest : public UsbE2eTest,
                            public ::testing::WithParamInterface<UsbOrderCase> {};

TEST_P(UsbRequestOrderTest, EachJobSendsTheRequestsOfTheProtocolInOrder) {
  const UsbOrderCase& c = GetParam();
  WritePackage();
  const std::string log = (folder_ / "requests.log").string();
  std::vector<std::string> device = c.device;
  device.insert(device.end(), {"--uploader", "108", "--request-log", log});
  Plug(0, {"PXR-FX", "B-07-1234", device});
  std::vector<std::string> args = c.command;
  args.insert(args.end(),
              {"--yes", "--no-history", "--port", "USB", "--serial-number", "B07-1234"});
  const auto r = Veltr(args);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  Device(0);
  EXPECT_EQ(Joined(RequestKinds(log)), c.requests);
}

const char kUsbUpgrade[] =
    "identify, mode, upgrade-code page*, jump, entry, eeprom read, logic page*, processor page*, "
    "eeprom write, exit";

INSTANTIATE_TEST_SUITE_P(
    Usb, UsbRequestOrderTest,
    ::testing::Values(
        UsbOrderCase{"Info",
                     {},
                     {"info"},
                     "identify, mode, upgrade-code page*, jump, entry, eeprom read, exit"},
        UsbOrderCase{"UpgradeBothImages", {}, {"upgrade"}, kUsbUpgrade},
        UsbOrderCase{"UpgradeLogicOnly",
                     {},
                     {"upgrade", "--no-processor"},
                     "identify, mode, upgrade-code page*, jump, entry, eeprom read, logic page*, "
                     "eeprom write, exit"},
        UsbOrderCase{"UpgradeProcessorOnly",
                     {"--start", "upgrade"},
                     {"upgrade", "--no-logic"},
                     "identify, mode, entry, eeprom read, processor page*, eeprom write, exit"},
        UsbOrderCase{"UpgradeAndComeBack",
                     {},
                     {"upgrade", "--verify"},
                     std::string(kUsbUpgrade) + ", identify, mode"},
        UsbOrderCase{"EraseSettings",
                     {"--start", "upgrade"},
                     {"erase-settings"},
                     "identify, mode, entry, eeprom read, eeprom erase, exit"},
        UsbOrderCase{"UserTexts",
                     {"--start", "upgrade"},
                     {"user-text", "Stage left", "Rack 2"},
                     "identify, mode, entry, eeprom read, eeprom write, exit"},
        UsbOrderCase{"LeaveUpgradeMode",
                     {"--start", "upgrade"},
                     {"boot"},
                     "identify, mode, entry, eeprom read, exit"}),
    ::testing::PrintToStringParamName());

TEST_F(UsbE2eTest, ConsoleModeDeviceTakesTheUpgradeCodeThenBothImages) {
  WritePackage();
  Plug(0, {"PXR-FX", "B-07-1234", {"--console-mode", "1", "--uploader", "108"}});
  const auto r = Veltr({"upgrade", "--yes", "--port", "USB", "--serial-number", "B07-1234"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(
      HasLine(r.out, "   Searching USB ... Uploading upgrade code ... Connection established"))
      << r.out;
  EXPECT_TRUE(HasLine(r.out, "Firmware upgrade succeeded.")) << r.out;

  const auto device = Device(0);
  EXPECT_EQ(device.LogicBytes(logic_.size()), logic_);
  EXPECT_EQ(device.ProcessorBytes(processor_.size()), processor_);
  // The upgrade code goes first, 512-byte pages in four parts each, before any flash page.
  std::vector<std::pair<uint32_t, uint32_t>> parts;
  for (const auto& entry : device.writeLog) {
    if (entry.kind == devsim::WriteKind::kUpgradeCodePage) {
      EXPECT_EQ(parts.size(), static_cast<size_t>(&entry - device.writeLog.data()))
          << "an upgrade-code part after a flash page";
      parts.emplace_back(entry.page, entry.count);
    }
  }
  const std::vector<std::pair<uint32_t, uint32_t>> expected = {{0, 0}, {0, 1}, {0, 2}, {0, 3},
                                                               {1, 0}, {1, 1}, {1, 2}, {1, 3}};
  EXPECT_EQ(parts, expected);
}

TEST_F(UsbE2eTest, DeviceRunningItsUpgradeCodeGetsNoSecondCopy) {
  WritePackage();
  Plug(0, {"PXR-FX", "B-07-1234", {"--start", "upgrade"}});
  const auto r = Veltr({"info", "--port", "USB", "--serial-number", "B07-1234"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(HasLine(r.out, "   Searching USB ... Connection established")) << r.out;
  EXPECT_TRUE(HasLine(r.out, "   Serial Number: B-07-1234")) << r.out;
  EXPECT_EQ(Log(0).find("upgrade-code page"), std::string::npos) << Log(0);
}

TEST_F(UsbE2eTest, MissingUpgradeCodeFileEndsTheSearch) {
  Plug(0, {});
  const auto r = Veltr({"info", "--port", "USB", "--serial-number", "B07-1234"});
  EXPECT_NE(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Failed to load upgrade code file"), std::string::npos) << r.out;
  EXPECT_EQ(Log(0).find("program-mode entry"), std::string::npos) << Log(0);
}

// An upgrade whose package lacks the upgrade code: the run ends with the firmware failure and its
// code, the file named once, and no cold boot offer.
TEST_F(UsbE2eTest, MissingUpgradeCodeFileEndsTheUpgradeWithoutAColdBoot) {
  WritePackage();
  fs::remove(folder_ / "package" / "upxxusu1101.bin");
  Plug(0, {"PXR-FX", "B-07-1234", {"--console-mode", "1", "--uploader", "108"}});
  const auto r = Veltr({"upgrade", "--yes", "--port", "USB", "--serial-number", "B07-1234"});
  EXPECT_EQ(r.exitCode, 5) << r.out << r.err;
  EXPECT_TRUE(HasLine(r.out, "Firmware upgrade failed: failed load file.")) << r.out;
  const std::string all = r.out + r.err;
  const size_t named = all.find("upxxusu1101.bin: no such file");
  EXPECT_NE(named, std::string::npos) << all;
  EXPECT_EQ(all.find("upxxusu1101.bin", named + 1), std::string::npos) << "named once: " << all;
  EXPECT_EQ(all.find("Failed to find device"), std::string::npos) << all;
  EXPECT_EQ(all.find("Cold boot"), std::string::npos) << all;
  EXPECT_EQ(Log(0).find("upgrade-code page"), std::string::npos) << Log(0);
}

// One EEPROM byte a report, each echoed in a report of its own.
TEST_F(UsbE2eTest, UserTextAndSettingsEraseReachTheEeprom) {
  WritePackage();  // leaving program mode starts the firmware: the second run loads the code again
  Plug(0, {"PXR-FX", "B-07-1234", {"--start", "upgrade"}});
  auto r = Veltr({"user-text", "--port", "USB", "--serial-number", "B07-1234", "Stage left", ""});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(HasLine(r.out, "User text upgrade succeeded.")) << r.out;
  r = Veltr({"erase-settings", "--yes", "--port", "USB", "--serial-number", "B07-1234"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(HasLine(r.out, "Settings erasing succeeded.")) << r.out;

  const auto device = Device(0);
  const auto info = device.InfoArea();
  EXPECT_EQ(std::string(info.begin() + 64, info.begin() + 74), "Stage left");
  size_t erased = 0;
  while (devsim::kInfoAreaSize + erased < devsim::kEepromSize &&
         device.eeprom[devsim::kInfoAreaSize + erased] == 0xFF) {
    ++erased;
  }
  EXPECT_GE(erased, 384u) << "settings bytes erased";
}

TEST_F(UsbE2eTest, DiscoverListsInNodeOrderWithTheSilentDeviceNotResponding) {
  Plug(0, {"KL1A", "A-01-0001", {"--start", "dead"}});
  Plug(1, {"PXR-FX", "B-07-1234", {"--console-mode", "4"}});
  const auto r = Veltr({"discover", "--port", "USB"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  const size_t silent = r.out.find("Not responding");
  const size_t answered = r.out.find("B07-1234");
  ASSERT_NE(silent, std::string::npos) << r.out;
  ASSERT_NE(answered, std::string::npos) << r.out;
  EXPECT_LT(silent, answered) << "hidraw0 is listed first:\n" << r.out;
  EXPECT_NE(r.out.find("Quillon/Brask"), std::string::npos) << r.out;

  // --first passes over the silent device and takes the one that answered.
  WritePackage();
  const auto first = Veltr({"info", "--port", "USB", "--first"});
  ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
  EXPECT_TRUE(HasLine(first.out, "   Serial Number: B-07-1234")) << first.out;
}

TEST_F(UsbE2eTest, ListingWithoutAChoiceEntersNoDevice) {
  Plug(0, {"PXR-FX", "B-07-1234", {}});
  const auto r = Veltr({"info", "--port", "USB"});
  EXPECT_EQ(r.exitCode, 10) << r.out << r.err;
  EXPECT_NE(r.out.find("B07-1234"), std::string::npos) << r.out;
  EXPECT_EQ(Log(0).find("program-mode entry"), std::string::npos) << Log(0);
}

TEST_F(UsbE2eTest, SerialNumberChoosesTheDevice) {
  WritePackage();
  Plug(0, {"PXR-FX", "B-07-1234", {}});
  Plug(1, {"PXR-FX", "C-12-0042", {}});
  const auto r = Veltr({"info", "--port", "USB", "--serial-number", "C12-0042"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(HasLine(r.out, "   Serial Number: C-12-0042")) << r.out;
  EXPECT_EQ(Log(0).find("program-mode entry"), std::string::npos) << Log(0);
  EXPECT_NE(Log(1).find("program-mode entry"), std::string::npos) << Log(1);

  const auto unknown = Veltr({"info", "--port", "USB", "--serial-number", "C12-0043"});
  EXPECT_EQ(unknown.exitCode, 9) << unknown.out << unknown.err;
}

// A node another run holds, its device maybe at work, gets no request from a search or a
// listing: the device sought on another node is found; the one held is told of, not probed.
TEST_F(UsbE2eTest, ANodeAnotherRunHoldsGetsNoRequest) {
  WritePackage();
  Plug(0, {"PXR-FX", "B-07-3234", {}});
  Plug(1, {"PXR-FX", "C-12-3235", {}});
  // The lock folder of this test and the programs it starts.
  const std::string locks = (folder_ / "locks").string();
  std::filesystem::create_directories(locks);
  const char* before = std::getenv("VELTR_LOCK_DIR");
  const std::string restore = before != nullptr ? before : "";
  setenv("VELTR_LOCK_DIR", locks.c_str(), 1);
  const std::shared_ptr<void> restored(nullptr, [&restore](void*) {
    if (restore.empty()) {
      unsetenv("VELTR_LOCK_DIR");
    } else {
      setenv("VELTR_LOCK_DIR", restore.c_str(), 1);
    }
  });
  CVeltrDeviceLock atWork(locks);
  ASSERT_TRUE(atWork.TryLock(CVeltrDeviceLock::UsbKey("/dev/hidraw0")));
  const std::string held = "/dev/hidraw0 is in use by process " + std::to_string(getpid());

  const auto other = Veltr({"info", "--port", "USB", "--serial-number", "C12-3235"});
  EXPECT_EQ(other.exitCode, 0) << other.out << other.err;
  const auto sought = Veltr({"info", "--port", "USB", "--serial-number", "B07-3234"});
  EXPECT_EQ(sought.exitCode, 9) << sought.out << sought.err;
  EXPECT_NE(sought.err.find(held), std::string::npos) << sought.err;
  const auto all = Veltr({"info", "--all", "--port", "USB"});
  EXPECT_EQ(all.exitCode, 0) << all.out << all.err;
  EXPECT_NE(all.out.find(held), std::string::npos) << all.out;
  EXPECT_TRUE(HasLine(all.out, "1 device: all succeeded")) << all.out;

  EXPECT_EQ(Log(0).find("identify"), std::string::npos) << Log(0);
  atWork.Unlock();
  const auto free = Veltr({"info", "--port", "USB", "--serial-number", "B07-3234"});
  EXPECT_EQ(free.exitCode, 0) << free.out << free.err;
}

// The device answers in one of its identification forms and layouts; the port finds its way to
// type and serial number in each.
struct IdentifyCase {
  const char* name;
  std::vector<std::string> options;
  const char* type;
  const char* listedType;
};

void PrintTo(const IdentifyCase& c, std::ostream* os) {
  *os << c.name;
}

class UsbIdentifyTest : public UsbE2eTest, public ::testing::WithParamInterface<IdentifyCase> {};

TEST_P(UsbIdentifyTest, DiscoverTellsTypeSerialNumberAndMode) {
  const auto& c = GetParam();
  Plug(0, {c.type, "D-03-0625", c.options});
  const auto r = Veltr({"discover", "--port", "USB"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  ASSERT_NE(r.out.find("D03-0625"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(c.listedType), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Halvik"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Ok"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    E2e, UsbIdentifyTest,
    ::testing::Values(
        IdentifyCase{"Addressed", {}, "VR8R-FX", "VR8R-FX"},
        IdentifyCase{"ShortOnly", {"--short-identify-only"}, "MT20R-FX", "MT20R-FX"},
        IdentifyCase{"AddressedOlderLayout", {"--older-identify"}, "PXR-FX", "PXR-FX"},
        // Without the variant byte a code 0x94 board counts as a PXR-FX, whatever it is.
        IdentifyCase{"ShortOlderLayout",
                     {"--older-identify", "--short-identify-only"},
                     "MT30R-FX",
                     "PXR-FX"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsbE2eTest, UnpluggedMidUploadFailsAndEndsWithoutHanging) {
  WritePackage();
  Plug(0, {"PXR-FX", "B-07-1234", {"--start", "upgrade", "--unplug-after-pages", "40"}});
  const auto r = Veltr({"upgrade", "--yes", "--port", "USB", "--serial-number", "B07-1234"});
  EXPECT_NE(r.exitCode, 0) << r.out << r.err;
  EXPECT_GE(r.exitCode, 0) << "ended by a signal:\n" << r.out << r.err;
  EXPECT_TRUE(HasLine(r.out, "Firmware upgrade failed: communication failed.")) << r.out;
  EXPECT_NE(r.out.find("   Uploading 41 block of"), std::string::npos) << r.out;
  // Every attempt after the hangup fails at once; a generous bound still tells it from a wait.
  EXPECT_LT(r.seconds, 60) << r.out;
  EXPECT_NE(Log(0).find("cable pulled"), std::string::npos) << Log(0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(testbed_->Root() + "/dev/hidraw0")))
      << "the node went with the device";
}

// Three devices of one listing (--all), at work at once, each through its own node and engine.
TEST_F(UsbE2eTest, AllTakesEveryListedDeviceAndUpgradesEach) {
  WritePackage();
  Plug(0, {"PXR-FX", "B-07-1234", {"--console-mode", "1", "--uploader", "108"}});
  Plug(1, {"PXR-FX", "B-07-1235", {"--start", "upgrade"}});
  Plug(2, {"PXR-FX", "B-07-1236", {"--start", "upgrade"}});
  const auto r = Veltr({"upgrade", "--all", "--yes", "--port", "USB"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  for (const char* serial : {"B07-1234", "B07-1235", "B07-1236"}) {
    EXPECT_TRUE(HasLine(r.out, std::string("[") + serial + " USB] Firmware upgrade succeeded."))
        << serial << r.out;
  }
  EXPECT_TRUE(HasLine(r.out, "3 devices: all succeeded")) << r.out;
  for (int index = 0; index < 3; ++index) {
    const auto device = Device(index);
    const std::string log = Log(index);
    EXPECT_EQ(device.LogicBytes(logic_.size()), logic_) << index;
    EXPECT_EQ(device.ProcessorBytes(processor_.size()), processor_) << index;
    // Only its own engine spoke to it: the listing's identification and its own search, then
    // nothing but its job. Another engine's search among its pages could take its answers.
    const size_t entry = log.find("program-mode entry");
    ASSERT_NE(entry, std::string::npos) << index << log;
    EXPECT_EQ(log.find("identify", entry), std::string::npos) << index << log;
  }
}

// One of three pulled out in the middle of its upload ends in its own failure; the other two
// finish as if alone.
TEST_F(UsbE2eTest, DeviceUnpluggedAmongSeveralFailsAlone) {
  WritePackage();
  Plug(0, {"PXR-FX", "B-07-2234", {"--start", "upgrade"}});
  Plug(1, {"PXR-FX", "B-07-2235", {"--start", "upgrade", "--unplug-after-pages", "40"}});
  Plug(2, {"PXR-FX", "B-07-2236", {"--start", "upgrade"}});
  const auto r = Veltr({"upgrade", "--all", "--yes", "--port", "USB"});
  EXPECT_EQ(r.exitCode, 12) << r.out << r.err;
  EXPECT_TRUE(HasLine(r.out, "[B07-2235 USB] Firmware upgrade failed: communication failed."))
      << r.out;
  for (const char* serial : {"B07-2234", "B07-2236"}) {
    EXPECT_TRUE(HasLine(r.out, std::string("[") + serial + " USB] Firmware upgrade succeeded."))
        << serial << r.out;
  }
  EXPECT_TRUE(HasLine(r.out, "3 devices: 2 succeeded, 1 failed")) << r.out << r.err;
  EXPECT_LT(r.seconds, 60) << r.out;
  for (int index : {0, 2}) {
    const auto device = Device(index);
    EXPECT_EQ(device.LogicBytes(logic_.size()), logic_) << index;
    EXPECT_EQ(device.ProcessorBytes(processor_.size()), processor_) << index;
  }
}

// The device history says which node the device was reached by, not only "USB".
TEST_F(UsbE2eTest, HistoryRecordsTheNodeTheDeviceWasReachedBy) {
  WritePackage();
  Plug(0, {"PXR-FX", "B-07-1234", {"--start", "upgrade"}});
  Plug(1, {"PXR-FX", "C-12-0042", {"--start", "upgrade"}});
  const std::string file = (folder_ / "history.sqlite3").string();
  const auto r = Veltr({"info", "--port", "USB", "--serial-number", "C12-0042", "--history", file});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

  history::HistoryStore store;
  history::HistoryOpenOptions options;
  options.create = false;
  options.readOnly = true;
  ASSERT_TRUE(store.Open(file, options)) << store.Reason();
  const auto devices = store.Devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].device.serialNumber, "C-12-0042");
  EXPECT_EQ(devices[0].device.port, "USB");
  EXPECT_EQ(devices[0].device.usbNode, "/dev/hidraw1");
}

// Two devices with one serial number, each on its node: each gets a wire trace of its own, its
// job's row names that file, and every JSON event tells the node of its device.
TEST_F(UsbE2eTest, TwoDevicesWithOneSerialNumberKeepTheirTracesApart) {
  WritePackage();
  Plug(0, {"PXR-FX", "B-07-1234", {"--start", "upgrade"}});
  Plug(1, {"PXR-FX", "B-07-1234", {"--start", "upgrade"}});
  const std::string trace = (folder_ / "wire").string();
  const std::string file = (folder_ / "history.sqlite3").string();
  const auto r =
      Veltr({"info", "--all", "--port", "USB", "--json", "--trace", trace, "--history", file});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

  history::HistoryStore store;
  history::HistoryOpenOptions options;
  options.create = false;
  options.readOnly = true;
  ASSERT_TRUE(store.Open(file, options)) << store.Reason();
  std::set<std::string> traces;
  const auto jobs = store.Jobs();
  for (const auto& job : jobs) {
    EXPECT_TRUE(fs::exists(job.traceFile)) << job.traceFile;
    EXPECT_NE(Contents(job.traceFile).find("# veltr wire trace"), std::string::npos)
        << job.traceFile;
    traces.insert(job.traceFile);
  }
  EXPECT_EQ(traces.size(), jobs.size()) << "two jobs share a wire trace";
  EXPECT_EQ(traces,
            (std::set<std::string>{trace + "-B07-1234-hidraw0", trace + "-B07-1234-hidraw1"}));

  std::set<std::string> nodes;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    const auto event = nlohmann::json::parse(line);
    if (event.contains("device")) {
      nodes.insert(event["device"].at("usbNode").get<std::string>());
    }
  }
  EXPECT_EQ(nodes, (std::set<std::string>{"/dev/hidraw0", "/dev/hidraw1"})) << r.out;
}

// The final JSON result object of a run.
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

// What the device heard once it had left program mode.
std::string AfterTheExit(const std::string& log) {
  const size_t exit = log.rfind("program-mode exit");
  return exit == std::string::npos ? std::string() : log.substr(exit);
}

// A short wait for the device to come back, so that the silent cases end soon.
class ComeBackLimit {
 public:
  ComeBackLimit() { setenv("VELTR_COME_BACK_SECONDS", "2", 1); }
  ~ComeBackLimit() { unsetenv("VELTR_COME_BACK_SECONDS"); }
  ComeBackLimit(const ComeBackLimit&) = delete;
  ComeBackLimit& operator=(const ComeBackLimit&) = delete;
};

struct VerifyCase {
  const char* name;
  std::vector<std::string> boot;  // the simulator's boot failure, if any
  int exitCode;
  nlohmann::json cameBack;
  const char* message;
  const char* detail;
};

void PrintTo(const VerifyCase& c, std::ostream* os) {
  *os << c.name;
}

class UsbVerifyTest : public UsbE2eTest, public ::testing::WithParamInterface<VerifyCase> {};

// --verify: once out of upgrade mode the device is identified again by its serial number; one
// that does not run its firmware then fails the upgrade although every page was written.
TEST_P(UsbVerifyTest, DeviceIsIdentifiedAgainAfterTheUpgrade) {
  const VerifyCase& c = GetParam();
  const ComeBackLimit limit;
  WritePackage();
  std::vector<std::string> extra = {"--console-mode", "1", "--uploader", "108"};
  extra.insert(extra.end(), c.boot.begin(), c.boot.end());
  Plug(0, {"PXR-FX", "B-07-1234", extra});
  const std::string file = (folder_ / "history.sqlite3").string();
  const auto r = Veltr({"upgrade", "--yes", "--verify", "--no-logic", "--json", "--port", "USB",
                        "--serial-number", "B07-1234", "--history", file});
  EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
  const nlohmann::json result = ResultObject(r.out);
  ASSERT_TRUE(result.contains("came_back")) << r.out;
  EXPECT_EQ(result["came_back"], c.cameBack) << r.out;
  EXPECT_EQ(result["message"], c.message) << r.out;
  EXPECT_EQ(result.value("detail", ""), c.detail) << r.out;
  EXPECT_NE(r.out.find("Firmware upgrade succeeded."), std::string::npos) << r.out;
  const std::string after = AfterTheExit(Log(0));
  if (std::string(c.detail) != "silent") {  // a silent device logs nothing it hears
    EXPECT_NE(after.find("identify (addressed)"), std::string::npos) << Log(0);
  }
  EXPECT_EQ(after.find("program-mode entry"), std::string::npos) << "no program-mode entry";
  EXPECT_EQ(after.find("upgrade-code page"), std::string::npos) << Log(0);

  // The history keeps the answer with the upgrade.
  history::HistoryStore store;
  history::HistoryOpenOptions options;
  options.create = false;
  options.readOnly = true;
  ASSERT_TRUE(store.Open(file, options)) << store.Reason();
  size_t upgrades = 0;
  for (const auto& job : store.Jobs()) {
    if (job.kind == "upgrade") {
      ++upgrades;
      EXPECT_EQ(job.cameBack, std::optional<bool>(c.cameBack.get<bool>()));
    }
  }
  EXPECT_EQ(upgrades, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, UsbVerifyTest,
    ::testing::Values(VerifyCase{"Back", {}, 0, true, "Firmware upgrade succeeded.", ""},
                      VerifyCase{"StillInTheUpgradeCode",
                                 {"--boot-fails", "upgrade"},
                                 2,
                                 false,
                                 "Firmware upgrade failed: the device did not come back after "
                                 "the upgrade.",
                                 "still runs the upgrade code"},
                      VerifyCase{"Silent",
                                 {"--boot-fails", "silent"},
                                 2,
                                 false,
                                 "Firmware upgrade failed: the device did not come back after "
                                 "the upgrade.",
                                 "silent"}),
    [](const auto& info) { return std::string(info.param.name); });

// Without --verify nothing goes to the device after the exit and the result is as it always was,
// even when the firmware does not start.
TEST_F(UsbE2eTest, WithoutVerifyTheDeviceIsNotAskedAgain) {
  WritePackage();
  Plug(0, {"PXR-FX",
           "B-07-1234",
           {"--console-mode", "1", "--uploader", "108", "--boot-fails", "silent"}});
  const auto r = Veltr(
      {"upgrade", "--yes", "--no-logic", "--json", "--port", "USB", "--serial-number", "B07-1234"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  const nlohmann::json result = ResultObject(r.out);
  EXPECT_FALSE(result.contains("came_back")) << r.out;
  EXPECT_EQ(result["message"], "Firmware upgrade succeeded.") << r.out;
  EXPECT_EQ(AfterTheExit(Log(0)).find("identify"), std::string::npos) << Log(0);
}

}  // namespace
}  // namespace veltr::e2e
