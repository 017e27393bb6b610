#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

struct pg_conn;
struct pg_result;

namespace veltr::history {

// The few libpq calls the shared history needs, each object owning its handle. Every network
// wait is bounded: by the deadline, and by a flag another thread may set to end it sooner. The
// connection and its queries run without blocking (libpq's polling calls), so neither a server
// that stopped answering nor a signal to the program leaves a thread stuck in the network.
struct PgDeadline {
  std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max();
  const std::atomic<bool>* cancel = nullptr;

  bool Passed() const;
  bool Cancelled() const { return cancel != nullptr && cancel->load(); }
};

class PgResult {
 public:
  PgResult() = default;
  explicit PgResult(pg_result* result) : result_(result) {}
  ~PgResult();
  PgResult(PgResult&& other) noexcept;
  PgResult& operator=(PgResult&& other) noexcept;
  PgResult(const PgResult&) = delete;
  PgResult& operator=(const PgResult&) = delete;

  // The statement ran (returning rows or not).
  bool Ok() const;
  int Rows() const;
  std::string Text(int row, int column) const;
  bool IsNull(int row, int column) const;
  std::optional<int> OptionalInt(int row, int column) const;
  std::optional<int64_t> OptionalInt64(int row, int column) const;
  std::optional<bool> OptionalBool(int row, int column) const;
  // The server's error: its five-character code ("42501"), and its message on one line.
  std::string SqlState() const;
  std::string Message() const;

 private:
  pg_result* result_ = nullptr;
};

// A parameter: text, or NULL when empty.
using PgParam = std::optional<std::string>;

class PgConnection {
 public:
  PgConnection() = default;
  ~PgConnection();
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  // Connects with the connection string, which libpq completes from its environment (PGHOST,
  // PGSERVICE, ~/.pg_service.conf, ~/.pgpass, ...); an empty one takes those alone. A
  // connect_timeout the string or the environment names shortens the deadline. False with
  // Error() on failure.
  bool Connect(const std::string& conninfo, const PgDeadline& deadline);
  void Close();
  bool IsOpen() const { return conn_ != nullptr; }

  // Runs one statement with text parameters ($1, $2, ...). A result that is not Ok() carries the
  // server's error; when none came (the connection broke, the deadline passed) Error() says why
  // and the connection is closed.
  PgResult Exec(const std::string& sql, const std::vector<PgParam>& params,
                const PgDeadline& deadline);
  // Runs statements without parameters, as many as the text holds (a migration script); the
  // result is the last one's.
  PgResult Exec(const std::string& sql, const PgDeadline& deadline);
  // Exec in two halves, so that the caller works while the server does: Send hands the
  // statement over (false with Error() when it could not), Receive waits for its result.
  bool Send(const std::string& sql, const std::vector<PgParam>& params);
  PgResult Receive(const PgDeadline& deadline);

  // Why the last connection or statement failed, on one line, without libpq's own "connection
  // to server ... failed:" preamble.
  const std::string& Error() const { return error_; }
  // The host (or socket folder) connected to, or tried last.
  std::string Host() const;

 private:
  // Waits until the socket can be read (or written too); false at the deadline or on a
  // cancellation, with Error() set.
  bool WaitForSocket(bool write, const PgDeadline& deadline);
  bool Flush(const PgDeadline& deadline);
  void Fail(const std::string& error);

  pg_conn* conn_ = nullptr;
  std::string error_;
};

// A libpq message on one line: "connection to server on socket ... failed: FATAL:  password
// authentication failed for user "anna"" becomes "password authentication failed for user
// "anna"".
std::string PgMessageLine(const std::string& message);

}  // namespace veltr::history
