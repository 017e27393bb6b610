#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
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
// disk. It writes what is queued in one transaction per pass, waits for another program's lock
// and retries. Any fault turns the history off for the run with one warning; the callers go on
// as before, their records dropped.
class HistoryWriter {
 public:
  // Opens the file on the caller's thread, so that the warning (if any) and the interrupted jobs
  // are there at once, then starts the thread.
  explicit HistoryWriter(const std::string& path, const HistoryOpenOptions& options = {});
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

  // Waits until everything handed over before is committed (or dropped, when history went off).
  void Flush();
  // Flush, then the thread ends; later calls are dropped. The destructor does it.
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
  using Op = std::variant<DeviceOp, StartOp, FinishOp>;

  void Run();
  void Write(std::vector<Op>& batch);
  bool WriteOnce(std::vector<Op>& batch, std::map<JobHandle, int64_t>& started);
  void Push(Op op);
  void TurnOff(const std::string& warning);

  HistoryStore store_;  // the thread's alone once it runs
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<Op> queue_;
  bool writing_ = false;
  bool closing_ = false;
  bool active_ = false;
  std::string warning_;
  std::vector<JobRecord> interrupted_;
  JobHandle nextHandle_ = 1;
  std::map<JobHandle, int64_t> rows_;  // started jobs, until their end is written
  std::thread thread_;
};

}  // namespace veltr::history
