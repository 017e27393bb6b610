#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "history/history_journal.h"
#include "history/history_records.h"
#include "history/sqlite_db.h"

namespace veltr::history {

// The schema this build writes; files of an older schema are brought up to it when opened.
inline constexpr int kHistorySchemaVersion = 4;
// The oldest schema a store opened only to read can show (the columns added since read as
// unknown); an older file is brought up to date first, by a store that may write it.
inline constexpr int kOldestReadableSchema = 2;
// PRAGMA application_id of a history file ("Velt"): a SQLite file without it is another
// program's, and is left alone.
inline constexpr int32_t kHistoryApplicationId = 0x56656C74;

// Why a history could not be opened or written; the warning text says it for the user.
enum class HistoryProblem {
  None,
  Damaged,      // the file is corrupt, or not a database at all
  NotHistory,   // a database of another program
  Newer,        // written by a newer version of this program
  Locked,       // another program held it longer than the wait allowed
  CannotWrite,  // read-only, full, missing folder, no permission...
  Untrusted,    // another user could have written it, or put it there (file_trust.h)
};

struct HistoryOpenOptions {
  bool create = true;     // make the file (and its folder) when missing
  int lockWaitMs = 2000;  // at open: how long another program's lock is waited for
  // Afterwards, for each write: a writer that is refused keeps its records in the journal
  // (history_journal.h) and tries again, so no write waits long.
  int busyTimeoutMs = 250;
  // How long another program's lock on the journal is waited for, at the open and at each
  // append; past it the journal stays for a later run. A signal the program noted (*stop not
  // zero) ends the wait.
  int journalLockWaitMs = 2000;
  const std::atomic<int>* stop = nullptr;
  // Only to read it: nothing is written (no schema step, no interrupted jobs marked), so that a
  // history on a read-only medium, or held by a stuck writer, can still be shown. The file must
  // have the current schema.
  bool readOnly = false;
};

// One connection to a history file. Not shared between threads: the writer has its own, and a
// reader (veltr history) opens another. Nothing here throws: each call says whether it worked,
// and Problem()/Warning() tell the last failure.
class HistoryStore {
 public:
  HistoryStore() = default;
  HistoryStore(HistoryStore&&) noexcept = default;
  HistoryStore& operator=(HistoryStore&&) noexcept = default;

  // Opens the file, checks that it is a sound history of this program, brings its schema up to
  // date and marks the jobs of writers that are gone as interrupted. A file that fails any check
  // is kept as it is: nothing is written to it.
  bool Open(const std::string& path, const HistoryOpenOptions& options = {});
  void Close();
  bool IsOpen() const { return db_.IsOpen(); }
  const std::string& Path() const { return path_; }

  HistoryProblem Problem() const { return problem_; }
  // What went wrong, naming the file (for a reader of the history); empty when nothing did.
  const std::string& Reason() const { return reason_; }
  // The same for a program that records: the reason and that history is off for the run.
  const std::string& Warning() const { return warning_; }
  // The open went on without the journal of earlier runs: why (another user could have written
  // it: JournalRefused, and a writer records elsewhere; past its bounds or unreadable; another
  // program held its lock: left for a later run). Empty when it was written in, or there was none.
  const std::string& JournalProblem() const { return journalProblem_; }
  bool JournalRefused() const { return journalRefused_; }

  // Writes outside an explicit transaction commit each on its own; the writer groups them.
  bool Begin();
  bool Commit();
  void Rollback();
  // The last write failed because another connection held the file: worth a retry.
  bool LastFailureWasBusy() const { return lastBusy_; }

  // Adds the device or updates what is known of it (by type and serial number). With onlyNewer
  // a record older than what the history knows of the device changes nothing of it.
  bool RecordDevice(const DeviceRecord& device, bool onlyNewer = false);
  // Writes the job's start fields with state "running"; its id, or none on failure. writer names
  // the job's program (and the job there); empty: this process.
  std::optional<int64_t> StartJob(const JobRecord& job, const std::string& writer = {});
  // Writes the end fields and state "ended"; the device's versions follow the versions after
  // (with onlyNewer, unless the device was seen after the job's end). A job started without its
  // device (a connection) is given the one job names, when recorded.
  bool FinishJob(int64_t id, const JobRecord& job, bool onlyNewer = false);
  // The row of the job its writer started at that time, if there is one; false when the
  // history could not be read.
  // Whether the device of an upgrade came back after it (empty: not checked).
  bool SetCameBack(int64_t id, std::optional<bool> back);
  bool FindJob(const std::string& writer, const std::string& startedAt, std::optional<int64_t>& id);
  // Writes what a journal kept, inside the caller's transaction; each entry may have been
  // written before, which changes nothing. It only fills in what the history lacks: a job the
  // history has as ended keeps its end (a word on whether its device came back aside, when the
  // result is the same).
  bool WriteJournal(const std::vector<JournalEntry>& entries);
  // This process as the writer of its jobs.
  const std::string& WriterTag() const { return writerTag_; }

  std::vector<DeviceSummary> Devices(const HistoryFilter& filter = {});
  std::vector<JobRecord> Jobs(const HistoryFilter& filter = {});
  // The interrupted jobs not reported yet, which are marked reported: each is returned once.
  std::vector<JobRecord> TakeInterrupted();

  int SchemaVersion();

  // For the outbox of the shared history (history_outbox.h), which reads and marks columns of
  // its own: the connection, and the query that reads jobs as JobRow does (more columns after
  // those, such as ", j.writer").
  SqliteDb& Database() { return db_; }
  std::string JobSelect(const std::string& moreColumns = {}) const;

 private:
  bool Fail(HistoryProblem problem, const std::string& reason);
  bool FailOnCode(int code, const std::string& what);
  bool OpenFile(const HistoryOpenOptions& options);
  bool SetUpWriting(const JournalWait& wait);
  bool CheckTrust();
  bool CheckExisting();
  bool WriteEarlierJournal(JournalClaim& journal, const JournalWait& wait);
  bool FillInJob(int64_t id, const JobRecord& job);
  bool CheckTables(int version);
  bool Migrate();
  bool MarkInterrupted();
  bool Write(int code);

  SqliteDb db_;
  std::string path_;
  std::string writerTag_;                // taken at open: a child process opens a store of its own
  int version_ = kHistorySchemaVersion;  // the file's schema, as its rows are read
  HistoryProblem problem_ = HistoryProblem::None;
  std::string reason_;
  std::string warning_;
  std::string journalProblem_;
  bool journalRefused_ = false;
  bool lastBusy_ = false;
};

// A row of JobSelect(), its columns first; a row of kDeviceSelect (its id first).
JobRecord JobRow(const SqliteStatement& row);
DeviceRecord DeviceRow(const SqliteStatement& row);
extern const char* const kDeviceSelect;

// The statements that bring a history file from schema version - 1 to version (1 makes the
// first schema in an empty file); empty for a version that does not exist.
std::string HistorySchemaStep(int version);

// This process as a job's writer: boot, process id and start time, so that a later program can
// tell whether the writer of a "running" job is still there (a recycled process id is not).
std::string ThisProcessTag();
bool ProcessTagAlive(const std::string& tag);

}  // namespace veltr::history
