// The device history's exports of records made from any bytes (device texts come in the device's
// code page, any byte value): every JSON line and CSV row reads back as the record it was made
// from, no JSON line carries a raw control, no CSV cell starts a formula, and a row for a
// terminal carries no control but its line end. The journal's lines read back too, unless the
// history would refuse their entry, which reads back as none.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/csv_cell.h"
#include "cli/history_command.h"
#include "engine/text_codec.h"
#include "fuzz/fuzz_input.h"
#include "history/history_export.h"
#include "history/history_journal.h"
#include "tests/support/csv_rows.h"

namespace {

using veltr::fuzz::HasNoControl;
using veltr::fuzz::Input;
using veltr::fuzz::Require;
using veltr::history::DeviceRecord;
using veltr::history::DeviceSummary;
using veltr::history::JobRecord;

// A text of up to 40 bytes: the device's code page made UTF-8, as every text reaches the history.
std::string Text(Input& in) {
  const auto bytes = in.Take(in.Byte() % 41);
  return veltr::AnsiToUtf8(std::string(bytes.begin(), bytes.end()));
}

std::optional<int> Number(Input& in) {
  const uint8_t kind = in.Byte();
  if (kind % 4 == 0) {
    return std::nullopt;
  }
  const int value = in.Byte() << 8 | in.Byte();
  return kind % 4 == 3 ? -value : value;
}

DeviceRecord MakeDevice(Input& in) {
  DeviceRecord d;
  d.type = Text(in);
  d.serialNumber = Text(in);
  d.hardwareVersion = Number(in);
  d.uploaderVersion = Number(in);
  d.logicVersion = Number(in);
  d.processorVersion = Number(in);
  d.userText1 = Text(in);
  d.userText2 = Text(in);
  d.port = Text(in);
  d.portPath = Text(in);
  d.usbNode = Text(in);
  d.ipAddress = Text(in);
  d.firstSeen = Text(in);
  d.lastSeen = Text(in);
  return d;
}

JobRecord MakeJob(Input& in) {
  JobRecord j;
  j.id = in.Byte();
  j.state = Text(in);
  j.kind = Text(in);
  j.deviceType = Text(in);
  j.serialNumber = Text(in);
  j.startedAt = Text(in);
  j.packageFolder = Text(in);
  j.packageVersion = Number(in);
  j.logicBefore = Number(in);
  j.processorBefore = Number(in);
  j.uploaderBefore = Number(in);
  j.endedAt = Text(in);
  j.logicAfter = Number(in);
  j.processorAfter = Number(in);
  j.uploaderAfter = Number(in);
  j.resultCode = Number(in);
  j.message = Text(in);
  j.failingStep = Text(in);
  j.failingDetail = Text(in);
  j.traceFile = Text(in);
  return j;
}

// RFC 4180, the way a spreadsheet reads it: the rows of text, each a list of cells.
std::vector<std::vector<std::string>> CsvRows(const std::string& text) {
  veltr::test::CsvText csv = veltr::test::ReadCsv(text);
  Require(csv.wellEnded, "a row ends in CRLF, outside quotes");
  return std::move(csv.rows);
}

// A cell a spreadsheet would run: it starts with one of these, and is more than a sign and
// digits (a plain number, or a lone sign, is a value).
bool StartsAFormula(const std::string& cell) {
  if (cell.empty() || std::string("=+-@\t\r").find(cell.front()) == std::string::npos) {
    return false;
  }
  if (cell.front() != '-' && cell.front() != '+') {
    return true;
  }
  const std::string rest = cell.substr(1);
  const size_t point = rest.find('.');
  const std::string whole = rest.substr(0, point);
  const std::string fraction = point == std::string::npos ? "0" : rest.substr(point + 1);
  const auto digits = [](const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
  };
  const bool number =
      (rest.empty() || digits(whole)) && (point == std::string::npos || digits(fraction));
  return !number;
}

void CheckCsv(const std::vector<std::string>& cells) {
  const std::string file = veltr::cli::HistoryCsvLine(cells, false);
  const auto rows = CsvRows(file);
  Require(rows.size() == 1, "one row per record");
  Require(rows[0].size() == cells.size(), "a cell per field");
  for (size_t i = 0; i < cells.size(); ++i) {
    Require(!StartsAFormula(rows[0][i]), "no cell a spreadsheet would run");
    Require(veltr::SpreadsheetCellText(rows[0][i]) == cells[i], "every cell reads back");
  }
  const std::string terminal = veltr::cli::HistoryCsvLine(cells, true);
  Require(terminal.size() >= 2 && terminal.substr(terminal.size() - 2) == "\r\n",
          "a row ends in CRLF");
  Require(HasNoControl(terminal.substr(0, terminal.size() - 2)),
          "no control on a terminal but the line end");
  const auto shown = CsvRows(terminal);
  Require(shown.size() == 1 && shown[0].size() == cells.size(), "a terminal row has every cell");
  for (const auto& cell : shown[0]) {
    Require(!StartsAFormula(cell), "no cell a spreadsheet would run, on a terminal either");
  }
}

template <typename Record>
void CheckJsonFields(const nlohmann::json& object, const Record& record,
                     const std::vector<veltr::history::Field<Record>>& fields) {
  for (const auto& field : fields) {
    const auto value = field.value(record);
    const auto& read = object.at(field.name);
    if (const auto* text = std::get_if<std::string>(&value)) {
      Require(read == *text, "every JSON text reads back");
    } else if (const auto* number = std::get_if<int64_t>(&value)) {
      Require(read == *number, "every JSON number reads back");
    } else if (const auto* flag = std::get_if<std::optional<bool>>(&value)) {
      Require(*flag ? read == **flag : read.is_null(), "every JSON flag reads back");
    } else {
      const auto& optional = std::get<std::optional<int>>(value);
      Require(optional ? read == *optional : read.is_null(), "every JSON value reads back");
    }
  }
}

nlohmann::json CheckJsonLine(const std::string& line) {
  Require(HasNoControl(line), "no raw control in a JSON line");
  const auto parsed = nlohmann::json::parse(line, nullptr, false);
  Require(parsed.is_object(), "a JSON line is an object");
  return parsed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  DeviceSummary summary;
  summary.device = MakeDevice(in);
  const JobRecord job = MakeJob(in);
  if (in.Byte() % 2 == 1) {
    summary.lastJob = job;
  }

  const auto device = CheckJsonLine(veltr::cli::DeviceJsonLine(summary));
  CheckJsonFields(device, summary.device, veltr::history::DeviceFields());
  if (summary.lastJob) {
    CheckJsonFields(device.at("lastJob"), *summary.lastJob, veltr::history::JobFields());
  } else {
    Require(device.at("lastJob").is_null(), "no last job is null");
  }
  CheckJsonFields(CheckJsonLine(veltr::cli::JobJsonLine(job)), job, veltr::history::JobFields());

  CheckCsv(veltr::history::DeviceCsvHeading());
  CheckCsv(veltr::history::DeviceCsvCells(summary));
  CheckCsv(veltr::history::JobCsvCells(job));

  using veltr::history::JournalEntry;
  using veltr::history::JournalJob;
  for (const JournalEntry& entry :
       {JournalEntry(summary.device), JournalEntry(JournalJob{"writer 1", job})}) {
    const std::string line = veltr::history::JournalLine(entry);
    Require(line.find('\n') == std::string::npos, "a journal entry is one line");
    const auto back = veltr::history::ParseJournalLine(line);
    JournalEntry expected = entry;
    if (auto* kept = std::get_if<JournalJob>(&expected)) {
      kept->job.id = 0;  // the journal keeps no row
    } else {
      std::get<DeviceRecord>(expected).firstSeen.clear();  // the history sets it
    }
    if (!veltr::history::JournalEntryProblem(expected).empty()) {
      Require(!back, "an entry the history would refuse is no entry");
      continue;
    }
    Require(back && *back == expected, "a journal entry reads back");
  }
  return 0;
}
