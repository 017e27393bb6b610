#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QStandardItemModel>
#include <QString>
#include <QTableView>
#include <QWidget>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "history/history_records.h"
#include "history/shared_history.h"

namespace veltr {

// What one reading of the history file, or of the shared history, gave.
struct HistorySnapshot {
  std::vector<history::DeviceSummary> devices;
  std::vector<history::JobRecord> jobs;
  QString problem;  // why nothing could be read; empty when it was
  // The file's records the shared history does not have yet; none when unknown.
  std::optional<int64_t> unsent;
  // From the shared history: who sent each device's and each job's row (in their order).
  bool shared = false;
  std::vector<history::SharedOrigin> deviceOrigins;
  std::vector<history::SharedOrigin> jobOrigins;
};

// Reads the whole history in a read-only connection: it writes nothing (no schema step, no job
// marked interrupted), so a job recording meanwhile is not held up. A missing file is an empty
// history.
HistorySnapshot ReadHistorySnapshot(const std::string& path);
// The devices of the shared history whose serial number holds the text (dashes and case left
// aside; empty: every device), at most a few hundred, with their jobs.
HistorySnapshot ReadSharedSnapshot(const history::SharedServer& server, const std::string& text);

// The shared history's server as the settings both programs read name it ([history] server=),
// else libpq's environment; none when neither does, or with the reason when the setting cannot
// be used.
std::optional<history::SharedServer> SharedServerFromSettings(QString* problem);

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

  // The shared history: where it is (the settings' at first), the line that tells how many
  // records it lacks, "Sync now", and whether Find looks there.
  void SetSharedServer(std::optional<history::SharedServer> server, QString problem = {});
  QString SharedText() const { return shared_->text(); }
  QPushButton* SyncNow() const { return syncNow_; }
  QCheckBox* FindShared() const { return findShared_; }
  // Sends this history's unsent records (on a thread of its own); Synced() when it is over.
  void Sync();
  bool Syncing() const { return syncer_.joinable(); }

 signals:
  // A reading has been shown.
  void Loaded();
  // A sync has ended and its result is shown.
  void Synced();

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
  QWidget* MakeSharedBar();
  void MakeJobsPane(QWidget* splitter);
  void ShowShared();
  void ShowSynced(const history::SyncReport& report);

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
  QLabel* shared_ = nullptr;
  QPushButton* syncNow_ = nullptr;
  QCheckBox* findShared_ = nullptr;
  std::optional<history::SharedServer> server_;
  QString serverProblem_;
  QString lastSync_;  // what the last sync left unsent, and why
  std::thread syncer_;
  std::atomic<bool> closing_{false};  // a sync under way ends soon
};

}  // namespace veltr
