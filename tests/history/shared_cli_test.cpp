// veltr with a shared history: two laptops against one server, a retry of what failed on
// another laptop, a server that fails the run must not notice, a sync killed in its midst, and
// the server's set-up.

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <thread>

#include <nlohmann/json.hpp>

#include "e2e/device_folder.h"
#include "history/history_path.h"
#include "history/sqlite_db.h"
#include "shared_fixture.h"

namespace veltr::history {
namespace {

using e2e::Lines;
using e2e::RunResult;

// A technician's laptop: the settings both programs read, naming the server, and a history file.
struct Laptop {
  std::string role;
  std::string config;
  std::string history;
};

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class SharedCliTest : public e2e::DeviceFolderTest, public SharedDatabase {
 public:
  using DeviceFolderTest::StateDir;

 protected:
  void SetUp() override {
    DeviceFolderTest::SetUp();
    EmptyDatabase();
    WritePackageFile("pk1a1211.sop", e2e::ImageBytes(31146, 1));
    WritePackageFile("uk1a1211.bin", e2e::ImageBytes(6000, 2));
  }
  void TearDown() override {
    unsetenv("PGPASSWORD");
    DeviceFolderTest::TearDown();
  }

  // server: the [history] server setting (a connection string, quoted as the desktop program's
  // settings store writes one).
  Laptop MakeLaptop(const std::string& name, const std::string& role,
                    const std::string& server) const {
    Laptop laptop{role, (folder_ / name / "config").string(),
                  (folder_ / name / "history.sqlite3").string()};
    std::filesystem::create_directories(laptop.config + "/VELTRANO");
    std::ofstream(laptop.config + "/VELTRANO/Upgrade.conf")
        << "[General]\nPort=0\n\n[history]\nserver=\"" << server << "\"\n";
    return laptop;
  }
  Laptop MakeLaptop(const std::string& name, const std::string& role) const {
    return MakeLaptop(name, role, Conninfo(role));
  }

  // veltr on that laptop: its settings, its history (device commands and history alike).
  RunResult On(const Laptop& laptop, std::vector<std::string> args, const std::string& com1) {
    setenv("XDG_CONFIG_HOME", laptop.config.c_str(), 1);
    args.insert(args.end(), {"--history", laptop.history});
    return Veltr(args, com1);
  }
  RunResult History(const Laptop& laptop, std::vector<std::string> args) {
    setenv("XDG_CONFIG_HOME", laptop.config.c_str(), 1);
    if (!args.empty() && args.front() == "sync") {
      args.insert(args.end(), {"--history", laptop.history});
    }
    args.insert(args.begin(), "history");
    return e2e::RunProgram(e2e::kBinDir + "/veltr", args);
  }
  // veltr with COM1 and COM2 on these ttys (the other two nowhere), on that laptop.
  RunResult OnTwo(const Laptop& laptop, std::vector<std::string> args, const std::string& com1,
                  const std::string& com2) {
    setenv("XDG_CONFIG_HOME", laptop.config.c_str(), 1);
    args.insert(args.end(),
                {"--history", laptop.history, "--serial", "COM1=" + com1, "--serial",
                 "COM2=" + com2, "--serial", "COM3=" + Missing("tty3"), "--serial",
                 "COM4=" + Missing("tty4"), "--package", PackageDir(), "--ini", IniPath()});
    return e2e::RunProgram(e2e::kBinDir + "/veltr", args);
  }
  void UsePackage(int version) {
    const std::string name = std::to_string(version);
    WritePackageFile("pk1a1" + name + ".sop", e2e::ImageBytes(31146, 3));
    WritePackageFile("uk1a1" + name + ".bin", e2e::ImageBytes(6000, 4));
    WritePackageFile("VeltrUpgrade.ini", "[KL1A]\nVersion=" + name + "\n");
  }

  std::string StartKl1a(const std::string& serial, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"--type", "KL1A", "--hw", "101", "--serial", serial};
    args.insert(args.end(), more.begin(), more.end());
    const std::string state = StateDir() + "/" + serial;
    std::filesystem::create_directories(state);
    args.insert(args.end(), {"--state", state});
    auto sim = std::make_unique<e2e::SimulatorProcess>();
    EXPECT_TRUE(sim->Start(e2e::kBinDir + "/veltr-devsim", args));
    const std::string tty = sim->SlavePath();
    sims_.push_back(std::move(sim));
    return tty;
  }
};

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Laptop A (anna) upgrades B-07-1234 to 2.11, laptop B (ben) to 2.12 later; each run sends its
// records at its end. Both laptops see the device as B left it.
TEST_F(SharedCliTest, TwoLaptopsShareTheLastStateOfADevice) {
  const std::string tty = StartKl1a("B-07-1234");
  const Laptop a = MakeLaptop("a", "anna");
  const Laptop b = MakeLaptop("b", "ben");
  const auto first = On(a, {"upgrade", "--yes"}, tty);
  ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
  EXPECT_FALSE(Has(first.err, "shared history")) << first.err;
  UsePackage(212);
  const auto second = On(b, {"upgrade", "--yes"}, tty);
  ASSERT_EQ(second.exitCode, 0) << second.out << second.err;
  EXPECT_FALSE(Has(second.err, "shared history")) << second.err;
  EXPECT_EQ(Unsent(a.history), 0);
  EXPECT_EQ(Unsent(b.history), 0);

  const auto listing = History(a, {"--shared"});
  ASSERT_EQ(listing.exitCode, 0) << listing.err;
  const auto lines = Lines(listing.out);
  ASSERT_EQ(lines.size(), 2u) << listing.out;
  EXPECT_EQ(lines[0].substr(0, 67),
            "Type        Serial number Logic Proc. Last seen   Last job         ");
  EXPECT_EQ(lines[1].substr(0, 38), "KL1A        B-07-1234     2.12  2.12  ");
  EXPECT_TRUE(Has(lines[1], "upgrade ok")) << lines[1];
  EXPECT_TRUE(Has(lines[1], " ben (")) << lines[1];

  const auto json = History(a, {"--shared", "--serial-number", "B-07-1234", "--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  std::vector<std::string> upgradedBy;
  for (const auto& line : Lines(json.out)) {
    const auto event = nlohmann::json::parse(line);
    if (event["event"] == "job" && event["kind"] == "upgrade") {
      upgradedBy.push_back(event["technician"].get<std::string>() + " " +
                           std::to_string(event["logicAfter"].get<int>()));
    }
  }
  EXPECT_EQ(upgradedBy, (std::vector<std::string>{"anna 211", "ben 212"}));
}

// B-07-0001 fails on laptop A. Laptop B has seen it on its COM1 but never upgraded it: its own
// history has no failure, and its retry of what failed takes the device (and only it) from the
// shared history.
TEST_F(SharedCliTest, ARetryOnAnotherLaptopTakesTheDeviceThatFailedOnTheFirst) {
  const std::string failing = StartKl1a("B-07-0001", {"--corrupt-page", "1", "2", "3"});
  const std::string fine = StartKl1a("B-07-0002");
  WritePackageFile("VeltrUpgrade.ini", std::string("[KL1A]\nVersion=211\n"));
  const Laptop a = MakeLaptop("a", "anna");
  const auto first = OnTwo(a, {"upgrade", "--all", "--yes"}, failing, fine);
  ASSERT_EQ(first.exitCode, 12) << first.out << first.err;

  const Laptop b = MakeLaptop("b", "ben");
  ASSERT_EQ(OnTwo(b, {"info", "--all"}, failing, fine).exitCode, 0);
  const auto retry =
      OnTwo(b, {"upgrade", "--all", "--yes", "--only-failed", "--json"}, failing, fine);
  ASSERT_EQ(retry.exitCode, 0) << retry.out << retry.err;  // every device taken succeeded
  const auto result = nlohmann::json::parse(Lines(retry.out).back());
  std::map<std::string, std::string> taken;
  for (const auto& device : result["devices"]) {
    taken[device["device"]["port"]] =
        device["state"].get<std::string>() + " " + device["message"].get<std::string>();
  }
  EXPECT_EQ(taken["COM1"], "done Firmware upgrade succeeded.");
  EXPECT_EQ(taken["COM2"], "skipped not failed last time");
}

struct FaultCase {
  const char* name;
  // Makes the laptop's setting, and what else the fault needs.
  std::string (*server)(SharedCliTest& test);
  const char* reason;
};

void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << c.name;
}

class SharedFaultTest : public SharedCliTest, public ::testing::WithParamInterface<FaultCase> {};

// The run is the same with the server down, a wrong password or a schema it does not know: its
// output and status, and one line more on stderr. veltr history sync says why, with status 1.
TEST_P(SharedFaultTest, TheRunIsUnaffectedAndOneLineSaysWhy) {
  const std::string tty = StartKl1a("B-07-1234");
  // The run without a shared history, once for every case: what each run must print.
  static const RunResult plain = On(MakeLaptop("without", "anna", ""), {"info"}, tty);
  ASSERT_EQ(plain.exitCode, 0) << plain.err;
  ASSERT_EQ(plain.err, "");

  const Laptop laptop = MakeLaptop("laptop", "anna", GetParam().server(*this));
  const auto run = On(laptop, {"info"}, tty);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, plain.out);
  const auto lines = Lines(run.err);
  ASSERT_EQ(lines.size(), 1u) << run.err;
  EXPECT_EQ(lines[0].rfind("veltr: 2 records not yet in the shared history: ", 0), 0u) << lines[0];
  EXPECT_TRUE(Has(lines[0], GetParam().reason)) << lines[0];

  const auto sync = History(laptop, {"sync"});
  EXPECT_EQ(sync.exitCode, 1);
  EXPECT_EQ(sync.err, lines[0] + "\n");
  EXPECT_FALSE(Has(run.err + sync.err, "not-annas-password")) << sync.err;
}

INSTANTIATE_TEST_SUITE_P(
    Shared, SharedFaultTest,
    ::testing::Values(FaultCase{"ServerDown",
                                [](SharedCliTest& test) {
                                  return "host=" + test.StateDir() + "/nowhere dbname=x";
                                },
                                "could not connect to server"},
                      FaultCase{"WrongPassword",
                                [](SharedCliTest&) {
                                  setenv("PGPASSWORD", "not-annas-password", 1);
                                  return Server().OnTls(kDatabase, "anna");
                                },
                                "password authentication failed for user \"anna\""},
                      FaultCase{"NewerSchema",
                                [](SharedCliTest& test) {
                                  test.Sql(
                                      "INSERT INTO veltrano.schema_migrations VALUES (2, 'x')");
                                  return test.Conninfo("anna");
                                },
                                "has schema 2, newer than this program knows (1)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Over TLS with the password in the environment: it is in no output, no file the run writes,
// no row of the history or of the server.
TEST_F(SharedCliTest, APasswordNeverShows) {
  const std::string tty = StartKl1a("B-07-1234");
  setenv("PGPASSWORD", kAnnaPassword, 1);
  const Laptop laptop = MakeLaptop("laptop", "anna", Server().OnTls(kDatabase, "anna"));
  const std::string trace = (folder_ / "trace.txt").string();
  std::string seen;
  for (const auto& run :
       {On(laptop, {"upgrade", "--yes", "--trace", trace}, tty), History(laptop, {"sync"}),
        History(laptop, {"--shared", "--json"}), History(laptop, {"--shared", "--csv"})}) {
    EXPECT_EQ(run.exitCode, 0) << run.err;
    seen += run.out + run.err;
  }
  EXPECT_GE(Count("jobs"), 2);  // the connection and the upgrade went over TLS
  seen += FileText(trace) + FileText(laptop.history) +
          FileText(laptop.config + "/VELTRANO/Upgrade.conf");
  for (const char* table : {"devices", "jobs", "came_back"}) {
    for (const auto& row : Rows(std::string("SELECT t::text FROM veltrano.") + table + " t")) {
      seen += row;
    }
  }
  EXPECT_FALSE(Has(seen, kAnnaPassword));
  EXPECT_TRUE(Has(seen, "B-07-1234"));  // what was looked through is the real thing
}

// A history of 10,000 jobs, its sync killed (SIGKILL) three times as soon as the server has part
// of it, then run to its end: every row once on the server, and none left unsent.
TEST_F(SharedCliTest, ASyncKilledInItsMidstLeavesEveryRowOnce) {
  const Laptop laptop = MakeLaptop("laptop", "anna");
  {
    HistoryStore store;
    ASSERT_TRUE(store.Open(laptop.history)) << store.Warning();
  }
  {
    // Written straight into the file's tables: 2,000 devices and 10,000 ended jobs of theirs.
    SqliteDb db;
    ASSERT_EQ(db.Open(laptop.history, false), 0);
    ASSERT_EQ(
        db.Exec("BEGIN;"
                "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1999)"
                " INSERT INTO devices (type, serial_number, first_seen, last_seen)"
                " SELECT 'KL1A', 'K-' || i, '2026-01-01 00:00:00', '2026-01-01 00:00:00' FROM n;"
                "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999)"
                " INSERT INTO jobs (device_id, writer, kind, state, started_at, ended_at,"
                " result_code, message) SELECT i % 2000 + 1, 'test ' || i, 'upgrade', 'ended',"
                " datetime('2026-01-01', '+' || i || ' seconds'),"
                " datetime('2026-01-01', '+' || i || ' seconds'), i % 7,"
                " 'Firmware upgrade failed: CRC.' FROM n;"
                "COMMIT"),
        0);
  }
  ASSERT_EQ(Unsent(laptop.history), 12000);
  setenv("XDG_CONFIG_HOME", laptop.config.c_str(), 1);
  int partial = 0;
  for (int round = 0; round < 3; ++round) {
    const int64_t before = Count("jobs") + Count("devices");
    e2e::BackgroundProgram sync;
    ASSERT_TRUE(sync.Start(e2e::kBinDir + "/veltr",
                           {"history", "sync", "--history", laptop.history},
                           (folder_ / ("sync" + std::to_string(round))).string()));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Until the server has more (or the sync ended: all it sent was there already).
    while (Count("jobs") + Count("devices") == before && sync.Output().empty() &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    sync.Wait(SIGKILL);
    partial += Count("jobs") + Count("devices") < 12000 ? 1 : 0;
  }
  EXPECT_GT(partial, 0) << "no kill came before the sync's end";
  const auto last = History(laptop, {"sync"});
  ASSERT_EQ(last.exitCode, 0) << last.err;
  EXPECT_EQ(Count("jobs"), 10000);
  EXPECT_EQ(Count("devices"), 2000);
  EXPECT_EQ(Rows("SELECT count(DISTINCT (writer, started_at)) FROM veltrano.jobs"),
            std::vector<std::string>{"10000"});
  EXPECT_EQ(Unsent(laptop.history), 0);
}

TEST_F(SharedCliTest, TheServerIsSetUpByItsAdministratorAlone) {
  std::string error;
  ASSERT_TRUE(Server().Sql("postgres", "DROP DATABASE IF EXISTS fresh", error)) << error;
  ASSERT_TRUE(Server().Sql("postgres", "CREATE DATABASE fresh", error)) << error;
  const Laptop admin = MakeLaptop("admin", "postgres", "");
  const auto technician =
      History(admin, {"server-init", "--server", Server().OnSocket("fresh", "anna")});
  EXPECT_EQ(technician.exitCode, 1);
  EXPECT_TRUE(Has(technician.err, "permission denied for database fresh")) << technician.err;
  const std::string where = Server().OnSocket("fresh", "postgres");
  const auto init = History(admin, {"server-init", "--server", where});
  EXPECT_EQ(init.exitCode, 0) << init.err;
  EXPECT_TRUE(Has(init.out, "now has schema 1 (it had none).")) << init.out;
  const auto again = History(admin, {"server-init", "--server", where});
  EXPECT_TRUE(Has(again.out, "is up to date (schema 1).")) << again.out;

  const auto password = History(admin, {"server-init", "--server", where + " password=Sesame-4"});
  EXPECT_EQ(password.exitCode, 64);
  EXPECT_FALSE(Has(password.err, "Sesame-4")) << password.err;

  const auto nowhere = History(admin, {"sync"});
  EXPECT_EQ(nowhere.exitCode, 1);
  EXPECT_TRUE(Has(nowhere.err, "no shared history is set up")) << nowhere.err;
  // libpq's own environment names the server when the settings do not.
  setenv("PGHOST", Server().SocketFolder().c_str(), 1);
  setenv("PGPORT", std::to_string(Server().Port()).c_str(), 1);
  setenv("PGDATABASE", "fresh", 1);
  setenv("PGUSER", "anna", 1);
  const auto shared = History(admin, {"--shared"});
  for (const char* name : {"PGHOST", "PGPORT", "PGDATABASE", "PGUSER"}) {
    unsetenv(name);
  }
  EXPECT_EQ(shared.exitCode, 0) << shared.err;
  EXPECT_EQ(shared.out, "No device in the shared history.\n");
}

}  // namespace
}  // namespace veltr::history
