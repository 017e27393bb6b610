// Two engines in one process, each with its own ports, worker, notice channel and device record,
// upgrading two simulated devices at the same time over two pseudo-terminals.

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "devsim/device_state.h"
#include "e2e/process.h"
#include "engine/display.h"
#include "engine/jobs.h"
#include "engine/upgrade_engine.h"
#include "package/package_description.h"
#include "support/image_bytes.h"
#include "transport/port_map.h"
#include "transport/system_ports.h"

namespace veltr::e2e {
namespace {

namespace fs = std::filesystem;
using test::ImageBytes;

// One device and the engine that serves it: a simulator with its own memory and tty, a package
// folder with its own image, and an engine whose COM1 is that tty.
struct Station {
  fs::path folder;
  SimulatorProcess simulator;
  CVeltrPortMap map;
  IVeltrDisplay display;
  AppSettings settings;
  PackageVersionTable package;
  std::unique_ptr<UpgradeEngine> engine;
  std::vector<uint8_t> image;

  bool Start(const fs::path& root, int n) {
    folder = root / ("station" + std::to_string(n));
    fs::create_directories(folder / "package");
    image = ImageBytes(3000, static_cast<uint8_t>(20 + n));
    std::ofstream out(folder / "package" / "uk1a1211.bin", std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.data()),
              static_cast<std::streamsize>(image.size()));
    out.close();
    if (!simulator.Start(
            std::string(VELTR_BIN_DIR) + "/veltr-devsim",
            {"--type", "KL1A", "--hw", "101", "--state", (folder / "device").string()})) {
      return false;
    }
    map.Set("COM1", simulator.SlavePath());
    MakeEngine();
    return true;
  }

  void MakeEngine() {
    engine = std::make_unique<UpgradeEngine>(MakeSystemPorts(map));
    engine->SetDisplay(&display);
    engine->SetSettings(&settings);
    engine->SetPackage(&package);
    engine->SetWorkingFolder((folder / "package").string());
  }

  JobRequest Request() const {
    JobRequest request = RequestFrom(settings);
    request.port = kPortCom1;
    request.autoselect = false;
    request.uploadLogic = false;
    return request;
  }

  // Takes the engine's notices until its job has finished.
  bool WaitForJob() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < until) {
      const auto notice = engine->Notices().Take(std::chrono::milliseconds(200));
      if (notice && notice->kind == Notice::Kind::JobFinished) {
        engine->WaitForWorker();
        engine->ClearBusy();
        return true;
      }
    }
    return false;
  }
};

TEST(TwoEngines, UpgradeTwoDevicesAtOnceEachWithItsOwnState) {
  std::string pattern = (fs::temp_directory_path() / "veltr-engines-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path root = pattern;
  {
    std::array<Station, 2> stations;
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(stations[i].Start(root, i));
    }
    for (auto& station : stations) {
      ASSERT_TRUE(station.engine->StartJob(FirmwareBody, station.Request()));
    }
    for (auto& station : stations) {
      ASSERT_TRUE(station.WaitForJob()) << "no job-finished notice";
    }
    for (auto& station : stations) {
      const JobOutcome& outcome = station.engine->LastOutcome();
      EXPECT_TRUE(outcome.Succeeded()) << outcome.Code() << " " << outcome.detail;
      EXPECT_EQ(outcome.kind, FirmwareUpgrade);
      EXPECT_EQ(station.engine->Device().type, KL1A);
      EXPECT_EQ(station.display.GetLine(1, 4), "   Uploading 13 block of 13 ... Done");
      // Out of program mode, so that the simulator saves its memory and ends.
      ASSERT_TRUE(station.engine->StartJob(ConnectOrBootBody, station.Request()));
      ASSERT_TRUE(station.WaitForJob());
      EXPECT_TRUE(station.engine->LastOutcome().Succeeded());
      station.engine.reset();
      ASSERT_TRUE(station.simulator.Stop());
      std::string error;
      const auto state = devsim::LoadState((station.folder / "device").string(), &error);
      ASSERT_TRUE(state) << error;
      EXPECT_EQ(state->ProcessorBytes(station.image.size()), station.image)
          << "each device holds its own station's image";
    }
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

size_t OpenDescriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// Resident memory in kB, from the second field of statm (pages).
long ResidentKb() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// A program that upgrades one device after another makes an engine for each and drops it: what
// an engine holds (ports, worker, trace, notice channel) goes with it. Each upgrade takes about
// 1.5 s with its search, so the suite runs 30; VELTR_SOAK_UPGRADES=200 runs the long soak.
TEST(EngineSoak, UpgradesEachOnAFreshEngineLeaveDescriptorsAndMemoryFlat) {
  const char* asked = std::getenv("VELTR_SOAK_UPGRADES");
  const int kUpgrades = asked != nullptr && std::atoi(asked) > 20 ? std::atoi(asked) : 30;
  constexpr int kWarmUp = 10;
  std::string pattern = (fs::temp_directory_path() / "veltr-soak-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path root = pattern;
  size_t descriptors = 0;
  long resident = 0;
  {
    Station station;
    ASSERT_TRUE(station.Start(root, 0));
    for (int i = 0; i < kUpgrades; ++i) {
      if (i > 0) {
        station.MakeEngine();
      }
      ASSERT_TRUE(station.engine->StartJob(FirmwareBody, station.Request()));
      ASSERT_TRUE(station.WaitForJob()) << "upgrade " << i;
      ASSERT_TRUE(station.engine->LastOutcome().Succeeded())
          << "upgrade " << i << ": " << station.engine->LastOutcome().detail;
      station.engine.reset();
      if (i + 1 == kWarmUp) {
        descriptors = OpenDescriptors();
        resident = ResidentKb();
      }
    }
    const size_t descriptorsAfter = OpenDescriptors();
    const long residentAfter = ResidentKb();
    EXPECT_EQ(descriptorsAfter, descriptors);
    // Generous, for the allocator keeps what it likes; an engine's buffers lost in every run
    // would go past it within the long soak.
    EXPECT_LT(residentAfter - resident, 4096) << resident << " kB after " << kWarmUp << " runs";
    std::printf(
        "%d upgrades on fresh engines: %zu descriptors after %d and %zu at the end, "
        "resident %ld kB and %ld kB\n",
        kUpgrades, descriptors, kWarmUp, descriptorsAfter, resident, residentAfter);
    ASSERT_TRUE(station.simulator.Stop());
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

}  // namespace
}  // namespace veltr::e2e
