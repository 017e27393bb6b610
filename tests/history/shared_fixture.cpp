#include "shared_fixture.h"

namespace veltr::history {
namespace {

test::PgServer g_server;

// One server for every test of the program: starting a cluster costs a second or two.
class SharedServerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Nothing of the machine's own settings or libpq's environment may reach the tests' runs.
    for (const char* name : {"PGSERVICE", "PGHOST", "PGHOSTADDR", "PGPORT", "PGUSER", "PGDATABASE",
                             "PGPASSWORD", "PGPASSFILE", "PGSERVICEFILE"}) {
      unsetenv(name);
    }
    std::string error;
    ASSERT_TRUE(g_server.Start(error)) << error;
    ASSERT_TRUE(g_server.Sql("postgres", std::string("CREATE DATABASE ") + kDatabase, error))
        << error;
    PgConnection db;
    int before = 0;
    int after = 0;
    ASSERT_TRUE(InitSharedServer(db, {g_server.OnSocket(kDatabase, "postgres"), "test"}, {}, before,
                                 after, error))
        << error;
    db.Close();
    ASSERT_TRUE(g_server.Sql("postgres",
                             std::string("CREATE ROLE anna LOGIN PASSWORD '") + kAnnaPassword +
                                 "' IN ROLE veltrano_technician; CREATE ROLE ben LOGIN PASSWORD '" +
                                 kBenPassword + "' IN ROLE veltrano_technician",
                             error))
        << error;
  }
  void TearDown() override { g_server.Stop(); }
};

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new SharedServerEnvironment);

}  // namespace

test::PgServer& Server() {
  return g_server;
}

void SharedDatabase::EmptyDatabase() {
  // One database for every test, emptied before each: a database of its own would cost each
  // test a checkpoint of the server.
  database_ = kDatabase;
  Sql("TRUNCATE veltrano.devices, veltrano.jobs, veltrano.came_back;"
      " DELETE FROM veltrano.schema_migrations WHERE version > 1");
}

SharedServer SharedDatabase::As(const std::string& role) const {
  return {Conninfo(role), "test"};
}

int64_t SharedDatabase::Count(const std::string& table) const {
  const auto rows = Rows("SELECT count(*) FROM veltrano." + table);
  return rows.empty() ? -1 : std::stoll(rows.front());
}

void SharedDatabase::Sql(const std::string& sql) const {
  std::string error;
  EXPECT_TRUE(Server().Sql(database_, sql, error)) << error;
}

std::vector<SharedDevice> SharedDatabase::SharedDevices(const std::string& role,
                                                        const SharedFilter& filter) const {
  SharedHistoryReader reader;
  EXPECT_TRUE(reader.Open(As(role), {})) << reader.Error();
  auto devices = reader.Devices(filter);
  EXPECT_TRUE(devices.has_value()) << reader.Error();
  return devices.value_or(std::vector<SharedDevice>());
}

std::optional<int64_t> SharedDatabase::Unsent(const std::string& history) {
  HistoryStore store;
  HistoryOpenOptions options;
  options.create = false;
  EXPECT_TRUE(store.Open(history, options)) << store.Reason();
  HistoryOutbox outbox(store);
  return outbox.Unsent();
}

std::string SharedHistoryTest::LaptopHistory(const std::string& name,
                                             const std::vector<DeviceRecord>& devices,
                                             const std::vector<JobRecord>& jobs) const {
  const std::string path = PathOf(name);
  HistoryStore store;
  EXPECT_TRUE(store.Open(path)) << store.Warning();
  EXPECT_TRUE(store.Begin());
  for (const DeviceRecord& device : devices) {
    EXPECT_TRUE(store.RecordDevice(device));
  }
  for (const JobRecord& job : jobs) {
    const auto id = store.StartJob(job);
    EXPECT_TRUE(id.has_value());
    if (id && job.state == kJobEnded) {
      EXPECT_TRUE(store.FinishJob(*id, job));
    }
  }
  EXPECT_TRUE(store.Commit());
  return path;
}

JobRecord SharedHistoryTest::Upgrade(const std::string& serial, const std::string& startedAt,
                                     int logicAfter, int resultCode) {
  JobRecord job = SampleEnd(SampleStart(serial));
  job.startedAt = startedAt;
  job.endedAt = startedAt.substr(0, 17) + "59";
  job.logicAfter = logicAfter;
  job.processorAfter = logicAfter;
  job.resultCode = resultCode;
  job.message = resultCode == 0 ? "Firmware upgrade succeeded." : "Firmware upgrade failed: CRC.";
  return job;
}

}  // namespace veltr::history
