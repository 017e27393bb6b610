#pragma once

// What the lab's tests share: the lab itself, a temporary folder with the package the programs
// are given, and the simulators started in the device namespace, each with its state folder.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "devsim/device_state.h"
#include "e2e/process.h"
#include "netns/netns_lab.h"

namespace veltr::netns {

class LabTest : public ::testing::Test {
 protected:
  using Bytes = std::vector<uint8_t>;

  // Makes the lab (the test skips on a machine that cannot) and the folder, with package/ in it.
  void SetUp() override;
  // Stops the simulators and removes the folder.
  void TearDown() override;

  void WritePackageFile(const std::string& name, const Bytes& bytes) const;
  void WritePackageFile(const std::string& name, const std::string& text) const;
  std::filesystem::path PackageFolder() const { return folder_ / "package"; }

  // Puts the address/prefix on the device side and starts a simulator with the arguments there.
  void StartSimulator(const std::string& cidr, const std::vector<std::string>& args);
  void StopDevices();
  // The memory a simulator left in the state folder of that name; the simulators are stopped.
  devsim::DeviceState Memory(const std::string& state);

  NetnsLab lab_;
  std::filesystem::path folder_;
  std::vector<std::unique_ptr<e2e::SimulatorProcess>> sims_;
};

}  // namespace veltr::netns
