/*
 * Wraps the SQLite C API in move-only objects. SqliteDb owns a connection handle and closes it on
 * destruction or on a new Open. SqliteStatement prepares against a SqliteDb's handle and finalizes
 * it when it goes. Every call reports SQLite's integer result code; with extended result codes on,
 * ErrorText can match that code against the connection's own message.
 */
#include "history/sqlite_db.h"

#include <sqlite3.h>

#include <cstdio>
#include <utility>

namespace veltr::history {

SqliteDb::~SqliteDb() {
  Close();
}

// The moved-from object is left with no handle, so its destructor closes nothing.
SqliteDb::SqliteDb(SqliteDb&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

SqliteDb& SqliteDb::operator=(SqliteDb&& other) noexcept {
  if (this != &other) {
    Close();
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

int SqliteDb::Open(const std::string& path, bool create, bool readOnly) {
  // Any connection already open is closed first, so one object never holds two handles.
  Close();
  const int flags = (readOnly ? SQLITE_OPEN_READONLY
                              : SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0)) |
                    SQLITE_OPEN_FULLMUTEX;
  const int code = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  // SQLite can hand back a handle even when opening fails, so extended codes are switched on
  // whenever there is one; the caller judges success by the returned code.
  if (db_ != nullptr) {
    sqlite3_extended_result_codes(db_, 1);
  }
  return code;
}

int SqliteDb::OpenImmutable(const std::string& path) {
  Close();
  std::string uri = "file:";
  // '?', '#' and '%' have meanings in a URI, so they are percent-escaped: "a?b" becomes
  // "file:a%3Fb?immutable=1".
  for (char c : path) {
    if (c == '?' || c == '#' || c == '%') {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
      uri += escaped;
    } else {
      uri += c;
    }
  }
  uri += "?immutable=1";
  const int code = sqlite3_open_v2(
      uri.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (db_ != nullptr) {
    sqlite3_extended_result_codes(db_, 1);
  }
  return code;
}

void SqliteDb::Close() {
  if (db_ != nullptr) {
    // With close_v2, the connection is freed once its last statement is finalized, so closing
    // while statements are still alive is allowed.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

bool SqliteDb::ReadOnly() const {
  return db_ != nullptr && sqlite3_db_readonly(db_, "main") == 1;
}

void SqliteDb::SetBusyTimeout(int milliseconds) {
  sqlite3_busy_timeout(db_, milliseconds);
}

int SqliteDb::Exec(const std::string& sql) {
  return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
}

// When the query returns no row, this still returns SQLITE_OK and leaves value as it was.
int SqliteDb::QueryInt(const std::string& sql, int64_t& value) {
  SqliteStatement statement(*this, sql);
  if (statement.Prepared() != SQLITE_OK) {
    return statement.Prepared();
  }
  const int code = statement.Step();
  if (code == SQLITE_ROW) {
    value = statement.Int(0);
    return SQLITE_OK;
  }
  return code == SQLITE_DONE ? SQLITE_OK : code;
}

int SqliteDb::QueryText(const std::string& sql, std::string& value) {
  SqliteStatement statement(*this, sql);
  if (statement.Prepared() != SQLITE_OK) {
    return statement.Prepared();
  }
  const int code = statement.Step();
  if (code == SQLITE_ROW) {
    value = statement.Text(0);
    return SQLITE_OK;
  }
  return code == SQLITE_DONE ? SQLITE_OK : code;
}

int64_t SqliteDb::LastInsertId() const {
  return sqlite3_last_insert_rowid(db_);
}

std::string SqliteDb::ErrorText(int code) const {
  // The connection's detailed message is used only when its last error is this very code;
  // otherwise SQLite's generic text for the code is returned.
  if (db_ != nullptr && sqlite3_extended_errcode(db_) == code) {
    return sqlite3_errmsg(db_);
  }
  return sqlite3_errstr(code);
}

SqliteStatement::SqliteStatement(SqliteDb& db, const std::string& sql) {
  prepared_ = sqlite3_prepare_v2(db.Handle(), sql.c_str(), static_cast<int>(sql.size()),
                                 &statement_, nullptr);
}

SqliteStatement::~SqliteStatement() {
  sqlite3_finalize(statement_);
}

void SqliteStatement::Bind(int index, const std::string& text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the string need not outlive the binding.
  sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()),
                    SQLITE_TRANSIENT);
}

void SqliteStatement::Bind(int index, int64_t value) {
  sqlite3_bind_int64(statement_, index, value);
}

void SqliteStatement::Bind(int index, const std::optional<int>& value) {
  if (value) {
    sqlite3_bind_int64(statement_, index, *value);
  } else {
    sqlite3_bind_null(statement_, index);
  }
}

void SqliteStatement::Bind(int index, const std::optional<bool>& value) {
  Bind(index, value ? std::optional<int>(*value ? 1 : 0) : std::nullopt);
}

int SqliteStatement::Step() {
  // With no statement, because preparing failed, the preparing code is returned instead of
  // stepping.
  return statement_ == nullptr ? prepared_ : sqlite3_step(statement_);
}

void SqliteStatement::Reset() {
  sqlite3_reset(statement_);
  // Bindings are cleared too, so a reused statement starts from NULLs and not from the previous
  // row's values.
  sqlite3_clear_bindings(statement_);
}

std::string SqliteStatement::Text(int column) const {
  const auto* text = sqlite3_column_text(statement_, column);
  if (text == nullptr) {
    return {};
  }
  // The length comes from the column's byte count instead of the first NUL.
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<size_t>(sqlite3_column_bytes(statement_, column)));
}

int64_t SqliteStatement::Int(int column) const {
  return sqlite3_column_int64(statement_, column);
}

std::optional<int> SqliteStatement::OptionalInt(int column) const {
  // NULL gives an empty optional, which keeps it apart from a stored 0. Other values are narrowed
  // from 64 to 32 bits.
  if (sqlite3_column_type(statement_, column) == SQLITE_NULL) {
    return std::nullopt;
  }
  return static_cast<int>(sqlite3_column_int64(statement_, column));
}

}  // namespace veltr::history
