// The exposure debug record: layouts against golden bytes, resets, levels and the fetch.
#include "camera/stats/aec/core/algorithm/aec_debug_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "camera/stats/aec/core/aec_core_test_support.h"
#include "camera/stats/aec/core/algorithm/aec_get.h"
#include "camera/stats/aec/core/algorithm/aec_set.h"

namespace {

struct Golden {
  size_t offset;
  std::vector<uint8_t> bytes;
};

class DebugDataTest : public aec_testing::TableCoreTest {
 protected:
  void SetUp() override {
    TableCoreTest::SetUp();
    UseTable({{256, 0, 100}, {512, 0, 1000}, {2048, 0, 3000}});
  }
  void Level(uint32_t level) {
    aec_core_set_param_type set{};
    set.type = AEC_SET_DEBUG_DATA_LEVEL;
    set.u.u32 = level;
    ASSERT_EQ(aec_set_param(aec_, &set), 0);
  }
  // AEC_GET_META_INFO into a buffer of `capacity` bytes (0xEE-filled), the size word starting as
  // *size: the core's result.
  int32_t Fetch(uint32_t capacity, std::vector<uint8_t>* out, uint32_t* size) {
    out->assign(capacity, 0xEE);
    aec_get_param_query_t query{AEC_GET_META_INFO, capacity};
    aec_get_param_output_t answer{};
    answer.meta.buffer = capacity != 0 ? out->data() : nullptr;
    answer.meta.size = *size;
    const int32_t rc = aec_get_param(aec_, &query, &answer);
    *size = answer.meta.size;
    return rc;
  }
  void ExpectGolden(const std::vector<uint8_t>& record, const std::vector<Golden>& golden) {
    for (const Golden& g : golden) {
      for (size_t i = 0; i < g.bytes.size(); ++i) {
        EXPECT_EQ(record[g.offset + i], g.bytes[i]) << "offset " << g.offset << " byte " << i;
      }
    }
  }
  // A scripted preview frame's state.
  void Script() {
    aec_->luma_ctrl.comp_target = 50.25f;  // Q16 3293184 = 0x00324000
    aec_->luma_ctrl.luma_target = 48.0f;
    aec_->cur_luma = 40.0f;
    aec_->exp_index = 300;
    aec_->lux_idx = 250.9f;
    aec_->antibanding = 1;  // 60 Hz: external 2
    aec_->ev_comp_steps = -2;
    aec_->min_fps_q8 = aec_->max_fps_q8 = 7680;
    aec_->gain = 2.5f;  // Q8 640
    aec_->line_count = 1000;
    aec_->base_gain = -1.0f;  // an unsigned Q8 of a negative value: 0
    aec_->exp_time = 0.0123456f;
    aec_->hist_ctrl.hist_offset = -0.5f;        // Q8 rounded away from zero: -128
    aec_->hist_ctrl.adrc_target_gain = -1.25f;  // Q10 -1280
    aec_->sensor.max_fps_q8 = 7680;
    aec_->sensor.preview_fps_q8 = 7680;
    aec_->sensor.preview_lines_per_frame = 3000;
    aec_->sensor.stats_bit_depth_log2 = 4.0f;  // ratio 4: Q8 1024
    aec_->extreme_color.count_r = 30.0f;
    aec_->extreme_color.num_subsmpl_rgn = 4;  // 7.5 a region: Q16 491520
    aec_->history.entries[2].exp_index = 77;
    aec_->history.entries[2].adrc_index_adjust = 3.9f;
    aec_->camera_info_valid = 1;
    aec_->camera_info.words[1] = 0x01020304;
    aec_->fd_roi.roi_count = 10;
    for (int i = 0; i < 10; ++i) aec_->fd_roi.faces[i] = {float(i + 1), 2.0f, 3.0f, 4.0f, 0.5f};
    aec_->tuning_version = 0x1234;
  }
};

TEST_F(DebugDataTest, FullRecordOfAScriptedFrame) {
  ASSERT_NO_FATAL_FAILURE(Level(2));
  Script();
  reset_aec_debug_data(aec_);
  update_aec_debug_data_after_frame(aec_);
  aec_->flash.off_exp_index = 120;
  aec_->flash.led_mode = 2;
  aec_->flash.k[0] = 0.25f;
  aec_->flash.on_luma_grid[255] = 200.7f;
  aec_->flash.on_drc.drc_gain = 1.5f;
  EXPECT_EQ(update_aec_flash_information(aec_), 1);

  std::vector<uint8_t> record;
  uint32_t size = 0;
  ASSERT_EQ(Fetch(5000, &record, &size), 0);
  ASSERT_EQ(size, 4190u);
  ExpectGolden(record, {
                           {0, {0x09, 0x90, 0xCF, 0xAE, 0x01, 0x00, 0x00, 0x18, 0x5E, 0x10, 0x00, 0x00}},
                           {12, {0x00, 0x40, 0x32, 0x00}},  // Q16
                           {16, {0x00, 0x00, 0x28, 0x00}},  // Q16 of the current luma, 40
                           {46, {0x2C, 0x01, 0xFA, 0x00}},  // index 300, lux index 250 (int)
                           {52, {2, 0xFE}},                 // external antibanding, EV steps (int8 -2)
                           {55, {1, 30, 0, 30, 0}},         // fixed 30 fps
                           {70, {0x80, 0x02, 0xE8, 0x03, 0x00, 0x00}},  // Q8 gain, line count, Q8 of -1
                           {78, {0x39, 0x30, 0x00, 0x00}},              // 12345 us
                           {90, {0, 0, 0, 0, 0x80, 0x02, 0xE8, 0x03}},  // status 0: the frame's gain and lines
                           {98, {120, 0}},
                           {382, {200}},
                           {640, {2}},
                           {641, {0x00, 0x00, 0x04, 0x00}},   // Q20 of 0.25
                           {1665, {0x00, 0x00, 0x04, 0x00}},  // again
                           {2707, {0x00, 0x06}},              // Q10 of 1.5
                           {2719, {0x00, 0x80, 0x07, 0x00}},  // 7.5 a region
                           {2794, {0x80, 0xFF}},              // -128
                           {2800, {0x00, 0xFB}},              // -1280
                           {2804, {0x00, 0x00, 0x10, 0x00}},  // no weight table: 1.0 in Q20
                           {3832, {0x00, 30, 0, 0, 0}},       // low byte of 7680, then 30
                           {3882, {0x00, 0x04}},
                           {3928, {77, 0}},
                           {3966, {3}},
                           {4045, {9}},
                           {4046, {0x00, 0x01, 0x00, 0x02}},      // Q8 face x of the first two faces
                           {4062, {0x00, 0x09, 0xFF, 0xFF}},      // the ninth; the tenth not copied
                           {4126, {0x80, 0x00}},                  // Q8 weight 0.5
                           {4186, {0x04, 0x03, 0x02, 0x01}},
                       });
  // Rows not written keep their reset values.
  for (size_t at : {123, 124, 125, 126, 2764, 4035}) EXPECT_EQ(record[at], 0xFF) << at;

  // With the flash tuning's debug switch on, its two values in Q10 (the second saturating at 16 bits).
  aec_->flash.tuning.debug_enable = 1;
  aec_->flash.tuning.debug_value_a = 2.5f;
  aec_->flash.tuning.debug_value_b = 100.0f;
  EXPECT_EQ(update_aec_flash_information(aec_), 1);
  ASSERT_EQ(Fetch(5000, &record, &size), 0);
  ExpectGolden(record, {{123, {0x00, 0x0A, 0xFF, 0xFF}}});
  aec_->flash.tuning.debug_enable = 0;
}

TEST_F(DebugDataTest, LevelsResetAndFetch) {
  std::vector<uint8_t> record;
  uint32_t size = 99;
  // Off: nothing delivered, and a reset leaves the record alone.
  EXPECT_EQ(Fetch(5000, &record, &size), 0);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(record[0], 0xEE);
  aec_->debug_data[100] = 7;
  reset_aec_debug_data(aec_);
  EXPECT_EQ(aec_->debug_data[100], 7);
  aec_->debug_data[100] = 0xFF;
  EXPECT_EQ(is_aec_debug_data_enable(nullptr), 0);
  EXPECT_EQ(aec_debug_data_get_level(nullptr), 255u);
  ASSERT_NO_FATAL_FAILURE(Level(255));
  EXPECT_EQ(is_aec_debug_data_enable(aec_), 0);

  // Level 2 before any frame: all 0xFF but the header written at the fetch.
  ASSERT_NO_FATAL_FAILURE(Level(2));
  EXPECT_EQ(is_aec_debug_data_enable(aec_), 1);
  ASSERT_EQ(Fetch(4190, &record, &size), 0);
  ASSERT_EQ(size, 4190u);
  for (size_t i = 12; i < 4190; ++i) ASSERT_EQ(record[i], 0xFF) << i;
  // Too small or no buffer: refused, nothing written, the size word left as it was.
  size = 1234;
  EXPECT_EQ(Fetch(4189, &record, &size), 1);
  EXPECT_EQ(size, 1234u);
  EXPECT_EQ(record[0], 0xEE);
  EXPECT_EQ(Fetch(0, &record, &size), 1);
  EXPECT_EQ(size, 1234u);

  // A reset puts the "not written" markers in.
  reset_aec_debug_data(aec_);
  ASSERT_EQ(Fetch(5000, &record, &size), 0);
  ExpectGolden(record, {{52, {0xFF, 127, 0xFF}}, {2794, {0xFF, 0x7F}}, {3944, {0xFF, 0x7F}}, {3962, {0xFF, 0x7F}}});
}

TEST_F(DebugDataTest, ConciseRecord) {
  ASSERT_NO_FATAL_FAILURE(Level(1));
  Script();
  aec_->lls.alls_status = 0;
  aec_->hist_ctrl.sat_pushdown_mean[2] = 1.5f;
  aec_->snap.snap_gain = 3.0f;
  aec_->snap.snap_line_count = 500;
  update_aec_debug_data_after_frame(aec_);
  update_aec_snapshot_gain_linecount(aec_);
  // The LED block belongs to the full record only.
  EXPECT_EQ(update_aec_flash_information(aec_), 0);
  std::vector<uint8_t> record;
  uint32_t size = 0;
  ASSERT_EQ(Fetch(144, &record, &size), 0);
  ASSERT_EQ(size, 144u);
  ExpectGolden(record, {
                           {0, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},  // no header
                           {5, {0x2C, 0x01, 0xFA, 0x00}},        // the convergence step wrote last
                           {9, {0x80, 0x02, 0xE8, 0x03}},
                           {13, {0x00, 0x03, 0xF4, 0x01}},  // snapshot gain and line count
                           {17, {0, 0, 0, 0, 0x80, 0x02, 0xE8, 0x03}},  // status 0: the frame's gain and lines
                           {25, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
                           {33, {0x00, 0x80, 0x07, 0x00}},
                           {61, {0x00, 0x00, 0x30, 0x00}},  // Q16 of the luma target, 48
                           {86, {0x80, 0x01}},              // pushdown[2] in the second band row
                           {104, {0x80, 0xFF}},
                           {106, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
                           {116, {77, 0}},
                           {134, {3}},
                           {142, {0x34, 0x12}},
                       });
}

TEST_F(DebugDataTest, LowLightStatusRowsAndExternalCodes) {
  ASSERT_NO_FATAL_FAILURE(Level(2));
  aec_->lls_gain = 4.0f;
  aec_->lls_line_count = 2000;
  aec_->lls.alls_status = 4;
  copy_lls_gain_linecount_status(aec_, 70, 72, 90, 94, 96);
  EXPECT_EQ(aec_->debug_data[90], 1);
  EXPECT_EQ(aec_->debug_data[95], 0x04);  // 1024
  EXPECT_EQ(aec_->debug_data[96] | (aec_->debug_data[97] << 8), 2000);
  EXPECT_TRUE(Logged("[AEC-DEBUG]: llsShotStatus=1"));
  EXPECT_TRUE(Logged("[AEC-DEBUG]: gain=1024, LC=2000"));
  // LED snapshot at an index outside the table: the status only.
  aec_->flash.led_mode = 2;
  aec_->flash.flash_exp_index = 700;
  aec_->debug_data[94] = 0xFF;
  copy_lls_gain_linecount_status(aec_, 70, 72, 90, 94, 96);
  EXPECT_EQ(aec_->debug_data[90], 2);
  EXPECT_EQ(aec_->debug_data[94], 0xFF);
  // Another status writes nothing.
  aec_->flash.led_mode = 0;
  aec_->lls.alls_status = 3;
  aec_->debug_data[90] = 0xAA;
  copy_lls_gain_linecount_status(aec_, 70, 72, 90, 94, 96);
  EXPECT_EQ(aec_->debug_data[90], 0xAA);
  copy_lls_gain_linecount_status(nullptr, 70, 72, 90, 94, 96);
  EXPECT_TRUE(Logged("Error! NULL pointer "));

  const int32_t codes[][4] = {
      // value, LED mode, LED state, antibanding
      {0, 0, 0, 0}, {1, 1, 1, 2}, {2, 2, 2, 1}, {3, 3, 0, 3}, {4, 0, 0, 0}, {-1, 0, 0, 0},
  };
  for (const auto& c : codes) {
    EXPECT_EQ(map_led_type_to_extrenal_type(c[0]), c[1]) << c[0];
    EXPECT_EQ(map_led_state_to_external_type(c[0]), c[2]) << c[0];
    EXPECT_EQ(map_antibanding_type_to_extrenal_type(c[0]), c[3]) << c[0];
  }
}

}  // namespace
