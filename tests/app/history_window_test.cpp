// View > Device history: the tables, their order, the export, and a history being written
// meanwhile.

#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QSignalSpy>
#include <QTableView>

#include <chrono>
#include <memory>
#include <string>

#include "app/history_window.h"
#include "app/main_frame.h"
#include "history/history_fixture.h"
#include "history/history_store.h"
#include "history/shared_history.h"
#include "support/pg_server.h"
#include "window_rig.h"

namespace veltr_app_test {
namespace {

using veltr::CHistoryWindow;
using veltr::history::HistoryStore;
using veltr::history::JobRecord;

// Builds real history files through HistoryStore in the fixture's folder and reads the window only
// through its visible headers and cells, the way a user reads it.
class HistoryWindowTest : public veltr::history::HistoryTest {
 protected:
  // Three devices: one with two jobs (the later one failed), one with a job of its own, one
  // seen but never given a job. Their logic versions sort differently as text (10.00 < 2.11).
  std::string MakeThreeDevices() {
    const std::string path = PathOf("history.sqlite3");
    HistoryStore store;
    EXPECT_TRUE(store.Open(path)) << store.Warning();
    auto first = SampleDevice("B-07-1230");
    // Logic versions are kept as hundredths: the tests expect 1000 to show as 10.00, 211 as 2.11
    // and 209 as 2.09.
    first.logicVersion = 1000;
    auto second = SampleDevice("B-07-1231");
    second.logicVersion = 211;
    auto third = SampleDevice("B-07-1232");
    third.type = "HBA-310-USB";
    third.logicVersion = 209;
    for (const auto& device : {first, second, third}) {
      EXPECT_TRUE(store.RecordDevice(device));
    }
    // The first job of B-07-1230 becomes a success by zeroing its result code and clearing its
    // failing step and detail; the later one keeps SampleEnd's failure.
    auto ok = SampleEnd(SampleStart("B-07-1230"));
    ok.resultCode = 0;
    ok.message = "Firmware upgrade done.";
    ok.failingStep.clear();
    ok.failingDetail.clear();
    Finish(store, SampleStart("B-07-1230"), ok);
    // The later job gets a later start and its own end time, so it sorts first among that device's
    // jobs and becomes its last job.
    auto later = SampleStart("B-07-1230");
    later.startedAt = "2026-12-02 10:00:00";
    auto laterEnd = SampleEnd(later);
    laterEnd.endedAt = "2026-12-02 10:04:12";
    Finish(store, later, laterEnd);
    // B-07-1232 gets no job, which is why the table shows "none" as its last job.
    Finish(store, SampleStart("B-07-1231"), SampleEnd(SampleStart("B-07-1231")));
    // Seen again after the jobs: these versions are the last known.
    for (const auto& device : {first, second, third}) {
      EXPECT_TRUE(store.RecordDevice(device));
    }
    return path;
  }

  // ASSERT in a void helper only returns from Finish, not from the test, which then goes on
  // without that job and fails on what it checks.
  static void Finish(HistoryStore& store, const JobRecord& start, const JobRecord& end) {
    const auto id = store.StartJob(start);
    ASSERT_TRUE(id.has_value());
    ASSERT_TRUE(store.FinishJob(*id, end));
  }

  // Constructing the window starts the reading; Open returns once Loaded has come, or at once if
  // the reading was already over.
  static std::unique_ptr<CHistoryWindow> Open(const std::string& path) {
    auto window = std::make_unique<CHistoryWindow>(QString::fromStdString(path));
    WaitLoaded(*window);
    return window;
  }

  static void WaitLoaded(CHistoryWindow& window) {
    // The spy exists before Loading() is asked, so a Loaded sent just after the check is not
    // missed.
    QSignalSpy loaded(&window, &CHistoryWindow::Loaded);
    if (window.Loading()) {
      ASSERT_TRUE(loaded.wait(10000)) << "the reading never came back";
    }
  }

  // The cell under the column headed name: the tests go by what the user reads.
  static QString Cell(QTableView* view, int row, const char* name) {
    // Columns are matched on header text, so a renamed column fails here with an empty string
    // instead of reading a wrong cell.
    const QAbstractItemModel* model = view->model();
    for (int column = 0; column < model->columnCount(); ++column) {
      if (model->headerData(column, Qt::Horizontal).toString() == QLatin1String(name)) {
        return model->index(row, column).data().toString();
      }
    }
    ADD_FAILURE() << "no column " << name;
    return {};
  }

  // Gives -1 when no header matches; callers pass the result on unchecked.
  static int ColumnOf(QTableView* view, const char* name) {
    for (int column = 0; column < view->model()->columnCount(); ++column) {
      if (view->model()->headerData(column, Qt::Horizontal).toString() == QLatin1String(name)) {
        return column;
      }
    }
    return -1;
  }

  // Rows are searched in the view's current order, so the selection follows any sort or filter in
  // effect; the selected device decides what the jobs table shows.
  static void SelectSerial(CHistoryWindow& window, const QString& serialNumber) {
    QTableView* devices = window.Devices();
    for (int row = 0; row < devices->model()->rowCount(); ++row) {
      if (Cell(devices, row, "Serial number") == serialNumber) {
        devices->selectRow(row);
        return;
      }
    }
    ADD_FAILURE() << "no device " << serialNumber.toStdString();
  }

  // A failed open is only an EXPECT; readAll then gives an empty string.
  static std::string FileText(const std::string& path) {
    QFile file(QString::fromStdString(path));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return file.readAll().toStdString();
  }
};

TEST_F(HistoryWindowTest, ShowsTheDevicesSortedByVersionWordsAndTheJobsOfTheSelectedOne) {
  const auto window = Open(MakeThreeDevices());
  QTableView* devices = window->Devices();
  ASSERT_EQ(devices->model()->rowCount(), 3);
  EXPECT_TRUE(window->StateText().startsWith(QStringLiteral("3 devices recorded in")));

  // Ascending by Logic must give 2.09, 2.11, 10.00, a numeric order, where text order would put
  // 10.00 first.
  devices->sortByColumn(ColumnOf(devices, "Logic"), Qt::AscendingOrder);
  EXPECT_EQ(Cell(devices, 0, "Logic"), QStringLiteral("2.09"));
  EXPECT_EQ(Cell(devices, 1, "Logic"), QStringLiteral("2.11"));
  EXPECT_EQ(Cell(devices, 2, "Logic"), QStringLiteral("10.00"));
  // The 10.00 row is B-07-1230, whose last job is the later, failed one, not the earlier success.
  EXPECT_EQ(Cell(devices, 2, "Last job"), QStringLiteral("upgrade failed: CRC (7)"))
      << "its last job";
  EXPECT_EQ(Cell(devices, 0, "Last job"), QStringLiteral("none"));

  EXPECT_EQ(window->Jobs()->model()->rowCount(), 0) << "no device selected yet";
  SelectSerial(*window, QStringLiteral("B-07-1230"));
  QTableView* jobs = window->Jobs();
  ASSERT_EQ(jobs->model()->rowCount(), 2) << "only that device's jobs";
  // With two jobs of one device, the later start comes first.
  EXPECT_EQ(Cell(jobs, 0, "Started"), QStringLiteral("2026-12-02 10:00:00")) << "the latest first";
  EXPECT_EQ(Cell(jobs, 0, "Result"), QStringLiteral("failed: CRC (7)"));
  EXPECT_EQ(Cell(jobs, 0, "Failed at"), QStringLiteral("logic: block 12 of 40"));
  EXPECT_EQ(Cell(jobs, 1, "Result"), QStringLiteral("ok"));
  // The successful job's before and after versions come from the sample records.
  EXPECT_EQ(Cell(jobs, 1, "Logic before"), QStringLiteral("2.09"));
  EXPECT_EQ(Cell(jobs, 1, "Logic after"), QStringLiteral("2.11"));

  // A reading again keeps the device selected.
  window->Refresh();
  // Refresh rebuilds the models; counting jobs after Loaded checks that the selection survived the
  // rebuild.
  WaitLoaded(*window);
  EXPECT_EQ(window->Jobs()->model()->rowCount(), 2);
}

// The export is what the table shows, headings in words and versions as versions, opened safely
// in a spreadsheet.
TEST_F(HistoryWindowTest, ExportsEachTableAsItIsShown) {
  // B-07-1230 is recorded again with user texts a spreadsheet would run as a formula and as
  // arithmetic.
  const std::string path = MakeThreeDevices();
  {
    HistoryStore store;
    ASSERT_TRUE(store.Open(path));
    auto formula = SampleDevice("B-07-1230");
    formula.logicVersion = 1000;
    formula.userText1 = "=HYPERLINK(\"http://x\")";
    formula.userText2 = "-2+3";
    ASSERT_TRUE(store.RecordDevice(formula));
  }
  const auto window = Open(path);
  // Sorting by serial number fixes the row order the export is checked against.
  window->Devices()->sortByColumn(ColumnOf(window->Devices(), "Serial number"), Qt::AscendingOrder);
  const std::string devicesFile = PathOf("devices.csv");
  ASSERT_TRUE(window->ExportDevices(QString::fromStdString(devicesFile)));
  const std::string devices = FileText(devicesFile);
  // rfind with position 0 returns 0 only when the file starts with that heading line.
  EXPECT_EQ(devices.rfind("Type,Serial number,Logic,Processor,Last seen,Last job,Hardware,", 0), 0u)
      << devices;
  // Rows end in CR LF, and the version columns hold 10.00 and 2.08, not stored integers.
  EXPECT_NE(devices.find("\r\nKL1A,B-07-1230,10.00,2.08,"), std::string::npos) << devices;
  // Cells starting with = or - get a leading apostrophe; the one holding quotes is also wrapped in
  // quotes, with each inner quote doubled, while '-2+3 stays unquoted.
  EXPECT_NE(
      devices.find(",upgrade failed: CRC (7),1.01,1.10,\"'=HYPERLINK(\"\"http://x\"\")\",'-2+3,"),
      std::string::npos)
      << "formulas kept from running: " << devices;
  EXPECT_NE(devices.find("\r\nHBA-310-USB,B-07-1232,"), std::string::npos);

  // The jobs export follows the selected device, B-07-1231, and must hold no job of B-07-1230.
  SelectSerial(*window, QStringLiteral("B-07-1231"));
  const std::string jobsFile = PathOf("jobs.csv");
  ASSERT_TRUE(window->ExportJobs(QString::fromStdString(jobsFile)));
  const std::string jobs = FileText(jobsFile);
  EXPECT_EQ(jobs.rfind("Type,Serial number,Started,Job,Result,Logic before,Logic after,", 0), 0u)
      << jobs;
  EXPECT_EQ(jobs.find("B-07-1230"), std::string::npos) << "another device's job: " << jobs;
  EXPECT_NE(jobs.find("\r\nKL1A,B-07-1231,2026-12-01 09:00:05,upgrade,failed: CRC (7),2.09,2.11,"),
            std::string::npos)
      << jobs;
  // A message with a line break is written inside quotes with a bare LF, distinct from the CR LF
  // that ends rows.
  EXPECT_NE(jobs.find(",\"Firmware upgrade failed: CRC.\nThe device keeps the firmware it had.\","),
            std::string::npos)
      << "the message whole, its line break quoted: " << jobs;

  QString error;
  // Exporting into a folder that does not exist returns false and fills the error with the path.
  EXPECT_FALSE(
      window->ExportDevices(QString::fromStdString(PathOf("no/such/folder/x.csv")), &error));
  EXPECT_TRUE(error.contains(QStringLiteral("no/such/folder"))) << error.toStdString();
}

TEST_F(HistoryWindowTest, FindsDevicesByPartOfTheirSerialNumberWithOrWithoutDashes) {
  const auto window = Open(MakeThreeDevices());
  struct Case {
    const char* typed;
    int shown;
  };
  // Matching ignores case and dashes: "B07-1231" and "071230" each find one device, "b-07-123"
  // finds all three, and an empty text shows all.
  for (const Case& c : {Case{"B07-1231", 1}, Case{"b-07-123", 3}, Case{"1232", 1},
                        Case{"071230", 1}, Case{"A-01", 0}, Case{"", 3}}) {
    window->SerialFilter()->setText(QString::fromLatin1(c.typed));
    EXPECT_EQ(window->Devices()->model()->rowCount(), c.shown) << c.typed;
  }
  // Selecting under a filter and then filtering that device out must empty the jobs table instead
  // of keeping the hidden device's jobs.
  window->SerialFilter()->setText(QStringLiteral("1230"));
  SelectSerial(*window, QStringLiteral("B-07-1230"));
  EXPECT_EQ(window->Jobs()->model()->rowCount(), 2);
  window->SerialFilter()->setText(QStringLiteral("1231"));
  EXPECT_EQ(window->Jobs()->model()->rowCount(), 0) << "the device selected went out of sight";
}

// A search and the upgrade it led to often start in the same second: the later one stays on top.
TEST_F(HistoryWindowTest, JobsOfTheSameSecondKeepTheOrderTheyWereRecordedIn) {
  const std::string path = PathOf("history.sqlite3");
  {
    HistoryStore store;
    ASSERT_TRUE(store.Open(path));
    ASSERT_TRUE(store.RecordDevice(SampleDevice("B-07-1230")));
    // All three jobs take the same sample start time, so only the order of recording tells them
    // apart.
    for (const char* kind : {"connect", "upgrade", "boot"}) {
      auto start = SampleStart("B-07-1230");
      start.kind = kind;
      auto end = SampleEnd(start);
      end.resultCode = 0;
      Finish(store, start, end);
    }
  }
  const auto window = Open(path);
  SelectSerial(*window, QStringLiteral("B-07-1230"));
  QTableView* jobs = window->Jobs();
  ASSERT_EQ(jobs->model()->rowCount(), 3);
  // Newest first by default: boot, recorded last, is on top.
  EXPECT_EQ(Cell(jobs, 0, "Job"), QStringLiteral("boot"));
  EXPECT_EQ(Cell(jobs, 1, "Job"), QStringLiteral("upgrade"));
  EXPECT_EQ(Cell(jobs, 2, "Job"), QStringLiteral("connect"));
  // Ascending by Started reverses that order although the times are equal, so the tie is broken by
  // recording order in both directions.
  jobs->sortByColumn(ColumnOf(jobs, "Started"), Qt::AscendingOrder);
  EXPECT_EQ(Cell(jobs, 0, "Job"), QStringLiteral("connect"));
}

// Opened, closed and opened again, as View > Device History does: it still fits the screen.
TEST_F(HistoryWindowTest, OpenedAgainItStillFitsTheScreen) {
  const auto window = Open(MakeThreeDevices());
  // Three rounds of refresh, show and close; each time the frame, title bar included, must fit in
  // the screen's available geometry.
  for (int opening = 0; opening < 3; ++opening) {
    window->Refresh();
    WaitLoaded(*window);
    window->show();
    QApplication::processEvents();
    const QRect room = window->screen()->availableGeometry();
    EXPECT_LE(window->frameGeometry().height(), room.height()) << "opening " << opening;
    EXPECT_LE(window->frameGeometry().width(), room.width()) << "opening " << opening;
    window->close();
    QApplication::processEvents();
  }
}

TEST_F(HistoryWindowTest, AFileItCannotReadIsNamedAndKept) {
  // 4096 bytes of 'x' are not a SQLite file; the window must show no device, name the path in its
  // state line and leave the bytes unchanged.
  const std::string damaged = Write("history.sqlite3", std::string(4096, 'x'));
  const auto window = Open(damaged);
  EXPECT_EQ(window->Devices()->model()->rowCount(), 0);
  EXPECT_TRUE(window->StateText().contains(QString::fromStdString(damaged)))
      << window->StateText().toStdString();
  EXPECT_EQ(Bytes(damaged), std::string(4096, 'x'));

  // A path with no file reads as an empty history and must not create the file.
  const auto missing = Open(PathOf("none.sqlite3"));
  EXPECT_TRUE(missing->StateText().startsWith(QStringLiteral("No device recorded")))
      << missing->StateText().toStdString();
  EXPECT_FALSE(std::filesystem::exists(PathOf("none.sqlite3"))) << "reading made the file";
}

// A job that records meanwhile holds the write lock in the middle of a transaction: the reading
// neither waits for it nor stops its commit, and shows what was committed before.
TEST_F(HistoryWindowTest, ReadsWhileAJobWritesWithoutHoldingItUp) {
  const std::string path = MakeThreeDevices();
  HistoryStore writer;
  ASSERT_TRUE(writer.Open(path));
  // Begin opens a transaction on a second connection and StartJob writes inside it, so the writer
  // holds the lock while the window opens.
  ASSERT_TRUE(writer.Begin());
  auto start = SampleStart("B-07-1232");
  start.deviceType = "HBA-310-USB";
  const auto id = writer.StartJob(start);
  ASSERT_TRUE(id.has_value());

  const auto began = std::chrono::steady_clock::now();
  const auto window = Open(path);
  // Under two seconds means the reading did not wait on the lock.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2))
      << "the reading waited for the writer's lock";
  SelectSerial(*window, QStringLiteral("B-07-1232"));
  EXPECT_EQ(window->Jobs()->model()->rowCount(), 0) << "an uncommitted row shown";
  // The commit succeeding shows the reading did not block the writer either.
  EXPECT_TRUE(writer.Commit());

  window->Refresh();
  WaitLoaded(*window);
  ASSERT_EQ(window->Jobs()->model()->rowCount(), 1);
  // The job was started but never finished; with its writer's connection still open, it must read
  // as running.
  EXPECT_EQ(Cell(window->Jobs(), 0, "Result"), QStringLiteral("running"))
      << "a reader marked a live writer's job";
}

// Find narrows the devices shown: the line above says how many of them it shows.
TEST_F(HistoryWindowTest, TheCountLineSaysHowManyDevicesFindShows) {
  const auto window = Open(MakeThreeDevices());
  EXPECT_TRUE(window->StateText().startsWith(QStringLiteral("3 devices recorded in ")))
      << window->StateText().toStdString();
  // Find keeps the total at the start of the state line and appends how many it shows, writing
  // zero as "none".
  window->SerialFilter()->setText(QStringLiteral("1231"));
  EXPECT_TRUE(window->StateText().startsWith(QStringLiteral("3 devices recorded in ")))
      << window->StateText().toStdString();
  EXPECT_TRUE(window->StateText().endsWith(QStringLiteral("Find shows 1 of them.")))
      << window->StateText().toStdString();
  window->SerialFilter()->setText(QStringLiteral("A-01"));
  EXPECT_TRUE(window->StateText().endsWith(QStringLiteral("Find shows none of them.")))
      << window->StateText().toStdString();
  window->SerialFilter()->clear();
  EXPECT_FALSE(window->StateText().contains(QStringLiteral("Find"))) << "all are shown";
}

TEST_F(HistoryWindowTest, Screenshot) {
  const auto window = Open(MakeThreeDevices());
  SelectSerial(*window, QStringLiteral("B-07-1230"));
  // A fixed size gives the same picture on each run; the folder from VELTR_SCREENSHOT_DIR is
  // created when missing.
  window->resize(960, 520);
  window->show();
  const QString folder = QStringLiteral(VELTR_SCREENSHOT_DIR);
  QDir().mkpath(folder);
  EXPECT_TRUE(
      window->grab().save(QDir(folder).filePath(QStringLiteral("veltrupgrade-history.png"))));
}

// With a shared history: the window counts what it lacks, "Sync now" sends it, and Find looks
// in the shared history for a device only another laptop saw. The test starts a server of its
// own.
TEST_F(HistoryWindowTest, CountsWhatTheSharedHistoryLacksSyncsAndFindsThere) {
  // Static, so the server object outlives the test function even when an ASSERT returns early
  // before Stop.
  static veltr::test::PgServer server;
  std::string error;
  ASSERT_TRUE(server.Start(error)) << error;
  ASSERT_TRUE(server.Sql("postgres", "CREATE DATABASE veltrano", error)) << error;
  veltr::history::PgConnection admin;
  int before = 0;
  int after = 0;
  // InitSharedServer prepares the shared database over the admin connection; the two login roles
  // made next join the technician role, one per laptop.
  ASSERT_TRUE(veltr::history::InitSharedServer(
      admin, {server.OnSocket("veltrano", "postgres"), "stock"}, {}, before, after, error))
      << error;
  ASSERT_TRUE(server.Sql("postgres",
                         "CREATE ROLE anna LOGIN IN ROLE veltrano_technician;"
                         "CREATE ROLE ben LOGIN IN ROLE veltrano_technician",
                         error))
      << error;
  // Another laptop sent C-99-0001, which this one never saw.
  const std::string other = PathOf("other.sqlite3");
  {
    HistoryStore store;
    ASSERT_TRUE(store.Open(other));
    auto device = SampleDevice("C-99-0001");
    device.logicVersion = 212;
    ASSERT_TRUE(store.RecordDevice(device));
    auto end = SampleEnd(SampleStart("C-99-0001"));
    end.resultCode = 0;
    Finish(store, SampleStart("C-99-0001"), end);
  }
  // The other laptop's history is sent under the second role, which is why the found device and
  // its job show that role under By.
  ASSERT_TRUE(
      veltr::history::SyncSharedHistory(other, {server.OnSocket("veltrano", "ben"), "stock"}, {})
          .done);

  const auto window = Open(MakeThreeDevices());
  window->SetSharedServer(
      veltr::history::SharedServer{server.OnSocket("veltrano", "anna"), "stock"});
  window->Refresh();
  WaitLoaded(*window);
  EXPECT_EQ(window->SharedText(),
            QStringLiteral("6 records not yet in the shared history on server \"stock\"."));
  QSignalSpy synced(window.get(), &CHistoryWindow::Synced);
  // Synced is spied before the click so a quick sync is not missed; a new reading follows it,
  // hence WaitLoaded.
  window->SyncNow()->click();
  ASSERT_TRUE(synced.wait(30000));
  WaitLoaded(*window);
  EXPECT_EQ(
      window->SharedText(),
      QStringLiteral("Every record of this history is in the shared history on server \"stock\"."));

  // With FindShared checked, the filter searches the shared history, where "C99" matches C-99-0001
  // with the dash ignored.
  window->SerialFilter()->setText(QStringLiteral("C99"));
  window->FindShared()->setChecked(true);
  WaitLoaded(*window);
  QTableView* devices = window->Devices();
  ASSERT_EQ(devices->model()->rowCount(), 1) << window->StateText().toStdString();
  EXPECT_EQ(Cell(devices, 0, "Serial number"), QStringLiteral("C-99-0001"));
  // The device was recorded at 2.12, but the shared row shows 2.11, its job's after version.
  EXPECT_EQ(Cell(devices, 0, "Logic"), QStringLiteral("2.11")) << "as its job left it";
  EXPECT_EQ(Cell(devices, 0, "By"), QStringLiteral("ben"));
  SelectSerial(*window, QStringLiteral("C-99-0001"));
  ASSERT_EQ(window->Jobs()->model()->rowCount(), 1);
  EXPECT_EQ(Cell(window->Jobs(), 0, "By"), QStringLiteral("ben"));
  window->resize(1100, 520);
  window->show();
  const QString folder = QStringLiteral(VELTR_SCREENSHOT_DIR);
  QDir().mkpath(folder);
  EXPECT_TRUE(window->grab().save(QDir(folder).filePath(QStringLiteral("history-shared.png"))));

  // This laptop's own history again: the columns of who sent a row go.
  window->FindShared()->setChecked(false);
  WaitLoaded(*window);
  // Back on the local history, the same filter finds nothing and the By column is hidden.
  EXPECT_EQ(devices->model()->rowCount(), 0) << "C99 is no device of this laptop";
  EXPECT_TRUE(devices->isColumnHidden(ColumnOf(devices, "By")));
  server.Stop();
}

class HistoryMenuTest : public WindowRig {};

TEST_F(HistoryMenuTest, ViewMenuAsksForTheHistory) {
  // The View menu is found by object name; the history action must be one of its items and emit
  // HistoryRequested once per trigger.
  QMenu* view = frame_->menuBar()->findChild<QMenu*>(QStringLiteral("ViewMenu"));
  ASSERT_NE(view, nullptr);
  QAction* action = frame_->Action(veltr::kCmdDeviceHistory);
  ASSERT_NE(action, nullptr);
  EXPECT_TRUE(view->actions().contains(action));
  QSignalSpy requested(frame_.get(), &veltr::CMainFrame::HistoryRequested);
  action->trigger();
  EXPECT_EQ(requested.count(), 1);
}

}  // namespace
}  // namespace veltr_app_test
