#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "history/history_records.h"

namespace veltr::history {

// The history's records as the exports write them: one named field per column, in one order,
// so that every front end writes the same JSON names and CSV headings.
using FieldValue = std::variant<std::string, std::optional<int>, int64_t, std::optional<bool>>;

template <typename Record>
struct Field {
  const char* name;
  std::function<FieldValue(const Record&)> value;
};

const std::vector<Field<DeviceRecord>>& DeviceFields();
const std::vector<Field<JobRecord>>& JobFields();

// A value as a CSV cell: numbers in decimal, yes or no, an unknown value empty.
std::string FieldText(const FieldValue& value);

// One CSV row as RFC 4180 has it: fields quoted when they hold a comma, a quote or a line break,
// the row ending in CRLF. A cell a spreadsheet would run as a formula is made safe first
// (SpreadsheetSafeCell).
std::string CsvRow(const std::vector<std::string>& cells);

// The headings and cells of the two exports: a device row ends with its last job's columns.
std::vector<std::string> DeviceCsvHeading();
std::vector<std::string> DeviceCsvCells(const DeviceSummary& summary);
std::vector<std::string> JobCsvHeading();
std::vector<std::string> JobCsvCells(const JobRecord& job);

// A job's result in one word or two: "ok", "failed 7", "running", "interrupted".
std::string JobOutcomeText(const JobRecord& job);
// How a device was reached: the port, then its path, USB node and IP address where known.
std::string ReachedText(const DeviceRecord& device);

// The warning for a job that a program killed in its midst left behind.
std::string InterruptedJobText(const JobRecord& job);
// The warnings for the jobs found interrupted: one each for a few, one line with their count for
// more (a history left by many killed runs must not flood the screen).
std::vector<std::string> InterruptedJobsTexts(const std::vector<JobRecord>& jobs);

}  // namespace veltr::history
