/*
 * Picks a run's exit status from its job outcomes in order. The first outcome of the command's
 * kind decides, unless it succeeded and a later DeviceBoot job failed.
 */
#include "engine/run_end.h"

#include <algorithm>

namespace veltr {

RunEnd EndOfRun(JobKind kind, const std::vector<JobOutcome>& outcomes,
                const std::string& lastMessage) {
  const auto own = std::find_if(outcomes.begin(), outcomes.end(),
                                [kind](const JobOutcome& outcome) { return outcome.kind == kind; });
  if (own == outcomes.end()) {
    // No job finished at all: an internal error, with no detail.
    if (outcomes.empty()) {
      return {static_cast<int32_t>(InternalError), lastMessage, {}};
    }
    // No job of the command's kind ran, so the last job decides.
    return {outcomes.back().Code(), lastMessage, outcomes.back().detail};
  }
  if (!own->Succeeded()) {
    return {own->Code(), lastMessage, own->detail};
  }
  // Only a firmware upgrade has a job after it today: leaving upgrade mode.
  const auto failedAfter = std::find_if(own + 1, outcomes.end(), [](const JobOutcome& outcome) {
    return outcome.kind == DeviceBoot && !outcome.Succeeded();
  });
  // Example: an upgrade that succeeded, then a failed boot job, gives 11 and the fixed text
  // instead of lastMessage.
  if (failedAfter != outcomes.end()) {
    return {kExitStillInUpgradeMode, kStillInUpgradeModeText, failedAfter->detail};
  }
  return {own->Code(), lastMessage, own->detail};
}

}  // namespace veltr
