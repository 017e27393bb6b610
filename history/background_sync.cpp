/*
 * Runs SyncSharedHistory on a thread that the constructor starts, with a deadline of now plus
 * limit and with cancel_ as its cancel flag. The thread stores its report and sets done_ under
 * mutex_, then wakes Wait. Cancel raises the flag and joins the thread, and the destructor calls
 * Cancel, so the thread never outlives the object.
 */
#include "history/background_sync.h"

#include <utility>

namespace veltr::history {

BackgroundSync::BackgroundSync(std::string historyPath, SharedServer server,
                               std::chrono::steady_clock::duration limit) {
  SyncOptions options;
  options.deadline.until = std::chrono::steady_clock::now() + limit;
  options.deadline.cancel = &cancel_;
  thread_ = std::thread([this, path = std::move(historyPath), server = std::move(server),
                         options = std::move(options)] {
    SyncReport report = SyncSharedHistory(path, server, options);
    std::lock_guard lock(mutex_);
    report_ = std::move(report);
    done_ = true;
    ended_.notify_all();
  });
}

BackgroundSync::~BackgroundSync() {
  Cancel();
}

bool BackgroundSync::Wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!ended_.wait_for(lock, timeout, [this] { return done_; })) {
    return false;
  }
  lock.unlock();
  if (thread_.joinable()) {
    thread_.join();
  }
  return true;
}

void BackgroundSync::Cancel() {
  cancel_ = true;
  if (thread_.joinable()) {
    thread_.join();
  }
}

}  // namespace veltr::history
