#include "base/csv_cell.h"

#include <string_view>

namespace veltr {
namespace {

bool NeedsGuard(const std::string& cell) {
  static constexpr std::string_view kFormulaStarts = "=+-@\t\r'";
  return !cell.empty() && kFormulaStarts.find(cell.front()) != std::string_view::npos;
}

}  // namespace

std::string SpreadsheetSafeCell(const std::string& cell) {
  return NeedsGuard(cell) ? "'" + cell : cell;
}

std::string SpreadsheetCellText(const std::string& cell) {
  return !cell.empty() && cell.front() == '\'' ? cell.substr(1) : cell;
}

}  // namespace veltr
