#pragma once

#include <QAbstractTableModel>
#include <QStyledItemDelegate>

#include <optional>
#include <string>
#include <vector>

#include "fleet/fleet_runner.h"

namespace veltr {

// One device of the fleet window: what the listing said of it, what its run shows now and how
// the run ended for it.
struct FleetRow {
  FleetTarget target;
  DeviceTag device;  // the listing's names, then the search's once connected
  bool checked = false;
  bool working = false;   // handed to the runner and not finished
  std::string step;       // the device's last display line or note; its failure's reason at the end
  std::string blockLine;  // the last line that counted blocks
  UploadProgress progress;
  std::optional<FleetResult> result;
};

// The fleet window's table: a row per device listed, a check box on each, and the device's step,
// block progress and result as its run reports them. Fed on the GUI thread only.
class FleetModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  enum Column { kType, kSerial, kAddress, kVersions, kStep, kProgress, kResult, kColumns };
  // The progress column's value for its delegate: block, blocks and the step's name.
  static constexpr int kProgressRole = Qt::UserRole + 1;

  explicit FleetModel(QObject* parent = nullptr);

  // A new listing: every "Ok" device checked, the others unchecked with their status as result.
  void SetTargets(const std::vector<FleetTarget>& targets);
  const FleetRow& Row(size_t row) const { return rows_.at(row); }
  size_t Rows() const { return rows_.size(); }
  // The rows checked, in their order; they are what a run takes.
  std::vector<size_t> CheckedRows() const;
  // While a run works the check boxes are fixed.
  void SetLocked(bool locked);

  // A run of these rows begins: their earlier results go, each waits for its turn.
  void BeginRun(const std::vector<size_t>& rows);
  // What a device's run reports, as IFleetObserver has it. The job's messages are the result's
  // words, so the step keeps the last line the device showed ("... Failed: ...").
  void Renamed(size_t row, const DeviceTag& device);
  void Display(size_t row, const DisplayChange& change);
  void Note(size_t row, const std::string& text);
  void Finished(size_t row, const FleetResult& result);

  // The result column in the system's words: the job's message, "up to date", the listing's
  // status of a device not taken, "not started".
  static std::string ResultText(const FleetResult& result);
  // "2.09/2.09 → 2.11/2.11"; "-" for a side not known.
  static std::string VersionsCell(const FleetRow& row);

  // The summary as CSV rows, heading first: device, type, serial, address, versions before and
  // after, result code, message, detail, seconds.
  std::vector<std::vector<std::string>> ReportRows() const;

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 signals:
  void CheckedChanged();

 private:
  void Changed(size_t row, int first, int last);
  // Lines of a display page keep their indent; the table shows the words.
  void SetStep(size_t row, const std::string& text);

  std::vector<FleetRow> rows_;
  bool locked_ = false;
};

// Draws the progress column as a bar of block n of m, its text the step and the blocks.
class FleetProgressDelegate : public QStyledItemDelegate {
  Q_OBJECT

 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;
};

}  // namespace veltr
