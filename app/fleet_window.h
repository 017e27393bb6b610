#pragma once

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMetaType>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QString>
#include <QTableView>
#include <QWidget>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/fleet_model.h"
#include "fleet/fleet_runner.h"
#include "fleet/rollout.h"

class QHBoxLayout;

Q_DECLARE_METATYPE(veltr::DeviceTag)
Q_DECLARE_METATYPE(veltr::DisplayChange)
Q_DECLARE_METATYPE(veltr::FleetResult)
Q_DECLARE_METATYPE(veltr::FleetRun)
Q_DECLARE_METATYPE(veltr::FleetVersions)
Q_DECLARE_METATYPE(std::vector<veltr::FleetTarget>)
Q_DECLARE_METATYPE(std::vector<veltr::RecordedVersions>)

namespace veltr {

// How the window lists and runs the devices: the fleet runner, or a test's stand-in that plays
// the devices' reports.
struct FleetCalls {
  std::function<std::vector<FleetTarget>(const FleetRequest&, std::string&)> list = ListFleet;
  std::function<FleetRun(const FleetRequest&, const std::vector<FleetTarget>&, IFleetObserver&)>
      run = RunFleet;
  // Why a run may not start now (the main window's own job is at work), or empty.
  std::function<QString()> blocked = [] { return QString(); };
  // What the device history knows of the listed devices (on the lister's thread); nothing when
  // there is no history.
  std::function<std::vector<RecordedVersions>(const std::vector<FleetTarget>&)> recorded;
};

// Upgrade > Upgrade all devices: every device the port lists, a check box on each, and per row
// its type, serial number, address, versions, step, block progress and result. "Start" upgrades
// the checked devices at once, each on an engine of its own; "Save report..." writes the summary
// as CSV. The listing and the run happen on threads of their own; what the devices report comes
// to the window as queued signals. A worker is never killed: the window cannot close while
// devices work, and it waits for a listing under way when it goes.
// Beside "Start", the wave sizes ("1,25%", empty: all at once) and the failure limit ("2" or
// "10%"; empty: 0 with waves, none without) make the run a rollout: a wave at a time, a question
// between two waves, and the devices left held once too many failed.
class FleetWindow : public QWidget {
  Q_OBJECT

 public:
  // base: the run as the main window's single run has it (settings, port map, package, folder,
  // history writer); its job is the firmware upgrade.
  FleetWindow(FleetRequest base, FleetCalls calls = {}, QWidget* parent = nullptr);
  ~FleetWindow() override;

  // Lists the devices again (the window lists once when it opens).
  void List();
  // Asks once for all, as a single upgrade asks, then runs the checked devices.
  void Start();
  // Runs the checked devices; the user has confirmed.
  void Run();
  // Starts no further device; devices at work finish as a single run would. A question between
  // two waves is answered no.
  void Stop(int signal = 0);
  // Checks the rows whose device failed in the last run, and no other.
  void SelectFailed();

  bool Listing() const { return lister_.joinable(); }
  bool Working() const { return runner_.joinable(); }
  FleetModel& Model() { return model_; }
  QString StatusText() const { return status_->text(); }
  QPushButton* StartButton() const { return start_; }
  QPushButton* StopButton() const { return stop_; }
  QPushButton* SaveButton() const { return save_; }
  QPushButton* SelectFailedButton() const { return selectFailed_; }
  QLineEdit* WavesEdit() const { return waves_; }
  QLineEdit* MaxFailuresEdit() const { return maxFailures_; }
  // The question between two waves while it is open, else null.
  QMessageBox* WaveQuestion() const { return waveQuestion_; }

  // Writes the summary as CSV; false (and the reason) when the file cannot be written.
  bool SaveReport(const QString& file, QString* error = nullptr) const;
  // A run's results are shown and no report of them has been written since.
  bool HasUnsavedResults() const { return ran_ && !reportSaved_; }

 signals:
  // A listing has been shown.
  void Listed();
  // A run has begun: devices may be at work from now on.
  void RunStarted();
  // A run has ended and its conclusion is in the status line.
  void RunFinished();

  // From the lister's and the devices' threads into the window's, queued.
  void ListingDone(std::vector<veltr::FleetTarget> targets,
                   std::vector<veltr::RecordedVersions> recorded, QString warning);
  void DeviceRenamed(qulonglong row, veltr::DeviceTag device);
  void DeviceSearched(qulonglong row, veltr::FleetVersions versions);
  void DeviceDisplay(qulonglong row, veltr::DisplayChange change);
  void DeviceNote(qulonglong row, QString text);
  void DeviceFinished(qulonglong row, veltr::FleetResult result);
  void RunDone(veltr::FleetRun run);

 protected:
  void closeEvent(QCloseEvent* event) override;
  // The first showing fits the window to the screen and puts it beside the main window.
  void showEvent(QShowEvent* event) override;

 private:
  class Observer;

  // The wave sizes and the failure limit beside "Start", and "Select failed" beside "Refresh".
  void AddRolloutControls(QHBoxLayout& row);
  void AddSelectFailed(QHBoxLayout& row);
  // The waves and failure limit of a run of `devices` as the fields give them; false, and why in
  // the system's words, when a field holds no usable value.
  bool PlanRollout(size_t devices, FleetRequest& request, QString& why) const;
  // From the runner's thread between two waves: the question goes to the window's thread, and
  // the runner waits for its answer (a Stop or a closed window answers no).
  bool AskNextWave(const WaveReport& ended, size_t devicesInNext);
  void ShowWaveQuestion(const WaveReport& ended, size_t devicesInNext);
  // The answer to the question between two waves; stop: no further wave is asked for this run.
  void AnswerWave(bool yes, bool stop = false);
  void ShowWaveStart(size_t wave, size_t waves, const std::vector<size_t>& rows);
  // The status line while the devices work: the wave's count, or the run's.
  void ShowProgress();

  void ShowListing(const std::vector<FleetTarget>& targets,
                   const std::vector<RecordedVersions>& recorded, const QString& warning);
  // The listing's line: how many devices, how many ready, checked and already up to date.
  QHBoxLayout* MakeTopRow();
  void MakeTable();
  QHBoxLayout* MakeButtonRow();
  void ConnectReports();
  void ShowListingCount();
  void ShowRunEnd(const FleetRun& run);
  void ShowDeviceEnd(qulonglong runRow, const FleetResult& result);
  void UpdateButtons();
  void SetStatus(const QString& text);
  // A value of the rollout fields refused: said in the status line until the field changes.
  void ShowRefusal(const QString& why);
  void RefusalMended();
  void AskSave();
  void FitScreen();
  // The model's row of a device the runner names by its place among the targets it was given.
  size_t ModelRow(qulonglong runRow) const;
  QString PortText() const;

  FleetRequest base_;
  FleetCalls calls_;
  FleetModel model_;
  QSortFilterProxyModel sorted_;
  FleetProgressDelegate progressDelegate_;
  QLabel* status_ = nullptr;
  QProgressBar* busy_ = nullptr;
  QTableView* table_ = nullptr;
  QPushButton* refresh_ = nullptr;
  QPushButton* start_ = nullptr;
  QPushButton* stop_ = nullptr;
  QPushButton* save_ = nullptr;
  QPushButton* selectFailed_ = nullptr;
  QLineEdit* waves_ = nullptr;
  QLineEdit* maxFailures_ = nullptr;
  QPointer<QMessageBox> waveQuestion_;
  std::unique_ptr<Observer> observer_;
  std::vector<size_t> runRows_;  // the model's rows, in the order the runner was given them
  size_t wave_ = 0;              // the wave at work, 1-based; 0 before the first
  size_t waveCount_ = 0;
  std::vector<size_t> waveRows_;  // the runner's rows of the wave at work
  // The question between two waves: asked by the runner's thread, answered on the window's.
  std::mutex waveMutex_;
  std::condition_variable waveAnswered_;
  bool waveAsked_ = false;
  bool wavesStopped_ = false;  // Stop was pressed: every later question is answered no
  std::optional<bool> waveAnswer_;
  std::atomic<int> signal_{0};
  bool stopPressed_ = false;
  bool ran_ = false;
  mutable bool reportSaved_ = false;
  QString listingWarning_;
  QString statusBeforeRefusal_;  // while a refusal is shown, the status line it replaced
  bool refusalShown_ = false;
  bool placed_ = false;
  QString runStarted_;  // UTC, for the report
  std::thread lister_;
  std::thread runner_;
};

}  // namespace veltr
