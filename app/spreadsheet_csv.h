#pragma once

#include <QString>

#include <string>
#include <vector>

namespace veltr {

// A cell that a spreadsheet would take for a formula (it starts with "=", "+", "-", "@", a tab or
// a carriage return) gets a leading apostrophe, so that opening the file never runs what a device
// or a file put into it. Any other cell stays as it is.
std::string GuardedCsvCell(const std::string& cell);

// One CSV row of guarded cells: a cell is quoted when it holds a comma, a quote or a line break,
// the row ends in CRLF.
std::string SpreadsheetCsvRow(const std::vector<std::string>& cells);

// Writes the rows to the file in one piece (a half-written file never replaces an old one); false
// and the reason when it cannot.
bool WriteSpreadsheetCsv(const QString& file, const std::vector<std::vector<std::string>>& rows,
                         QString* error);

}  // namespace veltr
