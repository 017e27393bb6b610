/*
 * Tests rollout planning: how wave lists and failure limits are parsed and applied, and the exact
 * texts shown when a wave ends or a rollout is held. The wave and limit tests each loop over a
 * table of cases. Each case runs with its input in a SCOPED_TRACE, so a failure names the case
 * that caused it.
 */
#include "fleet/rollout.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace veltr {
namespace {

// A wave list, the number of devices it is applied to, and the wave sizes the plan should give.
struct WavesCase {
  const char* list;
  size_t devices;
  std::vector<size_t> waves;  // empty: the list is refused
};

TEST(PlanWaves, SizesFromTheList) {
  const WavesCase cases[] = {
      {"1,25%", 8, {1, 2, 5}},
      // Percentages round up, of all the devices taken, not of those left.
      {"10%", 48, {5, 43}},
      {"1,10%,25%", 48, {1, 5, 12, 30}},
      {"1%", 8, {1, 7}},
      // The list as long as the devices: no empty last wave.
      {"2,6", 8, {2, 6}},
      {"100%", 8, {8}},
      // More devices listed than taken: the listed waves stop where the devices run out.
      {"5,5,5", 8, {5, 3}},
      {"20", 3, {3}},
      {"1,25%", 1, {1}},
      {"3", 0, {}},
      // Refused: nothing, zero, words, signs, blanks, empty items, more than all.
      {"", 8, {}},
      {"0", 8, {}},
      {"0%", 8, {}},
      {"x", 8, {}},
      {"-1", 8, {}},
      {"+1", 8, {}},
      {" 1", 8, {}},
      {"1,", 8, {}},
      {",1", 8, {}},
      {"1,,2", 8, {}},
      {"150%", 8, {}},
      {"%", 8, {}},
      {"25%%", 8, {}},
      {"99999999999999999999999", 8, {}},
  };
  // The percentages are taken of all the devices. For example, with "10%" over 48 devices, the
  // first wave is 4.8 rounded up to 5, and the remaining 43 form the last wave.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.list + "\" over " + std::to_string(c.devices));
    std::string error;
    const auto waves = PlanWaves(c.list, c.devices, error);
    // An empty wave list with zero devices is expected to succeed with no waves, not to be
    // refused. The "3" over 0 case relies on this.
    const bool refused = c.waves.empty() && c.devices > 0;
    if (refused) {
      EXPECT_FALSE(waves.has_value());
      EXPECT_NE(error.find("bad wave size"), std::string::npos) << error;
      continue;
    }
    ASSERT_TRUE(waves.has_value()) << error;
    EXPECT_EQ(*waves, c.waves);
  }
}

TEST(PlanWaves, ErrorNamesTheBadItem) {
  std::string error;
  EXPECT_FALSE(PlanWaves("1,x,3", 8, error));
  EXPECT_EQ(error, "bad wave size \"x\"");
}

struct LimitCase {
  const char* text;
  size_t devices;
  size_t allowed;  // SIZE_MAX: refused
};

TEST(FailureLimit, ParsedAndApplied) {
  // The largest size_t can never be a real failure count in these cases, so it marks a case that
  // must be refused.
  constexpr size_t kRefused = std::numeric_limits<size_t>::max();
  const LimitCase cases[] = {
      {"0", 8, 0},
      {"1", 8, 1},
      {"2", 48, 2},
      {"20", 3, 20},
      // Percentages of the devices taken, rounded down.
      {"10%", 48, 4},
      {"10%", 9, 0},
      {"50%", 8, 4},
      {"100%", 8, 8},
      {"0%", 8, 0},
      {"", 8, kRefused},
      {"x", 8, kRefused},
      {"-1", 8, kRefused},
      {"150%", 8, kRefused},
      {"1.5", 8, kRefused},
      {"%", 8, kRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\" over " + std::to_string(c.devices));
    std::string error;
    const auto limit = ParseFailureLimit(c.text, error);
    if (c.allowed == kRefused) {
      EXPECT_FALSE(limit.has_value());
      EXPECT_FALSE(error.empty());
      continue;
    }
    ASSERT_TRUE(limit.has_value()) << error;
    // A parsed limit must have set turned on. A default FailureLimit does not.
    EXPECT_TRUE(limit->set);
    // Percentages round down here, unlike the wave sizes. For example, 10% of 9 is 0.9, so 0
    // failures are allowed.
    EXPECT_EQ(FailuresAllowed(*limit, c.devices), c.allowed);
  }
  // A default, unset FailureLimit yields the largest size_t as the number of failures allowed.
  EXPECT_EQ(FailuresAllowed(FailureLimit{}, 8), std::numeric_limits<size_t>::max());
}

TEST(RolloutTexts, WaveEndAndHeld) {
  // Failed and up-to-date counts of zero are left out of the text. The succeeded count is always
  // shown, even when it is 0.
  EXPECT_EQ(WaveEndedText({1, 3, 1, 1, 0, 0, 0}), "Wave 1 of 3 ended: 1 succeeded.");
  EXPECT_EQ(WaveEndedText({2, 3, 12, 9, 1, 2, 1}),
            "Wave 2 of 3 ended: 9 succeeded, 1 failed, 2 up to date.");
  EXPECT_EQ(WaveEndedText({1, 2, 2, 0, 0, 2, 0}), "Wave 1 of 2 ended: 0 succeeded, 2 up to date.");
  EXPECT_EQ(HeldMessage(2, 1), "Held: the rollout stopped after 2 devices failed (limit 1).");
  // A count of 1 takes the singular "device".
  EXPECT_EQ(HeldMessage(1, 0), "Held: the rollout stopped after 1 device failed (limit 0).");
  EXPECT_EQ(HeldByOperatorMessage(), "Held: stopped by the operator.");
  EXPECT_EQ(HeldAfterWaveMessage(1), "Held: every device of wave 1 failed.");
}

}  // namespace
}  // namespace veltr
