/*
 * Checks the AEC set-parameter layer by sending requests and input lists to a live core and then
 * reading its state and log lines directly. A request built by the small helpers goes through
 * aec_set_param, an InputList goes through aec_process_parse_input_info, and some setters are
 * called on their own. The return conventions differ: aec_set_param gives 0 when a request is
 * applied and 1 when it is refused, while most of the setters called directly give 1 on success.
 * Log lines pile up in the fixture, so a test that judges the log of one call has to drain the
 * earlier lines with Logs() first.
 */
#include "camera/stats/aec/core/algorithm/aec_set.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "camera/stats/aec/core/aec_core_test_support.h"

namespace {

using aec_testing::CoreTest;
using aec_testing::InputList;

// Clearing the whole request means a code that expects a pointer or handle sees null or zero
// unless the test fills it in. CameraPeerAndCalibrationPayloadsMustBeGiven relies on this.
aec_core_set_param_type Request(uint32_t code) {
  aec_core_set_param_type r;
  std::memset(&r, 0, sizeof(r));
  r.type = code;
  return r;
}

aec_core_set_param_type Word(uint32_t code, uint32_t value) {
  auto r = Request(code);
  r.u.u32 = value;
  return r;
}

aec_core_set_param_type Float(uint32_t code, float value) {
  auto r = Request(code);
  r.u.f32 = value;
  return r;
}

// Both words are plain integers, so a float must go through Bits first. Passing 0.5f directly
// would convert it to 0, whereas Bits(0.5f) keeps its pattern for the core to read back as 0.5.
aec_core_set_param_type Pair(uint32_t code, uint32_t a, uint32_t b) {
  auto r = Request(code);
  r.u.words[0] = a;
  r.u.words[1] = b;
  return r;
}

// Copies the representation of the float instead of converting its value, and memcpy does so
// without breaking the aliasing rules. For example 1.5f becomes 0x3FC00000, not 1.
uint32_t Bits(float f) {
  uint32_t w;
  std::memcpy(&w, &f, 4);
  return w;
}

// Collects names in a set, so two codes sharing a name would make the count fall short. The
// boundary table then pins exact strings and shows that codes outside the range fold onto the last
// name of their family.
TEST(AecSetNames, EveryCodeHasItsNameAndOutOfRangeCodesTheLast) {
  std::set<std::string> names;
  // The bound is inclusive because AEC_SET_MAX has a name of its own: codes 0 to 56 give the 57
  // names expected below.
  for (int32_t code = 0; code <= static_cast<int32_t>(AEC_SET_MAX); ++code) {
    const std::string name = aec_set_convert_set_param_string(code);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(name.rfind("AEC_SET_", 0), 0u) << code;
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 57u);
  for (int32_t code = 0; code <= AEC_INPUT_PARAM_MAX; ++code) {
    names.insert(aec_set_convert_set_input_param_string(code));
  }
  for (int32_t code = 0; code <= static_cast<int32_t>(AEC_GET_MAX); ++code) {
    names.insert(aec_get_convert_get_param_string(code));
  }
  // The three families share one set, so 57 + 22 + 10 = 89 holds only if no name occurs twice,
  // within a family or across families.
  EXPECT_EQ(names.size(), 57u + 22u + 10u);

  // Each family is probed at its first code, at its last real code, at the MAX code, and on both
  // sides outside the range. A new code shifts the MAX entries here as well as the counts above.
  const struct {
    const char* (*convert)(int32_t);
    int32_t code;
    const char* name;
  } cases[] = {
      {aec_set_convert_set_param_string, 0, "AEC_SET_COPY_CHROMATIX_SENSOR"},
      {aec_set_convert_set_param_string, 18, "AEC_SET_LOCK"},
      {aec_set_convert_set_param_string, 44, "AEC_SET_CONV_SPEED"},
      {aec_set_convert_set_param_string, 55, "AEC_SET_CALIBRATION_DATA"},
      {aec_set_convert_set_param_string, 56, "AEC_SET_MAX"},
      {aec_set_convert_set_param_string, 57, "AEC_SET_MAX"},
      {aec_set_convert_set_param_string, -1, "AEC_SET_MAX"},
      {aec_set_convert_set_input_param_string, 0, "AEC_INPUT_PARAM_EXP_COMPENSATION"},
      {aec_set_convert_set_input_param_string, 19, "AEC_INPUT_MANUAL_SKIP"},
      {aec_set_convert_set_input_param_string, 20, "AEC_INPUT_MOTION_TRACKING_ENABLE"},
      {aec_set_convert_set_input_param_string, 21, "AEC_INPUT_PARAM_MAX"},
      {aec_set_convert_set_input_param_string, 200, "AEC_INPUT_PARAM_MAX"},
      {aec_set_convert_set_input_param_string, -5, "AEC_INPUT_PARAM_MAX"},
      {aec_get_convert_get_param_string, 0, "AEC_GET_EXPOSURE_PARAMS"},
      {aec_get_convert_get_param_string, 8, "AEC_GET_PEER_INFO"},
      {aec_get_convert_get_param_string, 9, "AEC_GET_MAX"},
      {aec_get_convert_get_param_string, 10, "AEC_GET_MAX"},
      {aec_get_convert_get_param_string, -1, "AEC_GET_MAX"},
  };
  for (const auto& c : cases) EXPECT_STREQ(c.convert(c.code), c.name) << c.code;
}

class AecSetTest : public CoreTest {
 protected:
  // Gives back the result of aec_set_param unchanged, so 0 means applied and 1 means refused. An
  // applied request may still leave the state alone, as the lock tests show.
  int Set(const aec_core_set_param_type& r) { return aec_set_param(aec_, &r); }
};

// Runs one request per code against a fresh core and compares the result, the state and the first
// log line. A new code needs a row here, because the table is written out by hand and does not
// follow the enum.
TEST_F(AecSetTest, EveryCodeIsAppliedOrRefusedAndLoggedByName) {
  using State = _aec_internal_control;
  aec_camera_info_t camera{{1, 0, 2, 0, 0, 1}};
  // Floats and integers share one array of words, so the float entries are stored as their bit
  // patterns.
  aec_calibration_data_t calibration{{3, 4, Bits(1.5f), 5, 6, Bits(2.5f)}};
  _aec_set_parameter_init init{};
  init.op_mode = 2;
  // The q8 rates are frames per second times 256: 7680 is 30 fps, in line with current_fps, and
  // 15360 is 60 fps.
  init.sensor_info.current_fps = 30;
  init.sensor_info.fps_q8 = 7680;
  init.sensor_info.max_fps_q8 = 15360;
  init.sensor_info.lines_per_frame = 3000;
  init.sensor_info.max_line_count = 2990;
  init.sensor_info.pixel_clock = 600000000;
  init.sensor_info.pixel_clock_per_line = 5000;
  init.sensor_info.sensor_width = 4000;
  init.sensor_info.sensor_height = 3000;
  // Both 16-bit halves hold 2 and the check expects plain 2, so the packed word must not be stored
  // whole. The later sensor test passes just 2, with an empty upper half, and gets 2 as well.
  init.sensor_info.binning = 0x00020002;
  init.sensor_info.stats_bit_ratio = 4.0f;
  init.sensor_info.max_gain = 16.0f;

  // The parts run in the order before, request, result, check. They are std::function objects
  // because some rows capture init, camera or calibration by reference; those locals are declared
  // ahead of the table and outlive the loop.
  struct Case {
    uint32_t code;
    std::function<aec_core_set_param_type()> request;
    std::function<void(State*)> before;
    int result;
    std::function<void(const State*)> check;
  };
  auto none = [](State*) {};
  // Used by the refused codes, where the return value and the log line are all that is compared.
  auto nothing = [](const State*) {};
  const Case cases[] = {
      {0, [] { return Request(0); }, none, 1, nothing},
      // A zero tuning initialises a usable core on a one-entry table.
      {1, [] { return Request(1); }, none, 0,
       [](const State* a) {
         EXPECT_EQ(a->exp_tbl_val, 1u);
         EXPECT_EQ(a->exp_index, 0);
       }},
      {2, [] { return Request(2); },
       [](State* a) {
         // Every field is made nonzero first; on a fresh core the zeros expected afterwards would
         // prove nothing.
         a->flash.est_valid = 1;
         a->flash.max_current = 900;
         a->snap.flash_used = 7;
         a->lock.longshot = 1;
         a->longshot.state = 2;
       },
       0,
       [](const State* a) {
         EXPECT_EQ(a->flash.est_valid, 0u);
         EXPECT_EQ(a->flash.max_current, 0u);
         EXPECT_EQ(a->snap.flash_used, 0u);
         // The reset loads these two counters with starting values instead of clearing them, so 5
         // and 3 are expected beside the zeros.
         EXPECT_EQ(a->flash.ready_cnt, 5u);
         EXPECT_EQ(a->flash.reset_hold_count, 3u);
         EXPECT_EQ(a->lock.longshot, 0u);
         EXPECT_EQ(a->longshot.state, 0u);
       }},
      {3, [] { return Word(3, 1); }, none, 0, [](const State* a) { EXPECT_EQ(a->flash.prepare_snapshot_req, 1u); }},
      {4, [] { return Word(4, 1); }, none, 0, [](const State* a) { EXPECT_EQ(a->flash.led_state, 1u); }},
      {5, [] { return Word(5, 1); }, none, 0, [](const State* a) { EXPECT_EQ(a->lock.user, 1u); }},
      {6, [] { return Word(6, 7); }, none, 0, [](const State* a) { EXPECT_EQ(a->ez.lock_output, 7u); }},
      {7, [] { return Pair(7, 1, Bits(0.5f)); }, none, 0,
       [](const State* a) {
         EXPECT_EQ(a->ez.force_exp_enable, 1u);
         // The value travels as a bit pattern in the second word and must come back as the same
         // float, so exact comparison is right here.
         EXPECT_EQ(a->ez.force_exp_value, 0.5f);
       }},
      {8, [] { return Pair(8, 1, 300); }, none, 0,
       [](const State* a) {
         EXPECT_EQ(a->ez.force_linecount_enable, 1u);
         // A line count is an integer, so unlike the exposure and gain rows it is passed without
         // Bits.
         EXPECT_EQ(a->ez.force_linecount_value, 300u);
       }},
      {9, [] { return Pair(9, 1, Bits(2.0f)); }, none, 0,
       [](const State* a) {
         EXPECT_EQ(a->ez.force_gain_enable, 1u);
         EXPECT_EQ(a->ez.force_gain_value, 2.0f);
       }},
      {10, [] { return Word(10, 1); }, none, 0, [](const State* a) { EXPECT_EQ(a->ez.test_enable, 1u); }},
      {11, [] { return Word(11, 2); }, none, 0, [](const State* a) { EXPECT_EQ(a->ez.test_roi, 2u); }},
      {12, [] { return Word(12, 3); }, none, 0, [](const State* a) { EXPECT_EQ(a->ez.test_motion, 3u); }},
      {13, [] { return Pair(13, 1, Bits(0.25f)); }, none, 0,
       [](const State* a) {
         EXPECT_EQ(a->ez.force_snap_exp_enable, 1u);
         EXPECT_EQ(a->ez.force_snap_exp_value, 0.25f);
       }},
      {14, [] { return Pair(14, 1, 600); }, none, 0,
       [](const State* a) {
         EXPECT_EQ(a->ez.force_snap_linecount_enable, 1u);
         EXPECT_EQ(a->ez.force_snap_linecount_value, 600u);
       }},
      {15, [] { return Pair(15, 1, Bits(4.0f)); }, none, 0,
       [](const State* a) {
         EXPECT_EQ(a->ez.force_snap_gain_enable, 1u);
         EXPECT_EQ(a->ez.force_snap_gain_value, 4.0f);
       }},
      {16, [] { return Word(16, 0xFF); }, none, 0, [](const State* a) { EXPECT_EQ(a->ez.force_dual_led_idx, -1); }},
      {17, [] { return Word(17, 1); }, none, 0, [](const State* a) { EXPECT_EQ(a->ez.tune_running, 1u); }},
      {18, [] { return Word(18, 1); }, none, 0,
       [](const State* a) {
         // Locking also reports the luma as settled. That holds only with the LED off, as on this
         // fresh core; TheLockIsRefusedWhileTheLedIsOn covers the other case.
         EXPECT_EQ(a->lock.user, 1u);
         EXPECT_EQ(a->luma_settled, 1u);
       }},
      {19, [] { return Word(19, 1); }, none, 1, nothing},
      {20,
       [&init] {
         // The init block is carried by value inside the request, unlike the camera and
         // calibration data, which are carried by pointer.
         auto r = Request(20);
         r.u.init = init;
         return r;
       },
       none, 0,
       [](const State* a) {
         EXPECT_EQ(a->op_mode, 2u);
         EXPECT_EQ(a->sensor.preview_fps_q8, 7680u);
         EXPECT_EQ(a->sensor.max_fps_q8, 15360u);
         // In this mode the snapshot rate comes from max_fps_q8 (15360), not from fps_q8 (7680),
         // which goes to the preview rate.
         EXPECT_EQ(a->sensor.snapshot_fps_q8, 15360u);
         EXPECT_EQ(a->sensor.preview_lines_per_frame, 3000u);
         EXPECT_EQ(a->sensor.snapshot_max_line_count, 2990u);
         EXPECT_EQ(a->sensor.preview_binning, 2);
         EXPECT_EQ(a->sensor.width, 4000u);
         EXPECT_EQ(a->sensor.max_gain, 16.0f);
         EXPECT_FLOAT_EQ(a->sensor.stats_bit_depth_log2, 4.0f);
       }},
      {21, [] { return Word(21, 0); }, none, 0, [](const State* a) { EXPECT_EQ(a->aec_disabled, 1u); }},
      {22, [] { return Word(22, 1); }, none, 0, [](const State* a) { EXPECT_EQ(a->video_hdr, 1u); }},
      {23, [] { return Word(23, 2); }, [](State* a) { a->hdr_type1_enable = 1; }, 0,
       [](const State* a) {
         EXPECT_EQ(a->sensor_hdr_enable, 1u);
         // The row switches this flag on beforehand, so the 0 shows that choosing value 2 turns
         // the other HDR type off.
         EXPECT_EQ(a->hdr_type1_enable, 0u);
         EXPECT_EQ(a->drc_gain, 1.0f);
       }},
      {24, [] { return Word(24, 1); }, none, 1, nothing},
      {25, [] { return Word(25, 1); }, none, 0,
       [](const State* a) {
         // One request raises two flags: the snapshot preparation and the estimation for
         // autofocus.
         EXPECT_EQ(a->flash.prepare_snapshot_req, 1u);
         EXPECT_EQ(a->flash.af_est_request, 1u);
       }},
      {26, [] { return Word(26, 1); }, [](State* a) { a->proc_frame_count = 9; }, 0,
       [](const State* a) { EXPECT_EQ(a->proc_frame_count, 0u); }},
      {27, [] { return Word(27, 1); }, none, 0, [](const State* a) { EXPECT_EQ(a->flash.prep_notify, 1u); }},
      {28, [] { return Word(28, 1); }, none, 1, nothing},
      {29, [] { return Request(29); },
       [](State* a) {
         // All three flags are set by hand so that a reset skipping one of them would be caught.
         a->flash.est_valid = 1;
         a->lock.longshot = 1;
         a->flash.prepare_snapshot_req = 1;
       },
       0,
       [](const State* a) {
         EXPECT_EQ(a->flash.est_valid, 0u);
         EXPECT_EQ(a->lock.longshot, 0u);
         EXPECT_EQ(a->flash.prepare_snapshot_req, 0u);
       }},
      // A refused list still counts as applied.
      {30, [] { return Request(30); }, none, 0, [](const State* a) { EXPECT_EQ(a->bracket.count, 0); }},
      {31, [] { return Word(31, 1); }, none, 0, [](const State* a) { EXPECT_EQ(a->debug_data_level, 2u); }},
      {32, [] { return Word(32, 1); }, none, 0, [](const State* a) { EXPECT_EQ(a->clamp_snap_lc_for_min_fps, 1u); }},
      {33, [] { return Word(33, 4); }, none, 0, [](const State* a) { EXPECT_EQ(a->debug_data_level, 4u); }},
      {34, [] { return Pair(34, 3840, 7680); }, none, 1, nothing},
      {35, [] { return Word(35, 1); }, none, 0, [](const State* a) { EXPECT_EQ(a->adrc_feature_enable, 1u); }},
      {36, [] { return Word(36, 100); }, none, 0, [](const State* a) { EXPECT_EQ(a->init_exp_index, 100); }},
      {37, [] { return Word(37, 1); }, none, 0, [](const State* a) { EXPECT_EQ(a->longshot.enable, 1u); }},
      {38, [] { return Word(38, 2); }, [](State* a) { a->luma_settled = 1; }, 0,
       [](const State* a) {
         EXPECT_EQ(a->fast_aec.enable, 1u);
         // The row raises luma_settled first, so the 0 shows that choosing this startup withdraws
         // the settled report.
         EXPECT_EQ(a->luma_settled, 0u);
       }},
      {39, [] { return Pair(39, 0xFF, 40); }, none, 0,
       [](const State* a) {
         // 0xFF comes back as -1, so the low byte is read as a signed 8-bit value. The dual LED
         // index of code 16 behaves the same way.
         EXPECT_EQ(a->dual_led_calib.enable, -1);
         EXPECT_EQ(a->dual_led_calib.exp_index, 40u);
       }},
      {40, [] { return Word(40, 1000); }, none, 0, [](const State* a) { EXPECT_EQ(a->flash.max_current, 1000u); }},
      {41, [] { return Pair(41, 1, 7); }, none, 0, [](const State* a) { EXPECT_EQ(a->ae_scan.param, 7u); }},
      {42, [] { return Float(42, 12.5f); }, none, 0, [](const State* a) { EXPECT_EQ(a->light_sensor_lux, 12.5f); }},
      // Without IR tuning the mode is not taken; the request still counts as applied.
      {43, [] { return Word(43, 1); }, none, 0, [](const State* a) { EXPECT_EQ(a->ir_mode, 0u); }},
      {44, [] { return Float(44, 0.5f); }, none, 0,
       [](const State* a) {
         // A nonzero speed within the range switches the override on as well as storing the value.
         // ConvergenceSpeed tests the limits.
         EXPECT_EQ(a->conv_speed_override, 1u);
         EXPECT_EQ(a->conv_speed_override_val, 0.5f);
       }},
      {45, [] { return Request(45); }, none, 1, nothing},
      // No calibration points in the default tuning: calibration mode is refused; a flash mode outside it is ignored.
      {46, [] { return Word(46, 1); }, none, 0, [](const State* a) { EXPECT_EQ(a->led_cal.is_calib_mode, 0u); }},
      {47, [] { return Word(47, 2); }, none, 0, [](const State* a) { EXPECT_EQ(a->led_cal.flash_mode, 0u); }},
      // LED face detection without faces: only the delay flag is cleared.
      {48, [] { return Request(48); }, [](State* a) { a->led_fd_use_delay = 1; }, 0,
       [](const State* a) { EXPECT_EQ(a->led_fd_use_delay, 0u); }},
      {49, [] { return Word(49, 1); }, none, 0, [](const State* a) { EXPECT_EQ(a->lock.af, 1u); }},
      {50, [] { return Word(50, 2); }, none, 0, [](const State* a) { EXPECT_EQ(a->external_flash_mode, 2u); }},
      {51, [] { return Word(51, 6); }, none, 1, nothing},
      {52, [] { return Float(52, 80.0f); }, none, 0, [](const State* a) { EXPECT_EQ(a->af_luma, 80.0f); }},
      {53,
       [&camera] {
         auto r = Request(53);
         // Only the address is sent, so the camera data must stay alive until the call returns.
         r.u.pointer = &camera;
         return r;
       },
       [](State* a) { a->camera_info_reset_word = 3; }, 0,
       [](const State* a) {
         EXPECT_EQ(a->camera_info_valid, 1u);
         EXPECT_EQ(a->camera_info.words[2], 2u);
         // The row sets this word to 3 first, so the 0 shows that new camera information clears
         // it.
         EXPECT_EQ(a->camera_info_reset_word, 0u);
       }},
      {54,
       [] {
         auto r = Request(54);
         r.u.handle = 77;
         return r;
       },
       none, 0, [](const State* a) { EXPECT_EQ(a->peer_info, 77u); }},
      {55,
       [&calibration] {
         auto r = Request(55);
         r.u.pointer = &calibration;
         return r;
       },
       none, 0,
       [](const State* a) {
         EXPECT_EQ(a->calibration_data_valid, 1u);
         // The fourth word is compared to show that the contents behind the pointer reached the
         // core, not just the valid flag.
         EXPECT_EQ(a->calibration_data.words[3], 5u);
       }},
      {56, [] { return Request(56); }, none, 1, nothing},
      {57, [] { return Request(57); }, none, 1, nothing},
      {1000, [] { return Request(1000); }, none, 1, nothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Every case starts from a new core because many rows leave locks, forced values or HDR flags
    // behind. The new core is written back into aec_, so the fixture and Set use it from then on.
    aec_deinit(aec_);
    // An ASSERT stops the test here, since every following step dereferences aec_.
    ASSERT_EQ(aec_init(&aec_), 0);
    // Throws away the lines logged during start-up. Without this, logs[0] below could be one of
    // them and not the line of the request.
    Logs();
    c.before(aec_);
    const aec_core_set_param_type r = c.request();
    EXPECT_EQ(Set(r), c.result);
    c.check(aec_);
    const std::vector<std::string> logs = Logs();
    // Guards the access to logs[0], which would be undefined on an empty vector.
    ASSERT_FALSE(logs.empty());
    // The name is logged before the outcome is known, so refused codes have this line too. Codes
    // 57 and 1000 appear under the name of AEC_SET_MAX.
    EXPECT_EQ(logs[0], std::string("AEC_EVENT: ") + aec_set_convert_set_param_string(static_cast<int32_t>(c.code)));
  }
  EXPECT_EQ(aec_set_param(nullptr, nullptr), 1);
  // A valid request is used so that the null core alone is the reason for the refusal.
  const auto r = Word(18, 1);
  EXPECT_EQ(aec_set_param(nullptr, &r), 1);
  EXPECT_EQ(aec_set_param(aec_, nullptr), 1);
  // Null arguments are turned away before anything is logged. The last pass of the loop already
  // drained the log, so any line found here would come from these three calls.
  EXPECT_TRUE(Logs().empty());
}

// The request still returns 0 while the LED is on, so a caller cannot learn from the result that
// the lock was not taken. The fields are therefore the thing to check, for the user lock and the
// autofocus lock alike.
TEST_F(AecSetTest, TheLockIsRefusedWhileTheLedIsOn) {
  aec_->flash.led_state = 1;
  EXPECT_EQ(Set(Word(AEC_SET_LOCK, 1)), 0);
  EXPECT_EQ(aec_->lock.user, 0u);
  EXPECT_EQ(aec_->luma_settled, 0u);
  EXPECT_EQ(Set(Word(AEC_SET_AF_FINE_SEARCH, 1)), 0);
  EXPECT_EQ(aec_->lock.af, 0u);
}

// Type 0 ends both startups, and luma_settled then follows the user lock: 0 when unlocked and 1
// when locked. Type 1 selects the aggressive startup.
TEST_F(AecSetTest, InstantTypeZeroTurnsBothStartupsOffAndReportsSettledUnderTheLock) {
  for (uint32_t locked : {0u, 1u}) {
    SCOPED_TRACE(locked);
    // Both passes share one core, so everything the first pass changed has to be armed again here.
    aec_->fast_aec.enable = 1;
    aec_->aggressive_aec.enable = 1;
    aec_->luma_settled = 0;
    aec_->lock.user = locked;
    EXPECT_EQ(Set(Word(AEC_SET_INSTANT_AEC_TYPE, 0)), 0);
    EXPECT_EQ(aec_->fast_aec.enable, 0u);
    EXPECT_EQ(aec_->aggressive_aec.enable, 0u);
    // The loop value doubles as the expected result, since the settled report should equal the
    // lock.
    EXPECT_EQ(aec_->luma_settled, locked);
    // The text must match the logged line character for character, including its spelling.
    EXPECT_TRUE(Logged("aec convergnece type  = 0"));
  }
  EXPECT_EQ(Set(Word(AEC_SET_INSTANT_AEC_TYPE, 1)), 0);
  EXPECT_EQ(aec_->aggressive_aec.enable, 1u);
  EXPECT_EQ(aec_->aggressive_aec.first_frame, 1u);
}

// Speeds above 0 and up to 1 are taken. 1.0 is the last valid value, 1.01 and -0.1 are invalid,
// and 0 is the regular way to switch the override off.
TEST_F(AecSetTest, ConvergenceSpeed) {
  const struct {
    float speed;
    uint32_t override_on;
    const char* message;
  } cases[] = {
      {1.0f, 1, nullptr},
      {1.01f, 0, "Invalid convergence value"},
      {-0.1f, 0, "Invalid convergence value"},
      {0.0f, 0, "Manual Convergence is Disabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.speed);
    // The override starts switched on, so the cases show that an invalid speed turns it off and
    // does not merely leave the old value of 0.3 in force.
    aec_->conv_speed_override = 1;
    aec_->conv_speed_override_val = 0.3f;
    Logs();
    EXPECT_EQ(Set(Float(AEC_SET_CONV_SPEED, c.speed)), 0);
    EXPECT_EQ(aec_->conv_speed_override, c.override_on);
    if (c.override_on != 0) {
      EXPECT_EQ(aec_->conv_speed_override_val, c.speed);
    }
    char sent[64];
    // The speed is logged in every case, even when it is refused. %f prints six decimals, so 1.01f
    // is expected as 1.010000, and the trailing space belongs to the message.
    std::snprintf(sent, sizeof(sent), "Convergence speed sent from app %f ", c.speed);
    EXPECT_TRUE(Logged(sent));
    if (c.message != nullptr) {
      EXPECT_TRUE(Logged(c.message));
    }
    // For the accepted speed the absence of the complaint is checked too, since the assertions
    // above would pass with it present.
    EXPECT_FALSE(c.message == nullptr && Logged("Invalid convergence value"));
  }
}

// Entries are EV steps, clamped to the allowed range and then used to look up a ratio. The
// function returns 1 on success and 0 on refusal, the reverse of aec_set_param.
TEST_F(AecSetTest, BracketingClampsToTheEvRangeAndRefusesLongLists) {
  aec_->ev.steps_per_ev = 6;
  aec_->ev.min_num = -2;
  aec_->ev.max_num = 2;
  // Entry i holds 100 + i, so a ratio reveals which entry was read: 112 means entry 12.
  for (int i = 0; i < 49; ++i) aec_->ev.bracket_table[i] = 100.0f + i;
  aec_bracket_t five{{-18, -12, 0, 12, 18}, 5};
  EXPECT_EQ(aec_set_calculate_exp_bracketing(aec_, &five), 1);
  // With 6 steps per EV and a range of -2 to 2, steps run from -12 to 12 and -12 maps to entry 0.
  // So -18 clamps to -12 and gives 100, 0 gives entry 12 or 112, and 18 clamps to 12 and gives
  // entry 24 or 124.
  const float expected[5] = {100.0f, 100.0f, 112.0f, 124.0f, 124.0f};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(aec_->bracket.ratio[i], expected[i]) << i;

  aec_bracket_t six{{0, 0, 0, 0, 0, 0}, 6};
  EXPECT_EQ(aec_set_calculate_exp_bracketing(aec_, &six), 0);
  // The count is stored even though the list is refused, so a count above 5 does not mean that
  // many ratios were computed.
  EXPECT_EQ(aec_->bracket.count, 6);
  EXPECT_TRUE(Logged("Aec_Error: Bracketing entries input = 6 exceeds the max supported = 5 "));
  aec_bracket_t empty{{}, 0};
  EXPECT_EQ(aec_set_calculate_exp_bracketing(aec_, &empty), 0);
  EXPECT_TRUE(Logged("Aec_Error: String passed from HAL is null"));

  // An EV range wider than the table is refused rather than read past.
  aec_->ev.min_num = -5;
  aec_->ev.max_num = 5;
  // 30 steps is the full +5 EV. Counted from -30 at entry 0 it would need entry 60, but the table
  // ends at entry 48.
  aec_bracket_t far{{30}, 1};
  EXPECT_EQ(aec_set_calculate_exp_bracketing(aec_, &far), 0);
}

// A pending frame skip is dropped when a request really changes something, or when its code always
// counts as an event. A request repeating the current value leaves both counters alone.
TEST_F(AecSetTest, FrameSkipIsCancelledOnlyByNewEvents) {
  aec_->dfs.enable = 1;
  aec_->min_fps_q8 = 256;
  aec_->max_fps_q8 = 7680;
  aec_->lock.user = 1;
  // The FPS, lock and clamp rows compare the request with the present state, so the same code
  // appears with both outcomes. The prepare request cancels even with the value 0, and the video
  // HDR request does not cancel even with 1.
  const struct {
    aec_core_set_param_type request;
    bool cancels;
  } cases[] = {
      {Pair(AEC_SET_FPS_RANGE, 256, 7680), false},
      {Pair(AEC_SET_FPS_RANGE, 256, 3840), true},
      {Pair(AEC_SET_FPS_RANGE, 512, 7680), true},
      {Word(AEC_SET_LOCK, 1), false},
      {Word(AEC_SET_LOCK, 0), true},
      {Word(AEC_SET_CLAMP_SNAP_LC_FOR_MIN_FPS, 0), false},
      {Word(AEC_SET_CLAMP_SNAP_LC_FOR_MIN_FPS, 1), true},
      {Word(AEC_SET_PREPARE_FOR_SNAPSHOT, 0), true},
      {Request(AEC_SET_RESET_LED_EST), true},
      {Word(AEC_SET_VIDEO_HDR, 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.type);
    // The lock and clamp rows change these fields, so they are restored before each case;
    // otherwise Word(AEC_SET_LOCK, 1) could turn into a real change.
    aec_->lock.user = 1;
    aec_->clamp_snap_lc_for_min_fps = 0;
    aec_->dfs.skip_count = 3;
    aec_->dfs.settle_count = 2;
    Logs();
    Set(c.request);
    EXPECT_EQ(aec_->dfs.skip_count, c.cancels ? 0u : 3u);
    EXPECT_EQ(aec_->dfs.settle_count, c.cancels ? 0u : 2u);
    // The message must appear exactly when the skip is cancelled, so the cases that keep the skip
    // also check that it is absent.
    EXPECT_EQ(Logged("Reset skip for new event"), c.cancels);
  }
  // An inactive skip is never touched.
  aec_->dfs.skip_count = 0;
  aec_->dfs.settle_count = 2;
  Set(Request(AEC_SET_RESET_LED_EST));
  EXPECT_EQ(aec_->dfs.settle_count, 2u);
}

// Applies the same rule to input lists. Brightness and antibanding entries cancel the skip only
// when they differ from the stored values, LED mode and ZSL entries do not cancel it, and a ROI
// entry does.
TEST_F(AecSetTest, InputEntriesCancelTheFrameSkipWhenTheyChangeSomething) {
  aec_->dfs.enable = 1;
  aec_->brightness_level = 3;
  aec_->antibanding = 2;
  // Mode and policy are compared together: {2, 1} repeats the state, while {2, 0} has the same
  // mode but another policy and so cancels.
  aec_->antibanding_fps_policy = 1;
  const struct {
    InputList list;
    bool cancels;
  } cases[] = {
      {InputList().Word(AEC_INPUT_PARAM_BRIGHTNESS_LVL, 3), false},
      {InputList().Word(AEC_INPUT_PARAM_BRIGHTNESS_LVL, 4), true},
      {InputList().Words(AEC_INPUT_PARAM_ANTIBANDING, {2, 1}), false},
      {InputList().Words(AEC_INPUT_PARAM_ANTIBANDING, {2, 0}), true},
      {InputList().Word(AEC_INPUT_PARAM_LED_MODE, 1).Word(AEC_INPUT_PARAM_ZSL_OP, 1), false},
      {InputList().Word(AEC_INPUT_PARAM_LED_MODE, 1).Words(AEC_INPUT_PARAM_ROI, {0}), true},
  };
  for (const auto& c : cases) {
    aec_core_input_info_type info;
    c.list.Build(&info);
    aec_->dfs.skip_count = 4;
    Logs();
    // The check is called directly, without the walk that applies entries, so the result depends
    // on the skip handling alone.
    aec_set_reset_dynamic_frame_skip_for_input_info(aec_, &info);
    EXPECT_EQ(aec_->dfs.skip_count, c.cancels ? 0u : 4u);
    EXPECT_EQ(Logged("Reset skip for new event"), c.cancels);
  }
}

// The setter returns 1 whether or not it accepts the point, so the outcome has to be read from
// roi.enable.
TEST_F(AecSetTest, ARoiPointMustLieInsideThePreview) {
  aec_->preview_width = 640;
  aec_->preview_height = 480;
  q3a_core_roi_configuration_type roi{};
  roi.num_roi = 1;
  // The x range excludes the width itself: 640.0 is refused on a 640 wide preview, while 639.5
  // below is accepted.
  roi.roi[0] = {640.0f, 10.0f, 32, 24, 1};
  EXPECT_EQ(aec_set_roi(aec_, &roi), 1);
  EXPECT_EQ(aec_->roi.enable, 0u);
  EXPECT_TRUE(Logged("WARNING: Invalid ROI setting, preview size (640, 480), ROI point (640.000000, 10.000000)"));
  // Reads the newest log entry, so no other call that logs may come between the refusal and this
  // line.
  EXPECT_EQ(host_.logs().back().level, 16u);

  roi.roi[0].x = 639.5f;
  EXPECT_EQ(aec_set_roi(aec_, &roi), 1);
  EXPECT_EQ(aec_->roi.enable, 1u);
  EXPECT_EQ(aec_->roi.updated, 1u);
  EXPECT_EQ(aec_->roi.x, 639.5f);
  EXPECT_EQ(aec_->roi.dx, 32u);
  EXPECT_TRUE(Logged("roi point (639.500000, 10.000000), enable 1"));

  roi.roi[0].y = -1.0f;
  // The earlier accepted point left the ROI enabled, so it is switched off by hand to show that a
  // negative coordinate does not enable it again.
  aec_->roi.enable = 0;
  EXPECT_EQ(aec_set_roi(aec_, &roi), 1);
  EXPECT_EQ(aec_->roi.enable, 0u);
  // An empty list is a request to turn the ROI off, so it is switched on first to make the change
  // visible.
  aec_->roi.enable = 1;
  roi.num_roi = 0;
  EXPECT_EQ(aec_set_roi(aec_, &roi), 1);
  EXPECT_EQ(aec_->roi.enable, 0u);
}

// Each of these codes is refused when its pointer is null or its handle is zero, and the valid
// flags stay clear.
TEST_F(AecSetTest, CameraPeerAndCalibrationPayloadsMustBeGiven) {
  EXPECT_EQ(Set(Request(AEC_SET_CAMERA_INFO)), 1);
  EXPECT_EQ(Set(Request(AEC_SET_PEER_INFO)), 1);
  EXPECT_EQ(Set(Request(AEC_SET_CALIBRATION_DATA)), 1);
  EXPECT_EQ(aec_->camera_info_valid, 0u);
  EXPECT_EQ(aec_->calibration_data_valid, 0u);

  // The peer is named by its handle and found only while it lives.
  _aec_internal_control* peer = nullptr;
  ASSERT_EQ(aec_init(&peer), 0);
  auto r = Request(AEC_SET_PEER_INFO);
  // The peer is stored as a handle and looked up at each use. After aec_deinit the lookup gives
  // null, where a stored pointer would dangle.
  r.u.handle = peer->self_ref;
  EXPECT_EQ(Set(r), 0);
  EXPECT_EQ(aec_core_find_peer(aec_->peer_info), peer);
  aec_deinit(peer);
  EXPECT_EQ(aec_core_find_peer(aec_->peer_info), nullptr);
}

// Covers setters too small for a test of their own. They share one core, so later groups run on
// whatever the earlier ones left.
TEST_F(AecSetTest, SmallSetters) {
  aec_->tol_pct = 4.0f;
  // With tol_pct at 4, levels 5 and 1 give modifiers of equal size and opposite sign, 16 and -16.
  EXPECT_EQ(aec_set_brightness_level(aec_, 5), 1);
  EXPECT_EQ(aec_->brightness_modifier, 16.0f);
  EXPECT_EQ(aec_set_brightness_level(aec_, 1), 1);
  EXPECT_EQ(aec_->brightness_modifier, -16.0f);
  EXPECT_TRUE(Logged("brightness level = 1"));

  // 7680 is exactly 30 fps, and there the policy becomes 1 although 0 was passed. One unit above,
  // at 7681, the passed 0 is kept.
  aec_->max_fps_q8 = 7680;
  EXPECT_EQ(aec_set_antibanding(aec_, 2, 0), 1);
  EXPECT_EQ(aec_->antibanding_fps_policy, 1u);
  aec_->max_fps_q8 = 7681;
  EXPECT_EQ(aec_set_antibanding(aec_, 1, 0), 1);
  EXPECT_EQ(aec_->antibanding, 1u);
  EXPECT_EQ(aec_->antibanding_fps_policy, 0u);
  // Mode 4 is outside the range: the call returns -1 and mode 1 from the previous call stays in
  // force.
  EXPECT_EQ(aec_set_antibanding(aec_, 4, 0), -1);
  EXPECT_EQ(aec_->antibanding, 1u);

  aec_->line_count = 40;
  aec_->gain = 1.5f;
  EXPECT_EQ(aec_set_hjr(aec_), 0);
  // 40 lines at gain 1.5 become 20 lines at gain 3.0. The product stays 60, so the exposure is
  // unchanged while the integration time is halved. With 19 lines both values pass through as they
  // are.
  EXPECT_EQ(aec_->hjr.line_count, 20u);
  EXPECT_EQ(aec_->hjr.gain, 3.0f);
  aec_->line_count = 19;
  aec_set_hjr(aec_);
  EXPECT_EQ(aec_->hjr.line_count, 19u);
  EXPECT_EQ(aec_->hjr.gain, 1.5f);

  // The first word of the tuning switches IR modes on. With it set, mode 2 is taken and mode 3
  // refused; with it at 0, or with no core at all, the request is refused.
  const uint32_t ir_tuning[2] = {1, 0};
  aec_->ir_ctrl.tuning = ir_tuning;
  EXPECT_EQ(aec_set_ir_mode_type(aec_, 2), 1);
  EXPECT_EQ(aec_->ir_mode, 2u);
  EXPECT_EQ(aec_set_ir_mode_type(aec_, 3), 0);
  const uint32_t ir_off[2] = {0, 0};
  aec_->ir_ctrl.tuning = ir_off;
  EXPECT_EQ(aec_set_ir_mode_type(aec_, 1), 0);
  EXPECT_EQ(aec_set_ir_mode_type(nullptr, 1), 0);
  // The tuning arrays are locals of this test, so the pointer is dropped before they go out of
  // scope while the core lives on.
  aec_->ir_ctrl.tuning = nullptr;

  EXPECT_EQ(aec_set_metadata_level(nullptr, 1), 3);
  // "(nil)" is how glibc prints a null pointer with %p, so this expectation is tied to that C
  // library.
  EXPECT_TRUE(Logged("invalid input: (nil)"));
  set_aec_debug_data_enable(aec_, 0);
  EXPECT_EQ(aec_->debug_data_level, 0u);

  // Value 3 turns SVHDR on, and value 1 moves over to type 1 and turns SVHDR off again, so the two
  // are not left on together.
  EXPECT_EQ(Set(Word(AEC_SET_SNAPSHOT_HDR, 3)), 0);
  EXPECT_EQ(aec_->svhdr_ctrl.svhdr_enable, 1u);
  EXPECT_EQ(Set(Word(AEC_SET_SNAPSHOT_HDR, 1)), 0);
  EXPECT_EQ(aec_->svhdr_ctrl.svhdr_enable, 0u);
  EXPECT_EQ(aec_->hdr_type1_enable, 1u);

  // Enabling AEC also drops forced values, for the preview as well as for the snapshot, so a
  // leftover override cannot hold the exposure.
  aec_->ez.force_gain_enable = 1;
  aec_->ez.force_snap_exp_enable = 1;
  EXPECT_EQ(Set(Word(AEC_SET_ENABLE, 1)), 0);
  EXPECT_EQ(aec_->aec_disabled, 0u);
  EXPECT_EQ(aec_->ez.force_gain_enable, 0u);
  EXPECT_EQ(aec_->ez.force_snap_exp_enable, 0u);
}

// The operating mode decides which fields are written and from which inputs. The same sensor data
// is sent in modes 4, 3 and 1, with rates and line counts that differ so that each result shows
// its source.
TEST_F(AecSetTest, TheSensorSetUpFillsThePerModeFieldsAndFlagsABadConfiguration) {
  _aec_set_parameter_init init{};
  init.sensor_info.fps_q8 = 7680;
  init.sensor_info.snapshot_fps_q8 = 3840;
  init.sensor_info.video_fps_q8 = 15360;
  init.sensor_info.max_fps_q8 = 30720;
  init.sensor_info.lines_per_frame = 1000;
  init.sensor_info.snapshot_lines_per_frame = 2000;
  init.sensor_info.snapshot_max_line_count = 1990;
  init.sensor_info.max_line_count = 990;
  init.sensor_info.binning = 2;
  // The six limits have different values so that the log line below shows their order: 13 is
  // paired with 15, and 14 with 16.
  init.sensor_info.svhdr_line_limit = 11;
  init.sensor_info.svhdr_line_limit_2 = 12;
  init.sensor_info.svhdr_min_line_count = 13;
  init.sensor_info.svhdr_limit_b = 14;
  init.sensor_info.svhdr_limit_c = 15;
  init.sensor_info.svhdr_max_line_count = 16;
  auto request = Request(AEC_SET_INIT_SENSOR_INFO);

  init.op_mode = 4;
  // The request holds a copy of init, so every later change to init needs this assignment again
  // before Set.
  request.u.init = init;
  EXPECT_EQ(Set(request), 0);
  EXPECT_EQ(aec_->sensor.video_fps_q8, 15360u);
  EXPECT_EQ(aec_->sensor.preview_fps_q8, 7680u);
  // In mode 4 the snapshot rate follows fps_q8 (7680) and the dedicated snapshot_fps_q8 (3840) is
  // not used. Mode 3 below does use it.
  EXPECT_EQ(aec_->sensor.snapshot_fps_q8, 7680u);
  EXPECT_EQ(aec_->sensor.snapshot_lines_per_frame, 1000u);
  EXPECT_TRUE(Logged("SHDR LIMITS:11 12 (13 15) (14 16)"));
  // A bad configuration is only reported: the call returned 0 and the fields above were still
  // written.
  EXPECT_TRUE(Logged("Aec_Error: Sensor Config input is wrong"));

  init.op_mode = 3;
  request.u.init = init;
  EXPECT_EQ(Set(request), 0);
  EXPECT_EQ(aec_->op_mode, 3u);
  EXPECT_EQ(aec_->sensor.snapshot_fps_q8, 3840u);
  EXPECT_EQ(aec_->sensor.snapshot_lines_per_frame, 2000u);
  EXPECT_EQ(aec_->sensor.snapshot_max_line_count, 1990u);
  EXPECT_EQ(aec_->sensor.snapshot_binning, 2);
  EXPECT_EQ(aec_->sensor.preview_fps_q8, 7680u);  // kept

  init.op_mode = 1;  // no per-mode field changes
  // A rate of 1 would stand out if it were copied, so the unchanged 7680 shows that this mode
  // writes no preview rate.
  init.sensor_info.fps_q8 = 1;
  request.u.init = init;
  Set(request);
  EXPECT_EQ(aec_->sensor.preview_fps_q8, 7680u);
  EXPECT_EQ(aec_->svhdr_max_line_count, 16u);
}

// ---- Metering ----

class AecMeteringTest : public CoreTest {
 protected:
  // The base SetUp has to run first, because it provides the core that the following lines write
  // to. 256 regions match the 16 by 16 weight tables.
  void SetUp() override {
    CoreTest::SetUp();
    aec_->stats.num_regions = 256;
    aec_->metering.center_table = tuning_center_;
    aec_->metering.spot_table = tuning_spot_;
  }
  // The tables stay all zero. Tests recognise them by address, and any nonzero weight must
  // therefore come from a built-in table.
  float tuning_center_[256] = {};
  float tuning_spot_[256] = {};
};

// Modes 5 and 6 use built-in tables on 4:3 and 16:9 previews, whatever the resolution. The first
// two sizes are 4:3 and the last two 16:9, and all four must give the same weights.
TEST_F(AecMeteringTest, TheBuiltInTablesServe43And169Grids) {
  // These are numerators over the peak value 76. The grid mirrors left to right but not top to
  // bottom: row 10 is heavier than row 5, so the rows cannot be generated by reflection.
  static constexpr int kN[16][16] = {
      {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2},
      {2, 2, 2, 2, 2, 3, 4, 4, 4, 4, 3, 2, 2, 2, 2, 2},
      {2, 2, 2, 3, 4, 4, 6, 8, 8, 6, 4, 4, 3, 2, 2, 2},
      {2, 2, 3, 4, 6, 8, 8, 12, 12, 8, 8, 6, 4, 3, 2, 2},
      {2, 2, 4, 8, 8, 12, 16, 24, 24, 16, 12, 8, 8, 4, 2, 2},
      {2, 3, 4, 8, 16, 24, 32, 48, 48, 32, 24, 16, 8, 4, 3, 2},
      {2, 4, 8, 12, 16, 32, 64, 68, 68, 64, 32, 16, 12, 8, 4, 2},
      {2, 4, 8, 16, 32, 48, 64, 76, 76, 64, 48, 32, 16, 8, 4, 2},
      {2, 4, 8, 16, 32, 48, 64, 76, 76, 64, 48, 32, 16, 8, 4, 2},
      {2, 4, 8, 12, 16, 32, 64, 68, 68, 64, 32, 16, 12, 8, 4, 2},
      {2, 3, 4, 8, 16, 32, 48, 64, 64, 48, 32, 16, 8, 4, 3, 2},
      {2, 2, 4, 8, 16, 16, 24, 32, 32, 24, 16, 16, 8, 4, 2, 2},
      {2, 2, 4, 6, 8, 12, 16, 16, 16, 16, 12, 8, 6, 4, 2, 2},
      {2, 2, 2, 3, 4, 8, 12, 16, 16, 12, 8, 4, 3, 2, 2, 2},
      {2, 2, 2, 2, 3, 4, 6, 8, 8, 6, 4, 3, 2, 2, 2, 2},
      {2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 2, 2, 2, 2, 2, 2},
  };
  const uint32_t sizes[][2] = {{640, 480}, {4000, 3000}, {1920, 1080}, {1280, 720}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(size[0]);
    aec_->preview_width = size[0];
    aec_->preview_height = size[1];
    ASSERT_EQ(aec_set_exp_metering_mode(aec_, 5), 1);
    ASSERT_NE(aec_->metering_weights, nullptr);
    for (int r = 0; r < 16; ++r) {
      for (int c = 0; c < 16; ++c) {
        // The spot table weighs only the four middle cells of the grid, where rows 7 and 8 meet
        // columns 7 and 8.
        const float spot = (r == 7 || r == 8) && (c == 7 || c == 8) ? 2.4f : 0.0f;
        EXPECT_EQ(aec_->metering_weights[r * 16 + c], spot) << r << "," << c;
      }
    }
    ASSERT_EQ(aec_set_exp_metering_mode(aec_, 6), 1);
    ASSERT_NE(aec_->metering_weights, nullptr);
    for (int r = 0; r < 16; ++r) {
      for (int c = 0; c < 16; ++c) {
        // Weights are rounded to five decimals before becoming floats, for example 64 / 76 =
        // 0.842105... gives 0.84211. Without the same rounding here the exact comparison would
        // fail.
        const float expected = static_cast<float>(std::round(kN[r][c] / 76.0 * 1e5) / 1e5);
        EXPECT_EQ(aec_->metering_weights[r * 16 + c], expected) << r << "," << c;
      }
    }
    EXPECT_TRUE(Logged("preview width " + std::to_string(size[0]) + ", preview height " + std::to_string(size[1])));
  }
}

// On a preview of any other shape, modes 5 and 6 fall back to the tuning tables. Modes 0, 3 and 4
// use no table, which is shown as a null pointer.
TEST_F(AecMeteringTest, ModesSelectTheirTables) {
  aec_->preview_width = 1000;
  aec_->preview_height = 1000;  // neither 4:3 nor 16:9
  const struct {
    int32_t mode;
    const float* table;
  } cases[] = {
      {0, nullptr}, {1, tuning_center_}, {2, tuning_spot_}, {3, nullptr},
      {4, nullptr}, {5, tuning_spot_},   {6, tuning_center_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // Starts from a pointer that is neither null nor a tuning table, so each expected value must
    // have been written by the call.
    aec_->metering_weights = aec_set_builtin_spot_table();
    EXPECT_EQ(aec_set_exp_metering_mode(aec_, c.mode), 1);
    EXPECT_EQ(aec_->metering_mode, c.mode);
    EXPECT_EQ(aec_->metering_weights, c.table);
  }
  // A zero width also leads to the fallback, so the shape test has to cope with a preview size
  // that is not set yet.
  aec_->preview_width = 0;
  EXPECT_EQ(aec_set_exp_metering_mode(aec_, 6), 1);
  EXPECT_EQ(aec_->metering_weights, tuning_center_);

  EXPECT_EQ(aec_set_exp_metering_mode(aec_, 7), -1);
  // A refused mode leaves the previous one in place.
  EXPECT_EQ(aec_->metering_mode, 6);
  EXPECT_TRUE(Logged("Aec_Error: Aec metering modes > max set from HAL "));

  // The tables have 256 weights. With 64 regions the mode is accepted but no table is attached.
  aec_->stats.num_regions = 64;
  EXPECT_EQ(aec_set_exp_metering_mode(aec_, 1), 1);
  EXPECT_EQ(aec_->metering_weights, nullptr);

  aec_->stats.num_regions = 256;
  // A fixed target overrides the request: mode 1 is asked for, but mode 2 and its spot table are
  // stored.
  aec_->fixed_target_mode = 1;
  EXPECT_EQ(aec_set_exp_metering_mode(aec_, 1), 1);
  EXPECT_EQ(aec_->metering_mode, 2);
  EXPECT_EQ(aec_->metering_weights, tuning_spot_);
}

// ---- Input entries ----

class AecInputTest : public CoreTest {
 protected:
  // Builds the linked form of the list and walks it. The result is 1 for a completed walk, though
  // a stop under the user lock also gives 1.
  int Walk(const InputList& list) {
    aec_core_input_info_type info;
    list.Build(&info);
    return aec_process_parse_input_info(aec_, &info);
  }
  // Drains the log and keeps only event lines, so it can be called once per walk. The 11
  // characters cut off are the length of "AEC_EVENT: ".
  std::vector<std::string> Events() {
    std::vector<std::string> events;
    for (const std::string& line : Logs()) {
      if (line.rfind("AEC_EVENT: ", 0) == 0) events.push_back(line.substr(11));
    }
    return events;
  }
};

// The entries are added in mixed order but must be handled by ascending code, as the event list
// shows. The order matters when two entries write the same field, as antibanding and flicker do
// here.
TEST_F(AecInputTest, EntriesAreAppliedInCodeOrder) {
  _aec_set_parameter_init init{};
  init.preview_width = 1920;
  init.preview_height = 1080;
  const float awb[9] = {2.0f, 1.0f, 1.5f, 2.1f, 1.1f, 1.6f, 0.0f, 0.75f, 0.0f};
  uint32_t awb_words[9];
  std::memcpy(awb_words, awb, sizeof(awb));
  // The last word is an integer among floats, so it is written after the copy; as a float 6.0 it
  // would arrive with another bit pattern.
  awb_words[8] = 6;
  // 60 fps lies above the 30 fps limit at which SmallSetters sees the antibanding policy replaced.
  aec_->max_fps_q8 = 15360;
  aec_->op_mode = 2;
  InputList list;
  list.Word(AEC_INPUT_PARAM_LED_MODE, 1)
      .Words(AEC_INPUT_PARAM_ANTIBANDING, {2, 0})
      .Add(AEC_INPUT_PARAM_AWB_PARM, awb_words, sizeof(awb_words))
      .Word(AEC_INPUT_PARAM_BRIGHTNESS_LVL, 4)
      .Add(AEC_INPUT_PARAM_UI_FRAME_DIM, &init, sizeof(init))
      .Words(AEC_INPUT_PARAM_AFD_PARM, {1, 1, 3})
      .Word(AEC_INPUT_PARAM_ZSL_OP, 1)
      .Word(AEC_INPUT_MOTION_TRACKING_ENABLE, 1)
      .Words(AEC_INPUT_PARAM_ASD_PARM, {10, 11, 12, 13, 14, 15, 16, 17, 18});
  EXPECT_EQ(Walk(list), 1);
  EXPECT_EQ(Events(), (std::vector<std::string>{
                          "AEC_INPUT_PARAM_UI_FRAME_DIM", "AEC_INPUT_PARAM_BRIGHTNESS_LVL",
                          "AEC_INPUT_PARAM_ANTIBANDING", "AEC_INPUT_PARAM_ASD_PARM", "AEC_INPUT_PARAM_AFD_PARM",
                          "AEC_INPUT_PARAM_AWB_PARM", "AEC_INPUT_PARAM_LED_MODE", "AEC_INPUT_PARAM_ZSL_OP",
                          "AEC_INPUT_MOTION_TRACKING_ENABLE"}));
  EXPECT_EQ(aec_->preview_width, 1920u);
  EXPECT_EQ(aec_->preview_height, 1080u);
  EXPECT_EQ(aec_->brightness_level, 4u);
  // The flicker entry comes after the antibanding entry and wins.
  EXPECT_EQ(aec_->afd.enable, 1u);
  EXPECT_EQ(aec_->antibanding, 1u);
  // The 3 is the third word of the flicker entry; the antibanding entry alone asked for policy 0.
  EXPECT_EQ(aec_->antibanding_fps_policy, 3u);
  EXPECT_EQ(aec_->asd.word0, 10u);
  EXPECT_EQ(aec_->asd.word8, 18u);
  EXPECT_EQ(aec_->asd.word6, 16u);
  EXPECT_EQ(aec_->awb_gains[0], 2.0f);
  EXPECT_EQ(aec_->awb_gains2[2], 1.6f);
  EXPECT_EQ(aec_->awb_info.dual_led_flux_gain, 0.75f);
  EXPECT_EQ(aec_->awb_info.decision, 6u);
  EXPECT_EQ(aec_->flash.led_mode, 1u);
  EXPECT_EQ(aec_->zsl_op, 1u);
  EXPECT_EQ(aec_->motion_tracking_enable, 1u);
}

// Each list ends with an LED mode entry whose code comes later. An led_mode still at 0 therefore
// proves that the walk stopped at the refused entry.
TEST_F(AecInputTest, ARefusedEntryEndsTheWalk) {
  // The two kinds of refusal differ in their result: the user lock ends the walk with 1, and a
  // value out of range ends it with -1.
  const struct {
    const char* name;
    std::function<void(_aec_internal_control*)> before;
    InputList list;
    int result;
  } cases[] = {
      {"antibanding under the user lock", [](_aec_internal_control* a) { a->lock.user = 1; },
       InputList().Words(AEC_INPUT_PARAM_ANTIBANDING, {1, 0}).Word(AEC_INPUT_PARAM_LED_MODE, 2), 1},
      {"flicker entry under the user lock", [](_aec_internal_control* a) { a->lock.user = 1; },
       InputList().Words(AEC_INPUT_PARAM_AFD_PARM, {1, 1, 0}).Word(AEC_INPUT_PARAM_LED_MODE, 2), 1},
      {"metering mode 7", [](_aec_internal_control*) {},
       InputList().Word(AEC_INPUT_PARAM_METERING_MODE, 7).Word(AEC_INPUT_PARAM_LED_MODE, 2), -1},
      {"antibanding mode 4", [](_aec_internal_control*) {},
       InputList().Words(AEC_INPUT_PARAM_ANTIBANDING, {4, 0}).Word(AEC_INPUT_PARAM_LED_MODE, 2), -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    aec_deinit(aec_);
    ASSERT_EQ(aec_init(&aec_), 0);
    c.before(aec_);
    EXPECT_EQ(Walk(c.list), c.result);
    EXPECT_EQ(aec_->flash.led_mode, 0u);
    EXPECT_EQ(aec_->antibanding, 0u);
    EXPECT_EQ(aec_->afd.enable, 0u);
    Logs();
  }
}

TEST_F(AecInputTest, UnhandledAndBrokenEntries) {
  // Code 0 is logged and passed over.
  EXPECT_EQ(Walk(InputList().Word(AEC_INPUT_PARAM_EXP_COMPENSATION, 3).Word(AEC_INPUT_PARAM_LED_MODE, 2)), 1);
  EXPECT_TRUE(Logged("AEC error: invalid param type: 0"));
  EXPECT_EQ(aec_->flash.led_mode, 2u);
  Logs();

  // A link back to an earlier code, or to a code without a slot, ends the walk.
  aec_core_input_info_type info;
  InputList().Word(AEC_INPUT_PARAM_ISO_MODE, 1).Build(&info);
  // Links must lead to higher codes. Going back from the ISO entry to brightness, code 2, is
  // rejected, which also keeps a circular list from looping for ever.
  info.slots[AEC_INPUT_PARAM_ISO_MODE].next = AEC_INPUT_PARAM_BRIGHTNESS_LVL;
  EXPECT_EQ(aec_process_parse_input_info(aec_, &info), 0);
  EXPECT_TRUE(Logged("AEC error: invalid param type: 2"));
  info.first = 40;
  EXPECT_EQ(aec_process_parse_input_info(aec_, &info), 0);
  EXPECT_TRUE(Logged("AEC error: invalid param type: 40"));
  // AEC_INPUT_PARAM_MAX marks the end of the chain, so a list starting with it is empty and
  // succeeds, whereas a null list gives 0.
  info.first = AEC_INPUT_PARAM_MAX;
  EXPECT_EQ(aec_process_parse_input_info(aec_, &info), 1);
  EXPECT_EQ(aec_process_parse_input_info(aec_, nullptr), 0);
}

// Covers entries whose effect depends on the present state: the LED mode on the previous mode, ZSL
// on the operating mode, and the ROI on the LED being lit.
TEST_F(AecInputTest, LedModeZslAndRoiEntries) {
  aec_->flash.led_mode = 1;
  aec_->flash.est_valid = 1;
  aec_->snap.flash_used = 9;
  EXPECT_EQ(Walk(InputList().Word(AEC_INPUT_PARAM_LED_MODE, 1)), 1);
  EXPECT_EQ(aec_->flash.est_valid, 1u);  // unchanged mode keeps the estimation
  EXPECT_EQ(Walk(InputList().Word(AEC_INPUT_PARAM_LED_MODE, 2)), 1);
  EXPECT_EQ(aec_->flash.est_valid, 0u);
  EXPECT_EQ(aec_->snap.flash_used, 0u);
  // Off is the exception to the rule above: repeating mode 0 still clears the estimation, although
  // nothing changed.
  aec_->flash.led_mode = 0;
  aec_->flash.est_valid = 1;
  Logs();
  EXPECT_EQ(Walk(InputList().Word(AEC_INPUT_PARAM_LED_MODE, 0)), 1);
  EXPECT_EQ(aec_->flash.est_valid, 0u);
  EXPECT_TRUE(Logged("LED off, reset led estimation."));

  aec_->op_mode = 4;
  EXPECT_EQ(Walk(InputList().Word(AEC_INPUT_PARAM_ZSL_OP, 1)), 1);
  // In operating mode 4 the ZSL entry is passed over without failing the walk, which still
  // returned 1.
  EXPECT_EQ(aec_->zsl_op, 0u);

  aec_->preview_width = 100;
  aec_->preview_height = 100;
  q3a_core_roi_configuration_type roi{};
  roi.num_roi = 1;
  roi.roi[0] = {50.0f, 50.0f, 10, 10, 1};
  // While the LED is on, a valid ROI is ignored and the walk still returns 1. The same entry is
  // accepted once the LED is off, and it then also starts the touch skip count at 5.
  aec_->flash.led_state = 1;
  EXPECT_EQ(Walk(InputList().Add(AEC_INPUT_PARAM_ROI, &roi, sizeof(roi))), 1);
  EXPECT_EQ(aec_->roi.enable, 0u);
  EXPECT_EQ(aec_->touch_ev.skip_count, 0u);
  aec_->flash.led_state = 0;
  EXPECT_EQ(Walk(InputList().Add(AEC_INPUT_PARAM_ROI, &roi, sizeof(roi))), 1);
  EXPECT_EQ(aec_->roi.enable, 1u);
  EXPECT_EQ(aec_->touch_ev.skip_count, 5u);
}

}  // namespace
