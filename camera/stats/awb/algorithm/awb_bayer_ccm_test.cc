#include "camera/stats/awb/algorithm/awb_bayer_ccm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "camera/stats/awb/awb_core_test_support.h"
#include "camera/stats/awb/awb_test_log.h"

namespace {

// A matrix whose coefficients are all v and whose first offset is 10 v: interpolation is linear
// per element, so the first coefficient names the blend.
chromatix_color_correction_adapter M(float v) {
  chromatix_color_correction_adapter m{};
  for (float& c : m.c) c = v;
  m.k[0] = static_cast<int16_t>(10 * v);
  return m;
}

// F slots 10 + s (low light 20 + s), D slots 30 + s (40 + s), outdoor 50 + s, torch 60 / 61.
class CcmSelection : public ::testing::Test {
 protected:
  void SetUp() override {
    awb_testing::InstallAwbLogCapture();
    awb = awb_testing::NewInstance();
    ASSERT_NE(awb, nullptr);
    t = awb_ccm_selection_tuning{};
    t.outdoor_ccm_exp_index = 100;
    t.indoor_ccm_exp_index = 200;
    t.lowlight_ccm_start_exp_index = 300;
    t.lowlight_ccm_end_exp_index = 400;
    t.outdoor_ccm_cct_high = 6000;
    t.outdoor_ccm_cct_low = 5000;
    const int32_t bands[8] = {6000, 6500, 4600, 5000, 3600, 4100, 2600, 2850};
    std::memcpy(t.indoor_ccm_cct_threshold, bands, sizeof(bands));
    for (int s = 0; s < 6; ++s) {
      t.indoor_ccm_f[s].ccm = M(10.0f + s);
      t.indoor_lowlight_ccm_f[s].ccm = M(20.0f + s);
      t.outdoor_ccm[s].ccm = M(50.0f + s);
    }
    for (int s = 0; s < 3; ++s) {
      t.indoor_ccm_d[s].ccm = M(30.0f + s);
      t.indoor_lowlight_ccm_d[s].ccm = M(40.0f + s);
    }
    t.torch_ccm_high = M(60.0f);
    t.torch_ccm_low = M(61.0f);
    t.torch_ccm_cct_high = 5000;
    t.torch_ccm_cct_low = 3000;
    Apply();
  }
  void Apply() { std::memcpy(awb->tuning.block6448 + kAwbCcmSelectionByte, &t, sizeof(t)); }
  float Select(int32_t cct, int32_t exp_index) {
    const awb_get_ccm_info_type info{cct, exp_index};
    EXPECT_EQ(awb_bayer_get_ccm(awb.get(), &info), 1);
    EXPECT_EQ(awb->ccm_request_cct, cct);
    EXPECT_EQ(awb->ccm_request_lux, exp_index);
    return awb->ccm[0];
  }
  static float Mired(float c, float low, float high) {
    return 1.0f - (1.0f / c - 1.0f / high) / (1.0f / low - 1.0f / high);
  }

  awb_testing::Instance awb;
  awb_ccm_selection_tuning t;
};

TEST_F(CcmSelection, OutdoorIndoorAndLowLightByExposureIndex) {
  struct Case {
    int32_t exp_index;
    float expected;  // at 7000 K: outdoor slot 0, F slot 0 (D slot 0 not weighed: LSI 0)
  } cases[] = {
      {100, 50.0f},                        // at the outdoor index: outdoor alone
      {101, 0.99f * 50.0f + 0.01f * 10.0f},  // almost wholly outdoor
      {150, 30.0f},
      {200, 10.0f},
      {300, 10.0f},                        // low-light start: the normal matrix
      {350, 15.0f},                        // half-way to the low-light matrix
      {400, 20.0f},
      {900, 20.0f},
  };
  for (const Case& c : cases) EXPECT_NEAR(Select(7000, c.exp_index), c.expected, 1e-4) << c.exp_index;
  // No blend when the indoor index is not above the outdoor one.
  t.indoor_ccm_exp_index = 100;
  Apply();
  EXPECT_EQ(Select(7000, 100), 50.0f);
  EXPECT_EQ(Select(7000, 101), 10.0f);
}

TEST_F(CcmSelection, ColourTemperatureBands) {
  struct Case {
    int32_t cct;
    int32_t exp_index;
    float expected;
  } cases[] = {
      // Outdoor: on the high bound the high slot, on the low bound the band's blend at weight 0.
      {6000, 0, 50.0f}, {5000, 0, 51.0f}, {4000, 0, 51.0f},
      {5500, 0, 51.0f + Mired(5500, 5000, 6000) * (50.0f - 51.0f)},
      // F family (slot 2 never read).
      {6500, 250, 10.0f}, {6000, 250, 11.0f}, {5000, 250, 11.0f}, {4600, 250, 13.0f},
      {4100, 250, 13.0f}, {3600, 250, 14.0f}, {2850, 250, 14.0f}, {2600, 250, 15.0f}, {2000, 250, 15.0f},
      {6250, 250, 11.0f + Mired(6250, 6000, 6500) * (10.0f - 11.0f)},
  };
  for (const Case& c : cases) EXPECT_NEAR(Select(c.cct, c.exp_index), c.expected, 1e-4) << c.cct;
  // D family alone (LSI 1000): slots 0, 1, 2 over the bands (T0, T1) and (T4, T3).
  awb->awb_custom_data_p->lsi = 1000;
  const Case d_cases[] = {{6500, 250, 30.0f}, {6000, 250, 31.0f}, {5000, 250, 31.0f},
                          {3600, 250, 32.0f}, {3000, 250, 32.0f},
                          {4300, 250, 32.0f + Mired(4300, 3600, 5000) * (31.0f - 32.0f)}};
  for (const Case& c : d_cases) EXPECT_NEAR(Select(c.cct, c.exp_index), c.expected, 1e-4) << c.cct;
}

TEST_F(CcmSelection, LightSourceIndexAndTorch) {
  awb->awb_custom_data_p->lsi = 500;
  EXPECT_NEAR(Select(6500, 250), 20.0f, 1e-4);  // the mean of D (30) and F (10)
  // Torch on (not as external mode 2) with the torch matrices off: the F family alone.
  awb->torch_flash_on = 1;
  EXPECT_NEAR(Select(6500, 250), 10.0f, 1e-4);
  awb_testing::TakeAwbLog();
  // Torch matrices on: by the decision's colour temperature, whatever the request says.
  t.torch_ccm_enable = 1;
  Apply();
  struct Case {
    uint32_t cct;
    float expected;
  } cases[] = {{5000, 60.0f}, {3000, 61.0f}, {2000, 61.0f}, {4000, 60.5f}};
  for (const Case& c : cases) {
    awb->color_temp = c.cct;
    EXPECT_NEAR(Select(6500, 250), c.expected, 1e-4) << c.cct;
  }
  bool logged = false;
  for (const std::string& text : awb_testing::TakeAwbLogTexts()) logged |= text == "Torch on, use torch CCM.";
  EXPECT_TRUE(logged);
  // External flash mode 2 takes the torch too; equal bounds give the high matrix at the bound.
  awb->torch_flash_on = 0;
  awb->external_flash_mode = 2;
  t.torch_ccm_cct_low = 4000;
  t.torch_ccm_cct_high = 4000;
  Apply();
  awb->color_temp = 4000;
  EXPECT_EQ(Select(6500, 250), 60.0f);
}

TEST_F(CcmSelection, AmbientMatrixKeptWhileTheLedFires) {
  Select(7000, 0);
  ASSERT_EQ(awb->ccm_nf[0], 50.0f);
  awb->main_flash = 1;
  EXPECT_EQ(Select(7000, 250), 10.0f);
  EXPECT_EQ(awb->ccm_nf[0], 50.0f);
  awb->main_flash = 0;
  Select(7000, 250);
  EXPECT_EQ(awb->ccm_nf[0], 10.0f);
  EXPECT_EQ(awb->ccm_nf_offset[0], 100);
}

TEST_F(CcmSelection, MalformedTuningKeepsThePreviousMatrix) {
  Select(7000, 0);
  t.outdoor_ccm[0].ccm.c[4] = std::nanf("");
  Apply();
  awb_testing::TakeAwbLog();
  Select(7000, 0);
  EXPECT_EQ(awb->ccm[0], 50.0f);
  EXPECT_EQ(awb->ccm[4], 50.0f);
  EXPECT_EQ(awb_testing::ErrorLines(awb_testing::TakeAwbLog()), 1);
}

TEST(CcmArithmetic, InterpolationAliasesAndTruncatesOffsets) {
  chromatix_color_correction_adapter a = M(2.0f);
  chromatix_color_correction_adapter b = M(4.0f);
  a.k[1] = -3;
  b.k[1] = 4;
  a.flag = 7;
  const chromatix_color_correction_adapter b_before = b;
  awb_bayer_ccm_interpolate(&a, &b, &b, 0.5f);  // the output is the second operand
  EXPECT_EQ(b.c[8], 3.0f);
  EXPECT_EQ(b.k[1], 0);  // 0.5 truncated toward zero
  EXPECT_EQ(b.flag, 7);
  awb_bayer_ccm_interpolate(&a, &b_before, &a, 0.25f);  // the output is the first operand
  EXPECT_EQ(a.c[0], 3.5f);
  EXPECT_EQ(a.k[0], 35);
}

TEST(CcmArithmetic, Saturation) {
  chromatix_color_correction_adapter m{};
  const float c[9] = {1.3f, -0.2f, -0.1f, -0.15f, 1.25f, -0.1f, 0.0f, -0.3f, 1.3f};
  std::memcpy(m.c, c, sizeof(c));
  m.k[0] = 5;
  m.k[1] = -7;
  chromatix_color_correction_adapter out{};
  out.flag = 9;
  awb_bayer_util_color_correct_saturation(&m, &out, 1.0f);
  for (int i = 0; i < 9; ++i) EXPECT_FLOAT_EQ(out.c[i], c[i]);
  EXPECT_EQ(out.k[1], -7);
  awb_bayer_util_color_correct_saturation(&m, &out, 0.0f);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(out.c[i], i % 4 == 0 ? 1.0f : 0.0f);
  EXPECT_EQ(out.k[0], 0);
  awb_bayer_util_color_correct_saturation(&m, &out, 0.5f);
  EXPECT_FLOAT_EQ(out.c[0], 1.15f);
  EXPECT_FLOAT_EQ(out.c[1], -0.1f);
  EXPECT_EQ(out.k[1], -3);  // -3.5 truncated toward zero
  EXPECT_EQ(out.flag, 9);
}

}  // namespace

namespace {

// Flash fixture: ambient matrix 1, flash matrices of LED 1 high 10 / low 20, LED 2 high 30 / low
// 40; flash ratio band 2 to 6, mix band 2 to 4; main-flash thresholds S0 0.8, S1 0.4.
class FlashCcm : public ::testing::Test {
 protected:
  void SetUp() override {
    awb_testing::InstallAwbLogCapture();
    awb = awb_testing::NewInstance();
    ASSERT_NE(awb, nullptr);
    f = awb_flash_ccm_tuning{};
    f.flash_ccm_hi[0] = M(10.0f);
    f.flash_ccm_lo[0] = M(20.0f);
    f.flash_ccm_hi[1] = M(30.0f);
    f.flash_ccm_lo[1] = M(40.0f);
    f.flash_ccm_ratio_lo = 2.0f;
    f.flash_ccm_ratio_hi = 6.0f;
    f.flash_mix_ratio_lo = 2.0f;
    f.flash_mix_ratio_hi = 4.0f;
    Apply();
    const float thresholds[2] = {0.8f, 0.4f};
    for (int k = 0; k < 2; ++k) {
      awb_flash_correction_record r{};
      r.threshold = thresholds[k];
      std::memcpy(&awb->tuning.flash.block120[0][0] + k * sizeof(r), &r, sizeof(r));
    }
    const chromatix_color_correction_adapter ambient = M(1.0f);
    std::memcpy(awb->ccm_nf, ambient.c, sizeof(awb->ccm_nf));
    std::memcpy(awb->ccm_nf_offset, ambient.k, sizeof(awb->ccm_nf_offset));
  }
  void Apply() { std::memcpy(awb->tuning.block6448 + kAwbFlashCcmByte, &f, sizeof(f)); }
  void Sensitivity(float s0, float s1, float s2) {
    awb->flash_sensitivity_off = s0;
    awb->flash_sensitivity_low = s1;
    awb->flash_sensitivity_high = s2;
  }
  float Snapshot() const { return awb->ccm_snapshot[0]; }

  awb_testing::Instance awb;
  awb_flash_ccm_tuning f;
};

TEST_F(FlashCcm, SingleLedMixesAmbientAndFlashByRatio) {
  struct Case {
    float q;
    float expected;
  } cases[] = {
      {1.5f, 1.0f},                                        // below the mix band: ambient
      {3.0f, 0.5f * 1.0f + 0.5f * (0.75f * 20 + 0.25f * 10)},  // half-way in both bands
      {4.0f, 0.5f * 20 + 0.5f * 10},                       // at the mix band's top: t = 0, the flash matrix
      {4.5f, 0.375f * 20 + 0.625f * 10},                   // above it: the flash matrix unblended
      {8.0f, 10.0f},
  };
  for (const Case& c : cases) {
    Sensitivity(c.q, 0.5f, 1.0f);  // q = s0 / s2
    awb_bayer_get_single_flash_ccm(awb.get());
    EXPECT_NEAR(Snapshot(), c.expected, 1e-4) << c.q;
  }
}

TEST_F(FlashCcm, DualLedKeyBlendsTheTwoLeds) {
  f.dual_led_flash_ccm_enable = 1;
  Apply();
  awb_dual_led_settings_type& d = awb->frame_tuning.dual_led;
  d.enable = 1;
  d.entry_count = 3;
  d.entry[0].led1_current = 100;
  d.entry[1].led1_current = 50;
  d.entry[2].led1_current = 0;
  Sensitivity(8.0f, 0.5f, 1.0f);  // flash matrices alone: LED 1 10, LED 2 30
  struct Case {
    uint32_t key;
    float expected;
  } cases[] = {{100, 10.0f}, {0, 30.0f}, {50, 20.0f}, {UINT32_MAX, 10.0f}};  // no flash key: LED 1
  for (const Case& c : cases) {
    awb->dual_led_key = c.key;
    awb_bayer_get_flash_ccm(awb.get());
    EXPECT_NEAR(Snapshot(), c.expected, 1e-4) << c.key;
  }
  d.enable = 0;
  f.dual_led_mix = 0.25f;
  Apply();
  awb_bayer_get_flash_ccm(awb.get());
  EXPECT_NEAR(Snapshot(), 15.0f, 1e-4);
}

TEST_F(FlashCcm, PreFlashBandsAndDegenerateInputsKeepAmbient) {
  awb->frame_tuning.preflash_handling_enable = 1;
  struct Case {
    float s0, s1, s2;
    float expected;
  } cases[] = {
      {8.0f, 4.0f, 8.0f, 1.0f},                   // b = 1 above S0: ambient whatever the flash
      {8.0f, 4.0f, 1.0f, 10.0f},                  // b below S1: the mixed matrix (q 8: flash alone)
      {8.0f, 8.0f, 4.0f, 1.0f},                   // b in (S1, S0] with a = 1: t = 1, ambient
      {0.0f, 4.0f, 1.0f, 1.0f},                   // no sensitivity data: ambient
      {4.0f, 2.0f, 0.0f, 1.0f},
  };
  for (const Case& c : cases) {
    Sensitivity(c.s0, c.s1, c.s2);
    awb_bayer_get_flash_ccm(awb.get());
    EXPECT_NEAR(Snapshot(), c.expected, 1e-4) << c.s0 << " " << c.s1 << " " << c.s2;
    EXPECT_TRUE(std::isfinite(Snapshot()));
  }
  // q = 1 inside (S1, S0]: no blend to make, ambient.
  Sensitivity(1.0f, 0.5f, 0.5f);  // b = 0.5
  awb_bayer_get_flash_ccm(awb.get());
  EXPECT_EQ(Snapshot(), 1.0f);
}

TEST_F(FlashCcm, EnhancedMixesSaturatedAmbientAndFlash) {
  awb->frame_tuning.preflash_enhance_enable = 1;
  awb_flash_ccm_table_tuning tables{};
  for (auto& table : tables.flash_ccm_table) {
    for (int row = 0; row < 6; ++row) {
      table[row][0] = 0.9f - 0.15f * row;
      table[row][1] = 1.0f;  // saturation 1: the ambient matrix as it is
    }
  }
  const int64_t cct[6] = {6500, 5500, 4500, 3800, 3200, 2800};
  std::memcpy(tables.flash_ccm_table_cct, cct, sizeof(cct));
  Sensitivity(4.0f, 4.0f, 1.0f);  // r = s1 / s0 = 1 above row 0: row 0's values; flash matrix at r 1: 20
  for (float mix : {0.0f, 1.0f}) {
    for (auto& table : tables.flash_ccm_table) table[0][2] = mix;
    std::memcpy(awb->tuning.flash.ccm_tables, &tables, sizeof(tables));
    awb_bayer_get_flash_ccm(awb.get());
    EXPECT_NEAR(Snapshot(), mix == 0.0f ? 1.0f : 20.0f, 1e-4) << mix;
  }
  int index = -1;
  awb->flash_cct = 6000;
  awb_bayer_flash_select_ccm_table(awb.get(), &index);
  EXPECT_EQ(index, 1);
  awb->flash_cct = 2800;
  awb_bayer_flash_select_ccm_table(awb.get(), &index);
  EXPECT_EQ(index, 6);
}

}  // namespace
