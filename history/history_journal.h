#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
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

// The journal's bounds: far above what any run keeps in it (a line is a few hundred bytes), so a
// journal beyond them is not one this program wrote. A longer line is skipped, a larger file or
// one of more lines is left as it is, and an append that would pass the size is refused.
inline constexpr size_t kMaxJournalBytes = 16u << 20;
inline constexpr size_t kMaxJournalLineBytes = 64u << 10;
inline constexpr size_t kMaxJournalLines = 100000;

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
// (a line cut short by a power cut is skipped) or whose entry JournalEntryProblem refuses.
std::string JournalLine(const JournalEntry& entry);
std::optional<JournalEntry> ParseJournalLine(const std::string& line);

// Why the history must not take the entry as it stands (empty when it may): a field longer than
// what it holds ever is (a user text longer than the device keeps), a version or result out of
// its range, a time that is not one or lies ahead, a job kind or state this program never writes.
std::string JournalEntryProblem(const JournalEntry& entry);

// How long another program's lock on the journal is waited for; a signal the program noted
// (*stop not zero) ends the wait sooner. The lock is taken without blocking, tried again every
// little while.
struct JournalWait {
  std::chrono::milliseconds longest{2000};
  const std::atomic<int>* stop = nullptr;
};

// Appends the entries under the file's lock, each line whole, and syncs the file. False with the
// reason when the file cannot be written: another user's file, one past its bounds, a lock held
// past the wait.
bool AppendToJournal(const std::string& path, const std::vector<JournalEntry>& entries,
                     std::string& error, const JournalWait& wait = {});

// A journal taken to be written into the history: locked from Take until it is removed or the
// claim ends, so that nothing is appended between the reading and the removal.
class JournalClaim {
 public:
  JournalClaim() = default;
  ~JournalClaim();
  JournalClaim(const JournalClaim&) = delete;
  JournalClaim& operator=(const JournalClaim&) = delete;

  enum class Result {
    None,       // no journal
    Taken,      // read, and locked until removed or released
    Busy,       // another program held its lock past the wait: it stays for a later run
    Untrusted,  // another user could have written it: left as it is (Reason says why)
    Refused,    // past its bounds, or not to be read: left as it is (Reason says why)
  };
  Result Take(const std::string& path, const JournalWait& wait = {});
  // Why the last Take found the journal busy or left it.
  const std::string& Reason() const { return reason_; }
  const std::vector<JournalEntry>& Entries() const { return entries_; }
  // Once its entries are committed.
  void Remove();
  void Release();

 private:
  std::string path_;
  int fd_ = -1;
  std::vector<JournalEntry> entries_;
  std::string reason_;
};

}  // namespace veltr::history
