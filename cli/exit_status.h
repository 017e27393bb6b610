#pragma once

#include "engine/run_end.h"

namespace veltr::cli {

// veltr's exit statuses beside the result codes of a job (1 to 8) and of a search (9, 10), and
// beside kExitUsage and kExitStillInUpgradeMode, which a run ends with on one device or many.
// A run over many devices (--all) in which a device taken did not succeed or was not started.
inline constexpr int kExitSomeDevicesFailed = 12;

}  // namespace veltr::cli
