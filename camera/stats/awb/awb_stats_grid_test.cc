/*
 * Checks the byte-position reads of the bayer grid against synthetic grids whose contents are
 * known. Header fields and region records are written through the generator and read back through
 * the adapter functions, and the ratios are then compared with the colour asked for. One test
 * carries this on through the core's ratio-to-cell conversion, which needs a loaded tuning. The
 * generator's own limits and its repeatability by seed are covered as well, since the other checks
 * rest on them.
 */
#include "camera/stats/awb/awb_stats_grid.h"

#include <gtest/gtest.h>

#include "camera/stats/awb/algorithm/awb_bayer_utils.h"
#include "camera/stats/awb/awb_core_test_support.h"
#include "platform/camera/synthetic_stats.h"

namespace {

using synthetic_stats::GridShape;
using synthetic_stats::RegionSpec;
using synthetic_stats::SyntheticBayerGrid;

// Ratio of two channel averages of a region.
float Ratio(const awb_region_channels& c, int num, int den) {
  // Both counts must be non-zero. The bit-depth scale is common to both averages and cancels, so
  // no shift is needed. Channel 0 is red, 1 blue and 2 the first green.
  const float a = static_cast<float>(c.sum[num]) / c.count[num];
  const float b = static_cast<float>(c.sum[den]) / c.count[den];
  return a / b;
}

// The sizes all differ, so two swapped fields would show. With 16 x 12 = 192 regions, 191 is the
// last valid index and 192 the first refused.
TEST(AwbStatsGridTest, HeaderReadsThroughTheAdapter) {
  GridShape shape;
  shape.horizontal = 16;
  shape.vertical = 12;
  shape.region_width = 40;
  shape.region_height = 30;
  shape.bit_depth = 14;
  shape.two_sets = true;
  SyntheticBayerGrid g(shape);
  ASSERT_TRUE(g.valid());
  const awb_stats_grid_info info = awb_stats_grid_read_info(&g.grid());
  EXPECT_EQ(info.h_regions, 16u);
  EXPECT_EQ(info.v_regions, 12u);
  EXPECT_EQ(info.total_regions, 192u);
  EXPECT_EQ(info.region_width, 40u);
  EXPECT_EQ(info.region_height, 30u);
  EXPECT_EQ(info.bit_depth, 14);
  EXPECT_TRUE(info.two_sets);
  EXPECT_FALSE(info.bit_depth_not_taken);
  awb_region_channels c;
  EXPECT_FALSE(awb_stats_grid_read_region(&g.grid(), 192, 0, &c));
  EXPECT_TRUE(awb_stats_grid_read_region(&g.grid(), 191, 1, &c));
}

TEST(AwbStatsGridTest, ShapesOutsideTheLimitsAreRefused) {
  // The depths 8 and 14 pass while 7 and 15 fail; 72 x 54 passes, one more column does not.
  struct Case {
    int h, v, depth;
    bool valid;
  } cases[] = {{64, 48, 10, true}, {72, 54, 8, true},  {73, 54, 10, false}, {64, 48, 7, false},
               {64, 48, 15, false}, {0, 48, 10, false}, {64, 48, 14, true}};
  for (const Case& c : cases) {
    GridShape shape;
    shape.horizontal = c.h;
    shape.vertical = c.v;
    shape.bit_depth = c.depth;
    EXPECT_EQ(SyntheticBayerGrid(shape).valid(), c.valid) << c.h << "x" << c.v << " " << c.depth;
  }
  SyntheticBayerGrid g;
  // The default grid has 64 x 48 = 3,072 regions, so this index is one past the end.
  EXPECT_FALSE(g.SetRegion(3072, RegionSpec{}));
  EXPECT_FALSE(g.SetRegion(-1, RegionSpec{}));
}

// A region built for a grid cell reads back with ratios that convert to that cell, in both sets.
TEST(AwbStatsGridTest, RegionsPlacedOnCellsConvertBackToThem) {
  auto awb = awb_testing::NewInstance();
  ASSERT_NE(awb, nullptr);
  auto adapter = awb_testing::GeneratedAdapter(5);
  ASSERT_EQ(awb_testing::LoadTuning(awb.get(), adapter.get()), 0);
  const awb_bayer_struct_t& b = awb->bayer;
  for (bool two_sets : {false, true}) {
    GridShape shape;
    shape.two_sets = two_sets;
    shape.bit_depth = two_sets ? 12 : 10;
    SyntheticBayerGrid g(shape);
    ASSERT_TRUE(g.valid());
    int region = 0;
    for (int p = 0; p < 16; ++p) {
      const int r = b.ref_rg_idx[p], c = b.ref_bg_idx[p];
      // Aims the region at the cell of reference point p by using the cell's own ratio values.
      ASSERT_TRUE(g.SetRegion(region, {b.grid_value[r], b.grid_value[c], 0.4f, 0.1f}));
      for (int set = 0; set < (two_sets ? 2 : 1); ++set) {
        awb_region_channels ch;
        ASSERT_TRUE(awb_stats_grid_read_region(&g.grid(), region, set, &ch));
        // A 32 x 24 region has 192 pixels per channel. The 0.1 in the region's specification takes
        // a tenth away: 172.8, rounded to 173.
        EXPECT_EQ(ch.count[0], static_cast<uint16_t>(32 * 24 / 4 * 0.9 + 0.5));
        // Starting at -1 makes an index the conversion leaves unwritten fail the comparison.
        int rg_idx = -1, bg_idx = -1;
        awb_bayer_float_to_grid_conversion(awb.get(), Ratio(ch, 0, 2), Ratio(ch, 1, 2), &rg_idx, &bg_idx);
        EXPECT_EQ(rg_idx, r) << p << " set " << set;
        EXPECT_EQ(bg_idx, c) << p << " set " << set;
      }
      ++region;
    }
  }
}

TEST(AwbStatsGridTest, ASceneIsSeededAndFollowsItsIlluminant) {
  synthetic_stats::Scene scene;
  scene.illuminant_rg = 0.6f;
  scene.illuminant_bg = 0.45f;
  // A single white patch leaves the illuminant as the region's colour. The tolerance of 3 percent
  // leaves room for the noise of 0.02: 0.6 may read 0.582 to 0.618.
  scene.palette = {{1.0f, 1.0f, 1.0f}};
  scene.noise = 0.02f;
  scene.seed = 7;
  SyntheticBayerGrid a, b2;
  a.Fill(scene);
  b2.Fill(scene);
  awb_region_channels ca, cb;
  for (int i = 0; i < a.regions(); i += 97) {
    ASSERT_TRUE(awb_stats_grid_read_region(&a.grid(), i, 0, &ca));
    ASSERT_TRUE(awb_stats_grid_read_region(&b2.grid(), i, 0, &cb));
    // The struct is 16 bytes of sums and 8 of counts without padding, so comparing bytes compares
    // values.
    EXPECT_EQ(std::memcmp(&ca, &cb, sizeof(ca)), 0) << i;  // same seed, same bytes
    EXPECT_NEAR(Ratio(ca, 0, 2), 0.6f, 0.6f * 0.03f) << i;
    EXPECT_NEAR(Ratio(ca, 1, 2), 0.45f, 0.45f * 0.03f) << i;
  }
  // Only the seed changes, so a difference in region 5 comes from the noise.
  scene.seed = 8;
  SyntheticBayerGrid c;
  c.Fill(scene);
  ASSERT_TRUE(awb_stats_grid_read_region(&c.grid(), 5, 0, &cb));
  ASSERT_TRUE(awb_stats_grid_read_region(&a.grid(), 5, 0, &ca));
  EXPECT_NE(std::memcmp(&ca, &cb, sizeof(ca)), 0);
}

}  // namespace
