#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "history/history_records.h"

namespace veltr::history {

// The records a history could not take when they came (another program held its lock, or a
// write failed): kept in a file beside it, one JSON object per line, and written into the
// history by the next writer that gets the lock, in the same transaction as its own records and
// before any "running" job is judged interrupted. Writing an entry twice changes nothing, so a
// journal that outlives its commit (a crash in between) does no harm.

// "history.sqlite3" keeps its journal in "history.sqlite3.pending".
std::string HistoryJournalPath(const std::string& historyPath);

// A job as far as it went: the start fields, and the end fields once state is "ended". writer
// names the job among all others (its program and its number there): with its start time it
// finds the job's row when that was written already.
struct JournalJob {
  std::string writer;
  JobRecord job;

  bool operator==(const JournalJob&) const = default;
};
using JournalEntry = std::variant<DeviceRecord, JournalJob>;

// One entry as its line (without the line break), and back; none for a line that is not one
// (a line cut short by a power cut is skipped).
std::string JournalLine(const JournalEntry& entry);
std::optional<JournalEntry> ParseJournalLine(const std::string& line);

// Appends the entries under the file's lock, each line whole, and syncs the file. False with the
// reason when the file cannot be written.
bool AppendToJournal(const std::string& path, const std::vector<JournalEntry>& entries,
                     std::string& error);

// A journal taken to be written into the history: locked from Take until it is removed or the
// claim ends, so that nothing is appended between the reading and the removal.
class JournalClaim {
 public:
  JournalClaim() = default;
  ~JournalClaim();
  JournalClaim(const JournalClaim&) = delete;
  JournalClaim& operator=(const JournalClaim&) = delete;

  // False when there is no journal (or it cannot be opened: it stays for a later run).
  bool Take(const std::string& path);
  const std::vector<JournalEntry>& Entries() const { return entries_; }
  // Once its entries are committed.
  void Remove();
  void Release();

 private:
  std::string path_;
  int fd_ = -1;
  std::vector<JournalEntry> entries_;
};

}  // namespace veltr::history
