// The shared history against a real PostgreSQL server: what a sync sends, that nothing is sent
// twice, the stock as every laptop saw it, and the server's own faults.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>

#include "history/history_path.h"
#include "history/sqlite_db.h"
#include "shared_fixture.h"

namespace veltr::history {
namespace {

using std::chrono::steady_clock;

class SharedSyncTest : public SharedHistoryTest {
 protected:
  // A laptop's history: two devices, an upgrade that failed, one that went well and came back,
  // a connection, and a job still running (never sent while it runs).
  std::string FourJobsHistory(const std::string& name = "laptop.sqlite3") {
    DeviceRecord second = SampleDevice("B-07-2222");
    JobRecord failed = Upgrade("B-07-1234", "2026-12-01 09:00:05", 209, 7);
    JobRecord good = Upgrade("B-07-2222", "2026-12-01 09:10:05", 211, 0);
    good.cameBack = true;
    JobRecord connect = SampleEnd(SampleStart("B-07-2222"));
    connect.kind = "connect";
    connect.startedAt = "2026-12-01 09:09:00";
    connect.resultCode = 0;
    JobRecord running = SampleStart("B-07-2222");
    running.startedAt = "2026-12-01 09:20:00";
    return LaptopHistory(name, {SampleDevice(), second}, {failed, good, connect, running});
  }
};

TEST_F(SharedSyncTest, SendsEveryFinishedRowOnceAndASecondSyncFindsNothingToSend) {
  const std::string history = FourJobsHistory();
  ASSERT_EQ(Unsent(history), 5);  // 2 devices, 3 ended jobs: the running one waits
  const SyncReport first = Sync(history, "anna");
  ASSERT_TRUE(first.done) << first.error;
  EXPECT_EQ(first.sent, 5);
  EXPECT_EQ(first.unsent, 0);
  EXPECT_EQ(Count("devices"), 2);
  EXPECT_EQ(Count("jobs"), 3);
  EXPECT_EQ(Rows("SELECT DISTINCT technician FROM veltrano.jobs"),
            std::vector<std::string>{"anna"});

  const SyncReport second = Sync(history, "anna");
  ASSERT_TRUE(second.done) << second.error;
  EXPECT_EQ(second.sent, 0);
  EXPECT_EQ(Count("jobs"), 3);

  // The running job ends, and its device's record changes with it: both go, nothing else.
  HistoryStore store;
  ASSERT_TRUE(store.Open(history));
  const auto running = store.Jobs({"B-07-2222", "2026-12-01 09:20:00"});
  ASSERT_EQ(running.size(), 1u);
  ASSERT_TRUE(
      store.FinishJob(running.front().id, Upgrade("B-07-2222", "2026-12-01 09:20:00", 212, 0)));
  store.Close();
  const SyncReport third = Sync(history, "anna");
  ASSERT_TRUE(third.done) << third.error;
  EXPECT_EQ(third.sent, 2);
  EXPECT_EQ(Count("jobs"), 4);
  EXPECT_EQ(Count("devices"), 3);  // a second record of B-07-2222: its new versions
}

// A sync killed after the server committed and before the file was marked sends the same rows
// again: the server keeps them once, as they were.
TEST_F(SharedSyncTest, RowsSentAgainChangeNothingOnTheServer) {
  const std::string history = FourJobsHistory();
  ASSERT_TRUE(Sync(history, "anna").done);
  const auto before = Rows(
      "SELECT string_agg(j::text, '|' ORDER BY started_at) FROM (SELECT writer, started_at, "
      "state, result_code, received_at FROM veltrano.jobs) j");
  {
    SqliteDb db;
    ASSERT_EQ(db.Open(history, false), 0);
    ASSERT_EQ(db.Exec("UPDATE jobs SET shared_state = '', shared_came_back = 0;"
                      " UPDATE devices SET shared_revision = 0"),
              0);
  }
  const SyncReport again = Sync(history, "anna");
  ASSERT_TRUE(again.done) << again.error;
  EXPECT_EQ(again.sent, 5);
  EXPECT_EQ(Count("jobs"), 3);
  EXPECT_EQ(Count("devices"), 2);
  EXPECT_EQ(Rows("SELECT string_agg(j::text, '|' ORDER BY started_at) FROM (SELECT writer, "
                 "started_at, state, result_code, received_at FROM veltrano.jobs) j"),
            before);
}

// Whether a device came back is told after its job ended; a job sent before that gets the answer
// as a row of its own, and the stock shows it.
TEST_F(SharedSyncTest, ACameBackAnswerToldAfterItsJobWasSentFollowsIt) {
  const std::string history = LaptopHistory("laptop.sqlite3", {SampleDevice()},
                                            {Upgrade("B-07-1234", "2026-12-01 09:00:05", 211, 0)});
  ASSERT_TRUE(Sync(history, "anna").done);
  {
    HistoryStore store;
    ASSERT_TRUE(store.Open(history));
    ASSERT_TRUE(store.SetCameBack(store.Jobs().front().id, false));
  }
  EXPECT_EQ(Unsent(history), 1);
  const SyncReport report = Sync(history, "anna");
  ASSERT_TRUE(report.done) << report.error;
  EXPECT_EQ(Count("came_back"), 1);
  const auto devices = SharedDevices();
  ASSERT_EQ(devices.size(), 1u);
  ASSERT_TRUE(devices[0].lastJob);
  EXPECT_EQ(devices[0].lastJob->job.cameBack, false);
}

struct OrderCase {
  const char* name;
  bool laterFirst;  // the later event reaches the server first
};

void PrintTo(const OrderCase& c, std::ostream* os) {
  *os << c.name;
}

class SharedOrderTest : public SharedHistoryTest,
                        public ::testing::WithParamInterface<OrderCase> {};

// Laptop A upgraded B-07-1234 to 2.10 at 10:00, laptop B to 2.11 at 11:00; B-07-5555 only A saw.
// Whichever reaches the server first, the stock is what happened last.
TEST_P(SharedOrderTest, TheLatestEventDecidesWhateverArrivedFirst) {
  DeviceRecord a = SampleDevice();
  a.lastSeen = "2026-12-01 10:00:00";
  DeviceRecord only = SampleDevice("B-07-5555");
  const std::string laptopA =
      LaptopHistory("a.sqlite3", {a, only}, {Upgrade("B-07-1234", "2026-12-01 10:00:00", 210, 0)});
  DeviceRecord b = SampleDevice();
  b.lastSeen = "2026-12-01 11:00:00";
  const std::string laptopB =
      LaptopHistory("b.sqlite3", {b}, {Upgrade("B-07-1234", "2026-12-01 11:00:00", 211, 7)});
  const auto [first, firstRole, second, secondRole] =
      GetParam().laterFirst ? std::tuple(laptopB, "ben", laptopA, "anna")
                            : std::tuple(laptopA, "anna", laptopB, "ben");
  ASSERT_TRUE(Sync(first, firstRole).done);
  ASSERT_TRUE(Sync(second, secondRole).done);

  const auto devices = SharedDevices();
  ASSERT_EQ(devices.size(), 2u);
  const SharedDevice& both = devices[0];
  EXPECT_EQ(both.device.serialNumber, "B-07-1234");
  EXPECT_EQ(both.device.logicVersion, 211);
  EXPECT_EQ(both.origin.technician, "ben");
  ASSERT_TRUE(both.lastJob);
  EXPECT_EQ(both.lastJob->job.startedAt, "2026-12-01 11:00:00");
  EXPECT_EQ(both.lastJob->job.resultCode, 7);
  EXPECT_EQ(both.lastUpgradeFailed, true);
  EXPECT_EQ(devices[1].device.serialNumber, "B-07-5555");
  EXPECT_EQ(devices[1].origin.technician, "anna");

  // --failed keeps the one whose last upgrade failed; a serial number its jobs, in their order.
  SharedFilter failed;
  failed.failedOnly = true;
  ASSERT_EQ(SharedDevices("ben", failed).size(), 1u);
  SharedHistoryReader reader;
  ASSERT_TRUE(reader.Open(As("ben"), {}));
  const auto jobs = reader.Jobs("B-07-1234", "");
  ASSERT_TRUE(jobs);
  ASSERT_EQ(jobs->size(), 2u);
  EXPECT_EQ((*jobs)[0].origin.technician, "anna");
  EXPECT_EQ((*jobs)[1].origin.technician, "ben");
}

INSTANTIATE_TEST_SUITE_P(Shared, SharedOrderTest,
                         ::testing::Values(OrderCase{"EarlierFirst", false},
                                           OrderCase{"LaterFirst", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Laptop C's clock runs three days ahead: its upgrade at (really) 10:30 reads 3 days later. Laptop
// A's upgrade at 11:00 is the later one, and C's rows say that its clock was off.
TEST_F(SharedSyncTest, ALaptopWhoseClockWasOffIsCorrectedAndShownAsSuch) {
  const auto now = std::chrono::system_clock::now();
  const auto ahead = std::chrono::hours(72);
  DeviceRecord c = SampleDevice();
  c.lastSeen = HistoryTime(now - std::chrono::minutes(30) + ahead);
  const std::string laptopC = LaptopHistory(
      "c.sqlite3", {c},
      {Upgrade("B-07-1234", HistoryTime(now - std::chrono::minutes(30) + ahead), 209, 0)});
  DeviceRecord a = SampleDevice();
  a.lastSeen = HistoryTime(now);
  const std::string laptopA =
      LaptopHistory("a.sqlite3", {a}, {Upgrade("B-07-1234", HistoryTime(now), 211, 0)});
  SyncOptions offByThreeDays;
  offByThreeDays.laptopClock = [&] {
    return HistoryTime(std::chrono::system_clock::now() + ahead);
  };
  ASSERT_TRUE(Sync(laptopC, "ben", offByThreeDays).done);
  ASSERT_TRUE(Sync(laptopA, "anna").done);

  const auto devices = SharedDevices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].device.logicVersion, 211);
  EXPECT_EQ(devices[0].origin.technician, "anna");
  EXPECT_FALSE(devices[0].origin.clockOffset);
  SharedHistoryReader reader;
  ASSERT_TRUE(reader.Open(As("anna"), {}));
  const auto jobs = reader.Jobs("B-07-1234", "");
  ASSERT_TRUE(jobs && jobs->size() == 2u);
  const SharedJob& fromC = (*jobs)[0];
  EXPECT_EQ(fromC.origin.technician, "ben");
  ASSERT_TRUE(fromC.origin.clockOffset);
  EXPECT_NEAR(static_cast<double>(*fromC.origin.clockOffset), 72 * 3600.0, 60.0);
  EXPECT_EQ(fromC.job.startedAt.substr(0, 13),
            HistoryTime(now - std::chrono::minutes(30)).substr(0, 13));
}

struct RefusalCase {
  const char* name;
  std::string (*prepare)(SharedHistoryTest& test, SharedServer& server);
  const char* reason;  // a part of the error
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
  *os << c.name;
}

class SharedRefusalTest : public SharedHistoryTest,
                          public ::testing::WithParamInterface<RefusalCase> {};

// Whatever the server does, the rows stay in the file, unsent, and the reason names the server.
TEST_P(SharedRefusalTest, NothingIsMarkedSentAndTheReasonIsClear) {
  const std::string history = LaptopHistory("laptop.sqlite3", {SampleDevice()},
                                            {Upgrade("B-07-1234", "2026-12-01 09:00:05", 211, 0)});
  SharedServer server = As("anna");
  server.name = "stock";
  GetParam().prepare(*this, server);
  SyncOptions options;
  options.deadline.until = steady_clock::now() + std::chrono::seconds(1);
  const auto start = steady_clock::now();
  const SyncReport report = SyncSharedHistory(history, server, options);
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_FALSE(report.done);
  EXPECT_NE(report.error.find("\"stock\""), std::string::npos) << report.error;
  EXPECT_NE(report.error.find(GetParam().reason), std::string::npos) << report.error;
  EXPECT_EQ(report.unsent, 2);
  EXPECT_EQ(Unsent(history), 2);
  EXPECT_EQ(UnsentText(report).rfind("2 records not yet in the shared history: ", 0), 0u)
      << UnsentText(report);
}

// A port of 127.0.0.1 that takes connections into its backlog and never says a word.
class SilentPort {
 public:
  SilentPort() {
    socket_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(socket_, 8);
    getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~SilentPort() { close(socket_); }
  int Port() const { return port_; }

 private:
  int socket_ = -1;
  int port_ = 0;
};

INSTANTIATE_TEST_SUITE_P(
    Shared, SharedRefusalTest,
    ::testing::Values(
        RefusalCase{"ServerDown",
                    [](SharedHistoryTest& test, SharedServer& server) {
                      server.conninfo = "host=" + test.PathOf("nowhere") + " dbname=x user=anna";
                      return std::string();
                    },
                    "could not connect to server"},
        RefusalCase{"NotSetUp",
                    [](SharedHistoryTest&, SharedServer& server) {
                      std::string error;
                      Server().Sql("postgres", "DROP DATABASE IF EXISTS empty_one", error);
                      Server().Sql("postgres", "CREATE DATABASE empty_one", error);
                      server.conninfo = Server().OnSocket("empty_one", "anna");
                      return std::string();
                    },
                    "is not set up"},
        RefusalCase{"NewerSchema",
                    [](SharedHistoryTest& test, SharedServer&) {
                      test.Sql("INSERT INTO veltrano.schema_migrations VALUES (99, 'later')");
                      return std::string();
                    },
                    "has schema 99, newer than this program knows (1)"},
        RefusalCase{"NoTechnician",
                    [](SharedHistoryTest& test, SharedServer& server) {
                      test.Sql("CREATE ROLE stranger LOGIN");
                      server.conninfo = test.Conninfo("stranger");
                      return std::string();
                    },
                    "permission denied for schema veltrano"},
        RefusalCase{"NeverAnswers",
                    [](SharedHistoryTest&, SharedServer& server) {
                      static SilentPort silent;
                      server.conninfo = "host=127.0.0.1 port=" + std::to_string(silent.Port()) +
                                        " dbname=x user=anna sslmode=disable";
                      return std::string();
                    },
                    "no answer within 1 second"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veltr::history
