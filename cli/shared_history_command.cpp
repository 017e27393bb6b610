/*
 * Serves the shared history, the records of every laptop kept on a PostgreSQL server: it registers
 * its command-line options and runs sync, server-init and the --shared listing, plus a sync after
 * a run and a read of last upgrades for --only-failed. Each entry point first resolves the server
 * through ConfiguredSharedServer, which reads the user setting and lets
 * history::ChooseSharedServer decide. When no server results, the command prints the refusal and
 * returns its status. A listing opens a SharedHistoryReader under a deadline and asks for devices,
 * and also for jobs only when a serial number is given. The results go out as a table, JSON lines
 * or CSV. In the table, corrected laptop clocks are marked with "*" and explained once each in
 * lines printed under the listing.
 */
#include "cli/shared_history_command.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <utility>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "cli/cli_output.h"
#include "cli/exit_status.h"
#include "cli/history_text.h"
#include "engine/user_settings.h"
#include "history/background_sync.h"
#include "history/history_export.h"
#include "history/history_path.h"

namespace veltr::cli {

using namespace history_text;

namespace {

using history::SharedDevice;
using history::SharedJob;
using history::SharedOrigin;

// How long a run's end gives the shared history (the device history's own wait is as short).
constexpr auto kSyncAfterRun = std::chrono::seconds(3);
// How long the questions of veltr history --shared may take once connected.
constexpr auto kReadDeadline = std::chrono::seconds(60);

// The deadline is a fixed point on the steady clock, taken when this is called, so the limit
// counts from the call and wall-clock changes do not move it.
history::PgDeadline Within(std::chrono::steady_clock::duration limit) {
  history::PgDeadline deadline;
  deadline.until = std::chrono::steady_clock::now() + limit;
  return deadline;
}

// DefaultHistoryPath may itself come back empty, which RunHistorySync treats as having no device
// history at all.
std::string HistoryPathOf(const HistoryOptions& options) {
  return options.file.empty() ? history::DefaultHistoryPath() : options.file;
}

// The server, or the status of the refusal already told.
std::optional<history::SharedServer> ServerOrRefuse(const HistoryOptions& options, int& code) {
  // code is written only when no server results, so callers must test the optional before trusting
  // code.
  std::string error;
  auto server = ConfiguredSharedServer(error);
  if (!server) {
    // A non-empty error from ConfiguredSharedServer is a setting that could not be used and is
    // shown as is; an empty one means nothing is set up, so the setup hint is shown instead.
    code = Unreadable(options, !error.empty()
                                   ? error
                                   : "no shared history is set up: name its server as server= "
                                     "in the [history] section of " +
                                         UserSettingsPath() +
                                         " (a connection string or service=NAME), or through "
                                         "libpq's environment (PGSERVICE, PGHOST)");
  }
  return server;
}

// "+2 h 05 min", "-3 days 4 h", "+7 min".
std::string OffsetText(int64_t seconds) {
  const char sign = seconds < 0 ? '-' : '+';
  int64_t left = seconds < 0 ? -seconds : seconds;
  const int64_t days = left / 86400;
  const int64_t hours = (left % 86400) / 3600;
  const int64_t minutes = (left % 3600) / 60;
  std::string text(1, sign);
  if (days > 0) {
    return text + std::to_string(days) + (days == 1 ? " day " : " days ") + std::to_string(hours) +
           " h";
  }
  if (hours > 0) {
    char rest[16];
    std::snprintf(rest, sizeof rest, " %02lld min", static_cast<long long>(minutes));
    return text + std::to_string(hours) + " h" + rest;
  }
  return text + std::to_string(minutes) + " min";
}

// "anna (wh-lap-03)": who first, as a narrow column cuts the end.
std::string SentBy(const SharedOrigin& origin) {
  return origin.technician + " (" + origin.laptop + ")";
}

// The laptops whose clocks were off, each once, for the lines under a listing.
using ClockNotes = std::map<std::string, int64_t>;

// The key joins laptop and technician, and emplace keeps the first offset seen for a key, so a
// laptop met in many rows gets one note with its first offset.
void NoteClock(const SharedOrigin& origin, ClockNotes& notes) {
  if (origin.clockOffset) {
    notes.emplace("laptop " + origin.laptop + " (" + origin.technician + ")", *origin.clockOffset);
  }
}

// Notes come out in the map's key order, not in the order the rows were printed.
void PrintClockNotes(const ClockNotes& notes) {
  for (const auto& [who, offset] : notes) {
    PrintLine(Fit("* the clock of " + who + " was off by " + OffsetText(offset) +
                      " when it sent its records: their times are corrected by that",
                  kColumns));
  }
}

void PrintSharedDevices(const std::vector<SharedDevice>& devices) {
  if (devices.empty()) {
    PrintLine("No device in the shared history.");
    return;
  }
  // The fixed columns and their separating spaces add up to 67 characters, which is why the sender
  // column gets kColumns - 67.
  PrintLine(Column("Type", 11) + " " + Column("Serial number", 13) + " " + Column("Logic", 5) +
            " " + Column("Proc.", 5) + " " + Column("Last seen", 11) + " " +
            Column("Last job", 16) + " By (laptop)");
  ClockNotes notes;
  for (const SharedDevice& shared : devices) {
    const auto& device = shared.device;
    const std::string lastJob = shared.lastJob ? shared.lastJob->job.kind + " " +
                                                     history::JobOutcomeText(shared.lastJob->job)
                                               : std::string("none");
    NoteClock(shared.origin, notes);
    PrintLine(Column(device.type, 11) + " " + Column(device.serialNumber, 13) + " " +
              Column(Version(device.logicVersion), 5) + " " +
              Column(Version(device.processorVersion), 5) + " " +
              Column(device.lastSeen.substr(0, 10) + (shared.origin.clockOffset ? "*" : ""), 11) +
              " " + Column(lastJob, 16) + " " + Fit(SentBy(shared.origin), kColumns - 67));
  }
  PrintClockNotes(notes);
}

// Jobs are assigned to a device by device type alone, because the reader already limited them to
// this serial number; two devices that share a serial but differ in type each get their own block.
void PrintSharedDeviceJobs(const std::vector<SharedDevice>& devices,
                           const std::vector<SharedJob>& jobs, const std::string& serialNumber) {
  if (devices.empty()) {
    PrintLine(
        Fit("No device with serial number " + serialNumber + " in the shared history.", kColumns));
    return;
  }
  ClockNotes notes;
  for (const SharedDevice& shared : devices) {
    const auto& device = shared.device;
    PrintLine(
        Fit(device.type + " " + device.serialNumber + ": logic " + Version(device.logicVersion) +
                ", processor " + Version(device.processorVersion) + ", hardware " +
                Version(device.hardwareVersion) + ", uploader " + Version(device.uploaderVersion),
            kColumns));
    PrintLine("  " + Fit("Last seen " + device.lastSeen + (shared.origin.clockOffset ? "*" : "") +
                             " on " + shared.origin.laptop + " by " + shared.origin.technician,
                         kColumns - 2));
    NoteClock(shared.origin, notes);
    PrintLine(Column("Started", 16) + "  " + Column("Job", 15) + " " + Column("Result", 12) + " " +
              Column("Came back", 9) + " Before -> after");
    // Tracks whether this device's block printed any job, so an empty block says so instead of
    // showing a bare heading.
    bool any = false;
    for (const SharedJob& job : jobs) {
      if (job.job.deviceType != device.type) {
        continue;
      }
      PrintJob(job.job);
      PrintLine("    " +
                Fit("On " + job.origin.laptop + " by " + job.origin.technician + " (user " +
                        job.origin.osUser + ")" + (job.origin.clockOffset ? "*" : ""),
                    kColumns - 4));
      NoteClock(job.origin, notes);
      any = true;
    }
    if (!any) {
      PrintLine("  No job recorded.");
    }
  }
  PrintClockNotes(notes);
}

// clockOffset is written as null when unknown, so every object carries all four origin keys.
void AddOrigin(nlohmann::json& object, const SharedOrigin& origin) {
  object["laptop"] = origin.laptop;
  object["technician"] = origin.technician;
  object["osUser"] = origin.osUser;
  object["clockOffset"] =
      origin.clockOffset ? nlohmann::json(*origin.clockOffset) : nlohmann::json(nullptr);
}

nlohmann::json JobJson(const SharedJob& job) {
  nlohmann::json object = JsonRecord(job.job, history::JobFields());
  // Every key but id is kept, so the JSON shape follows JobFields.
  object.erase("id");  // a row of this laptop's file; the shared history names jobs otherwise
  AddOrigin(object, job.origin);
  return object;
}

nlohmann::json DeviceJson(const SharedDevice& shared) {
  nlohmann::json object = JsonRecord(shared.device, history::DeviceFields());
  object["event"] = "device";
  AddOrigin(object, shared.origin);
  // The nested last job has no "event" key; only the top-level job objects of a job listing get
  // one, in ExportShared.
  object["lastJob"] = shared.lastJob ? JobJson(*shared.lastJob) : nlohmann::json(nullptr);
  object["lastUpgradeFailed"] = shared.lastUpgradeFailed ? nlohmann::json(*shared.lastUpgradeFailed)
                                                         : nlohmann::json(nullptr);
  return object;
}

const std::vector<std::string>& OriginHeading() {
  static const std::vector<std::string> heading = {"laptop", "technician", "osUser", "clockOffset"};
  return heading;
}

// Cells must follow OriginHeading's order; an unknown offset is an empty cell, not zero.
std::vector<std::string> OriginCells(const SharedOrigin& origin) {
  return {origin.laptop, origin.technician, origin.osUser,
          origin.clockOffset ? std::to_string(*origin.clockOffset) : std::string()};
}

template <typename Record>
std::vector<std::string> Heading(const std::vector<history::Field<Record>>& fields) {
  std::vector<std::string> heading;
  for (const auto& field : fields) {
    if (std::string(field.name) != "id") {
      heading.push_back(field.name);
    }
  }
  return heading;
}

template <typename Record>
std::vector<std::string> Cells(const Record& record,
                               const std::vector<history::Field<Record>>& fields) {
  std::vector<std::string> cells;
  for (const auto& field : fields) {
    if (std::string(field.name) != "id") {
      cells.push_back(history::FieldText(field.value(record)));
    }
  }
  return cells;
}

void PrintSharedCsv(const std::vector<SharedDevice>& devices, const std::vector<SharedJob>& jobs,
                    bool listJobs) {
  // Whether stdout is a terminal is passed to every PrintCsvRow call, so header and rows are
  // written the same way.
  const bool terminal = isatty(STDOUT_FILENO) != 0;
  const auto& origin = OriginHeading();
  if (listJobs) {
    auto heading = Heading(history::JobFields());
    heading.insert(heading.end(), origin.begin(), origin.end());
    PrintCsvRow(heading, terminal);
    for (const SharedJob& job : jobs) {
      auto cells = Cells(job.job, history::JobFields());
      const auto more = OriginCells(job.origin);
      cells.insert(cells.end(), more.begin(), more.end());
      PrintCsvRow(cells, terminal);
    }
    return;
  }
  auto heading = Heading(history::DeviceFields());
  heading.insert(heading.end(), origin.begin(), origin.end());
  // These seven headings match the seven cells added per device below, in the same order.
  heading.insert(heading.end(),
                 {"lastJobKind", "lastJobState", "lastJobStartedAt", "lastJobResultCode",
                  "lastJobLaptop", "lastJobTechnician", "lastUpgradeFailed"});
  PrintCsvRow(heading, terminal);
  for (const SharedDevice& shared : devices) {
    auto cells = Cells(shared.device, history::DeviceFields());
    const auto more = OriginCells(shared.origin);
    cells.insert(cells.end(), more.begin(), more.end());
    const auto* job = shared.lastJob ? &*shared.lastJob : nullptr;
    cells.insert(
        cells.end(),
        {job ? job->job.kind : "", job ? job->job.state : "", job ? job->job.startedAt : "",
         job && job->job.resultCode ? std::to_string(*job->job.resultCode) : "",
         job ? job->origin.laptop : "", job ? job->origin.technician : "",
         history::FieldText(shared.lastUpgradeFailed)});
    PrintCsvRow(cells, terminal);
  }
}

void ExportShared(const HistoryOptions& options, const std::vector<SharedDevice>& devices,
                  const std::vector<SharedJob>& jobs, bool listJobs) {
  // CSV ends here with no result line, so the output is only the header and the rows.
  if (options.csv) {
    PrintSharedCsv(devices, jobs, listJobs);
    return;
  }
  if (listJobs) {
    for (const SharedJob& job : jobs) {
      nlohmann::json object = JobJson(job);
      object["event"] = "job";
      std::printf("%s\n", JsonLine(object).c_str());
    }
  } else {
    for (const SharedDevice& device : devices) {
      std::printf("%s\n", JsonLine(DeviceJson(device)).c_str());
    }
  }
  // The result line closes the JSON stream with the count, e.g. "1 device" or "3 jobs".
  const size_t count = listJobs ? jobs.size() : devices.size();
  const std::string noun = listJobs ? "job" : "device";
  CliOutput(stdout, false, true)
      .Result("history", 0, std::to_string(count) + " " + noun + (count == 1 ? "" : "s"));
}

// On a terminal: the records sent so far, redrawn in place on stderr.
void ShowProgress(int64_t sent, int64_t total) {
  // The carriage return rewrites the same line on each call; no newline is written, so
  // RunHistorySync ends the line once sending is over.
  std::fprintf(stderr, "\rSending to the shared history: %lld of %lld records",
               static_cast<long long>(sent), static_cast<long long>(total));
  std::fflush(stderr);
}

}  // namespace

std::optional<history::SharedServer> ConfiguredSharedServer(std::string& error) {
  const std::string settings = UserSettingsPath();
  // Without a settings path nothing is read, and ChooseSharedServer gets nullopt to decide on its
  // own.
  const auto setting = settings.empty() ? std::nullopt
                                        : ReadUserSetting(settings, history::kSharedServerGroup,
                                                          history::kSharedServerKey);
  return history::ChooseSharedServer(setting, error);
}

void AddSharedHistoryOptions(CLI::App& history, HistoryOptions& options) {
  // --failed is only registered here; it has effect by going into the reader's filter in
  // RunSharedHistory.
  history.add_flag("--shared", options.shared,
                   "From the shared history of every laptop, on its PostgreSQL server");
  history.add_flag("--failed", options.failed,
                   "With --shared: only the devices whose last upgrade failed, was interrupted or "
                   "was held");
  CLI::App* sync = history.add_subcommand(
      "sync", "Send the records the shared history does not have yet to its server");
  sync->add_option("--history", options.file,
                   "The device history file (default: $XDG_STATE_HOME/veltrano/history.sqlite3)")
      ->type_name("FILE");
  sync->add_flag("--json", options.json, "The result as a JSON object");
  // The callbacks capture options by reference, so options must outlive parsing; they only raise
  // flags, and the caller runs the chosen command.
  sync->callback([&options] { options.sync = true; });
  CLI::App* init = history.add_subcommand(
      "server-init",
      "Set up or update the shared history's schema and roles on its server (for its "
      "administrator)");
  init->add_option("--server", options.server,
                   "Connection string or service=NAME of the database (default: as for sync); "
                   "never a password")
      ->type_name("CONNINFO");
  init->add_flag("--json", options.json, "The result as a JSON object");
  init->callback([&options] { options.serverInit = true; });
}

int RunHistorySync(const HistoryOptions& options) {
  const std::string path = HistoryPathOf(options);
  // Checked before the server: with no place for a history file there is nothing to sync, whatever
  // the server setting says.
  if (path.empty()) {
    return Unreadable(options, "no device history: neither XDG_STATE_HOME nor HOME is set");
  }
  int code = 0;
  const auto server = ServerOrRefuse(options, code);
  if (!server) {
    return code;
  }
  std::error_code ec;
  // The server is required before this check, so a missing server is reported even when there is
  // no file to send; a missing file alone is not an error and returns 0.
  if (!std::filesystem::exists(path, ec)) {
    PrintLine(Fit("No device history yet (" + path + "): nothing to send.", kColumns));
    return 0;
  }
  history::SyncOptions sync;
  // Progress is drawn only for a person watching stderr, and never with --json, so machine output
  // stays unmixed.
  if (isatty(STDERR_FILENO) != 0 && !options.json) {
    sync.progress = ShowProgress;
  }
  const history::SyncReport report = history::SyncSharedHistory(path, *server, sync);
  if (sync.progress && report.sent > 0) {
    std::fputs("\n", stderr);
  }
  // An unfinished sync is reported as unreadable, with UnsentText explaining what was not sent.
  if (!report.done) {
    return Unreadable(options, history::UnsentText(report));
  }
  // Zero sent means the server already had every record; otherwise the count is given with
  // singular or plural, e.g. "Sent 1 record".
  const std::string text = report.sent == 0
                               ? "The shared history on server \"" + server->name +
                                     "\" has every record of " + path + "."
                               : "Sent " + std::to_string(report.sent) +
                                     (report.sent == 1 ? " record" : " records") + " of " + path +
                                     " to the shared history on server \"" + server->name + "\".";
  if (options.json) {
    CliOutput(stdout, false, true).Result("history", 0, text);
  } else {
    PrintLine(TerminalSafe(text));
  }
  return 0;
}

int RunServerInit(const HistoryOptions& options) {
  std::optional<history::SharedServer> server;
  int code = 0;
  // A --server given explicitly but unusable is a usage error, while a missing configured server
  // goes through ServerOrRefuse as unreadable.
  if (!options.server.empty()) {
    std::string error;
    server = history::ChooseSharedServer(options.server, error, "--server");
    if (!server) {
      return Usage(options, error);
    }
  } else if (server = ServerOrRefuse(options, code); !server) {
    return code;
  }
  history::PgConnection db;
  int before = 0;
  int after = 0;
  std::string error;
  // The schema setup gets five minutes; before and after are the schema numbers found and left,
  // and a before of 0 is shown as "none".
  if (!history::InitSharedServer(db, *server, Within(std::chrono::minutes(5)), before, after,
                                 error)) {
    return Unreadable(options, error);
  }
  const std::string where = "The shared history on server \"" + server->name + "\"";
  // Equal numbers mean nothing changed, e.g. before 3 and after 3 gives "is up to date (schema
  // 3)".
  const std::string text =
      before == after ? where + " is up to date (schema " + std::to_string(after) + ")."
                      : where + " now has schema " + std::to_string(after) + " (it had " +
                            (before == 0 ? std::string("none") : std::to_string(before)) + ").";
  if (options.json) {
    CliOutput(stdout, false, true).Result("history", 0, text);
  } else {
    PrintLine(TerminalSafe(text));
  }
  return 0;
}

int RunSharedHistory(const HistoryOptions& options, const std::string& since) {
  int code = 0;
  const auto server = ServerOrRefuse(options, code);
  if (!server) {
    return code;
  }
  history::SharedHistoryReader reader;
  if (!reader.Open(*server, Within(kReadDeadline))) {
    return Unreadable(options, reader.Error());
  }
  // A serial number switches to the job listing; there since limits the jobs, not the devices, so
  // a device seen earlier still shows its recent jobs.
  const bool listJobs = !options.serialNumber.empty();
  history::SharedFilter filter;
  filter.serialNumber = options.serialNumber;
  filter.since = listJobs ? std::string() : since;
  filter.failedOnly = options.failed;
  const auto devices = reader.Devices(filter);
  // jobs starts as an empty vector, not nullopt, so the check below fails on it only when the Jobs
  // query itself fails.
  std::optional<std::vector<SharedJob>> jobs = std::vector<SharedJob>();
  if (devices && listJobs) {
    jobs = reader.Jobs(options.serialNumber, since);
  }
  if (!devices || !jobs) {
    return Unreadable(options, reader.Error());
  }
  if (options.json || options.csv) {
    ExportShared(options, *devices, *jobs, listJobs);
  } else if (listJobs) {
    PrintSharedDeviceJobs(*devices, *jobs, options.serialNumber);
  } else {
    PrintSharedDevices(*devices);
  }
  return 0;
}

void SyncAfterRun(const std::string& historyPath, const std::atomic<int>& signal) {
  std::string error;
  const auto server = ConfiguredSharedServer(error);
  history::SyncReport report;
  if (server) {
    history::BackgroundSync sync(historyPath, *server, kSyncAfterRun);
    // Polls every 100 ms so a signal stops the sync within about that time; without a signal it
    // waits until Wait reports the sync over.
    while (!sync.Wait(std::chrono::milliseconds(100))) {
      if (signal.load() != 0) {
        sync.Cancel();
        break;
      }
    }
    report = sync.Report();
  } else {
    // No server and no error means none is set up, which is not a failure after a run; a setting
    // that could not be used is reported.
    report.done = error.empty();
    report.error = error;
  }
  if (!report.done) {
    // stdout is flushed first so the run's own output comes before this warning.
    std::fflush(stdout);
    std::fprintf(stderr, "veltr: %s\n", TerminalSafe(history::UnsentText(report)).c_str());
  }
}

// Returns nullopt when there is no server or the read fails; warning is filled only when there is
// an error to tell, so nullopt with an empty warning means nothing is set up.
std::optional<std::vector<history::SharedDevice>> SharedLastUpgrades(std::string& warning) {
  warning.clear();
  std::string error;
  const auto server = ConfiguredSharedServer(error);
  std::optional<std::vector<SharedDevice>> devices;
  history::SharedHistoryReader reader;
  if (server && reader.Open(*server, Within(kReadDeadline))) {
    devices = reader.Devices({});
  }
  if (server && !devices) {
    // Taken whether Open or Devices failed, since both leave the reason in the reader.
    error = reader.Error();
  }
  if (!error.empty()) {
    warning = "--only-failed cannot read the shared history (" + error +
              "): the devices are taken by this laptop's history alone";
  }
  return devices;
}

}  // namespace veltr::cli
