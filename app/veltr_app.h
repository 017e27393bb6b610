#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/command_line.h"
#include "app/fleet_window.h"
#include "app/history_window.h"
#include "app/job_ui.h"
#include "app/veltr_doc.h"
#include "engine/app_settings.h"
#include "engine/device_run.h"
#include "engine/jobs.h"
#include "engine/locking_port.h"
#include "engine/upgrade_engine.h"
#include "history/history_writer.h"
#include "jobhistory/job_history.h"
#include "package/package_description.h"
#include "transport/port_map.h"

namespace veltr {

class CMainFrame;

// The application of VeltrUpgrade: the settings, the package versions, the one engine, the
// document and the main window. The toolkit's application object is made by main before it; this
// one runs the start-up in the program's order and saves the settings at the end.
class CVeltrApp : public QObject {
  Q_OBJECT

 public:
  // Where the program file and the start-up folder are; main takes them from the system, a test
  // names its own.
  struct Folders {
    QString program;  // VeltrUpgrade.ini is looked for here first
    QString start;    // the folder the program was started in
  };

  CVeltrApp(AppCommandLine commandLine, Folders folders);
  ~CVeltrApp() override;

  // Shown in a box once the window is up, before anything else is asked.
  void SetStartUpProblems(std::vector<std::string> problems) { problems_ = std::move(problems); }
  // The start-up; false when the main window could not be made.
  bool InitInstance();
  // Saves the settings (and the package folder in use). Runs once; the destructor runs it too.
  void ExitInstance();

  UpgradeEngine& Engine() { return run_.Engine(); }
  CVeltrJobs& Jobs() { return run_.Jobs(); }
  CVeltrDoc& Doc() { return doc_; }
  CMainFrame* Frame() const { return frame_.get(); }
  AppSettings& Settings() { return settings_; }
  const PackageVersionTable& Package() const { return package_; }
  // The folder the images are read from, and the description that was read (empty: none).
  QString PackageFolder() const { return packageFolder_; }
  QString PackageIniPath() const { return packageIni_; }
  // The device history's file, and whether this run records into it (not with --no-history).
  QString HistoryPath() const { return historyPath_; }
  bool RecordsHistory() const { return !commandLine_.noHistory && !historyPath_.isEmpty(); }
  // The writer of this run's history; null with --no-history.
  history::HistoryWriter* History() const { return history_.get(); }
  // View > Device history, once opened.
  CHistoryWindow* HistoryWindow() const { return historyWindow_; }

  // Which window of this user's running programs this one is: 0 for the first, 1 for a second
  // opened beside it, and so on. A window other than the first opens offset from the first.
  int WindowSlot() const { return windowSlot_; }

  // A signal came: a fleet run at work starts no further device, and the window closes once no
  // job works on a device. During the start-up, nothing more is asked and no search starts.
  void RequestQuit(int signal);
  bool QuitRequested() const { return quitRequested_; }

  // Reads the images and the package description from folder from now on, and remembers it for
  // the next start. Only while no job runs.
  void UsePackageFolder(const QString& folder);

  // The package folder: --package, else the start-up folder when a package is there, else the
  // folder remembered from the last run (when it still exists), else the start-up folder.
  static QString ChoosePackageFolder(const QString& given, const QString& start,
                                     const QString& remembered);
  // The history file: --history (given empty, the default place), else the one remembered from
  // --history before, else the default place.
  static QString ChooseHistoryFile(const std::optional<std::string>& given,
                                   const QString& remembered, const QString& defaultPath);

 private:
  // The one device's run of the window: the members it is wired to are made before it.
  DeviceRunSetup RunSetup();
  void LoadPreferences();
  void SavePreferences();
  void LoadPackage();
  // VeltrUpgrade.ini beside the program, else in the package folder, into the package table.
  void ReadPackageDescription();
  void OnOpenPackageFolder();
  void ShowStartUpProblems();
  // The saved settings that could not be used, and what is used instead, in one box.
  void ShowSettingsProblems();
  void OnPreferences();
  void OnAbout();
  void ShowSelectDialog();
  void OnDeviceHistory();
  void OnUpgradeAll();
  void StartHistory();
  // Takes the first free window slot and moves the window off the ones before it.
  // restored: the window stands where the last run left it; else it starts at the screen's
  // centre, so that every window's place is known from its slot.
  void PlaceWindow(bool restored);
  // The history's warnings not shown yet (a failed open or write, interrupted jobs), in one box.
  void ShowHistoryWarnings();

  AppCommandLine commandLine_;
  Folders folders_;
  AppSettings settings_;
  PackageVersionTable package_;
  CVeltrPortMap portMap_;
  QString packageFolder_;
  QString rememberedPackageFolder_;
  QString packageIni_;
  QString rememberedHistoryFile_;
  QString historyPath_;
  QPointer<CHistoryWindow> historyWindow_;
  QPointer<FleetWindow> fleetWindow_;
  std::unique_ptr<history::HistoryWriter> history_;
  std::unique_ptr<CVeltrJobHistory> record_;
  // The device another program holds, when the search came to one; the search line says so.
  DeviceRefusal refusal_;
  // The document is the run's display: it outlives the run.
  CVeltrDoc doc_;
  CVeltrJobUi ui_;
  DeviceRun run_;
  std::unique_ptr<CMainFrame> frame_;
  std::vector<std::string> problems_;
  QStringList settingsProblems_;
  std::unique_ptr<CVeltrDeviceLock> windowLock_;
  int windowSlot_ = 0;
  bool exited_ = false;
  bool quitRequested_ = false;
};

}  // namespace veltr
