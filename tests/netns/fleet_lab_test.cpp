// veltr --all over Ethernet in the network lab: several simulated devices at their own addresses,
// all worked on at once, each as a single run would, none holding back another.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devsim/device_state.h"
#include "e2e/process.h"
#include "netns/netns_lab.h"
#include "support/image_bytes.h"

namespace veltr::netns {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using e2e::RunResult;
const std::string kBin = VELTR_BIN_DIR;

// The devices of a run: PL1-TP at 10.77.1.10 and on, serial numbers A-01-0010 and on, each with a
// state folder of its own.
class FleetLabTest : public ::testing::Test {
 protected:
  static constexpr size_t kLogicLength = 235820;
  static constexpr size_t kProcessorLength = 20000;

  void SetUp() override {
    std::string why;
    if (!lab_.Make(&why)) {
      GTEST_SKIP() << why;
    }
    std::string pattern = (fs::temp_directory_path() / "veltr-fleet-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    fs::create_directories(folder_ / "package");
    fs::create_directories(folder_ / "locks");
    Write("ppl11213.sop", test::ImageBytes(kLogicLength, 1));
    Write("upl11213.bin", test::ImageBytes(kProcessorLength, 2));
    Write("upl1etu1101.bin", test::ImageBytes(1024, 3));
    Write("Build.txt", "Build 26-12-10-E");
    Write("VeltrUpgrade.ini", "[PL1-TP]\nVersion=213\n");
  }

  void TearDown() override {
    sims_.clear();
    if (!folder_.empty()) {
      std::error_code ignored;
      fs::remove_all(folder_, ignored);
    }
  }

  static std::string Address(size_t n) { return "10.77.1." + std::to_string(10 + n); }
  static std::string Serial(size_t n) {
    char text[16];
    std::snprintf(text, sizeof text, "A01-%04zu", 10 + n);
    return text;
  }
  static std::string Label(size_t n) { return "[" + Serial(n) + " " + Address(n) + "] "; }
  // A device named by its address is known by the serial number its record holds once found.
  static std::string NamedLabel(size_t n) {
    std::string serial = Serial(n);
    serial.insert(1, "-");
    return "[" + serial + " " + Address(n) + "] ";
  }

  void StartDevices(size_t count, const std::vector<std::vector<std::string>>& extra = {}) {
    for (size_t n = 0; n < count; ++n) {
      ASSERT_TRUE(lab_.AddDeviceAddress(Address(n) + "/24"));
      std::string serial = Serial(n);
      serial.insert(1, "-");
      std::vector<std::string> args = {"--udp",    Address(n), "--type",  "PL1-TP",
                                       "--serial", serial,     "--state", State(n)};
      if (n < extra.size()) {
        args.insert(args.end(), extra[n].begin(), extra[n].end());
      }
      auto sim = std::make_unique<e2e::SimulatorProcess>();
      ASSERT_TRUE(lab_.StartOnDevices(*sim, kBin + "/veltr-devsim", args));
      sims_.push_back(std::move(sim));
    }
  }

  std::string State(size_t n) const { return (folder_ / ("device" + std::to_string(n))).string(); }

  std::vector<devsim::DeviceState> Memories() {
    for (auto& sim : sims_) {
      EXPECT_TRUE(sim->Stop()) << "the simulator did not end cleanly";
    }
    const size_t count = sims_.size();
    sims_.clear();
    std::vector<devsim::DeviceState> memories;
    for (size_t n = 0; n < count; ++n) {
      std::string error;
      auto memory = devsim::LoadState(State(n), &error);
      EXPECT_TRUE(memory) << error;
      memories.push_back(memory ? *memory : devsim::DeviceState{});
    }
    return memories;
  }

  void Write(const std::string& name, const Bytes& bytes) const {
    std::ofstream out(folder_ / "package" / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  void Write(const std::string& name, const std::string& text) const {
    Write(name, Bytes(text.begin(), text.end()));
  }

  std::vector<std::string> Args(std::vector<std::string> args) const {
    args.insert(args.end(), {"--all", "--yes", "--port", "Ethernet", "--device-type", "PL1-TP",
                             "--package", (folder_ / "package").string()});
    return args;
  }

  RunResult Veltr(const std::vector<std::string>& args, const e2e::SignalPlan* plan = nullptr) {
    const auto line = lab_.HostCommand(kBin + "/veltr", Args(args));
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

  NetnsLab lab_;
  fs::path folder_;
  std::vector<std::unique_ptr<e2e::SimulatorProcess>> sims_;
};

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_F(FleetLabTest, EightDevicesAllUpgradedEachFlashHoldsTheImages) {
  constexpr size_t kDevices = 8;
  StartDevices(kDevices);
  const auto r = Veltr({"upgrade"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  for (size_t n = 0; n < kDevices; ++n) {
    EXPECT_TRUE(Has(r.out, Label(n) + "Firmware upgrade succeeded.\n")) << n << r.out;
    EXPECT_TRUE(Has(r.out, Label(n) + "   Searching Ethernet ... Uploading upgrade code ..."))
        << n << r.out;
  }
  EXPECT_TRUE(Has(r.out, "8 devices: all succeeded\n")) << r.out;
  const auto memories = Memories();
  for (size_t n = 0; n < kDevices; ++n) {
    EXPECT_TRUE(Upgraded(memories[n])) << "device " << n;
  }
  std::printf("8 devices upgraded at once in %.1f s\n", r.seconds);
}

// A device that goes silent fails with its own message; the others finish as if alone.
TEST_F(FleetLabTest, DeviceSilentFromAPageFailsAloneWithItsMessage) {
  StartDevices(4, {{}, {"--silent-after-pages", "40"}});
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
  ASSERT_EQ(result["devices"].size(), 4u) << r.out;
  for (const auto& device : result["devices"]) {
    const bool silent = device["device"]["address"] == Address(1);
    EXPECT_EQ(device["message"], silent ? "Firmware upgrade failed: communication failed."
                                        : "Firmware upgrade succeeded.")
        << device.dump();
    EXPECT_EQ(device["code"], silent ? 3 : 0) << device.dump();
  }
  const auto memories = Memories();
  for (size_t n : {0, 2, 3}) {
    EXPECT_TRUE(Upgraded(memories[n])) << "device " << n;
  }
}

TEST_F(FleetLabTest, OnlyOutdatedLeavesTheDevicesThatRunThePackagesVersions) {
  const std::vector<std::string> current = {
      "--logic-version", "213", "--processor-version", "213", "--start", "loader"};
  StartDevices(5, {current, {}, current, {}, current});
  const auto r = Veltr({"upgrade", "--only-outdated"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  const auto memories = Memories();
  for (size_t n = 0; n < 5; ++n) {
    const bool upToDate = n % 2 == 0;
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
