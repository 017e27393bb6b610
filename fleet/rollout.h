#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace veltr {

// A wave list as the user typed it: "1,25%,10". Counts or percentages of the devices taken,
// percentages round up, at least one device per wave; the devices left after the listed waves form
// one last wave, and the listed waves end where the devices run out.
// Returns the sizes (summing to `devices`), or std::nullopt with `error` set ("bad wave size
// \"x\"").
std::optional<std::vector<size_t>> PlanWaves(const std::string& list, size_t devices,
                                             std::string& error);

// "--max-failures 2" or "--max-failures 10%" (P% of the devices taken, rounded down).
struct FailureLimit {
  bool set = false;
  bool percent = false;
  size_t value = 0;
};
std::optional<FailureLimit> ParseFailureLimit(const std::string& text, std::string& error);
// How many devices may fail before no further device starts; unset: SIZE_MAX.
size_t FailuresAllowed(const FailureLimit& limit, size_t devices);

// How a wave ended, for the question between waves and the window's status line.
struct WaveReport {
  size_t wave = 0;  // 1-based
  size_t waves = 0;
  size_t devices = 0;  // in this wave
  size_t succeeded = 0, failed = 0, upToDate = 0;
  size_t failedSoFar = 0;  // the whole run
};

// "Wave 1 of 3 ended: 1 succeeded." (", 1 failed" / ", 2 up to date" added when non-zero)
std::string WaveEndedText(const WaveReport& report);
// "Held: the rollout stopped after 2 devices failed (limit 1)."
std::string HeldMessage(size_t failed, size_t limit);
// "Held: stopped by the operator."
std::string HeldByOperatorMessage();
// "Held: every device of wave 1 failed.": a first wave (the canary) none of whose devices came
// through stops the rollout whatever the failure limit.
std::string HeldAfterWaveMessage(size_t wave);

// The status of a held device: the same as a device not started.
inline constexpr int32_t kHeldCode = 12;

}  // namespace veltr
