#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/port_set.h"
#include "engine/come_back.h"
#include "engine/display.h"
#include "engine/job.h"
#include "engine/jobs.h"
#include "engine/upgrade_engine.h"

namespace veltr {

class IVeltrJobRecorder;

// What a front end gives one device's run. Pointers are borrowed: each must outlive the run.
struct DeviceRunSetup {
  explicit DeviceRunSetup(CVeltrPortSet devicePorts) : ports(std::move(devicePorts)) {}

  CVeltrPortSet ports;
  // The front end's dialogs (required).
  IVeltrJobUi* ui = nullptr;
  // Where the display changes go besides the notices; null: a display of the run's own.
  IVeltrDisplay* display = nullptr;
  // The front end's settings, read and changed on its thread (required).
  AppSettings* settings = nullptr;
  // The package versions (required) and the folder of the images and "Build.txt" (empty: the
  // current folder).
  const PackageVersionTable* package = nullptr;
  std::string packageFolder;
  // The wire trace file; empty for none. TraceError() tells why it could not be written.
  std::string traceFile;
  // Told of every job as it starts and ends; null records nothing.
  IVeltrJobRecorder* recorder = nullptr;
  // The device every job connects to, as if picked after a listing: a USB serial number, an
  // Ethernet address or host name. Empty: a listing.
  std::string usbDevice;
  std::string ethernetDevice;
  // The job that follows the search, for the words a search that cannot go on for that job's
  // sake ends in.
  JobKind plannedJob = Connecting;
  // The device as a listing named it before the search: a search that connects another device
  // ends the planned job there (InvalidParameter, both identities in its detail), writing nothing.
  std::optional<DeviceIdentityTag> expectedDevice;
  // A firmware upgrade whose images the package lacks is refused before its question.
  bool refuseMissingImages = false;
  // After a firmware upgrade that succeeded and the device's leaving upgrade mode, identify the
  // device again (USB, Ethernet) until it runs its firmware, for at most comeBackLimit; a serial
  // line is not checked. See CameBackAfterUpgrade().
  bool verify = false;
  std::chrono::milliseconds comeBackLimit = ComeBackLimit();
};

// Where a run's notices go while RunUntilIdle pumps them, on the front end's thread.
class IDeviceRunSink {
 public:
  virtual ~IDeviceRunSink() = default;
  // One display change, in the order the worker made them.
  virtual void Display(const DisplayChange& change) = 0;
  // After every wait for a notice (one came, or a short while passed without one), before the
  // notice is handled: the place to look at a signal.
  virtual void Waited() {}
};

// One device's run on an engine of its own: the engine wired from the set-up, the job handlers,
// the search, a job started by its kind, and the notice pump that runs the job end. Front-end
// thread only, one run per device; a front end with an event loop of its own may take the
// notices itself (Engine().Notices()) instead of RunUntilIdle.
//
//   DeviceRun run(std::move(setup));
//   run.Search(false);
//   run.RunUntilIdle(sink);
//   if (run.Connected() && run.Start(FirmwareUpgrade)) {
//     run.RunUntilIdle(sink);
//   }
//   // run.Outcomes(): how each job ended; the run's end leaves the device.
class DeviceRun {
 public:
  explicit DeviceRun(DeviceRunSetup setup);
  // Waits for a running job; the engine takes a device still in program mode out of it.
  ~DeviceRun() = default;
  DeviceRun(const DeviceRun&) = delete;
  DeviceRun& operator=(const DeviceRun&) = delete;

  // Why the set-up's trace file could not be written; empty when it is written or none was asked.
  const std::string& TraceError() const { return traceError_; }

  // Starts the search into upgrade mode (coldBoot: the cold boot pass at once, on the settings'
  // port). False when nothing started (a job runs).
  bool Search(bool coldBoot);
  // Starts a job of kind on the device: Connecting and DeviceBoot search, or boot a connected
  // device. False when nothing started (a job runs, a refused check, a declined question).
  bool Start(JobKind kind);
  // Pumps the notices into sink until no job is left: each job-finished notice runs the job end,
  // which may start the next job (a retry, leaving upgrade mode after an upgrade). With the
  // set-up's verify, once the upgrade and leaving upgrade mode have succeeded, the come-back check
  // runs here too (up to the limit; sink.Waited() is called between its tries).
  void RunUntilIdle(IDeviceRunSink& sink);
  // For a front end that takes the notices itself: the job end, in place of
  // Jobs().OnJobFinished(), so that the check knows the device the search connected to; then,
  // with no job left, CheckCameBack() (stop is asked between tries: true ends it unchecked).
  void OnJobFinished();
  bool CheckCameBack(const std::function<bool()>& stop = nullptr);
  // The come-back check of the firmware upgrade: nullopt while not checked (verify off, a serial
  // line, the upgrade or leaving upgrade mode failed, cut short), else whether the device came
  // back. When it did not, CameBackDetail() says how ("silent", "still runs the upgrade code");
  // the run then counts as a failed upgrade: kNotBackMessage, status kNotBackResult.
  std::optional<bool> CameBackAfterUpgrade() const { return cameBack_.Back(); }
  const std::string& CameBackDetail() const { return cameBack_.Result().detail; }

  bool Connected() const { return engine_.IsConnected(); }
  // The device as the last search and job left it; read while no job runs.
  const DeviceInfo& Device() const { return engine_.Device(); }
  // Every job that ended, and the first of a kind (null: none ended).
  const std::vector<JobOutcome>& Outcomes() const { return jobs_.Outcomes(); }
  const JobOutcome* OutcomeOf(JobKind kind) const { return jobs_.OutcomeOf(kind); }
  // The system's reasons behind the last search's failed opens.
  const std::vector<std::string>& ConnectionDetails() const { return engine_.ConnectionDetails(); }
  // Takes the device out of upgrade mode now, where a front end wants to hear how that went
  // (the run's end does it quietly otherwise).
  ResultCode Leave();

  // The folder of the images from now on; only while no job runs.
  void SetPackageFolder(std::string folder);

  // For what the run itself does not cover (checks on the engine's context, the window's own
  // notice taking).
  UpgradeEngine& Engine() { return engine_; }
  CVeltrJobs& Jobs() { return jobs_; }

 private:
  IVeltrDisplay ownDisplay_;
  UpgradeEngine engine_;
  CVeltrJobs jobs_;
  std::string traceError_;
  CameBackCheck cameBack_{engine_};
};

}  // namespace veltr
