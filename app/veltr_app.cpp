#include "app/veltr_app.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QSessionManager>
#include <QSettings>
#include <QTimer>

#include "app/history_window.h"
#include "app/main_frame.h"
#include "app/message_box.h"
#include "app/toolbar_images.h"
#include "history/history_export.h"
#include "history/history_path.h"

namespace veltr {
namespace {

constexpr const char* kOrganisation = "VELTRANO";
constexpr const char* kApplication = "Upgrade";

bool HoldsPackage(const QString& folder) {
  const QDir dir(folder);
  if (dir.exists(QLatin1String(kPackageIniName)) || dir.exists(QLatin1String(kBuildTextName))) {
    return true;
  }
  return !dir.entryList({QStringLiteral("*.sop"), QStringLiteral("*.bin")}, QDir::Files).isEmpty();
}

}  // namespace

CVeltrApp::CVeltrApp(AppCommandLine commandLine, Folders folders)
    : commandLine_(std::move(commandLine)),
      folders_(std::move(folders)),
      engine_(MakeLockingPorts(portMap_, refusal_)),
      ui_(engine_),
      jobs_(engine_, ui_) {}

CVeltrApp::~CVeltrApp() {
  ExitInstance();
  // The window goes before the document it shows; the engine (last) takes a device still in
  // program mode out of it.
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
  history_ = std::make_unique<history::HistoryWriter>(historyPath_.toStdString());
  record_ = std::make_unique<CVeltrJobHistory>(history_.get(), &portMap_);
  jobs_.SetRecorder(record_.get());
  // After the start-up, whose order stays as it was; and after each job, for a write that failed.
  QTimer::singleShot(0, this, &CVeltrApp::ShowHistoryWarnings);
  connect(&doc_, &CVeltrDoc::JobFinished, this, &CVeltrApp::ShowHistoryWarnings);
}

void CVeltrApp::ShowHistoryWarnings() {
  if (history_ == nullptr) {
    return;
  }
  QStringList warnings;
  for (const auto& job : history_->TakeInterrupted()) {
    warnings << QString::fromStdString(history::InterruptedJobText(job));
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
    return engine_.IsBusy() ? tr("Please, wait for upload completion.") : QString();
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

void CVeltrApp::StopFleet(int signal) {
  if (fleetWindow_ != nullptr) {
    fleetWindow_->Stop(signal);
  }
}

bool CVeltrApp::InitInstance() {
  // Settings live under VELTRANO/Upgrade; "Upgrade" is every message box's caption.
  QCoreApplication::setOrganizationName(QLatin1String(kOrganisation));
  QCoreApplication::setApplicationName(QLatin1String(kApplication));

  // Every window of the program carries its icon, the about box shows it.
  QApplication::setWindowIcon(MakeAppIcon());
  frame_ = std::make_unique<CMainFrame>(engine_, jobs_, doc_);
  frame_->SetSettings(&settings_);
  frame_->SetOtherWork([this] { return fleetWindow_ != nullptr && fleetWindow_->Working(); });
  ui_.SetParent(frame_.get());
  ApplyUploadFlags(commandLine_, settings_);
  connect(frame_.get(), &CMainFrame::PreferencesRequested, this, &CVeltrApp::OnPreferences);
  connect(frame_.get(), &CMainFrame::AboutRequested, this, &CVeltrApp::OnAbout);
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
  frame_->RestoreBarState();
  frame_->SetPackageFolder(packageFolder_);
  frame_->show();
  frame_->repaint();
  ShowStartUpProblems();

  doc_.Attach(engine_);
  engine_.SetSettings(&settings_);
  engine_.SetPackage(&package_);
  engine_.SetWorkingFolder(packageFolder_.toStdString());

  if (settings_.selectDialog != 0) {
    ShowSelectDialog();
  }
  frame_->UpdateCommands();
  frame_->Action(kCmdEnterUpgradeMode)->trigger();
  return true;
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

void CVeltrApp::LoadPackage() {
  packageFolder_ = ChoosePackageFolder(QString::fromStdString(commandLine_.packageFolder),
                                       folders_.start, rememberedPackageFolder_);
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

void CVeltrApp::ExitInstance() {
  if (exited_ || frame_ == nullptr) {
    return;
  }
  exited_ = true;
  SavePreferences();
}

}  // namespace veltr
