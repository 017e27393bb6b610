/*
 * Turns history records into export cells and CSV rows. DeviceFields and JobFields pair each
 * column's name with a function that reads its value. Heading and Cells walk the same list, so
 * headings and cells keep one order; FieldText renders each value and CsvRow quotes and joins the
 * cells. A device row gets five last-job columns after its own. The remaining functions build
 * short user texts: a job's outcome, how a device was reached, and the jobs found interrupted.
 */
#include "history/history_export.h"

#include <algorithm>
#include <type_traits>

#include "base/csv_cell.h"
#include "history/job_columns.h"

namespace veltr::history {
namespace {

// The last job's columns in a device row.
const char* const kLastJobColumns[] = {"lastJobId", "lastJobKind", "lastJobState",
                                       "lastJobStartedAt", "lastJobResultCode"};

template <typename Record>
std::vector<std::string> Heading(const std::vector<Field<Record>>& fields) {
  std::vector<std::string> cells;
  for (const auto& field : fields) {
    cells.push_back(field.name);
  }
  return cells;
}

template <typename Record>
std::vector<std::string> Cells(const Record& record, const std::vector<Field<Record>>& fields) {
  std::vector<std::string> cells;
  for (const auto& field : fields) {
    cells.push_back(FieldText(field.value(record)));
  }
  return cells;
}

// Quotes a cell only when, after SpreadsheetSafeCell, it holds a comma, a quote, a CR or an LF,
// and doubles each inner quote: a"b,c becomes "a""b,c".
std::string CsvField(const std::string& cell) {
  const std::string text = SpreadsheetSafeCell(cell);
  if (text.find_first_of(",\"\r\n") == std::string::npos) {
    return text;
  }
  std::string quoted = "\"";
  for (char c : text) {
    quoted += c;
    if (c == '"') {
      quoted += '"';
    }
  }
  return quoted + "\"";
}

}  // namespace

// A function-local static built on the first call, so every caller gets the same vector and the
// same column order.
const std::vector<Field<DeviceRecord>>& DeviceFields() {
  static const std::vector<Field<DeviceRecord>> fields = {
      {"type", [](const DeviceRecord& d) { return d.type; }},
      {"serialNumber", [](const DeviceRecord& d) { return d.serialNumber; }},
      {"hardwareVersion", [](const DeviceRecord& d) { return d.hardwareVersion; }},
      {"uploaderVersion", [](const DeviceRecord& d) { return d.uploaderVersion; }},
      {"logicVersion", [](const DeviceRecord& d) { return d.logicVersion; }},
      {"processorVersion", [](const DeviceRecord& d) { return d.processorVersion; }},
      {"userText1", [](const DeviceRecord& d) { return d.userText1; }},
      {"userText2", [](const DeviceRecord& d) { return d.userText2; }},
      {"port", [](const DeviceRecord& d) { return d.port; }},
      {"portPath", [](const DeviceRecord& d) { return d.portPath; }},
      {"usbNode", [](const DeviceRecord& d) { return d.usbNode; }},
      {"ipAddress", [](const DeviceRecord& d) { return d.ipAddress; }},
      {"firstSeen", [](const DeviceRecord& d) { return d.firstSeen; }},
      {"lastSeen", [](const DeviceRecord& d) { return d.lastSeen; }},
  };
  return fields;
}

// The exported columns of kJobColumns, in its order.
const std::vector<Field<JobRecord>>& JobFields() {
  // Columns without a name are left out. A column whose member is monostate exports an empty text.
  // Each lambda keeps its own copy of the member pointer, so it stays valid after the loop.
  static const std::vector<Field<JobRecord>> fields = [] {
    std::vector<Field<JobRecord>> all;
    for (const JobColumn& column : kJobColumns) {
      if (column.name == nullptr) {
        continue;
      }
      all.push_back({column.name, [member = column.member](const JobRecord& job) {
                       return std::visit(
                           [&job](auto field) -> FieldValue {
                             if constexpr (std::is_same_v<decltype(field), std::monostate>) {
                               return std::string();
                             } else {
                               return job.*field;
                             }
                           },
                           member);
                     }});
    }
    return all;
  }();
  return fields;
}

// An empty optional gives an empty cell, while a flag gives "yes" or "no". The optional<int> case
// is reached by elimination, after the other three alternatives.
std::string FieldText(const FieldValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) {
    return *text;
  }
  if (const auto* number = std::get_if<int64_t>(&value)) {
    return std::to_string(*number);
  }
  if (const auto* flag = std::get_if<std::optional<bool>>(&value)) {
    return *flag ? (**flag ? "yes" : "no") : std::string();
  }
  const auto& optional = std::get<std::optional<int>>(value);
  return optional ? std::to_string(*optional) : std::string();
}

// Every row ends in CRLF, the last one too; an empty cells vector gives just "\r\n".
std::string CsvRow(const std::vector<std::string>& cells) {
  std::string line;
  for (size_t i = 0; i < cells.size(); ++i) {
    line += (i == 0 ? "" : ",") + CsvField(cells[i]);
  }
  return line + "\r\n";
}

std::vector<std::string> DeviceCsvHeading() {
  auto heading = Heading(DeviceFields());
  heading.insert(heading.end(), std::begin(kLastJobColumns), std::end(kLastJobColumns));
  return heading;
}

std::vector<std::string> DeviceCsvCells(const DeviceSummary& summary) {
  auto cells = Cells(summary.device, DeviceFields());
  const auto& job = summary.lastJob;
  // With no last job, five empty cells keep the row as wide as DeviceCsvHeading.
  if (!job) {
    cells.insert(cells.end(), std::size(kLastJobColumns), std::string());
    return cells;
  }
  // These five values must stay in the order of kLastJobColumns, or cells land under the wrong
  // headings.
  cells.insert(cells.end(), {std::to_string(job->id), job->kind, job->state, job->startedAt,
                             job->resultCode ? std::to_string(*job->resultCode) : std::string()});
  return cells;
}

std::vector<std::string> JobCsvHeading() {
  return Heading(JobFields());
}

std::vector<std::string> JobCsvCells(const JobRecord& job) {
  return Cells(job, JobFields());
}

// A job that has not ended returns its state unchanged. An ended job with result 0 gives "ok",
// with result 7 gives "failed 7", and with no result gives "ended".
std::string JobOutcomeText(const JobRecord& job) {
  if (job.state != kJobEnded) {
    return job.state;
  }
  if (!job.resultCode) {
    return "ended";
  }
  return *job.resultCode == 0 ? "ok" : "failed " + std::to_string(*job.resultCode);
}

// Empty parts are skipped without doubling spaces: port "USB" with usbNode "/dev/hidraw0" gives
// "USB /dev/hidraw0". With an empty port, the first known part starts the text.
std::string ReachedText(const DeviceRecord& device) {
  std::string text = device.port;
  for (const std::string* part : {&device.portPath, &device.usbNode, &device.ipAddress}) {
    if (!part->empty()) {
      text += (text.empty() ? "" : " ") + *part;
    }
  }
  return text;
}

std::string InterruptedJobText(const JobRecord& job) {
  std::string device = job.deviceType;
  if (!job.serialNumber.empty()) {
    device += (device.empty() ? "" : " ") + job.serialNumber;
  }
  return "the " + job.kind + " job" + (device.empty() ? "" : " on " + device) + " started " +
         job.startedAt + " UTC was interrupted: its program ended before the job did";
}

std::vector<std::string> InterruptedJobsTexts(const std::vector<JobRecord>& jobs) {
  constexpr size_t kEachTold = 3;
  std::vector<std::string> texts;
  // Up to three jobs get one line each; a fourth job switches the output to the single summary
  // line.
  if (jobs.size() <= kEachTold) {
    for (const auto& job : jobs) {
      texts.push_back(InterruptedJobText(job));
    }
    return texts;
  }
  // The earliest and latest start are found by comparing the texts. For times in the history's
  // fixed-width form, text order is also time order.
  std::string first = jobs.front().startedAt;
  std::string last = first;
  for (const auto& job : jobs) {
    first = std::min(first, job.startedAt);
    last = std::max(last, job.startedAt);
  }
  texts.push_back(std::to_string(jobs.size()) + " jobs started from " + first + " to " + last +
                  " UTC were interrupted: their programs ended before the jobs did");
  return texts;
}

}  // namespace veltr::history
