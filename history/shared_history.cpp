/*
 * Copies the local history's unsent device, job and came-back rows to a PostgreSQL schema, and
 * answers questions about what every sender has stored there. SendAll pipelines the copy: while
 * one batch is at the server, the next is read from the store and encoded as JSON. A batch is
 * marked sent only after the server accepts it. The reader builds its SELECT lists from
 * kJobColumns through the same SentJobColumn filter that ReadJob uses, so the positions of the
 * query columns and the reads line up. Stored times are shown corrected by each sender's clock
 * offset whenever that offset exceeds a tolerance.
 */
#include "history/shared_history.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <variant>

#include "history/history_outbox.h"
#include "history/history_path.h"
#include "history/history_store.h"
#include "history/job_columns.h"

namespace veltr::history {
namespace {

using nlohmann::json;

// A job's columns as the shared history has them: those of the local table that hold a field of
// the record (kJobColumns), but its row id. A column added there is sent too, so the server's
// schema gets a migration that adds it.
bool SentJobColumn(const JobColumn& column) {
  // The same filter is used by JobJson, SentJobColumns, JobColumns, ReadJob and the skip count in
  // Devices. Changing it changes all of them together.
  return column.column != nullptr && !std::holds_alternative<std::monostate>(column.member) &&
         !std::holds_alternative<int64_t JobRecord::*>(column.member);
}

bool IsTimeColumn(const std::string& name) {
  // "started_at" matches. "_at" alone does not, because at least one character must come before
  // the suffix.
  return name.size() > 3 && name.compare(name.size() - 3, 3, "_at") == 0;
}

// "YYYY-MM-DD HH:MM:SS", as the history writes its times.
bool IsHistoryTime(const std::string& text) {
  // A '0' in the shape stands for any digit, and every other character must match exactly. Only
  // the shape is checked, so "9999-99-99 99:99:99" passes.
  static const std::string kShape = "0000-00-00 00:00:00";
  if (text.size() != kShape.size()) {
    return false;
  }
  for (size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == '0' ? !digit : text[i] != kShape[i]) {
      return false;
    }
  }
  return true;
}

// The server keeps text as UTF-8 without NUL: what cannot be kept becomes U+FFFD (bytes that are
// not UTF-8 become it when the JSON is written).
json Text(const std::string& text) {
  // Text without a NUL byte is kept as it is.
  if (text.find('\0') == std::string::npos) {
    return text;
  }
  std::string kept;
  for (char c : text) {
    kept += c == '\0' ? std::string("\xEF\xBF\xBD") : std::string(1, c);
  }
  return kept;
}

json Time(const std::string& text) {
  // Anything else becomes JSON null, which json_to_recordset turns into a NULL timestamp.
  return IsHistoryTime(text) ? json(text) : json(nullptr);
}

json Optional(const std::optional<int>& value) {
  return value ? json(*value) : json(nullptr);
}

json DeviceJson(const OutboxDevice& row) {
  const DeviceRecord& d = row.device;
  // A device without a usable last sighting takes its first one, so both times are filled whenever
  // either is.
  const std::string lastSeen = IsHistoryTime(d.lastSeen) ? d.lastSeen : d.firstSeen;
  return {{"revision", row.revision},
          {"type", Text(d.type)},
          {"serial_number", Text(d.serialNumber)},
          {"hardware_version", Optional(d.hardwareVersion)},
          {"uploader_version", Optional(d.uploaderVersion)},
          {"logic_version", Optional(d.logicVersion)},
          {"processor_version", Optional(d.processorVersion)},
          {"user_text1", Text(d.userText1)},
          {"user_text2", Text(d.userText2)},
          {"port", Text(d.port)},
          {"port_path", Text(d.portPath)},
          {"usb_node", Text(d.usbNode)},
          {"ip_address", Text(d.ipAddress)},
          {"first_seen", Time(d.firstSeen)},
          {"last_seen", Time(lastSeen)}};
}

json JobJson(const OutboxJob& row) {
  // The three leading keys match the first three entries of SentJobColumns. json_to_recordset
  // pairs keys with columns by name.
  json object = {{"writer", Text(row.writer)},
                 {"type", Text(row.job.deviceType)},
                 {"serial_number", Text(row.job.serialNumber)}};
  for (const JobColumn& column : kJobColumns) {
    if (!SentJobColumn(column)) {
      continue;
    }
    // The monostate and int64 branches do nothing, since SentJobColumn has already excluded those
    // columns. They are here so that the visitor handles every alternative.
    std::visit(Overloaded{[](std::monostate) {}, [](int64_t JobRecord::*) {},
                          [&](std::string JobRecord::*field) {
                            object[column.column] = IsTimeColumn(column.column)
                                                        ? Time(row.job.*field)
                                                        : Text(row.job.*field);
                          },
                          [&](std::optional<int> JobRecord::*field) {
                            object[column.column] = Optional(row.job.*field);
                          },
                          [&](std::optional<bool> JobRecord::*field) {
                            const auto& value = row.job.*field;
                            object[column.column] = value ? json(*value) : json(nullptr);
                          }},
               column.member);
  }
  return object;
}

json CameBackJson(const OutboxCameBack& row) {
  return {{"writer", Text(row.writer)},
          {"started_at", Time(row.startedAt)},
          {"came_back", row.cameBack}};
}

// INSERT ... SELECT from a JSON array of rows (the parameter rows) with who sends them ($4 to $7);
// a row that is there already changes nothing.
std::string InsertFromJson(const std::string& table,
                           const std::vector<std::pair<std::string, std::string>>& columns,
                           const std::string& rows) {
  // For came_back this builds "INSERT INTO veltrano.came_back (laptop_id, laptop, os_user,
  // laptop_clock, writer, started_at, came_back) SELECT $4, $5, $6, $7::timestamp, r.writer,
  // r.started_at, r.came_back FROM json_to_recordset($3::json) AS r(writer text, started_at
  // timestamp, came_back boolean) ON CONFLICT DO NOTHING".
  std::string names = "laptop_id, laptop, os_user, laptop_clock";
  std::string values = "$4, $5, $6, $7::timestamp";
  std::string record;
  for (const auto& [name, type] : columns) {
    names += ", " + name;
    values += ", r." + name;
    record += (record.empty() ? "" : ", ") + name + " " + type;
  }
  return "INSERT INTO veltrano." + table + " (" + names + ") SELECT " + values +
         " FROM json_to_recordset(" + rows + "::json) AS r(" + record + ") ON CONFLICT DO NOTHING";
}

std::vector<std::pair<std::string, std::string>> DeviceColumns() {
  return {{"revision", "bigint"},
          {"type", "text"},
          {"serial_number", "text"},
          {"hardware_version", "integer"},
          {"uploader_version", "integer"},
          {"logic_version", "integer"},
          {"processor_version", "integer"},
          {"user_text1", "text"},
          {"user_text2", "text"},
          {"port", "text"},
          {"port_path", "text"},
          {"usb_node", "text"},
          {"ip_address", "text"},
          {"first_seen", "timestamp"},
          {"last_seen", "timestamp"}};
}

std::vector<std::pair<std::string, std::string>> SentJobColumns() {
  // The SQL types follow the shape of each member: optional<int> is integer, optional<bool> is
  // boolean, and a string is a timestamp when its name ends in "_at", text otherwise. These mirror
  // the JSON values that JobJson writes.
  std::vector<std::pair<std::string, std::string>> columns = {
      {"writer", "text"}, {"type", "text"}, {"serial_number", "text"}};
  for (const JobColumn& column : kJobColumns) {
    if (!SentJobColumn(column)) {
      continue;
    }
    const std::string name = column.column;
    std::string type = IsTimeColumn(name) ? "timestamp" : "text";
    if (std::holds_alternative<std::optional<int> JobRecord::*>(column.member)) {
      type = "integer";
    } else if (std::holds_alternative<std::optional<bool> JobRecord::*>(column.member)) {
      type = "boolean";
    }
    columns.emplace_back(name, type);
  }
  return columns;
}

// A batch in one statement, so one transaction and one trip: the devices ($1), the jobs ($2) and
// the came-back answers ($3) as JSON arrays, who sends them ($4 to $7).
const std::string& BatchInsert() {
  // Built on the first call and reused afterwards. PostgreSQL runs every data-modifying WITH
  // clause even when the final SELECT does not refer to it, so all three inserts run in one
  // statement.
  static const std::string sql =
      "WITH devices AS (" + InsertFromJson("devices", DeviceColumns(), "$1") + "), jobs AS (" +
      InsertFromJson("jobs", SentJobColumns(), "$2") + "), came_back AS (" +
      InsertFromJson("came_back",
                     {{"writer", "text"}, {"started_at", "timestamp"}, {"came_back", "boolean"}},
                     "$3") +
      ") SELECT 1";
  return sql;
}

std::string HostName() {
  char name[256] = {};
  // Passing one byte less than the buffer keeps the last byte zero, so the name stays terminated
  // even if it is cut short.
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
    return "unknown";
  }
  return name;
}

std::string OsUser() {
  // Without a password entry, the numeric effective user id is sent instead.
  if (const passwd* entry = getpwuid(geteuid()); entry != nullptr && entry->pw_name != nullptr) {
    return entry->pw_name;
  }
  return std::to_string(geteuid());
}

// Who sends, for every row of a sync.
struct Sender {
  std::string laptopId;
  // The host name and the user are looked up once for each Sender, meaning once per sync.
  std::string laptop = HostName();
  std::string osUser = OsUser();
};

// A batch's parameters: its rows as JSON (a row without its time cannot be kept there: it is
// left out, and marked sent with the others).
std::vector<PgParam> BatchParams(const OutboxBatch& batch, const Sender& sender,
                                 const SyncOptions& options) {
  // A device needs one valid time, and a job or came-back answer needs a valid startedAt. Rows
  // left out stay in the batch, so MarkSent still marks them.
  json devices = json::array();
  for (const OutboxDevice& row : batch.devices) {
    if (IsHistoryTime(row.device.lastSeen) || IsHistoryTime(row.device.firstSeen)) {
      devices.push_back(DeviceJson(row));
    }
  }
  json jobs = json::array();
  for (const OutboxJob& row : batch.jobs) {
    if (IsHistoryTime(row.job.startedAt)) {
      jobs.push_back(JobJson(row));
    }
  }
  json backs = json::array();
  for (const OutboxCameBack& row : batch.cameBacks) {
    if (IsHistoryTime(row.startedAt)) {
      backs.push_back(CameBackJson(row));
    }
  }
  const auto text = [](const json& rows) {
    // The replace handler writes invalid UTF-8 as U+FFFD instead of throwing. Passing false for
    // ensure_ascii keeps other characters as they are.
    return rows.dump(-1, ' ', false, json::error_handler_t::replace);
  };
  // The laptop's clock as the batch goes: the server puts its own beside it.
  const std::string clock = options.laptopClock ? options.laptopClock() : HistoryTimeNow();
  // The order is the parameter order of BatchInsert: three JSON arrays for $1 to $3, then laptop
  // id, host, user and clock for $4 to $7.
  return {text(devices), text(jobs),    text(backs), sender.laptopId,
          sender.laptop, sender.osUser, clock};
}

std::string Refusal(const PgConnection& db, const SharedServer& server, const PgResult& result) {
  // An empty Error() means the server answered with an error of its own. Otherwise the connection
  // failed or ran out of time, and the handle is closed.
  return db.Error().empty()
             ? "server \"" + server.name + "\" refused the records: " + result.Message()
             : "server \"" + server.name + "\": " + db.Error();
}

// The rows of the open store, batch after batch: while the server takes one batch, the next is
// read from the file; a batch is marked sent once the server committed it.
void SendAll(HistoryStore& store, const SharedServer& server, const SyncOptions& options,
             SyncReport& report) {
  // Both the count and the laptop id must be readable before anything is sent. Otherwise the
  // outbox's error is reported and nothing more is done.
  HistoryOutbox outbox(store);
  const auto total = outbox.Unsent();
  const auto laptop = outbox.LaptopId();
  if (!total || !laptop) {
    report.error = outbox.Error();
    return;
  }
  report.unsent = total;
  report.done = *total == 0;
  PgConnection db;
  // With nothing unsent the sync is already done and no connection is made. A failed open leaves
  // its reason in report.error.
  if (*total == 0 || !OpenSharedHistory(db, server, options.deadline, report.error)) {
    return;
  }
  Sender sender;
  sender.laptopId = *laptop;
  OutboxBatch sending;
  OutboxCursor cursor;
  // The first batch goes out before the loop. Each pass then reads and encodes the next batch
  // before waiting for the current one, so reading the file overlaps the server's work.
  bool sent = outbox.Next(options.batchRows, cursor, sending) && sending.Size() > 0 &&
              db.Send(BatchInsert(), BatchParams(sending, sender, options));
  while (sent) {
    // The cursor moves past the batch in flight, so the next read continues after it.
    cursor = sending.End(cursor);
    OutboxBatch next;
    const bool more = outbox.Next(options.batchRows, cursor, next) && next.Size() > 0;
    const auto params = more ? BatchParams(next, sender, options) : std::vector<PgParam>();
    const PgResult result = db.Receive(options.deadline);
    if (!result.Ok()) {
      report.error = Refusal(db, server, result);
      break;
    }
    // If marking fails, the loop stops without sending more. The outbox's error is picked up
    // below.
    if (!outbox.MarkSent(sending)) {
      break;
    }
    report.sent += static_cast<int64_t>(sending.Size());
    if (options.progress) {
      options.progress(report.sent, *total);
    }
    sending = std::move(next);
    // The loop ends when the store has no more rows or the Send fails. After a failed Send,
    // Error() holds the reason.
    sent = more && db.Send(BatchInsert(), params);
  }
  if (report.error.empty()) {
    // A refusal is kept first. Otherwise the store's error, then the connection's error, is
    // reported, and both are empty after a clean run.
    report.error = !outbox.Error().empty() ? outbox.Error() : db.Error();
  }
  report.unsent = outbox.Unsent();
  // An unknown count counts as unfinished, because value_or(1) is not zero.
  report.done = report.error.empty() && report.unsent.value_or(1) == 0;
}

// A time column as the history writes times, corrected by the offset of its sender's clock
// where that was off.
std::string Corrected(const std::string& alias, const std::string& column) {
  const std::string offset = alias + ".clock_offset";
  // When the offset exceeds the tolerance in either direction, it is subtracted: a stored 12:01:30
  // with an offset of 90 seconds reads 12:00:00. A NULL offset fails the test, so the time is
  // shown as stored.
  return "to_char(CASE WHEN abs(extract(epoch FROM " + offset + ")) > " +
         std::to_string(kClockToleranceSeconds) + " THEN " + alias + "." + column + " - " + offset +
         " ELSE " + alias + "." + column + " END, 'YYYY-MM-DD HH24:MI:SS')";
}

// Who sent the row of alias: 4 columns.
std::string OriginColumns(const std::string& alias) {
  // The fourth column is the offset in whole seconds, and NULL within the tolerance because the
  // CASE has no ELSE. ReadOrigin reads these four columns in the same order.
  return alias + ".laptop, " + alias + ".technician, " + alias +
         ".os_user, CASE WHEN abs(extract(" + "epoch FROM " + alias + ".clock_offset)) > " +
         std::to_string(kClockToleranceSeconds) + " THEN round(extract(epoch FROM " + alias +
         ".clock_offset))::bigint END";
}

SharedOrigin ReadOrigin(const PgResult& result, int row, int& column) {
  SharedOrigin origin;
  // Column is passed by reference and advanced by four, so the reads that follow continue where
  // this one stops.
  origin.laptop = result.Text(row, column++);
  origin.technician = result.Text(row, column++);
  origin.osUser = result.Text(row, column++);
  origin.clockOffset = result.OptionalInt64(row, column++);
  return origin;
}

// The job columns JobRecord reads from a job row of alias: kind, state, the times, then the
// other sent columns in their order, the came-back answer last (told with the job or after it).
std::string JobColumns(const std::string& a) {
  // Type and serial number come first, then every sent column in kJobColumns order, which is the
  // order ReadJob expects.
  std::string columns = a + ".type, " + a + ".serial_number";
  for (const JobColumn& column : kJobColumns) {
    if (!SentJobColumn(column)) {
      continue;
    }
    const std::string name = column.column;
    if (name == "came_back") {
      // An answer stored later in came_back for the same job (matched on technician, laptop,
      // writer and start time) takes precedence over the answer stored with the job.
      columns +=
          ", coalesce((SELECT c.came_back FROM veltrano.came_back c WHERE (c.technician, "
          "c.laptop_id, c.writer, c.started_at) = (" +
          a + ".technician, " + a + ".laptop_id, " + a + ".writer, " + a + ".started_at)), " + a +
          ".came_back)";
    } else {
      columns += ", " + (IsTimeColumn(name) ? Corrected(a, name) : a + "." + name);
    }
  }
  return columns;
}

JobRecord ReadJob(const PgResult& result, int row, int& column) {
  JobRecord job;
  job.deviceType = result.Text(row, column++);
  job.serialNumber = result.Text(row, column++);
  for (const JobColumn& c : kJobColumns) {
    if (!SentJobColumn(c)) {
      continue;
    }
    // The index is fixed before the visit, because the lambdas run after column has already moved
    // on.
    const int at = column++;
    std::visit(Overloaded{[](std::monostate) {}, [](int64_t JobRecord::*) {},
                          [&](std::string JobRecord::*field) { job.*field = result.Text(row, at); },
                          [&](std::optional<int> JobRecord::*field) {
                            job.*field = result.OptionalInt(row, at);
                          },
                          [&](std::optional<bool> JobRecord::*field) {
                            job.*field = result.OptionalBool(row, at);
                          }},
               c.member);
  }
  return job;
}

// Twelve columns. DevicesQuery adds the two corrected times after them, which makes the fourteen
// that ReadDevice reads.
constexpr const char* kDeviceColumns =
    "s.type, s.serial_number, s.hardware_version, s.uploader_version, s.logic_version, "
    "s.processor_version, s.user_text1, s.user_text2, s.port, s.port_path, s.usb_node, "
    "s.ip_address";

DeviceRecord ReadDevice(const PgResult& result, int row, int& column) {
  DeviceRecord device;
  device.type = result.Text(row, column++);
  device.serialNumber = result.Text(row, column++);
  device.hardwareVersion = result.OptionalInt(row, column++);
  device.uploaderVersion = result.OptionalInt(row, column++);
  device.logicVersion = result.OptionalInt(row, column++);
  device.processorVersion = result.OptionalInt(row, column++);
  device.userText1 = result.Text(row, column++);
  device.userText2 = result.Text(row, column++);
  device.port = result.Text(row, column++);
  device.portPath = result.Text(row, column++);
  device.usbNode = result.Text(row, column++);
  device.ipAddress = result.Text(row, column++);
  device.firstSeen = result.Text(row, column++);
  device.lastSeen = result.Text(row, column++);
  return device;
}

// The latest job of the device of s (of one kind, or any): the latest by the corrected time, and
// of one job found interrupted and later ended, the end. One look into jobs_by_device.
std::string LatestJob(const std::string& where) {
  // The extra condition is appended inside the lateral WHERE. LEFT JOIN ... ON true keeps a device
  // that has no matching job, with NULL job columns.
  return "LEFT JOIN LATERAL (SELECT * FROM veltrano.jobs j WHERE j.serial_number = "
         "s.serial_number AND j.type = s.type" +
         where + " ORDER BY j.event_at DESC, j.state, j.received_at DESC LIMIT 1) ";
}

// $1 one serial number, $2 seen since, $3 part of the serial number, $4 failed only, $5 at most.
std::string DevicesQuery() {
  // The columns are the device's (14), its origin (4), a flag that a job exists, the job's columns
  // and origin, the corrected start of the latest upgrade, and whether that upgrade failed. Empty
  // text turns a filter off. A limit of zero or less gives LIMIT NULL, which means no limit.
  const std::string failed = "(u.state = 'interrupted' OR coalesce(u.result_code, 0) <> 0)";
  return "SELECT " + std::string(kDeviceColumns) + ", " + Corrected("s", "first_seen") + ", " +
         Corrected("s", "last_seen") + ", " + OriginColumns("s") + ", j.type IS NOT NULL, " +
         JobColumns("j") + ", " + OriginColumns("j") + ", " + Corrected("u", "started_at") + ", " +
         "CASE WHEN u.type IS NOT NULL THEN " + failed +
         " END FROM (SELECT DISTINCT ON (serial_number, type) * FROM veltrano.devices WHERE "
         "($1::text = '' OR serial_number = $1::text) AND ($3::text = '' OR "
         "replace(lower(serial_number), '-', '') LIKE '%' || $3::text || '%' ESCAPE '\\') "
         "ORDER BY serial_number, type, seen_at DESC, received_at DESC) s " +
         LatestJob("") + "j ON true " + LatestJob(" AND j.kind = 'upgrade'") +
         "u ON true WHERE ($2::text = '' OR s.seen_at >= $2::timestamp) AND (NOT $4::boolean OR "
         "coalesce(" +
         failed +
         ", false)) ORDER BY s.type, s.serial_number LIMIT CASE WHEN $5::bigint > 0 THEN "
         "$5::bigint END";
}

// $1 the serial number, $2 since: each job once, in the order they happened.
std::string JobsQuery() {
  // Of the rows stored for one job, DISTINCT ON keeps the one whose state sorts first. The since
  // filter applies after that choice.
  return "SELECT " + JobColumns("j") + ", " + OriginColumns("j") +
         " FROM (SELECT DISTINCT ON (technician, laptop_id, writer, started_at) * FROM "
         "veltrano.jobs WHERE serial_number = $1::text ORDER BY technician, laptop_id, writer, "
         "started_at, state) j WHERE ($2::text = '' OR j.event_at >= $2::timestamp) ORDER BY "
         "j.event_at, j.received_at";
}

// A pattern for LIKE that finds the text itself: its own % _ and \ are escaped.
std::string LikeText(const std::string& text) {
  // This matches DevicesQuery, which lowers the serial number and drops its dashes before LIKE ...
  // ESCAPE '\'. "AB-1_2" becomes "ab1\_2".
  std::string pattern;
  for (char c : text) {
    if (c == '-') {
      continue;
    }
    if (c == '%' || c == '_' || c == '\\') {
      pattern += '\\';
    }
    pattern += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return pattern;
}

}  // namespace

bool SharedHistoryReader::Open(const SharedServer& server, const PgDeadline& deadline) {
  // The server and deadline are kept for every later question. The deadline is a fixed point in
  // time, so all questions share one time budget.
  server_ = server;
  deadline_ = deadline;
  return OpenSharedHistory(db_, server, deadline, error_);
}

bool SharedHistoryReader::Refused(const PgResult& result) {
  // Always returns false, so a caller can report and fail in one step.
  error_ = db_.Error().empty()
               ? "server \"" + server_.name + "\" refused the question: " + result.Message()
               : "server \"" + server_.name + "\": " + db_.Error();
  return false;
}

std::optional<std::vector<SharedDevice>> SharedHistoryReader::Devices(const SharedFilter& filter) {
  // The parameters follow DevicesQuery's $1 to $5. The flag and the limit travel as text for the
  // server to cast.
  PgResult result =
      db_.Exec(DevicesQuery(),
               {filter.serialNumber, filter.since, LikeText(filter.serialContains),
                std::string(filter.failedOnly ? "true" : "false"), std::to_string(filter.limit)},
               deadline_);
  if (!result.Ok()) {
    Refused(result);
    return std::nullopt;
  }
  std::vector<SharedDevice> devices;
  for (int row = 0; row < result.Rows(); ++row) {
    SharedDevice& shared = devices.emplace_back();
    int column = 0;
    shared.device = ReadDevice(result, row, column);
    shared.origin = ReadOrigin(result, row, column);
    // A false or NULL flag means the device has no job, and the job columns hold NULLs.
    if (result.OptionalBool(row, column++).value_or(false)) {
      SharedJob job;
      job.job = ReadJob(result, row, column);
      job.origin = ReadOrigin(result, row, column);
      shared.lastJob = std::move(job);
    } else {
      // This skips the job's columns without reading them: the sent columns, plus type and serial
      // number (2), plus the origin (4). With ten sent columns, that is sixteen.
      column +=
          static_cast<int>(std::count_if(kJobColumns.begin(), kJobColumns.end(), SentJobColumn)) +
          2 + 4;
    }
    // Empty when the device has no upgrade job, because Text reads NULL as empty.
    shared.lastUpgradeAt = result.Text(row, column++);
    shared.lastUpgradeFailed = result.OptionalBool(row, column++);
  }
  return devices;
}

std::optional<std::vector<SharedJob>> SharedHistoryReader::Jobs(const std::string& serialNumber,
                                                                const std::string& since) {
  PgResult result = db_.Exec(JobsQuery(), {serialNumber, since}, deadline_);
  if (!result.Ok()) {
    Refused(result);
    return std::nullopt;
  }
  std::vector<SharedJob> jobs;
  for (int row = 0; row < result.Rows(); ++row) {
    int column = 0;
    SharedJob& job = jobs.emplace_back();
    job.job = ReadJob(result, row, column);
    job.origin = ReadOrigin(result, row, column);
  }
  return jobs;
}

SyncReport SyncSharedHistory(const std::string& historyPath, const SharedServer& server,
                             const SyncOptions& options) {
  SyncReport report;
  std::error_code ec;
  // A history file that does not exist means there is nothing to send, which counts as done with
  // zero unsent. The error_code overload keeps exists from throwing.
  if (!std::filesystem::exists(historyPath, ec)) {
    report.done = true;
    report.unsent = 0;
    return report;
  }
  HistoryStore store;
  HistoryOpenOptions open;
  // Syncing never creates a history. The store waits up to a second for its lock.
  open.create = false;
  open.lockWaitMs = 1000;
  open.busyTimeoutMs = 1000;  // the marks wait for a writer's short commits
  if (!store.Open(historyPath, open)) {
    report.error = store.Reason();
    return report;
  }
  SendAll(store, server, options, report);
  return report;
}

std::string UnsentText(const SyncReport& report) {
  // With no error recorded, the rows are reported as not sent in time. An unknown count leaves out
  // the number; a count of 1 gives "1 record".
  const std::string reason = report.error.empty() ? "not sent in time" : report.error;
  if (!report.unsent) {
    return "records not yet in the shared history: " + reason;
  }
  return std::to_string(*report.unsent) + (*report.unsent == 1 ? " record" : " records") +
         " not yet in the shared history: " + reason;
}

}  // namespace veltr::history
