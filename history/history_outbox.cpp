/*
 * Reads the unsent rows of an open history in batches and marks them sent once the server has
 * them. Next runs Read inside one read transaction, and Read fills the batch with devices first,
 * then jobs, then came-back answers. Each query starts after its own cursor id and takes only the
 * room the earlier kinds left. MarkSent writes all its marks in one write transaction, and any
 * failed step rolls the whole batch back. Failures leave their text in error_, from Failed or from
 * the store's reason.
 */
#include "history/history_outbox.h"

#include <sqlite3.h>

#include <algorithm>

#include "history/job_columns.h"

namespace veltr::history {
namespace {

// What is unsent, as the partial indexes of the file's schema have it.
constexpr const char* kUnsentDevice = "revision <> shared_revision";
// A running job is never sent. A job sent as interrupted keeps shared_state 'interrupted', so once
// it has ended the two states differ and it is unsent again.
constexpr const char* kUnsentJob = "j.shared_state <> j.state AND j.state <> 'running'";
// An answer goes on its own only after its job was sent in its current state; until then it
// travels with the job row.
constexpr const char* kUnsentCameBack =
    "came_back IS NOT NULL AND shared_came_back = 0 AND shared_state = state";

// Rows left for the next kind, for example most 100 with 80 devices gives 20 for jobs. It is 0
// once the batch is full, and LIMIT 0 then reads nothing.
size_t Room(size_t most, const OutboxBatch& batch) {
  return most > batch.Size() ? most - batch.Size() : 0;
}

}  // namespace

// Each query orders by id, so the back of each vector holds the highest id read for that kind.
OutboxCursor OutboxBatch::End(const OutboxCursor& from) const {
  OutboxCursor end = from;
  if (!devices.empty()) {
    end.device = devices.back().id;
  }
  if (!jobs.empty()) {
    end.job = jobs.back().job.id;
  }
  if (!cameBacks.empty()) {
    end.cameBack = cameBacks.back().id;
  }
  return end;
}

// Returns false so that callers can write return Failed(code).
bool HistoryOutbox::Failed(int code) {
  error_ =
      "cannot read the device history " + store_.Path() + ": " + store_.Database().ErrorText(code);
  return false;
}

std::optional<std::string> HistoryOutbox::LaptopId() {
  std::string id;
  const int code = store_.Database().QueryText("SELECT id FROM laptop LIMIT 1", id);
  if (code != SQLITE_OK || id.empty()) {
    // A file without an id is treated as damaged.
    Failed(code == SQLITE_OK ? SQLITE_CORRUPT : code);
    return std::nullopt;
  }
  return id;
}

std::optional<int64_t> HistoryOutbox::Unsent() {
  int64_t count = 0;
  const int code = store_.Database().QueryInt(
      std::string("SELECT (SELECT count(*) FROM devices WHERE ") + kUnsentDevice +
          ") + (SELECT count(*) FROM jobs j WHERE " + kUnsentJob +
          ") + (SELECT count(*) FROM jobs WHERE " + kUnsentCameBack + ")",
      count);
  if (code != SQLITE_OK) {
    Failed(code);
    return std::nullopt;
  }
  return count;
}

bool HistoryOutbox::Next(size_t most, const OutboxCursor& after, OutboxBatch& batch) {
  batch = {};
  SqliteDb& db = store_.Database();
  // One snapshot: a device's revision is the one of the record read with it.
  if (const int code = db.Exec("BEGIN"); code != SQLITE_OK) {
    return Failed(code);
  }
  const bool read = Read(most, after, batch);
  // Ends the read snapshot even when Read failed; nothing was written, so its result is not
  // needed.
  db.Exec("COMMIT");
  return read;
}

bool HistoryOutbox::Read(size_t most, const OutboxCursor& after, OutboxBatch& batch) {
  SqliteDb& db = store_.Database();
  {
    SqliteStatement devices(db, std::string(kDeviceSelect) + " WHERE " + kUnsentDevice +
                                    " AND id > ?2 ORDER BY id LIMIT ?1");
    // kDeviceSelect has no revision column, so it is read here within the same snapshot. A row
    // gone meanwhile gives 0, and MarkSent's shared_revision < 0 then marks nothing.
    SqliteStatement revisions(db, "SELECT revision FROM devices WHERE id = ?1");
    devices.Bind(1, static_cast<int64_t>(most));
    devices.Bind(2, after.device);
    int code = SQLITE_ROW;
    while ((code = devices.Step()) == SQLITE_ROW) {
      OutboxDevice& row = batch.devices.emplace_back();
      row.id = devices.Int(0);
      row.device = DeviceRow(devices);
      revisions.Reset();
      revisions.Bind(1, row.id);
      row.revision = revisions.Step() == SQLITE_ROW ? revisions.Int(0) : 0;
    }
    if (code != SQLITE_DONE) {
      return Failed(code);
    }
  }
  {
    SqliteStatement jobs(db, store_.JobSelect(", j.writer") + " WHERE " + kUnsentJob +
                                 " AND j.id > ?2 ORDER BY j.id LIMIT ?1");
    jobs.Bind(1, static_cast<int64_t>(Room(most, batch)));
    jobs.Bind(2, after.job);
    // JobSelect lists one column per readable kJobColumns entry before the appended j.writer, so
    // that count is writer's zero-based index.
    const int writer = static_cast<int>(std::count_if(kJobColumns.begin(), kJobColumns.end(),
                                                      [](const JobColumn& c) { return c.read; }));
    int code = SQLITE_ROW;
    while ((code = jobs.Step()) == SQLITE_ROW) {
      batch.jobs.push_back({jobs.Text(writer), JobRow(jobs)});
    }
    if (code != SQLITE_DONE) {
      return Failed(code);
    }
  }
  SqliteStatement backs(db,
                        std::string("SELECT id, writer, started_at, came_back FROM jobs WHERE ") +
                            kUnsentCameBack + " AND id > ?2 ORDER BY id LIMIT ?1");
  backs.Bind(1, static_cast<int64_t>(Room(most, batch)));
  backs.Bind(2, after.cameBack);
  int code = SQLITE_ROW;
  while ((code = backs.Step()) == SQLITE_ROW) {
    batch.cameBacks.push_back({backs.Int(0), backs.Text(1), backs.Text(2), backs.Int(3) != 0});
  }
  return code == SQLITE_DONE || Failed(code);
}

std::optional<int64_t> HistoryOutbox::MarkSent(const OutboxBatch& batch) {
  SqliteDb& db = store_.Database();
  if (!store_.Begin()) {
    error_ = store_.Reason();
    return std::nullopt;
  }
  int64_t marked = 0;
  // sqlite3_changes counts only rows the update touched. A device whose shared_revision already
  // reached the revision counts 0, so marked holds only new marks.
  const auto step = [&](SqliteStatement& statement) {
    const int code = statement.Step();
    marked += sqlite3_changes(db.Handle());
    return code == SQLITE_DONE;
  };
  bool fine = true;
  {
    SqliteStatement device(db,
                           "UPDATE devices SET shared_revision = ?2 WHERE id = ?1"
                           " AND shared_revision < ?2");
    for (const OutboxDevice& row : batch.devices) {
      device.Reset();
      device.Bind(1, row.id);
      device.Bind(2, row.revision);
      // Once a step fails, the short-circuit keeps every later statement from running.
      fine = fine && step(device);
    }
    // The came-back answer went with the job when it had one.
    SqliteStatement job(db,
                        "UPDATE jobs SET shared_state = ?2,"
                        " shared_came_back = (came_back IS NOT NULL AND ?3) WHERE id = ?1");
    for (const OutboxJob& row : batch.jobs) {
      job.Reset();
      job.Bind(1, row.job.id);
      job.Bind(2, row.job.state);
      // The answer counts as sent only when the row has one and the batch carried it. If came_back
      // was set after the read, this gives 0, so it is sent later on its own.
      job.Bind(3, int64_t{row.job.cameBack.has_value() ? 1 : 0});
      fine = fine && step(job);
    }
    SqliteStatement back(db, "UPDATE jobs SET shared_came_back = 1 WHERE id = ?1");
    for (const OutboxCameBack& row : batch.cameBacks) {
      back.Reset();
      back.Bind(1, row.id);
      fine = fine && step(back);
    }
  }
  // Any failure rolls back every mark of the batch, so its rows stay unsent.
  if (!fine || !store_.Commit()) {
    store_.Rollback();
    error_ = store_.Reason().empty() ? "cannot write the device history " + store_.Path()
                                     : store_.Reason();
    return std::nullopt;
  }
  return marked;
}

}  // namespace veltr::history
