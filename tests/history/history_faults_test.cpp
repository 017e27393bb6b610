// Faults never stop the caller: a history that cannot be used is left as it is, turned off for
// the run with one warning that names it, and every call on it returns at once.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "history/history_journal.h"
#include "history/history_store.h"
#include "history/history_writer.h"
#include "history/sqlite_db.h"
#include "history_fixture.h"

namespace veltr::history {
namespace {

using Clock = std::chrono::steady_clock;

enum class BadFile { TextFile, SmashedHeader, SmashedPage, ForeignDatabase, NewerSchema, Folder };

void PrintTo(BadFile kind, std::ostream* os) {
  const char* names[] = {"TextFile",        "SmashedHeader", "SmashedPage",
                         "ForeignDatabase", "NewerSchema",   "Folder"};
  *os << names[static_cast<int>(kind)];
}

class HistoryBadFileTest : public HistoryTest, public ::testing::WithParamInterface<BadFile> {
 protected:
  void Overwrite(const std::string& path, size_t offset, size_t count) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(offset));
    const std::string junk(count, '\xAB');
    file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }

  std::string Make(BadFile kind, HistoryProblem& problem) {
    const std::string path = PathOf("h.sqlite3");
    switch (kind) {
      case BadFile::TextFile:
        problem = HistoryProblem::Damaged;
        return Write("h.sqlite3", "notes from the rack room\nnot a database\n");
      case BadFile::SmashedHeader:
        problem = HistoryProblem::Damaged;
        MakeHistory("h.sqlite3");
        Overwrite(path, 0, 16);
        return path;
      case BadFile::SmashedPage:
        problem = HistoryProblem::Damaged;
        MakeHistory("h.sqlite3");
        Overwrite(path, 4096, 4096);  // the devices table
        return path;
      case BadFile::ForeignDatabase: {
        problem = HistoryProblem::NotHistory;
        SqliteDb other;
        EXPECT_EQ(other.Open(path, true), 0);
        EXPECT_EQ(other.Exec("CREATE TABLE songs (title TEXT); INSERT INTO songs VALUES ('x');"),
                  0);
        return path;
      }
      case BadFile::NewerSchema: {
        problem = HistoryProblem::Newer;
        MakeHistory("h.sqlite3");
        SqliteDb newer;
        EXPECT_EQ(newer.Open(path, false), 0);
        EXPECT_EQ(newer.Exec("PRAGMA journal_mode = DELETE; PRAGMA user_version = " +
                             std::to_string(kHistorySchemaVersion + 1)),
                  0);
        return path;
      }
      case BadFile::Folder:
        problem = HistoryProblem::NotHistory;
        return MakeSpecial("h.sqlite3", SpecialFile::Folder);
    }
    return path;
  }
};

TEST_P(HistoryBadFileTest, IsKeptAsItIsAndHistoryIsOffWithOneWarning) {
  HistoryProblem expected = HistoryProblem::None;
  const std::string path = Make(GetParam(), expected);
  const std::string before = Bytes(path);

  HistoryStore store;
  EXPECT_FALSE(store.Open(path));
  EXPECT_EQ(store.Problem(), expected);
  EXPECT_NE(store.Warning().find(path), std::string::npos) << store.Warning();
  EXPECT_NE(store.Warning().find("history is off for this run"), std::string::npos);

  HistoryWriter writer(path);
  EXPECT_FALSE(writer.Active());
  const std::string warning = writer.TakeWarning();
  EXPECT_EQ(warning, store.Warning());
  EXPECT_EQ(writer.TakeWarning(), "");  // once
  writer.RecordDevice(SampleDevice());
  writer.FinishJob(writer.StartJob(SampleStart()), SampleEnd(SampleStart()));
  writer.Flush();
  writer.Close();

  EXPECT_TRUE(Bytes(path) == before) << "the file was changed";
  EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
}

INSTANTIATE_TEST_SUITE_P(Files, HistoryBadFileTest,
                         ::testing::Values(BadFile::TextFile, BadFile::SmashedHeader,
                                           BadFile::SmashedPage, BadFile::ForeignDatabase,
                                           BadFile::NewerSchema, BadFile::Folder));

using HistoryFaultTest = HistoryTest;

// Another process holds the file's write lock from before the program opens it: the open waits
// its short while and goes on without the file. The records wait in the journal; the writer opens
// the file once it is let go and writes them in (or the next program does, when the lock
// outlasts this one).
class HistoryLockedAtOpenTest : public HistoryTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HistoryLockedAtOpenTest, TheRecordsWaitForTheFile) {
  const bool letGoDuringTheRun = GetParam();
  const std::string path = MakeHistory("h.sqlite3");
  int ready[2];
  int release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    close(release[1]);  // the read below ends when the test closes its end
    SqliteDb db;
    char byte = db.Open(path, false) == 0 && db.Exec("BEGIN IMMEDIATE") == 0 ? '1' : '0';
    (void)!write(ready[1], &byte, 1);
    (void)!read(release[0], &byte, 1);
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, '1');
  const auto letGo = [&] {
    close(release[1]);
    int status = 0;
    waitpid(holder, &status, 0);
  };

  HistoryOpenOptions options;
  options.lockWaitMs = 300;
  const auto start = Clock::now();
  HistoryWriter writer(path, options);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
  EXPECT_TRUE(writer.Active());
  EXPECT_EQ(writer.TakeWarning(), "");
  JobRecord job = SampleStart("L-01");
  job.startedAt = "2026-12-06 08:00:00";
  writer.FinishJob(writer.StartJob(job), SampleEnd(job));
  EXPECT_FALSE(writer.Flush(std::chrono::milliseconds(600)));
  if (letGoDuringTheRun) {
    letGo();
    EXPECT_TRUE(writer.Flush(std::chrono::seconds(20)));
  }
  writer.Close();
  const std::string warning = writer.TakeWarning();
  if (letGoDuringTheRun) {
    EXPECT_EQ(warning, "");
  } else {
    EXPECT_NE(warning.find(HistoryJournalPath(path)), std::string::npos) << warning;
    letGo();
  }
  for (int fd : {ready[0], ready[1], release[0]}) {
    close(fd);
  }

  HistoryStore store;
  ASSERT_TRUE(store.Open(path)) << store.Warning();
  const auto jobs = store.Jobs({"L-01", ""});
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].state, kJobEnded);
  EXPECT_EQ(jobs[0].message, SampleEnd(job).message);
  EXPECT_FALSE(std::filesystem::exists(HistoryJournalPath(path)));
}

INSTANTIATE_TEST_SUITE_P(Lock, HistoryLockedAtOpenTest, ::testing::Values(true, false),
                         [](const auto& info) {
                           return info.param ? "LetGoDuringTheRun" : "HeldPastTheRun";
                         });

// A lock held from the middle of a job past the program's end: nothing is dropped. Close ends
// within a write's short wait, the records wait in the journal beside the file, a warning names
// it, and the next program that opens the history writes them in: the job ended, it was not
// interrupted, and no one is told it was.
TEST_F(HistoryFaultTest, ALockHeldPastTheEndKeepsTheRecordsForTheNextRun) {
  const std::string path = MakeHistory("h.sqlite3");
  const std::string journal = HistoryJournalPath(path);
  HistoryWriter writer(path);
  ASSERT_TRUE(writer.Active()) << writer.TakeWarning();
  DeviceRecord device = SampleDevice();
  device.lastSeen = "2026-12-02 10:00:00";
  device.logicVersion = 209;
  JobRecord start = SampleStart();
  start.startedAt = "2026-12-02 10:00:01";
  writer.RecordDevice(device);
  const JobHandle job = writer.StartJob(start);
  ASSERT_TRUE(writer.Flush(std::chrono::seconds(20)));  // the start is in the file

  SqliteDb stuck;
  ASSERT_EQ(stuck.Open(path, false), 0);
  ASSERT_EQ(stuck.Exec("BEGIN IMMEDIATE"), 0);
  JobRecord end = SampleEnd(start);
  end.endedAt = "2026-12-02 10:04:00";
  end.resultCode = 0;
  writer.FinishJob(job, end);
  // A second job, started and ended while the lock is held.
  JobRecord other = SampleStart("B-07-9999");
  other.startedAt = "2026-12-02 10:05:00";
  const JobHandle second = writer.StartJob(other);
  writer.FinishJob(second, SampleEnd(other));
  EXPECT_FALSE(writer.Flush(std::chrono::milliseconds(600)));
  EXPECT_TRUE(writer.Pending());
  const auto closing = Clock::now();
  writer.Close();
  EXPECT_LT(Clock::now() - closing, std::chrono::seconds(5));
  EXPECT_TRUE(writer.Active());
  const std::string warning = writer.TakeWarning();
  EXPECT_NE(warning.find("is locked by another program"), std::string::npos) << warning;
  EXPECT_NE(warning.find(journal), std::string::npos) << warning;
  EXPECT_TRUE(std::filesystem::exists(journal));
  ASSERT_EQ(stuck.Exec("ROLLBACK"), 0);

  HistoryStore next;
  ASSERT_TRUE(next.Open(path)) << next.Warning();
  EXPECT_TRUE(next.TakeInterrupted().empty());
  EXPECT_FALSE(std::filesystem::exists(journal));
  std::vector<JobRecord> upgrades;
  for (const auto& recorded : next.Jobs()) {
    if (recorded.startedAt >= "2026-12-02") {
      upgrades.push_back(recorded);
    }
  }
  ASSERT_EQ(upgrades.size(), 2u);
  JobRecord expected = SampleEnd(start);
  expected.endedAt = end.endedAt;
  expected.resultCode = 0;
  expected.id = upgrades[0].id;
  EXPECT_EQ(upgrades[0], expected);
  EXPECT_EQ(upgrades[1].serialNumber, "B-07-9999");
  EXPECT_EQ(upgrades[1].state, kJobEnded);
  for (const auto& summary : next.Devices({"B-07-1234", ""})) {
    EXPECT_EQ(summary.device.logicVersion, 211) << "the versions the job left";
  }
}

// The journal may be written into the history twice (a program ended between the commit and the
// file's removal), and may be older than what the history knows of a device: neither adds a job
// nor takes a device back to older versions.
TEST_F(HistoryFaultTest, AJournalWrittenTwiceOrLateChangesNothingTwice) {
  const std::string path = MakeHistory("h.sqlite3");
  DeviceRecord old = SampleDevice();
  old.lastSeen = "2026-11-01 08:00:00";
  old.logicVersion = 100;
  old.userText1 = "old text";
  JournalJob kept;
  kept.writer = "gone 1 1 7";
  kept.job = SampleEnd(SampleStart());
  kept.job.startedAt = "2026-11-01 08:00:05";
  kept.job.endedAt = "2026-11-01 08:01:00";
  kept.job.logicAfter = 101;
  for (int round = 0; round < 2; ++round) {
    std::string error;
    ASSERT_TRUE(AppendToJournal(HistoryJournalPath(path), {old, kept}, error)) << error;
    HistoryStore store;
    ASSERT_TRUE(store.Open(path)) << store.Warning();
    EXPECT_TRUE(store.TakeInterrupted().empty());
    const auto jobs = store.Jobs();
    ASSERT_EQ(jobs.size(), 2u) << "round " << round;
    EXPECT_EQ(jobs[0].startedAt, "2026-11-01 08:00:05");
    EXPECT_EQ(jobs[0].state, kJobEnded);
    const auto devices = store.Devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].device.logicVersion, 211) << "the newer versions stay";
    EXPECT_EQ(devices[0].device.userText1, "Stage left");
  }
}

// A line cut short (a power cut while it was appended) is skipped; the lines around it count.
TEST_F(HistoryFaultTest, AJournalLineCutShortIsSkipped) {
  const std::string path = MakeHistory("h.sqlite3");
  const std::string journal = HistoryJournalPath(path);
  JournalJob first{"gone 1 1 1", SampleEnd(SampleStart("B-07-0001"))};
  first.job.startedAt = "2026-12-05 10:00:00";
  {
    std::ofstream out(journal, std::ios::binary);
    const std::string line = JournalLine(first);
    out << line.substr(0, line.size() / 2);
  }
  JournalJob second{"gone 1 1 2", SampleEnd(SampleStart("B-07-0002"))};
  second.job.startedAt = "2026-12-05 11:00:00";
  std::string error;
  ASSERT_TRUE(AppendToJournal(journal, {second}, error)) << error;
  HistoryStore store;
  ASSERT_TRUE(store.Open(path)) << store.Warning();
  const auto jobs = store.Jobs({"", "2026-12-05"});
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].serialNumber, "B-07-0002");
}

// A journal planted as a link to a file of the user's (the history in a folder others can write)
// is never written through: the append fails and the file it points at stays as it was.
TEST_F(HistoryFaultTest, AJournalThatIsALinkIsNeverWrittenThrough) {
  const std::string path = MakeHistory("h.sqlite3");
  const std::string journal = HistoryJournalPath(path);
  const std::string victim = PathOf("victim.txt");
  {
    std::ofstream out(victim);
    out << "keep me";
  }
  ASSERT_EQ(symlink(victim.c_str(), journal.c_str()), 0);
  std::string error;
  EXPECT_FALSE(AppendToJournal(
      journal, {JournalJob{"w 1 1 1", SampleEnd(SampleStart("B-07-0001"))}}, error));
  EXPECT_FALSE(error.empty());
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
}

// A file this user may only read (its permissions): one warning at the open, history off, and
// nothing more said at the end of the run.
TEST_F(HistoryFaultTest, AFileThatMayOnlyBeReadIsToldOnce) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "running as another user needs root";
  }
  const std::string path = MakeHistory("h.sqlite3");
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  // Shared as such folders are: every user may make files there, and remove only their own.
  ASSERT_EQ(chmod(folder_.c_str(), 01777), 0);
  const int status = InChild([&] {
    if (setgid(65534) != 0 || setuid(65534) != 0) {
      _exit(10);
    }
    HistoryWriter writer(path);
    const std::string first = writer.TakeWarning();
    if (writer.Active() || first.find("may only be read") == std::string::npos ||
        first.find(path) == std::string::npos) {
      std::fprintf(stderr, "warning at the open: %s\n", first.c_str());
      _exit(11);
    }
    writer.FinishJob(writer.StartJob(SampleStart()), SampleEnd(SampleStart()));
    writer.Close();
    const std::string second = writer.TakeWarning();
    if (!second.empty()) {
      std::fprintf(stderr, "told again: %s\n", second.c_str());
      _exit(12);
    }
    _exit(0);
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

class HistoryMountTest : public HistoryTest {
 protected:
  void SetUp() override {
    HistoryTest::SetUp();
    if (geteuid() != 0) {
      GTEST_SKIP() << "making a read-only or full file system needs root";
    }
    mountPoint_ = PathOf("mnt");
    std::filesystem::create_directory(mountPoint_);
  }
  std::string mountPoint_;
};

TEST_F(HistoryMountTest, AReadOnlyFileSystemTurnsHistoryOff) {
  ScratchMount empty(mountPoint_, "size=1m,ro");
  ASSERT_TRUE(empty.Mounted());
  HistoryWriter none(mountPoint_ + "/veltrano/history.sqlite3");
  EXPECT_FALSE(none.Active());
  EXPECT_NE(none.TakeWarning().find(mountPoint_ + "/veltrano/history.sqlite3"), std::string::npos);
}

TEST_F(HistoryMountTest, AHistoryOnAFileSystemMadeReadOnlyIsKeptAndOff) {
  ScratchMount scratch(mountPoint_, "size=1m");
  ASSERT_TRUE(scratch.Mounted());
  const std::string path = mountPoint_ + "/history.sqlite3";
  {
    HistoryStore store;
    ASSERT_TRUE(store.Open(path)) << store.Warning();
    ASSERT_TRUE(store.StartJob(SampleStart()).has_value());
  }
  const std::string before = Bytes(path);
  ASSERT_TRUE(scratch.MakeReadOnly());
  HistoryWriter writer(path);
  EXPECT_FALSE(writer.Active());
  const std::string warning = writer.TakeWarning();
  EXPECT_NE(warning.find("cannot"), std::string::npos) << warning;
  EXPECT_NE(warning.find(path), std::string::npos) << warning;
  writer.StartJob(SampleStart());
  writer.Flush();
  EXPECT_TRUE(Bytes(path) == before);

  // It can still be read.
  HistoryStore reader;
  HistoryOpenOptions readOnly;
  readOnly.readOnly = true;
  ASSERT_TRUE(reader.Open(path, readOnly)) << reader.Reason();
  EXPECT_EQ(reader.Jobs().size(), 1u);
}

TEST_F(HistoryMountTest, AFullFileSystemTurnsTheWriterOffMidRun) {
  ScratchMount scratch(mountPoint_, "size=256k");
  ASSERT_TRUE(scratch.Mounted());
  const std::string path = mountPoint_ + "/history.sqlite3";
  HistoryWriter writer(path);
  ASSERT_TRUE(writer.Active()) << writer.TakeWarning();
  {
    // Everything else the file system has goes to another file.
    std::ofstream filler(mountPoint_ + "/filler", std::ios::binary);
    const std::string block(4096, 'f');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  }
  JobRecord big = SampleEnd(SampleStart());
  big.message.assign(8192, 'm');
  const auto start = Clock::now();
  for (int i = 0; i < 64; ++i) {
    writer.FinishJob(writer.StartJob(SampleStart()), big);
  }
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << "the callers waited on the disk";
  writer.Flush();
  EXPECT_FALSE(writer.Active());
  const std::string warning = writer.TakeWarning();
  EXPECT_NE(warning.find("full"), std::string::npos) << warning;
  EXPECT_NE(warning.find(path), std::string::npos) << warning;
  EXPECT_EQ(writer.TakeWarning(), "");

  // Another history on the full file system cannot even be made.
  HistoryWriter another(mountPoint_ + "/another.sqlite3");
  EXPECT_FALSE(another.Active());
  EXPECT_NE(another.TakeWarning(), "");
}

}  // namespace
}  // namespace veltr::history
