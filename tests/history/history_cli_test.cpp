// veltr history reads back what the history layer wrote: as JSON, as CSV and on the terminal.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/process.h"
#include "history/history_store.h"
#include "history/sqlite_db.h"
#include "history_fixture.h"

namespace veltr::history {
namespace {

const std::string kVeltr = std::string(VELTR_BIN_DIR) + "/veltr";

std::optional<int> OptionalInt(const nlohmann::json& value) {
  return value.is_null() ? std::nullopt : std::optional<int>(value.get<int>());
}

DeviceRecord DeviceFromJson(const nlohmann::json& o) {
  DeviceRecord d;
  d.type = o.at("type");
  d.serialNumber = o.at("serialNumber");
  d.hardwareVersion = OptionalInt(o.at("hardwareVersion"));
  d.uploaderVersion = OptionalInt(o.at("uploaderVersion"));
  d.logicVersion = OptionalInt(o.at("logicVersion"));
  d.processorVersion = OptionalInt(o.at("processorVersion"));
  d.userText1 = o.at("userText1");
  d.userText2 = o.at("userText2");
  d.port = o.at("port");
  d.portPath = o.at("portPath");
  d.usbNode = o.at("usbNode");
  d.ipAddress = o.at("ipAddress");
  d.firstSeen = o.at("firstSeen");
  d.lastSeen = o.at("lastSeen");
  return d;
}

JobRecord JobFromJson(const nlohmann::json& o) {
  JobRecord j;
  j.id = o.at("id");
  j.kind = o.at("kind");
  j.state = o.at("state");
  j.deviceType = o.at("deviceType");
  j.serialNumber = o.at("serialNumber");
  j.startedAt = o.at("startedAt");
  j.endedAt = o.at("endedAt");
  j.packageFolder = o.at("packageFolder");
  j.packageVersion = OptionalInt(o.at("packageVersion"));
  j.logicBefore = OptionalInt(o.at("logicBefore"));
  j.processorBefore = OptionalInt(o.at("processorBefore"));
  j.uploaderBefore = OptionalInt(o.at("uploaderBefore"));
  j.logicAfter = OptionalInt(o.at("logicAfter"));
  j.processorAfter = OptionalInt(o.at("processorAfter"));
  j.uploaderAfter = OptionalInt(o.at("uploaderAfter"));
  j.resultCode = OptionalInt(o.at("resultCode"));
  j.message = o.at("message");
  j.failingStep = o.at("failingStep");
  j.failingDetail = o.at("failingDetail");
  j.traceFile = o.at("traceFile");
  return j;
}

std::vector<nlohmann::json> JsonLines(const std::string& out) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    lines.push_back(nlohmann::json::parse(line));
  }
  return lines;
}

// RFC 4180: rows end in CRLF; a quoted field may hold commas, doubled quotes and line breaks.
std::vector<std::vector<std::string>> CsvRows(const std::string& text) {
  std::vector<std::vector<std::string>> rows(1);
  std::string field;
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      rows.back().push_back(std::exchange(field, {}));
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      rows.back().push_back(std::exchange(field, {}));
      rows.emplace_back();
      ++i;
    } else {
      field += c;
    }
  }
  rows.pop_back();  // after the last CRLF
  return rows;
}

std::string OrEmpty(const std::optional<int>& value) {
  return value ? std::to_string(*value) : std::string();
}

size_t Columns(const std::string& line) {
  size_t count = 0;
  for (char c : line) {
    count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  }
  return count;
}

class HistoryCliTest : public HistoryTest {
 protected:
  void SetUp() override {
    HistoryTest::SetUp();
    path_ = PathOf("history.sqlite3");
    HistoryStore store;
    ASSERT_TRUE(store.Open(path_)) << store.Warning();
    DeviceRecord tricky = SampleDevice("C-99-0001");
    tricky.type = "PXR";
    tricky.userText1 = "\x1b[31mred B\xc3\xbchne";  // a device text that would colour a terminal
    tricky.userText2 = "Rack \"3\", left";
    tricky.port = "Ethernet";
    tricky.portPath.clear();
    tricky.ipAddress = "10.77.1.20";
    tricky.hardwareVersion.reset();
    ASSERT_TRUE(store.RecordDevice(tricky));
    ASSERT_TRUE(store.RecordDevice(SampleDevice()));
    for (const std::string serial : {"B-07-1234", "B-07-1234", "C-99-0001"}) {
      JobRecord start = SampleStart(serial);
      start.deviceType = serial[0] == 'C' ? "PXR" : "KL1A";
      const auto id = store.StartJob(start);
      ASSERT_TRUE(id.has_value());
      JobRecord end = SampleEnd(start);
      end.message += "\nA comma, and \"quotes\".";
      ASSERT_TRUE(store.FinishJob(*id, end));
    }
    JobRecord running = SampleStart();
    running.kind = "erase-settings";
    running.startedAt = "2026-12-03 07:00:00";
    running.packageVersion.reset();
    ASSERT_TRUE(store.StartJob(running).has_value());
    devices_ = store.Devices();
    jobs_ = store.Jobs({"B-07-1234", ""});
    ASSERT_EQ(devices_.size(), 2u);
    ASSERT_EQ(jobs_.size(), 3u);
  }

  e2e::RunResult History(std::vector<std::string> args) {
    args.insert(args.begin(), {"history", "--history", path_});
    return e2e::RunProgram(kVeltr, args, 60);
  }

  std::string path_;
  std::vector<DeviceSummary> devices_;
  std::vector<JobRecord> jobs_;
};

TEST_F(HistoryCliTest, JsonReadsBackWhatWasWritten) {
  auto r = History({"--json"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  auto lines = JsonLines(r.out);
  ASSERT_EQ(lines.size(), devices_.size() + 1);
  for (size_t i = 0; i < devices_.size(); ++i) {
    EXPECT_EQ(lines[i].at("event"), "device");
    EXPECT_EQ(DeviceFromJson(lines[i]), devices_[i].device);
    ASSERT_TRUE(devices_[i].lastJob.has_value());
    EXPECT_EQ(JobFromJson(lines[i].at("lastJob")), *devices_[i].lastJob);
  }
  EXPECT_EQ(DeviceFromJson(lines[1]).userText1, "\x1b[31mred B\xc3\xbchne");
  EXPECT_EQ(lines.back().at("event"), "result");
  EXPECT_EQ(lines.back().at("code"), 0);

  r = History({"--json", "--serial-number", "B-07-1234"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  lines = JsonLines(r.out);
  ASSERT_EQ(lines.size(), jobs_.size() + 1);
  for (size_t i = 0; i < jobs_.size(); ++i) {
    EXPECT_EQ(lines[i].at("event"), "job");
    EXPECT_EQ(JobFromJson(lines[i]), jobs_[i]);
  }
  EXPECT_EQ(JobFromJson(lines[0]).failingDetail, "block 12 of 40");
}

TEST_F(HistoryCliTest, CsvReadsBackWhatWasWritten) {
  auto r = History({"--csv"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  auto rows = CsvRows(r.out);
  ASSERT_EQ(rows.size(), devices_.size() + 1);
  EXPECT_EQ(rows[0][0], "type");
  for (size_t i = 0; i < devices_.size(); ++i) {
    const DeviceRecord& d = devices_[i].device;
    const std::vector<std::string> expected = {d.type,
                                               d.serialNumber,
                                               OrEmpty(d.hardwareVersion),
                                               OrEmpty(d.uploaderVersion),
                                               OrEmpty(d.logicVersion),
                                               OrEmpty(d.processorVersion),
                                               d.userText1,
                                               d.userText2,
                                               d.port,
                                               d.portPath,
                                               d.usbNode,
                                               d.ipAddress,
                                               d.firstSeen,
                                               d.lastSeen,
                                               std::to_string(devices_[i].lastJob->id),
                                               devices_[i].lastJob->kind,
                                               devices_[i].lastJob->state,
                                               devices_[i].lastJob->startedAt,
                                               OrEmpty(devices_[i].lastJob->resultCode)};
    EXPECT_EQ(rows[i + 1], expected);
  }

  r = History({"--csv", "--serial-number", "B-07-1234"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  rows = CsvRows(r.out);
  ASSERT_EQ(rows.size(), jobs_.size() + 1);
  EXPECT_EQ(rows[0][0], "id");
  for (size_t i = 0; i < jobs_.size(); ++i) {
    const JobRecord& j = jobs_[i];
    const std::vector<std::string> expected = {std::to_string(j.id),
                                               j.kind,
                                               j.state,
                                               j.deviceType,
                                               j.serialNumber,
                                               j.startedAt,
                                               j.endedAt,
                                               j.packageFolder,
                                               OrEmpty(j.packageVersion),
                                               OrEmpty(j.logicBefore),
                                               OrEmpty(j.processorBefore),
                                               OrEmpty(j.uploaderBefore),
                                               OrEmpty(j.logicAfter),
                                               OrEmpty(j.processorAfter),
                                               OrEmpty(j.uploaderAfter),
                                               OrEmpty(j.resultCode),
                                               j.message,
                                               j.failingStep,
                                               j.failingDetail,
                                               j.traceFile};
    EXPECT_EQ(rows[i + 1], expected);
  }
}

TEST_F(HistoryCliTest, TerminalListingsFitEightyColumnsWithDeviceTextsEscaped) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"--serial-number", "C-99-0001"},
        std::vector<std::string>{"--serial-number", "B-07-1234", "--since", "2026-12-01"}}) {
    const auto r = History(args);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
      EXPECT_LE(Columns(line), 80u) << line;
    }
  }
  const auto all = History({});
  EXPECT_NE(
      all.out.find("KL1A        B-07-1234     2.11  2.10  2026-12-03  erase-settings running"),
      std::string::npos)
      << all.out;
  EXPECT_NE(all.out.find("erase-settings running"), std::string::npos) << all.out;
  const auto one = History({"--serial-number", "C-99-0001"});
  EXPECT_NE(one.out.find("\\x1b[31mred B\xc3\xbchne"), std::string::npos) << one.out;
  EXPECT_NE(one.out.find("Failed at: logic: block 12 of 40"), std::string::npos) << one.out;
  EXPECT_NE(one.out.find("Reached on: Ethernet 10.77.1.20"), std::string::npos) << one.out;
  const auto later = History({"--serial-number", "B-07-1234", "--since", "2026-12-02"});
  EXPECT_NE(later.out.find("erase-settings"), std::string::npos) << later.out;
  EXPECT_EQ(later.out.find("upgrade "), std::string::npos) << later.out;
}

TEST_F(HistoryCliTest, AnInterruptedJobIsToldOnce) {
  {
    SqliteDb db;
    ASSERT_EQ(db.Open(path_, false), 0);
    ASSERT_EQ(db.Exec("UPDATE jobs SET writer = 'gone 1 1' WHERE state = 'running'"), 0);
  }
  auto r = History({});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("veltr: warning: the erase-settings job on KL1A B-07-1234 started "
                       "2026-12-03 07:00:00 UTC was interrupted"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("erase-settings interrupted"), std::string::npos) << r.out;
  r = History({});
  EXPECT_EQ(r.err, "");
}

TEST_F(HistoryCliTest, AFileThatIsNoHistoryIsNamedAndKept) {
  path_ = Write("notes.txt", "not a database\n");
  const auto r = History({});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("notes.txt is damaged or is not a database; it is kept as it is"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(Bytes(path_), "not a database\n");
}

// A program stuck with the file's write lock does not keep the history from being shown.
TEST_F(HistoryCliTest, AFileLockedByAStuckWriterIsStillShown) {
  SqliteDb stuck;
  ASSERT_EQ(stuck.Open(path_, false), 0);
  ASSERT_EQ(stuck.Exec("BEGIN IMMEDIATE"), 0);
  const auto r = History({"--json"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(JsonLines(r.out).size(), devices_.size() + 1) << r.out;
  ASSERT_EQ(stuck.Exec("ROLLBACK"), 0);
}

TEST_F(HistoryCliTest, UsageErrors) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--since", "last week"},
                                               std::vector<std::string>{"--json", "--csv"}}) {
    const auto r = History(args);
    EXPECT_EQ(r.exitCode, 64) << r.err;
  }
}

}  // namespace
}  // namespace veltr::history
