/*
 * Backs each network-lab test. SetUp makes the lab and a temporary folder with a package
 * subfolder. Helpers write package files and start simulators on device addresses, and TearDown
 * drops the simulators before removing the folder. Memory stops every simulator before it reads a
 * state file, so the state it reads is the last one written.
 */
#include "netns/lab_test.h"

#include <cstdlib>
#include <fstream>

namespace veltr::netns {

namespace fs = std::filesystem;

void LabTest::SetUp() {
  std::string why;
  if (!lab_.Make(&why)) {
    GTEST_SKIP() << why;
  }
  std::string pattern = (fs::temp_directory_path() / "veltr-netns-XXXXXX").string();
  // mkdtemp fills in the XXXXXX inside the string's own buffer, so afterwards pattern holds the
  // name of the folder it made.
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  folder_ = pattern;
  fs::create_directories(PackageFolder());
}

void LabTest::TearDown() {
  // The simulators go first, before their state folders vanish.
  sims_.clear();
  if (!folder_.empty()) {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
}

void LabTest::WritePackageFile(const std::string& name, const Bytes& bytes) const {
  std::ofstream out(PackageFolder() / name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

void LabTest::WritePackageFile(const std::string& name, const std::string& text) const {
  WritePackageFile(name, Bytes(text.begin(), text.end()));
}

void LabTest::StartSimulator(const std::string& cidr, const std::vector<std::string>& args) {
  ASSERT_TRUE(lab_.AddDeviceAddress(cidr));
  auto sim = std::make_unique<e2e::SimulatorProcess>();
  ASSERT_TRUE(lab_.StartOnDevices(*sim, std::string(VELTR_BIN_DIR) + "/veltr-devsim", args));
  sims_.push_back(std::move(sim));
}

void LabTest::StopDevices() {
  for (auto& sim : sims_) {
    EXPECT_TRUE(sim->Stop()) << "the simulator did not end cleanly";
  }
  sims_.clear();
}

devsim::DeviceState LabTest::Memory(const std::string& state) {
  StopDevices();
  std::string error;
  auto memory = devsim::LoadState((folder_ / state).string(), &error);
  EXPECT_TRUE(memory) << error;
  return memory ? *memory : devsim::DeviceState{};
}

}  // namespace veltr::netns
