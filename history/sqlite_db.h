#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace veltr::history {

// The few SQLite calls the history needs, each object owning its handle. Errors come back as
// SQLite's result code with its text; nothing throws.
class SqliteStatement;

class SqliteDb {
 public:
  SqliteDb() = default;
  ~SqliteDb();
  SqliteDb(SqliteDb&& other) noexcept;
  SqliteDb& operator=(SqliteDb&& other) noexcept;
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;

  // Opens (create: makes the file when it is missing; readOnly: never writes) with extended
  // result codes on.
  int Open(const std::string& path, bool create, bool readOnly = false);
  // Opens read-only a file that nothing can change now (on a read-only medium): SQLite then
  // needs none of the files it keeps beside a file in write-ahead log mode.
  int OpenImmutable(const std::string& path);
  void Close();
  bool IsOpen() const { return db_ != nullptr; }
  // The file was opened but cannot be written (its permissions let this process read it only).
  bool ReadOnly() const;

  void SetBusyTimeout(int milliseconds);
  // Runs statements that return no rows.
  int Exec(const std::string& sql);
  // The first column of the first row, for PRAGMA and count queries.
  int QueryInt(const std::string& sql, int64_t& value);
  int QueryText(const std::string& sql, std::string& value);
  int64_t LastInsertId() const;
  // The connection's last error text, or the text of code when there is no connection.
  std::string ErrorText(int code) const;

  sqlite3* Handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

class SqliteStatement {
 public:
  SqliteStatement(SqliteDb& db, const std::string& sql);
  ~SqliteStatement();
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  // The result of preparing: SQLITE_OK, or why the statement could not be made.
  int Prepared() const { return prepared_; }

  // Binds from 1; an empty optional binds NULL.
  void Bind(int index, const std::string& text);
  void Bind(int index, int64_t value);
  void Bind(int index, const std::optional<int>& value);
  void Bind(int index, const std::optional<bool>& value);  // 1, 0 or NULL
  // SQLITE_ROW, SQLITE_DONE or an error.
  int Step();
  void Reset();

  std::string Text(int column) const;
  int64_t Int(int column) const;
  std::optional<int> OptionalInt(int column) const;

 private:
  sqlite3_stmt* statement_ = nullptr;
  int prepared_ = 0;
};

}  // namespace veltr::history
