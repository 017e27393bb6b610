#pragma once

#include <optional>
#include <string>
#include <vector>

#include "history/pg_db.h"

namespace veltr::history {

// Where the shared device history lives: a PostgreSQL database that every technician's laptop
// sends its history to (packaging/postgresql/ holds its schema).
struct SharedServer {
  // A connection string or service name ("service=veltrano", "host=stock dbname=veltrano
  // sslmode=verify-full"); empty: libpq's environment alone (PGSERVICE, PGHOST, ...).
  std::string conninfo;
  // How messages name it: the service, else the host (or socket folder).
  std::string name;
};

// The settings' group and key that name the server: [history] server=...
inline constexpr const char* kSharedServerGroup = "history";
inline constexpr const char* kSharedServerKey = "server";
inline constexpr const char* kSharedServerSetting = "the setting [history] server";

// The shared history's server, as libpq's own conventions have it: the value of the setting when
// one is given (not empty), else the environment when it names a server (PGSERVICE, PGHOST or
// PGHOSTADDR), else none. A value libpq cannot read, or one that holds a password, gives none
// with the reason in error: a password belongs in ~/.pgpass or the environment, never in the
// settings (the reason never repeats it).
// source names the value in the reason ("the setting [history] server", "--server").
std::optional<SharedServer> ChooseSharedServer(const std::optional<std::string>& setting,
                                               std::string& error,
                                               const std::string& source = kSharedServerSetting);

// The server's schema, one migration per numbered file of packaging/postgresql/, built into the
// program; each inserts its own row into veltrano.schema_migrations.
struct ServerMigration {
  int version;
  const char* name;
  const char* sql;
};
const std::vector<ServerMigration>& ServerMigrations();
// The newest schema this program knows.
int SharedSchemaVersion();

// Connects to the server and checks that its schema is one this program can write and read.
// false with the reason, naming the server: "could not connect to server "stock": ...", "the
// shared history on server "stock" has schema 3, newer than this program knows (1)".
bool OpenSharedHistory(PgConnection& db, const SharedServer& server, const PgDeadline& deadline,
                       std::string& error);

// For the one who runs the server: brings the schema up to date in one transaction (a second
// run at the same time waits for the first). before and after are the versions.
bool InitSharedServer(PgConnection& db, const SharedServer& server, const PgDeadline& deadline,
                      int& before, int& after, std::string& error);

}  // namespace veltr::history
