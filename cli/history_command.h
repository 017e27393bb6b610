#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "history/history_records.h"
#include "history/history_writer.h"

namespace CLI {
class App;
}

namespace veltr::cli {

// veltr history: the devices seen and the jobs run, from the device history; with --shared from
// the shared history of every laptop. veltr history sync sends this laptop's rows there, veltr
// history server-init sets its server up.
struct HistoryOptions {
  bool chosen = false;  // the subcommand was given
  std::string file;     // --history; empty: the default place
  std::string serialNumber;
  std::string since;
  bool json = false;
  bool csv = false;
  bool shared = false;
  bool failed = false;      // --shared: only the devices whose last upgrade failed
  bool sync = false;        // history sync
  bool serverInit = false;  // history server-init
  std::string server;       // server-init --server: where, instead of the settings
};

void AddHistoryCommand(CLI::App& app, HistoryOptions& options);
// One device (with its last job) or one job as --json writes it: a line of JSON, through the one
// writer of every --json output (JsonLine), without the line break.
std::string DeviceJsonLine(const history::DeviceSummary& summary);
std::string JobJsonLine(const history::JobRecord& job);
// One row as --csv writes it (CsvRow); on a terminal with the cells' control characters escaped.
std::string HistoryCsvLine(std::vector<std::string> cells, bool terminal);
int RunHistory(const HistoryOptions& options);

// Where a device command records its jobs: --history FILE, or nowhere with --no-history.
struct HistoryChoice {
  std::string file;
  bool off = false;
};
void AddHistoryOptions(CLI::App& sub, HistoryChoice& choice);

// The history a device command records into: --history FILE or the default place; none with
// --no-history or when no place is known. A writer that could not open carries its warning; one
// whose file another user could have written records into the default place instead. A signal
// noted in *stop ends its waits.
std::unique_ptr<history::HistoryWriter> OpenHistoryWriter(const HistoryChoice& choice,
                                                          const std::atomic<int>* stop);

// After a device command's jobs and the last of its history's records: sends what the shared
// history (when one is set up) does not have yet, for a few seconds at most, and says one line on
// stderr when records stay unsent. A signal ends the wait; the exit status is the run's.
void SyncAfterRun(const std::string& historyPath, const std::atomic<int>& signal);

// For the commands that record nothing: the jobs of the default history that their program left
// interrupted, each once. Nothing when there is no history file yet or it cannot be written.
std::vector<history::JobRecord> TakeInterruptedJobs();

}  // namespace veltr::cli
