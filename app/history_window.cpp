#include "app/history_window.h"

#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QMetaObject>
#include <QRegularExpression>
#include <QScreen>
#include <QShowEvent>
#include <QSplitter>
#include <QVBoxLayout>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <utility>

#include "app/message_box.h"
#include "app/spreadsheet_csv.h"
#include "engine/device_info.h"
#include "engine/run_end.h"
#include "history/history_export.h"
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
constexpr int kLastSeenColumn = 4;

QString Text(const std::string& text) {
  return QString::fromStdString(text);
}

QStandardItem* TextCell(const std::string& text) {
  auto* item = new QStandardItem(Text(text));
  item->setData(Text(text), kSortRole);
  item->setToolTip(Text(text));
  return item;
}

// An unknown version shows "?" and sorts before every known one.
QStandardItem* VersionCell(const std::optional<int>& word) {
  auto* item = new QStandardItem(word ? Text(FormatVersion(static_cast<uint32_t>(*word)))
                                      : QStringLiteral("?"));
  item->setData(word ? *word : -1, kSortRole);
  return item;
}

// The system's messages have several lines; the cell shows them on one, the tip as they are.
QStandardItem* MessageCell(const std::string& message) {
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
  return Text(job.failingStep + (job.failingDetail.empty() || job.failingStep.empty() ? "" : ": ") +
              job.failingDetail);
}

QString PackageText(const JobRecord& job) {
  std::string text = job.packageFolder;
  if (job.packageVersion) {
    text += (text.empty() ? "" : " ") + std::string("(") +
            FormatVersion(static_cast<uint32_t>(*job.packageVersion)) + ")";
  }
  return Text(text);
}

QTableView* MakeTable(QSortFilterProxyModel& sorted, const QString& name, QWidget* parent) {
  auto* view = new QTableView(parent);
  view->setObjectName(name);
  sorted.setSortRole(kSortRole);
  view->setModel(&sorted);
  view->setSortingEnabled(true);
  view->setSelectionBehavior(QAbstractItemView::SelectRows);
  view->setSelectionMode(QAbstractItemView::SingleSelection);
  view->setEditTriggers(QAbstractItemView::NoEditTriggers);
  view->setAlternatingRowColors(true);
  view->setWordWrap(false);
  view->verticalHeader()->hide();
  view->horizontalHeader()->setStretchLastSection(true);
  return view;
}

// What a table shows, as CSV: its headings, then its rows in the order shown; a cell as shown,
// a message with its line breaks.
std::vector<std::vector<std::string>> ShownRows(const QAbstractItemModel& model) {
  std::vector<std::vector<std::string>> rows(1);
  for (int column = 0; column < model.columnCount(); ++column) {
    rows[0].push_back(model.headerData(column, Qt::Horizontal).toString().toStdString());
  }
  for (int row = 0; row < model.rowCount(); ++row) {
    std::vector<std::string>& cells = rows.emplace_back();
    for (int column = 0; column < model.columnCount(); ++column) {
      const QModelIndex index = model.index(row, column);
      const QVariant full = index.data(kExportRole);
      cells.push_back((full.isValid() ? full : index.data()).toString().toStdString());
    }
  }
  return rows;
}

}  // namespace

HistorySnapshot ReadHistorySnapshot(const std::string& path) {
  HistorySnapshot snapshot;
  if (path.empty()) {
    snapshot.problem = QObject::tr(
        "No place for the device history: neither XDG_STATE_HOME nor "
        "HOME is set.");
    return snapshot;
  }
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    return snapshot;
  }
  history::HistoryStore store;
  history::HistoryOpenOptions options;
  options.create = false;
  options.readOnly = true;
  if (!store.Open(path, options)) {
    snapshot.problem = Text(store.Reason());
    return snapshot;
  }
  snapshot.devices = store.Devices();
  snapshot.jobs = store.Jobs();
  return snapshot;
}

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

  devicesModel_.setHorizontalHeaderLabels({tr("Type"), tr("Serial number"), tr("Logic"),
                                           tr("Processor"), tr("Last seen"), tr("Last job"),
                                           tr("Hardware"), tr("Uploader"), tr("User text 1"),
                                           tr("User text 2"), tr("Reached on"), tr("First seen")});
  devicesSorted_.setSourceModel(&devicesModel_);
  devicesSorted_.setFilterKeyColumn(1);
  jobsModel_.setHorizontalHeaderLabels({tr("Started"), tr("Job"), tr("Result"), tr("Logic before"),
                                        tr("Logic after"), tr("Processor before"),
                                        tr("Processor after"), tr("Message"), tr("Failed at"),
                                        tr("Package"), tr("Ended"), tr("Wire trace")});
  jobsSorted_.setSourceModel(&jobsModel_);

  auto* splitter = new QSplitter(Qt::Vertical, this);
  auto* top = new QWidget(splitter);
  auto* topLayout = new QVBoxLayout(top);
  topLayout->setContentsMargins(0, 0, 0, 0);
  auto* topBar = new QHBoxLayout;
  topBar->addWidget(state_, 1);
  topBar->addWidget(filterLabel);
  topBar->addWidget(serialFilter_);
  topBar->addWidget(refresh);
  topBar->addWidget(exportDevices);
  topLayout->addLayout(topBar);
  devicesView_ = MakeTable(devicesSorted_, QStringLiteral("Devices"), top);
  topLayout->addWidget(devicesView_);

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

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(splitter);
  connect(devicesView_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          &CHistoryWindow::FillJobs);
  // The latest first, until the user sorts otherwise.
  devicesView_->sortByColumn(kLastSeenColumn, Qt::DescendingOrder);
  jobsView_->sortByColumn(0, Qt::DescendingOrder);
  resize(900, 560);
  state_->setText(tr("Reading %1...").arg(QDir::toNativeSeparators(path_)));
  FillJobs();
  Refresh();
}

CHistoryWindow::~CHistoryWindow() {
  // A reading in progress ends on its own soon; its result, posted to this window, goes with it.
  if (reader_.joinable()) {
    reader_.join();
  }
}

void CHistoryWindow::Refresh() {
  if (reader_.joinable()) {
    again_ = true;
    return;
  }
  reader_ = std::thread([this, path = path_.toStdString()] {
    HistorySnapshot snapshot = ReadHistorySnapshot(path);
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
    const int row = devicesSorted_.mapToSource(rows.front()).row();
    type = devicesModel_.item(row, 0)->text().toStdString();
    serialNumber = devicesModel_.item(row, 1)->text().toStdString();
  }
  devicesModel_.removeRows(0, devicesModel_.rowCount());
  snapshot_ = std::move(snapshot);
  FillDevices(type, serialNumber);
  ShowCount();
  if (again_) {
    again_ = false;
    Refresh();
  }
  emit Loaded();
}

void CHistoryWindow::ShowCount() {
  const QString file = QDir::toNativeSeparators(path_);
  if (!snapshot_.problem.isEmpty()) {
    state_->setText(snapshot_.problem);
    return;
  }
  if (snapshot_.devices.empty()) {
    state_->setText(tr("No device recorded in %1.").arg(file));
    return;
  }
  const auto count = static_cast<qulonglong>(snapshot_.devices.size());
  QString text = count == 1 ? tr("1 device recorded in %1.").arg(file)
                            : tr("%1 devices recorded in %2.").arg(count).arg(file);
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
    row.front()->setData(static_cast<int>(i), kIndexRole);
    devicesModel_.appendRow(row);
    if (device.type == type && device.serialNumber == serialNumber) {
      reselect = static_cast<int>(i);
    }
  }
  devicesView_->resizeColumnsToContents();
  if (reselect >= 0) {
    const QModelIndex shown = devicesSorted_.mapFromSource(devicesModel_.index(reselect, 0));
    devicesView_->selectRow(shown.row());
  }
  FillJobs();
}

int CHistoryWindow::SelectedDevice() const {
  const QModelIndexList rows = devicesView_->selectionModel()->selectedRows();
  if (rows.isEmpty()) {
    return -1;
  }
  const QModelIndex source = devicesSorted_.mapToSource(rows.front());
  const QVariant index = devicesModel_.index(source.row(), 0).data(kIndexRole);
  if (!index.isValid() || index.toInt() >= static_cast<int>(snapshot_.devices.size())) {
    return -1;
  }
  return index.toInt();
}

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
    jobsModel_.appendRow(row);
  }
  jobsView_->resizeColumnsToContents();
}

bool CHistoryWindow::ExportDevices(const QString& file, QString* error) const {
  return WriteSpreadsheetCsv(file, ShownRows(devicesSorted_), error);
}

bool CHistoryWindow::ExportJobs(const QString& file, QString* error) const {
  // Each row names its device, so that the file says whose jobs it holds.
  auto rows = ShownRows(jobsSorted_);
  std::string type;
  std::string serialNumber;
  if (const int device = SelectedDevice(); device >= 0) {
    type = snapshot_.devices[static_cast<size_t>(device)].device.type;
    serialNumber = snapshot_.devices[static_cast<size_t>(device)].device.serialNumber;
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i].insert(rows[i].begin(), {i == 0 ? tr("Type").toStdString() : type,
                                     i == 0 ? tr("Serial number").toStdString() : serialNumber});
  }
  return WriteSpreadsheetCsv(file, rows, error);
}

void CHistoryWindow::FilterSerial(const QString& text) {
  // "A01-0013", "a-01-0013" and "010013" all find A-01-0013: the dashes are left to the user.
  QString pattern;
  for (const QChar c : text.trimmed()) {
    if (c != QLatin1Char('-')) {
      pattern += QRegularExpression::escape(QString(c)) + QStringLiteral("-?");
    }
  }
  devicesSorted_.setFilterRegularExpression(
      QRegularExpression(pattern, QRegularExpression::CaseInsensitiveOption));
  if (!Loading()) {
    ShowCount();
  }
  FillJobs();
}

void CHistoryWindow::showEvent(QShowEvent* event) {
  // Never taller or wider than the screen it opens on, however often it is opened again.
  if (const QScreen* shown = screen(); shown != nullptr) {
    const QRect room = shown->availableGeometry();
    const QSize frame = frameGeometry().size() - geometry().size();
    const QSize most = room.size() - frame;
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
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
  }
  const QString file = QFileDialog::getSaveFileName(
      this, devices ? tr("Export the devices") : tr("Export the jobs"), QDir::home().filePath(name),
      tr("CSV files (*.csv);;All files (*)"));
  if (file.isEmpty()) {
    return;
  }
  QString error;
  if (!(devices ? ExportDevices(file, &error) : ExportJobs(file, &error))) {
    ShowMessageBox(this, error, QMessageBox::Warning);
  }
}

}  // namespace veltr
