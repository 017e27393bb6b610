#pragma once

#include <optional>

#include "engine/job.h"

namespace veltr {

class UpgradeEngine;

// What keeps a record of the jobs (the device history). The job handlers tell it on the front
// end's thread, never while a job body runs, so the engine's device record can be read then.
class IVeltrJobRecorder {
 public:
  virtual ~IVeltrJobRecorder() = default;
  // A job of kind is about to start; the device record is as the last job left it.
  virtual void JobStarting(const UpgradeEngine& engine, JobKind kind) = 0;
  // The job has ended and will not be started again (a search tried once more is one job).
  virtual void JobEnded(const UpgradeEngine& engine, const JobOutcome& outcome) = 0;
  // The last firmware upgrade this recorder recorded: its device came back after it (true), did
  // not (false), or was not checked (empty). Told while that upgrade runs, it goes with its end.
  virtual void CameBack(std::optional<bool> /*back*/) {}
};

}  // namespace veltr
