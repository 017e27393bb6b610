#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/history_command.h"
#include "history/shared_history.h"

namespace CLI {
class App;
}

namespace veltr::cli {

// The shared history's part of veltr history: --shared and --failed, and the subcommands sync and
// server-init.
void AddSharedHistoryOptions(CLI::App& history, HistoryOptions& options);
int RunHistorySync(const HistoryOptions& options);
int RunServerInit(const HistoryOptions& options);
// since: as NormalizeHistoryDate gave it.
int RunSharedHistory(const HistoryOptions& options, const std::string& since);

// The server the settings both programs read name ([history] server= in the desktop program's
// settings file), else libpq's environment; none when neither does, or with the reason in error
// when the setting cannot be used.
std::optional<history::SharedServer> ConfiguredSharedServer(std::string& error);

// For a retry of what failed: every device of the shared history with its last upgrade, when a
// shared history is set up. None when it is not (warning empty) or could not be read (warning
// says why: the retry then goes by this laptop's history alone).
std::optional<std::vector<history::SharedDevice>> SharedLastUpgrades(std::string& warning);

}  // namespace veltr::cli
