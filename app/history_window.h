#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QStandardItemModel>
#include <QString>
#include <QTableView>
#include <QWidget>

#include <string>
#include <thread>
#include <vector>

#include "history/history_records.h"

namespace veltr {

// What one reading of the history file gave.
struct HistorySnapshot {
  std::vector<history::DeviceSummary> devices;
  std::vector<history::JobRecord> jobs;
  QString problem;  // why nothing could be read; empty when it was
};

// Reads the whole history in a read-only connection: it writes nothing (no schema step, no job
// marked interrupted), so a job recording meanwhile is not held up. A missing file is an empty
// history.
HistorySnapshot ReadHistorySnapshot(const std::string& path);

// View > Device history: every device recorded, in a table sorted by any column and narrowed by
// serial number, and below it the jobs of the device selected. Each table has its own Export...
// to CSV: what the table shows, with its headings. The file is read on a thread of its own,
// never on the window's.
class CHistoryWindow : public QWidget {
  Q_OBJECT

 public:
  explicit CHistoryWindow(QString path, QWidget* parent = nullptr);
  ~CHistoryWindow() override;

  // Reads the file again (at once, or after a reading under way).
  void Refresh();
  bool Loading() const { return reader_.joinable(); }
  QString Path() const { return path_; }

  QTableView* Devices() const { return devicesView_; }
  QTableView* Jobs() const { return jobsView_; }
  QLineEdit* SerialFilter() const { return serialFilter_; }
  // The text above the devices: the file, or why it could not be read.
  QString StateText() const { return state_->text(); }

  // Writes what the table shows as CSV; false (and the reason) when the file cannot be written.
  bool ExportDevices(const QString& file, QString* error = nullptr) const;
  bool ExportJobs(const QString& file, QString* error = nullptr) const;

 signals:
  // A reading has been shown.
  void Loaded();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void Show(HistorySnapshot snapshot);
  void FilterSerial(const QString& text);
  void FillDevices(const std::string& type, const std::string& serialNumber);
  // The line above the devices: how many the file holds, and how many Find shows of them.
  void ShowCount();
  void FillJobs();
  // The device selected in the table, as an index into snapshot_.devices; -1 when none.
  int SelectedDevice() const;
  std::vector<const history::JobRecord*> JobsOf(int device) const;
  void AskExport(bool devices);

  QString path_;
  HistorySnapshot snapshot_;
  QLabel* state_ = nullptr;
  QLabel* jobsCaption_ = nullptr;
  QLineEdit* serialFilter_ = nullptr;
  QStandardItemModel devicesModel_;
  QSortFilterProxyModel devicesSorted_;
  QStandardItemModel jobsModel_;
  QSortFilterProxyModel jobsSorted_;
  QTableView* devicesView_ = nullptr;
  QTableView* jobsView_ = nullptr;
  QPushButton* exportJobs_ = nullptr;
  std::thread reader_;
  bool again_ = false;
};

}  // namespace veltr
