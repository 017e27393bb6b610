/*
 * Reads the device history on a worker thread and shows it as two tables: the devices, and below
 * them the jobs of the one device selected. Refresh reads either the local history file or, with
 * "In the shared history" checked, a serial-number search of the shared server. The worker posts a
 * HistorySnapshot back to the window's thread, where Show joins the thread, refills the devices
 * and reselects the same device. Selecting a device rebuilds the jobs table from that same
 * snapshot. Sync runs a second worker that sends unsent records and then reads the history again;
 * Export writes either table as CSV, as it is shown.
 */
#include "app/history_window.h"

#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QMetaObject>
#include <QRegularExpression>
#include <QScreen>
#include <QSettings>
#include <QShowEvent>
#include <QSplitter>
#include <QVBoxLayout>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <utility>

#include "app/message_box.h"
#include "app/settings.h"
#include "app/spreadsheet_csv.h"
#include "engine/device_info.h"
#include "engine/run_end.h"
#include "history/history_export.h"
#include "history/history_outbox.h"
#include "history/history_store.h"
#include "protocol/result_code.h"

namespace veltr {
namespace {

using history::DeviceRecord;
using history::DeviceSummary;
using history::JobRecord;

// Each cell sorts on this role: version words and times sort as what they are, not as text.
constexpr int kSortRole = Qt::UserRole;
// Column 0 of a device row keeps the row's place in the snapshot.
constexpr int kIndexRole = Qt::UserRole + 1;
// A cell whose export differs from what it shows (a message of several lines) keeps it here.
constexpr int kExportRole = Qt::UserRole + 2;
// The devices table first sorts on this column, newest first.
constexpr int kLastSeenColumn = 4;
// The two columns of who sent a row of the shared history (laptop, technician), beside the last
// job and the result: hidden for this laptop's own history.
constexpr int kDeviceLaptopColumn = 6;
// In the jobs table the two origin columns follow Started, Job and Result, so they begin at column
// 3.
constexpr int kJobLaptopColumn = 3;
// A search of the shared history shows at most this many devices.
constexpr int64_t kSharedDevicesShown = 200;
// How long "Sync now" and a reading of the shared history may take.
constexpr auto kSharedDeadline = std::chrono::seconds(60);

// Converts the store's std::string fields for Qt, read as UTF-8 by QString::fromStdString.
QString Text(const std::string& text) {
  return QString::fromStdString(text);
}

// The tip carries the full text, because the tables do not wrap and a wide cell is cut off.
QStandardItem* TextCell(const std::string& text) {
  auto* item = new QStandardItem(Text(text));
  item->setData(Text(text), kSortRole);
  item->setToolTip(Text(text));
  return item;
}

// An unknown version shows "?" and sorts before every known one.
QStandardItem* VersionCell(const std::optional<int>& word) {
  // The unsigned cast feeds FormatVersion, while the sort role keeps the int, with -1 standing for
  // an unknown version.
  auto* item = new QStandardItem(word ? Text(FormatVersion(static_cast<uint32_t>(*word)))
                                      : QStringLiteral("?"));
  item->setData(word ? *word : -1, kSortRole);
  return item;
}

// The system's messages have several lines; the cell shows them on one, the tip as they are.
QStandardItem* MessageCell(const std::string& message) {
  // Only the line feeds become spaces, so a two-line message "a\nb" shows and sorts as "a b". The
  // export role keeps the original so CSV exports retain the breaks.
  QString oneLine = Text(message);
  oneLine.replace(QLatin1Char('\n'), QLatin1Char(' '));
  auto* item = new QStandardItem(oneLine);
  item->setData(oneLine, kSortRole);
  item->setData(Text(message), kExportRole);
  item->setToolTip(Text(message));
  return item;
}

// A job's outcome in words: "ok", "failed: CRC (7)", "running", "interrupted". A search's code
// is a connection result, any other job's a result code.
std::string OutcomeWords(const JobRecord& job) {
  // A job still running, one without a code, or one ending with code 0 is worded by
  // JobOutcomeText. Only ended jobs with a nonzero code get the "failed:" form.
  if (job.state != history::kJobEnded || !job.resultCode || *job.resultCode == 0) {
    return history::JobOutcomeText(job);
  }
  const int code = *job.resultCode;
  std::string words;
  if (code == kExitStillInUpgradeMode) {
    words = "still in upgrade mode";
  } else if (code == kExitUsage) {
    words = "refused";
  } else if (job.kind == "connect" || code == 9 || code == 10) {
    words = ConnectResultText(static_cast<ConnectResult>(code));
  } else {
    words = ResultText(code);
  }
  return "failed: " + words + " (" + std::to_string(code) + ")";
}

// When a job started, as it sorts: jobs of the same second keep the order they were recorded in.
QStandardItem* StartedCell(const JobRecord& job) {
  auto* item = TextCell(job.startedAt);
  // Appending the id, zero-padded to 20 digits, makes text order follow id order. With the same
  // start time, id 42 becomes "...00000000000000000042" and sorts before id 100's
  // "...00000000000000000100", where plain text would put "100" first.
  item->setData(Text(job.startedAt) + QStringLiteral(" %1").arg(job.id, 20, 10, QLatin1Char('0')),
                kSortRole);
  return item;
}

QString LastJobText(const DeviceSummary& summary) {
  if (!summary.lastJob) {
    return QObject::tr("none");
  }
  return Text(summary.lastJob->kind + " " + OutcomeWords(*summary.lastJob));
}

QString FailedAt(const JobRecord& job) {
  // The ": " separator appears only when both parts are present. Step "erase" with detail "block
  // 3" gives "erase: block 3"; a step alone or a detail alone shows by itself.
  return Text(job.failingStep + (job.failingDetail.empty() || job.failingStep.empty() ? "" : ": ") +
              job.failingDetail);
}

QString PackageText(const JobRecord& job) {
  std::string text = job.packageFolder;
  if (job.packageVersion) {
    // The version follows the folder in parentheses, with a space only when there is a folder, so
    // a version alone reads "(x.y)".
    text += (text.empty() ? "" : " ") + std::string("(") +
            FormatVersion(static_cast<uint32_t>(*job.packageVersion)) + ")";
  }
  return Text(text);
}

QTableView* MakeTable(QSortFilterProxyModel& sorted, const QString& name, QWidget* parent) {
  auto* view = new QTableView(parent);
  view->setObjectName(name);
  // The sort role is set on the proxy, so clicking a heading sorts by the typed values stored
  // under kSortRole rather than by the shown text.
  sorted.setSortRole(kSortRole);
  view->setModel(&sorted);
  view->setSortingEnabled(true);
  view->setSelectionBehavior(QAbstractItemView::SelectRows);
  // One row at a time, because the jobs pane and the jobs export follow a single selected device.
  view->setSelectionMode(QAbstractItemView::SingleSelection);
  view->setEditTriggers(QAbstractItemView::NoEditTriggers);
  view->setAlternatingRowColors(true);
  view->setWordWrap(false);
  view->verticalHeader()->hide();
  view->horizontalHeader()->setStretchLastSection(true);
  return view;
}

// What a table shows, as CSV: its headings, then its rows in the order shown; a cell as shown,
// a message with its line breaks; a column hidden is left out.
std::vector<std::vector<std::string>> ShownRows(const QTableView& view) {
  // The view's model is the sorting and filtering proxy, so rows come in their shown order and
  // rows hidden by Find are left out.
  const QAbstractItemModel& model = *view.model();
  // Row 0 holds the headings, and each later row is one table row with the same hidden columns
  // skipped.
  std::vector<std::vector<std::string>> rows(1);
  for (int column = 0; column < model.columnCount(); ++column) {
    if (!view.isColumnHidden(column)) {
      rows[0].push_back(model.headerData(column, Qt::Horizontal).toString().toStdString());
    }
  }
  for (int row = 0; row < model.rowCount(); ++row) {
    std::vector<std::string>& cells = rows.emplace_back();
    for (int column = 0; column < model.columnCount(); ++column) {
      if (view.isColumnHidden(column)) {
        continue;
      }
      const QModelIndex index = model.index(row, column);
      const QVariant full = index.data(kExportRole);
      // The export role is used when a cell has one, as message cells do, so the CSV keeps the
      // message's line breaks; other cells export their shown text.
      cells.push_back((full.isValid() ? full : index.data()).toString().toStdString());
    }
  }
  return rows;
}

// Who sent a row: its laptop and technician, the clock's offset when it was off.
QList<QStandardItem*> OriginCells(const history::SharedOrigin* origin) {
  // Rows of this laptop's own history have no origin and get two empty cells, so every row keeps
  // the same column count.
  if (origin == nullptr) {
    return {TextCell(""), TextCell("")};
  }
  std::string laptop = origin->laptop;
  if (origin->clockOffset) {
    // The offset is added to the laptop name, for example "(clock off by 30 s)".
    laptop += " (clock off by " + std::to_string(*origin->clockOffset) + " s)";
  }
  return {TextCell(laptop), TextCell(origin->technician)};
}

history::PgDeadline SharedDeadline(const std::atomic<bool>* cancel = nullptr) {
  // The deadline runs 60 seconds from this call. The optional cancel flag lets the destructor's
  // closing_ end a sync early.
  history::PgDeadline deadline;
  deadline.until = std::chrono::steady_clock::now() + kSharedDeadline;
  deadline.cancel = cancel;
  return deadline;
}

}  // namespace

std::optional<history::SharedServer> SharedServerFromSettings(QString* problem) {
  const QSettings store(QString::fromLatin1(kSettingsOrganisation),
                        QString::fromLatin1(kSettingsApplication));
  // The setting is read as "group/key" from the program's QSettings. A missing value is passed on
  // as nullopt, which ChooseSharedServer tells apart from an empty string.
  const QVariant value = store.value(QStringLiteral("%1/%2").arg(
      QLatin1String(history::kSharedServerGroup), QLatin1String(history::kSharedServerKey)));
  std::optional<std::string> setting;
  if (value.isValid()) {
    setting = value.toString().toStdString();
  }
  std::string error;
  auto server = history::ChooseSharedServer(setting, error);
  // The problem is always overwritten, so when a server is chosen it receives whatever text
  // ChooseSharedServer left in error.
  if (problem != nullptr) {
    *problem = Text(error);
  }
  return server;
}

// Runs on the reader thread. An open or device-search failure gives a snapshot with only a
// problem; the unsent count is left unset here, and Show carries over the file's count.
HistorySnapshot ReadSharedSnapshot(const history::SharedServer& server, const std::string& text) {
  HistorySnapshot snapshot;
  snapshot.shared = true;
  history::SharedHistoryReader reader;
  if (!reader.Open(server, SharedDeadline())) {
    snapshot.problem = Text(reader.Error());
    return snapshot;
  }
  history::SharedFilter filter;
  filter.serialContains = text;
  filter.limit = kSharedDevicesShown;
  const auto devices = reader.Devices(filter);
  if (!devices) {
    snapshot.problem = Text(reader.Error());
    return snapshot;
  }
  std::vector<std::string> asked;
  // The shared history can hold one serial number several times, once per laptop that sent it.
  // Each device row is kept with its origin, at the same index in deviceOrigins.
  for (const history::SharedDevice& shared : *devices) {
    snapshot.devices.push_back(
        {shared.device, shared.lastJob ? std::optional(shared.lastJob->job) : std::nullopt});
    snapshot.deviceOrigins.push_back(shared.origin);
    // Jobs are fetched once per serial number, so a device listed by several laptops does not get
    // its jobs added twice.
    if (std::find(asked.begin(), asked.end(), shared.device.serialNumber) != asked.end()) {
      continue;
    }
    asked.push_back(shared.device.serialNumber);
    const auto jobs = reader.Jobs(shared.device.serialNumber, "");
    // A serial number whose jobs cannot be read adds no jobs and sets no problem. Each job's
    // origin is pushed in step with it, so jobOrigins[i] belongs to jobs[i].
    for (const history::SharedJob& job : jobs.value_or(std::vector<history::SharedJob>())) {
      snapshot.jobs.push_back(job.job);
      snapshot.jobOrigins.push_back(job.origin);
    }
  }
  return snapshot;
}

HistorySnapshot ReadHistorySnapshot(const std::string& path) {
  HistorySnapshot snapshot;
  // An empty path is taken to mean that no state directory could be found.
  if (path.empty()) {
    snapshot.problem = QObject::tr(
        "No place for the device history: neither XDG_STATE_HOME nor "
        "HOME is set.");
    return snapshot;
  }
  std::error_code ec;
  // No file yet means nothing recorded and nothing to send. It is reported as zero unsent records
  // with no devices and no problem.
  if (!std::filesystem::exists(path, ec)) {
    snapshot.unsent = 0;
    return snapshot;
  }
  history::HistoryStore store;
  history::HistoryOpenOptions options;
  // The store is opened read-only and never created, so viewing the history does not make a file
  // or change one.
  options.create = false;
  options.readOnly = true;
  if (!store.Open(path, options)) {
    snapshot.problem = Text(store.Reason());
    return snapshot;
  }
  snapshot.devices = store.Devices();
  snapshot.jobs = store.Jobs();
  history::HistoryOutbox outbox(store);
  snapshot.unsent = outbox.Unsent();
  return snapshot;
}

// The order of construction matters. serialFilter_ must exist before MakeSharedBar connects to it;
// findShared_ must exist before the top bar places it; syncNow_ and findShared_ must exist before
// SetSharedServer enables them; jobsCaption_ and exportJobs_ must exist before FillJobs.
CHistoryWindow::CHistoryWindow(QString path, QWidget* parent)
    : QWidget(parent, Qt::Window), path_(std::move(path)) {
  setObjectName(QStringLiteral("HistoryWindow"));
  setWindowTitle(tr("Device history"));

  state_ = new QLabel(this);
  state_->setObjectName(QStringLiteral("HistoryState"));
  state_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  state_->setWordWrap(true);
  auto* refresh = new QPushButton(tr("&Refresh"), this);
  refresh->setObjectName(QStringLiteral("Refresh"));
  connect(refresh, &QPushButton::clicked, this, &CHistoryWindow::Refresh);
  serialFilter_ = new QLineEdit(this);
  serialFilter_->setObjectName(QStringLiteral("SerialFilter"));
  serialFilter_->setPlaceholderText(tr("Serial number"));
  serialFilter_->setClearButtonEnabled(true);
  // The hint whole, beside the clear button.
  serialFilter_->setMinimumWidth(
      serialFilter_->fontMetrics().horizontalAdvance(serialFilter_->placeholderText()) + 48);
  serialFilter_->setToolTip(tr("Show only the devices whose serial number holds this text"));
  auto* filterLabel = new QLabel(tr("&Find:"), this);
  filterLabel->setBuddy(serialFilter_);
  connect(serialFilter_, &QLineEdit::textChanged, this, &CHistoryWindow::FilterSerial);
  auto* exportDevices = new QPushButton(tr("&Export..."), this);
  exportDevices->setObjectName(QStringLiteral("ExportDevices"));
  connect(exportDevices, &QPushButton::clicked, this, [this] { AskExport(true); });

  devicesModel_.setHorizontalHeaderLabels(
      {tr("Type"), tr("Serial number"), tr("Logic"), tr("Processor"), tr("Last seen"),
       tr("Last job"), tr("Laptop"), tr("By"), tr("Hardware"), tr("Uploader"), tr("User text 1"),
       tr("User text 2"), tr("Reached on"), tr("First seen")});
  devicesSorted_.setSourceModel(&devicesModel_);
  // Find filters on column 1, the serial number.
  devicesSorted_.setFilterKeyColumn(1);
  jobsModel_.setHorizontalHeaderLabels(
      {tr("Started"), tr("Job"), tr("Result"), tr("Laptop"), tr("By"), tr("Logic before"),
       tr("Logic after"), tr("Processor before"), tr("Processor after"), tr("Message"),
       tr("Failed at"), tr("Package"), tr("Ended"), tr("Wire trace")});
  jobsSorted_.setSourceModel(&jobsModel_);

  auto* splitter = new QSplitter(Qt::Vertical, this);
  auto* top = new QWidget(splitter);
  auto* topLayout = new QVBoxLayout(top);
  topLayout->setContentsMargins(0, 0, 0, 0);
  auto* topBar = new QHBoxLayout;
  QWidget* sharedBar = MakeSharedBar();
  topBar->addWidget(state_, 1);
  topBar->addWidget(filterLabel);
  topBar->addWidget(serialFilter_);
  topBar->addWidget(findShared_);
  topBar->addWidget(refresh);
  topBar->addWidget(exportDevices);
  topLayout->addLayout(topBar);
  topLayout->addWidget(sharedBar);
  devicesView_ = MakeTable(devicesSorted_, QStringLiteral("Devices"), top);
  // The laptop and technician columns start hidden; FillDevices shows them only for a shared
  // snapshot.
  for (int column = kDeviceLaptopColumn; column < kDeviceLaptopColumn + 2; ++column) {
    devicesView_->setColumnHidden(column, true);  // until the shared history is shown
  }
  topLayout->addWidget(devicesView_);

  MakeJobsPane(splitter);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(splitter);
  // Connected after the view has its model, so that selectionModel() is the one in use. Every
  // change of selection rebuilds the jobs table.
  connect(devicesView_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          &CHistoryWindow::FillJobs);
  // The latest first, until the user sorts otherwise.
  devicesView_->sortByColumn(kLastSeenColumn, Qt::DescendingOrder);
  // Sorting is set before any rows arrive, and the proxy keeps that order as rows are added.
  jobsView_->sortByColumn(0, Qt::DescendingOrder);
  resize(900, 560);
  state_->setText(tr("Reading %1...").arg(QDir::toNativeSeparators(path_)));
  QString problem;
  auto server = SharedServerFromSettings(&problem);
  SetSharedServer(std::move(server), problem);
  // Fills the jobs pane's caption and disables its export before any data is read.
  FillJobs();
  Refresh();
}

// The jobs of the device selected, below the devices.
void CHistoryWindow::MakeJobsPane(QWidget* splitter) {
  auto* bottom = new QWidget(splitter);
  auto* bottomLayout = new QVBoxLayout(bottom);
  bottomLayout->setContentsMargins(0, 0, 0, 0);
  auto* bottomBar = new QHBoxLayout;
  jobsCaption_ = new QLabel(bottom);
  jobsCaption_->setObjectName(QStringLiteral("JobsCaption"));
  exportJobs_ = new QPushButton(tr("E&xport..."), bottom);
  exportJobs_->setObjectName(QStringLiteral("ExportJobs"));
  connect(exportJobs_, &QPushButton::clicked, this, [this] { AskExport(false); });
  bottomBar->addWidget(jobsCaption_, 1);
  bottomBar->addWidget(exportJobs_);
  bottomLayout->addLayout(bottomBar);
  jobsView_ = MakeTable(jobsSorted_, QStringLiteral("Jobs"), bottom);
  bottomLayout->addWidget(jobsView_);
}

// The line of the shared history and "Sync now"; and "In the shared history" beside Find (which
// the caller places).
QWidget* CHistoryWindow::MakeSharedBar() {
  findShared_ = new QCheckBox(tr("In the &shared history"), this);
  findShared_->setObjectName(QStringLiteral("FindShared"));
  findShared_->setToolTip(
      tr("Find looks in the shared history of every laptop (press Enter to search)"));
  // Toggling the box reads again at once, switching between the local file and a shared search.
  connect(findShared_, &QCheckBox::toggled, this, &CHistoryWindow::Refresh);
  // For the shared history, each search is a query to the server, so it runs on Enter and not on
  // every key. Typing still filters the rows already shown.
  connect(serialFilter_, &QLineEdit::returnPressed, this, [this] {
    if (findShared_->isChecked()) {
      Refresh();
    }
  });
  auto* bar = new QWidget(this);
  auto* layout = new QHBoxLayout(bar);
  layout->setContentsMargins(0, 0, 0, 0);
  shared_ = new QLabel(bar);
  shared_->setObjectName(QStringLiteral("SharedState"));
  shared_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  shared_->setWordWrap(true);
  syncNow_ = new QPushButton(tr("S&ync now"), bar);
  syncNow_->setObjectName(QStringLiteral("SyncNow"));
  syncNow_->setToolTip(tr("Send the records the shared history does not have yet"));
  connect(syncNow_, &QPushButton::clicked, this, &CHistoryWindow::Sync);
  layout->addWidget(shared_, 1);
  layout->addWidget(syncNow_);
  return bar;
}

void CHistoryWindow::SetSharedServer(std::optional<history::SharedServer> server, QString problem) {
  server_ = std::move(server);
  serverProblem_ = std::move(problem);
  // A message from an earlier sync is dropped so it is never shown against a newly chosen server.
  lastSync_.clear();
  syncNow_->setEnabled(server_.has_value() && !Syncing());
  findShared_->setEnabled(server_.has_value());
  if (!server_) {
    findShared_->setChecked(false);
  }
  ShowShared();
}

// How many of this history's records the shared history lacks, or why it cannot be told.
void CHistoryWindow::ShowShared() {
  // When no server is set, the reason from the settings is shown, or a plain line when there is no
  // reason.
  if (!server_) {
    shared_->setText(serverProblem_.isEmpty() ? tr("No shared history is set up.")
                                              : serverProblem_);
    return;
  }
  const QString server = Text(server_->name);
  if (!lastSync_.isEmpty()) {
    shared_->setText(lastSync_);
  } else if (!snapshot_.unsent) {
    shared_->setText(tr("The shared history is on server \"%1\".").arg(server));
  } else if (*snapshot_.unsent == 0) {
    shared_->setText(
        tr("Every record of this history is in the shared history on server \"%1\".").arg(server));
  } else {
    const auto count = static_cast<qlonglong>(*snapshot_.unsent);
    shared_->setText(
        count == 1 ? tr("1 record not yet in the shared history on server \"%1\".").arg(server)
                   : tr("%1 records not yet in the shared history on server \"%2\".")
                         .arg(count)
                         .arg(server));
  }
}

void CHistoryWindow::Sync() {
  if (!server_ || Syncing()) {
    return;
  }
  syncNow_->setEnabled(false);
  shared_->setText(
      tr("Sending the records to the shared history on server \"%1\"...").arg(Text(server_->name)));
  // The thread gets copies of the path and the server, so nothing it reads is shared with the
  // window's thread. The result is posted back queued, to be handled on the window's thread.
  syncer_ = std::thread([this, path = path_.toStdString(), server = *server_] {
    history::SyncOptions options;
    options.deadline = SharedDeadline(&closing_);
    history::SyncReport report = history::SyncSharedHistory(path, server, options);
    QMetaObject::invokeMethod(
        this, [this, report = std::move(report)] { ShowSynced(report); }, Qt::QueuedConnection);
  });
}

void CHistoryWindow::ShowSynced(const history::SyncReport& report) {
  syncer_.join();  // it has posted this, its last act
  // lastSync_ stays empty after a full sync, so ShowShared falls back to the fresh count;
  // otherwise it holds what was left unsent.
  lastSync_ = report.done ? QString() : Text(history::UnsentText(report));
  syncNow_->setEnabled(server_.has_value());
  ShowShared();
  Refresh();  // the count read again
  emit Synced();
}

CHistoryWindow::~CHistoryWindow() {
  // A reading in progress ends on its own soon, a sync at its next look at the network; their
  // results, posted to this window, go with it.
  closing_ = true;
  // closing_ is set before joining, so a sync waiting on the network sees the cancel through its
  // deadline rather than running out the 60 seconds.
  if (syncer_.joinable()) {
    syncer_.join();
  }
  if (reader_.joinable()) {
    reader_.join();
  }
}

void CHistoryWindow::Refresh() {
  // A reading under way is not started twice. again_ asks Show for one more reading when this one
  // ends, and any number of presses in the meantime add up to that single reading.
  if (reader_.joinable()) {
    again_ = true;
    return;
  }
  std::optional<history::SharedServer> shared;
  // The shared server is used only when the box is checked and a server is set; otherwise the
  // local file is read.
  if (findShared_->isChecked() && server_) {
    shared = server_;
  }
  // The filter text is captured, trimmed, when the reading starts; later typing does not change
  // this search.
  reader_ = std::thread([this, path = path_.toStdString(), shared = std::move(shared),
                         text = serialFilter_->text().trimmed().toStdString()] {
    HistorySnapshot snapshot =
        shared ? ReadSharedSnapshot(*shared, text) : ReadHistorySnapshot(path);
    QMetaObject::invokeMethod(
        this, [this, snapshot = std::move(snapshot)]() mutable { Show(std::move(snapshot)); },
        Qt::QueuedConnection);
  });
}

void CHistoryWindow::Show(HistorySnapshot snapshot) {
  reader_.join();  // it has posted this, its last act
  // The same device stays selected across a reading.
  std::string type;
  std::string serialNumber;
  if (const QModelIndexList rows = devicesView_->selectionModel()->selectedRows();
      !rows.isEmpty()) {
    // The selected device is remembered by the texts of columns 0 and 1, its type and serial
    // number, because row numbers change once the rows are rebuilt.
    const int row = devicesSorted_.mapToSource(rows.front()).row();
    type = devicesModel_.item(row, 0)->text().toStdString();
    serialNumber = devicesModel_.item(row, 1)->text().toStdString();
  }
  devicesModel_.removeRows(0, devicesModel_.rowCount());
  // The count of unsent records is the file's: a reading of the shared history keeps it.
  if (snapshot.shared) {
    snapshot.unsent = snapshot_.unsent;
  }
  snapshot_ = std::move(snapshot);
  ShowShared();
  FillDevices(type, serialNumber);
  ShowCount();
  // The repeat reading starts only after this snapshot is shown, so reader_ is free again for the
  // new thread.
  if (again_) {
    again_ = false;
    Refresh();
  }
  emit Loaded();
}

void CHistoryWindow::ShowCount() {
  const QString file = QDir::toNativeSeparators(path_);
  // A problem replaces the count entirely.
  if (!snapshot_.problem.isEmpty()) {
    state_->setText(snapshot_.problem);
    return;
  }
  const auto count = static_cast<qulonglong>(snapshot_.devices.size());
  QString text;
  if (snapshot_.shared) {
    text = tr("%1 found in the shared history on server \"%2\".")
               .arg(count == 1 ? tr("1 device") : tr("%1 devices").arg(count))
               .arg(server_ ? Text(server_->name) : QString());
  } else if (count == 0) {
    // An empty local history returns here, before the "Find shows" note is added.
    state_->setText(tr("No device recorded in %1.").arg(file));
    return;
  } else {
    text = count == 1 ? tr("1 device recorded in %1.").arg(file)
                      : tr("%1 devices recorded in %2.").arg(count).arg(file);
  }
  // Find shows part of them: the line says how many, so that it does not read as all.
  const auto shown = static_cast<qulonglong>(devicesSorted_.rowCount());
  if (shown != count) {
    text += QLatin1Char(' ') +
            (shown == 0 ? tr("Find shows none of them.") : tr("Find shows %1 of them.").arg(shown));
  }
  state_->setText(text);
}

void CHistoryWindow::FillDevices(const std::string& type, const std::string& serialNumber) {
  int reselect = -1;
  for (size_t i = 0; i < snapshot_.devices.size(); ++i) {
    const DeviceSummary& summary = snapshot_.devices[i];
    const DeviceRecord& device = summary.device;
    auto* lastJob = new QStandardItem(LastJobText(summary));
    lastJob->setData(lastJob->text(), kSortRole);
    // Twelve cells are built here; the two origin cells are inserted at column 6, making the
    // fourteen headings.
    QList<QStandardItem*> row = {TextCell(device.type),
                                 TextCell(device.serialNumber),
                                 VersionCell(device.logicVersion),
                                 VersionCell(device.processorVersion),
                                 TextCell(device.lastSeen),
                                 lastJob,
                                 VersionCell(device.hardwareVersion),
                                 VersionCell(device.uploaderVersion),
                                 TextCell(device.userText1),
                                 TextCell(device.userText2),
                                 TextCell(history::ReachedText(device)),
                                 TextCell(device.firstSeen)};
    const auto origin =
        OriginCells(i < snapshot_.deviceOrigins.size() ? &snapshot_.deviceOrigins[i] : nullptr);
    // Inserting the technician and then the laptop at the same place leaves the laptop at column 6
    // and the technician at 7, matching "Laptop" and "By".
    row.insert(kDeviceLaptopColumn, origin[1]);
    row.insert(kDeviceLaptopColumn, origin[0]);
    // Column 0 keeps the row's index in snapshot_.devices, so SelectedDevice finds the record
    // whatever the sort order.
    row.front()->setData(static_cast<int>(i), kIndexRole);
    devicesModel_.appendRow(row);
    // If the shared history lists the device several times, the last matching row is the one
    // reselected.
    if (device.type == type && device.serialNumber == serialNumber) {
      reselect = static_cast<int>(i);
    }
  }
  for (int column = kDeviceLaptopColumn; column < kDeviceLaptopColumn + 2; ++column) {
    devicesView_->setColumnHidden(column, !snapshot_.shared);
  }
  devicesView_->resizeColumnsToContents();
  if (reselect >= 0) {
    const QModelIndex shown = devicesSorted_.mapFromSource(devicesModel_.index(reselect, 0));
    devicesView_->selectRow(shown.row());
  }
  // Called even when a row was reselected, so the pane is right when no device is selected.
  FillJobs();
}

int CHistoryWindow::SelectedDevice() const {
  const QModelIndexList rows = devicesView_->selectionModel()->selectedRows();
  if (rows.isEmpty()) {
    return -1;
  }
  const QModelIndex source = devicesSorted_.mapToSource(rows.front());
  const QVariant index = devicesModel_.index(source.row(), 0).data(kIndexRole);
  // An index beyond the current snapshot is treated as no selection.
  if (!index.isValid() || index.toInt() >= static_cast<int>(snapshot_.devices.size())) {
    return -1;
  }
  return index.toInt();
}

// The pointers point into snapshot_.jobs and stay valid only until Show replaces the snapshot.
// Jobs match on both type and serial number.
std::vector<const JobRecord*> CHistoryWindow::JobsOf(int device) const {
  std::vector<const JobRecord*> jobs;
  if (device < 0 || device >= static_cast<int>(snapshot_.devices.size())) {
    return jobs;
  }
  const DeviceRecord& record = snapshot_.devices[static_cast<size_t>(device)].device;
  for (const JobRecord& job : snapshot_.jobs) {
    if (job.deviceType == record.type && job.serialNumber == record.serialNumber) {
      jobs.push_back(&job);
    }
  }
  return jobs;
}

void CHistoryWindow::FillJobs() {
  jobsModel_.removeRows(0, jobsModel_.rowCount());
  for (int column = kJobLaptopColumn; column < kJobLaptopColumn + 2; ++column) {
    jobsView_->setColumnHidden(column, !snapshot_.shared);
  }
  const int device = SelectedDevice();
  exportJobs_->setEnabled(device >= 0);
  if (device < 0) {
    jobsCaption_->setText(tr("Select a device to see its jobs."));
    return;
  }
  const DeviceRecord& record = snapshot_.devices[static_cast<size_t>(device)].device;
  const auto jobs = JobsOf(device);
  jobsCaption_->setText(
      tr("Jobs of %1 %2: %3").arg(Text(record.type), Text(record.serialNumber)).arg(jobs.size()));
  for (const JobRecord* job : jobs) {
    QList<QStandardItem*> row = {StartedCell(*job),
                                 TextCell(job->kind),
                                 TextCell(OutcomeWords(*job)),
                                 VersionCell(job->logicBefore),
                                 VersionCell(job->logicAfter),
                                 VersionCell(job->processorBefore),
                                 VersionCell(job->processorAfter),
                                 MessageCell(job->message),
                                 TextCell(FailedAt(*job).toStdString()),
                                 TextCell(PackageText(*job).toStdString()),
                                 TextCell(job->endedAt),
                                 TextCell(job->traceFile)};
    // The pointer's offset into snapshot_.jobs gives the job's index, which is also the index of
    // its origin.
    const auto index = static_cast<size_t>(job - snapshot_.jobs.data());
    const auto origin =
        OriginCells(index < snapshot_.jobOrigins.size() ? &snapshot_.jobOrigins[index] : nullptr);
    row.insert(kJobLaptopColumn, origin[1]);
    row.insert(kJobLaptopColumn, origin[0]);
    jobsModel_.appendRow(row);
  }
  jobsView_->resizeColumnsToContents();
}

bool CHistoryWindow::ExportDevices(const QString& file, QString* error) const {
  return WriteSpreadsheetCsv(file, ShownRows(*devicesView_), error);
}

bool CHistoryWindow::ExportJobs(const QString& file, QString* error) const {
  // Each row names its device, so that the file says whose jobs it holds.
  auto rows = ShownRows(*jobsView_);
  std::string type;
  std::string serialNumber;
  if (const int device = SelectedDevice(); device >= 0) {
    type = snapshot_.devices[static_cast<size_t>(device)].device.type;
    serialNumber = snapshot_.devices[static_cast<size_t>(device)].device.serialNumber;
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    // The device's type and serial number are added in front of every row, with their headings in
    // row 0. With no device selected both are empty strings.
    rows[i].insert(rows[i].begin(), {i == 0 ? tr("Type").toStdString() : type,
                                     i == 0 ? tr("Serial number").toStdString() : serialNumber});
  }
  return WriteSpreadsheetCsv(file, rows, error);
}

void CHistoryWindow::FilterSerial(const QString& text) {
  // "A01-0013", "a-01-0013" and "010013" all find A-01-0013: the dashes are left to the user.
  QString pattern;
  // Each character the user types is escaped and followed by an optional dash, and typed dashes
  // are dropped. "A01" becomes "A-?0-?1-?", which matches inside "A-01-0013" as well as "A010013".
  // Empty text gives an empty pattern, which keeps every row.
  for (const QChar c : text.trimmed()) {
    if (c != QLatin1Char('-')) {
      pattern += QRegularExpression::escape(QString(c)) + QStringLiteral("-?");
    }
  }
  devicesSorted_.setFilterRegularExpression(
      QRegularExpression(pattern, QRegularExpression::CaseInsensitiveOption));
  // After a reading, Show calls ShowCount itself.
  if (!Loading()) {
    ShowCount();
  }
  FillJobs();
}

void CHistoryWindow::showEvent(QShowEvent* event) {
  // Never taller or wider than the screen it opens on, however often it is opened again.
  if (const QScreen* shown = screen(); shown != nullptr) {
    const QRect room = shown->availableGeometry();
    // The frame's extra size is taken off the available room, so the whole window, title bar
    // included, fits on the screen.
    const QSize frame = frameGeometry().size() - geometry().size();
    const QSize most = room.size() - frame;
    // The window only shrinks, and only along the side that does not fit; a size that already fits
    // is kept.
    if (width() > most.width() || height() > most.height()) {
      resize(std::min(width(), most.width()), std::min(height(), most.height()));
    }
  }
  QWidget::showEvent(event);
}

void CHistoryWindow::AskExport(bool devices) {
  QString name = QStringLiteral("devices.csv");
  if (!devices) {
    const int device = SelectedDevice();
    if (device < 0) {
      return;
    }
    const DeviceRecord& record = snapshot_.devices[static_cast<size_t>(device)].device;
    name = Text(record.type + "-" + record.serialNumber + "-jobs.csv");
    // Slashes in a type or serial number are replaced, so the suggestion stays a single file name
    // inside the home folder.
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
  }
  const QString file = QFileDialog::getSaveFileName(
      this, devices ? tr("Export the devices") : tr("Export the jobs"), QDir::home().filePath(name),
      tr("CSV files (*.csv);;All files (*)"));
  // An empty name means the dialog was cancelled.
  if (file.isEmpty()) {
    return;
  }
  QString error;
  if (!(devices ? ExportDevices(file, &error) : ExportJobs(file, &error))) {
    ShowMessageBox(this, error, QMessageBox::Warning);
  }
}

}  // namespace veltr
