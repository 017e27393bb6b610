/*
 * Turns rows of cells into CSV text and writes them to a file through QSaveFile, so the file on
 * disk changes only when the whole text is committed.
 */
#include "app/spreadsheet_csv.h"

#include <QDir>
#include <QObject>
#include <QSaveFile>

#include "base/csv_cell.h"

namespace veltr {

std::string SpreadsheetCsvRow(const std::vector<std::string>& cells) {
  std::string line;
  for (size_t i = 0; i < cells.size(); ++i) {
    // Quoting applies to the cell as SpreadsheetSafeCell returns it.
    const std::string cell = SpreadsheetSafeCell(cells[i]);
    if (i != 0) {
      line += ',';
    }
    if (cell.find_first_of(",\"\r\n") == std::string::npos) {
      line += cell;
      continue;
    }
    line += '"';
    // Inside quotes each quote is doubled: a"b becomes "a""b".
    for (char c : cell) {
      line += c;
      if (c == '"') {
        line += '"';
      }
    }
    line += '"';
  }
  return line + "\r\n";
}

bool WriteSpreadsheetCsv(const QString& file, const std::vector<std::vector<std::string>>& rows,
                         QString* error) {
  QSaveFile out(file);
  if (out.open(QIODevice::WriteOnly)) {
    for (const auto& row : rows) {
      const std::string line = SpreadsheetCsvRow(row);
      out.write(line.data(), static_cast<qint64>(line.size()));
    }
    if (out.commit()) {
      return true;
    }
  }
  // Reached when the open, a write or the commit failed. The error text is set only when error is
  // not null.
  if (error != nullptr) {
    *error =
        QObject::tr("Cannot write %1: %2").arg(QDir::toNativeSeparators(file), out.errorString());
  }
  return false;
}

}  // namespace veltr
