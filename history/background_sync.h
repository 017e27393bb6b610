#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "history/shared_history.h"

namespace veltr::history {

// A sync of the shared history on a thread of its own, for the end of a run: it gives up at its
// deadline (every wait on the server is bounded by it) or when cancelled, so that waiting for it
// is bounded too; what it did not send stays in the history for the next sync. The destructor
// cancels it and waits for the thread.
class BackgroundSync {
 public:
  BackgroundSync(std::string historyPath, SharedServer server,
                 std::chrono::steady_clock::duration limit);
  ~BackgroundSync();
  BackgroundSync(const BackgroundSync&) = delete;
  BackgroundSync& operator=(const BackgroundSync&) = delete;

  // Waits for the end for at most timeout; true once it ended.
  bool Wait(std::chrono::milliseconds timeout);
  // Ends it at its next look at the network (a twentieth of a second at most), and waits.
  void Cancel();
  // Once it ended.
  const SyncReport& Report() const { return report_; }

 private:
  std::atomic<bool> cancel_{false};
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  SyncReport report_;
  std::thread thread_;
};

}  // namespace veltr::history
