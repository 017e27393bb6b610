#include "history/history_writer.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "history/history_journal.h"
#include "history/history_path.h"

namespace veltr::history {
namespace {

// While records of this run wait in the journal, the writer tries the history again this often
// (each try waits at most the busy time-out for the lock).
constexpr auto kRetryInterval = std::chrono::milliseconds(250);
// A pass waits this long for a journal another program holds, then leaves it for the next pass.
constexpr auto kJournalClaimWait = std::chrono::milliseconds(100);
// Ended upgrades kept for a later word on whether their device came back: one each for more
// engines than a run has.
constexpr size_t kUpgradesKept = 256;

// The job's start with its end: the whole job, as the journal keeps it.
JobRecord Ended(JobRecord job, const JobRecord& end) {
  job.state = kJobEnded;
  job.endedAt = end.endedAt;
  job.logicAfter = end.logicAfter;
  job.processorAfter = end.processorAfter;
  job.uploaderAfter = end.uploaderAfter;
  job.resultCode = end.resultCode;
  job.message = end.message;
  job.failingStep = end.failingStep;
  job.failingDetail = end.failingDetail;
  if (!end.traceFile.empty()) {
    job.traceFile = end.traceFile;
  }
  if (end.cameBack) {
    job.cameBack = end.cameBack;
  }
  // A connection learns its device only at its end.
  if (!end.deviceType.empty() || !end.serialNumber.empty()) {
    job.deviceType = end.deviceType;
    job.serialNumber = end.serialNumber;
  }
  return job;
}

}  // namespace

HistoryWriter::HistoryWriter(const std::string& path, const HistoryOpenOptions& options,
                             const std::string& ownPlace)
    : path_(path), journalPath_(HistoryJournalPath(path)), options_(options), ownPlace_(ownPlace) {
  opened_ = store_.Open(path, options);
  bool off = false;
  if (const std::string refusal = Refusal(); !refusal.empty()) {
    off = !MoveToOwnPlace(refusal);
  }
  if (opened_) {
    interrupted_ = store_.TakeInterrupted();
  }
  // Another program's lock only delays the history; any other fault turns it off.
  active_ = !off && (opened_ || store_.Problem() == HistoryProblem::Locked);
  if (warning_.empty() && (opened_ || !active_)) {
    warning_ = opened_ && store_.Warning().empty() ? store_.JournalProblem() : store_.Warning();
  }
  thread_ = std::thread([this] { Run(); });
}

std::string HistoryWriter::Refusal() const {
  if (!opened_ && store_.Problem() == HistoryProblem::Untrusted) {
    return store_.Reason();
  }
  if (opened_ && store_.JournalRefused()) {
    return store_.JournalProblem() + "; it is left as it is";
  }
  return {};
}

bool HistoryWriter::MoveToOwnPlace(const std::string& refusal) {
  store_.Close();
  opened_ = false;
  const std::string own = ownPlace_;
  std::error_code ec;
  if (own.empty() || own == path_ || std::filesystem::equivalent(own, path_, ec)) {
    warning_ = refusal + "; history is off for this run";
    return false;
  }
  path_ = own;
  journalPath_ = HistoryJournalPath(own);
  opened_ = store_.Open(own, options_);
  const std::string again = Refusal();
  if (!again.empty() || (!opened_ && store_.Problem() != HistoryProblem::Locked)) {
    store_.Close();
    opened_ = false;
    warning_ = refusal + "; " + (again.empty() ? store_.Reason() : again) +
               "; history is off for this run";
    return false;
  }
  warning_ = refusal + "; the records of this run are kept in " + own;
  return true;
}

bool HistoryWriter::OpenLate() {
  HistoryOpenOptions options = options_;
  options.lockWaitMs = options.busyTimeoutMs;
  opened_ = store_.Open(path_, options);
  if (opened_) {
    auto interrupted = store_.TakeInterrupted();
    std::lock_guard lock(mutex_);
    interrupted_.insert(interrupted_.end(), interrupted.begin(), interrupted.end());
    return true;
  }
  if (store_.Problem() != HistoryProblem::Locked) {
    TurnOff(store_.Warning());
  }
  return false;
}

HistoryWriter::~HistoryWriter() {
  Close();
}

bool HistoryWriter::Active() const {
  std::lock_guard lock(mutex_);
  return active_;
}

std::string HistoryWriter::TakeWarning() {
  std::lock_guard lock(mutex_);
  return std::exchange(warning_, std::string());
}

std::vector<JobRecord> HistoryWriter::TakeInterrupted() {
  std::lock_guard lock(mutex_);
  return std::exchange(interrupted_, {});
}

void HistoryWriter::Push(Op op) {
  {
    std::lock_guard lock(mutex_);
    if (!active_ || closing_) {
      return;
    }
    queue_.push_back(std::move(op));
  }
  wake_.notify_one();
}

void HistoryWriter::RecordDevice(const DeviceRecord& device) {
  DeviceRecord seen = device;
  if (seen.lastSeen.empty()) {
    seen.lastSeen = HistoryTimeNow();  // when it was seen, not when it could be written
  }
  Push(DeviceOp{std::move(seen)});
}

JobHandle HistoryWriter::StartJob(const JobRecord& job) {
  JobHandle handle = 0;
  {
    std::lock_guard lock(mutex_);
    handle = nextHandle_++;
  }
  JobRecord start = job;
  start.state = kJobRunning;
  if (start.startedAt.empty()) {
    start.startedAt = HistoryTimeNow();
  }
  Push(StartOp{handle, std::move(start)});
  return handle;
}

void HistoryWriter::FinishJob(JobHandle job, const JobRecord& end) {
  JobRecord finish = end;
  if (finish.endedAt.empty()) {
    finish.endedAt = HistoryTimeNow();
  }
  Push(FinishOp{job, std::move(finish)});
}

void HistoryWriter::SetCameBack(JobHandle job, std::optional<bool> back) {
  Push(CameBackOp{job, back});
}

bool HistoryWriter::AllWritten() const {
  return !active_ || (queue_.empty() && !writing_ && (!kept_ || journalOnly_));
}

bool HistoryWriter::Pending() const {
  std::lock_guard lock(mutex_);
  return !AllWritten();
}

void HistoryWriter::Flush() {
  std::unique_lock lock(mutex_);
  drained_.wait(lock, [this] { return AllWritten(); });
}

bool HistoryWriter::Flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return drained_.wait_for(lock, timeout, [this] { return AllWritten(); });
}

void HistoryWriter::Close() {
  {
    std::lock_guard lock(mutex_);
    if (closing_ && !thread_.joinable()) {
      return;
    }
    closing_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) {
    thread_.join();
  }
  store_.Close();
  std::lock_guard lock(mutex_);
  if (active_ && kept_ && !journalOnly_) {
    warning_ = "the device history " + path_ +
               " is locked by another program; the records of this run are kept in " +
               journalPath_ + " and go into the history with the next run that finds it free";
  }
}

void HistoryWriter::Run() {
  std::unique_lock lock(mutex_);
  const auto ready = [this] { return closing_ || !queue_.empty(); };
  for (;;) {
    if (active_ && kept_ && !journalOnly_) {
      wake_.wait_for(lock, kRetryInterval, ready);  // and then try the history again
    } else {
      wake_.wait(lock, ready);
    }
    const bool last = closing_;
    if (!active_) {
      queue_.clear();
      drained_.notify_all();
      if (last) {
        break;
      }
      continue;
    }
    if (queue_.empty() && (!kept_ || journalOnly_)) {
      if (last) {
        break;
      }
      continue;
    }
    std::vector<Op> batch(std::make_move_iterator(queue_.begin()),
                          std::make_move_iterator(queue_.end()));
    queue_.clear();
    writing_ = true;
    lock.unlock();
    Write(batch);
    lock.lock();
    writing_ = false;
    drained_.notify_all();
    if (last) {
      break;  // what the last try could not write is in the journal
    }
  }
  drained_.notify_all();
}

void HistoryWriter::TurnOff(const std::string& warning) {
  std::lock_guard lock(mutex_);
  if (!active_) {
    return;
  }
  active_ = false;
  warning_ = warning;
  queue_.clear();
}

std::string HistoryWriter::Key(JobHandle handle) const {
  return store_.WriterTag() + " " + std::to_string(handle);
}

void HistoryWriter::Remember(const std::vector<Op>& batch) {
  for (const Op& op : batch) {
    if (const auto* start = std::get_if<StartOp>(&op)) {
      starts_[start->handle] = start->job;
    } else if (const auto* finish = std::get_if<FinishOp>(&op)) {
      const auto found = starts_.find(finish->handle);
      if (found != starts_.end() && found->second.kind == "upgrade") {
        upgrades_[finish->handle] = Ended(found->second, finish->job);
        if (upgrades_.size() > kUpgradesKept) {
          upgrades_.erase(upgrades_.begin());
        }
      }
    } else if (const auto* back = std::get_if<CameBackOp>(&op)) {
      if (const auto found = upgrades_.find(back->handle); found != upgrades_.end()) {
        found->second.cameBack = back->back;
      }
    }
  }
}

void HistoryWriter::Write(std::vector<Op>& batch) {
  Remember(batch);
  bool journalOnly = false;
  {
    std::lock_guard lock(mutex_);
    journalOnly = journalOnly_;
  }
  if (journalOnly) {
    Keep(batch, store_.Reason());
    return;
  }
  if (!opened_ && !OpenLate()) {
    if (Active()) {
      Keep(batch, store_.Reason());  // held still
    }
    return;
  }
  std::map<JobHandle, int64_t> started;
  bool journalIn = false;
  if (WriteOnce(batch, started, journalIn)) {
    for (const auto& [handle, row] : started) {
      rows_[handle] = row;
    }
    Settle(batch);
    std::lock_guard lock(mutex_);
    if (journalIn) {
      kept_ = false;  // the journal went in with this batch
    }
    return;
  }
  store_.Rollback();
  const bool busy = store_.LastFailureWasBusy();
  const std::string reason = store_.Reason();
  if (!Keep(batch, reason) || busy) {
    return;  // a lock passes: the thread tries again
  }
  // Any other refusal lasts: the rest of the run goes to the journal alone.
  std::lock_guard lock(mutex_);
  journalOnly_ = true;
  kept_ = true;
  warning_ = reason + "; the records of this run are kept in " + journalPath_ +
             " and go into the history with a later run";
}

void HistoryWriter::Settle(const std::vector<Op>& batch) {
  for (const Op& op : batch) {
    if (const auto* finish = std::get_if<FinishOp>(&op)) {
      rows_.erase(finish->handle);
      starts_.erase(finish->handle);
    } else if (const auto* back = std::get_if<CameBackOp>(&op)) {
      upgrades_.erase(back->handle);
    }
  }
}

bool HistoryWriter::Keep(const std::vector<Op>& batch, const std::string& reason) {
  std::vector<JournalEntry> entries;
  for (const Op& op : batch) {
    if (const auto* device = std::get_if<DeviceOp>(&op)) {
      entries.emplace_back(device->device);
    } else if (const auto* start = std::get_if<StartOp>(&op)) {
      entries.emplace_back(JournalJob{Key(start->handle), start->job});
    } else if (const auto* finish = std::get_if<FinishOp>(&op)) {
      const auto found = starts_.find(finish->handle);
      if (found != starts_.end()) {
        entries.emplace_back(JournalJob{Key(finish->handle), Ended(found->second, finish->job)});
      }
    } else if (const auto* back = std::get_if<CameBackOp>(&op)) {
      // The whole job again: written over its row, it sets the one column the end left empty.
      if (const auto found = upgrades_.find(back->handle); found != upgrades_.end()) {
        entries.emplace_back(JournalJob{Key(back->handle), found->second});
      }
    }
  }
  if (entries.empty()) {
    return true;
  }
  std::string error;
  const JournalWait wait{std::chrono::milliseconds(options_.journalLockWaitMs), options_.stop};
  if (!AppendToJournal(journalPath_, entries, error, wait)) {
    TurnOff(reason + "; " + error + "; history is off for the rest of this run");
    return false;
  }
  Settle(batch);
  std::lock_guard lock(mutex_);
  kept_ = true;
  return true;
}

bool HistoryWriter::WriteOnce(const std::vector<Op>& batch, std::map<JobHandle, int64_t>& started,
                              bool& journalIn) {
  if (!store_.Begin()) {
    return false;
  }
  // What waits in the journal (this run's or an earlier one's) goes in first, in this
  // transaction. One held by another program stays for a later pass; the writer waits for it only
  // briefly, since its own appends are as brief.
  JournalClaim journal;
  const JournalWait brief{kJournalClaimWait, options_.stop};
  const JournalClaim::Result taken = journal.Take(journalPath_, brief);
  if (taken == JournalClaim::Result::Taken && !store_.WriteJournal(journal.Entries())) {
    return false;
  }
  journalIn = taken == JournalClaim::Result::Taken || taken == JournalClaim::Result::None;
  for (const Op& op : batch) {
    if (const auto* device = std::get_if<DeviceOp>(&op)) {
      if (!store_.RecordDevice(device->device)) {
        return false;
      }
    } else if (const auto* start = std::get_if<StartOp>(&op)) {
      const auto row = store_.StartJob(start->job, Key(start->handle));
      if (!row) {
        return false;
      }
      started[start->handle] = *row;
    } else if (const auto* finish = std::get_if<FinishOp>(&op)) {
      std::optional<int64_t> id;
      if (auto row = started.find(finish->handle); row != started.end()) {
        id = row->second;
      } else if (auto earlier = rows_.find(finish->handle); earlier != rows_.end()) {
        id = earlier->second;
      } else if (auto kept = starts_.find(finish->handle); kept != starts_.end()) {
        // Its start went into the journal: written just now, or by another program.
        if (!store_.FindJob(Key(finish->handle), kept->second.startedAt, id)) {
          return false;
        }
        if (!id && !(id = store_.StartJob(kept->second, Key(finish->handle)))) {
          return false;
        }
      } else {
        continue;  // its start was never recorded
      }
      if (!store_.FinishJob(*id, finish->job)) {
        return false;
      }
    } else if (const auto* back = std::get_if<CameBackOp>(&op)) {
      if (!WriteCameBack(*back)) {
        return false;
      }
    }
  }
  if (!store_.Commit()) {
    return false;
  }
  journal.Remove();
  return true;
}

// The row is found by its writer and start, wherever it was written: by this writer just now or
// earlier, or from the journal by another program. An upgrade never recorded is passed over.
bool HistoryWriter::WriteCameBack(const CameBackOp& back) {
  const auto found = upgrades_.find(back.handle);
  if (found == upgrades_.end()) {
    return true;
  }
  std::optional<int64_t> id;
  if (!store_.FindJob(Key(back.handle), found->second.startedAt, id)) {
    return false;
  }
  return !id || store_.SetCameBack(*id, back.back);
}

}  // namespace veltr::history
