#pragma once

// A PostgreSQL server of the test's own: a fresh cluster in a temporary folder, listening on a
// Unix socket in that folder and with TLS on a free port of 127.0.0.1 (its certificate made here,
// for localhost and 127.0.0.1), started with initdb and pg_ctl, run by "nobody" when the test runs
// as root, and stopped and removed at the end. Nothing else on the machine is touched.

#include <sys/types.h>

#include <string>
#include <vector>

namespace veltr::test {

class PgServer {
 public:
  PgServer() = default;
  ~PgServer();
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  // False with the reason (a program's own words) when the server did not start.
  bool Start(std::string& error);
  void Stop();

  const std::string& Folder() const { return folder_; }
  // The socket's folder and the port (the socket's name carries it too).
  const std::string& SocketFolder() const { return folder_; }
  int Port() const { return port_; }
  // The certificate that signs the server's own (it signs itself).
  const std::string& CertificateFile() const { return certificate_; }

  // A connection string over the socket, and over TLS to 127.0.0.1 checked with verify-full.
  std::string OnSocket(const std::string& database, const std::string& role) const;
  std::string OnTls(const std::string& database, const std::string& role) const;

  // Runs statements as the superuser; false with the server's words in error.
  bool Sql(const std::string& database, const std::string& sql, std::string& error) const;
  // The first column of each row of a query as the superuser (empty on failure).
  std::vector<std::string> Rows(const std::string& database, const std::string& sql) const;

 private:
  // Runs a program of the server's as the server's user; its exit status (-1 when it could not
  // run), its output in output.
  int RunAsServer(const std::vector<std::string>& args, std::string& output) const;
  bool MakeCertificate(std::string& error);

  std::string bin_;
  std::string folder_;
  std::string certificate_;
  int port_ = 0;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool started_ = false;
};

// The folder of the newest installed server's programs (initdb, pg_ctl), or empty.
std::string PostgresBinFolder();

}  // namespace veltr::test
