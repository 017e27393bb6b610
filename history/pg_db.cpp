/*
 * Wraps libpq so that connecting and querying never block the calling thread past a deadline or a
 * cancellation flag. Connect starts a non-blocking connection and drives PQconnectPoll, waiting on
 * the socket in short slices through WaitForSocket. Statements go out with Send, and Receive
 * pushes pending output through Flush before it collects results. Any failure goes through Fail,
 * which records a one-line message (shaped by PgMessageLine) and closes the handle, so IsOpen()
 * turns false. PgResult owns one pg_result and reads its cells as text, optionally converted.
 */
#include "history/pg_db.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace veltr::history {
namespace {

using Clock = std::chrono::steady_clock;

// A wait on the socket looks at the cancellation flag this often.
constexpr auto kSlice = std::chrono::milliseconds(50);
// Where neither the connection string nor the environment bounds a connection attempt.
constexpr auto kDefaultConnectTimeout = std::chrono::seconds(10);

// Strips one leading severity label of the server's form, a word, a colon and two spaces, and
// leaves any other line unchanged.
std::string WithoutSeverity(std::string line) {
  for (const char* severity : {"FATAL:  ", "ERROR:  ", "PANIC:  "}) {
    const std::string prefix = severity;
    if (line.compare(0, prefix.size(), prefix) == 0) {
      return line.substr(prefix.size());
    }
  }
  return line;
}

// The connect_timeout libpq took from the string or the environment, if any.
std::optional<std::chrono::seconds> ConnectTimeout(pg_conn* conn) {
  // PQconninfo reports the options libpq settled on, including values it took from the environment
  // or a service file; the array is freed before returning.
  PQconninfoOption* options = PQconninfo(conn);
  std::optional<std::chrono::seconds> timeout;
  for (PQconninfoOption* option = options; option != nullptr && option->keyword != nullptr;
       ++option) {
    if (std::string(option->keyword) == "connect_timeout" && option->val != nullptr &&
        *option->val != '\0') {
      // As libpq has it: at least 2 seconds, 0 (or nonsense) waits for ever.
      const long seconds = std::strtol(option->val, nullptr, 10);
      // A positive value below 2 is raised: "1" gives 2 seconds, "30" gives 30 seconds.
      if (seconds > 0) {
        timeout = std::chrono::seconds(std::max(2L, seconds));
      } else {
        // Zero or text that strtol cannot read ("abc" yields 0) gives a year, so the caller's own
        // deadline is what ends the attempt.
        timeout = std::chrono::hours(24 * 365);
      }
    }
  }
  PQconninfoFree(options);
  return timeout;
}

}  // namespace

bool PgDeadline::Passed() const {
  // Reaching the deadline exactly already counts as passed. The default deadline,
  // time_point::max(), never passes.
  return Clock::now() >= until;
}

// For example, "connection to server ... failed: Connection refused\n\tIs the server running
// ...?\n" becomes "Connection refused; is the server running ...?".
std::string PgMessageLine(const std::string& message) {
  const size_t end = message.find('\n');
  std::string line = message.substr(0, end);
  // libpq's hint on the next line ("\tIs the server running ...?") goes after a semicolon.
  std::string hint;
  // A hint is taken only when a tab starts the second line and at least one character follows that
  // tab. It runs to the next newline, or to the end of the text when there is none.
  if (end != std::string::npos && end + 2 < message.size() && message[end + 1] == '\t') {
    hint = message.substr(end + 2, message.find('\n', end + 1) - end - 2);
    // The first letter is lowered so the hint reads as the continuation of the sentence before the
    // semicolon.
    if (!hint.empty() && hint[0] >= 'A' && hint[0] <= 'Z') {
      hint[0] = static_cast<char>(hint[0] - 'A' + 'a');
    }
  }
  const std::string failed = "failed: ";
  // The cut is made after the last "failed: ", and only on lines that begin with libpq's
  // "connection to server".
  if (const size_t at = line.rfind(failed);
      line.rfind("connection to server", 0) == 0 && at != std::string::npos) {
    line = line.substr(at + failed.size());
  }
  line = WithoutSeverity(line);
  // Trailing spaces and carriage returns are dropped, so "; hint" joins cleanly.
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) {
    line.pop_back();
  }
  return hint.empty() ? line : line + "; " + hint;
}

PgResult::~PgResult() {
  PQclear(result_);
}

// The moved-from object keeps a null result and reads as empty: Ok() is false and Rows() is 0.
PgResult::PgResult(PgResult&& other) noexcept : result_(std::exchange(other.result_, nullptr)) {}

PgResult& PgResult::operator=(PgResult&& other) noexcept {
  if (this != &other) {
    PQclear(result_);
    result_ = std::exchange(other.result_, nullptr);
  }
  return *this;
}

bool PgResult::Ok() const {
  // A missing result, such as the empty one returned after a network failure, counts as a fatal
  // error.
  const auto status = result_ == nullptr ? PGRES_FATAL_ERROR : PQresultStatus(result_);
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

int PgResult::Rows() const {
  return result_ == nullptr ? 0 : PQntuples(result_);
}

std::string PgResult::Text(int row, int column) const {
  // NULL cells and missing results both read as an empty string, so IsNull is the only way to tell
  // them apart. The length is taken from libpq, so the text is not cut at an embedded byte.
  if (result_ == nullptr || PQgetisnull(result_, row, column) != 0) {
    return {};
  }
  return std::string(PQgetvalue(result_, row, column),
                     static_cast<size_t>(PQgetlength(result_, row, column)));
}

bool PgResult::IsNull(int row, int column) const {
  return result_ == nullptr || PQgetisnull(result_, row, column) != 0;
}

std::optional<int> PgResult::OptionalInt(int row, int column) const {
  const auto value = OptionalInt64(row, column);
  // The 64-bit value is narrowed to int. Text that strtoll cannot read gives 0, not nullopt.
  return value ? std::optional<int>(static_cast<int>(*value)) : std::nullopt;
}

std::optional<int64_t> PgResult::OptionalInt64(int row, int column) const {
  if (IsNull(row, column)) {
    return std::nullopt;
  }
  return std::strtoll(PQgetvalue(result_, row, column), nullptr, 10);
}

std::optional<bool> PgResult::OptionalBool(int row, int column) const {
  if (IsNull(row, column)) {
    return std::nullopt;
  }
  // Values arrive in text format, where PostgreSQL writes booleans as 't' or 'f'.
  return PQgetvalue(result_, row, column)[0] == 't';
}

std::string PgResult::SqlState() const {
  // Empty when there is no result or the server sent no code, for example when the connection
  // broke.
  const char* state = result_ == nullptr ? nullptr : PQresultErrorField(result_, PG_DIAG_SQLSTATE);
  return state == nullptr ? std::string() : state;
}

std::string PgResult::Message() const {
  if (result_ == nullptr) {
    return {};
  }
  const char* primary = PQresultErrorField(result_, PG_DIAG_MESSAGE_PRIMARY);
  // Client-side errors may carry no primary field. The full message is then flattened to one line
  // instead.
  return primary != nullptr ? std::string(primary) : PgMessageLine(PQresultErrorMessage(result_));
}

PgConnection::~PgConnection() {
  Close();
}

void PgConnection::Close() {
  // Can be called repeatedly. The destructor and Connect both rely on this.
  if (conn_ != nullptr) {
    PQfinish(conn_);
    conn_ = nullptr;
  }
}

void PgConnection::Fail(const std::string& error) {
  // Every failure path ends here, so after any error the handle is gone and later Send or Exec
  // calls report "not connected".
  error_ = error;
  Close();
}

std::string PgConnection::Host() const {
  const char* host = conn_ == nullptr ? nullptr : PQhost(conn_);
  return host == nullptr ? std::string() : host;
}

// Cancellation is checked before the deadline, so a stop request wins even when time has also run
// out. Reading is always watched, so a server message also ends a wait for writing.
bool PgConnection::WaitForSocket(bool write, const PgDeadline& deadline) {
  for (;;) {
    if (deadline.Cancelled()) {
      Fail("stopped");
      return false;
    }
    const auto now = Clock::now();
    if (now >= deadline.until) {
      Fail("no answer in time");
      return false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline.until - now);
    pollfd socket{PQsocket(conn_), static_cast<short>(POLLIN | (write ? POLLOUT : 0)), 0};
    if (socket.fd < 0) {
      Fail("the connection is gone");
      return false;
    }
    // Each poll lasts at most one slice. With 120 ms left it waits 50, 50, then 20 ms, checking
    // the flag between waits. A poll that returns 0 or fails simply loops.
    const int ready = poll(&socket, 1, static_cast<int>(std::min(left, kSlice).count()));
    if (ready > 0) {
      return true;
    }
  }
}

// Any earlier handle is closed first, so a PgConnection can be reconnected.
bool PgConnection::Connect(const std::string& conninfo, const PgDeadline& deadline) {
  Close();
  error_.clear();
  const char* keywords[] = {"dbname", "fallback_application_name", nullptr};
  const char* values[] = {conninfo.c_str(), "veltr", nullptr};
  // Passing 1 for expand_dbname makes libpq treat the dbname value as a full connection string or
  // URI. The fallback application name applies only where the string sets none.
  conn_ = PQconnectStartParams(keywords, values, 1);
  if (conn_ == nullptr) {
    error_ = "out of memory";
    return false;
  }
  // libpq can fail at once, for example on an unparsable connection string, before any socket
  // exists.
  if (PQstatus(conn_) == CONNECTION_BAD) {
    Fail(PgMessageLine(PQerrorMessage(conn_)));
    return false;
  }
  PgDeadline bounded = deadline;
  const auto start = Clock::now();
  // The attempt ends at the earlier of the caller's deadline and start plus the connect timeout.
  // With no timeout given, a 10-second bound applies even under an unbounded deadline.
  const auto timeout = ConnectTimeout(conn_).value_or(kDefaultConnectTimeout);
  if (start + timeout < bounded.until) {
    bounded.until = start + timeout;
  }
  // libpq requires behaving as though the last PQconnectPoll call had answered WRITING, so the
  // first wait is for a writable socket.
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK) {
    if (state == PGRES_POLLING_FAILED) {
      Fail(PgMessageLine(PQerrorMessage(conn_)));
      return false;
    }
    if (!WaitForSocket(state == PGRES_POLLING_WRITING, bounded)) {
      // The generic timeout is restated with the rounded bound: a 2400 ms bound gives "no answer
      // within 2 seconds", a 1499 ms bound gives "1 second".
      if (error_ == "no answer in time") {
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(bounded.until - start);
        const auto seconds = (waited.count() + 500) / 1000;
        error_ =
            "no answer within " + std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
      }
      return false;
    }
    state = PQconnectPoll(conn_);
  }
  // Switched only after the connection is made, so that PQsendQuery never blocks on a full socket
  // and leaves the rest to Flush.
  if (PQsetnonblocking(conn_, 1) != 0) {
    Fail(PgMessageLine(PQerrorMessage(conn_)));
    return false;
  }
  return true;
}

// PQflush returns 1 while output remains queued. The loop then waits until the socket is writable
// (or readable) and tries again, until the output is gone, an error occurs or the deadline passes.
bool PgConnection::Flush(const PgDeadline& deadline) {
  for (;;) {
    const int flushed = PQflush(conn_);
    if (flushed == 0) {
      return true;
    }
    if (flushed < 0) {
      Fail(PgMessageLine(PQerrorMessage(conn_)));
      return false;
    }
    if (!WaitForSocket(true, deadline)) {
      return false;
    }
    // The server may answer while the rest is on its way; what it sent must be read first.
    if (PQconsumeInput(conn_) == 0) {
      Fail(PgMessageLine(PQerrorMessage(conn_)));
      return false;
    }
  }
}

// Clears the previous error so that Error() describes only this statement. A parameter without a
// value becomes a null pointer, which libpq sends as SQL NULL.
bool PgConnection::Send(const std::string& sql, const std::vector<PgParam>& params) {
  error_.clear();
  if (conn_ == nullptr) {
    error_ = "not connected";
    return false;
  }
  std::vector<const char*> values;
  for (const PgParam& param : params) {
    values.push_back(param ? param->c_str() : nullptr);
  }
  // With no parameter types given, the server infers them, which is why the queries cast their
  // parameters (as in $2::timestamp). Parameters and results both travel as text.
  if (PQsendQueryParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                        nullptr, nullptr, 0) == 0) {
    Fail(PgMessageLine(PQerrorMessage(conn_)));
    return false;
  }
  return true;
}

PgResult PgConnection::Exec(const std::string& sql, const std::vector<PgParam>& params,
                            const PgDeadline& deadline) {
  // Receive is skipped when Send fails. The empty result then fails Ok(), and Error() holds the
  // reason.
  return Send(sql, params) ? Receive(deadline) : PgResult();
}

// PQsendQuery uses the simple protocol, which accepts several semicolon-separated statements. The
// parameterised form accepts only one.
PgResult PgConnection::Exec(const std::string& sql, const PgDeadline& deadline) {
  error_.clear();
  if (conn_ == nullptr) {
    error_ = "not connected";
    return PgResult();
  }
  if (PQsendQuery(conn_, sql.c_str()) == 0) {
    Fail(PgMessageLine(PQerrorMessage(conn_)));
    return PgResult();
  }
  return Receive(deadline);
}

// Output is flushed first, because the non-blocking Send may have left part of the statement
// queued.
PgResult PgConnection::Receive(const PgDeadline& deadline) {
  if (!Flush(deadline)) {
    return PgResult();
  }
  PgResult last;
  for (;;) {
    // PQisBusy says whether PQgetResult would block. Input is read only after the socket is
    // readable, so the deadline and cancellation stay in force.
    while (PQisBusy(conn_) != 0) {
      if (!WaitForSocket(false, deadline)) {
        return PgResult();
      }
      if (PQconsumeInput(conn_) == 0) {
        Fail(PgMessageLine(PQerrorMessage(conn_)));
        return PgResult();
      }
    }
    pg_result* result = PQgetResult(conn_);
    if (result == nullptr) {
      break;
    }
    // Reading continues until PQgetResult returns null, which libpq requires before the next
    // query. Assigning here frees each earlier result.
    last = PgResult(result);
  }
  // If the connection itself broke, the reason is moved into Error() and the handle is closed. An
  // ordinary server error leaves the connection open.
  if (!last.Ok() && PQstatus(conn_) == CONNECTION_BAD) {
    Fail(PgMessageLine(PQerrorMessage(conn_)));
  }
  return last;
}

}  // namespace veltr::history
