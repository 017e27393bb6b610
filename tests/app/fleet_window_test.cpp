// Upgrade > Upgrade all devices: the fleet window listing, checking, running, stopping and
// reporting against a run the test plays through the observer calls
// (the runner itself is tested against simulated devices elsewhere).

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDateTime>
#include <QFile>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTableView>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/fleet_window.h"
#include "app/spreadsheet_csv.h"
#include "gui_helpers.h"
#include "support/csv_rows.h"

namespace veltr_app_test {
namespace {

using namespace std::chrono_literals;
using veltr::DeviceTag;
using veltr::DisplayChange;
using veltr::FleetCalls;
using veltr::FleetModel;
using veltr::FleetRequest;
using veltr::FleetResult;
using veltr::FleetRun;
using veltr::FleetTarget;
using veltr::FleetWindow;
using veltr::IFleetObserver;

// Builds an Ethernet listing entry whose lock key is its address. An empty serial also leaves the
// type empty, as for a device the listing could not reach.
FleetTarget Target(const std::string& serial, const std::string& address, int32_t status) {
  FleetTarget target;
  target.tag = {serial, serial.empty() ? "" : "KL1A", "Ethernet", address};
  target.port = veltr::kPortEthernet;
  target.lockKey = address;
  target.status = status;
  return target;
}

// Both logic and processor versions are set to word and marked known; the tables print 209 as
// 2.09.
veltr::FleetVersions Versions(uint32_t word) {
  return {true, word, word};
}

// The cells of a CSV text as a spreadsheet reads them: quoted cells may hold commas, doubled
// quotes and line breaks; rows end in CRLF.
std::vector<std::vector<std::string>> ParseCsv(const std::string& text) {
  return veltr::test::ReadCsv(text).rows;
}

// Returns an empty string when the file cannot be opened, so a failed save shows up as a mismatch
// and not as a crash.
std::string ReadAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
}

// A fleet the test plays: the listing it gives, and a run whose devices each report from a
// thread of their own (as the runner's do), up to a block line, then wait for the test. Devices
// are handed out in order while the request's signal is clear, one at a time with jobs 1.
class PlayedFleet {
 public:
  // Each List call returns listing as it stands.
  std::vector<FleetTarget> listing;
  // Indexed by the device's position among the run's targets, not by row, so it needs an entry for
  // every checked device.
  std::vector<FleetResult> outcomes;  // per device handed to the run
  // Starts already satisfied, so listing returns at once. A test can assign its own future here to
  // hold the window in its listing state.
  std::shared_future<void> listed = Ready();
  // Set once through Release(). Every device thread waits on released after showing its upload
  // line, so the test can look at a run in progress.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();

  // Both calls point back at this object, which must outlive the window that holds them.
  FleetCalls Calls() {
    FleetCalls calls;
    calls.list = [this](const FleetRequest&, std::string& warning) {
      listed.wait();
      warning.clear();
      return listing;
    };
    calls.run = [this](const FleetRequest& request, const std::vector<FleetTarget>& targets,
                       IFleetObserver& observer) { return Run(request, targets, observer); };
    return calls;
  }

  // Given and Confirmed copy under the mutex because Run records these values on the runner's
  // thread.
  std::vector<FleetTarget> Given() {
    std::lock_guard lock(mutex_);
    return given_;
  }
  bool Confirmed() {
    std::lock_guard lock(mutex_);
    return yes_;
  }

 private:
  // A future that is already ready, used as the default for listed.
  static std::shared_future<void> Ready() {
    std::promise<void> ready;
    ready.set_value();
    return ready.get_future().share();
  }

  // Plays the runner. Every row starts NotStarted at 2.09, then one thread per target reports its
  // name, its search and one upload line, waits for release and finishes with its outcome. Before
  // each device the stop signal is read; a nonzero value ends the loop and becomes stoppedBy,
  // leaving the later rows NotStarted.
  FleetRun Run(const FleetRequest& request, const std::vector<FleetTarget>& targets,
               IFleetObserver& observer) {
    {
      std::lock_guard lock(mutex_);
      given_ = targets;
      yes_ = request.yes;
    }
    FleetRun run;
    run.results.resize(targets.size());
    for (auto& result : run.results) {
      // As the runner has it: every device was searched before the first job started.
      result.state = FleetResult::State::NotStarted;
      result.before = result.after = {true, 209, 209};
    }
    std::vector<std::thread> devices;
    for (size_t i = 0; i < targets.size(); ++i) {
      if (request.signal != nullptr && request.signal->load() != 0) {
        run.stoppedBy = request.signal->load();
        break;
      }
      std::promise<void> reported;
      auto reportedFuture = reported.get_future();
      // The thread captures run, targets, observer and this by reference. They stay alive because
      // every thread is joined before Run returns.
      devices.emplace_back([&, i, reported = std::move(reported)]() mutable {
        const FleetTarget& target = targets[i];
        observer.Renamed(i, {target.tag.serial, "KL1A", "Ethernet", target.tag.address});
        observer.Searched(i, outcomes.at(i).before);
        DisplayChange line;
        line.text = "   Uploading 12 block of 41 ...";
        line.progress = {veltr::UploadStep::Logic, 12, 41, false};
        observer.Display(i, line);
        reported.set_value();
        released.wait();
        observer.Message(i, outcomes.at(i).message, veltr::MessageIcon::Information);
        observer.Finished(i, outcomes.at(i));
        // Each thread writes only its own slot of run.results, so the slots need no lock.
        run.results[i] = outcomes.at(i);
      });
      // Devices start in order because the loop waits until each has shown its upload line. With
      // jobs 1 the thread is also joined before the next starts, so the stop signal is read
      // between whole devices.
      reportedFuture.wait();
      if (request.jobs == 1) {
        devices.back().join();
        devices.pop_back();
      }
    }
    for (auto& device : devices) {
      device.join();
    }
    return run;
  }

  // Guards given_ and yes_, which Run writes on the runner's thread and the test reads on its own.
  std::mutex mutex_;
  std::vector<FleetTarget> given_;
  bool yes_ = false;
};

class FleetWindowTest : public ::testing::Test {
 protected:
  // Three listed devices: two OK and one unreachable with no serial. Only the two OK ones are
  // checked by default, so the two outcomes cover every target of a default run.
  FleetWindowTest() {
    fleet_.listing = {Target("A01-0010", "10.77.1.10", veltr::kDeviceOk),
                      Target("A01-0011", "10.77.1.11", veltr::kDeviceOk),
                      Target("", "10.77.1.12", veltr::kDeviceNotReachable)};
    FleetResult done;
    done.code = 0;
    done.message = "Firmware upgrade succeeded.";
    done.before = Versions(209);
    done.after = Versions(211);
    done.seconds = 12.34;
    FleetResult failed;
    failed.code = 5;
    // The message holds quotes, a comma and a line break, so the report must quote it. The table
    // shows only its first line.
    failed.message = "Firmware upgrade failed: device said \"busy\", then nothing.\nSecond line";
    failed.detail = "page 37 of 1009: no response";
    failed.before = Versions(209);
    failed.after = Versions(209);
    failed.seconds = 8;
    fleet_.outcomes = {done, failed};
    request_.settings.port = veltr::kPortEthernet;
  }

  // A test that ends with devices still waiting releases them and gives the window time to finish,
  // so no device thread outlives fleet_.
  ~FleetWindowTest() override {
    if (window_ != nullptr && window_->Working()) {
      Release();
      WaitUntil([this] { return !window_->Working(); }, 10s);
    }
  }

  // ASSERT inside a void helper returns only from the helper, so a test goes on after a failed
  // listing here.
  void Open() {
    window_ = std::make_unique<FleetWindow>(request_, fleet_.Calls());
    window_->show();
    ASSERT_TRUE(WaitUntil([this] { return !window_->Listing(); }, 10s));
  }

  // release is a promise that may be set only once; released_ keeps a second call from the
  // destructor from setting it again.
  void Release() {
    if (!released_) {
      released_ = true;
      fleet_.release.set_value();
    }
  }

  // Reads the model, not the view, so sorting the view does not change which row is read.
  std::string Cell(int row, int column) {
    return window_->Model()
        .data(window_->Model().index(row, column), Qt::DisplayRole)
        .toString()
        .toStdString();
  }
  // The check box lives in the type column.
  bool Checked(int row) {
    return window_->Model().data(window_->Model().index(row, FleetModel::kType),
                                 Qt::CheckStateRole) == Qt::Checked;
  }

  PlayedFleet fleet_;
  FleetRequest request_;
  std::unique_ptr<FleetWindow> window_;
  bool released_ = false;
};

TEST_F(FleetWindowTest, ShowsThatItListsThenChecksEveryOkDeviceAndGivesTheOthersTheirStatus) {
  // The listing is held on this promise so the window's listing state can be seen: Start disabled
  // and the status naming the port.
  std::promise<void> listed;
  fleet_.listed = listed.get_future().share();
  window_ = std::make_unique<FleetWindow>(request_, fleet_.Calls());
  window_->show();
  EXPECT_TRUE(window_->Listing());
  EXPECT_EQ(window_->StatusText().toStdString(), "Listing the devices on Ethernet...");
  EXPECT_FALSE(window_->StartButton()->isEnabled());
  listed.set_value();
  ASSERT_TRUE(WaitUntil([this] { return !window_->Listing(); }, 10s));

  EXPECT_EQ(window_->StatusText().toStdString(),
            "3 devices found on Ethernet, 2 of them ready to upgrade, 2 checked.");
  ASSERT_EQ(window_->Model().rowCount(), 3);
  // As the device's information, the report and the history write it.
  EXPECT_EQ(Cell(0, FleetModel::kSerial), "A-01-0010");
  EXPECT_EQ(Cell(1, FleetModel::kAddress), "10.77.1.11");
  EXPECT_TRUE(Checked(0));
  EXPECT_TRUE(Checked(1));
  EXPECT_FALSE(Checked(2));
  EXPECT_EQ(Cell(2, FleetModel::kResult), "Not reachable");
  // A device the listing could not reach cannot be checked.
  EXPECT_FALSE(window_->Model().setData(window_->Model().index(2, FleetModel::kType), Qt::Checked,
                                        Qt::CheckStateRole));
  EXPECT_TRUE(window_->StartButton()->isEnabled());
  EXPECT_FALSE(window_->SaveButton()->isEnabled()) << "nothing to report before a run";
}

// With row 0 unchecked one device is left. The declined box must start nothing; after the accepted
// one only that target reaches the run, with request.yes set so the devices are not asked again.
TEST_F(FleetWindowTest, StartAsksOnceForAllAndRunsOnlyTheCheckedDevices) {
  Open();
  ASSERT_TRUE(window_->Model().setData(window_->Model().index(0, FleetModel::kType), Qt::Unchecked,
                                       Qt::CheckStateRole));
  {
    ModalAnswerer answers;
    answers.ThenBox(QMessageBox::No);
    window_->StartButton()->click();
    ASSERT_EQ(answers.Boxes().size(), 1u);
    EXPECT_EQ(answers.Boxes()[0].text,
              "Ok to update Firmware of 1 device?\n\nWARNING: You cannot cancel the upload "
              "procedure!");
    EXPECT_FALSE(window_->Working()) << "declined";
  }
  ModalAnswerer answers;
  answers.ThenBox(QMessageBox::Yes);
  window_->StartButton()->click();
  ASSERT_TRUE(window_->Working());
  Release();
  ASSERT_TRUE(WaitUntil([this] { return !window_->Working(); }, 10s));
  ASSERT_EQ(fleet_.Given().size(), 1u);
  EXPECT_EQ(fleet_.Given()[0].tag.address, "10.77.1.11");
  EXPECT_TRUE(fleet_.Confirmed()) << "the devices are not asked again";
  // The row left out keeps an empty result.
  EXPECT_EQ(Cell(0, FleetModel::kResult), "") << "not taken";
}

// A job of the main window holds its port, maybe to one of these devices: no run starts beside it.
TEST_F(FleetWindowTest, StartWaitsWhileTheMainWindowsOwnJobWorks) {
  // blocked returns a reason while the main window works and an empty text when it is free. A
  // reason refuses Start without any box and becomes the status line.
  bool mainBusy = true;
  FleetCalls calls = fleet_.Calls();
  calls.blocked = [&mainBusy] {
    return mainBusy ? QString("Please, wait for upload completion.") : QString();
  };
  window_ = std::make_unique<FleetWindow>(request_, calls);
  window_->show();
  ASSERT_TRUE(WaitUntil([this] { return !window_->Listing(); }, 10s));
  {
    ModalAnswerer answers;
    window_->StartButton()->click();
    EXPECT_TRUE(answers.Boxes().empty());
    EXPECT_FALSE(window_->Working());
    EXPECT_EQ(window_->StatusText().toStdString(), "Please, wait for upload completion.");
  }
  mainBusy = false;
  ModalAnswerer answers;
  answers.ThenBox(QMessageBox::Yes);
  window_->StartButton()->click();
  EXPECT_EQ(answers.Boxes().size(), 1u);
  EXPECT_TRUE(window_->Working());
}

// This test needs jobs to differ from 1. With 1 the played runner joins the first device before
// starting the second, so row 1 would never reach block 12 before the release.
TEST_F(FleetWindowTest, RowsFollowTheDevicesAndTheWindowStaysOpenUntilTheyHaveFinished) {
  Open();
  window_->Run();
  ASSERT_TRUE(window_->Working());
  ASSERT_TRUE(WaitUntil([this] { return window_->Model().Row(1).progress.block == 12; }, 10s));
  for (int row : {0, 1}) {
    EXPECT_EQ(Cell(row, FleetModel::kType), "KL1A");
    EXPECT_EQ(Cell(row, FleetModel::kStep), "Uploading 12 block of 41 ...");
    EXPECT_EQ(Cell(row, FleetModel::kProgress), "12/41");
  }
  EXPECT_FALSE(window_->StartButton()->isEnabled());
  EXPECT_TRUE(window_->StopButton()->isEnabled());
  // The check boxes lose their user-checkable flag while the run lasts.
  EXPECT_FALSE(window_->Model().flags(window_->Model().index(0, FleetModel::kType)) &
               Qt::ItemIsUserCheckable)
      << "the checks are fixed while devices work";

  // close() is refused while devices work, and the status line says why.
  EXPECT_FALSE(window_->close());
  EXPECT_TRUE(window_->isVisible());
  EXPECT_NE(window_->StatusText().indexOf(QStringLiteral("The devices are at work")), -1)
      << window_->StatusText().toStdString();

  Release();
  ASSERT_TRUE(WaitUntil([this] { return !window_->Working(); }, 10s));
  EXPECT_EQ(Cell(0, FleetModel::kResult), "Firmware upgrade succeeded.");
  // Versions read logic/processor before, an arrow, then after: 209 becomes 2.09 and 211 becomes
  // 2.11.
  EXPECT_EQ(Cell(0, FleetModel::kVersions), "2.09/2.09 \u2192 2.11/2.11");
  // Beside the result, the last upload's line, or where the device failed.
  EXPECT_EQ(Cell(0, FleetModel::kStep), "Uploading 12 block of 41 ...");
  EXPECT_EQ(Cell(1, FleetModel::kStep), "page 37 of 1009: no response");
  // The result cell shows only the message's first line. The tooltip gives the whole message with
  // the detail on a line of its own.
  EXPECT_EQ(Cell(1, FleetModel::kResult),
            "Firmware upgrade failed: device said \"busy\", then "
            "nothing.");
  EXPECT_EQ(window_->Model()
                .data(window_->Model().index(1, FleetModel::kResult), Qt::ToolTipRole)
                .toString()
                .toStdString(),
            fleet_.outcomes[1].message + "\n" + fleet_.outcomes[1].detail);
  // The line counts the devices that came through as well as the one that failed.
  EXPECT_EQ(window_->StatusText().toStdString(), "2 devices: 1 succeeded, 1 failed");
  EXPECT_TRUE(window_->SaveButton()->isEnabled());
  // Once the work has ended, the window closes.
  EXPECT_TRUE(window_->close());
}

// On a small screen the window fits it whole: every button and the Result column in sight. It
// opens beside the main window where the screen has room, never over its corner.
TEST_F(FleetWindowTest, FitsTheScreenBesideTheMainWindowWithEveryButtonInSight) {
  // Two widths, so the beside-the-main-window check applies where the room allows it and is
  // skipped where it does not.
  for (const int mainWidth : {300, 700}) {
    SCOPED_TRACE(mainWidth);
    QWidget main;
    const QRect room = main.screen()->availableGeometry();
    main.setGeometry(QRect(room.topLeft() + QPoint(10, 10), QSize(mainWidth, 400)));
    main.show();
    window_ = std::make_unique<FleetWindow>(request_, fleet_.Calls(), &main);
    // drop resets window_ when a pass ends, ASSERT returns included, so the window goes before the
    // stack-local main it is parented to.
    const std::shared_ptr<void> drop(nullptr, [this](void*) { window_.reset(); });
    window_->show();
    ASSERT_TRUE(WaitUntil([this] { return !window_->Listing(); }, 10s));
    // Pending events are processed so the window's placement and layout are applied before any
    // geometry is read.
    QApplication::processEvents();

    EXPECT_TRUE(room.contains(window_->frameGeometry()))
        << window_->frameGeometry().width() << "x" << window_->frameGeometry().height() << " in "
        << room.width() << "x" << room.height();
    EXPECT_NE(window_->pos(), main.pos());
    // Being beside the main window is required only when the main window's right edge plus this
    // window's width still fits in the available area.
    if (main.frameGeometry().right() + window_->frameGeometry().width() <= room.right()) {
      EXPECT_GT(window_->frameGeometry().left(), main.frameGeometry().right()) << "beside it";
    }
    for (QPushButton* button : window_->findChildren<QPushButton*>()) {
      // A button counts as in sight when its rectangle, mapped to window coordinates, lies inside
      // the window's rect.
      const QRect where(button->mapTo(window_.get(), QPoint(0, 0)), button->size());
      EXPECT_TRUE(button->isVisible() && window_->rect().contains(where))
          << button->text().toStdString();
    }
    auto* table = window_->findChild<QTableView*>(QStringLiteral("FleetDevices"));
    ASSERT_NE(table, nullptr);
    const QHeaderView* header = table->horizontalHeader();
    // sectionViewportPosition is negative when the Result column is scrolled out, and at least 40
    // pixels of the column must show inside the viewport.
    const int result = header->sectionViewportPosition(FleetModel::kResult);
    EXPECT_GE(result, 0);
    EXPECT_LE(result + 40, table->viewport()->width()) << "the Result column in sight";
  }
}

// Each key reaches one control: no two share a mnemonic, and Tab goes on from the table to the
// buttons instead of from cell to cell.
TEST_F(FleetWindowTest, KeysReachEveryControlAndTabLeavesTheTable) {
  Open();
  std::map<QChar, std::string> mnemonics;
  // Records the character after the first '&', lower-cased, and fails on its second use. Texts
  // with no '&', or that end in one, are skipped.
  const auto note = [&](const QString& text) {
    const qsizetype at = text.indexOf(QLatin1Char('&'));
    if (at < 0 || at + 1 >= text.size()) {
      return;
    }
    const QChar key = text[at + 1].toLower();
    EXPECT_EQ(mnemonics.count(key), 0u) << "Alt+" << QString(key).toStdString() << ": "
                                        << mnemonics[key] << " and " << text.toStdString();
    mnemonics[key] = text.toStdString();
  };
  for (const QAbstractButton* button : window_->findChildren<QAbstractButton*>()) {
    note(button->text());
  }
  // Labels count only with a buddy, since a label's mnemonic moves focus only to its buddy.
  for (const QLabel* label : window_->findChildren<QLabel*>()) {
    if (label->buddy() != nullptr) {
      note(label->text());
    }
  }
  // At least seven distinct keys are expected across the buttons and buddy labels.
  EXPECT_GE(mnemonics.size(), 7u);

  auto* table = window_->findChild<QTableView*>(QStringLiteral("FleetDevices"));
  ASSERT_NE(table, nullptr);
  // The window must be active and the table focused for the Tab to test anything, so both are
  // waited for.
  window_->activateWindow();
  ASSERT_TRUE(WaitUntil([this] { return window_->isActiveWindow(); }, 2s));
  table->setFocus();
  ASSERT_TRUE(WaitUntil([table] { return table->hasFocus(); }, 2s));
  table->setCurrentIndex(table->model()->index(0, 0));
  // The Tab goes straight to the table. A table that used Tab to move between cells would keep the
  // focus.
  QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
  QApplication::sendEvent(table, &tab);
  QApplication::processEvents();
  EXPECT_FALSE(table->hasFocus()) << "Tab stayed in the table";
}

TEST_F(FleetWindowTest, StopStartsNoFurtherDeviceAndTheRowSaysNotStarted) {
  // jobs 1 makes the played runner read the stop signal between devices. Stop while the first
  // device waits means the second is never handed a thread, so its row keeps the NotStarted state
  // and the 2.09 versions the run preset.
  request_.jobs = 1;
  Open();
  window_->Run();
  ASSERT_TRUE(WaitUntil([this] { return window_->Model().Row(0).progress.block == 12; }, 10s));
  window_->StopButton()->click();
  // Stop disables itself at once, before the run has ended.
  EXPECT_FALSE(window_->StopButton()->isEnabled());
  Release();
  ASSERT_TRUE(WaitUntil([this] { return !window_->Working(); }, 10s));
  EXPECT_EQ(Cell(0, FleetModel::kResult), "Firmware upgrade succeeded.");
  EXPECT_EQ(Cell(1, FleetModel::kResult), "not started");
  EXPECT_EQ(Cell(1, FleetModel::kVersions), "2.09/2.09") << "nothing was done to it";
  EXPECT_EQ(Cell(1, FleetModel::kStep), "") << "no step of its waiting stays";
  EXPECT_NE(window_->StatusText().indexOf(QStringLiteral("stopped in the window")), -1)
      << window_->StatusText().toStdString();
}

// The run-start cell is read back from the file, so the rest of the text can be compared exactly.
// The seconds are written with one decimal (12.34 as 12.3, 8 as 8.0), and the failed message is
// quoted with its quotes doubled and its line break kept.
TEST_F(FleetWindowTest, ReportHoldsWhatTheRowsShowQuotedAsCsvRequires) {
  Open();
  window_->Run();
  Release();
  ASSERT_TRUE(WaitUntil([this] { return !window_->Working(); }, 10s));
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("report.csv"));
  QString error;
  ASSERT_TRUE(window_->SaveReport(path, &error)) << error.toStdString();
  const std::string text = ReadAll(path);
  const auto rows = ParseCsv(text);
  ASSERT_GE(rows.size(), 2u);
  ASSERT_EQ(rows[1].size(), 15u);
  // Column 12 is the run-start time, the same on every row.
  const std::string started = rows[1][12];
  EXPECT_EQ(
      text,
      "device,type,serial number,address,state,versions before,versions after,package "
      "version,result code,message,detail,seconds,run started (UTC),package folder,came "
      "back\r\n"
      "1,KL1A,A-01-0010,10.77.1.10,succeeded,2.09/2.09,2.11/2.11,,0,Firmware upgrade "
      "succeeded.,,12.3," +
          started +
          ",,not checked\r\n"
          "2,KL1A,A-01-0011,10.77.1.11,failed,2.09/2.09,2.09/2.09,,5,\"Firmware upgrade "
          "failed: device said \"\"busy\"\", then nothing.\nSecond line\",page 37 of 1009: no "
          "response,8.0," +
          started +
          ",,\r\n"
          "3,,,10.77.1.12,not reachable,,,,9,Not reachable,,," +
          started + ",,\r\n");

  // A path in folders that do not exist fails, and the error text says it cannot write.
  EXPECT_FALSE(window_->SaveReport(dir.filePath(QStringLiteral("no/such/folder/r.csv")), &error));
  EXPECT_NE(error.indexOf(QStringLiteral("Cannot write")), -1) << error.toStdString();
}

// A technician reads the report in a spreadsheet: a device that did nothing must never look like
// one that succeeded (code 0) or one whose link failed (code 3), and each state says what it is.
TEST_F(FleetWindowTest, ReportGivesEachStateItsOwnWordsAndACodeThatIsZeroOnlyForSuccess) {
  // Six rows. Rows 1 and 2 take the fixture's outcomes, row 3 is unreachable, row 4 is unchecked,
  // and rows 5 and 6 are the third and fourth targets. That is why the up-to-date and not-started
  // outcomes are pushed after the fixture's pair.
  const int32_t ok = veltr::kDeviceOk;
  fleet_.listing = {Target("A01-0010", "10.77.1.10", ok),
                    Target("A01-0011", "10.77.1.11", ok),
                    Target("", "10.77.1.12", veltr::kDeviceNotReachable),
                    Target("A01-0013", "10.77.1.13", ok),
                    Target("A01-0014", "10.77.1.14", ok),
                    Target("A01-0015", "10.77.1.15", ok)};
  FleetResult upToDate;
  upToDate.state = FleetResult::State::UpToDate;
  upToDate.before = upToDate.after = Versions(211);
  FleetResult notStarted;
  notStarted.state = FleetResult::State::NotStarted;
  notStarted.before = notStarted.after = Versions(213);
  fleet_.outcomes.push_back(upToDate);
  fleet_.outcomes.push_back(notStarted);
  veltr::PackageVersionTable package;
  // The package carries KL1A at 211, so the package version reads 2.11 on KL1A rows and stays
  // empty on the unreachable row, which has no type.
  const auto kl1a = static_cast<size_t>(veltr::TypeFromShortName("KL1A"));
  package.version.at(kl1a) = 211;
  package.present.at(kl1a) = 1;
  request_.package = &package;
  request_.packageDir = "/srv/firmware/2.11";
  Open();
  ASSERT_TRUE(window_->Model().setData(window_->Model().index(3, FleetModel::kType), Qt::Unchecked,
                                       Qt::CheckStateRole));
  window_->Run();
  Release();
  ASSERT_TRUE(WaitUntil([this] { return !window_->Working(); }, 10s));
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("report.csv"));
  ASSERT_TRUE(window_->SaveReport(path));
  const auto rows = ParseCsv(ReadAll(path));
  ASSERT_EQ(rows.size(), 7u);
  const std::vector<std::string>& heading = rows[0];
  // Finds a column by its heading, so the checks do not depend on column order, and reports a
  // missing heading instead of indexing past the row.
  auto cell = [&](size_t device, const std::string& column) -> std::string {
    const auto at = std::find(heading.begin(), heading.end(), column);
    if (at == heading.end()) {
      ADD_FAILURE() << "no column \"" << column << "\"";
      return "(none)";
    }
    return rows.at(device + 1).at(static_cast<size_t>(at - heading.begin()));
  };

  struct Expected {
    const char* serial;
    const char* state;
    const char* code;
    std::string message;
  };
  const Expected expected[] = {
      {"A-01-0010", "succeeded", "0", "Firmware upgrade succeeded."},
      {"A-01-0011", "failed", "5", fleet_.outcomes[1].message},
      {"", "not reachable", "9", "Not reachable"},
      {"A-01-0013", "not chosen", "64", "not chosen for this run"},
      {"A-01-0014", "up to date", "0", "up to date"},
      {"A-01-0015", "not started", "12", "not started"},
  };
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE("device " + std::to_string(i + 1));
    EXPECT_EQ(cell(i, "serial number"), expected[i].serial);
    EXPECT_EQ(cell(i, "state"), expected[i].state);
    EXPECT_EQ(cell(i, "result code"), expected[i].code);
    EXPECT_EQ(cell(i, "message"), expected[i].message);
    EXPECT_EQ(cell(i, "package folder"), "/srv/firmware/2.11");
    EXPECT_TRUE(QDateTime::fromString(QString::fromStdString(cell(i, "run started (UTC)")),
                                      QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                    .isValid())
        << cell(i, "run started (UTC)");
  }
  EXPECT_EQ(cell(0, "package version"), "2.11");
  EXPECT_EQ(cell(2, "package version"), "") << "a device of no known type";
  EXPECT_EQ(cell(0, "versions before"), "2.09/2.09");
  EXPECT_EQ(cell(0, "versions after"), "2.11/2.11");
  EXPECT_EQ(cell(5, "versions before"), "2.13/2.13");
  // The not-started device keeps the versions its search read, but it has no versions after.
  EXPECT_EQ(cell(5, "versions after"), "") << "nothing was done to it";
}

// Devices answer a listing in any order; the rows do not follow it.
TEST_F(FleetWindowTest, RowsKeepTheirOrderFromOneListingToTheNextAndSortByAnyColumn) {
  // The listing gives the addresses out of order, yet the rows come sorted by number, so .9 comes
  // before .10. Each pass rotates the listing and lists again, and the rows must not move.
  fleet_.listing = {Target("A01-0011", "10.77.1.11", veltr::kDeviceOk),
                    Target("", "10.77.1.9", veltr::kDeviceNotReachable),
                    Target("A01-0010", "10.77.1.10", veltr::kDeviceOk)};
  Open();
  const std::vector<std::string> order = {"10.77.1.9", "10.77.1.10", "10.77.1.11"};
  for (int pass = 0; pass < 3; ++pass) {
    SCOPED_TRACE("listing " + std::to_string(pass + 1));
    for (size_t row = 0; row < order.size(); ++row) {
      EXPECT_EQ(Cell(static_cast<int>(row), FleetModel::kAddress), order[row]);
    }
    std::rotate(fleet_.listing.begin(), fleet_.listing.begin() + 1, fleet_.listing.end());
    window_->List();
    ASSERT_TRUE(WaitUntil([this] { return !window_->Listing(); }, 10s));
  }

  auto* table = window_->findChild<QTableView*>(QStringLiteral("FleetDevices"));
  ASSERT_NE(table, nullptr);
  table->sortByColumn(FleetModel::kAddress, Qt::DescendingOrder);
  const auto shown = [table](int row, int column) {
    return table->model()->index(row, column).data().toString().toStdString();
  };
  EXPECT_EQ(shown(0, FleetModel::kAddress), "10.77.1.11");
  // Descending by number gives .11 first and .9 last; descending by text would have put .9 first.
  EXPECT_EQ(shown(2, FleetModel::kAddress), "10.77.1.9") << "addresses sort by their numbers";
  table->sortByColumn(FleetModel::kResult, Qt::DescendingOrder);
  // Descending by result puts the unreachable row's text first, since the rows that have not run
  // have empty results.
  EXPECT_EQ(shown(0, FleetModel::kResult), "Not reachable");
}

// Before Start the technician sees which devices need the package: the versions the history
// recorded, marked where they are the package's already, and the count follows the check boxes.
TEST_F(FleetWindowTest, VersionsShowBeforeStartAndTheCountFollowsTheChecks) {
  // The package is at 211 for KL1A. The recorded call stands in for the history and knows two
  // serials: 211 matches the package and is marked up to date, 209 does not, and the row with no
  // record shows "-".
  veltr::PackageVersionTable package;
  const auto kl1a = static_cast<size_t>(veltr::TypeFromShortName("KL1A"));
  package.version.at(kl1a) = 211;
  package.present.at(kl1a) = 1;
  request_.package = &package;
  FleetCalls calls = fleet_.Calls();
  calls.recorded = [](const std::vector<FleetTarget>& targets) {
    std::vector<veltr::RecordedVersions> recorded(targets.size());
    for (size_t i = 0; i < targets.size(); ++i) {
      if (targets[i].tag.serial == "A01-0010") {
        recorded[i] = {Versions(211), "2026-12-01 09:00:00"};
      } else if (targets[i].tag.serial == "A01-0011") {
        recorded[i] = {Versions(209), "2026-12-01 09:00:00"};
      }
    }
    return recorded;
  };
  window_ = std::make_unique<FleetWindow>(request_, calls);
  window_->show();
  ASSERT_TRUE(WaitUntil([this] { return !window_->Listing(); }, 10s));
  EXPECT_EQ(Cell(0, FleetModel::kVersions), "2.11/2.11 (up to date)");
  EXPECT_EQ(Cell(1, FleetModel::kVersions), "2.09/2.09");
  EXPECT_EQ(Cell(2, FleetModel::kVersions), "-");
  EXPECT_EQ(window_->StatusText().toStdString(),
            "3 devices found on Ethernet, 2 of them ready to upgrade, 2 checked. 1 already at "
            "the package's versions.");
  // Unchecking row 0 changes the checked count at once, while the up-to-date count stays, because
  // it does not follow the checks.
  ASSERT_TRUE(window_->Model().setData(window_->Model().index(0, FleetModel::kType), Qt::Unchecked,
                                       Qt::CheckStateRole));
  EXPECT_EQ(window_->StatusText().toStdString(),
            "3 devices found on Ethernet, 2 of them ready to upgrade, 1 checked. 1 already at "
            "the package's versions.");

  // Once the run's search has read a device, its versions are the device's own, before its job
  // has ended.
  window_->Run();
  // After Searched, the version cell shows what the run read, and its tooltip shows the same
  // value.
  ASSERT_TRUE(WaitUntil([this] { return window_->Model().Row(1).progress.block == 12; }, 10s));
  EXPECT_EQ(Cell(1, FleetModel::kVersions), "2.09/2.09");
  EXPECT_EQ(window_->Model()
                .data(window_->Model().index(1, FleetModel::kVersions), Qt::ToolTipRole)
                .toString()
                .toStdString(),
            "2.09/2.09")
      << "read from the device, not the history";
  Release();
  ASSERT_TRUE(WaitUntil([this] { return !window_->Working(); }, 10s));
}

// A run the test writes as the runner plays it, on the runner's thread: waves, the question
// between two of them, held devices.
class ScriptedFleet {
 public:
  using Script = std::function<FleetRun(const std::vector<FleetTarget>&, IFleetObserver&)>;
  // Listing returns at once, and each test's script makes the observer calls itself on the
  // runner's thread.
  std::vector<FleetTarget> listing;
  Script script;

  FleetCalls Calls() {
    FleetCalls calls;
    calls.list = [this](const FleetRequest&, std::string& warning) {
      warning.clear();
      return listing;
    };
    // The request is stored under the lock before the script runs, so the test thread can read it
    // during the run or after it.
    calls.run = [this](const FleetRequest& request, const std::vector<FleetTarget>& targets,
                       IFleetObserver& observer) {
      {
        std::lock_guard lock(mutex_);
        request_ = request;
      }
      return script(targets, observer);
    };
    return calls;
  }
  // The request of the last run, if one started.
  std::optional<FleetRequest> Request() {
    std::lock_guard lock(mutex_);
    return request_;
  }

 private:
  std::mutex mutex_;
  // Empty until the first run; every later run replaces it.
  std::optional<FleetRequest> request_;
};

// Holds the runner's thread until the test has looked.
class Gate {
 public:
  void Open() { promise_.set_value(); }
  // Gives up after ten seconds, so a test that never opens the gate still ends instead of holding
  // the runner's thread.
  void Wait() { future_.wait_for(10s); }

 private:
  std::promise<void> promise_;
  // A shared_future, so Wait can be called without consuming the future.
  std::shared_future<void> future_ = promise_.get_future().share();
};

// A successful upgrade from 2.09 to 2.11, with cameBack passed through as yes, no or unset.
FleetResult Upgraded(std::optional<bool> cameBack) {
  FleetResult result;
  result.message = "Firmware upgrade succeeded.";
  result.before = Versions(209);
  result.after = Versions(211);
  result.cameBack = cameBack;
  return result;
}

// Written but not back: the after versions are 2.11 and cameBack is false. The table shows this as
// "no", with the detail in the tooltip.
FleetResult NotBack() {
  FleetResult result;
  result.code = 5;
  result.message = "Firmware upgrade failed: the device did not come back after the upgrade.";
  result.detail = "still runs the upgrade code";
  result.before = Versions(209);
  result.after = Versions(211);
  result.cameBack = false;
  return result;
}

// A device the run held back: state Held with the held code, and versions unchanged at 2.09.
FleetResult Held(const std::string& message) {
  FleetResult result;
  result.state = FleetResult::State::Held;
  result.code = veltr::kHeldCode;
  result.message = message;
  result.before = result.after = Versions(209);
  return result;
}

// Four devices ready, one the listing could not reach.
class FleetRolloutTest : public ::testing::Test {
 protected:
  // Rows 0 to 3 are the OK devices at .10 to .13, and row 4 is the unreachable one at .20.
  FleetRolloutTest() {
    for (const char* last : {"0", "1", "2", "3"}) {
      fleet_.listing.push_back(
          Target(std::string("A01-001") + last, std::string("10.77.1.1") + last, veltr::kDeviceOk));
    }
    fleet_.listing.push_back(Target("", "10.77.1.20", veltr::kDeviceNotReachable));
    request_.settings.port = veltr::kPortEthernet;
  }

  // Stop, not a gate, ends a run left working. The wait is longer because a scripted run may sit
  // on a Gate for up to ten seconds.
  ~FleetRolloutTest() override {
    if (window_ != nullptr && window_->Working()) {
      window_->Stop();
      WaitUntil([this] { return !window_->Working(); }, 30s);
    }
  }

  void Open() {
    window_ = std::make_unique<FleetWindow>(request_, fleet_.Calls());
    window_->show();
    ASSERT_TRUE(WaitUntil([this] { return !window_->Listing(); }, 10s));
  }

  // Runs the checked devices and waits for the run's end.
  void RunToTheEnd() {
    window_->Run();
    ASSERT_TRUE(window_->Working());
    ASSERT_TRUE(WaitUntil([this] { return !window_->Working(); }, 20s));
  }

  std::string Cell(int row, int column, int role = Qt::DisplayRole) {
    return window_->Model()
        .data(window_->Model().index(row, column), role)
        .toString()
        .toStdString();
  }
  QVariant Data(int row, int column, int role) {
    return window_->Model().data(window_->Model().index(row, column), role);
  }

  ScriptedFleet fleet_;
  FleetRequest request_;
  std::unique_ptr<FleetWindow> window_;
};

// "1,2" over four devices: waves of 1, 2 and 1. The canary comes back; in the second wave one
// device does not, so with the limit at 0 the last device is held, and its row says why.
TEST_F(FleetRolloutTest, WavesShowInTheStatusAndHeldRowsStandOutWithTheirReason) {
  // Each gate holds the script at one point so the status line can be read in the middle of a
  // wave.
  Gate waveOne;
  Gate waveTwo;
  fleet_.script = [&](const std::vector<FleetTarget>& targets, IFleetObserver& observer) {
    FleetRun run;
    run.results.resize(targets.size());
    const auto finish = [&](size_t row, const FleetResult& result) {
      run.results[row] = result;
      observer.Finished(row, result);
    };
    // The arguments are the wave's number, the count of waves and the rows in it.
    observer.WaveStarted(1, 3, {0});
    waveOne.Wait();
    finish(0, Upgraded(true));
    veltr::WaveReport ended;
    ended.wave = 1;
    ended.waves = 3;
    ended.devices = 1;
    ended.succeeded = 1;
    // NextWave blocks the runner until the window's question is answered. Its second argument is
    // the next wave's device count, which the question names.
    EXPECT_TRUE(observer.NextWave(ended, 2));
    observer.WaveStarted(2, 3, {1, 2});
    finish(1, NotBack());
    waveTwo.Wait();
    finish(2, Upgraded(true));
    finish(3, Held(veltr::HeldMessage(1, 0)));
    return run;
  };
  Open();
  // "1,2" over four devices gives waves of 1 and 2 and a last wave of the remaining 1, as the
  // request check below shows.
  window_->WavesEdit()->setText("1,2");
  // An empty failure limit shows 0 as its placeholder, the value that waves use.
  EXPECT_EQ(window_->MaxFailuresEdit()->placeholderText().toStdString(), "0");
  window_->Run();
  ASSERT_TRUE(WaitUntil([this] { return window_->StatusText().startsWith("Wave 1"); }, 10s));
  EXPECT_EQ(window_->StatusText().toStdString(), "Wave 1 of 3: 0 of 1 done, 0 failed");
  EXPECT_FALSE(window_->WavesEdit()->isEnabled()) << "fixed while the devices work";
  waveOne.Open();
  ASSERT_TRUE(WaitUntil([this] { return window_->WaveQuestion() != nullptr; }, 10s));
  window_->WaveQuestion()->button(QMessageBox::Yes)->click();
  // Row 1's failure arrives before the second gate opens, so the status counts it while row 2 is
  // still working.
  ASSERT_TRUE(WaitUntil([this] { return window_->Model().Row(1).result.has_value(); }, 10s));
  EXPECT_EQ(window_->StatusText().toStdString(), "Wave 2 of 3: 1 of 2 done, 1 failed");
  waveTwo.Open();
  ASSERT_TRUE(WaitUntil([this] { return !window_->Working(); }, 10s));

  const auto request = fleet_.Request();
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->waves, (std::vector<size_t>{1, 2, 1}));
  EXPECT_TRUE(request->maxFailures.set);
  EXPECT_EQ(request->maxFailures.value, 0u) << "with waves the first failure stops the run";
  EXPECT_TRUE(request->verify) << "a wave counts only the devices seen to come back";

  const std::string held = veltr::HeldMessage(1, 0);
  EXPECT_EQ(Cell(3, FleetModel::kResult), held);
  EXPECT_EQ(Cell(3, FleetModel::kStep), "");
  struct Expected {
    int row;
    const char* cameBack;
  };
  for (const Expected& e : {Expected{0, "yes"}, Expected{1, "no"}, Expected{2, "yes"},
                            Expected{3, "-"}, Expected{4, "-"}}) {
    EXPECT_EQ(Cell(e.row, FleetModel::kCameBack), e.cameBack) << "row " << e.row;
  }
  EXPECT_EQ(Cell(1, FleetModel::kCameBack, Qt::ToolTipRole), "no: still runs the upgrade code");
  // The held row in a colour of its own, all across; the failed one's result in red; the others
  // as the table draws them.
  const QVariant heldColour = Data(3, FleetModel::kResult, Qt::BackgroundRole);
  ASSERT_TRUE(heldColour.isValid());
  // Every column of the held row shares its colour, and the failed row has no background in any
  // column.
  for (int column = 0; column < FleetModel::kColumns; ++column) {
    EXPECT_EQ(Data(3, column, Qt::BackgroundRole), heldColour) << "column " << column;
    EXPECT_FALSE(Data(1, column, Qt::BackgroundRole).isValid()) << "column " << column;
  }
  EXPECT_NE(Data(3, FleetModel::kResult, Qt::ForegroundRole),
            Data(1, FleetModel::kResult, Qt::ForegroundRole));
  EXPECT_FALSE(Data(0, FleetModel::kResult, Qt::ForegroundRole).isValid());

  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("report.csv"));
  ASSERT_TRUE(window_->SaveReport(path));
  const auto rows = ParseCsv(ReadAll(path));
  ASSERT_EQ(rows.size(), 6u);
  const auto& heading = rows[0];
  const auto column = [&](const std::string& name) {
    return static_cast<size_t>(std::find(heading.begin(), heading.end(), name) - heading.begin());
  };
  ASSERT_LT(column("came back"), heading.size());
  EXPECT_EQ(rows[4][column("state")], "held");
  EXPECT_EQ(rows[4][column("result code")], "12");
  EXPECT_EQ(rows[4][column("message")], held);
  EXPECT_EQ(rows[4][column("came back")], "");
  EXPECT_EQ(rows[1][column("came back")], "yes");
  EXPECT_EQ(rows[2][column("came back")], "no");
  EXPECT_EQ(rows[2][column("state")], "failed");

  // An environment variable names the file to save a picture of the window in; without it this
  // step does nothing.
  if (const QByteArray shot = qgetenv("VELTR_FLEET_HELD_SHOT"); !shot.isEmpty()) {
    // scripts/screenshots.sh: the window as it shows a rollout that stopped.
    window_->resize(1240, 300);
    // A condition that never holds makes WaitUntil wait the full half second, so the window
    // repaints at its new size.
    WaitUntil([] { return false; }, 500ms);
    EXPECT_TRUE(window_->grab().save(QString::fromLocal8Bit(shot)));
  }
}

// The runner waits on its own thread for the answer; the window goes on drawing. Only Yes starts
// the next wave: No, Stop, closing the window and the window going all answer no.
TEST_F(FleetRolloutTest, TheQuestionBetweenWavesIsADialogAndOnlyYesStartsTheNextWave) {
  // Each case answers the question one way. Only Yes lets the script start wave 2; every other
  // answer holds rows 1 to 3 with the operator's message.
  struct Case {
    const char* name;
    std::function<void(std::unique_ptr<FleetWindow>&)> answer;
    bool goesOn;
  };
  const auto click = [](QMessageBox::StandardButton button) {
    return [button](std::unique_ptr<FleetWindow>& window) {
      window->WaveQuestion()->button(button)->click();
    };
  };
  const Case cases[] = {
      {"Yes", click(QMessageBox::Yes), true},
      {"No", click(QMessageBox::No), false},
      {"Stop", [](std::unique_ptr<FleetWindow>& window) { window->StopButton()->click(); }, false},
      {"window closed", [](std::unique_ptr<FleetWindow>& window) { window->close(); }, false},
      {"window gone", [](std::unique_ptr<FleetWindow>& window) { window.reset(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // answered carries the runner's NextWave result back to the test thread, so the test can see
    // the runner still waiting before it answers.
    std::promise<bool> answered;
    auto answer = answered.get_future();
    fleet_.script = [&](const std::vector<FleetTarget>& targets, IFleetObserver& observer) {
      FleetRun run;
      run.results.resize(targets.size());
      observer.WaveStarted(1, 2, {0});
      run.results[0] = Upgraded(true);
      observer.Finished(0, run.results[0]);
      veltr::WaveReport ended;
      ended.wave = 1;
      ended.waves = 2;
      ended.devices = 1;
      ended.succeeded = 1;
      ended.failedSoFar = 0;
      const bool goOn = observer.NextWave(ended, 3);
      answered.set_value(goOn);
      if (goOn) {
        observer.WaveStarted(2, 2, {1, 2, 3});
      }
      for (size_t row = 1; row < targets.size(); ++row) {
        run.results[row] = goOn ? Upgraded(true) : Held(veltr::HeldByOperatorMessage());
        observer.Finished(row, run.results[row]);
      }
      return run;
    };
    Open();
    window_->WavesEdit()->setText("1");
    window_->Run();
    ASSERT_TRUE(WaitUntil([this] { return window_->WaveQuestion() != nullptr; }, 10s));
    QMessageBox* box = window_->WaveQuestion();
    EXPECT_EQ(box->text().toStdString(),
              "Wave 1 of 2 ended: 1 succeeded.\n\nStart wave 2 (3 devices)?");
    // No is the default button, so Enter alone does not start the next wave.
    EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::No));
    EXPECT_EQ(window_->StatusText().toStdString(), "Wave 1 of 2 ended: 1 succeeded.");
    EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout) << "the runner waits";

    c.answer(window_);
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(answer.get(), c.goesOn);
    if (window_ == nullptr) {
      continue;  // it waited for the runner as it went
    }
    ASSERT_TRUE(WaitUntil([this] { return !window_->Working(); }, 10s));
    EXPECT_EQ(window_->WaveQuestion(), nullptr) << "no question left open";
    EXPECT_EQ(Cell(1, FleetModel::kResult),
              c.goesOn ? "Firmware upgrade succeeded." : veltr::HeldByOperatorMessage());
    window_.reset();
  }
}

// Usable entries must reach the request as parsed. An unusable entry must give exactly one warning
// box and start nothing.
TEST_F(FleetRolloutTest, WaveSizesAndFailureLimitGoIntoTheRequestOrStartIsRefused) {
  fleet_.script = [](const std::vector<FleetTarget>& targets, IFleetObserver& observer) {
    FleetRun run;
    for (size_t row = 0; row < targets.size(); ++row) {
      run.results.push_back(Upgraded(true));
      observer.Finished(row, run.results.back());
    }
    return run;
  };
  struct Case {
    const char* waves;
    const char* limit;
    std::vector<size_t> sizes;
    veltr::FailureLimit maxFailures;
  };
  // Over four devices the percentages come to two devices and one device, and whatever remains
  // after the listed sizes forms one last wave. An empty limit becomes 0 when waves are given and
  // stays unset without them.
  const Case usable[] = {
      {"", "", {}, {}},  // today's run: all at once, no limit
      {"1,50%", "", {1, 2, 1}, {true, false, 0}},
      {" 1, 25% ", "25%", {1, 1, 2}, {true, true, 25}},
      {"", "2", {}, {true, false, 2}},
  };
  Open();
  for (const Case& c : usable) {
    SCOPED_TRACE(std::string("waves \"") + c.waves + "\", limit \"" + c.limit + "\"");
    window_->WavesEdit()->setText(c.waves);
    window_->MaxFailuresEdit()->setText(c.limit);
    RunToTheEnd();
    const auto request = fleet_.Request();
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->waves, c.sizes);
    EXPECT_EQ(request->maxFailures.set, c.maxFailures.set);
    EXPECT_EQ(request->maxFailures.percent, c.maxFailures.percent);
    EXPECT_EQ(request->maxFailures.value, c.maxFailures.value);
    // verify is set exactly when wave sizes are given.
    EXPECT_EQ(request->verify, !c.sizes.empty());
  }

  // Refused in turn: a size that is not a number, a zero size, a word as the limit, and a
  // percentage above 100.
  const Case unusable[] = {
      {"1,x", "", {}, {}},
      {"0", "", {}, {}},
      {"1", "some", {}, {}},
      {"", "150%", {}, {}},
  };
  for (const Case& c : unusable) {
    SCOPED_TRACE(std::string("waves \"") + c.waves + "\", limit \"" + c.limit + "\"");
    window_->WavesEdit()->setText(c.waves);
    window_->MaxFailuresEdit()->setText(c.limit);
    const auto before = fleet_.Request();
    ModalAnswerer answers;
    answers.ThenBox(QMessageBox::Ok);
    window_->StartButton()->click();
    ASSERT_EQ(answers.Boxes().size(), 1u) << "a warning, and no question to start";
    const std::string text = answers.Boxes()[0].text;
    // Only a bad wave entry with an empty limit expects the wave warning; the other cases expect
    // the limit warning.
    EXPECT_NE(text.find(*c.waves != '\0' && c.limit[0] == '\0' ? "The wave sizes \""
                                                               : "The failure limit \""),
              std::string::npos)
        << text;
    EXPECT_EQ(answers.Boxes()[0].icon, QMessageBox::Warning);
    EXPECT_EQ(window_->StatusText().toStdString(), text);
    EXPECT_FALSE(window_->Working());
    window_->Run();
    EXPECT_FALSE(window_->Working()) << "refused without the question too";
    // The recorded request is still the last usable case's, so no run was called.
    EXPECT_EQ(fleet_.Request()->waves, before->waves) << "no run";
    // Corrected, the value's warning goes: the line says what it said before.
    window_->WavesEdit()->setText("1");
    window_->MaxFailuresEdit()->setText("");
    EXPECT_EQ(window_->StatusText().toStdString().find("cannot be used"), std::string::npos)
        << window_->StatusText().toStdString();
    EXPECT_FALSE(window_->StatusText().isEmpty());
  }
}

// After a run the technician retries what failed: only the devices that were written and failed
// are checked; the ones held, not started or up to date and the unreachable one are not.
TEST_F(FleetRolloutTest, SelectFailedChecksOnlyTheRowsThatFailed) {
  // A fifth OK device makes five targets, one for each scripted result: succeeded, written but not
  // back, held, not started and up to date.
  fleet_.listing.push_back(Target("A01-0014", "10.77.1.14", veltr::kDeviceOk));
  fleet_.script = [](const std::vector<FleetTarget>& targets, IFleetObserver& observer) {
    FleetRun run;
    FleetResult upToDate;
    upToDate.state = FleetResult::State::UpToDate;
    FleetResult notStarted;
    notStarted.state = FleetResult::State::NotStarted;
    notStarted.code = veltr::kNotStartedCode;
    run.results = {Upgraded(true), NotBack(), Held(veltr::HeldMessage(1, 0)), notStarted, upToDate};
    // resize keeps the results matched to however many targets the run is given.
    run.results.resize(targets.size());
    for (size_t row = 0; row < targets.size(); ++row) {
      observer.Finished(row, run.results[row]);
    }
    return run;
  };
  Open();
  EXPECT_FALSE(window_->SelectFailedButton()->isEnabled()) << "no run yet";
  RunToTheEnd();
  ASSERT_TRUE(window_->SelectFailedButton()->isEnabled());
  window_->SelectFailedButton()->click();
  // The expected row is found by serial rather than by position, so the check does not rely on row
  // order.
  std::vector<size_t> expected;
  for (size_t row = 0; row < window_->Model().Rows(); ++row) {
    if (window_->Model().Row(row).device.serial == "A01-0011") {
      expected.push_back(row);
    }
  }
  EXPECT_EQ(window_->Model().CheckedRows(), expected);
  EXPECT_TRUE(window_->StartButton()->isEnabled());
}

// The run's last line counts every way a device ended, the ones that came through first.
TEST(FleetConclusionTest, TheSummaryCountsTheSuccessesToo) {
  const auto result = [](FleetResult::State state, int32_t code) {
    FleetResult r;
    r.state = state;
    r.code = code;
    return r;
  };
  using State = FleetResult::State;
  struct Case {
    std::vector<FleetResult> results;
    int stoppedBy;
    const char* text;
  };
  // Skipped results are not counted, so seven results make six devices. A Done result with a
  // nonzero code counts as failed. "0 failed" appears in the stopped case, while "all succeeded"
  // appears only when every device succeeded.
  const Case cases[] = {
      {{result(State::Done, 0), result(State::Done, 0)}, 0, "2 devices: all succeeded"},
      {{result(State::Done, 0), result(State::Done, 3), result(State::Held, 12),
        result(State::Held, 12), result(State::Held, 12), result(State::Done, 0),
        result(State::Skipped, 9)},
       0,
       "6 devices: 2 succeeded, 1 failed, 3 held"},
      {{result(State::Done, 0), result(State::UpToDate, 0), result(State::Done, 5)},
       0,
       "3 devices: 1 succeeded, 1 up to date, 1 failed"},
      {{result(State::Done, 0), result(State::NotStarted, 12), result(State::NotStarted, 12)},
       SIGTERM,
       "3 devices: 1 succeeded, 0 failed, 2 not started (stopped by SIGTERM)"},
      {{result(State::Done, 2), result(State::Held, 12)}, 0, "2 devices: 1 failed, 1 held"},
  };
  for (const Case& c : cases) {
    FleetRun run;
    run.results = c.results;
    run.stoppedBy = c.stoppedBy;
    EXPECT_EQ(veltr::FleetConclusion(run), c.text);
  }
}

// The serial numbers of a listing and of the history differ by a dash; the history's versions
// are found either way.
TEST(FleetRecordedTest, TheHistoryIsSearchedByTypeAndSerialNumberAsItWritesThem) {
  // The dash goes in after the leading letter when a serial lacks it. Text with no such form, like
  // an address, and an empty serial are returned unchanged.
  EXPECT_EQ(veltr::RecordedSerial("A01-0013"), "A-01-0013");
  EXPECT_EQ(veltr::RecordedSerial("A-01-0013"), "A-01-0013");
  EXPECT_EQ(veltr::RecordedSerial("Z99-12345"), "Z-99-12345");
  EXPECT_EQ(veltr::RecordedSerial("10.77.1.9"), "10.77.1.9");
  EXPECT_EQ(veltr::RecordedSerial(""), "");

  veltr::history::DeviceSummary known;
  known.device.type = "KL1A";
  known.device.serialNumber = "A-01-0013";
  known.device.logicVersion = 211;
  known.device.processorVersion = 210;
  known.device.lastSeen = "2026-12-01 09:00:00";
  // A summary with the same serial but another type must not match; only the KL1A record supplies
  // the first target's versions.
  veltr::history::DeviceSummary otherType = known;
  otherType.device.type = "MT10E";
  otherType.device.logicVersion = 100;
  // One recorded entry comes back per target, in order, and it is unknown wherever no summary
  // matches.
  const auto recorded = veltr::RecordedOf({Target("A01-0013", "10.77.1.13", veltr::kDeviceOk),
                                           Target("A01-0014", "10.77.1.14", veltr::kDeviceOk),
                                           Target("", "10.77.1.15", veltr::kDeviceNotReachable)},
                                          {otherType, known});
  ASSERT_EQ(recorded.size(), 3u);
  EXPECT_TRUE(recorded[0].versions.known);
  EXPECT_EQ(recorded[0].versions.logic, 211u);
  EXPECT_EQ(recorded[0].versions.processor, 210u);
  EXPECT_EQ(recorded[0].lastSeen, "2026-12-01 09:00:00");
  EXPECT_FALSE(recorded[1].versions.known);
  EXPECT_FALSE(recorded[2].versions.known);
}

// A cell a spreadsheet would run as a formula is kept as text; the others are written as they are.
TEST(SpreadsheetCsvTest, CellsThatWouldRunAsFormulasAreGuarded) {
  struct Case {
    std::string cell;
    std::string written;
  };
  // A cell starting with =, +, -, @, a tab or a carriage return gets an apostrophe in front,
  // except a plain signed number and a lone dash. Cells holding a comma, a quote or a line break
  // are then quoted, with their quotes doubled.
  const Case cases[] = {
      {"=1+2", "'=1+2"},
      {"+A1", "'+A1"},
      {"+1", "+1"},  // a plain number is no formula
      {"-", "-"},    // the report's unknown version
      {"-2+3", "'-2+3"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\t=1", "'\t=1"},
      {"\r=1", "\"'\r=1\""},
      {"=A1,\"x\"", "\"'=A1,\"\"x\"\"\""},
      {"a=b", "a=b"},
      {"2.09/2.09", "2.09/2.09"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(veltr::SpreadsheetCsvRow({c.cell}), c.written + "\r\n") << c.cell;
  }
}

}  // namespace
}  // namespace veltr_app_test
