/*
 * Lists the devices on the port on a background thread, shows them in a sortable FleetModel table,
 * and upgrades the checked rows on a runner thread. The Observer turns the runner's calls from the
 * devices' threads into queued signals, so the model only changes on this window's thread. Each
 * report carries an index into runRows_, and ModelRow maps it back to a model row. Between waves
 * the runner blocks in AskNextWave until the message box, Stop or a close answers it; waveMutex_
 * guards that exchange. Listing and running never overlap, and each thread is joined when its last
 * signal arrives.
 */
#include "app/fleet_window.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QScreen>
#include <QShowEvent>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <csignal>
#include <utility>

#include "app/message_box.h"
#include "app/spreadsheet_csv.h"

namespace veltr {
namespace {

// Pixel width of the progress column, which is set to a fixed size because its bar has no natural
// width to fit to.
constexpr int kProgressColumnWidth = 190;

// Singular only for exactly one; 0 gives "0 devices".
QString Devices(size_t count) {
  return count == 1 ? FleetWindow::tr("1 device") : FleetWindow::tr("%1 devices").arg(count);
}

}  // namespace

// The runner's reports, from the devices' threads, turned into the window's queued signals.
class FleetWindow::Observer final : public IFleetObserver {
 public:
  // The window owns this observer through observer_, so the reference stays valid for as long as
  // the runner can call it.
  explicit Observer(FleetWindow& window) : window_(window) {}

  // The signals are emitted on the device's thread; ConnectReports queues them, so the model is
  // touched only on the GUI thread.
  void Renamed(size_t row, const DeviceTag& device) override {
    emit window_.DeviceRenamed(row, device);
  }
  void Searched(size_t row, const FleetVersions& versions) override {
    emit window_.DeviceSearched(row, versions);
  }
  void Display(size_t row, const DisplayChange& change) override {
    emit window_.DeviceDisplay(row, change);
  }
  // A job's message is the device's result, shown when it has finished.
  void Message(size_t, const std::string&, MessageIcon) override {}
  // The window asked once for all before the run; the answers given for it say nothing new.
  void Question(size_t, const std::string&, const std::string&) override {}
  void Note(size_t row, const std::string& text) override {
    emit window_.DeviceNote(row, QString::fromStdString(text));
  }
  void Finished(size_t row, const FleetResult& result) override {
    emit window_.DeviceFinished(row, result);
  }
  // rows is captured by copy, so the queued call does not depend on the runner's vector once this
  // returns.
  void WaveStarted(size_t wave, size_t waves, const std::vector<size_t>& rows) override {
    FleetWindow* window = &window_;
    QMetaObject::invokeMethod(
        window, [window, wave, waves, rows] { window->ShowWaveStart(wave, waves, rows); },
        Qt::QueuedConnection);
  }
  // Called directly on the runner thread, which blocks here until the window answers; it needs a
  // return value, so it cannot be queued.
  bool NextWave(const WaveReport& ended, size_t devicesInNext) override {
    return window_.AskNextWave(ended, devicesInNext);
  }

 private:
  FleetWindow& window_;
};

FleetWindow::FleetWindow(FleetRequest base, FleetCalls calls, QWidget* parent)
    : QWidget(parent, Qt::Window),
      base_(std::move(base)),
      calls_(std::move(calls)),
      observer_(std::make_unique<Observer>(*this)) {
  // Queued connections copy their arguments into events, which needs each argument type registered
  // before the first report is posted.
  qRegisterMetaType<DeviceTag>();
  qRegisterMetaType<DisplayChange>();
  qRegisterMetaType<FleetResult>();
  qRegisterMetaType<FleetRun>();
  qRegisterMetaType<std::vector<FleetTarget>>();
  qRegisterMetaType<FleetVersions>();
  qRegisterMetaType<std::vector<RecordedVersions>>();
  model_.SetPackage(base_.package);
  // The view shows the proxy, which sorts on kSortRole and re-sorts as rows change, so view rows
  // differ from model rows once the user sorts.
  sorted_.setSourceModel(&model_);
  sorted_.setSortRole(FleetModel::kSortRole);
  sorted_.setDynamicSortFilter(true);
  // Every request is copied from base_, so each one carries the job and a pointer to signal_, the
  // value Stop writes.
  base_.job = FirmwareUpgrade;
  base_.signal = &signal_;
  setObjectName(QStringLiteral("FleetWindow"));
  setWindowTitle(tr("Upgrade all devices"));

  QHBoxLayout* top = MakeTopRow();
  MakeTable();
  QHBoxLayout* bottom = MakeButtonRow();
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addWidget(table_, 1);
  layout->addLayout(bottom);

  connect(refresh_, &QPushButton::clicked, this, &FleetWindow::List);
  connect(start_, &QPushButton::clicked, this, &FleetWindow::Start);
  connect(stop_, &QPushButton::clicked, this, [this] { Stop(); });
  connect(save_, &QPushButton::clicked, this, &FleetWindow::AskSave);
  connect(&model_, &FleetModel::CheckedChanged, this, &FleetWindow::UpdateButtons);
  // The count in the status line is refreshed only while idle and before any run, so a run's
  // progress or conclusion is not overwritten by a check box.
  connect(&model_, &FleetModel::CheckedChanged, this, [this] {
    if (!Working() && !Listing() && !ran_) {
      ShowListingCount();
    }
  });
  ConnectReports();

  resize(1180, 440);
  // The window starts listing as soon as it is built.
  List();
}

// The listing's progress and status, and Refresh.
QHBoxLayout* FleetWindow::MakeTopRow() {
  busy_ = new QProgressBar(this);
  busy_->setObjectName(QStringLiteral("FleetListing"));
  // A range of 0 to 0 makes Qt draw an indeterminate busy bar.
  busy_->setRange(0, 0);
  busy_->setTextVisible(false);
  busy_->setFixedWidth(48);
  busy_->hide();
  status_ = new QLabel(this);
  status_->setObjectName(QStringLiteral("FleetStatus"));
  status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  status_->setWordWrap(true);
  refresh_ = new QPushButton(tr("&Refresh"), this);
  refresh_->setObjectName(QStringLiteral("Refresh"));
  refresh_->setToolTip(tr("List the devices again"));
  auto* top = new QHBoxLayout;
  top->addWidget(busy_);
  top->addWidget(status_, 1);
  AddSelectFailed(*top);
  top->addWidget(refresh_);
  return top;
}

void FleetWindow::MakeTable() {
  table_ = new QTableView(this);
  table_->setObjectName(QStringLiteral("FleetDevices"));
  table_->setModel(&sorted_);
  table_->setItemDelegateForColumn(FleetModel::kProgress, &progressDelegate_);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setSelectionMode(QAbstractItemView::SingleSelection);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->setAlternatingRowColors(true);
  table_->setWordWrap(false);
  // Tab goes on to the buttons; the arrow keys move within the table.
  table_->setTabKeyNavigation(false);
  table_->verticalHeader()->hide();
  QHeaderView* header = table_->horizontalHeader();
  header->setSectionResizeMode(QHeaderView::ResizeToContents);
  header->setSectionResizeMode(FleetModel::kProgress, QHeaderView::Fixed);
  // The step and the result share the room the other columns leave, so that the result stays in
  // sight on a small screen; a text cut short has its whole text in its tool tip.
  header->setSectionResizeMode(FleetModel::kStep, QHeaderView::Stretch);
  header->setSectionResizeMode(FleetModel::kResult, QHeaderView::Stretch);
  header->setStretchLastSection(true);
  // The fixed width has to be applied after the Fixed mode is set, since ResizeToContents would
  // otherwise size the column.
  header->resizeSection(FleetModel::kProgress, kProgressColumnWidth);
  // The rows stay in the listing's order until the user sorts by a column.
  header->setSortIndicator(-1, Qt::AscendingOrder);
  // Enabling sorting sorts at once by the indicator's column, so the indicator is cleared first to
  // keep the listing's order.
  table_->setSortingEnabled(true);
}

// Start, Stop, Save report and Close.
QHBoxLayout* FleetWindow::MakeButtonRow() {
  start_ = new QPushButton(tr("&Start"), this);
  start_->setObjectName(QStringLiteral("Start"));
  start_->setToolTip(tr("Upgrade the firmware of the devices checked, all at once"));
  stop_ = new QPushButton(tr("S&top"), this);
  stop_->setObjectName(QStringLiteral("Stop"));
  stop_->setToolTip(tr("Start no further device; the devices at work finish their upload"));
  save_ = new QPushButton(tr("Save re&port..."), this);
  save_->setObjectName(QStringLiteral("SaveReport"));
  auto* close = new QPushButton(tr("&Close"), this);
  close->setObjectName(QStringLiteral("Close"));
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(start_);
  bottom->addWidget(stop_);
  AddRolloutControls(*bottom);
  bottom->addStretch(1);
  bottom->addWidget(save_);
  bottom->addWidget(close);
  // Closing goes through closeEvent, which may refuse while devices are at work.
  connect(close, &QPushButton::clicked, this, &QWidget::close);
  return bottom;
}

// What the listing and the devices' threads report, queued to this window's thread.
void FleetWindow::ConnectReports() {
  // ListingDone is emitted on the lister thread; queuing it lets ShowListing join that thread
  // safely on the GUI thread.
  connect(this, &FleetWindow::ListingDone, this, &FleetWindow::ShowListing, Qt::QueuedConnection);
  // Run reports give the device's index within the run; ModelRow turns it into the model row taken
  // when the run began.
  connect(
      this, &FleetWindow::DeviceRenamed, this,
      [this](qulonglong row, const DeviceTag& device) { model_.Renamed(ModelRow(row), device); },
      Qt::QueuedConnection);
  connect(
      this, &FleetWindow::DeviceSearched, this,
      [this](qulonglong row, const FleetVersions& versions) {
        model_.Searched(ModelRow(row), versions);
      },
      Qt::QueuedConnection);
  connect(
      this, &FleetWindow::DeviceDisplay, this,
      [this](qulonglong row, const DisplayChange& change) {
        model_.Display(ModelRow(row), change);
      },
      Qt::QueuedConnection);
  connect(
      this, &FleetWindow::DeviceNote, this,
      [this](qulonglong row, const QString& text) {
        model_.Note(ModelRow(row), text.toStdString());
      },
      Qt::QueuedConnection);
  connect(this, &FleetWindow::DeviceFinished, this, &FleetWindow::ShowDeviceEnd,
          Qt::QueuedConnection);
  connect(this, &FleetWindow::RunDone, this, &FleetWindow::ShowRunEnd, Qt::QueuedConnection);
}

void FleetWindow::AddRolloutControls(QHBoxLayout& row) {
  waves_ = new QLineEdit(this);
  waves_->setObjectName(QStringLiteral("Waves"));
  waves_->setPlaceholderText(tr("all at once"));
  waves_->setToolTip(
      tr("Wave sizes, counts or percentages of the devices checked, such as 1,25%: a wave starts "
         "once the one before has ended; the devices left form the last wave"));
  waves_->setFixedWidth(110);
  maxFailures_ = new QLineEdit(this);
  maxFailures_->setObjectName(QStringLiteral("MaxFailures"));
  maxFailures_->setToolTip(
      tr("Failures allowed, N or P% of the devices checked: once more have failed, no further "
         "device starts and the others are held"));
  maxFailures_->setFixedWidth(80);
  auto* wavesLabel = new QLabel(tr("&Waves:"), this);
  wavesLabel->setBuddy(waves_);
  auto* limitLabel = new QLabel(tr("Failure &limit:"), this);
  limitLabel->setBuddy(maxFailures_);
  row.addSpacing(12);
  row.addWidget(wavesLabel);
  row.addWidget(waves_);
  row.addWidget(limitLabel);
  row.addWidget(maxFailures_);
  // Without waves a run has no limit unless one is given; with them the first failure stops it.
  const auto showDefault = [this] {
    // The placeholder shows the limit that PlanRollout applies when the field is left empty: "no
    // limit" without waves and 0 with them.
    maxFailures_->setPlaceholderText(waves_->text().trimmed().isEmpty() ? tr("no limit")
                                                                        : QStringLiteral("0"));
  };
  connect(waves_, &QLineEdit::textChanged, this, showDefault);
  showDefault();
  // A refused value's warning goes once the value is changed.
  connect(waves_, &QLineEdit::textChanged, this, &FleetWindow::RefusalMended);
  connect(maxFailures_, &QLineEdit::textChanged, this, &FleetWindow::RefusalMended);
}

void FleetWindow::AddSelectFailed(QHBoxLayout& row) {
  selectFailed_ = new QPushButton(tr("Select &failed"), this);
  selectFailed_->setObjectName(QStringLiteral("SelectFailed"));
  selectFailed_->setToolTip(tr("Check only the devices that failed in the last run"));
  selectFailed_->setEnabled(false);
  row.addWidget(selectFailed_);
  connect(selectFailed_, &QPushButton::clicked, this, &FleetWindow::SelectFailed);
}

FleetWindow::~FleetWindow() {
  // Neither thread is cut short: a listing ends within its bounds, a run when its devices have.
  // What they post to this window goes with it.
  if (runner_.joinable()) {
    // Stop also answers any open wave question with no, so a runner waiting in AskNextWave wakes
    // up and the join can end.
    Stop();
    runner_.join();
  }
  if (lister_.joinable()) {
    lister_.join();
  }
}

QString FleetWindow::PortText() const {
  return QString::fromStdString(PortNameOf(static_cast<PortId>(base_.settings.port)));
}

void FleetWindow::SetStatus(const QString& text) {
  // Any new status replaces a refusal, so RefusalMended will not restore text that is now out of
  // date.
  refusalShown_ = false;
  status_->setText(text);
}

void FleetWindow::ShowRefusal(const QString& why) {
  // After two refusals in a row, the saved text is still the status from before the first one, not
  // the first refusal.
  const QString before = refusalShown_ ? statusBeforeRefusal_ : status_->text();
  SetStatus(why);
  statusBeforeRefusal_ = before;
  refusalShown_ = true;
}

void FleetWindow::RefusalMended() {
  if (refusalShown_) {
    SetStatus(statusBeforeRefusal_);
  }
}

void FleetWindow::List() {
  if (Listing() || Working()) {
    return;
  }
  busy_->show();
  SetStatus(tr("Listing the devices on %1...").arg(PortText()));
  // The lambda captures a copy of base_, so the thread never reads the member while the GUI thread
  // may change it. The thread's last act is emitting ListingDone.
  lister_ = std::thread([this, request = base_] {
    std::string warning;
    std::vector<FleetTarget> targets = calls_.list(request, warning);
    std::vector<RecordedVersions> recorded;
    if (calls_.recorded) {
      recorded = calls_.recorded(targets);
    }
    emit ListingDone(std::move(targets), std::move(recorded), QString::fromStdString(warning));
  });
  UpdateButtons();
}

void FleetWindow::ShowListing(const std::vector<FleetTarget>& targets,
                              const std::vector<RecordedVersions>& recorded,
                              const QString& warning) {
  lister_.join();  // it has posted this, its last act
  busy_->hide();
  // A new listing replaces the rows, so the earlier run's results, and the report on them, are
  // gone.
  ran_ = false;
  listingWarning_ = warning;
  model_.SetTargets(targets, recorded);
  ShowListingCount();
  UpdateButtons();
  emit Listed();
}

// Counts the "Ok" rows and those of them already at the package's versions. For example, 5 rows
// with 3 Ok, 1 of those up to date and 2 checked give "5 devices found on <port>, 3 of them ready
// to upgrade, 2 checked. 1 already at the package's versions."
void FleetWindow::ShowListingCount() {
  const size_t rows = model_.Rows();
  size_t ok = 0;
  size_t upToDate = 0;
  for (size_t i = 0; i < rows; ++i) {
    ok += model_.Row(i).target.status == kDeviceOk;
    upToDate += model_.Row(i).target.status == kDeviceOk && model_.AtPackageVersions(model_.Row(i));
  }
  QString text;
  if (rows == 0) {
    text = tr("No device found on %1.").arg(PortText());
  } else {
    text = tr("%1 found on %2, %3 of them ready to upgrade, %4 checked.")
               .arg(rows == 1 ? tr("1 device") : tr("%1 devices").arg(rows))
               .arg(PortText())
               .arg(ok)
               .arg(model_.CheckedCount());
    if (upToDate != 0) {
      text += tr(" %1 already at the package's versions.").arg(upToDate);
    }
  }
  if (!listingWarning_.isEmpty()) {
    text += QLatin1Char(' ') + listingWarning_;
  }
  SetStatus(text);
}

void FleetWindow::Start() {
  const std::vector<size_t> rows = model_.CheckedRows();
  if (rows.empty() || Working() || Listing()) {
    return;
  }
  // The main window's job holds a port and may hold one of these devices.
  if (const QString why = calls_.blocked(); !why.isEmpty()) {
    SetStatus(why);
    return;
  }
  // Here the plan only checks the fields, so that a bad value is refused before the question is
  // asked; Run plans again into its own request.
  FleetRequest planned;
  if (QString why; !PlanRollout(rows.size(), planned, why)) {
    ShowRefusal(why);
    ShowMessageBox(this, why, QMessageBox::Warning);
    return;
  }
  const QString question =
      (rows.size() == 1 ? tr("Ok to update Firmware of 1 device?")
                        : tr("Ok to update Firmware of %1 devices?").arg(rows.size())) +
      tr("\n\nWARNING: You cannot cancel the upload procedure!");
  if (ShowMessageBox(this, question, QMessageBox::Question, QMessageBox::Yes | QMessageBox::No,
                     QMessageBox::Yes) != QMessageBox::Yes) {
    return;
  }
  Run();
}

void FleetWindow::Run() {
  // Fixed for the whole run: the runner numbers its devices by their place in this list, so it
  // must not change until ShowRunEnd.
  runRows_ = model_.CheckedRows();
  if (runRows_.empty() || Working() || Listing()) {
    return;
  }
  std::vector<FleetTarget> targets;
  for (size_t row : runRows_) {
    targets.push_back(model_.Row(row).target);
  }
  FleetRequest request = base_;
  request.yes = true;  // asked once for all
  if (QString why; !PlanRollout(targets.size(), request, why)) {
    ShowRefusal(why);
    return;
  }
  // State from the last run is reset before the thread starts. wavesStopped_ is reset under the
  // mutex because AskNextWave reads it.
  signal_.store(0);
  stopPressed_ = false;
  {
    std::lock_guard lock(waveMutex_);
    wavesStopped_ = false;
  }
  wave_ = 0;
  waveCount_ = 0;
  waveRows_.clear();
  // The same UTC format as the history's timestamps; it is written into the report.
  runStarted_ = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
  // Earlier results are cleared before the rows are locked, so the table shows each device as
  // waiting.
  model_.BeginRun(runRows_);
  model_.SetLocked(true);
  SetStatus(targets.size() == 1 ? tr("Upgrading 1 device...")
                                : tr("Upgrading %1 devices...").arg(targets.size()));
  // request and targets are moved into the thread, which emits RunDone as its last act; ShowRunEnd
  // joins it.
  runner_ = std::thread([this, request = std::move(request), targets = std::move(targets)] {
    FleetRun run = calls_.run(request, targets, *observer_);
    emit RunDone(std::move(run));
  });
  UpdateButtons();
  emit RunStarted();
}

void FleetWindow::Stop(int signal) {
  if (!Working()) {
    return;
  }
  // Only a stop from the window (signal 0) counts as pressed; an outside signal is passed through
  // as itself.
  stopPressed_ = signal == 0;
  int none = 0;
  // The exchange writes only while signal_ is still 0, so the first stop's signal is kept; a press
  // records SIGINT.
  signal_.compare_exchange_strong(none, signal == 0 ? SIGINT : signal);
  SetStatus(tr("Stopping: no further device starts; the devices at work finish their upload."));
  // Marks waves as stopped and answers no to any wave question now being asked, in that order
  // under the mutex.
  AnswerWave(false, true);
  UpdateButtons();
}

void FleetWindow::SelectFailed() {
  if (!Working() && !Listing()) {
    model_.CheckFailed();
  }
}

bool FleetWindow::PlanRollout(size_t devices, FleetRequest& request, QString& why) const {
  // "1, 25%" as well as "1,25%".
  const QString waves = waves_->text().simplified().remove(QLatin1Char(' '));
  const QString limit = maxFailures_->text().trimmed();
  std::string error;
  // The plan depends only on the two fields, not on what the request held before.
  request.waves.clear();
  request.maxFailures = {};
  if (!waves.isEmpty()) {
    const auto sizes = PlanWaves(waves.toStdString(), devices, error);
    if (!sizes) {
      why = tr("The wave sizes \"%1\" cannot be used: %2. Give counts or percentages of the "
               "devices checked, such as 1,25%; leave the field empty to upgrade all at once.")
                .arg(waves_->text().trimmed(), QString::fromStdString(error));
      return false;
    }
    request.waves = *sizes;
    request.verify = true;  // a wave is over when its devices are seen to come back
    // The default limit for waves; a limit typed in the field replaces it below, because the limit
    // is parsed after the waves.
    request.maxFailures = {true, false, 0};
  }
  if (!limit.isEmpty()) {
    const auto parsed = ParseFailureLimit(limit.toStdString(), error);
    if (!parsed) {
      why = tr("The failure limit \"%1\" cannot be used. Give a number of devices or a "
               "percentage of them, such as 2 or 10%.")
                .arg(limit);
      return false;
    }
    request.maxFailures = *parsed;
    // A limit that was typed in is marked as set, whatever the parser returned in that field.
    request.maxFailures.set = true;
  }
  return true;
}

bool FleetWindow::AskNextWave(const WaveReport& ended, size_t devicesInNext) {
  {
    std::lock_guard lock(waveMutex_);
    // A Stop marks this before it answers: either it is seen here or it answers below.
    if (wavesStopped_) {
      return false;
    }
    waveAsked_ = true;
    waveAnswer_.reset();
  }
  // The mutex is released while the question is posted, so the GUI thread can take it to answer.
  QMetaObject::invokeMethod(
      this, [this, ended, devicesInNext] { ShowWaveQuestion(ended, devicesInNext); },
      Qt::QueuedConnection);
  std::unique_lock lock(waveMutex_);
  // The predicate also covers an answer given between the unlock above and this wait, as well as
  // spurious wake-ups.
  waveAnswered_.wait(lock, [this] { return waveAnswer_.has_value(); });
  waveAsked_ = false;
  return *waveAnswer_;
}

void FleetWindow::ShowWaveQuestion(const WaveReport& ended, size_t devicesInNext) {
  {
    std::lock_guard lock(waveMutex_);
    // A Stop may have answered between the post and this call; then no box is shown.
    if (!waveAsked_ || waveAnswer_) {
      return;  // answered no before it could be shown
    }
  }
  const QString endedText = QString::fromStdString(WaveEndedText(ended));
  SetStatus(endedText);
  // The number of the next wave is one past the number of the wave that ended.
  auto* box =
      new QMessageBox(QMessageBox::Question, QCoreApplication::applicationName(),
                      endedText + QStringLiteral("\n\n") +
                          tr("Start wave %1 (%2)?").arg(ended.wave + 1).arg(Devices(devicesInNext)),
                      QMessageBox::Yes | QMessageBox::No, this);
  box->setObjectName(QStringLiteral("WaveQuestion"));
  // No is the default, so that pressing Enter does not start more devices.
  box->setDefaultButton(QMessageBox::No);
  box->setAttribute(Qt::WA_DeleteOnClose);
  // The box is opened rather than run modally, so the queued device reports keep reaching the
  // table while it waits.
  connect(box, &QMessageBox::finished, this, [this](int result) {
    waveQuestion_ = nullptr;  // answered by the box itself: nothing left to close
    AnswerWave(result == QMessageBox::Yes);
  });
  waveQuestion_ = box;
  box->open();
}

void FleetWindow::AnswerWave(bool yes, bool stop) {
  {
    std::lock_guard lock(waveMutex_);
    // Once set, wavesStopped_ is never cleared by a later answer; only Run resets it.
    wavesStopped_ = wavesStopped_ || stop;
    // Only the first answer counts; the finished signal of a box this function rejects lands here
    // and returns.
    if (!waveAsked_ || waveAnswer_) {
      return;
    }
    waveAnswer_ = yes;
  }
  // Notified after the lock is released, so the woken runner thread can take the mutex straight
  // away.
  waveAnswered_.notify_all();
  // waveQuestion_ is cleared before reject, so the finished handler that reject triggers finds
  // nothing left to close.
  if (QMessageBox* box = waveQuestion_) {
    waveQuestion_ = nullptr;
    box->reject();
  }
  // Stop stores its signal before calling this, so its own "Stopping" status stays and only a No
  // from the box is reported here.
  if (!yes && signal_.load() == 0) {
    SetStatus(tr("Stopped by the operator: the devices left are held."));
  }
}

void FleetWindow::ShowWaveStart(size_t wave, size_t waves, const std::vector<size_t>& rows) {
  // Kept so that ShowProgress can count just this wave's rows.
  wave_ = wave;
  waveCount_ = waves;
  waveRows_ = rows;
  if (signal_.load() == 0) {
    ShowProgress();
  }
}

size_t FleetWindow::ModelRow(qulonglong runRow) const {
  // at() throws for an index outside the run, rather than reading past the end.
  return runRows_.at(static_cast<size_t>(runRow));
}

void FleetWindow::ShowDeviceEnd(qulonglong runRow, const FleetResult& result) {
  model_.Finished(ModelRow(runRow), result);
  if (signal_.load() != 0) {
    return;  // the status line tells of the stop
  }
  ShowProgress();
}

void FleetWindow::ShowProgress() {
  // Counts results among the given run indices; held and not-started results count as ended but
  // neither succeeded nor failed.
  const auto count = [this](const std::vector<size_t>& runRows) {
    struct {
      size_t ended = 0, succeeded = 0, failed = 0;
    } counted;
    for (size_t runRow : runRows) {
      if (runRow >= runRows_.size()) {
        continue;
      }
      if (const auto& ended = model_.Row(runRows_[runRow]).result) {
        ++counted.ended;
        counted.succeeded += ended->Fine();
        counted.failed += FleetModel::Failed(*ended);
      }
    }
    return counted;
  };
  // With waves, only the current wave is counted. For example, wave 2 of 3 with 4 rows, one of
  // which ended in failure, gives "Wave 2 of 3: 1 of 4 done, 1 failed".
  if (waveCount_ > 1) {
    const auto wave = count(waveRows_);
    SetStatus(tr("Wave %1 of %2: %3 of %4 done, %5 failed")
                  .arg(wave_)
                  .arg(waveCount_)
                  .arg(wave.ended)
                  .arg(waveRows_.size())
                  .arg(wave.failed));
    return;
  }
  std::vector<size_t> all(runRows_.size());
  for (size_t i = 0; i < all.size(); ++i) {
    all[i] = i;
  }
  // Without waves, the whole run is counted. For example, 5 devices with 2 succeeded and 1 failed
  // give "2 succeeded, 1 failed, 2 to go".
  const auto run = count(all);
  SetStatus(tr("Upgrading %1: %2 succeeded, %3 failed, %4 to go.")
                .arg(Devices(runRows_.size()))
                .arg(run.succeeded)
                .arg(run.failed)
                .arg(runRows_.size() - run.ended));
}

void FleetWindow::ShowRunEnd(const FleetRun& run) {
  runner_.join();  // it has posted this, its last act
  // Every device has its result now, the ones never started too.
  for (size_t i = 0; i < run.results.size() && i < runRows_.size(); ++i) {
    model_.Finished(runRows_[i], run.results[i]);
  }
  model_.SetLocked(false);
  ran_ = true;
  // The report for this run is new, so it is marked as not yet saved.
  reportSaved_ = false;
  if (stopPressed_) {
    // When the window stopped the run, the conclusion is worded from a copy with stoppedBy
    // cleared, and the window adds its own note of the stop.
    FleetRun counted = run;
    counted.stoppedBy = 0;
    SetStatus(
        tr("%1 (stopped in the window)").arg(QString::fromStdString(FleetConclusion(counted))));
  } else {
    SetStatus(QString::fromStdString(FleetConclusion(run)));
  }
  UpdateButtons();
  emit RunFinished();
}

void FleetWindow::UpdateButtons() {
  const bool idle = !Working() && !Listing();
  refresh_->setEnabled(idle);
  start_->setEnabled(idle && !model_.CheckedRows().empty());
  // Stop stays disabled once a stop signal is stored, since a second one would change nothing.
  stop_->setEnabled(Working() && signal_.load() == 0);
  save_->setEnabled(idle && ran_);
  waves_->setEnabled(idle);
  maxFailures_->setEnabled(idle);
  bool anyFailed = false;
  for (size_t i = 0; i < model_.Rows() && !anyFailed; ++i) {
    const auto& result = model_.Row(i).result;
    anyFailed = result && FleetModel::Failed(*result);
  }
  selectFailed_->setEnabled(idle && anyFailed);
}

bool FleetWindow::SaveReport(const QString& file, QString* error) const {
  FleetModel::ReportRun run;
  run.started = runStarted_.toStdString();
  run.packageFolder = base_.packageDir;
  run.package = base_.package;
  if (!WriteSpreadsheetCsv(file, model_.ReportRows(run), error)) {
    return false;
  }
  // Marked only after the CSV has been written.
  reportSaved_ = true;
  return true;
}

void FleetWindow::AskSave() {
  const QString file = QFileDialog::getSaveFileName(
      this, tr("Save the report"), QDir::home().filePath(QStringLiteral("fleet-report.csv")),
      tr("CSV files (*.csv);;All files (*)"));
  // An empty name means the dialog was cancelled.
  if (file.isEmpty()) {
    return;
  }
  QString error;
  if (!SaveReport(file, &error)) {
    ShowMessageBox(this, error, QMessageBox::Warning);
  }
}

void FleetWindow::showEvent(QShowEvent* event) {
  // The window is placed only on its first show, so later shows keep where the user moved it.
  if (!placed_) {
    placed_ = true;
    FitScreen();
  }
  QWidget::showEvent(event);
}

void FleetWindow::FitScreen() {
  const QWidget* main = parentWidget();
  const QScreen* shown = main != nullptr ? main->screen() : screen();
  if (shown == nullptr) {
    return;
  }
  // The window's frame is not known before it is shown: a caption's height and a border.
  const int caption = style()->pixelMetric(QStyle::PM_TitleBarHeight);
  const int border = 8;
  const QRect room = shown->availableGeometry();
  // The largest outer size that fits. For example, a 1920x1040 work area with a 30-pixel caption
  // and 8-pixel borders allows 1904x994.
  const QSize most(room.width() - 2 * border, room.height() - caption - 2 * border);
  // The window shrinks to fit the screen, but not below its minimum size hint, unless that hint
  // itself exceeds the room.
  resize(size().boundedTo(most).expandedTo(minimumSizeHint().boundedTo(most)));
  const QSize outer = size() + QSize(2 * border, caption + 2 * border);
  QPoint place = room.topLeft();
  if (main != nullptr) {
    // Beside the main window where the screen has room, on its right or its left; else offset
    // from its corner by a caption, so that both captions stay in sight.
    const QRect beside = main->frameGeometry();
    if (beside.right() + outer.width() <= room.right()) {
      place = QPoint(beside.right() + 1, beside.top());
    } else if (beside.left() - outer.width() >= room.left()) {
      place = QPoint(beside.left() - outer.width(), beside.top());
    } else {
      place = beside.topLeft() + QPoint(caption + border, caption + border);
    }
  }
  // The max keeps the bounds ordered when the window is wider than the room. For example, left 0,
  // right 1919 and an outer width of 1196 allow x from 0 to 724.
  place.setX(
      std::clamp(place.x(), room.left(), std::max(room.left(), room.right() - outer.width() + 1)));
  place.setY(
      std::clamp(place.y(), room.top(), std::max(room.top(), room.bottom() - outer.height() + 1)));
  move(place);
}

void FleetWindow::closeEvent(QCloseEvent* event) {
  bool asked = false;
  {
    std::lock_guard lock(waveMutex_);
    // Checked under the mutex because the runner thread sets waveAsked_.
    asked = waveAsked_ && !waveAnswer_;
  }
  if (asked) {
    Stop();  // a window closed between two waves starts none of the next
  }
  // Devices still uploading keep the window open; the status explains why the close was refused.
  if (Working()) {
    SetStatus(
        tr("The devices are at work: an upload cut short leaves a device that does not start. "
           "The window can close once they have finished."));
    event->ignore();
    return;
  }
  event->accept();
}

}  // namespace veltr
