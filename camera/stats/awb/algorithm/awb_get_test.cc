// Core get requests: the debug-metadata copy, the region-skip pattern, the misleading-colour zones in
// ratio space, the snapshot and unified-flash answers, the dual-camera mappings and the refusals.
#include "camera/stats/awb/algorithm/awb_get.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "camera/stats/awb/awb_core.h"
#include "camera/stats/awb/awb_frame_test_support.h"

namespace awb_testing {
namespace {

// Keeps one request and one output record for all queries of a test, both zeroed at the start. As
// each holds a union, setting or reading one member uses the bytes of the others.
class GetTest : public FrameTest {
 protected:
  void SetUp() override {
    FrameTest::SetUp();
    info_ = std::make_unique<awb_get_param_info_type>();
    out_ = std::make_unique<awb_get_param_output_type>();
    InstallAwbLogCapture();
  }
  // Goes through the outer awb_get_param and not the dispatcher itself, which is why each refusal
  // is expected to log a second line, "awb get parameter failed: 3".
  int Get(uint32_t type) {
    info_->type = type;
    return awb_get_param(awb_.get(), info_.get(), out_.get());
  }
  std::unique_ptr<awb_get_param_info_type> info_;
  std::unique_ptr<awb_get_param_output_type> out_;
};

TEST_F(GetTest, MetadataCopyBySizeOfTheDebugLevel) {
  // The factor 7 is odd, so the pattern repeats only after 256 bytes and a shifted copy would not
  // compare equal.
  for (uint32_t k = 0; k < kAwbDebugDataBytes; ++k) awb_->debug_data[k] = static_cast<uint8_t>(k * 7 + 1);
  // Larger than the level 2 size of 26560, so there are filler bytes after the longest copy to
  // show an overrun.
  std::vector<uint8_t> buffer(45000, 0xEE);
  struct Case {
    uint32_t level;
    uint32_t buffer_size;
    bool with_buffer;
    // The cases sit on both sides of the limit (1357 and 1358 bytes) and include a level without
    // metadata and a missing buffer.
    uint32_t copied;  // 0: refused
  } cases[] = {
      {1, 45000, true, 1358}, {2, 45000, true, 26560}, {0, 45000, true, 0},
      {1, 1357, true, 0},     {1, 1358, true, 1358},   {1, 45000, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "level " << c.level << ", size " << c.buffer_size);
    // Refilled for each case, or bytes of an earlier copy would hide a missing or overlong one.
    std::fill(buffer.begin(), buffer.end(), 0xEE);
    awb_->metadata_level = c.level;
    info_->u.metadata_size = c.buffer_size;
    out_->u.metadata.buffer = c.with_buffer ? buffer.data() : nullptr;
    // A marker value: a refused request must leave the size alone.
    out_->u.metadata.size = 77;
    const int rc = Get(AWB_GET_METADATA_INFO);
    // Taking the lines also empties the capture, so each case sees its own messages.
    const auto lines = TakeAwbLogTexts();
    if (c.copied == 0) {
      EXPECT_EQ(rc, 3);
      EXPECT_EQ(lines, (std::vector<std::string>{"Metadata size is incorrect", "awb get parameter failed: 3"}));
      EXPECT_EQ(out_->u.metadata.size, 77u);
      EXPECT_EQ(buffer[0], 0xEE);
    } else {
      EXPECT_EQ(rc, 0);
      EXPECT_TRUE(lines.empty());
      EXPECT_EQ(out_->u.metadata.size, c.copied);
      EXPECT_EQ(std::memcmp(buffer.data(), awb_->debug_data, c.copied), 0);
      // The first byte past the copy still holds the filler; at level 1 one byte too many would
      // have written 35 there.
      EXPECT_EQ(buffer[c.copied], 0xEE);
    }
  }
}

TEST_F(GetTest, SkipPatternIsTheTunedOneOnlyWithBitOne) {
  // Differs from the default of 14, so the two sources cannot be confused.
  awb_->core_value = 5;
  struct Case {
    uint32_t flags, pattern;
  } cases[] = {{0, 14}, {1, 14}, {2, 5}, {3, 5}, {0xfffffffd, 14}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    info_->u.skip_flags = c.flags;
    ASSERT_EQ(Get(AWB_GET_SKIP_PATTERN), 0);
    EXPECT_EQ(out_->u.skip_pattern, c.pattern);
    EXPECT_EQ(awb_->skip_pattern, c.pattern);
  }
}

TEST_F(GetTest, MisleadingZonesInRatioSpace) {
  awb_bayer_struct_t& b = bayer();
  awb_->grid_origin = 0.2f;
  awb_->grid_step = 0.01f;
  // Every zone starts with the same bounds and a side outside 0 to 3, so a difference in a result
  // comes from the adjustments set below.
  for (int i = 0; i < kAwbMlcZoneMax; ++i) {
    b.mlc_rg_lo[i] = 10;
    b.mlc_rg_hi[i] = 20;
    b.mlc_bg_lo[i] = 30;
    // The height of 7 is odd on purpose of the check: whole-cell halving gives a centre of 0.525,
    // while a half of 3.5 would give 0.53.
    b.mlc_bg_hi[i] = 37;
    b.mlc_mode[i] = 1;
    b.mlc_side[i] = 4;  // no adjustment
    for (auto& side : b.mlc_offset) side[i] = 0;
  }
  // One adjusted bound per side and mode: {side, mode, offset, r1, r2, b1, b2}.
  struct Adjust {
    int side, mode, offset;
    int r1, r2, b1, b2;
  } adjust[] = {
      {0, 1, 3, 13, 20, 30, 37}, {0, 2, 3, 7, 20, 30, 37},  {1, 1, 3, 10, 17, 30, 37},
      {1, 2, 3, 10, 23, 30, 37}, {2, 1, 2, 10, 20, 30, 35}, {2, 2, 2, 10, 20, 30, 39},
      {3, 1, 2, 10, 20, 32, 37}, {3, 2, 2, 10, 20, 28, 37},
  };
  // Zones 1 to 8 take the adjustments and zone 0 stays as the plain reference. Each offset is set
  // in its own side's row alone, so reading another row would give 0 and fail.
  for (int i = 0; i < 8; ++i) {
    b.mlc_side[i + 1] = adjust[i].side;
    b.mlc_mode[i + 1] = adjust[i].mode;
    b.mlc_offset[adjust[i].side][i + 1] = adjust[i].offset;
  }
  // More than the 30 output places: the count must come back as 40 while the filling stops at 30.
  b.mlc_zone_count = 40;
  std::memset(&out_->u.misleading_zones, 0x5A, sizeof(out_->u.misleading_zones));
  ASSERT_EQ(Get(AWB_GET_MISLEADING_ZONE_INFO), 0);
  // A reference into the output record, so the checks after the second request see the new answer.
  const awb_misleading_zones_info_type& z = out_->u.misleading_zones;
  EXPECT_EQ(z.zone_count, 40);
  // Zone 0: rg centre 0.01 x (5 + 10 - 0.5) + 0.2, bg centre 0.01 x (3 + 30 - 0.5) + 0.2 (the half
  // width in whole cells).
  EXPECT_FLOAT_EQ(z.zone[0].rg, 0.345f);
  EXPECT_FLOAT_EQ(z.zone[0].bg, static_cast<float>(0.01 * 32.5 + 0.2));
  EXPECT_EQ(z.zone[0].width, 10.0f);
  EXPECT_EQ(z.zone[0].height, 7.0f);
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(testing::Message() << "side " << adjust[i].side << " mode " << adjust[i].mode);
    const awb_misleading_zone_type& zone = z.zone[i + 1];
    const int w = std::abs(adjust[i].r1 - adjust[i].r2);
    const int h = std::abs(adjust[i].b1 - adjust[i].b2);
    EXPECT_EQ(zone.width, static_cast<float>(w));
    EXPECT_EQ(zone.height, static_cast<float>(h));
    // The expected centre repeats the whole-cell halving: bounds 13 and 20 give 3 + 13 - 0.5 =
    // 15.5 cells, so 0.355.
    EXPECT_FLOAT_EQ(zone.rg, static_cast<float>(0.01 * (w / 2 + adjust[i].r1 - 0.5) + 0.2));
    EXPECT_FLOAT_EQ(zone.bg, static_cast<float>(0.01 * (h / 2 + adjust[i].b1 - 0.5) + 0.2));
  }
  EXPECT_EQ(z.zone[29].width, 10.0f);  // all 30 places filled
  // With two zones, place 2 held a width of 10 from the previous answer and must now be zero.
  b.mlc_zone_count = 2;
  ASSERT_EQ(Get(AWB_GET_MISLEADING_ZONE_INFO), 0);
  EXPECT_EQ(z.zone_count, 2);
  EXPECT_EQ(z.zone[2].width, 0.0f);  // zeroed past the count
}

TEST_F(GetTest, SnapshotAnswersWithAndWithoutTheMatrixEnable) {
  // A processed frame is needed first, because the snapshot without LED is compared with that
  // frame's gains, colour temperature and decision.
  Scene(AWB_D65);
  ASSERT_EQ(Frame(), 0);
  // The two matrices get different values, rising from 1.0 to 2.0 and a flat -2.0, so the answer
  // shows which one was taken.
  for (int k = 0; k < 9; ++k) {
    awb_->ccm[k] = 1.0f + 0.125f * static_cast<float>(k);
    awb_->ccm_snapshot[k] = -2.0f;
  }
  awb_->ccm_offset[1] = -4;
  awb_->ccm_snapshot_offset[1] = 9;
  awb_->ccm_flag = 0;
  // The first field turns the LED off; the three sensitivities differ so that a swapped assignment
  // would show.
  info_->u.snap_est = {0, 12.0f, 3.0f, 1.5f};

  awb_->frame_tuning.ccm_enable = 0;
  ASSERT_EQ(Get(AWB_GET_SNAPSHOT_INFO), 0);
  const awb_snapshot_info_type& s = out_->u.snapshot_info;
  EXPECT_EQ(s.ccm.ccm_flag, 0u);
  // With the matrix disabled nothing is copied, so the old snapshot matrix and the flag of 0 come
  // back.
  EXPECT_EQ(s.ccm.c[0], -2.0f);
  EXPECT_EQ(s.ccm.k[1], 9.0f);
  EXPECT_EQ(awb_->flash_sensitivity_off, 12.0f);
  EXPECT_EQ(awb_->flash_sensitivity_high, 1.5f);
  EXPECT_EQ(s.snapshot.decision, static_cast<uint32_t>(awb_->decision));
  // Without the LED the snapshot takes the frame's gains and colour temperature.
  EXPECT_EQ(s.snapshot.r_gain, awb_->final_gains[0]);
  EXPECT_EQ(s.snapshot.b_gain, awb_->final_gains[2]);
  EXPECT_EQ(s.snapshot.color_temp, awb_->color_temp);

  // With the matrix enable the current matrix becomes the snapshot matrix and is marked valid.
  awb_->frame_tuning.ccm_enable = 1;
  ASSERT_EQ(Get(AWB_GET_SNAPSHOT_INFO), 0);
  EXPECT_EQ(awb_->ccm_flag, 1u);
  EXPECT_EQ(s.ccm.ccm_flag, 1u);
  EXPECT_EQ(std::memcmp(s.ccm.c, awb_->ccm, sizeof(s.ccm.c)), 0);
  EXPECT_EQ(s.ccm.k[1], -4.0f);
  // The copy has to reach the instance as well as the answer.
  EXPECT_EQ(awb_->ccm_snapshot_offset[1], -4);
}

TEST_F(GetTest, UnifiedFlashAnswerCarriesBothMatricesAndTheAmbientPoint) {
  Scene(AWB_D65);
  ASSERT_EQ(Frame(), 0);
  awb_->ccm_flag = 0;
  for (int k = 0; k < 9; ++k) {
    awb_->ccm[k] = 0.5f;
    awb_->ccm_snapshot[k] = 0.25f;
  }
  info_->u.snap_est = {0, 1.0f, 1.0f, 1.0f};
  awb_->led_off_gains[0] = 1.75f;
  awb_->led_off_gains[2] = 1.25f;
  awb_->led_off_cct = 5123;
  awb_->frame_tuning.ccm_enable = 0;
  // The filler makes sure that the zero matrices below were written and not merely left over.
  std::memset(&out_->u.unified_flash, 0x5A, sizeof(out_->u.unified_flash));
  ASSERT_EQ(Get(AWB_GET_UNIFIED_FLASH), 0);
  const awb_unified_flash_info_type& u = out_->u.unified_flash;
  const awb_ccm_type zero{};
  // Comparing whole records covers the flag, the coefficients and the offsets together.
  EXPECT_EQ(std::memcmp(&u.ccm, &zero, sizeof(zero)), 0);
  EXPECT_EQ(std::memcmp(&u.ccm_snapshot, &zero, sizeof(zero)), 0);
  EXPECT_EQ(u.ambient_gains[0], 1.75f);
  EXPECT_EQ(u.ambient_gains[2], 1.25f);
  EXPECT_EQ(u.ambient_color_temp, 5123u);

  awb_->frame_tuning.ccm_enable = 1;
  ASSERT_EQ(Get(AWB_GET_UNIFIED_FLASH), 0);
  EXPECT_EQ(u.ccm.ccm_flag, 0u);  // the current flag as it is: no copy here
  EXPECT_EQ(u.ccm.c[4], 0.5f);
  EXPECT_EQ(u.ccm_snapshot.ccm_flag, 1u);
  EXPECT_EQ(u.ccm_snapshot.c[4], 0.25f);
}

TEST_F(GetTest, GainsAndColourTemperatureRoundTrip) {
  awb_->frame_tuning.single_frame_mode = 1;  // the single-frame estimate, not the filtered one
  info_->u.color_temp = 4000;
  ASSERT_EQ(Get(AWB_GET_GAINS_BY_CCT), 0);
  // Taken by value: the next answer writes its colour temperature into the same union and would
  // overwrite these gains.
  const chromatix_manual_white_balance_adapter g = out_->u.gains;
  info_->u.gains = g;
  ASSERT_EQ(Get(AWB_GET_CCT_BY_GAINS), 0);
  // The two directions are separate estimates, so the way back is held to 300 of the starting 4000
  // and not to equality.
  EXPECT_NEAR(static_cast<double>(out_->u.color_temp), 4000.0, 300.0);
  // The matrix answer is the instance's current matrix with its valid flag.
  info_->u.ccm_info = {5000, 100};
  ASSERT_EQ(Get(AWB_GET_CCM_INFO), 0);
  EXPECT_EQ(out_->u.ccm.ccm_flag, 1u);
  EXPECT_EQ(awb_->ccm_flag, 1u);
  EXPECT_EQ(std::memcmp(out_->u.ccm.c, awb_->ccm, sizeof(awb_->ccm)), 0);
  EXPECT_EQ(out_->u.ccm.k[2], static_cast<float>(awb_->ccm_offset[2]));
}

TEST_F(GetTest, DualLedAnswerAndTheToolRecord) {
  awb_->led1_current = 100;
  awb_->dual_led_calib.dual_led_calib_mode = 2;
  // These gains give the ratios 0.5 and about 0.667, both positive, so the request is accepted.
  info_->u.gains = {2.0f, 1.0f, 1.5f};
  ASSERT_EQ(Get(AWB_GET_DUAL_LED_INFO), 0);
  const awb_dual_led_data_type& d = out_->u.dual_led;
  EXPECT_EQ(d.led1_current, awb_->led1_current);
  EXPECT_EQ(d.led2_code, awb_->led2_code);
  EXPECT_EQ(d.dual_led_ratio, awb_->dual_led_ratio);
  EXPECT_EQ(d.calibration.dual_led_calib_mode, 2u);
  // Gains that give no ratio are refused.
  info_->u.gains = {0.0f, 1.0f, 1.5f};
  // Drops the lines of the accepted request so that the refusal's two lines can be compared
  // exactly.
  TakeAwbLog();
  EXPECT_EQ(Get(AWB_GET_DUAL_LED_INFO), 3);
  EXPECT_EQ(TakeAwbLogTexts(), (std::vector<std::string>{"Invalid input gains 0.000000, 1.000000, 1.500000",
                                                 "awb get parameter failed: 3"}));

  TakeAwbLog();
  auto ez = std::make_unique<awb_output_eztune_data_type>();
  out_->u.eztune = ez.get();
  ASSERT_EQ(Get(AWB_GET_EZTUNE_INFO), 0);
  EXPECT_EQ(ez->word[104], awb_->color_temp);
  // For this request the output record carries the caller's pointer as an input, so a null one is
  // refused.
  out_->u.eztune = nullptr;
  EXPECT_EQ(Get(AWB_GET_EZTUNE_INFO), 3);
  EXPECT_EQ(TakeAwbLogTexts(), (std::vector<std::string>{"Eztune size is incorrect", "awb get parameter failed: 3"}));
}

TEST_F(GetTest, InterpolatedGainByMappingOption) {
  _awb_interpolation_gain_params_t& in = info_->u.interpolation;
  in = _awb_interpolation_gain_params_t{};
  // The second camera's reference points are moved by +10 % in rg and -10 % in bg, so the mapping
  // works on two different sets.
  for (int k = 0; k < 16; ++k) {
    in.master_ref_rg[k] = bayer().ref_rg[k];
    in.master_ref_bg[k] = bayer().ref_bg[k];
    in.current_ref_rg[k] = bayer().ref_rg[k] * 1.1f;
    in.current_ref_bg[k] = bayer().ref_bg[k] * 0.9f;
  }
  in.interpolated_gains[0] = 2.0f;
  in.interpolated_gains[1] = 1.0f;
  in.interpolated_gains[2] = 1.5f;
  in.overlap_master[0] = in.overlap_current[0] = 0.5f;
  in.overlap_master[1] = in.overlap_current[1] = 0.5f;

  in.mapping_mode = 2;
  ASSERT_EQ(Get(AWB_GET_INTERPOLATED_GAIN), 0);
  // The direct call with the same input is the reference, which shows that the request passes the
  // helper's result on unchanged. It is compared before mode 1 writes to the same output.
  _awb_interpolation_gain_params_t direct{};
  ASSERT_EQ(awb_util_calculate_gain_by_overlap_color_mapping(&in, &direct), 1);
  EXPECT_EQ(std::memcmp(&out_->u.interpolation, &direct, sizeof(direct)), 0);
  in.mapping_mode = 1;
  EXPECT_EQ(Get(AWB_GET_INTERPOLATED_GAIN), 0);
  // Modes 0 and 3 lie on either side of the two supported ones; the log of mode 0 is dropped
  // before mode 3 is checked.
  in.mapping_mode = 0;
  EXPECT_EQ(Get(AWB_GET_INTERPOLATED_GAIN), 3);
  TakeAwbLog();
  in.mapping_mode = 3;
  EXPECT_EQ(Get(AWB_GET_INTERPOLATED_GAIN), 3);
  EXPECT_EQ(TakeAwbLogTexts(), (std::vector<std::string>{"Unknown Gain mapping option", "awb get parameter failed: 3"}));
}

TEST_F(GetTest, CodesPastTenAreRefused) {
  // The dispatcher prints the code as a signed number, so the last one appears as -1.
  for (uint32_t code : {11u, 12u, 0xffffffffu}) {
    const int rc = Get(code);
    EXPECT_EQ(rc, 3);
    EXPECT_EQ(TakeAwbLogTexts(), (std::vector<std::string>{"invalid param, type: " + std::to_string(static_cast<int>(code)),
                                                   "awb get parameter failed: 3"}));
  }
}

}  // namespace
}  // namespace awb_testing
