#include "history/history_writer.h"

#include <chrono>
#include <utility>

#include "history/history_path.h"

namespace veltr::history {
namespace {

// Another program's write lock: each attempt waits the connection's busy time-out, and a batch
// is tried this many times before history goes off for the run.
constexpr int kAttempts = 6;

}  // namespace

HistoryWriter::HistoryWriter(const std::string& path, const HistoryOpenOptions& options) {
  active_ = store_.Open(path, options);
  if (active_) {
    interrupted_ = store_.TakeInterrupted();
  }
  warning_ = store_.Warning();
  thread_ = std::thread([this] { Run(); });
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
  Push(DeviceOp{device});
}

JobHandle HistoryWriter::StartJob(const JobRecord& job) {
  JobHandle handle = 0;
  {
    std::lock_guard lock(mutex_);
    handle = nextHandle_++;
  }
  JobRecord start = job;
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

void HistoryWriter::Flush() {
  std::unique_lock lock(mutex_);
  drained_.wait(lock, [this] { return queue_.empty() && !writing_; });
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
}

void HistoryWriter::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return closing_ || !queue_.empty(); });
    if (queue_.empty()) {
      break;  // closing, and all is written
    }
    std::vector<Op> batch(std::make_move_iterator(queue_.begin()),
                          std::make_move_iterator(queue_.end()));
    queue_.clear();
    writing_ = true;
    const bool active = active_;
    lock.unlock();
    if (active) {
      Write(batch);
    }
    lock.lock();
    writing_ = false;
    drained_.notify_all();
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

void HistoryWriter::Write(std::vector<Op>& batch) {
  for (int attempt = 1;; ++attempt) {
    std::map<JobHandle, int64_t> started;
    if (WriteOnce(batch, started)) {
      for (const auto& [handle, row] : started) {
        rows_[handle] = row;
      }
      for (const Op& op : batch) {
        if (const auto* finish = std::get_if<FinishOp>(&op)) {
          rows_.erase(finish->handle);
        }
      }
      return;
    }
    store_.Rollback();
    if (!store_.LastFailureWasBusy() || attempt == kAttempts) {
      TurnOff(store_.Warning());
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20 * attempt));
  }
}

bool HistoryWriter::WriteOnce(std::vector<Op>& batch, std::map<JobHandle, int64_t>& started) {
  if (!store_.Begin()) {
    return false;
  }
  for (const Op& op : batch) {
    if (const auto* device = std::get_if<DeviceOp>(&op)) {
      if (!store_.RecordDevice(device->device)) {
        return false;
      }
    } else if (const auto* start = std::get_if<StartOp>(&op)) {
      const auto row = store_.StartJob(start->job);
      if (!row) {
        return false;
      }
      started[start->handle] = *row;
    } else if (const auto* finish = std::get_if<FinishOp>(&op)) {
      auto row = started.find(finish->handle);
      int64_t id = 0;
      if (row != started.end()) {
        id = row->second;
      } else if (auto earlier = rows_.find(finish->handle); earlier != rows_.end()) {
        id = earlier->second;
      } else {
        continue;  // its start was never recorded
      }
      if (!store_.FinishJob(id, finish->job)) {
        return false;
      }
    }
  }
  return store_.Commit();
}

}  // namespace veltr::history
