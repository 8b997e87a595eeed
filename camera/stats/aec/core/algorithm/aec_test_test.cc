/*
 * Drives the exposure test hooks, mostly by writing one hook's inputs into the control block,
 * calling it and reading the block back. Some tests go through aec_process and aec_set_param
 * instead, to show that the hooks take over the normal steps once switched on. The scan tests feed
 * a fixed luma grid and step the scan by hand, up to a whole run whose streams are read back from
 * disk. The reflection direction and the stream property belong to the process and not to a core,
 * so the fixture resets them around each test.
 */
#include "camera/stats/aec/core/algorithm/aec_test.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "camera/stats/aec/core/aec_core_test_support.h"
#include "camera/stats/aec/core/algorithm/aec_process.h"
#include "camera/stats/aec/core/algorithm/aec_set.h"
#include "platform/path_root.h"
#include "platform/properties/properties.h"

namespace {

using aec_testing::DumpRoot;
// Evaluated during static initialisation, so DumpRoot() has been called before the first test body
// runs.
const bool kDumpRootSet = !DumpRoot().empty();

class TestHooksTest : public aec_testing::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    // The direction outlives a core: a test that left it at +1 would make the next one halve gains
    // where it expects them to double.
    aec_test_testing::Reset();
  }
  void TearDown() override {
    property_set("persist.camera.fatp.enable", "");
    CoreTest::TearDown();
  }
};

TEST_F(TestHooksTest, ConvergenceBouncesAcrossTheTable) {
  // With 100 entries the last valid index is 99, so 98 + 2 = 100 is held at 99 and turns the
  // sweep.
  aec_->exp_tbl_val = 100;
  const struct {
    uint32_t frame;
    int32_t index;
    int32_t saved;
    uint32_t up;
    int32_t want_index;
    uint32_t want_up;
  } cases[] = {
      {3, 2, 2, 0, 1, 1},      // 2 - 2 = 0, and 0 - 2 < 0: index 1, going up
      {6, 10, 10, 1, 12, 1},   // a step frame moves by 2
      {7, 12, 10, 1, 10, 1},   // other frames keep the index before the adjustment
      {9, 98, 98, 1, 99, 0},   // past the last entry: the last, going down
      {12, 50, 50, 0, 48, 0},
  };
  // Frames 3, 6, 9 and 12 are multiples of 3 and step; frame 7 is not, and exp_index goes from 12
  // back to the saved 10.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    aec_->proc_frame_count = c.frame;
    aec_->exp_index = c.index;
    aec_->exp_index_saved = c.saved;
    aec_->test_sweep_up = c.up;
    aec_test_convergence(aec_);
    EXPECT_EQ(aec_->exp_index, c.want_index);
    EXPECT_EQ(aec_->test_sweep_up, c.want_up);
  }
}

TEST_F(TestHooksTest, ReflectionShiftsGainThenLinesThenTurns) {
  aec_->svhdr_out.gain[0] = aec_->svhdr_out.gain[1] = 2.0f;
  aec_->svhdr_out.line_count[0] = 1000;
  aec_->svhdr_out.line_count[1] = 250;
  for (uint32_t f : {0u, 1u, 2u}) {
    aec_->stats.frame_id = f;
    aec_test_svhdr_reflection(aec_);
  }
  // Both gains double while both line counts halve, so the exposure is kept: 2 x 1000 = 4 x 500,
  // and 2 x 250 = 4 x 125.
  EXPECT_EQ(aec_->svhdr_out.gain[0], 4.0f);
  EXPECT_EQ(aec_->svhdr_out.gain[1], 4.0f);
  EXPECT_EQ(aec_->svhdr_out.line_count[0], 500u);
  EXPECT_EQ(aec_->svhdr_out.line_count[1], 125u);
  // The direction is now +1 for every core: the next frame 30 halves the gains.
  _aec_internal_control* other = nullptr;
  ASSERT_EQ(aec_init(&other), 0);
  other->svhdr_out.gain[0] = 4.0f;
  other->stats.frame_id = 30;
  aec_test_svhdr_reflection(other);
  EXPECT_EQ(other->svhdr_out.gain[0], 2.0f);
  aec_deinit(other);
}

TEST_F(TestHooksTest, TouchRoiWalksInSixthsAndQuarters) {
  aec_->preview_width = 4000;
  aec_->preview_height = 3000;
  std::vector<std::pair<uint32_t, uint32_t>> moves;
  for (uint32_t frame = 0; frame < 150 * 8; ++frame) {
    aec_test_roi(aec_);
    // Sampled once in each period of 150 calls, at call 10, when the move of that period has been
    // made; the first sample is therefore 666 and not 0.
    if (frame % 150 == 10) moves.emplace_back(aec_->ez.test_roi_x, aec_->ez.test_roi_y);
  }
  // The step is 4000 / 6 = 666 in integers. Six steps reach 3996, still inside the width; a
  // seventh would be 4662, so x returns to 0 and y moves down by 3000 / 4 = 750.
  const std::vector<std::pair<uint32_t, uint32_t>> want = {{666, 0},  {1332, 0}, {1998, 0}, {2664, 0},
                                                           {3330, 0}, {3996, 0}, {0, 750},  {666, 750}};
  EXPECT_EQ(moves, want);
  EXPECT_EQ(aec_->roi.enable, 1u);
  EXPECT_EQ(aec_->roi.x, 666.0f);
  EXPECT_EQ(aec_->roi.y, 750.0f);
}

TEST_F(TestHooksTest, MotionSweepsBetweenItsBounds) {
  aec_->motion_tuning.f[0] = 2.0f;
  EXPECT_FLOAT_EQ(aec_test_motion_iso(aec_), 1.2f * 2.0f);
  // These are calls 2 to 30, so the check below sees call 31, where the sweep has moved on by
  // another factor of 1.2: 1.2 x 1.2 = 1.44.
  for (int i = 2; i <= 30; ++i) aec_test_motion_iso(aec_);
  EXPECT_FLOAT_EQ(aec_test_motion_iso(aec_), 1.44f * 2.0f);
  float high = 0.0f;
  float low = 100.0f;
  // 1800 calls give 60 steps of 30 calls. Climbing from 1.44 to 16 by factors of 1.2 takes 14 of
  // them, which leaves room to come down to 0.7.
  for (int i = 0; i < 30 * 60; ++i) {
    const float v = aec_test_motion_iso(aec_) / 2.0f;
    high = std::max(high, v);
    low = std::min(low, v);
  }
  EXPECT_FLOAT_EQ(high, 16.0f);
  EXPECT_FLOAT_EQ(low, 0.7f);
  // The measurement takes the test value while the hook is on.
  aec_->ez.test_motion = 1;
  aec_->stats_mode = 1;
  aec_->stats.num_regions = 256;
  aec_->stats_frame_count = 1;
  EXPECT_GT(aec_process_calculate_motion(aec_), 0.0f);
}

// With the hooks on, the adjustment runs the convergence sweep and the luma target the reflection.
TEST_F(TestHooksTest, HooksReplaceConvergenceAndTheStaggeredHdrStep) {
  aec_->exp_tbl_val = 100;
  aec_->ez.test_enable = 1;
  aec_->proc_frame_count = 3;
  aec_->exp_index = aec_->exp_index_saved = 10;
  aec_->test_sweep_up = 1;
  aec_process_adjust_exposure(aec_);
  EXPECT_EQ(aec_->exp_index, 12);

  aec_->svhdr_ctrl.svhdr_enable = 1;
  aec_->svhdr_out.gain[0] = 1.5f;
  // The direction is at its start after SetUp, so this frame doubles the gain from 1.5 to 3.
  aec_->stats.frame_id = 60;
  aec_process_apply_multi_luma_target(aec_);
  EXPECT_EQ(aec_->svhdr_out.gain[0], 3.0f);
}

class AeScanTest : public TestHooksTest {
 protected:
  void SetUp() override {
    TestHooksTest::SetUp();
    // 3000000 / 1000 gives 3000 lines per second. Light on 50 Hz mains flickers 100 times a
    // second, which is 30 lines per period; on 60 Hz it is 3000 / 120 = 25.
    aec_->sensor.pixel_clock = 3000000;
    aec_->sensor.pixel_clock_per_line = 1000;
    aec_->parsed_stats.num_regions_h = 16;
    aec_->parsed_stats.num_regions_v = 16;
    // The centre 2 x 2 regions (rows and columns 7, 8) at luma 50, the rest at 200.
    std::fill(aec_->parsed_stats.region_luma, aec_->parsed_stats.region_luma + 256, 200.0f);
    // The window is pinned by the values: an average over one more ring would be (4 x 50 + 12 x
    // 200) / 16 = 162.5 instead of 50.
    for (int r = 7; r < 9; ++r) {
      for (int c = 7; c < 9; ++c) aec_->parsed_stats.region_luma[r * 16 + c] = 50.0f;
    }
    aec_->stats_frame_count = 1;
    // Start exposure of 2 x 1000 = 2000, which the scan must restore when it ends.
    aec_->gain = 2.0f;
    aec_->line_count = 1000;
  }
  void Configure(uint32_t config, uint32_t param) {
    // Word 0 switches the scan on (1) or off (0) and word 1 carries the frequency. A fatal
    // assertion in this helper leaves only the helper, so the calling test would run on.
    aec_core_set_param_type r{};
    r.type = AEC_SET_CONFIG_AE_SCAN_TEST;
    r.u.words[0] = config;
    r.u.words[1] = param;
    ASSERT_EQ(aec_set_param(aec_, &r), 0);
  }
  aec_test_ae_scan_t& Scan() { return aec_->ae_scan; }
};

TEST_F(AeScanTest, SetUpTakesTheFrequencyOfTheRequest) {
  EXPECT_EQ(aec_test_scan_calc_center_luma(aec_), 50.0f);
  Configure(1, 50);
  EXPECT_EQ(Scan().freq, 50.0f);
  EXPECT_FLOAT_EQ(Scan().line_step, 3000000.0f / (100.0f * 1000.0f));
  Configure(0, 0);
  Configure(1, 60);
  EXPECT_EQ(Scan().freq, 60.0f);
  EXPECT_FLOAT_EQ(Scan().line_step, 25.0f);
}

TEST_F(AeScanTest, MethodSetups) {
  Configure(1, 0);
  // The start exposure is 2000 at luma 50, so luma 5 needs a tenth, 200. Method 1 takes it as 1 x
  // 200 and method 2 as 8 x 25; method 3 gets 0.632 x 316.2, which becomes 1 x 200 because the
  // gain may not fall below 1.
  Scan().start_gain = 2.0f;
  Scan().start_line_count = 1000.0f;
  Scan().start_luma = 50.0f;
  const struct {
    uint32_t method;
    float gain;
    float lines;
    float done_ratio;
  } cases[] = {
      {0, 8.0f, 250.0f, 8.0f},       // the same exposure at gain 8
      {1, 1.0f, 200.0f, 32.0f},      // all in lines, scaled to centre luma 5
      {2, 8.0f, 25.0f, 32.0f},       // one line step, the gain making up luma 5
      {3, 1.0f, 200.0f, 32.0f},      // divided by sqrt(10): gain 0.632 moved into the lines
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    Scan().method = c.method;
    aec_test_scan_get_method_setup(aec_);
    EXPECT_NEAR(Scan().gain * Scan().line_count, c.gain * c.lines, c.gain * c.lines * 1e-3);
    EXPECT_EQ(Scan().line_count, c.lines);
    EXPECT_EQ(Scan().done_ratio, c.done_ratio);
    EXPECT_EQ(Scan().method_gain, Scan().gain);
  }
}

TEST_F(AeScanTest, MethodZeroSwingsAroundItsStartAtConstantExposure) {
  Configure(1, 0);
  aec_test_ae_scan_t& s = Scan();
  // State 2 is TEST_1. Setting it by hand lets the steps run without the state machine in
  // aec_test_scan_enter.
  s.state = 2;
  s.method = 0;
  s.start_gain = 2.0f;
  s.start_line_count = 1000.0f;
  s.start_luma = 50.0f;
  aec_test_scan_get_method_setup(aec_);
  int steps = 0;
  while (aec_test_scan_is_current_method_done(&s) == 0 && steps < 1000) {
    aec_test_get_next_setting(&s);
    EXPECT_NEAR(s.gain * s.line_count, 2000.0f, 2.0f);
    ++steps;
  }
  EXPECT_EQ(steps, 70);  // 1.03^70 = 7.92, the truncated lines carrying the gain past 8
  // States other than the test states keep the exposure.
  s.state = 1;
  const float g = s.gain;
  aec_test_get_next_setting(&s);
  EXPECT_EQ(s.gain, g);
  EXPECT_TRUE(LoggedPart("AE_SCAN: ERROR! Invalid STATE 1"));
}

TEST_F(AeScanTest, AWholeScanRunsBothTestsAndWritesItsStreams) {
  ASSERT_TRUE(kDumpRootSet);
  // The streams are created under PathRoot() but read back under DumpRoot(), so the two must agree
  // before anything is written.
  ASSERT_EQ(platform::PathRoot(), DumpRoot());
  std::filesystem::create_directories(DumpRoot() + "/data/vendor/camera");
  ASSERT_EQ(property_set("persist.camera.fatp.enable", "1"), 0);
  Configure(1, 0);
  std::vector<std::string> states;
  int frames = 0;
  // State 0 alone would end the loop before its first frame, as the scan begins idle; `done` tells
  // a finished scan from one not yet begun.
  for (; frames < 20000 && !(Scan().state == 0 && Scan().done == 1); ++frames) {
    aec_test_scan_enter(aec_);
    for (const auto& line : Logs()) {
      if (line.rfind("AE_SCAN: State", 0) == 0 || line.rfind("AE_SCAN:State", 0) == 0 ||
          line.rfind("AE_SCAN: Ended", 0) == 0) {
        // Equal neighbours are folded, so the list holds the transitions and not one entry per
        // frame.
        if (states.empty() || states.back() != line) states.push_back(line);
      }
    }
  }
  ASSERT_EQ(Scan().done, 1u);
  // One IDLE entry, then START, the test state and the end for each of 2 x 3 methods: 1 + 6 x 3 =
  // 19 entries.
  const std::vector<std::string> want = {
      "AE_SCAN: State : IDLE",   "AE_SCAN: State : START", "AE_SCAN:State: TEST_1", "AE_SCAN: Ended method : 0",
      "AE_SCAN: State : START",  "AE_SCAN:State: TEST_1",  "AE_SCAN: Ended method : 1", "AE_SCAN: State : START",
      "AE_SCAN:State: TEST_1",   "AE_SCAN: Ended method : 2", "AE_SCAN: State : START", "AE_SCAN:State: TEST_2",
      "AE_SCAN: Ended method : 0", "AE_SCAN: State : START", "AE_SCAN:State: TEST_2", "AE_SCAN: Ended method : 1",
      "AE_SCAN: State : START",  "AE_SCAN:State: TEST_2",  "AE_SCAN: Ended method : 2",
  };
  EXPECT_EQ(states, want);
  // Back at the start exposure; a finished scan stays idle.
  EXPECT_EQ(aec_->gain, 2.0f);
  EXPECT_EQ(aec_->line_count, 1000u);
  aec_test_scan_enter(aec_);
  EXPECT_EQ(Scan().state, 0u);

  // Every stream has its header and lines of its own state and method; all are closed.
  for (int i = 0; i < 6; ++i) {
    const std::string path = DumpRoot() + aec_test_scan_stream_path(i);
    std::ifstream in(path);
    std::string header;
    std::string line;
    ASSERT_TRUE(std::getline(in, header)) << path;
    EXPECT_EQ(header.rfind("0 0 50.000000 2.000000 1000.000000", 0), 0u) << header;
    int count = 0;
    while (std::getline(in, line)) {
      // Stream 4, for example, must have lines beginning "3 1 ": state 2 + 4 / 3 = 3 and method 4
      // % 3 = 1.
      EXPECT_EQ(line.rfind(std::to_string(2 + i / 3) + " " + std::to_string(i % 3) + " ", 0), 0u) << line;
      ++count;
    }
    EXPECT_GT(count, 10) << path;
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The umask applies when the file is created: 022 and 027 leave 0640 as it is, while 077 would
    // turn it into 0600.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(aec_->ae_scan_streams[i], nullptr);
  }
}

TEST_F(AeScanTest, TheScanReplacesConvergenceAndSettlesAndStreamsFollowTheirSwitch) {
  ASSERT_TRUE(kDumpRootSet);
  const std::string blocked = DumpRoot() + aec_test_scan_stream_path(0);
  // An earlier run may have left a regular file here, which must go before a folder can take its
  // name.
  std::filesystem::remove(blocked);
  std::filesystem::create_directories(blocked);  // a folder where the first stream goes
  ASSERT_EQ(property_set("persist.camera.fatp.enable", "1"), 0);
  Configure(1, 0);
  aec_process_adjust_exposure(aec_);
  EXPECT_TRUE(Logged("File open error"));
  EXPECT_TRUE(LoggedPart("AE_SCAN: ENTER: LUMA"));
  EXPECT_EQ(aec_->ae_scan_streams[0], nullptr);
  EXPECT_NE(aec_->ae_scan_streams[1], nullptr);
  aec_process_check_luma_settle(aec_);
  EXPECT_EQ(aec_->luma_settled, 1u);
  EXPECT_TRUE(Logged("AE_SCAN: FORCE AEC SETTLED!"));
  std::filesystem::remove(blocked);

  // Switched off: a new scan opens nothing.
  property_set("persist.camera.fatp.enable", "0");
  // The switch is read when a scan starts, so the running scan is ended and a new one requested.
  Configure(0, 0);
  Configure(1, 0);
  aec_test_scan_enter(aec_);
  for (FILE* f : aec_->ae_scan_streams) EXPECT_EQ(f, nullptr);
  EXPECT_FALSE(std::filesystem::exists(blocked));
}

}  // namespace
