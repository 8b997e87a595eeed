// Pre-flash handling, main-flash gains, the gain-pair blend and the misleading-colour zones.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <utility>

#include "camera/stats/awb/algorithm/awb_bayer_flash_gain.h"
#include "camera/stats/awb/algorithm/awb_bayer_outlier.h"
#include "camera/stats/awb/algorithm/awb_bayer_preflash.h"
#include "camera/stats/awb/algorithm/awb_bayer_utils.h"
#include "camera/stats/awb/awb_core_test_support.h"
#include "camera/stats/awb/awb_test_log.h"

namespace {

class Flash : public ::testing::Test {
 protected:
  void SetUp() override {
    awb_testing::InstallAwbLogCapture();
    awb = awb_testing::NewInstance();
    ASSERT_NE(awb, nullptr);
    adapter = awb_testing::GeneratedAdapter();
    ASSERT_EQ(awb_testing::LoadTuning(awb.get(), adapter.get()), 0);
    pt = awb_preflash_tuning{};
    pt.led_golden_point = {0.8f, 0.5f};
    pt.led_line_start = {0.5f, 0.7f};
    pt.led_line_end = {0.9f, 0.3f};
    pt.led_target_start = {0.55f, 0.65f};
    pt.led_target_end = {0.75f, 0.45f};
    pt.preflash_count_lo = 2;
    pt.preflash_count_hi = 6;
    pt.led_rg_range_lo = 0;
    pt.led_rg_range_hi = 2;
    pt.led_bg_range_lo = 0;
    pt.led_bg_range_hi = 2;
    pt.led_rg_correction = 0.5f;
    pt.led_bg_correction = 2.0f;
    pt.preflash_sat_max = 10;
    pt.preflash_dist_max = 100;  // compared with squared cell distances
    pt.enhance_line_start = pt.led_line_start;
    pt.enhance_line_end = pt.led_line_end;
    pt.enhance_count_lo = 2;
    pt.enhance_count_hi = 6;
    pt.enhance_sat_max = 10;
    pt.enhance_dist_max = 100;
    awb->frame_tuning.led_rg = 0.8f;
    awb->frame_tuning.led_bg = 0.5f;
    awb->frame_tuning.preflash_handling_enable = 1;
    awb->frame_tuning.preflash_enhance_enable = 0;
    awb->extended_tuning_enable = 1;
    awb->region_stats.num_h_regions = 0;
    awb->region_stats.num_v_regions = 1;
    ApplyPreflash();
  }
  void ApplyPreflash() {
    std::memcpy(reinterpret_cast<uint8_t*>(&awb->tuning.flash) + kAwbPreflashTuningByte, &pt, sizeof(pt));
  }
  // n screened regions at (rg, bg).
  void Regions(int n, float rg, float bg) {
    awb->region_stats.num_h_regions = n;
    awb->region_stats.num_v_regions = 1;
    for (int i = 0; i < n; ++i) {
      awb->region_stats.region_rg[i] = rg;
      awb->region_stats.region_bg[i] = bg;
      awb->region_stats.region_excluded_pct[i] = 0.0f;
    }
  }
  awb_testing::Instance awb;
  std::unique_ptr<awb_algo_tuning_adapter> adapter;
  awb_preflash_tuning pt;
};

TEST_F(Flash, LedLineRunsCellByCellBetweenItsEnds) {
  int x1, y1, x2, y2;
  awb_bayer_float_to_grid_conversion(awb.get(), 0.5f, 0.7f, &x1, &y1);
  awb_bayer_float_to_grid_conversion(awb.get(), 0.9f, 0.3f, &x2, &y2);
  awb_bayer_draw_led_line(awb.get(), 0.5f, 0.7f, 0.9f, 0.3f);
  const int len = awb->led_line_len;
  ASSERT_EQ(len, std::max(std::abs(x1 - x2), std::abs(y1 - y2)) + 1);
  EXPECT_EQ(awb->led_line[0][0], x1);
  EXPECT_EQ(awb->led_line[0][1], y1);
  EXPECT_EQ(awb->led_line[len - 1][0], x2);
  EXPECT_EQ(awb->led_line[len - 1][1], y2);
  for (int k = 1; k < len; ++k) {  // one cell per step along the longer axis, never back
    EXPECT_LE(std::abs(awb->led_line[k][0] - awb->led_line[k - 1][0]), 1);
    EXPECT_LE(std::abs(awb->led_line[k][1] - awb->led_line[k - 1][1]), 1);
  }
  // Reversed ends draw the same cells backwards.
  awb_bayer_draw_led_line(awb.get(), 0.9f, 0.3f, 0.5f, 0.7f);
  EXPECT_EQ(awb->led_line_len, len);
  EXPECT_EQ(awb->led_line[0][0], x2);
}

TEST_F(Flash, ALineInOneCellCountsNothing) {
  awb_bayer_draw_led_line(awb.get(), 0.7f, 0.5f, 0.7f, 0.5f);
  EXPECT_EQ(awb->led_line_len, 1);
  Regions(5, 0.7f, 0.5f);
  float sr = 0.0f, sb = 0.0f;
  int n = 0;
  awb_bayer_search_led_line(awb.get(), &sr, &sb, &n);
  EXPECT_EQ(n, 0);
  // The same regions are counted on a real line through them, unless too many pixels are lost.
  awb_bayer_draw_led_line(awb.get(), 0.5f, 0.7f, 0.9f, 0.3f);
  awb->region_stats.region_excluded_pct[0] = 11.0f;
  awb_bayer_search_led_line(awb.get(), &sr, &sb, &n);
  EXPECT_EQ(n, 4);
  EXPECT_FLOAT_EQ(sr, 4 * 0.7f);
}

TEST_F(Flash, LedReferencePointIsCorrectedOnlyWhenBothRatiosAreOutOfRange) {
  struct Case {
    float led_rg, led_bg, ref_rg, ref_bg;
  } cases[] = {
      {0.8f, 0.5f, 0.8f, 0.5f},           // both in range
      {2.4f, 0.5f, 2.4f, 0.5f},           // rg ratio 3 out, bg in: plain
      {2.4f, 1.5f, 2.4f * 0.5f, 3.0f},    // both out: corrected
  };
  awb->extended_tuning_enable = 0;  // no clamping to the target segment
  for (const Case& c : cases) {
    awb->frame_tuning.led_rg = c.led_rg;
    awb->frame_tuning.led_bg = c.led_bg;
    awb_bayer_handle_preflash(awb.get(), nullptr);
    EXPECT_FLOAT_EQ(awb->led_ref_point[0], c.ref_rg) << c.led_rg;
    EXPECT_FLOAT_EQ(awb->led_ref_point[1], c.ref_bg) << c.led_rg;
    // No grid: no region, the reference point is the result.
    EXPECT_FLOAT_EQ(awb->preflash_point[0], awb->led_ref_point[0]);
  }
  // With the extended mode the reference is held inside the target segment's ranges.
  awb->extended_tuning_enable = 1;
  awb_bayer_handle_preflash(awb.get(), nullptr);
  EXPECT_FLOAT_EQ(awb->led_ref_point[0], 0.75f);
  EXPECT_FLOAT_EQ(awb->led_ref_point[1], 0.65f);
}

TEST_F(Flash, PreflashPointBlendsTheMappedMeanWithTheReferenceByCount) {
  // Regions at the middle of the line map to the middle of the target segment (0.65, 0.55); the
  // reference (LED in range, clamped to the target) is (0.75, 0.5).
  struct Case {
    int n;
    float w;  // share of the mapped point
  } cases[] = {{0, 0.0f}, {2, 0.0f}, {4, 0.5f}, {6, 1.0f}, {7, 1.0f}};
  for (const Case& c : cases) {
    Regions(c.n, 0.7f, 0.5f);
    awb_bayer_handle_preflash(awb.get(), nullptr);
    EXPECT_NEAR(awb->preflash_point[0], c.w * 0.65f + (1 - c.w) * 0.75f, 1e-5f) << c.n;
    EXPECT_NEAR(awb->preflash_point[1], c.w * 0.55f + (1 - c.w) * 0.5f, 1e-5f) << c.n;
  }
  // A line without extent along rg maps every rg onto the target start.
  pt.led_line_end.rg = pt.led_line_start.rg = 0.7f;
  ApplyPreflash();
  Regions(7, 0.7f, 0.5f);
  awb_bayer_handle_preflash(awb.get(), nullptr);
  EXPECT_FLOAT_EQ(awb->preflash_point[0], 0.55f);
  EXPECT_TRUE(std::isfinite(awb->preflash_point[1]));
}

TEST_F(Flash, EnhancedPositionByCount) {
  awb->frame_tuning.preflash_handling_enable = 0;
  awb->frame_tuning.preflash_enhance_enable = 1;
  awb_bayer_draw_led_line(awb.get(), 0.5f, 0.7f, 0.9f, 0.3f);
  const int len = awb->led_line_len;
  const int third = len / 3;
  const float rg = awb_bayer_grid_index_ratio(&awb->bayer, awb->led_line[third][0]);
  const float bg = awb_bayer_grid_index_ratio(&awb->bayer, awb->led_line[third][1]);
  const int middle = static_cast<int>(len / 2.0f + 0.5f);
  for (int n : {0, 2}) {
    Regions(n, rg, bg);
    awb_bayer_handle_preflash_enhance(awb.get());
    EXPECT_EQ(awb->led_line_pos, middle) << n;
    EXPECT_EQ(awb->preflash_sample_count, n);
  }
  Regions(7, rg, bg);
  awb_bayer_handle_preflash_enhance(awb.get());
  EXPECT_NEAR(awb->led_line_pos, third, 1);
  EXPECT_FLOAT_EQ(awb->preflash_point[0], rg);
  const int best = awb->led_line_pos;
  Regions(4, rg, bg);  // halfway between the count bounds
  awb_bayer_handle_preflash_enhance(awb.get());
  EXPECT_EQ(awb->led_line_pos, static_cast<int>(0.5 * best + 0.5 * (len / 2.0 + 0.5)));
}

// The pre-flash measurement fits the tuning's points to this unit by the calibration ratios, once:
// the extended form scales the lines by the line ratio and the golden LED, the target segment and the
// LED's ratios by the LED one; the other form uses them as stored; the enhanced line takes the line
// ratio.
TEST_F(Flash, TheCalibrationRatiosFitThePreflashPointsToThisUnit) {
  awb->cal_line_ratio = {1.1f, 0.9f};
  awb->cal_led_ratio = {1.2f, 0.8f};
  auto cell = [this](float rg, float bg) {
    int x, y;
    awb_bayer_float_to_grid_conversion(awb.get(), rg, bg, &x, &y);
    return std::pair<int, int>(x, y);
  };
  auto first_cell = [this] { return std::pair<int, int>(awb->led_line[0][0], awb->led_line[0][1]); };
  auto last_cell = [this] {
    const int k = awb->led_line_len - 1;
    return std::pair<int, int>(awb->led_line[k][0], awb->led_line[k][1]);
  };
  ASSERT_NE(cell(0.5f * 1.1f, 0.7f * 0.9f), cell(0.5f, 0.7f));
  ASSERT_NE(cell(0.5f * 1.21f, 0.7f * 0.81f), cell(0.5f * 1.1f, 0.7f * 0.9f));

  // Extended: LED (0.96, 0.4) held in the scaled target ranges rg 0.66..0.9, bg 0.36..0.52. Unscaled
  // it would be (0.75, 0.5), scaled twice (1.08, 0.32).
  awb_bayer_handle_preflash(awb.get(), nullptr);
  EXPECT_FLOAT_EQ(awb->led_ref_point[0], 0.9f);
  EXPECT_FLOAT_EQ(awb->led_ref_point[1], 0.4f);
  EXPECT_FLOAT_EQ(awb->preflash_point[0], 0.9f);  // no region: the reference
  EXPECT_EQ(first_cell(), cell(0.5f * 1.1f, 0.7f * 0.9f));
  EXPECT_EQ(last_cell(), cell(0.9f * 1.1f, 0.3f * 0.9f));

  // Without the extended mode the stored points: LED (0.8, 0.5), the stored line.
  awb->extended_tuning_enable = 0;
  awb_bayer_handle_preflash(awb.get(), nullptr);
  EXPECT_FLOAT_EQ(awb->led_ref_point[0], 0.8f);
  EXPECT_FLOAT_EQ(awb->led_ref_point[1], 0.5f);
  EXPECT_EQ(first_cell(), cell(0.5f, 0.7f));

  // The enhanced line by the line ratio, in both modes.
  awb->frame_tuning.preflash_handling_enable = 0;
  awb->frame_tuning.preflash_enhance_enable = 1;
  for (uint32_t extended : {0u, 1u}) {
    awb->extended_tuning_enable = extended;
    awb_bayer_handle_preflash_enhance(awb.get());
    EXPECT_EQ(first_cell(), cell(0.5f * 1.1f, 0.7f * 0.9f)) << extended;
    EXPECT_EQ(last_cell(), cell(0.9f * 1.1f, 0.3f * 0.9f)) << extended;
  }
}

TEST_F(Flash, LedFramesSetTheStartPoint) {
  awb->frame_tuning.led_rg = 0.8f;
  awb->frame_tuning.led_bg = 0.5f;
  pt.preflash_luma_tolerance = 5;
  pt.led_default_point = {0.9f, 0.4f};
  pt.led_default_cct = 4200;
  ApplyPreflash();
  awb->bayer.decision_rg = 0.6f;
  awb->bayer.decision_bg = 0.6f;
  awb->max_exp_index = 400;
  awb->exp_index = 100;
  // Unsettled: the default LED point (to the start point with the extended mode).
  awb->bayer.aec_target_luma = 50;
  awb->bayer.aec_luma = 40;
  awb->extended_tuning_enable = 0;
  awb_bayer_set_led_gains_for_pre_flash(awb.get());
  EXPECT_FLOAT_EQ(awb->led_ref_rg, 0.9f);
  EXPECT_EQ(awb->flash_cct, 4200u);
  awb->extended_tuning_enable = 1;
  awb_bayer_set_led_gains_for_pre_flash(awb.get());
  EXPECT_FLOAT_EQ(awb->preflash_start_point[0], 0.9f);
  // Settled: before the pre-flash the LED's own point, on it the frame's decision.
  awb->bayer.aec_luma = 48;
  awb->aec.led_estimation_state = 0;
  awb_bayer_set_led_gains_for_pre_flash(awb.get());
  EXPECT_FLOAT_EQ(awb->preflash_start_point[0], 0.8f);
  EXPECT_GT(awb->flash_cct, 0u);
  awb->aec.led_estimation_state = 1;
  awb->bayer.frame_result.valid = 1;
  awb_bayer_set_led_gains_for_pre_flash(awb.get());
  EXPECT_FLOAT_EQ(awb->preflash_start_point[0], 0.6f);

  // Enhanced: before the pre-flash the decision is the LED point and the zone counts are kept.
  pt.preflash_zone_enable = 1;
  pt.preflash_zone_count = 2;
  ApplyPreflash();
  awb->bayer.preflash_region_hits[0] = 3;
  awb->bayer.preflash_region_hits[1] = 4;
  awb->color_temp = 5100;
  awb->aec.led_estimation_state = 0;
  awb_bayer_set_led_gains_for_pre_flash_enhance(awb.get());
  EXPECT_FLOAT_EQ(awb->led_ref_rg, 0.6f);
  EXPECT_EQ(awb->flash_cct, 5100u);
  EXPECT_FLOAT_EQ(awb->preflash_start_point[1], 0.6f);
  EXPECT_EQ(awb->preflash_zone_count_prev[1], 4);
}

TEST_F(Flash, InitialPositionFallsBackToLastGainsThenNeutral) {
  awb->led_ref_rg = 1.0f;
  awb->led_ref_bg = 0.5f;
  awb->last_wb[0] = 2.0f;
  awb->last_wb[1] = 1.0f;
  awb->last_wb[2] = 4.0f;
  awb_bayer_preflash_initial_position(awb.get());
  EXPECT_FLOAT_EQ(awb->preflash_start_point[0], 0.5f);
  EXPECT_FLOAT_EQ(awb->preflash_start_point[1], 0.25f);
  awb->last_wb[2] = 0.0f;
  awb_bayer_preflash_initial_position(awb.get());
  EXPECT_FLOAT_EQ(awb->preflash_start_point[0], 1.0f);
  EXPECT_FLOAT_EQ(awb->preflash_start_point[1], 1.0f);
}

// Main-flash gains after the pre-flash method: thresholds S0..S4 = 0.9, 0.7, 0.5, 0.3, 0.1.
class MainFlash : public Flash {
 protected:
  void SetUp() override {
    Flash::SetUp();
    const float s[5] = {0.9f, 0.7f, 0.5f, 0.3f, 0.1f};
    for (int k = 0; k < 5; ++k) {
      c[k] = awb_flash_correction_record{};
      c[k].threshold = s[k];
      SetCct(k, 6000, 4000);
      c[k].rg_factor = 1.0f + 0.1f * static_cast<float>(k + 1);
      c[k].bg_factor = 1.0f;
    }
    gt = awb_flash_gain_tuning{};
    gt.led_gain_adj_r = 1.0f;
    gt.led_gain_adj_b = 1.0f;
    Apply();
    awb->frame_tuning.gain_adjust_mode = 3;  // no adjustment
    awb->led_ref_rg = 0.8f;
    awb->led_ref_bg = 0.4f;
    awb->preflash_start_point[0] = 0.5f;
    awb->preflash_start_point[1] = 0.8f;
    awb->preflash_point[0] = 0.6f;
    awb->preflash_point[1] = 0.6f;
    awb->led_point_on_line = 0;
    awb->flash_cct = 7000;
  }
  void SetCct(int k, uint64_t hi, uint64_t lo) {
    std::memcpy(&c[k].cct_hi, &hi, 8);
    std::memcpy(&c[k].cct_lo, &lo, 8);
  }
  void Apply() {
    std::memcpy(&awb->tuning.flash.block120[0][0], c, sizeof(c));
    std::memcpy(&awb->tuning.flash.block120[0][0] + kAwbFlashGainTuningByte, &gt, sizeof(gt));
  }
  // The white point of the snapshot gains (G / R, G / B).
  void Point(float s1, float s2, float* rg, float* bg) {
    awb->flash_sensitivity_off = 1.0f;
    awb->flash_sensitivity_low = s1;
    awb->flash_sensitivity_high = s2;
    float r, g, b;
    awb_bayer_preflash_update_wb_gain_values(awb.get(), &r, &g, &b);
    EXPECT_FLOAT_EQ(std::min({r, g, b}), 1.0f);
    *rg = g / r;
    *bg = g / b;
  }
  awb_flash_correction_record c[5];
  awb_flash_gain_tuning gt;
};

TEST_F(MainFlash, FlashPointByBand) {
  const float a = 0.5f;
  auto mix = [&](float x, float y) { return (1 - a) * x + a * y; };
  struct Case {
    float b, rg, bg;
  } cases[] = {
      {1.0f, 0.8f, 0.4f},                                // above S0: the LED point
      {0.8f, mix(0.5f, 0.8f), mix(0.8f, 0.4f)},          // (S1, S0]: START toward LED
      {0.7f, mix(0.5f, 0.8f), mix(0.8f, 0.4f)},          // at S1: t = 0
      {0.5f, mix(0.6f, 0.8f), mix(0.6f, 0.4f)},          // at S2: t = 1, PRE toward LED
      {0.4f, mix(0.6f, 0.8f), mix(0.6f, 0.4f)},          // [S3, S2)
      {0.2f, mix(0.6f, 0.5f), mix(0.6f, 0.8f)},          // [S4, S3): PRE toward START
      {0.05f, 0.6f, 0.6f},                               // below S4: PRE
  };
  for (const Case& k : cases) {
    float rg, bg;
    Point(a, k.b, &rg, &bg);
    EXPECT_NEAR(rg, k.rg, 1e-5f) << k.b;
    EXPECT_NEAR(bg, k.bg, 1e-5f) << k.b;
  }
}

TEST_F(MainFlash, CorrectionByFlashColourTemperature) {
  struct Case {
    uint32_t cct;
    float factor;
  } cases[] = {{6000, 1.0f}, {5000, 1.05f}, {4000, 1.1f}, {3000, 1.1f}};
  for (const Case& k : cases) {
    awb->flash_cct = k.cct;
    float rg, bg;
    Point(0.5f, 1.0f, &rg, &bg);  // the LED point with C0 (rg factor 1.1)
    EXPECT_NEAR(rg, 0.8f * k.factor, 1e-5f) << k.cct;
    EXPECT_NEAR(bg, 0.4f, 1e-5f) << k.cct;
  }
}

TEST_F(MainFlash, MissingPointsAndSensitivities) {
  // A missing pre-flash point, and a start point at 1.0, take the reference and the LED points.
  awb->preflash_point[0] = 0.0f;
  awb->led_ref_point[0] = 0.7f;
  awb->led_ref_point[1] = 0.7f;
  awb->preflash_start_point[0] = 1.0f;
  float rg, bg;
  Point(0.5f, 0.05f, &rg, &bg);
  EXPECT_NEAR(rg, 0.7f, 1e-5f);
  EXPECT_FLOAT_EQ(awb->preflash_start_point[0], 0.8f);
  // No sensitivity data: the LED ratios; (2.0, 1.0, 0.5) normalised to (4.0, 2.0, 1.0).
  awb->extended_tuning_enable = 0;
  awb->frame_tuning.led_rg = 0.5f;
  awb->frame_tuning.led_bg = 2.0f;
  awb->flash_sensitivity_off = 0.0f;
  float r, g, b;
  awb_bayer_preflash_update_wb_gain_values(awb.get(), &r, &g, &b);
  EXPECT_FLOAT_EQ(r, 4.0f);
  EXPECT_FLOAT_EQ(g, 2.0f);
  EXPECT_FLOAT_EQ(b, 1.0f);
  // An LED ratio of 0 gives no usable gain: the frame's gains stay.
  awb->frame_tuning.led_rg = 0.0f;
  awb->final_gains[0] = 1.5f;
  awb->final_gains[1] = 1.0f;
  awb->final_gains[2] = 2.0f;
  awb_bayer_preflash_update_wb_gain_values(awb.get(), &r, &g, &b);
  EXPECT_FLOAT_EQ(r, 1.5f);
  EXPECT_FLOAT_EQ(b, 2.0f);
}

// Enhanced snapshot gains: tables whose rows give e = (k + 1.1, k + 1.2, k + 1.3, k + 1.4) for table k.
class EnhancedFlash : public MainFlash {
 protected:
  void SetUp() override {
    MainFlash::SetUp();
    const int64_t t[6] = {7000, 6000, 5000, 4000, 3000, 2000};
    std::memcpy(gt.flash_gain_table_cct, t, sizeof(t));
    for (int k = 0; k < 4; ++k) {
      float table[6][5];
      for (int row = 0; row < 6; ++row) {
        table[row][0] = 0.0f;
        for (int j = 0; j < 4; ++j) table[row][j + 1] = static_cast<float>(k) + 1.1f + 0.1f * static_cast<float>(j);
      }
      if (k < 2) {
        std::memcpy(gt.flash_gain_table[k], table, sizeof(table));
      } else {
        std::memcpy(awb->tuning.block17084 + (k - 2) * sizeof(table), table, sizeof(table));
      }
    }
    gt.enhance_pos_lo = 10;
    gt.enhance_pos_hi = 20;
    gt.enhance_sample_lo = 2;
    gt.enhance_sample_hi = 6;
    Apply();
    awb->flash_sensitivity_off = 1.0f;
    awb->flash_sensitivity_low = 0.5f;
    awb->flash_sensitivity_high = 0.5f;
    awb->preflash_sample_count = 10;
  }
};

TEST_F(EnhancedFlash, TableSelectionAndMix) {
  struct Case {
    uint32_t cct;
    int index;
    float e1;
  } cases[] = {{8000, 0, 1.1f}, {7000, 1, 1.1f}, {6500, 1, 1.6f}, {6000, 2, 2.1f}, {2000, 6, 4.1f}};
  for (const Case& k : cases) {
    awb->flash_cct = k.cct;
    float x;
    int index;
    awb_bayer_flash_select_gain_table(awb.get(), 0, &x, &index);
    EXPECT_EQ(index, k.index) << k.cct;
    float e[4];
    awb_bayer_calculate_flash_gain_mix_ratio(awb.get(), &e[0], &e[1], &e[2], &e[3], index);
    EXPECT_NEAR(e[0], k.e1, 1e-5f) << k.cct;
  }
  float e[4];
  awb_bayer_calculate_flash_gain_mix_ratio(awb.get(), &e[0], &e[1], &e[2], &e[3], 7);
  EXPECT_EQ(e[0], 1.0f);
}

TEST_F(EnhancedFlash, GainsByLinePositionAndSampleCount) {
  awb->flash_cct = 8000;  // table 1: e = (1.1, 1.2, 1.3, 1.4)
  float r, g, b;
  awb->led_line_pos = 20;  // at enhance_pos_hi: w = 1, the e3 / e4 pair
  awb_bayer_preflash_update_wb_gain_values_enhance(awb.get(), &r, &g, &b);
  EXPECT_FLOAT_EQ(r, 1.0f / (0.5f * 1.3f));
  EXPECT_FLOAT_EQ(b, 1.0f / (0.8f * 1.4f));
  EXPECT_FLOAT_EQ(g, 1.0f);
  awb->led_line_pos = 10;  // at enhance_pos_lo: e1 / e2
  awb_bayer_preflash_update_wb_gain_values_enhance(awb.get(), &r, &g, &b);
  EXPECT_FLOAT_EQ(r, 1.0f / (0.5f * 1.1f));
  // Few samples and a ratio at most the threshold (0): blend of start and LED by the count.
  awb->flash_sensitivity_low = 0.0f;
  awb_bayer_preflash_update_wb_gain_values_enhance(awb.get(), &r, &g, &b);
  EXPECT_FLOAT_EQ(r, 1.0f / 0.8f);  // missing data: the LED alone
  awb->flash_sensitivity_low = 0.5f;
  for (auto& row : gt.flash_gain_table[0]) row[0] = 0.9f;
  Apply();
  awb->preflash_sample_count = 4;
  awb_bayer_preflash_update_wb_gain_values_enhance(awb.get(), &r, &g, &b);
  EXPECT_FLOAT_EQ(r, 1.0f / (0.5f * 0.5f + 0.5f * 0.8f));
  // A matching pre-flash zone overrides with its own LED factors.
  pt.preflash_zone_enable = 1;
  pt.preflash_zone_count = 1;
  ApplyPreflash();
  awb_preflash_zone_rule rule{0, 10, 7000, 9000, 0.1f, 0.9f, 2.0f, 4.0f};
  std::memcpy(awb->tuning.flash.preflash_region[0].rest, &rule, sizeof(rule));
  awb->preflash_zone_count_prev[0] = 5;
  awb_bayer_preflash_update_wb_gain_values_enhance(awb.get(), &r, &g, &b);
  EXPECT_FLOAT_EQ(r, 1.0f / (0.8f * 2.0f));
  EXPECT_FLOAT_EQ(b, 1.0f / (0.5f * 4.0f));
}

TEST_F(Flash, GainPairByExposureIndexAndFade) {
  awb_outdoor_special_adapter record{};
  const int32_t band[2] = {100, 200};
  const int32_t fade[2] = {300, 400};
  const float pairs[2][2] = {{1.2f, 0.8f}, {1.6f, 0.4f}};
  std::memcpy(record.param192, band, sizeof(band));
  std::memcpy(record.param240, fade, sizeof(fade));
  std::memcpy(record.item224, pairs, sizeof(pairs));
  struct Case {
    int x, no_fade;
    float r, b;
  } cases[] = {{50, 0, 1.2f, 0.8f},  {150, 0, 1.4f, 0.6f}, {200, 0, 1.6f, 0.4f},
               {350, 0, 1.3f, 0.7f}, {400, 0, 1.0f, 1.0f}, {400, 1, 1.6f, 0.4f}};
  for (const Case& c : cases) {
    awb->bayer.current_exp_index = c.x;
    float r = 0.0f, b = 0.0f;
    awb_bayer_interpolate_adjust_gain(awb.get(), record, &r, &b, c.no_fade);
    EXPECT_NEAR(r, c.r, 1e-5f) << c.x;
    EXPECT_NEAR(b, c.b, 1e-5f) << c.x;
  }
}

// Misleading-colour zones: zone 0 of type `type` on side 1 (rg_hi), the extended count zones.
class MlcZones : public Flash {
 protected:
  void Zone(uint32_t mode, uint32_t type) {
    awb_zone_record_type& z = awb->tuning.mlc_zone[0];
    z = awb_zone_record_type{};
    z.mode = mode;
    z.type = type;
    z.side = 1;
    z.point = {0.7f, 0.5f};
    z.rg_half_width = 10;
    z.bg_half_width = 10;
    z.lux_lo = 200.0f;
    z.lux_hi = 300.0f;
    const int64_t lo = 100, hi = 200;
    std::memcpy(&z.exp_lo, &lo, 8);
    std::memcpy(&z.exp_hi, &hi, 8);
    awb->tuning.mlc_zone_count = 1;
    awb_bayer_outlier_init_cal_offset_mlc(awb.get());
  }
  int RgHi() {
    int box[4];
    awb_bayer_outlier_mlc_zone_with_offset(awb.get(), 0, &box[0], &box[1], &box[2], &box[3]);
    return box[1];
  }
};

TEST_F(MlcZones, StrengthByTypeAndPhase) {
  struct Case {
    uint32_t type;
    int x;
    float lux, count_ratio, strength;
  } cases[] = {
      {1, 50, 0, 0, 1.0f},    {2, 50, 0, 0, 0.0f},       {1, 150, 0, 0, 0.5f},
      {2, 250, 100, 0, 1.0f}, {2, 250, 250, 0, 0.5f},    {2, 250, 300, 0, 0.0f},
      {12, 250, 100, 0.25f, 0.25f}, {3, 150, 0, 0.5f, 0.25f}, {13, 250, 100, 1, 0.0f},
  };
  for (const Case& c : cases) {
    Zone(1, c.type);
    awb->bayer.current_exp_index = c.x;
    awb->lux_idx = c.lux;
    awb->bayer.mlc_count_ratio[c.type >= 3 && c.type <= 12 ? c.type - 3 : 0] = c.count_ratio;
    awb_bayer_outlier_cal_offset(awb.get(), static_cast<int>(c.type), 0);
    EXPECT_FLOAT_EQ(awb->bayer.mlc_zone_ratio[0], c.strength) << c.type << " " << c.x;
  }
}

TEST_F(MlcZones, ExtendedCountZonesAndTheirBoxes) {
  Zone(1, 3);  // follows count zone 0
  const int base_lo = awb->bayer.mlc_rg_lo[0];
  const int base_hi = awb->bayer.mlc_rg_hi[0];
  awb->bayer.current_exp_index = 250;
  awb->lux_idx = 100;  // full phase: the strength is the count zone's
  awb_mlc_record_type& record = awb->tuning.mlc_record[0];
  record.count_threshold[0] = 4.7f;  // whole numbers 4 and 8
  record.count_threshold[1] = 8.2f;
  record.param[0] = 1u << 11;  // class 0
  record.param[2] = 1u << 0;   // class 35
  struct Case {
    int hits, class0, class35;
    float ratio;
  } cases[] = {{8, 0, 0, 1.0f}, {4, 0, 0, 0.0f}, {0, 3, 3, 0.5f}, {0, 9, 0, 1.0f}, {0, 0, 3, 0.0f}};
  for (const Case& c : cases) {
    awb->bayer.mlc_record_hits[0] = c.hits;
    awb->bayer.locus_region_cnt[0] = c.class0;
    awb->bayer.locus_region_cnt[35] = c.class35;
    awb_bayer_outlier_compute_ratio_mlc_zones(awb.get());
    EXPECT_FLOAT_EQ(awb->bayer.mlc_count_ratio[0], c.ratio) << c.hits << " " << c.class0;
    // Strength 1 leaves the box; 0 moves rg_hi by the whole width (mode 1 collapses the box).
    if (c.ratio == 1.0f) {
      EXPECT_EQ(RgHi(), base_hi);
    }
    if (c.ratio == 0.0f) {
      EXPECT_EQ(RgHi(), base_lo);
    }
  }
  // Without the extended mode types 3 and 4 follow the two sums of class counts.
  awb->extended_tuning_enable = 0;
  awb->tuning.mlc_count_threshold[0] = 2;
  awb->tuning.mlc_count_threshold[1] = 4;
  awb->bayer.locus_region_cnt[0] = 4;
  awb->bayer.locus_region_cnt[35] = 0;
  awb_bayer_outlier_compute_ratio_mlc_zones(awb.get());
  EXPECT_FLOAT_EQ(awb->bayer.mlc_ratio[0], 0.0f + 1.0f);
  EXPECT_FLOAT_EQ(awb->bayer.mlc_zone_ratio[0], 1.0f);
}

TEST_F(Flash, PreflashZonesAreConvertedAtConfiguration) {
  pt.preflash_zone_enable = 1;
  pt.preflash_zone_count = 12;  // at most ten
  ApplyPreflash();
  awb_testing::TakeAwbLog();
  awb_bayer_outlier_init_single_color_zone(awb.get());
  EXPECT_EQ(awb->bayer.preflash_region_count, 10);
  const auto log = awb_testing::TakeAwbLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].text, "invalid tuning: 12 pre-flash zones, 10 used");
  const awb_grid_box_type box = awb->bayer.preflash_region_box[0][0];
  std::fill(std::begin(awb->bayer.preflash_region_hits), std::end(awb->bayer.preflash_region_hits), 0);
  awb_bayer_check_stat_for_preflash_heuristic(awb.get(), box.rg_lo, (box.bg_lo + box.bg_hi) / 2);
  EXPECT_EQ(awb->bayer.preflash_region_hits[0], 0);  // on the edge
  pt.preflash_zone_enable = 0;
  ApplyPreflash();
  awb_bayer_outlier_init_single_color_zone(awb.get());
  EXPECT_EQ(awb->bayer.preflash_region_count, 0);
}

// The special zones are the three special entries' boxes, made only when switched on.
TEST_F(Flash, SpecialZonesAreTheSpecialEntriesBoxesWhenEnabled) {
  for (int e = 0; e < 3; ++e) {
    awb->tuning.extreme_entry[e] = awb_light_entry_type{0.6f + 0.1f * e, 0.9f - 0.1f * e, static_cast<uint32_t>(2 + e),
                                                     static_cast<uint32_t>(4 - e), 0};
  }
  awb->bayer.special_zone_box[2] = awb_grid_box_type{-7, -7, -7, -7};
  awb->tuning.special_zone_enable = 0;
  awb_bayer_outlier_init_single_color_zone(awb.get());
  EXPECT_EQ(awb->bayer.special_zone_box_count, 0);
  awb->tuning.special_zone_enable = 1;
  awb_bayer_outlier_init_single_color_zone(awb.get());
  ASSERT_EQ(awb->bayer.special_zone_box_count, 3);
  for (int e = 0; e < 3; ++e) {
    int rg_lo, rg_hi, bg_lo, bg_hi;
    awb_bayer_outlier_set_grid_zone(awb.get(), awb_detect_zone_adapter{0.6f + 0.1f * e, 0.9f - 0.1f * e, 2 + e, 4 - e, 0},
                                    &rg_lo, &rg_hi, &bg_lo, &bg_hi);
    const awb_grid_box_type& box = awb->bayer.special_zone_box[e];
    EXPECT_EQ(box.rg_hi - box.rg_lo, 2 * (2 + e)) << e;  // the entry's half-widths in cells
    EXPECT_EQ(box.bg_hi - box.bg_lo, 2 * (4 - e)) << e;
    EXPECT_EQ(box.rg_lo, rg_lo) << e;
    EXPECT_EQ(box.bg_lo, bg_lo) << e;
  }
}

}  // namespace
