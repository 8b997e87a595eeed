// Per-frame driver of the decision: rejected frames, the role-switch screening, convergence rules,
// the flash history length, the AEC history and the LED (flash-off) reference.
#include "camera/stats/awb/algorithm/awb_bayer_algo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "camera/stats/awb/awb_frame_test_support.h"

namespace awb_testing {
namespace {

// Frames run through the fixture's shared state, so every test here starts by setting the fields
// its rule depends on instead of relying on defaults.
class DriverTest : public FrameTest {
 protected:
  // Runs frames of a daylight scene until the output converged.
  void Settle() {
    Scene(AWB_D65);
    // Without flash two still frames are enough to converge, as the frame-count test below
    // expects, so five leave room for the first frames, in which the output still moves.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(Frame(), 0);
    ASSERT_EQ(awb_->converged, 1u);
  }
};

TEST_F(DriverTest, ExposureIndexZeroIsRejectedAndKeepsTheDecision) {
  Settle();
  const int decision = awb_->decision;
  const int32_t count = awb_->awb_converge_cnt;
  const float final_gains[3] = {awb_->final_gains[0], awb_->final_gains[1], awb_->final_gains[2]};
  const float prev_rg = awb_->prev_rg;
  // The scene has to change along with the exposure index. With the old scene a decision run would
  // give the same gains, and the checks below could not tell a rejected frame from a processed
  // one.
  Scene(AWB_A);  // a different scene that a run would pick up
  SetExposure(0);
  InstallAwbLogCapture();
  ASSERT_EQ(Frame(), 0);
  EXPECT_TRUE(Logged(TakeAwbLog(), "AWB: exp_index=0), reject"));
  EXPECT_EQ(bayer().frame_result.valid, 0);
  EXPECT_EQ(bayer().frame_result.decision, kAwbLightNone);
  EXPECT_EQ(awb_->decision, decision);
  EXPECT_EQ(awb_->converged, 1u);
  // awb_compute_covergence rewrites prev_rg and the count when it runs, so the unchanged count and
  // prev_rg show that the rejected frame left the convergence record alone too.
  EXPECT_EQ(awb_->awb_converge_cnt, count);
  EXPECT_EQ(awb_->prev_rg, prev_rg);
  for (int c = 0; c < 3; ++c) EXPECT_FLOAT_EQ(output_.final_gains[c], final_gains[c]);
  // The decision gains of the output fall back to the gains of the last frame without flash.
  for (int c = 0; c < 3; ++c) EXPECT_EQ(output_.decision_gains[c], awb_->led_off_gains[c]);
}

// Both halves use the same new scene and differ only in sync_mode, so the gain change in the
// second half comes from the mode and not from the input.
TEST_F(DriverTest, RoleSwitchRecordWithSyncModeTwoOnlyScreens) {
  Settle();
  const float gains[3] = {awb_->final_gains[0], awb_->final_gains[1], awb_->final_gains[2]};
  const uint32_t count = awb_->awb_history_count;
  awb_->role_switch.switch_request = 0;
  awb_->role_switch.sync_mode = 2;
  Scene(AWB_A);
  ASSERT_EQ(Frame(), 0);
  EXPECT_GT(bayer().valid_stat_cnt, 0);  // the screening ran on the new scene
  EXPECT_EQ(bayer().frame_result.valid, 0);
  // An unchanged history count shows that the screened frame was not recorded as a decision, even
  // though its statistics were counted.
  EXPECT_EQ(awb_->awb_history_count, count);
  for (int c = 0; c < 3; ++c) EXPECT_EQ(awb_->final_gains[c], gains[c]);
  // Sync mode 1 runs the decision.
  awb_->role_switch.sync_mode = 1;
  ASSERT_EQ(Frame(), 0);
  EXPECT_NE(awb_->final_gains[0], gains[0]);
}

// The comparison is strict. Indoors a move of 0.03 resets the count from 1 to 0, while the next
// smaller float raises it to 2 and converges.
TEST_F(DriverTest, MoveOfExactlyTheThresholdIsNotConverged) {
  struct Case {
    const char* name;
    bool outdoor;
    uint32_t torch;
    float threshold;
  };
  const Case cases[] = {
      {"indoor", false, 0, 0.03f},
      {"outdoor", true, 0, 0.05f},
      {"outdoor torch", true, 1, 0.015f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // nextafter towards zero gives the largest float below the threshold, so the two moves sit
    // directly on either side of the limit.
    for (const float move : {c.threshold, std::nextafter(c.threshold, 0.0f)}) {
      awb_->converged = 0;
      // Starting from a count of 1, a single still frame reaches the two frames needed, so one
      // call is enough to show either result.
      awb_->awb_converge_cnt = 1;
      awb_->torch_flash_on = c.torch;
      // Equal torch flags for this frame and the previous one keep a torch switch out of the case,
      // leaving only the size of the move to decide.
      awb_->prev_frame_torch_flash_on = c.torch;
      awb_->external_flash_mode = 0;
      // The limit belongs to the lower side: an index equal to indoor_exp_index takes the 0.03
      // threshold, and one step above takes the wider one.
      bayer().current_exp_index = c.outdoor ? bayer().indoor_exp_index + 1 : bayer().indoor_exp_index;
      // With the previous point at zero and no blue move, the distance moved is exactly
      // decision_rg.
      awb_->prev_rg = 0.0f;
      awb_->prev_bg = 0.0f;
      awb_->decision_rg = move;
      awb_->decision_bg = 0.0f;
      awb_compute_covergence(awb_.get());
      const bool within = move < c.threshold;
      EXPECT_EQ(awb_->converged, within ? 1u : 0u) << move;
      EXPECT_EQ(awb_->awb_converge_cnt, within ? 2 : 0) << move;
      // The previous point follows the decision in both outcomes, so the next frame is measured
      // from this one and not from the last converged point.
      EXPECT_EQ(awb_->prev_rg, move);
    }
  }
}

// Five still frames are needed only when flash mode 2, luma below 70 and a lux index past the
// maximum come together. Each later row breaks one of these conditions, or makes the lux index
// negative, and falls back to two.
TEST_F(DriverTest, FramesNeededUnderTheFlashConditions) {
  struct Case {
    const char* name;
    int32_t aec_luma;
    float lux;
    uint32_t external_flash_mode;
    int needed;
  };
  const Case cases[] = {
      {"luma 69, lux past the maximum", 69, 450.0f, 2, 5},
      {"luma 70", 70, 450.0f, 2, 2},
      {"lux within the table", 69, 300.0f, 2, 2},
      {"negative lux", 69, -5.0f, 2, 2},
      {"no flash", 69, 450.0f, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    awb_->converged = 0;
    awb_->awb_converge_cnt = 0;
    // A maximum of 400 puts the lux index 450 past the range and 300 inside it.
    awb_->max_exp_index = 400;
    awb_->lux_idx = c.lux;
    awb_->external_flash_mode = c.external_flash_mode;
    // The previous mode equals the current one because a change from mode 1 to mode 2 restarts the
    // count, which would shift the expected frame.
    awb_->prev_external_flash_mode = c.external_flash_mode;
    awb_->torch_flash_on = 0;
    bayer().aec_luma = c.aec_luma;
    // Decision and previous point are identical, so each call counts as a still frame and the
    // count equals the frame number until the limit is reached.
    awb_->prev_rg = awb_->decision_rg = 0.5f;
    awb_->prev_bg = awb_->decision_bg = 0.6f;
    for (int frame = 1; frame <= 6; ++frame) {
      awb_compute_covergence(awb_.get());
      EXPECT_EQ(awb_->converged, frame >= c.needed ? 1u : 0u) << frame;
    }
  }
}

// The count can exceed the limit when the rule changes between frames: 5 collected frames meet a
// limit of 2, and the count comes back to 2 with the output converged.
TEST_F(DriverTest, CountAboveTheFramesNeededIsSetBack) {
  awb_->awb_converge_cnt = 5;  // counted under the five-frame rule
  awb_->converged = 0;
  awb_->prev_rg = awb_->decision_rg = 0.5f;
  awb_->prev_bg = awb_->decision_bg = 0.6f;
  InstallAwbLogCapture();
  awb_compute_covergence(awb_.get());
  EXPECT_TRUE(Logged(TakeAwbLog(),
                     "awb->awb_converge_cnt=5,awb_converge_frame_cnt_th=2, over conv. TH set to converge"));
  EXPECT_EQ(awb_->awb_converge_cnt, 2);
  EXPECT_EQ(awb_->converged, 1u);
  EXPECT_EQ(awb_->converged_rg, 0.5f);
  // Flash switched to torch mode from mode 1 restarts the count.
  awb_->external_flash_mode = 2;
  awb_->prev_external_flash_mode = 1;
  awb_compute_covergence(awb_.get());
  // The restarted count is 1 and not 0, because the frame of the switch is itself still. One is
  // below the two needed, so converged drops again.
  EXPECT_EQ(awb_->awb_converge_cnt, 1);
  EXPECT_EQ(awb_->converged, 0u);
}

TEST_F(DriverTest, FlashEarlyInTheExposureRangeShrinksTheHistoryToOneEntry) {
  Scene(AWB_D65);
  const uint32_t configured = awb_->tuning.history_size;
  // A configured size of 1 would make the shrunk history look the same as the normal one.
  ASSERT_GT(configured, 1u);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Frame(), 0);
  input_.torch_flash_on = 1;
  input_.lux_idx = 450.0f;  // past max_exp_index - 1
  ASSERT_EQ(Frame(), 0);
  EXPECT_EQ(awb_->awb_history_buffer_size, 1u);
  // The torch frame itself does not feed the shrunk history.
  EXPECT_EQ(awb_->awb_history_count, 0u);
  EXPECT_EQ(awb_->awb_history_next_pos, 0u);
  input_.lux_idx = -3.0f;  // a negative lux index never meets the condition, the size stays
  ASSERT_EQ(Frame(), 0);
  EXPECT_EQ(awb_->awb_history_buffer_size, 1u);
  // Switching the torch off brings back the configured length, so shrinking does not alter the
  // tuning value itself.
  input_.torch_flash_on = 0;
  ASSERT_EQ(Frame(), 0);
  EXPECT_EQ(awb_->awb_history_buffer_size, configured);
}

// The history is a ring. With length 4 and six frames, the next position is 6 mod 4 = 2 and the
// count stays at 4; lengths 0 and -2 behave like 1.
TEST_F(DriverTest, AecHistoryWrapsAtItsLengthAndALengthBelowOneCountsAsOne) {
  struct Case {
    int32_t len;
    int frames;
    int32_t next_pos, count;
  };
  const Case cases[] = {{4, 6, 2, 4}, {0, 3, 0, 1}, {-2, 2, 0, 1}, {1, 3, 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    awb_->awb_custom_data_p->aec_history_len = c.len;
    // The cases share one state, so position and count are reset by hand; older entries may stay
    // in the array and are overwritten.
    bayer().aec_history_next_pos = 0;
    bayer().aec_history_count = 0;
    for (int f = 1; f <= c.frames; ++f) {
      awb_->exp_index = 100 + f;
      bayer().aec_luma = f;
      awb_bayer_aec_history_update(awb_.get());
    }
    EXPECT_EQ(bayer().aec_history_next_pos, c.next_pos);
    EXPECT_EQ(bayer().aec_history_count, c.count);
    // The newest entry sits just before the next position. Adding the length before subtracting
    // one keeps the operand from going negative: (2 + 4 - 1) mod 4 = 1, and for length 1 it is 0.
    const int last = (c.next_pos + (c.len > 1 ? c.len : 1) - 1) % (c.len > 1 ? c.len : 1);
    EXPECT_EQ(bayer().aec_history[last].exp_index, 100 + c.frames);
    EXPECT_EQ(bayer().aec_history[last].aec_luma, c.frames);
  }
}

// The rows follow the order of the fallbacks: the decision, then a positive grey-world point, then
// the tuned LED point scaled by latched over calibrated value, then the tuned point itself. The
// third row expects 0.6 * 2 / 4 = 0.3.
TEST_F(DriverTest, LedReferenceWithoutMainFlash) {
  struct Case {
    const char* name;
    int no_valid_stat;
    float sgw;
    float current;  // the latched LED values (0: none)
    float expect_rg, expect_bg;
    uint32_t expect_cct;  // 0: the frame's colour temperature
  };
  const Case cases[] = {
      {"decision", 0, 0.5f, 0.0f, 0.42f, 0.77f, 0},
      {"simple grey world", 1, 0.5f, 0.0f, 0.5f, 0.5f, 0},
      {"led derating", 1, 0.0f, 2.0f, 0.6f * 2.0f / 4.0f, 0.7f * 2.0f / 4.0f, 1},
      {"tuned led", 1, 0.0f, 0.0f, 0.6f, 0.7f, 5500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    awb_->main_flash = 0;
    awb_->color_temp = 4321;
    bayer().no_valid_stat = c.no_valid_stat;
    bayer().decision_rg = 0.42f;
    bayer().decision_bg = 0.77f;
    bayer().sgw_rg = bayer().sgw_bg = c.sgw;
    // The bytes of the float are copied as they are, without a numeric conversion to the element
    // type of the latch.
    std::memcpy(&awb_->aec.led0_latch[0], &c.current, sizeof(float));
    std::memcpy(&awb_->aec.led0_latch[1], &c.current, sizeof(float));
    awb_->frame_tuning.led_calibrated_sensitivity[0] = 4.0f;
    awb_->frame_tuning.led_calibrated_sensitivity[1] = 4.0f;
    awb_bayer_set_led_gains(awb_.get(), 2.0f, 1.0f, 1.25f);
    EXPECT_FLOAT_EQ(awb_->led_ref_rg, c.expect_rg);
    EXPECT_FLOAT_EQ(awb_->led_ref_bg, c.expect_bg);
    // The ambient point is green over red and green over blue of the gains passed in: 1 / 2 = 0.5
    // and 1 / 1.25 = 0.8.
    EXPECT_FLOAT_EQ(awb_->ambient_rg, 0.5f);
    EXPECT_FLOAT_EQ(awb_->ambient_bg, 0.8f);
    EXPECT_EQ(awb_->led_off_gains[0], 2.0f);
    if (c.expect_cct == 0) {
      EXPECT_EQ(awb_->ambient_cct, 4321u);
    } else if (c.expect_cct == 1) {
      EXPECT_GT(awb_->ambient_cct, 0u);  // estimated from the derated LED point
      EXPECT_NE(awb_->ambient_cct, 4321u);
    } else {
      EXPECT_EQ(awb_->ambient_cct, c.expect_cct);
    }
  }
  // With main flash the record of the last frame without flash stays.
  awb_->main_flash = 1;
  // These gains would give an ambient point of 1/3, so the old 0.5 shows that nothing was recorded
  // while the main flash is on.
  awb_bayer_set_led_gains(awb_.get(), 3.0f, 1.0f, 3.0f);
  EXPECT_EQ(awb_->led_off_gains[0], 2.0f);
  EXPECT_FLOAT_EQ(awb_->ambient_rg, 0.5f);
}

}  // namespace
}  // namespace awb_testing
