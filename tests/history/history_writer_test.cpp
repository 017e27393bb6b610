// Many engines, two programs: one writer per program, fed through a queue.

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace
}  // namespace veltr::history
