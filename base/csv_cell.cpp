/*
 * Guards text cells for a spreadsheet: a cell starting with a formula character gets a leading
 * apostrophe unless it is a plain number, and reading back drops one leading apostrophe.
 */
#include "base/csv_cell.h"

#include <string_view>

namespace veltr {
namespace {

// A plain number ("-12", "+3.5") or a lone sign is a value to a spreadsheet, never a formula.
bool PlainValue(const std::string& cell) {
  // The caller ensures the cell is not empty. "+3.5" passes; "-.5" and "-1." fail, since the point
  // needs digits on both sides.
  size_t at = cell.front() == '-' || cell.front() == '+' ? 1 : 0;
  const size_t digits = at;
  while (at < cell.size() && cell[at] >= '0' && cell[at] <= '9') {
    ++at;
  }
  if (at < cell.size() && cell[at] == '.' && at > digits) {
    ++at;
    const size_t fraction = at;
    while (at < cell.size() && cell[at] >= '0' && cell[at] <= '9') {
      ++at;
    }
    if (at == fraction) {
      return false;
    }
  }
  return at == cell.size();
}

bool NeedsGuard(const std::string& cell) {
  static constexpr std::string_view kFormulaStarts = "=+-@\t\r'";
  return !cell.empty() && kFormulaStarts.find(cell.front()) != std::string_view::npos &&
         !PlainValue(cell);
}

}  // namespace

std::string SpreadsheetSafeCell(const std::string& cell) {
  return NeedsGuard(cell) ? "'" + cell : cell;
}

std::string SpreadsheetCellText(const std::string& cell) {
  return !cell.empty() && cell.front() == '\'' ? cell.substr(1) : cell;
}

}  // namespace veltr
