/*
 * Checks the white-balance helpers against tables of hand-worked cases. A test usually writes its
 * inputs straight into the fields of an instance, calls one function and compares the output
 * arguments, or the fields the function left behind, with the row. Where one instance serves a
 * whole table, its state carries over: the outlier and zone counters keep growing, so those tests
 * run their own totals alongside, and row order matters there. The ext-table tests share a fixture
 * that writes gains, anchors and exposure regions into the raw tuning bytes, which must be filled
 * before the functions under test read them.
 */
#include "camera/stats/awb/algorithm/awb_bayer_utils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "camera/stats/awb/algorithm/awb_bayer_outlier.h"
#include "camera/stats/awb/algorithm/awb_bayer_preflash.h"
#include "camera/stats/awb/awb_core_test_support.h"
#include "camera/stats/awb/awb_test_log.h"

namespace {

using awb_testing::NewInstance;

// The exact byte count pins the layout of the control structure, so adding or resizing a field in
// it fails here until the number is changed on purpose.
TEST(AwbBayerUtils, ObjectSize) {
  auto awb = NewInstance();
  EXPECT_EQ(awb_get_object_size(awb.get()), 7106968u);
  EXPECT_EQ(awb_get_object_size(nullptr), 0u);
}

// The index is truncated after adding 0.5, so 1.0 gives 75.5 and cell 75. The return value counts
// low clamps only: a raw index of 0 lowers it by one although the stored index is the same, while
// the high clamp to 240 leaves it alone.
TEST(AwbBayerUtils, FloatToGridConversionClampsEachAxis) {
  auto awb = NewInstance();
  awb->bayer.grid_value[0] = 0.25f;
  awb->bayer.grid_scale = 100.0f;  // index = (v - 0.25) * 100 + 0.5
  struct Case {
    float rg, bg;
    int rg_idx, bg_idx, rc;
  } cases[] = {
      {1.0f, 1.0f, 75, 75, 0},
      {0.27f, 0.5f, 2, 25, 0},       // 2.5 truncates to 2
      {0.25f, 1.0f, 0, 75, -1},      // raw 0 counts as a low clamp
      {0.1f, 1.0f, 0, 75, -1},
      {1.0f, 0.1f, 75, 0, -1},
      {0.1f, 0.0f, 0, 0, -2},
      {2.649f, 1.0f, 240, 75, 0},    // raw 240
      {2.66f, 1.0f, 240, 75, 0},     // raw 241 clamps without counting
      {9.0f, 9.0f, 240, 240, 0},
  };
  for (const Case& c : cases) {
    // Valid indices run from 0 to 240, so -7 can only survive if the function failed to write an
    // output.
    int rg = -7, bg = -7;
    EXPECT_EQ(awb_bayer_float_to_grid_conversion(awb.get(), c.rg, c.bg, &rg, &bg), c.rc) << c.rg << "," << c.bg;
    EXPECT_EQ(rg, c.rg_idx) << c.rg;
    EXPECT_EQ(bg, c.bg_idx) << c.bg;
  }
}

// The factor is the reciprocal of the smaller of R and B and applies to all three gains, which
// keeps their proportions. For 2.0, 0.5, 0.25 it is 1 / 0.25 = 4, giving 8, 2, 1. A minimum of
// exactly 1.0 changes nothing.
TEST(AwbBayerUtils, ScaleGainsLiftsTheSmallerOfRAndBToOne) {
  struct Case {
    float in[3], out[3];
  } cases[] = {
      {{0.5f, 1.0f, 2.0f}, {1.0f, 2.0f, 4.0f}},
      {{1.2f, 1.0f, 1.5f}, {1.2f, 1.0f, 1.5f}},
      {{2.0f, 0.5f, 0.25f}, {8.0f, 2.0f, 1.0f}},  // G does not take part in the minimum
      {{1.0f, 3.0f, 1.0f}, {1.0f, 3.0f, 1.0f}},
  };
  for (const Case& c : cases) {
    float r = c.in[0], g = c.in[1], b = c.in[2];
    awb_util_scale_gains(&r, &g, &b);
    EXPECT_FLOAT_EQ(r, c.out[0]);
    EXPECT_FLOAT_EQ(g, c.out[1]);
    EXPECT_FLOAT_EQ(b, c.out[2]);
  }
}

// The empty state is not all zeros: words 6 to 9 hold -1 and words 13 and 14 hold 16, so clearing
// the memory alone would not pass.
TEST(AwbBayerUtils, ResetHistoryGivesEveryEntryItsEmptyState) {
  auto awb = NewInstance();
  awb_history_entry_type entries[3];
  // A non-zero fill makes any word the reset skips stand out, including those whose empty value is
  // 0.
  std::memset(entries, 0x55, sizeof(entries));
  awb->awb_history = entries;
  awb->awb_history_buffer_size = 3;
  awb->awb_history_count = 3;
  awb->awb_history_next_pos = 2;
  EXPECT_EQ(awb_util_reset_history(awb.get()), 1);
  const int32_t expected[17] = {0, 0, 0, 0, 0, 0, -1, -1, -1, -1, 0, 0, 0, 16, 16, 0, 0};
  for (const awb_history_entry_type& e : entries) {
    for (int w = 0; w < 17; ++w) EXPECT_EQ(e.word[w], expected[w]) << w;
  }
  EXPECT_EQ(awb->awb_history_count, 0u);
  EXPECT_EQ(awb->awb_history_next_pos, 0u);
  // The entries are declared after the instance and are destroyed before it, so the pointer is
  // cleared to keep the instance from holding a dead address while it is torn down.
  awb->awb_history = nullptr;
}

using SubZoneSearch = int (*)(awb_bayer_struct_t*, int, int*, int*, int*, int*, int*);

// Expected results for one reference line. The arrays are indexed by sub-zone minus one, and the
// line value also indexes the split ratios and the sub-zone flags.
struct LineCase {
  awb_reference_line line;
  SubZoneSearch search;
  int position[4];
  int col_a[4];
  int col_b[4];
};

// Within a line the columns form a chain: column b of one sub-zone is column a of the next.
// Neighbouring lines share end columns, such as 4 between the first two day lines. Position equals
// column b except on the flo line, whose chain runs 18, 19, 17, 20, 21 because column 17, where
// the day-flo line ends and the F-A line begins, sits in its middle.
const LineCase kLines[] = {
    {AWB_DAY_LINE1, awb_bayer_subzones_search_dayline1, {1, 2, 3, 4}, {0, 1, 2, 3}, {1, 2, 3, 4}},
    {AWB_DAY_LINE2, awb_bayer_subzones_search_dayline2, {5, 6, 7, 8}, {4, 5, 6, 7}, {5, 6, 7, 8}},
    {AWB_DAY_LINE3, awb_bayer_subzones_search_dayline3, {10, 11, 12, 13}, {9, 10, 11, 12}, {10, 11, 12, 13}},
    {AWB_DAY_FLO_LINE, awb_bayer_subzones_search_day_flo_line, {14, 15, 16, 17}, {8, 14, 15, 16}, {14, 15, 16, 17}},
    {AWB_FLO_LINE, awb_bayer_subzones_search_flo_line, {18, 19, 20, 21}, {18, 19, 17, 20}, {19, 17, 20, 21}},
    {AWB_F_A_LINE, awb_bayer_subzones_search_F_A_line, {22, 23, 24, 25}, {17, 22, 23, 24}, {22, 23, 24, 25}},
    {AWB_A_H_LINE, awb_bayer_subzones_search_A_H_line, {26, 27, 28, 29}, {25, 26, 27, 28}, {26, 27, 28, 29}},
};

void SetCount(awb_bayer_struct_t* bayer, awb_reference_line line, int n) {
  switch (line) {
    case AWB_DAY_LINE1: bayer->day_line1.count = n; break;
    case AWB_DAY_LINE2: bayer->day_line2.count = n; break;
    case AWB_DAY_LINE3: bayer->day_line3_count = n; break;
    case AWB_DAY_FLO_LINE: bayer->day_flo_line.count = n; break;
    case AWB_FLO_LINE: bayer->flo_line.count = n; break;
    case AWB_F_A_LINE: bayer->f_a_line.count = n; break;
    default: bayer->a_h_line.count = n; break;
  }
}

// The split is trunc(n x ratio); half of it and the mid-point between split and n divide the line
// into four sub-zones. A point on a bound belongs to the lower sub-zone. Weight b is the distance
// from the lower bound and weight a the distance to the upper one: with n = 20 and ratio 0.5,
// point 6 lies between 5 and 10 and gets 1 and 4. The last bound is n itself, so the last point, n
// - 1, still has weight a = 1.
TEST(AwbBayerUtils, SubZoneSearchesPlaceEveryPointAndWeighItAgainstItsBounds) {
  // n, split ratio; then per point i: sub-zone (1-4), weight_b, weight_a.
  struct PointCase {
    int i, zone, weight_b, weight_a;
  };
  struct SplitCase {
    int n;
    float ratio;
    std::vector<PointCase> points;
  } splits[] = {
      // split 10, half 5, q3 15.
      {20, 0.5f, {{0, 1, 0, 5}, {5, 1, 5, 0}, {6, 2, 1, 4}, {10, 2, 5, 0}, {11, 3, 1, 4},
                  {15, 3, 5, 0}, {16, 4, 1, 4}, {19, 4, 4, 1}}},
      // split trunc(6.3) = 6, half 3, q3 trunc(13.5) = 13.
      {21, 0.3f, {{3, 1, 3, 0}, {4, 2, 1, 2}, {6, 2, 3, 0}, {7, 3, 1, 6}, {13, 3, 7, 0},
                  {14, 4, 1, 7}, {20, 4, 7, 1}}},
  };
  for (const LineCase& line : kLines) {
    for (const SplitCase& split : splits) {
      for (const PointCase& p : split.points) {
        // A fresh zeroed structure per point keeps flags set by an earlier search from showing up
        // in the flag check below. It is freed by hand at the end of the loop body, which relies
        // on the checks being EXPECT: a failing ASSERT would return early and leak it.
        awb_bayer_struct_t* bayer = new awb_bayer_struct_t();
        SetCount(bayer, line.line, split.n);
        bayer->line_split_ratio[line.line] = split.ratio;
        int position = -1, wb = -1, wa = -1, ca = -1, cb = -1;
        EXPECT_EQ(line.search(bayer, p.i, &position, &wb, &wa, &ca, &cb), 0);
        const int z = p.zone - 1;
        SCOPED_TRACE(testing::Message() << "line " << line.line << " n " << split.n << " i " << p.i);
        EXPECT_EQ(position, line.position[z]);
        EXPECT_EQ(ca, line.col_a[z]);
        EXPECT_EQ(cb, line.col_b[z]);
        EXPECT_EQ(wb, p.weight_b);
        EXPECT_EQ(wa, p.weight_a);
        // Looks at the flags of all lines, not just the searched one, so that a search marking a
        // second sub-zone or another line's flag fails.
        for (int l = 0; l < AWB_LINE_COUNT; ++l) {
          for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(bayer->sub_zone_flag[l][k], (l == line.line && k == z) ? 1 : 0);
          }
        }
        delete bayer;
      }
    }
  }
}

// With normalisation on, the gains are divided by the smallest of 1, R and B. For rg = 1.25 and bg
// = 4 the raw gains are 0.8, 1, 0.25; dividing by 0.25 gives 3.2, 4, 1. With it off, gains below 1
// are left as they are.
TEST(AwbBayerUtils, RgbGainComputeWithAndWithoutNormalisation) {
  auto awb = NewInstance();
  struct Case {
    uint32_t normalize;
    float rg, bg;
    float r, g, b;
  } cases[] = {
      {0, 0.5f, 0.8f, 2.0f, 1.0f, 1.25f},
      {1, 0.5f, 0.8f, 2.0f, 1.0f, 1.25f},  // the smallest of 1, R and B is 1
      {0, 2.0f, 0.5f, 0.5f, 1.0f, 2.0f},
      {1, 2.0f, 0.5f, 1.0f, 2.0f, 4.0f},
      {1, 1.25f, 4.0f, 3.2f, 4.0f, 1.0f},
  };
  for (const Case& c : cases) {
    awb->gain_normalize_enable = c.normalize;
    EXPECT_EQ(awb_bayer_rgb_gain_compute(awb.get(), c.rg, c.bg), 1);
    EXPECT_FLOAT_EQ(awb->bayer.frame_gains[0], c.r);
    EXPECT_FLOAT_EQ(awb->bayer.frame_gains[1], c.g);
    EXPECT_FLOAT_EQ(awb->bayer.frame_gains[2], c.b);
  }
}

// The interpolation does not cover the whole range: 4180 to 4299 K takes the 4180 K entry
// unchanged and 3800 to 4100 K the 4100 K entry. The result therefore steps at 4300 K, where the
// blend towards 5000 K is already (239.23 - 232.56) / 39.23 = 0.17, so R jumps from 1.5 to 1.534.
TEST(AwbBayerUtils, GainAdjustmentTakesAnchorsAndInterpolatesInMired) {
  // Anchors 6500, 7500, 2850, 4100, 4180, 2300, 5000 K.
  const float r_table[7] = {1.1f, 1.2f, 1.3f, 1.4f, 1.5f, 1.6f, 1.7f};
  // R rises by 0.1 per entry while B falls by 0.1, so each expected pair adds up to 2.0, which
  // gives a quick check on any row added below.
  const float b_table[7] = {0.9f, 0.8f, 0.7f, 0.6f, 0.5f, 0.4f, 0.3f};
  struct Case {
    unsigned cct;
    float r, b;
    float tolerance;
  } cases[] = {
      {9000, 1.2f, 0.8f, 0}, {7500, 1.2f, 0.8f, 0}, {6500, 1.1f, 0.9f, 0}, {5000, 1.7f, 0.3f, 0},
      {4299, 1.5f, 0.5f, 0}, {4180, 1.5f, 0.5f, 0}, {4100, 1.4f, 0.6f, 0}, {3800, 1.4f, 0.6f, 0},
      {2850, 1.3f, 0.7f, 0}, {2300, 1.6f, 0.4f, 0}, {1500, 1.6f, 0.4f, 0},
      // 4300 K: mired 232.56 between 239.23 (4180 K) and 200 (5000 K): 17 % towards 5000 K.
      {4300, 1.5340f, 0.4660f, 2e-4f},
      // 6501 K: almost entry 0; 2301 K almost entry 5.
      {6501, 1.1f, 0.9f, 2e-4f}, {2301, 1.6f, 0.4f, 2e-3f},
      // 7000 K: mired 142.86 between 153.85 and 133.33.
      {7000, 1.1536f, 0.8464f, 2e-4f},
  };
  // A tolerance of 0 demands the exact table value, which holds at the anchors and on the flat
  // stretches; only the interpolated rows allow rounding.
  for (const Case& c : cases) {
    float r = 0, b = 0;
    awb_process_compute_gain_adj(&r, &b, r_table, b_table, c.cct);
    EXPECT_NEAR(r, c.r, c.tolerance) << c.cct;
    EXPECT_NEAR(b, c.b, c.tolerance) << c.cct;
  }
  // The zeros sit at different anchors for R and B, which shows that each factor is replaced on
  // its own and the other one keeps its table value.
  const float zero_r[7] = {0, 1.2f, 1.3f, 1.4f, 1.5f, 1.6f, 1.7f};
  const float zero_b[7] = {0.9f, 0.8f, 0.7f, 0.6f, 0.5f, 0.4f, 0};
  float r = 0, b = 0;
  awb_process_compute_gain_adj(&r, &b, zero_r, zero_b, 6500);
  EXPECT_EQ(r, 1.0f);
  EXPECT_EQ(b, 0.9f);
  awb_process_compute_gain_adj(&r, &b, zero_r, zero_b, 5000);
  EXPECT_EQ(r, 1.7f);
  EXPECT_EQ(b, 1.0f);
}

// The blend is linear in kelvin: 4000 K is half-way between 3000 and 5000 K, so R is (1.2 + 0.8) /
// 2 = 1.0. A mired blend would give 1.05. At or below the exposure threshold the caller's factors
// pass through, yet a zero among them still becomes 1.0.
TEST(AwbBayerUtils, TorchGainAdjustmentByColourTemperature) {
  auto awb = NewInstance();
  awb_torch_gain_adj_type& torch = awb->awb_custom_data_p->torch;
  torch.torch_gain_adj_exp_index = 100;
  torch.torch_gain_adj_cct_high = 5000;
  torch.torch_gain_adj_cct_low = 3000;
  torch.torch_gain_adj_high[0] = 1.2f;
  torch.torch_gain_adj_high[1] = 0.9f;
  torch.torch_gain_adj_low[0] = 0.8f;
  torch.torch_gain_adj_low[1] = 1.1f;
  struct Case {
    int exp_index;
    uint32_t cct;
    float in_r, in_b, r, b;
  } cases[] = {
      {150, 6000, 0, 0, 1.2f, 0.9f}, {150, 5000, 0, 0, 1.2f, 0.9f}, {150, 4000, 0, 0, 1.0f, 1.0f},
      {150, 3000, 0, 0, 0.8f, 1.1f}, {150, 2000, 0, 0, 0.8f, 1.1f},
      {100, 6000, 0.7f, 0.0f, 0.7f, 1.0f},  // exposure not above the threshold: caller's factors
  };
  for (const Case& c : cases) {
    awb->bayer.current_exp_index = c.exp_index;
    awb->color_temp = c.cct;
    float r = c.in_r, b = c.in_b;
    awb_process_compute_torch_gain_adj(awb.get(), &r, &b);
    EXPECT_FLOAT_EQ(r, c.r) << c.cct;
    EXPECT_FLOAT_EQ(b, c.b) << c.cct;
  }
  torch.torch_gain_adj_high[1] = 0.0f;  // a zero factor becomes 1.0
  awb->bayer.current_exp_index = 150;
  awb->color_temp = 6000;
  float r = 0, b = 0;
  awb_process_compute_torch_gain_adj(awb.get(), &r, &b);
  EXPECT_FLOAT_EQ(b, 1.0f);
}

// Each of R and B is multiplied by the master ratio over the current ratio, here 0.5 / 0.25 = 2
// for R and 0.6 / 1.0 for B. The colour temperature and the mapping mode are carried over to the
// result.
TEST(AwbBayerUtils, OverlapMappingReplacesZerosAndScales) {
  _awb_interpolation_gain_params_t in{};
  in.mapping_mode = 2;
  in.interpolated_gains[0] = 2.0f;
  in.interpolated_gains[1] = 1.0f;
  in.interpolated_gains[2] = 1.5f;
  in.color_temp = 4321;
  in.overlap_master[0] = 0.5f;
  in.overlap_master[1] = 0.6f;
  in.overlap_current[0] = 0.25f;
  in.overlap_current[1] = 0.0f;  // taken as 1.0
  _awb_interpolation_gain_params_t out{};
  EXPECT_EQ(awb_util_calculate_gain_by_overlap_color_mapping(&in, &out), 1);
  // r = 2 x 2 = 4, b = 1.5 x 0.6 = 0.9; scaled by 1 / 0.9.
  EXPECT_FLOAT_EQ(out.interpolated_gains[0], 4.0f / 0.9f);
  EXPECT_FLOAT_EQ(out.interpolated_gains[1], 1.0f / 0.9f);
  EXPECT_FLOAT_EQ(out.interpolated_gains[2], 1.0f);
  EXPECT_EQ(out.color_temp, 4321);
  EXPECT_EQ(out.mapping_mode, 2u);

  // All ratios 1.0 (or 0, taken as 1.0): the master's R and B, G = 1, rescaled.
  _awb_interpolation_gain_params_t ones{};
  ones.interpolated_gains[0] = 0.8f;
  ones.interpolated_gains[1] = 7.0f;  // G of the request is not used
  ones.interpolated_gains[2] = 1.6f;
  // The result record still holds the values of the first call, so these checks also need all
  // three gains to be written again. The request's 0.8, with G set to 1, and 1.6 are scaled by 1 /
  // 0.8 = 1.25.
  EXPECT_EQ(awb_util_calculate_gain_by_overlap_color_mapping(&ones, &out), 1);
  EXPECT_FLOAT_EQ(out.interpolated_gains[0], 1.0f);
  EXPECT_FLOAT_EQ(out.interpolated_gains[1], 1.25f);
  EXPECT_FLOAT_EQ(out.interpolated_gains[2], 2.0f);
}

// The luma limit is strict and works in both directions: a difference of 15 is settled, one of 16
// is not. Reaching or passing the end of the exposure table settles the check whatever the luma,
// whereas exposure index 0 fails even when luma equals its target.
TEST(AwbBayerUtils, AecSettleCheck) {
  auto awb = NewInstance();
  awb_bayer_struct_t& bayer = awb->bayer;
  struct Case {
    int exp_index, max_m1, luma, target, rc;
  } cases[] = {
      {0, 300, 50, 50, -1}, {200, 300, 50, 60, 0},  {200, 300, 60, 44, -1}, {200, 300, 60, 45, 0},
      {300, 300, 10, 90, 0}, {310, 300, 10, 90, 0}, {299, 300, 10, 90, -1},
  };
  for (const Case& c : cases) {
    bayer.current_exp_index = c.exp_index;
    bayer.max_exp_index_m1 = c.max_m1;
    bayer.aec_luma = c.luma;
    bayer.aec_target_luma = c.target;
    EXPECT_EQ(awb_bayer_bawb_agw_aec_settle_check(awb.get()), c.rc) << c.exp_index << " " << c.luma;
  }
  // Left by the last row, whose luma of 10 is 80 away from its target of 90; appending a row
  // changes this value.
  EXPECT_EQ(bayer.aec_exp_difference, 80);
}

// Samples pass through three levels: each one is listed, those with usable cell indices also count
// in the total, and those whose decision maps to a group count in that group as well. Index 241 is
// still counted, whereas 0 and 242 are not.
TEST(AwbBayerOutlier, OutlierSamplesAreListedAndCountedByGroup) {
  auto awb = NewInstance();
  awb_bayer_struct_t& bayer = awb->bayer;
  // Group 3 compares against the mean of entries 3 and 4, (0.6 + 0.7) / 2 = 0.65, which is why
  // 0.64 and 0.66 land on different sides.
  const float ref[7] = {0.5f, 0.45f, 0.9f, 0.6f, 0.7f, 1.1f, 0.55f};
  std::memcpy(bayer.outlier_ref_rg, ref, sizeof(ref));
  awb->region_stats.region_y[4] = 77;
  awb->region_stats.region_y[5] = 12;
  struct Case {
    float rg;
    int rg_idx, bg_idx, region, decision;
    int group;  // -1: not counted by group
    bool below;
  } cases[] = {
      {0.64f, 10, 20, 4, 3, 3, true},    // below the F1/F2 mean 0.65
      {0.66f, 10, 20, 5, 7, 3, false},
      {0.5f, 10, 20, 5, 0, 0, false},    // equal is not below
      {0.5f, 10, 20, 5, 8, 5, true},
      {1.2f, 241, 20, 5, 5, 4, false},
      {0.1f, 10, 20, 5, 9, -1, false},   // class 9: only the total
      {0.1f, 0, 20, 5, 2, -2, false},    // cell 0: listed, not counted
      {0.1f, 10, 242, 5, 2, -2, false},
  };
  int total = 0;
  int below[6] = {}, above[6] = {}, count[6] = {};
  for (size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    awb_bayer_outlier_stat_pos pos{c.rg, 0.5f, c.rg_idx, c.bg_idx};
    EXPECT_EQ(awb_bayer_outlier_process(awb.get(), pos, c.region, c.decision), 0);
    // The list grows by one for each call, even for samples that are left out of the counts, so
    // the length tracks the row number.
    EXPECT_EQ(bayer.outlier_sample_count, static_cast<int>(k) + 1);
    EXPECT_EQ(bayer.outlier_rg_idx[k], c.rg_idx);
    EXPECT_EQ(bayer.outlier_bg_idx[k], c.bg_idx);
    // Group -1 still adds to the total and only -2 does not, so the total ends at 6 while the
    // groups together hold 5.
    if (c.group != -2) ++total;
    if (c.group >= 0) {
      ++count[c.group];
      ++(c.below ? below : above)[c.group];
    }
  }
  // Only the first row uses region 4 with its 77; the later rows use region 5 with 12, so the
  // field must keep the maximum and not the latest value.
  EXPECT_EQ(awb->region_stats.outlier_max_y, 77);
  EXPECT_EQ(bayer.outlier_total, total);
  for (int g = 0; g < 6; ++g) {
    EXPECT_EQ(bayer.outlier_group_count[g], count[g]) << g;
    EXPECT_EQ(bayer.outlier_group_below[g], below[g]) << g;
    EXPECT_EQ(bayer.outlier_group_above[g], above[g]) << g;
  }
}

// Both functions get the same boxes but are gated differently: the zones by an enable flag per
// record, the preflash regions by a count. A cell on an edge, such as rg = 10 in the box from 10
// to 20, is outside it, yet still scores for record 0 through the wide box. Boxes left at zero can
// hold no cell because both comparisons are strict.
TEST(AwbBayerOutlier, CountZonesAndPreflashRegionsCountStrictlyInsideOnce) {
  auto awb = NewInstance();
  awb_bayer_struct_t& bayer = awb->bayer;
  const awb_grid_box_type box{10, 20, 30, 40};
  const awb_grid_box_type wide{0, 100, 0, 100};
  bayer.mlc_record_enable[0] = 1;
  bayer.mlc_record_box[0][0] = box;
  bayer.mlc_record_box[0][1] = wide;  // a cell in both boxes still counts once
  bayer.mlc_record_enable[1] = 0;
  bayer.mlc_record_box[1][0] = wide;
  bayer.mlc_record_enable[2] = 1;
  bayer.mlc_record_box[2][2] = box;
  bayer.preflash_region_count = 2;
  bayer.preflash_region_box[0][0] = box;
  bayer.preflash_region_box[0][1] = wide;
  bayer.preflash_region_box[1][1] = box;
  bayer.preflash_region_box[2][0] = wide;  // beyond the count
  struct Cell {
    int rg, bg;
    int hits0, hits2;  // expected increments
  } cells[] = {{15, 35, 1, 1}, {10, 35, 1, 0}, {20, 35, 1, 0}, {15, 30, 1, 0}, {15, 40, 1, 0},
               {11, 31, 1, 1}, {200, 200, 0, 0}};
  int hits0 = 0, hits2 = 0;
  for (const Cell& c : cells) {
    EXPECT_EQ(awb_bayer_check_stat_for_mlc_zones(&bayer, c.rg, c.bg), 0);
    EXPECT_EQ(awb_bayer_check_stat_for_preflash_heuristic(awb.get(), c.rg, c.bg), 0);
    // The counters are never reset between cells, so the expected increments are summed and
    // compared after every cell, which pins a wrong count to the cell that caused it.
    hits0 += c.hits0;
    hits2 += c.hits2;
    EXPECT_EQ(bayer.mlc_record_hits[0], hits0) << c.rg << "," << c.bg;
    EXPECT_EQ(bayer.mlc_record_hits[2], hits2) << c.rg << "," << c.bg;
    EXPECT_EQ(bayer.preflash_region_hits[0], hits0);
    EXPECT_EQ(bayer.preflash_region_hits[1], hits2);
  }
  EXPECT_EQ(bayer.mlc_record_hits[1], 0);
  EXPECT_EQ(bayer.preflash_region_hits[2], 0);
}

// Mode 1 moves the chosen side inwards and mode 2 outwards. Mode 0 adds the offset whichever side
// is chosen, so it narrows the box at a low bound and widens it at a high one. Sides 0 to 3 mean
// rg low, rg high, bg high, bg low, which differs from the box order in its last two places. Side
// 4 matches no bound and leaves the box unchanged.
TEST(AwbBayerOutlier, MisleadingColourZoneWithOffsetMovesOneSide) {
  auto awb = NewInstance();
  awb_bayer_struct_t& bayer = awb->bayer;
  struct Case {
    int mode, side;
    int box[4];  // rg_lo, rg_hi, bg_lo, bg_hi
  } cases[] = {
      {1, 0, {13, 20, 30, 40}}, {2, 0, {7, 20, 30, 40}},  {0, 0, {13, 20, 30, 40}},
      {1, 1, {10, 17, 30, 40}}, {2, 1, {10, 23, 30, 40}}, {0, 1, {10, 23, 30, 40}},
      {1, 2, {10, 20, 30, 37}}, {2, 2, {10, 20, 30, 43}}, {0, 2, {10, 20, 30, 43}},
      {1, 3, {10, 20, 33, 40}}, {2, 3, {10, 20, 27, 40}}, {0, 3, {10, 20, 33, 40}},
      {1, 4, {10, 20, 30, 40}},
  };
  for (const Case& c : cases) {
    const int z = 7;
    bayer.mlc_rg_lo[z] = 10;
    bayer.mlc_rg_hi[z] = 20;
    bayer.mlc_bg_lo[z] = 30;
    bayer.mlc_bg_hi[z] = 40;
    bayer.mlc_mode[z] = c.mode;
    bayer.mlc_side[z] = c.side;
    // The other sides get 99, so reading the offset of the wrong side moves a bound far from its
    // expected value.
    for (int s = 0; s < 4; ++s) bayer.mlc_offset[s][z] = s == c.side ? 3 : 99;
    int box[4] = {};
    EXPECT_EQ(awb_bayer_outlier_mlc_zone_with_offset(awb.get(), z, &box[0], &box[1], &box[2], &box[3]), 0);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(box[k], c.box[k]) << "mode " << c.mode << " side " << c.side;
  }
}

}  // namespace

namespace {

// Ext table fixture: factor R of region k, point i = 1 + k / 10 + i / 1000 (B: 2 + ...); anchor of
// point i in column k = 8000 - 400 i + 10 k; regions blend over [100, 150), [200, 250), [300, 350),
// [400, 450); the special region over aec metrics 1 to 9.
float ext_r(int k, int i) { return 1.0f + 0.1f * k + 0.001f * i; }
// A base of 2 instead of 1 keeps B apart from R, so swapping the two halves of a pair cannot pass.
float ext_b(int k, int i) { return 2.0f + 0.1f * k + 0.001f * i; }
// Anchors fall by 400 K per point, from 8000 to 2000 K in column 0. The 10 K step between columns
// shows which column was read.
int ext_cct(int k, int i) { return 8000 - 400 * i + 10 * k; }

// The two tables are laid out in opposite orders: gains run region by region with sixteen 8-byte
// pairs each, anchors point by point with five 4-byte columns each. For region 2, point 3 the pair
// starts 8 x 35 = 280 bytes into its table and the anchor 4 x 17 = 68 bytes into its own. Values
// go in by memcpy because the byte arrays guarantee no alignment.
void SetExtTables(_awb_internal_control* awb, uint32_t special) {
  awb_algo_tuning_adapter& t = awb->tuning;
  for (int k = 0; k < kAwbExtGainTables; ++k) {
    for (int i = 0; i < kAwbExtGainPoints; ++i) {
      const float pair[2] = {ext_r(k, i), ext_b(k, i)};
      std::memcpy(t.block4092 + kAwbExtGainTableByte + 8 * (16 * k + i), pair, 8);
      // There are only five anchor columns, so the special region 5 has none of its own and uses
      // those of region 4.
      if (k < 5) {
        const int32_t c = ext_cct(k, i);
        std::memcpy(t.block5668 + kAwbExtGainCctByte + 4 * (5 * i + k), &c, 4);
      }
    }
  }
  const int64_t start[4] = {100, 200, 300, 400};
  const int64_t end[4] = {150, 250, 350, 450};
  // Each region record takes 24 bytes, with the 64-bit start at offset 8 and the end at offset 16.
  for (int k = 0; k < 4; ++k) {
    std::memcpy(t.block15876 + 24 * k + 8, &start[k], 8);
    std::memcpy(t.block15876 + 24 * k + 16, &end[k], 8);
  }
  const float low = 1.0f, high = 9.0f;
  std::memcpy(t.block16748 + kAwbSpecialRegionEnableByte, &special, 4);
  std::memcpy(t.block16748 + kAwbSpecialRegionLowByte, &low, 4);
  std::memcpy(t.block16748 + kAwbSpecialRegionHighByte, &high, 4);
}

// The weight of the lower region is (end - index) / (end - start), so index 125 in 100 to 150
// gives 0.5; the end itself already belongs to the next region alone. The special region's weight
// is (metric - low) / (high - low): metric 5 gives (5 - 1) / 8 = 0.5. It blends with region 4 even
// though exposure index 0 alone would select region 0.
TEST(AwbExtGainTable, RegionsBlendByExposureIndexAndSpecialMetric) {
  auto awb = NewInstance();
  struct Case {
    int exp_index;
    uint32_t special;
    float metric;
    int from, to;  // regions blended
    float w;       // weight of `from`
    int cct_from, cct_to;
  } cases[] = {
      {0, 0, 0.0f, 0, 0, 1.0f, 0, 0},
      {100, 0, 0.0f, 0, 1, 1.0f, 0, 1},   // at the start of record 0: the blend, weight 1
      {125, 0, 0.0f, 0, 1, 0.5f, 0, 1},
      {175, 0, 0.0f, 1, 1, 1.0f, 1, 1},
      {425, 0, 0.0f, 3, 4, 0.5f, 3, 4},
      {450, 0, 0.0f, 4, 4, 1.0f, 4, 4},   // at the end of record 3
      {0, 1, 9.5f, 5, 5, 1.0f, 4, 4},     // special region 5 whatever the exposure region
      {0, 1, 5.0f, 5, 4, 0.5f, 4, 4},
      {0, 1, 1.0f, 0, 0, 1.0f, 0, 0},     // at the low bound: the exposure result stays
  };
  for (const Case& c : cases) {
    SetExtTables(awb.get(), c.special);
    awb->bayer.current_exp_index = c.exp_index;
    awb->aec_metric = c.metric;
    float r[16], b[16];
    int cct[16];
    awb_ext_initial_table_decision(awb.get(), r, b, cct);
    for (int i : {0, 7, 15}) {
      EXPECT_NEAR(r[i], c.w * ext_r(c.from, i) + (1 - c.w) * ext_r(c.to, i), 1e-5) << c.exp_index << " " << i;
      EXPECT_NEAR(b[i], c.w * ext_b(c.from, i) + (1 - c.w) * ext_b(c.to, i), 1e-5) << c.exp_index << " " << i;
      // The cast matches the function's integer anchors. With weights of 1 and 0.5 and columns 10
      // K apart the blends are whole numbers, for example 5230 and 5240 giving 5235, so rounding
      // cannot decide the result.
      EXPECT_EQ(cct[i], static_cast<int>(c.w * ext_cct(c.cct_from, i) + (1 - c.w) * ext_cct(c.cct_to, i)))
          << c.exp_index << " " << i;
    }
  }
}

// Anchors descend, and a temperature outside them takes the nearest end point. 6600 K lies
// half-way between 6800 and 6400 K, so R is the mean of 1.003 and 1.004. Neighbouring points
// differ by only 0.001, which is why the tolerance is as tight as 1e-5.
TEST(AwbExtGainTable, AdjustmentBetweenAnchors) {
  auto awb = NewInstance();
  awb_testing::InstallAwbLogCapture();
  SetExtTables(awb.get(), 0);
  awb->bayer.current_exp_index = 0;  // region 0: anchors 8000, 7600, ..., 2000
  struct Case {
    unsigned int cct;
    float r;
  } cases[] = {
      {9000, ext_r(0, 0)},
      {8000, ext_r(0, 0)},                                  // at a[0]: points 0 and 1, weight 1
      {6600, 0.5f * ext_r(0, 3) + 0.5f * ext_r(0, 4)},      // half-way between a[3] and a[4]
      {2000, ext_r(0, 15)},                                 // at the lowest anchor
      {1000, ext_r(0, 15)},                                 // below every anchor
  };
  for (const Case& c : cases) {
    float r = 0.0f, b = 0.0f;
    awb_calculate_ext_adjust_gain(awb.get(), &r, &b, c.cct);
    EXPECT_NEAR(r, c.r, 1e-5) << c.cct;
    EXPECT_EQ(awb->ext_adjust_gain_r, r);
    EXPECT_EQ(awb->ext_adjust_gain_b, b);
  }
  const float nan = std::nanf("");
  // Spoils the R value of point 5 in region 0, whose anchor is 6000 K. The call below asks for
  // 5000 K, which lies between points 7 and 8, so the fallback to 1.0 shows that the whole table
  // is checked and not just the two points in use.
  std::memcpy(awb->tuning.block4092 + kAwbExtGainTableByte + 8 * 5, &nan, 4);
  // Taking the log here sets aside lines from the earlier calls, so the single error line expected
  // below can only come from the call with the spoiled table.
  awb_testing::TakeAwbLog();
  float r = 0.0f, b = 0.0f;
  awb_calculate_ext_adjust_gain(awb.get(), &r, &b, 5000);
  EXPECT_EQ(r, 1.0f);
  EXPECT_EQ(b, 1.0f);
  EXPECT_EQ(awb_testing::ErrorLines(awb_testing::TakeAwbLog()), 1);
}

}  // namespace
