// What veltr's jobs leave in the device history, against the simulated device on a
// pseudo-terminal: a row for each job with its fields, a killed upload, a damaged file.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/device_folder.h"
#include "history/history_store.h"
#include "history/sqlite_db.h"
#include "support/file_lock_holder.h"
#include "support/image_bytes.h"

namespace veltr::e2e {
namespace {

using history::DeviceSummary;
using history::JobRecord;

class HistoryJobsTest : public DeviceFolderTest {
 protected:
  void SetUp() override {
    DeviceFolderTest::SetUp();
    WritePackageFile("pk1a1211.sop", ImageBytes(31146, 1));
    WritePackageFile("uk1a1211.bin", ImageBytes(6000, 2));
  }

  std::string StartKl1a(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--type",
                                     "KL1A",
                                     "--hw",
                                     "101",
                                     "--uploader",
                                     "110",
                                     "--serial",
                                     "B-07-1234",
                                     "--text1",
                                     "Stage left",
                                     "--text2",
                                     "Rack 3",
                                     "--logic-version",
                                     "209",
                                     "--processor-version",
                                     "208"};
    args.insert(args.end(), extra.begin(), extra.end());
    return StartDevice(args);
  }

  // The history as another program reads it: nothing written.
  std::unique_ptr<history::HistoryStore> Reader() {
    auto store = std::make_unique<history::HistoryStore>();
    history::HistoryOpenOptions options;
    options.create = false;
    options.readOnly = true;
    EXPECT_TRUE(store->Open(HistoryPath(), options)) << store->Reason();
    return store;
  }
  std::vector<JobRecord> Jobs() { return Reader()->Jobs(); }
  std::vector<DeviceSummary> Devices() { return Reader()->Devices(); }

  static const JobRecord* LastOfKind(const std::vector<JobRecord>& jobs, const std::string& kind) {
    const JobRecord* found = nullptr;
    for (const auto& job : jobs) {
      if (job.kind == kind && (found == nullptr || job.id > found->id)) {
        found = &job;
      }
    }
    return found;
  }

  static size_t Count(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
      ++count;
    }
    return count;
  }
};

struct JobCase {
  const char* name;
  std::vector<std::string> args;
  const char* kind;
  const char* message;
  std::optional<int> logicAfter;
  const char* userText2;  // the device's, after the job
};

void PrintTo(const JobCase& c, std::ostream* os) {
  *os << c.name;
}

class HistoryJobKindTest : public HistoryJobsTest, public ::testing::WithParamInterface<JobCase> {};

TEST_P(HistoryJobKindTest, EachJobLeavesAnEndedRowWithItsFields) {
  const auto& c = GetParam();
  const std::string tty = StartKl1a();
  const std::string trace = (folder_ / "wire.txt").string();
  std::vector<std::string> args = c.args;
  args.insert(args.end(), {"--trace", trace});
  const auto r = Veltr(args, tty);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;

  const auto jobs = Jobs();
  const JobRecord* connect = LastOfKind(jobs, "connect");
  ASSERT_NE(connect, nullptr) << "every run connects first";
  EXPECT_EQ(connect->state, "ended");
  EXPECT_EQ(connect->resultCode, 0);
  EXPECT_EQ(connect->serialNumber, "B-07-1234") << "the device its end found";

  const JobRecord* job = LastOfKind(jobs, c.kind);
  ASSERT_NE(job, nullptr) << c.kind;
  EXPECT_EQ(job->state, "ended");
  EXPECT_EQ(job->deviceType, "KL1A");
  EXPECT_EQ(job->serialNumber, "B-07-1234");
  EXPECT_EQ(job->resultCode, 0);
  EXPECT_EQ(job->message, c.message);
  EXPECT_FALSE(job->startedAt.empty());
  EXPECT_GE(job->endedAt, job->startedAt);
  EXPECT_EQ(job->traceFile, trace);
  if (std::string(c.kind) != "connect") {
    EXPECT_EQ(job->logicBefore, 209);
    EXPECT_EQ(job->processorBefore, 208);
    EXPECT_EQ(job->uploaderBefore, 110);
  }
  EXPECT_EQ(job->logicAfter, c.logicAfter);
  if (std::string(c.kind) == "upgrade") {
    EXPECT_EQ(job->packageFolder, PackageDir());
    EXPECT_EQ(job->packageVersion, 211);
  } else {
    EXPECT_TRUE(job->packageFolder.empty());
  }

  const auto devices = Devices();
  ASSERT_EQ(devices.size(), 1u);
  const auto& device = devices[0].device;
  EXPECT_EQ(device.type, "KL1A");
  EXPECT_EQ(device.hardwareVersion, 101);
  EXPECT_EQ(device.uploaderVersion, 110);
  EXPECT_EQ(device.port, "COM1");
  EXPECT_EQ(device.portPath, tty);
  EXPECT_EQ(device.userText2, c.userText2);
}

INSTANTIATE_TEST_SUITE_P(History, HistoryJobKindTest,
                         ::testing::Values(JobCase{"Info", {"info"}, "connect", "", 209, "Rack 3"},
                                           JobCase{"Upgrade",
                                                   {"upgrade", "--yes"},
                                                   "upgrade",
                                                   "Firmware upgrade succeeded.",
                                                   211,
                                                   "Rack 3"},
                                           JobCase{"UserText",
                                                   {"user-text", "--yes", "Stage right", "Rack 4"},
                                                   "user-text",
                                                   "User text upgrade succeeded.",
                                                   209,
                                                   "Rack 4"},
                                           JobCase{"EraseSettings",
                                                   {"erase-settings", "--yes"},
                                                   "erase-settings",
                                                   "Settings erasing succeeded.",
                                                   209,
                                                   "Rack 3"},
                                           JobCase{"Boot", {"boot"}, "boot", "", 209, "Rack 3"}),
                         [](const auto& info) { return info.param.name; });

// A program killed in the middle of an upload (as by a power cut) leaves its row running; the
// next run of any command finds its writer gone, marks it interrupted and says so once.
TEST_F(HistoryJobsTest, AKilledUploadIsInterruptedAndTheNextRunSaysSoOnce) {
  const std::string tty = StartKl1a({"--slow", "3"});
  SignalPlan plan;
  plan.signal = SIGKILL;
  // Well into the logic upload: the rows handed to the writer before it are on disk by then.
  plan.after = "   Uploading 37 block of";
  const auto killed = Veltr({"upgrade", "--yes"}, tty, &plan);
  ASSERT_GE(killed.signalledAt, 0) << "the upload never started: " << killed.out << killed.err;
  ASSERT_EQ(killed.exitCode, 128 + SIGKILL) << killed.out << killed.err;

  const auto next = RunProgram(kBinDir + "/veltr", {"ports"});
  EXPECT_EQ(Count(next.err, "was interrupted"), 1u) << next.err;
  EXPECT_NE(next.err.find("veltr: warning: the upgrade job on KL1A B-07-1234 started "),
            std::string::npos)
      << next.err;
  const auto recorded = Jobs();
  const JobRecord* upgrade = LastOfKind(recorded, "upgrade");
  ASSERT_NE(upgrade, nullptr);
  EXPECT_EQ(upgrade->state, "interrupted");
  EXPECT_EQ(upgrade->logicBefore, 209);

  const auto again = RunProgram(kBinDir + "/veltr", {"ports"});
  EXPECT_EQ(again.err.find("was interrupted"), std::string::npos) << "told twice: " << again.err;
}

// Another program that takes the history's write lock once an upgrade's row is in the file, and
// holds it until released.
class LockHolder {
 public:
  explicit LockHolder(std::string path) : path_(std::move(path)), thread_([this] { Hold(); }) {}
  ~LockHolder() { Release(); }
  // Lets go; whether the lock was held.
  bool Release() {
    over_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
    return held_;
  }

 private:
  void Hold() {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!over_ && std::chrono::steady_clock::now() < giveUp && !UpgradeRunning()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    history::SqliteDb other;
    if (over_ || other.Open(path_, false) != 0) {
      return;
    }
    other.SetBusyTimeout(5000);
    held_ = other.Exec("BEGIN IMMEDIATE") == 0;
    while (!over_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    other.Exec("ROLLBACK");
  }
  bool UpgradeRunning() const {
    if (!std::filesystem::exists(path_)) {
      return false;
    }
    history::HistoryStore reader;
    history::HistoryOpenOptions options;
    options.create = false;
    options.readOnly = true;
    if (!reader.Open(path_, options)) {
      return false;
    }
    for (const auto& job : reader.Jobs()) {
      if (job.kind == "upgrade" && job.state == "running") {
        return true;
      }
    }
    return false;
  }

  std::string path_;
  std::atomic<bool> over_{false};
  std::atomic<bool> held_{false};
  std::thread thread_;
};

// Another program takes the history's write lock in the middle of an upgrade and holds it past
// the program's end. The program waits a few seconds at most, says what for, and ends with the
// job's status, a signal in that wait or not; the job's end waits in the journal, and the next
// run writes it in: the upgrade ended, nothing was interrupted.
struct HeldCase {
  const char* name;
  int signal;         // 0 for none
  const char* after;  // the signal is sent once the output holds this
  bool waits;         // the program says it waits (a signal before the wait skips it)
  bool statusKept;    // the job's status is the exit status (else the signal may end the program)
};

void PrintTo(const HeldCase& c, std::ostream* os) {
  *os << c.name;
}

class HistoryHeldTest : public HistoryJobsTest, public ::testing::WithParamInterface<HeldCase> {};

TEST_P(HistoryHeldTest, ALockHeldPastTheUpgradeLosesNothingAndHoldsTheExitBriefly) {
  const std::string tty = StartKl1a({"--slow", "3"});
  LockHolder holder(HistoryPath());
  SignalPlan plan;
  plan.signal = GetParam().signal;
  plan.after = GetParam().after;
  const auto r = Veltr({"upgrade", "--yes"}, tty, plan.signal != 0 ? &plan : nullptr);
  ASSERT_TRUE(holder.Release()) << "the lock was never taken";
  if (GetParam().statusKept) {
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  } else {
    EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 128 + plan.signal) << r.exitCode << r.err;
  }
  EXPECT_TRUE(HasLine(r.out, "Firmware upgrade succeeded.")) << r.out;
  EXPECT_LE(Count(r.err, "veltr: waiting for the device history " + HistoryPath()), 1u) << r.err;
  if (GetParam().waits) {
    EXPECT_EQ(Count(r.err, "veltr: waiting for the device history " + HistoryPath()), 1u) << r.err;
  }
  EXPECT_LT(r.seconds, 25.0) << "the program waited on the history";
  EXPECT_NE(r.err.find(HistoryPath() + ".pending"), std::string::npos) << r.err;
  if (plan.signal != 0) {
    EXPECT_GE(r.signalledAt, 0) << r.err;
  }
  std::cout << "Ended after " << r.seconds << " s; stderr:\n" << r.err;

  const auto next = RunProgram(kBinDir + "/veltr", {"ports"});
  // A signal that ends the program while the device leaves upgrade mode does interrupt that job;
  // the upgrade ended before it.
  EXPECT_EQ(next.err.find("upgrade job"), std::string::npos) << next.err;
  if (GetParam().statusKept) {
    EXPECT_EQ(next.err.find("interrupted"), std::string::npos) << next.err;
  }
  EXPECT_FALSE(std::filesystem::exists(HistoryPath() + ".pending"));
  const auto jobs = Jobs();
  const JobRecord* upgrade = LastOfKind(jobs, "upgrade");
  ASSERT_NE(upgrade, nullptr);
  EXPECT_EQ(upgrade->state, "ended");
  EXPECT_EQ(upgrade->resultCode, 0);
  EXPECT_EQ(upgrade->logicAfter, 211);
  EXPECT_EQ(upgrade->message, "Firmware upgrade succeeded.");
  const auto devices = Devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].device.logicVersion, 211);
}

INSTANTIATE_TEST_SUITE_P(
    History, HistoryHeldTest,
    ::testing::Values(
        HeldCase{"NoSignal", 0, "", true, true},
        HeldCase{"CtrlCInTheWait", SIGINT, "veltr: waiting for the device history", true, true},
        HeldCase{"TerminatedInTheWait", SIGTERM, "veltr: waiting for the device history", true,
                 true},
        HeldCase{"CtrlCAsTheUpgradeSucceeds", SIGINT, "Firmware upgrade succeeded.", false, false}),
    [](const auto& info) { return info.param.name; });

// Another program takes the journal's lock (anyone who may open the file can) and keeps it.
// veltr leaves the journal for a later run at once, says so, and goes on to the device; Ctrl-C
// while it searches ends the run as it would without the journal.
TEST_F(HistoryJobsTest, ALockedJournalIsLeftForLaterWhileTheRunGoesOnAndEndsOnCtrlC) {
  const std::string journal = HistoryPath() + ".pending";
  {
    history::HistoryStore store;
    ASSERT_TRUE(store.Open(HistoryPath())) << store.Reason();
  }
  { std::ofstream(journal) << "\n"; }
  test::FileLockHolder holder(journal);
  ASSERT_TRUE(holder.Locked());

  const std::string tty = StartDevice({"--type", "KL1A", "--start", "dead"});
  SignalPlan plan;
  plan.signal = SIGINT;
  plan.after = "Cold boot: 10";
  const auto r = Veltr({"info", "--cold-boot", "--no-autoselect"}, tty, &plan);
  EXPECT_EQ(r.exitCode, 128 + SIGINT) << r.out << r.err;
  EXPECT_GE(r.signalledAt, 0) << "the run never reached the device: " << r.err;
  EXPECT_LT(r.seconds, 30.0) << r.err;
  EXPECT_NE(r.err.find("veltr: warning: the journal of the device history " + journal +
                       " is locked by another program; it is left for a later run"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(std::filesystem::exists(journal));
}

// A history another user made first in a folder every user may write (1777) is not used: veltr
// says why in one line and records the run in the user's own history, which stays the user's
// alone; the other user's file stays as it was.
TEST_F(HistoryJobsTest, AHistoryAnotherUserMadeFirstIsLeftAlone) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "acting as another user needs root";
  }
  const std::filesystem::path shared = folder_ / "shared";
  std::filesystem::create_directory(shared);
  ASSERT_EQ(chmod(folder_.c_str(), 0755), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  const std::string theirs = (shared / "history.sqlite3").string();
  const pid_t maker = fork();
  if (maker == 0) {
    history::HistoryStore store;
    _exit(setgid(65534) == 0 && setuid(65534) == 0 && store.Open(theirs) ? 0 : 1);
  }
  int status = -1;
  waitpid(maker, &status, 0);
  ASSERT_EQ(status, 0);
  std::ifstream in(theirs, std::ios::binary);
  const std::string before{std::istreambuf_iterator<char>(in), {}};

  const auto r = Veltr({"info", "--history", theirs}, StartKl1a());
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(Count(r.err, "veltr: warning: the device history " + theirs +
                             " belongs to user nobody (65534); it is left as it is; the records "
                             "of this run are kept in " +
                             HistoryPath() + "\n"),
            1u)
      << r.err;
  const auto jobs = Jobs();
  const JobRecord* connect = LastOfKind(jobs, "connect");
  ASSERT_NE(connect, nullptr) << "the run is in the user's own history";
  EXPECT_EQ(connect->serialNumber, "B-07-1234");
  struct stat own {};
  ASSERT_EQ(stat(HistoryPath().c_str(), &own), 0);
  EXPECT_EQ(own.st_mode & 0777, 0600u);
  std::ifstream after(theirs, std::ios::binary);
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(after), {}) == before);
}

// The same over a fleet of four devices on one writer: every device's upgrade ends in the
// history with the versions it left, none is interrupted.
TEST_F(HistoryJobsTest, AFleetUnderAHeldLockLosesNoDevice) {
  constexpr int kDevices = 4;
  std::vector<std::string> args = {"upgrade",    "--all", "--yes",  "--package",
                                   PackageDir(), "--ini", IniPath()};
  WritePackageFile("VeltrUpgrade.ini", std::string("[KL1A]\nVersion=211\n"));
  for (int i = 0; i < kDevices; ++i) {
    const std::string state = Missing("device" + std::to_string(i));
    std::filesystem::create_directories(state);
    auto sim = std::make_unique<SimulatorProcess>();
    ASSERT_TRUE(sim->Start(
        kBinDir + "/veltr-devsim",
        {"--type", "KL1A", "--hw", "101", "--serial", "B-07-123" + std::to_string(i),
         "--logic-version", "209", "--processor-version", "208", "--slow", "3", "--state", state}));
    args.insert(args.end(), {"--serial", "COM" + std::to_string(i + 1) + "=" + sim->SlavePath()});
    sims_.push_back(std::move(sim));
  }
  LockHolder holder(HistoryPath());
  const auto r = RunProgram(kBinDir + "/veltr", args, 180);
  ASSERT_TRUE(holder.Release()) << "the lock was never taken";
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(HasLine(r.out, "4 devices: all succeeded")) << r.out;
  EXPECT_LT(r.seconds, 60.0) << r.err;

  const auto next = RunProgram(kBinDir + "/veltr", {"ports"});
  EXPECT_EQ(next.err.find("interrupted"), std::string::npos) << next.err;
  size_t upgrades = 0;
  for (const auto& job : Jobs()) {
    if (job.kind == "upgrade") {
      ++upgrades;
      EXPECT_EQ(job.state, "ended") << job.serialNumber;
      EXPECT_EQ(job.logicAfter, 211) << job.serialNumber;
    }
  }
  EXPECT_EQ(upgrades, static_cast<size_t>(kDevices));
  const auto devices = Devices();
  ASSERT_EQ(devices.size(), static_cast<size_t>(kDevices));
  for (const auto& summary : devices) {
    EXPECT_EQ(summary.device.logicVersion, 211) << summary.device.serialNumber;
  }
}

// A history file that is not sound is kept as it is; the upgrade runs on with one warning that
// names it, and records nothing.
TEST_F(HistoryJobsTest, ADamagedHistoryNeverStopsAnUpgrade) {
  const std::string damaged = (folder_ / "damaged.sqlite3").string();
  const std::string garbage(8192, '\x5a');
  {
    std::ofstream out(damaged, std::ios::binary);
    out << garbage;
  }
  const std::string tty = StartKl1a();
  const auto r = Veltr({"upgrade", "--yes", "--history", damaged}, tty);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(HasLine(r.out, "Firmware upgrade succeeded.")) << r.out;
  EXPECT_EQ(Count(r.err, "veltr: warning: "), 1u) << r.err;
  EXPECT_NE(r.err.find(damaged), std::string::npos) << r.err;
  std::ifstream in(damaged, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
            garbage)
      << "the damaged file was changed";
  std::cout << "The warning as a user sees it:\n" << r.err;
}

TEST_F(HistoryJobsTest, NoHistoryRecordsNothing) {
  const std::string tty = StartKl1a();
  const auto r = Veltr({"info", "--no-history"}, tty);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_FALSE(std::filesystem::exists(HistoryPath()));
}

// Asked for COM1 with autoselect on, the search finds the device on COM2: the device's row says
// where it was found.
TEST_F(HistoryJobsTest, AutoselectedPortIsThePortTheDeviceWasFoundOn) {
  const std::string tty = StartKl1a();
  WritePackageFile("VeltrUpgrade.ini", std::string("[KL1A]\nVersion=211\n"));
  const auto r =
      RunProgram(kBinDir + "/veltr",
                 {"info", "--port", "COM1", "--autoselect", "--serial", "COM1=" + Missing("tty1"),
                  "--serial", "COM2=" + tty, "--serial", "COM3=" + Missing("tty3"), "--serial",
                  "COM4=" + Missing("tty4"), "--package", PackageDir(), "--ini", IniPath()});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  ASSERT_NE(r.out.find("   Searching COM2 ... Connection established"), std::string::npos) << r.out;

  const auto devices = Devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].device.port, "COM2");
  EXPECT_EQ(devices[0].device.portPath, tty);
}

}  // namespace
}  // namespace veltr::e2e
