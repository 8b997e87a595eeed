// The debug-data blob: the 0xFF reset, the records at both levels with their encodings, and the blob
// of a real frame agreeing with the frame's output.
#include "camera/stats/awb/awb_debug.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "camera/stats/awb/awb_frame_test_support.h"

namespace awb_testing {
namespace {

// Works on the control block of the base fixture and reads the blob by absolute byte offset.
// Literal offsets make the tests fail if a record moves by accident.
class DebugBlobTest : public FrameTest {
 protected:
  void SetLevel(uint32_t level) { awb_->metadata_level = level; }
  const uint8_t* blob() const { return awb_->debug_data; }
  // Copies the bytes out because many fields sit at unaligned offsets.
  uint32_t U32(uint32_t at) const {
    uint32_t v;
    std::memcpy(&v, blob() + at, 4);
    return v;
  }
  int32_t I32(uint32_t at) const {
    int32_t v;
    std::memcpy(&v, blob() + at, 4);
    return v;
  }
  uint32_t U16(uint32_t at) const {
    uint16_t v;
    std::memcpy(&v, blob() + at, 2);
    return v;
  }
  // Checks the half-open range from `from` up to but not including `to`, so a record's end can be
  // given as the start of the next one.
  bool AllFF(uint32_t from, uint32_t to) const {
    for (uint32_t i = from; i < to; ++i) {
      if (blob()[i] != 0xFF) return false;
    }
    return true;
  }
  // A frame's state with values that show each encoding.
  void State() {
    awb_bayer_struct_t& s = bayer();
    s.ref_rg[1] = 0.5f;  // first pair of the reference points
    s.ref_bg[1] = 0.75f;
    s.ref_rg[11] = 1.25f;  // last pair
    // Internal number 2 tells the mapping apart from a plain copy, because its platform number is
    // different.
    awb_->decision = 2;    // A -> platform 6
    awb_->final_gains[0] = 1.5f;
    awb_->final_gains[2] = 2.0f;
    s.frame_result = awb_frame_result_type{1, 2, 1.25f, 1.0f, 2.5f};
    // Larger than 16 bits on purpose: the field must hold 70000 - 65536 = 4464.
    awb_->color_temp = 70000;  // low 16 bits
    s.current_exp_index = 321;
    awb_->frame_tuning.aggressiveness[0] = 0.5f;
    s.outlier_distance_day_zone1 = 40;
    s.outlier_distance.distance[1] = 12;  // day, squared
    s.green_line1_intercept = -3;
    s.green_slope = 2;
    s.sgw_cnt = 17;
    s.sgw_rg = -0.25f;  // a negative Q16 value is stored as 0
    s.sgw_bg = 0.6f;
    s.gw_decision = 16;  // none -> platform 5
    s.white_decision = 0;
    // A fraction of .9 separates truncation (12) from rounding (13).
    s.white_weight = 12.9f;
    s.gray_world_illuminant_info[1] = awb_illuminant_info_type{9, 0.5f, 0.25f};
    s.white_world_illuminant_info[13] = awb_illuminant_info_type{70000, 0.125f, 1.0f};
    // The first two counts share one slot, so the blob must show 3 + 4 = 7.
    s.locus_region_cnt[0] = 3;
    s.locus_region_cnt[1] = 4;
    s.locus_region_cnt[35] = 8;
    s.mlc_ratio[1] = 0.5f;
    s.mlc_zone_count = 1;
    s.mlc_rg_lo[0] = 10;
    s.mlc_rg_hi[0] = 30;
    s.mlc_bg_lo[0] = 20;
    s.mlc_bg_hi[0] = 25;
    s.mlc_offset[1][0] = 2;  // rg start 12
    s.mlc_offset[0][0] = 3;  // rg end 27: span 15, midpoint 19
    // With a bg start of 20 and a reversed end, the midpoint is 20 + 1 / 2 = 20.5, truncated to
    // 20.
    s.mlc_offset[3][0] = 6;  // bg end 19 < bg start 20: span 1, midpoint 20
    s.mlc_zone_ratio[0] = 0.25f;
    awb_->ccm_snapshot[0] = 1.5f;
    // A negative coefficient shows that the matrix uses the signed encoding: -0.25 * 65536 =
    // -16384.
    awb_->ccm_snapshot[1] = -0.25f;
    awb_->region_stats.num_v_regions = 48;
    awb_->region_stats.num_h_regions = 64;
    awb_->region_stats.region_rg[1] = 0.5f;
    awb_->region_stats.region_bg[3071] = 2.0f;
    awb_->awb_custom_data_p->w_face = 0.75f;
    s.ah_warmup_ratio = -0.5f;
    awb_->last_wb[1] = 1.0f;
    awb_->adjusted_gain_r = 1.125f;
    awb_->sample_step = 2;
  }
};

TEST_F(DebugBlobTest, RecordsAtBothLevelsWithTheirEncodings) {
  struct Field {
    const char* name;
    uint32_t offset;  // of the full layout; the concise one where they differ is `concise_offset`
    uint32_t concise_offset;
    int bytes;
    int64_t expected;
    bool concise;  // written at level 1 too
  };
  // Offsets are written as numbers and not through the enum, so a changed enum value shows up as a
  // failure. A concise offset of 0 belongs to rows that are skipped at level 1.
  const std::vector<Field> fields = {
      {"reference point 1 rg", 12, 12, 4, 32768, true},
      {"reference point 1 bg", 16, 16, 4, 49152, true},
      {"reference point 11 rg", 100, 100, 4, 81920, true},
      {"output decision (A)", 108, 108, 1, 6, true},
      {"final R gain", 109, 109, 4, 98304, true},
      {"final B gain", 117, 117, 4, 131072, true},
      {"decision B gain", 129, 129, 4, 163840, true},
      {"colour temperature, low 16 bits", 133, 133, 2, 70000 & 0xFFFF, true},
      {"decision valid", 135, 135, 1, 1, true},
      {"exposure index", 136, 136, 2, 321, true},
      {"aggressiveness Q10", 140, 140, 2, 512, true},
      {"day zone 1 distance", 146, 146, 2, 40, true},
      {"day outlier distance squared", 152, 152, 2, 144, true},
      {"green slope x 256", 184, 184, 4, 512, true},
      {"green line 1 intercept, signed Q16", 192, 192, 4, -196608, true},
      {"simple grey world count", 235, 235, 2, 17, true},
      {"negative simple grey world rg", 237, 237, 4, 0, true},
      {"simple grey world bg", 241, 241, 4, 39322, true},
      {"grey-world decision none", 249, 249, 1, 5, true},
      {"grey day entry of point 1: count", 292, 292, 2, 9, true},
      {"grey day entry of point 1: bg", 298, 298, 4, 16384, true},
      {"white decision D65", 569, 569, 1, 1, true},
      {"white weight truncated", 570, 570, 2, 12, true},
      {"white day entry of point 13: count, low 16 bits", 650, 650, 2, 70000 & 0xFFFF, true},
      {"temporal filter G", 886, 886, 4, 65536, true},
      {"flash record lead words", 896, 896, 2, 0xFFFF, true},  // written by the flash path only
      {"sub-zone marker", 26040, 1178, 1, 64, true},
      {"sub-zones [0]+[1]", 26041, 1179, 2, 7, true},
      {"sub-zones [35]", 26115, 1253, 2, 8, true},
      {"second misleading-colour ratio", 26173, 1311, 4, 32768, true},
      {"snapshot matrix marker", 26491, 1319, 1, 9, true},
      {"snapshot c1, signed Q16", 26496, 1324, 4, -16384, true},
      {"gain adjustment R", 938, 0, 4, 73728, false},
      {"sub-sampling", 948, 0, 1, 1, false},
      {"sub-sampling step", 949, 0, 1, 2, false},
      {"statistics: vertical regions", 1460, 0, 2, 48, false},
      {"statistics: horizontal regions", 1462, 0, 2, 64, false},
      {"statistics: region 1 rg", 1468, 0, 4, 32768, false},
      {"statistics: region 3071 bg", 1464 + 12288 + 4 * 3071, 0, 4, 131072, false},
      {"misleading zones: capacity", 26181, 0, 1, 30, false},
      {"misleading zones: count", 26182, 0, 1, 1, false},
      {"zone 0 rg midpoint", 26183, 0, 2, 19, false},
      {"zone 0 bg midpoint", 26243, 0, 2, 20, false},
      {"zone 0 rg span", 26303, 0, 1, 15, false},
      {"zone 0 bg span", 26333, 0, 1, 1, false},
      {"zone 0 ratio", 26371, 0, 4, 16384, false},
      {"face weight", 26540, 0, 4, 49152, false},
      {"warm-up ratio, signed Q16", 26556, 0, 4, -32768, false},
  };
  for (uint32_t level : {1u, 2u}) {
    SCOPED_TRACE(testing::Message() << "level " << level);
    SetLevel(level);
    State();
    // The reset runs for each level, so bytes left by the level 1 pass cannot satisfy a level 2
    // check. It also gives the 0xFF background that the checks for unwritten bytes rely on.
    reset_awb_debug_data(awb_.get());
    update_awb_debug_data_after_frame(awb_.get());
    update_awb_debug_temporal_filter_gains(awb_.get());
    update_awb_debug_gain_adjust(awb_.get(), 0);
    for (const Field& f : fields) {
      if (level == 1 && !f.concise) continue;
      SCOPED_TRACE(f.name);
      const uint32_t at = level == 1 ? f.concise_offset : f.offset;
      // Four-byte fields are read as signed, so negative expectations compare directly; the
      // unsigned values in the table all stay below 2^31. Narrower fields are then read again at
      // their own width.
      int64_t got = I32(at);
      if (f.bytes == 1) got = blob()[at];
      if (f.bytes == 2) got = U16(at);
      EXPECT_EQ(got, f.expected);
    }
    // Level 1 is 1,358 bytes: nothing of the full layout's tables is written past it.
    if (level == 1) {
      EXPECT_TRUE(AllFF(1358, 26560));
    }
    // Bytes no writer fills stay 0xFF: the header, byte 813, and 946-947 of the full layout.
    EXPECT_TRUE(AllFF(0, 12));
    EXPECT_EQ(blob()[813], 0xFF);
    if (level == 2) {
      // The gain adjustment ends at 945 and the sub-sampling record starts at 948, which leaves
      // these two bytes unwritten.
      EXPECT_TRUE(AllFF(946, 948));
    }
  }
}

TEST_F(DebugBlobTest, NothingIsWrittenWhileTheBlobIsOff) {
  State();
  for (uint32_t level : {0u, 255u}) {
    SetLevel(level);
    // 0x11 differs from the reset's 0xFF, so a reset that ran while the blob was off would be
    // noticed too.
    std::memset(awb_->debug_data, 0x11, sizeof(awb_->debug_data));
    reset_awb_debug_data(awb_.get());
    update_awb_debug_data_after_frame(awb_.get());
    EXPECT_EQ(update_awb_debug_output_information(awb_.get(), 1), 0);
    update_awb_debug_flash_information(awb_.get());
    update_awb_debug_heuristic_infomation(awb_.get());
    update_awb_debug_history_infomation(awb_.get());
    // Samples the first byte, the output decision and the last byte of the full layout.
    EXPECT_EQ(blob()[0], 0x11);
    EXPECT_EQ(blob()[108], 0x11);
    EXPECT_EQ(blob()[26559], 0x11);
  }
  // The reset touches the blob only: the decision state keeps its green zone.
  SetLevel(2);
  bayer().green_slope = 7;
  bayer().green_bg_offset = -2;
  reset_awb_debug_data(awb_.get());
  EXPECT_EQ(bayer().green_slope, 7);
  EXPECT_EQ(bayer().green_bg_offset, -2);
}

TEST_F(DebugBlobTest, ShortHistoryLeavesTheRestOfTheHistoryArraysUnwritten) {
  ASSERT_NE(awb_->awb_history, nullptr);
  ASSERT_GE(awb_->awb_history_buffer_size, 4u);
  // Guarantees fewer than 30 entries, so that each array has a tail to check: a shorter buffer is
  // used whole, a longer one is treated as 10 entries.
  const uint32_t size = awb_->awb_history_buffer_size < 30 ? awb_->awb_history_buffer_size : 10;
  awb_->awb_history_buffer_size = size;
  for (uint32_t k = 0; k < size; ++k) {
    const float rg = 0.5f + 0.01f * static_cast<float>(k);
    // Stores the float's bits in the integer word, the form in which the history writer reads it
    // back.
    std::memcpy(&awb_->awb_history[k].word[4], &rg, 4);
    awb_->awb_history[k].word[6] = static_cast<int32_t>(100 + k);
    awb_->awb_history[k].word[15] = 8;  // noon -> platform 2
  }
  for (uint32_t level : {1u, 2u}) {
    SCOPED_TRACE(testing::Message() << "level " << level);
    SetLevel(level);
    reset_awb_debug_data(awb_.get());
    update_awb_debug_data_after_frame(awb_.get());
    const uint32_t rg = level == 2 ? 950 : 938;
    const uint32_t bg = rg + 120;
    // Checks the last entry in use, with the same float expression as above so that the rounding
    // matches exactly. The next check starts at the slot right after it.
    EXPECT_EQ(U32(rg + 4 * (size - 1)), awb_debug_q16(0.5f + 0.01f * static_cast<float>(size - 1)));
    EXPECT_TRUE(AllFF(rg + 4 * size, rg + 120));
    EXPECT_TRUE(AllFF(bg + 4 * size, bg + 120));
    if (level == 2) {
      // 1190 is 950 + 240, the start of the decision array. The arrays behind it start at 1220,
      // 1280 and 1400, and the last one ends at 1460 where the statistics begin.
      EXPECT_EQ(blob()[1190], 2);
      EXPECT_EQ(U16(1220 + 2 * (size - 1)), 100 + size - 1);
      EXPECT_TRUE(AllFF(1190 + size, 1220));
      EXPECT_TRUE(AllFF(1220 + 2 * size, 1280));
      EXPECT_TRUE(AllFF(1280 + 4 * size, 1400));
      EXPECT_TRUE(AllFF(1400 + 2 * size, 1460));
    }
  }
}

TEST_F(DebugBlobTest, ConciseHistoryIsNotOverwrittenByFullLayoutFields) {
  SetLevel(1);
  for (uint32_t k = 0; k < 3; ++k) {
    const float rg = 0.75f;
    std::memcpy(&awb_->awb_history[k].word[4], &rg, 4);
  }
  reset_awb_debug_data(awb_.get());
  update_awb_debug_data_after_frame(awb_.get());
  // Copies the whole concise history, 938 to 1177. The full layout puts the gain adjustment and
  // sub-sampling at the same offsets, so a missing level check would change these bytes.
  std::vector<uint8_t> history(blob() + 938, blob() + 1178);
  awb_->adjusted_gain_r = 3.0f;
  // Both values of `unity` are tried, because each would store something different at 938.
  update_awb_debug_gain_adjust(awb_.get(), 0);
  update_awb_debug_gain_adjust(awb_.get(), 1);
  update_awb_debug_flash_information(awb_.get());
  EXPECT_EQ(std::vector<uint8_t>(blob() + 938, blob() + 1178), history);
  // 0.75 * 65536 = 49152: the first history entry is really there, so the comparison above is not
  // between two unwritten ranges.
  EXPECT_EQ(U32(938), 49152u);
}

TEST_F(DebugBlobTest, FlashRecordWritesTheDualLedPartOnlyWithDualLed) {
  awb_->flash_sensitivity_off = 3.0f;
  awb_->flash_sensitivity_low = 2.0f;
  awb_->flash_sensitivity_high = 0.0f;  // no high ratio written
  awb_->dual_led_ratio = 0.5f;
  // Needs more than 16 bits, so the stored code must be 0x2345.
  awb_->led1_code = 0x12345;
  awb_->external_flash_mode = 2;
  for (uint32_t dual : {0u, 1u}) {
    SCOPED_TRACE(dual);
    awb_->frame_tuning.dual_led.enable = dual;
    SetLevel(2);
    reset_awb_debug_data(awb_.get());
    update_awb_debug_flash_information(awb_.get());
    EXPECT_EQ(U16(896), 25u);
    EXPECT_EQ(U32(898), 98304u);  // 3 / 2
    // The high sensitivity is zero, so its ratio is skipped and the four bytes keep the reset
    // value.
    EXPECT_TRUE(AllFF(902, 906));
    if (dual == 0) {
      // 910 to 921 is the dual-LED part, +16 to +27 of the record. It must look unwritten with
      // dual LED off.
      EXPECT_TRUE(AllFF(910, 922));
    } else {
      EXPECT_EQ(U32(910), 32768u);
      EXPECT_EQ(U16(914), 0x2345u);
    }
    EXPECT_EQ(U32(930), 2u);
  }
  // Level 1 writes the common part of the record only.
  SetLevel(1);
  reset_awb_debug_data(awb_.get());
  update_awb_debug_flash_information(awb_.get());
  EXPECT_EQ(U16(896), 25u);
  // 922 to 937 holds the measured LED colour and the two flash mode words, which belong to level
  // 2.
  EXPECT_TRUE(AllFF(922, 938));
}

TEST(DebugBlobConversions, RoundHalvesAwayFromZeroAndHoldTheRange) {
  struct Case {
    double x;
    uint32_t q16;
    int32_t q16s;
    uint16_t q10;
  };
  // The half-step rows show the direction of rounding: 0.5 goes to 1 and -0.5 to -1, while the
  // unsigned form holds negatives at 0. 70000 * 65536 is beyond 32 bits, so each field gives its
  // maximum.
  const Case cases[] = {
      {0.5, 32768, 32768, 512},
      {1.0 / 131072.0, 1, 1, 0},  // exactly half a Q16 step
      {-1.0 / 131072.0, 0, -1, 0},
      {-2.0, 0, -131072, 0},
      {70000.0, 0xFFFFFFFFu, 0x7FFFFFFF, 0xFFFF},
      {std::nan(""), 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(awb_debug_q16(c.x), c.q16);
    EXPECT_EQ(awb_debug_q16_signed(c.x), c.q16s);
    EXPECT_EQ(awb_debug_q10(c.x), c.q10);
  }
  const int kPlatform[18] = {1, 0, 6, 5, 4, 7, 3, 8, 2, 9, 10, 11, 12, 13, 14, 15, 5, 5};
  // Runs one below and two above the table of 16, so out-of-range numbers on both sides must give
  // 5.
  for (int d = -1; d < 18; ++d) EXPECT_EQ(map_to_external_AWB_decision(d), d < 0 ? 5 : kPlatform[d]) << d;
}

// A frame through the core at level 2: the blob's output and heuristics records are the frame's.
TEST_F(DebugBlobTest, FrameBlobAgreesWithTheFrameOutput) {
  SetLevel(2);
  Scene(AWB_A);
  SetExposure(Indoor());
  // No writer is called directly here, so the records checked below come from the core's own frame
  // path. The blob is read after the last of the four frames.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Frame(), 0);
  EXPECT_EQ(blob()[108], map_to_external_AWB_decision(awb_->decision));
  for (uint32_t c = 0; c < 3; ++c) EXPECT_EQ(U32(109 + 4 * c), awb_debug_q16(output_.final_gains[c])) << c;
  EXPECT_EQ(U16(133), output_.color_temp & 0xFFFF);
  EXPECT_EQ(blob()[795], map_to_external_AWB_decision(bayer().decision));
  EXPECT_EQ(U32(796), awb_debug_q16(bayer().decision_rg));
  EXPECT_EQ(U16(1462), 64u);
  // Region 0 has been overwritten, so the statistics table was filled and not only its two count
  // fields.
  EXPECT_NE(U32(1464), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace awb_testing
