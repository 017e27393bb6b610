#include "engine/jobs.h"

#include <utility>

#include "engine/connection.h"
#include "engine/device_info.h"
#include "engine/job_recorder.h"
#include "engine/page_lines.h"
#include "engine/text_codec.h"
#include "engine/upgrade_engine.h"
#include "engine/uploads.h"

namespace veltr {
namespace {

bool Writes(JobKind kind) {
  return kind == FirmwareUpgrade || kind == UserTextUpgrade || kind == SettingsErase;
}

void ShowPage(IVeltrDisplay* display, uint32_t page) {
  if (display != nullptr) {
    display->ShowPage(page);
  }
}

}  // namespace

JobOutcome ConnectOrBootBody(const JobContext& job) {
  if (job.ports.IsConnected()) {
    return JobOutcome::OfWork(DeviceBoot, Disconnect(job));
  }
  return Search(job);
}

JobOutcome FirmwareBody(const JobContext& job) {
  JobOutcome searched = Search(job);
  if (!searched) {
    return searched;
  }
  if (const Outcome confirmed = ConfirmDevice(job); !confirmed.Succeeded()) {
    return JobOutcome::OfWork(FirmwareUpgrade, confirmed);
  }
  CVeltrPageLines(job.display, 1).Clear();
  ShowPage(job.display, 1);
  const JobOutcome outcome = JobOutcome::OfWork(FirmwareUpgrade, UploadFirmware(job));
  WriteDeviceInfoLines(job.display, job.device);
  return outcome;
}

JobOutcome UserTextBody(const JobContext& job) {
  JobOutcome searched = Search(job);
  if (!searched) {
    return searched;
  }
  if (const Outcome confirmed = ConfirmDevice(job); !confirmed.Succeeded()) {
    return JobOutcome::OfWork(UserTextUpgrade, confirmed);
  }
  const JobOutcome outcome = JobOutcome::OfWork(UserTextUpgrade, UploadUserText(job));
  WriteDeviceInfoLines(job.display, job.device);
  return outcome;
}

JobOutcome EraseBody(const JobContext& job) {
  JobOutcome searched = Search(job);
  if (!searched) {
    return searched;
  }
  if (const Outcome confirmed = ConfirmDevice(job); !confirmed.Succeeded()) {
    return JobOutcome::OfWork(SettingsErase, confirmed);
  }
  return JobOutcome::OfWork(SettingsErase, EraseDeviceSettings(job));
}

JobBodyFunction BodyOf(JobKind kind) {
  switch (kind) {
    case FirmwareUpgrade:
      return FirmwareBody;
    case UserTextUpgrade:
      return UserTextBody;
    case SettingsErase:
      return EraseBody;
    default:
      return ConnectOrBootBody;
  }
}

std::string SuccessText(JobKind kind) {
  switch (kind) {
    case FirmwareUpgrade:
      return "Firmware upgrade succeeded.";
    case UserTextUpgrade:
      return "User text upgrade succeeded.";
    case SettingsErase:
      return "Settings erasing succeeded.";
    default:
      return {};
  }
}

std::string FailureText(JobKind kind, ResultCode result) {
  const char* format = nullptr;
  switch (kind) {
    case FirmwareUpgrade:
      format = "Firmware upgrade failed: ";
      break;
    case UserTextUpgrade:
      format = "User text upgrade failed: ";
      break;
    case SettingsErase:
      format = "Settings erasing failed: ";
      break;
    case DeviceBoot:
      format = "Device booting failed: ";
      break;
    default:
      return kConnectionFailedText;
  }
  return std::string(format) + ResultText(result) + ".";
}

std::string PortsNotOpenedText(PortId port, bool searchedAll) {
  if (searchedAll) {
    return "Failed to open ports COM1 - COM4.";
  }
  return std::string("Failed to open ") + PortNameOf(port) + " port.";
}

void CVeltrJobs::OnEnterUpgradeMode() {
  if (engine_.IsBusy()) {
    started_ = false;
    return;
  }
  StartFresh(ConnectOrBootKind(), FreshRequest());
}

void CVeltrJobs::OnColdBoot() {
  if (engine_.IsBusy()) {
    started_ = false;
    return;
  }
  JobRequest request = FreshRequest();
  request.coldBoot = true;
  StartFresh(ConnectOrBootKind(), std::move(request));
}

void CVeltrJobs::OnEraseSettings() {
  started_ = false;
  if (engine_.IsBusy()) {
    return;
  }
  if (!ui_.Confirm("Ok to erase all EEProm Settings of your system?\n\n"
                   "WARNING: You cannot cancel EEProm erase!")) {
    return;
  }
  StartFresh(SettingsErase, FreshRequest());
}

void CVeltrJobs::OnUploadFirmware() {
  started_ = false;
  if (engine_.IsBusy()) {
    return;
  }
  JobRequest request = FreshRequest();
  if (!FirmwareChecksPass(request)) {
    return;
  }
  // A package folder without the connected device's images is told before the question, so
  // that the user does not confirm an upgrade that will stop at loading. Without a device the
  // search comes first and the images are checked in the job.
  if (engine_.IsConnected()) {
    if (const Outcome trouble = ImageTrouble(request); !trouble.detail.empty()) {
      ui_.ShowDetail(trouble.detail);
      if (refuseMissingImages_ && !trouble.Succeeded()) {
        ui_.ShowMessage(FailureText(FirmwareUpgrade, trouble.code), MessageIcon::Stop);
        return;
      }
    }
  }
  if (!ui_.Confirm("Ok to update Firmware of your system?\n\n"
                   "WARNING: You cannot cancel the upload procedure!")) {
    return;
  }
  StartFresh(FirmwareUpgrade, std::move(request));
}

void CVeltrJobs::OnUploadUserText() {
  started_ = false;
  if (engine_.IsBusy()) {
    return;
  }
  const std::array<std::string, 2> current = {AnsiToUtf8(engine_.Device().userText[0]),
                                              AnsiToUtf8(engine_.Device().userText[1])};
  const auto texts = ui_.EditUserTexts(current);
  if (!texts) {
    return;
  }
  JobRequest request = FreshRequest();
  request.newUserText = {Utf8ToAnsi((*texts)[0]), Utf8ToAnsi((*texts)[1])};
  StartFresh(UserTextUpgrade, std::move(request));
}

bool CVeltrJobs::FirmwareChecksPass(const JobRequest& request) {
  const DeviceInfo& info = engine_.Device();
  if (!IsHardwareSupported(info.type, info.Hardware())) {
    ui_.ShowMessage(
        "This hardware revision is not supported in this release.\n"
        "Please, contact factory to obtain firmware for your device.",
        MessageIcon::None);
    return false;
  }
  // On the PXR boards the uploader version is the BIOS version.
  const uint16_t minimumBios = GetMinimumBiosVersion(info.type);
  if (request.uploadProcessor && !request.uploadBios && info.uploaderVersion.Word() < minimumBios) {
    ui_.ShowMessage("BIOS V" + FormatVersion(info.uploaderVersion.Word()) +
                        " found. Please, upgrade to BIOS V" + FormatVersion(minimumBios) +
                        " before upgrading the firmware.",
                    MessageIcon::None);
    return false;
  }
  return true;
}

Outcome CVeltrJobs::ImageTrouble(const JobRequest& request) {
  // No job runs: the engine's request and device record are this thread's to use.
  const JobRequest kept = engine_.Request();
  engine_.SetRequest(request);
  const Outcome checked = CheckFirmwareImages(engine_.Context());
  engine_.SetRequest(kept);
  return checked;
}

JobRequest CVeltrJobs::FreshRequest() const {
  // A job started from the user interface has no cold boot and no chosen device yet, unless the
  // front end named the device up front.
  JobRequest request = RequestFrom(engine_.Settings());
  request.chosenUsbDevice = presetUsbDevice_;
  request.chosenEthernetDevice = presetEthernetDevice_;
  return request;
}

JobKind CVeltrJobs::ConnectOrBootKind() const {
  return engine_.IsConnected() ? DeviceBoot : Connecting;
}

void CVeltrJobs::StartFresh(JobKind kind, JobRequest request) {
  kind_ = kind;
  request_ = std::move(request);
  // A job that writes is for one device alone: the one a front end named up front, else the one
  // connected now, which the checks and the question were about and the images are chosen for.
  if (Writes(kind)) {
    if (presetDevice_) {
      request_.expectedDevice = presetDevice_;
    } else if (engine_.IsConnected()) {
      request_.expectedDevice =
          DeviceIdentityTag{engine_.Device().type, engine_.Device().serialNumber};
    }
  }
  // Before the worker runs: the device record is this thread's to read only until then.
  if (recorder_ != nullptr) {
    recorder_->JobStarting(engine_, kind);
  }
  started_ = engine_.StartJob(BodyOf(kind_), request_);
  if (!started_ && recorder_ != nullptr) {
    recorder_->JobEnded(engine_, JobOutcome::OfWork(kind, InternalError));
  }
}

void CVeltrJobs::Restart() {
  if (!engine_.StartJob(BodyOf(kind_), request_)) {
    FinishQuietly(engine_.LastOutcome());
  }
}

void CVeltrJobs::FinishQuietly(const JobOutcome& outcome) {
  if (recorder_ != nullptr) {
    recorder_->JobEnded(engine_, outcome);
  }
  outcomes_.push_back(outcome);
  engine_.ClearBusy();
}

const JobOutcome* CVeltrJobs::OutcomeOf(JobKind kind) const {
  for (const auto& outcome : outcomes_) {
    if (outcome.kind == kind) {
      return &outcome;
    }
  }
  return nullptr;
}

void CVeltrJobs::OnJobFinished() {
  // A worker cannot be stopped from outside; it has sent its notice, so it is about to end.
  engine_.WaitForWorker();
  const JobOutcome outcome = engine_.LastOutcome();

  if (outcome.Succeeded()) {
    if (outcome.kind == Connecting || outcome.kind == DeviceBoot) {
      FinishQuietly(outcome);
      if (outcome.kind == Connecting) {
        RefuseAnotherDevice();
      }
      return;
    }
    const bool exitUpgradeMode =
        ui_.ShowSuccess(SuccessText(outcome.kind), outcome.kind == FirmwareUpgrade);
    ShowPage(engine_.Display(), 0);
    FinishQuietly(outcome);
    if (exitUpgradeMode) {
      OnEnterUpgradeMode();
    }
    return;
  }
  if (outcome.kind == Connecting) {
    FollowUpAfterFailedSearch(outcome);
    return;
  }
  ui_.ShowMessage(FailureText(outcome.kind, outcome.WorkResult().value_or(InternalError)),
                  MessageIcon::Stop);
  ShowPage(engine_.Display(), 0);
  FinishQuietly(outcome);
}

void CVeltrJobs::RefuseAnotherDevice() {
  if (!presetDevice_ || !Writes(planned_) || !engine_.IsConnected()) {
    return;
  }
  // No job runs: the engine's request and device record are this thread's to use.
  const JobRequest kept = engine_.Request();
  JobRequest check = kept;
  check.expectedDevice = presetDevice_;
  engine_.SetRequest(check);
  const Outcome confirmed = ConfirmDevice(engine_.Context());
  engine_.SetRequest(kept);
  if (confirmed.Succeeded()) {
    return;
  }
  // The job the search was for ends here, in its own words, without a word to the device found.
  if (recorder_ != nullptr) {
    recorder_->JobStarting(engine_, planned_);
  }
  ui_.ShowMessage(FailureText(planned_, confirmed.code), MessageIcon::Stop);
  const JobOutcome refused = JobOutcome::OfWork(planned_, confirmed);
  if (recorder_ != nullptr) {
    recorder_->JobEnded(engine_, refused);
  }
  outcomes_.push_back(refused);
}

std::string CVeltrJobs::UpgradeCodeFailureText() const {
  JobKind kind = kind_;
  if (kind == Connecting || kind == DeviceBoot) {
    kind = planned_;
  }
  if (kind == FirmwareUpgrade || kind == UserTextUpgrade || kind == SettingsErase) {
    return FailureText(kind, FailedLoadFile);
  }
  return ConnectResultText(ConnectResult::UpgradeCodeFailed);
}

void CVeltrJobs::FollowUpAfterFailedSearch(const JobOutcome& failed) {
  // The package lacks the upgrade code of the device found: no device choice or cold boot brings
  // the file.
  if (failed.SearchResult() == ConnectResult::UpgradeCodeFailed) {
    ui_.ShowMessage(UpgradeCodeFailureText(), MessageIcon::Stop);
    FinishQuietly(failed);
    return;
  }
  // Not one port would open: no device heard the search, and none would hear a cold boot.
  if (failed.NoPortOpened()) {
    const bool searchedAll = request_.autoselect && !request_.coldBoot && IsComPort(request_.port);
    ui_.PortsNotOpened(PortsNotOpenedText(request_.port, searchedAll), request_.port);
    FinishQuietly(failed);
    return;
  }
  if (failed.SearchResult() == ConnectResult::SelectionRequired) {
    const PortId port = request_.port == kPortUsb ? kPortUsb : kPortEthernet;
    // The worker has ended: the port's list is this thread's to read now.
    const auto chosen = ui_.SelectDevice(port, engine_.PortFor(port).FoundDevices());
    if (!chosen) {
      FinishQuietly(failed);
      return;
    }
    if (port == kPortUsb) {
      request_.chosenUsbDevice = chosen->serialNumber;
    } else {
      request_.chosenEthernetDevice = chosen->address;
    }
    Restart();
    return;
  }
  if (!request_.coldBoot) {
    request_.coldBoot = true;
    // A USB or Ethernet search tried that port alone: the dialog names it (and starts on COM1,
    // since the cold boot itself runs over the serial cable).
    const bool searchedAll = request_.autoselect && IsComPort(request_.port);
    const auto port = ui_.ColdBoot(request_.port, searchedAll);
    if (!port) {
      FinishQuietly(failed);
      return;
    }
    if (SetPort(*port, engine_.Settings())) {
      request_.port = *port;
    }
    Restart();
    return;
  }
  ui_.ShowMessage(kConnectionFailedText, MessageIcon::Exclamation);
  FinishQuietly(failed);
}

}  // namespace veltr
