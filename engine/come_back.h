#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/port.h"
#include "engine/job.h"
#include "protocol/result_code.h"

namespace veltr {

// Whether a device came back after its firmware upgrade: once it has left upgrade mode it must
// answer as a device running its firmware. checked is false where no one can ask (a serial line,
// where asking means entering program mode) or when the check was cut short; back and detail
// mean something only when it is true.
struct CameBack {
  bool checked = false;
  bool back = false;
  std::string detail;  // when not back: kNotBackSilent or kNotBackUpgradeCode
};

inline constexpr const char* kNotBackMessage =
    "Firmware upgrade failed: the device did not come back after the upgrade.";
// The status of a run whose device did not come back: that of an upload the device stopped
// answering.
inline constexpr ResultCode kNotBackResult = NoResponse;
inline constexpr const char* kNotBackSilent = "silent";
inline constexpr const char* kNotBackUpgradeCode = "still runs the upgrade code";

// How long a device has to come back, unless the environment says otherwise.
inline constexpr std::chrono::milliseconds kComeBackLimit{30000};
// kComeBackLimit, or VELTR_COME_BACK_SECONDS (a positive number, at most 30) when it is set: a
// short limit for tests.
std::chrono::milliseconds ComeBackLimit();

// The settings that name one device on port: its serial number on USB, its address on Ethernet.
PortSettings NamedDevice(PortId port, const std::string& device);

// Identifies the named device again, over and over, with the identify and mode requests a
// connecting Open sends to one device (USB: the serial number, Ethernet: the address; never a
// listing, a discovery broadcast or program-mode entry), until it answers with a mode other than
// the upgrade code's, for at most limit (a request under way when the limit passes is finished).
// The port is closed again after each try. A serial port is not checked. stop, when given, is
// asked between tries: true ends the check unchecked.
CameBack CheckCameBack(IVeltrPort& port, const PortSettings& named, std::chrono::milliseconds limit,
                       const std::function<bool()>& stop = nullptr);

// True when the jobs, in their order, show a firmware upgrade that succeeded and, after it, the
// job that took the device out of upgrade mode, also successful: the moment to check.
bool LeftUpgradeModeAfterUpgrade(const std::vector<JobOutcome>& outcomes);

class UpgradeEngine;
class IVeltrJobRecorder;

// The check as one device's run makes it (front end's thread, between jobs): it keeps the name of
// the device the search connected to, and once the upgrade and leaving upgrade mode have
// succeeded it checks once, on the port the device was found on, and tells the recorder.
class CameBackCheck {
 public:
  explicit CameBackCheck(UpgradeEngine& engine) : engine_(engine) {}

  void SetVerify(bool on) { verify_ = on; }
  void SetLimit(std::chrono::milliseconds limit) { limit_ = limit; }
  void SetRecorder(IVeltrJobRecorder* recorder) { recorder_ = recorder; }
  // The device as the front end named it before the search (may be empty).
  void SetNamed(std::string usb, std::string ethernet);

  // After every job end: the device the search connected to, if it was chosen from a listing.
  void JobEnded();
  // Checks when verify is on, the check has not run yet and the jobs show the moment for it.
  // stop is asked between tries (null: never stopped). True when it ran now.
  bool RunIfDue(const std::vector<JobOutcome>& outcomes,
                const std::function<bool()>& stop = nullptr);

  // Whether the check ran (a serial line runs it unchecked) and what it found.
  bool Ran() const { return ran_; }
  const CameBack& Result() const { return result_; }
  // nullopt: not checked.
  std::optional<bool> Back() const {
    return result_.checked ? std::optional<bool>(result_.back) : std::nullopt;
  }

 private:
  UpgradeEngine& engine_;
  IVeltrJobRecorder* recorder_ = nullptr;
  bool verify_ = false;
  std::chrono::milliseconds limit_ = ComeBackLimit();
  std::string usbDevice_;
  std::string ethernetDevice_;
  bool ran_ = false;
  CameBack result_;
};

}  // namespace veltr
