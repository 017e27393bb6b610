// The main window without a device: its menu, tool bar and status bar, the command rules while a
// job runs, the close and session guards, and the document's notices reaching the window.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QMenu>
#include <QMenuBar>
#include <QSettings>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QToolBar>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "app/fleet_window.h"
#include "app/main_frame.h"
#include "app/signal_guard.h"
#include "app/toolbar_images.h"
#include "gui_helpers.h"
#include "window_rig.h"

namespace veltr_app_test {
namespace {

using namespace std::chrono_literals;
using veltr::CMainFrame;

// Flattens the menu bar into one string per top menu and per item: items are indented by two
// spaces, separators become "---" and a shortcut follows a tab.
std::vector<std::string> MenuLines(const QMenuBar* bar) {
  std::vector<std::string> lines;
  for (QAction* top : bar->actions()) {
    lines.push_back(top->text().toStdString());
    for (QAction* item : top->menu()->actions()) {
      if (item->isSeparator()) {
        lines.push_back("  ---");
        continue;
      }
      std::string line = "  " + item->text().toStdString();
      if (!item->shortcut().isEmpty()) {
        line += "\t" + item->shortcut().toString().toStdString();
      }
      lines.push_back(line);
    }
  }
  return lines;
}

class FrameTest : public WindowRig {};

// The list is compared whole, so any added, removed or moved item, ampersand or shortcut fails it.
TEST_F(FrameTest, MenuHasTheCaptionsAcceleratorsAndOrderOfTheCommandTable) {
  const std::vector<std::string> expected = {
      "&File",
      // Choosing the package folder is this platform's addition, before the system's own entries.
      "  &Open package folder...",
      "  &Preferences...",
      "  ---",
      "  E&xit",
      "&View",
      "  &Toolbar",
      "  &Status Bar",
      // The device history is this platform's addition, after the system's own entries.
      "  ---",
      "  &Device History...",
      "&Upgrade",
      "  Enter &Upgrade Mode\tF2",
      "  ---",
      "  &Erase All Settings\tF3",
      "  Upload &Firmware\tF4",
      "  Upload User &Text...\tF5",
      // The fleet window, this platform's addition after the system's own entries.
      "  ---",
      "  Upgrade &all devices...",
      "&Help",
      "  &Help Topics\tF1",
      "  ---",
      "  &About Veltrano Upgrade...",
  };
  EXPECT_EQ(MenuLines(frame_->menuBar()), expected);
}

TEST_F(FrameTest, ToolBarHoldsTheButtonsInOrderWithSharpImagesAtEveryDensity) {
  std::vector<int> order;
  for (QAction* action : frame_->ToolBar()->actions()) {
    // Separators are recorded as 0 and other actions by the command id in their data, so the order
    // checks both the buttons and the gaps.
    order.push_back(action->isSeparator() ? 0 : action->data().toInt());
  }
  EXPECT_EQ(order, (std::vector<int>{veltr::kCmdEnterUpgradeMode, 0, veltr::kCmdEraseSettings,
                                     veltr::kCmdUploadFirmware, veltr::kCmdUploadUserText, 0,
                                     veltr::kCmdPreferences}));
  EXPECT_EQ(frame_->ToolBar()->iconSize(), QSize(16, 15));
  EXPECT_EQ(frame_->ToolBar()->windowTitle(), QStringLiteral("Upgrade"));
  for (int command :
       {veltr::kCmdEnterUpgradeMode, veltr::kCmdEraseSettings, veltr::kCmdUploadFirmware,
        veltr::kCmdUploadUserText, veltr::kCmdPreferences}) {
    const QIcon icon = frame_->Action(command)->icon();
    // A copy drawn for each density, not one image scaled up.
    EXPECT_EQ(icon.pixmap(QSize(16, 15), 1.0).size(), QSize(16, 15)) << command;
    // At a device pixel ratio of 2 the pixmap is twice as wide and high, and it must still carry
    // colour.
    EXPECT_EQ(icon.pixmap(QSize(16, 15), 2.0).size(), QSize(32, 30)) << command;
    EXPECT_FALSE(icon.pixmap(QSize(16, 15), 2.0).toImage().isGrayscale()) << command;
  }
}

// One command's expected status bar prompt and tool tip; name labels the case.
struct PromptCase {
  const char* name;
  int command;
  const char* statusText;
  const char* toolTip;
};

// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const PromptCase& c, std::ostream* os) {
  *os << c.name;
}

class PromptTest : public WindowRig, public ::testing::WithParamInterface<PromptCase> {};

TEST_P(PromptTest, StatusBarTextAndToolTip) {
  const QAction* action = frame_->Action(GetParam().command);
  ASSERT_NE(action, nullptr);
  EXPECT_EQ(action->statusTip().toStdString(), GetParam().statusText);
  EXPECT_EQ(action->toolTip().toStdString(), GetParam().toolTip);
}

// The last lambda turns each case's name into the test's name suffix.
INSTANTIATE_TEST_SUITE_P(
    Commands, PromptTest,
    ::testing::Values(PromptCase{"Preferences", veltr::kCmdPreferences,
                                 "Set application preferences", "Preferences"},
                      PromptCase{"EraseSettings", veltr::kCmdEraseSettings,
                                 "Erase all device settings", "Erase settings"},
                      PromptCase{"UploadFirmware", veltr::kCmdUploadFirmware,
                                 "Upload firmware to device", "Upload firmware"},
                      PromptCase{"UploadUserText", veltr::kCmdUploadUserText,
                                 "Upload user text to device", "Upload user text"},
                      PromptCase{"EnterUpgradeMode", veltr::kCmdEnterUpgradeMode,
                                 "Connect to device and enter upgrade mode", "Enter upgrade mode"}),
    [](const auto& info) { return std::string(info.param.name); });

// Expected command states for one combination of a running job and a connected device.
struct EnablingCase {
  const char* name;
  bool busy;
  bool connected;
  bool enterEnabled;
  bool enterChecked;
  bool deviceCommandsEnabled;  // erase, firmware, user text
  bool exitEnabled;
};

void PrintTo(const EnablingCase& c, std::ostream* os) {
  *os << c.name;
}

class EnablingTest : public WindowRig, public ::testing::WithParamInterface<EnablingCase> {};

TEST_P(EnablingTest, CommandsFollowTheBusyAndConnectedState) {
  const auto& c = GetParam();
  // A held job keeps the engine busy until ReleaseJob; otherwise the connection is set directly
  // and UpdateCommands is asked to read it again.
  if (c.busy) {
    StartHeldJob(c.connected);
  } else {
    engine_.SetConnected(c.connected);
    frame_->UpdateCommands();
  }
  EXPECT_EQ(frame_->Action(veltr::kCmdEnterUpgradeMode)->isEnabled(), c.enterEnabled);
  EXPECT_EQ(frame_->Action(veltr::kCmdEnterUpgradeMode)->isChecked(), c.enterChecked);
  for (int command :
       {veltr::kCmdEraseSettings, veltr::kCmdUploadFirmware, veltr::kCmdUploadUserText}) {
    EXPECT_EQ(frame_->Action(command)->isEnabled(), c.deviceCommandsEnabled) << command;
  }
  EXPECT_EQ(frame_->Action(veltr::kCmdExit)->isEnabled(), c.exitEnabled);
  EXPECT_TRUE(frame_->Action(veltr::kCmdPreferences)->isEnabled());
  EXPECT_TRUE(frame_->Action(veltr::kCmdAbout)->isEnabled());
  if (c.busy) {
    // A command that reaches the handler anyway (a queued key press) starts nothing.
    frame_->Action(veltr::kCmdEnterUpgradeMode)->trigger();
    EXPECT_FALSE(jobs_.Started());
    // After the release, Enter and Exit come back enabled without another UpdateCommands call.
    ReleaseJob();
    EXPECT_TRUE(frame_->Action(veltr::kCmdEnterUpgradeMode)->isEnabled());
    EXPECT_TRUE(frame_->Action(veltr::kCmdExit)->isEnabled());
  }
}

// In this table Enter is checked exactly when connected, busy or not; the device commands need a
// connection and no job; Exit needs only no job.
INSTANTIATE_TEST_SUITE_P(
    States, EnablingTest,
    ::testing::Values(EnablingCase{"IdleNotConnected", false, false, true, false, false, true},
                      EnablingCase{"IdleConnected", false, true, true, true, true, true},
                      EnablingCase{"JobRunsConnected", true, true, false, true, false, false},
                      EnablingCase{"JobRunsNotConnected", true, false, false, false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FrameTest, ClosingWhileAJobRunsIsRefusedWithTheWaitMessageAndTheJobGoesOn) {
  StartHeldJob(true);
  ModalAnswerer answers;
  // The answer is queued before close(), because close() shows its warning in a modal loop that
  // only the timer can reach.
  answers.ThenBox(QMessageBox::Ok);
  EXPECT_FALSE(frame_->close());
  EXPECT_TRUE(frame_->isVisible());
  EXPECT_TRUE(engine_.IsBusy());
  ASSERT_EQ(answers.Boxes().size(), 1u);
  EXPECT_EQ(answers.Boxes()[0].caption, "Upgrade");
  EXPECT_EQ(answers.Boxes()[0].text, "Please, wait for upload completion.");
  EXPECT_EQ(answers.Boxes()[0].icon, QMessageBox::Warning);
  EXPECT_EQ(answers.Boxes()[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));

  ReleaseJob();
  // Once the job is released, close succeeds and no second box is recorded.
  EXPECT_TRUE(frame_->close());
  EXPECT_EQ(answers.Boxes().size(), 1u) << "no message once the job has ended";
}

TEST_F(FrameTest, SessionEndWhileAJobRunsIsRefusedUnlessTheJobEndedMeanwhile) {
  EXPECT_TRUE(frame_->AllowSessionEnd()) << "idle: the session may end at once";

  StartHeldJob(true);
  {
    ModalAnswerer answers;
    answers.ThenBox(QMessageBox::Ok);
    EXPECT_FALSE(frame_->AllowSessionEnd());
    ASSERT_EQ(answers.Boxes().size(), 1u);
    EXPECT_EQ(answers.Boxes()[0].text, "Please, wait for upload completion before PC shutdown.");
    EXPECT_EQ(answers.Boxes()[0].icon, QMessageBox::Warning);
  }
  {
    // The job ends while the message is open: the answer is the normal one.
    ModalAnswerer answers;
    // ReleaseJob runs while the box is still open; AllowSessionEnd must look again after the box
    // and then allow the end.
    answers.Then([this](QWidget* box) {
      ReleaseJob();
      qobject_cast<QMessageBox*>(box)->button(QMessageBox::Ok)->click();
    });
    EXPECT_TRUE(frame_->AllowSessionEnd());
  }
}

TEST_F(FrameTest, TerminationSignalDuringAJobClosesTheWindowOnlyAfterTheJob) {
  veltr::CVeltrSignalGuard guard;
  ASSERT_TRUE(guard.Installed());
  // QuitRequested is tied to RequestQuit, so SIGTERM takes the same path as a quit asked from the
  // window.
  QObject::connect(&guard, &veltr::CVeltrSignalGuard::QuitRequested, frame_.get(),
                   [this](int) { frame_->RequestQuit(); });
  StartHeldJob(true);
  ModalAnswerer answers;
  // The quit becomes pending while the job runs, and no box may open, which Unexpected would
  // count.
  raise(SIGTERM);
  ASSERT_TRUE(WaitUntil([this] { return frame_->QuitPending(); }, 5s));
  EXPECT_TRUE(frame_->isVisible());
  EXPECT_TRUE(engine_.IsBusy()) << "the job goes on";
  EXPECT_EQ(answers.Unexpected(), 0) << "no box: nobody may be at the screen";
  ReleaseJob();
  // After the release the window closes by itself, with no second request.
  EXPECT_TRUE(WaitUntil([this] { return !frame_->isVisible(); }, 5s));
}

TEST_F(FrameTest, QuitWhileTheJobEndWaitsOnADialogCancelsItAndCloses) {
  // No port opens: the failed search ends in a box saying so, which nobody answers.
  ModalAnswerer answers;
  // The single answer asks for a quit from inside the box; that must close the box and then the
  // window.
  answers.Then([this](QWidget*) { frame_->RequestQuit(); });
  frame_->Action(veltr::kCmdEnterUpgradeMode)->trigger();
  ASSERT_TRUE(WaitUntil([this] { return !frame_->isVisible(); }, 20s));
  EXPECT_FALSE(engine_.IsBusy());
  // Exactly one modal was seen during the whole run, a QMessageBox.
  ASSERT_EQ(answers.ModalClasses().size(), 1u);
  EXPECT_EQ(answers.ModalClasses()[0], "QMessageBox");
}

// The menu item: only a port that lists its devices offers it, and not while the engine works.
struct MenuCase {
  const char* name;
  veltr::PortId port;
  bool busy;
  bool enabled;
};

class UpgradeAllMenuTest : public WindowRig, public ::testing::WithParamInterface<MenuCase> {};

TEST_P(UpgradeAllMenuTest, IsEnabledOnlyForUsbAndEthernet) {
  const MenuCase& c = GetParam();
  settings_.port = c.port;
  // The settings are handed to the frame again so the next update sees the new port; the busy case
  // uses a held job with no connection.
  frame_->SetSettings(&settings_);
  if (c.busy) {
    StartHeldJob(false);
  } else {
    frame_->UpdateCommands();
  }
  EXPECT_EQ(frame_->Action(veltr::kCmdUpgradeAll)->isEnabled(), c.enabled);
}

INSTANTIATE_TEST_SUITE_P(Ports, UpgradeAllMenuTest,
                         ::testing::Values(MenuCase{"Com1", veltr::kPortCom1, false, false},
                                           MenuCase{"Com4", veltr::kPortCom4, false, false},
                                           MenuCase{"Usb", veltr::kPortUsb, false, true},
                                           MenuCase{"Ethernet", veltr::kPortEthernet, false, true},
                                           MenuCase{"EthernetBusy", veltr::kPortEthernet, true,
                                                    false}),
                         [](const auto& info) { return std::string(info.param.name); });

class FleetWorkTest : public WindowRig {};

TEST_F(FleetWorkTest, MainWindowKeepsItsJobsAndStaysOpenWhileTheFleetWorks) {
  bool fleetWorks = true;
  // The frame asks this callable whether work elsewhere runs; while it returns true, device
  // commands are disabled even with a device connected, and close is refused with the wait box.
  frame_->SetOtherWork([&fleetWorks] { return fleetWorks; });
  engine_.SetConnected(true);
  frame_->UpdateCommands();
  EXPECT_FALSE(frame_->Action(veltr::kCmdUploadFirmware)->isEnabled());
  EXPECT_FALSE(frame_->Action(veltr::kCmdEnterUpgradeMode)->isEnabled());
  ModalAnswerer answers;
  answers.ThenBox(QMessageBox::Ok);
  EXPECT_FALSE(frame_->close());
  ASSERT_EQ(answers.Boxes().size(), 1u);
  EXPECT_EQ(answers.Boxes()[0].text, "Please, wait for upload completion.");

  // A quit asked for meanwhile goes on once the fleet has ended.
  frame_->RequestQuit();
  EXPECT_TRUE(frame_->isVisible());
  fleetWorks = false;
  // OtherWorkEnded makes the frame look again; with fleetWorks now false, the pending quit closes
  // the window.
  frame_->OtherWorkEnded();
  EXPECT_TRUE(WaitUntil([this] { return !frame_->isVisible(); }, 5s));
  engine_.SetConnected(false);
}

// Results of a run over all devices that were never saved are not thrown away with the window
// without a question; saved ones are.
struct UnsavedCase {
  const char* name;
  bool saved;
  QMessageBox::StandardButton answer;  // NoButton: no question expected
  bool closes;
};

class UnsavedFleetTest : public WindowRig, public ::testing::WithParamInterface<UnsavedCase> {};

TEST_P(UnsavedFleetTest, ClosingAsksBeforeTheFleetsResultsGo) {
  const UnsavedCase& c = GetParam();
  veltr::FleetCalls calls;
  // The fleet calls are lambdas: listing yields one Ethernet target and the run gives every target
  // a success message, so no device is reached.
  calls.list = [](const veltr::FleetRequest&, std::string& warning) {
    warning.clear();
    veltr::FleetTarget target;
    target.tag = {"A01-0010", "KL1A", "Ethernet", "10.77.1.10"};
    target.port = veltr::kPortEthernet;
    target.lockKey = "10.77.1.10";
    return std::vector<veltr::FleetTarget>{target};
  };
  calls.run = [](const veltr::FleetRequest&, const std::vector<veltr::FleetTarget>& targets,
                 veltr::IFleetObserver&) {
    veltr::FleetRun run;
    run.results.resize(targets.size());
    for (auto& result : run.results) {
      result.message = "Firmware upgrade succeeded.";
    }
    return run;
  };
  veltr::FleetRequest request;
  request.settings.port = veltr::kPortEthernet;
  // Parented to the frame, so the frame's close has to deal with the fleet's results.
  auto* fleet = new veltr::FleetWindow(request, calls, frame_.get());
  fleet->show();
  ASSERT_TRUE(WaitUntil([&] { return !fleet->Listing(); }, 10s));
  fleet->Run();
  // Listing and the run end asynchronously; an enabled save button marks results ready to save.
  ASSERT_TRUE(
      WaitUntil([&] { return !fleet->Working() && fleet->SaveButton()->isEnabled(); }, 10s));
  if (c.saved) {
    QTemporaryDir folder;
    // Saving the report counts as saved, so the close then asks nothing.
    ASSERT_TRUE(fleet->SaveReport(folder.filePath(QStringLiteral("report.csv"))));
  }

  ModalAnswerer answers;
  // No answer is queued when no question is expected; Unexpected staying at 0 then proves no box
  // opened.
  if (c.answer != QMessageBox::NoButton) {
    answers.ThenBox(c.answer);
  }
  EXPECT_EQ(frame_->close(), c.closes);
  EXPECT_EQ(answers.Unexpected(), 0);
  if (c.answer == QMessageBox::NoButton) {
    EXPECT_TRUE(answers.Boxes().empty());
  } else {
    ASSERT_EQ(answers.Boxes().size(), 1u);
    EXPECT_EQ(answers.Boxes()[0].text,
              "The results of the run over all devices have not been saved.\n\n"
              "Close without saving them?");
    EXPECT_EQ(answers.Boxes()[0].icon, QMessageBox::Question);
    // No is the default, so pressing Enter keeps the window and its results.
    EXPECT_EQ(answers.Boxes()[0].defaultButton, QMessageBox::No);
  }
  EXPECT_EQ(frame_->isVisible(), !c.closes);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, UnsavedFleetTest,
    ::testing::Values(UnsavedCase{"UnsavedKeptOpen", false, QMessageBox::No, false},
                      UnsavedCase{"UnsavedClosed", false, QMessageBox::Yes, true},
                      UnsavedCase{"SavedClosesWithoutAsking", true, QMessageBox::NoButton, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FrameTest, CaptionIsTheFrameTitleAndTheDeviceName) {
  EXPECT_EQ(frame_->windowTitle(), QStringLiteral("Veltrano Upgrade"));
  // The caption joins the frame title and the document title with " - " and drops the suffix for
  // an empty title; Settle lets the document's notice arrive.
  doc_.SetTitle("MT10E (Input Output device)");
  Settle();
  EXPECT_EQ(frame_->windowTitle(),
            QStringLiteral("Veltrano Upgrade - MT10E (Input Output device)"));
  doc_.SetTitle("");
  Settle();
  EXPECT_EQ(frame_->windowTitle(), QStringLiteral("Veltrano Upgrade"));
}

TEST_F(FrameTest, EveryLineOfAJobReachesTheWindowBeforeItsEndHandlerRuns) {
  int updates = 0;
  int updatesAtEnd = -1;
  QObject::connect(&doc_, &veltr::CVeltrDoc::DisplayUpdated, [&] { ++updates; });
  QObject::connect(&doc_, &veltr::CVeltrDoc::JobFinished, [&] { updatesAtEnd = updates; });
  // 200 lines come from the job; the count taken at JobFinished must already be 200, so every
  // DisplayUpdated arrives before the end notice.
  ASSERT_TRUE(engine_.StartJob(
      [](const veltr::JobContext& job) {
        for (uint32_t i = 0; i < 200; ++i) {
          job.display->SetLine(0, i % 15, "line " + std::to_string(i));
        }
        return veltr::JobOutcome{};
      },
      veltr::JobRequest{}));
  ASSERT_TRUE(WaitUntil([this] { return !engine_.IsBusy(); }, 10s));
  EXPECT_EQ(updatesAtEnd, 200);
  // 199 % 15 is 4, and the last line written to that row is the one kept.
  EXPECT_EQ(doc_.GetLine(0, 199 % 15), "line 199");
}

TEST_F(FrameTest, ProgressBarFollowsTheBlockLinesAndGoesWhenTheStepEnds) {
  veltr::UploadProgress progress;
  progress.step = veltr::UploadStep::Processor;
  progress.block = 3;
  progress.blocks = 40;
  // A block line that carries progress shows the bar at 3 of 40 with the step's name; appending "
  // Done" to that line hides the bar.
  doc_.SetProgressLine(1, 4, "   Uploading 3 block of 40 ...", progress);
  Settle();
  ASSERT_TRUE(frame_->Progress()->isVisible());
  EXPECT_EQ(frame_->Progress()->value(), 3);
  EXPECT_EQ(frame_->Progress()->maximum(), 40);
  EXPECT_EQ(frame_->Progress()->text(), QStringLiteral("Processor and HI 3/40"));
  // The view's line stays as the procedure wrote it.
  EXPECT_EQ(doc_.GetLine(1, 4), "   Uploading 3 block of 40 ...");
  doc_.AppendLine(1, 4, " Done");
  Settle();
  EXPECT_FALSE(frame_->Progress()->isVisible());
}

TEST_F(FrameTest, FailedPortsShowTheSystemsReasonInTheStatusBar) {
  // With autoselect off, the search tries COM2 alone; the reason must name both the port and the
  // device path it was opened at.
  settings_.autoselect = 0;
  settings_.port = veltr::kPortCom2;
  ModalAnswerer answers;
  // The one dialog the failed search opens is rejected.
  answers.Then([](QWidget* dialog) { qobject_cast<QDialog*>(dialog)->reject(); });
  frame_->Action(veltr::kCmdEnterUpgradeMode)->trigger();
  ASSERT_TRUE(WaitUntil([&] { return !engine_.IsBusy(); }, 20s));
  EXPECT_TRUE(frame_->PortReason().contains(QStringLiteral("COM2")));
  EXPECT_TRUE(frame_->PortReason().contains(QStringLiteral("/nonexistent/veltr-app-test-tty1")))
      << frame_->PortReason().toStdString();
}

TEST_F(FrameTest, BarStateIsSavedAndRestored) {
  frame_->ToolBar()->hide();
  frame_->statusBar()->hide();
  frame_->SaveBarState();
  // A second frame over the same engine, jobs and document restores what the first saved.
  CMainFrame again(engine_, jobs_, doc_);
  again.RestoreBarState();
  EXPECT_TRUE(again.ToolBar()->isHidden());
  EXPECT_TRUE(again.statusBar()->isHidden());
  // The BarState key is removed so the hidden bars do not carry into other tests.
  QSettings().remove(QStringLiteral("BarState"));
}

}  // namespace
}  // namespace veltr_app_test
