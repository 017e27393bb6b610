#pragma once

#include <optional>
#include <string>

#include "engine/job_recorder.h"
#include "history/history_writer.h"

namespace veltr {

class CVeltrPortMap;

// The jobs of one engine as rows of the device history: the job's row when it starts, completed
// when it ends, and the device as the connection found it. Many engines may share one writer.
// Without a writer, or with one that went off, it records nothing.
class CVeltrJobHistory final : public IVeltrJobRecorder {
 public:
  // map: the paths behind COM1 to COM4 (may be null); it must outlive this.
  CVeltrJobHistory(history::HistoryWriter* writer, const CVeltrPortMap* map);

  // The wire trace the jobs write into, if any.
  void SetTraceFile(std::string path) { traceFile_ = std::move(path); }

  void JobStarting(const UpgradeEngine& engine, JobKind kind) override;
  void JobEnded(const UpgradeEngine& engine, const JobOutcome& outcome) override;
  void CameBack(std::optional<bool> back) override;
  // A firmware upgrade that its run held back before it began: a row started and ended at once,
  // with the status and the reason, so that a retry of what failed takes the device. The device
  // is known by its type and serial number (as a listing or a search named it), the package by
  // its folder and its version for that type.
  struct HeldUpgrade {
    DeviceType type = kNoDeviceType;
    std::string serialNumber;
    std::string packageFolder;
    std::optional<int> packageVersion;
    int32_t code = 0;
    std::string message;
  };
  void UpgradeHeld(const HeldUpgrade& held);

 private:
  history::DeviceRecord DeviceOf(const UpgradeEngine& engine) const;

  history::HistoryWriter* writer_;
  const CVeltrPortMap* map_;
  std::string traceFile_;
  std::optional<history::JobHandle> job_;
  bool upgrading_ = false;        // job_ is a firmware upgrade
  std::optional<bool> cameBack_;  // told while it runs
  std::optional<history::JobHandle> lastUpgrade_;
};

// The history's name of a job kind: "connect", "upgrade", "user-text", "erase-settings", "boot".
const char* HistoryJobKind(JobKind kind);
// What the user was told at the job's end, in the system's words: "Firmware upgrade succeeded.",
// "Firmware upgrade failed: no response.", "Cannot establish connection!"; empty for a job that
// ends quietly.
std::string HistoryJobMessage(const JobOutcome& outcome);

}  // namespace veltr
