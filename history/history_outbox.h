#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "history/history_records.h"
#include "history/history_store.h"

namespace veltr::history {

// The rows of a history file that the shared history does not have yet. The file keeps what was
// sent: a device's row counts its changes (each change is sent once, as a row of its own), a job
// is sent once it ended or was found interrupted (the state it was sent in is kept, so a job
// found interrupted and later ended is sent again as ended), and whether an upgraded device came
// back goes along with its job, or on its own when it was told after the job was sent. A row is
// marked only after the server committed it; a row sent twice is one row on the server.
struct OutboxDevice {
  int64_t id = 0;
  int64_t revision = 0;
  DeviceRecord device;
};

struct OutboxJob {
  std::string writer;
  JobRecord job;  // id: the row's
};

struct OutboxCameBack {
  int64_t id = 0;
  std::string writer;
  std::string startedAt;
  bool cameBack = false;
};

// Where a reading of the unsent rows goes on from: after these row ids.
struct OutboxCursor {
  int64_t device = 0;
  int64_t job = 0;
  int64_t cameBack = 0;
};

struct OutboxBatch {
  std::vector<OutboxDevice> devices;
  std::vector<OutboxJob> jobs;
  std::vector<OutboxCameBack> cameBacks;

  size_t Size() const { return devices.size() + jobs.size() + cameBacks.size(); }
  // After its last rows (from where it began when it holds none of a kind).
  OutboxCursor End(const OutboxCursor& from) const;
};

// Reads and marks through an open store (written to: the marks are writes).
class HistoryOutbox {
 public:
  explicit HistoryOutbox(HistoryStore& store) : store_(store) {}

  // This history's id among those that send to a shared history: made with the file's schema,
  // it stays with the file.
  std::optional<std::string> LaptopId();
  // How many rows are not sent yet.
  std::optional<int64_t> Unsent();
  // The next unsent rows after the cursor, at most most of them: devices first, then jobs, then
  // came-back answers. A sync reads the next batch while the server takes the one before, so
  // the cursor, not the marks, says where to go on.
  bool Next(size_t most, const OutboxCursor& after, OutboxBatch& batch);
  // Once the server committed them. The number of rows marked, none when the file refused.
  std::optional<int64_t> MarkSent(const OutboxBatch& batch);
  const std::string& Error() const { return error_; }

 private:
  bool Failed(int code);
  bool Read(size_t most, const OutboxCursor& after, OutboxBatch& batch);

  HistoryStore& store_;
  std::string error_;
};

}  // namespace veltr::history
