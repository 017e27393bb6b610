// veltr.exe, the Windows build, under Wine against the simulator: COM1 of the Wine prefix is a
// link to the simulator's pseudo-terminal. Each case runs once with veltr.exe and once with the
// Linux veltr, each on a fresh device of its own made alike, and the two runs must end alike.

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "devsim/device_state.h"
#include "e2e/device_folder.h"
#include "e2e/process.h"

namespace veltr::e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kWindowsExe = VELTR_WINDOWS_EXE;
const std::string kPrefix = VELTR_WINE_PREFIX;
const std::string kPrefixScript = VELTR_WINE_PREFIX_SCRIPT;

std::string ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

// A Windows program ends its lines with CR LF.
std::string WithoutCarriageReturns(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

// The lines both programs must print alike: the cold boot's count-down goes by the clock, so its
// lines are left out.
std::vector<std::string> ComparableLines(const std::string& out) {
  static const std::regex countDown(".*Cold boot: [0-9]+$");
  std::vector<std::string> lines;
  for (const auto& line : Lines(WithoutCarriageReturns(out))) {
    if (!std::regex_match(line, countDown)) {
      lines.push_back(line);
    }
  }
  return lines;
}

// "Z:\tmp\veltr-rel-1\package": a Linux path as Wine's drive Z: shows it to the program.
std::string WindowsPath(const std::string& path) {
  std::string windows = "Z:" + path;
  std::replace(windows.begin(), windows.end(), '/', '\\');
  return windows;
}

// The Wine prefix of the build, made once, and the environment every run under Wine takes.
void PrepareWine() {
  const RunResult made = RunProgram("/bin/bash", {kPrefixScript, kPrefix}, 900);
  ASSERT_EQ(made.exitCode, 0) << made.out << made.err;
  setenv("WINEPREFIX", kPrefix.c_str(), 1);
  setenv("WINEDEBUG", "-all", 1);
  setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
  unsetenv("DISPLAY");
}

struct WineCase {
  const char* name;
  std::vector<std::string> device;  // the simulator's options
  std::vector<std::string> veltr;   // the command, without ports and package
  bool package;                     // the test's firmware package in the package folder
  bool unplugMidUpload;             // the simulator is killed during the processor upload
  int exitCode;
  const char* lastLine;  // the run's last line on stdout; null: not looked at
  // Ctrl-C (SIGINT, which Wine turns into the console's Ctrl-C) once the output holds this text.
  const char* interruptAfter = nullptr;
  // A line both programs print on stderr; veltr.exe's own where it differs.
  const char* told = nullptr;
  const char* windowsTold = nullptr;
  // The device's user text 1 afterwards, as it keeps it (Windows-1252); null: not looked at.
  const char* text1 = nullptr;
};

void PrintTo(const WineCase& c, std::ostream* os) {
  *os << c.name;
}

class WineE2eTest : public DeviceFolderTest, public ::testing::WithParamInterface<WineCase> {
 protected:
  static void SetUpTestSuite() { PrepareWine(); }

  void SetUp() override {
    DeviceFolderTest::SetUp();
    ASSERT_TRUE(fs::exists(kWindowsExe)) << kWindowsExe;
  }

  // A simulator on its own state folder; with a link, the link names its terminal.
  std::unique_ptr<SimulatorProcess> StartSimulator(const std::string& name,
                                                   std::vector<std::string> args,
                                                   const std::string& link,
                                                   const std::string& errorFile) {
    const fs::path state = folder_ / name;
    fs::create_directories(state);
    args.insert(args.end(), {"--state", state.string()});
    if (!link.empty()) {
      args.insert(args.end(), {"--link", link});
    }
    auto sim = std::make_unique<SimulatorProcess>();
    EXPECT_TRUE(sim->Start(kBinDir + "/veltr-devsim", args, errorFile));
    return sim;
  }

  void WritePackage() {
    WritePackageFile("pk1a1211.sop", logic_);
    WritePackageFile("uk1a1211.bin", processor_);
    WritePackageFile("Build.txt", std::string("Build 13-12-10-A"));
    WritePackageFile("VeltrUpgrade.ini", std::string("[KL1A]\nVersion=211\n"));
  }

  // One run on a fresh device: the command line given runs while the simulator plays the case's
  // device; with unplugMidUpload the simulator is killed once the device wrote some pages.
  RunResult RunCase(const WineCase& c, const std::string& name,
                    const std::function<RunResult(const std::string& tty)>& run,
                    const std::string& link) {
    const fs::path log = folder_ / (name + ".log");
    std::vector<std::string> device = c.device;
    if (c.unplugMidUpload) {
      device.push_back("--verbose");
    }
    auto sim = StartSimulator(name, device, link, c.unplugMidUpload ? log.string() : std::string());
    const std::string tty = sim->SlavePath();
    if (!c.unplugMidUpload) {
      RunResult r = run(tty);
      EXPECT_TRUE(sim->Stop()) << "the simulator did not end cleanly";
      return r;
    }
    RunResult r;
    std::thread job([&] { r = run(tty); });
    const auto until = Clock::now() + std::chrono::seconds(120);
    while (Count(ReadWhole(log), "processor page") < 12 && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    sim->Kill();
    job.join();
    return r;
  }

  const SignalPlan* Plan(const WineCase& c) {
    if (c.interruptAfter == nullptr) {
      return nullptr;
    }
    plan_.signal = SIGINT;
    plan_.after = c.interruptAfter;
    return &plan_;
  }

  RunResult RunWindows(const WineCase& c) {
    return RunCase(
        c, "windows",
        [&](const std::string&) {
          std::vector<std::string> args = {kWindowsExe};
          args.insert(args.end(), c.veltr.begin(), c.veltr.end());
          args.insert(args.end(),
                      {"--package", WindowsPath(PackageDir()), "--ini", WindowsPath(IniPath())});
          return RunProgram("/usr/bin/wine", args, 300, Plan(c));
        },
        kPrefix + "/veltr-com1");
  }

  RunResult RunLinux(const WineCase& c) {
    return RunCase(
        c, "linux", [&](const std::string& tty) { return Veltr(c.veltr, tty, Plan(c)); }, "");
  }

  devsim::DeviceState StateOf(const std::string& name) {
    std::string error;
    const auto state = devsim::LoadState((folder_ / name).string(), &error);
    EXPECT_TRUE(state) << error;
    return state ? *state : devsim::DeviceState{};
  }

  SignalPlan plan_;
  const Bytes logic_ = ImageBytes(31146, 1);
  const Bytes processor_ = ImageBytes(10000, 2);
};

TEST_P(WineE2eTest, EndsAsTheLinuxProgramDoes) {
  const WineCase& c = GetParam();
  if (c.package) {
    WritePackage();
  } else {
    WritePackageFile("VeltrUpgrade.ini", std::string("[KL1A]\nVersion=211\n"));
  }
  // The two runs at once, each on its own device: most of a case is waiting on a line.
  auto windowsRun = std::async(std::launch::async, [&] { return RunWindows(c); });
  RunResult linux = RunLinux(c);
  const RunResult windows = windowsRun.get();
  // The package description line names the file as each system does.
  const std::string ini = IniPath();
  for (size_t at = linux.out.find(ini); at != std::string::npos; at = linux.out.find(ini, at)) {
    linux.out.replace(at, ini.size(), WindowsPath(ini));
  }
  SCOPED_TRACE("veltr.exe:\n" + windows.out + windows.err + "\nveltr:\n" + linux.out + linux.err);

  EXPECT_EQ(windows.exitCode, c.exitCode);
  EXPECT_EQ(linux.exitCode, c.exitCode);
  const auto windowsLines = ComparableLines(windows.out);
  const auto linuxLines = ComparableLines(linux.out);
  if (c.lastLine != nullptr) {
    ASSERT_FALSE(windowsLines.empty());
    EXPECT_EQ(windowsLines.back(), c.lastLine);
  }
  if (c.unplugMidUpload || c.interruptAfter != nullptr) {
    // Where the line went dead or the signal came differs from run to run; how the run ends
    // does not.
    if (c.lastLine != nullptr) {
      ASSERT_FALSE(linuxLines.empty());
      EXPECT_EQ(linuxLines.back(), c.lastLine);
    }
  } else {
    EXPECT_EQ(windowsLines, linuxLines);
  }

  if (c.interruptAfter != nullptr) {
    EXPECT_GE(windows.signalledAt, 0) << "never interrupted";
    EXPECT_GE(linux.signalledAt, 0) << "never interrupted";
    const bool told = c.exitCode == 0;  // an upload under way: told to wait
    const std::string wait = "Please, wait for upload completion.";
    EXPECT_EQ(windows.err.find(wait) != std::string::npos, told) << windows.err;
    EXPECT_EQ(linux.err.find(wait) != std::string::npos, told) << linux.err;
  }
  if (c.told != nullptr) {
    const std::string windowsTold = c.windowsTold != nullptr ? c.windowsTold : c.told;
    EXPECT_TRUE(HasLine(WithoutCarriageReturns(windows.err), windowsTold)) << windows.err;
    EXPECT_TRUE(HasLine(linux.err, c.told)) << linux.err;
  }
  if (c.text1 != nullptr) {
    for (const char* name : {"windows", "linux"}) {
      const auto info = StateOf(name).InfoArea();
      const std::string text(info.begin() + 64, info.begin() + 94);
      EXPECT_EQ(text.substr(0, text.find('\xFF')), c.text1) << name;
    }
  }
  if (c.package && !c.unplugMidUpload && c.exitCode == 0) {
    const auto device = StateOf("windows");
    EXPECT_EQ(device.LogicBytes(logic_.size()), logic_);
    EXPECT_EQ(device.ProcessorBytes(processor_.size()), processor_);
  }
}

class WineHistoryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { PrepareWine(); }
};

// veltr.exe keeps no history, so it has none to share: each shared-history command says so, with
// status 1, as its history command does.
TEST_F(WineHistoryTest, TheSharedHistoryIsNotAvailable) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"history", "sync"},
        std::vector<std::string>{"history", "--shared"},
        std::vector<std::string>{"history", "server-init", "--server", "dbname=veltrano"}}) {
    std::vector<std::string> command = {kWindowsExe};
    command.insert(command.end(), args.begin(), args.end());
    const RunResult r = RunProgram("/usr/bin/wine", command, 300);
    EXPECT_EQ(r.exitCode, 1) << args[1];
    EXPECT_EQ(WithoutCarriageReturns(r.err),
              "veltr: the shared history is not available in this build\n")
        << args[1];
  }
}

// The paths veltr.exe takes, as Windows names them: one that will not do is named with what
// stands there or the system's reason (a usage error, never an abort), and one with characters
// beyond the system's code page is found.
TEST_F(WineE2eTest, PathsAreNamedWithTheReasonAndTakenAsTyped) {
  WritePackage();
  const fs::path accented = folder_ / "B\u00FChne \u03A9";
  fs::create_directories(accented);
  fs::copy_file(IniPath(), accented / "VeltrUpgrade.ini");
  fs::create_symlink(folder_ / "loop-b", folder_ / "loop-a");
  fs::create_symlink(folder_ / "loop-a", folder_ / "loop-b");
  const std::string tooLong = WindowsPath((folder_ / std::string(256, 'n')).string());
  const std::string loop = WindowsPath((folder_ / "loop-a").string());
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string told;  // the start of a line on stderr, or on stdout for a run that goes on
  };
  const Case cases[] = {
      {{"--ini", "NUL"}, 64, "veltr: package description \"NUL\" is a device, not a plain file"},
      {{"--package", WindowsPath(IniPath())},
       64,
       "veltr: package folder \"" + WindowsPath(IniPath()) + "\" is a file, not a folder"},
      {{"--package", tooLong}, 64, "veltr: package folder \"" + tooLong + "\""},
      {{"--package", loop}, 64, "veltr: package folder \"" + loop + "\""},
      {{"--package", WindowsPath(accented.string()), "--ini",
        WindowsPath((accented / "VeltrUpgrade.ini").string())},
       9,  // found, and the run goes on to search
       "Package description: " + WindowsPath((accented / "VeltrUpgrade.ini").string())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1].substr(0, 80));
    std::vector<std::string> args = {kWindowsExe, "upgrade", "--no-autoselect", "--port", "COM3"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = RunProgram("/usr/bin/wine", args, 120);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    bool found = false;
    for (const auto& line : Lines(WithoutCarriageReturns(r.err + r.out))) {
      found = found || line.rfind(c.told, 0) == 0;
    }
    EXPECT_TRUE(found) << r.out << r.err;
  }
}

const std::vector<std::string> kKl1a = {"--type", "KL1A",     "--hw",      "101",     "--uploader",
                                        "110",    "--serial", "B-07-1234", "--text1", "Stage left"};

INSTANTIATE_TEST_SUITE_P(
    Wine, WineE2eTest,
    ::testing::Values(
        WineCase{"Info",
                 kKl1a,
                 {"info", "--port", "COM1"},
                 false,
                 false,
                 0,
                 "   Current User Text 2: \"\""},
        WineCase{"Upgrade",
                 kKl1a,
                 {"upgrade", "--yes", "--device-type", "KL1A", "--port", "COM1"},
                 true,
                 false,
                 0,
                 "Firmware upgrade succeeded."},
        WineCase{"ColdBoot",
                 {"--type", "KL1B", "--hw", "101", "--start", "dead", "--power-up-after", "3000"},
                 {"info", "--cold-boot", "--no-autoselect", "--port", "COM1"},
                 false,
                 false,
                 0,
                 "   Current User Text 2: \"\""},
        WineCase{"SilentDevice",
                 {"--type", "KL1A", "--start", "dead"},
                 {"info", "--no-autoselect", "--port", "COM1", "--device-type", "KL1A"},
                 false,
                 false,
                 9,
                 "-> not answered: run with --yes to wait for a cold boot"},
        WineCase{"UnpluggedMidUpload",
                 {"--type", "KL1A", "--hw", "101", "--slow", "10"},
                 {"upgrade", "--yes", "--no-logic", "--device-type", "KL1A", "--no-autoselect",
                  "--port", "COM1"},
                 true,
                 true,
                 3,
                 "Firmware upgrade failed: communication failed."},
        // Ctrl-C during an upload is told to wait: the upload runs to its end.
        WineCase{"InterruptedUpload",
                 {"--type", "KL1A", "--hw", "101", "--slow", "3"},
                 {"upgrade", "--yes", "--device-type", "KL1A", "--port", "COM1"},
                 true,
                 false,
                 0,
                 "Firmware upgrade succeeded.",
                 "   Uploading 1 block of"},
        // Outside an upload it ends the program at once, as the signal would.
        WineCase{"InterruptedSearch",
                 {"--type", "KL1A", "--start", "dead"},
                 {"info", "--cold-boot", "--no-autoselect", "--port", "COM1"},
                 false,
                 false,
                 128 + SIGINT,
                 nullptr,
                 "Cold boot: 10"},
        // A user text as typed, whatever the system's code page: both programs take and refuse
        // the same texts, and write what they take as the device keeps it.
        WineCase{"UserTextOutsideTheCodePage",
                 kKl1a,
                 {"user-text", "\u03A9mega stage", "Rack", "--yes", "--port", "COM1"},
                 false,
                 false,
                 64,
                 nullptr,
                 nullptr,
                 "veltr: user text 1: character 1 (\"\u03A9\") has no byte in the device's code "
                 "page (Windows-1252)",
                 nullptr,
                 "Stage left"},
        WineCase{"UserTextSymbol",
                 kKl1a,
                 {"user-text", "\u266A FOH", "Rack", "--yes", "--port", "COM1"},
                 false,
                 false,
                 64,
                 nullptr,
                 nullptr,
                 "veltr: user text 1: character 1 (\"\u266A\") has no byte in the device's code "
                 "page (Windows-1252)",
                 nullptr,
                 "Stage left"},
        // A byte that is no UTF-8: a Windows command line holds only characters, and Wine hands
        // veltr.exe the replacement character for it, which the device's code page lacks.
        WineCase{"UserTextNotUtf8",
                 kKl1a,
                 {"user-text", "a\xFF", "Rack", "--yes", "--port", "COM1"},
                 false,
                 false,
                 64,
                 nullptr,
                 nullptr,
                 "veltr: user text 1: character 2 (byte FF) is not UTF-8 text",
                 "veltr: user text 1: character 2 (\"\uFFFD\") has no byte in the device's code "
                 "page (Windows-1252)",
                 "Stage left"},
        WineCase{"UserTextAccented",
                 kKl1a,
                 {"user-text", "B\u00FChne links", "Rack", "--yes", "--port", "COM1"},
                 false,
                 false,
                 0,
                 "User text upgrade succeeded.",
                 nullptr,
                 nullptr,
                 nullptr,
                 "B\xFChne links"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veltr::e2e
