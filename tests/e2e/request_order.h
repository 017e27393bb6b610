#pragma once

// The requests a simulated device heard, by kind and in order, as its --request-log wrote them:
// the wire of a job compared with the order the device protocol gives, one table per transport.

#include <fstream>
#include <string>
#include <vector>

namespace veltr::e2e {

// The log's lines, a run of pages (or of upgrade-code parts) written once with a "*": "logic
// page*". Every other request keeps one entry per time it came, so that a retry shows.
inline std::vector<std::string> RequestKinds(const std::string& logFile) {
  std::ifstream in(logFile);
  std::vector<std::string> kinds;
  for (std::string line; std::getline(in, line);) {
    const bool run =
        line == "logic page" || line == "processor page" || line == "upgrade-code page";
    if (run && !kinds.empty() && kinds.back() == line + "*") {
      continue;
    }
    kinds.push_back(run ? line + "*" : line);
  }
  return kinds;
}

// "warm boot, entry, eeprom read": for a failure's words and the tables.
inline std::string Joined(const std::vector<std::string>& kinds) {
  std::string text;
  for (const auto& kind : kinds) {
    text += (text.empty() ? "" : ", ") + kind;
  }
  return text;
}

}  // namespace veltr::e2e
