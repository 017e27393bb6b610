// veltr --all over Ethernet in the network lab: several simulated devices at their own addresses,
// all worked on at once, each as a single run would, none holding back another.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devsim/device_state.h"
#include "e2e/process.h"
#include "history/history_store.h"
#include "netns/lab_test.h"
#include "support/image_bytes.h"

namespace veltr::netns {
namespace {

namespace fs = std::filesystem;
using e2e::RunResult;
const std::string kBin = VELTR_BIN_DIR;

// The devices of a run: PL1-TP at 10.77.1.10 and on, serial numbers A-01-0010 and on, each with a
// state folder of its own.
class FleetLabTest : public LabTest {
 protected:
  static constexpr size_t kLogicLength = 235820;
  static constexpr size_t kProcessorLength = 20000;

  void SetUp() override {
    started_ = std::chrono::steady_clock::now();
    LabTest::SetUp();
    if (IsSkipped()) {
      return;
    }
    WritePackageFile("ppl11213.sop", test::ImageBytes(kLogicLength, 1));
    WritePackageFile("upl11213.bin", test::ImageBytes(kProcessorLength, 2));
    WritePackageFile("upl1etu1101.bin", test::ImageBytes(1024, 3));
    WritePackageFile("Build.txt", std::string("Build 26-12-10-E"));
    WritePackageFile("VeltrUpgrade.ini", std::string("[PL1-TP]\nVersion=213\n"));
  }

  // Each test of the lab makes a lab and starts its simulators: what that costs is told.
  void TearDown() override {
    LabTest::TearDown();
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::printf("%s.%s took %.1f s\n", test->test_suite_name(), test->name(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count());
  }

  static std::string Address(size_t n) { return "10.77.1." + std::to_string(10 + n); }
  static std::string Serial(size_t n) {
    char text[16];
    std::snprintf(text, sizeof text, "A01-%04zu", 10 + n);
    return text;
  }
  static std::string Label(size_t n) { return "[" + Serial(n) + " " + Address(n) + "] "; }
  // The serial number the device's record holds, as a search finds it.
  static std::string RecordedSerial(size_t n) {
    std::string serial = Serial(n);
    serial.insert(1, "-");
    return serial;
  }
  // A device named by its address is known by the serial number its record holds once found.
  static std::string NamedLabel(size_t n) {
    return "[" + RecordedSerial(n) + " " + Address(n) + "] ";
  }

  // Device n, a PL1-TP unless named otherwise, with the options of extra.
  void StartDevice(size_t n, const std::vector<std::string>& extra = {},
                   const std::string& type = "PL1-TP") {
    std::vector<std::string> args = {
        "--udp",    Address(n),        "--type",  type,
        "--serial", RecordedSerial(n), "--state", (folder_ / State(n)).string()};
    args.insert(args.end(), extra.begin(), extra.end());
    StartSimulator(Address(n) + "/24", args);
    ++devices_;
  }

  void StartDevices(size_t count, const std::vector<std::vector<std::string>>& extra = {}) {
    for (size_t n = 0; n < count; ++n) {
      StartDevice(n, n < extra.size() ? extra[n] : std::vector<std::string>{});
    }
  }

  std::string State(size_t n) const { return "device" + std::to_string(n); }

  std::vector<devsim::DeviceState> Memories() {
    StopDevices();
    std::vector<devsim::DeviceState> memories;
    for (size_t n = 0; n < devices_; ++n) {
      memories.push_back(Memory(State(n)));
    }
    return memories;
  }

  std::vector<std::string> Args(std::vector<std::string> args, bool all = true) const {
    if (all) {
      args.push_back("--all");
    }
    args.insert(args.end(), {"--yes", "--port", "Ethernet", "--device-type", "PL1-TP", "--package",
                             PackageFolder().string()});
    return args;
  }

  RunResult Veltr(const std::vector<std::string>& args, const e2e::SignalPlan* plan = nullptr,
                  bool all = true) {
    const auto line = lab_.HostCommand(kBin + "/veltr", Args(args, all));
    return e2e::RunProgram(line[0], {line.begin() + 1, line.end()}, 240, plan);
  }

  bool Upgraded(const devsim::DeviceState& memory) const {
    return memory.LogicBytes(kLogicLength) == test::ImageBytes(kLogicLength, 1) &&
           memory.ProcessorBytes(kProcessorLength) == test::ImageBytes(kProcessorLength, 2);
  }

  static size_t PagesWritten(const devsim::DeviceState& memory) {
    size_t pages = 0;
    for (const auto& entry : memory.writeLog) {
      pages += entry.kind == devsim::WriteKind::kLogicPage ||
               entry.kind == devsim::WriteKind::kProcessorPage;
    }
    return pages;
  }

  // What the device was written, in order: kind, page and length of each write.
  static std::vector<std::string> Writes(const devsim::DeviceState& memory) {
    std::vector<std::string> writes;
    for (const auto& entry : memory.writeLog) {
      writes.push_back(std::string(devsim::WriteKindName(entry.kind)) + " " +
                       std::to_string(entry.page) + " " + std::to_string(entry.count));
    }
    return writes;
  }

 private:
  std::chrono::steady_clock::time_point started_;
  size_t devices_ = 0;
};

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Every device ends as a single run would have left it: the same writes in the same order as a
// single run on a device of the same start state, and a complete row of its job in the history.
TEST_F(FleetLabTest, EightDevicesAllUpgradedEachWithTheWritesAndHistoryOfASingleRun) {
  constexpr size_t kDevices = 8;
  StartDevices(kDevices);
  const std::string trace = (folder_ / "fleet.trace").string();
  const std::string history = (folder_ / "history.sqlite3").string();
  const auto r = Veltr({"upgrade", "--trace", trace, "--history", history});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  for (size_t n = 0; n < kDevices; ++n) {
    EXPECT_TRUE(Has(r.out, Label(n) + "Firmware upgrade succeeded.\n")) << n << r.out;
    EXPECT_TRUE(Has(r.out, Label(n) + "   Searching Ethernet ... Uploading upgrade code ..."))
        << n << r.out;
  }
  EXPECT_TRUE(Has(r.out, "8 devices: all succeeded\n")) << r.out;
  std::printf("8 devices upgraded at once in %.1f s\n", r.seconds);

  // The single run, on a device the fleet run did not see.
  StartDevice(kDevices);
  const auto single =
      Veltr({"upgrade", "--address", Address(kDevices), "--no-history"}, nullptr, false);
  ASSERT_EQ(single.exitCode, 0) << single.out << single.err;
  const auto memories = Memories();
  const auto writes = Writes(memories[kDevices]);
  ASSERT_GT(writes.size(), 100u);
  for (size_t n = 0; n < kDevices; ++n) {
    EXPECT_TRUE(Upgraded(memories[n])) << "device " << n;
    EXPECT_EQ(Writes(memories[n]), writes) << "device " << n;
  }

  history::HistoryStore store;
  history::HistoryOpenOptions readOnly;
  readOnly.readOnly = true;
  ASSERT_TRUE(store.Open(history, readOnly)) << store.Reason();
  std::map<std::string, std::string> addresses;  // by serial number
  for (const auto& device : store.Devices()) {
    addresses[device.device.serialNumber] = device.device.ipAddress;
  }
  std::vector<std::string> upgraded;
  for (const auto& job : store.Jobs()) {
    if (job.kind != "upgrade") {
      continue;
    }
    upgraded.push_back(job.serialNumber);
    EXPECT_EQ(job.state, history::kJobEnded) << job.serialNumber;
    EXPECT_EQ(job.resultCode, 0) << job.serialNumber;
    EXPECT_EQ(job.message, "Firmware upgrade succeeded.") << job.serialNumber;
    EXPECT_EQ(job.logicAfter, 213) << job.serialNumber;
    EXPECT_FALSE(job.endedAt.empty()) << job.serialNumber;
    std::string listed = job.serialNumber;
    listed.erase(1, 1);
    EXPECT_EQ(job.traceFile, trace + "-" + listed + "-" + addresses[job.serialNumber])
        << job.serialNumber;
  }
  std::sort(upgraded.begin(), upgraded.end());
  std::vector<std::string> serials;
  for (size_t n = 0; n < kDevices; ++n) {
    serials.push_back(RecordedSerial(n));
  }
  EXPECT_EQ(upgraded, serials);
  const auto devices = store.Devices();
  ASSERT_EQ(devices.size(), kDevices);
  for (const auto& device : devices) {
    const size_t n = std::stoul(device.device.serialNumber.substr(5)) - 10;
    EXPECT_EQ(device.device.ipAddress, Address(n)) << device.device.serialNumber;
  }
}

// A device that goes silent fails with its own message; the others finish as if alone.
TEST_F(FleetLabTest, DeviceSilentFromAPageFailsAloneWithItsMessage) {
  constexpr size_t kDevices = 8;
  StartDevices(kDevices, {{}, {}, {}, {"--silent-after-pages", "40"}});
  const auto r = Veltr({"upgrade", "--json"});
  EXPECT_EQ(r.exitCode, 12) << r.out << r.err;
  nlohmann::json result;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    const auto event = nlohmann::json::parse(line);
    // The run's own notes (the package description it uses) are about no device.
    ASSERT_TRUE(event.contains("device") || event["event"] == "result" || event["event"] == "note")
        << line;
    result = event;
  }
  ASSERT_EQ(result["devices"].size(), kDevices) << r.out;
  for (const auto& device : result["devices"]) {
    const bool silent = device["device"]["address"] == Address(3);
    EXPECT_EQ(device["message"], silent ? "Firmware upgrade failed: communication failed."
                                        : "Firmware upgrade succeeded.")
        << device.dump();
    EXPECT_EQ(device["code"], silent ? 3 : 0) << device.dump();
  }
  const auto memories = Memories();
  for (size_t n = 0; n < kDevices; ++n) {
    EXPECT_EQ(Upgraded(memories[n]), n != 3) << "device " << n;
  }
}

// The package has no images for the last device's hardware revision, and no upgrade code for the
// type of the one before: both are refused before any device gets a page, with the single run's
// words, and get none themselves (the one without upgrade code is not even searched); the others
// are upgraded.
TEST_F(FleetLabTest, DevicesThePackageLacksFilesForAreRefusedBeforeAnyPage) {
  constexpr size_t kNoUpgradeCode = 6;
  constexpr size_t kNoImages = 7;
  WritePackageFile("um2eetu1101.bin", test::ImageBytes(1024, 4));
  StartDevices(kNoUpgradeCode);
  StartDevice(kNoUpgradeCode, {}, "VR2-TP");
  StartDevice(kNoImages, {"--hw", "120"}, "MT20E");
  // Two at a time: the first devices would be writing pages long before the last ones are
  // searched if the package were checked device by device.
  const auto r = Veltr({"upgrade", "--jobs", "2"});
  EXPECT_EQ(r.exitCode, 12) << r.out << r.err;
  const size_t firstPage = r.out.find("Uploading 1 block of");
  ASSERT_NE(firstPage, std::string::npos) << r.out;
  for (size_t n : {kNoUpgradeCode, kNoImages}) {
    const size_t refused = r.out.find(Label(n) + "Firmware upgrade failed: failed load file.\n");
    ASSERT_NE(refused, std::string::npos) << n << r.out;
    EXPECT_LT(refused, firstPage) << n << r.out;
    EXPECT_FALSE(Has(r.out, Label(n) + "Ok to update Firmware of your system?")) << n << r.out;
  }
  // The file missing, as the system names it, on a line of the device's own.
  EXPECT_TRUE(Has(r.out, Label(kNoUpgradeCode) + "uv2retu1101.bin: no such file")) << r.out;
  EXPECT_TRUE(Has(r.out, Label(kNoImages) + "pm2e2211.sop: no such file")) << r.out;
  EXPECT_FALSE(Has(r.out, Label(kNoUpgradeCode) + "   Searching")) << r.out;
  for (size_t n = 0; n < kNoUpgradeCode; ++n) {
    EXPECT_TRUE(Has(r.out, Label(n) + "Firmware upgrade succeeded.\n")) << n << r.out;
  }
  EXPECT_TRUE(Has(r.out, "8 devices: 2 failed\n")) << r.out;
  const auto memories = Memories();
  for (size_t n = 0; n < kNoUpgradeCode; ++n) {
    EXPECT_TRUE(Upgraded(memories[n])) << "device " << n;
  }
  EXPECT_EQ(PagesWritten(memories[kNoImages]), 0u);
  EXPECT_TRUE(memories[kNoUpgradeCode].writeLog.empty());
}

// Between its search and its job, another device takes the place of the second one: a VR2-TP in
// program mode at the same address. The job reads the identity again before its first page and
// writes nothing into it; the first device is upgraded meanwhile.
TEST_F(FleetLabTest, DeviceSwappedBeforeItsJobGetsNothing) {
  StartDevice(0, {"--page-time", "5"});  // its upload lasts while the other is swapped
  StartDevice(1);
  const auto line = lab_.HostCommand(kBin + "/veltr", Args({"upgrade", "--jobs", "1", "--address",
                                                            Address(0), "--address", Address(1)}));
  e2e::BackgroundProgram run;
  ASSERT_TRUE(run.Start(line[0], {line.begin() + 1, line.end()}, (folder_ / "run.out").string()));
  ASSERT_TRUE(run.WaitForOutput("Uploading 1 block of", 120)) << run.Output();

  EXPECT_TRUE(sims_[1]->Stop());
  auto newcomer = std::make_unique<e2e::SimulatorProcess>();
  ASSERT_TRUE(
      lab_.StartOnDevices(*newcomer, kBin + "/veltr-devsim",
                          {"--udp", Address(1), "--type", "VR2-TP", "--serial", "A-01-0097",
                           "--start", "program", "--state", (folder_ / "newcomer").string()}));
  sims_[1] = std::move(newcomer);

  EXPECT_EQ(run.Wait(), 12) << run.Output();
  const std::string out = run.Output();
  EXPECT_TRUE(Has(out, NamedLabel(0) + "Firmware upgrade succeeded.\n")) << out;
  EXPECT_TRUE(Has(out, NamedLabel(1) + "Firmware upgrade failed: invalid parameter.\n")) << out;
  EXPECT_TRUE(Has(out, "the device at " + Address(1) +
                           " now reports VR2-TP A-01-0097, not PL1-TP " + RecordedSerial(1) +
                           "; nothing written"))
      << out;
  EXPECT_FALSE(Has(out, NamedLabel(1) + "Firmware upgrade succeeded.")) << out;
  StopDevices();
  EXPECT_TRUE(Upgraded(Memory(State(0))));
  EXPECT_TRUE(Memory("newcomer").writeLog.empty());
}

TEST_F(FleetLabTest, OnlyOutdatedLeavesTheDevicesThatRunThePackagesVersions) {
  constexpr size_t kDevices = 8;
  const std::vector<std::string> current = {
      "--logic-version", "213", "--processor-version", "213", "--start", "loader"};
  StartDevices(kDevices, {current, {}, {}, current, {}, {}, current, {}});
  const auto r = Veltr({"upgrade", "--only-outdated"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  const auto memories = Memories();
  for (size_t n = 0; n < kDevices; ++n) {
    const bool upToDate = n % 3 == 0;
    EXPECT_EQ(Has(r.out, Label(n) + "up to date\n"), upToDate) << n << r.out;
    EXPECT_EQ(PagesWritten(memories[n]) == 0, upToDate) << n;
    EXPECT_EQ(Upgraded(memories[n]), !upToDate) << n;
  }
}

// With one device at work at a time, SIGTERM during the first upload lets it finish and starts
// no other; the report names them.
TEST_F(FleetLabTest, SigtermLetsTheRunningUploadFinishAndStartsNoOther) {
  StartDevices(3, {{"--slow", "2"}});  // 922 logic blocks: about 2 s for the signal to come
  e2e::SignalPlan plan;
  plan.signal = SIGTERM;
  plan.after = "Uploading 1 block of";
  const auto r = Veltr({"upgrade", "--jobs", "1", "--address", Address(0), "--address", Address(1),
                        "--address", Address(2)},
                       &plan);
  EXPECT_GE(r.signalledAt, 0) << r.out;
  EXPECT_EQ(r.exitCode, 12) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, NamedLabel(0) + "Firmware upgrade succeeded.\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "3 devices: 0 failed, 2 not started (stopped by SIGTERM)")) << r.out;
  const auto memories = Memories();
  EXPECT_TRUE(Upgraded(memories[0]));
  EXPECT_EQ(PagesWritten(memories[1]), 0u);
  EXPECT_EQ(PagesWritten(memories[2]), 0u);
}

// A signal while the devices are searched starts no job at all: the device found is not started,
// and the device after it is not searched. The address between them, where nothing answers, keeps
// the search going for seconds in case the signal is slow to come; whether its search had begun
// decides only whether it counts as failed.
TEST_F(FleetLabTest, SigtermDuringTheSearchStartsNoJob) {
  StartDevices(2);
  e2e::SignalPlan plan;
  plan.signal = SIGTERM;
  plan.after = "[" + Address(0) + "] You are connected to";
  const auto r = Veltr({"upgrade", "--jobs", "1", "--address", Address(0), "--address", Address(9),
                        "--address", Address(1)},
                       &plan);
  EXPECT_GE(r.signalledAt, 0) << r.out;
  EXPECT_EQ(r.exitCode, 12) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "3 devices: 0 failed, 3 not started (stopped by SIGTERM)\n") ||
              Has(r.out, "3 devices: 1 failed, 2 not started (stopped by SIGTERM)\n"))
      << r.out;
  EXPECT_FALSE(Has(r.out, "Ok to update Firmware of your system?")) << r.out;
  EXPECT_FALSE(Has(r.out, "[" + Address(1) + "]")) << r.out;
  const auto memories = Memories();
  EXPECT_EQ(PagesWritten(memories[0]), 0u);
  EXPECT_EQ(PagesWritten(memories[1]), 0u);
}

// Two runs on the same devices at once: each device is worked on by one of them; the other is
// told which process holds it.
TEST_F(FleetLabTest, TwoProcessesNeverWorkOnTheSameDevice) {
  // Slow enough that the two runs meet on every device.
  StartDevices(3, {{"--slow", "2"}, {"--slow", "2"}, {"--slow", "2"}});
  const std::vector<std::string> args = {"upgrade",  "--address", Address(0), "--address",
                                         Address(1), "--address", Address(2)};
  auto second = std::async(std::launch::async, [&] { return Veltr(args); });
  const auto first = Veltr(args);
  const auto other = second.get();
  const std::string both = first.out + other.out;
  for (size_t n = 0; n < 3; ++n) {
    const bool once = Has(both, NamedLabel(n) + "Firmware upgrade succeeded.\n");
    const size_t refused =
        both.find("[" + Address(n) + "] " + Address(n) + " is in use by process ");
    EXPECT_TRUE(once) << n << both;
    EXPECT_NE(refused, std::string::npos) << n << both;
  }
  // Which run gets which device is a race; the one turned away from a device did not succeed.
  EXPECT_TRUE(first.exitCode == 12 || other.exitCode == 12) << first.out << other.out;
  EXPECT_TRUE(first.exitCode == 0 || first.exitCode == 12) << first.out;
  EXPECT_TRUE(other.exitCode == 0 || other.exitCode == 12) << other.out;
  const auto memories = Memories();
  for (size_t n = 0; n < 3; ++n) {
    EXPECT_TRUE(Upgraded(memories[n])) << n;
  }
}

}  // namespace
}  // namespace veltr::netns
