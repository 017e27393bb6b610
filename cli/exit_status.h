#pragma once

namespace veltr::cli {

// veltr's exit statuses beside the result codes of a job (1 to 8) and of a search (9, 10).
// A usage error, a declined confirmation or a job its checks refused.
inline constexpr int kExitUsage = 64;
// A run over many devices (--all) in which a device taken did not succeed or was not started.
inline constexpr int kExitSomeDevicesFailed = 12;

}  // namespace veltr::cli
