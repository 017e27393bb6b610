/*
 * Implements veltr history: it reads the device history store and prints either every device or
 * one serial number's jobs, as aligned text columns, CSV rows or JSON lines. It also gives device
 * commands a history writer and the jobs that earlier runs left interrupted. RunHistory hands sync
 * and server-init off first, then checks the option combinations and --since. Next it opens the
 * store, falling back to read-only when the store cannot be written or is locked, and reports its
 * warnings. It then queries devices, and jobs when a serial number is given, and passes them to
 * Export or to the text printers. The text printers pad and cut through Fit and Column, which
 * count UTF-8 characters rather than bytes.
 */
#include "cli/history_command.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "cli/cli_output.h"
#include "cli/exit_status.h"
#include "cli/history_text.h"
#include "cli/shared_history_command.h"
#include "engine/device_info.h"
#include "history/history_export.h"
#include "history/history_path.h"
#include "history/history_store.h"

namespace veltr::cli {
namespace history_text {

using history::DeviceRecord;
using history::DeviceSummary;
using history::JobRecord;

using history::DeviceFields;
using history::Field;
using history::FieldValue;
using history::JobFields;

nlohmann::json JsonOf(const FieldValue& value) {
  // Strings and int64 values go over as they are; an empty optional bool or optional int becomes
  // JSON null.
  if (const auto* text = std::get_if<std::string>(&value)) {
    return *text;
  }
  if (const auto* number = std::get_if<int64_t>(&value)) {
    return *number;
  }
  if (const auto* flag = std::get_if<std::optional<bool>>(&value)) {
    return *flag ? nlohmann::json(**flag) : nlohmann::json(nullptr);
  }
  // Reached only when the value holds none of the three earlier alternatives; any alternative
  // other than optional<int> would make std::get throw.
  const auto& optional = std::get<std::optional<int>>(value);
  return optional ? nlohmann::json(*optional) : nlohmann::json(nullptr);
}

void PrintCsvRow(std::vector<std::string> cells, bool terminal) {
  // The cells are moved into HistoryCsvLine, which escapes them only when stdout is a terminal.
  std::fputs(HistoryCsvLine(std::move(cells), terminal).c_str(), stdout);
}

// Escaped, then cut to width columns (one per character), the cut marked with "…".
std::string Fit(const std::string& text, size_t width) {
  const std::string safe = TerminalSafe(text);
  size_t characters = 0;
  for (size_t i = 0; i < safe.size(); ++i) {
    // A byte whose top two bits are 10 is a UTF-8 continuation byte; every other byte starts a
    // character, so this counts characters.
    if ((static_cast<unsigned char>(safe[i]) & 0xC0) != 0x80) {
      ++characters;
      // When the width-th character starts at i and more text follows it, the cut falls before
      // that character and "…" takes its column. For example, "abcdef" at width 4 gives "abc…",
      // while "abcd" at width 4 comes back whole. A width of 0 never matches, so the whole text is
      // returned.
      if (characters == width && width > 0) {
        // Is there more after this character?
        size_t next = i + 1;
        while (next < safe.size() && (static_cast<unsigned char>(safe[next]) & 0xC0) == 0x80) {
          ++next;
        }
        if (next < safe.size()) {
          return safe.substr(0, i) + "\u2026";
        }
        return safe;
      }
    }
  }
  return safe;
}

// Fit, padded with spaces to width.
std::string Column(const std::string& text, size_t width) {
  std::string fitted = Fit(text, width);
  size_t characters = 0;
  // Counted the same way as in Fit, so the three-byte "…" counts as one column.
  for (char c : fitted) {
    characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  }
  if (characters < width) {
    fitted.append(width - characters, ' ');
  }
  return fitted;
}

std::string Version(const std::optional<int>& word) {
  return word ? FormatVersion(static_cast<uint32_t>(*word)) : std::string("?");
}

// "2026-12-13 13:40:07" to the minute.
std::string Minute(const std::string& time) {
  // Keeps "YYYY-MM-DD HH:MM"; a shorter text is kept whole.
  return time.substr(0, 16);
}

void PrintLine(const std::string& text) {
  std::printf("%s\n", text.c_str());
}

// One line per device: what it ran when last seen, and its last job.
void PrintDevices(const std::vector<DeviceSummary>& devices) {
  if (devices.empty()) {
    PrintLine("No device recorded.");
    return;
  }
  // The widths and separators add up to 50 columns (11+1+13+1+5+1+5+1+10+2), which is why the last
  // job gets kColumns - 50.
  PrintLine(Column("Type", 11) + " " + Column("Serial number", 13) + " " + Column("Logic", 5) +
            " " + Column("Proc.", 5) + " " + Column("Last seen", 10) + "  Last job");
  for (const auto& summary : devices) {
    const DeviceRecord& device = summary.device;
    // The job's kind and outcome, or "none" when the device has no job recorded.
    std::string lastJob =
        summary.lastJob ? summary.lastJob->kind + " " + history::JobOutcomeText(*summary.lastJob)
                        : std::string("none");
    PrintLine(Column(device.type, 11) + " " + Column(device.serialNumber, 13) + " " +
              Column(Version(device.logicVersion), 5) + " " +
              Column(Version(device.processorVersion), 5) + " " +
              Column(device.lastSeen.substr(0, 10), 10) + "  " + Fit(lastJob, kColumns - 50));
  }
}

std::string VersionPair(const std::optional<int>& logic, const std::optional<int>& processor) {
  return Version(logic) + "/" + Version(processor);
}

// Whether an upgraded device came back: "yes", "no", "-" when not checked.
std::string CameBackText(const std::optional<bool>& back) {
  return back ? (*back ? "yes" : "no") : "-";
}

void PrintJob(const JobRecord& job) {
  // These columns take 57 characters in all (16+2+15+1+12+1+9+1), leaving kColumns - 57 for the
  // before and after versions.
  PrintLine(Column(Minute(job.startedAt), 16) + "  " + Column(job.kind, 15) + " " +
            Column(history::JobOutcomeText(job), 12) + " " + Column(CameBackText(job.cameBack), 9) +
            " " +
            Fit(VersionPair(job.logicBefore, job.processorBefore) + " -> " +
                    VersionPair(job.logicAfter, job.processorAfter),
                kColumns - 57));
  // Prints an indented line only for non-empty text, so empty fields and empty message lines add
  // nothing.
  const auto detail = [](const std::string& label, const std::string& text) {
    if (!text.empty()) {
      PrintLine("    " + Fit(label + text, kColumns - 4));
    }
  };
  // The system's messages have several lines: each gets one of its own.
  size_t start = 0;
  // Each piece between line breaks becomes its own detail line. A trailing '\n' ends the loop
  // without an extra line, because start then reaches the message's size.
  while (start < job.message.size()) {
    const size_t end = job.message.find('\n', start);
    const std::string line =
        job.message.substr(start, end == std::string::npos ? std::string::npos : end - start);
    detail("", line);
    start = end == std::string::npos ? job.message.size() : end + 1;
  }
  // Shown when either part is known; the ": " joins them only when there is a detail.
  if (!job.failingStep.empty() || !job.failingDetail.empty()) {
    detail("Failed at: ",
           job.failingStep + (job.failingDetail.empty() ? "" : ": " + job.failingDetail));
  }
  // The folder alone, the version alone, or both, as the job recorded them.
  if (!job.packageFolder.empty() || job.packageVersion) {
    detail("Package: ", job.packageFolder + (job.packageVersion
                                                 ? " (version " + Version(job.packageVersion) + ")"
                                                 : std::string()));
  }
  // Printed only when a trace file was recorded.
  detail("Wire trace: ", job.traceFile);
}

// Each device of that serial number, then its jobs.
void PrintDeviceJobs(const std::vector<DeviceSummary>& devices, const std::vector<JobRecord>& jobs,
                     const std::string& serialNumber) {
  if (devices.empty()) {
    // The serial number comes from the command line, so Fit escapes it and cuts it to the terminal
    // width.
    PrintLine(Fit("No device with serial number " + serialNumber + " recorded.", kColumns));
    return;
  }
  for (const auto& summary : devices) {
    const DeviceRecord& device = summary.device;
    PrintLine(
        Fit(device.type + " " + device.serialNumber + ": logic " + Version(device.logicVersion) +
                ", processor " + Version(device.processorVersion) + ", hardware " +
                Version(device.hardwareVersion) + ", uploader " + Version(device.uploaderVersion),
            kColumns));
    PrintLine("  " + Fit("User texts: \"" + device.userText1 + "\", \"" + device.userText2 + "\"",
                         kColumns - 2));
    // The "Reached on" line appears only when ReachedText has something to say.
    if (const std::string reached = history::ReachedText(device); !reached.empty()) {
      PrintLine("  " + Fit("Reached on: " + reached, kColumns - 2));
    }
    PrintLine("  First seen " + device.firstSeen + ", last seen " + device.lastSeen);
    // The versions are the logic's and the processor's.
    PrintLine(Column("Started", 16) + "  " + Column("Job", 15) + " " + Column("Result", 12) + " " +
              Column("Came back", 9) + " Before -> after");
    bool any = false;
    // The jobs were already picked by serial number in RunHistory; here each is shown under the
    // device of the same type, so a serial number with devices of several types gets its jobs
    // split between them.
    for (const auto& job : jobs) {
      if (job.deviceType == device.type) {
        PrintJob(job);
        any = true;
      }
    }
    if (!any) {
      PrintLine("  No job recorded.");
    }
  }
}

// Told on stderr and, with --json, as the command's result object too.
int Refused(const HistoryOptions& options, int code, const std::string& text) {
  // On stderr the text is escaped for the terminal. With --json the same text also goes to stdout
  // as the command's result, and the code becomes the exit status.
  std::fprintf(stderr, "veltr: %s\n", TerminalSafe(text).c_str());
  if (options.json) {
    CliOutput(stdout, false, true).Result("history", code, text);
  }
  return code;
}

int Unreadable(const HistoryOptions& options, const std::string& text) {
  return Refused(options, kExitUnreadable, text);
}

int Usage(const HistoryOptions& options, const std::string& text) {
  return Refused(options, kExitUsage, text);
}

}  // namespace history_text

using namespace history_text;

namespace {

void Export(const HistoryOptions& options, const std::vector<DeviceSummary>& devices,
            const std::vector<JobRecord>& jobs, bool listJobs) {
  // Whether stdout is a terminal only matters for CSV escaping; JSON lines are written without
  // this check.
  const bool terminal = isatty(STDOUT_FILENO) != 0;
  // A CSV export writes a heading and rows only, with no final result line.
  if (options.csv) {
    if (listJobs) {
      PrintCsvRow(history::JobCsvHeading(), terminal);
      for (const auto& job : jobs) {
        PrintCsvRow(history::JobCsvCells(job), terminal);
      }
      return;
    }
    PrintCsvRow(history::DeviceCsvHeading(), terminal);
    for (const auto& summary : devices) {
      PrintCsvRow(history::DeviceCsvCells(summary), terminal);
    }
    return;
  }
  if (listJobs) {
    for (const auto& job : jobs) {
      std::printf("%s\n", JobJsonLine(job).c_str());
    }
  } else {
    for (const auto& summary : devices) {
      std::printf("%s\n", DeviceJsonLine(summary).c_str());
    }
  }
  // The final result counts the rows written, for example "1 device" or "3 jobs"; an empty history
  // gives "0 devices".
  const size_t count = listJobs ? jobs.size() : devices.size();
  const std::string noun = listJobs ? "job" : "device";
  CliOutput(stdout, false, true)
      .Result("history", 0, std::to_string(count) + " " + noun + (count == 1 ? "" : "s"));
}

}  // namespace

std::string HistoryCsvLine(std::vector<std::string> cells, bool terminal) {
  // On a terminal the device texts' control characters are shown escaped, as everywhere else.
  if (terminal) {
    for (auto& cell : cells) {
      cell = TerminalSafe(cell);
    }
  }
  return history::CsvRow(cells);
}

std::string DeviceJsonLine(const DeviceSummary& summary) {
  // The device's fields, then the "event" tag, then its last job as a nested object, or null when
  // it has none.
  nlohmann::json event = JsonRecord(summary.device, DeviceFields());
  event["event"] = "device";
  event["lastJob"] =
      summary.lastJob ? JsonRecord(*summary.lastJob, JobFields()) : nlohmann::json(nullptr);
  return JsonLine(event);
}

std::string JobJsonLine(const JobRecord& job) {
  nlohmann::json event = JsonRecord(job, JobFields());
  event["event"] = "job";
  return JsonLine(event);
}

std::unique_ptr<history::HistoryWriter> OpenHistoryWriter(const HistoryChoice& choice,
                                                          const std::atomic<int>* stop) {
  // With --no-history there is no writer. Otherwise --history wins over the default path, and
  // there is no writer when neither gives a path.
  if (choice.off) {
    return nullptr;
  }
  const std::string own = history::DefaultHistoryPath();
  const std::string path = choice.file.empty() ? own : choice.file;
  if (path.empty()) {
    return nullptr;
  }
  history::HistoryOpenOptions options;
  options.stop = stop;
  // The default path is passed as well, even when --history names another file.
  return std::make_unique<history::HistoryWriter>(path, options, own);
}

std::vector<JobRecord> TakeInterruptedJobs() {
  const std::string path = history::DefaultHistoryPath();
  std::error_code ec;
  // A missing file or a failed existence check yields nothing, and no history is created.
  if (path.empty() || !std::filesystem::exists(path, ec)) {
    return {};
  }
  history::HistoryStore store;
  history::HistoryOpenOptions options;
  options.create = false;
  // Not worth a wait for a command that records nothing.
  options.lockWaitMs = 200;
  options.journalLockWaitMs = 200;
  // Any failure to open, including a lock not released within 200 ms, yields an empty list.
  if (!store.Open(path, options)) {
    return {};
  }
  return store.TakeInterrupted();
}

void AddHistoryCommand(CLI::App& app, HistoryOptions& options) {
  CLI::App* sub = app.add_subcommand(
      "history", "Show the devices seen and the jobs run, from the device history");
  sub->add_option("--history", options.file,
                  "The device history file (default: $XDG_STATE_HOME/veltrano/history.sqlite3)")
      ->type_name("FILE");
  sub->add_option("--serial-number", options.serialNumber,
                  "The jobs of the device with this "
                  "serial number")
      ->type_name("SN");
  sub->add_option("--since", options.since,
                  "Only devices seen, or jobs started, since DATE (YYYY-MM-DD[ HH:MM[:SS]], UTC)")
      ->type_name("DATE");
  sub->add_flag("--json", options.json, "One JSON object per device or job, and a final result");
  sub->add_flag("--csv", options.csv, "CSV with a heading row, one row per device or job");
  AddSharedHistoryOptions(*sub, options);
  // Marks that the history subcommand was given on the command line.
  sub->callback([&options] { options.chosen = true; });
}

void AddHistoryOptions(CLI::App& sub, HistoryChoice& choice) {
  sub.add_option("--history", choice.file,
                 "Record the device and its jobs in FILE (default: "
                 "$XDG_STATE_HOME/veltrano/history.sqlite3)")
      ->type_name("FILE");
  sub.add_flag("--no-history", choice.off, "Record nothing of this run in the device history");
}

int RunHistory(const HistoryOptions& options) {
  // Sync and server-init are handled before any other check, so the --json/--csv conflict and
  // --since are not checked for them.
  if (options.sync) {
    return RunHistorySync(options);
  }
  if (options.serverInit) {
    return RunServerInit(options);
  }
  if (options.json && options.csv) {
    return Usage(options, "--json and --csv cannot be used together");
  }
  std::string since;
  if (!options.since.empty()) {
    // NormalizeHistoryDate gives an empty text for a date it does not accept, and that empty text
    // is how the error is detected.
    since = history::NormalizeHistoryDate(options.since);
    if (since.empty()) {
      return Usage(options,
                   "--since takes a date as YYYY-MM-DD, YYYY-MM-DD HH:MM or "
                   "YYYY-MM-DD HH:MM:SS, not \"" +
                       options.since + "\"");
    }
  }
  // The shared history comes after the --since check, so it receives the normalized date.
  if (options.shared) {
    return RunSharedHistory(options, since);
  }
  if (options.failed) {
    return Usage(options, "--failed is used with --shared");
  }
  const std::string path = options.file.empty() ? history::DefaultHistoryPath() : options.file;
  if (path.empty()) {
    return Unreadable(options, "no device history: neither XDG_STATE_HOME nor HOME is set");
  }
  std::error_code ec;
  // A missing file is not an error: only a failed check is. Without the file, the command prints
  // "No device history yet" or exports empty lists.
  const bool exists = std::filesystem::exists(path, ec);
  if (ec) {
    return Unreadable(options, "cannot read the device history " + path + ": " + ec.message());
  }
  history::HistoryStore store;
  history::HistoryOpenOptions openOptions;
  openOptions.create = false;
  if (exists && !store.Open(path, openOptions)) {
    // A history that cannot be written now (a read-only medium, a stuck writer) is still shown.
    const auto problem = store.Problem();
    openOptions.readOnly = true;
    // A read-only second try is made only when the problem is CannotWrite or Locked; any other
    // problem, or a failed retry, is reported with the store's reason.
    if ((problem != history::HistoryProblem::CannotWrite &&
         problem != history::HistoryProblem::Locked) ||
        !store.Open(path, openOptions)) {
      return Unreadable(options, store.Reason());
    }
  }
  if (exists) {
    std::vector<std::string> warnings = history::InterruptedJobsTexts(store.TakeInterrupted());
    if (!store.JournalProblem().empty()) {
      // The journal problem goes before the interrupted jobs' texts, with a note added when the
      // journal was refused.
      warnings.insert(warnings.begin(),
                      store.JournalProblem() + (store.JournalRefused()
                                                    ? "; it is left as it is and not written "
                                                      "into the history"
                                                    : std::string()));
    }
    for (const auto& text : warnings) {
      if (options.json) {
        CliOutput(stdout, false, true).Note("warning: " + text);
      } else {
        std::fprintf(stderr, "veltr: warning: %s\n", TerminalSafe(text).c_str());
      }
    }
  }
  // With a serial number, --since picks the jobs; the device is shown whenever it was seen.
  const bool listJobs = !options.serialNumber.empty();
  std::vector<DeviceSummary> devices;
  std::vector<JobRecord> jobs;
  if (exists) {
    // When listing jobs, --since is left out of the device query and passed to the job query
    // instead.
    devices = store.Devices({options.serialNumber, listJobs ? std::string() : since});
    if (listJobs) {
      jobs = store.Jobs({options.serialNumber, since});
    }
  }
  // Export runs even when no history file exists, so --json gives a "0 devices" result and --csv
  // gives just the heading.
  if (options.json || options.csv) {
    Export(options, devices, jobs, listJobs);
    return 0;
  }
  if (!exists) {
    PrintLine(Fit("No device history yet (" + path + ").", kColumns));
    return 0;
  }
  if (listJobs) {
    PrintDeviceJobs(devices, jobs, options.serialNumber);
  } else {
    PrintDevices(devices);
  }
  return 0;
}

}  // namespace veltr::cli
