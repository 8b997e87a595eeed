/*
 * Checks how an auto-exposure core gets its state from defaults, properties, parsed tuning and a
 * stored exposure. A tuning section, built by hand or generated, is parsed into a byte block owned
 * by the fixture, and an init structure pointing at that block, at a scripted sensor and at the
 * fixture's warm-start store is sent to the core as three requests: sensor set-up, tuning copy,
 * initialisation. The tests then read the core's fields and its captured log lines. The section
 * must be parsed before the requests are sent, and the block and the store have to stay in place
 * while the core uses them.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "camera/stats/aec/common/stats_chromatix_wrapper.h"
#include "camera/stats/aec/core/aec_core_test_support.h"
#include "camera/stats/aec/core/aec_sensor_testing.h"
#include "camera/stats/aec/core/algorithm/aec_set.h"
#include "camera/stats/aec/core/algorithm/aec_set_tuning.h"
#include "camera/support/tuning/vtuning_manager.h"
#include "platform/properties/properties.h"
#include "tools/camera_tuning_gen/camera_tuning_gen.h"

#include "platform/temp_folder.h"
namespace {

using camera_tuning_gen::AecSectionBuilder;

// The plug-in's tuning block: the adapter 27544 bytes in, the three blocks and the plug-in group after it.
constexpr size_t kTuningBlockBytes = kAecTuningBlockBytes;

// A core with its own property folder.
class InitTest : public aec_testing::CoreTest {
 protected:
  // The property root is set ahead of the base set-up, so properties read while that runs already
  // come from the new folder. The tuning block starts as zeros and is not resized afterwards,
  // which keeps the pointers from Adapter() and Group() valid.
  void SetUp() override {
    std::string folder_path = platform_testing::TempPath("aec_init_props_XXXXXX");
    char* folder = folder_path.data();
    // mkdtemp replaces the trailing X characters inside folder_path's own buffer, so the finished
    // name has to be copied to folder_ before that local string goes away.
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    setenv("VENDOR_PROPERTY_ROOT", folder, 1);
    CoreTest::SetUp();
    block_.assign(kTuningBlockBytes, 0);
  }
  // Undoes SetUp in reverse: the base fixture finishes while the property folder still exists, and
  // the folder is deleted last.
  void TearDown() override {
    CoreTest::TearDown();
    unsetenv("VENDOR_PROPERTY_ROOT");
    ASSERT_EQ(system(("rm -rf " + folder_).c_str()), 0);
  }
  // Adapter() and Group() are typed views into block_, not copies: what the parsers write through
  // them is what the core later receives through tuning_data.
  aec_tuning_adapter* Adapter() { return reinterpret_cast<aec_tuning_adapter*>(block_.data() + kAecTuningAdapterOffset); }
  aec_plugin_tuning_adapter* Group() {
    return reinterpret_cast<aec_plugin_tuning_adapter*>(block_.data() + kAecPluginTuningOffset);
  }
  // The block from a section and the groups after its layout.
  void Parse(const uint8_t* section) {
    // Both parsers return 1 on success, and the second is also given the adapter that the first
    // has just filled, so their order matters. A failed ASSERT leaves only this helper; the
    // calling test runs on.
    ASSERT_EQ(parse_AEC_chromatix(section, kAecTuningExtendedBytes, Adapter()), 1);
    ASSERT_EQ(parse_AEC_extension_groups(section, kAecTuningExtendedBytes, Adapter(), Group()), 1);
  }
  // The scripted sensor (aec_sensor_testing.h).
  _aec_set_parameter_init Init(uint32_t op_mode) {
    _aec_set_parameter_init init{};
    init.tuning_data = block_.data();
    init.sensor_info = aec_testing::ScriptedSensor();
    init.op_mode = op_mode;
    // The core keeps this pointer instead of a copy, so a test can fill store_ before Start and
    // read the enable flag back afterwards.
    init.warm_start.store = &store_;
    return init;
  }
  // Return conventions differ: aec_set_param gives 0 for success, while the direct calls
  // aec_set_copy_chromatix_sensor, aec_set_init_chromatix_sensor and aec_set_role_switch give 1
  // when they succeed and 0 when they refuse.
  uint32_t Request(uint32_t code, const _aec_set_parameter_init& init) {
    aec_core_set_param_type r{};
    r.type = code;
    r.u.init = init;
    return static_cast<uint32_t>(aec_set_param(aec_, &r));
  }
  // Sensor set-up, tuning copy and initialisation, as the plug-in sends them.
  void Start(uint32_t op_mode) {
    // One init structure serves the three requests, so they agree on mode, sensor and tuning. The
    // first request to fail ends the sequence, and the later ones are not sent.
    const _aec_set_parameter_init init = Init(op_mode);
    ASSERT_EQ(Request(AEC_SET_INIT_SENSOR_INFO, init), 0u);
    ASSERT_EQ(Request(AEC_SET_COPY_CHROMATIX_SENSOR, init), 0u);
    ASSERT_EQ(Request(AEC_SET_INIT_CHROMATIX_SENSOR, init), 0u);
  }

  std::string folder_;
  std::vector<uint8_t> block_;
  aec_warm_start_store_t store_{};
};

// Values a core has before any tuning arrives. The exact float comparisons hold because each of
// these defaults can be represented exactly in binary.
TEST_F(InitTest, DefaultsOfANewCore) {
  EXPECT_EQ(aec_->ev_ratio, 1.0f);
  EXPECT_EQ(aec_->variable_fps, 1u);
  EXPECT_EQ(aec_->gain, 1.0f);
  EXPECT_EQ(aec_->stats.num_regions, 256u);
  EXPECT_EQ(aec_->startup_conv_active, 1u);
  EXPECT_EQ(aec_->brightness_level, 3u);
  // Frame rates in Q8, 256 standing for one: 7680 / 256 = 30 at the top and 256 / 256 = 1 at the
  // bottom.
  EXPECT_EQ(aec_->max_fps_q8, 7680u);
  EXPECT_EQ(aec_->min_fps_q8, 256u);
  EXPECT_EQ(aec_->init_exp_index, -1);
  EXPECT_EQ(aec_->light_sensor_lux, -1.0f);
  EXPECT_EQ(aec_->lux_index_filter_factor, 0.5f);
  EXPECT_EQ(aec_->ez.force_dual_led_idx, -1);
  EXPECT_EQ(aec_->ez.test_motion_ratio, 1.0f);
  EXPECT_EQ(aec_->ir_check_countdown, 15u);
  EXPECT_EQ(aec_->ir_ctrl.enable_state, 1u);
  EXPECT_EQ(aec_->fast_aec.digital_gain_ok, 1u);
  EXPECT_EQ(aec_->first_init, 1u);
  EXPECT_EQ(aec_->default_target_value, 50.0f);
  EXPECT_EQ(aec_->motion_comp.tf_etto, 1.0f);
  EXPECT_EQ(aec_->dark_boost_ratio, 1.0f);
  EXPECT_EQ(aec_->max_dark_boost_ratio, 1.5f);
  EXPECT_EQ(aec_->stats_frame_count, 1u);
  EXPECT_EQ(aec_->fd_off_time, 10.0f);
  EXPECT_EQ(aec_->max_drc_gain_override, 0.0f);
  EXPECT_EQ(aec_->fixed_target_mode, 0);
  // Metering mode 1: the centre-weighted table, which comes with the tuning.
  EXPECT_EQ(aec_->metering_mode, 1);
  EXPECT_EQ(aec_->metering_weights, nullptr);
}

TEST_F(InitTest, PropertiesOfTheFixedTargetMode) {
  // With fatp_en at 1 the DRC override becomes 1.0 whatever max_drc says, so 2.5 in the second row
  // is ignored. The target is read independently of the mode: the last row has mode 0 and still
  // stores 12.
  const struct {
    const char* max_drc;
    const char* fatp_en;
    const char* fatp_lp;
    float override_gain;
    int32_t mode;
    float target;
  } cases[] = {
      {"2.5", nullptr, nullptr, 2.5f, 0, 0.0f},
      {"2.5", "1", "40.5", 1.0f, 1, 40.5f},
      {nullptr, "1", nullptr, 1.0f, 1, 0.0f},
      {"3", "0", "12", 3.0f, 0, 12.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.max_drc ? c.max_drc : "-") + (c.fatp_en ? c.fatp_en : "-"));
    // The rows share one property folder, so each row writes the three names, also those it has no
    // value for. Otherwise the third row would still read 40.5 from the second and its target
    // would not be 0.
    property_set("persist.camera.aec.max_drc", c.max_drc ? c.max_drc : "");
    property_set("persist.camera.aec.fatp_en", c.fatp_en ? c.fatp_en : "");
    property_set("persist.camera.aec.fatp_lp", c.fatp_lp ? c.fatp_lp : "");
    aec_set_init_data(aec_);
    EXPECT_EQ(aec_->max_drc_gain_override, c.override_gain);
    EXPECT_EQ(aec_->fixed_target_mode, c.mode);
    EXPECT_EQ(aec_->fixed_target, c.target);
  }
}

TEST_F(InitTest, SnapshotModeRequestsSucceedAndChangeNothing) {
  const std::vector<uint8_t> section =
      camera_tuning_gen::generate_aec_section(camera_tuning_gen::chromatix_blob_specs()[0]);
  Parse(section.data());
  // A byte image of the whole core structure, so that a write to any field by the two calls below
  // shows up in the comparison, not just a change to fields picked by hand.
  std::vector<uint8_t> before(sizeof(*aec_));
  std::memcpy(before.data(), aec_, sizeof(*aec_));
  _aec_set_parameter_init init = Init(3);
  EXPECT_EQ(aec_set_copy_chromatix_sensor(aec_, &init), 1u);
  EXPECT_EQ(aec_set_init_chromatix_sensor(aec_, &init), 1u);
  EXPECT_EQ(std::memcmp(before.data(), aec_, sizeof(*aec_)), 0);
  // Null arguments fail; a null tuning block is named.
  EXPECT_EQ(aec_set_copy_chromatix_sensor(aec_, nullptr), 0u);
  EXPECT_EQ(aec_set_init_chromatix_sensor(nullptr, &init), 0u);
  // Mode 2 is used here because mode 3 has just been shown to succeed without loading anything;
  // the null block is to be tried in a mode that does load tuning.
  init = Init(2);
  init.tuning_data = nullptr;
  EXPECT_EQ(aec_set_copy_chromatix_sensor(aec_, &init), 0u);
  EXPECT_TRUE(Logged("Aec_Error: Chromatix passed from sensor is Null"));
}

TEST_F(InitTest, GenericTuningClampsTheSubSamplingFactorAndLineStep) {
  // The factor is held to 1..8: 0 is raised to 1, 12 is lowered to 8, and values inside the range,
  // such as 3, pass unchanged.
  const struct {
    uint16_t factor;
    uint16_t expected;
  } cases[] = {{0, 1}, {12, 8}, {8, 8}, {3, 3}};
  _aec_warm_start_t warm{};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.factor);
    aec_generic_tuning_adapter g{};
    g.subsampling_factor = c.factor;
    g.iso100_gain = 1.0f;
    aec_set_parse_generic_tuning(aec_, &g, &warm);
    EXPECT_EQ(aec_->subsampling_factor, c.expected);
    EXPECT_TRUE(Logged("aec->subsampling_factor: " + std::to_string(c.expected)));
  }
  aec_generic_tuning_adapter g{};
  // The line step is taken from the core's tuning copy, not from the generic group passed in, so
  // the test plants it there. A step below one line, here 0.25, is raised to 1.0.
  aec_->tuning_copy.line_count_step = 0.25f;
  aec_set_parse_generic_tuning(aec_, &g, &warm);
  EXPECT_EQ(aec_->line_count_step, 1.0f);
  // No gain at ISO 100: 1.0, so no ISO conversion divides by zero.
  EXPECT_EQ(aec_->iso100_gain, 1.0f);
  EXPECT_TRUE(Logged("Aec_Error: iso100_gain 0.000000 not above 0, 1.0 used"));
  // Logs() returns the captured lines and empties the capture, so the next check can only be met
  // by a line from the call with the null warm-start pointer.
  Logs();
  aec_set_parse_generic_tuning(aec_, &g, nullptr);
  EXPECT_TRUE(Logged("Warm start(store restore) pointer is NULL"));
}

TEST_F(InitTest, GroupParsersCheckSpeedFluxesAndDeriveThresholds) {
  // Speeds are held to 0..1: -0.5 is stored as 0, 1.5 as 1, each with a message, and 0.3 is kept
  // silently. A null message means that the parser must log nothing.
  const struct {
    float speed;
    float stored;
    const char* message;
  } speeds[] = {
      {-0.5f, 0.0f, "Wrong speed from Chromatix (<0): -0.500000"},
      {1.5f, 1.0f, "Wrong speed from Chromatix (>1): 1.500000"},
      {0.3f, 0.3f, nullptr},
  };
  for (const auto& c : speeds) {
    SCOPED_TRACE(c.speed);
    // Clears what the row before logged; without this the last row, which demands an empty log,
    // would fail on the message for 1.5.
    Logs();
    aec_slow_conv_adapter slow{};
    slow.speed = c.speed;
    aec_set_parse_slow_conv_tuning(&aec_->slow_conv, &slow);
    float stored;
    stored = aec_->slow_conv.tuning.speed;
    EXPECT_EQ(stored, c.stored);
    if (c.message != nullptr) { EXPECT_TRUE(Logged(c.message)); }
    else EXPECT_TRUE(Logs().empty());
  }

  // With the check on, a pair is kept only if the preview flux is above 0 and the high flux is
  // above it, as with 1.0 and 6.5; otherwise both become 1.0. With the check off even 2.0 over 1.5
  // is stored as it stands.
  const struct {
    uint32_t check;
    float preview;
    float high;
    float preview_out;
    float high_out;
  } fluxes[] = {
      {1, 2.0f, 1.5f, 1.0f, 1.0f},
      {1, 0.0f, 3.0f, 1.0f, 1.0f},
      {1, 1.0f, 6.5f, 1.0f, 6.5f},
      {0, 2.0f, 1.5f, 2.0f, 1.5f},
  };
  for (const auto& c : fluxes) {
    SCOPED_TRACE(c.preview);
    Logs();
    auto flash = std::make_unique<aec_flash_tuning_adapter>();
    std::memset(flash.get(), 0, sizeof(*flash));
    flash->flux_check_enable = c.check;
    flash->preview_flux = c.preview;
    flash->high_flux = c.high;
    aec_set_parse_flash_tuning(&aec_->flash, flash.get());
    const aec_flash_tuning_adapter& out = aec_->flash.tuning;
    EXPECT_EQ(out.preview_flux, c.preview_out);
    EXPECT_EQ(out.high_flux, c.high_out);
    // Compares two truth values, so it also proves the message absent. The last row has the same
    // fluxes as the first but the check off, and must not log it.
    EXPECT_EQ(Logged("Invalid flux values: high (1.500000), preview (2.000000)"), c.check == 1 && c.preview == 2.0f);
  }

  aec_extreme_color_adapter extreme{};
  extreme.red_rg = 1.6f;
  extreme.red_tol = 0.1f;
  extreme.green_rg = 0.5f;
  extreme.green_rg_tol = 0.2f;
  extreme.green_bg = 0.4f;
  extreme.green_bg_tol = 0.25f;
  extreme.green_dist = 0.2f;
  extreme.green_dist_tol = 0.3f;
  extreme.blue_bg = 2.0f;
  extreme.blue_tol = 0.5f;
  aec_set_parse_extreme_color_tuning(aec_, &extreme);
  const float* th = aec_->extreme_color.th;
  // The first eight thresholds are upper and lower pairs, value x (1 + tolerance) and value x (1 -
  // tolerance): red 1.6 with 0.1 gives 1.76 and 1.44, blue 2.0 with 0.5 gives 3.0 and 1.0. Green
  // follows with 0.6 and 0.4 for R/G, then 0.5 and 0.3 for B/G.
  EXPECT_FLOAT_EQ(th[0], 1.76f);
  EXPECT_FLOAT_EQ(th[1], 1.44f);
  EXPECT_FLOAT_EQ(th[2], 3.0f);
  EXPECT_FLOAT_EQ(th[3], 1.0f);
  EXPECT_FLOAT_EQ(th[4], 0.6f);
  EXPECT_FLOAT_EQ(th[5], 0.4f);
  EXPECT_FLOAT_EQ(th[6], 0.5f);
  EXPECT_FLOAT_EQ(th[7], 0.3f);
  // The length of the green point (0.5, 0.4), about 0.640. The factors 0.7 and 1.3 below are 1
  // minus and 1 plus the distance tolerance of 0.3, which gives about 1.621 for th[8] and 1.467
  // for th[9].
  const float r = std::sqrt(0.5f * 0.5f + 0.4f * 0.4f);
  EXPECT_FLOAT_EQ(th[8], 1.8f - 0.7f * r * 0.2f / 0.5f);
  EXPECT_FLOAT_EQ(th[9], 1.8f - 1.3f * r * 0.2f / 0.5f);
  EXPECT_FLOAT_EQ(th[10], 0.8f);
  EXPECT_EQ(std::memcmp(&aec_->extreme_color.tuning, &extreme, sizeof(extreme)), 0);
}

// A warm start takes the stored exposure within the range around the middle of the table.
TEST_F(InitTest, WarmStartRange) {
  AecSectionBuilder b;
  b.put<uint16_t>(aec_section::kExposureTable, 400);
  b.put<uint16_t>(2500, 400);
  b.put<uint16_t>(2502, 399);
  for (uint32_t i = 0; i < 400; ++i) {
    // Each entry has gain 256 / 256 = 1.0 and ten lines more than the one before, so sensitivity
    // rises strictly with the index and a stored exposure belongs to exactly one entry.
    b.put<uint16_t>(aec_section::kExposureEntries + 8 * i, 256);
    b.put<uint32_t>(aec_section::kExposureEntries + 8 * i + 4, 10 * (i + 1));
  }
  b.put<uint32_t>(0, 150);       // start index
  b.put<float>(640, 1.0f);       // warm start on
  b.put<float>(644, 60.0f);      // range 0.6
  Parse(b.data());
  // Seconds per line: 1000 pixel clocks at 90 MHz, about 11.1 microseconds.
  const float line_time = 1000.0f / 90000000.0f;
  // The middle of 400 entries is 200 and the range of 0.6 allows 0.6 x 200 = 120 entries either
  // way, hence 80..320. A stored 390 is cut to 320, 10 is raised to 80 and 200 is taken as it is.
  // On a first launch the store is ignored and the tuning's start index 150 is used.
  const struct {
    uint32_t first_launch;
    uint32_t stored_index;
    int32_t expected;
  } cases[] = {
      {0, 390, 320}, {0, 10, 80}, {0, 200, 200}, {1, 390, 150},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored_index);
    // Each row needs a new core: initialisation clears first_init, and a core that has already
    // started carries its own exposure into the next one.
    ASSERT_EQ(aec_deinit(aec_), 0);
    ASSERT_EQ(aec_init(&aec_), 0);
    store_ = {};
    store_.first_launch = c.first_launch;
    store_.exp_index = c.stored_index;
    // Gain 1.0 times line count times line time of the stored entry, so index and sensitivity in
    // the store describe the same exposure.
    store_.sensitivity = 10.0f * (c.stored_index + 1) * line_time;
    Logs();
    Start(2);
    EXPECT_EQ(store_.enable, 1);
    EXPECT_EQ(aec_->exp_index, c.expected);
    if (c.first_launch == 1) {
      EXPECT_TRUE(Logged("First launch, use init exposure settings"));
    } else {
      EXPECT_TRUE(Logged("Final warm start index=" + std::to_string(c.expected) + ", Range: start=80,end=320"));
    }
  }
  // A range outside [0, 1] disables the warm start.
  b.put<float>(644, 150.0f);
  Parse(b.data());
  ASSERT_EQ(aec_deinit(aec_), 0);
  ASSERT_EQ(aec_init(&aec_), 0);
  store_ = {};
  // first_launch stays 0 here, so the fall back to index 150 can only come from the rejected range
  // of 150 / 100 = 1.5.
  store_.exp_index = 390;
  Start(2);
  EXPECT_EQ(store_.enable, 0);
  EXPECT_EQ(aec_->exp_index, 150);
  EXPECT_TRUE(Logged("Incorrect start range=1 Disable warm start"));
}

TEST_F(InitTest, RoleSwitch) {
  const std::vector<uint8_t> section =
      camera_tuning_gen::generate_aec_section(camera_tuning_gen::chromatix_blob_specs()[0]);
  Parse(section.data());
  Start(2);
  const int32_t before = aec_->exp_index;
  // Two refusals: the first row has complete values but a leading 0, the slave role; the second is
  // a master whose last field is 0, which counts as having no parameters. Both return 0 and must
  // leave the exposure index alone.
  const struct {
    _aec_role_switch_params_t params;
    int32_t result;
    const char* message;
  } cases[] = {
      {{0, 120, 130.0f, 0.01f, 2.0f, 900}, 0, "AECDualCam: Slave will not initialize using Role Switch Params"},
      {{1, 120, 130.0f, 0.01f, 2.0f, 0}, 0, "AECDualCam: Master - No Role Switch Params to initialize from"},
  };
  for (const auto& c : cases) {
    Logs();
    EXPECT_EQ(aec_set_role_switch(aec_, &c.params), c.result);
    EXPECT_TRUE(Logged(c.message));
    EXPECT_EQ(aec_->exp_index, before);
  }
  EXPECT_EQ(aec_set_role_switch(aec_, nullptr), 0);
  aec_core_set_param_type r{};
  r.type = AEC_SET_ROLE_SWITCH;
  const _aec_role_switch_params_t accept{1, 120, 130.5f, 0.02f, 3.0f, 900};
  // The request carries the parameters as raw bytes of its union. Sent this way an accepted switch
  // returns 0, whereas the direct call further down returns 1.
  std::memcpy(r.u.raw, &accept, sizeof(accept));
  EXPECT_EQ(aec_set_param(aec_, &r), 0);
  EXPECT_EQ(aec_->exp_index, 120);
  EXPECT_EQ(aec_->exp_index_saved, 120);
  EXPECT_EQ(aec_->lux_idx, 130.5f);
  // The exposure comes from this core's table entry, not from the peer's values.
  EXPECT_EQ(aec_->line_count, aec_->exp_table[120].line_count);
  EXPECT_EQ(aec_->gain, aec_->exp_table[120].gain_q8 / 256.0f);
  EXPECT_EQ(aec_->flash.off_exp_index, 120);
  EXPECT_EQ(aec_->pre_drc_line_count, aec_->line_count);

  // Under 60 Hz mains the entry's exposure is snapped to whole flicker periods, the product kept; the
  // saved exposures stay the entry's.
  aec_->antibanding = 1;
  const uint32_t index = 300;
  const _aec_role_switch_params_t flicker{1, index, 300.0f, 0.02f, 3.0f, 900};
  ASSERT_EQ(aec_set_role_switch(aec_, &flicker), 1);
  const double line_time =
      static_cast<double>(aec_->sensor.pixel_clock_per_line) / static_cast<double>(aec_->sensor.pixel_clock);
  const double entry_time = aec_->exp_table[index].line_count * line_time;
  const double entry_gain = aec_->exp_table[index].gain_q8 / 256.0;
  // Guards the premise of the next checks: an entry shorter than one flicker period of 1/120 s
  // could not be snapped down to a whole period.
  ASSERT_GT(entry_time, 1.0 / 120.0);
  const double periods = aec_->line_count * line_time * 120.0;
  // The exposure is a whole number of lines, so it may miss a whole period by up to one line; the
  // tolerance is that line time expressed in periods.
  EXPECT_NEAR(periods, std::round(periods), line_time * 120.0);
  // Gain makes up for the time changed by snapping. For example, 20 ms is 2.4 periods; cut to 2
  // periods, 16.67 ms, it needs 1.2 times the gain to keep the product.
  EXPECT_NEAR(aec_->gain * aec_->line_count * line_time, entry_gain * entry_time, 0.02 * entry_gain * entry_time);
  EXPECT_EQ(aec_->pre_drc_line_count, aec_->exp_table[index].line_count);
}

// A core initialised from a blob of the real tuning library reaches a consistent state.
TEST_F(InitTest, ACoreStartsFromAGeneratedBlobThroughTheTuningManager) {
  std::string error;
  VTuningManager* manager = host_.LoadTuning(AEC_TUNING_LIBRARY, &error);
  ASSERT_NE(manager, nullptr) << error;
  const VTuningHeader header = manager->GetChromatixData(nullptr, 0);
  ASSERT_NE(header.blob, nullptr);
  const auto* blob = static_cast<const uint8_t*>(header.blob);
  Parse(blob + kAecTuningSectionOffset);
  const aec_tuning_adapter& t = *Adapter();
  // Marks a first launch, so the core starts at the tuning's start index and not at an exposure
  // from the zeroed store.
  store_.first_launch = 1;
  Logs();
  Start(2);
  const uint32_t start = t.generic.start_exp_index;
  EXPECT_EQ(aec_->exp_index, static_cast<int32_t>(start));
  EXPECT_TRUE(Logged("AEDBG: Start Exposure Index = " + std::to_string(start)));
  // The number of entries in use may be smaller than the tuned table, but it must still cover the
  // start index.
  EXPECT_GT(aec_->exp_tbl_val, start);
  EXPECT_LE(aec_->exp_tbl_val, t.exposure_table.num_entries);
  EXPECT_EQ(aec_->exp_tbl_base_entries, t.exposure_table.num_entries);
  EXPECT_EQ(aec_->fix_fps_exp_index, t.exposure_table.fix_fps_index);
  EXPECT_EQ(aec_->line_count, aec_->exp_table[start].line_count);
  EXPECT_EQ(aec_->gain, aec_->exp_table[start].gain_q8 / 256.0f);
  EXPECT_EQ(aec_->lux_idx, static_cast<float>(start));
  EXPECT_EQ(aec_->first_init, 0u);
  EXPECT_EQ(aec_->ev_ratio, 1.0f);
  EXPECT_EQ(aec_->ev.steps_per_ev, 6);
  EXPECT_EQ(aec_->iso100_gain, t.generic.iso100_gain);
  // Pointer comparisons: the metering weights, null in a new core, now point into the core's own
  // tuning copy and not into the fixture's block.
  EXPECT_EQ(aec_->metering.center_table, aec_->tuning_copy.center_table);
  EXPECT_EQ(aec_->metering_weights, aec_->tuning_copy.center_table);
  EXPECT_EQ(aec_->dfs.enable, 1);
  EXPECT_EQ(aec_->screen.bright_thres, 238);
  EXPECT_EQ(aec_->history.reflect_delay, 4u);
  EXPECT_EQ(std::memcmp(&aec_->hist_ctrl.tuning, &t.histogram, sizeof(t.histogram)), 0);
  // ADRC is on in this tuning: the load leaves the gains of a share of 0 (only the first curve point).
  EXPECT_EQ(aec_->hist_ctrl.adrc_gain_params.drc_gain, 1.0f);
  EXPECT_GT(aec_->hist_ctrl.adrc_gain_params.drc_ratios[0], 0.0f);
  EXPECT_EQ(aec_->hist_ctrl.adrc_gain_params.drc_ratios[1], -1.0f);
  EXPECT_EQ(aec_->hist_ctrl.adrc_gain_params.drc_ratio_gain, -1.0f);
  EXPECT_EQ(aec_->warm_start, &store_);
  // The compensation and a manual ISO then work on that table.
  aec_core_set_param_type ev{};
  ev.type = AEC_SET_EV;
  // With 6 steps per EV, 6 steps are one full EV, and the ratio becomes 2^(6/6) = 2.
  ev.u.i32 = 6;
  EXPECT_EQ(aec_set_param(aec_, &ev), 0);
  EXPECT_FLOAT_EQ(aec_->ev_ratio, 2.0f);
  // A mode change carries the exposure over by its sensitivity.
  aec_->startup_conv_active = 0;
  aec_->current_sensitivity = aec_calculate_sensitivity(aec_, aec_->gain, aec_->line_count, 1);
  const int32_t index = aec_->exp_index;
  Start(4);
  // The carried sensitivity is matched to a table entry again, so the index may land one entry to
  // either side.
  EXPECT_NEAR(aec_->exp_index, index, 1);
}

// The plug-in group of a generated blob, parsed and copied as the plug-in and the core do it, reaches
// each group it tunes; the generated values are the ones the generator documents.
TEST_F(InitTest, ThePluginGroupOfAGeneratedBlobReachesItsCoreGroups) {
  std::string error;
  VTuningManager* manager = host_.LoadTuning(AEC_TUNING_LIBRARY, &error);
  ASSERT_NE(manager, nullptr) << error;
  const VTuningHeader header = manager->GetChromatixData(nullptr, 0);
  ASSERT_NE(header.blob, nullptr);
  const uint8_t* section = static_cast<const uint8_t*>(header.blob) + kAecTuningSectionOffset;
  Parse(section);
  const aec_plugin_tuning_adapter* group = Group();
  // Follows the bytes in three stages: section to block here, block to the core's tuning_plugin
  // after Start, and from there to the separate groups in the rows below. A value that is not
  // finite would break the later comparisons, since the core replaces it with 0.
  EXPECT_EQ(std::memcmp(group, section + aec_section::kPluginTuning, sizeof(*group)), 0);
  store_.first_launch = 1;
  Start(2);
  EXPECT_EQ(std::memcmp(&aec_->tuning_plugin, group, sizeof(*group)), 0);
  const struct {
    const char* group;
    const void* core;
    const void* tuned;
    size_t bytes;
  } rows[] = {
      {"flat scene", &aec_->flat_tuning, &group->flat_scene, sizeof(group->flat_scene)},
      {"convergence", &aec_->conv_tuning, &group->conv, sizeof(group->conv)},
      {"extreme-colour scene detection", aec_->ec_asd_thresholds, group->ec_asd_thresholds,
       sizeof(group->ec_asd_thresholds)},
      {"face size bound high", &aec_->fd_ctrl.size_ratio_high, &group->face_size_ratio_high, sizeof(float)},
      {"face size bound low", &aec_->fd_ctrl.size_ratio_low, &group->face_size_ratio_low, sizeof(float)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.group);
    EXPECT_EQ(std::memcmp(r.core, r.tuned, r.bytes), 0);
  }
  // Usable values: the detector's window inside the histogram, the compensation on, the convergence
  // factors and caps set, both scene-detection classes on, face bounds apart from the face ramp's.
  EXPECT_EQ(aec_->flat_tuning.enable, 1u);
  // The window may be at most as large as the start bin, so start bin minus window cannot fall
  // below bin 0.
  EXPECT_LT(aec_->flat_tuning.hist_window, aec_->flat_tuning.hist_start_bin + 1);
  EXPECT_LE(aec_->flat_tuning.hist_end_bin, 256u);
  EXPECT_LT(aec_->flat_tuning.bright_flat_factor, 1.0f);
  EXPECT_EQ(aec_->conv_tuning.region_speed_enable, 1u);
  EXPECT_EQ(aec_->conv_tuning.lux_speed_enable, 1u);
  EXPECT_GT(aec_->conv_tuning.asd_cap_first, 0);
  for (float th : aec_->ec_asd_thresholds) EXPECT_GT(th, 1.0f);
  // If the two bounds were equal, the test could not tell the separate face bounds from the face
  // ramp's fallback.
  EXPECT_NE(aec_->fd_ctrl.size_ratio_high, aec_->fd_ctrl.tuning.size_large);
  EXPECT_GT(aec_->fd_ctrl.size_ratio_high, aec_->fd_ctrl.size_ratio_low);
}

// Separate face size bounds replace the face ramp's bounds; unset (both 0) the ramp's bounds stay,
// and bounds out of order leave both face ramps off with an error line.
TEST_F(InitTest, SeparateFaceSizeBoundsFallBackToTheFaceRamp) {
  // Only two zeros together mean unset; a low bound of 0 below a high of 0.3 is a valid pair.
  // Otherwise the high bound must exceed the low one and the low one must not be negative, or both
  // end up as 0.
  const struct {
    const char* name;
    float high, low;
    float want_high, want_low;
    bool error;
  } cases[] = {
      {"unset: the face ramp's bounds", 0.0f, 0.0f, 0.4f, 0.1f, false},
      {"separate bounds", 0.5f, 0.2f, 0.5f, 0.2f, false},
      {"from no size on", 0.3f, 0.0f, 0.3f, 0.0f, false},
      {"out of order", 0.2f, 0.5f, 0.0f, 0.0f, true},
      {"equal", 0.3f, 0.3f, 0.0f, 0.0f, true},
      {"negative low", 0.3f, -0.1f, 0.0f, 0.0f, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AecSectionBuilder b;
    // A valid entry count, because a count of 0 would be clamped with an error line of its own.
    b.put<uint32_t>(aec_section::kExposureTable, 10);
    b.put(static_cast<size_t>(12672), 0.1f);  // the face ramp: small and large face sizes
    b.put(static_cast<size_t>(12676), 0.4f);
    b.put(aec_section::kPluginTuning + offsetof(aec_plugin_tuning_adapter, face_size_ratio_high), c.high);
    b.put(aec_section::kPluginTuning + offsetof(aec_plugin_tuning_adapter, face_size_ratio_low), c.low);
    Parse(b.data());
    ASSERT_EQ(aec_deinit(aec_), 0);
    ASSERT_EQ(aec_init(&aec_), 0);
    Logs();
    Start(2);
    EXPECT_EQ(aec_->fd_ctrl.size_ratio_high, c.want_high);
    EXPECT_EQ(aec_->fd_ctrl.size_ratio_low, c.want_low);
    EXPECT_EQ(LoggedPart("face size bounds high"), c.error);
    // The face weight keeps its own ramp.
    EXPECT_EQ(aec_->fd_ctrl.tuning.size_small, 0.1f);
    EXPECT_EQ(aec_->fd_ctrl.tuning.size_large, 0.4f);
  }
}

// Values of the plug-in group that are not finite read as 0 with an error line naming their place;
// the finite ones are kept.
TEST_F(InitTest, NonFinitePluginTuningValuesReadAsZero) {
  AecSectionBuilder b;
  b.put<uint32_t>(aec_section::kExposureTable, 10);
  const size_t group = aec_section::kPluginTuning;
  // The byte offset inside the group serves twice: added to the group's start it says where to
  // plant the bad value, and alone it is the number the error line must name. The extra 4 bytes
  // for lux reach the second float, lux_factor[1].
  const size_t factor = offsetof(aec_plugin_tuning_adapter, flat_scene.bright_flat_factor);
  const size_t lux = offsetof(aec_plugin_tuning_adapter, conv.lux_factor) + 4;
  b.put(group + factor, std::nanf(""));
  b.put(group + lux, -INFINITY);
  b.put(group + offsetof(aec_plugin_tuning_adapter, flat_scene.dark_flat_factor), 1.25f);
  Parse(b.data());
  // Emptied after parsing, so the error lines checked below must come from the core's load. The
  // parser accepts values that are not finite and passes them on.
  Logs();
  Start(2);
  EXPECT_EQ(aec_->flat_tuning.bright_flat_factor, 0.0f);
  EXPECT_EQ(aec_->conv_tuning.lux_factor[1], 0.0f);
  EXPECT_EQ(aec_->flat_tuning.dark_flat_factor, 1.25f);
  EXPECT_TRUE(Logged("Aec_Error: plugin tuning value " + std::to_string(factor) + " not finite, 0 used"));
  EXPECT_TRUE(Logged("Aec_Error: plugin tuning value " + std::to_string(lux) + " not finite, 0 used"));
}

// Counts and values of a bad section are clamped with an error line; the core stays usable.
TEST_F(InitTest, BadTuningIsClampedAndTheCoreStaysUsable) {
  // Each row lists 32-bit words to write at section offsets. The word at 2502 covers two 16-bit
  // fields: on a little-endian machine its low half puts the index 2500 at 2502 and its high half
  // puts 0xFFFF at 2504.
  const struct {
    const char* name;
    std::vector<std::pair<size_t, uint32_t>> words;
    const char* message;
  } cases[] = {
      {"no entries", {}, "Aec_Error: exposure table entries 0 outside 1..700, clamped"},
      {"too many entries", {{aec_section::kExposureTable, 900}}, "Aec_Error: exposure table entries 900 outside 1..700, clamped"},
      {"fixed index", {{aec_section::kExposureTable, 10}, {2502, 0xFFFF0000u + 2500}},
       "Aec_Error: fixed frame-rate index 2500 beyond the table, clamped"},
      {"EV range", {{aec_section::kExposureTable, 10}, {64, 0x0000000Cu}, {68, 0x0000007Fu}},
       "Aec_Error: EV range (0, 127) x 12 beyond the 49-entry EV table, compensation disabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AecSectionBuilder b;
    for (const auto& [offset, value] : c.words) b.put<uint32_t>(offset, value);
    Parse(b.data());
    ASSERT_EQ(aec_deinit(aec_), 0);
    ASSERT_EQ(aec_init(&aec_), 0);
    Logs();
    Start(2);
    EXPECT_TRUE(Logged(c.message));
    EXPECT_GE(aec_->exp_tbl_val, 1u);
    EXPECT_LE(aec_->exp_tbl_val, kAecExpTableEntries);
    // The sign is checked first, because the cast in the next comparison would turn a negative
    // index into a huge unsigned number.
    EXPECT_GE(aec_->exp_index, 0);
    EXPECT_LT(static_cast<uint32_t>(aec_->exp_index), aec_->exp_tbl_val);
    // The request carries an EV of 0 and must succeed in each row, also in the one whose bad range
    // has switched compensation off.
    aec_core_set_param_type ev{};
    ev.type = AEC_SET_EV;
    EXPECT_EQ(aec_set_param(aec_, &ev), 0);
  }
}

}  // namespace

namespace {

// Stored LED-calibration results come back with the init block and rewrite the parsed mix table; a
// record of another size leaves it as the section has it.
TEST_F(InitTest, StoredLedCalibrationIsAppliedAtTheTuningLoad) {
  std::vector<uint8_t> section =
      camera_tuning_gen::generate_aec_section(camera_tuning_gen::chromatix_blob_specs()[0]);
  // Writes a value at a byte offset of the section. The argument's type sets how many bytes are
  // overwritten, which is why the 16-bit fields are passed as uint16_t.
  auto put = [&section](size_t at, auto value) { std::memcpy(section.data() + at, &value, sizeof(value)); };
  put(10552, uint16_t{1});  // one power level of two mixes
  put(10554, uint16_t{2});
  // Table entries are 16 bytes apart with ref_x at byte 4, so these two lines set ref_x of mix 0
  // to 0.5 and of mix 1 to 0.7.
  put(aec_section::kLedMatchTable + 4, 0.5f);
  put(aec_section::kLedMatchTable + 16 + 4, 0.7f);
  put(12092, uint16_t{1});  // one point: level 0, mix 1
  put(12094, uint16_t{0});
  put(12096, uint16_t{1});
  Parse(section.data());
  _aec_led_cal_output_t record{};
  record.count = 1;
  record.rg[0] = 0.84f;
  record.bg[0] = 1.0f;
  // Start() builds its own init structure without a calibration record, so the three requests are
  // sent by hand here.
  _aec_set_parameter_init init = Init(2);
  init.led_calibration = &record;
  ASSERT_EQ(Request(AEC_SET_INIT_SENSOR_INFO, init), 0u);
  ASSERT_EQ(Request(AEC_SET_COPY_CHROMATIX_SENSOR, init), 0u);
  ASSERT_EQ(Request(AEC_SET_INIT_CHROMATIX_SENSOR, init), 0u);
  EXPECT_FLOAT_EQ(aec_->flash.tuning.led_match_table[0][1].ref_x, 0.84f);
  // The calibrated mix takes the measured 0.84, which is 1.2 times its tuned 0.7. The other mix of
  // that level is scaled by the same ratio, 0.5 x 1.2 = 0.6.
  EXPECT_NEAR(aec_->flash.tuning.led_match_table[0][0].ref_x, 0.5f * 0.84f / 0.7f, 1e-6);

  // init still points at this record, so the new count is seen without rebuilding it. Two results
  // do not fit the section's one point, and the return to 0.7 also shows that the copy request
  // reloads the table from the block and does not keep the calibrated values.
  record.count = 2;
  ASSERT_EQ(Request(AEC_SET_COPY_CHROMATIX_SENSOR, init), 0u);
  ASSERT_EQ(Request(AEC_SET_INIT_CHROMATIX_SENSOR, init), 0u);
  EXPECT_FLOAT_EQ(aec_->flash.tuning.led_match_table[0][1].ref_x, 0.7f);
  EXPECT_TRUE(Logged("Calibrate data size 2 not expected with tuning size: 1"));
}

}  // namespace
