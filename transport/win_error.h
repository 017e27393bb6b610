#pragma once

#include <cstdint>
#include <string>

namespace veltr {

// The system's text for a Windows error code (GetLastError, WSAGetLastError), without the line
// break it ends with: "Access is denied. (5)".
std::string WindowsErrorText(uint32_t code);

}  // namespace veltr
