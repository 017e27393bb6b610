/*
 * Wires one device's engine, job handlers and come-back check from a set-up, starts searches and
 * jobs through the handlers, and pumps the engine's notices until no job is busy. Search and Start
 * only ask a handler and report whether a job began. RunUntilIdle forwards display changes to the
 * sink. It sends every other notice through OnJobFinished, so the come-back check hears each job
 * end before it runs once the engine is idle.
 */
#include "engine/device_run.h"

#include <chrono>
#include <utility>

#include "engine/connection.h"
#include "engine/notice_queue.h"

namespace veltr {

DeviceRun::DeviceRun(DeviceRunSetup setup)
    : engine_(std::move(setup.ports)), jobs_(engine_, *setup.ui) {
  if (!setup.traceFile.empty()) {
    engine_.StartTrace(setup.traceFile, traceError_);
  }
  // With no display given, the run's own is used; it is declared before engine_, so it outlives
  // the engine that reports into it.
  engine_.SetDisplay(setup.display != nullptr ? setup.display : &ownDisplay_);
  engine_.SetSettings(setup.settings);
  engine_.SetPackage(setup.package);
  engine_.SetWorkingFolder(std::move(setup.packageFolder));
  jobs_.SetRecorder(setup.recorder);
  cameBack_.SetVerify(setup.verify);
  cameBack_.SetLimit(setup.comeBackLimit);
  cameBack_.SetRecorder(setup.recorder);
  // The check copies the names here, before the presets below move them out of the set-up.
  cameBack_.SetNamed(setup.usbDevice, setup.ethernetDevice);
  jobs_.SetRefuseMissingImages(setup.refuseMissingImages);
  jobs_.PresetUsbDevice(std::move(setup.usbDevice));
  jobs_.PresetEthernetDevice(std::move(setup.ethernetDevice));
  jobs_.PlanJob(setup.plannedJob);
  if (setup.expectedDevice) {
    jobs_.PresetDevice(std::move(*setup.expectedDevice));
  }
}

bool DeviceRun::Search(bool coldBoot) {
  if (coldBoot) {
    jobs_.OnColdBoot();
  } else {
    jobs_.OnEnterUpgradeMode();
  }
  return jobs_.Started();
}

bool DeviceRun::Start(JobKind kind) {
  switch (kind) {
    case FirmwareUpgrade:
      jobs_.OnUploadFirmware();
      break;
    case UserTextUpgrade:
      jobs_.OnUploadUserText();
      break;
    case SettingsErase:
      jobs_.OnEraseSettings();
      break;
    // Both kinds go to the enter-upgrade-mode handler, which searches or boots a connected device.
    case Connecting:
    case DeviceBoot:
      jobs_.OnEnterUpgradeMode();
      break;
  }
  return jobs_.Started();
}

void DeviceRun::RunUntilIdle(IDeviceRunSink& sink) {
  while (engine_.IsBusy()) {
    // The 200 ms wait means sink.Waited() runs at least that often even while no notice comes.
    const auto notice = engine_.Notices().Take(std::chrono::milliseconds(200));
    sink.Waited();
    if (!notice) {
      continue;
    }
    if (notice->kind == Notice::Kind::Display) {
      sink.Display(notice->change);
      continue;
    }
    // Any notice that is not a display change is taken as a job's end, which may start the next
    // job and keep the loop going.
    OnJobFinished();
  }
  // This stop never asks to end early, so the check runs up to its limit, with Waited() between
  // tries.
  CheckCameBack([&sink] {
    sink.Waited();
    return false;
  });
}

void DeviceRun::OnJobFinished() {
  jobs_.OnJobFinished();
  cameBack_.JobEnded();
}

bool DeviceRun::CheckCameBack(const std::function<bool()>& stop) {
  return cameBack_.RunIfDue(jobs_.Outcomes(), stop);
}

ResultCode DeviceRun::Leave() {
  return Disconnect(engine_.Context());
}

void DeviceRun::SetPackageFolder(std::string folder) {
  // While a job runs, the new folder is dropped without a word.
  if (!engine_.IsBusy()) {
    engine_.SetWorkingFolder(std::move(folder));
  }
}

}  // namespace veltr
