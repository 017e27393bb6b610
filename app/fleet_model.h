#pragma once

#include <QAbstractTableModel>
#include <QStyledItemDelegate>

#include <optional>
#include <string>
#include <vector>

#include "fleet/fleet_runner.h"
#include "history/history_records.h"

namespace veltr {

// What the device history last recorded of a listed device.
struct RecordedVersions {
  FleetVersions versions;
  std::string lastSeen;  // "2026-12-13 22:15:04", UTC
};

// What the history knows of each listed device, by type and serial number; nothing for a device
// it never saw or a listing that named no serial number.
std::vector<RecordedVersions> RecordedOf(const std::vector<FleetTarget>& targets,
                                         const std::vector<history::DeviceSummary>& devices);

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
  FleetVersions found;     // what the device's search read, before its job
  FleetVersions recorded;  // what the device history last recorded of it, before any search
  std::string recordedOn;  // when the history last saw it
  std::optional<FleetResult> result;
};

// The fleet window's table: a row per device listed, a check box on each, and the device's step,
// block progress and result as its run reports them. Fed on the GUI thread only.
class FleetModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  enum Column {
    kType,
    kSerial,
    kAddress,
    kVersions,
    kStep,
    kProgress,
    kCameBack,
    kResult,
    kColumns
  };
  // The progress column's value for its delegate: block, blocks and the step's name.
  static constexpr int kProgressRole = Qt::UserRole + 1;
  // What a column sorts on: versions and progress as numbers, the address by its octets.
  static constexpr int kSortRole = Qt::UserRole + 2;

  explicit FleetModel(QObject* parent = nullptr);

  // A new listing: every "Ok" device checked, the others unchecked with their status as result.
  // The rows come in one order whatever order the devices answered in: by port, then address,
  // then serial number. recorded[i], when given, is what the history knows of targets[i].
  void SetTargets(const std::vector<FleetTarget>& targets,
                  const std::vector<RecordedVersions>& recorded = {});
  // The package the run would write: a device already at its versions is marked so.
  void SetPackage(const PackageVersionTable* package) { package_ = package; }
  // The devices "Ok" and checked, and all "Ok" ones, for the window's count.
  size_t CheckedCount() const { return CheckedRows().size(); }
  const FleetRow& Row(size_t row) const { return rows_.at(row); }
  size_t Rows() const { return rows_.size(); }
  // The rows checked, in their order; they are what a run takes.
  std::vector<size_t> CheckedRows() const;
  // Checks the rows whose device failed in the last run, and no other: the ones to try again.
  // Held and not started devices were never written, so they are left out. The number checked.
  size_t CheckFailed();
  // A device that was written and failed (not held, not started).
  static bool Failed(const FleetResult& result);
  // While a run works the check boxes are fixed.
  void SetLocked(bool locked);

  // A run of these rows begins: their earlier results go, each waits for its turn.
  void BeginRun(const std::vector<size_t>& rows);
  // What a device's run reports, as IFleetObserver has it. The job's messages are the result's
  // words, so the step keeps the last line the device showed ("... Failed: ...").
  void Renamed(size_t row, const DeviceTag& device);
  void Searched(size_t row, const FleetVersions& versions);
  void Display(size_t row, const DisplayChange& change);
  void Note(size_t row, const std::string& text);
  void Finished(size_t row, const FleetResult& result);

  // The result column in the system's words: the job's message, "up to date", the listing's
  // status of a device not taken, "not started".
  static std::string ResultText(const FleetResult& result);
  // Whether the device was seen to come back after its upgrade: "yes", "no", "not checked" for a
  // device upgraded without the check, "-" where no upgrade ended.
  static std::string CameBackText(const std::optional<FleetResult>& result);
  // "2.09/2.09 → 2.11/2.11" once a job ran; before, the versions the search read or the history
  // recorded, with "(up to date)" when they are the package's; "-" when none is known.
  std::string VersionsCell(const FleetRow& row) const;
  // The versions the device has now as far as the window knows, and whether they are the
  // package's.
  FleetVersions KnownVersions(const FleetRow& row) const;
  bool AtPackageVersions(const FleetRow& row) const;

  // What the report says of the whole run besides its rows.
  struct ReportRun {
    std::string started;  // "2026-12-13 22:15:04", UTC
    std::string packageFolder;
    const PackageVersionTable* package = nullptr;
  };
  // How a row ended, for the report: its state in words and a code that is 0 only for a device
  // that succeeded or was up to date.
  struct ReportOutcome {
    std::string state;
    int32_t code = 0;
    std::string message;
  };
  static ReportOutcome OutcomeOf(const FleetRow& row);
  // The summary as CSV rows, heading first: device, type, serial number (as the history writes
  // it), address, state, versions before and after, package version, result code, message,
  // detail, seconds, run started, package folder, came back ("yes", "no", "not checked", empty).
  std::vector<std::vector<std::string>> ReportRows(const ReportRun& run) const;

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
  // data() for kSortRole: what the column sorts by.
  QVariant SortValue(const FleetRow& row, int column) const;
  // data() for the display role and the tool tip; nothing for any other role.
  QVariant CellText(const FleetRow& row, int column, int role) const;
  // Lines of a display page keep their indent; the table shows the words.
  void SetStep(size_t row, const std::string& text);

  std::vector<FleetRow> rows_;
  const PackageVersionTable* package_ = nullptr;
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
