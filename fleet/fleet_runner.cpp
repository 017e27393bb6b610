#include "fleet/fleet_runner.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "engine/come_back.h"
#include "engine/device_info.h"
#include "engine/device_run.h"
#include "engine/jobs.h"
#include "engine/run_end.h"
#include "engine/text_codec.h"
#include "engine/upgrade_engine.h"
#include "engine/uploads.h"
#include "history/history_path.h"
#include "history/history_records.h"
#include "jobhistory/job_history.h"
#include "protocol/device_types.h"
#include "transport/device_identity.h"
#include "transport/device_lock.h"
#include "transport/system_ports.h"

namespace veltr {
namespace {

// The answers of a job's dialogs for one device among many: no one sits at a terminal for each,
// so a question is answered by --yes or declined, and a cold boot is never waited for.
class FleetUi final : public IVeltrJobUi {
 public:
  FleetUi(IFleetObserver& observer, size_t row, bool yes)
      : observer_(observer), row_(row), yes_(yes) {}

  bool Confirm(const std::string& question) override {
    observer_.Question(row_, question,
                       !yes_     ? "not answered: run with --yes to confirm"
                       : byWave_ ? "yes (the wave was confirmed)"
                                 : "yes (--yes)");
    declined_ = !yes_;
    return yes_;
  }
  void ShowMessage(const std::string& text, MessageIcon icon) override {
    lastMessage_ = text;
    observer_.Message(row_, text, icon);
  }
  // The system's reason beside a message, on a line of the device's own.
  void ShowDetail(const std::string& detail) override { observer_.Note(row_, detail); }
  bool ShowSuccess(const std::string& message, bool exitUpgradeMode) override {
    lastMessage_ = message;
    observer_.Message(row_, message, MessageIcon::Information);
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
  // The operator confirmed the wave this device is in: its questions are answered yes.
  void ConfirmedByWave() {
    yes_ = true;
    byWave_ = true;
  }

 private:
  IFleetObserver& observer_;
  size_t row_;
  bool yes_;
  bool byWave_ = false;
  bool declined_ = false;
  std::string lastMessage_;
};

FleetVersions VersionsOf(const DeviceInfo& info) {
  return {true, info.logicVersion.Word(), info.processorVersion.Word()};
}

// The display changes of a device's run, into its row.
class RowSink final : public IDeviceRunSink {
 public:
  RowSink(IFleetObserver& observer, size_t row) : observer_(observer), row_(row) {}
  void Display(const DisplayChange& change) override { observer_.Display(row_, change); }

 private:
  IFleetObserver& observer_;
  size_t row_;
};

bool UpToDate(const DeviceInfo& info, const PackageVersionTable& package) {
  const auto version = static_cast<uint32_t>(package.VersionOf(info.type));
  return info.logicVersion.Word() == version && info.processorVersion.Word() == version;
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

// The package files a firmware upgrade needs, each loaded and checked once for the run: the
// upgrade code of a device type for its transport, and the images of each (type, hardware
// version) present. The first device that needs a check makes it; the others share its outcome.
class Preflight {
 public:
  Outcome UpgradeCode(UpgradeEngine& engine, DeviceType type, PortId port) {
    std::lock_guard lock(mutex_);
    auto found = upgradeCodes_.find({type, port});
    if (found == upgradeCodes_.end()) {
      found = upgradeCodes_
                  .emplace(std::pair{type, port}, CheckUpgradeCode(engine.Context(), type, port))
                  .first;
    }
    return found->second;
  }

  Outcome Images(UpgradeEngine& engine) {
    const DeviceInfo& device = engine.Device();
    const std::pair<DeviceType, uint16_t> pair{device.type, device.hardwareVersion.Word()};
    std::lock_guard lock(mutex_);
    auto found = images_.find(pair);
    if (found == images_.end()) {
      // No job runs: the engine's request is this thread's to set.
      engine.SetRequest(RequestFrom(engine.Settings()));
      found = images_.emplace(pair, CheckFirmwareImages(engine.Context())).first;
    }
    return found->second;
  }

 private:
  std::mutex mutex_;
  std::map<std::pair<DeviceType, PortId>, Outcome> upgradeCodes_;
  std::map<std::pair<DeviceType, uint16_t>, Outcome> images_;
};

// One device of the run, the whole of a single run on an engine of its own, in two steps: the
// search into upgrade mode, then, once every device is searched and the package checked, the job.
// The device's lock is held from the search until its end; the engine stays connected between the
// two steps and, as a single run's, leaves the device as the run leaves it.
class FleetDevice {
 public:
  // trace: the device's wire trace file, empty for none.
  FleetDevice(const FleetRequest& request, const FleetTarget& target, IFleetObserver& observer,
              size_t row, std::string trace)
      : request_(request),
        target_(target),
        observer_(observer),
        row_(row),
        lock_(request.lockFolder.empty() ? CVeltrDeviceLock::DefaultFolder() : request.lockFolder,
              request.lockFolder.empty() ? CVeltrDeviceLock::DefaultTtyFolder() : std::string()),
        ui_(observer, row, request.yes),
        sink_(observer, row),
        record_(request.history, &request.portMap),
        trace_(std::move(trace)) {}

  // The device's engine, and the upgrade code its search would send, checked before any device of
  // the run is searched: a firmware upgrade whose package lacks it is refused before the search
  // sends anything. False when the device ended here, Result() telling how.
  bool Prepare(Preflight& preflight) {
    settings_ = request_.settings;
    settings_.port = target_.port;
    settings_.autoselect = 0;
    settings_.selectDialog = 0;
    if (!Wire()) {
      return false;
    }
    if (const auto type = UpgradeCodeType(); type) {
      if (const Outcome checked = preflight.UpgradeCode(run_->Engine(), *type, target_.port);
          !checked.Succeeded()) {
        Refuse(checked);
        return false;
      }
    }
    return true;
  }

  // The search and what it decides alone. True when the device waits for its job; false when it
  // ended here, Result() telling how.
  bool Search() {
    const Timer timer(result_);
    // A lock folder that cannot be used at all leaves the device unlocked, as in a single run.
    const bool locked =
        target_.tty.empty() ? lock_.TryLock(target_.lockKey) : lock_.TryLockTty(target_.tty);
    if (!locked && lock_.HeldElsewhere()) {
      result_.detail = lock_.Remedy();
      Stop(FailedOpenPort, lock_.Refusal(DeviceLabel(target_.tag)));
      if (!result_.detail.empty()) {
        observer_.Note(row_, result_.detail);
      }
      return false;
    }
    // A device named by its address is known by what answered there from its turn on; its row
    // keeps that name should another device answer its search.
    if (target_.identity && target_.tag.serial.empty()) {
      DeviceTag named = target_.tag;
      named.serial = RecordedSerial(AnsiToUtf8(target_.identity->serialNumber));
      named.type = GetShortName(target_.identity->type);
      observer_.Renamed(row_, named);
    }
    run_->Search(false);
    run_->RunUntilIdle(sink_);
    if (const JobOutcome* refused = run_->OutcomeOf(request_.job);
        refused != nullptr && request_.job != Connecting) {
      // Another device than the listed one answered: its job ended at once, nothing written.
      TakeEnd();
      return false;
    }
    if (!run_->Connected()) {
      const JobOutcome* outcome = run_->OutcomeOf(Connecting);
      const JobOutcome searched =
          outcome != nullptr ? *outcome : JobOutcome::OfSearch(ConnectResult::NoDeviceFound);
      result_.code = searched.Code();
      // A search that found the device but not its upgrade code ends in the job's own words.
      result_.message = searched.SearchResult() == ConnectResult::UpgradeCodeFailed
                            ? ui_.LastMessage()
                            : ConnectResultText(searched.SearchResult());
      result_.detail = searched.detail;
      for (const auto& detail : run_->ConnectionDetails()) {
        result_.detail += (result_.detail.empty() ? "" : "; ") + detail;
      }
      return false;
    }
    const DeviceInfo& device = run_->Device();
    observer_.Renamed(row_, TagOf(target_.tag, device));
    result_.before = VersionsOf(device);
    result_.after = result_.before;
    observer_.Searched(row_, result_.before);
    if (request_.job == Connecting) {
      result_.message = ConnectResultText(ConnectResult::Connected);
      return false;
    }
    if (request_.job == FirmwareUpgrade && request_.onlyOutdated &&
        UpToDate(device, *request_.package)) {
      result_.state = FleetResult::State::UpToDate;
      observer_.Note(row_, "up to date");
      return false;
    }
    return true;
  }

  // The images of a searched device, checked before any device gets a page. False when they
  // refuse it.
  bool CheckImages(Preflight& preflight) {
    if (request_.job != FirmwareUpgrade) {
      return true;
    }
    const Outcome checked = preflight.Images(run_->Engine());
    if (!checked.Succeeded()) {
      Refuse(checked);
      return false;
    }
    return true;
  }

  // The job on the searched device.
  void Work() {
    const Timer timer(result_);
    if (!run_->Start(request_.job)) {
      result_.code = kExitUsage;
      result_.message = ui_.Declined() ? "declined" : ui_.LastMessage();
      return;
    }
    run_->RunUntilIdle(sink_);
    TakeEnd();
    if (request_.job == DeviceBoot && result_.code == 0) {
      result_.message = "The device has left upgrade mode.";
    }
    result_.after = VersionsOf(run_->Device());
    if (request_.verify && request_.job == FirmwareUpgrade) {
      TellCameBack();
    }
  }

  // Whether the upgraded device came back; one that did not is a failed upgrade, as a single
  // run with --verify ends it.
  void TellCameBack() {
    result_.cameBack = run_->CameBackAfterUpgrade();
    if (result_.cameBack != false) {
      return;
    }
    result_.code = kNotBackResult;
    result_.message = kNotBackMessage;
    result_.detail = run_->CameBackDetail();
    observer_.Message(row_, kNotBackMessage, MessageIcon::Stop);
    if (!result_.detail.empty()) {
      observer_.Note(row_, result_.detail);
    }
  }

  // A device whose job will not start, the run stopped by signal: it ends as a single run that a
  // signal ended between its jobs, with a status that is not a success.
  void NotStarted(int signal) {
    result_.state = FleetResult::State::NotStarted;
    result_.code = kNotStartedCode;
    result_.message = NotStartedMessage(signal);
  }

  // A device whose job will not start because the rollout stopped: held, with the reason. The
  // history keeps it as an upgrade that did not happen, so that a retry of what failed takes it.
  void ConfirmedByWave() { ui_.ConfirmedByWave(); }

  void Held(const std::string& message) {
    result_.state = FleetResult::State::Held;
    result_.code = kHeldCode;
    result_.message = message;
    if (request_.job != FirmwareUpgrade) {
      return;
    }
    CVeltrJobHistory::HeldUpgrade held;
    if (run_ && run_->Connected()) {
      held.type = run_->Device().type;
      held.serialNumber = AnsiToUtf8(run_->Device().serialNumber);
    } else if (target_.identity) {
      // Never searched: the device as its listing named it.
      held.type = target_.identity->type;
      held.serialNumber = RecordedSerial(AnsiToUtf8(target_.identity->serialNumber));
    }
    held.packageFolder = request_.packageDir;
    if (request_.package != nullptr && held.type != kNoDeviceType) {
      held.packageVersion = request_.package->VersionOf(held.type);
    }
    held.code = kHeldCode;
    held.message = message;
    record_.UpgradeHeld(held);
  }

  // Leaves the device (the engine takes it out of upgrade mode as a single run's does), frees its
  // lock and tells the observer how it ended.
  void End() {
    run_.reset();
    lock_.Unlock();
    observer_.Finished(row_, result_);
  }

  const FleetResult& Result() const { return result_; }

 private:
  // Adds the time of a step to the device's.
  class Timer {
   public:
    explicit Timer(FleetResult& result)
        : result_(result), started_(std::chrono::steady_clock::now()) {}
    ~Timer() {
      result_.seconds +=
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    }
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

   private:
    FleetResult& result_;
    std::chrono::steady_clock::time_point started_;
  };

  // The type whose upgrade code the search would send: a firmware upgrade over a transport that
  // needs it, of a device the listing named and found outside the upgrade code.
  std::optional<DeviceType> UpgradeCodeType() const {
    if (request_.job != FirmwareUpgrade || !NeedsUpgradeCodeFirst(target_.port) ||
        target_.mode == kModeUpgradeCode) {
      return std::nullopt;
    }
    const DeviceType type =
        target_.identity ? target_.identity->type : TypeFromShortName(target_.tag.type);
    if (type == kNoDeviceType || IsUpgradeCodeRefused(type)) {
      return std::nullopt;
    }
    return type;
  }

  // The device's run on an engine of its own, wired to the request. False when its trace file
  // cannot be written.
  bool Wire() {
    DeviceRunSetup setup(MakeSystemPorts(request_.portMap, target_.usbNode));
    setup.ui = &ui_;
    setup.settings = &settings_;
    setup.package = request_.package;
    setup.packageFolder = request_.packageDir;
    setup.traceFile = trace_;
    setup.recorder = &record_;
    setup.plannedJob = request_.job;
    setup.expectedDevice = target_.identity;
    // After a firmware upgrade and leaving upgrade mode the run identifies the device again (USB,
    // Ethernet); Work reads what it found.
    setup.verify = request_.verify && request_.job == FirmwareUpgrade;
    if (target_.port == kPortUsb) {
      setup.usbDevice = target_.tag.serial;
    } else if (target_.port == kPortEthernet) {
      setup.ethernetDevice = target_.tag.address;
    }
    run_ = std::make_unique<DeviceRun>(std::move(setup));
    run_->Engine().SetFollowLinks(request_.followLinks);
    if (!run_->TraceError().empty()) {
      Stop(InternalError, "cannot write the wire trace: " + run_->TraceError());
      return false;
    }
    if (!trace_.empty()) {
      std::error_code ec;
      const auto absolute = std::filesystem::absolute(trace_, ec);
      record_.SetTraceFile(ec ? trace_ : absolute.string());
    }
    return true;
  }

  // How the device's run ended, from its jobs, as a single run ends; the reason beside a
  // failure on a line of the device's own, as a single run tells it.
  void TakeEnd() {
    const RunEnd end = EndOfRun(request_.job, run_->Outcomes(), ui_.LastMessage());
    result_.code = end.code;
    result_.message = end.message;
    result_.detail = end.detail;
    if (end.code != 0 && !end.detail.empty()) {
      observer_.Note(row_, end.detail);
    }
  }

  void Stop(int32_t code, const std::string& message) {
    result_.code = code;
    result_.message = message;
    observer_.Message(row_, message, MessageIcon::Stop);
  }

  // A package file the firmware upgrade needs is missing or damaged: the single run's failure.
  void Refuse(const Outcome& checked) {
    result_.detail = checked.detail;
    Stop(checked.code, FailureText(FirmwareUpgrade, checked.code));
    if (!checked.detail.empty()) {
      observer_.Note(row_, checked.detail);
    }
  }

  const FleetRequest& request_;
  const FleetTarget& target_;
  IFleetObserver& observer_;
  size_t row_;
  CVeltrDeviceLock lock_;
  AppSettings settings_;
  FleetUi ui_;
  RowSink sink_;
  // The device's jobs in the run's one history, each engine through a recorder of its own.
  CVeltrJobHistory record_;
  std::unique_ptr<DeviceRun> run_;
  std::string trace_;
  FleetResult result_;
};

// Watches the program's signal flag while the run lasts: takes every signal as it comes, keeps the
// first and tells the observer of it once.
class SignalWatch {
 public:
  SignalWatch(std::atomic<int>* signal, IFleetObserver& observer)
      : signal_(signal), observer_(observer) {
    if (signal_ != nullptr) {
      thread_ = std::thread([this] {
        while (!done_.load()) {
          Take();
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      });
    }
  }
  ~SignalWatch() { Stop(); }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // Ends the watch; a signal that came meanwhile still counts.
  void Stop() {
    done_.store(true);
    if (thread_.joinable()) {
      thread_.join();
    }
    Take();
  }

  // The first signal, 0 before any.
  int First() const { return first_.load(); }

 private:
  void Take() {
    if (signal_ == nullptr) {
      return;
    }
    const int taken = signal_->exchange(0);
    int none = 0;
    if (taken != 0 && first_.compare_exchange_strong(none, taken)) {
      observer_.Stopping(taken);
    }
  }

  std::atomic<int>* signal_;
  IFleetObserver& observer_;
  std::atomic<int> first_{0};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Runs work(i) for every i below count, in order, on at most threads threads at once. Once the
// watch has a signal, or stop() says so, no further i starts. Returns how many started.
size_t RunCapped(size_t count, size_t threads, const SignalWatch& watch,
                 const std::function<void(size_t)>& work,
                 const std::function<bool()>& stop = nullptr) {
  std::mutex mutex;
  size_t next = 0;
  auto worker = [&] {
    for (;;) {
      size_t i = 0;
      {
        std::lock_guard lock(mutex);
        if (next >= count || watch.First() != 0 || (stop && stop())) {
          return;
        }
        i = next++;
      }
      work(i);
    }
  };
  std::vector<std::thread> pool;
  for (size_t i = 0; i < std::min(threads, count); ++i) {
    pool.emplace_back(worker);
  }
  for (auto& thread : pool) {
    thread.join();
  }
  return next;
}

// A device of the run failed (searched or worked), as the stop rule counts it.
bool Failed(const FleetResult& result) {
  return (!result.Fine() && result.state != FleetResult::State::NotStarted &&
          result.state != FleetResult::State::Held) ||
         result.cameBack == false;
}

// The wave sizes of the run: the plan, and the devices it does not cover as one last wave.
std::vector<size_t> WavesOf(const FleetRequest& request, size_t count) {
  std::vector<size_t> waves = request.waves;
  size_t planned = 0;
  for (size_t size : waves) {
    planned += size;
  }
  if (planned < count) {
    waves.push_back(count - planned);
  }
  return waves;
}

// How the devices [begin, end) of a wave ended, for the question before the next one.
WaveReport ReportOf(const std::vector<std::unique_ptr<FleetDevice>>& devices, size_t begin,
                    size_t end, size_t wave, size_t waves, size_t failedSoFar) {
  WaveReport report;
  report.wave = wave + 1;
  report.waves = waves;
  report.devices = end - begin;
  for (size_t i = begin; i < end; ++i) {
    const FleetResult& result = devices[i]->Result();
    report.succeeded +=
        result.state == FleetResult::State::Done && result.code == 0 && result.cameBack != false;
    report.upToDate += result.state == FleetResult::State::UpToDate;
    report.failed += Failed(result);
  }
  report.failedSoFar = failedSoFar;
  return report;
}

// Every device that did not end: held when the rollout stopped, else not started (a signal came).
void EndTheRest(std::vector<std::unique_ptr<FleetDevice>>& devices, const std::vector<char>& ended,
                int signal, const std::string& held) {
  for (size_t i = 0; i < devices.size(); ++i) {
    if (ended[i]) {
      continue;
    }
    if (signal == 0 && !held.empty()) {
      devices[i]->Held(held);
    } else {
      devices[i]->NotStarted(signal);
    }
    devices[i]->End();
  }
}

// One device at its turn: its search, its images, its job; then it ends. A signal that came
// during its search ends it there, as a single run ends between its jobs.
void RunDevice(FleetDevice& device, Preflight& preflight, const SignalWatch& watch) {
  if (device.Search()) {
    if (watch.First() != 0) {
      device.NotStarted(watch.First());
    } else if (device.CheckImages(preflight)) {
      device.Work();
    }
  }
  device.End();
}

// The devices (ready: those the checks before any search left), wave by wave; every device taken
// ends here.
void RunWaves(const FleetRequest& request, std::vector<std::unique_ptr<FleetDevice>>& devices,
              const std::vector<char>& ready, Preflight& preflight, const SignalWatch& watch,
              IFleetObserver& observer, const std::vector<size_t>& rows) {
  const size_t count = devices.size();
  const std::vector<size_t> waves = WavesOf(request, count);
  const size_t allowed = FailuresAllowed(request.maxFailures, count);
  const unsigned limit = request.jobs == 0 ? kMaxFleetJobs : request.jobs;
  const size_t threads = std::min(limit, kMaxFleetJobs);
  std::atomic<size_t> failed{0};
  std::vector<char> ended(count, 0);
  for (size_t i = 0; i < count; ++i) {
    if (!ready[i]) {
      failed += Failed(devices[i]->Result());
      ended[i] = 1;
    }
  }
  // Why the devices not started yet will not start: empty while they may.
  std::string held;
  size_t begin = 0;
  for (size_t wave = 0; wave < waves.size() && begin < count; ++wave) {
    const size_t end = std::min(count, begin + waves[wave]);
    if (held.empty() && watch.First() == 0 && failed.load() > allowed) {
      held = HeldMessage(failed.load(), allowed);
    }
    if (!held.empty() || watch.First() != 0) {
      break;
    }
    std::vector<size_t> inWave;
    std::vector<size_t> waveRows;
    for (size_t i = begin; i < end; ++i) {
      waveRows.push_back(rows[i]);
      if (!ended[i]) {
        inWave.push_back(i);
      }
    }
    // A wave confirmed as a whole: the first one asked here, each later one by NextWave below.
    if (request.confirmWaves) {
      if (wave == 0 && !observer.FirstWave(waves.size(), end - begin)) {
        held = HeldByOperatorMessage();
        break;
      }
      for (size_t i : inWave) {
        devices[i]->ConfirmedByWave();
      }
    }
    observer.WaveStarted(wave + 1, waves.size(), waveRows);
    const size_t started = RunCapped(
        inWave.size(), threads, watch,
        [&](size_t n) {
          FleetDevice& device = *devices[inWave[n]];
          RunDevice(device, preflight, watch);
          failed += Failed(device.Result());
          ended[inWave[n]] = 1;
        },
        [&] { return failed.load() > allowed; });
    if (started < inWave.size() && watch.First() == 0) {
      held = HeldMessage(failed.load(), allowed);
    }
    if (watch.First() != 0 || !held.empty() || end >= count) {
      break;
    }
    if (failed.load() > allowed) {
      begin = end;
      continue;  // held at the top of the next wave
    }
    const WaveReport report = ReportOf(devices, begin, end, wave, waves.size(), failed.load());
    // The first wave is the canary: if none of it came through, no later wave starts, whatever
    // the limit lets by.
    if (wave == 0 && report.devices > 0 && report.failed == report.devices) {
      held = HeldAfterWaveMessage(report.wave);
      break;
    }
    const size_t next = std::min(count, end + waves[wave + 1]) - end;
    begin = end;
    if (!observer.NextWave(report, next)) {
      held = HeldByOperatorMessage();
    }
  }
  EndTheRest(devices, ended, watch.First(), held);
}

// The devices the port lists; for USB, nodes gets the node of each, in the same order.
std::vector<FoundDevice> Listing(const FleetRequest& request, PortId port, std::string& reason,
                                 std::vector<std::string>& nodes) {
  // A USB node another run holds gets no request from the listing: its device may be at work.
  CVeltrNodeLocks nodeLocks(request.lockFolder.empty() ? CVeltrDeviceLock::DefaultFolder()
                                                       : request.lockFolder);
  CVeltrPortSet ports = MakeSystemPorts(request.portMap);
  IVeltrPort& listing = ports.For(port);
  listing.SetNodeGuard([&nodeLocks](const std::string& node) { return nodeLocks.Admit(node); });
  PortSettings settings;
  settings.name = PortNameOf(port);
  settings.udpPort = kDeviceUdpPort;
  const ConnectResult opened = listing.Open(settings);
  reason = listing.LastError().Text();
  for (const std::string& why : nodeLocks.Refused()) {
    reason += (reason.empty() ? "" : "; ") + why;
  }
  if (opened != ConnectResult::SelectionRequired) {
    return {};
  }
  nodes = listing.FoundNodes();
  return listing.FoundDevices();
}

// What answers at each named address: the addressed identify and mode requests a connecting Open
// sends (no discovery, nothing that stops a device's firmware), all addresses at once. A device
// that answers is named by its answer; one that does not is searched as it is at its turn.
void IdentifyNamed(const FleetRequest& request, std::vector<FleetTarget>& targets) {
  std::vector<std::thread> asking;
  for (FleetTarget& target : targets) {
    asking.emplace_back([&request, &target] {
      CVeltrPortSet ports = MakeSystemPorts(request.portMap);
      IVeltrPort& port = ports.For(kPortEthernet);
      if (port.Open(NamedDevice(kPortEthernet, target.tag.address)) == ConnectResult::Connected) {
        target.identity =
            DeviceIdentityTag{port.GetDeviceType(), port.GetSerialNumber(), /*fromListing=*/true};
        target.mode = port.GetMode();
      }
      static_cast<void>(port.Close());
    });
    if (asking.size() == kMaxFleetJobs) {
      for (auto& thread : asking) {
        thread.join();
      }
      asking.clear();
    }
  }
  for (auto& thread : asking) {
    thread.join();
  }
}

bool Named(const std::vector<std::string>& names, const std::string& name) {
  return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
}

// Every device to work on, and every device the listing gave that is not taken.
std::vector<FleetTarget> Targets(const FleetRequest& request, std::string& warning) {
  std::vector<FleetTarget> targets;
  const auto port = static_cast<PortId>(request.settings.port);
  // Named network devices need no discovery, whose port only one program at a time can hold:
  // each is searched at its address, in the order named.
  if (port == kPortEthernet && !request.addresses.empty()) {
    for (const std::string& address : request.addresses) {
      FleetTarget target;
      target.port = port;
      target.tag = {"", "", PortNameOf(port), address};
      target.lockKey = CVeltrDeviceLock::EthernetKey(address);
      targets.push_back(std::move(target));
    }
    IdentifyNamed(request, targets);
    return targets;
  }
  if (port == kPortUsb || port == kPortEthernet) {
    std::string reason;
    std::vector<std::string> nodes;
    const std::vector<FoundDevice> listed = Listing(request, port, reason, nodes);
    for (size_t i = 0; i < listed.size(); ++i) {
      const FoundDevice& found = listed[i];
      FleetTarget target;
      target.port = port;
      target.status = found.status;
      target.mode = found.mode;
      target.tag = {found.serialNumber, found.type == kNoDeviceType ? "" : GetShortName(found.type),
                    PortNameOf(port), found.address};
      if (found.status == kDeviceOk) {
        target.identity = DeviceIdentityTag{found.type, found.serialNumber, true};
      }
      target.usbNode = i < nodes.size() ? nodes[i] : std::string();
      target.tag.node = target.usbNode;
      // A USB device is locked by its node, as a single run's search locks each node it probes.
      target.lockKey = port != kPortUsb         ? CVeltrDeviceLock::EthernetKey(found.address)
                       : target.usbNode.empty() ? CVeltrDeviceLock::UsbKey(found.serialNumber)
                                                : CVeltrDeviceLock::UsbKey(target.usbNode);
      if (port == kPortEthernet || Named(request.serialNumbers, found.serialNumber)) {
        targets.push_back(std::move(target));
      }
    }
    warning = reason;
    return targets;
  }
  for (int i = 0; i < CVeltrPortMap::kSerialPorts; ++i) {
    const auto com = static_cast<PortId>(kPortCom1 + i);
    const std::string& path = request.portMap.PathAt(i);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
      continue;
    }
    FleetTarget target;
    target.port = com;
    target.tag = {"", "", PortNameOf(com), ""};
    target.lockKey = CVeltrDeviceLock::SerialKey(path);
    target.tty = path;
    targets.push_back(std::move(target));
  }
  return targets;
}

}  // namespace

std::string FleetTraceFile(const std::string& file, const DeviceTag& device,
                           std::set<std::string>& taken) {
  std::string name = device.serial;
  const std::string where = !device.node.empty()
                                ? std::filesystem::path(device.node).filename().string()
                            : !device.address.empty() ? device.address
                                                      : device.port;
  if (!where.empty()) {
    name += (name.empty() ? "" : "-") + where;
  }
  std::replace_if(
      name.begin(), name.end(),
      [](char c) { return !std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-'; },
      '_');
  std::string trace = file + "-" + name;
  for (int n = 2; !taken.insert(trace).second; ++n) {
    trace = file + "-" + name + "-" + std::to_string(n);
  }
  return trace;
}

std::string VersionsText(const FleetVersions& versions) {
  if (!versions.known) {
    return "-";
  }
  return FormatVersion(versions.logic) + "/" + FormatVersion(versions.processor);
}

std::vector<FleetTarget> ListFleet(const FleetRequest& request, std::string& warning) {
  warning.clear();
  return Targets(request, warning);
}

FleetRun RunFleet(const FleetRequest& request, const std::vector<FleetTarget>& targets,
                  IFleetObserver& observer) {
  FleetRun run;
  run.results.resize(targets.size());
  std::vector<size_t> work;  // places in targets of the devices taken
  for (size_t i = 0; i < targets.size(); ++i) {
    FleetResult& result = run.results[i];
    if (targets[i].status != kDeviceOk) {
      result.state = FleetResult::State::Skipped;
      result.code = targets[i].status;
      result.message = DeviceStatusText(targets[i].status);
    } else if (!targets[i].notTaken.empty()) {
      // Left out on purpose: not written, so never read as upgraded.
      result.state = FleetResult::State::Skipped;
      result.code = kNotStartedCode;
      result.message = targets[i].notTaken;
    } else {
      work.push_back(i);
      result.state = FleetResult::State::NotStarted;
    }
  }

  // The upgrade code of every listed type is checked before any device is searched; each device
  // is then searched right before its own job, so that it leaves its firmware only at its turn
  // and the identity its search reads is the one its job writes into.
  std::vector<std::unique_ptr<FleetDevice>> devices;
  std::set<std::string> traces;
  for (size_t place : work) {
    std::string trace = request.traceFile.empty()
                            ? std::string()
                            : FleetTraceFile(request.traceFile, targets[place].tag, traces);
    devices.push_back(
        std::make_unique<FleetDevice>(request, targets[place], observer, place, std::move(trace)));
  }
  Preflight preflight;
  SignalWatch watch(request.signal, observer);
  std::vector<char> ready(devices.size(), 0);
  for (size_t i = 0; i < devices.size(); ++i) {
    ready[i] = devices[i]->Prepare(preflight);
    if (!ready[i]) {
      devices[i]->End();
    }
  }
  RunWaves(request, devices, ready, preflight, watch, observer, work);
  for (size_t i = 0; i < devices.size(); ++i) {
    run.results[work[i]] = devices[i]->Result();
  }
  watch.Stop();
  run.stoppedBy = watch.First();
  return run;
}

std::string NotStartedMessage(int signal) {
  return signal != 0 ? "Not started: stopped by " + SignalName(signal) + "."
                     : std::string("Not started: the run was stopped.");
}

std::string FleetConclusion(const FleetRun& run) {
  size_t failed = 0;
  size_t notStarted = 0;
  size_t held = 0;
  size_t taken = 0;
  size_t succeeded = 0;
  size_t upToDate = 0;
  for (const auto& r : run.results) {
    taken += r.state != FleetResult::State::Skipped;
    notStarted += r.state == FleetResult::State::NotStarted;
    held += r.state == FleetResult::State::Held;
    upToDate += r.state == FleetResult::State::UpToDate;
    const bool failedHere = Failed(r);
    failed += failedHere;
    succeeded += r.state == FleetResult::State::Done && !failedHere;
  }
  std::string text = std::to_string(taken) + (taken == 1 ? " device" : " devices") + ": ";
  if (failed == 0 && notStarted == 0 && held == 0) {
    text += "all succeeded";
  } else {
    // Those that came through first, so that a summary of failures does not hide them.
    if (succeeded > 0) {
      text += std::to_string(succeeded) + " succeeded, ";
    }
    if (upToDate > 0) {
      text += std::to_string(upToDate) + " up to date, ";
    }
    text += std::to_string(failed) + " failed";
  }
  if (held > 0) {
    text += ", " + std::to_string(held) + " held";
  }
  if (notStarted > 0) {
    text += ", " + std::to_string(notStarted) + " not started";
  }
  if (run.stoppedBy != 0) {
    text += " (stopped by " + SignalName(run.stoppedBy) + ")";
  }
  return text;
}

}  // namespace veltr
