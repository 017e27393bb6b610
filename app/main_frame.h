#pragma once

#include <QColor>
#include <QLabel>
#include <QMainWindow>
#include <QPalette>
#include <QProgressBar>
#include <QString>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>

#include <functional>
#include <map>
#include <string>
#include <utility>

#include "engine/app_settings.h"
#include "engine/display.h"
#include "engine/job.h"

namespace veltr {

class CVeltrDoc;
class CVeltrHelpDlg;
class CVeltrJobs;
class CVeltrView;
class UpgradeEngine;

// The command numbers of the menu, the tool bar and the accelerators.
enum CommandId : int {
  kCmdPreferences = 32771,
  kCmdEraseSettings = 32772,
  kCmdUploadFirmware = 32773,
  kCmdUploadUserText = 32774,
  kCmdEnterUpgradeMode = 32775,
  kCmdDeviceHistory = 32776,
  kCmdUpgradeAll = 32777,
  kCmdOpenPackageFolder = 32778,
  kCmdExit = 57665,
  kCmdAbout = 57664,
  kCmdHelpTopics = 57667,
};

inline constexpr const char* kFrameTitle = "Veltrano Upgrade";

// The upload a progress bar counts: "Logic and DSP", "Processor and HI", "BIOS", "Upgrade code".
const char* StepName(UploadStep step);

// "Veltrano Upgrade", or "Veltrano Upgrade - " and the title the engine set.
QString CaptionFor(const QString& title);

// a with bShare of b mixed in.
QColor Blend(const QColor& a, const QColor& b, double bShare);
// A progress bar's colours whose text reads the same over its filled and its empty part.
QPalette ReadableProgressPalette(QPalette palette);

// A status bar text that never pushes its neighbours away: when its room is too small it shows the
// text elided in the middle and the whole text in its tool tip.
class CElidedLabel : public QLabel {
  Q_OBJECT

 public:
  explicit CElidedLabel(QWidget* parent = nullptr);

  void SetFullText(const QString& text);
  QString FullText() const { return full_; }
  bool IsElided() const { return text() != full_; }
  // The width below which the layout may not squeeze it.
  void SetMinimumTextWidth(int pixels);
  // The tool tip while the text is shown whole; an elided text's tip is the whole text.
  void SetWholeToolTip(const QString& tip);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void Refresh();

  QString full_;
  QString wholeTip_;
  int minimumTextWidth_ = 0;
};

// The tool bar: only its background differs, the button face colour over its whole rectangle.
class CVeltrToolBar : public QToolBar {
  Q_OBJECT

 public:
  explicit CVeltrToolBar(const QString& title, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// The main window: menu, tool bar, status bar and the view of the display. Its commands start the
// jobs of the engine; the document's notices update the view and run the job end handler.
class CMainFrame : public QMainWindow {
  Q_OBJECT

 public:
  CMainFrame(UpgradeEngine& engine, CVeltrJobs& jobs, CVeltrDoc& doc, QWidget* parent = nullptr);

  QAction* Action(int command) const;
  CVeltrView* View() const { return view_; }
  CVeltrToolBar* ToolBar() const { return toolBar_; }
  QProgressBar* Progress() const { return progress_; }

  // The preferences, for the port the fleet commands depend on; until then they are off.
  void SetSettings(const AppSettings* settings) { settings_ = settings; }

  // The enable and check rules of the command table, from the engine's busy and connected state.
  void UpdateCommands();
  // The folder the images are read from, shown in the status bar.
  void SetPackageFolder(const QString& folder);
  // What the system said when a port would not open, one entry a port; empty hides it. The
  // status bar shows it elided, its tool tip whole, and a click opens all of it in a box.
  void SetPortReasons(const QStringList& reasons);
  QString PortReason() const { return portReasons_.join(QStringLiteral("; ")); }
  QToolButton* PortReasonButton() const { return portReason_; }
  void ShowPortDetails();
  QString PackageFolderText() const { return packageFolder_->text(); }
  QString PackageFolderToolTip() const { return packageFolder_->toolTip(); }

  // What the engine waits on ("Waiting for an answer on COM1 (attempt 2 of 3)"), with a busy
  // indicator; empty: nothing.
  void SetWaiting(const QString& text);
  // The running job's last display line: the message pane shows it while the job runs.
  void SetStep(const QString& text);
  // The status bar's message: a prompt while the pointer is on a command, else the quit notice,
  // else what the engine waits on, else "Ready".
  CElidedLabel* Message() const { return message_; }
  QProgressBar* WaitingIndicator() const { return busy_; }

  // The size the window opens at when no size was saved: the whole panel, and a status bar whose
  // texts fit beside an upload's progress bar.
  QSize DefaultSize() const;

  // A session that ends (log-out, shutdown) while a job runs is asked to wait; false refuses it.
  bool AllowSessionEnd();
  // A request to end the program from outside the window (a signal): the window closes now, or
  // when no job runs any more.
  void RequestQuit();
  bool QuitPending() const { return quitPending_; }

  // Work of the program beside the engine's (a fleet run): while it lasts the window does not
  // close, the session does not end, and no job of the engine starts. OtherWorkEnded lets a quit
  // requested meanwhile go on.
  void SetOtherWork(std::function<bool()> works) { otherWork_ = std::move(works); }
  void OtherWorkEnded();

  // The device's port went away during its last job (unplugged, powered off): the window says
  // so until the next job starts.
  bool DeviceDisconnected() const { return disconnected_; }

  // A device (short type name, serial number as the history writes it) whose firmware an upgrade
  // cut short may have left part written: until an upgrade of it succeeds, the page never shows
  // the versions its record holds for these parts as its current ones.
  void NoteCutShort(const std::string& type, const std::string& serial, bool logic, bool processor);

  // The help page, once Help Topics opened it.
  CVeltrHelpDlg* HelpPage() const { return help_; }

  void SaveBarState();
  // False when no window geometry was saved: the window is where the system put it.
  bool RestoreBarState();

 signals:
  void PreferencesRequested();
  // File > Open package folder, or a click on the status bar's package folder.
  void PackageFolderRequested();
  void AboutRequested();
  void HistoryRequested();
  void UpgradeAllRequested();

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QAction* AddCommand(int command, const QString& text, const QString& prompt);
  void CreateActions();
  void CreateMenus();
  void CreateToolBar();
  void CreateStatusBar();
  void FitPackageFolder();
  void ShowLockIndicators();

  void OnEnterUpgradeMode();
  void OnEraseSettings();
  void OnUploadFirmware();
  void OnUploadUserText();
  void OnJobFinished();
  // A job's work failed because the device's port is gone.
  bool DeviceGone() const;
  // The port closed, the device no longer counted as connected, the page and caption marked.
  void MarkDisconnected();
  // A device that went away in the middle of its work may not start any more: the cold boot.
  void OfferColdBoot();
  // A job that searches writes page 0: it is shown before the job starts.
  void ShowConnectionPage();
  // After a command's handler: the commands' rules again, and no message left from before a job
  // that started.
  void AfterCommand();
  // What the job's end tells of the device's firmware: cut short part way, or whole again.
  void NoteUpgradeEnd(const JobOutcome& outcome);
  // The version lines of the device the page describes, for the parts an upgrade cut short.
  void ShowCutShortVersions();
  // The page's description of the device a job ended on: left upgrade mode, cut short.
  void DescribeEndedDevice(const JobOutcome& ended);
  // The page after the end handler: the device left described as it was, the lines of an upload
  // that stopped part way kept in sight.
  void ShowPageAfterJob(const JobOutcome& outcome);
  void OnTitleChanged(const QString& title);
  void OnProgressChanged(const UploadProgress& progress);
  void OnHelpTopics();
  void ContinueQuit();
  bool WorkerRuns() const;
  bool OtherWorkRuns() const { return otherWork_ && otherWork_(); }
  void ShowStatus();
  void UpdateCaption();

  UpgradeEngine& engine_;
  CVeltrJobs& jobs_;
  CVeltrDoc& doc_;
  CVeltrView* view_ = nullptr;
  CVeltrToolBar* toolBar_ = nullptr;
  std::map<int, QAction*> actions_;
  QAction* statusBarToggle_ = nullptr;
  CVeltrHelpDlg* help_ = nullptr;
  CElidedLabel* message_ = nullptr;
  QProgressBar* busy_ = nullptr;
  QToolButton* portReason_ = nullptr;
  QStringList portReasons_;
  CElidedLabel* packageFolder_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QString prompt_;
  QString step_;  // the job's last line, while it runs
  QString waiting_;
  QString quitNotice_;
  QLabel* capsLock_ = nullptr;
  QLabel* numLock_ = nullptr;
  QLabel* scrollLock_ = nullptr;
  QTimer lockTimer_;
  std::function<bool()> otherWork_;
  const AppSettings* settings_ = nullptr;
  bool quitPending_ = false;
  bool inEndHandler_ = false;
  bool disconnected_ = false;
  bool jobReason_ = false;      // the reasons begin with why the last job failed
  bool packageReason_ = false;  // that reason is about the package folder's images
  QString packageFolderPath_;
  struct CutShortParts {
    bool logic = false;
    bool processor = false;
  };
  // By type and serial number.
  std::map<std::pair<std::string, std::string>, CutShortParts> cutShort_;
};

}  // namespace veltr
