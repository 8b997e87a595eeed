// Dual-camera synchronisation: two live cores, the peer's exposure converted by the sensitivity ratio.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "camera/stats/aec/core/aec_core.h"
#include "camera/stats/aec/core/aec_core_test_support.h"
#include "camera/stats/aec/core/algorithm/aec_get.h"
#include "camera/stats/aec/core/algorithm/aec_process.h"
#include "camera/stats/aec/core/algorithm/aec_set.h"

namespace {

uint32_t FloatWord(float f) {
  uint32_t w = 0;
  std::memcpy(&w, &f, sizeof(w));
  return w;
}

// This core (the one taking over) and its peer, both live in the registry. Line time 10 us; this core's
// table starts at gain 1 x 10 lines, the peer's at gain 1 x 1 line, so an index copied unconverted from
// the peer would differ from the one recomputed on this core's table.
class SyncTest : public aec_testing::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    ASSERT_EQ(aec_init(&peer_), 0);
    for (_aec_internal_control* c : {aec_, peer_}) {
      c->sensor.pixel_clock = 100000000;
      c->sensor.pixel_clock_per_line = 1000;
      c->sensor.preview_binning = 1;
      c->exp_tbl_val = 700;
      c->luma_target_default = 50.0f;
    }
    aec_->tuning_exp_tbl.entries[0] = {256, 0, 10};
    peer_->tuning_exp_tbl.entries[0] = {256, 0, 1};
    peer_->gain = 2.0f;
    peer_->line_count = 1000;
    peer_->exp_time = 0.01f;
    peer_->exp_index = 321;
    peer_->lux_idx = 250.0f;
    peer_->cur_luma = 40.0f;
    peer_->history.count = 7;
    peer_->history.entries[3].exp_index = 99;
    aec_->peer_info = peer_->self_ref;
    aec_->gain = 5.0f;
  }
  void TearDown() override {
    aec_deinit(peer_);
    CoreTest::TearDown();
  }
  // A camera-information record of `role` (synchronisation on: `enable`; asking for one: `now`).
  void Request(uint32_t role, uint32_t enable = 1, uint32_t now = 1) {
    aec_camera_info_t info{{enable, 7, role, 0, 0, now}};
    aec_core_set_param_type set{};
    set.type = AEC_SET_CAMERA_INFO;
    set.u.pointer = &info;
    ASSERT_EQ(aec_set_param(aec_, &set), 0);
  }
  void Calibrate(uint32_t wa, uint32_t wb, float wc, uint32_t na, uint32_t nb, float nc) {
    aec_calibration_data_t cal{{wa, wb, FloatWord(wc), na, nb, FloatWord(nc)}};
    aec_core_set_param_type set{};
    set.type = AEC_SET_CALIBRATION_DATA;
    set.u.pointer = &cal;
    ASSERT_EQ(aec_set_param(aec_, &set), 0);
  }
  _aec_internal_control* peer_ = nullptr;
};

TEST_F(SyncTest, RoleOneWithoutCalibrationScalesTheGainAndRecomputesOnThisTable) {
  uint32_t* own_custom = aec_->custom_data;
  aec_exposure_entry_t* own_table = aec_->exp_table;
  ASSERT_NO_FATAL_FAILURE(Request(1));
  host_.logs().clear();
  aec_sync_internal_structure(aec_);
  EXPECT_TRUE(Logged("AEC_SYNC: frame count 1/4"));
  EXPECT_TRUE(Logged("AEC_SYNC: no AEC Calibration data"));
  EXPECT_FLOAT_EQ(aec_->gain, 2.0f * 1.478f);
  EXPECT_EQ(aec_->line_count, 1000u);
  EXPECT_FLOAT_EQ(aec_->exp_time, 0.01f);
  EXPECT_EQ(aec_->base_gain, aec_->gain);
  EXPECT_EQ(aec_->base_line_count, 1000u);
  EXPECT_EQ(aec_->hdr_long_exp.line_count, 1000u);
  // ln(1000 x trunc(2.956 x 256) / (256 x 10)) / ln(1.03) on this core's table, not the peer's 321.
  const double s = 1000.0 * std::trunc(2.0 * 1.478 * 256.0);
  EXPECT_EQ(aec_->exp_index, static_cast<int32_t>(std::log(s / 2560.0) / std::log(1.03)));
  EXPECT_EQ(aec_->exp_index_saved, aec_->exp_index);
  EXPECT_NEAR(aec_->lux_idx, 250.0f + std::log(1.478f) / std::log(1.03f), 1e-3f);
  EXPECT_NEAR(aec_->current_sensitivity, 2.956f * 0.01f, 1e-6f);
  // The luma, settle and history state come from the peer; owned blocks and links stay this core's.
  EXPECT_EQ(aec_->cur_luma, 40.0f);
  EXPECT_EQ(aec_->history.count, 7u);
  EXPECT_EQ(aec_->history.entries[3].exp_index, 99);
  EXPECT_EQ(aec_->custom_data, own_custom);
  EXPECT_EQ(aec_->exp_table, own_table);
  EXPECT_EQ(aec_->tuning_exp_tbl.entries[0].line_count, 10u);
  EXPECT_EQ(aec_->peer_info, peer_->self_ref);
  EXPECT_NE(aec_->self_ref, peer_->self_ref);
}

// The convergence, frame-skip and ADRC state follow the peer; their tunings stay this core's.
TEST_F(SyncTest, ConvergenceFrameSkipAndAdrcStateFollowThePeer) {
  peer_->slow_conv.target = 47.0f;
  peer_->slow_conv.ht_elapsed = 3.5f;
  peer_->fast_conv.state = 2;
  peer_->conv_speed = 0.4f;
  peer_->aggressive_aec.frame_count = 6;
  peer_->dfs.skip_count = 2;
  peer_->dfs.exp_index_hist[4] = 77;
  peer_->skip_needed = 1;
  peer_->hist_ctrl.adrc_index = 12.5f;
  peer_->hist_ctrl.adrc_gain_params.drc_gain = 1.75f;
  peer_->hist_ctrl.bright_target_low = 30.0f;
  peer_->slow_conv.tuning.speed = 0.9f;
  aec_->slow_conv.tuning.speed = 0.2f;
  peer_->dfs.min_fps = 7;
  aec_->dfs.min_fps = 15;
  peer_->hist_ctrl.tuning.enable = 1;
  aec_->hist_ctrl.tuning.enable = 0;
  const aec_gyro_input_t* own_gyro = aec_->slow_conv.gyro;
  ASSERT_NO_FATAL_FAILURE(Request(1));
  aec_sync_internal_structure(aec_);
  EXPECT_EQ(aec_->slow_conv.target, 47.0f);
  EXPECT_EQ(aec_->slow_conv.ht_elapsed, 3.5f);
  EXPECT_EQ(aec_->fast_conv.state, 2u);
  EXPECT_EQ(aec_->conv_speed, 0.4f);
  EXPECT_EQ(aec_->aggressive_aec.frame_count, 6u);
  EXPECT_EQ(aec_->dfs.skip_count, 2u);
  EXPECT_EQ(aec_->dfs.exp_index_hist[4], 77);
  EXPECT_EQ(aec_->skip_needed, 1u);
  EXPECT_EQ(aec_->hist_ctrl.adrc_index, 12.5f);
  EXPECT_EQ(aec_->hist_ctrl.adrc_gain_params.drc_gain, 1.75f);
  EXPECT_EQ(aec_->hist_ctrl.bright_target_low, 30.0f);
  EXPECT_EQ(aec_->slow_conv.tuning.speed, 0.2f);
  EXPECT_EQ(aec_->dfs.min_fps, 15u);
  EXPECT_EQ(aec_->hist_ctrl.tuning.enable, 0u);
  EXPECT_EQ(aec_->slow_conv.gyro, own_gyro);
}

TEST_F(SyncTest, AGainBelowOneShortensTheTimeInstead) {
  peer_->gain = 0.338f;  // x 1.478 = 0.4996
  ASSERT_NO_FATAL_FAILURE(Request(1));
  aec_sync_internal_structure(aec_);
  EXPECT_EQ(aec_->gain, 1.0f);
  EXPECT_NEAR(aec_->exp_time, 0.01f * 0.338f * 1.478f, 1e-7f);
  EXPECT_EQ(aec_->line_count, 500u);  // 4.996 ms of 10 us lines, rounded
}

TEST_F(SyncTest, CalibrationGivesTheRatio) {
  struct Case {
    const char* name;
    uint32_t role;
    uint32_t wa, wb;
    float wc;
    uint32_t na, nb;
    float nc;
    float gain;            // expected gain after the copy (the peer's is 2)
    const char* log_line;  // a line that must be logged, or null
  };
  const Case cases[] = {
      // Equal cameras: ratio 1, role 2 converts nothing and keeps the peer's index.
      {"ratio one", 2, 3, 4, 1.5f, 3, 4, 1.5f, 2.0f, nullptr},
      // 100000^2 / 50000^2 = 4 needs 64-bit products (32 bits would wrap); c ratio 0.5: ratio 2.
      {"64-bit products", 1, 100000, 100000, 1.0f, 50000, 50000, 2.0f, 4.0f, nullptr},
      {"role two divides", 2, 2, 1, 1.0f, 1, 1, 1.0f, 1.0f, nullptr},
      {"invalid keeps 1.478", 1, 0, 4, 1.5f, 3, 4, 1.5f, 2.0f * 1.478f,
       "AEC_SYNC: no AEC Calibration data / invalid value WFOV (0, 4, 1.500) NFOV (3, 4, 1.500)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    aec_->exp_index = 5;
    ASSERT_NO_FATAL_FAILURE(Calibrate(c.wa, c.wb, c.wc, c.na, c.nb, c.nc));
    ASSERT_NO_FATAL_FAILURE(Request(c.role));
    host_.logs().clear();
    aec_sync_internal_structure(aec_);
    EXPECT_FLOAT_EQ(aec_->gain, c.gain);
    if (c.gain == 2.0f && c.log_line == nullptr) {
      EXPECT_EQ(aec_->exp_index, 321);
    }
    if (c.log_line != nullptr) {
      EXPECT_TRUE(Logged(c.log_line));
    }
    EXPECT_FALSE(Logged("AEC_SYNC: no AEC Calibration data"));
  }
}

TEST_F(SyncTest, FourFramesThenNothingUntilTheNextRequest) {
  ASSERT_NO_FATAL_FAILURE(Request(1));
  for (int f = 0; f < 4; ++f) aec_sync_internal_structure(aec_);
  EXPECT_EQ(aec_->camera_info_reset_word, 4u);
  peer_->gain = 3.0f;
  aec_->gain = 7.0f;
  host_.logs().clear();
  aec_sync_internal_structure(aec_);  // the fifth frame
  EXPECT_EQ(aec_->gain, 7.0f);
  EXPECT_TRUE(host_.logs().empty());
  // Word 5 back to 0 with the counter at 0: no synchronisation either.
  ASSERT_NO_FATAL_FAILURE(Request(1, 1, 0));
  aec_->camera_info_reset_word = 0;
  aec_sync_internal_structure(aec_);
  EXPECT_EQ(aec_->gain, 7.0f);
  // A new request starts again.
  ASSERT_NO_FATAL_FAILURE(Request(1));
  aec_sync_internal_structure(aec_);
  EXPECT_FLOAT_EQ(aec_->gain, 3.0f * 1.478f);
}

// A peer inside one of its entry points (set, get, frame) is busy until the outermost call ends; the
// set and get requests leave it idle again.
TEST_F(SyncTest, APeerInsideAnEntryPointIsBusyUntilItsOutermostCallEnds) {
  ASSERT_NO_FATAL_FAILURE(Request(1));
  {
    const AecCoreBusyMark outer(peer_);
    { const AecCoreBusyMark inner(peer_); }
    aec_sync_internal_structure(aec_);
    EXPECT_EQ(aec_->gain, 5.0f);
    EXPECT_EQ(aec_->camera_info_reset_word, 0u);
  }
  aec_core_set_param_type set{};
  set.type = AEC_SET_LIGHT_SENSOR_INFO;
  set.u.f32 = 12.0f;
  ASSERT_EQ(aec_set_param(peer_, &set), 0);
  aec_get_param_query_t query{AEC_GET_PEER_INFO, 0};
  aec_get_param_output_t answer{};
  ASSERT_EQ(aec_get_param(peer_, &query, &answer), 0);
  aec_sync_internal_structure(aec_);
  EXPECT_FLOAT_EQ(aec_->gain, 2.0f * 1.478f);
  EXPECT_EQ(aec_->camera_info_reset_word, 1u);
}

TEST_F(SyncTest, NoCopyWithoutALivingIdlePeer) {
  ASSERT_NO_FATAL_FAILURE(Request(1));
  // The peer is processing a frame: the copy waits for a later frame and the frame is not counted.
  aec_core_mark_processing(peer_->self_ref, true);
  aec_sync_internal_structure(aec_);
  aec_core_mark_processing(peer_->self_ref, false);
  EXPECT_EQ(aec_->gain, 5.0f);
  EXPECT_EQ(aec_->camera_info_reset_word, 0u);
  // Synchronisation switched off by word 0, and a peer already destroyed: nothing either.
  ASSERT_NO_FATAL_FAILURE(Request(1, 0));
  aec_sync_internal_structure(aec_);
  EXPECT_EQ(aec_->gain, 5.0f);
  ASSERT_NO_FATAL_FAILURE(Request(1));
  aec_deinit(peer_);
  peer_ = nullptr;
  aec_sync_internal_structure(aec_);
  EXPECT_EQ(aec_->gain, 5.0f);
  EXPECT_EQ(aec_->camera_info_reset_word, 0u);
}

}  // namespace
