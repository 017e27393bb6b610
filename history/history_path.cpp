/*
 * Gives the default history path from the environment and writes moments as UTC text. It also
 * brings user-typed dates into that same fixed-width form, so plain text comparison orders them
 * like times.
 */
#include "history/history_path.h"

#include <cstdlib>
#include <ctime>

namespace veltr::history {

std::string DefaultHistoryPath(const char* xdgStateHome, const char* home) {
  // A relative XDG_STATE_HOME is ignored and falls through to HOME.
  if (xdgStateHome != nullptr && xdgStateHome[0] == '/') {
    return std::string(xdgStateHome) + "/veltrano/history.sqlite3";
  }
  if (home != nullptr && home[0] != '\0') {
    return std::string(home) + "/.local/state/veltrano/history.sqlite3";
  }
  return {};
}

std::string DefaultHistoryPath() {
  return DefaultHistoryPath(std::getenv("XDG_STATE_HOME"), std::getenv("HOME"));
}

std::string HistoryTime(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  // The 32-byte buffer holds the 19 characters plus the terminator.
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
  return text;
}

std::string HistoryTimeNow() {
  return HistoryTime(std::chrono::system_clock::now());
}

std::string NormalizeHistoryDate(const std::string& text) {
  // Digits where the pattern has 9, the separator where it has another character.
  static const std::string kPattern = "9999-99-99 99:99:99";
  // The three lengths are prefixes of the pattern: the date, the date with hours and minutes, or
  // the full time.
  if (text.size() != 10 && text.size() != 16 && text.size() != 19) {
    return {};
  }
  std::string out = text;
  for (size_t i = 0; i < text.size(); ++i) {
    const char want = kPattern[i];
    const char have = text[i];
    if (want == '9') {
      if (have < '0' || have > '9') {
        return {};
      }
    } else if (want == ' ') {
      // "2026-12-01T14:30" becomes "2026-12-01 14:30".
      if (have != ' ' && have != 'T') {
        return {};
      }
      out[i] = ' ';
    } else if (have != want) {
      return {};
    }
  }
  const int month = std::atoi(out.substr(5, 2).c_str());
  const int day = std::atoi(out.substr(8, 2).c_str());
  // Any month accepts days up to 31, so "2026-02-31" passes.
  if (month < 1 || month > 12 || day < 1 || day > 31) {
    return {};
  }
  return out;
}

}  // namespace veltr::history
