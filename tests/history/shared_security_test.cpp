// What a technician's role may do on the shared history's server, how a laptop reaches it over
// the network (TLS, checked against the server's certificate, the password from a file), and that
// a password is never taken from the settings.

#include <libpq-fe.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <ostream>

#include "history/pg_db.h"
#include "history/shared_server.h"
#include "shared_fixture.h"

namespace veltr::history {
namespace {

struct StatementCase {
  const char* name;
  const char* sql;
  const char* refusal;  // a part of the server's words; nullptr: it goes in
};

void PrintTo(const StatementCase& c, std::ostream* os) {
  *os << c.name;
}

class TechnicianRightsTest : public SharedHistoryTest,
                             public ::testing::WithParamInterface<StatementCase> {};

// anna's statements, straight through libpq: she adds rows in her own name and reads every row,
// and nothing else; what was there stays as it was.
TEST_P(TechnicianRightsTest, OnlyRowsInTheirOwnNameGoIn) {
  const std::string history = LaptopHistory("laptop.sqlite3", {SampleDevice()},
                                            {Upgrade("B-07-1234", "2026-12-01 09:00:05", 211, 7)});
  ASSERT_TRUE(Sync(history, "ben").done);
  const auto before = Rows("SELECT string_agg(j::text, '|') FROM veltrano.jobs j");

  std::unique_ptr<PGconn, decltype(&PQfinish)> anna(PQconnectdb(Conninfo("anna").c_str()),
                                                    &PQfinish);
  ASSERT_EQ(PQstatus(anna.get()), CONNECTION_OK) << PQerrorMessage(anna.get());
  std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(anna.get(), GetParam().sql),
                                                       &PQclear);
  const auto status = PQresultStatus(result.get());
  if (GetParam().refusal == nullptr) {
    EXPECT_EQ(status, PGRES_COMMAND_OK) << PQresultErrorMessage(result.get());
    EXPECT_EQ(Rows("SELECT technician FROM veltrano.came_back"), std::vector<std::string>{"anna"});
    return;
  }
  EXPECT_EQ(status, PGRES_FATAL_ERROR);
  EXPECT_STREQ(PQresultErrorField(result.get(), PG_DIAG_SQLSTATE), "42501");
  EXPECT_NE(std::string(PQresultErrorMessage(result.get())).find(GetParam().refusal),
            std::string::npos)
      << PQresultErrorMessage(result.get());
  EXPECT_EQ(Rows("SELECT string_agg(j::text, '|') FROM veltrano.jobs j"), before);
  EXPECT_EQ(Count("came_back"), 0);
}

constexpr const char* kCameBackColumns =
    "(laptop_id, laptop, os_user, writer, started_at, came_back, laptop_clock)";
constexpr const char* kCameBackValues =
    "('l1', 'lap', 'anna', 'w 1', '2026-12-01 09:00:05', true, '2026-12-01 10:00:00')";

INSTANTIATE_TEST_SUITE_P(
    Shared, TechnicianRightsTest,
    ::testing::Values(
        StatementCase{"Update", "UPDATE veltrano.jobs SET result_code = 0",
                      "permission denied for table jobs"},
        StatementCase{"Delete", "DELETE FROM veltrano.jobs", "permission denied for table jobs"},
        StatementCase{"Truncate", "TRUNCATE veltrano.devices",
                      "permission denied for table devices"},
        StatementCase{"InAnothersName",
                      "INSERT INTO veltrano.came_back (technician, laptop_id, laptop, os_user, "
                      "writer, started_at, came_back, laptop_clock) VALUES ('ben', 'l1', 'lap', "
                      "'anna', 'w 1', '2026-12-01 09:00:05', true, '2026-12-01 10:00:00')",
                      "new row violates row-level security policy"},
        StatementCase{"TheServersTimeIsItsOwn",
                      "INSERT INTO veltrano.came_back (received_at, laptop_id, laptop, os_user, "
                      "writer, started_at, came_back, laptop_clock) VALUES ('2000-01-01', 'l1', "
                      "'lap', 'anna', 'w 1', '2026-12-01 09:00:05', true, '2026-12-01 10:00:00')",
                      "permission denied for table came_back"},
        StatementCase{"OwnRowGoesIn",
                      "INSERT INTO veltrano.came_back "
                      "(laptop_id, laptop, os_user, writer, started_at, "
                      "came_back, laptop_clock) VALUES ('l1', 'lap', 'anna', "
                      "'w 1', '2026-12-01 09:00:05', true, '2026-12-01 10:00:00')",
                      nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// A laptop on the network: the service file names the server, TLS checks its certificate
// against the company's own (verify-full: the name too), the password comes from a password file.
class SharedTlsTest : public SharedHistoryTest {
 protected:
  void SetUp() override {
    SharedHistoryTest::SetUp();
    std::ofstream(PathOf("pg_service.conf"))
        << "[stock]\nhost=localhost\nhostaddr=127.0.0.1\nport=" << Server().Port()
        << "\ndbname=" << database_
        << "\nuser=ben\nsslmode=verify-full\nsslrootcert=" << Server().CertificateFile() << "\n";
    std::ofstream(PathOf("pgpass"))
        << "localhost:" << Server().Port() << ":*:ben:" << kBenPassword << "\n";
    chmod(PathOf("pgpass").c_str(), 0600);
    setenv("PGSERVICEFILE", PathOf("pg_service.conf").c_str(), 1);
    setenv("PGPASSFILE", PathOf("pgpass").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("PGSERVICEFILE");
    unsetenv("PGPASSFILE");
    SharedHistoryTest::TearDown();
  }
};

TEST_F(SharedTlsTest, ALaptopSendsOverTlsWithItsPasswordFromAFile) {
  std::string error;
  const auto server = ChooseSharedServer(std::string("service=stock"), error);
  ASSERT_TRUE(server) << error;
  EXPECT_EQ(server->name, "stock");
  PgConnection db;
  ASSERT_TRUE(db.Connect(server->conninfo, {})) << db.Error();
  PgResult tls = db.Exec("SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()", {}, {});
  EXPECT_EQ(tls.Text(0, 0), "t");
  db.Close();

  const std::string history = LaptopHistory("laptop.sqlite3", {SampleDevice()}, {});
  const SyncReport report = SyncSharedHistory(history, *server, {});
  EXPECT_TRUE(report.done) << report.error;
  EXPECT_EQ(Rows("SELECT technician FROM veltrano.devices"), std::vector<std::string>{"ben"});
}

TEST_F(SharedTlsTest, AServerWhoseCertificateTheLaptopDoesNotTrustIsRefused) {
  // Another certificate, of another authority: the server's own does not verify against it.
  const std::string other = PathOf("other.crt");
  ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                         "-nodes -days 1 -subj /CN=localhost -keyout " +
                         PathOf("other.key") + " -out " + other + " 2>/dev/null")
                            .c_str()),
            0);
  std::string error;
  const auto server = ChooseSharedServer("service=stock sslrootcert=" + other, error);
  ASSERT_TRUE(server) << error;
  const std::string history = LaptopHistory("laptop.sqlite3", {SampleDevice()}, {});
  const SyncReport report = SyncSharedHistory(history, *server, {});
  EXPECT_FALSE(report.done);
  EXPECT_NE(report.error.find("certificate verify failed"), std::string::npos) << report.error;
  EXPECT_EQ(report.unsent, 1);
}

TEST_F(SharedTlsTest, AWrongPasswordIsToldWithoutThePassword) {
  setenv("PGPASSWORD", "not-bens-password-4417", 1);
  unsetenv("PGPASSFILE");
  std::string error;
  const auto server = ChooseSharedServer(std::string("service=stock"), error);
  ASSERT_TRUE(server);
  const std::string history = LaptopHistory("laptop.sqlite3", {SampleDevice()}, {});
  const SyncReport report = SyncSharedHistory(history, *server, {});
  unsetenv("PGPASSWORD");
  EXPECT_FALSE(report.done);
  EXPECT_NE(report.error.find("password authentication failed for user \"ben\""), std::string::npos)
      << report.error;
  EXPECT_EQ(UnsentText(report).find("not-bens-password-4417"), std::string::npos);
}

struct SettingCase {
  const char* name;
  const char* setting;
  const char* secret;  // what must never be repeated
};

void PrintTo(const SettingCase& c, std::ostream* os) {
  *os << c.name;
}

class PasswordSettingTest : public ::testing::TestWithParam<SettingCase> {};

// A password in the settings is refused, and the refusal does not repeat it.
TEST_P(PasswordSettingTest, IsRefusedWithoutBeingRepeated) {
  std::string error;
  const auto server = ChooseSharedServer(std::string(GetParam().setting), error);
  EXPECT_FALSE(server);
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(error.find(GetParam().secret), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Shared, PasswordSettingTest,
    ::testing::Values(
        SettingCase{"Keyword", "host=stock dbname=veltrano password=Sesame-991", "Sesame-991"},
        SettingCase{"Uri", "postgresql://anna:Sesame-991@stock/veltrano", "Sesame-991"},
        SettingCase{"Unreadable", "host=stock password=Sesame 991", "Sesame"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veltr::history
