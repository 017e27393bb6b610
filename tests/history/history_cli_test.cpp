// veltr history reads back what the history layer wrote: as JSON, as CSV and on the terminal.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/csv_cell.h"
#include "e2e/process.h"
#include "history/history_journal.h"
#include "history/history_store.h"
#include "history/sqlite_db.h"
#include "history_fixture.h"

namespace veltr::history {
namespace {

// VELTR_BIN_DIR comes from the build, so the tests run the veltr binary that was just built.
const std::string kVeltr = std::string(VELTR_BIN_DIR) + "/veltr";

// JSON null becomes nullopt. Any other value goes through get<int>, which throws on a non-number,
// so a mistyped field fails the test.
std::optional<int> OptionalInt(const nlohmann::json& value) {
  return value.is_null() ? std::nullopt : std::optional<int>(value.get<int>());
}

// Rebuilds a whole DeviceRecord from one JSON line so it can be compared with == against what the
// store read. `at` throws on a missing key, so each field must be present, even when its value is
// null.
DeviceRecord DeviceFromJson(const nlohmann::json& o) {
  DeviceRecord d;
  d.type = o.at("type");
  d.serialNumber = o.at("serialNumber");
  d.hardwareVersion = OptionalInt(o.at("hardwareVersion"));
  d.uploaderVersion = OptionalInt(o.at("uploaderVersion"));
  d.logicVersion = OptionalInt(o.at("logicVersion"));
  d.processorVersion = OptionalInt(o.at("processorVersion"));
  d.userText1 = o.at("userText1");
  d.userText2 = o.at("userText2");
  d.port = o.at("port");
  d.portPath = o.at("portPath");
  d.usbNode = o.at("usbNode");
  d.ipAddress = o.at("ipAddress");
  d.firstSeen = o.at("firstSeen");
  d.lastSeen = o.at("lastSeen");
  return d;
}

// Same as DeviceFromJson, but for a job. `cameBack` is set only when it is not null, so "not
// checked" stays an empty optional, as it is in the store.
JobRecord JobFromJson(const nlohmann::json& o) {
  JobRecord j;
  j.id = o.at("id");
  j.kind = o.at("kind");
  j.state = o.at("state");
  j.deviceType = o.at("deviceType");
  j.serialNumber = o.at("serialNumber");
  j.startedAt = o.at("startedAt");
  j.endedAt = o.at("endedAt");
  j.packageFolder = o.at("packageFolder");
  j.packageVersion = OptionalInt(o.at("packageVersion"));
  j.logicBefore = OptionalInt(o.at("logicBefore"));
  j.processorBefore = OptionalInt(o.at("processorBefore"));
  j.uploaderBefore = OptionalInt(o.at("uploaderBefore"));
  j.logicAfter = OptionalInt(o.at("logicAfter"));
  j.processorAfter = OptionalInt(o.at("processorAfter"));
  j.uploaderAfter = OptionalInt(o.at("uploaderAfter"));
  j.resultCode = OptionalInt(o.at("resultCode"));
  j.message = o.at("message");
  j.failingStep = o.at("failingStep");
  j.failingDetail = o.at("failingDetail");
  j.traceFile = o.at("traceFile");
  if (!o.at("cameBack").is_null()) {
    j.cameBack = o.at("cameBack").get<bool>();
  }
  return j;
}

// Expects one JSON document per line. `parse` throws on any line that is not JSON, including an
// empty one, so stray text on stdout fails the test.
std::vector<nlohmann::json> JsonLines(const std::string& out) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    lines.push_back(nlohmann::json::parse(line));
  }
  return lines;
}

// RFC 4180: rows end in CRLF; a quoted field may hold commas, doubled quotes and line breaks.
std::vector<std::vector<std::string>> CsvRows(const std::string& text) {
  // Starts with one open row so the first field has a row to land in. Each CRLF opens a new row,
  // so output ending in CRLF leaves one empty row, which the pop_back at the end removes. A last
  // row without a closing CRLF is never completed.
  std::vector<std::vector<std::string>> rows(1);
  std::string field;
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Inside quotes, a doubled quote is one literal quote and a single quote ends the quoting. CR,
    // LF and commas are kept as data. Example: `"a,""b""` then CRLF gives the cell `a,"b"`, and
    // the message with a line break stays one cell.
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      rows.back().push_back(std::exchange(field, {}));
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      rows.back().push_back(std::exchange(field, {}));
      rows.emplace_back();
      ++i;
    } else {
      field += c;
    }
  }
  rows.pop_back();  // after the last CRLF
  return rows;
}

// An absent number is written as an empty CSV cell, so the expected rows use "" for it.
std::string OrEmpty(const std::optional<int>& value) {
  return value ? std::to_string(*value) : std::string();
}

// Counts UTF-8 code points by skipping continuation bytes, those of the form 10xxxxxx. For
// example, `B\xc3\xbchne` is 6 bytes but counts as 5. Every code point counts as one column.
size_t Columns(const std::string& line) {
  size_t count = 0;
  for (char c : line) {
    count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  }
  return count;
}

class HistoryCliTest : public HistoryTest {
 protected:
  // Builds the shared history with two devices and four jobs. The tricky device carries a terminal
  // colour escape, quotes, a comma, an Ethernet address, an empty port path and no hardware
  // version.
  void SetUp() override {
    HistoryTest::SetUp();
    path_ = PathOf("history.sqlite3");
    HistoryStore store;
    ASSERT_TRUE(store.Open(path_)) << store.Warning();
    DeviceRecord tricky = SampleDevice("C-99-0001");
    tricky.type = "PXR";
    tricky.userText1 = "\x1b[31mred B\xc3\xbchne";  // a device text that would colour a terminal
    tricky.userText2 = "Rack \"3\", left";
    tricky.port = "Ethernet";
    tricky.portPath.clear();
    tricky.ipAddress = "10.77.1.20";
    tricky.hardwareVersion.reset();
    ASSERT_TRUE(store.RecordDevice(tricky));
    ASSERT_TRUE(store.RecordDevice(SampleDevice()));
    // std::exchange returns the old value and stores false, so the first job is marked as having
    // come back and the two after it as not. The running job is never marked, so it stays
    // unchecked.
    bool back = true;
    // Two upgrades of B-07-1234 and one of C-99-0001. The device type follows the serial's first
    // letter.
    for (const std::string serial : {"B-07-1234", "B-07-1234", "C-99-0001"}) {
      JobRecord start = SampleStart(serial);
      start.deviceType = serial[0] == 'C' ? "PXR" : "KL1A";
      const auto id = store.StartJob(start);
      ASSERT_TRUE(id.has_value());
      JobRecord end = SampleEnd(start);
      // A line break, a comma and quotes in the message make both the CSV quoting and the JSON
      // escaping matter.
      end.message += "\nA comma, and \"quotes\".";
      ASSERT_TRUE(store.FinishJob(*id, end));
      ASSERT_TRUE(store.SetCameBack(*id, std::exchange(back, false)));
    }
    // Started after the other jobs and never finished, so it is the newest job and stays in the
    // running state. It has no package version.
    JobRecord running = SampleStart();
    running.kind = "erase-settings";
    running.startedAt = "2026-12-03 07:00:00";
    running.packageVersion.reset();
    ASSERT_TRUE(store.StartJob(running).has_value());
    // The CLI output is checked against what the store reads back, not against the records passed
    // in. The counts are asserted so a loop over an empty list cannot pass unnoticed.
    devices_ = store.Devices();
    jobs_ = store.Jobs({"B-07-1234", ""});
    ASSERT_EQ(devices_.size(), 2u);
    ASSERT_EQ(jobs_.size(), 3u);
  }

  // Prepends the subcommand and this fixture's history file, so tests pass only the options. Tests
  // may point path_ at another file before calling this.
  e2e::RunResult History(std::vector<std::string> args) {
    args.insert(args.begin(), {"history", "--history", path_});
    return e2e::RunProgram(kVeltr, args, 60);
  }

  std::string path_;
  std::vector<DeviceSummary> devices_;
  std::vector<JobRecord> jobs_;
};

// The device listing gives one line per device in the store's order, then a result line with code
// 0.
TEST_F(HistoryCliTest, JsonReadsBackWhatWasWritten) {
  auto r = History({"--json"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  auto lines = JsonLines(r.out);
  ASSERT_EQ(lines.size(), devices_.size() + 1);
  for (size_t i = 0; i < devices_.size(); ++i) {
    EXPECT_EQ(lines[i].at("event"), "device");
    EXPECT_EQ(DeviceFromJson(lines[i]), devices_[i].device);
    ASSERT_TRUE(devices_[i].lastJob.has_value());
    EXPECT_EQ(JobFromJson(lines[i].at("lastJob")), *devices_[i].lastJob);
  }
  // The tricky device comes second. Its escape byte leaves as a JSON escape and parses back to the
  // raw byte.
  EXPECT_EQ(DeviceFromJson(lines[1]).userText1, "\x1b[31mred B\xc3\xbchne");
  EXPECT_EQ(lines.back().at("event"), "result");
  EXPECT_EQ(lines.back().at("code"), 0);

  // Filtered to one device, the listing gives one job line per job of that device in the store's
  // order, then the result line.
  r = History({"--json", "--serial-number", "B-07-1234"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  lines = JsonLines(r.out);
  ASSERT_EQ(lines.size(), jobs_.size() + 1);
  for (size_t i = 0; i < jobs_.size(); ++i) {
    EXPECT_EQ(lines[i].at("event"), "job");
    EXPECT_EQ(JobFromJson(lines[i]), jobs_[i]);
  }
  EXPECT_EQ(JobFromJson(lines[0]).failingDetail, "block 12 of 40");
}

// A header row comes first. Each device row holds the device fields, then the id, kind, state,
// start and result code of its last job.
TEST_F(HistoryCliTest, CsvReadsBackWhatWasWritten) {
  auto r = History({"--csv"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  auto rows = CsvRows(r.out);
  ASSERT_EQ(rows.size(), devices_.size() + 1);
  EXPECT_EQ(rows[0][0], "type");
  for (size_t i = 0; i < devices_.size(); ++i) {
    const DeviceRecord& d = devices_[i].device;
    const std::vector<std::string> expected = {d.type,
                                               d.serialNumber,
                                               OrEmpty(d.hardwareVersion),
                                               OrEmpty(d.uploaderVersion),
                                               OrEmpty(d.logicVersion),
                                               OrEmpty(d.processorVersion),
                                               d.userText1,
                                               d.userText2,
                                               d.port,
                                               d.portPath,
                                               d.usbNode,
                                               d.ipAddress,
                                               d.firstSeen,
                                               d.lastSeen,
                                               std::to_string(devices_[i].lastJob->id),
                                               devices_[i].lastJob->kind,
                                               devices_[i].lastJob->state,
                                               devices_[i].lastJob->startedAt,
                                               OrEmpty(devices_[i].lastJob->resultCode)};
    // The whole row is compared, so adding, dropping or reordering a column fails the test.
    EXPECT_EQ(rows[i + 1], expected);
  }

  r = History({"--csv", "--serial-number", "B-07-1234"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  rows = CsvRows(r.out);
  ASSERT_EQ(rows.size(), jobs_.size() + 1);
  EXPECT_EQ(rows[0][0], "id");
  for (size_t i = 0; i < jobs_.size(); ++i) {
    const JobRecord& j = jobs_[i];
    // Came back is written as yes, no, or an empty cell when it was never checked.
    const std::vector<std::string> expected = {std::to_string(j.id),
                                               j.kind,
                                               j.state,
                                               j.deviceType,
                                               j.serialNumber,
                                               j.startedAt,
                                               j.endedAt,
                                               j.packageFolder,
                                               OrEmpty(j.packageVersion),
                                               OrEmpty(j.logicBefore),
                                               OrEmpty(j.processorBefore),
                                               OrEmpty(j.uploaderBefore),
                                               OrEmpty(j.logicAfter),
                                               OrEmpty(j.processorAfter),
                                               OrEmpty(j.uploaderAfter),
                                               OrEmpty(j.resultCode),
                                               j.message,
                                               j.failingStep,
                                               j.failingDetail,
                                               j.traceFile,
                                               j.cameBack ? (*j.cameBack ? "yes" : "no") : ""};
    EXPECT_EQ(rows[i + 1], expected);
  }
}

// Checks three listings: all devices, one device, and one device limited by --since. None may
// contain a raw ESC byte, and no line may be wider than 80 code points.
TEST_F(HistoryCliTest, TerminalListingsFitEightyColumnsWithDeviceTextsEscaped) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"--serial-number", "C-99-0001"},
        std::vector<std::string>{"--serial-number", "B-07-1234", "--since", "2026-12-01"}}) {
    const auto r = History(args);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
      EXPECT_LE(Columns(line), 80u) << line;
    }
  }
  // The spacing is fixed. The device row shows the newest job, the running erase-settings.
  const auto all = History({});
  EXPECT_NE(
      all.out.find("KL1A        B-07-1234     2.11  2.10  2026-12-03  erase-settings running"),
      std::string::npos)
      << all.out;
  EXPECT_NE(all.out.find("erase-settings running"), std::string::npos) << all.out;
  const auto one = History({"--serial-number", "C-99-0001"});
  // The colour escape is printed as the four visible characters `\x1b`, while the UTF-8 letter
  // passes through unchanged.
  EXPECT_NE(one.out.find("\\x1b[31mred B\xc3\xbchne"), std::string::npos) << one.out;
  EXPECT_NE(one.out.find("Failed at: logic: block 12 of 40"), std::string::npos) << one.out;
  EXPECT_NE(one.out.find("Reached on: Ethernet 10.77.1.20"), std::string::npos) << one.out;
  // Whether each upgraded device came back: yes, no, or not checked.
  const auto jobs = History({"--serial-number", "B-07-1234"});
  EXPECT_NE(jobs.out.find("Result       Came back Before -> after"), std::string::npos) << jobs.out;
  EXPECT_NE(jobs.out.find("upgrade         failed 7     yes       2.09/2.08 -> 2.11/2.10"),
            std::string::npos)
      << jobs.out;
  EXPECT_NE(jobs.out.find("upgrade         failed 7     no "), std::string::npos) << jobs.out;
  EXPECT_NE(jobs.out.find("erase-settings  running      -   "), std::string::npos) << jobs.out;
  // Only the erase-settings job started on or after the --since date. The test asserts that the
  // earlier upgrades are left out.
  const auto later = History({"--serial-number", "B-07-1234", "--since", "2026-12-02"});
  EXPECT_NE(later.out.find("erase-settings"), std::string::npos) << later.out;
  EXPECT_EQ(later.out.find("upgrade "), std::string::npos) << later.out;
}

// The running job's writer column is overwritten, and the CLI then reports the job as interrupted.
// The block closes the database before veltr runs.
TEST_F(HistoryCliTest, AnInterruptedJobIsToldOnce) {
  {
    SqliteDb db;
    ASSERT_EQ(db.Open(path_, false), 0);
    ASSERT_EQ(db.Exec("UPDATE jobs SET writer = 'gone 1 1' WHERE state = 'running'"), 0);
  }
  auto r = History({});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("veltr: warning: the erase-settings job on KL1A B-07-1234 started "
                       "2026-12-03 07:00:00 UTC was interrupted"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("erase-settings interrupted"), std::string::npos) << r.out;
  // The second run must be silent, so the first run leaves the job in a form that is not warned
  // about again.
  r = History({});
  EXPECT_EQ(r.err, "");
}

// Exit code 1, the file is named, and its bytes stay exactly as they were.
TEST_F(HistoryCliTest, AFileThatIsNoHistoryIsNamedAndKept) {
  path_ = Write("notes.txt", "not a database\n");
  const auto r = History({});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("notes.txt is damaged or is not a database; it is kept as it is"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(Bytes(path_), "not a database\n");
}

// A file with this program's marks (application id, schema version) but not its tables: it is
// no history this program can read, and veltr history says what is wrong instead of "No device
// recorded.".
struct TablesCase {
  // Case name, used for test names and printing.
  const char* name;
  const char* sql;
  // The reason expected inside the parentheses of the error message.
  const char* told;
};

void PrintTo(const TablesCase& c, std::ostream* os) {
  *os << c.name;
}

// Inherits HistoryCliTest, so SetUp still builds the usual history. Each case then points path_ at
// a file of its own.
class HistoryTablesTest : public HistoryCliTest,
                          public ::testing::WithParamInterface<TablesCase> {};

TEST_P(HistoryTablesTest, IsNamedWithWhatIsWrongAndKept) {
  const auto& c = GetParam();
  path_ = PathOf("wrong.sqlite3");
  {
    SqliteDb db;
    ASSERT_EQ(db.Open(path_, true), 0);
    // The application id and schema version are those of a real history, so the file passes the
    // identity check and is rejected only at the table check.
    ASSERT_EQ(
        db.Exec(std::string("PRAGMA application_id = ") + std::to_string(kHistoryApplicationId) +
                "; PRAGMA user_version = " + std::to_string(kHistorySchemaVersion) + ";" + c.sql),
        0);
  }
  // A byte snapshot taken before anything opens the file. It is compared after both CLI runs and
  // the store's own Open.
  const std::string before = Bytes(path_);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"--json"}}) {
    const auto r = History(args);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_EQ(r.out.find("No device recorded."), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(path_ + " does not have the tables it should (" + c.told + ")"),
              std::string::npos)
        << r.err;
  }
  // HistoryStore rejects the file too, as Damaged. Its warning must not pass on SQLite's raw "SQL
  // logic error" text.
  HistoryStore store;
  EXPECT_FALSE(store.Open(path_));
  EXPECT_EQ(store.Problem(), HistoryProblem::Damaged);
  EXPECT_EQ(store.Warning().find("SQL logic error"), std::string::npos) << store.Warning();
  EXPECT_TRUE(Bytes(path_) == before) << "the file was changed";
}

// No tables; an unrelated table; a complete devices table but no jobs table; a devices table
// missing a column. The full devices table is needed so the check reaches the jobs table.
INSTANTIATE_TEST_SUITE_P(
    Files, HistoryTablesTest,
    ::testing::Values(
        TablesCase{"NoTables", "", "no table \"devices\""},
        TablesCase{"OtherTables", "CREATE TABLE songs (title TEXT);", "no table \"devices\""},
        TablesCase{"NoJobs",
                   "CREATE TABLE devices (id INTEGER PRIMARY KEY, type TEXT, "
                   "serial_number TEXT, hardware_version INTEGER, uploader_version "
                   "INTEGER, logic_version INTEGER, processor_version INTEGER, "
                   "user_text1 TEXT, user_text2 TEXT, port TEXT, port_path TEXT, "
                   "usb_node TEXT, ip_address TEXT, first_seen TEXT, last_seen TEXT, "
                   "revision INTEGER, shared_revision INTEGER);",
                   "no table \"jobs\""},
        TablesCase{"ColumnMissing", "CREATE TABLE devices (id INTEGER PRIMARY KEY, type TEXT);",
                   "the table \"devices\" has no column \"serial_number\""}),
    [](const auto& info) { return info.param.name; });

// Many runs killed long ago leave many jobs interrupted: they are told in one line with their
// count, not one line each.
TEST_F(HistoryCliTest, ManyInterruptedJobsAreToldInOneLine) {
  {
    SqliteDb db;
    ASSERT_EQ(db.Open(path_, false), 0);
    // The recursive CTE yields i from 1 to 100000. Each row is a running job with the same writer
    // as in the single-job test. `1 + i % 28` gives days 1 to 28, so the earliest start is
    // 2026-11-01 and the latest 2026-11-28, the two dates in the message.
    ASSERT_EQ(db.Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                      "100000) INSERT INTO jobs (kind, state, started_at, writer) SELECT "
                      "'upgrade', 'running', printf('2026-11-%02d 10:00:00', 1 + i % 28), "
                      "'gone 1 1' FROM n"),
              0);
  }
  const auto r = History({});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Exactly one newline on stderr: one line for all 100000 jobs.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err.substr(0, 2000);
  EXPECT_NE(r.err.find("veltr: warning: 100000 jobs started from 2026-11-01 10:00:00 to "
                       "2026-11-28 10:00:00 UTC were interrupted"),
            std::string::npos)
      << r.err.substr(0, 2000);
  // As with a single job, a second run says nothing more.
  const auto again = History({});
  EXPECT_EQ(again.err, "");
}

// A program stuck with the file's write lock does not keep the history from being shown.
TEST_F(HistoryCliTest, AFileLockedByAStuckWriterIsStillShown) {
  SqliteDb stuck;
  ASSERT_EQ(stuck.Open(path_, false), 0);
  // BEGIN IMMEDIATE takes the write lock and holds it while veltr runs. The connection stays open,
  // so the lock lasts until the ROLLBACK.
  ASSERT_EQ(stuck.Exec("BEGIN IMMEDIATE"), 0);
  const auto r = History({"--json"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(JsonLines(r.out).size(), devices_.size() + 1) << r.out;
  ASSERT_EQ(stuck.Exec("ROLLBACK"), 0);
}

// Device texts with DEL and C1 controls, and user texts a spreadsheet would run: --json carries no
// raw control and reads back; no --csv cell starts a formula, and each reads back once its guard
// is taken away.
TEST_F(HistoryCliTest, ExportsCarryNoLiveControlAndNoFormula) {
  // Two of the C1 controls are written as their UTF-8 byte pairs, C2 followed by a byte in 80 to
  // 9F. The rest begin with the characters a spreadsheet reads as a formula. `'kept` checks that a
  // text already starting with a quote reads back as it was.
  const std::vector<std::string> texts = {"del\x7f here",
                                          "csi\xc2\x9b"
                                          "31m red",
                                          "nel\xc2\x85next",
                                          "=HYPERLINK(\"http://x\",\"y\")",
                                          "@SUM(A1:A2)",
                                          "+1+1",
                                          "-1+1",
                                          "\t=1",
                                          "\r=1",
                                          "'kept"};
  // A fresh file, so the device lines are exactly these ten devices, one per text.
  path_ = PathOf("texts.sqlite3");
  {
    HistoryStore store;
    ASSERT_TRUE(store.Open(path_)) << store.Warning();
    // Each text goes into both user texts, the job message and the failing detail, on a device
    // with serial `T-<index>`.
    for (size_t i = 0; i < texts.size(); ++i) {
      DeviceRecord device = SampleDevice("T-" + std::to_string(i));
      device.userText1 = texts[i];
      device.userText2 = texts[i];
      ASSERT_TRUE(store.RecordDevice(device));
      JobRecord start = SampleStart(device.serialNumber);
      const auto id = store.StartJob(start);
      ASSERT_TRUE(id.has_value());
      JobRecord end = SampleEnd(start);
      end.message = texts[i];
      end.failingDetail = texts[i];
      ASSERT_TRUE(store.FinishJob(*id, end));
    }
  }
  const auto json = History({"--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  // Scans the raw output rather than the parsed JSON: no DEL byte, and no C2 followed by 80 to 9F,
  // which is how a C1 control appears in UTF-8.
  for (size_t i = 0; i < json.out.size(); ++i) {
    const auto byte = static_cast<unsigned char>(json.out[i]);
    ASSERT_NE(byte, 0x7F) << "raw DEL at " << i;
    if (byte == 0xC2 && i + 1 < json.out.size()) {
      const auto next = static_cast<unsigned char>(json.out[i + 1]);
      ASSERT_FALSE(next >= 0x80 && next < 0xA0) << "raw C1 control at " << i;
    }
  }
  const auto lines = JsonLines(json.out);
  ASSERT_EQ(lines.size(), texts.size() + 1);
  // Device lines come in insertion order here, so line i belongs to text i.
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(lines[i].at("userText1"), texts[i]);
    EXPECT_EQ(lines[i].at("lastJob").at("message"), texts[i]);
  }

  // Runs the full device listing, then the job listing of T-5, whose texts are "+1+1".
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--csv"},
        std::vector<std::string>{"--csv", "--serial-number", "T-5"}}) {
    const auto csv = History(args);
    ASSERT_EQ(csv.exitCode, 0) << csv.err;
    const auto rows = CsvRows(csv.out);
    ASSERT_GE(rows.size(), 2u);
    std::vector<std::string> seen;
    for (const auto& row : rows) {
      for (const auto& cell : row) {
        // A cell passes if it is empty, if it does not start with one of = + - @ tab CR, or if
        // everything after its first character is digits. So "-12" passes and "-1+1" fails.
        EXPECT_TRUE(cell.empty() || std::string("=+-@\t\r").find(cell[0]) == std::string::npos ||
                    cell.find_first_not_of("0123456789", 1) == std::string::npos)
            << "a formula cell: " << cell;
        // SpreadsheetCellText takes the guard off a cell. Every unguarded cell is collected to
        // look for the original texts.
        seen.push_back(SpreadsheetCellText(cell));
      }
    }
    for (size_t i = 0; i < texts.size(); ++i) {
      // The full listing must show every text. The T-5 job listing holds only text 5.
      if (args.size() == 1 || i == 5) {
        EXPECT_NE(std::find(seen.begin(), seen.end(), texts[i]), seen.end()) << texts[i];
      }
    }
  }
}

// Exit code 64 for a --since value that is not a date and for --json together with --csv.
TEST_F(HistoryCliTest, UsageErrors) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--since", "last week"},
                                               std::vector<std::string>{"--json", "--csv"}}) {
    const auto r = History(args);
    EXPECT_EQ(r.exitCode, 64) << r.err;
  }
}

// veltr as another user (nobody), as a second user of the machine would run it.
e2e::RunResult AsOtherUser(std::vector<std::string> args) {
  // setpriv runs veltr with real and effective uid and gid 65534 and no supplementary groups. This
  // needs root.
  args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", kVeltr});
  return e2e::RunProgram("/usr/bin/setpriv", args, 60);
}

class SharedHistoryCliTest : public HistoryTest {
 protected:
  void SetUp() override {
    HistoryTest::SetUp();
    // Changing to another user needs root, so these tests are skipped otherwise.
    if (geteuid() != 0) {
      GTEST_SKIP() << "acting as another user needs root";
    }
  }
};

// A history in a folder every user may write (1777) holds an upgrade that failed. Another user,
// who read the job's writer and start from it, plants a journal beside it that ends the job as a
// success that came back, at 2.11. veltr history shows the upgrade as it was, says why the
// journal is left alone, and leaves it.
TEST_F(SharedHistoryCliTest, AJournalAnotherUserPlantedIsNotWrittenIn) {
  // World-writable with the sticky bit, so the other user can create a file beside the history.
  ASSERT_EQ(chmod(folder_.c_str(), 01777), 0);
  const std::string path = PathOf("history.sqlite3");
  const std::string journal = path + ".pending";
  // The job is started with this writer, and the forged journal reuses it so its job line matches
  // the stored job.
  const std::string writer = "boot 4711 99";
  JobRecord start = SampleStart();
  JobRecord failed = SampleEnd(start);
  failed.logicAfter = 209;
  failed.processorAfter = 208;
  failed.resultCode = 3;
  {
    HistoryStore store;
    ASSERT_TRUE(store.Open(path)) << store.Warning();
    ASSERT_TRUE(store.RecordDevice(SampleDevice()));
    const auto id = store.StartJob(start, writer);
    ASSERT_TRUE(id && store.FinishJob(*id, failed));
  }
  // The forged copy turns the failure into a success that came back, at the higher versions.
  JobRecord forged = failed;
  forged.logicAfter = 211;
  forged.processorAfter = 211;
  forged.resultCode = 0;
  forged.message = "Firmware upgrade succeeded.";
  forged.cameBack = true;
  DeviceRecord device = SampleDevice();
  device.logicVersion = 211;
  device.lastSeen = "2026-12-02 00:00:00";
  // The journal holds a device line and then a job line, each ending in a newline.
  const std::string lines =
      JournalLine(device) + "\n" + JournalLine(JournalJob{writer, forged}) + "\n";
  // The child changes group before user, since after setuid it could no longer change group. It
  // then writes the journal, so the file is owned by 65534. _exit skips the atexit handlers and
  // static destructors the child shares with the test process.
  ASSERT_EQ(InChild([&] {
              if (setgid(65534) != 0 || setuid(65534) != 0) {
                _exit(1);
              }
              std::ofstream(journal) << lines;
              _exit(0);
            }),
            0);

  const auto r = e2e::RunProgram(
      kVeltr, {"history", "--history", path, "--json", "--serial-number", "B-07-1234"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  std::vector<nlohmann::json> jobs;
  std::string warnings;
  // Job events go to `jobs`. Any other line carrying a `text` field is taken as a warning.
  for (const auto& line : JsonLines(r.out)) {
    if (line.at("event") == "job") {
      jobs.push_back(line);
    } else if (line.contains("text")) {
      warnings += line.at("text").get<std::string>() + "\n";
    }
  }
  ASSERT_EQ(jobs.size(), 1u) << r.out;
  // The job still shows the stored failure: result code 3, not checked, logic version 209.
  EXPECT_EQ(jobs[0].at("resultCode"), 3) << r.out;
  EXPECT_TRUE(jobs[0].at("cameBack").is_null()) << r.out;
  EXPECT_EQ(jobs[0].at("logicAfter"), 209);
  EXPECT_NE(warnings.find(journal + " belongs to user nobody (65534); it is left as it is"),
            std::string::npos)
      << r.out;
  // The journal must be byte for byte what the other user wrote.
  std::ifstream left(journal);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(left), {}), lines);
}

// A history this user cannot reach (its folder may not be searched) is named with the reason,
// not taken for one that was never made.
TEST_F(SharedHistoryCliTest, AHistoryInAFolderThisUserCannotSearchIsNamedWithTheReason) {
  // The top folder is searchable by everyone, but the history sits one level down in a folder only
  // its owner may search.
  ASSERT_EQ(chmod(folder_.c_str(), 0755), 0);
  const std::string path = MakeHistory("private/history.sqlite3");
  ASSERT_EQ(chmod(PathOf("private").c_str(), 0700), 0);
  const auto r = AsOtherUser({"history", "--history", path});
  // veltr must not treat the history as one that was never made. It exits 1 and names the path
  // with the system's "Permission denied" text.
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_EQ(r.out.find("No device history yet"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace veltr::history
