// Whole runs of VeltrUpgrade's window against veltr-devsim over a pseudo-terminal: the settings
// store maps COM1 to COM4, the test answers every modal dialog as a user would.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QAbstractItemModel>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QListView>
#include <QProgressBar>
#include <QSettings>
#include <QStatusBar>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/command_line.h"
#include "app/dlg_combo_selector.h"
#include "app/dlg_small.h"
#include "app/history_window.h"
#include "app/main_frame.h"
#include "app/settings.h"
#include "app/veltr_app.h"
#include "app/veltr_doc.h"
#include "devsim/device_state.h"
#include "e2e/process.h"
#include "gui_helpers.h"
#include "history/history_store.h"
#include "support/file_lock_holder.h"
#include "support/image_bytes.h"
#include "transport/device_lock.h"

namespace veltr_app_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

const std::string kBin = VELTR_BIN_DIR;
const std::string kOutput = VELTR_APP_TEST_OUTPUT_DIR;

using veltr::test::ImageBytes;

// A pseudo-terminal whose far end goes away as soon as this process has opened it: a search
// there opens the port and finds the line broken at once, where a device that keeps silent would
// hold it for every try of every command.
class BrokenLine {
 public:
  BrokenLine() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) {
      path_ = ptsname(master_);
    }
  }
  ~BrokenLine() { HangUp(); }
  BrokenLine(const BrokenLine&) = delete;
  BrokenLine& operator=(const BrokenLine&) = delete;

  const std::string& Path() const { return path_; }
  // Waits until the program holds the terminal open, then hangs up.
  bool HangUpOnceOpened(std::chrono::milliseconds timeout) {
    const bool opened = WaitUntil([this] { return OpenedHere(); }, timeout);
    HangUp();
    return opened;
  }

 private:
  bool OpenedHere() const {
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
      if (fs::read_symlink(fd.path(), ec) == path_) {
        return true;
      }
    }
    return false;
  }
  void HangUp() {
    if (master_ >= 0) {
      close(master_);
      master_ = -1;
    }
  }

  int master_ = -1;
  std::string path_;
};

class FlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "veltr-app-flow-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    for (const char* sub : {"package", "device", "bin", "start"}) {
      fs::create_directories(folder_ / sub);
    }
    WritePackageFile("VeltrUpgrade.ini", std::string("[KL1A]\nVersion=211\n"));
    WritePackageFile("Build.txt", std::string("Build 13-12-10-A"));
  }
  void TearDown() override {
    app_.reset();
    if (ownLocks_) {
      unsetenv("VELTR_LOCK_DIR");
    }
    if (sim_ != nullptr) {
      sim_->Stop();
    }
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  std::string StartDevice(std::vector<std::string> args) {
    args.push_back("--state");
    args.push_back((folder_ / "device").string());
    sim_ = std::make_unique<veltr::e2e::SimulatorProcess>();
    EXPECT_TRUE(sim_->Start(kBin + "/veltr-devsim", args));
    return sim_->SlavePath();
  }
  devsim::DeviceState Device() {
    EXPECT_TRUE(sim_->Stop());
    sim_.reset();
    std::string error;
    auto state = devsim::LoadState((folder_ / "device").string(), &error);
    EXPECT_TRUE(state) << error;
    return state ? *state : devsim::DeviceState{};
  }
  void WritePackageFile(const std::string& name, const Bytes& bytes) const {
    std::ofstream out(folder_ / "package" / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  void WritePackageFile(const std::string& name, const std::string& text) const {
    WritePackageFile(name, Bytes(text.begin(), text.end()));
  }
  std::string Missing(const std::string& name) const { return (folder_ / name).string(); }
  // The device locks and window places of the programs of this test, in a folder of its own
  // until the test ends.
  std::string OwnLockFolder() {
    const std::string locks = (folder_ / "locks").string();
    fs::create_directories(locks);
    EXPECT_EQ(setenv("VELTR_LOCK_DIR", locks.c_str(), 1), 0);
    ownLocks_ = true;
    return locks;
  }
  // Of all the modal widgets the program showed, the one message box: no cold boot dialog.
  static const ModalAnswerer::SeenBox& OnlyBox(const ModalAnswerer& answers) {
    EXPECT_EQ(answers.Unexpected(), 0);
    EXPECT_EQ(answers.ModalClasses(), std::vector<std::string>{"QMessageBox"});
    static const ModalAnswerer::SeenBox none;
    return answers.Boxes().size() == 1 ? answers.Boxes()[0] : none;
  }

  // The store as a user left it: the device type, the port rule and COM1 to COM4 as given.
  void StoreSettings(const std::vector<std::string>& com, int32_t port, bool autoselect,
                     bool selectDialog = false) {
    veltr::CVeltrSettings store;
    veltr::AppSettings settings;
    settings.selectDialog = selectDialog ? 1 : 0;
    settings.port = port;
    settings.autoselect = autoselect ? 1 : 0;
    ASSERT_TRUE(store.SaveSettings(settings));
    veltr::CVeltrPortMap map;
    for (size_t i = 0; i < com.size(); ++i) {
      map.Set(static_cast<int>(i), com[i]);
    }
    ASSERT_TRUE(store.SavePortMap(map));
  }

  // The program as started from the desktop with --package.
  void StartApp() {
    veltr::AppCommandLine line;
    line.packageFolder = (folder_ / "package").string();
    app_ = std::make_unique<veltr::CVeltrApp>(
        line, veltr::CVeltrApp::Folders{QString::fromStdString((folder_ / "bin").string()),
                                        QString::fromStdString((folder_ / "start").string())});
    ASSERT_TRUE(app_->InitInstance());
  }
  bool WaitIdle(std::chrono::milliseconds timeout = 60s) {
    return WaitUntil([this] { return !app_->Engine().IsBusy(); }, timeout);
  }
  void ConnectAtStartUp() {
    ASSERT_TRUE(WaitIdle());
    ASSERT_TRUE(app_->Engine().IsConnected()) << app_->Doc().GetLine(0, 1);
  }
  QAction* Command(int id) const { return app_->Frame()->Action(id); }
  bool PageHas(uint32_t page, const std::string& line) const {
    for (const auto& text : app_->Doc().GetPage(page)) {
      if (text == line) {
        return true;
      }
    }
    return false;
  }
  std::string PageText(uint32_t page) const {
    std::string all;
    for (const auto& text : app_->Doc().GetPage(page)) {
      all += text + "\n";
    }
    return all;
  }

  fs::path folder_;
  std::unique_ptr<veltr::e2e::SimulatorProcess> sim_;
  std::unique_ptr<veltr::CVeltrApp> app_;
  bool ownLocks_ = false;
};

TEST_F(FlowTest, StartUpConnectsShowsTheDeviceAndEnablesItsCommands) {
  const std::string tty = StartDevice({"--type", "KL1A", "--hw", "101", "--uploader", "110",
                                       "--serial", "B-07-1234", "--text1", "Stage left"});
  StoreSettings({tty, Missing("tty2"), Missing("tty3"), Missing("tty4")}, veltr::kPortCom1, true);
  ModalAnswerer answers;
  StartApp();
  ConnectAtStartUp();
  EXPECT_EQ(answers.Unexpected(), 0);

  const auto& doc = app_->Doc();
  EXPECT_EQ(doc.GetLine(0, 0), "Establishing connection");
  EXPECT_EQ(doc.GetLine(0, 1), "   Searching COM1 ... Connection established");
  EXPECT_TRUE(PageHas(0, "You are connected to KL1A (Stage Box device)")) << PageText(0);
  EXPECT_TRUE(PageHas(0, "   Serial Number: B-07-1234")) << PageText(0);
  EXPECT_TRUE(app_->Frame()->windowTitle().startsWith(QStringLiteral("Veltrano Upgrade - ")))
      << app_->Frame()->windowTitle().toStdString();
  EXPECT_TRUE(Command(veltr::kCmdEnterUpgradeMode)->isChecked());
  EXPECT_TRUE(Command(veltr::kCmdUploadFirmware)->isEnabled());
  EXPECT_TRUE(app_->Frame()->PackageFolderText().contains(QStringLiteral("package")));
  EXPECT_EQ(app_->PackageIniPath().toStdString(),
            (folder_ / "package" / "VeltrUpgrade.ini").string())
      << "beside the program there is none, so the package folder's";

  // For the record: the window as a technician sees it once connected.
  QApplication::processEvents();
  const QString shot = QString::fromStdString(kOutput + "/veltrupgrade-connected.png");
  EXPECT_TRUE(app_->Frame()->grab().save(shot)) << shot.toStdString();
}

TEST_F(FlowTest, SelectDeviceComesBeforeTheFirstSearchAndItsCancelStillSearches) {
  StoreSettings({Missing("tty1"), Missing("tty2"), Missing("tty3"), Missing("tty4")},
                veltr::kPortCom1, true, true);
  ModalAnswerer answers;
  std::string firstLineWhileSelecting = "not asked";
  answers.Then([&](QWidget* widget) {
    auto* select = qobject_cast<QDialog*>(widget);
    ASSERT_NE(select, nullptr);
    EXPECT_STREQ(widget->metaObject()->className(), "veltr::CVeltrSelectDlg");
    firstLineWhileSelecting = app_ != nullptr ? app_->Doc().GetLine(0, 0) : "";
    select->reject();
  });
  answers.ThenBox(QMessageBox::Ok);  // no port would open
  StartApp();
  ASSERT_TRUE(WaitIdle());
  EXPECT_TRUE(answers.AllAnswered());
  EXPECT_EQ(firstLineWhileSelecting, "") << "no search while the dialog is open";
  EXPECT_EQ(app_->Doc().GetLine(0, 0), "Establishing connection");
  ASSERT_EQ(answers.Boxes().size(), 1u);
  EXPECT_EQ(answers.Boxes()[0].text, "Failed to open ports COM1 - COM4.");
}

// Not one port would open (the USB-serial adapter is unplugged): no device was asked, so no cold
// boot is offered. The box says which ports would not open, each port's reason beneath it, and
// what to check.
TEST_F(FlowTest, NoPortOpenedIsToldInsteadOfOfferingTheColdBoot) {
  struct Case {
    const char* name;
    bool autoselect;
    int32_t port;
    std::string message;
    std::vector<std::string> reasons;
  };
  const Case cases[] = {
      {"AllComPorts",
       true,
       veltr::kPortCom1,
       "Failed to open ports COM1 - COM4.",
       {"COM1: " + Missing("tty1") + " does not exist",
        "COM4: " + Missing("tty4") + " does not exist"}},
      {"TheChosenPort",
       false,
       veltr::kPortCom3,
       "Failed to open COM3 port.",
       {"COM3: " + Missing("tty3") + " does not exist"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreSettings({Missing("tty1"), Missing("tty2"), Missing("tty3"), Missing("tty4")}, c.port,
                  c.autoselect);
    ModalAnswerer answers;
    answers.ThenBox(QMessageBox::Ok);
    StartApp();
    ASSERT_TRUE(WaitUntil([&] { return answers.AllAnswered() && !app_->Engine().IsBusy(); }, 60s));
    const auto& box = OnlyBox(answers);
    EXPECT_EQ(box.text, c.message);
    EXPECT_EQ(box.icon, QMessageBox::Warning);
    for (const std::string& reason : c.reasons) {
      EXPECT_NE(box.informative.find(reason), std::string::npos) << box.informative;
    }
    EXPECT_NE(box.informative.find("no cold boot"), std::string::npos) << box.informative;
    EXPECT_FALSE(app_->Engine().IsConnected());
    app_.reset();
  }
}

TEST_F(FlowTest, FirmwareUpgradeEndsInTheSuccessDialogAndLeavesUpgradeMode) {
  const Bytes logic = ImageBytes(31146, 1);
  const Bytes processor = ImageBytes(10000, 2);
  WritePackageFile("pk1a1211.sop", logic);
  WritePackageFile("uk1a1211.bin", processor);
  const std::string tty = StartDevice({"--type", "KL1A", "--hw", "101", "--uploader", "110"});
  StoreSettings({tty, Missing("tty2"), Missing("tty3"), Missing("tty4")}, veltr::kPortCom1, true);
  ModalAnswerer answers;
  StartApp();
  ConnectAtStartUp();

  bool exitTicked = false;
  bool sawUploadPage = false;
  answers.ThenBox(QMessageBox::Yes);
  answers.Then([&](QWidget* widget) {
    auto* success = qobject_cast<veltr::CVeltrSuccessDlg*>(widget);
    ASSERT_NE(success, nullptr) << widget->metaObject()->className();
    exitTicked = success->ExitUpgradeModeBox()->isChecked();
    sawUploadPage = app_->Doc().GetShownPage() == 1;
    success->accept();
  });
  Command(veltr::kCmdUploadFirmware)->trigger();
  ASSERT_TRUE(WaitUntil([&] { return answers.AllAnswered() && !app_->Engine().IsBusy(); }, 120s));
  EXPECT_EQ(answers.Unexpected(), 0);

  ASSERT_GE(answers.Boxes().size(), 1u);
  const auto& question = answers.Boxes()[0];
  EXPECT_EQ(question.caption, "Upgrade");
  EXPECT_EQ(question.text,
            "Ok to update Firmware of your system?\n\n"
            "WARNING: You cannot cancel the upload procedure!");
  EXPECT_EQ(question.icon, QMessageBox::Question);
  EXPECT_EQ(question.buttons, QMessageBox::Yes | QMessageBox::No);
  EXPECT_TRUE(exitTicked) << "a firmware upgrade offers to leave upgrade mode";
  EXPECT_TRUE(sawUploadPage);

  // The ticked box started the DeviceBoot job: the device has left program mode.
  const veltr::JobOutcome* boot = app_->Jobs().OutcomeOf(veltr::DeviceBoot);
  ASSERT_NE(boot, nullptr);
  EXPECT_TRUE(boot->Succeeded());
  EXPECT_FALSE(app_->Engine().IsConnected());
  EXPECT_FALSE(Command(veltr::kCmdEnterUpgradeMode)->isChecked());
  EXPECT_EQ(app_->Doc().GetShownPage(), 0u);
  EXPECT_FALSE(app_->Frame()->Progress()->isVisible());

  const auto device = Device();
  EXPECT_EQ(device.LogicBytes(logic.size()), logic);
  EXPECT_EQ(device.ProcessorBytes(processor.size()), processor);
}

TEST_F(FlowTest, FailedSearchOffersTheColdBootAndTheRetryFindsTheDevice) {
  // The line on COM1, where the search looks, breaks; the device is on COM3, dead until it is
  // powered up while the cold boot waits for it.
  BrokenLine com1;
  StoreSettings({com1.Path(), Missing("tty2"), Missing("tty3"), Missing("tty4")}, veltr::kPortCom1,
                false);
  ModalAnswerer answers;
  QString coldBootMessage;
  QString preselected;
  answers.Then([&](QWidget* widget) {
    auto* coldBoot = qobject_cast<veltr::CVeltrColdBootDlg*>(widget);
    ASSERT_NE(coldBoot, nullptr) << widget->metaObject()->className();
    coldBootMessage = coldBoot->Message();
    preselected = coldBoot->PortBox()->currentText();
    StartDevice({"--type", "KL1A", "--hw", "101", "--start", "dead", "--power-up-after", "2000",
                 "--link", Missing("tty3")});
    ASSERT_TRUE(veltr::CVeltrComboSelector::SelectByData(coldBoot->PortBox(), veltr::kPortCom3));
    coldBoot->accept();
  });
  StartApp();
  ASSERT_TRUE(com1.HangUpOnceOpened(30s));
  ASSERT_TRUE(WaitIdle(120s));
  EXPECT_EQ(answers.Unexpected(), 0);
  EXPECT_EQ(coldBootMessage, QStringLiteral("Failed to find device at COM1 port."));
  EXPECT_EQ(preselected, QStringLiteral("COM1"));
  EXPECT_TRUE(app_->Engine().IsConnected()) << app_->Doc().GetLine(0, 3);
  EXPECT_EQ(app_->Settings().port, veltr::kPortCom3) << "the port picked is kept";
  EXPECT_TRUE(PageHas(0, "   Searching COM3 ... Connection established")) << PageText(0);
}

// A device another run of this suite works on (it holds the tty) is left alone: the search line
// says the port is not available, the status bar names the holder, the device hears nothing, and
// no cold boot is offered (powering the device down would cut the other upgrade short): a box
// says who holds the port instead.
TEST_F(FlowTest, ADeviceAnotherRunHoldsIsLeftAloneWithoutTheColdBoot) {
  const std::string tty = StartDevice({"--type", "KL1A", "--hw", "101"});
  StoreSettings({tty, Missing("tty2"), Missing("tty3"), Missing("tty4")}, veltr::kPortCom1, false);
  const std::string locks = OwnLockFolder();
  veltr::CVeltrDeviceLock other(locks);
  ASSERT_TRUE(other.TryLock(veltr::CVeltrDeviceLock::SerialKey(tty)));
  ModalAnswerer answers;
  answers.ThenBox(QMessageBox::Ok);
  StartApp();
  ASSERT_TRUE(WaitUntil([&] { return answers.AllAnswered() && !app_->Engine().IsBusy(); }, 60s));
  const auto& box = OnlyBox(answers);
  EXPECT_EQ(box.text, "COM1 is in use by another Veltrano upgrade (process " +
                          std::to_string(getpid()) + "). Wait until it has finished.");
  EXPECT_EQ(box.icon, QMessageBox::Warning);
  EXPECT_FALSE(app_->Engine().IsConnected());
  EXPECT_TRUE(PageHas(0, "   Searching COM1 ... Port not available or used by other program"))
      << PageText(0);
  EXPECT_TRUE(app_->Frame()->PortReason().contains(
      QString::fromStdString("is in use by process " + std::to_string(getpid()))))
      << app_->Frame()->PortReason().toStdString();

  // Once the other run has let go, the next search finds the device as usual.
  other.Unlock();
  Command(veltr::kCmdEnterUpgradeMode)->trigger();
  ASSERT_TRUE(WaitIdle());
  EXPECT_TRUE(app_->Engine().IsConnected()) << PageText(0);
  EXPECT_EQ(answers.Unexpected(), 0);
  Command(veltr::kCmdEnterUpgradeMode)->trigger();
  ASSERT_TRUE(WaitIdle());
}

// A second window of the program opens beside the first, never exactly on top of it.
TEST_F(FlowTest, ASecondWindowOpensOffsetFromTheFirst) {
  StoreSettings({Missing("tty1"), Missing("tty2"), Missing("tty3"), Missing("tty4")},
                veltr::kPortCom1, false);
  OwnLockFolder();
  ModalAnswerer answers;  // each start-up's box that no port would open is closed
  StartApp();
  ASSERT_TRUE(WaitIdle());
  auto first = std::move(app_);
  StartApp();
  ASSERT_TRUE(WaitIdle());
  QApplication::processEvents();
  EXPECT_EQ(first->WindowSlot(), 0);
  EXPECT_EQ(app_->WindowSlot(), 1);
  const QPoint a = first->Frame()->pos();
  const QPoint b = app_->Frame()->pos();
  EXPECT_GE(b.x() - a.x(), 16) << a.x() << " " << b.x();
  EXPECT_GE(b.y() - a.y(), 16) << a.y() << " " << b.y();

  // The first window gone, its place is free again for the next one.
  first.reset();
  app_.reset();
  StartApp();
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(app_->WindowSlot(), 0);
}

// The dialog says "Power the device within 10 sec.": the count-down counts seconds, so a cold
// boot pass that sees no power-up ends after about ten of them.
TEST_F(FlowTest, ColdBootCountDownCountsSecondsInTheWindow) {
  const std::string tty = StartDevice({"--type", "KL1A", "--hw", "101", "--start", "dead"});
  // The first search tries COM1 alone, where the line breaks; the cold boot pass waits on COM2,
  // where the device never powers up.
  BrokenLine com1;
  StoreSettings({com1.Path(), tty, Missing("tty3"), Missing("tty4")}, veltr::kPortCom1, false);
  ModalAnswerer answers;
  std::chrono::steady_clock::time_point accepted;
  std::chrono::steady_clock::time_point gaveUp;
  std::vector<std::string> countDown;
  answers.Then([&](QWidget* widget) {
    auto* coldBoot = qobject_cast<veltr::CVeltrColdBootDlg*>(widget);
    ASSERT_NE(coldBoot, nullptr) << widget->metaObject()->className();
    ASSERT_TRUE(veltr::CVeltrComboSelector::SelectByData(coldBoot->PortBox(), veltr::kPortCom2));
    accepted = std::chrono::steady_clock::now();
    coldBoot->accept();
  });
  answers.Then([&](QWidget* widget) {
    gaveUp = std::chrono::steady_clock::now();
    qobject_cast<QMessageBox*>(widget)->accept();
  });
  StartApp();
  QObject::connect(&app_->Doc(), &veltr::CVeltrDoc::DisplayUpdated, [&] {
    const std::string line = app_->Doc().GetLine(0, 2);
    if (line.find("Cold boot:") != std::string::npos &&
        (countDown.empty() || countDown.back() != line)) {
      countDown.push_back(line);
    }
  });
  ASSERT_TRUE(com1.HangUpOnceOpened(30s));
  ASSERT_TRUE(WaitUntil([&] { return answers.AllAnswered() && !app_->Engine().IsBusy(); }, 120s));
  EXPECT_EQ(answers.Unexpected(), 0);
  ASSERT_EQ(answers.Boxes().size(), 1u);
  EXPECT_EQ(answers.Boxes()[0].text, "Cannot establish connection!");
  const double seconds = std::chrono::duration<double>(gaveUp - accepted).count();
  // Generous bounds on a loaded machine; two seconds a try would take 20.
  EXPECT_GE(seconds, 8.0);
  EXPECT_LE(seconds, 14.0);
  ASSERT_FALSE(countDown.empty());
  EXPECT_EQ(countDown.front(), "   Searching COM2 ... Cold boot: 10");
  EXPECT_EQ(countDown.back(), "   Searching COM2 ... Cold boot: 1");
}

// A device that keeps silent: the status bar says what the program waits on, with a busy
// indicator, until the wait is over.
TEST_F(FlowTest, WaitingIndicatorAppearsDuringASilentSearch) {
  const std::string tty =
      StartDevice({"--type", "KL1A", "--hw", "101", "--start", "dead", "--power-up-after", "4000"});
  StoreSettings({tty, Missing("tty2"), Missing("tty3"), Missing("tty4")}, veltr::kPortCom1, false);
  ModalAnswerer answers;
  StartApp();
  bool seen = false;
  EXPECT_TRUE(WaitUntil(
      [&] {
        const veltr::CMainFrame* frame = app_->Frame();
        seen = seen || (frame->Message()->FullText().startsWith(
                            QStringLiteral("Waiting for an answer on COM1 (attempt ")) &&
                        frame->WaitingIndicator()->isVisible());
        return seen;
      },
      30s));
  ASSERT_TRUE(WaitUntil([&] { return !app_->Engine().IsBusy(); }, 120s));
  EXPECT_EQ(app_->Frame()->Message()->FullText(), QStringLiteral("Ready"));
  EXPECT_FALSE(app_->Frame()->WaitingIndicator()->isVisible());
}

TEST_F(FlowTest, StartUpProblemIsShownInABoxThenTheProgramStartsWithoutTheOption) {
  StoreSettings({Missing("tty1"), Missing("tty2"), Missing("tty3"), Missing("tty4")},
                veltr::kPortCom1, true);
  ModalAnswerer answers;
  bool windowShownFirst = false;
  answers.Then([&](QWidget* widget) {
    windowShownFirst = app_ != nullptr && app_->Frame()->isVisible();
    qobject_cast<QMessageBox*>(widget)->accept();
  });
  answers.ThenBox(QMessageBox::Ok);  // no port would open
  veltr::AppCommandLine line;
  line.packageFolder = Missing("no-such-package");
  const auto problems = veltr::TakeStartUpProblems(line);
  app_ = std::make_unique<veltr::CVeltrApp>(
      line, veltr::CVeltrApp::Folders{QString::fromStdString((folder_ / "bin").string()),
                                      QString::fromStdString((folder_ / "start").string())});
  app_->SetStartUpProblems(problems);
  ASSERT_TRUE(app_->InitInstance());
  ASSERT_TRUE(WaitIdle());
  EXPECT_TRUE(answers.AllAnswered());
  ASSERT_GE(answers.Boxes().size(), 1u);
  EXPECT_EQ(answers.Boxes()[0].caption, "Upgrade");
  EXPECT_EQ(answers.Boxes()[0].icon, QMessageBox::Warning);
  EXPECT_NE(answers.Boxes()[0].text.find(Missing("no-such-package")), std::string::npos)
      << answers.Boxes()[0].text;
  EXPECT_TRUE(windowShownFirst);
  EXPECT_EQ(app_->PackageFolder().toStdString(), (folder_ / "start").string())
      << "started as without --package";
}

TEST_F(FlowTest, LeavingUpgradeModeTakesTheDeviceOutOfTheCaption) {
  const std::string tty = StartDevice({"--type", "KL1A", "--hw", "101", "--uploader", "110"});
  StoreSettings({tty, Missing("tty2"), Missing("tty3"), Missing("tty4")}, veltr::kPortCom1, true);
  ModalAnswerer answers;
  StartApp();
  ConnectAtStartUp();
  ASSERT_EQ(app_->Frame()->windowTitle(),
            QStringLiteral("Veltrano Upgrade - KL1A (Stage Box device)"));
  Command(veltr::kCmdEnterUpgradeMode)->trigger();
  ASSERT_TRUE(WaitIdle());
  EXPECT_FALSE(app_->Engine().IsConnected());
  EXPECT_EQ(app_->Frame()->windowTitle(), QStringLiteral("Veltrano Upgrade"));
  EXPECT_EQ(answers.Unexpected(), 0);
  // The page says so too: the device is described as it was.
  EXPECT_EQ(app_->Doc().GetLine(0, 6), "You were connected to KL1A (Stage Box device)");
  EXPECT_FALSE(PageHas(0, "You are connected to KL1A (Stage Box device)")) << PageText(0);
  EXPECT_EQ(app_->Doc().GetShownPage(), 0u);
}

// The device goes away while it is taken out of upgrade mode after its upgrade: the failure says
// what to do, as the command line does, and the page shows the device as it was left, with the
// versions just written.
TEST_F(FlowTest, ADeviceGoneWhileLeavingUpgradeModeIsToldWhatToDo) {
  WritePackageFile("pk1a1211.sop", ImageBytes(31146, 1));
  WritePackageFile("uk1a1211.bin", ImageBytes(10000, 2));
  StartDevice({"--type", "KL1A", "--hw", "101", "--uploader", "110", "--logic-version", "209",
               "--processor-version", "209"});
  StoreSettings({sim_->SlavePath(), Missing("tty2"), Missing("tty3"), Missing("tty4")},
                veltr::kPortCom1, true);
  ModalAnswerer answers;
  StartApp();
  ConnectAtStartUp();
  ASSERT_TRUE(PageHas(0, "   Current Logic and DSP Firmware Version: V2.09")) << PageText(0);

  answers.ThenBox(QMessageBox::Yes);
  answers.Then([&](QWidget* widget) {
    auto* success = qobject_cast<veltr::CVeltrSuccessDlg*>(widget);
    ASSERT_NE(success, nullptr) << widget->metaObject()->className();
    // The device goes away before it can be told to leave upgrade mode.
    sim_->Kill();
    sim_.reset();
    success->accept();
  });
  answers.ThenBox(QMessageBox::Ok);
  Command(veltr::kCmdUploadFirmware)->trigger();
  ASSERT_TRUE(WaitUntil([&] { return answers.AllAnswered() && !app_->Engine().IsBusy(); }, 120s));
  QApplication::processEvents();
  EXPECT_EQ(answers.Unexpected(), 0);
  ASSERT_EQ(answers.Boxes().size(), 2u);
  const auto& failure = answers.Boxes()[1];
  EXPECT_EQ(failure.text.rfind("Device booting failed: ", 0), 0u) << failure.text;
  EXPECT_NE(failure.informative.find("The firmware is written, but the device did not leave "
                                     "upgrade mode"),
            std::string::npos)
      << failure.informative;
  EXPECT_NE(failure.informative.find("switch the device off and on"), std::string::npos)
      << failure.informative;
  EXPECT_FALSE(app_->Engine().IsConnected());
  EXPECT_EQ(app_->Doc().GetLine(0, 6), "You were connected to KL1A (Stage Box device)");
  EXPECT_TRUE(PageHas(0, "   Current Logic and DSP Firmware Version: V2.11")) << PageText(0);
  EXPECT_TRUE(PageHas(0, "   Current Processor and HI Firmware Version: V2.11")) << PageText(0);
  EXPECT_FALSE(Command(veltr::kCmdUploadFirmware)->isEnabled());
}

// A package folder that cannot serve the upgrade (an image one byte short, or none at all) is
// found before the question: the failure message the job would end with, the reason beneath it,
// and nothing sent to the device.
TEST_F(FlowTest, UnusableImagesAreRefusedBeforeTheQuestionWithTheReason) {
  struct Case {
    const char* name;
    bool logicPresent;
    std::string message;
    std::string reason;
  };
  const Case cases[] = {
      {"damaged", true, "Firmware upgrade failed: damaged file.", "pk1a1211.sop"},
      {"missing", false, "Firmware upgrade failed: failed load file.", "pk1a1211.sop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove(folder_ / "package" / "pk1a1211.sop", ignored);
    if (c.logicPresent) {
      WritePackageFile("pk1a1211.sop", ImageBytes(31145, 3));  // one byte short of a whole image
    }
    WritePackageFile("uk1a1211.bin", ImageBytes(1000, 4));
    const std::string tty = StartDevice({"--type", "KL1A", "--hw", "101", "--uploader", "110"});
    StoreSettings({tty, Missing("tty2"), Missing("tty3"), Missing("tty4")}, veltr::kPortCom1, true);
    ModalAnswerer answers;
    StartApp();
    ConnectAtStartUp();

    answers.ThenBox(QMessageBox::Ok);
    Command(veltr::kCmdUploadFirmware)->trigger();
    ASSERT_TRUE(WaitUntil([&] { return answers.AllAnswered() && !app_->Engine().IsBusy(); }, 60s));
    EXPECT_EQ(answers.Unexpected(), 0) << "no question after the refusal";
    ASSERT_EQ(answers.Boxes().size(), 1u);
    EXPECT_EQ(answers.Boxes()[0].text, c.message);
    EXPECT_NE(answers.Boxes()[0].informative.find(c.reason), std::string::npos)
        << answers.Boxes()[0].informative;
    EXPECT_EQ(answers.Boxes()[0].icon, QMessageBox::Critical);
    EXPECT_EQ(answers.Boxes()[0].caption, "Upgrade");
    EXPECT_FALSE(app_->Jobs().Started());
    EXPECT_TRUE(app_->Engine().IsConnected());
    EXPECT_EQ(app_->Doc().GetShownPage(), 0u);
    // The reason stays in the status bar until another folder is chosen.
    QStatusBar* bar = app_->Frame()->statusBar();
    EXPECT_NE(bar->currentMessage().toStdString().find(c.reason), std::string::npos);
    app_->UsePackageFolder(QString::fromStdString((folder_ / "start").string()));
    EXPECT_TRUE(bar->currentMessage().isEmpty()) << bar->currentMessage().toStdString();

    // Leaves upgrade mode, so the next case's device starts afresh.
    Command(veltr::kCmdEnterUpgradeMode)->trigger();
    ASSERT_TRUE(WaitIdle());
    app_.reset();
    const auto device = Device();
    for (const auto& entry : device.writeLog) {
      EXPECT_NE(entry.kind, devsim::WriteKind::kLogicPage);
      EXPECT_NE(entry.kind, devsim::WriteKind::kProcessorPage);
      EXPECT_NE(entry.kind, devsim::WriteKind::kEepromWrite);
    }
  }
}

// The device goes away in the middle of an upgrade (its line is cut): the failure message as
// ever, then the window no longer shows the device as connected. Its commands wait for a search,
// and the cold boot is offered for a device left unable to start.
TEST_F(FlowTest, ADeviceGoneDuringAnUpgradeIsShownDisconnected) {
  WritePackageFile("pk1a1211.sop", ImageBytes(31146, 1));
  WritePackageFile("uk1a1211.bin", ImageBytes(10000, 2));
  StartDevice({"--type", "KL1A", "--hw", "101", "--uploader", "110", "--page-time", "20"});
  StoreSettings({sim_->SlavePath(), Missing("tty2"), Missing("tty3"), Missing("tty4")},
                veltr::kPortCom1, true);
  ModalAnswerer answers;
  StartApp();
  ConnectAtStartUp();

  answers.ThenBox(QMessageBox::Yes);
  answers.ThenBox(QMessageBox::Ok);
  QString coldBootMessage;
  QString coldBootPort;
  std::string pageUnderTheOffer;
  answers.Then([&](QWidget* widget) {
    auto* coldBoot = qobject_cast<veltr::CVeltrColdBootDlg*>(widget);
    ASSERT_NE(coldBoot, nullptr) << widget->metaObject()->className();
    coldBootMessage = coldBoot->Message();
    coldBootPort = coldBoot->PortBox()->currentText();
    pageUnderTheOffer = PageText(0);
    coldBoot->reject();
  });
  Command(veltr::kCmdUploadFirmware)->trigger();
  const QProgressBar* progress = app_->Frame()->Progress();
  ASSERT_TRUE(WaitUntil([&] { return progress->isVisible() && progress->value() >= 5; }, 60s));
  sim_->Kill();
  sim_.reset();
  ASSERT_TRUE(WaitUntil([&] { return answers.AllAnswered() && !app_->Engine().IsBusy(); }, 120s));
  QApplication::processEvents();
  EXPECT_EQ(answers.Unexpected(), 0);
  ASSERT_EQ(answers.Boxes().size(), 2u);
  EXPECT_EQ(answers.Boxes()[1].text.rfind("Firmware upgrade failed: ", 0), 0u)
      << answers.Boxes()[1].text;

  EXPECT_FALSE(app_->Engine().IsConnected());
  EXPECT_TRUE(app_->Frame()->DeviceDisconnected());
  EXPECT_EQ(app_->Frame()->windowTitle(),
            QStringLiteral("Veltrano Upgrade - KL1A (Stage Box device) (disconnected)"));
  EXPECT_TRUE(PageHas(0, "You were connected to KL1A (Stage Box device) (disconnected)"))
      << PageText(0);
  EXPECT_FALSE(PageHas(0, "You are connected to KL1A (Stage Box device)")) << PageText(0);
  EXPECT_NE(pageUnderTheOffer.find("(disconnected)"), std::string::npos) << pageUnderTheOffer;
  EXPECT_EQ(app_->Frame()->Message()->FullText(),
            QStringLiteral("The device is no longer connected"));
  EXPECT_EQ(coldBootMessage, QStringLiteral("The device on COM1 is no longer connected."));
  EXPECT_EQ(coldBootPort, QStringLiteral("COM1"));
  // Where the upload stopped stays in sight; the logic the device holds now is half written, so
  // the version it had is not shown as its current one.
  EXPECT_EQ(app_->Doc().GetShownPage(), 1u);
  EXPECT_NE(PageText(1).find("Uploading "), std::string::npos) << PageText(1);
  EXPECT_NE(PageText(1).find(" Failed: "), std::string::npos) << PageText(1);
  EXPECT_EQ(PageText(0).find("Current Logic and DSP Firmware Version: V"), std::string::npos)
      << PageText(0);
  EXPECT_TRUE(PageHas(0,
                      "   Current Logic and DSP Firmware Version: unknown, an upgrade stopped "
                      "part way"))
      << PageText(0);
  for (const int command :
       {veltr::kCmdEraseSettings, veltr::kCmdUploadFirmware, veltr::kCmdUploadUserText}) {
    EXPECT_FALSE(Command(command)->isEnabled()) << command;
  }
  EXPECT_TRUE(Command(veltr::kCmdEnterUpgradeMode)->isEnabled());
  EXPECT_FALSE(Command(veltr::kCmdEnterUpgradeMode)->isChecked());

  // F2 searches again, as at start-up; with the device still away it fails and offers the
  // cold boot the usual way.
  answers.Then([](QWidget* widget) { qobject_cast<QDialog*>(widget)->reject(); });
  Command(veltr::kCmdEnterUpgradeMode)->trigger();
  ASSERT_TRUE(WaitUntil([&] { return answers.AllAnswered() && !app_->Engine().IsBusy(); }, 120s));
  EXPECT_FALSE(app_->Frame()->DeviceDisconnected());
  EXPECT_EQ(app_->Frame()->windowTitle(), QStringLiteral("Veltrano Upgrade"));
  EXPECT_EQ(app_->Doc().GetLine(0, 0), "Establishing connection");
}

// The program ended in the middle of an upgrade (it crashed, the PC lost power): at the next start
// the history's warning says what to do about the device, and while its firmware may be half
// written the page does not show the versions it had as its current ones.
TEST_F(FlowTest, AnUpgradeInterruptedByTheProgramsEndIsToldWithWhatToDo) {
  const std::string file = (folder_ / "history.sqlite3").string();
  {
    veltr::history::HistoryStore store;
    ASSERT_TRUE(store.Open(file));
    veltr::history::JobRecord job;
    job.kind = "upgrade";
    job.deviceType = "KL1A";
    job.serialNumber = "B-07-1237";
    job.startedAt = "2026-12-03 07:00:00";
    job.logicBefore = 209;
    job.processorBefore = 209;
    // Started by a program that is gone: the next program to open the history finds it so.
    ASSERT_TRUE(store.StartJob(job, "gone 1 1"));
  }
  const std::string tty =
      StartDevice({"--type", "KL1A", "--hw", "101", "--uploader", "110", "--serial", "B-07-1237",
                   "--logic-version", "209", "--processor-version", "209"});
  StoreSettings({tty, Missing("tty2"), Missing("tty3"), Missing("tty4")}, veltr::kPortCom1, true);
  ModalAnswerer answers;
  answers.ThenBox(QMessageBox::Ok);
  veltr::AppCommandLine line;
  line.packageFolder = (folder_ / "package").string();
  line.historyFile = file;
  app_ = std::make_unique<veltr::CVeltrApp>(
      line, veltr::CVeltrApp::Folders{QString::fromStdString((folder_ / "bin").string()),
                                      QString::fromStdString((folder_ / "start").string())});
  ASSERT_TRUE(app_->InitInstance());
  ASSERT_TRUE(WaitUntil([&] { return answers.AllAnswered() && !app_->Engine().IsBusy(); }, 60s));
  QApplication::processEvents();
  ASSERT_TRUE(app_->Engine().IsConnected()) << PageText(0);
  EXPECT_EQ(answers.Unexpected(), 0);
  ASSERT_EQ(answers.Boxes().size(), 1u);
  const std::string& told = answers.Boxes()[0].text;
  EXPECT_NE(told.find("the upgrade job on KL1A B-07-1237 started 2026-12-03 07:00:00 UTC was "
                      "interrupted: its program ended before the job did."),
            std::string::npos)
      << told;
  EXPECT_NE(told.find("upgrade the device again"), std::string::npos) << told;
  EXPECT_NE(told.find("cold boot"), std::string::npos) << told;
  EXPECT_TRUE(PageHas(0, "   Serial Number: B-07-1237")) << PageText(0);
  EXPECT_EQ(PageText(0).find("Firmware Version: V2.09"), std::string::npos) << PageText(0);
  EXPECT_TRUE(PageHas(0,
                      "   Current Logic and DSP Firmware Version: unknown, an upgrade stopped "
                      "part way"))
      << PageText(0);
}

// SIGTERM while the start-up's "Select device" box waits for an answer: the program ends there,
// without searching first (a search would offer the cold boot and wait for another signal).
TEST_F(FlowTest, ASignalWhileSelectDeviceIsOpenEndsTheProgram) {
  StoreSettings({Missing("tty1"), Missing("tty2"), Missing("tty3"), Missing("tty4")},
                veltr::kPortCom1, true, /*selectDialog=*/true);
  const std::string locks = OwnLockFolder();
  const std::string history = (folder_ / "history.sqlite3").string();
  veltr::e2e::BackgroundProgram program;
  ASSERT_TRUE(program.Start(kBin + "/VeltrUpgrade",
                            {"--package", (folder_ / "package").string(), "--history", history},
                            (folder_ / "program.out").string()));
  // The window takes its place (a lock of its own) right before the box opens.
  const fs::path place = fs::path(locks) / ("veltr-window-" + std::to_string(getuid()) + "-0.lock");
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(place); }, 30s)) << program.Output();
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(kill(program.Pid(), SIGTERM), 0);
  auto ended = std::async(std::launch::async, [&program] { return program.Wait(); });
  const bool inTime = ended.wait_for(20s) == std::future_status::ready;
  if (!inTime) {
    kill(program.Pid(), SIGKILL);
  }
  const int status = ended.get();
  EXPECT_TRUE(inTime) << "still running after SIGTERM: " << program.Output();
  EXPECT_EQ(status, 0) << program.Output();
  // No search ran: the history holds no job.
  veltr::history::HistoryStore store;
  veltr::history::HistoryOpenOptions options;
  options.create = false;
  options.readOnly = true;
  if (store.Open(history, options)) {
    EXPECT_TRUE(store.Jobs().empty());
  }
}

// A mistyped option is told on stderr, with the usage, and in a box (which the signal here
// closes); the toolkit's own options are not the program's to tell.
TEST_F(FlowTest, AnUnknownOptionIsToldOnStderr) {
  StoreSettings({Missing("tty1"), Missing("tty2"), Missing("tty3"), Missing("tty4")},
                veltr::kPortCom1, true);
  OwnLockFolder();
  veltr::e2e::SignalPlan plan;
  plan.signal = SIGTERM;
  plan.afterSeconds = 4;
  const auto r = veltr::e2e::RunProgram(
      kBin + "/VeltrUpgrade", {"--pakage", (folder_ / "package").string(), "-style", "fusion"}, 60,
      &plan);
  EXPECT_NE(r.err.find("VeltrUpgrade: unknown option \"--pakage\""), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Usage: VeltrUpgrade"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("-style"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("fusion"), std::string::npos) << r.err;
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

// File > Open package folder shows the files in the folders, so that the technician sees the
// images and VeltrUpgrade.ini before choosing one.
TEST_F(FlowTest, ThePackageFolderChooserShowsTheFilesInTheFolders) {
  WritePackageFile("pk1a1211.sop", ImageBytes(100, 1));
  StoreSettings({Missing("tty1"), Missing("tty2"), Missing("tty3"), Missing("tty4")},
                veltr::kPortCom1, true);
  ModalAnswerer answers;
  answers.ThenBox(QMessageBox::Ok);  // no port would open
  StartApp();
  ASSERT_TRUE(WaitUntil([&] { return answers.AllAnswered() && !app_->Engine().IsBusy(); }, 60s));
  QStringList shown;
  answers.Then([&](QWidget* widget) {
    auto* dialog = qobject_cast<QFileDialog*>(widget);
    ASSERT_NE(dialog, nullptr) << widget->metaObject()->className();
    auto* list = dialog->findChild<QListView*>(QStringLiteral("listView"));
    ASSERT_NE(list, nullptr);
    WaitUntil(
        [&] {
          shown.clear();
          const QAbstractItemModel* model = list->model();
          for (int row = 0; row < model->rowCount(list->rootIndex()); ++row) {
            shown << model->index(row, 0, list->rootIndex()).data().toString();
          }
          return shown.contains(QStringLiteral("VeltrUpgrade.ini"));
        },
        10s);
    dialog->reject();
  });
  app_->Frame()->Action(veltr::kCmdOpenPackageFolder)->trigger();
  ASSERT_TRUE(WaitUntil([&] { return answers.AllAnswered(); }, 20s));
  for (const char* file : {"VeltrUpgrade.ini", "pk1a1211.sop", "Build.txt"}) {
    EXPECT_TRUE(shown.contains(QLatin1String(file)))
        << file << ": " << shown.join(QLatin1Char(' ')).toStdString();
  }
  EXPECT_EQ(app_->PackageFolder().toStdString(), (folder_ / "package").string()) << "cancelled";
}

// A saved setting the program cannot use is told once, in the window, with what is used instead;
// the program then saves what it used, so the next start says nothing.
TEST_F(FlowTest, UnusableSavedSettingsAreToldOnceWithWhatIsUsedInstead) {
  struct Case {
    const char* name;
    QVariant value;
    std::string told;
  };
  const std::string gone = Missing("package-that-was");
  const std::string start = (folder_ / "start").string();
  const Case cases[] = {
      {"Port", QStringLiteral("banana"), "Port=banana names no port: COM1 is used instead."},
      {"Port", 5, "Port=5 names no port: COM1 is used instead."},
      {"DeviceType", 999, "DeviceType=999 names no device type: KL1A is used instead."},
      {"Autoselect", QStringLiteral("yes"), "Autoselect=yes is not a number: on is used instead."},
      {"PackageFolder", QString::fromStdString(gone),
       "PackageFolder=" + gone + " no longer exists: " + start + " is used instead."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreSettings({Missing("tty1"), Missing("tty2"), Missing("tty3"), Missing("tty4")},
                  veltr::kPortCom1, false);
    {
      QSettings store(QStringLiteral("VELTRANO"), QStringLiteral("Upgrade"));
      store.remove(QStringLiteral("PackageFolder"));
      store.setValue(QString::fromLatin1(c.name), c.value);
    }
    for (const bool first : {true, false}) {
      ModalAnswerer answers;
      // First start: the settings box; then the search's box, that no port would open.
      answers.ThenBox(QMessageBox::Ok);
      answers.ThenBox(QMessageBox::Ok);
      // Started from the desktop, without --package, so that the remembered folder counts.
      app_ = std::make_unique<veltr::CVeltrApp>(
          veltr::AppCommandLine{},
          veltr::CVeltrApp::Folders{QString::fromStdString((folder_ / "bin").string()),
                                    QString::fromStdString(start)});
      ASSERT_TRUE(app_->InitInstance());
      ASSERT_TRUE(WaitIdle());
      if (first) {
        EXPECT_TRUE(answers.AllAnswered());
        ASSERT_GE(answers.Boxes().size(), 1u);
        EXPECT_EQ(answers.Boxes()[0].icon, QMessageBox::Warning);
        EXPECT_EQ(answers.Boxes()[0].caption, "Upgrade");
        EXPECT_NE(answers.Boxes()[0].text.find(c.told), std::string::npos)
            << answers.Boxes()[0].text;
        EXPECT_EQ(app_->Settings().port, veltr::kPortCom1);
        EXPECT_EQ(app_->PackageFolder().toStdString(), start);
      } else {
        // Only what the search came to: no port would open.
        ASSERT_EQ(answers.Boxes().size(), 1u);
        EXPECT_EQ(answers.Boxes()[0].text.rfind("Failed to open ", 0), 0u)
            << answers.Boxes()[0].text;
      }
      app_.reset();  // saves the settings in use
    }
  }
}

// The window records its jobs in the device history it names, and View > Device History shows
// them while the program runs.
TEST_F(FlowTest, TheConnectionIsRecordedAndTheHistoryWindowShowsIt) {
  const std::string tty = StartDevice({"--type", "KL1A", "--hw", "101", "--uploader", "110",
                                       "--serial", "B-07-1234", "--text1", "Stage left"});
  StoreSettings({tty, Missing("tty2"), Missing("tty3"), Missing("tty4")}, veltr::kPortCom1, true);
  ModalAnswerer answers;
  veltr::AppCommandLine line;
  line.packageFolder = (folder_ / "package").string();
  const std::string file = (folder_ / "history.sqlite3").string();
  line.historyFile = file;
  app_ = std::make_unique<veltr::CVeltrApp>(
      line, veltr::CVeltrApp::Folders{QString::fromStdString((folder_ / "bin").string()),
                                      QString::fromStdString((folder_ / "start").string())});
  ASSERT_TRUE(app_->InitInstance());
  ConnectAtStartUp();
  ASSERT_NE(app_->History(), nullptr);
  app_->History()->Flush();

  Command(veltr::kCmdDeviceHistory)->trigger();
  veltr::CHistoryWindow* window = app_->HistoryWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->Path().toStdString(), file);
  ASSERT_TRUE(WaitUntil([&] { return !window->Loading(); }, 10s));
  QApplication::processEvents();
  QAbstractItemModel* devices = window->Devices()->model();
  ASSERT_EQ(devices->rowCount(), 1) << window->StateText().toStdString();
  EXPECT_EQ(devices->index(0, 1).data().toString(), QStringLiteral("B-07-1234"));
  window->Devices()->selectRow(0);
  QAbstractItemModel* jobs = window->Jobs()->model();
  ASSERT_EQ(jobs->rowCount(), 1);
  EXPECT_EQ(jobs->index(0, 1).data().toString(), QStringLiteral("connect"));
  EXPECT_EQ(jobs->index(0, 2).data().toString(), QStringLiteral("ok"));
  EXPECT_EQ(answers.Unexpected(), 0) << "a history warning box";
}

// Another program holds the lock of the history's journal (anyone who may open the file can):
// the window starts at once all the same, and tells that the journal waits for a later run.
TEST_F(FlowTest, ALockedJournalDoesNotHoldUpTheStartUp) {
  StoreSettings({Missing("tty1"), Missing("tty2"), Missing("tty3"), Missing("tty4")},
                veltr::kPortCom1, false);
  const std::string file = (folder_ / "history.sqlite3").string();
  {
    veltr::history::HistoryStore store;
    ASSERT_TRUE(store.Open(file)) << store.Reason();
  }
  std::ofstream(file + ".pending") << "\n";
  veltr::test::FileLockHolder holder(file + ".pending");
  ASSERT_TRUE(holder.Locked());
  ModalAnswerer answers;  // the history's box and the cold boot offer, each closed
  veltr::AppCommandLine line;
  line.packageFolder = (folder_ / "package").string();
  line.historyFile = file;
  const auto start = std::chrono::steady_clock::now();
  app_ = std::make_unique<veltr::CVeltrApp>(
      line, veltr::CVeltrApp::Folders{QString::fromStdString((folder_ / "bin").string()),
                                      QString::fromStdString((folder_ / "start").string())});
  ASSERT_TRUE(app_->InitInstance());
  const auto took = std::chrono::steady_clock::now() - start;
  const bool told = WaitUntil(
      [&] {
        for (const auto& box : answers.Boxes()) {
          if (box.text.find(".pending is locked by another program; it is left for a later run") !=
              std::string::npos) {
            return true;
          }
        }
        return false;
      },
      20s);
  EXPECT_LT(took, 15s) << "the start-up waited for the journal";
  EXPECT_TRUE(told) << (answers.Boxes().empty() ? "no box" : answers.Boxes()[0].text);
  EXPECT_TRUE(WaitIdle());
}

}  // namespace
}  // namespace veltr_app_test
