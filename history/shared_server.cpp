/*
 * Picks the shared history's server from a setting or libpq's environment, connects to it and
 * checks or builds its schema. ChooseSharedServer parses the connection string only to name the
 * server and to reject one holding a password. OpenSharedHistory and InitSharedServer both connect
 * first and read the schema version from veltrano.schema_migrations. Opening accepts only the
 * exact version this program knows. Init applies the missing migrations inside one transaction
 * under an advisory lock, so two inits that run at once take turns.
 */
#include "history/shared_server.h"

#include <libpq-fe.h>

#include <cstdlib>

namespace veltr::history {
namespace {

// Serializes two server-inits that run at once (a number of this program's own).
constexpr const char* kInitLock = "5663907411";

// Cuts spaces, tabs and line ends from both ends, so "  a b \n" gives "a b"; a string made only of
// these gives an empty one.
std::string Trimmed(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) {
    return {};
  }
  return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : value;
}

// Lowercases ASCII letters by hand, then treats either the word "password" or any '@' as a
// possible password, since a URI's user part, which can carry one, comes before '@'.
bool MentionsPassword(const std::string& text) {
  std::string lower;
  for (char c : text) {
    lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return lower.find("password") != std::string::npos || lower.find('@') != std::string::npos;
}

// The keywords of a connection string (or URI) that name the server and whether it holds a
// password; false with the reason when libpq cannot read it.
struct Named {
  std::string service;
  std::string host;
  bool password = false;
};

// Only three keywords are kept. An empty host value never overwrites a host already found, and
// hostaddr counts only while no host has been seen yet.
bool ParseConninfo(const std::string& conninfo, Named& named, std::string& error) {
  char* message = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &message);
  if (options == nullptr) {
    // libpq's words quote the string; they are shown only where no password can be in it.
    const std::string why = message != nullptr ? Trimmed(message) : std::string("out of memory");
    PQfreemem(message);
    // libpq's message is dropped whenever the string might hold a password, so the reason never
    // echoes it back.
    error = "libpq cannot read it" + (MentionsPassword(conninfo) ? std::string() : ": " + why);
    return false;
  }
  for (PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    const std::string keyword = option->keyword;
    const std::string value = option->val != nullptr ? option->val : "";
    if (keyword == "service") {
      named.service = value;
    } else if (keyword == "host" || (keyword == "hostaddr" && named.host.empty())) {
      named.host = value.empty() ? named.host : value;
    } else if (keyword == "password") {
      named.password = !value.empty();
    }
  }
  PQconninfoFree(options);
  return true;
}

// The first one not empty wins, in this order: service, PGSERVICE, host, PGHOST, PGHOSTADDR. With
// host "stock" and PGSERVICE set to "veltrano", the name is "veltrano"; with none of them set, it
// is "localhost".
std::string NameOf(const Named& named) {
  for (const std::string& name : {named.service, Environment("PGSERVICE"), named.host,
                                  Environment("PGHOST"), Environment("PGHOSTADDR")}) {
    if (!name.empty()) {
      return name;
    }
  }
  return "localhost";
}

// The schema the server has: 0 when it has none yet; false when it cannot be read.
bool ServerVersion(PgConnection& db, const SharedServer& server, const PgDeadline& deadline,
                   int& version, std::string& error) {
  PgResult exists =
      db.Exec("SELECT to_regclass('veltrano.schema_migrations') IS NOT NULL", {}, deadline);
  // The table not existing means no schema yet, which gives version 0 and is no error. If this
  // check itself failed, its result is carried on so that its message is the one reported.
  if (exists.Ok() && exists.Text(0, 0) != "t") {
    version = 0;
    return true;
  }
  PgResult found = exists.Ok() ? db.Exec(
                                     "SELECT coalesce(max(version), 0) FROM "
                                     "veltrano.schema_migrations",
                                     {}, deadline)
                               : std::move(exists);
  if (!found.Ok()) {
    error = "server \"" + server.name +
            "\" refused to tell its schema: " + (db.Error().empty() ? found.Message() : db.Error());
    // 42501 is PostgreSQL's insufficient_privilege state, so the reason gains a hint about the
    // role the technician needs.
    if (found.SqlState() == "42501") {
      error += " (a technician's role is a member of veltrano_technician)";
    }
    return false;
  }
  // A NULL or unreadable value counts as 0.
  version = found.OptionalInt(0, 0).value_or(0);
  return true;
}

bool Connect(PgConnection& db, const SharedServer& server, const PgDeadline& deadline,
             std::string& error) {
  if (!db.Connect(server.conninfo, deadline)) {
    error = "could not connect to server \"" + server.name + "\": " + db.Error();
    return false;
  }
  return true;
}

}  // namespace

std::optional<SharedServer> ChooseSharedServer(const std::optional<std::string>& setting,
                                               std::string& error, const std::string& source) {
  error.clear();
  SharedServer server;
  // An empty or blank setting falls back to the environment. When PGSERVICE, PGHOST and PGHOSTADDR
  // are all empty, there is no server, and error stays empty.
  server.conninfo = Trimmed(setting.value_or(std::string()));
  if (server.conninfo.empty()) {
    if (Environment("PGSERVICE").empty() && Environment("PGHOST").empty() &&
        Environment("PGHOSTADDR").empty()) {
      return std::nullopt;
    }
    server.name = NameOf({});
    return server;
  }
  Named named;
  // A string without '=' that is no URI names the database alone, as libpq takes it.
  const bool keywords = server.conninfo.find('=') != std::string::npos ||
                        server.conninfo.rfind("postgresql://", 0) == 0 ||
                        server.conninfo.rfind("postgres://", 0) == 0;
  std::string why;
  if (keywords && !ParseConninfo(server.conninfo, named, why)) {
    error = source + " is not a connection string: " + why;
    return std::nullopt;
  }
  if (named.password) {
    error = source +
            " holds a password, which is not used: a password belongs in ~/.pgpass (or "
            "PGPASSWORD), never in the settings or on the command line";
    return std::nullopt;
  }
  server.name = NameOf(named);
  return server;
}

int SharedSchemaVersion() {
  // The newest version is taken from the last entry of the migration list.
  return ServerMigrations().empty() ? 0 : ServerMigrations().back().version;
}

bool OpenSharedHistory(PgConnection& db, const SharedServer& server, const PgDeadline& deadline,
                       std::string& error) {
  error.clear();
  int version = 0;
  if (!Connect(db, server, deadline, error) ||
      !ServerVersion(db, server, deadline, version, error)) {
    db.Close();
    return false;
  }
  const int known = SharedSchemaVersion();
  // Only an exact match opens: 0 asks for server-init, a higher version asks for a newer program,
  // and a lower one asks for server-init again. Every mismatch closes the connection.
  if (version == 0) {
    error = "the shared history on server \"" + server.name +
            "\" is not set up (its administrator runs veltr history server-init)";
  } else if (version > known) {
    error = "the shared history on server \"" + server.name + "\" has schema " +
            std::to_string(version) + ", newer than this program knows (" + std::to_string(known) +
            "): update this program";
  } else if (version < known) {
    error = "the shared history on server \"" + server.name + "\" has schema " +
            std::to_string(version) + ", older than this program's (" + std::to_string(known) +
            "): its administrator runs veltr history server-init";
  }
  if (!error.empty()) {
    db.Close();
    return false;
  }
  return true;
}

bool InitSharedServer(PgConnection& db, const SharedServer& server, const PgDeadline& deadline,
                      int& before, int& after, std::string& error) {
  error.clear();
  if (!Connect(db, server, deadline, error)) {
    return false;
  }
  const auto refused = [&](const PgResult& result, const std::string& what) {
    error = "server \"" + server.name + "\" refused " + what + ": " +
            (db.Error().empty() ? result.Message() : db.Error());
    db.Close();
    return false;
  };
  // The lock taken below belongs to this transaction. A second init blocks on it until the first
  // commits or rolls back, and then reads the version the first left behind.
  PgResult begun = db.Exec("BEGIN", deadline);
  if (!begun.Ok()) {
    return refused(begun, "a transaction");
  }
  PgResult locked =
      db.Exec(std::string("SELECT pg_advisory_xact_lock(") + kInitLock + ")", deadline);
  if (!locked.Ok()) {
    return refused(locked, "its lock");
  }
  if (!ServerVersion(db, server, deadline, before, error)) {
    // Closing the connection ends the open transaction on the server without committing it.
    db.Close();
    return false;
  }
  after = before;
  if (before > SharedSchemaVersion()) {
    error = "the shared history on server \"" + server.name + "\" has schema " +
            std::to_string(before) + ", newer than this program knows (" +
            std::to_string(SharedSchemaVersion()) + "); nothing was changed";
    db.Close();
    return false;
  }
  // Migrations at or below the version already on the server are skipped, and after follows each
  // one applied. Starting from 1 with migrations 1, 2 and 3, only 2 and 3 run, and after ends at
  // 3.
  for (const ServerMigration& migration : ServerMigrations()) {
    if (migration.version <= before) {
      continue;
    }
    PgResult applied = db.Exec(migration.sql, deadline);
    if (!applied.Ok()) {
      return refused(applied,
                     "schema " + std::to_string(migration.version) + " (" + migration.name + ")");
    }
    after = migration.version;
  }
  PgResult committed = db.Exec("COMMIT", deadline);
  if (!committed.Ok()) {
    // Nothing was committed, so the server is still at the version it started with.
    after = before;
    return refused(committed, "the schema");
  }
  return true;
}

}  // namespace veltr::history
