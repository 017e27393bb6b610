#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "history/history_records.h"
#include "history/history_store.h"

namespace veltr::history {

// A job as the writer knows it before its row exists: the handle StartJob gave.
using JobHandle = uint64_t;

// The one writer of a program's history: its own thread and connection, fed through a queue, so
// that the jobs (as many engines as run at once) hand it their records without waiting on the
// disk. It writes what is queued in one transaction per pass. While another program holds the
// file, what it cannot write goes into the journal beside it (history_journal.h), at once, and
// the writer tries again every little while; whichever writer gets the file next writes the
// journal into it. A finished job is never lost to a lock, and so never taken for interrupted.
// Any other fault turns the history off for the run with one warning; the callers go on as
// before.
class HistoryWriter {
 public:
  // Opens the file on the caller's thread, so that the warning (if any) and the interrupted jobs
  // are there at once, then starts the thread. A file another program holds longer than the
  // open's wait is opened later by the thread; the records wait in the journal meanwhile. A
  // history or journal that may not be trusted is left as it is: the records of the run go to the
  // user's own history (ownPlace, DefaultHistoryPath for the programs) instead, and Path() names
  // it; without one, history is off for the run.
  explicit HistoryWriter(const std::string& path, const HistoryOpenOptions& options = {},
                         const std::string& ownPlace = {});
  // Writes what is queued and joins the thread.
  ~HistoryWriter();
  HistoryWriter(const HistoryWriter&) = delete;
  HistoryWriter& operator=(const HistoryWriter&) = delete;

  // History is being recorded: the file opened and no write has failed since.
  bool Active() const;
  // The warning of a failed open or write, once; empty when there is none (or it was taken).
  std::string TakeWarning();
  // The jobs that the open found interrupted (their program went away), once.
  std::vector<JobRecord> TakeInterrupted();

  void RecordDevice(const DeviceRecord& device);
  JobHandle StartJob(const JobRecord& job);
  void FinishJob(JobHandle job, const JobRecord& end);
  // After an upgrade's end: whether its device came back (empty: not checked). Written as the
  // end is, through the journal while another program holds the file.
  void SetCameBack(JobHandle job, std::optional<bool> back);

  // Waits until everything handed over before is committed (or dropped, when history went off).
  void Flush();
  // The same for at most timeout; true when all was written.
  bool Flush(std::chrono::milliseconds timeout);
  // Records handed over that are not in the history yet (queued, or kept in the journal).
  bool Pending() const;
  const std::string& Path() const { return path_; }
  const std::string& JournalPath() const { return journalPath_; }
  // The thread makes one more try, keeps in the journal what it cannot write, and ends; later
  // calls are dropped. It takes no longer than a write's busy time-out. The destructor does it.
  // A warning then tells of the records left in the journal.
  void Close();

 private:
  struct DeviceOp {
    DeviceRecord device;
  };
  struct StartOp {
    JobHandle handle;
    JobRecord job;
  };
  struct FinishOp {
    JobHandle handle;
    JobRecord job;
  };
  struct CameBackOp {
    JobHandle handle;
    std::optional<bool> back;
  };
  using Op = std::variant<DeviceOp, StartOp, FinishOp, CameBackOp>;

  void Run();
  // Why the history just opened may not take this run's records: the file, or the journal beside
  // it, may not be trusted (file_trust.h). Empty when it may.
  std::string Refusal() const;
  // The records of this run go into the user's own history (ownPlace) instead, with a warning that
  // says why and where; false (history off, with its warning) when there is no such place or it may
  // not be used either.
  bool MoveToOwnPlace(const std::string& refusal);
  // Opens the file the constructor found held; false while it is held still (or history went
  // off).
  bool OpenLate();
  void Write(std::vector<Op>& batch);
  // journalIn: the journal went in with the batch, or there was none.
  bool WriteOnce(const std::vector<Op>& batch, std::map<JobHandle, int64_t>& started,
                 bool& journalIn);
  bool WriteCameBack(const CameBackOp& back);
  // Into the journal; false (history off, with the warning) when that cannot be written either.
  bool Keep(const std::vector<Op>& batch, const std::string& reason);
  void Settle(const std::vector<Op>& batch);
  // Notes the starts and the ended upgrades of a batch before it is written or kept.
  void Remember(const std::vector<Op>& batch);
  std::string Key(JobHandle handle) const;
  void Push(Op op);
  void TurnOff(const std::string& warning);
  bool AllWritten() const;  // under mutex_

  std::string path_;
  std::string journalPath_;
  HistoryOpenOptions options_;
  std::string ownPlace_;
  HistoryStore store_;  // the thread's alone once it runs
  // The file is open; while another program's lock kept the open out, the records go to the
  // journal and the thread opens the file once it can (the thread's own once it runs).
  bool opened_ = false;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<Op> queue_;
  bool writing_ = false;
  bool closing_ = false;
  bool active_ = false;
  bool kept_ = false;         // records of this run wait in the journal
  bool journalOnly_ = false;  // the history refused a write for good: the rest goes to the journal
  std::string warning_;
  std::vector<JobRecord> interrupted_;
  JobHandle nextHandle_ = 1;
  // The thread's own: every started job until its end is written (or kept), and its row once
  // its start is written.
  std::map<JobHandle, JobRecord> starts_;
  std::map<JobHandle, int64_t> rows_;
  // The thread's own: the last upgrades ended, whole, until told whether their device came back.
  std::map<JobHandle, JobRecord> upgrades_;
  std::thread thread_;
};

}  // namespace veltr::history
