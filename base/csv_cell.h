#pragma once

#include <string>

namespace veltr {

// A cell of a CSV file as a spreadsheet may open it: a text that starts with =, +, -, @, a tab
// or a carriage return would be run as a formula (=HYPERLINK(...), @SUM(...), -2+3), so it gets a
// ' in front and is shown as the text it is. A plain number ("-12") and a lone sign ("-") are no
// formula and stay as they are. A text that starts with ' gets one more, so that a reader always
// gets the text back by taking one leading ' away.
std::string SpreadsheetSafeCell(const std::string& cell);

// The text of a cell written by SpreadsheetSafeCell.
std::string SpreadsheetCellText(const std::string& cell);

}  // namespace veltr
