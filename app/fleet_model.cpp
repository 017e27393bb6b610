/*
 * Holds the table of a fleet run, one FleetRow per listed target, and turns each row into cells,
 * tooltips, check states, sort keys and report lines. SetTargets resets and orders the rows; then
 * BeginRun, Renamed, Searched, Display, Note, SetStep and Finished update single rows as the run
 * reports, each emitting dataChanged for just the columns it touched. Check boxes in the type
 * column choose the rows to run; SetLocked freezes them, and CheckFailed re-selects the failed
 * ones. A row's versions come from a finished result, else its search, else the history record
 * RecordedOf looked up; ReportRows and OutcomeOf give the same rows as a report with one code per
 * device, and FleetProgressDelegate draws the progress column from kProgressRole.
 */
#include "app/fleet_model.h"

#include <QApplication>
#include <QBrush>
#include <QColor>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionProgressBar>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <tuple>
#include <utility>

#include "app/main_frame.h"
#include "engine/device_info.h"
#include "engine/run_end.h"
#include "fleet/rollout.h"

namespace veltr {
namespace {

QString Text(const std::string& text) {
  return QString::fromStdString(text);
}

// With no newline, find returns npos and substr keeps the whole text.
std::string FirstLine(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

// Strips spaces only, not tabs: "  Erasing  " becomes "Erasing", and an all-space text becomes
// empty.
std::string Trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// Where a device is: its address, or its port where it has none (USB).
std::string Where(const DeviceTag& device) {
  return device.address.empty() ? device.port : device.address;
}

// Versions in a report cell: empty when not known.
std::string VersionsOrEmpty(const FleetVersions& versions) {
  return versions.known ? VersionsText(versions) : std::string();
}

// The package's version for a device type by its short name; empty when the package does not
// cover it or the type is not known.
std::string PackageVersionOf(const PackageVersionTable* package, const std::string& type) {
  // The package's version for the type is cast to uint32_t and formatted; a type short name
  // TypeFromShortName does not know yields an empty cell.
  if (package == nullptr || type.empty()) {
    return {};
  }
  const DeviceType code = TypeFromShortName(type);
  if (code == kNoDeviceType || !package->Covers(code)) {
    return {};
  }
  return FormatVersion(static_cast<uint32_t>(package->VersionOf(code)));
}

// The report's came-back cell: empty where no upgrade ended.
std::string CameBackCell(const std::optional<FleetResult>& result) {
  // The table's "-" becomes an empty cell, so the report leaves the column blank where nothing was
  // checked.
  const std::string text = FleetModel::CameBackText(result);
  return text == "-" ? std::string() : text;
}

// What the device had before its job: what its search read, else what its result says.
FleetVersions BeforeOf(const FleetRow& row) {
  // The result's own before-versions win when known, since the run read them itself; otherwise the
  // listing's search is used.
  if (row.result && row.result->before.known) {
    return row.result->before;
  }
  return row.found;
}

// An address sorts by its octets ("10.0.0.9" before "10.0.0.10"); any other text after them.
std::pair<uint64_t, std::string> AddressKey(const std::string& address) {
  unsigned octets[4];
  char end = 0;
  if (std::sscanf(address.c_str(), "%u.%u.%u.%u%c", &octets[0], &octets[1], &octets[2], &octets[3],
                  &end) == 4) {
    uint64_t key = 0;
    for (unsigned octet : octets) {
      key = key * 256 + octet;
    }
    return {key, {}};
  }
  return {UINT64_MAX, address};
}

// A held device's row stands out from the failed and the finished ones, all across.
QColor HeldBackground() {
  return {0xFF, 0xEC, 0xC4};
}
QColor HeldForeground() {
  return {0x80, 0x48, 0x00};
}

// Only the Held state counts; a row without a result is never held.
bool Held(const std::optional<FleetResult>& result) {
  return result && result->state == FleetResult::State::Held;
}

}  // namespace

// Returns one entry per target in the same order; a target without a serial keeps a default entry.
// A history device matches on the serial in its recorded form, on the type when the tag has one,
// and only when it has both versions; the first match wins.
std::vector<RecordedVersions> RecordedOf(const std::vector<FleetTarget>& targets,
                                         const std::vector<history::DeviceSummary>& devices) {
  std::vector<RecordedVersions> recorded(targets.size());
  for (size_t i = 0; i < targets.size(); ++i) {
    const DeviceTag& tag = targets[i].tag;
    if (tag.serial.empty()) {
      continue;
    }
    const std::string serial = RecordedSerial(tag.serial);
    for (const history::DeviceSummary& summary : devices) {
      const history::DeviceRecord& device = summary.device;
      if (device.serialNumber == serial && (tag.type.empty() || device.type == tag.type) &&
          device.logicVersion && device.processorVersion) {
        recorded[i].versions = {true, static_cast<uint32_t>(*device.logicVersion),
                                static_cast<uint32_t>(*device.processorVersion)};
        recorded[i].lastSeen = device.lastSeen;
        break;
      }
    }
  }
  return recorded;
}

FleetModel::FleetModel(QObject* parent) : QAbstractTableModel(parent) {}

void FleetModel::SetTargets(const std::vector<FleetTarget>& targets,
                            const std::vector<RecordedVersions>& recorded) {
  // A reset, since the number of rows changes with each listing.
  beginResetModel();
  rows_.clear();
  for (size_t i = 0; i < targets.size(); ++i) {
    const FleetTarget& target = targets[i];
    FleetRow row;
    row.target = target;
    row.device = target.tag;
    // Only targets with kDeviceOk start checked; every other one gets a Skipped result carrying
    // its status code and text, and setData and flags keep it from ever being checked.
    row.checked = target.status == kDeviceOk;
    // recorded may be shorter than targets; rows beyond it keep no recorded versions.
    if (i < recorded.size()) {
      row.recorded = recorded[i].versions;
      row.recordedOn = recorded[i].lastSeen;
    }
    if (!row.checked) {
      FleetResult skipped;
      skipped.state = FleetResult::State::Skipped;
      skipped.code = target.status;
      skipped.message = DeviceStatusText(target.status);
      row.result = skipped;
    }
    rows_.push_back(std::move(row));
  }
  // Devices answer a listing in any order: the rows keep one order from listing to listing.
  std::stable_sort(rows_.begin(), rows_.end(), [](const FleetRow& a, const FleetRow& b) {
    // Ordered by the target's port, then address, device port and serial; every row index the
    // other methods take is a position in this sorted order, not in targets.
    return std::tuple(a.target.port, AddressKey(a.device.address), a.device.port, a.device.serial) <
           std::tuple(b.target.port, AddressKey(b.device.address), b.device.port, b.device.serial);
  });
  endResetModel();
  // Emitted after every reset, whether or not any check state changed.
  emit CheckedChanged();
}

std::vector<size_t> FleetModel::CheckedRows() const {
  std::vector<size_t> checked;
  for (size_t i = 0; i < rows_.size(); ++i) {
    if (rows_[i].checked) {
      checked.push_back(i);
    }
  }
  return checked;
}

// Only a Done result with a nonzero code is a failure; Held, NotStarted and Skipped results never
// are.
bool FleetModel::Failed(const FleetResult& result) {
  return result.state == FleetResult::State::Done && result.code != 0;
}

// Checks exactly the failed fit rows, unchecks every other row, and returns how many it checked;
// while locked it changes nothing, emits nothing and returns 0.
size_t FleetModel::CheckFailed() {
  if (locked_) {
    return 0;
  }
  size_t checked = 0;
  for (size_t i = 0; i < rows_.size(); ++i) {
    FleetRow& row = rows_[i];
    const bool failed = row.target.status == kDeviceOk && row.result && Failed(*row.result);
    checked += failed;
    if (row.checked != failed) {
      row.checked = failed;
      Changed(i, kType, kType);
    }
  }
  emit CheckedChanged();
  return checked;
}

void FleetModel::SetLocked(bool locked) {
  locked_ = locked;
  if (!rows_.empty()) {
    // Repaints the type column of every row, so its check boxes are redrawn for the new lock
    // state.
    emit dataChanged(index(0, kType), index(rowCount() - 1, kType));
  }
}

// Rows still holding a Skipped result keep it, since their status is not kDeviceOk; the search is
// linear in rows for each table row.
void FleetModel::BeginRun(const std::vector<size_t>& rows) {
  // A device left out of this run keeps no result of an earlier one: the report is of this run.
  for (size_t i = 0; i < rows_.size(); ++i) {
    FleetRow& r = rows_[i];
    if (r.target.status == kDeviceOk && r.result &&
        std::find(rows.begin(), rows.end(), i) == rows.end()) {
      r.result.reset();
      r.step.clear();
      r.blockLine.clear();
      r.progress = {};
      Changed(i, kType, kResult);
    }
  }
  for (size_t row : rows) {
    FleetRow& r = rows_.at(row);
    r.working = true;
    r.result.reset();
    // Finished compares against this same translated text, so the two must stay identical.
    r.step = tr("Waiting for its turn").toStdString();
    r.blockLine.clear();
    r.progress = {};
    Changed(row, kType, kResult);
  }
}

void FleetModel::Renamed(size_t row, const DeviceTag& device) {
  rows_.at(row).device = device;
  Changed(row, kType, kAddress);
}

void FleetModel::Searched(size_t row, const FleetVersions& versions) {
  rows_.at(row).found = versions;
  Changed(row, kVersions, kVersions);
}

void FleetModel::SetStep(size_t row, const std::string& text) {
  // Only the first line is kept, trimmed of spaces, so a multi-line message fits one cell.
  rows_.at(row).step = Trimmed(FirstLine(text));
  Changed(row, kStep, kStep);
}

void FleetModel::Display(size_t row, const DisplayChange& change) {
  // Only Line and Waiting changes with text are shown; anything else, or an empty text, is
  // ignored.
  if (change.text.empty() ||
      (change.kind != DisplayChange::Kind::Line && change.kind != DisplayChange::Kind::Waiting)) {
    return;
  }
  // Progress comes only from a Line carrying any progress, and its text is kept as blockLine for
  // Finished to fall back on.
  if (change.kind == DisplayChange::Kind::Line && change.progress.Any()) {
    rows_.at(row).progress = change.progress;
    rows_.at(row).blockLine = Trimmed(FirstLine(change.text));
    Changed(row, kProgress, kProgress);
  }
  SetStep(row, change.text);
}

void FleetModel::Note(size_t row, const std::string& text) {
  SetStep(row, text);
}

void FleetModel::Finished(size_t row, const FleetResult& result) {
  FleetRow& r = rows_.at(row);
  r.working = false;
  r.result = result;
  // A known before-version from the result replaces what the search had found.
  if (result.before.known) {
    r.found = result.before;
  }
  // The job's end leaves the device's page on lines of its record; what the user wants to see
  // beside the result is where it failed, or the last upload's line. A device never started
  // did nothing: no step of its waiting stays beside it.
  if (result.state == FleetResult::State::NotStarted || result.state == FleetResult::State::Held) {
    r.step.clear();
    r.blockLine.clear();
    r.progress = {};
  } else if (!result.detail.empty()) {
    r.step = Trimmed(FirstLine(result.detail));
  } else if (!r.blockLine.empty()) {
    r.step = r.blockLine;
  } else if (r.step == tr("Waiting for its turn").toStdString()) {
    r.step.clear();  // it ended without a line of its own: its turn came
  }
  Changed(row, kType, kResult);
}

// Done and Skipped results show their message as given; NotStarted and Held fall back to a fixed
// word when the message is empty.
std::string FleetModel::ResultText(const FleetResult& result) {
  switch (result.state) {
    case FleetResult::State::Done:
      return result.message;
    case FleetResult::State::UpToDate:
      return "up to date";
    case FleetResult::State::Skipped:
      return result.message;
    case FleetResult::State::NotStarted:
      return result.message.empty() ? "not started" : result.message;
    case FleetResult::State::Held:
      return result.message.empty() ? "held" : result.message;
  }
  // Reached only for a state outside the listed ones.
  return result.message;
}

// "yes" or "no" once the return was checked; "not checked" for a successful Done without a check;
// "-" for no result and every other case.
std::string FleetModel::CameBackText(const std::optional<FleetResult>& result) {
  if (result && result->cameBack) {
    return *result->cameBack ? "yes" : "no";
  }
  if (result && result->state == FleetResult::State::Done && result->code == 0) {
    return "not checked";
  }
  return "-";
}

// Newest first: the after-versions of a finished job, then the run's search, then the history
// record, which may itself be unknown.
FleetVersions FleetModel::KnownVersions(const FleetRow& row) const {
  if (row.result && row.result->state == FleetResult::State::Done && row.result->after.known) {
    return row.result->after;
  }
  if (row.found.known) {
    return row.found;
  }
  return row.recorded;
}

// True only when logic and processor both equal the package's version for the type: with a package
// version of 5, a device at logic 5 and processor 4 is not up to date.
bool FleetModel::AtPackageVersions(const FleetRow& row) const {
  const FleetVersions versions = KnownVersions(row);
  if (!versions.known || package_ == nullptr || row.device.type.empty()) {
    return false;
  }
  const DeviceType type = TypeFromShortName(row.device.type);
  if (type == kNoDeviceType || !package_->Covers(type)) {
    return false;
  }
  const auto version = static_cast<uint32_t>(package_->VersionOf(type));
  return versions.logic == version && versions.processor == version;
}

// A finished job with either side known shows "before → after"; otherwise the best known versions,
// marked " (up to date)" when both match the package.
std::string FleetModel::VersionsCell(const FleetRow& row) const {
  if (row.result && row.result->state == FleetResult::State::Done &&
      (row.result->before.known || row.result->after.known)) {
    return VersionsText(row.result->before) + " \u2192 " + VersionsText(row.result->after);
  }
  const FleetVersions versions = KnownVersions(row);
  if (!versions.known) {
    return "-";
  }
  return VersionsText(versions) + (AtPackageVersions(row) ? " (up to date)" : "");
}

// Every row gets a state word, a code and a message; only a successful Done or an up-to-date
// device gives code 0.
FleetModel::ReportOutcome FleetModel::OutcomeOf(const FleetRow& row) {
  if (!row.result) {
    // A device the listing found fit that the user left out of the run.
    return {"not chosen", kExitUsage, "not chosen for this run"};
  }
  const FleetResult& result = *row.result;
  switch (result.state) {
    case FleetResult::State::Done:
      return {result.code == 0 ? "succeeded" : "failed", result.code, result.message};
    case FleetResult::State::UpToDate:
      return {"up to date", 0, "up to date"};
    case FleetResult::State::Skipped: {
      // The listing's status: the device was never reached, as a search that found no device.
      std::string state = DeviceStatusText(result.code);
      for (char& c : state) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      return {state, static_cast<int32_t>(ConnectResult::NoDeviceFound),
              result.message.empty() ? DeviceStatusText(result.code) : result.message};
    }
    case FleetResult::State::NotStarted:
      return {"not started", kNotStartedCode,
              result.message.empty() ? "not started" : result.message};
    case FleetResult::State::Held:
      // Never 0, whatever the runner gave: a script must not read it as upgraded.
      return {"held", result.code == 0 ? kHeldCode : result.code,
              result.message.empty() ? "held" : result.message};
  }
  return {"failed", result.code, result.message};
}

// A header line, then one line per row in table order, numbered from 1; run.started and
// run.packageFolder repeat on each line.
std::vector<std::vector<std::string>> FleetModel::ReportRows(const ReportRun& run) const {
  std::vector<std::vector<std::string>> report = {
      {"device", "type", "serial number", "address", "state", "versions before", "versions after",
       "package version", "result code", "message", "detail", "seconds", "run started (UTC)",
       "package folder", "came back"}};
  for (size_t i = 0; i < rows_.size(); ++i) {
    const FleetRow& row = rows_[i];
    const ReportOutcome outcome = OutcomeOf(row);
    const FleetVersions before = BeforeOf(row);
    const bool changed = row.result && row.result->state == FleetResult::State::Done;
    std::string seconds;
    // Seconds only where the job ran, to one decimal: 12.34 becomes "12.3".
    if (row.result && (row.result->state == FleetResult::State::Done ||
                       row.result->state == FleetResult::State::UpToDate)) {
      char text[32];
      std::snprintf(text, sizeof text, "%.1f", row.result->seconds);
      seconds = text;
    }
    // Versions after appear only for a Done result; versions before can come from the search even
    // when nothing ran.
    report.push_back({std::to_string(i + 1), row.device.type, RecordedSerial(row.device.serial),
                      Where(row.device), outcome.state, VersionsOrEmpty(before),
                      changed ? VersionsOrEmpty(row.result->after) : std::string(),
                      PackageVersionOf(run.package, row.device.type), std::to_string(outcome.code),
                      outcome.message, row.result ? row.result->detail : std::string(), seconds,
                      run.started, run.packageFolder, CameBackCell(row.result)});
  }
  return report;
}

// Emits one change over the columns first to last of a single row.
void FleetModel::Changed(size_t row, int first, int last) {
  const int r = static_cast<int>(row);
  emit dataChanged(index(r, first), index(r, last));
}

// A flat table: any valid parent has no rows beneath it.
int FleetModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int FleetModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : kColumns;
}

// The order of the checks sets precedence: check state, progress triple, red text for a failed
// result, held colours across every column, the sort key, and finally cell text.
QVariant FleetModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) {
    return {};
  }
  const FleetRow& row = rows_[static_cast<size_t>(index.row())];
  const int column = index.column();
  if (role == Qt::CheckStateRole && column == kType) {
    return row.checked ? Qt::Checked : Qt::Unchecked;
  }
  if (column == kProgress && role == kProgressRole) {
    if (!row.progress.Any() || row.progress.blocks == 0) {
      return {};
    }
    // block, blocks and step name, the three items the delegate requires; no progress or zero
    // blocks gives no value, so the cell is drawn as plain text.
    return QVariantList{row.progress.block, row.progress.blocks,
                        QString::fromLatin1(StepName(row.progress.step))};
  }
  if (column == kResult && role == Qt::ForegroundRole && row.result && Failed(*row.result)) {
    return QBrush(QColor(0xB0, 0x00, 0x00));
  }
  if (Held(row.result) && (role == Qt::BackgroundRole || role == Qt::ForegroundRole)) {
    return QBrush(role == Qt::BackgroundRole ? HeldBackground() : HeldForeground());
  }
  if (role == kSortRole) {
    return SortValue(row, column);
  }
  return CellText(row, column, role);
}

QVariant FleetModel::SortValue(const FleetRow& row, int column) const {
  switch (column) {
    case kAddress: {
      // Numeric keys are zero-padded to 12 digits, so text order matches number order (the
      // largest, 4294967295, has 10 digits); other texts are prefixed with "~", which sorts after
      // every digit.
      const auto [key, text] = AddressKey(Where(row.device));
      return key == UINT64_MAX ? QStringLiteral("~") + Text(text)
                               : QStringLiteral("%1").arg(key, 12, 10, QLatin1Char('0'));
    }
    case kVersions: {
      const FleetVersions versions = KnownVersions(row);
      // logic times 65536 plus processor, so logic decides first; unknown versions get -1 and sort
      // before all known ones.
      return versions.known ? static_cast<qlonglong>(versions.logic) * 65536 + versions.processor
                            : qlonglong{-1};
    }
    case kProgress:
      // The completed fraction, with -1 for a row without blocks, so idle rows sort first.
      return row.progress.blocks == 0
                 ? -1.0
                 : static_cast<double>(row.progress.block) / row.progress.blocks;
    default:
      return CellText(row, column, Qt::DisplayRole).toString();
  }
}

QVariant FleetModel::CellText(const FleetRow& row, int column, int role) const {
  // Explains versions that come only from the history record, before the run has read or changed
  // them.
  if (column == kVersions && role == Qt::ToolTipRole && !row.found.known && row.recorded.known &&
      !(row.result && row.result->state == FleetResult::State::Done)) {
    return tr("%1, as the device history recorded them on %2 UTC; the run reads them again")
        .arg(Text(VersionsCell(row)), Text(row.recordedOn));
  }
  if (role != Qt::DisplayRole && role != Qt::ToolTipRole) {
    return {};
  }
  switch (column) {
    case kType:
      return Text(row.device.type);
    case kSerial:
      // As the device's information and the history write it: A-01-0010.
      return Text(RecordedSerial(row.device.serial));
    case kAddress:
      return Text(Where(row.device));
    case kVersions:
      return Text(VersionsCell(row));
    case kStep:
      return Text(row.step);
    case kProgress:
      if (!row.progress.Any() || row.progress.blocks == 0) {
        return {};
      }
      return QStringLiteral("%1/%2").arg(row.progress.block).arg(row.progress.blocks);
    case kCameBack:
      // A failed return check shows its detail in the tooltip; the cell itself stays "no".
      if (role == Qt::ToolTipRole && row.result && row.result->cameBack && !*row.result->cameBack &&
          !row.result->detail.empty()) {
        return Text("no: " + row.result->detail);
      }
      return Text(CameBackText(row.result));
    case kResult: {
      if (!row.result) {
        return {};
      }
      const std::string text = ResultText(*row.result);
      // The cell shows only the first line; the tooltip shows the whole text and any detail below
      // it.
      if (role == Qt::DisplayRole) {
        return Text(FirstLine(text));
      }
      // The whole message, and the reason beside it when there is one.
      return Text(row.result->detail.empty() ? text : text + "\n" + row.result->detail);
    }
    default:
      return {};
  }
}

// Only the type column's check state can be set, only while unlocked, and only for a row whose
// listing status is kDeviceOk.
bool FleetModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (!index.isValid() || index.column() != kType || role != Qt::CheckStateRole || locked_) {
    return false;
  }
  FleetRow& row = rows_.at(static_cast<size_t>(index.row()));
  if (row.target.status != kDeviceOk) {
    return false;
  }
  row.checked = value.value<Qt::CheckState>() == Qt::Checked;
  emit dataChanged(index, index, {Qt::CheckStateRole});
  emit CheckedChanged();
  return true;
}

Qt::ItemFlags FleetModel::flags(const QModelIndex& index) const {
  Qt::ItemFlags flags = QAbstractTableModel::flags(index);
  // The same rule as setData, so the view offers a check box exactly where a change is accepted;
  // other rows still show their state.
  if (index.isValid() && index.column() == kType && !locked_ &&
      rows_.at(static_cast<size_t>(index.row())).target.status == kDeviceOk) {
    flags |= Qt::ItemIsUserCheckable;
  }
  return flags;
}

// Only horizontal display-role headers get column names; everything else is left to the base
// class.
QVariant FleetModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) {
    return QAbstractTableModel::headerData(section, orientation, role);
  }
  switch (section) {
    case kType:
      return tr("Type");
    case kSerial:
      return tr("Serial number");
    case kAddress:
      return tr("Address");
    case kVersions:
      return tr("Versions");
    case kStep:
      return tr("Step");
    case kProgress:
      return tr("Progress");
    case kCameBack:
      return tr("Came back");
    case kResult:
      return tr("Result");
    default:
      return {};
  }
}

void FleetProgressDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                  const QModelIndex& index) const {
  const QVariantList progress = index.data(FleetModel::kProgressRole).toList();
  // Anything but the three-item list, including an empty value, is painted as an ordinary cell.
  if (progress.size() != 3) {
    QStyledItemDelegate::paint(painter, option, index);
    return;
  }
  QStyleOptionProgressBar bar;
  // Inset by two pixels on each side so the bar does not touch the grid lines.
  bar.rect = option.rect.adjusted(2, 2, -2, -2);
  bar.state = option.state | QStyle::State_Horizontal;
  bar.direction = option.direction;
  bar.fontMetrics = option.fontMetrics;
  bar.palette = ReadableProgressPalette(option.palette);
  bar.minimum = 0;
  bar.maximum = progress[1].toInt();
  bar.progress = progress[0].toInt();
  // Shown as the step name and blocks done out of the total, for example "step 3/10" with the
  // step's own name.
  bar.text = QStringLiteral("%1 %2/%3")
                 .arg(progress[2].toString())
                 .arg(progress[0].toInt())
                 .arg(progress[1].toInt());
  bar.textVisible = true;
  bar.textAlignment = Qt::AlignCenter;
  const QWidget* widget = option.widget;
  // The view's style when the option names a widget, otherwise the application's style.
  QStyle* style = widget != nullptr ? widget->style() : QApplication::style();
  style->drawControl(QStyle::CE_ProgressBar, &bar, painter, widget);
}

}  // namespace veltr
