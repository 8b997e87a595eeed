// Outdoor heuristic with sub-decision zones: colour-zone counters, class sums, the outdoor average's
// stages, the extended special cases and the legacy rules.
#include "camera/stats/awb/algorithm/awb_bayer_outdoor_subzones.h"

#include <gtest/gtest.h>

#include <cstring>

#include "camera/stats/awb/algorithm/awb_bayer_heuristics.h"
#include "camera/stats/awb/algorithm/awb_bayer_outlier.h"
#include "camera/stats/awb/algorithm/awb_bayer_utils.h"
#include "camera/stats/awb/awb_screening_test_support.h"

namespace awb_testing {
namespace {

class OutdoorSubzoneTest : public ScreeningTest {
 protected:
  void SetUp() override {
    ScreeningTest::SetUp();
    awb_bayer_struct_t& b = bayer();
    for (auto& r : awb_->tuning.outdoor_special) r = awb_outdoor_special_adapter{};
    awb_->tuning.outdoor_special9 = awb_outdoor_special_adapter{};
    // Every record: count bands above 1000 and exposure fades that end before any frame, so no
    // special case or rule matches.
    for (int k = 0; k < 8; ++k) Record(k, kNever);
    b.subzone_switch_tuning = awb_subzone_switch_tuning_type{};
    b.subzone_band_tuning = awb_subzone_band_tuning_type{};
    for (int k = 0; k < 4; ++k) b.subzone_switch_tuning.outdoor_avg_exp_index[k] = 1000;  // stage D: G0
    for (auto& pair : b.outdoor_avg_exp_gain) pair[0] = pair[1] = 1.0f;
    b.subzone_band_tuning.outdoor_avg_sum_low = b.subzone_band_tuning.outdoor_avg_sum_high = 1e9f;
    for (auto& band : b.subzone_band_tuning.outdoor_case_sum_b_range) band[0] = band[1] = 1e9f;
    std::memset(b.locus_region_cnt, 0, sizeof(b.locus_region_cnt));
    std::memset(b.outdoor_zone_counter, 0, sizeof(b.outdoor_zone_counter));
    b.outdoor_extra_zone_count = 0;
    b.outdoor_exp_index = 150;
    b.current_exp_index = 100;
    b.weighted_ave_rg_idx = 100;
    b.weighted_ave_bg_idx = 90;
    b.day_d50.rg = 0.6f;  // day statistics present
    b.decision = AWB_D65;
    b.decision_rg = 0.5f;
    b.decision_bg = 0.8f;
    b.ah_heuristic_code = 0;
    awb_->extended_tuning_enable = 1;
  }
  struct Fields {
    uint32_t count_low, count_high;
    int64_t fade_start, fade_end;
    float ratio_low, ratio_high, sum_low, sum_high, gain_r, gain_b;
  };
  static constexpr Fields kNever{1000, 2000, -2, -1, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 1.0f};
  awb_outdoor_special_adapter& Adapter(int k) {
    return k < 8 ? awb_->tuning.outdoor_special[k] : awb_->tuning.outdoor_special9;
  }
  // Record k's fields, and its exposure-interpolated gain pair (gr, gb) for every exposure below
  // 1000 without a fade.
  void Record(int k, const Fields& f, float gr = 1.0f, float gb = 1.0f) {
    awb_outdoor_special_adapter& a = Adapter(k);
    a.count_threshold[0] = f.count_low;
    a.count_threshold[1] = f.count_high;
    std::memcpy(a.param168, &f.fade_start, 8);
    std::memcpy(&a.item176[0], &f.fade_end, 8);
    const float ratio[2] = {f.ratio_low, f.ratio_high};
    std::memcpy(&a.item176[1], ratio, 8);
    a.count_threshold_f[0] = f.sum_low;
    a.count_threshold_f[1] = f.sum_high;
    std::memcpy(&a.param208[0], &f.gain_r, 4);
    std::memcpy(&a.param208[1], &f.gain_b, 4);
    const uint32_t bounds[2] = {1000, 2000};
    std::memcpy(a.param192, bounds, 8);
    std::memcpy(a.param240, bounds, 8);
    const float pairs[4] = {gr, gb, gr, gb};
    std::memcpy(a.item224, pairs, sizeof(pairs));
  }
  float AveRg() { return awb_bayer_grid_index_ratio(&bayer(), 100); }
  float AveBg() { return awb_bayer_grid_index_ratio(&bayer(), 90); }
  float NoonRg() { return bayer().ref_rg[AWB_NOON]; }
  float NoonBg() { return bayer().ref_bg[AWB_NOON]; }
};

TEST_F(OutdoorSubzoneTest, RecordFieldsReadTheirBytes) {
  Record(3, Fields{7, 9, -5, 1LL << 40, 0.25f, 0.5f, 11.0f, 12.0f, 1.5f, 0.75f});
  const awb_outdoor_special_view v = awb_outdoor_special_fields(Adapter(3));
  EXPECT_EQ(v.count_low, 7);
  EXPECT_EQ(v.count_high, 9);
  EXPECT_EQ(v.fade_exp_start, -5);
  EXPECT_EQ(v.fade_exp_end, 1LL << 40);
  EXPECT_EQ(v.ratio_low, 0.25f);
  EXPECT_EQ(v.ratio_high, 0.5f);
  EXPECT_EQ(v.sum_low, 11.0f);
  EXPECT_EQ(v.sum_high, 12.0f);
  EXPECT_EQ(v.gain_r, 1.5f);
  EXPECT_EQ(v.gain_b, 0.75f);
}

TEST_F(OutdoorSubzoneTest, ClassSumsByMaskOrFixedClasses) {
  awb_bayer_struct_t& b = bayer();
  for (int c = 0; c < 36; ++c) b.locus_region_cnt[c] = c + 1;
  // Fixed: Sa = classes 6..18 = 7 + .. + 19 = 169, Sb = classes 0..4 = 15, plus 5 extra.
  b.outdoor_extra_zone_count = 5;
  awb_subzone_sums s = awb_bayer_subzone_sums(b, false);
  EXPECT_EQ(s.sa, 169);
  EXPECT_EQ(s.d, 20);
  EXPECT_FLOAT_EQ(s.r, 169.0f / 20.0f);
  // Masked: bit 11 of mask 0 is class 0, bit 0 of mask 2 is class 35.
  b.subzone_sum_mask[0][0] = 1u << 11;
  b.subzone_sum_mask[0][1] = 0;
  b.subzone_sum_mask[0][2] = 1u;
  b.subzone_sum_mask[1][0] = b.subzone_sum_mask[1][1] = b.subzone_sum_mask[1][2] = 0;
  b.outdoor_extra_zone_count = 0;
  s = awb_bayer_subzone_sums(b, true);
  EXPECT_EQ(s.sa, 1 + 36);
  EXPECT_EQ(s.d, 1);  // an empty D counts as 1
  EXPECT_FLOAT_EQ(s.r, 37.0f);
}

TEST_F(OutdoorSubzoneTest, ColourZonesCountSamplesAndAverageTheHighCctZone) {
  awb_bayer_struct_t& b = bayer();
  b.outdoor_zone_box_count = 3;
  for (auto& boxes : b.outdoor_zone_box) {
    for (auto& box : boxes) box = awb_grid_box_type{0, 0, 0, 0};
  }
  b.outdoor_zone_box[0][2] = awb_grid_box_type{10, 20, 30, 40};
  b.outdoor_zone_box[3][0] = awb_grid_box_type{10, 20, 30, 40};
  b.outdoor_zone_box[8][1] = awb_grid_box_type{0, 100, 0, 100};
  b.high_cct_rg_sum = b.high_cct_bg_sum = 0.0;
  awb_bayer_check_stat_for_outdoor_zones(&b, 15, 35);
  awb_bayer_check_stat_for_outdoor_zones(&b, 11, 31);
  awb_bayer_check_stat_for_outdoor_zones(&b, 10, 35);  // on an edge: not inside
  awb_bayer_outdoor_zone_average(&b);
  EXPECT_EQ(b.outdoor_zone_counter[0], 2);
  EXPECT_EQ(b.outdoor_zone_counter[3], 2);
  EXPECT_EQ(b.outdoor_zone_counter[1], 0);
  EXPECT_EQ(b.outdoor_extra_zone_count, 3);
  EXPECT_FLOAT_EQ(b.high_cct_avg_rg,
                  (awb_bayer_grid_index_ratio(&b, 15) + awb_bayer_grid_index_ratio(&b, 11)) / 2.0f);
  EXPECT_FLOAT_EQ(b.high_cct_avg_bg,
                  (awb_bayer_grid_index_ratio(&b, 35) + awb_bayer_grid_index_ratio(&b, 31)) / 2.0f);
}

TEST_F(OutdoorSubzoneTest, ColourZonesAreTheOutdoorRecordsBoxesWhenEnabled) {
  awb_bayer_struct_t& b = bayer();
  awb_light_entry_type& e = Adapter(8).entry[4];
  e = awb_light_entry_type{0.6f, 0.7f, 3, 2, 0};
  Adapter(2).entry[1] = awb_light_entry_type{0.5f, 0.8f, 4, 5, 0};
  struct Case {
    int enable, extended, boxes;
  } cases[] = {{0, 1, 0}, {1, 0, 3}, {1, 1, 6}};
  for (const Case& c : cases) {
    b.extreme_switch_tuning.color_zone_enable = c.enable;
    awb_->extended_tuning_enable = c.extended;
    awb_bayer_outlier_init_single_color_zone(awb_.get());
    EXPECT_EQ(b.outdoor_zone_box_count, c.boxes);
  }
  int rg_lo, rg_hi, bg_lo, bg_hi;
  awb_bayer_outlier_set_grid_zone(awb_.get(), awb_detect_zone_adapter{0.5f, 0.8f, 4, 5, 0}, &rg_lo, &rg_hi, &bg_lo,
                                  &bg_hi);
  const awb_grid_box_type& box = b.outdoor_zone_box[2][1];
  EXPECT_EQ(box.rg_lo, rg_lo);
  EXPECT_EQ(box.rg_hi, rg_hi);
  EXPECT_EQ(box.bg_lo, bg_lo);
  EXPECT_EQ(box.bg_hi, bg_hi);
  // The ninth record's fifth box exists only in the extended mode; a sample inside it counts.
  std::memset(b.outdoor_zone_counter, 0, sizeof(b.outdoor_zone_counter));
  b.outdoor_extra_zone_count = 0;
  const awb_grid_box_type& extra = b.outdoor_zone_box[8][4];
  awb_bayer_check_stat_for_outdoor_zones(&b, (extra.rg_lo + extra.rg_hi) / 2, (extra.bg_lo + extra.bg_hi) / 2);
  EXPECT_EQ(b.outdoor_extra_zone_count, 1);
}

TEST_F(OutdoorSubzoneTest, OutdoorAverageStagesByCountAndExposure) {
  awb_bayer_struct_t& b = bayer();
  // Stage A (record 0, counter 1, band 10..20) and stage C (record 1, counter 7, band 0..10).
  Record(0, Fields{10, 20, 1000, 2000, 0, 0, 0, 0, 1, 1}, 1.2f, 0.8f);
  Record(1, Fields{0, 10, 1000, 2000, 0, 0, 0, 0, 1, 1}, 0.5f, 2.0f);
  // Stage B is off: record 9 would halve both ratios.
  Record(8, Fields{0, 0, 1000, 2000, 0, 0, 0, 0, 1, 1}, 0.5f, 0.5f);
  b.outdoor_zone_counter[6] = 100;
  struct Case {
    int counter1, counter7;
    float rg, bg;
  } cases[] = {
      {25, 0, 1.2f, 0.8f},    // A whole, C none (at its low end)
      {15, 0, 1.1f, 0.9f},    // A half way
      {10, 0, 1.0f, 1.0f},    // A at its low end: none
      {0, 11, 0.5f, 2.0f},    // C whole
      {0, 5, 0.75f, 1.5f},    // C half way
  };
  for (const Case& c : cases) {
    b.outdoor_zone_counter[1] = c.counter1;
    b.outdoor_zone_counter[7] = c.counter7;
    b.ah_heuristic_code = 0;
    awb_bayer_calculate_outdoor_ave_ratio(awb_.get(), 0.0f);
    EXPECT_NEAR(b.decision_rg, AveRg() * c.rg, 1e-5) << c.counter1 << " " << c.counter7;
    EXPECT_NEAR(b.decision_bg, AveBg() * c.bg, 1e-5) << c.counter1 << " " << c.counter7;
    EXPECT_EQ(b.stat_rg_idx, 100);
    EXPECT_EQ(b.ah_heuristic_code, 1);
  }
  EXPECT_EQ(b.decision, AWB_D65);  // the index is left as it was
  // Stage D by exposure: G0 below e0, blended to G1 at e1, G1 to e2, blended to 1 at e3.
  b.outdoor_zone_counter[1] = b.outdoor_zone_counter[7] = 0;
  const int32_t e[4] = {100, 120, 140, 160};
  std::memcpy(b.subzone_switch_tuning.outdoor_avg_exp_index, e, sizeof(e));
  b.outdoor_avg_exp_gain[0][0] = 2.0f;
  b.outdoor_avg_exp_gain[0][1] = 0.5f;
  b.outdoor_avg_exp_gain[1][0] = 1.5f;
  b.outdoor_avg_exp_gain[1][1] = 1.0f;
  b.subzone_band_tuning.outdoor_avg_sum_low = 10.0f;
  b.subzone_band_tuning.outdoor_avg_sum_high = 20.0f;
  struct ExpCase {
    int exp_index;
    float d, rg, bg;
  } exp_cases[] = {
      {99, 30.0f, 2.0f, 0.5f}, {110, 30.0f, 1.75f, 0.75f}, {130, 30.0f, 1.5f, 1.0f},
      {150, 30.0f, 1.25f, 1.0f}, {160, 30.0f, 1.0f, 1.0f},
      {99, 15.0f, 1.5f, 0.75f},  // half of G0 at the middle of the sum band
      {99, 10.0f, 1.0f, 1.0f},   // at the sum band's low end: none
  };
  for (const ExpCase& c : exp_cases) {
    b.current_exp_index = c.exp_index;
    awb_bayer_calculate_outdoor_ave_ratio(awb_.get(), c.d);
    EXPECT_NEAR(b.decision_rg, AveRg() * c.rg, 1e-5) << c.exp_index << " " << c.d;
    EXPECT_NEAR(b.decision_bg, AveBg() * c.bg, 1e-5) << c.exp_index << " " << c.d;
  }
}

TEST_F(OutdoorSubzoneTest, ExtendedModeRunsUpToTheOutdoorIndex) {
  awb_bayer_struct_t& b = bayer();
  Record(0, Fields{0, 10, 1000, 2000, 0, 0, 0, 0, 1, 1}, 1.2f, 0.8f);
  b.outdoor_zone_counter[1] = 50;
  for (int c = 6; c <= 18; ++c) b.locus_region_cnt[c] = 2;  // Sa 26
  b.locus_region_cnt[0] = 3;                                 // D 3
  b.current_exp_index = 151;
  EXPECT_EQ(awb_bayer_exposure_outdoor_heuristic_with_subdecision_zones(awb_.get()), 0);
  EXPECT_EQ(b.decision_rg, 0.5f);
  EXPECT_EQ(b.decision, AWB_D65);
  EXPECT_EQ(b.subzone_sum_a, 0);
  // At the outdoor index no case matches: the weighted average times the stage gains.
  b.current_exp_index = 150;
  EXPECT_EQ(awb_bayer_exposure_outdoor_heuristic_with_subdecision_zones(awb_.get()), 1);
  EXPECT_EQ(b.subzone_sum_a, 26);
  EXPECT_EQ(b.subzone_sum_b, 3);
  EXPECT_FLOAT_EQ(b.subzone_sum_ratio, 26.0f / 3.0f);
  EXPECT_FLOAT_EQ(b.decision_rg, AveRg() * 1.2f);
  EXPECT_FLOAT_EQ(b.decision_bg, AveBg() * 0.8f);
  EXPECT_EQ(b.ah_heuristic_code, 1);
  EXPECT_EQ(b.decision, AWB_D65);
  int rg = 0, bg = 0;
  awb_bayer_float_to_grid_conversion(awb_.get(), b.decision_rg, b.decision_bg, &rg, &bg);
  EXPECT_EQ(b.stat_rg_idx, rg);
  EXPECT_EQ(b.stat_bg_idx, bg);
}

TEST_F(OutdoorSubzoneTest, ExtendedSpecialCases) {
  awb_bayer_struct_t& b = bayer();
  b.locus_region_cnt[0] = 20;   // D 20 (Sb), Sa 0, R 0
  b.current_exp_index = 100;
  // Case 4: D band 20 .. 40 (D must exceed the low end), ratio and sum bands passed, exposure
  // weight 1; the target noon x (0.9, 1.1).
  Record(4, Fields{0, 0, 500, 1000, 1.0f, 2.0f, 1.0f, 2.0f, 1, 1}, 0.9f, 1.1f);
  b.subzone_band_tuning.outdoor_case_sum_b_range[0][0] = 20.0f;
  b.subzone_band_tuning.outdoor_case_sum_b_range[0][1] = 40.0f;
  awb_bayer_exposure_outdoor_heuristic_with_subdecision_zones(awb_.get());
  EXPECT_EQ(b.ah_heuristic_code, 1) << "D at the low bound takes no case";
  EXPECT_EQ(b.decision, AWB_D65);
  b.locus_region_cnt[0] = 30;  // wD = 0.5
  awb_bayer_exposure_outdoor_heuristic_with_subdecision_zones(awb_.get());
  EXPECT_EQ(b.ah_heuristic_code, 4);
  EXPECT_EQ(b.decision, AWB_NOON);
  EXPECT_EQ(b.decision_available, 1);
  EXPECT_NEAR(b.decision_rg, 0.5f * NoonRg() * 0.9f + 0.5f * AveRg(), 1e-5);
  EXPECT_NEAR(b.decision_bg, 0.5f * NoonBg() * 1.1f + 0.5f * AveBg(), 1e-5);
  // Case 2 comes first: Sa + D = 30 below its high end 40, weight (1 - (30 - 20) / 20) x exposure
  // weight (fade 50 .. 150 at E 100: 0.5); c = counter 5 above record 7's high end gives G7.
  Record(2, Fields{20, 40, 50, 150, 0, 0, 0, 0, 1, 1}, 1.0f, 1.0f);
  Record(7, Fields{0, 5, 1000, 2000, 0, 0, 0, 0, 1, 1}, 0.8f, 1.2f);
  b.outdoor_zone_counter[5] = 6;
  awb_bayer_exposure_outdoor_heuristic_with_subdecision_zones(awb_.get());
  EXPECT_EQ(b.ah_heuristic_code, 2);
  EXPECT_NEAR(b.decision_rg, 0.25f * NoonRg() * 0.8f + 0.75f * AveRg(), 1e-5);
  EXPECT_NEAR(b.decision_bg, 0.25f * NoonBg() * 1.2f + 0.75f * AveBg(), 1e-5);
  // Case 7: no day statistics takes record 2's pair as the point itself.
  Record(2, kNever, 1.1f, 0.9f);
  Record(4, kNever);
  b.day_d50.rg = 0.0f;
  b.cluster[AWB_CLUSTER_DAY].rg = 0.0f;
  b.weighted_ave_rg_idx = b.weighted_ave_bg_idx = 0;
  awb_bayer_exposure_outdoor_heuristic_with_subdecision_zones(awb_.get());
  EXPECT_EQ(b.ah_heuristic_code, 7);
  EXPECT_FLOAT_EQ(b.decision_rg, NoonRg() * 1.1f);
  EXPECT_FLOAT_EQ(b.decision_bg, NoonBg() * 0.9f);
}

TEST_F(OutdoorSubzoneTest, LegacyRules) {
  awb_bayer_struct_t& b = bayer();
  awb_->extended_tuning_enable = 0;
  b.subzone_band_tuning.outdoor_no_day_gain[0] = 1.05f;
  b.subzone_band_tuning.outdoor_no_day_gain[1] = 0.95f;
  // Rule 2 (record 3, counter 4 above its low count, exposure below its fade start): the point is
  // set but the result is 0, so the special chain goes on.
  Record(3, Fields{5, 0, 200, 300, 0, 0, 0, 0, 0.9f, 1.1f});
  b.outdoor_zone_counter[4] = 6;
  EXPECT_EQ(awb_bayer_exposure_outdoor_heuristic_with_subdecision_zones(awb_.get()), 0);
  EXPECT_EQ(b.decision, AWB_NOON);
  EXPECT_FLOAT_EQ(b.decision_rg, NoonRg() * 0.9f);
  EXPECT_FLOAT_EQ(b.decision_bg, NoonBg() * 1.1f);
  // Rule 4 with day statistics: the weighted average, G1 of record 0 (its ratio pair below the fade
  // start) half-way at counter 1 = 15 of 10 .. 20, then record 1's pair below its fade start.
  b.outdoor_zone_counter[4] = 0;
  Record(0, Fields{10, 20, 200, 300, 1.2f, 0.8f, 0, 0, 1, 1});
  Record(1, Fields{1000, 2000, 200, 300, 0, 0, 0, 0, 1.1f, 1.0f});
  b.outdoor_zone_counter[1] = 15;
  b.decision = AWB_D65;
  EXPECT_EQ(awb_bayer_exposure_outdoor_heuristic_with_subdecision_zones(awb_.get()), 1);
  EXPECT_EQ(b.decision, AWB_NOON);
  EXPECT_NEAR(b.decision_rg, AveRg() * 1.1f * 1.1f, 1e-5);
  EXPECT_NEAR(b.decision_bg, AveBg() * 0.9f, 1e-5);
  // Rule 5 without day statistics.
  b.day_d50.rg = 0.0f;
  b.cluster[AWB_CLUSTER_DAY].rg = 0.0f;
  b.weighted_ave_rg_idx = b.weighted_ave_bg_idx = 0;
  EXPECT_EQ(awb_bayer_exposure_outdoor_heuristic_with_subdecision_zones(awb_.get()), 0);
  EXPECT_FLOAT_EQ(b.decision_rg, NoonRg() * 1.05f);
  EXPECT_FLOAT_EQ(b.decision_bg, NoonBg() * 0.95f);
  // Above the outdoor index nothing changes.
  b.current_exp_index = 151;
  b.decision_rg = 0.5f;
  EXPECT_EQ(awb_bayer_exposure_outdoor_heuristic_with_subdecision_zones(awb_.get()), 0);
  EXPECT_EQ(b.decision_rg, 0.5f);
}

TEST_F(OutdoorSubzoneTest, GateTakesTheSubzoneFormWhenEnabled) {
  awb_bayer_struct_t& b = bayer();
  b.outdoor_tuning = awb_outdoor_green_tuning_type{};
  b.outdoor_tuning.outdoor_index = -1;  // the basic form would not act
  b.subzone_switch_tuning.subzone_outdoor_enable = 1;
  awb_->torch_flash_on = 1;
  EXPECT_EQ(awb_bayer_exposure_outdoor_heuristic(awb_.get()), 0);
  EXPECT_EQ(b.ah_heuristic_code, 0);
  awb_->torch_flash_on = 0;
  awb_->main_flash = 0;
  awb_->external_flash_mode = 0;
  EXPECT_EQ(awb_bayer_exposure_outdoor_heuristic(awb_.get()), 1);
  EXPECT_EQ(b.ah_heuristic_code, 1);
  // A legacy special rule sets the point but lets the special chain go on to the green projection
  // and extreme blue (neither acts here), so no special heuristic is reported.
  awb_->extended_tuning_enable = 0;
  Record(3, Fields{5, 0, 200, 300, 0, 0, 0, 0, 0.9f, 1.1f});
  b.outdoor_zone_counter[4] = 6;
  b.extreme_blue_cnt = 0;
  b.heuristic_code_second = 0;
  EXPECT_FALSE(awb_bayer_special_heuristics(awb_.get()));
  EXPECT_EQ(b.heuristic_code_second, 0);
  EXPECT_EQ(b.decision, AWB_NOON);
  EXPECT_FLOAT_EQ(b.decision_rg, NoonRg() * 0.9f);
}

}  // namespace
}  // namespace awb_testing
