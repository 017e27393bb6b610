/*
 * Sets up a private PostgreSQL cluster for a test by running initdb, openssl and pg_ctl as child
 * processes, then reaches it through libpq. Start goes step by step: it finds the newest server
 * programs, makes a temporary folder, picks the server's user (nobody when running as root), takes
 * a free loopback port, makes a self-signed certificate, runs initdb, writes pg_hba.conf and
 * starts the server, stopping at the first failure with the reason in error. Stop and the
 * destructor shut the server down and remove the folder, so a half-finished Start is cleaned up as
 * well. Sql and Rows each open a fresh superuser connection over the Unix socket.
 */
#include "support/pg_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

namespace veltr::test {
namespace {

// A port of 127.0.0.1 nothing listens on now.
int FreePort() {
  // Binding to port 0 lets the kernel choose a free port, and getsockname reads which one it
  // chose. Closing the socket releases the port for the server to bind later. The result is 0 when
  // any step fails, which Start reports as no free port.
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (s >= 0) {
    close(s);
  }
  return port;
}

// Runs a program as uid and gid (unless 0 is meant: this process's own), its output collected.
int Run(const std::vector<std::string>& args, uid_t uid, gid_t gid, std::string& output) {
  // O_CLOEXEC closes the original pipe ends at exec, while the dup2 copies on stdout and stderr
  // stay open, so the program inherits only its output.
  int pipes[2];
  if (pipe2(pipes, O_CLOEXEC) != 0) {
    return -1;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipes[1], STDOUT_FILENO);
    dup2(pipes[1], STDERR_FILENO);
    const int in = open("/dev/null", O_RDONLY);
    dup2(in, STDIN_FILENO);
    // Privileges are dropped only when this process is root and a non-zero uid is asked for.
    // Groups go before the uid, because after setuid the process may no longer change its groups.
    // Exit code 126 marks a failed switch.
    if (geteuid() == 0 && uid != 0 &&
        (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) {
      _exit(126);
    }
    std::vector<char*> argv;
    for (const auto& arg : args) {
      argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    // execv does no PATH search, so argv[0] must be a full path; 127 means the exec itself failed.
    execv(argv[0], argv.data());
    _exit(127);
  }
  // The parent's write end must be closed first, or the read loop would never see end of file.
  close(pipes[1]);
  char buffer[4096];
  ssize_t n = 0;
  while ((n = read(pipes[0], buffer, sizeof buffer)) > 0) {
    output.append(buffer, static_cast<size_t>(n));
  }
  close(pipes[0]);
  int status = 0;
  // A failed fork still reaches this point with both pipe ends closed, and is reported as -1.
  if (pid < 0 || waitpid(pid, &status, 0) != pid) {
    return -1;
  }
  // A program ended by a signal maps to 128 plus the signal, so SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct ConnectionDeleter {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
struct ResultDeleter {
  void operator()(PGresult* result) const { PQclear(result); }
};

}  // namespace

// Each subfolder name is read with atoi and the highest number with a bin/initdb wins. Names that
// start with no digits parse as 0 and never win. A missing /usr/lib/postgresql only sets ec, so
// the result is empty.
std::string PostgresBinFolder() {
  std::string best;
  int bestVersion = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
    const int version = std::atoi(entry.path().filename().c_str());
    if (version > bestVersion && std::filesystem::exists(entry.path() / "bin" / "initdb", ec)) {
      bestVersion = version;
      best = (entry.path() / "bin").string();
    }
  }
  return best;
}

PgServer::~PgServer() {
  Stop();
}

int PgServer::RunAsServer(const std::vector<std::string>& args, std::string& output) const {
  return Run(args, uid_, gid_, output);
}

bool PgServer::MakeCertificate(std::string& error) {
  certificate_ = folder_ + "/server.crt";
  const std::string key = folder_ + "/server.key";
  std::string output;
  // openssl runs as this process (uid 0 means no switch), so the files start out as this user's
  // and are handed over below.
  const int status = Run(
      {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
       "ec_paramgen_curve:prime256v1", "-nodes", "-days", "3", "-subj", "/CN=localhost", "-addext",
       "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout", key, "-out", certificate_},
      0, 0, output);
  if (status != 0) {
    error = "openssl could not make the certificate: " + output;
    return false;
  }
  // The server reads its key only when no one else may.
  if (chmod(key.c_str(), 0600) != 0 || chown(key.c_str(), uid_, gid_) != 0 ||
      chown(certificate_.c_str(), uid_, gid_) != 0) {
    error = "cannot give the key to the server's user";
    return false;
  }
  return true;
}

bool PgServer::Start(std::string& error) {
  bin_ = PostgresBinFolder();
  // Every later step needs bin_, so an empty result ends Start here.
  if (bin_.empty()) {
    error =
        "no PostgreSQL server programs under /usr/lib/postgresql (scripts/deps.sh installs them)";
    return false;
  }
  std::string pattern = "/tmp/veltr-pg-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    error = "mkdtemp failed";
    return false;
  }
  folder_ = pattern;
  uid_ = geteuid();
  gid_ = getegid();
  if (geteuid() == 0) {
    // initdb refuses root: the server runs as nobody, in a folder that is nobody's.
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) {
      error = "no user nobody to run the server as";
      return false;
    }
    uid_ = nobody->pw_uid;
    gid_ = nobody->pw_gid;
    if (chown(folder_.c_str(), uid_, gid_) != 0) {
      error = "cannot give the server's folder to nobody";
      return false;
    }
  }
  // The port is taken before the certificate, so the message below keeps MakeCertificate's own
  // reason whenever the port was found.
  port_ = FreePort();
  if (port_ == 0 || !MakeCertificate(error)) {
    error = port_ == 0 ? "no free port on 127.0.0.1" : error;
    return false;
  }
  const std::string data = folder_ + "/data";
  std::string output;
  // -U postgres names the superuser that Sql and Rows connect as, and trust lets it in without a
  // password.
  if (RunAsServer({bin_ + "/initdb", "-D", data, "-U", "postgres", "-A", "trust", "-E", "UTF8",
                   "--locale=C", "--no-sync", "--no-instructions"},
                  output) != 0) {
    error = "initdb failed: " + output;
    return false;
  }
  // Over the socket every role is trusted; over the network only with TLS and a password.
  std::ofstream(data + "/pg_hba.conf")
      << "local all all trust\nhostssl all all 127.0.0.1/32 scram-sha-256\n";
  // The socket goes into folder_, so OnSocket's host is that folder. The durability settings are
  // off because the cluster is thrown away.
  const std::string options =
      "-c listen_addresses=127.0.0.1 -c port=" + std::to_string(port_) +
      " -c unix_socket_directories=" + folder_ + " -c ssl=on -c ssl_cert_file=" + certificate_ +
      " -c ssl_key_file=" + folder_ + "/server.key -c fsync=off -c synchronous_commit=off" +
      " -c full_page_writes=off -c max_connections=40";
  output.clear();
  // -w waits up to 30 seconds for the server to accept connections. On failure the server log is
  // added to the error, because pg_ctl's own output rarely says why.
  if (RunAsServer({bin_ + "/pg_ctl", "-D", data, "-l", folder_ + "/server.log", "-w", "-t", "30",
                   "-o", options, "start"},
                  output) != 0) {
    std::ifstream log(folder_ + "/server.log");
    error = "pg_ctl start failed: " + output +
            std::string(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>());
    return false;
  }
  // started_ is set only here, so Stop runs pg_ctl stop only for a server that started.
  started_ = true;
  return true;
}

// Stop may run twice (explicitly, then from the destructor). Clearing started_ and folder_ makes
// the second call do nothing.
void PgServer::Stop() {
  if (started_) {
    std::string output;
    RunAsServer({bin_ + "/pg_ctl", "-D", folder_ + "/data", "-m", "immediate", "-w", "stop"},
                output);
    started_ = false;
  }
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    folder_.clear();
  }
}

// libpq reads a host that begins with a slash as a socket folder, and the port chooses the socket
// file inside it.
std::string PgServer::OnSocket(const std::string& database, const std::string& role) const {
  return "host=" + folder_ + " port=" + std::to_string(port_) + " dbname=" + database +
         " user=" + role;
}

std::string PgServer::OnTls(const std::string& database, const std::string& role) const {
  // host=localhost is the name checked against the certificate, hostaddr skips the name lookup,
  // and verify-full checks both the chain and the name.
  return "host=localhost hostaddr=127.0.0.1 port=" + std::to_string(port_) + " dbname=" + database +
         " user=" + role + " sslmode=verify-full sslrootcert=" + certificate_;
}

bool PgServer::Sql(const std::string& database, const std::string& sql, std::string& error) const {
  std::unique_ptr<PGconn, ConnectionDeleter> conn(
      PQconnectdb(OnSocket(database, "postgres").c_str()));
  PQsetNoticeProcessor(
      conn.get(), [](void*, const char*) {}, nullptr);  // "... skipping"
  // PQconnectdb returns an object even when the connection fails, so the deleter frees it on this
  // path too.
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    error = PQerrorMessage(conn.get());
    return false;
  }
  std::unique_ptr<PGresult, ResultDeleter> result(PQexec(conn.get(), sql.c_str()));
  const auto status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    error = PQresultErrorMessage(result.get());
    return false;
  }
  return true;
}

// Only column 0 is read. A failed connection or query gives an empty list, the same as a query
// that returns no rows.
std::vector<std::string> PgServer::Rows(const std::string& database, const std::string& sql) const {
  std::vector<std::string> rows;
  std::unique_ptr<PGconn, ConnectionDeleter> conn(
      PQconnectdb(OnSocket(database, "postgres").c_str()));
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    return rows;
  }
  std::unique_ptr<PGresult, ResultDeleter> result(PQexec(conn.get(), sql.c_str()));
  if (PQresultStatus(result.get()) == PGRES_TUPLES_OK) {
    for (int row = 0; row < PQntuples(result.get()); ++row) {
      rows.emplace_back(PQgetvalue(result.get(), row, 0));
    }
  }
  return rows;
}

}  // namespace veltr::test
