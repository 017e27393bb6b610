/*
 * Gives a build without the device history the same history options and functions as the full
 * build, so command lines parse the same everywhere. The history command's options and its sync
 * and server-init subcommands set the same HistoryOptions fields. RunHistory then only reports
 * that the history is unavailable, on stderr and as a JSON result with --json, and exits with
 * status 1. Device commands get no history writer, no interrupted jobs, no sync and no shared
 * upgrades.
 */
#include <cstdio>

#include <CLI/CLI.hpp>

#include "cli/cli_output.h"
#include "cli/history_command.h"
#include "cli/shared_history_command.h"

// A build without the device history (no SQLite for its system): the options stay, so that a
// command line works the same everywhere, and saying that there is no history is all they do.
namespace veltr::cli {

namespace {

constexpr const char* kNotAvailable = "the device history is not available in this build";
constexpr const char* kSharedNotAvailable = "the shared history is not available in this build";
// Defined here with the value 1 and used as the command's exit status and its JSON result code.
constexpr int kExitUnreadable = 1;

}  // namespace

void AddHistoryCommand(CLI::App& app, HistoryOptions& options) {
  CLI::App* sub = app.add_subcommand(
      "history", "Show the devices seen and the jobs run (not available in this build)");
  sub->add_option("--history", options.file, "The device history file")->type_name("FILE");
  sub->add_option("--serial-number", options.serialNumber,
                  "The jobs of the device with this serial number")
      ->type_name("SN");
  sub->add_option("--since", options.since, "Only devices seen, or jobs started, since DATE")
      ->type_name("DATE");
  sub->add_flag("--json", options.json, "One JSON object per device or job, and a final result");
  sub->add_flag("--csv", options.csv, "CSV with a heading row, one row per device or job");
  sub->add_flag("--shared", options.shared,
                "From the shared history (not available in this build)");
  sub->add_flag("--failed", options.failed,
                "With --shared: only the devices whose last upgrade failed");
  CLI::App* sync = sub->add_subcommand(
      "sync", "Send the records the shared history lacks (not available in this build)");
  sync->add_option("--history", options.file, "The device history file")->type_name("FILE");
  sync->add_flag("--json", options.json, "The result as a JSON object");
  // The sync and server-init flags are read only to pick which of the two unavailable messages to
  // show.
  sync->callback([&options] { options.sync = true; });
  CLI::App* init = sub->add_subcommand(
      "server-init", "Set up the shared history's server (not available in this build)");
  init->add_option("--server", options.server, "Connection string of the database")
      ->type_name("CONNINFO");
  init->add_flag("--json", options.json, "The result as a JSON object");
  init->callback([&options] { options.serverInit = true; });
  sub->callback([&options] { options.chosen = true; });
}

int RunHistory(const HistoryOptions& options) {
  // Any use of the shared history, through --shared, sync or server-init, gets the shared
  // history's message.
  const char* text =
      options.shared || options.sync || options.serverInit ? kSharedNotAvailable : kNotAvailable;
  std::fprintf(stderr, "veltr: %s\n", text);
  if (options.json) {
    CliOutput(stdout, false, true).Result("history", kExitUnreadable, text);
  }
  return kExitUnreadable;
}

void AddHistoryOptions(CLI::App& sub, HistoryChoice& choice) {
  sub.add_option("--history", choice.file,
                 "Record the device and its jobs in FILE (not available in this build)")
      ->type_name("FILE");
  sub.add_flag("--no-history", choice.off, "Record nothing of this run in the device history");
}

// Nothing is recorded; a run that asked for a file is told why, and goes on.
std::unique_ptr<history::HistoryWriter> OpenHistoryWriter(const HistoryChoice& choice,
                                                          const std::atomic<int>*) {
  // The warning appears only when a file was named and --no-history was not given; the run goes on
  // either way with no writer.
  if (!choice.off && !choice.file.empty()) {
    std::fprintf(stderr, "veltr: warning: --history: %s\n", kNotAvailable);
  }
  return nullptr;
}

std::vector<history::JobRecord> TakeInterruptedJobs() {
  return {};
}

// No history is recorded, so there is nothing to send.
void SyncAfterRun(const std::string&, const std::atomic<int>&) {}

// The warning is cleared, and nullopt means there are no shared upgrades to report.
std::optional<std::vector<history::SharedDevice>> SharedLastUpgrades(std::string& warning) {
  warning.clear();
  return std::nullopt;
}

}  // namespace veltr::cli
