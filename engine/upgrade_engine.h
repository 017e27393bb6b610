#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/port.h"
#include "base/port_set.h"
#include "engine/app_settings.h"
#include "engine/device_info.h"
#include "engine/display.h"
#include "engine/job.h"
#include "engine/job_context.h"
#include "engine/notice_queue.h"
#include "engine/port_watch.h"
#include "engine/wait_notice.h"
#include "engine/worker.h"
#include "package/package_description.h"

namespace veltr {

class CVeltrWireTrace;
class CVeltrPortTrace;

// One upgrade engine: the ports it was given, the port in use, the device record, the last job's
// outcome and the worker thread. It is an ordinary object: a program may hold several, one per
// device, each with its own ports, worker and notice channel. A job body gets a JobContext made
// from it (worker thread) and returns its outcome; the front end wires it, starts jobs and runs
// the job end (its own thread). Nothing here shows anything: progress goes to the display.
class UpgradeEngine final : private IVeltrPortSelector {
 public:
  using JobBody = std::function<JobOutcome(const JobContext&)>;

  // The current port starts at the serial port.
  explicit UpgradeEngine(CVeltrPortSet ports);
  // Waits for a running job, takes a device still in program mode out of it, closes the ports.
  ~UpgradeEngine();
  UpgradeEngine(const UpgradeEngine&) = delete;
  UpgradeEngine& operator=(const UpgradeEngine&) = delete;

  // Wiring, before the first job. The display's changes go into the engine's notice channel;
  // without a display, reports are dropped. A display must outlive the engine or be taken back
  // with SetDisplay(nullptr) before it goes.
  void SetDisplay(IVeltrDisplay* display);
  void SetSettings(AppSettings* settings) { settings_ = settings; }
  // The one channel to the front end: every display change and, behind a job's last change, its
  // job-finished notice, first in, first out.
  CVeltrNoticeQueue& Notices() { return notices_; }
  void SetPackage(const PackageVersionTable* table) { package_ = table; }
  // Where the images and "Build.txt" are; empty means the current folder.
  void SetWorkingFolder(std::string folder) { workingFolder_ = std::move(folder); }
  // Whether a package file that is a link leading out of that folder is read (else refused).
  void SetFollowLinks(bool follow) { followLinks_ = follow; }

  IVeltrDisplay* Display() const { return display_; }
  const std::string& WorkingFolder() const { return workingFolder_; }
  // The front end's settings: read and changed on its thread only. Jobs read their Request().
  AppSettings& Settings() { return *settings_; }
  const PackageVersionTable& Package() const { return *package_; }

  // Job control, front-end thread only. StartJob sets the busy flag, keeps the request for the
  // job and runs body on the worker; when the body returns, the worker keeps its outcome and
  // sends the job-finished notice. A thread that cannot be made clears the flag again and gives
  // false.
  bool StartJob(JobBody body, JobRequest request);
  bool IsBusy() const { return busy_; }
  void WaitForWorker() { worker_.Wait(); }
  void ClearBusy() { busy_ = false; }

  // What the running job (or the last one) was asked. The worker reads it; the front end sets it
  // only while no job runs (StartJob, or SetRequest for work run on its own thread).
  const JobRequest& Request() const { return request_; }
  void SetRequest(JobRequest request) { request_ = std::move(request); }

  bool IsConnected() const override { return connected_.load(); }
  void SetConnected(bool connected) override { connected_.store(connected); }

  // The context a job body gets: for the worker, or for work the front end runs on its own
  // thread while no job runs (tests, a front end that runs a procedure itself).
  JobContext Context();

  // The port that serves a PortId: USB and Ethernet their own, any other id the serial port.
  IVeltrPort& PortFor(PortId id) const { return ports_.For(id); }
  IVeltrPort& CurrentPort() { return *current_; }
  // While a wire trace is on, the current port is the given one behind the trace.
  void SetCurrentPort(IVeltrPort& port) { current_ = &Traced(port); }

  // The wire trace: every exchange on the current port, whichever port it is, goes into the file
  // from the next port made current (and the current one at once). Written through a buffer,
  // flushed at every job end and when the trace stops. Front-end thread, between jobs.
  bool StartTrace(const std::string& path, std::string& error);
  void StopTrace();
  bool Tracing() const { return trace_ != nullptr; }

  // Job state. Only the worker writes it while a job runs; the front end reads it only after the
  // job-finished notice (or while no job runs), so it needs no lock.
  // The connected device as the last search and job left it.
  const DeviceInfo& Device() const { return device_; }
  // How the last job ended.
  const JobOutcome& LastOutcome() const { return outcome_; }
  // The system's reasons behind the last search's failed opens ("COM1: /dev/ttyS0 does not
  // exist"), for a front end to show beside the status lines.
  const std::vector<std::string>& ConnectionDetails() const { return connectionDetails_; }
  // The port the last search opened last: once connected, the one the device was found on (COM2
  // when a search that may try every COM port was asked for COM1). kPortSerialObject before any.
  PortId ReachedPort() const override { return reachedPort_; }

 private:
  IVeltrPort& Traced(IVeltrPort& port);
  void UsePort(PortId id) override {
    reachedPort_ = id;
    SetCurrentPort(PortFor(id));
  }

  DeviceInfo device_;
  PortId reachedPort_ = kPortSerialObject;
  JobOutcome outcome_;
  std::vector<std::string> connectionDetails_;

  IVeltrDisplay* display_ = nullptr;
  AppSettings* settings_ = nullptr;
  CVeltrNoticeQueue notices_;
  const PackageVersionTable* package_ = nullptr;
  std::string workingFolder_;
  bool followLinks_ = false;
  AppSettings ownSettings_;
  PackageVersionTable ownPackage_;

  CVeltrPortSet ports_;
  IVeltrPort* current_;
  CVeltrWaitNotice waitNotice_;
  CVeltrPortWatch jobPort_{current_, waitNotice_};
  JobRequest request_;
  std::unique_ptr<CVeltrWireTrace> trace_;
  std::unique_ptr<CVeltrPortTrace> tracePort_;

  std::atomic<bool> connected_{false};
  bool busy_ = false;
  CVeltrWorker worker_;
};

}  // namespace veltr
