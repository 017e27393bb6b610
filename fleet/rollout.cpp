/*
 * Parses the rollout's wave list and failure limit, and words the messages shown when a wave ends
 * or devices are held. PlanWaves and ParseFailureLimit share one item syntax through Size and
 * Number: a plain count, or a percentage of at most 100. FailuresAllowed turns a parsed limit into
 * a count for a given number of devices.
 */
#include "fleet/rollout.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

namespace veltr {
namespace {

// A whole number of plain digits, nothing else; no sign, no blanks.
std::optional<size_t> Number(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  size_t value = 0;
  // from_chars on an unsigned type takes no sign or blanks, and a value too large fails with an
  // error code; requiring end at the text's end rejects trailing characters such as "3x".
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// A size with an optional '%': the number and whether it was a percentage (at most 100).
std::optional<std::pair<size_t, bool>> Size(std::string_view text) {
  // Only one trailing '%' is removed, so "%" alone leaves an empty number and is refused, as is
  // "5%%".
  const bool percent = !text.empty() && text.back() == '%';
  if (percent) {
    text.remove_suffix(1);
  }
  const auto value = Number(text);
  if (!value || (percent && *value > 100)) {
    return std::nullopt;
  }
  return std::pair{*value, percent};
}

}  // namespace

std::optional<std::vector<size_t>> PlanWaves(const std::string& list, size_t devices,
                                             std::string& error) {
  error.clear();
  std::vector<size_t> waves;
  size_t left = devices;
  size_t start = 0;
  for (;;) {
    const size_t comma = list.find(',', start);
    // An empty item, as in "1,,2" or a trailing comma, fails in Size and is reported as an empty
    // bad wave size.
    const std::string item =
        list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    const auto size = Size(item);
    if (!size || size->first == 0) {
      error = "bad wave size \"" + item + "\"";
      return std::nullopt;
    }
    // Percentages of the devices taken, rounded up; a wave has at least one device.
    size_t wave = size->second ? (devices * size->first + 99) / 100 : size->first;
    wave = std::max<size_t>(wave, 1);
    // Once the devices run out, later items are still checked but add no wave. With 3 devices,
    // "1,25%,10" gives 1, then (75+99)/100 = 1, then min(10, 1) = 1: [1, 1, 1].
    if (left > 0) {
      wave = std::min(wave, left);
      waves.push_back(wave);
      left -= wave;
    }
    if (comma == std::string::npos) {
      break;
    }
    start = comma + 1;
  }
  // With 20 devices the same list gives 1, 5 and 10, and the 4 left form a last wave; zero devices
  // give no wave at all.
  if (left > 0) {
    waves.push_back(left);
  }
  return waves;
}

std::optional<FailureLimit> ParseFailureLimit(const std::string& text, std::string& error) {
  error.clear();
  const auto size = Size(text);
  if (!size) {
    error = "bad failure limit \"" + text + "\": a count or a percentage (2, 10%)";
    return std::nullopt;
  }
  // Unlike a wave size, zero is accepted here.
  return FailureLimit{true, size->second, size->first};
}

size_t FailuresAllowed(const FailureLimit& limit, size_t devices) {
  if (!limit.set) {
    return std::numeric_limits<size_t>::max();
  }
  // Percentages round down: 10% of 15 devices allows 150 / 100 = 1.
  return limit.percent ? devices * limit.value / 100 : limit.value;
}

std::string WaveEndedText(const WaveReport& report) {
  std::string text = "Wave " + std::to_string(report.wave) + " of " + std::to_string(report.waves) +
                     " ended: " + std::to_string(report.succeeded) + " succeeded";
  // The succeeded count is always named; failed and up-to-date counts appear only when nonzero.
  if (report.failed > 0) {
    text += ", " + std::to_string(report.failed) + " failed";
  }
  if (report.upToDate > 0) {
    text += ", " + std::to_string(report.upToDate) + " up to date";
  }
  return text + ".";
}

std::string HeldMessage(size_t failed, size_t limit) {
  return "Held: the rollout stopped after " + std::to_string(failed) +
         (failed == 1 ? " device" : " devices") + " failed (limit " + std::to_string(limit) + ").";
}

std::string HeldAfterWaveMessage(size_t wave) {
  return "Held: every device of wave " + std::to_string(wave) + " failed.";
}

std::string HeldByOperatorMessage() {
  return "Held: stopped by the operator.";
}

}  // namespace veltr
