#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/port.h"
#include "engine/app_settings.h"
#include "protocol/device_types.h"
#include "protocol/result_code.h"

namespace veltr {

enum JobKind : int32_t {
  Connecting = 0,
  FirmwareUpgrade = 1,
  UserTextUpgrade = 2,
  SettingsErase = 3,
  DeviceBoot = 4,
};

// A device as a search identified it (the type from its program-mode answer, the serial number
// from its information block), or as a listing's identify answer named it before any search.
struct DeviceIdentityTag {
  DeviceType type = kNoDeviceType;
  std::string serialNumber;
  // Named by a listing: its type decoding can be coarser than the device's own identifier (an
  // older answer without the variant byte), so the serial number alone tells the device.
  bool fromListing = false;
};

// Whether found is the device expected names: the serial numbers (in either of their written
// forms) when both are known, else the types when a listing did not name the expected one.
bool IsSameDevice(const DeviceIdentityTag& expected, const DeviceIdentityTag& found);

// What one job was asked to do, copied on the front end's thread when the job starts. The worker
// reads nothing else of the front end's state, so the preferences may change while it runs.
struct JobRequest {
  DeviceType expectedType = 0;  // decides the line speed of the search
  PortId port = kPortCom1;      // may hold a value that names no port: then no port is tried
  bool autoselect = true;       // try every serial port
  bool uploadLogic = true;
  bool uploadProcessor = true;
  bool uploadBios = false;
  // The second pass after a failed search: only the chosen port, waiting for a cold boot.
  bool coldBoot = false;
  // The device picked after a listing Open: its serial number (USB) or address (Ethernet).
  std::string chosenUsbDevice;
  std::string chosenEthernetDevice;
  std::array<std::string, 2> newUserText;  // narrow texts for the user text upgrade
  // The device a job that writes was started for: the one connected when it started, or the one a
  // front end named before the search (a listing's). Before anything goes out, the job compares it
  // with what its connection read and writes nothing into another device.
  std::optional<DeviceIdentityTag> expectedDevice;
};

// The request's part that comes from the settings: port, search and upload flags.
JobRequest RequestFrom(const AppSettings& settings);

// What a procedure came to: its ResultCode and, for a failure, the step that failed and the
// reason with its context ("page 37 of 1009: /dev/ttyUSB0 is gone (EIO)"). The lines
// and messages come from the code alone; the detail goes beside them.
struct Outcome {
  ResultCode code = Ok;
  std::string step;
  std::string detail;

  static Outcome Success() { return {}; }
  static Outcome Failure(ResultCode code, std::string step = {}, std::string detail = {}) {
    return {code, std::move(step), std::move(detail)};
  }
  bool Succeeded() const { return code == Ok; }
};

// The step a failed search names: the search of a job, or the pass that waited for a cold boot.
inline constexpr const char* kSearchStep = "search";
inline constexpr const char* kColdBootStep = "cold boot";
// A search that found the device but could not load the upgrade code it needs.
inline constexpr const char* kUpgradeCodeStep = "upgrade code";
// A search in which no port it tried would open: no device was asked at all.
inline constexpr const char* kOpenPortStep = "opening the port";

// How a job ended. A search (kind Connecting: a connect job, or a search that failed) ends in a
// ConnectResult: Connected, NoDeviceFound, SelectionRequired or UpgradeCodeFailed (the package
// lacks the upgrade code of the device found). Every other kind ends in the ResultCode of the
// job's work. Step and detail say where and why a failed job failed, when more is known than the
// result.
struct JobOutcome {
  using Result = std::variant<ConnectResult, ResultCode>;

  JobKind kind = Connecting;
  Result result = ConnectResult::Connected;
  std::string step;
  std::string detail;

  static JobOutcome OfSearch(ConnectResult result, std::string step = {}, std::string detail = {}) {
    return {Connecting, result, std::move(step), std::move(detail)};
  }
  static JobOutcome OfWork(JobKind kind, ResultCode result) { return {kind, result, {}, {}}; }
  static JobOutcome OfWork(JobKind kind, const Outcome& outcome) {
    return {kind, outcome.code, outcome.step, outcome.detail};
  }

  // The result's number, whichever set it is from (both give 0 for success and share the
  // numbers they both define): the exit status and the history's result column.
  int32_t Code() const {
    return std::visit([](auto held) { return static_cast<int32_t>(held); }, result);
  }
  bool Succeeded() const { return Code() == 0; }
  explicit operator bool() const { return Succeeded(); }
  // The search's result. Work runs only on a device found, so the outcome of work gives Connected.
  ConnectResult SearchResult() const {
    const ConnectResult* held = std::get_if<ConnectResult>(&result);
    return held != nullptr ? *held : ConnectResult::Connected;
  }
  // A search that failed in the cold boot pass, after which nothing more is tried.
  bool FailedAfterColdBoot() const {
    return std::holds_alternative<ConnectResult>(result) && !Succeeded() && step == kColdBootStep;
  }
  // A search in which no port it tried would open: nothing a cold boot could reach.
  bool NoPortOpened() const {
    return std::holds_alternative<ConnectResult>(result) && !Succeeded() && step == kOpenPortStep;
  }
  // The work's result; none when the job was a search.
  std::optional<ResultCode> WorkResult() const {
    const ResultCode* held = std::get_if<ResultCode>(&result);
    return held != nullptr ? std::optional(*held) : std::nullopt;
  }
};

}  // namespace veltr
