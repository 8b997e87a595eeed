// The exposure scene model's IR illuminator, gyro record and staggered-HDR sensor mode.
#include "platform/camera/exposure_scene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numeric>

namespace {

using synthetic_stats::ExposureScene;
using synthetic_stats::ExposureSceneModel;
using synthetic_stats::GridShape;

// Region i's averages of the grid: R, B and green.
struct Averages {
  double r, b, g;
};
Averages RegionAverages(const StatsBayerGrid& grid, uint32_t i) {
  StatsBayerGridChannelSet set;
  std::memcpy(&set, grid.GetChannelData(i), sizeof(set));
  return {static_cast<double>(set.sum[0]) / set.count[0], static_cast<double>(set.sum[1]) / set.count[1],
          static_cast<double>(set.sum[2]) / set.count[2]};
}

// The illuminator adds the same light to every region, in its own colour, from the frame its
// intensity reaches the scene; intensities outside 0..100 are refused.
TEST(ExposureSceneIr, TheIlluminatorAddsItsLightAndColourToEveryRegion) {
  ExposureScene scene;
  scene.uniform_radiance = 10.0f;
  scene.rg = 0.5f;
  scene.bg = 0.25f;
  scene.ir.radiance_at_full = 40.0f;
  ExposureSceneModel model(scene, GridShape{}, 1e-5, 2, 1.0f, 1000);  // 10 ms: daylight green 0.1
  ASSERT_TRUE(model.valid());
  EXPECT_FALSE(model.PublishIrIntensity(101.0f));
  EXPECT_FALSE(model.PublishIrIntensity(-1.0f));
  ASSERT_TRUE(model.PublishIrIntensity(25.0f));  // adds 10 a second: as much as the daylight
  model.NextFrame();
  EXPECT_EQ(model.ir_intensity(), 0.0f);  // not yet in force
  EXPECT_EQ(model.ir_share(), 0.0);
  const Averages day = RegionAverages(model.grid(), 0);
  EXPECT_NEAR(day.r / day.g, 0.5, 0.01);
  model.NextFrame();
  EXPECT_EQ(model.ir_intensity(), 25.0f);
  EXPECT_NEAR(model.ir_share(), 0.5, 1e-6);
  for (uint32_t i : {0u, 1000u, 3071u}) {
    const Averages mixed = RegionAverages(model.grid(), i);
    EXPECT_NEAR(mixed.g / day.g, 2.0, 0.01) << i;
    EXPECT_NEAR(mixed.r / mixed.g, (0.5 + 1.0) / 2.0, 0.01) << i;    // the two lights' mean R/G
    EXPECT_NEAR(mixed.b / mixed.g, (0.25 + 1.0) / 2.0, 0.01) << i;
  }
  scene.ir.radiance_at_full = -1.0f;
  EXPECT_FALSE(ExposureSceneModel(scene, GridShape{}, 1e-5, 2, 1.0f, 1000).valid());
}

TEST(ExposureSceneGyro, TheRecordCarriesTheTurnRatePerAxis) {
  ExposureSceneModel model(ExposureScene{}, GridShape{}, 1e-5, 2, 1.0f, 1000);
  ASSERT_TRUE(model.valid());
  EXPECT_FALSE(model.SetCameraMotion(0.0f, std::nanf(""), 0.0f));
  ASSERT_TRUE(model.SetCameraMotion(0.5f, -0.25f, 0.0f));
  const std::vector<uint8_t> record = model.GyroRecord();
  ASSERT_EQ(record.size(), ExposureSceneModel::kGyroRecordBytes);
  uint16_t count = 0;
  std::memcpy(&count, record.data() + 4, 2);
  ASSERT_EQ(count, ExposureSceneModel::kGyroSamplesPerFrame);
  const float rates[3] = {0.5f, -0.25f, 0.0f};
  for (int axis = 0; axis < 3; ++axis) {
    float samples[ExposureSceneModel::kGyroSamplesPerFrame];
    std::memcpy(samples, record.data() + 8 + 128 * axis, sizeof(samples));
    const float mean = std::accumulate(samples, samples + count, 0.0f) / count;
    EXPECT_NEAR(mean, rates[axis], 1e-6f) << axis;
    float unused = 1.0f;
    std::memcpy(&unused, record.data() + 8 + 128 * axis + 4 * count, 4);
    EXPECT_EQ(unused, 0.0f);
  }
}

// Staggered HDR: a half-dark, half-bright scene (1 : 8). The merged frame takes the long exposure in
// the dark half and the short one in the bright half, which the long one saturates; on the short
// exposure's scale the two halves keep the scene's 1 : 8.
TEST(ExposureSceneStaggeredHdr, TheMergedFrameKeepsTheSceneContrastOnTheShortScale) {
  ExposureScene scene;
  scene.radiance.assign(16 * 16, 1.0f);
  for (int y = 0; y < 16; ++y) {
    for (int x = 8; x < 16; ++x) scene.radiance[y * 16 + x] = 8.0f;
  }
  ExposureSceneModel model(scene, GridShape{}, 1e-5, 1, 1.0f, 20000);  // long: 0.2 s (bright half at 1.6)
  ASSERT_TRUE(model.valid());
  model.SetStaggeredHdr(true);
  EXPECT_FALSE(model.PublishStaggered(1.0f, 2500, 1.0f, 20000, 1.0f));  // short longer than long
  EXPECT_FALSE(model.PublishStaggered(1.0f, 20000, 1.0f, 2500, 0.0f));  // no gamma
  ASSERT_TRUE(model.PublishStaggered(1.0f, 20000, 1.0f, 2500, 0.5f));   // ratio 8, gamma 0.5
  model.NextFrame();
  model.NextFrame();
  EXPECT_NEAR(model.short_exposure(), 0.025, 1e-9);
  const uint32_t half = 64 * 48 / 2 * (32 * 24 / 4);  // pixels of one channel in one half
  // Long exposure: the dark half at 0.2, the bright half saturated; short: 0.025 and 0.2.
  EXPECT_EQ(model.long_histogram()[51], 2 * half);
  EXPECT_EQ(model.long_histogram()[255], 2 * half);
  EXPECT_EQ(model.short_histogram()[6], 2 * half);
  EXPECT_EQ(model.short_histogram()[51], 2 * half);
  // Merged on the short scale, then the gamma: 0.025^0.5 and 0.2^0.5 in every channel (grey scene).
  for (int c = 0; c < 4; ++c) {
    EXPECT_EQ(model.merged_histogram(c)[static_cast<int>(std::sqrt(0.025) * 255.0)], half) << c;
    EXPECT_EQ(model.merged_histogram(c)[static_cast<int>(std::sqrt(0.2) * 255.0)], half) << c;
  }
  // Off: no short exposure of its own and no merged frame.
  model.SetStaggeredHdr(false);
  model.NextFrame();
  EXPECT_EQ(model.short_exposure(), model.exposure());
  EXPECT_EQ(std::accumulate(model.merged_histogram(0).begin(), model.merged_histogram(0).end(), 0u), 0u);
}

}  // namespace
