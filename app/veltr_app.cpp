#include "app/veltr_app.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QScreen>
#include <QSessionManager>
#include <QSettings>
#include <QStyle>
#include <QTimer>

#include <unistd.h>

#include <algorithm>
#include <string>

#include "app/history_window.h"
#include "app/main_frame.h"
#include "app/message_box.h"
#include "app/settings.h"
#include "app/toolbar_images.h"
#include "history/history_export.h"
#include "history/history_path.h"

namespace veltr {
namespace {

constexpr const char* kOrganisation = "VELTRANO";
constexpr const char* kApplication = "Upgrade";
// Windows beyond this many all take the last place.
constexpr int kWindowSlots = 16;

bool HoldsPackage(const QString& folder) {
  const QDir dir(folder);
  if (dir.exists(QLatin1String(kPackageIniName)) || dir.exists(QLatin1String(kBuildTextName))) {
    return true;
  }
  return !dir.entryList({QStringLiteral("*.sop"), QStringLiteral("*.bin")}, QDir::Files).isEmpty();
}

}  // namespace

CVeltrApp::CVeltrApp(AppCommandLine commandLine, Folders folders)
    : commandLine_(std::move(commandLine)), folders_(std::move(folders)), run_(RunSetup()) {
  ui_.SetEngine(run_.Engine());
}

DeviceRunSetup CVeltrApp::RunSetup() {
  DeviceRunSetup setup(MakeLockingPorts(portMap_, refusal_));
  setup.ui = &ui_;
  setup.display = &doc_;
  setup.settings = &settings_;
  setup.package = &package_;
  // The window refuses an upgrade the package cannot serve before it asks for one.
  setup.refuseMissingImages = true;
  return setup;
}

CVeltrApp::~CVeltrApp() {
  ExitInstance();
  // The window goes before the document it shows; the run (before the document, its display)
  // takes a device still in program mode out of it.
  frame_.reset();
  doc_.Detach();
}

QString CVeltrApp::ChoosePackageFolder(const QString& given, const QString& start,
                                       const QString& remembered) {
  if (!given.isEmpty()) {
    return QFileInfo(given).absoluteFilePath();
  }
  if (HoldsPackage(start) || remembered.isEmpty() || !QFileInfo(remembered).isDir()) {
    return start;
  }
  return remembered;
}

QString CVeltrApp::ChooseHistoryFile(const std::optional<std::string>& given,
                                     const QString& remembered, const QString& defaultPath) {
  if (given) {
    return given->empty() ? defaultPath
                          : QFileInfo(QString::fromStdString(*given)).absoluteFilePath();
  }
  return remembered.isEmpty() ? defaultPath : remembered;
}

void CVeltrApp::StartHistory() {
  if (!RecordsHistory()) {
    return;
  }
  // A history or journal another user could have written is left alone: the records of the run
  // go into the user's own history instead.
  history_ = std::make_unique<history::HistoryWriter>(
      historyPath_.toStdString(), history::HistoryOpenOptions{}, history::DefaultHistoryPath());
  record_ = std::make_unique<CVeltrJobHistory>(history_.get(), &portMap_);
  run_.Jobs().SetRecorder(record_.get());
  // After the start-up, whose order stays as it was; and after each job, for a write that failed.
  QTimer::singleShot(0, this, &CVeltrApp::ShowHistoryWarnings);
  connect(&doc_, &CVeltrDoc::JobFinished, this, &CVeltrApp::ShowHistoryWarnings);
}

void CVeltrApp::ShowHistoryWarnings() {
  if (history_ == nullptr) {
    return;
  }
  QStringList warnings;
  const std::vector<history::JobRecord> interrupted = history_->TakeInterrupted();
  // Many stale jobs are told in one line with their count, never a line each.
  for (const auto& text : history::InterruptedJobsTexts(interrupted)) {
    warnings << QString::fromStdString(text) + QLatin1Char('.');
  }
  bool upgradeCutShort = false;
  for (const history::JobRecord& job : interrupted) {
    if (job.kind == "upgrade" && frame_ != nullptr) {
      // Where the program ended is not known: neither image can be believed.
      frame_->NoteCutShort(job.deviceType, job.serialNumber, true, true);
      upgradeCutShort = true;
    }
  }
  if (upgradeCutShort) {
    warnings << QString()
             << tr("An upgrade cut short may leave the firmware half written: upgrade the "
                   "device again (F4). If it no longer starts, use the cold boot, which a "
                   "search (F2) that finds no device offers.");
  }
  if (const std::string warning = history_->TakeWarning(); !warning.empty()) {
    warnings << QString::fromStdString(warning);
  }
  if (!warnings.isEmpty() && frame_ != nullptr) {
    ShowMessageBox(frame_.get(), tr("Device history: %1").arg(warnings.join(QStringLiteral("\n"))),
                   QMessageBox::Warning);
  }
}

void CVeltrApp::OnDeviceHistory() {
  if (historyWindow_ == nullptr) {
    historyWindow_ = new CHistoryWindow(historyPath_, frame_.get());
  } else {
    historyWindow_->Refresh();
  }
  historyWindow_->show();
  historyWindow_->raise();
  historyWindow_->activateWindow();
}

void CVeltrApp::OnUpgradeAll() {
  if (fleetWindow_ != nullptr && fleetWindow_->Working()) {
    fleetWindow_->show();
    fleetWindow_->raise();
    fleetWindow_->activateWindow();
    return;
  }
  // Each opening lists afresh, with the port and package the preferences have now.
  delete fleetWindow_.data();
  FleetRequest request;
  request.job = FirmwareUpgrade;
  request.settings = settings_;
  request.portMap = portMap_;
  request.package = &package_;
  request.packageDir = packageFolder_.toStdString();
  request.history = history_.get();
  FleetCalls calls;
  calls.blocked = [this] {
    return run_.Engine().IsBusy() ? tr("Please, wait for upload completion.") : QString();
  };
  // The versions the history last saw, shown until the run's search reads them.
  calls.recorded = [path = historyPath_.toStdString()](const std::vector<FleetTarget>& targets) {
    return RecordedOf(targets, ReadHistorySnapshot(path).devices);
  };
  fleetWindow_ = new FleetWindow(std::move(request), std::move(calls), frame_.get());
  connect(fleetWindow_, &FleetWindow::RunStarted, frame_.get(), &CMainFrame::UpdateCommands);
  connect(fleetWindow_, &FleetWindow::RunFinished, frame_.get(), &CMainFrame::OtherWorkEnded);
  fleetWindow_->show();
  frame_->UpdateCommands();
}

void CVeltrApp::RequestQuit(int signal) {
  quitRequested_ = true;
  if (fleetWindow_ != nullptr) {
    fleetWindow_->Stop(signal);
  }
  if (frame_ != nullptr) {
    frame_->RequestQuit();
  }
}

bool CVeltrApp::InitInstance() {
  // Settings live under VELTRANO/Upgrade; "Upgrade" is every message box's caption.
  QCoreApplication::setOrganizationName(QLatin1String(kOrganisation));
  QCoreApplication::setApplicationName(QLatin1String(kApplication));

  // Every window of the program carries its icon, the about box shows it.
  QApplication::setWindowIcon(MakeAppIcon());
  frame_ = std::make_unique<CMainFrame>(run_.Engine(), run_.Jobs(), doc_);
  frame_->SetSettings(&settings_);
  frame_->SetOtherWork([this] { return fleetWindow_ != nullptr && fleetWindow_->Working(); });
  ui_.SetParent(frame_.get());
  ui_.SetRefusal(&refusal_);
  // A refusal belongs to the job that met it: once the job (and its follow-ups) ended, the next
  // search starts without it.
  connect(&doc_, &CVeltrDoc::JobFinished, this, [this] {
    if (!run_.Engine().IsBusy()) {
      refusal_ = {};
    }
  });
  ApplyUploadFlags(commandLine_, settings_);
  connect(frame_.get(), &CMainFrame::PreferencesRequested, this, &CVeltrApp::OnPreferences);
  connect(frame_.get(), &CMainFrame::AboutRequested, this, &CVeltrApp::OnAbout);
  connect(frame_.get(), &CMainFrame::PackageFolderRequested, this, &CVeltrApp::OnOpenPackageFolder);
  connect(frame_.get(), &CMainFrame::HistoryRequested, this, &CVeltrApp::OnDeviceHistory);
  connect(frame_.get(), &CMainFrame::UpgradeAllRequested, this, &CVeltrApp::OnUpgradeAll);
  if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    connect(gui, &QGuiApplication::commitDataRequest, this, [this](QSessionManager& manager) {
      if (frame_ != nullptr && !frame_->AllowSessionEnd()) {
        manager.cancel();
      }
    });
  }

  LoadPreferences();
  LoadPackage();
  historyPath_ = ChooseHistoryFile(commandLine_.historyFile, rememberedHistoryFile_,
                                   QString::fromStdString(history::DefaultHistoryPath()));
  StartHistory();
  PlaceWindow(frame_->RestoreBarState());
  frame_->SetPackageFolder(packageFolder_);
  frame_->show();
  frame_->repaint();
  ShowStartUpProblems();
  if (!quitRequested_) {
    ShowSettingsProblems();
  }

  doc_.Attach(run_.Engine());
  run_.SetPackageFolder(packageFolder_.toStdString());

  if (settings_.selectDialog != 0 && !quitRequested_) {
    ShowSelectDialog();
  }
  frame_->UpdateCommands();
  if (quitRequested_) {
    // A signal came during the start-up: the program ends without a search, once its loop runs.
    QTimer::singleShot(0, frame_.get(), &CMainFrame::RequestQuit);
    return true;
  }
  frame_->Action(kCmdEnterUpgradeMode)->trigger();
  return true;
}

void CVeltrApp::PlaceWindow(bool restored) {
  // A slot is a lock in the device lock folder: it ends with the program, however it ends.
  windowLock_ = std::make_unique<CVeltrDeviceLock>();
  const std::string user = std::to_string(getuid());
  windowSlot_ = 0;
  while (!windowLock_->TryLock("window-" + user + "-" + std::to_string(windowSlot_))) {
    // Without a lock folder to use, the window is the first as far as anyone can tell.
    if (!windowLock_->HeldElsewhere() || windowSlot_ == kWindowSlots - 1) {
      break;
    }
    ++windowSlot_;
  }
  const QScreen* screen = frame_->screen();
  QPoint base = frame_->pos();
  if (!restored && screen != nullptr) {
    const QRect room = screen->availableGeometry();
    base = room.topLeft() + QPoint(std::max(0, (room.width() - frame_->width()) / 2),
                                   std::max(0, (room.height() - frame_->height()) / 2));
  } else if (windowSlot_ == 0) {
    return;
  }
  // Down and right by a caption's height per window before it, so the caption and the upload
  // of each window below stay in sight; wrapped round on a small screen.
  const int step = frame_->style()->pixelMetric(QStyle::PM_TitleBarHeight) + 8;
  QPoint place = base + QPoint(step, step) * windowSlot_;
  if (screen != nullptr) {
    const QRect room = screen->availableGeometry();
    if (place.x() + frame_->width() / 2 > room.right() ||
        place.y() + frame_->height() / 2 > room.bottom()) {
      place = room.topLeft() + QPoint(step, step) * (windowSlot_ % 4 + 1);
    }
  }
  frame_->move(place);
}

void CVeltrApp::ShowStartUpProblems() {
  if (problems_.empty()) {
    return;
  }
  QStringList lines;
  for (const std::string& problem : problems_) {
    lines << QString::fromStdString(problem);
  }
  ShowMessageBox(frame_.get(),
                 tr("VeltrUpgrade could not use its command line:\n%1\n\nIt starts as without "
                    "that option.")
                     .arg(lines.join(QLatin1Char('\n'))),
                 QMessageBox::Warning);
}

void CVeltrApp::ShowSettingsProblems() {
  if (settingsProblems_.isEmpty()) {
    return;
  }
  // Said once: the settings in use are saved at the end, so the next start finds them usable.
  ShowMessageBox(frame_.get(),
                 tr("VeltrUpgrade could not use some of its saved settings:\n%1")
                     .arg(settingsProblems_.join(QLatin1Char('\n'))),
                 QMessageBox::Warning);
}

void CVeltrApp::LoadPackage() {
  packageFolder_ = ChoosePackageFolder(QString::fromStdString(commandLine_.packageFolder),
                                       folders_.start, rememberedPackageFolder_);
  if (commandLine_.packageFolder.empty() && !rememberedPackageFolder_.isEmpty() &&
      !QFileInfo(rememberedPackageFolder_).isDir()) {
    settingsProblems_ << tr("PackageFolder=%1 no longer exists: %2 is used instead.")
                             .arg(QDir::toNativeSeparators(rememberedPackageFolder_),
                                  QDir::toNativeSeparators(packageFolder_));
  }
  ReadPackageDescription();
}

void CVeltrApp::ReadPackageDescription() {
  package_ = PackageVersionTable{};
  packageIni_.clear();
  // Beside the program first, as the package was always installed; then in the package folder.
  for (const QString& folder : {folders_.program, packageFolder_}) {
    const QString path = QDir(folder).filePath(QLatin1String(kPackageIniName));
    if (!folder.isEmpty() && QFileInfo(path).isFile()) {
      LoadPackageDescription(path.toStdString(), package_);
      packageIni_ = path;
      return;
    }
  }
}

void CVeltrApp::OnOpenPackageFolder() {
  // The folders with the files in them, so that the images and VeltrUpgrade.ini are seen before
  // a folder is chosen; the toolkit's own dialog, as a desktop's may show folders only.
  QFileDialog dialog(frame_.get(), tr("Open package folder"), packageFolder_);
  dialog.setObjectName(QStringLiteral("PackageFolderDialog"));
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOptions(QFileDialog::DontUseNativeDialog);
  dialog.setNameFilter(tr("Package files (*.sop *.bin *.ini Build.txt);;All files (*)"));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
    return;
  }
  UsePackageFolder(dialog.selectedFiles().first());
}

void CVeltrApp::UsePackageFolder(const QString& folder) {
  if (run_.Engine().IsBusy()) {
    return;
  }
  packageFolder_ = QFileInfo(folder).absoluteFilePath();
  rememberedPackageFolder_ = packageFolder_;
  ReadPackageDescription();
  run_.SetPackageFolder(packageFolder_.toStdString());
  if (frame_ != nullptr) {
    frame_->SetPackageFolder(packageFolder_);
  }
  CVeltrSettings().SavePackageFolder(packageFolder_);
}

void CVeltrApp::ExitInstance() {
  if (exited_ || frame_ == nullptr) {
    return;
  }
  exited_ = true;
  SavePreferences();
}

}  // namespace veltr
