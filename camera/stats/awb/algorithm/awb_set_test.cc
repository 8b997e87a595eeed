/*
 * Drives the parameter setters and the tuning load of a white-balance instance, then checks its
 * fields, return codes and log lines. Parameters travel in an info record through
 * awb_core_set_param, or go straight to a setter. A tuning travels from a generated section
 * through parse_AWB_chromatix into an adapter, and LoadTuning moves the adapter's values into the
 * instance. Log lines collect in a shared capture that is emptied when read, so the order of reads
 * decides which call a line belongs to. The allocation counters and the forced allocation failure
 * are shared state too, and the tests that use them reset or clear them.
 */
#include "camera/stats/awb/algorithm/awb_set.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "camera/stats/awb/algorithm/awb_bayer_outlier.h"
#include "camera/stats/awb/algorithm/awb_bayer_utils.h"
#include "camera/stats/awb/awb_core_test_support.h"
#include "camera/stats/awb/awb_test_log.h"
#include "tools/camera_tuning_gen/camera_tuning_gen.h"
#include "platform/camera/camx_utils.h"

namespace {

using awb_testing::GeneratedAdapter;
using awb_testing::LoadTuning;
using awb_testing::NewInstance;
using awb_testing::TakeAwbLog;

// Reading drains the capture, so a second call returns just what was logged in between. Tests lean
// on this to tie a line to one step.
std::vector<std::string> Texts() {
  std::vector<std::string> texts;
  for (const auto& line : TakeAwbLog()) texts.push_back(line.text);
  return texts;
}

using awb_testing::Logged;

// Every test gets a fresh instance, so the first LoadTuning in a test is a first load, with no
// history buffer before it.
class AwbSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    awb_testing::InstallAwbLogCapture();
    awb_ = NewInstance();
    // A fatal failure in SetUp makes gtest skip the test body, so the tests may dereference awb_
    // without checking it again.
    ASSERT_NE(awb_, nullptr);
    info_ = std::make_unique<awb_set_param_info_type>();
  }
  // The log function is a global that outlives the fixture. Clearing it keeps code that runs after
  // this test from logging into the capture.
  void TearDown() override { g_awbLogFunction = nullptr; }

  // Sends one integer parameter through the public entry point. The record is wiped first, so
  // nothing written by an earlier call, such as a byte or a light-sensor value, can reach the
  // setter under test.
  int Set(uint32_t type, int32_t value) {
    *info_ = awb_set_param_info_type{};
    info_->type = type;
    info_->u.value = value;
    return awb_core_set_param(awb_.get(), info_.get());
  }
  // Float twin of Set. Passing 0.25 through Set would convert it to the integer 0 on the way in,
  // so fractional speeds need their own member.
  int SetFloat(uint32_t type, float value) {
    *info_ = awb_set_param_info_type{};
    info_->type = type;
    info_->u.conv_speed = value;
    return awb_core_set_param(awb_.get(), info_.get());
  }

  awb_testing::Instance awb_;
  std::unique_ptr<awb_set_param_info_type> info_;
};

// Covers three loads in a row: a first one that allocates, one of equal size that must keep the
// buffer, and one of another size that must swap it.
TEST_F(AwbSetTest, TheSameHistorySizeTwiceFreesAndAllocatesNothing) {
  auto adapter = GeneratedAdapter();
  CamX::Utils::ResetAllocationCounters();
  ASSERT_EQ(LoadTuning(awb_.get(), adapter.get()), 0);
  const auto after_first = CamX::Utils::GetAllocationCounters();
  // The history buffer is the one allocation a load makes through the counted allocator, so the
  // counts below can be read as history buffers alone.
  EXPECT_EQ(after_first.allocations, 1u);
  awb_history_entry_type* history = awb_->awb_history;
  // Comparing the pointer as well as the counters shows that the same block stays in place, so
  // pointers held to the history survive a reload of equal size.
  ASSERT_EQ(LoadTuning(awb_.get(), adapter.get(), 1), 0);
  EXPECT_EQ(CamX::Utils::GetAllocationCounters().allocations, after_first.allocations);
  EXPECT_EQ(CamX::Utils::GetAllocationCounters().frees, after_first.frees);
  EXPECT_EQ(awb_->awb_history, history);
  // A new size replaces the buffer and resets it.
  adapter->history_size = adapter->history_size == 10 ? 12 : 10;
  // One allocation and one free together mean the old block is released when the new one is made.
  // A missing free would leave the second counter unchanged.
  ASSERT_EQ(LoadTuning(awb_.get(), adapter.get()), 0);
  EXPECT_EQ(CamX::Utils::GetAllocationCounters().allocations, after_first.allocations + 1);
  EXPECT_EQ(CamX::Utils::GetAllocationCounters().frees, after_first.frees + 1);
  EXPECT_EQ(awb_->awb_history_buffer_size, adapter->history_size);
  // The last entry is checked because a reset that used the old, smaller size would miss it. The
  // value 16 is also what awb_->decision holds after a first load.
  EXPECT_EQ(awb_->awb_history[adapter->history_size - 1].word[13], 16);
  // The custom data keeps its own copy of the length, which has to follow the buffer or its users
  // would index by a stale size.
  EXPECT_EQ(awb_->awb_custom_data_p->aec_history_len, static_cast<int>(adapter->history_size));
}

// The size sets both an allocation and later indexing, so zero and huge values are pulled to the
// nearest end of 1 to 30 rather than refused. The load still returns 0.
TEST_F(AwbSetTest, HistorySizeOutsideOneToThirtyIsClampedWithALine) {
  auto adapter = GeneratedAdapter();
  struct Case {
    uint32_t tuned, used;
    const char* line;
    int aec_len;
  } cases[] = {{0, 1, "invalid tuning: history_size 0, clamped to 1", 1},
               {500000000, 30, "invalid tuning: history_size 500000000, clamped to 30", 30},
               {7, 7, nullptr, 7}};
  for (const auto& c : cases) {
    adapter->history_size = c.tuned;
    // Drops lines left by the previous case, so that a clamp message found below can come from
    // this load alone.
    TakeAwbLog();
    ASSERT_EQ(LoadTuning(awb_.get(), adapter.get()), 0);
    const auto lines = Texts();
    if (c.line != nullptr) {
      EXPECT_TRUE(Logged(lines, c.line)) << c.tuned;
    }
    EXPECT_EQ(awb_->awb_history_buffer_size, c.used);
    // The clamped number is also written into the instance's copy of the tuning. Code that reads
    // the tuning later therefore sees the size really in use, 30 and not 500000000.
    EXPECT_EQ(awb_->tuning.history_size, c.used);
    EXPECT_EQ(awb_->awb_custom_data_p->aec_history_len, c.aec_len);
  }
}

// Two parameter types write one field, so the last call wins whichever type it used: 5 through
// enable gives 2, then 1 through level gives 1, then 0 through enable gives 0.
TEST_F(AwbSetTest, MetadataEnableAndLevelShareOneField) {
  EXPECT_EQ(Set(AWB_SET_PARAM_METADATA_ENABLE, 5), 0);
  EXPECT_EQ(awb_->metadata_level, 2u);
  EXPECT_EQ(Set(AWB_SET_PARAM_METADATA_LEVEL, 1), 0);
  EXPECT_EQ(awb_->metadata_level, 1u);
  EXPECT_EQ(Set(AWB_SET_PARAM_METADATA_ENABLE, 0), 0);
  EXPECT_EQ(awb_->metadata_level, 0u);
  // These setters are called directly because the null has to reach them as the instance. They
  // answer 3, the code for a refused input.
  EXPECT_EQ(awb_set_metadata_enable(nullptr, 1), 3);
  EXPECT_EQ(awb_set_metadata_level(nullptr, 1), 3);
  EXPECT_EQ(awb_set_bypass_temporal_filter(nullptr, 1), 3);
  // Exactly three lines, one for each null call, which also shows that the valid calls above
  // logged nothing. glibc prints a null pointer as (nil), so the expected text depends on that
  // library.
  EXPECT_EQ(Texts(), std::vector<std::string>(3, "invalid input: " + std::string("(nil)")));
}

// Follows one instance through start, mode change and stop. The order matters, because what a mode
// does depends on the mode already running.
TEST_F(AwbSetTest, DualLedCalibrationModes) {
  // Starting a calibration (mode 2 while none runs) clears the collected points.
  awb_->dual_led_calib.point[1].valid = 1;
  // Seeded with a non-zero step, so that the 0 expected after the start must come from the reset.
  awb_->dual_led_calib.dual_led_calib_step = 2;
  ASSERT_EQ(Set(AWB_SET_PARAM_DUAL_LED_CALIB_MODE, 2), 0);
  EXPECT_EQ(awb_->dual_led_calib_mode, 2u);
  EXPECT_EQ(awb_->dual_led_calib.dual_led_calib_step, 0u);
  EXPECT_EQ(awb_->dual_led_calib.point[1].valid, 0u);
  // Mode 1 while mode 2 runs only stores 1.
  awb_->dual_led_calib.point[0].valid = 1;
  // Seeded again after the start has cleared it. If mode 1 reset the state as a start does, both
  // values would drop to 0.
  awb_->dual_led_calib.dual_led_calib_step = 1;
  ASSERT_EQ(Set(AWB_SET_PARAM_DUAL_LED_CALIB_MODE, 1), 0);
  EXPECT_EQ(awb_->dual_led_calib_mode, 1u);
  EXPECT_EQ(awb_->dual_led_calib.point[0].valid, 1u);
  EXPECT_EQ(awb_->dual_led_calib.dual_led_calib_step, 1u);
  // Mode 0 sets the state to 3.
  ASSERT_EQ(Set(AWB_SET_PARAM_DUAL_LED_CALIB_MODE, 0), 0);
  EXPECT_EQ(awb_->dual_led_calib_mode, 0u);
  // The step becomes 3 while point[0] stays valid: stopping keeps the collected points, and it is
  // the next start that discards them.
  EXPECT_EQ(awb_->dual_led_calib.dual_led_calib_step, 3u);
  EXPECT_EQ(awb_->dual_led_calib.point[0].valid, 1u);
}

// Speeds above 0 and up to 1 enable the feature. Zero switches it off silently, while values
// outside 0 to 1 switch it off and log a line.
TEST_F(AwbSetTest, ConvergenceSpeed) {
  struct Case {
    float speed;
    uint32_t enable;
    bool logged;
  } cases[] = {{1.0f, 1, false}, {0.25f, 1, false}, {0.0f, 0, false}, {1.01f, 0, true}, {-0.5f, 0, true}};
  for (const auto& c : cases) {
    // Set to 1 before each case, so a 0 afterwards proves that this call cleared it.
    awb_->conv_speed.enable = 1;
    // A rejected speed still returns 0. The caller can't tell a refusal from the return code, just
    // from the log or the enable flag.
    EXPECT_EQ(SetFloat(AWB_SET_PARAM_CONV_SPEED, c.speed), 0);
    EXPECT_EQ(awb_->conv_speed.enable, c.enable) << c.speed;
    if (c.enable) {
      EXPECT_EQ(awb_->conv_speed.conv_speed, c.speed);
    }
    EXPECT_EQ(Texts(), c.logged ? std::vector<std::string>{"Invalid AWB convergence Speed"}
                                : std::vector<std::string>{});
  }
}

// Covers parameters that are stored for later use, with the few conversions made on the way in.
TEST_F(AwbSetTest, StoredRequestsAndTheHdrFlag) {
  *info_ = awb_set_param_info_type{};
  info_->type = AWB_SET_PARAM_DUAL_LED_FORCE_IDX;
  // The byte is read as a signed 8-bit number, so 0xff arrives as -1.
  info_->u.byte = 0xff;
  EXPECT_EQ(awb_core_set_param(awb_.get(), info_.get()), 0);
  EXPECT_EQ(awb_->dual_led_forced_idx, -1);
  EXPECT_EQ(Set(AWB_SET_PARAM_OP_MODE, 2), 0);
  EXPECT_EQ(awb_->core_op_mode, 2u);
  EXPECT_EQ(Set(AWB_SET_PARAM_FAST_START, 1), 0);
  EXPECT_EQ(awb_->fast_start, 1u);
  EXPECT_EQ(Set(AWB_SET_PARAM_BYPASS_TEMPORAL_FILTER, 1), 0);
  EXPECT_EQ(awb_->bypass_temporal_filter, 1u);
  // The order is deliberate: 2 raises the flag first, so the following 1 has something to clear,
  // and 3 shows that being non-zero isn't enough.
  for (uint8_t hdr : {2, 1, 3}) {
    *info_ = awb_set_param_info_type{};
    info_->type = AWB_SET_PARAM_SNAPSHOT_HDR;
    info_->u.byte = hdr;
    EXPECT_EQ(awb_core_set_param(awb_.get(), info_.get()), 0);
    EXPECT_EQ(awb_->stats_format_flag, hdr == 2 ? 1u : 0u);
  }
  *info_ = awb_set_param_info_type{};
  // Two members are sent at once, one integer and one float, to show that the whole light-sensor
  // record is taken over.
  info_->type = AWB_SET_PARAM_ALS;
  info_->u.als.status = 0x1234;
  info_->u.als.ir = 5.5f;
  EXPECT_EQ(awb_core_set_param(awb_.get(), info_.get()), 0);
  EXPECT_EQ(awb_->als.status, 0x1234u);
  EXPECT_EQ(awb_->als.ir, 5.5f);
}

// Takes the same record through three situations: no colour temperature, no history, then both
// present. The call returns 1 in all of them, so role_switched is what tells a completed switch
// from a skipped one.
TEST_F(AwbSetTest, RoleSwitch) {
  _awb_role_switch_params_t record{};
  record.switch_request = 1;
  record.sync_mode = 1;
  record.gains[0] = 2.0f;
  record.gains[1] = 1.0f;
  record.gains[2] = 1.6f;
  record.last_wb[0] = 1.9f;
  record.decision = 6;
  record.color_temp = 0;
  // A mark in the trailing part of the record. The byte comparison below fails if just the named
  // fields are copied.
  record.rest[0] = 0x42;
  // Colour temperature 0: only the record is stored.
  EXPECT_EQ(awb_set_role_switch(awb_.get(), &record), 1);
  EXPECT_EQ(std::memcmp(&awb_->role_switch, &record, sizeof(record)), 0);
  // Storing the record and acting on it are separate steps. With colour temperature 0 the gains in
  // use stay untouched and no line is logged.
  EXPECT_EQ(awb_->role_switched, 0u);
  EXPECT_EQ(awb_->initial_gains.r, 0.0f);
  EXPECT_TRUE(TakeAwbLog().empty());
  // No history yet.
  record.color_temp = 5000;
  EXPECT_EQ(awb_set_role_switch(awb_.get(), &record), 1);
  EXPECT_EQ(Texts(), std::vector<std::string>{"Skip switch for the first time, return..."});
  EXPECT_EQ(awb_->role_switched, 0u);
  // With a history: the record's gains, decision and colour temperature are taken.
  auto adapter = GeneratedAdapter();
  // The load provides the history buffer that was missing. It also writes initial gains from the
  // tuning, which the switch must then replace with those of the record.
  ASSERT_EQ(LoadTuning(awb_.get(), adapter.get()), 0);
  // Removes the lines of the load, since exactly one line is expected from the switch below.
  TakeAwbLog();
  EXPECT_EQ(awb_set_role_switch(awb_.get(), &record), 1);
  EXPECT_EQ(awb_->role_switched, 1u);
  EXPECT_EQ(awb_->initial_gains.r, 2.0f);
  EXPECT_EQ(awb_->initial_gains.b, 1.6f);
  EXPECT_EQ(awb_->last_wb[0], 1.9f);
  EXPECT_EQ(awb_->color_temp, 5000u);
  EXPECT_EQ(awb_->decision, 6);
  // The ratios are the green gain over the red and blue gains: 1.0 / 2.0 = 0.5 and 1.0 / 1.6 =
  // 0.625.
  EXPECT_FLOAT_EQ(awb_->current_rg, 0.5f);
  EXPECT_FLOAT_EQ(awb_->current_bg, 0.625f);
  const auto lines = Texts();
  ASSERT_EQ(lines.size(), 1u);
  // rfind with position 0 can match just at the start, so this is a prefix test. The rest of the
  // line may change without breaking it.
  EXPECT_EQ(lines[0].rfind("Role Switch Completed with  CT=5000 RGain=2.000000", 0), 0u) << lines[0];
  // A null instance is the one case here that returns 0.
  EXPECT_EQ(awb_set_role_switch(nullptr, &record), 0);
  EXPECT_EQ(Texts(), std::vector<std::string>{"Null Pointer..."});
}

// The latch copies LED values on the change of led_estimation_state from 0 to 1 and holds them
// until the next such change, so values that arrive during an estimation don't disturb it.
TEST_F(AwbSetTest, LedCombinationsLatchOnlyWhenAFlashEstimationStarts) {
  auto params = std::make_unique<awb_set_aec_parms_core>();
  *params = awb_set_aec_parms_core{};
  params->flash_flags = 3;
  params->led[0].value[0] = 11;
  params->led[0].value[1] = 12;
  params->led[1].value[0] = 21;
  params->led[1].value[1] = 22;
  params->led[1].value[4] = 25;
  params->led[2].value[0] = 31;
  params->led[2].value[1] = 32;
  // Each step pairs the state sent with the value the latch must hold after the call.
  struct Step {
    uint32_t state;
    uint32_t led0;  // what led0_latch[0] holds afterwards
  } steps[] = {{1, 11}, {1, 11}, {0, 11}, {1, 111}};
  // The first step starts an estimation and takes 11. Staying at 1 and falling to 0 both keep it.
  // The last step rises from 0 again and takes 111.
  for (const Step& s : steps) {
    params->led_estimation_state = s.state;
    // The new value is supplied just for the second start, so finding 111 in the latch proves that
    // this start read the parameters afresh.
    if (s.led0 == 111) params->led[0].value[0] = 111;
    ASSERT_EQ(awb_set_aec_parameters(awb_.get(), params.get()), 0);
    params->led[0].value[0] = 99;  // a later change must not reach the latch without a new start
    EXPECT_EQ(awb_->aec.led0_latch[0], s.led0);
    EXPECT_EQ(awb_->aec.led0_latch_copy[0], s.led0);
    params->led[0].value[0] = 11;
  }
  EXPECT_EQ(awb_->aec.led0_latch[1], 12u);
  EXPECT_EQ(awb_->aec.led1_latch[0], 21u);
  EXPECT_EQ(awb_->aec.led1_latch[1], 22u);
  // The third latch slot is filled from value[4], not value[2], so the slots don't map one to one
  // onto the source array.
  EXPECT_EQ(awb_->aec.led1_latch[2], 25u);
  EXPECT_EQ(awb_->aec.led2_latch[1], 32u);
  EXPECT_EQ(awb_->main_flash, 1u);
  // Null parameters are refused with 3 and one log line. As the line count is 1, the four valid
  // calls were silent.
  EXPECT_EQ(awb_set_aec_parameters(awb_.get(), nullptr), 3);
  EXPECT_EQ(Texts().size(), 1u);
}

// A zero threshold turns the feature off in the derived values even though the tuning enables it.
// A usable threshold in a later load turns it on again.
TEST_F(AwbSetTest, CorrelationFrameSkipWithAZeroThresholdIsDisabled) {
  auto adapter = GeneratedAdapter();
  adapter->cfs_enable = 1;
  adapter->cfs_skip_threshold = 0;
  ASSERT_EQ(LoadTuning(awb_.get(), adapter.get()), 0);
  EXPECT_TRUE(Logged(Texts(), "Disable CFS, skip threshold is 0. Incorrect tuning value."));
  EXPECT_EQ(awb_->derived.cfs_enable, 0u);
  adapter->cfs_skip_threshold = 4;
  ASSERT_EQ(LoadTuning(awb_.get(), adapter.get()), 0);
  // The earlier message was drained when it was checked, so its absence here speaks for the second
  // load alone.
  EXPECT_FALSE(Logged(Texts(), "Disable CFS, skip threshold is 0. Incorrect tuning value."));
  EXPECT_EQ(awb_->derived.cfs_enable, 1u);
  EXPECT_EQ(awb_->derived.cfs_skip_threshold, 4);
}

// Plants inputs whose derived results can be worked out by hand, then checks the defaults,
// products, reciprocals and truncations of one load.
TEST_F(AwbSetTest, DerivedValuesOfAGeneratedTuning) {
  auto adapter = GeneratedAdapter(3);
  // Zero stands for not tuned here, and the load puts 80 in its place.
  adapter->ext_int30972 = 0;
  adapter->frame_skip_enable = 0x10000;  // low 16 bits 0: defaults
  // The scales differ so that a swap would show: red is 0.5 x 2 = 1 and blue is 0.25 x 4 = 1,
  // while swapped scales would give 2 and 0.5.
  adapter->extension.points[2] = {0.5f, 0.25f};
  adapter->extension.point_scale_rg = 2.0f;
  adapter->extension.point_scale_bg = 4.0f;
  // The pairs become reciprocals, but zero and negative entries give 1. Thus 0.5 turns into 2, -1
  // into 1, 0 into 1 and 4 into 0.25, and no division by zero can occur.
  adapter->ext_pairs31124[0] = {0.5f, -1.0f};
  adapter->ext_pairs31124[1] = {0.0f, 4.0f};
  float f = 2.9f;
  // The block is raw bytes, so floats are copied in by bit pattern. The load converts them toward
  // zero: 2.9 gives 2 and -7.5 gives -7, where rounding down would give -8.
  std::memcpy(adapter->block1552, &f, 4);
  f = -7.5f;
  std::memcpy(adapter->block1552 + 4, &f, 4);
  ASSERT_EQ(LoadTuning(awb_.get(), adapter.get()), 0);
  const awb_tuning_derived_type& d = awb_->derived;
  EXPECT_EQ(d.value30972, 80);
  EXPECT_EQ(d.dfs_words[0], 2u);
  EXPECT_EQ(d.dfs_words[1], 1u);
  EXPECT_EQ(d.dfs_words[2], 0u);
  EXPECT_EQ(d.dfs_param[0], 1.0f);
  EXPECT_EQ(d.dfs_param[1], 3.0f);
  EXPECT_EQ(d.ext_point_rg[2], 0.5f);
  EXPECT_EQ(d.ext_point_rg_scaled[2], 1.0f);
  EXPECT_EQ(d.ext_point_bg_scaled[2], 1.0f);
  EXPECT_EQ(d.reciprocal[0][0], 2.0f);
  EXPECT_EQ(d.reciprocal[0][1], 1.0f);
  EXPECT_EQ(d.reciprocal[1][0], 1.0f);
  EXPECT_EQ(d.reciprocal[1][1], 0.25f);
  EXPECT_EQ(d.block1552_int[0], 2);
  EXPECT_EQ(d.block1552_int[1], -7);
  EXPECT_EQ(d.screening_limits[0], 100.0f);
  EXPECT_EQ(awb_->tuning_loaded, 1u);
  EXPECT_EQ(awb_->bayer.grid_cache_enable, 1);
  for (int k = 0; k < 16; ++k) {
    EXPECT_EQ(awb_->bayer.ref_rg[k], adapter->reference_points[k].rg);
    EXPECT_EQ(awb_->bayer.ref_bg[k], adapter->reference_points[k].bg);
  }
  // First load: initial gains and colour temperature from the tuning, state reset.
  EXPECT_EQ(awb_->first_init, 0u);
  // The start values for the first frames come from the tuning, and current_gains is seeded with
  // them as well, so both have to agree.
  EXPECT_EQ(awb_->initial_gains.r, adapter->default_initial_gains.r);
  EXPECT_EQ(awb_->initial_gains.color_temp, adapter->default_cct);
  EXPECT_EQ(awb_->current_gains[2], adapter->default_initial_gains.b);
  EXPECT_EQ(awb_->decision, 16);
  EXPECT_EQ(awb_->frame_skip_values[9], 100.0f);
  EXPECT_EQ(awb_->cfs_ref_reset, 1u);
}

// The frame path's tuning comes from the places this plug-in gives it in the section: a generated
// section with distinct values in each place lands in the instance fields that read it.
TEST_F(AwbSetTest, FramePathTuningLoadsFromItsPlaces) {
  // The values take the full route here, from section through parse to adapter and load. This also
  // tests the parser's offsets, which tests that start from an adapter skip.
  auto section = std::make_unique<awb_algo_struct_type>();
  // The generated section supplies plausible values everywhere. The lines below overwrite chosen
  // places with distinct numbers, so a field read from a neighbouring place shows up.
  camera_tuning_gen::generate_awb_section(camera_tuning_gen::chromatix_blob_specs()[5],
                                          section.get());
  awb_algo_struct_type& s = *section;
  // The groups are the gain maxima, the gain minima, the two aggressiveness values and the
  // normalisation switch, in that order. The checks pick a different index in each group to catch
  // a shift.
  s.gain_update = {{3.5f, 3.0f, 3.25f}, {1.0f, 1.125f, 1.25f}, {0.375f, 0.625f}, 1};
  s.frame_switches = {1, 2, 3, 4, {}};
  s.words16332[0] = 1;
  s.words16332[1] = 300;
  s.words16332[2] = 5;
  s.record6308_e[kAwbHistoryStabilityWord] = 1;
  s.words1792[kAwbCcmEnableWord] = 7;
  s.words1792[kAwbCcmPerFrameWord] = 8;
  s.led_words8240[0] = 9;
  s.led_param8248[0] = 0.625f;
  s.led_param8248[1] = 0.75f;
  // The fraction is there to show truncation: 5499.9 has to arrive as 5499, not 5500.
  s.led_param8248[2] = 5499.9f;
  s.param8264[1] = 20.0f;
  s.param8264[2] = 30.0f;
  s.preflash.enable = 11;
  s.flash.preflash_enable = 12;
  s.temporal = {{1, 0, 1}, {40, 50, 60}, {1, 1, 0, 1}, 1, {}};
  s.screening.stat_low_lux_thr = 123;
  s.screening.white_exp_margin = 17;
  s.dual_led_settings.entry_count = 17;  // one past the table
  // Entry 15 is the last one in the table. It must survive when the count of 17 is cut to 16.
  s.dual_led_settings.entry[15].rg = 0.5f;
  s.scale_count = 4;
  // The instance keeps a single limit, the mean of the two: (0.75 + 1.5) / 2 = 1.125.
  s.extreme_blue_limit[0] = 0.75f;
  s.extreme_blue_limit[1] = 1.5f;
  s.green_offsets[0] = -2;
  s.green_offsets[1] = 5;
  s.green_offsets[2] = 1;
  s.grey_zone_cluster_weight[2] = 7;
  // A negative default combined with extension mode 0 leads to gain_adjust_mode 4.
  s.derived_mode_default = -1;
  s.ext_mode = 0;
  auto adapter = std::make_unique<awb_algo_tuning_adapter>();
  ASSERT_EQ(parse_AWB_chromatix(section.get(), adapter.get()), 1);
  // Discards anything the parser logged, so the clamp message checked next belongs to the load.
  TakeAwbLog();
  ASSERT_EQ(LoadTuning(awb_.get(), adapter.get()), 0);
  EXPECT_TRUE(Logged(Texts(), "invalid tuning: dual_led_settings entry_count 17, clamped to 16"));

  const awb_frame_tuning_type& f = awb_->frame_tuning;
  EXPECT_EQ(f.gain_max[1], 3.0f);
  EXPECT_EQ(f.gain_min[2], 1.25f);
  EXPECT_EQ(f.aggressiveness[0], 0.375f);
  EXPECT_EQ(f.aggressiveness[1], 0.625f);
  EXPECT_EQ(awb_->gain_normalize_enable, 1u);
  EXPECT_EQ(f.cct_temp_filter_en, 1u);
  EXPECT_EQ(f.single_frame_mode, 2u);
  EXPECT_EQ(f.face_awb_enable, 3u);
  EXPECT_EQ(f.frame_skip_count, 4u);
  EXPECT_EQ(f.exp_skip_override[0], 1);
  EXPECT_EQ(f.exp_skip_override[1], 300);
  EXPECT_EQ(f.exp_skip_override[2], 5);
  EXPECT_EQ(f.history_stability_enable, 1u);
  EXPECT_EQ(f.gain_adjust_mode, 4u);  // a negative derived mode selects no adjustment
  EXPECT_EQ(f.ccm_enable, 7u);
  EXPECT_EQ(f.ccm_per_frame, 8u);
  EXPECT_EQ(f.single_led_mode, 9u);
  EXPECT_EQ(f.led_rg, 0.625f);
  EXPECT_EQ(f.led_bg, 0.75f);
  EXPECT_EQ(f.led_cct, 5499u);
  EXPECT_EQ(f.led_calibrated_sensitivity[0], 20.0f);
  EXPECT_EQ(f.led_calibrated_sensitivity[1], 30.0f);
  EXPECT_EQ(f.preflash_handling_enable, 11u);
  EXPECT_EQ(f.preflash_enhance_enable, 12u);
  EXPECT_EQ(f.dual_led.entry_count, 16);
  EXPECT_EQ(f.dual_led.entry[15].rg, 0.5f);
  const awb_temporal_type& t = awb_->bayer.temporal;
  EXPECT_EQ(t.lock_enable[1], 0);
  EXPECT_EQ(t.lock_exp_limit[2], 60);
  EXPECT_EQ(t.stability_enable[2], 0);
  EXPECT_EQ(t.stability_enable[3], 1);
  EXPECT_EQ(t.write_back, 1);
  EXPECT_EQ(awb_->bayer.screening_tuning.stat_low_lux_thr, 123);
  EXPECT_EQ(awb_->bayer.screening_tuning.white_exp_margin, 17);
  EXPECT_EQ(awb_->sample_step, 4u);
  const awb_bayer_struct_t& b = awb_->bayer;
  EXPECT_EQ(b.extreme_blue_limit, 1.125f);
  EXPECT_EQ(b.grey_zone_cluster_weight[2], 7);
  // The green-zone offsets move the lines and levels by their cells.
  const int* rg = b.ref_rg_idx;
  const int* bg = b.ref_bg_idx;
  const int fl = b.outlier_distance.distance[2];
  EXPECT_EQ(b.green_line1_rg, std::min(rg[6], rg[4]) - fl - 2);
  EXPECT_EQ(b.green_line2_rg, rg[6] - fl + 5);
  EXPECT_EQ(b.green_h_level, bg[5] + 1);

  // The extension mode 2 selects the triangle adjustment whatever the default mode says.
  s.ext_mode = 2;
  // The adapter is a copy of the section's values, so a change to the section needs a new parse
  // before it can reach the instance.
  ASSERT_EQ(parse_AWB_chromatix(section.get(), adapter.get()), 1);
  ASSERT_EQ(LoadTuning(awb_.get(), adapter.get()), 0);
  EXPECT_EQ(awb_->frame_tuning.gain_adjust_mode, 2u);
}

// Only scale counts 4 and 16 in this list are accepted, and the others fall back to 1, which
// leaves the thresholds whole. The thresholds shrink with the count used, some by integer and some
// by float division.
TEST_F(AwbSetTest, ScaleCountAndTheThresholdsItDivides) {
  auto adapter = GeneratedAdapter();
  adapter->mlc_count_threshold[0] = 1000;
  // Chosen negative and uneven to fix the rounding: C++ truncates toward zero, so with 16 it goes
  // from -999 to -62 and then to -3.
  adapter->mlc_count_threshold[1] = -999;
  adapter->single_color.record_count = 2;
  // Index 1 lies within the record count of 2 and gets divided: 90 / 16 = 5. Index 2 holds the
  // same number but must stay at 90.
  adapter->single_color.record[1].count_threshold[0] = 90;
  adapter->single_color.record[2].count_threshold[0] = 90;  // beyond the count
  adapter->mlc_record[0].enable = 1;
  adapter->mlc_record[0].count_threshold[0] = 10.0f;
  // A disabled record keeps its threshold as tuned, whatever the scale.
  adapter->mlc_record[1].enable = 0;
  adapter->mlc_record[1].count_threshold[0] = 10.0f;
  adapter->outdoor_special[7].count_threshold[1] = 33;
  adapter->outdoor_special[4].count_threshold[1] = 33;  // records 4 to 6 divide their f32 pair
  adapter->outdoor_special[5].count_threshold_f[0] = 3.0f;
  adapter->extreme_cct.table[2][5] = 6.0f;
  adapter->extreme_cct.counts_b[3] = -33;
  adapter->extreme_cct.count_f = 12.0f;
  adapter->extreme_cct.counts_c[2] = 35;
  struct Case {
    uint32_t tuned, used;
  } cases[] = {{12, 1}, {16, 16}, {32, 1}, {0, 1}, {4, 4}};
  for (const auto& c : cases) {
    adapter->scale_count = c.tuned;
    // The same adapter is loaded for every case and the expected numbers start from its full
    // values each time. This holds because the division is done on the instance's copy, so
    // thresholds don't shrink from load to load.
    ASSERT_EQ(LoadTuning(awb_.get(), adapter.get()), 0);
    const int s = static_cast<int>(c.used);
    SCOPED_TRACE(c.tuned);
    EXPECT_EQ(awb_->derived.scale_count, c.used);
    // Divided by the parse and again by the misleading-colour step.
    EXPECT_EQ(awb_->tuning.mlc_count_threshold[0], (1000 / s) / s);
    EXPECT_EQ(awb_->tuning.mlc_count_threshold[1], (-999 / s) / s);
    EXPECT_EQ(awb_->tuning.single_color.record[1].count_threshold[0], 90u / c.used);
    EXPECT_EQ(awb_->tuning.single_color.record[2].count_threshold[0], 90u);
    EXPECT_FLOAT_EQ(awb_->tuning.mlc_record[0].count_threshold[0], 10.0f / s);
    EXPECT_FLOAT_EQ(awb_->tuning.mlc_record[1].count_threshold[0], 10.0f);
    EXPECT_EQ(awb_->tuning.outdoor_special[7].count_threshold[1], 33u / c.used);
    EXPECT_EQ(awb_->tuning.outdoor_special[4].count_threshold[1], 33u);
    EXPECT_FLOAT_EQ(awb_->tuning.outdoor_special[5].count_threshold_f[0], 3.0f / s);
    EXPECT_FLOAT_EQ(awb_->tuning.extreme_cct.table[2][5], 6.0f / s);
    EXPECT_EQ(awb_->tuning.extreme_cct.counts_b[3], -33 / s);
    EXPECT_FLOAT_EQ(awb_->tuning.extreme_cct.count_f, 12.0f / s);
    EXPECT_EQ(awb_->tuning.extreme_cct.counts_c[2], 35 / s);
  }
}

// Counts in the tuning decide how much is copied into fixed arrays. Oversized ones are cut to the
// room available and negative ones copy nothing, each with a log line, and the load still
// succeeds.
TEST_F(AwbSetTest, TableCountsFromTheTuningAreClampedToTheirRoom) {
  auto adapter = GeneratedAdapter();
  // Each entry holds its index plus one, so the value 1400 at index 1399 proves that the copy
  // reached the last slot and stayed aligned.
  for (uint32_t k = 0; k < 1400; ++k) adapter->triangle_table[k] = k + 1;
  adapter->triangle_config[0] = 100;  // C1
  adapter->triangle_rows = 20;        // R1: 2,000 entries
  adapter->triangle_config[1] = 7;    // C2
  adapter->table25248_rows = -3;
  adapter->single_color.record_count = 9;
  adapter->mlc_zone_count = 31;
  TakeAwbLog();
  ASSERT_EQ(LoadTuning(awb_.get(), adapter.get()), 0);
  const auto lines = Texts();
  EXPECT_TRUE(Logged(lines, "invalid tuning: triangle_table holds 2000 entries, clamped to 1400"));
  EXPECT_TRUE(Logged(lines, "invalid tuning: table25248 has a negative count (-3 x 7), nothing copied"));
  EXPECT_TRUE(Logged(lines, "invalid tuning: single_color record_count 9, clamped to 8"));
  EXPECT_TRUE(Logged(lines, "invalid tuning: mlc_zone_count 31, only 30 zones used"));
  EXPECT_EQ(awb_->derived.triangle_table[1399], 1400u);
  EXPECT_EQ(awb_->bayer.mlc_zone_count, 31u);  // reported as tuned
  EXPECT_EQ(awb_->bayer.single_color_block_count, 8);

  // A negative count is stored as 0, unlike the oversized 31 above, which is kept as tuned.
  adapter->mlc_zone_count = -2;
  adapter->triangle_rows = 2;
  std::memset(adapter->triangle_table, 0, sizeof(adapter->triangle_table));
  // The two marks sit on either side of the copy limit of 2 x 100 = 200 entries. Index 200 held
  // 201 after the first load, so the 0 found there shows that the old tail is cleared too.
  adapter->triangle_table[199] = 5;
  adapter->triangle_table[200] = 6;
  ASSERT_EQ(LoadTuning(awb_.get(), adapter.get(), 1), 0);
  EXPECT_TRUE(Logged(Texts(), "invalid tuning: mlc_zone_count -2 is negative, no zone used"));
  EXPECT_EQ(awb_->bayer.mlc_zone_count, 0u);
  EXPECT_EQ(awb_->derived.triangle_table[199], 5u);
  EXPECT_EQ(awb_->derived.triangle_table[200], 0u);  // R1 x C1 = 200 entries copied
}

// Running out of memory isn't reported through the return code: the load returns 0 and leaves a
// null history, which later users have to check for.
TEST_F(AwbSetTest, AFailedHistoryAllocationLeavesNoHistory) {
  auto adapter = GeneratedAdapter();
  // Zero means that the very next counted allocation fails, which is the history buffer.
  CamX::Utils::FailAllocationsAfter(0);
  ASSERT_EQ(LoadTuning(awb_.get(), adapter.get()), 0);
  // The failure switch is shared by the whole process, so it is cleared at once, before a later
  // allocation in this test or another can trip over it.
  CamX::Utils::ClearAllocationFailure();
  EXPECT_TRUE(Logged(Texts(), "cannot allocate memory for awb_history. malloc failed"));
  EXPECT_EQ(awb_->awb_history, nullptr);
  // The role switch then stops at its first step.
  _awb_role_switch_params_t record{};
  record.switch_request = 1;
  record.sync_mode = 1;
  record.color_temp = 5000;
  // The colour temperature is non-zero here, so the absent history is what prevents the switch.
  EXPECT_EQ(awb_set_role_switch(awb_.get(), &record), 1);
  EXPECT_EQ(awb_->role_switched, 0u);
}

// Every byte of the adapter comes from outside: a tuning of random bytes (NaN and infinite ratios,
// huge and negative counts and widths) loads, configures and is searched without leaving the
// instance (the sanitizer builds check the arithmetic).
TEST_F(AwbSetTest, ARandomTuningLoadsWithinTheInstance) {
  auto adapter = std::make_unique<awb_algo_tuning_adapter>();
  // A fixed seed makes every run use the same bytes, so a failure can be reproduced.
  uint32_t state = 12345;
  for (int round = 0; round < 4; ++round) {
    auto* bytes = reinterpret_cast<uint8_t*>(adapter.get());
    for (size_t k = 0; k < sizeof(*adapter); ++k) {
      // A linear congruential generator that relies on unsigned wrap-around. The top byte is used
      // because the low bits of such a generator repeat after short periods.
      state = state * 1664525u + 1013904223u;
      bytes[k] = static_cast<uint8_t>(state >> 24);
    }
    // Random bytes may not hit NaN or infinity in the reference points, so one round plants them
    // on purpose.
    if (round == 1) {
      for (auto& p : adapter->reference_points) p = {NAN, INFINITY};
    }
    ASSERT_EQ(LoadTuning(awb_.get(), adapter.get(), 1), 0);
    EXPECT_GE(awb_->awb_history_buffer_size, 1u);
    EXPECT_LE(awb_->awb_history_buffer_size, 30u);
    const awb_bayer_struct_t& b = awb_->bayer;
    for (int p = 0; p < 16; ++p) {
      // Grid cells run from 0 to 240 on each axis, and they are used as indices. Even a NaN or
      // infinite ratio has to end up in this range.
      EXPECT_GE(b.ref_rg_idx[p], 0);
      EXPECT_LE(b.ref_rg_idx[p], 240);
    }
    for (int line = 0; line < AWB_LINE_COUNT; ++line) {
      const int n = awb_bayer_line_count(&awb_->bayer, static_cast<awb_reference_line>(line));
      // A line holds at least one cell and at most the 241 cells of a full axis, so loops over it
      // neither vanish nor run past the grid.
      EXPECT_GE(n, 1);
      EXPECT_LE(n, 241);
    }
    int position, wb, wa, ca, cb, rg, bg;
    // The results are ignored on purpose. The call matters for the memory and arithmetic it
    // touches under a sanitizer.
    awb_bayer_subzones_search_dayline2(&awb_->bayer, 3, &position, &wb, &wa, &ca, &cb);
    awb_bayer_float_to_grid_conversion(awb_.get(), NAN, 1e30f, &rg, &bg);
    EXPECT_GE(rg, 0);
    EXPECT_LE(bg, 240);
    // Runs over all zones there is room for, not just the tuned count, since a random tuning may
    // claim any number.
    for (int z = 0; z < kAwbMlcZoneMax; ++z) {
      int box[4];
      awb_bayer_outlier_mlc_zone_with_offset(awb_.get(), z, &box[0], &box[1], &box[2], &box[3]);
    }
    awb_bayer_outlier_compute_ratio_mlc_zones(awb_.get());
  }
}

// Covers a missing parameter record and a record whose pointers are null. The first is refused
// with 3, the second passes the outer call and is refused further in.
TEST_F(AwbSetTest, NullTuningInputs) {
  EXPECT_EQ(awb_set_init_chromatix(awb_.get(), nullptr), 3);
  // The expected text has to repeat the instance's address as %p prints it. The literal carries
  // the 0x prefix, so the lambda drops the first two characters of its own copy.
  EXPECT_EQ(Texts(), std::vector<std::string>{"invalid input: " + std::string("0x") +
                                              [&] {
                                                char t[32];
                                                std::snprintf(t, sizeof(t), "%p", static_cast<void*>(awb_.get()));
                                                return std::string(t + 2);
                                              }() + ",(nil)"});
  awb_tuning_params_type params{};
  EXPECT_EQ(awb_set_init_chromatix(awb_.get(), &params), 0);  // runs the settings, which refuse
  EXPECT_EQ(Texts(), std::vector<std::string>{"invalid input: (nil),(nil)"});
  // The refused load doesn't use up the first-load state, so a later valid tuning would still set
  // the initial gains. After a real load this field is 0.
  EXPECT_EQ(awb_->first_init, 1u);
}

}  // namespace

namespace {

// The screening's outlier distances, its exposure adjustments, the green zone's values, the face
// mode, the extended switch and the pre-flash zone switch come from their places in the section.
TEST_F(AwbSetTest, TheTuningLoadFillsTheScreeningValuesFromTheirPlaces) {
  // Starts from the section again, because several of these values lie in raw blocks whose offsets
  // are known to the parser.
  auto section = std::make_unique<awb_algo_struct_type>();
  camera_tuning_gen::generate_awb_section(camera_tuning_gen::chromatix_blob_specs()[0], section.get());
  awb_outlier_distance_type& first = section->outlier_distance[0];
  // Consecutive numbers from 30 make a shifted or swapped index visible in the checks.
  for (int k = 0; k < 7; ++k) first.distance[k] = 30 + k;
  first.day_zone_base_distance[0] = 41;
  first.day_zone_base_distance[1] = 42;
  first.a_h_cluster_left_distance = 43;
  section->outlier_distance[1].distance[1] = 99;  // the second record is not the set in use
  section->words1792[kAwbOutlierAdjustWord] = 1;
  section->screening_flag = 1;
  awb_lowlight_adjust_tuning_type lowlight{};
  for (int k = 0; k < 6; ++k) lowlight.lowlight_table[k] = {100 + k, 0.5f * k, -0.5f * k, 1.0f * k};
  lowlight.gain_adj_table_fixed = 1;
  const int64_t exp[4] = {11, 12, 13, 14};
  std::memcpy(lowlight.gain_adj_exp, exp, sizeof(exp));
  // The low-light record lives inside a byte block at a fixed offset. Copying its bytes avoids a
  // cast to a type the block may not be aligned for.
  std::memcpy(section->block5668 + kAwbLowlightAdjustByte, &lowlight, sizeof(lowlight));
  const float factor = 1.25f;
  // The table stores words, so the float goes in by its bits. Assigning 1.25 to an integer word
  // would store 1.
  std::memcpy(&section->table1168[2][14].word[1], &factor, sizeof(factor));
  section->green_offsets[0] = -4;
  section->green_offsets[1] = -5;
  section->green_offsets[2] = 2;
  section->green_words5080[kAwbGreenMinDistanceWord] = 49;
  section->green_words5080[kAwbGreenThrOutdoorWord] = 12;
  section->green_words5080[kAwbGreenThrIndoorWord] = 34;
  section->heuristics_value[kAwbFaceModeValue] = 1;
  section->heuristics_value[kAwbExtendedTuningValue] = 1;
  auto adapter = std::make_unique<awb_algo_tuning_adapter>();
  ASSERT_EQ(parse_AWB_chromatix(section.get(), adapter.get()), 1);
  ASSERT_EQ(LoadTuning(awb_.get(), adapter.get()), 0);

  const awb_bayer_struct_t& b = awb_->bayer;
  for (int k = 0; k < 7; ++k) {
    // The tuned distances are kept in a base array beside the working set, and both must agree
    // right after the load.
    EXPECT_EQ(b.base_outlier_distance[k], 30 + k) << k;
    EXPECT_EQ(b.outlier_distance.distance[k], 30 + k) << k;
  }
  EXPECT_EQ(b.outlier_distance.day_zone_base_distance[0], 41);
  EXPECT_EQ(b.outlier_distance.day_zone_base_distance[1], 42);
  EXPECT_EQ(b.outlier_distance.a_h_cluster_left_distance, 43);
  EXPECT_EQ(b.outlier_distance.outlier_adjust_enable, 1);
  const awb_exposure_adjust_tuning& a = b.adjust_tuning;
  EXPECT_EQ(a.lowlight_enable, 1);
  EXPECT_EQ(a.lowlight_table[5].exp_index, 105);
  // Expected values follow from the fill loop: row 4 has 0.5 x 4 = 2, row 3 has -0.5 x 3 = -1.5,
  // and row 2 has 1 x 2 = 2.
  EXPECT_EQ(a.lowlight_table[4].rg_shift, 2.0f);
  EXPECT_EQ(a.lowlight_table[3].bg_shift, -1.5f);
  EXPECT_EQ(a.lowlight_table[2].distance_offset, 2.0f);
  EXPECT_EQ(a.gain_adj_table_fixed, 1);
  EXPECT_EQ(a.gain_adj_exp[3], 14);
  EXPECT_EQ(a.gain_adj_tuning[2].factor[14][1], 1.25f);
  EXPECT_EQ(a.green_line1_rg_offset_base, -4);
  EXPECT_EQ(a.green_line2_rg_offset_base, -5);
  EXPECT_EQ(a.green_bg_offset_base, 2);
  EXPECT_EQ(a.green_thr_outdoor, 12);
  EXPECT_EQ(a.green_thr_indoor, 34);
  EXPECT_EQ(a.distance_weight_enable, 0);
  EXPECT_EQ(b.green_min_distance, 49);
  EXPECT_EQ(awb_->face_awb_mode, 1);
  EXPECT_EQ(awb_->extended_tuning_enable, 1u);
  EXPECT_EQ(awb_->preflash_heuristic_enable, 1u);  // the generated pre-flash tuning counts its zones
  // The green zone of the configuration is drawn with the fluorescent distance of the set.
  const int32_t f = b.outlier_distance.distance[2];
  EXPECT_EQ(b.green_line2_rg, b.ref_rg_idx[AWB_D50] - f + b.green_line2_rg_offset);
}

// The generated tunings: the front camera's blobs (imx355) take the front face parameters and the
// extended forms, the rear cameras' the rear set; every blob turns the outlier adjustment, the
// low-light adjustment and the pre-flash zone counting on, with non-zero distances.
TEST_F(AwbSetTest, GeneratedTuningsSelectTheFaceSetOfTheirCamera) {
  const auto specs = camera_tuning_gen::chromatix_blob_specs();
  for (size_t i = 0; i < specs.size(); ++i) {
    SCOPED_TRACE(specs[i].library + " " + std::to_string(specs[i].row));
    // A new instance for each blob, so a value left from the previous tuning can't satisfy the
    // checks of this one.
    awb_testing::Instance awb = NewInstance();
    ASSERT_NE(awb, nullptr);
    // The adapter is a temporary that is destroyed at the end of this statement, so the checks
    // below read what the instance itself holds.
    ASSERT_EQ(LoadTuning(awb.get(), GeneratedAdapter(static_cast<int>(i)).get()), 0);
    const bool front = specs[i].library == "imx355";
    // Modes 1 and 2 are the values awb_face_parameter_init tests for to choose the front or the
    // rear parameter set.
    EXPECT_EQ(awb->face_awb_mode, front ? 1 : 2);
    EXPECT_EQ(awb->extended_tuning_enable, front ? 1u : 0u);
    EXPECT_EQ(awb->preflash_heuristic_enable, 1u);
    EXPECT_EQ(awb->bayer.outlier_distance.outlier_adjust_enable, 1);
    EXPECT_EQ(awb->bayer.adjust_tuning.lowlight_enable, 1);
    // Starts at 1, so the first distance is left out of this demand.
    for (int k = 1; k < 7; ++k) EXPECT_GT(awb->bayer.base_outlier_distance[k], 10) << k;
    EXPECT_GT(awb->bayer.green_min_distance, 0);
  }
}

}  // namespace
