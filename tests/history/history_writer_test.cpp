// Many engines, two programs: one writer per program, fed through a queue.

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "history/history_export.h"
#include "history/history_store.h"
#include "history/history_writer.h"
#include "history/sqlite_db.h"
#include "history_fixture.h"

namespace veltr::history {
namespace {

using HistoryWriterTest = HistoryTest;

// 32 engines at once, split over two writers on two connections (as two programs would be): no
// "database is locked", every device and job is there, each job complete.
TEST_F(HistoryWriterTest, ThirtyTwoEnginesOnTwoWritersAllRecorded) {
  const std::string path = PathOf("h.sqlite3");
  HistoryWriter first(path);
  HistoryWriter second(path);
  ASSERT_TRUE(first.Active()) << first.TakeWarning();
  ASSERT_TRUE(second.Active()) << second.TakeWarning();

  constexpr int kEngines = 32;
  std::vector<std::thread> engines;
  for (int i = 0; i < kEngines; ++i) {
    engines.emplace_back([&, i] {
      HistoryWriter& writer = i % 2 == 0 ? first : second;
      const std::string serial = "SN-" + std::to_string(i);
      writer.RecordDevice(SampleDevice(serial));
      const JobHandle job = writer.StartJob(SampleStart(serial));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the upload
      writer.FinishJob(job, SampleEnd(SampleStart(serial)));
    });
  }
  for (auto& engine : engines) {
    engine.join();
  }
  first.Close();
  second.Close();
  EXPECT_EQ(first.TakeWarning(), "");
  EXPECT_EQ(second.TakeWarning(), "");

  HistoryStore store;
  ASSERT_TRUE(store.Open(path)) << store.Warning();
  const auto jobs = store.Jobs();
  ASSERT_EQ(jobs.size(), static_cast<size_t>(kEngines));
  std::set<std::string> serials;
  for (const auto& job : jobs) {
    JobRecord expected = SampleEnd(SampleStart(job.serialNumber));
    expected.id = job.id;
    EXPECT_EQ(job, expected);
    serials.insert(job.serialNumber);
  }
  EXPECT_EQ(serials.size(), static_cast<size_t>(kEngines));
  const auto devices = store.Devices();
  ASSERT_EQ(devices.size(), static_cast<size_t>(kEngines));
  for (const auto& device : devices) {
    ASSERT_TRUE(device.lastJob.has_value()) << device.device.serialNumber;
    EXPECT_EQ(device.device.logicVersion, 211);
  }
}

// Another program writes for a while: the records wait in the queue, the callers do not, and
// everything is written once the lock is let go.
TEST_F(HistoryWriterTest, WaitsForAnotherProgramsLockWithoutHoldingUpTheCallers) {
  const std::string path = MakeHistory("h.sqlite3");
  HistoryWriter writer(path);
  ASSERT_TRUE(writer.Active()) << writer.TakeWarning();
  SqliteDb other;
  ASSERT_EQ(other.Open(path, false), 0);
  ASSERT_EQ(other.Exec("BEGIN IMMEDIATE"), 0);

  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    writer.FinishJob(writer.StartJob(SampleStart("Q-" + std::to_string(i))),
                     SampleEnd(SampleStart()));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  ASSERT_EQ(other.Exec("COMMIT"), 0);
  writer.Flush();
  EXPECT_TRUE(writer.Active()) << writer.TakeWarning();

  HistoryStore store;
  ASSERT_TRUE(store.Open(path)) << store.Warning();
  const auto jobs = store.Jobs();
  ASSERT_EQ(jobs.size(), 21u);
  for (const auto& job : jobs) {
    EXPECT_EQ(job.state, kJobEnded) << job.serialNumber;
  }
}

// Whether an upgraded device came back is told after the upgrade's end: it reaches the upgrade's
// row (and only it) with the history free or held by another program meanwhile, and the export
// shows it as its last column.
struct CameBackCase {
  const char* name;
  bool held;
  std::optional<bool> back;
  const char* cell;
};

class HistoryCameBackTest : public HistoryTest,
                            public ::testing::WithParamInterface<CameBackCase> {};

TEST_P(HistoryCameBackTest, ReachesTheUpgradesRowAndItsExport) {
  const CameBackCase& c = GetParam();
  const std::string path = MakeHistory("h.sqlite3");
  SqliteDb other;
  ASSERT_EQ(other.Open(path, false), 0);
  {
    HistoryWriter writer(path);
    ASSERT_TRUE(writer.Active()) << writer.TakeWarning();
    if (c.held) {
      ASSERT_EQ(other.Exec("BEGIN IMMEDIATE"), 0);
    }
    const JobHandle upgrade = writer.StartJob(SampleStart("U-1"));
    writer.FinishJob(upgrade, SampleEnd(SampleStart("U-1")));
    JobRecord boot = SampleStart("U-1");
    boot.kind = "boot";
    boot.startedAt = "2026-12-01 09:05:00";
    writer.FinishJob(writer.StartJob(boot), SampleEnd(boot));
    writer.SetCameBack(upgrade, c.back);
    writer.Close();
    EXPECT_EQ(writer.Pending(), c.held);
  }
  if (c.held) {
    ASSERT_EQ(other.Exec("COMMIT"), 0);
  }
  HistoryStore store;
  ASSERT_TRUE(store.Open(path)) << store.Warning();
  const auto jobs = store.Jobs({"U-1", ""});
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].kind, "upgrade");
  EXPECT_EQ(jobs[0].cameBack, c.back);
  EXPECT_EQ(jobs[0].resultCode, 7);  // the end as it was
  EXPECT_EQ(jobs[1].cameBack, std::nullopt);
  EXPECT_EQ(JobCsvHeading().back(), "cameBack");
  EXPECT_EQ(JobCsvCells(jobs[0]).back(), c.cell);
  EXPECT_EQ(JobCsvCells(jobs[0]).size(), JobCsvHeading().size());
}

INSTANTIATE_TEST_SUITE_P(Cases, HistoryCameBackTest,
                         ::testing::Values(CameBackCase{"Back", false, true, "yes"},
                                           CameBackCase{"NotBack", false, false, "no"},
                                           CameBackCase{"NotChecked", false, std::nullopt, ""},
                                           CameBackCase{"BackWhileHeld", true, true, "yes"},
                                           CameBackCase{"NotBackWhileHeld", true, false, "no"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A file of the schema before came back was kept: it gets the column, unknown for its jobs, and
// one that may only be read shows its jobs as they were.
TEST_F(HistoryCameBackTest, AFileOfSchemaTwoReadsAsBefore) {
  const std::string path = PathOf("two.sqlite3");
  {
    SqliteDb old;
    ASSERT_EQ(old.Open(path, true), 0);
    ASSERT_EQ(old.Exec(HistorySchemaStep(1) + HistorySchemaStep(2)), 0);
    ASSERT_EQ(old.Exec("INSERT INTO jobs (kind, state, started_at, result_code, message, "
                       "trace_file) VALUES ('upgrade', 'ended', '2026-01-01 10:00:01', 0, "
                       "'done', '/tmp/t.txt')"),
              0);
  }
  {
    HistoryStore reader;
    ASSERT_TRUE(reader.Open(path, {.create = false, .readOnly = true})) << reader.Warning();
    const auto jobs = reader.Jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].message, "done");
    EXPECT_EQ(jobs[0].traceFile, "/tmp/t.txt");
    EXPECT_EQ(jobs[0].cameBack, std::nullopt);
    EXPECT_EQ(reader.SchemaVersion(), 2);
  }
  HistoryStore store;
  ASSERT_TRUE(store.Open(path)) << store.Warning();
  EXPECT_EQ(store.SchemaVersion(), kHistorySchemaVersion);
  const auto jobs = store.Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].cameBack, std::nullopt);
  ASSERT_TRUE(store.SetCameBack(jobs[0].id, false));
  EXPECT_EQ(store.Jobs()[0].cameBack, false);
}

}  // namespace
}  // namespace veltr::history
