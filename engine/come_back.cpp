#include "engine/come_back.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "engine/job_recorder.h"
#include "engine/upgrade_engine.h"

namespace veltr {
namespace {

// Between two tries: a device starting its firmware needs a moment, and a silent one is asked
// again soon enough to be seen within the limit.
constexpr std::chrono::milliseconds kRetryPause{250};
// How long a pause waits before it asks stop again.
constexpr std::chrono::milliseconds kStopPoll{50};

using Clock = std::chrono::steady_clock;

// Waits until `until`, or less when stop says so; false when stopped.
bool Pause(Clock::time_point until, const std::function<bool()>& stop) {
  while (Clock::now() < until) {
    if (stop && stop()) {
      return false;
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(kStopPoll, until - Clock::now()));
  }
  return !(stop && stop());
}

}  // namespace

std::chrono::milliseconds ComeBackLimit() {
  const char* text = std::getenv("VELTR_COME_BACK_SECONDS");
  if (text == nullptr || *text == '\0') {
    return kComeBackLimit;
  }
  char* end = nullptr;
  const double seconds = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(seconds > 0) || seconds * 1000 > kComeBackLimit.count()) {
    return kComeBackLimit;
  }
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

PortSettings NamedDevice(PortId port, const std::string& device) {
  PortSettings settings;
  settings.name = PortNameOf(port);
  if (port == kPortUsb) {
    settings.serialNumber = device;
  } else if (port == kPortEthernet) {
    settings.address = device;
    settings.udpPort = kDeviceUdpPort;
  }
  return settings;
}

CameBack CheckCameBack(IVeltrPort& port, const PortSettings& named, std::chrono::milliseconds limit,
                       const std::function<bool()>& stop) {
  const PortId id = port.GetPortId();
  // Without a name the only way to find the device would be a listing or a broadcast, which
  // reach other devices too.
  if ((id != kPortUsb && id != kPortEthernet) ||
      (id == kPortUsb ? named.serialNumber : named.address).empty()) {
    return {};
  }
  const Clock::time_point deadline = Clock::now() + limit;
  CameBack result{true, false, kNotBackSilent};
  for (;;) {
    const Clock::time_point tried = Clock::now();
    const bool answered = port.Open(named) == ConnectResult::Connected;
    const int32_t mode = port.GetMode();
    static_cast<void>(port.Close());
    if (answered) {
      if (mode != kModeUpgradeCode) {
        return {true, true, {}};
      }
      result.detail = kNotBackUpgradeCode;
    } else {
      // What answered before and is silent now has not come back either: the last word counts.
      result.detail = kNotBackSilent;
    }
    if (Clock::now() >= deadline) {
      return result;
    }
    if (!Pause(std::min(deadline, tried + kRetryPause), stop)) {
      return {};
    }
  }
}

bool LeftUpgradeModeAfterUpgrade(const std::vector<JobOutcome>& outcomes) {
  const auto upgrade =
      std::find_if(outcomes.begin(), outcomes.end(),
                   [](const JobOutcome& outcome) { return outcome.kind == FirmwareUpgrade; });
  if (upgrade == outcomes.end() || !upgrade->Succeeded()) {
    return false;
  }
  return std::any_of(upgrade + 1, outcomes.end(), [](const JobOutcome& outcome) {
    return outcome.kind == DeviceBoot && outcome.Succeeded();
  });
}

void CameBackCheck::SetNamed(std::string usb, std::string ethernet) {
  usbDevice_ = std::move(usb);
  ethernetDevice_ = std::move(ethernet);
}

void CameBackCheck::JobEnded() {
  if (!engine_.IsConnected()) {
    return;
  }
  const JobRequest& request = engine_.Request();
  if (!request.chosenUsbDevice.empty()) {
    usbDevice_ = request.chosenUsbDevice;
  }
  if (!request.chosenEthernetDevice.empty()) {
    ethernetDevice_ = request.chosenEthernetDevice;
  }
}

bool CameBackCheck::RunIfDue(const std::vector<JobOutcome>& outcomes,
                             const std::function<bool()>& stop) {
  if (!verify_ || ran_ || engine_.IsBusy() || engine_.IsConnected() ||
      !LeftUpgradeModeAfterUpgrade(outcomes)) {
    return false;
  }
  ran_ = true;
  IVeltrPort& port = engine_.CurrentPort();
  const PortId id = port.GetPortId();
  result_ = CheckCameBack(port, NamedDevice(id, id == kPortUsb ? usbDevice_ : ethernetDevice_),
                          limit_, stop);
  if (recorder_ != nullptr && result_.checked) {
    recorder_->CameBack(result_.back);
  }
  return true;
}

}  // namespace veltr
