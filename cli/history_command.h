#pragma once

#include <string>

#include "history/history_records.h"

namespace CLI {
class App;
}

namespace veltr::cli {

// veltr history: the devices seen and the jobs run, from the device history.
struct HistoryOptions {
  bool chosen = false;  // the subcommand was given
  std::string file;     // --history; empty: the default place
  std::string serialNumber;
  std::string since;
  bool json = false;
  bool csv = false;
};

void AddHistoryCommand(CLI::App& app, HistoryOptions& options);
int RunHistory(const HistoryOptions& options);

// Where a device command records its jobs: --history FILE, or nowhere with --no-history.
struct HistoryChoice {
  std::string file;
  bool off = false;
};
void AddHistoryOptions(CLI::App& sub, HistoryChoice& choice);

// The warning for a job that a program killed in its midst left behind.
std::string InterruptedJobText(const history::JobRecord& job);

}  // namespace veltr::cli
