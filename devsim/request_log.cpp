/*
 * Names requests by the byte that starts them and records what the device took or refused. Each
 * entry goes to the line callback as it comes, and each refusal is also kept as an error string
 * under a mutex, so that another thread can read the list while the simulator runs.
 */
#include "devsim/request_log.h"

#include "devsim/wire_format.h"

namespace devsim {

// The first byte of the access sequence is tested before the switch, so it is named as an entry
// even if a case below shares its value.
const char* RequestStartedBy(std::uint8_t byte) {
  if (byte == AccessSequence()[0]) {
    return request::kEntry;
  }
  switch (byte) {
    case kCodeLogicPage:
      return request::kLogicPage;
    case kCodeProcessorPage:
      return request::kProcessorPage;
    case kCodeEepromRead:
      return request::kEepromRead;
    case kCodeEepromWrite:
      return request::kEepromWrite;
    case kCodeEepromErase:
      return request::kEepromErase;
    case kCodeExit:
      return request::kExit;
    case kFramedWarmBootLength:
      return "framed command";
    case kFramedJumpLength:
      return request::kJump;
    case kFramedUpgradePageLength:
      return request::kUpgradeCodePage;
    case kFramedShortLength:
      return "short framed command";
    default:
      return "unknown bytes";
  }
}

RequestLog::RequestLog(std::function<void(const std::string&)> line,
                       std::function<void(const std::string&)> verbose)
    : line_(std::move(line)), verbose_(std::move(verbose)) {}

void RequestLog::Took(const std::string& kind) {
  Add(kind);
}

void RequestLog::Refused(const std::string& kind, Mode mode, const std::string& why) {
  // Kind "entry", program mode and an empty reason give "entry in program mode".
  const std::string error =
      kind + " in " + ModeName(mode) + " mode" + (why.empty() ? "" : ": " + why);
  {
    // Only errors_ is guarded; the callbacks run outside the lock.
    std::lock_guard lock(mutex_);
    errors_.push_back(error);
  }
  Add(kind + " (refused in " + ModeName(mode) + " mode)");
  if (verbose_) {
    verbose_("protocol error: " + error + "; ignored");
  }
}

void RequestLog::Add(const std::string& entry) {
  if (line_) {
    line_(entry);
  }
}

std::vector<std::string> RequestLog::Errors() const {
  std::lock_guard lock(mutex_);
  return errors_;
}

}  // namespace devsim
