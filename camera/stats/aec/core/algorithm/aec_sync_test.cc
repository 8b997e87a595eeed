// Dual-camera synchronisation: two live cores, the peer's exposure converted by the sensitivity ratio.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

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

// A stretch of the core state by offset and length.
struct StateField {
  const char* name;
  size_t offset;
  size_t size;
};
#define SYNC_FIELD(member) \
  StateField { #member, offsetof(_aec_internal_control, member), sizeof(std::declval<_aec_internal_control&>().member) }

uint8_t* FieldAt(_aec_internal_control* aec, const StateField& f) { return reinterpret_cast<uint8_t*>(aec) + f.offset; }

// The copy takes the peer's whole state: run-time state beyond the exposure itself follows the peer,
// while this core's configuration, links and owned blocks stay. Role 2 with equal cameras converts
// nothing, so the taken bytes are the peer's exactly.
TEST_F(SyncTest, ThePeersWholeStateIsTakenAndOnlyTheKeptFieldsStay) {
  const StateField taken[] = {
      SYNC_FIELD(proc_frame_count), SYNC_FIELD(led_skip_cnt), SYNC_FIELD(ir_active), SYNC_FIELD(fd_status),
      SYNC_FIELD(ev_adjust),        SYNC_FIELD(lls),          SYNC_FIELD(motion_hist), SYNC_FIELD(hjr_af),
      SYNC_FIELD(flat_state),       SYNC_FIELD(snap),         SYNC_FIELD(longshot_info), SYNC_FIELD(ref_grid),
      SYNC_FIELD(ev_ratio),         SYNC_FIELD(luma_ctrl.luma_target), SYNC_FIELD(hist_ctrl.adrc_index),
      SYNC_FIELD(dfs.skip_count),   SYNC_FIELD(touch_ev.state), SYNC_FIELD(extreme_color.count_b),
  };
  const StateField kept[] = {
      SYNC_FIELD(flash.tuning),     SYNC_FIELD(exp_table),        SYNC_FIELD(exp_tbl_val),
      SYNC_FIELD(max_fps_q8),       SYNC_FIELD(tuning_exp_tbl),   SYNC_FIELD(svhdr_ctrl.lut),
      SYNC_FIELD(svhdr_ctrl.hdr_gtm_gamma), SYNC_FIELD(luma_target_default), SYNC_FIELD(luma_ctrl.target_tuning),
      SYNC_FIELD(hist_ctrl.tuning), SYNC_FIELD(metering.center_table), SYNC_FIELD(mtr_area),
      SYNC_FIELD(fd_ctrl.tuning),   SYNC_FIELD(snapshot_tuning),  SYNC_FIELD(face_target),
      SYNC_FIELD(dfs.min_fps),      SYNC_FIELD(tuning_copy),      SYNC_FIELD(led_cal),
      SYNC_FIELD(sensor),           SYNC_FIELD(lines_per_10ms),   SYNC_FIELD(subsampling_factor),
      SYNC_FIELD(awb_gains),        SYNC_FIELD(ez),               SYNC_FIELD(dual_led_calib),
      SYNC_FIELD(warm_start),       SYNC_FIELD(camera_info),      SYNC_FIELD(self_ref),
      // Not in the list of kept configuration, kept as this core's own blocks and records.
      SYNC_FIELD(custom_data),      SYNC_FIELD(ae_scan_streams),  SYNC_FIELD(ir_ctrl.tuning),
      SYNC_FIELD(slow_conv.gyro),   SYNC_FIELD(calibration_data), SYNC_FIELD(stats),
  };
  ASSERT_NO_FATAL_FAILURE(Calibrate(3, 4, 1.5f, 3, 4, 1.5f));
  ASSERT_NO_FATAL_FAILURE(Request(2));
  aec_->slow_conv.gyro = &aec_->gyro;
  peer_->slow_conv.gyro = &peer_->gyro;
  for (const StateField& f : taken) std::memset(FieldAt(peer_, f), 0xA5, f.size);
  // The peer's kept fields get a pattern (their own values put back after the copy, so that the peer
  // still frees its own blocks); this core's must come through unchanged.
  std::vector<std::vector<uint8_t>> own, peer_saved;
  for (const StateField& f : kept) {
    own.emplace_back(FieldAt(aec_, f), FieldAt(aec_, f) + f.size);
    peer_saved.emplace_back(FieldAt(peer_, f), FieldAt(peer_, f) + f.size);
    std::memset(FieldAt(peer_, f), 0xA5, f.size);
  }
  aec_sync_internal_structure(aec_);
  for (size_t i = 0; i < std::size(kept); ++i) {
    std::memcpy(FieldAt(peer_, kept[i]), peer_saved[i].data(), kept[i].size);
  }
  EXPECT_EQ(aec_->camera_info_reset_word, 1u);
  for (const StateField& f : taken) {
    SCOPED_TRACE(f.name);
    const std::vector<uint8_t> pattern(f.size, 0xA5);
    EXPECT_EQ(std::memcmp(FieldAt(aec_, f), pattern.data(), f.size), 0);
  }
  for (size_t i = 0; i < std::size(kept); ++i) {
    SCOPED_TRACE(kept[i].name);
    EXPECT_EQ(std::memcmp(FieldAt(aec_, kept[i]), own[i].data(), kept[i].size), 0);
  }
  // With the peer gone this core's blocks are still its own: taken from the peer they would be read
  // after the peer freed them, and freed a second time when this core is destroyed.
  aec_deinit(peer_);
  peer_ = nullptr;
  ASSERT_NE(aec_->custom_data, nullptr);
  *aec_->custom_data = 5u;
  EXPECT_EQ(aec_->slow_conv.gyro, &aec_->gyro);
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
