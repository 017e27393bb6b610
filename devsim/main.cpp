// veltr-devsim: one simulated device on a fresh pseudo-terminal, or with --udp on the network.
// Prints the slave's path (or ADDR:7890) as its first line and runs until SIGTERM or SIGINT;
// SIGUSR1 powers up a dead device (cold boot).
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>

#include "devsim/device_state.h"
#include "devsim/device_table.h"
#include "devsim/pty.h"
#include "devsim/simulator.h"
#include "devsim/udp.h"

namespace {

// What the command line says about the device itself; anything not given keeps the stored value.
struct IdentityArguments {
  // Empty when --type was not given; BuildDevice then keeps the stored type, or makes a new device
  // of type 0.
  std::string type;
  // Held as int so that CLI::Range can check 0..65535 before Word narrows it to 16 bits.
  std::optional<int> hardware;
  std::optional<int> uploader;
  std::optional<std::string> serial;
  std::optional<std::string> text1;
  std::optional<std::string> text2;
  std::optional<int> logicVersion;
  std::optional<int> processorVersion;
  std::optional<std::string> identifier;
};

// The rest goes straight into the simulator's options where the types agree.
struct Arguments {
  IdentityArguments identity;
  std::string stateDir;
  std::string link;
  // Checked against the five mode names during parsing, before CompleteOptions dereferences its
  // ParseMode result.
  std::string start = "firmware";
  std::string processorWrites = "pages";
  bool verbose = false;
  bool strict = false;
  std::string requestLog;
  std::string udpAddress;
  std::string foreignAddress;
  std::optional<int> consoleMode;  // default: 1 on USB, 0 on the network
  std::string bootFails;           // empty, "upgrade" or "silent"
  devsim::NetworkLink network;     // the addresses and sockets come once they are open
  // Part of this is filled directly by CLI (page time, power-up delay, faults, USB flags), and
  // CompleteOptions fills the rest.
  devsim::SimulatorOptions options;
};

// Narrows an option already limited to 0..65535 by the range check, so no value is cut. An absent
// option stays absent, and the stored value is kept.
std::optional<std::uint16_t> Word(const std::optional<int>& value) {
  if (!value) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(*value);
}

// Serialises stderr lines. ToStderr is called on the main thread and is also handed to the
// simulator as its error and log callbacks, which run on the simulator's thread.
std::mutex stderrMutex;
void ToStderr(const std::string& line) {
  std::lock_guard lock(stderrMutex);
  std::cerr << line << '\n';
}

// The device as the state folder left it, changed by what the command line names.
std::optional<devsim::DeviceState> BuildDevice(const Arguments& args, std::string* error) {
  // The type is parsed before any state is read, so an unknown name fails without touching the
  // folder, and a new device is made of the requested type.
  const IdentityArguments& given = args.identity;
  devsim::IdentityChanges changes;
  if (!given.type.empty()) {
    changes.type = devsim::ParseTypeName(given.type);
    if (!changes.type) {
      *error = "unknown device type \"" + given.type + "\"";
      return std::nullopt;
    }
  }
  std::optional<devsim::DeviceState> state;
  // A stored folder wins over a fresh device. The requested type still reaches it afterwards
  // through ApplyChanges, as part of the same changes.
  if (!args.stateDir.empty() && devsim::HasState(args.stateDir)) {
    state = devsim::LoadState(args.stateDir, error);
  } else {
    // Without --type the new device is type 0.
    state = devsim::NewDevice(changes.type.value_or(0), error);
  }
  if (!state) {
    return std::nullopt;
  }
  changes.hardwareVersion = Word(given.hardware);
  changes.uploaderVersion = Word(given.uploader);
  changes.serialNumber = given.serial;
  changes.text1 = given.text1;
  changes.text2 = given.text2;
  changes.logicVersion = Word(given.logicVersion);
  changes.processorVersion = Word(given.processorVersion);
  changes.identifier = given.identifier;
  // A refused change gives no device, so main exits with status 2 before any line is opened.
  if (!devsim::ApplyChanges(*state, changes, error)) {
    return std::nullopt;
  }
  return state;
}

void AddDeviceOptions(CLI::App& app, Arguments& args) {
  IdentityArguments& identity = args.identity;
  // One range check is shared by every option that becomes a 16-bit word. Example: --hw 101 is
  // stored as the word 101, meaning 1.01.
  auto word = CLI::Range(0, 65535);
  app.add_option("--type", identity.type, "Device type: short name (KL1A, \"PXR(-TP)\") or number");
  app.add_option("--hw", identity.hardware, "Hardware version word, decimal (101 is 1.01)")
      ->check(word);
  app.add_option("--uploader", identity.uploader, "Uploader (BIOS) version word")->check(word);
  app.add_option("--serial", identity.serial, "Serial number, as in B-07-1234");
  app.add_option("--text1", identity.text1, "User text 1, at most 30 bytes");
  app.add_option("--text2", identity.text2, "User text 2, at most 30 bytes");
  app.add_option("--logic-version", identity.logicVersion, "Recorded logic version word")
      ->check(word);
  app.add_option("--processor-version", identity.processorVersion,
                 "Recorded processor version word")
      ->check(word);
  app.add_option("--identifier", identity.identifier, "8-byte type identifier to report instead");
  app.add_option("--state", args.stateDir, "Folder holding the device's memory across runs");
  app.add_option("--link", args.link, "Symlink to the slave, removed on exit");
  app.add_option("--start", args.start, "Start state")
      ->check(CLI::IsMember({"firmware", "program", "loader", "dead", "upgrade"}));
  app.add_option("--processor-writes", args.processorWrites,
                 "How the loader takes the processor image")
      ->check(CLI::IsMember({"pages", "words", "blocks"}));
  // Written straight into SimulatorOptions because the types agree, so CompleteOptions has nothing
  // to translate here.
  app.add_option("--page-time", args.options.pageTimeMs,
                 "Flash write time of a page: its acknowledgement comes MS later")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--power-up-after", args.options.powerUpAfterMs, "Dead device powers up after MS")
      ->check(CLI::NonNegativeNumber);
}

// A fault that names page frames or echoes by number: repeated or as a list, 1,2,3.
template <typename T>
void AddNumbers(CLI::App& app, const std::string& name, T& list, const std::string& what) {
  // A name may be given several times, each time with a comma list, so "--drop-page 2,5" and
  // "--drop-page 2 --drop-page 5" fill the list alike. Numbers start at 1 because PageArrived
  // numbers the first frame 1.
  app.add_option(name, list, what)->delimiter(',')->check(CLI::PositiveNumber);
}

void AddFaultOptions(CLI::App& app, Arguments& args) {
  devsim::Faults& faults = args.options.faults;
  AddNumbers(app, "--drop-page", faults.dropPages, "Leave the N-th page frame unanswered");
  AddNumbers(app, "--corrupt-page", faults.corruptPages,
             "Answer the N-th page frame with a bad sum");
  // FaultInjector compares this with pages answered, not with frames arrived. N = 0 silences the
  // device at its first page frame.
  app.add_option("--silent-after-pages", faults.silentAfterPages,
                 "Answer nothing once N page frames were answered");
  app.add_option("--slow", faults.slowMs, "Delay every answer by MS")
      ->check(CLI::NonNegativeNumber);
  app.add_flag("--stray-bytes", faults.strayBytes, "Junk bytes on the line after each answer");
  app.add_flag("--refuse-program-mode", faults.refuseProgramMode,
               "Never answer the access sequence");
  AddNumbers(app, "--fail-echo", faults.failEchoes, "Echo the N-th EEPROM data byte wrong");
  AddNumbers(app, "--short-answer-page", faults.shortAnswerPages,
             "Acknowledge the N-th page frame with 3 bytes only");
  AddNumbers(app, "--late-answer-page", faults.lateAnswerPages,
             "Acknowledge the N-th page frame after the host's time-out");
  // Fires once, when the answered count equals N exactly. PositiveNumber refuses 0, which no count
  // would ever equal after an answer.
  app.add_option("--restart-after-pages", faults.restartAfterPages,
                 "Reset into the loader once N page frames were answered")
      ->check(CLI::PositiveNumber);
  // Kept as text here and turned into a BootFailure by CompleteOptions; left out, the fault keeps
  // its default.
  app.add_option("--boot-fails", args.bootFails,
                 "After a program-mode exit the firmware does not start: the upgrade code runs "
                 "on (mode 254) or the device stays silent")
      ->check(CLI::IsMember({"upgrade", "silent"}));
  app.add_flag("--wire-speed", args.options.wireSpeed, "Pace bytes at the line's baud rate");
  app.add_flag("--verbose", args.verbose, "One line per transaction on stderr");
  app.add_flag("--strict", args.strict,
               "Count the requests the device does not take in its state (protocol errors); on "
               "exit name the first ones on stderr and end with status 3 when there was one");
  app.add_option("--request-log", args.requestLog,
                 "Write every request the device hears, by kind, one line each, into FILE");
}

void AddUsbAndNetworkOptions(CLI::App& app, Arguments& args) {
  devsim::UsbOptions& usb = args.options.usb;
  devsim::Faults& faults = args.options.faults;
  app.add_flag("--usb", usb.enabled, "Be the device's USB HID interface: 64-byte reports each way");
  app.add_flag("--older-identify", usb.olderLayout,
               "USB: identify answers in the older layouts, without the variant byte");
  app.add_flag("--short-identify-only", usb.shortOnly,
               "USB: leave the addressed identify and mode requests unanswered");
  // PageArrived compares pages answered when a frame arrives. With N = 3, the fourth frame finds
  // the cable pulled instead of an answer.
  app.add_option("--unplug-after-pages", faults.unplugAfterPages,
                 "USB: pull the cable when the page frame after N answered ones arrives");
  app.add_option("--udp", args.udpAddress,
                 "Be a network device at this IPv4 address (UDP port 7890) instead of a tty");
  AddNumbers(app, "--duplicate-page", faults.duplicatePages,
             "Network: send the answer to the N-th page frame twice");
  AddNumbers(app, "--foreign-page", faults.foreignPages,
             "Network: leave the N-th page frame unstored and have --foreign-address "
             "acknowledge it");
  app.add_option("--foreign-address", args.foreignAddress,
                 "Network: the other address --foreign-page answers from");
  app.add_option("--discovery-length", args.network.discoveryLength,
                 "Length byte of the discovery answer: 30, or 19 for older devices")
      ->check(CLI::IsMember({19, 30}));
  app.add_option("--discovery-delay", args.network.discoveryDelayMs, "Answer a discovery after MS")
      ->check(CLI::NonNegativeNumber);
  app.add_flag("--short-forms-only", args.network.shortFormsOnly,
               "Answer only the short identify and mode requests, as older devices do");
  // Left unset here so the default can differ by line: CompleteOptions uses 1 for the USB options,
  // and RunOnNetwork uses 0 for the network link.
  app.add_option("--console-mode", args.consoleMode,
                 "Mode byte the console firmware reports (0 Veltrano, 1-3 Halvik, ...; "
                 "default 1 on USB, 0 on the network)")
      ->check(CLI::Range(0, 253));
}

// The options that only mean something together; the complaint, or empty.
std::string CheckCombinations(const Arguments& args) {
  // Runs after parsing, because CLI checks each option on its own.
  const devsim::Faults& faults = args.options.faults;
  // Only RunOnNetwork opens the foreign address and builds the network link, so without --udp
  // these options would have no effect.
  if ((!faults.duplicatePages.empty() || !args.foreignAddress.empty()) && args.udpAddress.empty()) {
    return "--duplicate-page and --foreign-address need --udp";
  }
  // A foreign page is acknowledged from the second socket, which is opened only from
  // --foreign-address.
  if (!faults.foreignPages.empty() && args.foreignAddress.empty()) {
    return "--foreign-page needs --foreign-address";
  }
  // PageArrived also requires usb before it chooses to unplug, so without --usb the option would
  // never fire.
  if (faults.unplugAfterPages && !args.options.usb.enabled) {
    return "--unplug-after-pages needs --usb";
  }
  return "";
}

// The parts of the options that need a word of the command line translated; the complaint, or
// empty.
std::string CompleteOptions(Arguments& args) {
  devsim::SimulatorOptions& options = args.options;
  // The IsMember checks on --start and --processor-writes already ran during parsing, before these
  // results are dereferenced.
  options.start = *devsim::ParseMode(args.start);
  options.processorWrites = *devsim::ParseProcessorWrites(args.processorWrites);
  options.stateDir = args.stateDir;
  // Errors always reach stderr, but the per-transaction log does so only with --verbose.
  options.error = [](const std::string& message) { ToStderr("veltr-devsim: " + message); };
  if (args.verbose) {
    options.log = ToStderr;
  }
  if (!args.requestLog.empty()) {
    // Each line reaches the file as it is made: a test reads it while the device runs.
    auto file = std::make_shared<std::ofstream>(args.requestLog, std::ios::app);
    if (!file->is_open()) {
      return "cannot write the request log " + args.requestLog + ": " + std::strerror(errno);
    }
    options.requestLog = [file](const std::string& line) { *file << line << std::endl; };
  }
  // This is the USB default. RunOnNetwork puts its own mode byte, defaulting to 0, into the
  // network link.
  options.usb.consoleMode = static_cast<std::uint8_t>(args.consoleMode.value_or(1));
  // An empty --boot-fails leaves the fault at its default.
  if (args.bootFails == "upgrade") {
    options.faults.bootFails = devsim::BootFailure::kUpgrade;
  } else if (args.bootFails == "silent") {
    options.faults.bootFails = devsim::BootFailure::kSilent;
  }
  return "";
}

// A link left behind by a run that was killed may be replaced; anything else at the path is not
// ours to remove.
bool MakeLink(const std::string& link, const std::string& target, std::string* error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // symlink_status looks at the link itself rather than its target, so a dangling link from a
  // killed run is still found and removed. A file or folder at the path is left in place, and
  // symlink then fails with the reason.
  if (fs::is_symlink(fs::symlink_status(link, ec))) {
    fs::remove(link, ec);
  }
  if (symlink(target.c_str(), link.c_str()) != 0) {
    *error = "cannot link " + link + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

void RemoveLink(const std::string& link, const std::string& target) {
  // readlink does not end the text, so the string is built from the returned length. The link is
  // removed only while it still points at this run's slave, so a link another run has since taken
  // over stays.
  char buffer[4096];
  const ssize_t length = readlink(link.c_str(), buffer, sizeof buffer - 1);
  if (length > 0 && std::string(buffer, static_cast<std::size_t>(length)) == target) {
    unlink(link.c_str());
  }
}

// Waits for the end signal, powering up a dead device on SIGUSR1.
void WaitForEnd(devsim::Simulator& simulator, const sigset_t& signals) {
  // sigwaitinfo returns -1 when interrupted, and the loop simply waits again. SIGUSR1 can power
  // the device up any number of times; SIGTERM, SIGINT or SIGHUP ends the wait.
  for (;;) {
    const int signal = sigwaitinfo(&signals, nullptr);
    if (signal == SIGUSR1) {
      simulator.PowerUp();
    } else if (signal > 0) {
      return;
    }
  }
}

// How many protocol errors stderr names before it only counts the rest.
constexpr std::size_t kErrorsNamed = 5;

// The protocol errors the device saw, on stderr; the exit status: 3 with --strict when there was
// one, else 0.
int TellProtocolErrors(const std::vector<std::string>& errors, bool strict) {
  // Without --strict nothing is reported and the status stays 0, even when protocol errors
  // occurred.
  if (errors.empty() || !strict) {
    return 0;
  }
  ToStderr("veltr-devsim: " + std::to_string(errors.size()) +
           (errors.size() == 1 ? " protocol error" : " protocol errors") +
           ": requests a device does not take in the state it was in");
  // With 7 errors, the first 5 are named, and a last line reads "... and 2 more".
  for (std::size_t i = 0; i < errors.size() && i < kErrorsNamed; ++i) {
    ToStderr("veltr-devsim:   " + errors[i]);
  }
  if (errors.size() > kErrorsNamed) {
    ToStderr("veltr-devsim:   ... and " + std::to_string(errors.size() - kErrorsNamed) + " more");
  }
  return 3;
}

// Runs the simulator on the line until the end signal; the exit status.
int RunDevice(int line, devsim::DeviceState state, const devsim::SimulatorOptions& options,
              const std::string& announce, const sigset_t& signals, bool strict) {
  devsim::Simulator simulator(line, std::move(state), options);
  std::string error;
  // A failed start returns 1, which tells a line or simulator failure apart from status 2 for a
  // bad command line.
  if (!simulator.Start(&error)) {
    ToStderr("veltr-devsim: " + error);
    return 1;
  }
  // Printed only after Start succeeded and flushed at once, so a reader of the first line sees it
  // only once the simulator is running.
  std::printf("%s\n", announce.c_str());
  std::fflush(stdout);
  WaitForEnd(simulator, signals);
  // Stop comes before the protocol errors are read, and before the caller closes the line under
  // the simulator.
  simulator.Stop();
  return TellProtocolErrors(simulator.ProtocolErrors(), strict);
}

int RunOnNetwork(const Arguments& args, devsim::DeviceState state, devsim::SimulatorOptions options,
                 const sigset_t& signals) {
  devsim::UdpEndpoint endpoint;
  std::string error;
  if (!devsim::OpenUdpEndpoint(args.udpAddress, devsim::kDeviceUdpPort, endpoint, &error)) {
    ToStderr("veltr-devsim: " + error);
    return 1;
  }
  // A copy of the parsed network options, completed with this endpoint's broadcast socket and
  // address.
  devsim::NetworkLink link = args.network;
  link.broadcastFd = endpoint.broadcast;
  std::copy(std::begin(endpoint.ip), std::end(endpoint.ip), std::begin(link.ip));
  link.consoleModeByte = static_cast<std::uint8_t>(args.consoleMode.value_or(0));
  // The stranger on the same network: a socket of its own on another address, same port.
  devsim::UdpEndpoint foreign;
  if (!args.foreignAddress.empty()) {
    if (!devsim::OpenUdpEndpoint(args.foreignAddress, devsim::kDeviceUdpPort, foreign, &error)) {
      ToStderr("veltr-devsim: " + error);
      // The device's own endpoint is already open at this point, so it is closed before returning.
      devsim::CloseUdpEndpoint(endpoint);
      return 1;
    }
    link.foreignFd = foreign.unicast;
  }
  options.network = link;
  const int status = RunDevice(endpoint.unicast, std::move(state), options,
                               args.udpAddress + ":" + std::to_string(devsim::kDeviceUdpPort),
                               signals, args.strict);
  devsim::CloseUdpEndpoint(foreign);
  devsim::CloseUdpEndpoint(endpoint);
  return status;
}

int RunOnPty(const Arguments& args, devsim::DeviceState state, devsim::SimulatorOptions options,
             const sigset_t& signals) {
  devsim::PtyPair pty;
  std::string error;
  if (!devsim::OpenPtyPair(pty, &error)) {
    ToStderr("veltr-devsim: " + error);
    return 1;
  }
  // The link is made before the simulator starts, so it exists before the slave's path is printed.
  if (!args.link.empty() && !MakeLink(args.link, pty.slavePath, &error)) {
    ToStderr("veltr-devsim: " + error);
    devsim::ClosePtyPair(pty);
    return 1;
  }
  // The cable pulled: the node goes away and its reader sees the line hang up. Runs on the
  // simulator's thread, which touches the line no more; this thread only closes it after
  // Stop().
  options.unplug = [&pty, &args] {
    // Unplugging removes the link too, so a host that finds the device by the link sees it vanish
    // along with the node.
    if (!args.link.empty()) {
      RemoveLink(args.link, pty.slavePath);
    }
    devsim::ClosePtyPair(pty);
  };
  const int status =
      RunDevice(pty.master, std::move(state), options, pty.slavePath, signals, args.strict);
  // Also runs when an unplug already removed the link. RemoveLink unlinks only while the link
  // still points at this slave, so the second removal does nothing.
  if (!args.link.empty()) {
    RemoveLink(args.link, pty.slavePath);
  }
  devsim::ClosePtyPair(pty);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Simulated Veltrano device on a pseudo-terminal"};
  app.set_version_flag("--version", std::string("veltr-devsim ") + VELTR_VERSION,
                       "Print the version and exit");
  Arguments args;
  AddDeviceOptions(app, args);
  AddFaultOptions(app, args);
  AddUsbAndNetworkOptions(app, args);
  // CLI11_PARSE returns from main with CLI's own exit code on --help, --version or a parsing
  // error.
  CLI11_PARSE(app, argc, argv);

  std::string error;
  std::error_code ec;
  // A --state path that does not yet exist passes. BuildDevice then asks HasState whether the path
  // holds a device, and otherwise makes a new one.
  if (!args.stateDir.empty() && std::filesystem::exists(args.stateDir, ec) &&
      !std::filesystem::is_directory(args.stateDir, ec)) {
    ToStderr("veltr-devsim: --state " + args.stateDir + " is not a folder");
    return 2;
  }
  // Status 2 marks a bad command line or unusable stored state. Status 1 marks a line or simulator
  // that failed to start, and 3 marks protocol errors under --strict.
  auto state = BuildDevice(args, &error);
  if (!state) {
    ToStderr("veltr-devsim: " + error);
    return 2;
  }
  if (const std::string complaint = CompleteOptions(args); !complaint.empty()) {
    ToStderr("veltr-devsim: " + complaint);
    return 2;
  }
  if (const std::string complaint = CheckCombinations(args); !complaint.empty()) {
    ToStderr("veltr-devsim: " + complaint);
    return 2;
  }

  // Signals are taken by sigwait on this thread only; the simulator's thread inherits the mask.
  sigset_t signals;
  // Blocked before RunDevice starts the simulator's thread, which inherits the mask. Otherwise a
  // SIGTERM could land on that thread and end the process by its default action instead of
  // reaching sigwaitinfo. SIGHUP is in the set as well, so it too ends the run in order.
  sigemptyset(&signals);
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) {
    sigaddset(&signals, signal);
  }
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // --udp chooses the network. Otherwise the device runs on a pseudo-terminal, as a tty or as its
  // USB HID interface.
  if (!args.udpAddress.empty()) {
    return RunOnNetwork(args, std::move(*state), args.options, signals);
  }
  return RunOnPty(args, std::move(*state), args.options, signals);
}
