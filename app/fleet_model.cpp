#include "app/fleet_model.h"

#include <QApplication>
#include <QBrush>
#include <QColor>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionProgressBar>

#include <cstdio>

#include "app/main_frame.h"

namespace veltr {
namespace {

QString Text(const std::string& text) {
  return QString::fromStdString(text);
}

std::string FirstLine(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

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

bool Failed(const FleetResult& result) {
  return !result.Fine() && result.state != FleetResult::State::NotStarted;
}

}  // namespace

FleetModel::FleetModel(QObject* parent) : QAbstractTableModel(parent) {}

void FleetModel::SetTargets(const std::vector<FleetTarget>& targets) {
  beginResetModel();
  rows_.clear();
  for (const FleetTarget& target : targets) {
    FleetRow row;
    row.target = target;
    row.device = target.tag;
    row.checked = target.status == kDeviceOk;
    if (!row.checked) {
      FleetResult skipped;
      skipped.state = FleetResult::State::Skipped;
      skipped.code = target.status;
      skipped.message = DeviceStatusText(target.status);
      row.result = skipped;
    }
    rows_.push_back(std::move(row));
  }
  endResetModel();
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

void FleetModel::SetLocked(bool locked) {
  locked_ = locked;
  if (!rows_.empty()) {
    emit dataChanged(index(0, kType), index(rowCount() - 1, kType));
  }
}

void FleetModel::BeginRun(const std::vector<size_t>& rows) {
  for (size_t row : rows) {
    FleetRow& r = rows_.at(row);
    r.working = true;
    r.result.reset();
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

void FleetModel::SetStep(size_t row, const std::string& text) {
  rows_.at(row).step = Trimmed(FirstLine(text));
  Changed(row, kStep, kStep);
}

void FleetModel::Display(size_t row, const DisplayChange& change) {
  if (change.text.empty() ||
      (change.kind != DisplayChange::Kind::Line && change.kind != DisplayChange::Kind::Waiting)) {
    return;
  }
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
  // The job's end leaves the device's page on lines of its record; what the user wants to see
  // beside the result is where it failed, or the last upload's line.
  if (!result.detail.empty()) {
    r.step = Trimmed(FirstLine(result.detail));
  } else if (!r.blockLine.empty()) {
    r.step = r.blockLine;
  }
  Changed(row, kType, kResult);
}

std::string FleetModel::ResultText(const FleetResult& result) {
  switch (result.state) {
    case FleetResult::State::Done:
      return result.message;
    case FleetResult::State::UpToDate:
      return "up to date";
    case FleetResult::State::Skipped:
      return result.message;
    case FleetResult::State::NotStarted:
      return "not started";
  }
  return result.message;
}

std::string FleetModel::VersionsCell(const FleetRow& row) {
  if (!row.result || (!row.result->before.known && !row.result->after.known)) {
    return "-";
  }
  return VersionsText(row.result->before) + " \u2192 " + VersionsText(row.result->after);
}

std::vector<std::vector<std::string>> FleetModel::ReportRows() const {
  std::vector<std::vector<std::string>> report = {{"device", "type", "serial", "address",
                                                   "versions before", "versions after",
                                                   "result code", "message", "detail", "seconds"}};
  for (size_t i = 0; i < rows_.size(); ++i) {
    const FleetRow& row = rows_[i];
    std::vector<std::string> cells = {std::to_string(i + 1), row.device.type, row.device.serial,
                                      Where(row.device)};
    if (row.result) {
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%.1f", row.result->seconds);
      cells.insert(cells.end(), {VersionsText(row.result->before), VersionsText(row.result->after),
                                 std::to_string(row.result->code), ResultText(*row.result),
                                 row.result->detail, seconds});
    } else {
      cells.insert(cells.end(), {"-", "-", "", "", "", ""});
    }
    report.push_back(std::move(cells));
  }
  return report;
}

void FleetModel::Changed(size_t row, int first, int last) {
  const int r = static_cast<int>(row);
  emit dataChanged(index(r, first), index(r, last));
}

int FleetModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int FleetModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : kColumns;
}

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
    return QVariantList{row.progress.block, row.progress.blocks,
                        QString::fromLatin1(StepName(row.progress.step))};
  }
  if (column == kResult && role == Qt::ForegroundRole && row.result && Failed(*row.result)) {
    return QBrush(QColor(0xB0, 0x00, 0x00));
  }
  if (role != Qt::DisplayRole && role != Qt::ToolTipRole) {
    return {};
  }
  switch (column) {
    case kType:
      return Text(row.device.type);
    case kSerial:
      return Text(row.device.serial);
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
    case kResult: {
      if (!row.result) {
        return {};
      }
      const std::string text = ResultText(*row.result);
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
  if (index.isValid() && index.column() == kType && !locked_ &&
      rows_.at(static_cast<size_t>(index.row())).target.status == kDeviceOk) {
    flags |= Qt::ItemIsUserCheckable;
  }
  return flags;
}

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
    case kResult:
      return tr("Result");
    default:
      return {};
  }
}

void FleetProgressDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                  const QModelIndex& index) const {
  const QVariantList progress = index.data(FleetModel::kProgressRole).toList();
  if (progress.size() != 3) {
    QStyledItemDelegate::paint(painter, option, index);
    return;
  }
  QStyleOptionProgressBar bar;
  bar.rect = option.rect.adjusted(2, 2, -2, -2);
  bar.state = option.state | QStyle::State_Horizontal;
  bar.direction = option.direction;
  bar.fontMetrics = option.fontMetrics;
  bar.palette = option.palette;
  bar.minimum = 0;
  bar.maximum = progress[1].toInt();
  bar.progress = progress[0].toInt();
  bar.text = QStringLiteral("%1 %2/%3")
                 .arg(progress[2].toString())
                 .arg(progress[0].toInt())
                 .arg(progress[1].toInt());
  bar.textVisible = true;
  bar.textAlignment = Qt::AlignCenter;
  const QWidget* widget = option.widget;
  QStyle* style = widget != nullptr ? widget->style() : QApplication::style();
  style->drawControl(QStyle::CE_ProgressBar, &bar, painter, widget);
}

}  // namespace veltr
