/*
 * Checks how the bayer white-balance configuration turns reference ratio points into a grid, cell
 * indexes, distance tables, reference lines and thresholds. The fixture loads a generated tuning
 * before each of its tests; a test then reads the results directly, or alters inputs and reruns
 * the configuration, because derived values follow their inputs only on a rerun. Expected grid
 * values, counts and thresholds are recomputed from the same reference points instead of being
 * written as constants. The line rasterizer and the sub-zone flags are tested apart from the
 * fixture, with fixed inputs.
 */
#include "camera/stats/awb/algorithm/awb_bayer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "camera/stats/awb/awb_core_test_support.h"

namespace {

using awb_testing::GeneratedAdapter;
using awb_testing::LoadTuning;
using awb_testing::NewInstance;

class AwbBayerConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    awb_ = NewInstance();
    ASSERT_NE(awb_, nullptr);
    adapter_ = GeneratedAdapter(5);
    // A fatal failure in SetUp keeps the test body from running, so no test of this fixture works
    // on an instance without tuning.
    ASSERT_EQ(LoadTuning(awb_.get(), adapter_.get()), 0);
  }
  // Sets the reference points and reruns the configuration.
  void Configure(const std::vector<std::pair<int, awb_rg_bg_point>>& points) {
    for (const auto& p : points) {
      // The ratios are written over the loaded ones in place; points not listed keep their current
      // values.
      awb_->bayer.ref_rg[p.first] = p.second.rg;
      awb_->bayer.ref_bg[p.first] = p.second.bg;
    }
    awb_bayer_config(awb_.get());
  }
  // Returns a reference into the instance, so a test that holds it sees the results of a later
  // Configure without fetching it again.
  awb_bayer_struct_t& bayer() { return awb_->bayer; }

  awb_testing::Instance awb_;
  std::unique_ptr<awb_algo_tuning_adapter> adapter_;
};

TEST_F(AwbBayerConfigTest, GridCoversTheReferencePointsByAccumulatedSteps) {
  const awb_bayer_struct_t& b = bayer();
  // Both bounds start at 1.0, so the ratio 1 is inside the range even if all references lie on one
  // side of it.
  float max = 1.0f, min = 1.0f;
  for (int k = 0; k < 16; ++k) {
    max = std::max({max, b.ref_rg[k], b.ref_bg[k]});
    min = std::min({min, b.ref_rg[k], b.ref_bg[k]});
  }
  EXPECT_EQ(b.grid_value[0], 0.5f * min);
  EXPECT_EQ(awb_->grid_origin, 0.5f * min);
  // The span runs from half the minimum to one and a half times the maximum. With min 0.5 and max
  // 1.0 the step is (1.5 - 0.25) / 241.5, about 0.00518.
  const float step = (1.5f * max - 0.5f * min) / 241.5f;
  EXPECT_EQ(awb_->grid_step, step);
  float v = b.grid_value[0];
  for (int k = 1; k <= 241; ++k) {
    // The exact comparison needs repeated addition, since origin + k * step can round differently
    // in float. Index 241 is checked too, one past the last index a reference may take.
    v += step;
    ASSERT_EQ(b.grid_value[k], v) << k;
  }
  EXPECT_EQ(b.grid_scale, 240.0f / (b.grid_value[240] - b.grid_value[0]));
  // Each reference index is the nearest grid value.
  for (int p = 0; p < 16; ++p) {
    // Comparing with the two direct neighbours is enough because the grid values rise with the
    // index.
    for (const auto& [ratio, index] : {std::pair{b.ref_rg[p], b.ref_rg_idx[p]}, std::pair{b.ref_bg[p], b.ref_bg_idx[p]}}) {
      ASSERT_GE(index, 0);
      ASSERT_LE(index, 240);
      const float here = std::fabs(ratio - b.grid_value[index]);
      if (index > 0) {
        EXPECT_LE(here, std::fabs(ratio - b.grid_value[index - 1])) << p;
      }
      if (index < 240) {
        EXPECT_LE(here, std::fabs(ratio - b.grid_value[index + 1])) << p;
      }
    }
  }
}

TEST_F(AwbBayerConfigTest, RatiosBetweenHalfAndOneGiveTheUpperBoundOneAndAHalf) {
  std::vector<std::pair<int, awb_rg_bg_point>> points;
  // rg runs from 0.5 up to 0.95 and bg from 0.98 down to 0.68, so the minimum is 0.5 while the
  // maximum stays at its starting value 1.0. Hence the origin 0.5 * 0.5 = 0.25 and the upper bound
  // 1.5 * 1.0 = 1.5.
  for (int k = 0; k < 16; ++k) points.push_back({k, {0.5f + 0.03f * k, 0.98f - 0.02f * k}});
  Configure(points);
  EXPECT_EQ(awb_->grid_origin, 0.25f);
  EXPECT_FLOAT_EQ(awb_->grid_origin + 241.5f * awb_->grid_step, 1.5f);
}

TEST_F(AwbBayerConfigTest, ReferenceIndexTieGoesUp) {
  // A ratio exactly halfway between two grid values takes the upper index.
  const awb_bayer_struct_t& b = bayer();
  const int k = b.ref_rg_idx[0];
  // Keeps k + 1 and its neighbours inside the grid.
  ASSERT_GT(k, 2);
  ASSERT_LT(k, 238);
  const float halfway = (b.grid_value[k] + b.grid_value[k + 1]) / 2.0f;
  // Float rounding can leave the computed midpoint nearer to one side; the tie rule applies only
  // where both differences are equal.
  if (halfway - b.grid_value[k] == b.grid_value[k + 1] - halfway) {
    Configure({{AWB_D65, {halfway, b.ref_bg[0]}}});
    // The grid itself does not move: the maximum and minimum ratios are elsewhere.
    EXPECT_EQ(bayer().ref_rg_idx[0], k + 1);
  }
}

TEST_F(AwbBayerConfigTest, DistanceTablesAreZeroAtEachPointAndSymmetric) {
  const awb_bayer_struct_t& b = bayer();
  for (int p = 0; p < 16; ++p) {
    const int r0 = b.ref_rg_idx[p];
    const int b0 = b.ref_bg_idx[p];
    EXPECT_EQ(b.ref_dist2[p][r0][b0], 0) << p;
    for (int d : {1, 5, 17}) {
      for (int e : {0, 3, 11}) {
        if (r0 - d < 0 || r0 + d > 240 || b0 - e < 0 || b0 + e > 240) continue;
        // Entries are squared distances in cells, with no root taken: d = 5 and e = 3 give 25 + 9
        // = 34, whatever the direction.
        EXPECT_EQ(b.ref_dist2[p][r0 + d][b0 + e], d * d + e * e);
        EXPECT_EQ(b.ref_dist2[p][r0 - d][b0 - e], d * d + e * e);
        EXPECT_EQ(b.ref_dist2[p][r0 + e][b0 - d], d * d + e * e);
      }
    }
  }
  EXPECT_EQ(b.ref_dist2[0][0][0], b.ref_rg_idx[0] * b.ref_rg_idx[0] + b.ref_bg_idx[0] * b.ref_bg_idx[0]);
}

TEST_F(AwbBayerConfigTest, ReferenceLinesRunFromEndCellToEndCell) {
  const awb_bayer_struct_t& b = bayer();
  struct Line {
    const awb_reference_line_type* line;
    int from, to;
  } lines[] = {{&b.day_line1, AWB_D75, AWB_D65}, {&b.day_line2, AWB_D65, AWB_D50},
               {&b.flo_line, AWB_F1, AWB_F2},    {&b.a_h_line, AWB_A, AWB_H}};
  for (const Line& l : lines) {
    const int dx = b.ref_rg_idx[l.to] - b.ref_rg_idx[l.from];
    const int dy = b.ref_bg_idx[l.to] - b.ref_bg_idx[l.from];
    SCOPED_TRACE(testing::Message() << l.from << "->" << l.to);
    // One cell per step of the longer coordinate plus the start cell: dx = -12 and dy = 5 give 13
    // cells.
    EXPECT_EQ(l.line->count, std::max(std::abs(dx), std::abs(dy)) + 1);
    EXPECT_EQ(l.line->point[0].rg_idx, b.ref_rg_idx[l.from]);
    EXPECT_EQ(l.line->point[0].bg_idx, b.ref_bg_idx[l.from]);
    EXPECT_EQ(l.line->point[l.line->count - 1].rg_idx, b.ref_rg_idx[l.to]);
    EXPECT_EQ(l.line->point[l.line->count - 1].bg_idx, b.ref_bg_idx[l.to]);
    // Consecutive cells along the stepping coordinate.
    for (int i = 1; i < l.line->count; ++i) {
      // The coordinate with the larger difference moves by exactly one cell each time, while the
      // other may stay put for several cells. On equal differences the test takes rg.
      const bool step_x = std::abs(dx) >= std::abs(dy);
      const int ds = step_x ? l.line->point[i].rg_idx - l.line->point[i - 1].rg_idx
                            : l.line->point[i].bg_idx - l.line->point[i - 1].bg_idx;
      EXPECT_EQ(std::abs(ds), 1);
    }
  }
  // The lines to and from the F1-F2 midpoint start or end at the midpoint's cell.
  const float mid_x = (b.ref_rg_idx[AWB_F1] + b.ref_rg_idx[AWB_F2]) / 2.0f;
  const float mid_y = (b.ref_bg_idx[AWB_F1] + b.ref_bg_idx[AWB_F2]) / 2.0f;
  EXPECT_EQ(b.day_flo_line.point[0].rg_idx, b.ref_rg_idx[AWB_D50]);
  EXPECT_EQ(b.f_a_line.point[0].rg_idx == static_cast<int>(mid_x) ||
                b.f_a_line.point[0].bg_idx == static_cast<int>(mid_y),
            true);
  // With a fractional start the count can be one less than the cells walked, so the point at count
  // - 1 may be short of A in the stepping coordinate. One matching coordinate is enough here as
  // well.
  const int n = b.f_a_line.count;
  EXPECT_EQ(b.f_a_line.point[n - 1].rg_idx == b.ref_rg_idx[AWB_A] ||
                b.f_a_line.point[n - 1].bg_idx == b.ref_bg_idx[AWB_A],
            true);
}

TEST(AwbBayerRasterize, LinesByTheirSteppingCoordinate) {
  awb_grid_point_type points[241];
  struct Expected {
    int rg, bg;
  };
  // Sloped lines appear in both directions to show that the same cells come out in reverse order.
  // From (10, 20) to (14, 22), rg 11 gives bg 20.5, stored as 21, and the way back stores 21 there
  // too.
  struct Case {
    float x0, y0, x1, y1;
    int count;
    std::vector<Expected> points;
  } cases[] = {
      {5, 5, 5, 5, 1, {{5, 5}}},                                   // coincident ends
      {10, 20, 14, 22, 5, {{10, 20}, {11, 21}, {12, 21}, {13, 22}, {14, 22}}},
      {14, 22, 10, 20, 5, {{14, 22}, {13, 22}, {12, 21}, {11, 21}, {10, 20}}},
      {10, 20, 11, 24, 5, {{10, 20}, {10, 21}, {11, 22}, {11, 23}, {11, 24}}},  // steep: stepped in bg
      {11, 24, 10, 20, 5, {{11, 24}, {11, 23}, {11, 22}, {10, 21}, {10, 20}}},
      {7, 9, 7, 3, 7, {{7, 9}, {7, 8}, {7, 7}, {7, 6}, {7, 5}, {7, 4}, {7, 3}}},  // same column
  };
  for (const Case& c : cases) {
    const int count = awb_bayer_rasterize_line(c.x0, c.y0, c.x1, c.y1, points, 241);
    EXPECT_EQ(count, c.count) << c.x0 << "," << c.y0 << " -> " << c.x1 << "," << c.y1;
    for (size_t i = 0; i < c.points.size(); ++i) {
      EXPECT_EQ(points[i].rg_idx, c.points[i].rg) << i;
      EXPECT_EQ(points[i].bg_idx, c.points[i].bg) << i;
    }
  }
  // A fractional end: count trunc(4.5) + 1 = 5, six cells walked; the walk stops at the capacity.
  EXPECT_EQ(awb_bayer_rasterize_line(10.5f, 20, 15, 20, points, 241), 5);
  // The capacity passed is 2 while the array holds 3, so the untouched -1 in the last element
  // shows where writing stops. The return value is still the full count of 241, so a caller must
  // not take it as the number of points stored.
  awb_grid_point_type small[3];
  for (auto& p : small) p = {-1, -1};
  EXPECT_EQ(awb_bayer_rasterize_line(0, 0, 240, 0, small, 2), 241);
  EXPECT_EQ(small[1].rg_idx, 1);
  EXPECT_EQ(small[2].rg_idx, -1);
}

TEST_F(AwbBayerConfigTest, NoonOnTheD65D50LineMakesDayLine3EqualDayLine2) {
  const awb_bayer_struct_t& b = bayer();
  // The generated Noon lies off the line: day line 3 is day line 2 moved.
  bool moved = false;
  for (int i = 0; i < b.day_line2.count; ++i) {
    moved |= b.day_line3_rg[i] != b.day_line2.point[i].rg_idx ||
             b.day_line3_bg[i] != b.day_line2.point[i].bg_idx;
  }
  EXPECT_TRUE(moved);
  EXPECT_EQ(b.day_line3_count, b.day_line2.count);
  // Noon at the midpoint of D65 and D50.
  const awb_rg_bg_point noon{(b.ref_rg[0] + b.ref_rg[6]) / 2, (b.ref_bg[0] + b.ref_bg[6]) / 2};
  Configure({{AWB_NOON, noon}});
  EXPECT_EQ(b.day_line3_count, b.day_line2.count);
  for (int i = 0; i < b.day_line2.count; ++i) {
    EXPECT_EQ(b.day_line3_rg[i], b.day_line2.point[i].rg_idx) << i;
    EXPECT_EQ(b.day_line3_bg[i], b.day_line2.point[i].bg_idx) << i;
  }
  // The shift goes through float arithmetic, so the moved D50 may differ from the reference in the
  // last digits, while the cell indexes above must match exactly.
  EXPECT_NEAR(b.shifted_d50_rg, b.ref_rg[6], 1e-6f);
  EXPECT_NEAR(b.shifted_d50_bg, b.ref_bg[6], 1e-6f);
}

TEST_F(AwbBayerConfigTest, DegenerateD65D50KeepsDayLine3OnDayLine2) {
  const awb_bayer_struct_t& b = bayer();
  Configure({{AWB_D50, {b.ref_rg[0], b.ref_bg[0] - 0.1f}}});  // same rg ratio as D65
  for (int i = 0; i < b.day_line2.count; ++i) {
    EXPECT_EQ(b.day_line3_rg[i], b.day_line2.point[i].rg_idx);
    EXPECT_EQ(b.day_line3_bg[i], b.day_line2.point[i].bg_idx);
  }
  EXPECT_EQ(b.shifted_d50_rg, b.ref_rg[6]);
  // D65 and D50 in one grid column: the slope's divisor is 1.
  ASSERT_EQ(b.ref_rg_idx[0], b.ref_rg_idx[6]);
  // The slope is kept in units of 1/256, so with the divisor 1 an index difference of 12 becomes
  // 3072.
  EXPECT_EQ(b.green_slope, (b.ref_bg_idx[0] - b.ref_bg_idx[6]) * 256);
}

TEST_F(AwbBayerConfigTest, GreenZoneAndThresholds) {
  awb_bayer_struct_t& b = bayer();
  // The distance and the offsets are read during configuration, so they are set before the rerun.
  b.outlier_distance.distance[2] = 4;
  awb_->tuning.green_offsets[0] = 2;
  awb_->tuning.green_offsets[1] = -3;
  awb_->tuning.green_offsets[2] = 1;
  awb_bayer_config(awb_.get());
  const int d = b.ref_rg_idx[0] - b.ref_rg_idx[6];
  ASSERT_NE(d, 0);
  // Multiplying before the integer division keeps the fraction: a bg difference of 10 over an rg
  // difference of -12 gives 2560 / -12 = -213, where the plain quotient would be 0.
  const int slope = ((b.ref_bg_idx[0] - b.ref_bg_idx[6]) * 256) / d;
  EXPECT_EQ(b.green_slope, slope);
  const int line1_rg = std::min(b.ref_rg_idx[6], b.ref_rg_idx[4]) - 4 + 2;
  EXPECT_EQ(b.green_line1_rg, line1_rg);
  // Dividing by 256 undoes the slope's scale. With slope -213 and line1_rg 88 the term is -18744 /
  // 256 = -73, so the intercept is the bg index plus 1 plus 73.
  EXPECT_EQ(b.green_line1_intercept, b.ref_bg_idx[2] + 1 - (slope * line1_rg) / 256);
  EXPECT_EQ(b.green_line2_rg, b.ref_rg_idx[6] - 4 - 3);
  EXPECT_EQ(b.green_h_level, b.ref_bg_idx[5] + 1);
  EXPECT_EQ(b.green_enable, 1);
  EXPECT_EQ(b.indoor_exp_index, static_cast<int>(adapter_->words1792[0]));
  EXPECT_EQ(b.outdoor_exp_index, static_cast<int>(adapter_->words1792[1]));
  EXPECT_EQ(b.outdoor_half_exp_index, b.outdoor_exp_index >> 1);
  EXPECT_EQ(b.mid_exp_index, (b.indoor_exp_index + b.outdoor_exp_index) >> 1);
  EXPECT_EQ(b.led_ref_rg, b.ref_rg[3]);
  EXPECT_EQ(b.led_ref_default_bg, b.ref_bg[3]);
}

TEST_F(AwbBayerConfigTest, InitResetsTheDecisionState) {
  awb_bayer_struct_t& b = bayer();
  // Set before the load below, which spreads this value over the temperature filter; the records
  // are edited first for the same reason.
  awb_->color_temp = 4500;
  adapter_->record2036[0][0] = 7000;
  adapter_->record2036[0][1] = 3000;
  adapter_->record2036[0][2] = 5100;
  adapter_->record2036[1][0] = 9;
  adapter_->record2036[1][1] = 4;
  ASSERT_EQ(LoadTuning(awb_.get(), adapter_.get(), 1), 0);
  EXPECT_EQ(b.line_interp.start_cct, 7000);
  EXPECT_EQ(b.line_interp.end_cct, 3000);
  EXPECT_EQ(b.sample_cct, 5100.0f);
  EXPECT_EQ(b.line_interp.position, 9);
  EXPECT_EQ(b.line_interp.points_to_end, 4);
  EXPECT_EQ(b.prev_extreme_rg, -1.0f);
  // The array elements probed here and below lie beyond the first one, so a reset of element 0
  // alone would fail.
  EXPECT_EQ(b.aec_history[29].exp_index, -1);
  EXPECT_EQ(b.cct_temp_filter[17], 4500.0f);
  EXPECT_EQ(b.gain_adj_b[15], 1.0f);
  EXPECT_EQ(b.screening_factor[2], 1.0f);
}

TEST(AwbBayerSubZone, InitClearsOnlyTheLinesGivenOne) {
  auto awb = NewInstance();
  awb_bayer_struct_t& b = awb->bayer;
  auto fill = [&] {
    for (auto& line : b.sub_zone_flag) std::fill(line, line + 4, 1);
  };
  // Looks at the first and the last of the four flags that fill sets.
  auto cleared = [&](int line) { return b.sub_zone_flag[line][0] == 0 && b.sub_zone_flag[line][3] == 0; };
  fill();
  awb_bayer_sub_zone_init(&b, 0, 0, 0, 0, 0, 0);
  for (int l = 0; l < AWB_LINE_COUNT; ++l) EXPECT_FALSE(cleared(l)) << l;
  // Clearing needs exactly 1: the 2s leave their lines alone just as the 0s did, so a plain
  // non-zero check in the function would fail here.
  awb_bayer_sub_zone_init(&b, 2, 1, 2, 1, 2, 1);
  EXPECT_FALSE(cleared(AWB_DAY_LINE1));
  EXPECT_TRUE(cleared(AWB_DAY_LINE2));
  EXPECT_FALSE(cleared(AWB_DAY_LINE3));
  EXPECT_TRUE(cleared(AWB_DAY_FLO_LINE));
  EXPECT_FALSE(cleared(AWB_F_A_LINE));
  EXPECT_TRUE(cleared(AWB_A_H_LINE));
  // The flags are set again because the call above left three lines at zero, which would hide a
  // missing clear.
  fill();
  awb_bayer_sub_zone_init_all(&b);
  for (int l : {AWB_DAY_LINE1, AWB_DAY_LINE2, AWB_DAY_LINE3, AWB_DAY_FLO_LINE, AWB_F_A_LINE, AWB_A_H_LINE}) {
    EXPECT_TRUE(cleared(l)) << l;
  }
  EXPECT_FALSE(cleared(AWB_FLO_LINE));  // the flo line's flags are not cleared here
}

}  // namespace
