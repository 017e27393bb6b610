// veltr --all over serial: a simulated device on each of two pseudo-terminals, both upgraded at
// once, each with the wire of a single run.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/device_folder.h"

namespace veltr::e2e {
namespace {

namespace fs = std::filesystem;

class FleetSerialTest : public DeviceFolderTest {
 protected:
  // A KL1A whose memory lives in a folder of its own; returns its tty.
  std::string StartKl1a(const std::string& name, const std::string& hardware = "101",
                        const std::vector<std::string>& extra = {}) {
    const std::string state = Missing(name);
    fs::create_directories(state);
    auto sim = std::make_unique<SimulatorProcess>();
    std::vector<std::string> args = {"--type",   "KL1A",      "--hw",    hardware,
                                     "--serial", "B-07-1234", "--state", state};
    args.insert(args.end(), extra.begin(), extra.end());
    EXPECT_TRUE(sim->Start(kBinDir + "/veltr-devsim", args));
    const std::string tty = sim->SlavePath();
    sims_.push_back(std::move(sim));
    return tty;
  }

  RunResult Run(std::vector<std::string> args, const std::vector<std::string>& com,
                const SignalPlan* plan = nullptr) {
    for (size_t i = 0; i < com.size(); ++i) {
      args.push_back("--serial");
      args.push_back("COM" + std::to_string(i + 1) + "=" + com[i]);
    }
    args.insert(args.end(), {"--package", PackageDir(), "--ini", IniPath()});
    return RunProgram(kBinDir + "/veltr", args, 180, plan);
  }

  devsim::DeviceState Memory(const std::string& name) {
    std::string error;
    auto state = devsim::LoadState(Missing(name), &error);
    EXPECT_TRUE(state) << error;
    return state ? *state : devsim::DeviceState{};
  }

  // What crossed the line on a port, in order, without the times.
  std::vector<std::string> Wire(const std::string& trace, const std::string& port) {
    std::ifstream in(trace);
    std::vector<std::string> wire;
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      std::string time;
      std::string name;
      fields >> time >> name;
      std::string rest;
      std::getline(fields, rest);
      if (!line.empty() && line[0] != '#' && name == port) {
        wire.push_back(rest);
      }
    }
    return wire;
  }
};

TEST_F(FleetSerialTest, TwoPortsUpgradedAtOnceEachWithTheWireOfASingleRun) {
  const Bytes logic = ImageBytes(31146, 11);
  const Bytes processor = ImageBytes(3000, 12);
  WritePackageFile("pk1a1211.sop", logic);
  WritePackageFile("uk1a1211.bin", processor);
  WritePackageFile("VeltrUpgrade.ini", std::string("[KL1A]\nVersion=211\n"));
  const std::string one = StartKl1a("one");
  const std::string two = StartKl1a("two");
  const std::string single = StartKl1a("single");
  const std::string trace = Missing("fleet.trace");
  const auto r = Run({"upgrade", "--all", "--yes", "--trace", trace},
                     {one, Missing("tty2"), two, Missing("tty4")});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(HasLine(r.out, "[B-07-1234 COM1] Firmware upgrade succeeded.")) << r.out;
  EXPECT_TRUE(HasLine(r.out, "[B-07-1234 COM3] Firmware upgrade succeeded.")) << r.out;
  EXPECT_TRUE(HasLine(r.out, "2 devices: all succeeded")) << r.out;

  const std::string singleTrace = Missing("single.trace");
  const auto s = Run({"upgrade", "--yes", "--trace", singleTrace},
                     {single, Missing("tty2"), Missing("tty3"), Missing("tty4")});
  ASSERT_EQ(s.exitCode, 0) << s.out << s.err;
  StopDevices();
  for (const char* name : {"one", "two"}) {
    const auto memory = Memory(name);
    EXPECT_EQ(memory.LogicBytes(logic.size()), logic) << name;
    EXPECT_EQ(memory.ProcessorBytes(processor.size()), processor) << name;
  }
  const auto wire = Wire(singleTrace, "COM1");
  ASSERT_GT(wire.size(), 100u);
  EXPECT_EQ(Wire(trace + "-COM1", "COM1"), wire);
  EXPECT_EQ(Wire(trace + "-COM3", "COM3"), wire);
}

// The package holds the images of hardware 1.01 only: the two devices of hardware 1.02 are
// refused before a page goes to them, with the single run's message; the other is upgraded.
TEST_F(FleetSerialTest, DevicesOfAHardwareRevisionThePackageLacksAreRefusedAlone) {
  const Bytes logic = ImageBytes(31146, 13);
  const Bytes processor = ImageBytes(3000, 14);
  WritePackageFile("pk1a1211.sop", logic);
  WritePackageFile("uk1a1211.bin", processor);
  WritePackageFile("VeltrUpgrade.ini", std::string("[KL1A]\nVersion=211\n"));
  const std::string known = StartKl1a("known");
  const std::string newer = StartKl1a("newer", "102");
  const std::string another = StartKl1a("another", "102");
  const auto r = Run({"upgrade", "--all", "--yes"}, {known, newer, another, Missing("tty4")});
  EXPECT_EQ(r.exitCode, 12) << r.out << r.err;
  EXPECT_TRUE(HasLine(r.out, "[B-07-1234 COM1] Firmware upgrade succeeded.")) << r.out;
  for (const char* port : {"COM2", "COM3"}) {
    EXPECT_TRUE(HasLine(
        r.out, std::string("[B-07-1234 ") + port + "] Firmware upgrade failed: failed load file."))
        << port << r.out;
    // Refused by the run's check of the images, before the job would ask.
    EXPECT_FALSE(HasLine(
        r.out, std::string("[B-07-1234 ") + port + "] Ok to update Firmware of your system?"))
        << port << r.out;
  }
  StopDevices();
  EXPECT_EQ(Memory("known").LogicBytes(logic.size()), logic);
  for (const char* name : {"newer", "another"}) {
    for (const auto& entry : Memory(name).writeLog) {
      EXPECT_NE(entry.kind, devsim::WriteKind::kLogicPage) << name;
      EXPECT_NE(entry.kind, devsim::WriteKind::kProcessorPage) << name;
    }
  }
}

// Signals during an upload, one device at a time: the run says once that it waits, lets the upload
// finish, starts no other device and names the first signal, whichever came after it.
TEST_F(FleetSerialTest, SignalsDuringAnUploadAreAnsweredOnceAndTheFirstIsNamed) {
  const Bytes logic = ImageBytes(31146, 15);
  WritePackageFile("pk1a1211.sop", logic);
  WritePackageFile("uk1a1211.bin", ImageBytes(3000, 16));
  WritePackageFile("VeltrUpgrade.ini", std::string("[KL1A]\nVersion=211\n"));
  // 122 logic pages at 20 ms each: time enough for the signals to come during the upload.
  const std::string first = StartKl1a("first", "101", {"--page-time", "20"});
  const std::string second = StartKl1a("second");
  struct Case {
    const char* name;
    std::vector<int> signals;
    const char* named;
  };
  const Case cases[] = {
      {"Ctrl-C", {SIGINT}, "SIGINT"},
      {"TERM TERM HUP INT", {SIGTERM, SIGTERM, SIGHUP, SIGINT}, "SIGTERM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignalPlan plan;
    plan.signal = c.signals.front();
    plan.then.assign(c.signals.begin() + 1, c.signals.end());
    plan.after = "Uploading 1 block of";
    const auto r = Run({"upgrade", "--all", "--yes", "--jobs", "1"},
                       {first, second, Missing("tty3"), Missing("tty4")}, &plan);
    EXPECT_GE(r.signalledAt, 0) << r.out;
    EXPECT_EQ(r.exitCode, 12) << r.out << r.err;
    const std::string wait = "Please, wait for upload completion.\n";
    const size_t said = r.err.find(wait);
    EXPECT_NE(said, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(wait, said + 1), std::string::npos) << "said once: " << r.err;
    EXPECT_TRUE(HasLine(r.out, "[B-07-1234 COM1] Firmware upgrade succeeded.")) << r.out;
    const std::string summary =
        std::string("2 devices: 1 succeeded, 0 failed, 1 not started (stopped by ") + c.named + ")";
    EXPECT_NE(r.out.find(summary), std::string::npos) << r.out;
  }
  StopDevices();
  EXPECT_EQ(Memory("first").LogicBytes(logic.size()), logic);
  for (const auto& entry : Memory("second").writeLog) {
    EXPECT_NE(entry.kind, devsim::WriteKind::kLogicPage);
  }
}

// A signal during the first device's upload, one device at a time: the devices whose turn never
// came are not counted as upgraded. Each says why in words and carries a status that is not a
// success, in the JSON result and in the summary table; the device at work keeps its own.
TEST_F(FleetSerialTest, DevicesAStoppedRunNeverStartedCarryAFailingStatusAndTheReason) {
  WritePackageFile("pk1a1211.sop", ImageBytes(31146, 17));
  WritePackageFile("uk1a1211.bin", ImageBytes(3000, 18));
  WritePackageFile("VeltrUpgrade.ini", std::string("[KL1A]\nVersion=211\n"));
  const std::string first = StartKl1a("first", "101", {"--page-time", "20"});
  const std::string second = StartKl1a("second");
  const std::string third = StartKl1a("third");
  const std::string reason = "Not started: stopped by SIGTERM.";
  struct Case {
    const char* name;
    std::vector<std::string> extra;
  };
  const Case cases[] = {{"json", {"--json"}}, {"summary table", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignalPlan plan;
    plan.signal = SIGTERM;
    plan.after = "Uploading 1 block of";
    std::vector<std::string> args = {"upgrade", "--all", "--yes", "--jobs", "1"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const auto r = Run(args, {first, second, third, Missing("tty4")}, &plan);
    EXPECT_GE(r.signalledAt, 0) << r.out;
    EXPECT_EQ(r.exitCode, 12) << r.out << r.err;
    if (!c.extra.empty()) {
      nlohmann::json result;
      for (const auto& line : Lines(r.out)) {
        const auto event = nlohmann::json::parse(line, nullptr, false);
        if (event.is_object() && event.value("event", "") == "result") {
          result = event;
        }
      }
      ASSERT_TRUE(result.is_object()) << r.out;
      EXPECT_EQ(result["code"], 12) << r.out;
      const auto& devices = result["devices"];
      ASSERT_EQ(devices.size(), 3u) << r.out;
      EXPECT_EQ(devices[0]["state"], "done") << devices[0];
      EXPECT_EQ(devices[0]["code"], 0) << devices[0];
      EXPECT_EQ(devices[0]["message"], "Firmware upgrade succeeded.") << devices[0];
      for (size_t i = 1; i < devices.size(); ++i) {
        EXPECT_EQ(devices[i]["state"], "not started") << devices[i];
        EXPECT_EQ(devices[i]["code"], 12) << devices[i];
        EXPECT_EQ(devices[i]["message"], reason) << devices[i];
      }
      continue;
    }
    // The table's rows end with the result; the run's last line follows them. A device whose
    // turn never came was never searched: its port alone names it.
    for (const char* port : {"COM1", "COM2", "COM3"}) {
      const std::string label =
          std::string(port) == "COM1" ? std::string("B-07-1234 ") + port : std::string(port) + " ";
      std::string row;
      for (const auto& line : Lines(r.out)) {
        if (line.rfind(label, 0) == 0) {
          row = line;
        }
      }
      ASSERT_FALSE(row.empty()) << port << r.out;
      const std::string expected =
          std::string(port) == "COM1" ? "  Firmware upgrade succeeded." : "  " + reason;
      ASSERT_GE(row.size(), expected.size()) << row;
      EXPECT_EQ(row.substr(row.size() - expected.size()), expected) << row;
    }
    EXPECT_TRUE(
        HasLine(r.out, "3 devices: 1 succeeded, 0 failed, 2 not started (stopped by SIGTERM)"))
        << r.out;
  }
}

}  // namespace
}  // namespace veltr::e2e
