#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/job.h"

namespace veltr {

// A usage error, a declined confirmation or a job its checks refused: the status of a run beside
// the result codes of a job (1 to 8) and of a search (9, 10).
inline constexpr int kExitUsage = 64;

// The firmware is written, but the job that takes the device out of upgrade mode after it failed:
// the device waits in upgrade mode. Neither the upgrade's success (0) nor a failure of it (1 to 8).
inline constexpr int32_t kExitStillInUpgradeMode = 11;

// What the user does about kExitStillInUpgradeMode.
inline constexpr const char kStillInUpgradeModeText[] =
    "The firmware is written, but the device did not leave upgrade mode. Run \"veltr boot\" "
    "on the same port to start it, or switch the device off and on.";

// How a run that started the job of kind ends: its exit status and the result's message.
struct RunEnd {
  int32_t code = 0;
  std::string message;
  std::string detail;  // the reason beside the message, from the job that decided the status
};

// Decided from every job the run finished, in their order: the command's own job (else the last
// one) gives the status, unless it succeeded and a job after it failed. lastMessage is the last
// message the job end showed.
RunEnd EndOfRun(JobKind kind, const std::vector<JobOutcome>& outcomes,
                const std::string& lastMessage);

// "SIGINT", "SIGTERM", "SIGHUP", else "signal N": how a run that a signal ended names it.
std::string SignalName(int signal);

}  // namespace veltr
