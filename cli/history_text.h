#pragma once

// The pieces veltr history writes its listings, exports and refusals with, for the local and the
// shared history alike.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/history_command.h"
#include "history/history_export.h"
#include "history/history_records.h"

namespace veltr::cli::history_text {

inline constexpr int kExitUnreadable = 1;
inline constexpr size_t kColumns = 80;

nlohmann::json JsonOf(const history::FieldValue& value);

template <typename Record>
nlohmann::json JsonRecord(const Record& record, const std::vector<history::Field<Record>>& fields) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& field : fields) {
    object[field.name] = JsonOf(field.value(record));
  }
  return object;
}

void PrintCsvRow(std::vector<std::string> cells, bool terminal);
// Escaped, then cut to width columns (one per character), the cut marked with "…".
std::string Fit(const std::string& text, size_t width);
// Fit, padded with spaces to width.
std::string Column(const std::string& text, size_t width);
std::string Version(const std::optional<int>& word);
void PrintLine(const std::string& text);
// A job's line and its details, as the jobs of one device are listed.
void PrintJob(const history::JobRecord& job);
// Told on stderr and, with --json, as the command's result object too; the status.
int Refused(const HistoryOptions& options, int code, const std::string& text);
int Unreadable(const HistoryOptions& options, const std::string& text);
int Usage(const HistoryOptions& options, const std::string& text);

}  // namespace veltr::cli::history_text
