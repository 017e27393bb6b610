/*
 * Runs one job over every device found and turns the outcome into the exit status. With
 * --only-failed, the local device history is read first, merged with the shared history, and used
 * to keep only the devices whose last upgrade failed. Waves are planned over the devices that will
 * be taken. Every target then gets a row in FleetOutput before Start draws the board. RunFleet
 * reports through that output, and Finish prints the summary or the JSON result.
 */
#include "cli/fleet.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include "cli/exit_status.h"
#include "cli/fleet_output.h"
#include "cli/shared_history_command.h"
#include "engine/app_settings.h"
#include "fleet/retry.h"
#include "fleet/rollout.h"

namespace veltr::cli {

// A device a stopped run never started makes the run end as one that failed would, with the same
// status.
static_assert(kNotStartedCode == kExitSomeDevicesFailed);

int RunFleetCommand(const FleetCommand& fleet) {
  // A copy, because the planned waves are written into it.
  FleetRequest request = fleet.request;
  FleetOutput output(stdout, fleet.terminal, fleet.json);
  output.AnswerWaves(fleet.yes, fleet.interactive);
  output.SetVerified(request.verify);
  std::optional<LastUpgrades> last;
  if (fleet.onlyFailed) {
    std::string error;
    last = ReadLastUpgrades(fleet.historyPath, error);
    // An unreadable history is a usage error. It always goes to stderr, and with --json also as a
    // result event with no devices, so a JSON reader still gets its result.
    if (!last) {
      const std::string text = "--only-failed cannot read the device history: " + error;
      std::fprintf(stderr, "veltr: %s\n", TerminalSafe(text, true).c_str());
      if (fleet.json) {
        output.Finish(fleet.command, kExitUsage, text, {});
      }
      return kExitUsage;
    }
    // Another laptop may have upgraded a device since: the shared history's later word counts.
    std::string warning;
    // Any shared record that carries an outcome is passed on, whether that outcome is failed or
    // not, so a later success on another machine can count too.
    if (const auto shared = SharedLastUpgrades(warning)) {
      std::vector<KnownUpgrade> known;
      for (const history::SharedDevice& device : *shared) {
        if (device.lastUpgradeFailed) {
          known.push_back({device.device.type, device.device.serialNumber, device.lastUpgradeAt,
                           *device.lastUpgradeFailed});
        }
      }
      MergeLastUpgrades(*last, known);
    }
    if (!warning.empty()) {
      output.Note("warning: " + warning);
    }
  }
  std::string warning;
  std::vector<FleetTarget> targets = ListFleet(request, warning);
  if (!warning.empty()) {
    output.Note("warning: " + warning);
  }
  // The filter runs on the listed targets, after the search, so the history never limits which
  // ports are searched.
  if (last) {
    KeepFailedLastTime(targets, *last);
  }
  if (!fleet.waves.empty()) {
    // Only devices that answered Ok and have no reason not to be taken count. For example, 10
    // found, 2 not Ok and 1 not taken leaves 7 to split into waves.
    const auto taken = static_cast<size_t>(
        std::count_if(targets.begin(), targets.end(), [](const FleetTarget& target) {
          return target.status == kDeviceOk && target.notTaken.empty();
        }));
    std::string error;
    // The list was checked with the options.
    request.waves = PlanWaves(fleet.waves, taken, error).value_or(std::vector<size_t>{});
  }
  // Rows are added in the order of targets, so a row's index is the target's index that the runner
  // reports with.
  for (const FleetTarget& target : targets) {
    output.Add(target.tag);
  }
  // With no device at all, the exit status is NoDeviceFound's code, not kExitSomeDevicesFailed.
  // The note names USB or Ethernet, or else "the COM ports".
  if (targets.empty()) {
    const auto port = static_cast<PortId>(request.settings.port);
    output.Note(std::string("No device found on ") +
                (port == kPortUsb || port == kPortEthernet ? PortNameOf(port) : "the COM ports") +
                ".");
    output.Finish(fleet.command, static_cast<int>(ConnectResult::NoDeviceFound),
                  ConnectResultText(ConnectResult::NoDeviceFound), {});
    return static_cast<int>(ConnectResult::NoDeviceFound);
  }
  output.Start();
  const FleetRun run = RunFleet(request, targets, output);
  // all_of over no results is true, so a run that produced none ends with 0.
  const bool fine = std::all_of(run.results.begin(), run.results.end(),
                                [](const FleetResult& r) { return r.Fine(); });
  const int code = fine ? 0 : kExitSomeDevicesFailed;
  output.Finish(fleet.command, code, FleetConclusion(run), run.results);
  return code;
}

}  // namespace veltr::cli
