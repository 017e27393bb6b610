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
const std::string kNotBack =
    "Firmware upgrade failed: the device did not come back after the upgrade.";

// The devices of a run: PL1-TP at 10.77.1.10 and on, serial numbers A-01-0010 and on, each with a
// state folder of its own.
class FleetLabTest : public LabTest {
 protected:
  static constexpr size_t kLogicLength = 235820;
  static constexpr size_t kProcessorLength = 20000;

  void SetUp() override {
    started_ = std::chrono::steady_clock::now();
    // A device that does not come back is given up soon.
    setenv("VELTR_COME_BACK_SECONDS", "2", 1);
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
    unsetenv("VELTR_COME_BACK_SECONDS");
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

  // The first device was upgraded; no other got a page.
  void ExpectOnlyTheFirstWritten() {
    const auto memories = Memories();
    ASSERT_FALSE(memories.empty());
    EXPECT_TRUE(Upgraded(memories[0]));
    for (size_t n = 1; n < memories.size(); ++n) {
      EXPECT_EQ(PagesWritten(memories[n]), 0u) << n;
    }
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

  // Waves 1, 2 and 5 with --max-failures 1, the first `failing` devices of the second wave
  // failing.
  void RunWithFailures(size_t failing) {
    constexpr size_t kDevices = 8;
    std::vector<std::vector<std::string>> faults(kDevices);
    for (size_t n = 1; n <= failing; ++n) {
      // Written, but the firmware does not start: silent, or still in the upgrade code.
      faults[n] = {"--boot-fails", n == 1 ? "silent" : "upgrade"};
    }
    StartDevices(kDevices, faults);
    std::vector<std::string> args = {"upgrade",        "--waves", "1,25%",
                                     "--max-failures", "1",       "--json"};
    for (size_t n = 0; n < kDevices; ++n) {
      args.insert(args.end(), {"--address", Address(n)});
    }
    const auto r = Veltr(args);
    EXPECT_EQ(r.exitCode, 12) << r.out << r.err;
    nlohmann::json result;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      const auto event = nlohmann::json::parse(line, nullptr, false);
      if (!event.is_discarded() && event.value("event", "") == "result") {
        result = event;
      }
    }
    ASSERT_EQ(result["devices"].size(), kDevices) << r.out;
    const auto memories = Memories();
    for (size_t n = 1; n <= failing; ++n) {
      const auto& device = result["devices"][n];
      EXPECT_EQ(device["message"], kNotBack) << device.dump();
      EXPECT_EQ(device["came_back"], false) << device.dump();
      EXPECT_EQ(device["detail"], n == 1 ? "silent" : "still runs the upgrade code")
          << device.dump();
    }
    for (size_t n = 3; n < kDevices; ++n) {
      const auto& device = result["devices"][n];
      if (failing == 1) {
        EXPECT_EQ(device["code"], 0) << device.dump();
        EXPECT_EQ(device["came_back"], true) << device.dump();
        EXPECT_TRUE(Upgraded(memories[n])) << n;
      } else {
        EXPECT_EQ(device["state"], "held") << device.dump();
        EXPECT_EQ(device["message"], "Held: the rollout stopped after 2 devices failed (limit 1).")
            << device.dump();
        EXPECT_EQ(PagesWritten(memories[n]), 0u) << n;
      }
    }
    EXPECT_EQ(result["message"], failing == 1 ? "8 devices: 7 succeeded, 1 failed"
                                              : "8 devices: 1 succeeded, 2 failed, 5 held")
        << r.out;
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
// type of the one before: both are refused with the single run's words and get no page. The
// upgrade code is checked by the listed type before any device is searched, so that device is
// refused before any device gets a page and is not even searched; the images need the hardware
// version only a search reads, so that device is refused at its own turn, before its question.
// The others are upgraded.
TEST_F(FleetLabTest, DevicesThePackageLacksFilesForAreRefusedBeforeTheirFirstPage) {
  constexpr size_t kNoUpgradeCode = 6;
  constexpr size_t kNoImages = 7;
  WritePackageFile("um2eetu1101.bin", test::ImageBytes(1024, 4));
  StartDevices(kNoUpgradeCode);
  StartDevice(kNoUpgradeCode, {}, "VR2-TP");
  StartDevice(kNoImages, {"--hw", "120"}, "MT20E");
  const auto r = Veltr({"upgrade", "--jobs", "2"});
  EXPECT_EQ(r.exitCode, 12) << r.out << r.err;
  const size_t firstPage = r.out.find("Uploading 1 block of");
  ASSERT_NE(firstPage, std::string::npos) << r.out;
  const size_t noCode =
      r.out.find(Label(kNoUpgradeCode) + "Firmware upgrade failed: failed load file.\n");
  ASSERT_NE(noCode, std::string::npos) << r.out;
  EXPECT_LT(noCode, firstPage) << r.out;
  EXPECT_TRUE(Has(r.out, Label(kNoImages) + "Firmware upgrade failed: failed load file.\n"))
      << r.out;
  for (size_t n : {kNoUpgradeCode, kNoImages}) {
    EXPECT_FALSE(Has(r.out, Label(n) + "Ok to update Firmware of your system?")) << n << r.out;
  }
  // The file missing, as the system names it, on a line of the device's own.
  EXPECT_TRUE(Has(r.out, Label(kNoUpgradeCode) + "uv2retu1101.bin: no such file")) << r.out;
  EXPECT_TRUE(Has(r.out, Label(kNoImages) + "pm2e2211.sop: no such file")) << r.out;
  EXPECT_FALSE(Has(r.out, Label(kNoUpgradeCode) + "   Searching")) << r.out;
  for (size_t n = 0; n < kNoUpgradeCode; ++n) {
    EXPECT_TRUE(Has(r.out, Label(n) + "Firmware upgrade succeeded.\n")) << n << r.out;
  }
  EXPECT_TRUE(Has(r.out, "8 devices: 6 succeeded, 2 failed\n")) << r.out;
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
                           "--start", "loader", "--state", (folder_ / "newcomer").string()}));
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
  EXPECT_TRUE(Has(r.out, "3 devices: 1 succeeded, 0 failed, 2 not started (stopped by SIGTERM)"))
      << r.out;
  const auto memories = Memories();
  EXPECT_TRUE(Upgraded(memories[0]));
  EXPECT_EQ(PagesWritten(memories[1]), 0u);
  EXPECT_EQ(PagesWritten(memories[2]), 0u);
}

// A signal while a device is searched starts no job at all: that device is not started, and the
// devices after it are not searched. The address searched first, where nothing answers, keeps the
// search going for seconds in case the signal is slow to come; whether its search had ended
// decides only whether it counts as failed.
TEST_F(FleetLabTest, SigtermDuringTheSearchStartsNoJob) {
  StartDevices(2);
  e2e::SignalPlan plan;
  plan.signal = SIGTERM;
  plan.after = "[" + Address(9) + "] Establishing connection";
  const auto r = Veltr({"upgrade", "--jobs", "1", "--address", Address(9), "--address", Address(0),
                        "--address", Address(1)},
                       &plan);
  EXPECT_GE(r.signalledAt, 0) << r.out;
  EXPECT_EQ(r.exitCode, 12) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "3 devices: 0 failed, 3 not started (stopped by SIGTERM)\n") ||
              Has(r.out, "3 devices: 1 failed, 2 not started (stopped by SIGTERM)\n"))
      << r.out;
  EXPECT_FALSE(Has(r.out, "[" + Address(0) + "]")) << r.out;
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

// The devices of a rollout named in their order: the waves take them so.
std::vector<std::string> Rollout(const std::vector<std::string>& options, size_t devices) {
  std::vector<std::string> args = {"upgrade"};
  args.insert(args.end(), options.begin(), options.end());
  for (size_t n = 0; n < devices; ++n) {
    args.insert(args.end(), {"--address", "10.77.1." + std::to_string(10 + n)});
  }
  return args;
}

// Where the first line of the output that starts with start and holds part is; npos when none.
size_t LineAt(const std::string& out, const std::string& start, const std::string& part) {
  for (size_t at = out.find(start); at != std::string::npos; at = out.find(start, at + 1)) {
    if ((at == 0 || out[at - 1] == '\n') &&
        out.substr(at, out.find('\n', at) - at).find(part) != std::string::npos) {
      return at;
    }
  }
  return std::string::npos;
}

// The run's final JSON result.
nlohmann::json ResultOf(const std::string& out) {
  nlohmann::json result;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const auto event = nlohmann::json::parse(line, nullptr, false);
    if (!event.is_discarded() && event.value("event", "") == "result") {
      result = event;
    }
  }
  return result;
}

// Waves 1 and 25% of 8 devices: a canary, then 2, then the 5 left; each wave's first page comes
// after every device of the wave before has ended.
TEST_F(FleetLabTest, WavesStartEachOnlyWhenTheOneBeforeEnded) {
  constexpr size_t kDevices = 8;
  StartDevices(kDevices);
  const auto r = Veltr(Rollout({"--waves", "1,25%"}, kDevices));
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  const std::vector<std::vector<size_t>> waves = {{0}, {1, 2}, {3, 4, 5, 6, 7}};
  size_t previousEnd = 0;
  for (size_t w = 0; w < waves.size(); ++w) {
    const std::string head = "Wave " + std::to_string(w + 1) + " of 3: ";
    const size_t started = r.out.find(head);
    ASSERT_NE(started, std::string::npos) << head << r.out;
    EXPECT_GT(started, previousEnd) << head << r.out;
    size_t end = 0;
    for (size_t n : waves[w]) {
      const size_t firstPage = LineAt(r.out, NamedLabel(n), "Uploading 1 block of");
      const size_t done = LineAt(r.out, NamedLabel(n), "Firmware upgrade succeeded.");
      ASSERT_NE(firstPage, std::string::npos) << n << r.out;
      ASSERT_NE(done, std::string::npos) << n << r.out;
      EXPECT_GT(firstPage, started) << n << r.out;
      end = std::max(end, done);
    }
    previousEnd = end;
  }
  EXPECT_TRUE(Has(r.out,
                  "Wave 1 of 3 ended: 1 succeeded. Start wave 2 (2 devices)?\n"
                  "-> yes (--yes)\n"))
      << r.out;
  EXPECT_TRUE(Has(r.out, "8 devices: all succeeded\n")) << r.out;
  // Waves check that each device came back.
  for (size_t n = 0; n < kDevices; ++n) {
    EXPECT_NE(LineAt(r.out, RecordedSerial(n) + " ", "  yes  "), std::string::npos) << n << r.out;
  }
  for (const auto& memory : Memories()) {
    EXPECT_TRUE(Upgraded(memory));
  }
}

// Every device fails its upgrade: the canary is the only one written; the 7 others are held, each
// with its reason, and the run ends with 12.
TEST_F(FleetLabTest, ACanaryThatFailsHoldsTheRest) {
  constexpr size_t kDevices = 8;
  // A package whose firmware does not start on this hardware: written, the device stays in the
  // upgrade code.
  StartDevices(kDevices,
               std::vector<std::vector<std::string>>(kDevices, {"--boot-fails", "upgrade"}));
  const std::string history = (folder_ / "history.sqlite3").string();
  const auto r = Veltr(Rollout({"--waves", "1,25%", "--json", "--history", history}, kDevices));
  EXPECT_EQ(r.exitCode, 12) << r.out << r.err;
  const auto result = ResultOf(r.out);
  ASSERT_EQ(result["devices"].size(), kDevices) << r.out;
  EXPECT_EQ(result["message"], "8 devices: 1 failed, 7 held") << r.out;
  const auto& canary = result["devices"][0];
  EXPECT_EQ(canary["state"], "done");
  EXPECT_EQ(canary["code"], 2) << canary.dump();
  EXPECT_EQ(canary["message"], kNotBack) << canary.dump();
  EXPECT_EQ(canary["detail"], "still runs the upgrade code") << canary.dump();
  EXPECT_EQ(canary["came_back"], false) << canary.dump();
  for (size_t n = 1; n < kDevices; ++n) {
    const auto& device = result["devices"][n];
    EXPECT_EQ(device["state"], "held") << device.dump();
    EXPECT_EQ(device["code"], 12) << device.dump();
    EXPECT_EQ(device["message"], "Held: the rollout stopped after 1 device failed (limit 0).")
        << device.dump();
    EXPECT_TRUE(device["came_back"].is_null()) << device.dump();
  }
  ExpectOnlyTheFirstWritten();
  // The history keeps each held device as an upgrade that did not happen, for a retry.
  history::HistoryStore store;
  history::HistoryOpenOptions readOnly;
  readOnly.readOnly = true;
  ASSERT_TRUE(store.Open(history, readOnly)) << store.Reason();
  size_t held = 0;
  for (const auto& job : store.Jobs()) {
    held += job.kind == "upgrade" && job.resultCode == 12 &&
            job.message == "Held: the rollout stopped after 1 device failed (limit 0).";
  }
  EXPECT_EQ(held, kDevices - 1);
}

// A canary that fails stops the rollout even where the limit would let one more failure by: no
// device of the next wave gets a page.
TEST_F(FleetLabTest, AFailedCanaryStopsTheRolloutWhateverTheLimit) {
  constexpr size_t kDevices = 3;
  StartDevices(kDevices,
               std::vector<std::vector<std::string>>(kDevices, {"--boot-fails", "upgrade"}));
  const auto r = Veltr(Rollout({"--waves", "1", "--max-failures", "2", "--json"}, kDevices));
  EXPECT_EQ(r.exitCode, 12) << r.out << r.err;
  const auto result = ResultOf(r.out);
  ASSERT_EQ(result["devices"].size(), kDevices) << r.out;
  EXPECT_EQ(result["devices"][0]["message"], kNotBack) << r.out;
  for (size_t n = 1; n < kDevices; ++n) {
    const auto& device = result["devices"][n];
    EXPECT_EQ(device["state"], "held") << device.dump();
    EXPECT_EQ(device["message"], "Held: every device of wave 1 failed.") << device.dump();
  }
  ExpectOnlyTheFirstWritten();
}

// Only the canary stops the rollout on its own: a later wave of one device that fails is within
// the limit, and the next wave starts.
TEST_F(FleetLabTest, ALaterWaveThatFailsIsCountedAgainstTheLimit) {
  constexpr size_t kDevices = 3;
  StartDevices(kDevices, {{}, {"--boot-fails", "upgrade"}, {}});
  const auto r = Veltr(Rollout({"--waves", "1,1", "--max-failures", "1", "--json"}, kDevices));
  EXPECT_EQ(r.exitCode, 12) << r.out << r.err;
  const auto result = ResultOf(r.out);
  ASSERT_EQ(result["devices"].size(), kDevices) << r.out;
  EXPECT_EQ(result["devices"][1]["message"], kNotBack) << r.out;
  EXPECT_EQ(result["devices"][2]["message"], "Firmware upgrade succeeded.") << r.out;
  EXPECT_EQ(result["message"], "3 devices: 2 succeeded, 1 failed") << r.out;
}

// --max-failures 1 over waves 1, 2 and 5, with devices of the second wave failing: one lets the
// rollout go on; a second stops it, and the last wave is held.
TEST_F(FleetLabTest, TheFailureLimitLetsOneFailureBy) {
  RunWithFailures(1);
}

TEST_F(FleetLabTest, TheFailureLimitStopsAtTheSecondFailure) {
  RunWithFailures(2);
}

// A retry of what failed: after a run where 2 of 8 devices failed, --only-failed takes exactly
// those 2 (now sound), and reports the others as skipped, not written, with a code that is not 0.
TEST_F(FleetLabTest, OnlyFailedTakesTheDevicesWhoseLastUpgradeFailed) {
  constexpr size_t kDevices = 8;
  const std::vector<std::string> silent = {"--silent-after-pages", "3"};
  StartDevices(kDevices, {{}, {}, silent, {}, {}, silent});
  const std::string history = (folder_ / "history.sqlite3").string();
  const auto first = Veltr({"upgrade", "--history", history});
  EXPECT_EQ(first.exitCode, 12) << first.out << first.err;

  for (size_t n : {2u, 5u}) {
    EXPECT_TRUE(sims_[n]->Stop());
    auto sound = std::make_unique<e2e::SimulatorProcess>();
    ASSERT_TRUE(lab_.StartOnDevices(*sound, kBin + "/veltr-devsim",
                                    {"--udp", Address(n), "--type", "PL1-TP", "--serial",
                                     RecordedSerial(n), "--state", (folder_ / State(n)).string()}));
    sims_[n] = std::move(sound);
  }
  const auto retry = Veltr({"upgrade", "--only-failed", "--json", "--history", history});
  EXPECT_EQ(retry.exitCode, 0) << retry.out << retry.err;
  const auto result = ResultOf(retry.out);
  ASSERT_EQ(result["devices"].size(), kDevices) << retry.out;
  size_t taken = 0;
  for (const auto& device : result["devices"]) {
    const std::string address = device["device"]["address"];
    const bool failedBefore = address == Address(2) || address == Address(5);
    if (failedBefore) {
      ++taken;
      EXPECT_EQ(device["message"], "Firmware upgrade succeeded.") << device.dump();
    } else {
      EXPECT_EQ(device["state"], "skipped") << device.dump();
      EXPECT_EQ(device["message"], "not failed last time") << device.dump();
      EXPECT_NE(device["code"], 0) << device.dump();
    }
  }
  EXPECT_EQ(taken, 2u) << retry.out;

  // Without a history there is nothing to retry from: a usage error that says so.
  const auto none = Veltr({"upgrade", "--only-failed", "--no-history"});
  EXPECT_EQ(none.exitCode, 64) << none.out << none.err;
  EXPECT_TRUE(Has(none.err, "--only-failed")) << none.err;
  EXPECT_TRUE(Has(none.err, "history")) << none.err;
}

// SIGTERM while the canary is written: it finishes; nothing of the next waves starts, and the
// rest are not started, with a code that is not 0.
TEST_F(FleetLabTest, SigtermBetweenWavesStartsNoFurtherWave) {
  constexpr size_t kDevices = 4;
  StartDevices(kDevices, {{"--slow", "2"}});
  e2e::SignalPlan plan;
  plan.signal = SIGTERM;
  plan.after = "Uploading 1 block of";
  const auto r = Veltr(Rollout({"--waves", "1,1", "--json"}, kDevices), &plan);
  EXPECT_GE(r.signalledAt, 0) << r.out;
  EXPECT_EQ(r.exitCode, 12) << r.out << r.err;
  const auto result = ResultOf(r.out);
  ASSERT_EQ(result["devices"].size(), kDevices) << r.out;
  EXPECT_EQ(result["devices"][0]["message"], "Firmware upgrade succeeded.");
  for (size_t n = 1; n < kDevices; ++n) {
    const auto& device = result["devices"][n];
    EXPECT_EQ(device["state"], "not started") << device.dump();
    EXPECT_EQ(device["code"], 12) << device.dump();
    EXPECT_EQ(device["message"], "Not started: stopped by SIGTERM.") << device.dump();
  }
  EXPECT_FALSE(Has(r.out, "\"Wave 2 of 3: ")) << r.out;
  ExpectOnlyTheFirstWritten();
}

// Waves without --yes, at a terminal: each wave is asked for as a whole, and the answer is the one
// its devices' questions get; a no holds the rest.
TEST_F(FleetLabTest, AtATerminalEachWaveIsConfirmedAndANoHoldsTheRest) {
  constexpr size_t kDevices = 3;
  StartDevices(kDevices);
  std::vector<std::string> args = Rollout({"--waves", "1"}, kDevices);
  args.insert(args.end(), {"--all", "--port", "Ethernet", "--device-type", "PL1-TP", "--package",
                           PackageFolder().string()});
  const auto line = lab_.HostCommand(kBin + "/veltr", args);
  e2e::BackgroundProgram run;
  ASSERT_TRUE(run.Start(line[0], {line.begin() + 1, line.end()}, (folder_ / "run.out").string()));
  ASSERT_TRUE(run.WaitForOutput("Start wave 1 of 2 (1 device)? [y/N] ", 120)) << run.Output();
  ASSERT_TRUE(run.Type("y\n"));
  ASSERT_TRUE(
      run.WaitForOutput("Wave 1 of 2 ended: 1 succeeded. Start wave 2 (2 devices)? [y/N] ", 120))
      << run.Output();
  ASSERT_TRUE(run.Type("n\n"));
  EXPECT_EQ(run.Wait(), 12) << run.Output();
  const std::string out = run.Output();
  EXPECT_TRUE(Has(out, "-> yes (the wave was confirmed)")) << out;
  EXPECT_FALSE(Has(out, "not answered")) << out;
  EXPECT_TRUE(Has(out, "3 devices: 1 succeeded, 0 failed, 2 held")) << out;
  // The held devices were never searched: their addresses name them.
  for (size_t n = 1; n < kDevices; ++n) {
    EXPECT_NE(LineAt(out, Address(n) + " ", "Held: stopped by the operator."), std::string::npos)
        << n << out;
  }
  ExpectOnlyTheFirstWritten();
}

}  // namespace
}  // namespace veltr::netns
