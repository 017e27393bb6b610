/*
 * Turns the upgrade engine's job events into history records kept by a HistoryWriter. JobStarting
 * opens a record with the device's versions before the job, and JobEnded finishes it with the
 * result, the versions after and the device's own record. The writer's handle (job_), whether that
 * job is an upgrade (upgrading_) and its came-back answer (cameBack_) live between those two
 * calls. lastUpgrade_ lets a later CameBack reach an upgrade already finished. UpgradeHeld writes
 * an upgrade that never ran as one record, started and finished at once.
 */
#include "jobhistory/job_history.h"

#include <filesystem>

#include "engine/app_settings.h"
#include "engine/jobs.h"
#include "engine/text_codec.h"
#include "engine/upgrade_engine.h"
#include "protocol/device_types.h"
#include "transport/port_map.h"

namespace veltr {
namespace {

bool KnowsDevice(const DeviceInfo& device) {
  // A type counts as known only when it is set and lies below kDeviceTypeCount.
  return device.type != kNoDeviceType && device.type < kDeviceTypeCount;
}

std::optional<int> Word(const VersionWord& version) {
  return version.Word();
}

// The folder the images were read from, as the user would find it again.
std::string AbsoluteFolder(const std::string& folder) {
  std::error_code ec;
  // An empty folder means the current one. If the path cannot be made absolute, the folder is kept
  // as it was given.
  const auto absolute = std::filesystem::absolute(folder.empty() ? "." : folder, ec);
  return ec ? folder : absolute.lexically_normal().string();
}

}  // namespace

const char* HistoryJobKind(JobKind kind) {
  switch (kind) {
    case Connecting:
      return "connect";
    case FirmwareUpgrade:
      return "upgrade";
    case UserTextUpgrade:
      return "user-text";
    case SettingsErase:
      return "erase-settings";
    case DeviceBoot:
      return "boot";
  }
  // Any value the switch does not list is recorded as "job".
  return "job";
}

CVeltrJobHistory::CVeltrJobHistory(history::HistoryWriter* writer, const CVeltrPortMap* map)
    : writer_(writer), map_(map) {}

history::DeviceRecord CVeltrJobHistory::DeviceOf(const UpgradeEngine& engine) const {
  const DeviceInfo& info = engine.Device();
  history::DeviceRecord device;
  device.type = GetShortName(info.type);
  device.serialNumber = AnsiToUtf8(info.serialNumber);
  device.hardwareVersion = Word(info.hardwareVersion);
  device.uploaderVersion = Word(info.uploaderVersion);
  device.logicVersion = Word(info.logicVersion);
  device.processorVersion = Word(info.processorVersion);
  device.userText1 = AnsiToUtf8(info.userText[0]);
  device.userText2 = AnsiToUtf8(info.userText[1]);
  const JobRequest& request = engine.Request();
  // Where the search found the device, which with autoselect need not be the port asked for.
  const PortId reached =
      IsSelectablePort(engine.ReachedPort()) ? engine.ReachedPort() : request.port;
  device.port = PortNameOf(reached);
  // COM ports are indexed from kPortCom1. Only an index that falls inside the map's serial ports
  // gets a path, so USB, Ethernet and unmapped ports have none.
  const int com = reached - kPortCom1;
  if (map_ != nullptr && com >= 0 && com < CVeltrPortMap::kSerialPorts) {
    device.portPath = map_->PathAt(com);
  }
  if (reached == kPortUsb) {
    device.usbNode = engine.PortFor(kPortUsb).DeviceNode();
  }
  if (reached == kPortEthernet) {
    device.ipAddress = request.chosenEthernetDevice;
  }
  return device;
}

void CVeltrJobHistory::JobStarting(const UpgradeEngine& engine, JobKind kind) {
  // A writer that is not active records no new job, so job_ stays empty and JobEnded then records
  // nothing either.
  if (writer_ == nullptr || !writer_->Active()) {
    return;
  }
  history::JobRecord job;
  job.kind = HistoryJobKind(kind);
  job.traceFile = traceFile_;
  const DeviceInfo& info = engine.Device();
  // A connection job does not know its device yet; the others run on the one connected.
  if (kind != Connecting && KnowsDevice(info)) {
    job.deviceType = GetShortName(info.type);
    job.serialNumber = AnsiToUtf8(info.serialNumber);
    job.logicBefore = Word(info.logicVersion);
    job.processorBefore = Word(info.processorVersion);
    job.uploaderBefore = Word(info.uploaderVersion);
  }
  if (kind == FirmwareUpgrade) {
    job.packageFolder = AbsoluteFolder(engine.WorkingFolder());
    if (KnowsDevice(info)) {
      job.packageVersion = engine.Package().VersionOf(info.type);
    }
  }
  job_ = writer_->StartJob(job);
  upgrading_ = kind == FirmwareUpgrade;
  // Clears any came-back answer left from an earlier job, so it cannot be attached to this one.
  cameBack_.reset();
}

std::string HistoryJobMessage(const JobOutcome& outcome) {
  // The message is chosen in this order: success, the job's own result, a connection lost after a
  // cold boot, and otherwise the device search result.
  if (outcome.Succeeded()) {
    return SuccessText(outcome.kind);
  }
  if (const std::optional<ResultCode> work = outcome.WorkResult()) {
    return FailureText(outcome.kind, *work);
  }
  return outcome.FailedAfterColdBoot() ? kConnectionFailedText
                                       : ConnectResultText(outcome.SearchResult());
}

void CVeltrJobHistory::JobEnded(const UpgradeEngine& engine, const JobOutcome& outcome) {
  // This checks job_ and not Active, so a job that was started is still finished.
  if (writer_ == nullptr || !job_) {
    return;
  }
  history::JobRecord end;
  end.resultCode = outcome.Code();
  end.message = HistoryJobMessage(outcome);
  end.failingStep = outcome.step;
  end.failingDetail = outcome.detail;
  const DeviceInfo& info = engine.Device();
  // Every connection records the device: a job that found one, or ran on it, saw it last.
  if (KnowsDevice(info) && (engine.IsConnected() || outcome.kind != Connecting)) {
    writer_->RecordDevice(DeviceOf(engine));
    end.deviceType = GetShortName(info.type);
    end.serialNumber = AnsiToUtf8(info.serialNumber);
    end.logicAfter = Word(info.logicVersion);
    end.processorAfter = Word(info.processorVersion);
    end.uploaderAfter = Word(info.uploaderVersion);
  }
  if (upgrading_) {
    end.cameBack = cameBack_;
    // The handle is kept after finishing so that a came-back answer arriving later can still be
    // written to this upgrade.
    lastUpgrade_ = job_;
  }
  writer_->FinishJob(*job_, end);
  job_.reset();
  upgrading_ = false;
  cameBack_.reset();
}

void CVeltrJobHistory::UpgradeHeld(const HeldUpgrade& held) {
  // Without a serial number or a known type there is no device to tie the record to, so nothing is
  // written.
  if (writer_ == nullptr || !writer_->Active() || held.serialNumber.empty() ||
      held.type == kNoDeviceType || held.type >= kDeviceTypeCount) {
    return;
  }
  history::JobRecord job;
  job.kind = HistoryJobKind(FirmwareUpgrade);
  job.deviceType = GetShortName(held.type);
  job.serialNumber = held.serialNumber;
  job.packageFolder = AbsoluteFolder(held.packageFolder);
  job.packageVersion = held.packageVersion;
  // The record is started and finished at once. It has no versions before or after, since the
  // upgrade never ran.
  const history::JobHandle handle = writer_->StartJob(job);
  history::JobRecord end;
  end.resultCode = held.code;
  end.message = held.message;
  end.deviceType = job.deviceType;
  end.serialNumber = job.serialNumber;
  writer_->FinishJob(handle, end);
}

void CVeltrJobHistory::CameBack(std::optional<bool> back) {
  if (writer_ == nullptr) {
    return;
  }
  // During a running upgrade, the answer is held and written when JobEnded finishes the job.
  // Otherwise it goes to the last finished upgrade, and with neither it is dropped.
  if (job_ && upgrading_) {
    cameBack_ = back;
  } else if (lastUpgrade_) {
    writer_->SetCameBack(*lastUpgrade_, back);
  }
}

}  // namespace veltr
