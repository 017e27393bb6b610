// veltr: the upgrade engine from the command line, for scripted and headless work.

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "base/file_path.h"
#include "cli/arguments.h"
#include "cli/cli_output.h"
#include "cli/cli_ui.h"
#include "cli/exit_status.h"
#include "cli/fleet.h"
#include "cli/history_command.h"
#include "cli/terminal.h"
#include "engine/app_settings.h"
#include "engine/come_back.h"
#include "engine/connection.h"
#include "engine/device_run.h"
#include "engine/jobs.h"
#include "engine/locking_port.h"
#include "engine/run_end.h"
#include "engine/text_codec.h"
#include "engine/upgrade_engine.h"
#include "fleet/rollout.h"
#include "history/history_export.h"
#include "jobhistory/job_history.h"
#include "package/package_description.h"
#include "protocol/device_types.h"
#include "protocol/result_code.h"
#include "transport/port_ethernet.h"
#include "transport/serial_enum.h"
#include "transport/system_ports.h"

namespace veltr::cli {
namespace {

enum class Command { Info, Upgrade, EraseSettings, UserText, Boot, Ports, Discover };

struct Options {
  std::string port = "COM1";
  bool autoselect = true;
  std::string deviceType = "KL1A";
  std::vector<std::string> serialMaps;
  // USB: the device to connect to; with --all, the devices to take (repeatable).
  std::vector<std::string> serialNumbers;
  // Ethernet: the device to connect to, dotted or by host name; with --all, the devices to take.
  std::vector<std::string> addresses;
  bool first = false;  // USB, Ethernet: take the first device that answered a listing
  bool coldBoot = false;
  std::string packageDir;
  std::string iniFile;
  bool noLogic = false;
  bool noProcessor = false;
  bool bios = false;
  bool yes = false;
  bool json = false;
  std::string traceFile;
  std::string userText[2];
  bool all = false;  // every device found, each on an engine of its own
  unsigned jobs = 0;
  bool onlyOutdated = false;
  // With upgrade --all: the wave sizes and the failure limit, each as typed (given when not empty).
  std::vector<std::string> waves;
  std::vector<std::string> maxFailures;
  bool onlyFailed = false;
  bool verify = false;       // check that each upgraded device came back
  bool followLinks = false;  // read package files that are links out of the package folder
};

// The one device a single run is told, or empty.
std::string Single(const std::vector<std::string>& names) {
  return names.empty() ? std::string() : names.front();
}

// While an upload runs (a job busy on a device in program mode), Ctrl-C, SIGTERM and SIGHUP must
// not cut it short: a device with half its pages written does not start. The handlers only note
// the signal; the main loop decides. Outside an upload the program ends as a signal would end it,
// after taking a device in program mode out of it.
std::atomic<int> g_signal{0};

// The run's history writer, so that a signal that ends the program ends it after the records the
// jobs handed over are written (or kept in the journal): a job that ended is never left "running".
history::HistoryWriter* g_historyWriter = nullptr;

[[noreturn]] void EndBySignalAfterHistory(int signal) {
  std::fflush(stdout);
  if (auto* writer = std::exchange(g_historyWriter, nullptr)) {
    writer->Close();
    if (const std::string warning = writer->TakeWarning(); !warning.empty()) {
      std::fprintf(stderr, "veltr: warning: %s\n", TerminalSafe(warning).c_str());
    }
  }
  EndBySignal(signal);
}

// The signal that arrived and what became of it.
struct SignalState {
  int deferred = 0;  // arrived during an upload: the job runs on, the program ends with its status
  int ending = 0;    // arrived while the device was idle in program mode: end after leaving it
};

void SayWaiting(CliOutput& output) {
  static const char kWait[] = "Please, wait for upload completion.\n";
  output.Flush();  // not into the middle of a progress line on the same terminal
  (void)!write(STDERR_FILENO, kWait, sizeof kWait - 1);
  if (output.Json()) {
    output.Note("Please, wait for upload completion.");
  }
}

// Looks at a signal that arrived since the last look.
void CheckSignal(UpgradeEngine& engine, CliOutput& output, SignalState& state) {
  const int signal = g_signal.exchange(0);
  if (signal == 0) {
    return;
  }
  if (engine.IsBusy() && engine.IsConnected()) {
    state.deferred = signal;
    SayWaiting(output);
    return;
  }
  if (!engine.IsConnected()) {
    EndBySignalAfterHistory(signal);  // nothing on the device to put right
  }
  state.ending = signal;  // idle in program mode: the engine takes the device out as the run ends
}

std::optional<PortId> ParsePortId(const std::string& name) {
  for (PortId id : kSelectablePorts) {
    if (strcasecmp(name.c_str(), PortNameOf(id)) == 0) {
      return id;
    }
  }
  return std::nullopt;
}

std::optional<DeviceType> ParseDeviceType(const std::string& name) {
  const DeviceType exact = TypeFromShortName(name);
  if (exact != kNoDeviceType) {
    return exact;
  }
  for (DeviceType type = 0; type < kDeviceTypeCount; ++type) {
    if (strcasecmp(name.c_str(), GetShortName(type)) == 0) {
      return type;
    }
  }
  return std::nullopt;
}

std::string DeviceTypeList() {
  std::string list;
  for (DeviceType type = 0; type < kDeviceTypeCount; ++type) {
    list += (type == 0 ? "" : ", ");
    list += GetShortName(type);
  }
  return list;
}

// Usage errors are told on stderr and, with --json, as the run's result object too.
int UsageError(const std::string& command, bool json, const std::string& text) {
  std::fprintf(stderr, "veltr: %s\n", TerminalSafe(text, true).c_str());
  if (json) {
    CliOutput(stdout, false, true).Result(command, kExitUsage, text);
  }
  return kExitUsage;
}

// The exit status of a run that reached the end of its jobs: the outcome's own number, the
// ResultCode of the work or the connection result of a failed search. Every rule about the
// status is decided here, from the outcome, never from a text shown to the user.
int ExitStatus(const JobOutcome& outcome) {
  return outcome.Code();
}

// The final message of a failed search: the jobs' last word once the cold boot pass failed too, no
// port would open or the package lacked the device's upgrade code, else the connection result's
// text (a declined cold boot offer ends quietly).
std::string SearchFailureMessage(const JobOutcome& searched, const std::string& lastMessage) {
  if ((searched.SearchResult() == ConnectResult::UpgradeCodeFailed || searched.NoPortOpened()) &&
      !lastMessage.empty()) {
    return lastMessage;
  }
  return searched.FailedAfterColdBoot() ? kConnectionFailedText
                                        : ConnectResultText(searched.SearchResult());
}

// The reason beside the message, for the user on stderr, unless it was told already
// (before a question).
void TellDetail(CliUi& ui, const std::string& detail) {
  if (!detail.empty() && detail != ui.LastDetail()) {
    ui.ShowDetail(detail);
  }
}

void Warn(CliOutput& output, const std::string& text) {
  if (output.Json()) {
    output.Note("warning: " + text);
    return;
  }
  output.Flush();
  std::fprintf(stderr, "veltr: warning: %s\n", TerminalSafe(text).c_str());
}

// Prints the engine's display changes while a run pumps its notices, and looks at the signal
// flag after every wait.
class CliSink final : public IDeviceRunSink {
 public:
  CliSink(UpgradeEngine& engine, CliOutput& output, SignalState& signals)
      : engine_(engine), output_(output), signals_(signals) {}
  void Display(const DisplayChange& change) override { output_.Display(change); }
  void Waited() override { CheckSignal(engine_, output_, signals_); }

 private:
  UpgradeEngine& engine_;
  CliOutput& output_;
  SignalState& signals_;
};

// Runs the notices of the device's run until no job is left: display changes are printed, and
// each job-finished notice runs the job end, which may start the next job (a retry, or leaving
// upgrade mode after a firmware upgrade).
void RunUntilIdle(DeviceRun& device, CliOutput& output, SignalState& signals) {
  CliSink sink(device.Engine(), output, signals);
  device.RunUntilIdle(sink);
  output.Flush();
}

// The stable name is what a user maps a COM port to: /dev/ttyUSB0 goes to whichever adapter
// was plugged in first, /dev/serial/by-id/... stays with the adapter.
int ListPortsAsJson(const CVeltrPortMap& map, const std::vector<SerialDeviceInfo>& devices) {
  for (int i = 0; i < CVeltrPortMap::kSerialPorts; ++i) {
    std::printf("%s\n", JsonLine({{"event", "port-map"},
                                  {"port", CVeltrPortMap::ComName(i)},
                                  {"path", map.PathAt(i)}})
                            .c_str());
  }
  for (const auto& device : devices) {
    nlohmann::json event = {{"event", "serial-device"},
                            {"path", device.path},
                            {"stable-name", device.byIdPath},
                            {"driver", device.driver},
                            {"available", device.available}};
    if (!device.available) {
      event["problem"] = device.problem;
    }
    std::printf("%s\n", JsonLine(event).c_str());
  }
  std::printf("%s\n", JsonLine({{"event", "result"},
                                {"command", "ports"},
                                {"code", 0},
                                {"message", std::to_string(devices.size()) + " found"}})
                          .c_str());
  return 0;
}

int ListPorts(const CVeltrPortMap& map, bool json) {
  const auto devices = ListSerialDevices();
  if (json) {
    return ListPortsAsJson(map, devices);
  }
  std::printf("Port map:\n");
  for (int i = 0; i < CVeltrPortMap::kSerialPorts; ++i) {
    std::printf("  %s -> %s\n", CVeltrPortMap::ComName(i).c_str(), map.PathAt(i).c_str());
  }
  std::printf("Serial devices on this machine:%s\n", devices.empty() ? " none" : "");
  for (const auto& device : devices) {
    std::printf("  %s%s%s%s  %s\n", TerminalSafe(device.path).c_str(),
                device.driver.empty() ? "" : "  (", device.driver.c_str(),
                device.driver.empty() ? "" : ")",
                device.available ? "available" : TerminalSafe(device.problem).c_str());
    if (!device.byIdPath.empty()) {
      std::printf("      %s\n", TerminalSafe(device.byIdPath).c_str());
    }
  }
  const bool anyStableName = std::any_of(
      devices.begin(), devices.end(), [](const auto& device) { return !device.byIdPath.empty(); });
  if (anyStableName) {
    std::printf("Map a port to a stable name: --serial COM1=/dev/serial/by-id/...\n");
  }
  return 0;
}

// Every device on the port, as a listing Open finds it; no job runs and no device is changed.
int Discover(const Options& options, PortId port, const CVeltrPortMap& map) {
  CliOutput output(stdout, IsTerminal(STDOUT_FILENO), options.json);
  CVeltrPortSet ports = MakeSystemPorts(map);
  IVeltrPort& listing = ports.For(port);
  PortSettings settings;
  settings.name = PortNameOf(port);
  settings.udpPort = kDeviceUdpPort;
  const ConnectResult result = listing.Open(settings);
  if (const int signal = g_signal.load()) {
    EndBySignalAfterHistory(signal);  // the listing is cut short: no half list
  }
  const std::vector<FoundDevice> found = listing.FoundDevices();
  const std::string reason = listing.LastError().Text();
  if (!reason.empty()) {
    Warn(output, reason);
  }
  if (result != ConnectResult::SelectionRequired || found.empty()) {
    output.Note(std::string("No device found on ") + PortNameOf(port) + ".");
    output.Result("discover", static_cast<int32_t>(ConnectResult::NoDeviceFound),
                  ConnectResultText(ConnectResult::NoDeviceFound));
    return static_cast<int>(ConnectResult::NoDeviceFound);
  }
  PrintFoundDevices(output, found);
  output.Result("discover", 0, std::to_string(found.size()) + " found");
  return 0;
}

bool FillPortMap(const Options& options, CVeltrPortMap& map, std::string& error) {
  if (!options.serialMaps.empty() && !CVeltrPortMap::MapRefusal().empty()) {
    error = CVeltrPortMap::MapRefusal();
    return false;
  }
  for (const auto& entry : options.serialMaps) {
    const auto equals = entry.find('=');
    if (equals == std::string::npos || equals + 1 == entry.size() ||
        !map.Set(entry.substr(0, equals), entry.substr(equals + 1))) {
      error = "--serial takes COMn=PATH with n from 1 to 4, not \"" + entry + "\"";
      return false;
    }
  }
  return true;
}

bool CheckUserTexts(const Options& options, std::string& error) {
  for (int i = 0; i < 2; ++i) {
    error = UserTextProblem(i + 1, options.userText[i]);
    if (!error.empty()) {
      return false;
    }
  }
  return true;
}

// A signal that arrived between jobs, while the device waits in program mode: the engine takes
// it out of program mode as the run ends.
std::optional<int> EndedBetweenJobs(UpgradeEngine& engine, CliOutput& output, SignalState& signals,
                                    const char* command) {
  CheckSignal(engine, output, signals);
  if (signals.ending == 0) {
    return std::nullopt;
  }
  const int code = 128 + signals.ending;
  output.Flush();
  std::fprintf(stderr, "veltr: ended by %s\n", SignalName(signals.ending).c_str());
  output.Result(command, code, "ended by " + SignalName(signals.ending));
  return code;
}

const char* CommandName(Command command) {
  switch (command) {
    case Command::Info:
      return "info";
    case Command::Upgrade:
      return "upgrade";
    case Command::EraseSettings:
      return "erase-settings";
    case Command::UserText:
      return "user-text";
    case Command::Boot:
      return "boot";
    case Command::Ports:
      return "ports";
    case Command::Discover:
      return "discover";
  }
  return "";
}

JobKind JobKindOf(Command command) {
  switch (command) {
    case Command::Upgrade:
      return FirmwareUpgrade;
    case Command::EraseSettings:
      return SettingsErase;
    case Command::UserText:
      return UserTextUpgrade;
    case Command::Boot:
      return DeviceBoot;
    default:
      return Connecting;
  }
}

// Which package description a firmware upgrade uses, said before the job; false when it is
// damaged and the upgrade must not start.
bool TellPackage(const std::string& path, const PackageDescriptionReport& report,
                 CliOutput& output) {
  if (!report.found) {
    output.Note("Package description: none found: built-in versions");
    return true;
  }
  if (!report.readable) {
    output.Note("Package description: none read: built-in versions");
    Warn(output, "cannot read the package description " + path +
                     "; the built-in versions are used (" + report.reason.Text() + ")");
    return true;
  }
  output.Note("Package description: " + path);
  for (const auto& problem : report.damaged) {
    Warn(output, "package description " + path + ": " + problem);
  }
  return report.damaged.empty();
}

// Beside the program first, then the package folder, then the working folder: an installed
// veltr in /usr/bin works from a package folder.
std::string LookUpPackageDescription(const Options& options) {
  std::error_code ec;
  const std::filesystem::path workDir = std::filesystem::current_path(ec);
  return FindPackageDescription(ProgramFolder(), options.packageDir,
                                ec ? std::string() : PathText(workDir));
}

// The first option given that only a rollout over every device takes, or null.
const char* RolloutOption(const Options& options) {
  return !options.waves.empty()         ? "--waves"
         : !options.maxFailures.empty() ? "--max-failures"
         : options.onlyFailed           ? "--only-failed"
                                        : nullptr;
}

// The options of a run over every device found, checked before anything is searched.
bool CheckFleetOptions(const Options& options, Command command, std::string& error) {
  // The rollout's plan is one: a second one would silently replace the first.
  if (options.waves.size() > 1 || options.maxFailures.size() > 1) {
    error = std::string(options.waves.size() > 1 ? "--waves" : "--max-failures") +
            " is given more than once";
    return false;
  }
  if (!options.all) {
    if (options.serialNumbers.size() > 1 || options.addresses.size() > 1) {
      error = "--serial-number and --address name one device; name several with --all";
    } else if (options.jobs != 0 || options.onlyOutdated) {
      error = std::string(options.jobs != 0 ? "--jobs" : "--only-outdated") + " is used with --all";
    } else if (const char* rollout = RolloutOption(options)) {
      error = std::string(rollout) + " is used with upgrade --all";
    }
    return error.empty();
  }
  if (options.first || options.coldBoot) {
    error = std::string(options.first ? "--first" : "--cold-boot") + " is not used with --all";
  } else if (options.onlyOutdated && command != Command::Upgrade) {
    error = "--only-outdated is used with upgrade --all";
  } else if (options.jobs > kMaxFleetJobs) {
    error = "--jobs takes 1 to " + std::to_string(kMaxFleetJobs);
  } else if (const char* rollout = RolloutOption(options); rollout && command != Command::Upgrade) {
    error = std::string(rollout) + " is used with upgrade --all";
  } else if (!options.waves.empty() && !PlanWaves(options.waves.back(), 1, error)) {
    error = "--waves: " + error;
  } else if (!options.maxFailures.empty() &&
             !ParseFailureLimit(options.maxFailures.back(), error)) {
    error = "--max-failures: " + error;
  }
  return error.empty();
}

// After the last job: the records still on their way into the history get a few seconds (another
// program may hold the file), told on stderr when the wait is felt; a signal ends the wait. What
// is not written by then stays in the journal beside the history for a later run.
void FinishHistory(history::HistoryWriter& writer, bool wait) {
  using std::chrono::milliseconds;
  constexpr auto kQuietWait = milliseconds(300);
  constexpr auto kLongestWait = std::chrono::seconds(3);
  if (wait && !writer.Flush(kQuietWait)) {
    std::fflush(stdout);
    std::fprintf(stderr,
                 "veltr: waiting for the device history %s: another program holds it (at most "
                 "%d more seconds)\n",
                 TerminalSafe(writer.Path()).c_str(), static_cast<int>(kLongestWait.count()));
    const auto deadline = std::chrono::steady_clock::now() + kLongestWait;
    while (g_signal.load() == 0 && std::chrono::steady_clock::now() < deadline &&
           !writer.Flush(milliseconds(100))) {
    }
  }
  writer.Close();
}

// What the history's open found: its warning, the jobs a killed run left interrupted.
void TellHistory(CliOutput& output, history::HistoryWriter* historyWriter) {
  if (historyWriter == nullptr) {
    return;
  }
  if (const std::string warning = historyWriter->TakeWarning(); !warning.empty()) {
    Warn(output, warning);
  }
  for (const auto& text : history::InterruptedJobsTexts(historyWriter->TakeInterrupted())) {
    Warn(output, text);
  }
}

int RunAll(const Options& options, Command command, const AppSettings& settings,
           const CVeltrPortMap& portMap, const PackageVersionTable& package,
           const std::string& iniPath, const PackageDescriptionReport& packageReport,
           history::HistoryWriter* historyWriter) {
  const char* name = CommandName(command);
  CliOutput output(stdout, false, options.json);
  TellHistory(output, historyWriter);
  if (command == Command::Upgrade && !TellPackage(iniPath, packageReport, output)) {
    const std::string message = FailureText(FirmwareUpgrade, DamagedFile);
    output.Message(message, MessageIcon::Stop);
    output.Result(name, DamagedFile, message);
    return DamagedFile;
  }
  FleetCommand fleet;
  fleet.command = name;
  fleet.json = options.json;
  fleet.terminal = IsTerminal(STDOUT_FILENO);
  FleetRequest& request = fleet.request;
  request.job = JobKindOf(command);
  request.settings = settings;
  request.portMap = portMap;
  request.package = &package;
  request.packageDir = options.packageDir;
  request.followLinks = options.followLinks;
  request.serialNumbers = options.serialNumbers;
  request.addresses = options.addresses;
  request.jobs = options.jobs;
  request.onlyOutdated = options.onlyOutdated;
  request.yes = options.yes;
  request.traceFile = options.traceFile;
  request.history = historyWriter;
  request.signal = &g_signal;
  // Waves stop at the first failure unless told otherwise, and check that each device came back.
  if (!options.waves.empty()) {
    fleet.waves = options.waves.back();
    request.maxFailures = FailureLimit{true, false, 0};
    request.verify = true;
  }
  if (!options.maxFailures.empty()) {
    std::string error;
    request.maxFailures =
        ParseFailureLimit(options.maxFailures.back(), error).value_or(FailureLimit{});
  }
  request.verify = request.verify || options.verify;
  fleet.yes = options.yes;
  fleet.interactive = IsTerminal(STDIN_FILENO);
  // Without --yes, someone at the terminal confirms each wave; its devices take that answer.
  request.confirmWaves =
      !options.waves.empty() && !options.yes && fleet.interactive && !options.json;
  if (options.onlyFailed) {
    // Checked before: only-failed runs with a history.
    fleet.onlyFailed = true;
    fleet.historyPath = historyWriter->Path();
  }
  return RunFleetCommand(fleet);
}

// The port, device type and upload flags the options ask for; false with the usage error.
bool SettingsFromOptions(const Options& options, AppSettings& settings, std::string& error) {
  const auto port = ParsePortId(options.port);
  if (!port) {
    error = "--port takes COM1, COM2, COM3, COM4, USB or Ethernet, not \"" + options.port + "\"";
    return false;
  }
  settings.port = *port;
  const auto type = ParseDeviceType(options.deviceType);
  if (!type) {
    error = "unknown device type \"" + options.deviceType + "\"; known types: " + DeviceTypeList();
    return false;
  }
  settings.deviceType = *type;
  settings.autoselect = options.autoselect ? 1 : 0;
  settings.selectDialog = 0;
  settings.uploadLogic = options.noLogic ? 0 : 1;
  settings.uploadProcessor = options.noProcessor ? 0 : 1;
  settings.uploadBios = options.bios ? 1 : 0;
  return true;
}

// The options of a command that works on a device, checked before anything is searched.
bool CheckDeviceOptions(const Options& options, Command command, PortId port, std::string& error) {
  if (!options.serialNumbers.empty() && port != kPortUsb) {
    error = "--serial-number is used with --port USB";
  } else if (!options.addresses.empty() && port != kPortEthernet) {
    error = "--address is used with --port Ethernet";
  } else if (options.first && port != kPortUsb && port != kPortEthernet) {
    error = "--first is used with --port USB or Ethernet";
  } else if (!CheckFleetOptions(options, command, error)) {
    return false;
  } else if (command == Command::UserText && !CheckUserTexts(options, error)) {
    return false;
  } else if (!options.packageDir.empty()) {
    error = PathRefusal("package folder", options.packageDir, PathKind::Folder);
  }
  if (error.empty() && !options.iniFile.empty()) {
    error = PathRefusal("package description", options.iniFile, PathKind::PlainFile);
  }
  return error.empty();
}

// The package description a run uses, as it was read.
struct PackageChoice {
  std::string iniPath;
  PackageVersionTable table;
  PackageDescriptionReport report;
};

void LoadPackage(const Options& options, PackageChoice& package) {
  package.iniPath = options.iniFile.empty() ? LookUpPackageDescription(options) : options.iniFile;
  LoadPackageDescription(package.iniPath, package.table, &package.report);
}

CliUi::Answers AnswersOf(const Options& options, const DeviceRefusal& refusal) {
  CliUi::Answers answers;
  answers.yes = options.yes;
  answers.interactive = IsTerminal(STDIN_FILENO);
  answers.first = options.first;
  answers.userTexts = {options.userText[0], options.userText[1]};
  answers.pendingSignal = &g_signal;
  answers.refusal = &refusal;
  return answers;
}

// The trace file as the history records it: absolute, so that it is found from anywhere.
std::string RecordedTracePath(const std::string& traceFile) {
  std::error_code ec;
  const auto trace = std::filesystem::absolute(traceFile, ec);
  return ec ? traceFile : trace.string();
}

// One device's run from its search to its end: what the steps after the wiring share.
struct SingleRun {
  const char* name;
  Command command;
  DeviceRun& device;
  CliUi& ui;
  CliOutput& output;
  const DeviceRefusal& refusal;
  bool verify;  // --verify: the upgraded device must be seen to come back
  SignalState signals;
};

// The search for the device, or the cold boot pass at once; the run's exit status when it ends
// there (nothing found, or a signal between jobs).
std::optional<int> SearchDevice(SingleRun& run, bool coldBoot) {
  run.device.Search(coldBoot);
  RunUntilIdle(run.device, run.output, run.signals);
  // The system's reasons for the ports that would not open: what the status lines cannot say.
  for (const auto& detail : run.device.ConnectionDetails()) {
    std::fprintf(stderr, "veltr: %s\n", TerminalSafe(detail).c_str());
  }
  if (!run.device.Connected() && !run.refusal.message.empty()) {
    // Another run works on the device: told as a port that would not open.
    run.output.Message(run.refusal.message, MessageIcon::Stop);
    run.output.Result(run.name, FailedOpenPort, run.refusal.message);
    return FailedOpenPort;
  }
  if (!run.device.Connected()) {
    const JobOutcome* outcome = run.device.OutcomeOf(Connecting);
    const JobOutcome searched =
        outcome != nullptr ? *outcome : JobOutcome::OfSearch(ConnectResult::NoDeviceFound);
    // The ports' reasons are on stderr already, one line each.
    run.output.Result(run.name, ExitStatus(searched),
                      SearchFailureMessage(searched, run.ui.LastMessage()), searched.detail);
    return ExitStatus(searched);
  }
  return EndedBetweenJobs(run.device.Engine(), run.output, run.signals, run.name);
}

// A firmware upgrade of a type the description has no section for runs on the built-in version.
void WarnIfNotCovered(const PackageChoice& package, DeviceType type, CliOutput& output) {
  if (!package.report.readable || package.table.Covers(type)) {
    return;
  }
  Warn(output, "the package description " + package.iniPath + " has no section [" +
                   GetShortName(type) + "]; the built-in version V" +
                   FormatVersion(static_cast<uint32_t>(package.table.VersionOf(type))) +
                   " is used");
}

// info ends with the search: the device leaves program mode here rather than with the engine,
// where no one would hear that it did not.
int EndInfo(SingleRun& run) {
  const ResultCode left = run.device.Leave();
  if (left != Ok) {
    Warn(run.output, "the device did not leave upgrade mode: " + std::string(ResultText(left)) +
                         "; run \"veltr boot\" on the same port, or switch the device off and on");
  }
  run.output.Result(run.name, 0, ConnectResultText(ConnectResult::Connected));
  return 0;
}

// --verify: the device run has checked, once the upgraded device left upgrade mode, whether it
// runs its firmware. One that does not fails the run, though every page was written.
void TellCameBack(SingleRun& run, RunEnd& end) {
  const std::optional<bool> back = run.device.CameBackAfterUpgrade();
  const std::string& detail = run.device.CameBackDetail();
  run.output.SetCameBack(back);
  if (back == false) {
    run.output.Message(kNotBackMessage, MessageIcon::Stop);
    end = {kNotBackResult, kNotBackMessage, detail};
  }
  const char* said = !back ? "not checked" : (*back ? "yes" : "no");
  run.output.Note(std::string("Came back: ") + said +
                  (back == false && !detail.empty() ? " (" + detail + ")" : ""));
}

// The command's job on the connected device, to the run's end.
int RunCommandJob(SingleRun& run) {
  if (!run.device.Start(JobKindOf(run.command))) {
    if (const auto ended =
            EndedBetweenJobs(run.device.Engine(), run.output, run.signals, run.name)) {
      return *ended;
    }
    run.output.Result(run.name, kExitUsage, run.ui.Declined() ? "declined" : run.ui.LastMessage());
    return kExitUsage;
  }
  RunUntilIdle(run.device, run.output, run.signals);
  RunEnd end = EndOfRun(JobKindOf(run.command), run.device.Outcomes(), run.ui.LastMessage());
  if (run.verify) {
    TellCameBack(run, end);
  }
  if (run.command == Command::Boot && end.code == 0) {
    run.output.Note("The device has left upgrade mode.");
  }
  if (end.code == kExitStillInUpgradeMode && !run.output.Json()) {
    run.output.Flush();
    std::fprintf(stderr, "veltr: %s\n", end.message.c_str());
  }
  TellDetail(run.ui, end.detail);
  run.output.Result(run.name, end.code, end.message, end.detail);
  return end.code;
}

// One device: the run wired to the options, the search, then the command's job.
int RunSingle(const Options& options, Command command, AppSettings& settings,
              const CVeltrPortMap& portMap, const PackageChoice& package,
              history::HistoryWriter* historyWriter) {
  const char* name = CommandName(command);
  DeviceRefusal refusal;
  CliOutput output(stdout, IsTerminal(STDOUT_FILENO), options.json);
  CliUi ui(output, AnswersOf(options, refusal));
  CVeltrJobHistory record(historyWriter, &portMap);
  DeviceRunSetup setup(MakeLockingPorts(portMap, refusal));
  setup.ui = &ui;
  setup.settings = &settings;
  setup.package = &package.table;
  setup.packageFolder = options.packageDir;
  setup.traceFile = options.traceFile;
  setup.recorder = &record;
  setup.usbDevice = Single(options.serialNumbers);
  setup.ethernetDevice = Single(options.addresses);
  setup.plannedJob = JobKindOf(command);
  const bool verify = options.verify && command == Command::Upgrade;
  setup.verify = verify;
  DeviceRun device(std::move(setup));
  device.Engine().SetFollowLinks(options.followLinks);
  if (!device.TraceError().empty()) {
    return UsageError(name, options.json, "cannot write the wire trace: " + device.TraceError());
  }
  TellHistory(output, historyWriter);
  if (!options.traceFile.empty()) {
    record.SetTraceFile(RecordedTracePath(options.traceFile));
  }
  SingleRun run{name, command, device, ui, output, refusal, verify, {}};

  // A damaged description must not lead to the device: refused before the search.
  if (command == Command::Upgrade && !TellPackage(package.iniPath, package.report, output)) {
    const std::string message = FailureText(FirmwareUpgrade, DamagedFile);
    output.Message(message, MessageIcon::Stop);
    output.Result(name, DamagedFile, message);
    return DamagedFile;
  }
  if (const auto ended = SearchDevice(run, options.coldBoot)) {
    return *ended;
  }
  if (command == Command::Upgrade) {
    WarnIfNotCovered(package, device.Device().type, output);
  }
  return command == Command::Info ? EndInfo(run) : RunCommandJob(run);
}

// historyWriter: where the jobs are recorded; null records nothing.
int Run(const Options& options, Command command, history::HistoryWriter* historyWriter) {
  const char* name = CommandName(command);
  AppSettings settings;
  CVeltrPortMap portMap;
  std::string error;
  if (!SettingsFromOptions(options, settings, error) || !FillPortMap(options, portMap, error)) {
    return UsageError(name, options.json, error);
  }
  const auto port = static_cast<PortId>(settings.port);
  if (command == Command::Ports) {
    return ListPorts(portMap, options.json);
  }
  if (command == Command::Discover) {
    if (port != kPortUsb && port != kPortEthernet) {
      return UsageError(name, options.json, "discover takes --port USB or Ethernet");
    }
    return Discover(options, port, portMap);
  }
  if (!CheckDeviceOptions(options, command, port, error)) {
    return UsageError(name, options.json, error);
  }
  PackageChoice package;
  LoadPackage(options, package);
  if (options.onlyFailed && historyWriter == nullptr) {
    return UsageError(name, options.json,
                      "--only-failed takes the devices whose last upgrade failed from the device "
                      "history, which is off (--no-history, or no place for it)");
  }
  if (options.all) {
    return RunAll(options, command, settings, portMap, package.table, package.iniPath,
                  package.report, historyWriter);
  }
  return RunSingle(options, command, settings, portMap, package, historyWriter);
}

std::string SubcommandList(const CLI::App& app) {
  std::string list;
  for (const CLI::App* sub : app.get_subcommands({})) {
    list += (list.empty() ? "" : ", ") + sub->get_name();
  }
  return list;
}

void AddCommonOptions(CLI::App& sub, Options& options, bool device, bool uploads) {
  sub.add_option("--serial", options.serialMaps,
                 "Map a COM port to a device path, e.g. COM3=/dev/ttyUSB0 (repeatable)")
      ->type_name("COMn=PATH");
  if (!device) {
    return;
  }
  sub.add_option("--port", options.port, "Port to search on: COM1 to COM4, USB or Ethernet")
      ->capture_default_str();
  sub.add_option("--serial-number", options.serialNumbers,
                 "With --port USB: the device to connect to, by its serial number (e.g. A07-0625)")
      ->type_name("SN")
      ->allow_extra_args(false);
  sub.add_option("--address", options.addresses,
                 "With --port Ethernet: the device to connect to, by IPv4 address or host name")
      ->allow_extra_args(false);
  sub.add_flag("--first", options.first,
               "With --port USB or Ethernet and no device named: take the first device listed "
               "as Ok");
  sub.add_flag("--autoselect,!--no-autoselect", options.autoselect,
               "Try every serial port (default) or only --port");
  sub.add_option("--device-type", options.deviceType,
                 "Expected device type by its short name (sets the line speed)")
      ->capture_default_str();
  sub.add_flag("--cold-boot", options.coldBoot,
               "Start with the cold boot pass on --port: power the device up when asked");
  sub.add_option("--package", options.packageDir,
                 "Folder with the firmware images and Build.txt (default: current folder)");
  sub.add_option("--ini", options.iniFile,
                 "Package description (default: VeltrUpgrade.ini beside this program, else in "
                 "the package folder, else in the working folder)");
  if (uploads) {
    sub.add_flag("--no-logic", options.noLogic, "Skip the Logic and DSP upload (nofpga)");
    sub.add_flag("--no-processor", options.noProcessor, "Skip the Processor and HI upload (nouc)");
    sub.add_flag("--bios", options.bios, "Upload the processor BIOS image instead (bios)");
    sub.add_flag("--follow-links", options.followLinks,
                 "Read a package file that is a symbolic link out of the package folder (else it "
                 "is refused: whoever may write the folder could point it at any file this user "
                 "may read)");
  }
  sub.add_flag("--yes,-y", options.yes, "Answer the confirmations and offers with their default");
  sub.add_flag("--json", options.json, "One JSON object per event, and a final result object");
  sub.add_option("--trace", options.traceFile,
                 "Write every exchange on the port into FILE (the wire trace, for the factory)")
      ->type_name("FILE");
}

void AddFleetOptions(CLI::App& sub, Options& options, bool upgrade) {
  sub.add_flag("--all", options.all,
               "Every device found: USB or Ethernet listed once, else every mapped COM port; "
               "--serial-number and --address (repeatable) name a subset");
  sub.add_option("--jobs", options.jobs,
                 "With --all: devices at work at once (default: all, up to 128)")
      ->type_name("N")
      ->check(CLI::Range(1u, kMaxFleetJobs));
  if (upgrade) {
    sub.add_flag("--only-outdated", options.onlyOutdated,
                 "With --all: leave devices that already run the package's versions");
    sub.add_option("--waves", options.waves,
                   "With --all: upgrade in waves of these sizes, counts or percentages (1,25%); "
                   "the rest form a last wave. Each starts when the one before ended; stops at "
                   "the first failure unless --max-failures says otherwise; turns --verify on")
        ->type_name("LIST")
        ->allow_extra_args(false);
    sub.add_option("--max-failures", options.maxFailures,
                   "With --all: once more devices failed than N (or P% of the devices), no "
                   "further device starts; the rest are held (default: 0 with --waves, else no "
                   "limit)")
        ->type_name("N|P%")
        ->allow_extra_args(false);
    sub.add_flag("--only-failed", options.onlyFailed,
                 "With --all: only the devices whose last upgrade in the device history failed, "
                 "was interrupted or was held");
    sub.add_flag("--verify", options.verify,
                 "Over USB or Ethernet: after the upgrade, check that the device came back with "
                 "its firmware running");
  }
}

// What went wrong on the command line, in words that name the offending argument. The parser
// checks for a subcommand before it looks at options, so "veltr --bogus" alone would only be told
// that a subcommand is required.
int ParseFailure(const CLI::App& app, int argc, char** argv, const CLI::ParseError& e) {
  bool json = false;
  std::string command;
  std::string first;  // the first argument before any subcommand, --json aside
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--json") {
      json = true;
      continue;
    }
    bool isCommand = false;
    for (const CLI::App* sub : app.get_subcommands({})) {
      isCommand = isCommand || sub->get_name() == arg;
    }
    if (command.empty() && isCommand) {
      command = arg;
    } else if (command.empty() && first.empty()) {
      first = arg;
    }
  }
  std::string message = e.what();
  if (first.size() > 1 && first[0] == '-') {
    message = "unknown option " + first;
    message += command.empty() ? "; a subcommand is required: " + SubcommandList(app)
                               : " (the options follow the subcommand)";
  } else if (command.empty() && !first.empty()) {
    message = "unknown subcommand \"" + first + "\"; the subcommands: " + SubcommandList(app);
  } else if (command.empty()) {
    message = "a subcommand is required: " + SubcommandList(app);
  }
  UsageError(command, json, message);
  std::fprintf(stderr, "Run with --help for more information.\n");
  return kExitUsage;
}

// What --help says beneath the subcommands, and --version.
void Describe(CLI::App& app) {
  app.require_subcommand(1);
  app.footer(
      "Exit status: 0 success; 1 to 8 the result code of the job; 9 no device found; 10 device "
      "selection required; 11 the firmware is written but the device did not leave upgrade mode "
      "(run \"veltr boot\" on the same port, or switch the device off and on); 12 some devices of "
      "a run with --all failed or were not started; 64 a usage error or a declined confirmation; "
      "128+n ended by signal n outside an upload.");
  app.set_version_flag("--version", std::string("veltr ") + VELTR_VERSION,
                       "Print the version and exit");
}

// The device and port subcommands with their options; the one given sets command.
void AddSubcommands(CLI::App& app, Options& options, Command& command,
                    HistoryChoice& historyChoice) {
  struct Entry {
    const char* name;
    const char* help;
    Command command;
    bool device;
    bool uploads;
  };
  const Entry entries[] = {
      {"info", "Find the device and show what it is", Command::Info, true, false},
      {"upgrade", "Upgrade the device's firmware from the package folder", Command::Upgrade, true,
       true},
      {"erase-settings", "Erase all settings the device keeps", Command::EraseSettings, true,
       false},
      {"user-text", "Write the device's two user text lines", Command::UserText, true, false},
      {"boot", "Take the device out of upgrade mode", Command::Boot, true, false},
      {"ports", "List this machine's serial devices and the COM port map", Command::Ports, false,
       false},
      {"discover", "List every device found on --port USB or Ethernet", Command::Discover, false,
       false},
  };
  for (const auto& entry : entries) {
    CLI::App* sub = app.add_subcommand(entry.name, entry.help);
    AddCommonOptions(*sub, options, entry.device, entry.uploads);
    if (entry.command == Command::Ports) {
      sub->add_flag("--json", options.json,
                    "One JSON object per mapped port and per serial device, and a final result");
    }
    if (entry.command == Command::Discover) {
      sub->add_option("--port", options.port, "Port to list the devices of: USB or Ethernet")
          ->required();
      sub->add_flag("--json", options.json, "One JSON object per device, and a final result");
    }
    if (entry.command == Command::Info || entry.command == Command::Upgrade ||
        entry.command == Command::EraseSettings || entry.command == Command::Boot) {
      AddFleetOptions(*sub, options, entry.command == Command::Upgrade);
    }
    if (entry.command == Command::UserText) {
      sub->add_option("LINE1", options.userText[0], "User text 1 (at most 30 characters)")
          ->required();
      sub->add_option("LINE2", options.userText[1], "User text 2 (at most 30 characters)")
          ->required();
    }
    if (entry.device) {
      AddHistoryOptions(*sub, historyChoice);
    }
    sub->callback([&command, c = entry.command] { command = c; });
  }
}

void WarnAll(const std::vector<std::string>& texts) {
  for (const auto& text : texts) {
    std::fprintf(stderr, "veltr: warning: %s\n", TerminalSafe(text).c_str());
  }
}

// A command after parsing: the device commands record into the history, whose writer is closed
// once they are over.
int RunCommand(const Options& options, Command command, const HistoryChoice& historyChoice) {
  InstallSignalHandlers(&g_signal);
  const bool device = command != Command::Ports && command != Command::Discover;
  if (device && !historyChoice.off && !historyChoice.file.empty()) {
    const PathExamined there = ExaminePath(historyChoice.file);
    if (there.kind == PathKind::Unexamined) {
      return UsageError(
          CommandName(command), options.json,
          "device history \"" + historyChoice.file + "\" cannot be examined: " + there.problem);
    }
  }
  std::unique_ptr<veltr::history::HistoryWriter> historyWriter;
  if (device) {
    historyWriter = OpenHistoryWriter(historyChoice, &g_signal);
    g_historyWriter = historyWriter.get();
  } else {
    WarnAll(veltr::history::InterruptedJobsTexts(TakeInterruptedJobs()));
  }
  const int code = Run(options, command, historyWriter.get());
  // The jobs are over and their outcome is the exit status: a signal from here on (or one no job
  // was left to look at) only cuts the wait for the history short.
  g_historyWriter = nullptr;
  if (historyWriter != nullptr) {
    FinishHistory(*historyWriter, g_signal.load() == 0);
    // What the run did not tell: a run that ended before its output, or a write that failed late.
    std::vector<std::string> untold;
    untold = veltr::history::InterruptedJobsTexts(historyWriter->TakeInterrupted());
    if (std::string warning = historyWriter->TakeWarning(); !warning.empty()) {
      untold.push_back(std::move(warning));
    }
    WarnAll(untold);
    // A history that recorded this run sends what the shared history lacks (when there is one).
    if (historyWriter->Active()) {
      SyncAfterRun(historyWriter->Path(), g_signal);
    }
  }
  return code;
}

}  // namespace
}  // namespace veltr::cli

int main(int argc, char** argv) {
  using namespace veltr::cli;
  // UTF-8 on every system, so that both take and refuse the same texts.
  std::vector<std::string> args = CommandLineArguments(argc, argv);
  std::vector<char*> utf8;
  for (std::string& arg : args) {
    utf8.push_back(arg.data());
  }
  utf8.push_back(nullptr);
  argc = static_cast<int>(args.size());
  argv = utf8.data();
  Options options;
  Command command = Command::Info;
  HistoryOptions historyOptions;
  HistoryChoice historyChoice;

  CLI::App app{"veltr: firmware upgrades of Veltrano devices from the command line"};
  Describe(app);
  AddSubcommands(app, options, command, historyChoice);
  AddHistoryCommand(app, historyOptions);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return ParseFailure(app, argc, argv, e);
  }
  if (historyOptions.chosen) {
    return RunHistory(historyOptions);
  }
  return RunCommand(options, command, historyChoice);
}
