#include "app/main_frame.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QMenuBar>
#include <QPainter>
#include <QResizeEvent>
#include <QScreen>
#include <QSettings>
#include <QStatusBar>
#include <QStatusTipEvent>
#include <QStyle>

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "app/dlg_small.h"
#include "app/fleet_window.h"
#include "app/help_page.h"
#include "app/message_box.h"
#include "app/toolbar_images.h"
#include "app/veltr_doc.h"
#include "app/veltr_view.h"
#include "engine/jobs.h"
#include "engine/text_codec.h"
#include "engine/upgrade_engine.h"

namespace veltr {
namespace {

constexpr const char* kBarStateKey = "BarState/State";
constexpr const char* kBarGeometryKey = "BarState/Geometry";
constexpr const char* kStatusBarKey = "BarState/StatusBar";
constexpr int kLockPollMs = 500;
constexpr int kPackageFolderWidth = 200;
constexpr int kPortReasonWidth = 220;
constexpr int kBusyIndicatorWidth = 48;
// The status bar's message keeps room for the longest of the program's own status texts even
// while the progress bar is shown.
constexpr const char* kWidestStatusText = "Connect to device and enter upgrade mode";

// The device description's lines on page 0.
constexpr uint32_t kDeviceLine = 6;
constexpr uint32_t kLogicVersionLine = 10;
constexpr uint32_t kProcessorVersionLine = 11;
constexpr const char* kCutShortVersion = "unknown, an upgrade stopped part way";

// A firmware upgrade that stopped while it wrote an image's pages: the device holds part of it.
// (The steps as the upload procedures name them.)
bool StoppedWritingPages(const JobOutcome& outcome) {
  return outcome.kind == FirmwareUpgrade && !outcome.Succeeded() &&
         (outcome.step == "logic upload" || outcome.step == "processor upload" ||
          outcome.step == "BIOS upload");
}

std::pair<std::string, std::string> DeviceKey(const DeviceInfo& info) {
  return {GetShortName(info.type), AnsiToUtf8(info.serialNumber)};
}

// The keyboard's lock lights as the kernel keeps them (input LEDs under /sys/class/leds); false
// where the system shows none.
bool LockLightOn(const QString& lock) {
  const QDir leds(QStringLiteral("/sys/class/leds"));
  const QStringList names =
      leds.entryList({QStringLiteral("*::") + lock}, QDir::Dirs | QDir::System);
  for (const QString& name : names) {
    QFile brightness(leds.filePath(name + QStringLiteral("/brightness")));
    if (brightness.open(QIODevice::ReadOnly) && brightness.readAll().trimmed() != "0") {
      return true;
    }
  }
  return false;
}

}  // namespace

const char* StepName(UploadStep step) {
  switch (step) {
    case UploadStep::Logic:
      return "Logic and DSP";
    case UploadStep::Processor:
      return "Processor and HI";
    case UploadStep::Bios:
      return "BIOS";
    case UploadStep::UpgradeCode:
      return "Upgrade code";
    case UploadStep::None:
      break;
  }
  return "";
}

QColor Blend(const QColor& a, const QColor& b, double bShare) {
  const auto mix = [bShare](int x, int y) {
    return static_cast<int>(x * (1 - bShare) + y * bShare + 0.5);
  };
  return QColor(mix(a.red(), b.red()), mix(a.green(), b.green()), mix(a.blue(), b.blue()));
}

QPalette ReadableProgressPalette(QPalette palette) {
  // The text runs over the filled part and the empty one: a light fill and the window's text
  // colour on both keep it in one colour, readable all along.
  for (const auto group : {QPalette::Active, QPalette::Inactive}) {
    palette.setColor(group, QPalette::Highlight,
                     Blend(palette.color(group, QPalette::Highlight),
                           palette.color(group, QPalette::Base), 0.55));
    palette.setColor(group, QPalette::HighlightedText, palette.color(group, QPalette::Text));
  }
  return palette;
}

CElidedLabel::CElidedLabel(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void CElidedLabel::SetFullText(const QString& text) {
  full_ = text;
  Refresh();
  updateGeometry();
}

void CElidedLabel::SetWholeToolTip(const QString& tip) {
  wholeTip_ = tip;
  Refresh();
}

void CElidedLabel::SetMinimumTextWidth(int pixels) {
  minimumTextWidth_ = pixels;
  updateGeometry();
}

QSize CElidedLabel::sizeHint() const {
  const int margins = contentsMargins().left() + contentsMargins().right() + 2 * margin();
  return {fontMetrics().horizontalAdvance(full_) + margins, QLabel::sizeHint().height()};
}

QSize CElidedLabel::minimumSizeHint() const {
  return {minimumTextWidth_, QLabel::minimumSizeHint().height()};
}

void CElidedLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  Refresh();
}

void CElidedLabel::Refresh() {
  const int room = contentsRect().width() - 2 * margin();
  const QString shown = fontMetrics().horizontalAdvance(full_) <= room
                            ? full_
                            : fontMetrics().elidedText(full_, Qt::ElideMiddle, room);
  if (shown != text()) {
    setText(shown);
  }
  setToolTip(shown == full_ ? wholeTip_ : full_);
}

QString CaptionFor(const QString& title) {
  const QString frame = QString::fromLatin1(kFrameTitle);
  return title.isEmpty() ? frame : frame + QStringLiteral(" - ") + title;
}

CVeltrToolBar::CVeltrToolBar(const QString& title, QWidget* parent) : QToolBar(title, parent) {}

void CVeltrToolBar::paintEvent(QPaintEvent* event) {
  {
    QPainter painter(this);
    painter.fillRect(rect(), palette().color(QPalette::Button));
  }
  QToolBar::paintEvent(event);
}

CMainFrame::CMainFrame(UpgradeEngine& engine, CVeltrJobs& jobs, CVeltrDoc& doc, QWidget* parent)
    : QMainWindow(parent), engine_(engine), jobs_(jobs), doc_(doc) {
  setObjectName(QStringLiteral("MainFrame"));
  // The caption is only ever the display's title (the document has no name to show).
  setWindowTitle(CaptionFor({}));
  setWindowIcon(MakeAppIcon());
  view_ = new CVeltrView(this);
  view_->SetDocument(&doc_);
  setCentralWidget(view_);
  CreateActions();
  CreateMenus();
  CreateToolBar();
  CreateStatusBar();

  // Until the saved state says otherwise.
  resize(DefaultSize());

  connect(&doc_, &CVeltrDoc::DisplayUpdated, view_, &CVeltrView::OnUpdate);
  connect(&doc_, &CVeltrDoc::TitleChanged, this, &CMainFrame::OnTitleChanged);
  connect(&doc_, &CVeltrDoc::ProgressChanged, this, &CMainFrame::OnProgressChanged);
  connect(&doc_, &CVeltrDoc::JobFinished, this, &CMainFrame::OnJobFinished);
  connect(&doc_, &CVeltrDoc::WaitingChanged, this, &CMainFrame::SetWaiting);
  connect(&doc_, &CVeltrDoc::StepShown, this, &CMainFrame::SetStep);
  UpdateCommands();
}

QSize CMainFrame::DefaultSize() const {
  // The whole panel without scroll bars.
  const QSize panel = view_->sizeHint();
  // The status bar with the panes it shows at once: the message at its least width, an upload's
  // progress or the ports' reasons (a job that uploads has found its port), the package folder
  // and the lock indicators.
  const int spacing = style()->pixelMetric(QStyle::PM_LayoutHorizontalSpacing) + 6;
  const auto width = [](const QWidget* pane) {
    return std::max(pane->minimumWidth(), pane->sizeHint().width());
  };
  int bar = message_->minimumSizeHint().width() + spacing +
            std::max(width(progress_), width(portReason_)) + spacing;
  for (const QWidget* pane :
       std::initializer_list<const QWidget*>{packageFolder_, capsLock_, numLock_, scrollLock_}) {
    bar += width(pane) + spacing;
  }
  QSize size(std::max(panel.width(), bar), menuBar()->sizeHint().height() +
                                               toolBar_->sizeHint().height() + panel.height() +
                                               statusBar()->sizeHint().height());
  if (const QScreen* screen = this->screen()) {
    size = size.boundedTo(screen->availableGeometry().size());
  }
  return size;
}

QAction* CMainFrame::Action(int command) const {
  const auto found = actions_.find(command);
  return found == actions_.end() ? nullptr : found->second;
}

QAction* CMainFrame::AddCommand(int command, const QString& text, const QString& prompt) {
  auto* action = new QAction(text, this);
  action->setObjectName(QStringLiteral("command%1").arg(command));
  action->setData(command);
  // The prompt is the status bar's text before the line break and the tool tip after it.
  const QStringList parts = prompt.split(QLatin1Char('\n'));
  action->setStatusTip(parts.value(0));
  if (parts.size() > 1) {
    action->setToolTip(parts.value(1));
  }
  actions_[command] = action;
  return action;
}

void CMainFrame::CreateActions() {
  AddCommand(kCmdOpenPackageFolder, tr("&Open package folder..."),
             tr("Choose the folder the firmware images are read from\nOpen package folder"));
  AddCommand(kCmdPreferences, tr("&Preferences..."),
             tr("Set application preferences\nPreferences"));
  AddCommand(kCmdExit, tr("E&xit"), tr("Quit the application\nExit"));
  AddCommand(kCmdEnterUpgradeMode, tr("Enter &Upgrade Mode"),
             tr("Connect to device and enter upgrade mode\nEnter upgrade mode"));
  AddCommand(kCmdEraseSettings, tr("&Erase All Settings"),
             tr("Erase all device settings\nErase settings"));
  AddCommand(kCmdUploadFirmware, tr("Upload &Firmware"),
             tr("Upload firmware to device\nUpload firmware"));
  AddCommand(kCmdUploadUserText, tr("Upload User &Text..."),
             tr("Upload user text to device\nUpload user text"));
  AddCommand(kCmdDeviceHistory, tr("&Device History..."),
             tr("Show the devices seen and the jobs run\nDevice history"));
  AddCommand(kCmdUpgradeAll, tr("Upgrade &all devices..."),
             tr("Upgrade the firmware of every device found on USB or Ethernet at once\n"
                "Upgrade all devices"));
  AddCommand(kCmdHelpTopics, tr("&Help Topics"), tr("List Help topics\nHelp Topics"));
  AddCommand(kCmdAbout, tr("&About Veltrano Upgrade..."),
             tr("Display program information, version number and copyright\nAbout"));

  Action(kCmdEnterUpgradeMode)->setCheckable(true);
  Action(kCmdEnterUpgradeMode)->setShortcut(QKeySequence(Qt::Key_F2));
  Action(kCmdEraseSettings)->setShortcut(QKeySequence(Qt::Key_F3));
  Action(kCmdUploadFirmware)->setShortcut(QKeySequence(Qt::Key_F4));
  Action(kCmdUploadUserText)->setShortcut(QKeySequence(Qt::Key_F5));
  Action(kCmdHelpTopics)->setShortcut(QKeySequence(Qt::Key_F1));
  Action(kCmdEnterUpgradeMode)->setIcon(MakeToolIcon(ToolImage::EnterUpgradeMode));
  Action(kCmdEraseSettings)->setIcon(MakeToolIcon(ToolImage::EraseSettings));
  Action(kCmdUploadFirmware)->setIcon(MakeToolIcon(ToolImage::UploadFirmware));
  Action(kCmdUploadUserText)->setIcon(MakeToolIcon(ToolImage::UploadUserText));
  Action(kCmdPreferences)->setIcon(MakeToolIcon(ToolImage::Preferences));
  for (auto& [command, action] : actions_) {
    // The menu shows the captions as they are; the icons belong to the tool bar.
    action->setIconVisibleInMenu(false);
    addAction(action);  // the accelerators work wherever the focus is in the window
  }

  connect(Action(kCmdEnterUpgradeMode), &QAction::triggered, this, &CMainFrame::OnEnterUpgradeMode);
  connect(Action(kCmdEraseSettings), &QAction::triggered, this, &CMainFrame::OnEraseSettings);
  connect(Action(kCmdUploadFirmware), &QAction::triggered, this, &CMainFrame::OnUploadFirmware);
  connect(Action(kCmdUploadUserText), &QAction::triggered, this, &CMainFrame::OnUploadUserText);
  connect(Action(kCmdPreferences), &QAction::triggered, this, &CMainFrame::PreferencesRequested);
  connect(Action(kCmdOpenPackageFolder), &QAction::triggered, this,
          &CMainFrame::PackageFolderRequested);
  connect(Action(kCmdAbout), &QAction::triggered, this, &CMainFrame::AboutRequested);
  connect(Action(kCmdHelpTopics), &QAction::triggered, this, &CMainFrame::OnHelpTopics);
  connect(Action(kCmdDeviceHistory), &QAction::triggered, this, &CMainFrame::HistoryRequested);
  connect(Action(kCmdUpgradeAll), &QAction::triggered, this, &CMainFrame::UpgradeAllRequested);
  connect(Action(kCmdExit), &QAction::triggered, this, &QWidget::close);
}

void CMainFrame::CreateMenus() {
  QMenu* file = menuBar()->addMenu(tr("&File"));
  file->addAction(Action(kCmdOpenPackageFolder));
  file->addAction(Action(kCmdPreferences));
  file->addSeparator();
  file->addAction(Action(kCmdExit));

  QMenu* viewMenu = menuBar()->addMenu(tr("&View"));
  viewMenu->setObjectName(QStringLiteral("ViewMenu"));

  QMenu* upgrade = menuBar()->addMenu(tr("&Upgrade"));
  upgrade->addAction(Action(kCmdEnterUpgradeMode));
  upgrade->addSeparator();
  upgrade->addAction(Action(kCmdEraseSettings));
  upgrade->addAction(Action(kCmdUploadFirmware));
  upgrade->addAction(Action(kCmdUploadUserText));
  upgrade->addSeparator();
  upgrade->addAction(Action(kCmdUpgradeAll));
  // The rules are looked at again whenever the menu opens, as the frame's idle update would.
  connect(upgrade, &QMenu::aboutToShow, this, &CMainFrame::UpdateCommands);
  connect(file, &QMenu::aboutToShow, this, &CMainFrame::UpdateCommands);

  QMenu* help = menuBar()->addMenu(tr("&Help"));
  help->addAction(Action(kCmdHelpTopics));
  help->addSeparator();
  help->addAction(Action(kCmdAbout));
}

void CMainFrame::CreateToolBar() {
  toolBar_ = new CVeltrToolBar(tr("Upgrade"), this);
  toolBar_->setObjectName(QStringLiteral("ToolBar128"));
  toolBar_->setIconSize(QSize(kToolImageWidth, kToolImageHeight));
  toolBar_->setToolButtonStyle(Qt::ToolButtonIconOnly);
  toolBar_->setMovable(true);
  toolBar_->setFloatable(true);
  toolBar_->setAllowedAreas(Qt::AllToolBarAreas);
  toolBar_->addAction(Action(kCmdEnterUpgradeMode));
  toolBar_->addSeparator();
  toolBar_->addAction(Action(kCmdEraseSettings));
  toolBar_->addAction(Action(kCmdUploadFirmware));
  toolBar_->addAction(Action(kCmdUploadUserText));
  toolBar_->addSeparator();
  toolBar_->addAction(Action(kCmdPreferences));
  addToolBar(Qt::TopToolBarArea, toolBar_);

  QMenu* viewMenu = menuBar()->findChild<QMenu*>(QStringLiteral("ViewMenu"));
  QAction* toolBarToggle = toolBar_->toggleViewAction();
  toolBarToggle->setText(tr("&Toolbar"));
  toolBarToggle->setStatusTip(tr("Show or hide the toolbar"));
  viewMenu->addAction(toolBarToggle);
  statusBarToggle_ = viewMenu->addAction(tr("&Status Bar"));
  statusBarToggle_->setCheckable(true);
  statusBarToggle_->setChecked(true);
  statusBarToggle_->setStatusTip(tr("Show or hide the status bar"));
  connect(statusBarToggle_, &QAction::toggled, this,
          [this](bool on) { statusBar()->setVisible(on); });
  viewMenu->addSeparator();
  viewMenu->addAction(Action(kCmdDeviceHistory));
}

void CMainFrame::CreateStatusBar() {
  QStatusBar* bar = statusBar();
  bar->setObjectName(QStringLiteral("StatusBar"));
  // What the engine waits on: a busy indicator beside the message, shown only while it waits.
  busy_ = new QProgressBar(bar);
  busy_->setObjectName(QStringLiteral("WaitingIndicator"));
  busy_->setRange(0, 0);
  busy_->setTextVisible(false);
  busy_->setFixedWidth(kBusyIndicatorWidth);
  busy_->setMaximumHeight(bar->fontMetrics().height());
  busy_->hide();
  bar->addWidget(busy_);
  // The message has a pane of its own, so the panes on the right never paint over it.
  message_ = new CElidedLabel(bar);
  message_->setObjectName(QStringLiteral("StatusMessage"));
  message_->SetMinimumTextWidth(
      message_->fontMetrics().horizontalAdvance(QLatin1String(kWidestStatusText)) + 8);
  bar->addWidget(message_, 1);

  portReason_ = new QToolButton(bar);
  portReason_->setObjectName(QStringLiteral("PortReason"));
  portReason_->setAutoRaise(true);
  portReason_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  const int iconSize = bar->fontMetrics().height();
  portReason_->setIconSize(QSize(iconSize, iconSize));
  portReason_->setIcon(style()->standardIcon(QStyle::SP_MessageBoxWarning));
  portReason_->setFixedWidth(kPortReasonWidth);
  portReason_->hide();
  connect(portReason_, &QToolButton::clicked, this, &CMainFrame::ShowPortDetails);
  bar->addPermanentWidget(portReason_);
  progress_ = new QProgressBar(bar);
  progress_->setObjectName(QStringLiteral("UploadProgress"));
  // Room for the longest text, "Processor and HI: 1009 of 1009", in the bar itself.
  progress_->setFixedWidth(
      progress_->fontMetrics().horizontalAdvance(QStringLiteral("Processor and HI 8888/8888")) +
      24);
  progress_->setTextVisible(true);
  progress_->setPalette(ReadableProgressPalette(progress_->palette()));
  progress_->hide();
  bar->addPermanentWidget(progress_);
  // The package folder takes the room the message leaves, down to its least width.
  packageFolder_ = new CElidedLabel(bar);
  packageFolder_->setObjectName(QStringLiteral("PackageFolder"));
  packageFolder_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  packageFolder_->SetMinimumTextWidth(kPackageFolderWidth);
  packageFolder_->setMinimumWidth(kPackageFolderWidth);
  // A click on it chooses another package folder.
  packageFolder_->setCursor(Qt::PointingHandCursor);
  packageFolder_->installEventFilter(this);
  bar->addPermanentWidget(packageFolder_);

  // The caps lock, num lock and scroll lock indicators.
  capsLock_ = new QLabel(bar);
  numLock_ = new QLabel(bar);
  scrollLock_ = new QLabel(bar);
  capsLock_->setText(QStringLiteral("CAP"));
  numLock_->setText(QStringLiteral("NUM"));
  scrollLock_->setText(QStringLiteral("SCRL"));
  for (QLabel* label : {capsLock_, numLock_, scrollLock_}) {
    label->setFrameShape(QFrame::Panel);
    label->setFrameShadow(QFrame::Sunken);
    label->setAlignment(Qt::AlignCenter);
    label->setMinimumWidth(label->fontMetrics().horizontalAdvance(QStringLiteral("SCRL")) + 8);
    // A lock that is off is shown lighter, never so light that it cannot be read.
    QPalette palette = label->palette();
    palette.setColor(QPalette::Disabled, QPalette::WindowText,
                     Blend(palette.color(QPalette::Active, QPalette::WindowText),
                           palette.color(QPalette::Active, QPalette::Window), 0.4));
    label->setPalette(palette);
    bar->addPermanentWidget(label);
  }
  ShowStatus();
  connect(&lockTimer_, &QTimer::timeout, this, &CMainFrame::ShowLockIndicators);
  lockTimer_.start(kLockPollMs);
  ShowLockIndicators();
}

void CMainFrame::ShowStatus() {
  if (!prompt_.isEmpty()) {
    message_->SetFullText(prompt_);
  } else if (!quitNotice_.isEmpty()) {
    message_->SetFullText(quitNotice_);
  } else if (!waiting_.isEmpty()) {
    message_->SetFullText(waiting_);
  } else if (disconnected_) {
    message_->SetFullText(tr("The device is no longer connected"));
  } else if (!step_.isEmpty() && engine_.IsBusy()) {
    message_->SetFullText(step_);
  } else {
    message_->SetFullText(tr("Ready"));
  }
  FitPackageFolder();
}

void CMainFrame::FitPackageFolder() {
  // The package folder and a port's reason take only the room the other panes leave, the
  // message's whole text as it is now first (a longer one fits it again). The reason, what the
  // user needs after a failure, is shown whole first; neither goes below its least width.
  QStatusBar* bar = statusBar();
  const int spacing = 12;
  int used = 32;  // the bar's margins and size grip
  for (const QWidget* pane :
       std::initializer_list<const QWidget*>{busy_, progress_, capsLock_, numLock_, scrollLock_}) {
    if (!pane->isHidden()) {
      used += std::max(pane->minimumWidth(), pane->sizeHint().width()) + spacing;
    }
  }
  used += message_->sizeHint().width() + spacing;
  int room = bar->width() - used - kPackageFolderWidth - spacing;
  if (!portReason_->isHidden()) {
    const int padding = portReason_->iconSize().width() + 16;
    const int whole = portReason_->fontMetrics().horizontalAdvance(PortReason()) + padding + 4;
    const int width =
        std::clamp(whole, kPortReasonWidth, std::max(kPortReasonWidth, room - spacing));
    if (portReason_->minimumWidth() != width || portReason_->maximumWidth() != width) {
      portReason_->setFixedWidth(width);
    }
    portReason_->setText(
        portReason_->fontMetrics().elidedText(PortReason(), Qt::ElideMiddle, width - padding));
    room -= width + spacing;
  }
  packageFolder_->setMaximumWidth(std::max(kPackageFolderWidth, kPackageFolderWidth + room));
}

bool CMainFrame::event(QEvent* event) {
  if (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest) {
    FitPackageFolder();
  }
  if (event->type() == QEvent::StatusTip) {
    // The commands' prompts go to the message pane, not over the status bar's other panes.
    prompt_ = static_cast<QStatusTipEvent*>(event)->tip();
    ShowStatus();
    return true;
  }
  return QMainWindow::event(event);
}

bool CMainFrame::eventFilter(QObject* watched, QEvent* event) {
  if (watched == packageFolder_ && event->type() == QEvent::MouseButtonRelease &&
      Action(kCmdOpenPackageFolder)->isEnabled()) {
    Action(kCmdOpenPackageFolder)->trigger();
    return true;
  }
  return QMainWindow::eventFilter(watched, event);
}

void CMainFrame::SetWaiting(const QString& text) {
  waiting_ = text;
  busy_->setVisible(!text.isEmpty());
  ShowStatus();
}

void CMainFrame::SetStep(const QString& text) {
  const QString step = text.section(QLatin1Char('\n'), 0, 0).trimmed();
  if (step.isEmpty()) {
    return;
  }
  step_ = step;
  ShowStatus();
}

void CMainFrame::ShowLockIndicators() {
  // The indicator names stay in place; a lock that is off shows its name greyed.
  const std::pair<QLabel*, const char*> locks[] = {
      {capsLock_, "capslock"}, {numLock_, "numlock"}, {scrollLock_, "scrolllock"}};
  for (const auto& [label, lock] : locks) {
    label->setEnabled(LockLightOn(QLatin1String(lock)));
  }
}

void CMainFrame::UpdateCommands() {
  // A fleet run may work on the very device the engine is connected to.
  const bool busy = engine_.IsBusy() || OtherWorkRuns();
  const bool connected = engine_.IsConnected();
  Action(kCmdEnterUpgradeMode)->setEnabled(!busy);
  Action(kCmdEnterUpgradeMode)->setChecked(connected);
  for (int command : {kCmdEraseSettings, kCmdUploadFirmware, kCmdUploadUserText}) {
    Action(command)->setEnabled(!busy && connected);
  }
  // Only USB and Ethernet list their devices; the COM ports are searched one device at a time.
  const bool listed =
      settings_ != nullptr && (settings_->port == kPortUsb || settings_->port == kPortEthernet);
  Action(kCmdUpgradeAll)->setEnabled(!engine_.IsBusy() && listed);
  Action(kCmdExit)->setEnabled(!busy);
  // A job reads its images from the folder it started with.
  Action(kCmdOpenPackageFolder)->setEnabled(!busy);
}

void CMainFrame::SetPackageFolder(const QString& folder) {
  if (!packageFolderPath_.isEmpty() && folder != packageFolderPath_) {
    // What was said of the last folder's images is not so of this one.
    statusBar()->clearMessage();
    if (jobReason_ && packageReason_) {
      jobReason_ = false;
      packageReason_ = false;
      SetPortReasons(portReasons_.mid(1));
    }
  }
  packageFolderPath_ = folder;
  // Long paths keep their ends, where the package's own folder name is.
  packageFolder_->SetWholeToolTip(
      tr("The firmware images are read from %1. Click to choose another folder.").arg(folder));
  packageFolder_->SetFullText(tr("Package: %1").arg(QDir::toNativeSeparators(folder)));
}

void CMainFrame::SetPortReasons(const QStringList& reasons) {
  portReasons_ = reasons;
  portReason_->setToolTip(PortReason());
  portReason_->setVisible(!reasons.isEmpty());
  // Shown whole when the bar has room for it, else elided in the middle.
  FitPackageFolder();
}

void CMainFrame::ShowPortDetails() {
  if (portReasons_.isEmpty()) {
    return;
  }
  // Headed for what it holds: a job's reason comes first, the ports' reasons after it.
  QString heading = tr("The system's reason why a port would not open:");
  if (jobReason_) {
    heading = portReasons_.size() > 1 ? tr("Why the job failed, and why a port would not open:")
                                      : tr("Why the job failed:");
  }
  QMessageBox box(QMessageBox::Warning, QCoreApplication::applicationName(), heading,
                  QMessageBox::Ok, this);
  box.setObjectName(QStringLiteral("PortDetails"));
  // One port a line, never broken inside a path: a word joiner after each of its hyphens and
  // slashes keeps the line breaker from splitting it there.
  QString details = portReasons_.join(QLatin1Char('\n'));
  details.replace(QLatin1Char('-'), QStringLiteral("-\u2060"));
  details.replace(QLatin1Char('/'), QStringLiteral("/\u2060"));
  box.setInformativeText(details);
  box.setTextInteractionFlags(Qt::TextSelectableByMouse);
  box.exec();
}

void CMainFrame::ShowConnectionPage() {
  if (!engine_.IsBusy() && engine_.Display() != nullptr) {
    engine_.Display()->ShowPage(0);
  }
}

void CMainFrame::AfterCommand() {
  // What was told before the job (a refusal's reason) is not about the job now at work.
  if (jobs_.Started()) {
    statusBar()->clearMessage();
  }
  UpdateCommands();
}

void CMainFrame::OnEnterUpgradeMode() {
  ShowConnectionPage();
  // The action's own check toggling is not the rule: the connected state is.
  jobs_.OnEnterUpgradeMode();
  if (jobs_.Started()) {
    disconnected_ = false;
  }
  AfterCommand();
}

void CMainFrame::OnEraseSettings() {
  ShowConnectionPage();
  jobs_.OnEraseSettings();
  AfterCommand();
}

void CMainFrame::OnUploadFirmware() {
  ShowConnectionPage();
  jobs_.OnUploadFirmware();
  AfterCommand();
}

void CMainFrame::OnUploadUserText() {
  ShowConnectionPage();
  jobs_.OnUploadUserText();
  AfterCommand();
}

bool CMainFrame::DeviceGone() const {
  const JobOutcome& outcome = engine_.LastOutcome();
  if (outcome.kind == Connecting || outcome.Succeeded() || !engine_.IsConnected()) {
    return false;
  }
  return engine_.CurrentPort().LastError().GetKind() == PortStatus::Kind::Gone;
}

void CMainFrame::MarkDisconnected() {
  // Nothing is left to talk to: the port is closed, and the commands that need the device wait
  // for a search that finds it again.
  static_cast<void>(engine_.CurrentPort().Close());
  engine_.SetConnected(false);
  disconnected_ = true;
  const std::string name = GetLongName(engine_.Device().type);
  if (IVeltrDisplay* display = engine_.Display()) {
    display->SetLine(0, 6, "You were connected to " + name + " (disconnected)");
    display->SetTitle(name + " (disconnected)");
  }
}

void CMainFrame::OfferColdBoot() {
  const PortId port = engine_.ReachedPort();
  CVeltrColdBootDlg dialog(port, false, this);
  dialog.SetReason(
      tr("The device on %1 is no longer connected.").arg(QLatin1String(PortNameOf(port))),
      tr("An upgrade cut short may leave it unable to start: a cold boot brings it back."));
  if (dialog.exec() != QDialog::Accepted) {
    return;
  }
  SetPort(dialog.Port(), engine_.Settings());
  ShowConnectionPage();
  jobs_.OnColdBoot();
  if (jobs_.Started()) {
    disconnected_ = false;
  }
  AfterCommand();
  ShowStatus();
}

void CMainFrame::NoteCutShort(const std::string& type, const std::string& serial, bool logic,
                              bool processor) {
  CutShortParts& parts = cutShort_[{type, serial}];
  parts.logic = parts.logic || logic;
  parts.processor = parts.processor || processor;
  // The device may be described on the page already.
  if (!engine_.IsBusy() && engine_.IsConnected()) {
    ShowCutShortVersions();
  }
}

void CMainFrame::NoteUpgradeEnd(const JobOutcome& outcome) {
  if (outcome.kind != FirmwareUpgrade) {
    return;
  }
  const auto key = DeviceKey(engine_.Device());
  if (outcome.Succeeded()) {
    cutShort_.erase(key);
    return;
  }
  if (StoppedWritingPages(outcome)) {
    // The device records the new versions only once the whole upgrade is written: after a
    // logic image written whole and a processor image cut short, its record names the old logic.
    CutShortParts& parts = cutShort_[key];
    parts.logic = true;
    parts.processor = parts.processor || outcome.step != "logic upload";
  }
}

void CMainFrame::ShowCutShortVersions() {
  IVeltrDisplay* display = engine_.Display();
  const auto found = cutShort_.find(DeviceKey(engine_.Device()));
  if (display == nullptr || found == cutShort_.end()) {
    return;
  }
  if (found->second.logic) {
    display->SetLine(0, kLogicVersionLine,
                     std::string("   Current Logic and DSP Firmware Version: ") + kCutShortVersion);
  }
  if (found->second.processor) {
    display->SetLine(
        0, kProcessorVersionLine,
        std::string("   Current Processor and HI Firmware Version: ") + kCutShortVersion);
  }
}

void CMainFrame::DescribeEndedDevice(const JobOutcome& ended) {
  if (ended.kind == DeviceBoot && !engine_.IsConnected() && engine_.Display() != nullptr) {
    // Out of upgrade mode, or lost on the way: the page no longer says it is connected.
    engine_.Display()->SetLine(
        0, kDeviceLine, std::string("You were connected to ") + GetLongName(engine_.Device().type));
  }
  NoteUpgradeEnd(ended);
  // The page describes the device a job ended on, or the one a search found.
  if (engine_.IsConnected() || ended.kind != Connecting) {
    ShowCutShortVersions();
  }
}

void CMainFrame::ShowPageAfterJob(const JobOutcome& outcome) {
  IVeltrDisplay* display = engine_.Display();
  if (display == nullptr || engine_.IsBusy()) {
    return;  // a follow-up job has the page now
  }
  // Where the upload stopped, rather than the device's description: its versions are no
  // longer what it holds.
  if (StoppedWritingPages(outcome)) {
    display->ShowPage(1);
  }
}

void CMainFrame::OnJobFinished() {
  // The worker has sent its last notice; once it has ended, its port is this thread's to look at.
  engine_.WaitForWorker();
  const JobOutcome ended = engine_.LastOutcome();
  const bool gone = DeviceGone();
  if (gone) {
    MarkDisconnected();
  }
  DescribeEndedDevice(ended);
  // Read before the end handler may start the next job: the worker has ended.
  QStringList reasons;
  for (const auto& detail : engine_.ConnectionDetails()) {
    reasons << QString::fromStdString(detail);
  }
  // Why a job's work failed ("pk1a1211.sop: no such file in ..."), beside the message;
  // a failed search's reasons are the connection details above.
  jobReason_ = ended.kind != Connecting && !ended.detail.empty();
  // "loading pk1a1211.sop": about the package folder's images.
  packageReason_ = jobReason_ && ended.step.rfind("loading", 0) == 0;
  if (jobReason_) {
    reasons.prepend(QString::fromStdString(ended.detail));
  }
  SetPortReasons(reasons);
  step_.clear();
  SetWaiting({});
  UpdateCaption();
  UpdateCommands();
  inEndHandler_ = true;
  jobs_.OnJobFinished();
  inEndHandler_ = false;
  ShowPageAfterJob(ended);
  UpdateCaption();
  UpdateCommands();
  ShowStatus();
  if (gone && !engine_.IsBusy() && !quitPending_) {
    OfferColdBoot();
  }
  ContinueQuit();
}

void CMainFrame::UpdateCaption() {
  // With no device connected the caption names the program only, whatever title the last
  // device left in the display.
  // A device that went away keeps its name in the caption, marked as gone.
  setWindowTitle(CaptionFor(engine_.IsConnected() || disconnected_
                                ? QString::fromStdString(doc_.GetTitle())
                                : QString()));
}

void CMainFrame::OtherWorkEnded() {
  UpdateCommands();
  ContinueQuit();
}

void CMainFrame::RequestQuit() {
  quitPending_ = true;
  if (WorkerRuns() || OtherWorkRuns()) {
    // No box here: nobody may be at the screen. The job goes on; the window closes after it.
    quitNotice_ = tr("Please, wait for upload completion.");
    ShowStatus();
    return;
  }
  ContinueQuit();
}

bool CMainFrame::WorkerRuns() const {
  // Busy inside the end handler means a dialog of the handler is waiting, not a device.
  return engine_.IsBusy() && !inEndHandler_;
}

void CMainFrame::ContinueQuit() {
  if (!quitPending_ || WorkerRuns() || OtherWorkRuns()) {
    return;  // the job end (or the other work's) calls again
  }
  // A dialog waiting for an answer is cancelled first; what its caller does then (even a job that
  // takes the device out of upgrade mode) runs before the window goes.
  if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
    dialog->reject();
    QTimer::singleShot(0, this, &CMainFrame::ContinueQuit);
    return;
  }
  if (!engine_.IsBusy()) {
    close();
  }
}

void CMainFrame::OnTitleChanged(const QString& title) {
  setWindowTitle(CaptionFor(title));
}

void CMainFrame::OnProgressChanged(const UploadProgress& progress) {
  if (!progress.Any() || progress.ended || progress.blocks == 0) {
    progress_->hide();
    FitPackageFolder();
    return;
  }
  progress_->setRange(0, static_cast<int>(progress.blocks));
  progress_->setValue(static_cast<int>(progress.block));
  progress_->setFormat(QStringLiteral("%1 %v/%m").arg(QLatin1String(StepName(progress.step))));
  progress_->show();
  FitPackageFolder();
}

void CMainFrame::OnHelpTopics() {
  // A page beside the window, not a modal box: the user reads it while working.
  if (help_ == nullptr) {
    help_ = new CVeltrHelpDlg(this);
  }
  help_->show();
  help_->raise();
  help_->activateWindow();
}

bool CMainFrame::AllowSessionEnd() {
  if (!engine_.IsBusy() && !OtherWorkRuns()) {
    return true;
  }
  ShowMessageBox(this, tr("Please, wait for upload completion before PC shutdown."),
                 QMessageBox::Warning);
  // The job may have ended while the message was open.
  return !engine_.IsBusy() && !OtherWorkRuns();
}

void CMainFrame::closeEvent(QCloseEvent* event) {
  if (engine_.IsBusy() || OtherWorkRuns()) {
    ShowMessageBox(this, tr("Please, wait for upload completion."), QMessageBox::Warning);
    event->ignore();
    return;
  }
  // The fleet window goes with this one: results nobody saved are asked about first. A quit
  // asked for from outside (a signal) has nobody to ask.
  if (!quitPending_) {
    for (const FleetWindow* fleet : findChildren<FleetWindow*>()) {
      if (fleet->HasUnsavedResults() &&
          ShowMessageBox(this,
                         tr("The results of the run over all devices have not been saved.\n\n"
                            "Close without saving them?"),
                         QMessageBox::Question, QMessageBox::Yes | QMessageBox::No,
                         QMessageBox::No) != QMessageBox::Yes) {
        event->ignore();
        return;
      }
    }
  }
  SaveBarState();
  event->accept();
}

void CMainFrame::SaveBarState() {
  QSettings settings;
  settings.setValue(QLatin1String(kBarStateKey), saveState());
  settings.setValue(QLatin1String(kBarGeometryKey), saveGeometry());
  settings.setValue(QLatin1String(kStatusBarKey), !statusBar()->isHidden());
}

bool CMainFrame::RestoreBarState() {
  QSettings settings;
  const bool placed = restoreGeometry(settings.value(QLatin1String(kBarGeometryKey)).toByteArray());
  restoreState(settings.value(QLatin1String(kBarStateKey)).toByteArray());
  const bool statusBarShown = settings.value(QLatin1String(kStatusBarKey), true).toBool();
  statusBarToggle_->setChecked(statusBarShown);
  statusBar()->setVisible(statusBarShown);
  return placed;
}

}  // namespace veltr
