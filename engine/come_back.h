#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/port.h"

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

// "yes", "no" or "not checked": how the outputs name the result.
const char* CameBackText(const CameBack& result);

}  // namespace veltr
