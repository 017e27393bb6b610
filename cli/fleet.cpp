#include "cli/fleet.h"

#include <algorithm>

#include "cli/exit_status.h"
#include "cli/fleet_output.h"
#include "engine/app_settings.h"

namespace veltr::cli {

// A device a stopped run never started makes the run end as one that failed would, with the same
// status.
static_assert(kNotStartedCode == kExitSomeDevicesFailed);

int RunFleetCommand(const FleetCommand& fleet) {
  const FleetRequest& request = fleet.request;
  FleetOutput output(stdout, fleet.terminal, fleet.json);
  std::string warning;
  const std::vector<FleetTarget> targets = ListFleet(request, warning);
  if (!warning.empty()) {
    output.Note("warning: " + warning);
  }
  for (const FleetTarget& target : targets) {
    output.Add(target.tag);
  }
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
  const bool fine = std::all_of(run.results.begin(), run.results.end(),
                                [](const FleetResult& r) { return r.Fine(); });
  const int code = fine ? 0 : kExitSomeDevicesFailed;
  output.Finish(fleet.command, code, FleetConclusion(run), run.results);
  return code;
}

}  // namespace veltr::cli
