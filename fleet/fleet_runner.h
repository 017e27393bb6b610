#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/app_settings.h"
#include "engine/device_tag.h"
#include "engine/display.h"
#include "engine/job.h"
#include "engine/jobs.h"
#include "fleet/rollout.h"
#include "history/history_writer.h"
#include "package/package_description.h"
#include "transport/device_identity.h"
#include "transport/port_map.h"

namespace veltr {

// Logic and processor version words as a device reported them; unknown before it answered.
struct FleetVersions {
  bool known = false;
  uint32_t logic = 0;
  uint32_t processor = 0;
};

// "2.11/2.13", or "-" when unknown.
std::string VersionsText(const FleetVersions& versions);

// The status of a device a stopped run never started: the one the run over many devices ends with
// when a device did not succeed, so that no script reads such a device as upgraded.
inline constexpr int32_t kNotStartedCode = 12;

// How one device of a fleet run ended, for the summary and the final result.
struct FleetResult {
  // Held: not started because the rollout stopped (too many failures, or the operator said no
  // between waves); its code is kHeldCode and its message says why.
  enum class State { Done, UpToDate, Skipped, NotStarted, Held };
  State state = State::Done;
  int32_t code = 0;     // the single run's exit status for this device
  std::string message;  // in the system's words: the job's final message, or why it was not run
  std::string detail;   // the system's reason beside the message, if any
  FleetVersions before;
  FleetVersions after;
  double seconds = 0;
  // Seen to come back after the upgrade (answered with a firmware mode); nullopt: not checked.
  std::optional<bool> cameBack;

  // Success (and, when checked, seen to come back), nothing to do, or not taken: the device does
  // not make the run fail.
  bool Fine() const {
    return state == State::UpToDate || state == State::Skipped ||
           (state == State::Done && code == 0 && cameBack != false);
  }
};

// One device of the listing: where it is and what the listing said of it.
struct FleetTarget {
  DeviceTag tag;
  PortId port = kPortCom1;
  std::string lockKey;
  std::string tty;             // a serial port's device: its lock is a tty's
  int32_t status = kDeviceOk;  // the listing's status; only "Ok" devices are taken
  int32_t mode = -1;  // the listing's mode (kModeUpgradeCode: runs the upgrade code), -1 unknown
  // USB: the node the listing found it on. Its engine looks at no other: a search by serial
  // number that tried each node would put its requests among another engine's pages.
  std::string usbNode;
  // Why the run leaves an Ok device out ("not failed last time"); empty: it is taken.
  std::string notTaken;
  // The device as the listing's identify answers named it (type and serial number), for the
  // check after its search; none where nothing was asked (a COM port) or nothing answered.
  std::optional<DeviceIdentityTag> identity;
};

// A run of one job over many devices: each device on an engine of its own, doing exactly the job
// of a single run, several at once.
struct FleetRequest {
  JobKind job = Connecting;
  // Port, device type, upload flags. USB and Ethernet are listed once; any other port stands
  // for every COM port of the map whose device file exists, each searched alone.
  AppSettings settings;
  CVeltrPortMap portMap;
  const PackageVersionTable* package = nullptr;
  std::string packageDir;
  bool followLinks = false;  // package files that are links out of packageDir are read too
  std::vector<std::string> serialNumbers;  // USB: only these devices
  std::vector<std::string> addresses;      // Ethernet: only these devices
  unsigned jobs = 0;  // devices at work at once; 0: every device, up to kMaxFleetJobs
  bool onlyOutdated = false;
  bool yes = false;        // a job's question is answered yes, else declined
  std::string traceFile;   // one file per device: the name, "-", its serial number and place
  std::string lockFolder;  // empty: the system's
  history::HistoryWriter* history = nullptr;  // null: nothing recorded
  // The signal the program's handler noted: devices not started yet are not started. The run
  // takes each signal from it as it comes (and clears it); the first one decides.
  std::atomic<int>* signal = nullptr;
  // Wave sizes from PlanWaves over the devices taken, in their order; empty: one wave.
  std::vector<size_t> waves;
  // Once more devices failed than this allows, no further device starts; unset: no limit.
  FailureLimit maxFailures;
  // Checks each upgraded device came back (USB and Ethernet); on with waves.
  bool verify = false;
  // Waves without --yes, someone at the terminal: each wave is confirmed as a whole (FirstWave,
  // NextWave), and that answer is the one its devices' job questions get.
  bool confirmWaves = false;
};

inline constexpr unsigned kMaxFleetJobs = 128;

// Everything a run tells, from the devices' threads, any number of calls at once. `row` is the
// device's place in the targets passed to RunFleet.
class IFleetObserver {
 public:
  virtual ~IFleetObserver() = default;
  // What the search found out about a device (its serial number, type) once it is connected.
  virtual void Renamed(size_t row, const DeviceTag& device) = 0;
  // The versions the search read from a device, before any job of the run starts on it.
  virtual void Searched(size_t /*row*/, const FleetVersions& /*versions*/) {}
  virtual void Display(size_t row, const DisplayChange& change) = 0;
  virtual void Message(size_t row, const std::string& text, MessageIcon icon) = 0;
  // A job's question and the answer it got without anyone at the device.
  virtual void Question(size_t row, const std::string& text, const std::string& answer) = 0;
  // The runner's own words about a device, not the system's.
  virtual void Note(size_t row, const std::string& text) = 0;
  // Each device taken, once, when it ended or, after a signal, when it will not start.
  virtual void Finished(size_t row, const FleetResult& result) = 0;
  // The first signal of the run, once, as it comes: the devices at work end as a single run would,
  // no other starts.
  virtual void Stopping(int /*signal*/) {}
  // A wave starts: the rows of its devices. A run without waves is one wave.
  virtual void WaveStarted(size_t /*wave*/, size_t /*waves*/, const std::vector<size_t>& /*rows*/) {
  }
  // Between two waves: true starts the next one. Called from the runner's thread, once per wave
  // boundary, only when no limit stopped the run. Default: go on.
  virtual bool NextWave(const WaveReport& /*ended*/, size_t /*devicesInNext*/) { return true; }
  // Before the first wave of a run whose waves are confirmed one by one (confirmWaves): true
  // starts it. Default: go on.
  virtual bool FirstWave(size_t /*waves*/, size_t /*devicesInFirst*/) { return true; }
};

// One listing (Ethernet discovery, USB listing, or the COM ports whose device file exists), the
// subset named by request.serialNumbers / addresses; warning: the listing's problem, if any.
std::vector<FleetTarget> ListFleet(const FleetRequest& request, std::string& warning);

struct FleetRun {
  std::vector<FleetResult> results;  // results[i] is targets[i]
  int stoppedBy = 0;                 // the signal that kept devices from starting, if any
};

// Works on every target whose status is kDeviceOk and that notTaken does not leave out; the others
// come back Skipped with their status (or kNotStartedCode and the reason they were left out).
// The upgrade code a firmware upgrade sends is checked for every listed type before any device
// is searched. Then each device, at its turn, is searched (a device other than the one the
// listing named is refused there, untouched), its images are checked (once for every type and
// hardware version, shared by the devices alike) and its job runs: a device is out of its
// firmware only from its own search on. Devices are handed out in their order, at most
// request.jobs at once; once a signal came no further device starts, and the ones at work end as
// a single run would. The devices go in request.waves, each wave starting once the one before has
// ended, the failures are within request.maxFailures and the observer's NextWave said yes; once
// more devices failed than the limit allows no further device starts, and every device that did
// not start is Held.
FleetRun RunFleet(const FleetRequest& request, const std::vector<FleetTarget>& targets,
                  IFleetObserver& observer);

// The wire trace file of a device of a run: file, "-", the serial number the listing gave, then
// where the device is (the USB node's name, the address), or its port alone
// ("trace.txt-B07-1234-hidraw3", "trace.txt-B07-1234-10.0.4.21", "trace.txt-COM1"); characters
// other than letters, digits, '.' and '-' become '_'. taken holds the names the run gave already: a
// name taken gets "-2", "-3"... so that no two devices share a file.
std::string FleetTraceFile(const std::string& file, const DeviceTag& device,
                           std::set<std::string>& taken);

// Why a device was not started: "Not started: stopped by SIGTERM.", the signal that stopped the
// run named as the run's last line names it.
std::string NotStartedMessage(int signal);

// The run's last line: "8 devices: all succeeded", "3 devices: 1 succeeded, 0 failed, 2 not
// started (stopped by SIGTERM)", "8 devices: 1 failed, 7 held", "6 devices: 2 succeeded, 1 up to
// date, 1 failed, 2 held".
std::string FleetConclusion(const FleetRun& run);

}  // namespace veltr
