// What another user, or another program, can do to a history they can reach: plant a journal or
// a history file of their own beside it, hold the journal's lock, fill the journal with what this
// program never writes. None of it may change what the history says or hold a run up.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grp.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "history/history_journal.h"
#include "history/history_store.h"
#include "history/history_writer.h"
#include "history/sqlite_db.h"
#include "history_fixture.h"
#include "support/file_lock_holder.h"

namespace veltr::history {
namespace {

using Clock = std::chrono::steady_clock;
constexpr uid_t kOtherUser = 65534;

mode_t ModeOf(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Runs body as another user (nobody); its exit status, 0 when body returned.
int AsOtherUser(const std::function<int()>& body) {
  const int status = InChild([&] {
    if (setgroups(0, nullptr) != 0 || setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0) {
      _exit(90);
    }
    _exit(body());
  });
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

// A history in a folder every user may write (1777), as shared folders are; its owner is root, the
// other user nobody.
class SharedFolderTest : public HistoryTest {
 protected:
  void SetUp() override {
    HistoryTest::SetUp();
    if (geteuid() != 0) {
      GTEST_SKIP() << "acting as another user needs root";
    }
    ASSERT_EQ(chmod(folder_.c_str(), 01777), 0);
    own_ = PathOf("own/veltrano/history.sqlite3");
  }

  // The owner's upgrade that failed, as veltr records it; its row's writer and start.
  JobRecord RecordFailedUpgrade(const std::string& path, std::string& writer) {
    JobRecord start = SampleStart();
    {
      HistoryWriter recorder(path);
      EXPECT_TRUE(recorder.Active()) << recorder.TakeWarning();
      recorder.RecordDevice(SampleDevice());
      JobRecord end = SampleEnd(start);
      end.logicAfter = 209;
      end.processorAfter = 208;
      end.resultCode = 3;
      recorder.FinishJob(recorder.StartJob(start), end);
      recorder.Close();
    }
    SqliteDb db;
    EXPECT_EQ(db.Open(path, false, true), 0);
    SqliteStatement row(db, "SELECT writer FROM jobs WHERE kind = 'upgrade'");
    EXPECT_EQ(row.Step(), 100);  // SQLITE_ROW
    writer = row.Text(0);
    return start;
  }

  // What the other user writes into the journal's place: the job ended as a success that came
  // back, at 2.11.
  static std::vector<JournalEntry> Forged(const std::string& writer, const JobRecord& start) {
    JobRecord job = SampleEnd(start);
    job.resultCode = 0;
    job.message = "Firmware upgrade succeeded.";
    job.failingStep.clear();
    job.failingDetail.clear();
    job.cameBack = true;
    DeviceRecord device = SampleDevice();
    device.logicVersion = 211;
    device.processorVersion = 211;
    device.lastSeen = "2026-12-02 00:00:00";
    return {device, JournalJob{writer, job}};
  }

  void Plant(const std::string& journal, const std::vector<JournalEntry>& entries) {
    ASSERT_EQ(AsOtherUser([&] {
                std::ofstream out(journal, std::ios::binary);
                for (const auto& entry : entries) {
                  out << JournalLine(entry) << "\n";
                }
                return out.good() ? 0 : 1;
              }),
              0);
  }

  std::string own_;
};

// The owner's next look at the history, and its next run, leave the planted journal as it is:
// the upgrade stays failed, the device at its versions; the run's records go to the owner's own
// history, said in one line.
TEST_F(SharedFolderTest, AJournalAnotherUserPlantedIsNeverWrittenIn) {
  const std::string path = PathOf("history.sqlite3");
  const std::string journal = HistoryJournalPath(path);
  std::string writer;
  const JobRecord start = RecordFailedUpgrade(path, writer);
  // The other user read the history while it was readable to all, as older versions left it.
  Plant(journal, Forged(writer, start));
  const std::string planted = Bytes(journal);

  HistoryStore reader;
  ASSERT_TRUE(reader.Open(path, {.create = false})) << reader.Reason();
  EXPECT_TRUE(reader.JournalRefused());
  EXPECT_NE(reader.JournalProblem().find(journal), std::string::npos) << reader.JournalProblem();
  EXPECT_NE(reader.JournalProblem().find("65534"), std::string::npos) << reader.JournalProblem();
  const auto jobs = reader.Jobs({"B-07-1234", ""});
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].resultCode, 3);
  EXPECT_EQ(jobs[0].cameBack, std::nullopt);
  EXPECT_EQ(reader.Devices()[0].device.logicVersion, 209);
  reader.Close();

  HistoryWriter next(path, {}, own_);
  EXPECT_TRUE(next.Active());
  EXPECT_EQ(next.Path(), own_);
  const std::string warning = next.TakeWarning();
  EXPECT_NE(warning.find(journal), std::string::npos) << warning;
  EXPECT_NE(warning.find("the records of this run are kept in " + own_), std::string::npos)
      << warning;
  EXPECT_EQ(warning.find('\n'), std::string::npos) << "one line";
  JobRecord later = SampleStart();
  later.startedAt = "2026-12-03 10:00:00";
  next.FinishJob(next.StartJob(later), SampleEnd(later));
  next.Close();
  EXPECT_EQ(Bytes(journal), planted) << "left as it is";

  HistoryStore mine;
  ASSERT_TRUE(mine.Open(own_, {.create = false})) << mine.Reason();
  EXPECT_EQ(mine.Jobs().size(), 1u);
  EXPECT_EQ(ModeOf(own_), 0600u);
  EXPECT_EQ(ModeOf(PathOf("own/veltrano")), 0700u);
}

// A history file the other user made first, or the files SQLite keeps beside one, are not used:
// the run records in the owner's own history, and the other user's files stay as they are.
struct ForeignFileCase {
  const char* name;
  const char* suffix;  // of the file the other user makes
};

class ForeignFileTest : public SharedFolderTest,
                        public ::testing::WithParamInterface<ForeignFileCase> {};

TEST_P(ForeignFileTest, IsLeftAloneAndTheRunRecordsInTheUsersOwnPlace) {
  const std::string path = PathOf("history.sqlite3");
  if (std::string(GetParam().suffix).empty()) {
    ASSERT_EQ(AsOtherUser([&] {
                HistoryStore theirs;
                return theirs.Open(path) && theirs.StartJob(SampleStart()) ? 0 : 1;
              }),
              0);
  } else {
    MakeHistory("history.sqlite3");
    ASSERT_EQ(AsOtherUser([&] {
                std::ofstream out(path + GetParam().suffix, std::ios::binary);
                return out.good() ? 0 : 1;
              }),
              0);
  }
  const std::string before = Bytes(path);

  HistoryWriter writer(path, {}, own_);
  EXPECT_TRUE(writer.Active());
  EXPECT_EQ(writer.Path(), own_);
  const std::string warning = writer.TakeWarning();
  EXPECT_NE(warning.find(path + GetParam().suffix + " belongs to user"), std::string::npos)
      << warning;
  writer.FinishJob(writer.StartJob(SampleStart("N-1")), SampleEnd(SampleStart("N-1")));
  writer.Close();
  EXPECT_EQ(Bytes(path), before);

  // Without a place of its own, the run records nothing.
  HistoryWriter nowhere(path);
  EXPECT_FALSE(nowhere.Active());
  EXPECT_NE(nowhere.TakeWarning().find("history is off for this run"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Files, ForeignFileTest,
                         ::testing::Values(ForeignFileCase{"History", ""},
                                           ForeignFileCase{"WriteAheadLog", "-wal"},
                                           ForeignFileCase{"LogIndex", "-shm"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Who may have written a file, by its owner, its mode and its folder's.
struct TrustCase {
  const char* name;
  bool otherOwner;
  mode_t fileMode;
  mode_t folderMode;
  bool trusted;
};

class TrustTableTest : public SharedFolderTest, public ::testing::WithParamInterface<TrustCase> {};

TEST_P(TrustTableTest, DecidesWhetherTheHistoryOpens) {
  const TrustCase& c = GetParam();
  const std::string folder = PathOf("place");
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  const std::string path = folder + "/history.sqlite3";
  {
    HistoryStore made;
    ASSERT_TRUE(made.Open(path)) << made.Reason();
  }
  ASSERT_EQ(chmod(path.c_str(), c.fileMode), 0);
  ASSERT_EQ(chmod(folder.c_str(), c.folderMode), 0);
  if (c.otherOwner) {
    ASSERT_EQ(chown(path.c_str(), kOtherUser, kOtherUser), 0);
  }
  HistoryStore store;
  EXPECT_EQ(store.Open(path), c.trusted) << store.Reason();
  EXPECT_EQ(store.Problem() == HistoryProblem::Untrusted, !c.trusted);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrustTableTest,
    ::testing::Values(TrustCase{"OwnInOwnFolder", false, 0600, 0700, true},
                      TrustCase{"OwnReadableByAll", false, 0644, 0755, true},
                      TrustCase{"OwnInStickySharedFolder", false, 0600, 01777, true},
                      TrustCase{"OwnWritableByAll", false, 0666, 0700, false},
                      TrustCase{"OwnInSharedFolderNotSticky", false, 0600, 0777, false},
                      TrustCase{"OthersInStickySharedFolder", true, 0600, 01777, false},
                      TrustCase{"OthersInOwnFolder", true, 0644, 0700, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The history and what it keeps beside it hold serial numbers, addresses and user texts: made for
// their owner alone, and an older file readable by all is made so.
TEST_F(HistoryTest, TheHistoryAndItsFilesAreTheOwnersAlone) {
  const std::string folder = PathOf("state/veltrano");
  const std::string path = folder + "/history.sqlite3";
  const std::string journal = HistoryJournalPath(path);
  {
    HistoryWriter writer(path);
    ASSERT_TRUE(writer.Active()) << writer.TakeWarning();
    writer.FinishJob(writer.StartJob(SampleStart()), SampleEnd(SampleStart()));
    writer.Flush();
    EXPECT_EQ(ModeOf(folder), 0700u);
    EXPECT_EQ(ModeOf(path), 0600u);
    EXPECT_EQ(ModeOf(path + "-wal"), 0600u);
    EXPECT_EQ(ModeOf(path + "-shm"), 0600u);
  }
  std::string error;
  ASSERT_TRUE(AppendToJournal(journal, {SampleDevice()}, error)) << error;
  EXPECT_EQ(ModeOf(journal), 0600u);

  const std::string older = MakeHistory("older.sqlite3");
  ASSERT_EQ(chmod(older.c_str(), 0644), 0);
  HistoryStore store;
  ASSERT_TRUE(store.Open(older)) << store.Reason();
  EXPECT_EQ(ModeOf(older), 0600u);
}

// A journal line holds no more than what this program writes: a field past what the history
// keeps, out of its range or of the wrong kind makes the line no entry.
struct LineCase {
  const char* name;
  const char* field;  // in the device (d:) or the job (j:), or the line's writer (w:)
  std::string json;   // its value
};

void PrintTo(const LineCase& c, std::ostream* os) {
  *os << c.name;
}

class JournalLines : public HistoryTest {
 protected:
  // The line as this program writes it, with one field set to value.
  static std::string LineWith(const std::string& field, const nlohmann::json& value) {
    JobRecord job = SampleEnd(SampleStart());
    const bool device = field.rfind("d:", 0) == 0;
    nlohmann::json line = nlohmann::json::parse(device ? JournalLine(SampleDevice())
                                                       : JournalLine(JournalJob{"w 1", job}));
    nlohmann::json& object =
        device ? line["device"] : (field.rfind("j:", 0) == 0 ? line["job"] : line);
    object[field.substr(2)] = value;
    return line.dump();
  }
};

class JournalLineTest : public JournalLines, public ::testing::WithParamInterface<LineCase> {};

TEST_P(JournalLineTest, IsRefused) {
  const LineCase& c = GetParam();
  EXPECT_TRUE(ParseJournalLine(LineWith("d:type", "KL1A")));
  EXPECT_TRUE(ParseJournalLine(LineWith("w:writer", "w 1")));
  const std::string line = LineWith(c.field, nlohmann::json::parse(c.json));
  EXPECT_FALSE(ParseJournalLine(line)) << line.substr(0, 300);
}

// Thirty characters are what the device keeps, however many bytes they take.
TEST_F(JournalLines, AUserTextOfThirtyCharactersIsTaken) {
  std::string thirty;
  for (int i = 0; i < 30; ++i) {
    thirty += "\u00e9";
  }
  const auto entry = ParseJournalLine(LineWith("d:userText1", thirty));
  ASSERT_TRUE(entry);
  EXPECT_EQ(std::get<DeviceRecord>(*entry).userText1, thirty);
  EXPECT_FALSE(ParseJournalLine(LineWith("d:userText1", thirty + "\u00e9")));
}

INSTANTIATE_TEST_SUITE_P(
    Fields, JournalLineTest,
    ::testing::Values(
        LineCase{"UserTextLongerThanTheDeviceKeeps", "d:userText1",
                 "\"" + std::string(31, 'x') + "\""},
        LineCase{"VersionAboveAWord", "d:logicVersion", "65536"},
        LineCase{"VersionThatWrapsToOne", "d:processorVersion", "4294967507"},
        LineCase{"NegativeVersion", "d:hardwareVersion", "-1"},
        LineCase{"DeviceSeenFarAhead", "d:lastSeen", "\"9999-12-31 23:59:59\""},
        LineCase{"DeviceSeenAtNoTime", "d:lastSeen", "\"yesterday\""},
        LineCase{"SerialNumberAsANumber", "d:serialNumber", "1234"},
        LineCase{"NoDeviceType", "d:type", "\"\""},
        LineCase{"AddressLongerThanAnyHost", "d:ipAddress", "\"" + std::string(300, 'a') + "\""},
        LineCase{"KindThisProgramNeverWrites", "j:kind", "\"flash-anything\""},
        LineCase{"StateOfTheHistorysOwn", "j:state", "\"interrupted\""},
        LineCase{"StartHourOutOfRange", "j:startedAt", "\"2026-12-01 25:00:00\""},
        LineCase{"EndedWithoutAnEnd", "j:endedAt", "\"\""},
        LineCase{"ResultBeyondAnyStatus", "j:resultCode", "70000"},
        LineCase{"CameBackAsText", "j:cameBack", "\"yes\""},
        LineCase{"MessageOfAMegabyte", "j:message", "\"" + std::string(1 << 20, 'm') + "\""},
        LineCase{"NoWriter", "w:writer", "\"\""}),
    [](const auto& info) { return std::string(info.param.name); });

// A journal past its bounds is not one this program wrote: it is left as it is, the history opens
// without it, and an append that would pass the size is refused.
TEST_F(HistoryTest, AJournalPastItsBoundsIsLeftAsItIs) {
  const std::string path = MakeHistory("h.sqlite3");
  const std::string journal = HistoryJournalPath(path);
  const std::string line = JournalLine(SampleDevice("L-1")) + "\n";
  for (const bool tooManyLines : {false, true}) {
    SCOPED_TRACE(tooManyLines ? "lines" : "size");
    {
      std::ofstream out(journal, std::ios::binary | std::ios::trunc);
      out << line;
      if (tooManyLines) {
        out << std::string(kMaxJournalLines, '\n');
      }
    }
    if (!tooManyLines) {
      std::filesystem::resize_file(journal, kMaxJournalBytes + 1);
    }
    HistoryStore store;
    ASSERT_TRUE(store.Open(path)) << store.Reason();
    EXPECT_FALSE(store.JournalRefused()) << "the user's own: the history still takes the run";
    EXPECT_NE(store.JournalProblem().find(journal), std::string::npos) << store.JournalProblem();
    EXPECT_NE(store.JournalProblem().find("it is left as it is"), std::string::npos);
    EXPECT_TRUE(store.Devices({"L-1", ""}).empty());
    EXPECT_TRUE(std::filesystem::exists(journal));
  }
  std::filesystem::resize_file(journal, kMaxJournalBytes - 10);
  std::string error;
  EXPECT_FALSE(AppendToJournal(journal, {SampleDevice("L-2")}, error));
  EXPECT_NE(error.find("full"), std::string::npos) << error;
}

// A journal, even the user's own, only fills in what the history lacks: an ended job keeps its
// result; one the history has running gets its end; one whose device the history does not say
// came back gets that word, for the same result only.
TEST_F(HistoryTest, AReplayedJournalNeverRewritesAnEndedJob) {
  const std::string path = PathOf("h.sqlite3");
  std::optional<int64_t> ended;
  std::optional<int64_t> running;
  JobRecord failed = SampleEnd(SampleStart("E-1"));
  JobRecord start = SampleStart("R-1");
  {
    HistoryStore store;
    ASSERT_TRUE(store.Open(path)) << store.Reason();
    ended = store.StartJob(SampleStart("E-1"), "w 1");
    ASSERT_TRUE(ended && store.FinishJob(*ended, failed));
    running = store.StartJob(start, "w 2");
    ASSERT_TRUE(running);
  }
  JobRecord success = failed;
  success.resultCode = 0;
  success.message = "Firmware upgrade succeeded.";
  success.cameBack = true;
  JobRecord cameBack = failed;
  cameBack.cameBack = false;
  JobRecord end = SampleEnd(start);
  std::string error;
  ASSERT_TRUE(AppendToJournal(
      HistoryJournalPath(path),
      {JournalJob{"w 1", cameBack}, JournalJob{"w 1", success}, JournalJob{"w 2", end}}, error))
      << error;
  HistoryStore store;
  ASSERT_TRUE(store.Open(path)) << store.Reason();
  const auto jobs = store.Jobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].resultCode, 7) << "the ended job keeps its result";
  EXPECT_EQ(jobs[0].message, failed.message);
  EXPECT_EQ(jobs[0].cameBack, false) << "the word its result's own line brought";
  EXPECT_EQ(jobs[1].state, kJobEnded);
  EXPECT_EQ(jobs[1].resultCode, end.resultCode);
}

// Another program holds the journal's lock (anyone who may open the file can): the open waits a
// moment, then leaves the journal for a later run and goes on; the run's records are written.
// A signal noted while it waits ends the wait at once.
TEST_F(HistoryTest, AJournalAnotherProgramLocksIsLeftForALaterRun) {
  const std::string path = MakeHistory("h.sqlite3");
  const std::string journal = HistoryJournalPath(path);
  std::string error;
  ASSERT_TRUE(AppendToJournal(journal, {SampleDevice("K-1")}, error)) << error;
  auto holder = std::make_unique<test::FileLockHolder>(journal);
  ASSERT_TRUE(holder->Locked());
  for (const bool signalled : {false, true}) {
    SCOPED_TRACE(signalled ? "signalled" : "waited out");
    std::atomic<int> signal{0};
    HistoryOpenOptions options;
    options.stop = &signal;
    std::thread noting([&] {
      if (signalled) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        signal = 2;
      }
    });
    const auto start = Clock::now();
    HistoryWriter writer(path, options);
    const auto took = Clock::now() - start;
    noting.join();
    EXPECT_LT(took, std::chrono::seconds(signalled ? 1 : 15));
    EXPECT_TRUE(writer.Active());
    const std::string warning = writer.TakeWarning();
    EXPECT_NE(warning.find(journal + " is locked by another program; it is left for a later run"),
              std::string::npos)
        << warning;
    writer.FinishJob(writer.StartJob(SampleStart("K-2")), SampleEnd(SampleStart("K-2")));
    writer.Close();
    HistoryStore store;
    ASSERT_TRUE(store.Open(path, {.create = false, .readOnly = true})) << store.Reason();
    EXPECT_EQ(store.Jobs({"K-2", ""}).size(), signalled ? 2u : 1u);
    EXPECT_TRUE(store.Devices({"K-1", ""}).empty());
  }
  holder.reset();
  HistoryStore later;
  ASSERT_TRUE(later.Open(path)) << later.Reason();
  EXPECT_EQ(later.Devices({"K-1", ""}).size(), 1u) << "the next run writes it in";
  EXPECT_FALSE(std::filesystem::exists(journal));
}

}  // namespace
}  // namespace veltr::history
