#include "history/history_store.h"

#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>
#include <variant>

#include "history/file_trust.h"
#include "history/history_path.h"
#include "history/job_columns.h"

namespace veltr::history {
namespace {

// Version 1: the devices and the jobs with their start and end, and the writer of a running job.
// (The jobs' columns of every version are in kJobColumns.)
const char* const kDevicesTable = R"sql(
CREATE TABLE devices (
  id INTEGER PRIMARY KEY,
  type TEXT NOT NULL,
  serial_number TEXT NOT NULL,
  hardware_version INTEGER,
  uploader_version INTEGER,
  logic_version INTEGER,
  processor_version INTEGER,
  user_text1 TEXT NOT NULL DEFAULT '',
  user_text2 TEXT NOT NULL DEFAULT '',
  port TEXT NOT NULL DEFAULT '',
  port_path TEXT NOT NULL DEFAULT '',
  usb_node TEXT NOT NULL DEFAULT '',
  ip_address TEXT NOT NULL DEFAULT '',
  first_seen TEXT NOT NULL,
  last_seen TEXT NOT NULL,
  UNIQUE (type, serial_number)
);
)sql";

// Version 4: this history's id among those that send to a shared history, and what was sent. A
// device's row counts its changes (revision; the trigger leaves its own column and the ones the
// outbox marks alone); a job was sent in the state shared_state, its came-back answer once
// shared_came_back is 1 (the jobs' columns are in kJobColumns).
const char* const kSharedBookkeeping = R"sql(
ALTER TABLE devices ADD COLUMN revision INTEGER NOT NULL DEFAULT 1;
ALTER TABLE devices ADD COLUMN shared_revision INTEGER NOT NULL DEFAULT 0;
CREATE TRIGGER devices_revision AFTER UPDATE OF type, serial_number, hardware_version,
    uploader_version, logic_version, processor_version, user_text1, user_text2, port, port_path,
    usb_node, ip_address, first_seen, last_seen ON devices
BEGIN
  UPDATE devices SET revision = revision + 1 WHERE id = NEW.id;
END;
CREATE TABLE laptop (id TEXT NOT NULL);
INSERT INTO laptop (id) VALUES (lower(hex(randomblob(16))));
CREATE INDEX devices_unshared ON devices (id) WHERE revision <> shared_revision;
CREATE INDEX jobs_unshared ON jobs (id) WHERE shared_state <> state AND state <> 'running';
)sql";

// What each version adds besides the jobs' columns.
const char* IndexesOf(int version) {
  switch (version) {
    case 1:
      return "CREATE INDEX jobs_by_device ON jobs (device_id, started_at);\n";
    case 2:  // where a job failed and its wire trace, and whether an interrupted job was told
      return "CREATE INDEX jobs_by_start ON jobs (started_at);\n";
    case 3:  // whether an upgraded device came back
      return "";
    default:  // 4: what the shared history has (history_outbox.h)
      return kSharedBookkeeping;
  }
}

// The jobs table as version 1 made it, or the columns a later version adds.
std::string JobColumnsOf(int version) {
  std::string sql;
  for (const JobColumn& column : kJobColumns) {
    if (column.column == nullptr || column.since != version) {
      continue;
    }
    const std::string definition = std::string(column.column) + " " + column.sqlType;
    if (version == 1) {
      sql += (sql.empty() ? "CREATE TABLE jobs (\n  " : ",\n  ") + definition;
    } else {
      sql += "ALTER TABLE jobs ADD COLUMN " + definition + ";\n";
    }
  }
  return version == 1 ? sql + "\n);\n" : sql;
}

void BindField(SqliteStatement& statement, int index, const JobRecord& job,
               const JobMember& member) {
  std::visit(
      Overloaded{[](std::monostate) {}, [&](auto field) { statement.Bind(index, job.*field); }},
      member);
}

void ReadField(const SqliteStatement& row, int index, JobRecord& job, const JobMember& member) {
  std::visit(
      Overloaded{[](std::monostate) {},
                 [&](int64_t JobRecord::*field) { job.*field = row.Int(index); },
                 [&](std::string JobRecord::*field) { job.*field = row.Text(index); },
                 [&](std::optional<int> JobRecord::*field) { job.*field = row.OptionalInt(index); },
                 [&](std::optional<bool> JobRecord::*field) {
                   const auto value = row.OptionalInt(index);
                   job.*field = value ? std::optional<bool>(*value != 0) : std::nullopt;
                 }},
      member);
}

}  // namespace

JobRecord JobRow(const SqliteStatement& row) {
  JobRecord job;
  int index = 0;
  for (const JobColumn& column : kJobColumns) {
    if (column.read != nullptr) {
      ReadField(row, index++, job, column.member);
    }
  }
  return job;
}

namespace {

// The start's columns after device_id and writer, or the end's after the id.
std::string InsertStatement() {
  std::string names = "device_id, writer";
  std::string values = "?1, ?2";
  int index = 2;
  for (const JobColumn& column : kJobColumns) {
    if ((column.written & kWrittenAtStart) != 0) {
      names += std::string(", ") + column.column;
      values += ", ?" + std::to_string(++index);
    }
  }
  return "INSERT INTO jobs (" + names + ") VALUES (" + values + ")";
}

std::string UpdateStatement() {
  std::string sets;
  int index = 1;
  for (const JobColumn& column : kJobColumns) {
    if ((column.written & (kWrittenAtEnd | kKeptWhenEmptyAtEnd)) == 0) {
      continue;
    }
    const std::string name = column.column;
    const std::string value = "?" + std::to_string(++index);
    sets += (sets.empty() ? "" : ", ") + name + " = ";
    sets +=
        (column.written & kKeptWhenEmptyAtEnd) != 0
            ? "CASE WHEN IFNULL(" + value + ", '') = '' THEN " + name + " ELSE " + value + " END"
            : value;
  }
  return "UPDATE jobs SET " + sets + " WHERE id = ?1";
}

// Binds the columns that write selects from index + 1 on.
void BindJob(SqliteStatement& statement, int index, const JobRecord& job, unsigned write) {
  for (const JobColumn& column : kJobColumns) {
    if ((column.written & write) != 0) {
      BindField(statement, ++index, job, column.member);
    }
  }
}

}  // namespace

const char* const kDeviceSelect = R"sql(
SELECT id, type, serial_number, hardware_version, uploader_version, logic_version,
       processor_version, user_text1, user_text2, port, port_path, usb_node, ip_address,
       first_seen, last_seen
  FROM devices
)sql";

DeviceRecord DeviceRow(const SqliteStatement& row) {
  DeviceRecord device;
  device.type = row.Text(1);
  device.serialNumber = row.Text(2);
  device.hardwareVersion = row.OptionalInt(3);
  device.uploaderVersion = row.OptionalInt(4);
  device.logicVersion = row.OptionalInt(5);
  device.processorVersion = row.OptionalInt(6);
  device.userText1 = row.Text(7);
  device.userText2 = row.Text(8);
  device.port = row.Text(9);
  device.portPath = row.Text(10);
  device.usbNode = row.Text(11);
  device.ipAddress = row.Text(12);
  device.firstSeen = row.Text(13);
  device.lastSeen = row.Text(14);
  return device;
}

namespace {

std::string ReadFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// Field 22 of /proc/PID/stat: the process's start, in clock ticks since boot. The command name
// before it may hold spaces and parentheses, so counting starts after the last ')'.
std::string StartTicks(pid_t pid) {
  const std::string stat = ReadFirstLine("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) {
    return {};
  }
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 22) {
      return field;
    }
  }
  return {};
}

bool IsBusy(int code) {
  return (code & 0xFF) == SQLITE_BUSY || (code & 0xFF) == SQLITE_LOCKED;
}

}  // namespace

std::string ThisProcessTag() {
  const pid_t pid = getpid();
  return ReadFirstLine("/proc/sys/kernel/random/boot_id") + " " + std::to_string(pid) + " " +
         StartTicks(pid);
}

bool ProcessTagAlive(const std::string& tag) {
  std::istringstream fields(tag);
  std::string boot;
  long pid = 0;
  std::string ticks;
  if (!(fields >> boot >> pid) || pid <= 0) {
    return false;
  }
  fields >> ticks;
  if (boot != ReadFirstLine("/proc/sys/kernel/random/boot_id")) {
    return false;  // written before a restart of the machine
  }
  if (!ticks.empty()) {
    return StartTicks(static_cast<pid_t>(pid)) == ticks;
  }
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::string HistorySchemaStep(int version) {
  if (version < 1 || version > kHistorySchemaVersion) {
    return {};
  }
  std::string sql;
  if (version == 1) {
    sql = "PRAGMA application_id = " + std::to_string(kHistoryApplicationId) + ";" + kDevicesTable;
  }
  return sql + JobColumnsOf(version) + IndexesOf(version) +
         "PRAGMA user_version = " + std::to_string(version) + ";\n";
}

bool HistoryStore::Fail(HistoryProblem problem, const std::string& reason) {
  problem_ = problem;
  reason_ = reason;
  warning_ = reason + "; history is off for this run";
  db_.Close();
  return false;
}

// Sorts a failure at open by what the user can do about it.
bool HistoryStore::FailOnCode(int code, const std::string& what) {
  const std::string reason = db_.ErrorText(code);
  switch (code & 0xFF) {
    case SQLITE_NOTADB:
      return Fail(
          HistoryProblem::Damaged,
          "the device history " + path_ + " is damaged or is not a database; it is kept as it is");
    case SQLITE_CORRUPT:
      return Fail(HistoryProblem::Damaged, "the device history " + path_ + " is damaged (" +
                                               reason + "); it is kept as it is");
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return Fail(HistoryProblem::Locked,
                  "the device history " + path_ + " is locked by another program");
    default:
      return Fail(HistoryProblem::CannotWrite,
                  "cannot " + what + " the device history " + path_ + ": " + reason);
  }
}

bool HistoryStore::Open(const std::string& path, const HistoryOpenOptions& options) {
  Close();
  path_ = path;
  problem_ = HistoryProblem::None;
  writerTag_ = ThisProcessTag();
  version_ = kHistorySchemaVersion;
  reason_.clear();
  warning_.clear();
  journalProblem_.clear();
  journalRefused_ = false;
  if (!OpenFile(options) || !CheckExisting()) {
    return false;
  }
  if (options.readOnly) {
    const int version = SchemaVersion();
    if (version != 0 && version < kOldestReadableSchema) {
      return Fail(HistoryProblem::CannotWrite, "the device history " + path +
                                                   " has the schema of an older version (" +
                                                   std::to_string(version) +
                                                   "), which is brought up to date only where the "
                                                   "file can be written");
    }
    version_ = version == 0 ? kHistorySchemaVersion : version;
    return true;
  }
  if (db_.ReadOnly()) {
    // SQLite opens a file it may only read for reading, without a word: every write would fail.
    return Fail(HistoryProblem::CannotWrite,
                "cannot write the device history " + path_ + ": it may only be read");
  }
  if (!SetUpWriting(
          JournalWait{std::chrono::milliseconds(options.journalLockWaitMs), options.stop})) {
    return false;
  }
  db_.SetBusyTimeout(options.busyTimeoutMs);
  return true;
}

// The history and the files SQLite keeps beside it (its write-ahead log and that log's index, a
// rollback journal), which it would read as part of the history: none may be another user's.
bool HistoryStore::CheckTrust() {
  static const std::pair<const char*, const char*> kFiles[] = {
      {"", "the device history"},
      {"-wal", "the write-ahead log of the device history"},
      {"-shm", "the index of the write-ahead log of the device history"},
      {"-journal", "the rollback journal of the device history"},
  };
  for (const auto& [suffix, what] : kFiles) {
    if (const std::string why = UntrustedReason(path_ + suffix, what); !why.empty()) {
      return Fail(HistoryProblem::Untrusted, why + "; it is left as it is");
    }
  }
  return true;
}

// Makes the file (and its folder) where asked to, each for this user alone, and opens it.
bool HistoryStore::OpenFile(const HistoryOpenOptions& options) {
  if (!CheckTrust()) {
    return false;
  }
  std::error_code ec;
  const std::filesystem::path file(path_);
  if (!std::filesystem::exists(file, ec)) {
    if (!options.create) {
      return Fail(HistoryProblem::CannotWrite, "the device history " + path_ + " does not exist");
    }
    std::string error;
    if (file.has_parent_path() && !MakePrivateFolders(file.parent_path().string(), error)) {
      return Fail(HistoryProblem::CannotWrite,
                  "cannot make the folder of the device history " + path_ + ": " + error);
    }
    if (!options.readOnly && !MakePrivateFile(path_, error)) {
      return Fail(HistoryProblem::CannotWrite,
                  "cannot make the device history " + path_ + ": " + error);
    }
    if (!CheckTrust()) {
      return false;  // another program made it meanwhile
    }
  } else if (!std::filesystem::is_regular_file(file, ec)) {
    return Fail(HistoryProblem::NotHistory,
                "the device history " + path_ + " is not a plain file; it is kept as it is");
  }
  if (!options.readOnly) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      KeepPrivate(path_ + suffix);
    }
  }
  int code = db_.Open(path_, options.create && !options.readOnly, options.readOnly);
  if (code != SQLITE_OK) {
    return FailOnCode(code, "open");
  }
  db_.SetBusyTimeout(options.lockWaitMs);
  if (options.readOnly && access(path_.c_str(), W_OK) != 0 && errno == EROFS) {
    // Nothing can write the file, so the files SQLite keeps beside it can neither be made nor
    // be needed.
    code = db_.OpenImmutable(path_);
    if (code != SQLITE_OK) {
      return FailOnCode(code, "open");
    }
  }
  return true;
}

// The log and syncing a writer needs, then in one transaction: the schema brought up to date,
// the journal of earlier runs written, the jobs of writers that are gone marked.
bool HistoryStore::SetUpWriting(const JournalWait& wait) {
  std::string mode;
  int code = db_.QueryText("PRAGMA journal_mode = WAL", mode);
  if (code != SQLITE_OK) {
    return FailOnCode(code, "open");
  }
  if (mode != "wal") {
    return Fail(HistoryProblem::CannotWrite,
                "cannot use the write-ahead log of the device history " + path_);
  }
  // A committed row survives a kill of the process with NORMAL already; FULL syncs the log at
  // every commit, so it survives a power cut too. The writer groups what many jobs hand it into
  // one commit, off the jobs' threads, so the sync costs no upload any time.
  code = db_.Exec("PRAGMA synchronous = FULL");
  if (code != SQLITE_OK) {
    return FailOnCode(code, "open");
  }
  code = db_.Exec("BEGIN IMMEDIATE");
  if (code != SQLITE_OK) {
    return FailOnCode(code, "write");
  }
  if (!Migrate()) {
    return false;
  }
  JournalClaim journal;
  if (!WriteEarlierJournal(journal, wait)) {
    return false;
  }
  if (!MarkInterrupted()) {
    return false;
  }
  code = db_.Exec("COMMIT");
  if (code != SQLITE_OK) {
    db_.Exec("ROLLBACK");
    return FailOnCode(code, "write");
  }
  journal.Remove();
  return true;
}

// What earlier runs could not write goes in before any running job is judged: a job whose end
// waits in the journal was not interrupted. A journal that may not be trusted, or that another
// program holds past the wait, is left as it is, and the open goes on without it.
bool HistoryStore::WriteEarlierJournal(JournalClaim& journal, const JournalWait& wait) {
  switch (journal.Take(HistoryJournalPath(path_), wait)) {
    case JournalClaim::Result::None:
      return true;
    case JournalClaim::Result::Busy:
      journalProblem_ = journal.Reason() + "; it is left for a later run";
      return true;
    case JournalClaim::Result::Untrusted:
      journalProblem_ = journal.Reason();
      journalRefused_ = true;
      return true;
    case JournalClaim::Result::Refused:
      journalProblem_ = journal.Reason() + "; it is left as it is";
      return true;
    case JournalClaim::Result::Taken:
      break;
  }
  if (WriteJournal(journal.Entries())) {
    return true;
  }
  const std::string reason = reason_;
  const HistoryProblem problem = problem_;
  db_.Exec("ROLLBACK");
  return Fail(problem, reason);
}

// Only reads: a file that is not a sound history of a known schema is not written to at all.
bool HistoryStore::CheckExisting() {
  int64_t tables = 0;
  int code = db_.QueryInt("SELECT count(*) FROM sqlite_schema", tables);
  if (code != SQLITE_OK) {
    return FailOnCode(code, "read");
  }
  int64_t application = 0;
  int64_t version = 0;
  code = db_.QueryInt("PRAGMA application_id", application);
  if (code == SQLITE_OK) {
    code = db_.QueryInt("PRAGMA user_version", version);
  }
  if (code != SQLITE_OK) {
    return FailOnCode(code, "read");
  }
  if (tables == 0 && application == 0 && version == 0) {
    return true;  // new, or empty: ours to set up
  }
  if (application != kHistoryApplicationId) {
    return Fail(HistoryProblem::NotHistory,
                "the file " + path_ +
                    " belongs to another program, it is not a device history; it is kept as it "
                    "is");
  }
  if (version > kHistorySchemaVersion) {
    return Fail(HistoryProblem::Newer, "the device history " + path_ +
                                           " was written by a newer version of this program "
                                           "(schema " +
                                           std::to_string(version) + "); it is kept as it is");
  }
  if (version > 0 && !CheckTables(static_cast<int>(version))) {
    return false;
  }
  std::string check;
  code = db_.QueryText("PRAGMA quick_check(1)", check);
  if (code != SQLITE_OK) {
    return FailOnCode(code, "read");
  }
  if (check != "ok") {
    return Fail(HistoryProblem::Damaged,
                "the device history " + path_ +
                    " is damaged (its integrity check failed); it is kept as it is");
  }
  return true;
}

// The tables and columns the file's schema version has, made in memory from the same steps: a
// file that lacks one is not a history this program can read or write.
bool HistoryStore::CheckTables(int version) {
  SqliteDb model;
  if (model.Open(":memory:", true) != SQLITE_OK) {
    return true;  // nothing to compare with; the statements will tell
  }
  for (int step = 1; step <= version; ++step) {
    if (model.Exec(HistorySchemaStep(step)) != SQLITE_OK) {
      return true;
    }
  }
  std::vector<std::string> tables;
  {
    SqliteStatement names(model,
                          "SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name");
    while (names.Step() == SQLITE_ROW) {
      tables.push_back(names.Text(0));
    }
  }
  const auto columnsOf = [](SqliteDb& db, const std::string& table, int& code) {
    std::vector<std::string> columns;
    SqliteStatement info(db, "SELECT name FROM pragma_table_info(?1)");
    info.Bind(1, table);
    while ((code = info.Step()) == SQLITE_ROW) {
      columns.push_back(info.Text(0));
    }
    if (code == SQLITE_DONE) {
      code = SQLITE_OK;
    }
    return columns;
  };
  for (const std::string& table : tables) {
    int code = SQLITE_OK;
    const auto expected = columnsOf(model, table, code);
    const auto present = columnsOf(db_, table, code);
    if (code != SQLITE_OK) {
      return FailOnCode(code, "read");
    }
    std::string missing;
    if (present.empty()) {
      missing = "no table \"" + table + "\"";
    } else {
      for (const std::string& column : expected) {
        if (std::find(present.begin(), present.end(), column) == present.end()) {
          missing = "the table \"" + table + "\" has no column \"" + column + "\"";
          break;
        }
      }
    }
    if (!missing.empty()) {
      return Fail(HistoryProblem::Damaged, "the device history " + path_ +
                                               " does not have the tables it should (" + missing +
                                               "); it is kept as it is");
    }
  }
  return true;
}

// Inside the open's transaction: each step brings the file one version up.
bool HistoryStore::Migrate() {
  int64_t version = 0;
  int code = db_.QueryInt("PRAGMA user_version", version);
  while (code == SQLITE_OK && version < kHistorySchemaVersion) {
    code = db_.Exec(HistorySchemaStep(static_cast<int>(++version)));
  }
  if (code != SQLITE_OK) {
    const int failure = code;
    const std::string reason = db_.ErrorText(code);
    db_.Exec("ROLLBACK");
    if ((failure & 0xFF) == SQLITE_ERROR) {
      // The statements themselves failed: the tables are not the ones this schema has.
      return Fail(HistoryProblem::Damaged, "the device history " + path_ +
                                               " does not have the tables it should (" + reason +
                                               "); it is kept as it is");
    }
    return FailOnCode(failure, "write");
  }
  return true;
}

bool HistoryStore::MarkInterrupted() {
  std::vector<int64_t> gone;
  {
    SqliteStatement running(db_, "SELECT id, writer FROM jobs WHERE state = 'running'");
    int code = running.Prepared();
    while (code == SQLITE_OK && (code = running.Step()) == SQLITE_ROW) {
      if (!ProcessTagAlive(running.Text(1))) {
        gone.push_back(running.Int(0));
      }
      code = SQLITE_OK;
    }
    if (code != SQLITE_DONE && code != SQLITE_OK) {
      db_.Exec("ROLLBACK");
      return FailOnCode(code, "read");
    }
  }
  SqliteStatement mark(db_, "UPDATE jobs SET state = 'interrupted' WHERE id = ?1");
  for (int64_t id : gone) {
    mark.Reset();
    mark.Bind(1, id);
    const int code = mark.Step();
    if (code != SQLITE_DONE) {
      db_.Exec("ROLLBACK");
      return FailOnCode(code, "write");
    }
  }
  return true;
}

void HistoryStore::Close() {
  db_.Close();
}

bool HistoryStore::Write(int code) {
  lastBusy_ = IsBusy(code);
  if (code == SQLITE_OK || code == SQLITE_DONE || code == SQLITE_ROW) {
    return true;
  }
  problem_ = lastBusy_ ? HistoryProblem::Locked : HistoryProblem::CannotWrite;
  reason_ = lastBusy_ ? "the device history " + path_ + " is locked by another program"
                      : "cannot write the device history " + path_ + ": " + db_.ErrorText(code);
  warning_ = reason_ + "; history is off for the rest of this run";
  return false;
}

bool HistoryStore::Begin() {
  return Write(db_.Exec("BEGIN IMMEDIATE"));
}

bool HistoryStore::Commit() {
  const int code = db_.Exec("COMMIT");
  if (code != SQLITE_OK) {
    Rollback();
  }
  return Write(code);
}

void HistoryStore::Rollback() {
  if (db_.IsOpen() && sqlite3_get_autocommit(db_.Handle()) == 0) {
    db_.Exec("ROLLBACK");
  }
}

bool HistoryStore::RecordDevice(const DeviceRecord& device, bool onlyNewer) {
  SqliteStatement upsert(db_, R"sql(
INSERT INTO devices (type, serial_number, hardware_version, uploader_version, logic_version,
                     processor_version, user_text1, user_text2, port, port_path, usb_node,
                     ip_address, first_seen, last_seen)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?13)
ON CONFLICT (type, serial_number) DO UPDATE SET
  hardware_version = excluded.hardware_version, uploader_version = excluded.uploader_version,
  logic_version = excluded.logic_version, processor_version = excluded.processor_version,
  user_text1 = excluded.user_text1, user_text2 = excluded.user_text2, port = excluded.port,
  port_path = excluded.port_path, usb_node = excluded.usb_node, ip_address = excluded.ip_address,
  last_seen = excluded.last_seen
WHERE ?14 = 0 OR excluded.last_seen >= devices.last_seen
)sql");
  upsert.Bind(1, device.type);
  upsert.Bind(2, device.serialNumber);
  upsert.Bind(3, device.hardwareVersion);
  upsert.Bind(4, device.uploaderVersion);
  upsert.Bind(5, device.logicVersion);
  upsert.Bind(6, device.processorVersion);
  upsert.Bind(7, device.userText1);
  upsert.Bind(8, device.userText2);
  upsert.Bind(9, device.port);
  upsert.Bind(10, device.portPath);
  upsert.Bind(11, device.usbNode);
  upsert.Bind(12, device.ipAddress);
  upsert.Bind(13, device.lastSeen.empty() ? HistoryTimeNow() : device.lastSeen);
  upsert.Bind(14, int64_t{onlyNewer ? 1 : 0});
  return Write(upsert.Step());
}

std::optional<int64_t> HistoryStore::StartJob(const JobRecord& job, const std::string& writer) {
  const std::string started = job.startedAt.empty() ? HistoryTimeNow() : job.startedAt;
  std::optional<int64_t> deviceId;
  if (!job.deviceType.empty() || !job.serialNumber.empty()) {
    // A job names its device, seen now; one not recorded yet gets a row with what the job knows.
    SqliteStatement add(db_, R"sql(
INSERT INTO devices (type, serial_number, first_seen, last_seen) VALUES (?1, ?2, ?3, ?3)
ON CONFLICT (type, serial_number) DO UPDATE SET last_seen = MAX(last_seen, excluded.last_seen)
)sql");
    add.Bind(1, job.deviceType);
    add.Bind(2, job.serialNumber);
    add.Bind(3, started);
    if (!Write(add.Step())) {
      return std::nullopt;
    }
    SqliteStatement find(db_, "SELECT id FROM devices WHERE type = ?1 AND serial_number = ?2");
    find.Bind(1, job.deviceType);
    find.Bind(2, job.serialNumber);
    const int code = find.Step();
    if (code != SQLITE_ROW) {
      Write(code == SQLITE_DONE ? SQLITE_INTERNAL : code);
      return std::nullopt;
    }
    deviceId = find.Int(0);
  }
  JobRecord row = job;
  row.state = kJobRunning;
  row.startedAt = started;
  SqliteStatement insert(db_, InsertStatement());
  if (deviceId) {
    insert.Bind(1, *deviceId);
  }
  insert.Bind(2, writer.empty() ? writerTag_ : writer);
  BindJob(insert, 2, row, kWrittenAtStart);
  if (!Write(insert.Step())) {
    return std::nullopt;
  }
  return db_.LastInsertId();
}

bool HistoryStore::FinishJob(int64_t id, const JobRecord& job, bool onlyNewer) {
  const std::string ended = job.endedAt.empty() ? HistoryTimeNow() : job.endedAt;
  JobRecord row = job;
  row.state = kJobEnded;
  row.endedAt = ended;
  SqliteStatement update(db_, UpdateStatement());
  update.Bind(1, id);
  BindJob(update, 1, row, kWrittenAtEnd | kKeptWhenEmptyAtEnd);
  if (!Write(update.Step())) {
    return false;
  }
  // A connection job starts before its device is known: its end names the device found.
  if (!job.deviceType.empty() || !job.serialNumber.empty()) {
    SqliteStatement attach(db_, R"sql(
UPDATE jobs SET device_id = (SELECT id FROM devices WHERE type = ?2 AND serial_number = ?3)
 WHERE id = ?1 AND device_id IS NULL
)sql");
    attach.Bind(1, id);
    attach.Bind(2, job.deviceType);
    attach.Bind(3, job.serialNumber);
    if (!Write(attach.Step())) {
      return false;
    }
  }
  // The device now runs what the job left on it.
  SqliteStatement device(db_, R"sql(
UPDATE devices SET logic_version = IFNULL(?2, logic_version),
                   processor_version = IFNULL(?3, processor_version),
                   uploader_version = IFNULL(?4, uploader_version),
                   last_seen = MAX(last_seen, ?5)
 WHERE id = (SELECT device_id FROM jobs WHERE id = ?1) AND (?6 = 0 OR ?5 >= last_seen)
)sql");
  device.Bind(1, id);
  device.Bind(2, job.logicAfter);
  device.Bind(3, job.processorAfter);
  device.Bind(4, job.uploaderAfter);
  device.Bind(5, ended);
  device.Bind(6, int64_t{onlyNewer ? 1 : 0});
  return Write(device.Step());
}

bool HistoryStore::FindJob(const std::string& writer, const std::string& startedAt,
                           std::optional<int64_t>& id) {
  id.reset();
  SqliteStatement find(db_, "SELECT id FROM jobs WHERE started_at = ?1 AND writer = ?2");
  find.Bind(1, startedAt);
  find.Bind(2, writer);
  const int code = find.Step();
  if (code == SQLITE_ROW) {
    id = find.Int(0);
  }
  return Write(code);
}

bool HistoryStore::WriteJournal(const std::vector<JournalEntry>& entries) {
  for (const JournalEntry& entry : entries) {
    if (const auto* device = std::get_if<DeviceRecord>(&entry)) {
      if (!RecordDevice(*device, true)) {
        return false;
      }
      continue;
    }
    const auto& kept = std::get<JournalJob>(entry);
    std::optional<int64_t> id;
    if (!FindJob(kept.writer, kept.job.startedAt, id)) {
      return false;
    }
    if (id) {
      if (kept.job.state == kJobEnded && !FillInJob(*id, kept.job)) {
        return false;
      }
      continue;
    }
    id = StartJob(kept.job, kept.writer);
    if (!id || (kept.job.state == kJobEnded && !FinishJob(*id, kept.job, true))) {
      return false;
    }
  }
  return true;
}

// A job the history has already: the journal's end goes in only where the history has none (the
// job is still running there, or was judged interrupted). Over an ended job it sets at most
// whether the device came back, where the history does not say and the result is the same.
bool HistoryStore::FillInJob(int64_t id, const JobRecord& job) {
  std::string state;
  std::optional<int> result;
  std::optional<int> back;
  {
    SqliteStatement row(db_, "SELECT state, result_code, came_back FROM jobs WHERE id = ?1");
    row.Bind(1, id);
    const int code = row.Step();
    if (code != SQLITE_ROW) {
      return Write(code == SQLITE_DONE ? SQLITE_OK : code);
    }
    state = row.Text(0);
    result = row.OptionalInt(1);
    back = row.OptionalInt(2);
  }
  if (state != kJobEnded) {
    return FinishJob(id, job, true);
  }
  if (result != job.resultCode || back || !job.cameBack) {
    return true;
  }
  return SetCameBack(id, job.cameBack);
}

bool HistoryStore::SetCameBack(int64_t id, std::optional<bool> back) {
  SqliteStatement update(db_, "UPDATE jobs SET came_back = ?2 WHERE id = ?1");
  update.Bind(1, id);
  update.Bind(2, back);
  return Write(update.Step());
}

// A file opened only to read may lack the columns of the newest schema: they read as unknown.
std::string HistoryStore::JobSelect(const std::string& moreColumns) const {
  std::string columns;
  for (const JobColumn& column : kJobColumns) {
    if (column.read != nullptr) {
      columns += (columns.empty() ? "" : ", ") +
                 std::string(column.since <= version_ ? column.read : "NULL");
    }
  }
  return "SELECT " + columns + moreColumns +
         " FROM jobs j LEFT JOIN devices d ON d.id = j.device_id";
}

std::vector<DeviceSummary> HistoryStore::Devices(const HistoryFilter& filter) {
  std::vector<DeviceSummary> devices;
  std::vector<int64_t> ids;
  {
    SqliteStatement select(db_, std::string(kDeviceSelect) +
                                    " WHERE (?1 = '' OR serial_number = ?1)"
                                    "   AND (?2 = '' OR last_seen >= ?2)"
                                    " ORDER BY type, serial_number");
    select.Bind(1, filter.serialNumber);
    select.Bind(2, filter.since);
    while (select.Step() == SQLITE_ROW) {
      ids.push_back(select.Int(0));
      devices.push_back({DeviceRow(select), std::nullopt});
    }
  }
  SqliteStatement last(db_, JobSelect() +
                                " WHERE j.device_id = ?1 ORDER BY j.started_at DESC, j.id DESC"
                                " LIMIT 1");
  for (size_t i = 0; i < devices.size(); ++i) {
    last.Reset();
    last.Bind(1, ids[i]);
    if (last.Step() == SQLITE_ROW) {
      devices[i].lastJob = JobRow(last);
    }
  }
  return devices;
}

std::vector<JobRecord> HistoryStore::Jobs(const HistoryFilter& filter) {
  std::vector<JobRecord> jobs;
  SqliteStatement select(db_, JobSelect() +
                                  " WHERE (?1 = '' OR d.serial_number = ?1)"
                                  "   AND (?2 = '' OR j.started_at >= ?2)"
                                  " ORDER BY j.started_at, j.id");
  select.Bind(1, filter.serialNumber);
  select.Bind(2, filter.since);
  while (select.Step() == SQLITE_ROW) {
    jobs.push_back(JobRow(select));
  }
  return jobs;
}

std::vector<JobRecord> HistoryStore::TakeInterrupted() {
  std::vector<JobRecord> jobs;
  if (!Begin()) {
    return jobs;
  }
  {
    SqliteStatement select(db_, JobSelect() +
                                    " WHERE j.state = 'interrupted' AND j.reported = 0"
                                    " ORDER BY j.started_at, j.id");
    while (select.Step() == SQLITE_ROW) {
      jobs.push_back(JobRow(select));
    }
  }
  if (!Write(db_.Exec("UPDATE jobs SET reported = 1 WHERE state = 'interrupted'")) || !Commit()) {
    Rollback();
    return {};
  }
  return jobs;
}

int HistoryStore::SchemaVersion() {
  int64_t version = 0;
  db_.QueryInt("PRAGMA user_version", version);
  return static_cast<int>(version);
}

}  // namespace veltr::history
