#include "cli/fleet.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "cli/cli_output.h"
#include "cli/exit_status.h"
#include "cli/fleet_output.h"
#include "cli/run_end.h"
#include "engine/device_info.h"
#include "engine/jobs.h"
#include "engine/notice_queue.h"
#include "engine/upgrade_engine.h"
#include "engine/uploads.h"
#include "protocol/device_types.h"
#include "transport/device_identity.h"
#include "transport/device_lock.h"
#include "transport/port_usb.h"
#include "transport/system_ports.h"

namespace veltr::cli {
namespace {

// One device of the run: where it is and what the listing said of it.
struct Target {
  DeviceTag tag;
  PortId port = kPortCom1;
  std::string lockKey;
  int32_t status = kDeviceOk;  // the listing's status; only "Ok" devices are taken
  // USB: the node the listing found it on. Its engine looks at no other: a search by serial
  // number that tried each node would put its requests among another engine's pages.
  std::string usbNode;
};

// The answers of a job's dialogs for one device among many: no one sits at a terminal for each,
// so a question is answered by --yes or declined, and a cold boot is never waited for.
class FleetUi final : public IVeltrJobUi {
 public:
  FleetUi(FleetOutput& output, size_t row, bool yes) : output_(output), row_(row), yes_(yes) {}

  bool Confirm(const std::string& question) override {
    output_.Question(row_, question,
                     yes_ ? "yes (--yes)" : "not answered: run with --yes to confirm");
    declined_ = !yes_;
    return yes_;
  }
  void ShowMessage(const std::string& text, MessageIcon icon) override {
    lastMessage_ = text;
    output_.Message(row_, text, icon);
  }
  // The system's reason beside a message, on a line of the device's own.
  void ShowDetail(const std::string& detail) override { output_.Note(row_, detail); }
  bool ShowSuccess(const std::string& message, bool exitUpgradeMode) override {
    lastMessage_ = message;
    output_.Message(row_, message, MessageIcon::Information);
    return exitUpgradeMode;
  }
  std::optional<PortId> ColdBoot(PortId, bool) override { return std::nullopt; }
  std::optional<FoundDevice> SelectDevice(PortId, const std::vector<FoundDevice>&) override {
    return std::nullopt;
  }
  std::optional<std::array<std::string, 2>> EditUserTexts(
      const std::array<std::string, 2>&) override {
    return std::nullopt;
  }

  bool Declined() const { return declined_; }
  const std::string& LastMessage() const { return lastMessage_; }

 private:
  FleetOutput& output_;
  size_t row_;
  bool yes_;
  bool declined_ = false;
  std::string lastMessage_;
};

FleetVersions VersionsOf(const DeviceInfo& info) {
  return {true, info.logicVersion.Word(), info.processorVersion.Word()};
}

// Runs the engine's notices until no job is left, as a single run does, into the device's row.
void RunUntilIdle(UpgradeEngine& engine, CVeltrJobs& jobs, FleetOutput& output, size_t row) {
  while (engine.IsBusy()) {
    const auto notice = engine.Notices().Take(std::chrono::milliseconds(200));
    if (!notice) {
      continue;
    }
    if (notice->kind == Notice::Kind::Display) {
      output.Display(row, notice->change);
      continue;
    }
    jobs.OnJobFinished();
  }
}

bool UpToDate(const DeviceInfo& info, const PackageVersionTable& package) {
  const auto version = static_cast<uint32_t>(package.VersionOf(info.type));
  return info.logicVersion.Word() == version && info.processorVersion.Word() == version;
}

void StartJob(JobKind job, CVeltrJobs& jobs) {
  switch (job) {
    case FirmwareUpgrade:
      jobs.OnUploadFirmware();
      break;
    case SettingsErase:
      jobs.OnEraseSettings();
      break;
    case DeviceBoot:
      jobs.OnEnterUpgradeMode();
      break;
    default:
      break;
  }
}

// A device on a COM port is known by its port until the search has read it; a listed device
// keeps its name as the listing wrote it.
DeviceTag TagOf(const DeviceTag& listed, const DeviceInfo& info) {
  DeviceTag tag = listed;
  if (tag.serial.empty()) {
    tag.serial = info.serialNumber;
  }
  tag.type = GetShortName(info.type);
  return tag;
}

// The wire trace of a device: the run's file name, "-" and the device's serial number as the
// listing gave it, else its address, else its port.
std::string TraceFileOf(const std::string& file, const DeviceTag& device) {
  std::string name = !device.serial.empty()    ? device.serial
                     : !device.address.empty() ? device.address
                                               : device.port;
  std::replace_if(
      name.begin(), name.end(),
      [](char c) { return !std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-'; },
      '_');
  return file + "-" + name;
}

// The images of each (type, hardware version) present, loaded and checked once for the run: the
// first device of a pair checks them, and a device of a pair whose images are missing or damaged
// is refused before its job, with the single run's failure.
class Preflight {
 public:
  Outcome Check(UpgradeEngine& engine) {
    const DeviceInfo& device = engine.Device();
    const std::pair<DeviceType, uint16_t> pair{device.type, device.hardwareVersion.Word()};
    std::lock_guard lock(mutex_);
    auto found = checked_.find(pair);
    if (found == checked_.end()) {
      // No job runs: the engine's request is this thread's to set.
      engine.SetRequest(RequestFrom(engine.Settings()));
      found = checked_.emplace(pair, CheckFirmwareImages(engine.Context())).first;
    }
    return found->second;
  }

 private:
  std::mutex mutex_;
  std::map<std::pair<DeviceType, uint16_t>, Outcome> checked_;
};

// The search into upgrade mode, then the job, on the device's wired engine; the device is left
// as a single run leaves it.
FleetResult SearchAndWork(const FleetRequest& request, const Target& target, UpgradeEngine& engine,
                          CVeltrJobs& jobs, const FleetUi& ui, Preflight& preflight,
                          FleetOutput& output, size_t row) {
  FleetResult result;
  jobs.OnEnterUpgradeMode();
  RunUntilIdle(engine, jobs, output, row);
  if (!engine.IsConnected()) {
    const JobOutcome* outcome = jobs.OutcomeOf(Connecting);
    const JobOutcome searched =
        outcome != nullptr ? *outcome : JobOutcome::OfSearch(ConnectResult::NoDeviceFound);
    result.code = searched.result;
    result.message = ConnectResultText(searched.SearchResult());
    result.detail = searched.detail;
    for (const auto& detail : engine.ConnectionDetails()) {
      result.detail += (result.detail.empty() ? "" : "; ") + detail;
    }
    return result;
  }
  const DeviceInfo& device = engine.Device();
  output.Rename(row, TagOf(target.tag, device));
  result.before = VersionsOf(device);
  result.after = result.before;
  if (request.job == Connecting) {
    result.message = ConnectResultText(ConnectResult::Connected);
    return result;
  }
  if (request.job == FirmwareUpgrade && request.onlyOutdated &&
      UpToDate(device, *request.package)) {
    result.state = FleetResult::State::UpToDate;
    output.Note(row, "up to date");
    return result;
  }
  if (request.job == FirmwareUpgrade) {
    const Outcome checked = preflight.Check(engine);
    if (!checked.Succeeded()) {
      result.code = checked.code;
      result.message = FailureText(FirmwareUpgrade, checked.code);
      result.detail = checked.detail;
      output.Message(row, result.message, MessageIcon::Stop);
      return result;
    }
  }
  StartJob(request.job, jobs);
  if (!jobs.Started()) {
    result.code = kExitUsage;
    result.message = ui.Declined() ? "declined" : ui.LastMessage();
    return result;
  }
  RunUntilIdle(engine, jobs, output, row);
  const RunEnd end = EndOfRun(request.job, jobs.Outcomes(), ui.LastMessage());
  result.code = end.code;
  result.message = end.message;
  result.detail = end.detail;
  if (request.job == DeviceBoot && result.code == 0) {
    result.message = "The device has left upgrade mode.";
  }
  result.after = VersionsOf(engine.Device());
  return result;
}

// One device, the whole of a single run, on an engine of its own, while it holds the device's
// lock.
FleetResult RunDevice(const FleetRequest& request, const Target& target, Preflight& preflight,
                      FleetOutput& output, size_t row) {
  FleetResult result;
  CVeltrDeviceLock lock(request.lockFolder.empty() ? CVeltrDeviceLock::DefaultFolder()
                                                   : request.lockFolder);
  if (!lock.TryLock(target.lockKey)) {
    result.code = FailedOpenPort;
    result.message = DeviceLabel(target.tag) + " is " + lock.Problem();
    output.Message(row, result.message, MessageIcon::Stop);
    return result;
  }
  AppSettings settings = request.settings;
  settings.port = target.port;
  settings.autoselect = 0;
  settings.selectDialog = 0;
  IVeltrDisplay display;
  UpgradeEngine engine(MakeSystemPorts(request.portMap, target.usbNode));
  std::string error;
  if (!request.traceFile.empty() &&
      !engine.StartTrace(TraceFileOf(request.traceFile, target.tag), error)) {
    result.code = InternalError;
    result.message = "cannot write the wire trace: " + error;
    output.Message(row, result.message, MessageIcon::Stop);
    return result;
  }
  engine.SetDisplay(&display);
  engine.SetSettings(&settings);
  engine.SetPackage(request.package);
  engine.SetWorkingFolder(request.packageDir);
  FleetUi ui(output, row, request.yes);
  CVeltrJobs jobs(engine, ui);
  if (target.port == kPortUsb) {
    jobs.PresetUsbDevice(target.tag.serial);
  } else if (target.port == kPortEthernet) {
    jobs.PresetEthernetDevice(target.tag.address);
  }
  return SearchAndWork(request, target, engine, jobs, ui, preflight, output, row);
}

// The devices the port lists; for USB, nodes gets the node of each, in the same order.
std::vector<FoundDevice> Listing(const FleetRequest& request, PortId port, std::string& reason,
                                 std::vector<std::string>& nodes) {
  CVeltrPortSet ports = MakeSystemPorts(request.portMap);
  IVeltrPort& listing = ports.For(port);
  PortSettings settings;
  settings.name = PortNameOf(port);
  settings.udpPort = kDeviceUdpPort;
  const ConnectResult opened = listing.Open(settings);
  reason = listing.LastError().Text();
  if (opened != ConnectResult::SelectionRequired) {
    return {};
  }
  if (const auto* usb = dynamic_cast<const CVeltrPortUSB*>(&listing)) {
    nodes = usb->FoundNodes();
  }
  return listing.FoundDevices();
}

bool Named(const std::vector<std::string>& names, const std::string& name) {
  return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
}

// Every device to work on, and every device the listing gave that is not taken.
std::vector<Target> Targets(const FleetRequest& request, FleetOutput& output) {
  std::vector<Target> targets;
  const auto port = static_cast<PortId>(request.settings.port);
  // Named network devices need no discovery, whose port only one program at a time can hold:
  // each is searched at its address, in the order named.
  if (port == kPortEthernet && !request.addresses.empty()) {
    for (const std::string& address : request.addresses) {
      Target target;
      target.port = port;
      target.tag = {"", "", PortNameOf(port), address};
      target.lockKey = CVeltrDeviceLock::EthernetKey(address);
      targets.push_back(std::move(target));
    }
    return targets;
  }
  if (port == kPortUsb || port == kPortEthernet) {
    std::string reason;
    std::vector<std::string> nodes;
    const std::vector<FoundDevice> listed = Listing(request, port, reason, nodes);
    for (size_t i = 0; i < listed.size(); ++i) {
      const FoundDevice& found = listed[i];
      Target target;
      target.port = port;
      target.status = found.status;
      target.tag = {found.serialNumber, found.type == kNoDeviceType ? "" : GetShortName(found.type),
                    PortNameOf(port), found.address};
      target.lockKey = port == kPortUsb ? CVeltrDeviceLock::UsbKey(found.serialNumber)
                                        : CVeltrDeviceLock::EthernetKey(found.address);
      target.usbNode = i < nodes.size() ? nodes[i] : std::string();
      if (port == kPortEthernet || Named(request.serialNumbers, found.serialNumber)) {
        targets.push_back(std::move(target));
      }
    }
    if (!reason.empty()) {
      output.Note("warning: " + reason);
    }
    return targets;
  }
  for (int i = 0; i < CVeltrPortMap::kSerialPorts; ++i) {
    const auto com = static_cast<PortId>(kPortCom1 + i);
    const std::string& path = request.portMap.PathAt(i);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
      continue;
    }
    Target target;
    target.port = com;
    target.tag = {"", "", PortNameOf(com), ""};
    target.lockKey = CVeltrDeviceLock::SerialKey(path);
    targets.push_back(std::move(target));
  }
  return targets;
}

// The run's last line: how many devices were taken, failed, up to date, not started.
std::string Conclusion(const std::vector<FleetResult>& results, int signal) {
  size_t failed = 0;
  size_t notStarted = 0;
  size_t taken = 0;
  for (const auto& r : results) {
    taken += r.state != FleetResult::State::Skipped;
    notStarted += r.state == FleetResult::State::NotStarted;
    failed += !r.Fine() && r.state != FleetResult::State::NotStarted;
  }
  std::string text = std::to_string(taken) + (taken == 1 ? " device" : " devices") + ": ";
  text += failed == 0 && notStarted == 0 ? "all succeeded" : std::to_string(failed) + " failed";
  if (notStarted > 0) {
    text += ", " + std::to_string(notStarted) + " not started";
  }
  if (signal != 0) {
    text += " (stopped by " + SignalName(signal) + ")";
  }
  return text;
}

}  // namespace

int RunFleet(const FleetRequest& request) {
  FleetOutput output(stdout, request.terminal, request.json);
  const std::vector<Target> targets = Targets(request, output);
  std::vector<FleetResult> results(targets.size());
  std::vector<size_t> work;  // places in targets of the devices taken
  for (size_t i = 0; i < targets.size(); ++i) {
    output.Add(targets[i].tag);
    if (targets[i].status != kDeviceOk) {
      results[i].state = FleetResult::State::Skipped;
      results[i].code = targets[i].status;
      results[i].message = DeviceStatusText(targets[i].status);
    } else {
      work.push_back(i);
      results[i].state = FleetResult::State::NotStarted;
    }
  }
  if (targets.empty()) {
    const auto port = static_cast<PortId>(request.settings.port);
    output.Note(std::string("No device found on ") +
                (port == kPortUsb || port == kPortEthernet ? PortNameOf(port) : "the COM ports") +
                ".");
    output.Finish(request.command, static_cast<int>(ConnectResult::NoDeviceFound),
                  ConnectResultText(ConnectResult::NoDeviceFound), results);
    return static_cast<int>(ConnectResult::NoDeviceFound);
  }
  output.Start();

  // Devices are handed out in their order; once a signal came no further device starts, and
  // the ones at work end as a single run would.
  Preflight preflight;
  std::mutex mutex;
  size_t next = 0;
  std::atomic<int> stoppedBy{0};
  auto worker = [&] {
    for (;;) {
      size_t place = 0;
      {
        std::lock_guard lock(mutex);
        if (request.signal != nullptr && request.signal->load() != 0) {
          stoppedBy.store(request.signal->exchange(0));
        }
        if (next >= work.size() || stoppedBy.load() != 0) {
          return;
        }
        place = work[next++];
      }
      const auto started = std::chrono::steady_clock::now();
      FleetResult result = RunDevice(request, targets[place], preflight, output, place);
      result.seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      std::lock_guard lock(mutex);
      results[place] = std::move(result);
    }
  };
  const unsigned limit = request.jobs == 0 ? kMaxFleetJobs : request.jobs;
  const auto count = std::min<size_t>(std::min<size_t>(limit, kMaxFleetJobs), work.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < count; ++i) {
    threads.emplace_back(worker);
  }
  for (auto& thread : threads) {
    thread.join();
  }
  if (request.signal != nullptr && request.signal->load() != 0) {
    stoppedBy.store(request.signal->exchange(0));
  }

  const bool fine =
      std::all_of(results.begin(), results.end(), [](const FleetResult& r) { return r.Fine(); });
  const int code = fine ? 0 : kExitSomeDevicesFailed;
  output.Finish(request.command, code, Conclusion(results, stoppedBy.load()), results);
  return code;
}

}  // namespace veltr::cli
