/*
 * Checks the trigger interpolation at, between and beyond its limits, and then the path without
 * zones, with the log captured.
 */
#include "camera/stats/aec/core/algorithm/aec_utils.h"

#include <gtest/gtest.h>

#include "camera/stats/aec/core/aec_log.h"
#include "platform/camera/camera_host.h"

namespace {

// Six zones use the first five pairs only; the sixth is there to show that it has no effect, even
// when seven zones are asked for.
const aec_lux_trigger_adapter kTriggers[6] = {{100, 200}, {300, 400}, {500, 600},
                                              {700, 800}, {900, 1000}, {1100, 1200}};

TEST(AecTriggerRatio, ZonesAndRatios) {
  const struct {
    uint16_t zones;
    float value;
    uint16_t zone;
    float ratio;
  } cases[] = {
      {1, 5000.0f, 0, 0.0f},  // one zone: nothing to blend
      {3, 400.0f, 1, 1.0f},   // on the last end
      {3, 450.0f, 1, 1.0f},   // beyond it
      {3, 100.0f, 0, 0.0f},   // on a start
      {3, 300.0f, 1, 0.0f},
      {3, 150.0f, 0, 0.5f},   // between start and end
      {3, 375.0f, 1, 0.75f},
      {3, 250.0f, 1, 0.0f},   // between two pairs
      {3, 50.0f, 0, 0.0f},    // below the first start
      {6, 950.0f, 4, 0.5f},
      {7, 1150.0f, 4, 1.0f},  // seven zones: only six are used
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.zones << " zones, value " << c.value);
    // Neither 99 nor -1 is a possible result, so an output left unwritten fails the checks.
    uint16_t zone = 99;
    float ratio = -1.0f;
    aec_utils_get_trigger_ratio(c.value, c.zones, kTriggers, &zone, &ratio);
    EXPECT_EQ(zone, c.zone);
    EXPECT_FLOAT_EQ(ratio, c.ratio);
  }
}

TEST(AecTriggerRatio, NoZoneLogsAndLeavesTheOutputs) {
  camera_host::CameraHost host;
  g_core_log = &camera_host::CameraHost::LogCallback;
  uint16_t zone = 9;
  float ratio = 0.25f;
  aec_utils_get_trigger_ratio(150.0f, 0, kTriggers, &zone, &ratio);
  // Cleared before the assertions, as a fatal one returns early and would leave the global
  // callback set after `host` is gone.
  g_core_log = nullptr;
  EXPECT_EQ(zone, 9);
  EXPECT_EQ(ratio, 0.25f);
  ASSERT_EQ(host.logs().size(), 1u);
  EXPECT_EQ(host.logs()[0].text, "Interpolation error, number of zone is 0");
  EXPECT_EQ(host.logs()[0].file, "aec_utils");
  EXPECT_EQ(host.logs()[0].level, 2u);
}

}  // namespace
