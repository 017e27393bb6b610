// veltr --all over serial: a simulated device on each of two pseudo-terminals, both upgraded at
// once, each with the wire of a single run.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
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
  std::string StartKl1a(const std::string& name, const std::string& hardware = "101") {
    const std::string state = Missing(name);
    fs::create_directories(state);
    auto sim = std::make_unique<SimulatorProcess>();
    EXPECT_TRUE(sim->Start(kBinDir + "/veltr-devsim", {"--type", "KL1A", "--hw", hardware,
                                                       "--serial", "B-07-1234", "--state", state}));
    const std::string tty = sim->SlavePath();
    sims_.push_back(std::move(sim));
    return tty;
  }

  RunResult Run(std::vector<std::string> args, const std::vector<std::string>& com) {
    for (size_t i = 0; i < com.size(); ++i) {
      args.push_back("--serial");
      args.push_back("COM" + std::to_string(i + 1) + "=" + com[i]);
    }
    args.insert(args.end(), {"--package", PackageDir(), "--ini", IniPath()});
    return RunProgram(kBinDir + "/veltr", args, 180);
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

}  // namespace
}  // namespace veltr::e2e
