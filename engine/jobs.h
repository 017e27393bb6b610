#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/port.h"
#include "engine/job.h"

namespace veltr {

class UpgradeEngine;
struct JobContext;
class IVeltrJobRecorder;

enum class MessageIcon { None, Information, Question, Exclamation, Stop };

// What a front end puts between a job and the user. Called on the front end's own thread, never
// while a job body runs. Texts are UTF-8.
class IVeltrJobUi {
 public:
  virtual ~IVeltrJobUi() = default;
  // Yes/No question; true for Yes.
  virtual bool Confirm(const std::string& question) = 0;
  virtual void ShowMessage(const std::string& text, MessageIcon icon) = 0;
  // A reason beside the fixed texts, told before what it concerns ("pk1a1211.sop: no such
  // file in /home/tech/fw"): for a status area or an error stream, never a dialog of its own.
  virtual void ShowDetail(const std::string& /*detail*/) {}
  // The success dialog: returns the final state of its "Exit upgrade mode" box.
  virtual bool ShowSuccess(const std::string& message, bool exitUpgradeMode) = 0;
  // The cold boot dialog after a failed search of searchedPort (any port; searchedAll: COM1 to
  // COM4 were tried): the port (COM1 to COM4) picked, or none on Cancel.
  virtual std::optional<PortId> ColdBoot(PortId searchedPort, bool searchedAll) = 0;
  // After a search in which not one port tried would open: no device was asked, so no cold boot
  // is offered. message names the ports ("Failed to open ports COM1 - COM4."); port is the one
  // searched; the ports' reasons are the engine's connection details.
  virtual void PortsNotOpened(const std::string& message, PortId /*port*/) {
    ShowMessage(message, MessageIcon::Exclamation);
  }
  // The found-devices dialog after a listing Open on port (USB or Ethernet): the device picked,
  // or none on Cancel. Only a device with status 0 may be picked.
  virtual std::optional<FoundDevice> SelectDevice(PortId port,
                                                  const std::vector<FoundDevice>& found) = 0;
  // The user text dialog, filled with the device's texts; the two new texts, or none on Cancel.
  virtual std::optional<std::array<std::string, 2>> EditUserTexts(
      const std::array<std::string, 2>& current) = 0;
};

// The job bodies, run on the worker thread. Each returns how the job ended; a failed search ends
// it with the search's outcome.
JobOutcome ConnectOrBootBody(const JobContext& job);
JobOutcome FirmwareBody(const JobContext& job);
JobOutcome UserTextBody(const JobContext& job);
JobOutcome EraseBody(const JobContext& job);
// The body that does a job of kind: the search and the boot share the connect-or-boot body.
using JobBodyFunction = JobOutcome (*)(const JobContext&);
JobBodyFunction BodyOf(JobKind kind);

// "Firmware upgrade succeeded." and the like; empty for kinds that end quietly.
std::string SuccessText(JobKind kind);
// "Firmware upgrade failed: no response." and the like; for a failed search the final message.
std::string FailureText(JobKind kind, ResultCode result);

inline constexpr const char* kConnectionFailedText = "Cannot establish connection!";
// The message of a search in which no port would open: "Failed to open ports COM1 - COM4." when
// every COM port was tried, else "Failed to open COM3 port." (or "USB port.", "Ethernet port.").
std::string PortsNotOpenedText(PortId port, bool searchedAll);
// Beside the cold boot offer after a USB or Ethernet search: the cold boot itself is serial-only.
inline constexpr const char* kColdBootCableNote =
    "A cold boot needs the serial cable: connect the device to a COM port.";

// The command handlers and the job end of the front end's thread. Each handler does nothing
// while a job runs. The end handler must run when the job-finished notice arrives.
class CVeltrJobs {
 public:
  CVeltrJobs(UpgradeEngine& engine, IVeltrJobUi& ui) : engine_(engine), ui_(ui) {}

  void OnEnterUpgradeMode();
  // The cold boot pass at once, on the port of the settings: for a device known not to start.
  void OnColdBoot();
  void OnEraseSettings();
  void OnUploadFirmware();
  void OnUploadUserText();
  void OnJobFinished();

  // The USB device every job connects to, by serial number, as if it had been picked after a
  // listing: for a front end that is told the device before the first search. Empty lists.
  void PresetUsbDevice(std::string serialNumber) { presetUsbDevice_ = std::move(serialNumber); }
  // The same for Ethernet: the device's dotted address or host name.
  void PresetEthernetDevice(std::string address) { presetEthernetDevice_ = std::move(address); }
  // The job a front end starts once the search it runs first has connected: a search that cannot
  // go on for a reason of that job's own (the package lacks the device's upgrade code) ends in
  // that job's words.
  void PlanJob(JobKind kind) { planned_ = kind; }
  // The device a front end knows from a listing before the search: a job that writes goes into
  // that device alone. A search that connects another device ends the planned job there, as
  // failed, writing nothing.
  void PresetDevice(DeviceIdentityTag device) { presetDevice_ = std::move(device); }

  // Every job that ended and was not restarted; a front end without dialogs reads its outcome
  // here.
  const std::vector<JobOutcome>& Outcomes() const { return outcomes_; }
  // The first outcome of a kind, if a job of that kind has ended.
  const JobOutcome* OutcomeOf(JobKind kind) const;
  // Told of every job as it starts and as it ends (null: none); it must outlive the jobs.
  void SetRecorder(IVeltrJobRecorder* recorder) { recorder_ = recorder; }
  // A firmware upgrade whose images the package folder lacks (or holds damaged) is refused before
  // the question, with the failure message the job would end with; off, the reason is only told
  // beside the question.
  void SetRefuseMissingImages(bool on) { refuseMissingImages_ = on; }
  // False when the last handler started nothing (busy, a refused check, a declined question).
  bool Started() const { return started_; }

 private:
  // A request from the settings as they are now, on this thread.
  JobRequest FreshRequest() const;
  // Whether the images the request's upgrade needs can be used, and why not.
  Outcome ImageTrouble(const JobRequest& request);
  // Starts a job of kind; the job keeps its kind through its restarts.
  void StartFresh(JobKind kind, JobRequest request);
  // What the connect-or-boot body does now: boots a device that is connected, else searches.
  JobKind ConnectOrBootKind() const;
  void Restart();
  void FinishQuietly(const JobOutcome& outcome);
  void FollowUpAfterFailedSearch(const JobOutcome& failed);
  // The final message of a search that found the device but not its upgrade code.
  std::string UpgradeCodeFailureText() const;
  bool FirmwareChecksPass(const JobRequest& request);
  // After a search for the planned job: another device than the preset one ends that job.
  void RefuseAnotherDevice();

  UpgradeEngine& engine_;
  IVeltrJobUi& ui_;
  // The kind of the job last started; its body follows from it.
  JobKind kind_ = Connecting;
  // The request of the job last started; the follow-up passes change it and start the job again.
  JobRequest request_;
  std::vector<JobOutcome> outcomes_;
  bool started_ = false;
  bool refuseMissingImages_ = false;
  std::string presetUsbDevice_;
  std::string presetEthernetDevice_;
  JobKind planned_ = Connecting;
  std::optional<DeviceIdentityTag> presetDevice_;
  IVeltrJobRecorder* recorder_ = nullptr;
};

}  // namespace veltr
