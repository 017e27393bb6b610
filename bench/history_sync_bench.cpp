// history_bench --sync: the shared history against a PostgreSQL server of the bench's own (the
// tests' fixture: a fresh cluster in a temporary folder, run by nobody under root). A history of
// 100,000 jobs of 20,000 devices is sent by `veltr history sync`, then synced again with nothing
// new, then read back whole by `veltr history --shared`; each is timed from outside, as a
// technician would wait for it.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "e2e/process.h"
#include "history/history_outbox.h"
#include "history/history_path.h"
#include "history/history_store.h"
#include "history/shared_server.h"
#include "history/sqlite_db.h"
#include "lab_bench.h"
#include "support/pg_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using veltr::history::HistoryStore;

// Converts a steady_clock span to fractional seconds for the timings printed below.
double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// One laptop's history: DEVICES devices of two types upgraded JOBS times in all, every five
// minutes over a year or so, one job in seven failed. The file is made by the store (its schema)
// and filled by SQL: the bench times the sync, not the filling.
constexpr const char* kFill = R"sql(
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < DEVICES - 1)
INSERT INTO devices (type, serial_number, hardware_version, logic_version, processor_version,
                     port, port_path, first_seen, last_seen)
SELECT CASE i % 2 WHEN 0 THEN 'KL1A' ELSE 'PXR' END,
       printf('B-%02d-%04d', 10 + i / 10000, i % 10000), 101, 200 + JOBS / DEVICES,
       200 + JOBS / DEVICES, 'COM1', '/dev/ttyUSB0', '2025-12-01 08:00:00',
       datetime('2025-12-01 08:03:00', '+' || ((JOBS - DEVICES + i) * 300) || ' seconds')
  FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < JOBS - 1)
INSERT INTO jobs (device_id, writer, kind, state, started_at, ended_at, package_folder,
                  package_version, logic_before, processor_before, logic_after, processor_after,
                  result_code, message)
SELECT i % DEVICES + 1, 'bench ' || i, 'upgrade', 'ended',
       datetime('2025-12-01 08:00:00', '+' || (i * 300) || ' seconds'),
       datetime('2025-12-01 08:03:00', '+' || (i * 300) || ' seconds'),
       '/srv/firmware/2.' || (i / DEVICES), 201 + i / DEVICES, 200 + i / DEVICES,
       200 + i / DEVICES, 201 + i / DEVICES, 201 + i / DEVICES,
       CASE WHEN i % 7 = 0 THEN 7 ELSE 0 END,
       CASE WHEN i % 7 = 0 THEN 'Firmware upgrade failed: CRC.'
            ELSE 'Firmware upgrade succeeded.' END
  FROM n;
COMMIT;
)sql";

// Replaces every occurrence of name with the decimal value. The search resumes where the inserted
// digits begin, and a placeholder made of letters cannot match digits. For example, "i < DEVICES -
// 1" with 20000 becomes "i < 20000 - 1".
std::string Replaced(std::string text, const std::string& name, int value) {
  for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at)) {
    text.replace(at, name.size(), std::to_string(value));
  }
  return text;
}

bool MakeHistory(const std::string& path, int jobs, int devices) {
  {
    HistoryStore store;
    if (!store.Open(path)) {
      std::fprintf(stderr, "%s\n", store.Warning().c_str());
      return false;
    }
  }
  veltr::history::SqliteDb db;
  // DEVICES is substituted before JOBS. With 100000 jobs and 20000 devices, job i goes to device i
  // % 20000 + 1, so each device gets five jobs, and the devices' versions come out as 200 + 100000
  // / 20000 = 205.
  const std::string sql = Replaced(Replaced(kFill, "DEVICES", devices), "JOBS", jobs);
  if (db.Open(path, false) != 0 || db.Exec(sql) != 0) {
    std::fprintf(stderr, "filling %s: %s\n", path.c_str(), db.ErrorText(1).c_str());
    return false;
  }
  return true;
}

// Opens without creating and read-only, so a missing or unreadable file gives nullopt rather than
// a fresh empty history. Callers choose the fallback value.
std::optional<int64_t> Unsent(const std::string& path) {
  HistoryStore store;
  veltr::history::HistoryOpenOptions options;
  options.create = false;
  options.readOnly = true;
  if (!store.Open(path, options)) {
    return std::nullopt;
  }
  veltr::history::HistoryOutbox outbox(store);
  return outbox.Unsent();
}

struct Timed {
  veltr::e2e::RunResult run;
  double seconds = 0;
};

// The time covers the whole child process, start-up included, not just its work. On a nonzero
// status the status and the child's stderr are printed, but the result is still returned for the
// caller's checks.
Timed RunVeltr(const std::vector<std::string>& args) {
  const auto start = Clock::now();
  Timed timed;
  timed.run = veltr::e2e::RunProgram(veltr::bench::BinFolder() + "/veltr", args, 600);
  timed.seconds = Seconds(Clock::now() - start);
  if (timed.run.exitCode != 0) {
    std::fprintf(stderr, "veltr %s: status %d\n%s", args.front().c_str(), timed.run.exitCode,
                 timed.run.err.c_str());
  }
  return timed;
}

// The server, its database and the technician the laptop sends as; the laptop's settings name it.
bool SetUpServer(veltr::test::PgServer& server, const std::string& folder) {
  std::string error;
  veltr::history::PgConnection admin;
  int before = 0;
  int after = 0;
  // The order matters: the database must exist before InitSharedServer connects to it, and the
  // login role is created last.
  if (!server.Start(error) || !server.Sql("postgres", "CREATE DATABASE veltrano", error) ||
      !veltr::history::InitSharedServer(admin, {server.OnSocket("veltrano", "postgres"), "bench"},
                                        {}, before, after, error) ||
      !server.Sql("postgres", "CREATE ROLE anna LOGIN IN ROLE veltrano_technician", error)) {
    std::fprintf(stderr, "the server: %s\n", error.c_str());
    return false;
  }
  // The settings file names the server as the technician's connection. XDG_CONFIG_HOME is set here
  // so that every veltr run started later inherits it through the environment.
  std::filesystem::create_directories(folder + "/config/VELTRANO");
  std::ofstream(folder + "/config/VELTRANO/Upgrade.conf")
      << "[history]\nserver=\"" << server.OnSocket("veltrano", "anna") << "\"\n";
  setenv("XDG_CONFIG_HOME", (folder + "/config").c_str(), 1);
  return true;
}

// Column widths match the header and separator lines printed in RunSyncBench.
void PrintRow(const char* what, const std::string& value, const std::string& target, bool met) {
  std::printf("| %-44s | %14s | %-10s | %-4s |\n", what, value.c_str(), target.c_str(),
              met ? "yes" : "NO");
}

std::string Fixed(double value, int digits) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

}  // namespace

int RunSyncBench(int jobs, int devices) {
  // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a mutable string passed
  // through data().
  std::string folder =
      (std::filesystem::temp_directory_path() / "veltr-sync-bench-XXXXXX").string();
  if (mkdtemp(folder.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  veltr::test::PgServer server;
  const std::string history = folder + "/history.sqlite3";
  // This time covers both the server start and filling the history, not the sync.
  const auto made = Clock::now();
  if (!SetUpServer(server, folder) || !MakeHistory(history, jobs, devices)) {
    return 1;
  }
  // The rows still unsent before any sync are the count the first sync is expected to send and is
  // rated by. It falls back to 0 if the file cannot be opened.
  const auto rows = Unsent(history).value_or(0);
  std::printf(
      "server started, a history of %d jobs of %d devices (%lld rows to send) made: %.1f s\n", jobs,
      devices, static_cast<long long>(rows), Seconds(Clock::now() - made));
  // The second sync runs after the first on the same file, so it measures a sync with nothing new.
  // The shared listing is read only after both.
  const Timed first = RunVeltr({"history", "sync", "--history", history});
  const Timed second = RunVeltr({"history", "sync", "--history", history});
  const Timed shared = RunVeltr({"history", "--shared"});
  // Output lines less one are compared with DEVICES. For example, 20001 newlines count as 20000
  // devices listed.
  const auto listed =
      static_cast<long long>(std::count(shared.run.out.begin(), shared.run.out.end(), '\n')) - 1;
  // Falls back to -1, so a file that cannot be reopened fails the check that nothing is left
  // unsent.
  const auto left = Unsent(history).value_or(-1);
  // Job and device rows on the server are summed because the unsent count is compared against both
  // together. With the defaults, 100000 + 20000 = 120000.
  const auto onServer = server.Rows("veltrano",
                                    "SELECT (SELECT count(*) FROM veltrano.jobs) + "
                                    "(SELECT count(*) FROM veltrano.devices)");
  server.Stop();
  std::filesystem::remove_all(folder);

  // Guarded so that a zero-length run prints a rate of 0 instead of dividing by zero.
  const double rate = first.seconds > 0 ? static_cast<double>(rows) / first.seconds : 0;
  std::printf("| %-44s | %14s | %-10s | %-4s |\n", "", "measured", "target", "met");
  std::printf("|%s|%s|%s|%s|\n", std::string(46, '-').c_str(), std::string(16, '-').c_str(),
              std::string(12, '-').c_str(), std::string(6, '-').c_str());
  PrintRow("first sync: rows sent", std::to_string(rows), "", true);
  PrintRow("first sync: wall time (s)", Fixed(first.seconds, 2), "", true);
  PrintRow("first sync: rows per second", Fixed(rate, 0), ">= 10000", rate >= 10000);
  PrintRow("second sync, nothing new: wall time (s)", Fixed(second.seconds, 3), "<= 1",
           second.seconds <= 1.0);
  PrintRow("veltr history --shared: wall time (s)", Fixed(shared.seconds, 2), "<= 2",
           shared.seconds <= 2.0);
  PrintRow("veltr history --shared: devices listed", std::to_string(listed),
           std::to_string(devices), listed == devices);
  PrintRow("rows on the server / unsent after",
           (onServer.empty() ? "?" : onServer.front()) + " / " + std::to_string(left),
           std::to_string(rows) + " / 0",
           left == 0 && !onServer.empty() && onServer.front() == std::to_string(rows));
  // The exit status depends only on the three runs' statuses and nothing being left unsent. The
  // timing targets are reported in the table but never change the status.
  const bool ok =
      first.run.exitCode == 0 && second.run.exitCode == 0 && shared.run.exitCode == 0 && left == 0;
  return ok ? 0 : 1;
}
