#pragma once

#include <chrono>
#include <string>

namespace veltr::history {

// Where the history lives unless the user names a file: $XDG_STATE_HOME/veltrano/history.sqlite3,
// or ~/.local/state/veltrano/history.sqlite3 when the variable is unset or empty (or not an
// absolute path, as the base directory rules ask). Empty when neither it nor HOME is known.
std::string DefaultHistoryPath(const char* xdgStateHome, const char* home);
// The same from this process's environment.
std::string DefaultHistoryPath();

// A moment as the history writes it: UTC, "YYYY-MM-DD HH:MM:SS".
std::string HistoryTime(std::chrono::system_clock::time_point when);
std::string HistoryTimeNow();

// A date the user typed ("2026-12-01", "2026-12-01 14:30", "2026-12-01T14:30:05") in the form
// the history compares with; empty when it is none of these.
std::string NormalizeHistoryDate(const std::string& text);

}  // namespace veltr::history
