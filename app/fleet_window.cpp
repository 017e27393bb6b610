#include "app/fleet_window.h"

#include <QCloseEvent>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QVBoxLayout>

#include <csignal>
#include <utility>

#include "app/message_box.h"
#include "app/spreadsheet_csv.h"

namespace veltr {
namespace {

constexpr int kProgressColumnWidth = 190;

}  // namespace

// The runner's reports, from the devices' threads, turned into the window's queued signals.
class FleetWindow::Observer final : public IFleetObserver {
 public:
  explicit Observer(FleetWindow& window) : window_(window) {}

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

 private:
  FleetWindow& window_;
};

FleetWindow::FleetWindow(FleetRequest base, FleetCalls calls, QWidget* parent)
    : QWidget(parent, Qt::Window),
      base_(std::move(base)),
      calls_(std::move(calls)),
      observer_(std::make_unique<Observer>(*this)) {
  qRegisterMetaType<DeviceTag>();
  qRegisterMetaType<DisplayChange>();
  qRegisterMetaType<FleetResult>();
  qRegisterMetaType<FleetRun>();
  qRegisterMetaType<std::vector<FleetTarget>>();
  qRegisterMetaType<FleetVersions>();
  qRegisterMetaType<std::vector<RecordedVersions>>();
  model_.SetPackage(base_.package);
  sorted_.setSourceModel(&model_);
  sorted_.setSortRole(FleetModel::kSortRole);
  sorted_.setDynamicSortFilter(true);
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
  connect(&model_, &FleetModel::CheckedChanged, this, [this] {
    if (!Working() && !Listing() && !ran_) {
      ShowListingCount();
    }
  });
  ConnectReports();

  resize(1180, 440);
  List();
}

// The listing's progress and status, and Refresh.
QHBoxLayout* FleetWindow::MakeTopRow() {
  busy_ = new QProgressBar(this);
  busy_->setObjectName(QStringLiteral("FleetListing"));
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
  table_->verticalHeader()->hide();
  QHeaderView* header = table_->horizontalHeader();
  header->setSectionResizeMode(QHeaderView::ResizeToContents);
  header->setSectionResizeMode(FleetModel::kProgress, QHeaderView::Fixed);
  header->setStretchLastSection(true);
  header->resizeSection(FleetModel::kProgress, kProgressColumnWidth);
  // The rows stay in the listing's order until the user sorts by a column.
  header->setSortIndicator(-1, Qt::AscendingOrder);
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
  save_ = new QPushButton(tr("Save &report..."), this);
  save_->setObjectName(QStringLiteral("SaveReport"));
  auto* close = new QPushButton(tr("&Close"), this);
  close->setObjectName(QStringLiteral("Close"));
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(start_);
  bottom->addWidget(stop_);
  bottom->addStretch(1);
  bottom->addWidget(save_);
  bottom->addWidget(close);
  connect(close, &QPushButton::clicked, this, &QWidget::close);
  return bottom;
}

// What the listing and the devices' threads report, queued to this window's thread.
void FleetWindow::ConnectReports() {
  connect(this, &FleetWindow::ListingDone, this, &FleetWindow::ShowListing, Qt::QueuedConnection);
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

FleetWindow::~FleetWindow() {
  // Neither thread is cut short: a listing ends within its bounds, a run when its devices have.
  // What they post to this window goes with it.
  if (runner_.joinable()) {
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
  status_->setText(text);
}

void FleetWindow::List() {
  if (Listing() || Working()) {
    return;
  }
  busy_->show();
  SetStatus(tr("Listing the devices on %1...").arg(PortText()));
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
  ran_ = false;
  listingWarning_ = warning;
  model_.SetTargets(targets, recorded);
  ShowListingCount();
  UpdateButtons();
  emit Listed();
}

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
  signal_.store(0);
  stopPressed_ = false;
  runStarted_ = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
  model_.BeginRun(runRows_);
  model_.SetLocked(true);
  SetStatus(targets.size() == 1 ? tr("Upgrading 1 device...")
                                : tr("Upgrading %1 devices...").arg(targets.size()));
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
  stopPressed_ = signal == 0;
  int none = 0;
  signal_.compare_exchange_strong(none, signal == 0 ? SIGINT : signal);
  SetStatus(tr("Stopping: no further device starts; the devices at work finish their upload."));
  UpdateButtons();
}

size_t FleetWindow::ModelRow(qulonglong runRow) const {
  return runRows_.at(static_cast<size_t>(runRow));
}

void FleetWindow::ShowDeviceEnd(qulonglong runRow, const FleetResult& result) {
  model_.Finished(ModelRow(runRow), result);
  if (signal_.load() != 0) {
    return;  // the status line tells of the stop
  }
  size_t succeeded = 0;
  size_t failed = 0;
  for (size_t row : runRows_) {
    if (const auto& ended = model_.Row(row).result) {
      succeeded += ended->Fine();
      failed += !ended->Fine();
    }
  }
  SetStatus(tr("Upgrading %1: %2 succeeded, %3 failed, %4 to go.")
                .arg(runRows_.size() == 1 ? tr("1 device") : tr("%1 devices").arg(runRows_.size()))
                .arg(succeeded)
                .arg(failed)
                .arg(runRows_.size() - succeeded - failed));
}

void FleetWindow::ShowRunEnd(const FleetRun& run) {
  runner_.join();  // it has posted this, its last act
  // Every device has its result now, the ones never started too.
  for (size_t i = 0; i < run.results.size() && i < runRows_.size(); ++i) {
    model_.Finished(runRows_[i], run.results[i]);
  }
  model_.SetLocked(false);
  ran_ = true;
  reportSaved_ = false;
  if (stopPressed_) {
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
  stop_->setEnabled(Working() && signal_.load() == 0);
  save_->setEnabled(idle && ran_);
}

bool FleetWindow::SaveReport(const QString& file, QString* error) const {
  FleetModel::ReportRun run;
  run.started = runStarted_.toStdString();
  run.packageFolder = base_.packageDir;
  run.package = base_.package;
  if (!WriteSpreadsheetCsv(file, model_.ReportRows(run), error)) {
    return false;
  }
  reportSaved_ = true;
  return true;
}

void FleetWindow::AskSave() {
  const QString file = QFileDialog::getSaveFileName(
      this, tr("Save the report"), QDir::home().filePath(QStringLiteral("fleet-report.csv")),
      tr("CSV files (*.csv);;All files (*)"));
  if (file.isEmpty()) {
    return;
  }
  QString error;
  if (!SaveReport(file, &error)) {
    ShowMessageBox(this, error, QMessageBox::Warning);
  }
}

void FleetWindow::closeEvent(QCloseEvent* event) {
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
