#pragma once

// CSV as a spreadsheet reads it (RFC 4180), for the tests and fuzz targets that check the CSV the
// programs write: quoted cells may hold commas, doubled quotes and line breaks; rows end in CRLF.

#include <string>
#include <utility>
#include <vector>

namespace veltr::test {

struct CsvText {
  std::vector<std::vector<std::string>> rows;  // each a list of cells
  bool wellEnded = true;                       // the text is empty or ends in CRLF outside quotes
};

inline CsvText ReadCsv(const std::string& text) {
  CsvText csv;
  std::vector<std::vector<std::string>>& rows = csv.rows;
  rows.emplace_back();
  std::string cell;
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        cell += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        cell += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      rows.back().push_back(std::move(cell));
      cell.clear();
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      rows.back().push_back(std::move(cell));
      cell.clear();
      rows.emplace_back();
      ++i;
    } else {
      cell += c;
    }
  }
  csv.wellEnded = !quoted && cell.empty() && rows.back().empty();
  if (rows.back().empty()) {
    rows.pop_back();
  }
  return csv;
}

}  // namespace veltr::test
