// veltr.exe, the Windows build, under Wine in the network lab: discovery and the upgrade of two
// simulated devices over UDP. Wine's sockets belong to its server process, so the prefix used
// here is the lab's alone: its server is started inside the lab's host namespace (every program
// goes through in_lab.sh, which refuses to run anywhere else) and stopped there when the test
// ends. Skipped, never run elsewhere, when the namespaces cannot be made.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "devsim/device_state.h"
#include "e2e/process.h"
#include "netns/lab_test.h"
#include "support/image_bytes.h"

namespace veltr::netns {
namespace {

namespace fs = std::filesystem;
using e2e::RunResult;
using veltr::test::ImageBytes;

const std::string kWindowsExe = VELTR_WINDOWS_EXE;
const std::string kPrefix = VELTR_WINE_LAB_PREFIX;
const std::string kPrefixScript = VELTR_WINE_PREFIX_SCRIPT;

// The listing's rows, CR and runs of blanks taken out, in the order printed.
std::vector<std::string> Rows(const std::string& out) {
  std::vector<std::string> rows;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string word;
    std::string row;
    while (words >> word) {
      row += (row.empty() ? "" : " ") + word;
    }
    if (!row.empty() && std::isdigit(static_cast<unsigned char>(row[0]))) {
      rows.push_back(row);
    }
  }
  return rows;
}

bool HasLine(const std::string& out, const std::string& wanted) {
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    if (line == wanted) {
      return true;
    }
  }
  return false;
}

std::string WindowsPath(const fs::path& path) {
  std::string windows = "Z:" + path.string();
  std::replace(windows.begin(), windows.end(), '/', '\\');
  return windows;
}

class WineLabTest : public LabTest {
 protected:
  void SetUp() override {
    LabTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    ASSERT_TRUE(fs::exists(kWindowsExe)) << kWindowsExe;
    setenv("WINEPREFIX", kPrefix.c_str(), 1);
    setenv("WINEDEBUG", "-all", 1);
    setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
    unsetenv("DISPLAY");
    // A server of this prefix left by an earlier run that ended badly goes first; the prefix is
    // then made (once) inside the lab.
    lab_.RunOnHost("/usr/bin/wineserver", {"-k"}, 60);
    const RunResult made = lab_.RunOnHost("/bin/bash", {kPrefixScript, kPrefix}, 900);
    ASSERT_EQ(made.exitCode, 0) << made.out << made.err;
    wineStarted_ = true;
  }

  void TearDown() override {
    if (wineStarted_) {
      lab_.RunOnHost("/usr/bin/wineserver", {"-k"}, 60);
    }
    LabTest::TearDown();
  }

  void StartDevice(const std::string& cidr, std::vector<std::string> options,
                   const std::string& state) {
    std::vector<std::string> args = {"--udp", cidr.substr(0, cidr.find('/'))};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"--state", (folder_ / state).string()});
    StartSimulator(cidr, args);
  }

  RunResult VeltrExe(std::vector<std::string> args) {
    if (args[0] != "discover") {
      args.insert(args.end(), {"--package", WindowsPath(PackageFolder()), "--ini",
                               WindowsPath(PackageFolder() / "VeltrUpgrade.ini")});
    }
    args.insert(args.begin(), kWindowsExe);
    return lab_.RunOnHost("/usr/bin/wine", args, 300);
  }

  bool wineStarted_ = false;
};

struct LabDevice {
  const char* cidr;
  const char* type;
  const char* serial;
  const char* sop;
  size_t logicLength;
  const char* bin;
  const char* upgradeCode;
};

const LabDevice kDevices[] = {
    {"10.77.1.2/24", "PXR-FX", "A-01-0200", "ppxx1213.sop", 773864, "upxx1213.bin",
     "upxxetu1101.bin"},
    {"10.77.1.3/24", "PL1-TP", "C-12-9999", "ppl11213.sop", 235820, "upl11213.bin",
     "upl1etu1101.bin"},
};

TEST_F(WineLabTest, DiscoversTwoDevicesThenUpgradesEach) {
  std::string ini;
  for (size_t i = 0; i < std::size(kDevices); ++i) {
    const LabDevice& d = kDevices[i];
    WritePackageFile(d.sop, ImageBytes(d.logicLength, static_cast<uint8_t>(10 + i)));
    WritePackageFile(d.bin, ImageBytes(20000, static_cast<uint8_t>(20 + i)));
    WritePackageFile(d.upgradeCode, ImageBytes(1024, static_cast<uint8_t>(30 + i)));
    ini += std::string("[") + d.type + "]\nVersion=213\n";
    // The first device answers the broadcast later: the listing keeps the order of the answers.
    std::vector<std::string> options = {"--type", d.type,     "--uploader",
                                        "108",    "--serial", d.serial};
    if (i == 0) {
      options.insert(options.end(), {"--discovery-delay", "250"});
    }
    StartDevice(d.cidr, options, "device" + std::to_string(i));
  }
  WritePackageFile("Build.txt", std::string("Build 26-12-10-E"));
  WritePackageFile("VeltrUpgrade.ini", ini);

  const RunResult listed = VeltrExe({"discover", "--port", "Ethernet"});
  EXPECT_EQ(listed.exitCode, 0) << listed.out << listed.err;
  EXPECT_EQ(Rows(listed.out), (std::vector<std::string>{"1 PL1-TP C12-9999 10.77.1.3 Veltrano Ok",
                                                        "2 PXR-FX A01-0200 10.77.1.2 Veltrano Ok"}))
      << listed.out << listed.err;

  for (const LabDevice& d : kDevices) {
    const std::string address = std::string(d.cidr).substr(0, std::string(d.cidr).find('/'));
    const RunResult r = VeltrExe(
        {"upgrade", "--yes", "--port", "Ethernet", "--address", address, "--device-type", d.type});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(" Uploading upgrade code ..."), std::string::npos) << r.out;
    EXPECT_TRUE(HasLine(r.out, "Firmware upgrade succeeded.")) << r.out;
  }

  for (size_t i = 0; i < std::size(kDevices); ++i) {
    const LabDevice& d = kDevices[i];
    const auto memory = Memory("device" + std::to_string(i));
    EXPECT_EQ(memory.LogicBytes(d.logicLength),
              ImageBytes(d.logicLength, static_cast<uint8_t>(10 + i)))
        << d.type;
    EXPECT_EQ(memory.ProcessorBytes(20000), ImageBytes(20000, static_cast<uint8_t>(20 + i)))
        << d.type;
  }
}

}  // namespace
}  // namespace veltr::netns
