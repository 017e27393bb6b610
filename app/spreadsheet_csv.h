#pragma once

#include <QString>

#include <string>
#include <vector>

namespace veltr {

// One CSV row of cells a spreadsheet never runs as formulas (SpreadsheetSafeCell, the guard every
// CSV of the suite goes through): a cell is quoted when it holds a comma, a quote or a line break,
// the row ends in CRLF.
std::string SpreadsheetCsvRow(const std::vector<std::string>& cells);

// Writes the rows to the file in one piece (a half-written file never replaces an old one); false
// and the reason when it cannot.
bool WriteSpreadsheetCsv(const QString& file, const std::vector<std::vector<std::string>>& rows,
                         QString* error);

}  // namespace veltr
