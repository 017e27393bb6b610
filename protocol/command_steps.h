#pragma once

// Small pieces shared by the command sources; not part of the protocol's public face.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "base/buffer.h"

namespace veltr {
class IVeltrPort;
}

namespace veltr::detail {

// The devices need a moment after a rejected byte (and after the warm boot request) before they
// listen again; the same pause serves both.
inline constexpr std::chrono::milliseconds kDeviceSettleTime{50};
void PauseForDevice(IVeltrPort& port);

// True when the buffer holds exactly these bytes.
bool Holds(const CVeltrBuffer& buffer, std::initializer_list<uint8_t> bytes);

// A request or answer buffer that does not have the length it was built with could not be
// allocated; such a command is never sent.
bool HasSize(const CVeltrBuffer& buffer, uint32_t size);

// Why a try's write or read failed, for the port's attempt notes: the port's reason, or what a
// failure without one means.
std::string WriteFailure(const IVeltrPort& port);
std::string ReadFailure(const IVeltrPort& port);

}  // namespace veltr::detail
