#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "history/history_records.h"
#include "history/pg_db.h"
#include "history/shared_server.h"

namespace veltr::history {

// The shared device history: what every laptop's history sends to one PostgreSQL database, and
// the stock as all of them saw it. The local history stays the source of truth: a sync sends
// what the server does not have yet (history_outbox.h), a batch at a time, each committed on the
// server before it is marked sent in the file.

// A laptop whose clock was off by more than this when it sent a row is shown as such, and the
// row's time is corrected by the offset seen when it was sent.
inline constexpr int kClockToleranceSeconds = 300;

struct SyncOptions {
  PgDeadline deadline;
  size_t batchRows = 5000;
  // After each batch the server committed: the rows sent so far and how many there were at the
  // start.
  std::function<void(int64_t sent, int64_t total)> progress;
  // The laptop's clock now, as HistoryTimeNow gives it (the default); sent beside each batch.
  std::function<std::string()> laptopClock;
};

struct SyncReport {
  bool done = false;  // every row of the history is on the server
  int64_t sent = 0;   // rows this sync sent
  // Rows the server does not have after it; none when the history could not be read.
  std::optional<int64_t> unsent;
  std::string error;  // why not every row was sent
};

// Sends the history file's unsent rows; a file that does not exist has none. The server is
// asked only when there is something to send.
SyncReport SyncSharedHistory(const std::string& historyPath, const SharedServer& server,
                             const SyncOptions& options);

// The line for rows left behind: "12 records not yet in the shared history: could not connect to
// server "stock": ...".
std::string UnsentText(const SyncReport& report);

// Who sent a row, and how far their clock was off then (seconds ahead; negative: behind), when
// it was off by more than the tolerance.
struct SharedOrigin {
  std::string laptop;
  std::string technician;
  std::string osUser;
  std::optional<int64_t> clockOffset;

  bool operator==(const SharedOrigin&) const = default;
};

// Times are the events' own, as the laptops' clocks had them, corrected where a clock was off.
struct SharedJob {
  JobRecord job;
  SharedOrigin origin;
};

// A device of the stock: its record from the latest event any laptop saw, its last job, and
// whether its last firmware upgrade failed (was interrupted, or held).
struct SharedDevice {
  DeviceRecord device;
  SharedOrigin origin;
  std::optional<SharedJob> lastJob;
  std::string lastUpgradeAt;
  std::optional<bool> lastUpgradeFailed;
};

struct SharedFilter {
  std::string serialNumber;    // this device only
  std::string since;           // seen since (a time as NormalizeHistoryDate gives it)
  std::string serialContains;  // a part of the serial number, dashes and case left aside
  bool failedOnly = false;     // whose last upgrade failed
  int64_t limit = 0;           // 0: all
};

class SharedHistoryReader {
 public:
  bool Open(const SharedServer& server, const PgDeadline& deadline);
  std::optional<std::vector<SharedDevice>> Devices(const SharedFilter& filter);
  // The jobs of the device with that serial number (since a time), in the order they happened.
  std::optional<std::vector<SharedJob>> Jobs(const std::string& serialNumber,
                                             const std::string& since);
  const std::string& Error() const { return error_; }
  const SharedServer& Server() const { return server_; }

 private:
  bool Refused(const PgResult& result);

  PgConnection db_;
  SharedServer server_;
  PgDeadline deadline_;
  std::string error_;
};

}  // namespace veltr::history
