// Upgrade > Upgrade all devices: the fleet window listing, checking, running, stopping and
// reporting against a run the test plays through the observer calls
// (the runner itself is tested against simulated devices elsewhere).

#include <gtest/gtest.h>

#include <QFile>
#include <QMessageBox>
#include <QTemporaryDir>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/fleet_window.h"
#include "gui_helpers.h"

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

FleetTarget Target(const std::string& serial, const std::string& address, int32_t status) {
  FleetTarget target;
  target.tag = {serial, serial.empty() ? "" : "KL1A", "Ethernet", address};
  target.port = veltr::kPortEthernet;
  target.lockKey = address;
  target.status = status;
  return target;
}

veltr::FleetVersions Versions(uint32_t word) {
  return {true, word, word};
}

// A fleet the test plays: the listing it gives, and a run whose devices each report from a
// thread of their own (as the runner's do), up to a block line, then wait for the test. Devices
// are handed out in order while the request's signal is clear, one at a time with jobs 1.
class PlayedFleet {
 public:
  std::vector<FleetTarget> listing;
  std::vector<FleetResult> outcomes;  // per device handed to the run
  std::shared_future<void> listed = Ready();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();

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

  std::vector<FleetTarget> Given() {
    std::lock_guard lock(mutex_);
    return given_;
  }
  bool Confirmed() {
    std::lock_guard lock(mutex_);
    return yes_;
  }

 private:
  static std::shared_future<void> Ready() {
    std::promise<void> ready;
    ready.set_value();
    return ready.get_future().share();
  }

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
      result.state = FleetResult::State::NotStarted;
    }
    std::vector<std::thread> devices;
    for (size_t i = 0; i < targets.size(); ++i) {
      if (request.signal != nullptr && request.signal->load() != 0) {
        run.stoppedBy = request.signal->load();
        break;
      }
      std::promise<void> reported;
      auto reportedFuture = reported.get_future();
      devices.emplace_back([&, i, reported = std::move(reported)]() mutable {
        const FleetTarget& target = targets[i];
        observer.Renamed(i, {target.tag.serial, "KL1A", "Ethernet", target.tag.address});
        DisplayChange line;
        line.text = "   Uploading 12 block of 41 ...";
        line.progress = {veltr::UploadStep::Logic, 12, 41, false};
        observer.Display(i, line);
        reported.set_value();
        released.wait();
        observer.Message(i, outcomes.at(i).message, veltr::MessageIcon::Information);
        observer.Finished(i, outcomes.at(i));
        run.results[i] = outcomes.at(i);
      });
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

  std::mutex mutex_;
  std::vector<FleetTarget> given_;
  bool yes_ = false;
};

class FleetWindowTest : public ::testing::Test {
 protected:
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
    failed.message = "Firmware upgrade failed: device said \"busy\", then nothing.\nSecond line";
    failed.detail = "page 37 of 1009: no response";
    failed.before = Versions(209);
    failed.after = Versions(209);
    failed.seconds = 8;
    fleet_.outcomes = {done, failed};
    request_.settings.port = veltr::kPortEthernet;
  }

  ~FleetWindowTest() override {
    if (window_ != nullptr && window_->Working()) {
      Release();
      WaitUntil([this] { return !window_->Working(); }, 10s);
    }
  }

  void Open() {
    window_ = std::make_unique<FleetWindow>(request_, fleet_.Calls());
    window_->show();
    ASSERT_TRUE(WaitUntil([this] { return !window_->Listing(); }, 10s));
  }

  void Release() {
    if (!released_) {
      released_ = true;
      fleet_.release.set_value();
    }
  }

  std::string Cell(int row, int column) {
    return window_->Model()
        .data(window_->Model().index(row, column), Qt::DisplayRole)
        .toString()
        .toStdString();
  }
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
            "3 devices found on Ethernet, 2 of them ready to upgrade.");
  ASSERT_EQ(window_->Model().rowCount(), 3);
  EXPECT_EQ(Cell(0, FleetModel::kSerial), "A01-0010");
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
  EXPECT_EQ(Cell(0, FleetModel::kResult), "") << "not taken";
}

// A job of the main window holds its port, maybe to one of these devices: no run starts beside it.
TEST_F(FleetWindowTest, StartWaitsWhileTheMainWindowsOwnJobWorks) {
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
  EXPECT_FALSE(window_->Model().flags(window_->Model().index(0, FleetModel::kType)) &
               Qt::ItemIsUserCheckable)
      << "the checks are fixed while devices work";

  EXPECT_FALSE(window_->close());
  EXPECT_TRUE(window_->isVisible());
  EXPECT_NE(window_->StatusText().indexOf(QStringLiteral("The devices are at work")), -1)
      << window_->StatusText().toStdString();

  Release();
  ASSERT_TRUE(WaitUntil([this] { return !window_->Working(); }, 10s));
  EXPECT_EQ(Cell(0, FleetModel::kResult), "Firmware upgrade succeeded.");
  EXPECT_EQ(Cell(0, FleetModel::kVersions), "2.09/2.09 \u2192 2.11/2.11");
  // Beside the result, the last upload's line, or where the device failed.
  EXPECT_EQ(Cell(0, FleetModel::kStep), "Uploading 12 block of 41 ...");
  EXPECT_EQ(Cell(1, FleetModel::kStep), "page 37 of 1009: no response");
  EXPECT_EQ(Cell(1, FleetModel::kResult),
            "Firmware upgrade failed: device said \"busy\", then "
            "nothing.");
  EXPECT_EQ(window_->Model()
                .data(window_->Model().index(1, FleetModel::kResult), Qt::ToolTipRole)
                .toString()
                .toStdString(),
            fleet_.outcomes[1].message + "\n" + fleet_.outcomes[1].detail);
  FleetRun run;
  run.results = fleet_.outcomes;
  EXPECT_EQ(window_->StatusText().toStdString(), veltr::FleetConclusion(run));
  EXPECT_TRUE(window_->SaveButton()->isEnabled());
  EXPECT_TRUE(window_->close());
}

TEST_F(FleetWindowTest, StopStartsNoFurtherDeviceAndTheRowSaysNotStarted) {
  request_.jobs = 1;
  Open();
  window_->Run();
  ASSERT_TRUE(WaitUntil([this] { return window_->Model().Row(0).progress.block == 12; }, 10s));
  window_->StopButton()->click();
  EXPECT_FALSE(window_->StopButton()->isEnabled());
  Release();
  ASSERT_TRUE(WaitUntil([this] { return !window_->Working(); }, 10s));
  EXPECT_EQ(Cell(0, FleetModel::kResult), "Firmware upgrade succeeded.");
  EXPECT_EQ(Cell(1, FleetModel::kResult), "not started");
  EXPECT_NE(window_->StatusText().indexOf(QStringLiteral("stopped in the window")), -1)
      << window_->StatusText().toStdString();
}

TEST_F(FleetWindowTest, ReportHoldsWhatTheRowsShowQuotedAsCsvRequires) {
  Open();
  window_->Run();
  Release();
  ASSERT_TRUE(WaitUntil([this] { return !window_->Working(); }, 10s));
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("report.csv"));
  QString error;
  ASSERT_TRUE(window_->SaveReport(path, &error)) << error.toStdString();
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll().toStdString(),
            "device,type,serial,address,versions before,versions after,result code,message,"
            "detail,seconds\r\n"
            "1,KL1A,A01-0010,10.77.1.10,2.09/2.09,2.11/2.11,0,Firmware upgrade succeeded.,,12.3\r\n"
            "2,KL1A,A01-0011,10.77.1.11,2.09/2.09,2.09/2.09,5,\"Firmware upgrade failed: device "
            "said \"\"busy\"\", then nothing.\nSecond line\",page 37 of 1009: no response,8.0\r\n"
            "3,,,10.77.1.12,-,-,3,Not reachable,,0.0\r\n");

  EXPECT_FALSE(window_->SaveReport(dir.filePath(QStringLiteral("no/such/folder/r.csv")), &error));
  EXPECT_NE(error.indexOf(QStringLiteral("Cannot write")), -1) << error.toStdString();
}

}  // namespace
}  // namespace veltr_app_test
