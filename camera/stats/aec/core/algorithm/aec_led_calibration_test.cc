/*
 * Tests the LED colour calibration from end to end on a real core: entering and leaving the mode,
 * flash attempts, the screening of one frame's statistics, the forced exposure and currents, and
 * the rewriting of the mix table from a stored record. The fixture builds a small tuning and
 * exposure table, and its helpers play the camera by switching the flash, lighting a synthetic
 * grid and calling the per-frame collect step. Tests then read the calibration state inside the
 * core, the packed output and the captured log lines. Many expected numbers derive from the
 * fixture's tuning, so changing a value there shifts results in several tests.
 */
#include "camera/stats/aec/core/algorithm/aec_led_calibration.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "camera/stats/aec/core/aec_core_test_support.h"
#include "camera/stats/aec/core/algorithm/aec_get.h"
#include "camera/stats/aec/core/algorithm/aec_process_test_support.h"
#include "camera/stats/aec/core/algorithm/aec_set.h"
#include "platform/path_root.h"

namespace {

using aec_testing::BgGrid;

using aec_testing::DumpRoot;
// Evaluated during static initialisation, so DumpRoot() has already run when the first test
// starts; the dump test checks that the platform's path root agrees with it.
const bool kDumpRootSet = !DumpRoot().empty();

// Returns an empty string when the file cannot be opened, so a missing dump shows up as a failed
// text comparison.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A core whose flash tuning holds two power levels of three mixes and two calibration points, with
// an exposure table of 40 entries; the LED lights a grey target on a 32 x 24 grid.
class LedCalTest : public aec_testing::TableCoreTest {
 protected:
  void SetUp() override {
    TableCoreTest::SetUp();
    std::vector<aec_exposure_entry_t> table(40);
    // Gain is in units of 1/256 and both fields grow with the index, so a test can tell which
    // entry was applied: entry 10 is gain 416 (1.625x) with 200 lines.
    for (uint32_t i = 0; i < table.size(); ++i) table[i] = {static_cast<uint16_t>(256 + 16 * i), 0, 100 + 10 * i};
    UseTable(table);
    aec_led_match_table_adapter& t = aec_->flash.tuning;
    t.led_power_size = 2;
    t.led_mix_size = 3;
    for (int p = 0; p < 2; ++p) {
      for (int m = 0; m < 3; ++m) {
        LED_mix_adapter& e = t.led_match_table[p][m];
        // Each calibration point gets distinct currents: level 0 mix 1 has 100 + 30 = 130 and 50,
        // level 1 mix 2 has 200 + 60 = 260 and 100.
        e.led1_current = static_cast<uint16_t>(100 * (p + 1) + 30 * m);
        e.led2_current = static_cast<uint16_t>(50 * (p + 1));
        e.ref_x = 0.5f + 0.1f * m;
        e.ref_y = 0.8f - 0.1f * m;
      }
    }
    t.cal_num = 2;
    // Points are given as power level, then mix. Their reference ratios are 0.6 and 0.7 for the
    // first, 0.7 and 0.6 for the second.
    t.cal_points[0] = {0, 1};
    t.cal_points[1] = {1, 2};
    t.cal_exp_index[0] = 10;
    t.cal_exp_index[1] = 20;
    t.max_sample_diff = 0.1f;
    t.samples_needed = 3;
    t.frames_per_try = 12;
    // The dump counter is process-wide, so it is reset here to let each test count on the first
    // file being number 0000.
    aec_led_cal_testing::Reset();
  }
  // A test may end with calibration still on and its sample buffers held, so they are released
  // while the core still exists, before the base fixture takes it down. The call also has to
  // tolerate a core that never entered the mode or has already left it.
  void TearDown() override {
    aec_led_cal_deinit(aec_);
    TableCoreTest::TearDown();
  }
  // The scene: every region a grey target lit with R/G `rg`, B/G `bg` (green at level 100).
  void Light(float rg, float bg) {
    grid_.FillUniform(0, 4);
    // The cast drops fractions, so with green at 100 a ratio has a resolution of 0.01: 0.6 becomes
    // red 60 and 0.56 becomes 56.
    for (size_t i = 0; i < grid_.r_sum.size(); ++i) {
      grid_.SetRegion(i, static_cast<uint32_t>(100 * rg), 100, static_cast<uint32_t>(100 * bg), 4);
    }
    grid_.Attach(&aec_->stats);
  }
  void Enter() {
    aec_led_cal_init(aec_);
    ASSERT_EQ(aec_->led_cal.is_calib_mode, 1u);
  }
  // A flash attempt: the flash fires, the two skipped frames pass, then `frames` lit frames.
  void Flash(const std::vector<std::pair<float, float>>& frames) {
    aec_led_cal_set_flash_mode(aec_, 2);
    // These two calls use up skip_frames, so whatever statistics are attached at this moment are
    // not measured. Without them the first two frames passed in would be lost.
    for (int i = 0; i < 2; ++i) aec_led_cal_collect_data(aec_);
    for (const auto& [rg, bg] : frames) {
      Light(rg, bg);
      aec_led_cal_collect_data(aec_);
    }
    // Switching the flash off closes the attempt: after a success it moves to the next point,
    // otherwise it arms another try at the same one.
    aec_led_cal_set_flash_mode(aec_, 0);
  }
  aec_led_cal& Cal() { return aec_->led_cal; }

  BgGrid grid_{32, 24, 4, 4, 8};
};

TEST_F(LedCalTest, EntryIsRefusedForBadTuningBeforeAnythingIsSized) {
  // Each row spoils a single field, mostly with the nearest value outside its range: 13 points
  // against a maximum of 12, mix 3 where mixes are 0 to 2, exposure index 40 in a table of 40
  // entries.
  const struct {
    const char* name;
    void (*spoil)(aec_led_match_table_adapter*);
    const char* line;
  } cases[] = {
      {"no points", [](aec_led_match_table_adapter* t) { t->cal_num = 0; }, "Invalid tuning calibration number: 0"},
      {"13 points", [](aec_led_match_table_adapter* t) { t->cal_num = 13; }, "Invalid tuning calibration number: 13"},
      {"no samples", [](aec_led_match_table_adapter* t) { t->samples_needed = 0; }, "Invalid tuning sample number: 0"},
      {"mix outside", [](aec_led_match_table_adapter* t) { t->cal_points[1].mix_idx = 3; },
       "Invalid tuning calibration points"},
      {"index outside the table", [](aec_led_match_table_adapter* t) { t->cal_exp_index[1] = 40; },
       "Invalid tuning calibration exposure index 40 of point 1 (table 40)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole tuning is put back after each case, so a refusal can only come from the field that
    // row spoiled.
    const aec_led_match_table_adapter saved = aec_->flash.tuning;
    c.spoil(&aec_->flash.tuning);
    Logs();
    aec_led_cal_init(aec_);
    EXPECT_TRUE(Logged(c.line));
    EXPECT_EQ(Cal().is_calib_mode, 0u);
    // A null buffer shows that the refusal came before any allocation based on the bad counts.
    EXPECT_EQ(Cal().samples_rg, nullptr);
    aec_->flash.tuning = saved;
  }
}

TEST_F(LedCalTest, EntrySetsTheProcedureUpAndTheSetRequestsDriveIt) {
  aec_core_set_param_type on{};
  on.type = AEC_SET_LED_CAL;
  on.u.u32 = 1;
  ASSERT_EQ(aec_set_param(aec_, &on), 0);
  EXPECT_EQ(Cal().max_cal_count, 5u);
  EXPECT_EQ(Cal().skip_frames, 2);
  // -1 marks a point without a measurement; a real ratio cannot be negative.
  EXPECT_EQ(Cal().points[0].rg, -1.0f);
  EXPECT_EQ(Cal().roi_w_frac, 0.125f);
  EXPECT_EQ(Cal().consecutive, 1u);
  // Entering twice is not an error: the request still returns 0 and only leaves a log line.
  ASSERT_EQ(aec_set_param(aec_, &on), 0);
  EXPECT_TRUE(Logged("aready in led calibration mode"));

  aec_get_param_query_t query{AEC_GET_LED_CAL_CONFIG, 0};
  aec_get_param_output_t answer{};
  ASSERT_EQ(aec_get_param(aec_, &query, &answer), 0);
  EXPECT_EQ(answer.led_cal_config.cal_num, 2u);
  // The reported limit is one above the 5 held in the state, and the 14 frames below equal the
  // tuning's 12 per try plus the 2 skipped ones.
  EXPECT_EQ(answer.led_cal_config.max_cal_count, 6u);
  EXPECT_EQ(answer.led_cal_config.frames_per_try, 14u);
  EXPECT_EQ(answer.led_cal_config.word3, 20u);

  aec_core_set_param_type flash{};
  flash.type = AEC_SET_SENSOR_FLASH_MODE;
  flash.u.u32 = 2;
  ASSERT_EQ(aec_set_param(aec_, &flash), 0);
  EXPECT_EQ(Cal().flash_mode, 2u);

  on.u.u32 = 0;
  ASSERT_EQ(aec_set_param(aec_, &on), 0);
  EXPECT_EQ(Cal().is_calib_mode, 0u);
  EXPECT_EQ(Cal().samples_rg, nullptr);
  // Once the mode is left, the same query must fail rather than return the earlier configuration.
  EXPECT_NE(aec_get_param(aec_, &query, &answer), 0);
  EXPECT_TRUE(Logged("Not in led cal mode"));
}

TEST_F(LedCalTest, AFlashOffAdvancesTheIndexOnlyAfterASuccess) {
  Enter();
  // An attempt whose frames are all dark: state 0 at the flash-off, the index stays.
  Flash({{0.0f, 0.0f}});
  EXPECT_EQ(Cal().cal_index, 0u);
  EXPECT_EQ(Cal().cal_count, 1u);
  EXPECT_EQ(Cal().state, 2u);
  // A good attempt: the point is done (state 1) and the flash-off moves on.
  Flash({{0.6f, 0.7f}, {0.6f, 0.7f}, {0.6f, 0.7f}});
  EXPECT_EQ(Cal().points[0].status, 4u);
  EXPECT_EQ(Cal().cal_index, 1u);
  // The count covers both attempts, the failed one included, and is not cleared when the index
  // advances.
  EXPECT_EQ(Cal().cal_count, 2u);
  EXPECT_TRUE(LoggedPart("Advancing calibration index to: 1"));
}

TEST_F(LedCalTest, ConsecutiveGoodFramesAreNeeded) {
  Enter();
  aec_led_cal_set_flash_mode(aec_, 2);
  aec_led_cal_collect_data(aec_);
  aec_led_cal_collect_data(aec_);
  const std::pair<float, float> good{0.6f, 0.7f};
  const std::pair<float, float> dark{0.0f, 0.0f};
  // The dark frame discards the good one before it, so only the last two count towards the three
  // samples needed. The frame count still includes all four, but not the two skipped frames.
  for (const auto& f : {good, dark, good, good}) {
    Light(f.first, f.second);
    aec_led_cal_collect_data(aec_);
  }
  EXPECT_EQ(Cal().good_count, 2);
  EXPECT_EQ(Cal().frame_count, 4);
  EXPECT_EQ(Cal().points[0].status, 0u);
  Light(0.6f, 0.7f);
  aec_led_cal_collect_data(aec_);
  EXPECT_EQ(Cal().points[0].status, 4u);
  EXPECT_EQ(Cal().state, 1u);

  // Without the consecutive rule the bad frame only does not count.
  aec_led_cal_deinit(aec_);
  // Entering while this flag is set only reports that the mode is already active, so it must be 0
  // for the second run to start from fresh state.
  Cal().is_calib_mode = 0;
  Enter();
  // Has to follow Enter(), because entry sets this flag to 1.
  Cal().consecutive = 0;
  aec_led_cal_set_flash_mode(aec_, 2);
  aec_led_cal_collect_data(aec_);
  aec_led_cal_collect_data(aec_);
  // The same sequence now succeeds on its fourth frame, since three of the four are good and the
  // dark one no longer resets the count.
  for (const auto& f : {good, dark, good, good}) {
    Light(f.first, f.second);
    aec_led_cal_collect_data(aec_);
  }
  EXPECT_EQ(Cal().points[0].status, 4u);
}

TEST_F(LedCalTest, InconsistentSamplesFailTheAttempt) {
  Enter();
  // The spread of 0.06 is below max_sample_diff (0.1) as an absolute difference but above 10 % of
  // each sample, so the expected failure shows that the limit is relative.
  Flash({{0.50f, 0.7f}, {0.56f, 0.7f}, {0.50f, 0.7f}});
  EXPECT_EQ(Cal().points[0].status, 2u);
  EXPECT_EQ(Cal().cal_index, 0u);
  EXPECT_TRUE(LoggedPart("rg err"));
}

TEST_F(LedCalTest, AFullRunReportsTheRatiosAndForcesEachPointsExposure) {
  Enter();
  _aec_led_cal_output_t out{};
  aec_led_cal_pack_output(aec_, &out);
  // The packed status is 1 while calibration is running, 2 when it has finished with a pass and 3
  // when it has failed.
  EXPECT_EQ(out.status, 1u);
  aec_led_cal_apply_setting(aec_);
  // The forced exposure comes from the current point's cal_exp_index, here entry 10 of the
  // fixture's table, and the currents from that point's mix entry.
  EXPECT_EQ(aec_->exp_index, 10);
  EXPECT_EQ(aec_->gain, (256.0f + 160.0f) / 256.0f);
  EXPECT_EQ(aec_->line_count, 200u);
  EXPECT_EQ(aec_->flash.est_records[1].led1_current, 130u);
  EXPECT_EQ(aec_->flash.est_records[1].led2_current, 50u);
  EXPECT_EQ(aec_->hist_ctrl.adrc_gain_params.drc_gain, 1.0f);
  EXPECT_EQ(aec_->hist_ctrl.adrc_gain_params.drc_ratios[2], -1.0f);

  Flash({{0.6f, 0.7f}, {0.6f, 0.7f}, {0.6f, 0.7f}});
  // The flash-off inside Flash() has moved to the second point, so the same call now forces
  // exposure entry 20 and the currents of level 1 mix 2.
  aec_led_cal_apply_setting(aec_);
  EXPECT_EQ(aec_->exp_index, 20);
  EXPECT_EQ(aec_->flash.est_records[1].led1_current, 260u);
  Flash({{0.75f, 0.5f}, {0.75f, 0.5f}, {0.75f, 0.5f}});
  EXPECT_EQ(Cal().state, 6u);
  EXPECT_TRUE(LoggedPart("calibrated everything, outcome is: all PASS"));
  aec_led_cal_pack_output(aec_, &out);
  EXPECT_EQ(out.status, 2u);
  EXPECT_EQ(out.count, 2u);
  EXPECT_NEAR(out.rg[0], 0.6f, 1e-6);
  EXPECT_NEAR(out.bg[1], 0.5f, 1e-6);
  // Finished: further flashes change nothing.
  aec_led_cal_set_flash_mode(aec_, 2);
  EXPECT_TRUE(Logged("calibration finished, return"));
}

TEST_F(LedCalTest, AttemptsRunOutAndValidationFailsThePoint) {
  Enter();
  for (int i = 0; i < 5; ++i) Flash({{0.0f, 0.0f}});
  // Five dark attempts use up max_cal_count. The failure is declared on the first frame collected
  // after the sixth flash, not at the fifth flash-off.
  aec_led_cal_set_flash_mode(aec_, 2);
  aec_led_cal_collect_data(aec_);
  EXPECT_EQ(Cal().state, 7u);
  EXPECT_TRUE(LoggedPart("Already try enough times, quit with failure"));
  _aec_led_cal_output_t out{};
  aec_led_cal_pack_output(aec_, &out);
  EXPECT_EQ(out.status, 3u);
  EXPECT_EQ(out.count, 0u);

  aec_led_cal_deinit(aec_);
  aec_->flash.tuning.cal_validate_enable = 1;
  // The range holds factors on the entry's own ratio, not absolute limits. B/G is lit at exactly
  // the entry's 0.7, so R/G alone causes the rejection.
  aec_->flash.tuning.rg_range[0] = {0.9f, 1.1f};
  aec_->flash.tuning.bg_range[0] = {0.9f, 1.1f};
  Enter();
  // Point 0's entry has R/G 0.6: 0.8 is outside [0.54, 0.66].
  Flash({{0.8f, 0.7f}, {0.8f, 0.7f}, {0.8f, 0.7f}});
  EXPECT_EQ(Cal().points[0].status, 3u);
  EXPECT_EQ(Cal().state, 2u);  // the flash-off armed the next attempt at the same index
  EXPECT_EQ(Cal().cal_index, 0u);
  const auto lines = Logs();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "LED calibration validate data failed"), lines.end());
}

TEST_F(LedCalTest, TheWindowIsTheCentralEighthOfTheGrid) {
  BgGrid grid(72, 54, 4, 4, 10);
  // Every region saturated except the window, lit at R/G 2, B/G 0.5 (10-bit sums).
  for (size_t i = 0; i < grid.r_sum.size(); ++i) grid.SetRegion(i, 1000, 1000, 1000, 4);
  // An eighth of 72 x 54 is 9 x 6.75, giving 9 columns and 7 rows. The centred start of 31.5 and
  // 23.5 goes up to column 32 and row 24.
  for (uint32_t row = 24; row < 31; ++row) {
    for (uint32_t col = 32; col < 41; ++col) grid.SetRegion(row * 72 + col, 400, 200, 100, 4);
  }
  grid.Attach(&aec_->stats);
  Enter();
  aec_led_cal_point point{};
  aec_led_cal_process_raw_stats(&aec_->stats.bg, &Cal(), &point);
  EXPECT_EQ(point.status, 4u);
  EXPECT_NEAR(point.rg, 2.0f, 1e-6);
  EXPECT_NEAR(point.bg, 0.5f, 1e-6);
  // One region more to either side would be saturated.
  grid.SetRegion(24 * 72 + 31, 400, 200, 100, 4);
  // The window's first region is now saturated, yet the ratio must stay 2.0, so that region is
  // left out of the average. Summed with the other 62 it would give 25800 / 13400, about 1.93.
  grid.SetRegion(24 * 72 + 32, 1000, 1000, 1000, 4);
  grid.Attach(&aec_->stats);
  aec_led_cal_process_raw_stats(&aec_->stats.bg, &Cal(), &point);
  EXPECT_NEAR(point.rg, 2.0f, 1e-6);
  EXPECT_TRUE(LoggedPart("Successful stats screening"));

  // All dark: rejected.
  grid.FillUniform(8, 4);
  grid.Attach(&aec_->stats);
  aec_led_cal_process_raw_stats(&aec_->stats.bg, &Cal(), &point);
  // All 9 x 7 = 63 regions count as dark, so the frame is rejected and its ratios read -1 instead
  // of keeping the previous result.
  EXPECT_EQ(point.status, 1u);
  EXPECT_EQ(point.rg, -1.0f);
  EXPECT_TRUE(Logged("stats FAIL dark count 63 bright count 0"));
}

TEST_F(LedCalTest, TheStatisticsDumpIsWrittenOnlyWithItsSwitch) {
  ASSERT_TRUE(kDumpRootSet);
  ASSERT_EQ(platform::PathRoot(), DumpRoot());
  const std::string dir = DumpRoot() + "/data/vendor/camera/";
  std::filesystem::create_directories(dir);
  // Files left by an earlier run would defeat the check that nothing is written without the
  // switch.
  unlink((dir + "AEC_0000_calib.csv").c_str());
  unlink((dir + "AEC_0001_calib.csv").c_str());
  Enter();
  Light(0.6f, 0.7f);
  aec_led_cal_point point{};
  aec_led_cal_process_raw_stats(&aec_->stats.bg, &Cal(), &point);
  EXPECT_NE(access((dir + "AEC_0000_calib.csv").c_str(), F_OK), 0);

  Cal().dump_csv = 1;
  aec_led_cal_process_raw_stats(&aec_->stats.bg, &Cal(), &point);
  // The first data row is region 11 * 32 + 14 = 366, followed by the sums 60 * 4, 100 * 8 and 70 *
  // 4, the pixel counts 4, 8 and 4, and the averages 60, 100 and 70.
  const std::string text = ReadFile(dir + "AEC_0000_calib.csv");
  // 32 x 24 grid: a 4 x 3 window from column 14, row 11.
  EXPECT_EQ(text.rfind("bit depth,8,pix per region,16\n366,240,800,280,4,8,4,60,100,70,\n", 0), 0u) << text;
  // One header line plus one line for each of the 4 x 3 = 12 regions in the window.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 13);
  struct stat st{};
  ASSERT_EQ(stat((dir + "AEC_0000_calib.csv").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // The next file is numbered on; a link in its place is not followed.
  const std::string target = DumpRoot() + "/link_target";
  unlink(target.c_str());
  // The link dangles, so the target would come into being only if the dump were written through
  // it. A dump that cannot be written must not spoil the measurement, hence status 4 below.
  ASSERT_EQ(symlink(target.c_str(), (dir + "AEC_0001_calib.csv").c_str()), 0);
  aec_led_cal_process_raw_stats(&aec_->stats.bg, &Cal(), &point);
  EXPECT_EQ(point.status, 4u);
  EXPECT_NE(access(target.c_str(), F_OK), 0);
  unlink((dir + "AEC_0001_calib.csv").c_str());
}

// The result is y0 + (x - x0) * (y1 - y0) / (x1 - x0), so x = 15 extrapolates to 1 + 1.5 * 2 = 4.
// Equal ends need their own answer because the divisor would be 0.
TEST(LedCalInterpolate, Cases) {
  const struct {
    float x, x0, x1, y0, y1, want;
  } cases[] = {
      {5.0f, 0.0f, 10.0f, 1.0f, 3.0f, 2.0f},
      {15.0f, 0.0f, 10.0f, 1.0f, 3.0f, 4.0f},  // no clamping
      {7.0f, 4.0f, 4.0f, 1.5f, 9.0f, 1.5f},    // equal ends give y0
  };
  for (const auto& c : cases) {
    EXPECT_FLOAT_EQ(aec_led_cal_util_linear_interpolate(c.x, c.x0, c.x1, c.y0, c.y1), c.want);
  }
}

class ApplyCalibrationTest : public LedCalTest {
 protected:
  void SetUp() override {
    LedCalTest::SetUp();
    // Three levels of four mixes; level 0 has points at mixes 1 and 3, level 2 one at mix 0, level 1 none.
    aec_led_match_table_adapter& t = aec_->flash.tuning;
    t.led_power_size = 3;
    t.led_mix_size = 4;
    for (int p = 0; p < 3; ++p) {
      for (int m = 0; m < 4; ++m) {
        // Kept R/G runs 0.5, 0.6, 0.7, 0.8 across the mixes on every level. Total current rises
        // with the level, which gives level 1 a place between its calibrated neighbours.
        t.led_match_table[p][m] = {static_cast<uint16_t>(100 * (p + 1) + 20 * m), static_cast<uint16_t>(10 * p),
                                   0.5f + 0.1f * m, 0.8f, 0, {}};
      }
    }
    t.cal_num = 3;
    t.cal_points[0] = {0, 1};
    t.cal_points[1] = {0, 3};
    t.cal_points[2] = {2, 0};
    record_.count = 3;
    record_.rg[0] = 0.66f;  // kept 0.6: x 1.1
    record_.rg[1] = 0.8f;   // kept 0.8: x 1.0
    record_.rg[2] = 1.0f;   // kept 0.5: x 2.0
    // Equal to the kept B/G of every entry, so the B/G correction is 1.
    record_.bg[0] = record_.bg[1] = record_.bg[2] = 0.8f;
  }
  float Rg(int p, int m) { return aec_->flash.tuning.led_match_table[p][m].ref_x; }
  _aec_led_cal_output_t record_{};
};

TEST_F(ApplyCalibrationTest, PointsNeighboursAndLevelsWithoutPoints) {
  aec_led_cal_apply_calibration(aec_, &record_);
  // Level 0: exact points, between two points (kept R/G 0.7 between 0.6 and 0.8), below the first.
  EXPECT_FLOAT_EQ(Rg(0, 1), 0.66f);
  EXPECT_FLOAT_EQ(Rg(0, 3), 0.8f);
  // The corrected ratios themselves are interpolated: 0.7 lies halfway between 0.6 and 0.8, giving
  // halfway between 0.66 and 0.8. Interpolating the factors 1.1 and 1.0 would give 0.735 instead.
  EXPECT_FLOAT_EQ(Rg(0, 2), 0.73f);
  EXPECT_FLOAT_EQ(Rg(0, 0), 0.5f * 1.1f);
  // Level 2: one point; the other mixes lie above it and take its correction.
  EXPECT_FLOAT_EQ(Rg(2, 0), 1.0f);
  EXPECT_FLOAT_EQ(Rg(2, 3), 0.8f * 2.0f);
  // Level 1 lies halfway by total current (mix 1: 230 between 120 and 340).
  EXPECT_NEAR(Rg(1, 1), 0.66f + (0.6f * 2.0f - 0.66f) * 0.5f, 1e-5);
  EXPECT_TRUE(LoggedPart("AFTER calibration"));
  EXPECT_EQ(aec_->led_cal.saved_mix_valid, 1u);
  // The saved entry keeps the ratio from before the correction; the table itself now holds 0.55.
  EXPECT_FLOAT_EQ(aec_->led_cal.saved_mix_entry.ref_x, 0.5f);
}

TEST_F(ApplyCalibrationTest, RecordsOfAnotherSizeOrBadIndicesAreIgnored) {
  const aec_led_match_table_adapter before = aec_->flash.tuning;
  record_.count = 2;
  aec_led_cal_apply_calibration(aec_, &record_);
  EXPECT_TRUE(Logged("Calibrate data size 2 not expected with tuning size: 3"));
  EXPECT_EQ(std::memcmp(&before.led_match_table, &aec_->flash.tuning.led_match_table, sizeof(before.led_match_table)),
            0);
  aec_led_cal_apply_calibration(aec_, nullptr);
  EXPECT_TRUE(LoggedPart("Invalid pointer"));

  record_.count = 3;
  aec_->flash.tuning.cal_points[2].pow_idx = 3;
  aec_led_cal_apply_calibration(aec_, &record_);
  EXPECT_TRUE(Logged("incorrect calib indexes; return"));
  // Point 2 still has its bad level here, so the size message shows that the table sizes are
  // checked before the point indices.
  aec_->flash.tuning.led_power_size = 7;
  EXPECT_EQ(aec_led_cal_check_calib_indexes(&aec_->flash.tuning), -1);
  EXPECT_TRUE(Logged("core issue with power size 7 or mix size 4 exceeding max 6 16"));
  EXPECT_EQ(std::memcmp(&before.led_match_table, &aec_->flash.tuning.led_match_table, sizeof(before.led_match_table)),
            0);
}

TEST_F(ApplyCalibrationTest, EntryPutsBackTheFirstEntryOnlyFromATuningLoadsCopy) {
  aec_->flash.tuning.led_match_table[0][0].ref_x = 0.25f;
  aec_led_cal_init(aec_);
  // Nothing has been saved yet, so entry leaves the first table entry as it finds it.
  EXPECT_FLOAT_EQ(Rg(0, 0), 0.25f);
  aec_led_cal_deinit(aec_);
  Cal().is_calib_mode = 0;
  // A count of 0 does not match the tuning's 3 points, so no ratio is rewritten, but the call
  // still saves the first entry with 0.25. The next entry into calibration puts that value back
  // over the 0.9 written in between.
  record_.count = 0;
  aec_led_cal_apply_calibration(aec_, &record_);
  aec_->flash.tuning.led_match_table[0][0].ref_x = 0.9f;
  aec_led_cal_init(aec_);
  EXPECT_FLOAT_EQ(Rg(0, 0), 0.25f);
}

}  // namespace
