// The history file: where it lives, what it keeps, the step from schema 1, interrupted jobs.

#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "history/history_path.h"
#include "history/history_store.h"
#include "history/history_writer.h"
#include "history/sqlite_db.h"
#include "history_fixture.h"

namespace veltr::history {
namespace {

// The XDG state home is used only when it is set, non-empty and absolute; otherwise the file goes
// under HOME's .local/state, and with neither variable set the result is empty.
TEST(HistoryPathTest, DefaultPlaceFollowsXdgStateHomeElseHome) {
  struct Case {
    const char* xdg;
    const char* home;
    std::string expected;
  };
  const Case cases[] = {
      {"/var/state", "/home/ana", "/var/state/veltrano/history.sqlite3"},
      {nullptr, "/home/ana", "/home/ana/.local/state/veltrano/history.sqlite3"},
      {"", "/home/ana", "/home/ana/.local/state/veltrano/history.sqlite3"},
      {"relative/state", "/home/ana", "/home/ana/.local/state/veltrano/history.sqlite3"},
      {nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    // Streaming a null const char* is undefined, so unset variables print as "(unset)".
    EXPECT_EQ(DefaultHistoryPath(c.xdg, c.home), c.expected)
        << (c.xdg ? c.xdg : "(unset)") << " " << (c.home ? c.home : "(unset)");
  }
}

TEST(HistoryPathTest, DatesTheUserTypes) {
  // A refused date comes back empty: month 13, day 00, an unpadded day, slashes and words are all
  // refused, while a "T" between date and time becomes a space.
  const std::pair<std::string, std::string> cases[] = {
      {"2026-12-01", "2026-12-01"},
      {"2026-12-01 14:30", "2026-12-01 14:30"},
      {"2026-12-01T14:30:05", "2026-12-01 14:30:05"},
      {"2026-13-01", ""},
      {"2026-12-00", ""},
      {"yesterday", ""},
      {"2026-12-1", ""},
      {"2026/12/01", ""},
  };
  for (const auto& [typed, expected] : cases) {
    EXPECT_EQ(NormalizeHistoryDate(typed), expected) << typed;
  }
  // The epoch formats to the same seconds form the stored records use.
  EXPECT_EQ(HistoryTime(std::chrono::system_clock::from_time_t(0)), "1970-01-01 00:00:00");
}

using HistoryStoreTest = HistoryTest;

TEST_F(HistoryStoreTest, KeepsEveryFieldOfDevicesAndJobs) {
  const std::string path = PathOf("state/veltrano/history.sqlite3");  // the folder is made
  HistoryStore store;
  ASSERT_TRUE(store.Open(path)) << store.Warning();
  EXPECT_EQ(store.SchemaVersion(), kHistorySchemaVersion);
  ASSERT_TRUE(store.RecordDevice(SampleDevice()));
  const auto id = store.StartJob(SampleStart());
  ASSERT_TRUE(id.has_value());

  auto jobs = store.Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  JobRecord running = SampleStart();
  running.id = *id;
  running.state = kJobRunning;
  EXPECT_EQ(jobs[0], running);

  const JobRecord end = SampleEnd(SampleStart());
  // FinishJob replaces the whole row with the end record, so every field of end must come back
  // unchanged.
  ASSERT_TRUE(store.FinishJob(*id, end));
  jobs = store.Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  JobRecord ended = end;
  ended.id = *id;
  EXPECT_EQ(jobs[0], ended);

  // The device runs what the job left on it; what it was reached by stays.
  const auto devices = store.Devices();
  ASSERT_EQ(devices.size(), 1u);
  DeviceRecord device = SampleDevice();
  device.logicVersion = 211;
  device.processorVersion = 210;
  // firstSeen keeps the first sighting, which was the sample's lastSeen, while lastSeen moves to
  // the job's end.
  device.firstSeen = SampleDevice().lastSeen;
  device.lastSeen = end.endedAt;
  EXPECT_EQ(devices[0].device, device);
  ASSERT_TRUE(devices[0].lastJob.has_value());
  EXPECT_EQ(*devices[0].lastJob, ended);

  std::string mode;
  SqliteDb raw;
  // A second, raw connection reads the journal mode stored in the file, showing that WAL is kept
  // in the file itself and not only set on the store's own connection.
  ASSERT_EQ(raw.Open(path, false), 0);
  ASSERT_EQ(raw.QueryText("PRAGMA journal_mode", mode), 0);
  EXPECT_EQ(mode, "wal");
}

TEST_F(HistoryStoreTest, ADeviceSeenAgainIsUpdatedNotAdded) {
  HistoryStore store;
  ASSERT_TRUE(store.Open(PathOf("h.sqlite3"))) << store.Warning();
  ASSERT_TRUE(store.RecordDevice(SampleDevice()));
  DeviceRecord again = SampleDevice();
  again.userText1 = "Stage right";
  again.port = "USB";
  again.portPath.clear();
  again.usbNode = "/dev/hidraw0";
  again.lastSeen = "2026-12-02 10:00:00";
  // Type plus serial number names a device, so this call rewrites the first row, including the
  // cleared portPath, and does not add a row.
  ASSERT_TRUE(store.RecordDevice(again));
  // The same serial number on another type is another device.
  DeviceRecord other = SampleDevice();
  other.type = "PXR";
  ASSERT_TRUE(store.RecordDevice(other));

  const auto devices = store.Devices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].device.type, "KL1A");
  // firstSeen stays at the first record's lastSeen even though the second record carried a later
  // time.
  again.firstSeen = SampleDevice().lastSeen;
  EXPECT_EQ(devices[0].device, again);
  EXPECT_EQ(devices[1].device.type, "PXR");
}

// A connection job is written before it has found its device; its end names the device.
TEST_F(HistoryStoreTest, AJobStartedWithoutItsDeviceTakesTheOneItsEndNames) {
  HistoryStore store;
  ASSERT_TRUE(store.Open(PathOf("h.sqlite3"))) << store.Warning();
  JobRecord start;
  start.kind = "connect";
  // Only the kind is set, so the job starts with no device attached.
  const auto id = store.StartJob(start);
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(store.RecordDevice(SampleDevice()));
  JobRecord end = start;
  end.deviceType = "KL1A";
  end.serialNumber = "B-07-1234";
  end.resultCode = 0;
  ASSERT_TRUE(store.FinishJob(*id, end));

  // The job is found by a serial number only its end carried, so finishing it attached the device;
  // the filter pair is serial number, then since.
  const auto jobs = store.Jobs({"B-07-1234", ""});
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].kind, "connect");
  EXPECT_EQ(jobs[0].deviceType, "KL1A");
  const auto devices = store.Devices();
  ASSERT_EQ(devices.size(), 1u);
  ASSERT_TRUE(devices[0].lastJob.has_value());
  EXPECT_EQ(devices[0].lastJob->id, *id);
}

TEST_F(HistoryStoreTest, FiltersBySerialNumberAndSince) {
  HistoryStore store;
  ASSERT_TRUE(store.Open(PathOf("h.sqlite3"))) << store.Warning();
  // Two serials times two days gives four jobs, and no RecordDevice call is made.
  for (const char* serial : {"A-1", "B-2"}) {
    for (const char* day : {"2026-11-30 08:00:00", "2026-12-02 08:00:00"}) {
      JobRecord job = SampleStart(serial);
      job.startedAt = day;
      ASSERT_TRUE(store.StartJob(job).has_value());
    }
  }
  EXPECT_EQ(store.Jobs().size(), 4u);
  EXPECT_EQ(store.Jobs({"A-1", ""}).size(), 2u);
  // A since of 2026-12-01 drops the 11-30 job, leaving B-2's 12-02 job alone.
  const auto recent = store.Jobs({"B-2", "2026-12-01"});
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].serialNumber, "B-2");
  EXPECT_EQ(recent[0].startedAt, "2026-12-02 08:00:00");
  EXPECT_EQ(store.Devices({"", "2026-12-03"}).size(), 0u);
  // Starting jobs for A-1 was enough to give it one device row.
  EXPECT_EQ(store.Devices({"A-1", ""}).size(), 1u);
}

TEST_F(HistoryStoreTest, MigratesAFileOfSchemaOne) {
  const std::string path = PathOf("old.sqlite3");
  {
    SqliteDb old;
    ASSERT_EQ(old.Open(path, true), 0);
    // Only the schema 1 step is run, so user_version is 1; closing this scope shuts the raw
    // connection before the store opens the file.
    ASSERT_EQ(old.Exec(HistorySchemaStep(1)), 0);
    // One ended job and one running job whose writer tag names no live process.
    ASSERT_EQ(old.Exec("INSERT INTO devices (type, serial_number, logic_version, first_seen, "
                       "last_seen) VALUES ('KL1A', 'A-1', 209, '2026-01-01 10:00:00', "
                       "'2026-01-01 10:00:00');"
                       "INSERT INTO jobs (device_id, kind, state, started_at, ended_at, "
                       "result_code, message, writer) VALUES (1, 'upgrade', 'ended', "
                       "'2026-01-01 10:00:01', '2026-01-01 10:03:00', 0, 'done', '');"
                       "INSERT INTO jobs (device_id, kind, state, started_at, writer) VALUES "
                       "(1, 'user-text', 'running', '2026-01-01 10:05:00', 'gone 1 1');"),
              0);
    int64_t version = 0;
    ASSERT_EQ(old.QueryInt("PRAGMA user_version", version), 0);
    ASSERT_EQ(version, 1);
  }
  HistoryStore store;
  ASSERT_TRUE(store.Open(path)) << store.Warning();
  EXPECT_EQ(store.SchemaVersion(), kHistorySchemaVersion);
  // Opening migrates to the current schema and keeps both rows in their order.
  auto jobs = store.Jobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].kind, "upgrade");
  EXPECT_EQ(jobs[0].state, kJobEnded);
  EXPECT_EQ(jobs[0].resultCode, 0);
  EXPECT_EQ(jobs[0].message, "done");
  // Columns added after schema 1 read empty on migrated rows.
  EXPECT_EQ(jobs[0].failingStep, "");
  EXPECT_EQ(jobs[0].traceFile, "");
  // Schema 1 could not tell a killed job: its writer is gone, so it is interrupted now, told once.
  EXPECT_EQ(jobs[1].state, kJobInterrupted);
  const auto interrupted = store.TakeInterrupted();
  ASSERT_EQ(interrupted.size(), 1u);
  EXPECT_EQ(interrupted[0].kind, "user-text");
  EXPECT_TRUE(store.TakeInterrupted().empty());
  // The new columns take values.
  JobRecord end = SampleEnd(SampleStart("A-1"));
  // Finishing the migrated upgrade row shows the new columns accept values.
  ASSERT_TRUE(store.FinishJob(jobs[0].id, end));
  jobs = store.Jobs({"A-1", ""});
  EXPECT_EQ(jobs[0].failingStep, "logic");
  EXPECT_EQ(jobs[0].failingDetail, "block 12 of 40");
  EXPECT_EQ(jobs[0].traceFile, "/tmp/trace.txt");
}

// A program killed in the midst of a job leaves its row "running"; the next program to open the
// history finds its writer gone, marks it interrupted and tells it once. A job whose program
// still runs is left alone.
TEST_F(HistoryStoreTest, AJobOfAKilledProgramIsInterruptedAndToldOnce) {
  const std::string path = PathOf("h.sqlite3");
  // The body runs in a child process, so SIGKILL ends only the child, and the status shows how it
  // ended.
  const int status = InChild([&] {
    HistoryWriter writer(path);
    writer.StartJob(SampleStart("KILLED"));
    writer.Flush();  // acknowledged: on disk
    raise(SIGKILL);
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_EQ(WTERMSIG(status), SIGKILL);

  HistoryStore live;
  ASSERT_TRUE(live.Open(path)) << live.Warning();
  // This job's writer is this live process, so later opens must leave it running.
  ASSERT_TRUE(live.StartJob(SampleStart("LIVE")).has_value());

  HistoryWriter next(path);
  ASSERT_TRUE(next.Active()) << next.TakeWarning();
  // Only the killed child's job is reported, and it is the start record with its state set to
  // interrupted.
  const auto interrupted = next.TakeInterrupted();
  ASSERT_EQ(interrupted.size(), 1u);
  JobRecord expected = SampleStart("KILLED");
  expected.id = interrupted[0].id;
  expected.state = kJobInterrupted;
  EXPECT_EQ(interrupted[0], expected);
  EXPECT_TRUE(next.TakeInterrupted().empty());

  HistoryWriter later(path);
  // The first writer already marked the row, so a later open has nothing to tell.
  EXPECT_TRUE(later.TakeInterrupted().empty());
  const auto jobs = live.Jobs();
  ASSERT_EQ(jobs.size(), 2u);
  // The killed job was started first, so it comes first; the live one stays running.
  EXPECT_EQ(jobs[0].state, kJobInterrupted);
  EXPECT_EQ(jobs[1].state, kJobRunning);
}

TEST(ProcessTagTest, ThisProcessIsAliveAndAnotherBootIsNot) {
  // The test treats the tag as space-separated fields: the first is changed to stand for another
  // boot, and the last is the process start time.
  const std::string tag = ThisProcessTag();
  EXPECT_TRUE(ProcessTagAlive(tag)) << tag;
  EXPECT_FALSE(ProcessTagAlive("another-boot " + tag.substr(tag.find(' ') + 1)));
  EXPECT_FALSE(ProcessTagAlive(""));
  // The same process id with another start time is a recycled id, not the writer.
  const std::string recycled = tag.substr(0, tag.rfind(' ')) + " 1";
  EXPECT_FALSE(ProcessTagAlive(recycled)) << recycled;
}

}  // namespace
}  // namespace veltr::history
