// Current luma, lux index, metering areas, autofocus luma, the luma target, the flat-scene detector
// and motion measurement of the exposure core.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "camera/stats/aec/core/aec_core_test_support.h"
#include "camera/stats/aec/core/algorithm/aec_process.h"

namespace {

using aec_testing::CoreTest;

// Each fixture below builds on this one, so a test starts from a uniform 16 x 16 grid and
// overwrites only the cells it cares about.
class MeteringTest : public CoreTest {
 protected:
  // Besides filling the cells, this puts num_regions back to 256, so a test that shrank the grid
  // gets a full one again with its next call.
  void Grid(float value) {
    for (float& v : aec_->hybrid_stats) v = value;
    aec_->stats.num_regions = 256;
    aec_->stats_frame_count = 1;
  }
};

// Without the floor of 0.5 a black frame would put a zero under the target in the logarithm. With
// it, log10(50 / 0.5) = 2, and dividing by the log size of one index step adds about 155.8 to the
// exposure index of 100.
TEST_F(MeteringTest, ABlackFrameCountsAsHalfALevelInTheLuxIndex) {
  Grid(0.0f);
  aec_->luma_target_default = 50.0f;
  aec_->exp_index = 100;  // no history yet: the current index
  aec_->lux_idx_valid = 0;
  aec_->ev_comp_offset_enable = 0;
  const float lux = aec_process_calculate_lux_index(aec_);
  EXPECT_EQ(aec_->avg_luma, 0.5f);
  EXPECT_NEAR(lux, 100.0f + 2.0f / 0.012837225f, 1e-3f);
  EXPECT_EQ(aec_->lux_idx_valid, 1u);
  // Later frames are filtered; a brighter scene lowers the index.
  aec_->lux_idx = lux;
  // At luma 50 the scene sits on the target, so the unfiltered index is 100 and the blend gives
  // about 0.5 x 255.8 + 50 = 177.9. With a factor of 0.5 both sides weigh the same, so this case
  // does not show which of them the factor belongs to.
  aec_->lux_index_filter_factor = 0.5f;
  Grid(50.0f);
  const float brighter = aec_process_calculate_lux_index(aec_);
  EXPECT_NEAR(brighter, 0.5f * lux + 0.5f * 100.0f, 1e-3f);
}

TEST_F(MeteringTest, TheLuxIndexUsesTheExposureThatProducedTheStatistics) {
  Grid(25.0f);
  aec_->luma_target_default = 50.0f;
  aec_->exp_index = 300;
  // Statistics of frame 12 with a delay of 2 belong to the exposure of frame 10, whose entry holds
  // index 200. Luma 25 against target 50 then adds log10(2) / 0.012837225, about 23.4. The current
  // index of 300 differs from all three entries, so using the wrong one shows.
  aec_->history.reflect_delay = 2;
  aec_->history.count = 3;
  aec_->history.write_idx = 3;
  for (uint32_t i = 0; i < 3; ++i) {
    aec_->history.entries[i].frame_id = 10 + i;
    aec_->history.entries[i].exp_index = 200 + static_cast<int32_t>(i);
  }
  aec_->stats.frame_id = 12;  // frames up to 10 were reflected
  EXPECT_NEAR(aec_process_calculate_lux_index(aec_), 200.0f + std::log10(2.0f) / 0.012837225f, 1e-3f);
  aec_->stats.frame_id = 5;  // nothing matches: the current index, with the trace line
  // The first call marked the lux index valid. Clearing the flag makes the next result count
  // unfiltered, so the expected value is the plain 300 + 23.4.
  aec_->lux_idx_valid = 0;
  EXPECT_NEAR(aec_process_calculate_lux_index(aec_), 300.0f + std::log10(2.0f) / 0.012837225f, 1e-3f);
}

// Bright-region and dark-region tuning records, laid out as the luma-weight tuning holds them.
struct BrightRecord {
  // Both records are copied byte for byte into the tuning array, so the order and size of their
  // fields are part of the contract with the code that reads them. A bright row has one threshold,
  // a dark row a low and a high bound.
  uint32_t enable, count;
  aec_lux_trigger_adapter triggers[5];
  struct {
    uint32_t threshold;
    float weight;
  } table[6];
  float min_weight, max_fraction;
};
struct DarkRecord {
  uint32_t enable, count;
  aec_lux_trigger_adapter triggers[5];
  struct {
    uint32_t low, high;
    float weight;
  } table[6];
  float min_weight, max_fraction;
};

class BayerMeteringTest : public MeteringTest {
 protected:
  void SetUp() override {
    MeteringTest::SetUp();
    aec_algo_parsed_stats_t& ps = aec_->parsed_stats;
    ps.num_regions_h = 16;
    ps.num_regions_v = 16;
    ps.num_regions = 256;
    for (int i = 0; i < 256; ++i) {
      // Luma climbs from 20 to 219 over the first 200 cells and restarts at 20 for the last 56.
      // The grid therefore has cells above the bright threshold of 150 as well as cells inside the
      // dark range of 20 to 60.
      ps.region_luma[i] = static_cast<float>(20 + i % 200);
      ps.region_green[i] = ps.region_luma[i];
      ps.rg_ratio[i] = 1.0f;
      ps.bg_ratio[i] = 1.0f;
      // Weights run from 1 to 16 across each row. The plain mean of this grid lies about 0.44
      // above the weighted one, far more than the tolerance of 1e-3, so ignoring the table would
      // fail the test.
      table_[i] = static_cast<float>(1 + (i % 16));
    }
    aec_->subsampling_factor = 1;
    aec_->metering_mode = 1;
    // The core gets a pointer to the fixture's own array, so a test can change the weights by
    // writing to table_ without setting the pointer again.
    aec_->metering_weights = table_;
  }
  // All six rows of a record get the same values, so the outcome does not hang on which lux zone
  // is picked or how neighbouring zones are blended. A weight of 1.0 leaves the cells of that
  // range as the metering table weighs them.
  void SetWeights(float bright_weight, float dark_weight) {
    BrightRecord b{};
    b.enable = 1;
    b.count = 1;
    for (auto& e : b.table) e = {150, bright_weight};
    b.max_fraction = 1.0f;
    DarkRecord d{};
    d.enable = 1;
    d.count = 1;
    for (auto& e : d.table) e = {20, 60, dark_weight};
    d.max_fraction = 1.0f;
    static_assert(sizeof(b) + sizeof(d) <= sizeof(aec_->luma_weight_ctrl_tuning), "tuning");
    std::memcpy(aec_->luma_weight_ctrl_tuning, &b, sizeof(b));
    // The dark record starts directly behind the bright one, so a change in the size of
    // BrightRecord also moves the place where the dark tuning is written.
    std::memcpy(aec_->luma_weight_ctrl_tuning + sizeof(b), &d, sizeof(d));
  }
  // The expected value is summed separately in double precision. It needs a non-zero weight sum,
  // so the test with the zeroed table compares with hybrid_luma instead.
  float TableMean() const {
    double s = 0.0, w = 0.0;
    for (int i = 0; i < 256; ++i) s += aec_->parsed_stats.region_luma[i] * table_[i], w += table_[i];
    return static_cast<float>(s / w);
  }
  float table_[256];
};

TEST_F(BayerMeteringTest, UnitBrightAndDarkWeightsGiveTheTableWeightedMean) {
  SetWeights(1.0f, 1.0f);
  EXPECT_NEAR(aec_process_calc_current_bayer_metered_luma(aec_), TableMean(), 1e-3f);
  EXPECT_EQ(aec_->bright_thres_used, 150);
  EXPECT_GT(aec_->bright_sat_regions, 0);
}

TEST_F(BayerMeteringTest, BrightAndDarkWeightsPullTheLumaTheirWay) {
  SetWeights(1.0f, 1.0f);
  const float neutral = aec_process_calc_current_bayer_metered_luma(aec_);
  SetWeights(3.0f, 1.0f);
  // The earlier measurement leaves its count of bright regions in the control structure. Clearing
  // it lets each measurement start from the same state as the neutral one.
  aec_->bright_sat_regions = 0;
  EXPECT_GT(aec_process_calc_current_bayer_metered_luma(aec_), neutral + 5.0f);
  SetWeights(1.0f, 4.0f);
  aec_->bright_sat_regions = 0;
  EXPECT_LT(aec_process_calc_current_bayer_metered_luma(aec_), neutral - 5.0f);
}

TEST_F(BayerMeteringTest, AZeroWeightTableFallsBackToTheGridLuma) {
  SetWeights(1.0f, 1.0f);
  for (float& w : table_) w = 0.0f;
  aec_->hybrid_luma = 77.0f;
  const float luma = aec_process_calc_current_bayer_metered_luma(aec_);
  EXPECT_EQ(luma, 77.0f);
  EXPECT_FALSE(std::isnan(luma));
  EXPECT_TRUE(LoggedPart("metering weight sum is 0"));
}

TEST_F(MeteringTest, StaggeredHdrLumaFromTheHistogramsBetweenTheFastConvergenceWaits) {
  std::vector<uint32_t> hist(256, 0);
  // All counts sit in bin 100, so the mean is 100 whatever the number of pixels. The four channels
  // share this histogram and the luma weights add up to 1, which keeps the combined luma at 100
  // too.
  hist[100] = 50;
  q3a_core_bhist_stats_type& h = aec_->stats.bhist;
  h.count = 4;
  h.num_bins = 256;
  for (uint32_t c = 0; c < 4; ++c) {
    h.hist[c] = hist.data();
    h.channel[c] = c + 1;
  }
  aec_->luma_weights = {0.25f, 0.5f, 0.25f};
  aec_algo_svhdr_ctrl_t& sv = aec_->svhdr_ctrl;
  sv.low_clip = 0;
  sv.high_clip = 255;
  sv.hdr_gtm_gamma = 0.5f;
  // 7 matches none of the measured results, so getting it back proves that the previous luma was
  // kept.
  aec_->cur_luma = 7.0f;
  struct Case {
    int32_t skip;
    uint32_t frame;
    uint32_t gamma_applied;
    int32_t low_clip;
    float luma;
  };
  const Case cases[] = {
      {0, 3, 1, 0, 100.0f},        // no wait: every frame measured
      {-1, 3, 1, 0, 100.0f},       // a negative wait counts as none
      {2, 3, 1, 0, 7.0f},          // the third frame of a wait of 2 keeps the previous luma
      {2, 4, 1, 0, 100.0f},
      {2, 4, 0, 0, 39.0625f},      // decoded: (100 / 256)^2 x 256
      {2, 4, 1, 120, 120.0f},      // below the low clip
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "skip " << c.skip << " frame " << c.frame);
    aec_->fast_conv.tuning.last = c.skip;
    aec_->proc_frame_count = c.frame;
    sv.gamma_applied = c.gamma_applied;
    sv.low_clip = c.low_clip;
    EXPECT_FLOAT_EQ(aec_process_calculate_staggered_hdr_luma(aec_), c.luma);
  }
}

TEST_F(MeteringTest, TheTargetIsClampedTo200AndFrozenUnderAnEvMultiplier) {
  luma_target_adapter t{};
  t.count = 1;
  // Equal targets in every slot make the base target 120 for any lux index. The ratios then give
  // 120 x 2 = 240, cut to 200, and 120 x 0.01 = 1.2, raised to 3.
  for (uint32_t& v : t.targets) v = 120;
  std::memcpy(aec_->luma_ctrl.target_tuning, &t, sizeof(t));
  aec_->ev_ratio = 1.0f;
  aec_->brightness_modifier = 0.0f;
  aec_process_apply_multi_luma_target(aec_);
  EXPECT_EQ(aec_->luma_ctrl.luma_target, 120.0f);
  EXPECT_EQ(aec_->ev0_luma_target, 120.0f);
  aec_->ev_ratio = 2.0f;
  aec_process_apply_multi_luma_target(aec_);
  EXPECT_EQ(aec_->luma_ctrl.luma_target, 200.0f);
  aec_->ev_ratio = 0.01f;
  aec_process_apply_multi_luma_target(aec_);
  EXPECT_EQ(aec_->luma_ctrl.luma_target, 3.0f);
  // The ratio is still 0.01 here, so a result of 90 shows that a fixed target is taken as it is
  // and not scaled.
  aec_->fixed_target_mode = 1;
  aec_->fixed_target = 90.0f;
  aec_process_apply_multi_luma_target(aec_);
  EXPECT_EQ(aec_->luma_ctrl.luma_target, 90.0f);
}

struct MeteringArea {
  float x, y, w, h, weight;
};

TEST_F(MeteringTest, MeteringAreasWeighZeroAsOneAndMoreThanTenGiveNothing) {
  Grid(100.0f);
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 2; ++c) aec_->hybrid_stats[r * 16 + c] = 40.0f;
  aec_->preview_width = 1600;  // cells of 100 x 75
  aec_->preview_height = 1200;
  // The first area covers the four cells of 40 in the top left corner, the second four cells of
  // 100. With the zero weight counted as one the result is (40 + 100) / 2 = 70; taken literally it
  // would be 100.
  const MeteringArea areas[2] = {{0, 0, 200, 150, 0.0f}, {800, 600, 200, 150, 1.0f}};
  std::memset(aec_->mtr_area, 0, sizeof(aec_->mtr_area));
  std::memcpy(aec_->mtr_area, areas, sizeof(areas));
  // Index 200 of mtr_area holds the number of areas. A count of 11 is refused as a whole and not
  // cut down to ten.
  aec_->mtr_area[200] = 2;
  EXPECT_EQ(aec_process_calc_roi_luma_with_mtr_area(aec_), 70.0f);
  aec_->mtr_area[200] = 11;
  EXPECT_EQ(aec_process_calc_roi_luma_with_mtr_area(aec_), 0.0f);
  aec_->mtr_area[200] = 1;
  aec_->preview_width = 8;  // cells narrower than a pixel
  EXPECT_EQ(aec_process_calc_roi_luma_with_mtr_area(aec_), 0.0f);
}

TEST_F(MeteringTest, AutofocusLumaTakesTheCentreAndTheExtremes) {
  Grid(50.0f);
  for (int i = 0; i < 20; ++i) aec_->hybrid_stats[i] = 10.0f;       // 20 darkest
  for (int i = 236; i < 256; ++i) aec_->hybrid_stats[i] = 200.0f;  // 20 brightest
  // This cell is in row 5, column 5. The expected 51 fits a centre of 8 x 8 cells: (63 x 50 + 114)
  // / 64 = 51.
  aec_->hybrid_stats[5 * 16 + 5] = 114.0f;                          // in the centre
  EXPECT_EQ(aec_process_calculate_current_luma_for_af(aec_), 51);
  // Both extremes share one integer, the dark average in the low byte and the bright average above
  // it: 10 + 200 x 256 = 51210.
  EXPECT_EQ(aec_->af_luma_max_min, 10 + 200 * 256);
  // A grid of fewer than 256 cells leaves the extremes as they were.
  aec_->stats.num_regions = 64;
  aec_process_calculate_current_luma_for_af(aec_);
  EXPECT_EQ(aec_->af_luma_max_min, 10 + 200 * 256);
}

// ---- Flat-scene detector ----

class FlatSceneTest : public MeteringTest {
 protected:
  void SetUp() override {
    MeteringTest::SetUp();
    aec_flat_scene_tuning_t& t = aec_->flat_tuning;
    t.enable = 1;
    t.hist_start_bin = 16;
    t.hist_end_bin = 240;
    t.hist_window = 16;
    t.window_thres = 0.5f;
    t.dark_ratio = 1.0f;
    aec_->cur_luma = 50.0f;
    aec_->luma_ctrl.comp_target = 52.0f;
    aec_->stats.hist_type = 1;
    aec_->stats.bhist.count = 1;
    aec_->stats.bhist.channel[0] = 6;
    // The core reads straight from this vector. It has 1024 entries from the start and the tests
    // only refill it, so the pointer stays valid and the same buffer serves both bin counts.
    aec_->stats.bhist.hist[0] = hist_.data();
    aec_->stats.bhist.num_bins = 256;
  }
  // Five neighbouring bins fit into one window of 16, which then holds 10 x 1000 + 11 x 10 = 10110
  // counts, about four fifths of the histogram and well over the threshold of 0.5. Spread gives
  // each window only a small share.
  void Peak() {
    std::fill(hist_.begin(), hist_.end(), 10u);
    for (int b = 100; b < 105; ++b) hist_[b] = 2000;
  }
  void Spread() { std::fill(hist_.begin(), hist_.end(), 100u); }
  std::vector<uint32_t> hist_ = std::vector<uint32_t>(1024, 0);
};

// The flag has hysteresis in both directions: ten frames in a row change nothing and the eleventh
// flips it, so a short disturbance neither sets nor releases the lock.
TEST_F(FlatSceneTest, DefinitelyFlatOnlyAfterElevenFlatFramesAndReleasedAfterElevenOthers) {
  Peak();
  for (int frame = 1; frame <= 10; ++frame) {
    aec_process_calc_current_hist_metered_luma(aec_);
    EXPECT_EQ(aec_->flat_state.definitely_flat, 0) << frame;
  }
  aec_process_calc_current_hist_metered_luma(aec_);
  EXPECT_EQ(aec_->flat_state.definitely_flat, 1);
  EXPECT_TRUE(LoggedPart("flat_cnt=11, not_flat_cnt=0, definetely_flat=1"));
  EXPECT_GT(aec_->delta_max, 0.5f);
  EXPECT_EQ(aec_->flat_unlock, 0u);  // locked while definitely flat
  EXPECT_EQ(aec_->hist_flat_detector, 1u);
  Spread();
  for (int frame = 1; frame <= 10; ++frame) {
    aec_process_calc_current_hist_metered_luma(aec_);
    EXPECT_EQ(aec_->flat_state.definitely_flat, 1) << frame;
  }
  aec_process_calc_current_hist_metered_luma(aec_);
  EXPECT_EQ(aec_->flat_state.definitely_flat, 0);
  // Large motion with a scene that is not definitely flat unlocks at once.
  aec_->sad_for_flat_scene = 30.0f;
  aec_process_calc_current_hist_metered_luma(aec_);
  EXPECT_EQ(aec_->flat_unlock, 1u);
}

TEST_F(FlatSceneTest, ABrightFlatLockIsReleasedByTexturedFramesNearTheTarget) {
  // One peak with nothing above it: bright flat, locked once definitely flat.
  std::fill(hist_.begin(), hist_.end(), 0u);
  for (int b = 100; b < 105; ++b) hist_[b] = 2000;
  for (int frame = 0; frame < 11; ++frame) aec_process_calc_current_hist_metered_luma(aec_);
  ASSERT_EQ(aec_->flat_state.definitely_flat, 1);
  ASSERT_EQ(aec_->hist_flat_bright, 1u);
  ASSERT_EQ(aec_->flat_unlock, 0u);
  // A textured histogram at the same luma: not flat from the first frame, released on the eleventh.
  Spread();
  for (int frame = 1; frame <= 10; ++frame) {
    aec_process_calc_current_hist_metered_luma(aec_);
    // The count equals the frame number from the first textured frame on, so the eleven flat
    // frames before leave no offset. The bright flag drops at once, while definitely_flat holds
    // until the eleventh frame.
    EXPECT_EQ(aec_->flat_state.not_flat_cnt, frame);
    EXPECT_EQ(aec_->hist_flat_bright, 0u);
    EXPECT_EQ(aec_->flat_state.definitely_flat, 1) << frame;
  }
  aec_process_calc_current_hist_metered_luma(aec_);
  EXPECT_EQ(aec_->flat_state.definitely_flat, 0);
  EXPECT_FALSE(LoggedPart("error: out of range, exit"));
}

TEST_F(FlatSceneTest, UnsupportedBinCountsEndTheDetectorForTheFrame) {
  Peak();
  aec_->stats.bhist.num_bins = 100;
  aec_process_calc_current_hist_metered_luma(aec_);
  EXPECT_TRUE(LoggedPart("error: could not support input bhist num_bins: 100"));
  EXPECT_EQ(aec_->flat_state.flat_cnt, 0);
  // 1024 bins fold into 256.
  aec_->stats.bhist.num_bins = 1024;
  std::fill(hist_.begin(), hist_.end(), 0u);
  // Four bins fold into one, so 400 to 419 become 100 to 104, the same place as in Peak. Nothing
  // lies outside them, hence a window share of 1.0. A flat_cnt of 1 also confirms that the refused
  // frame was not counted.
  for (int b = 400; b < 420; ++b) hist_[b] = 1000;
  aec_process_calc_current_hist_metered_luma(aec_);
  EXPECT_EQ(aec_->flat_state.flat_cnt, 1);
  EXPECT_NEAR(aec_->delta_max, 1.0f, 1e-6f);
}

// Detector state shared between instances, such as a static counter, would show up in the second
// control structure, which never processes a frame. The test owns that structure and has to
// release it itself.
TEST_F(FlatSceneTest, EachCameraKeepsItsOwnDetector) {
  _aec_internal_control* other = nullptr;
  ASSERT_EQ(aec_init(&other), 0);
  Peak();
  for (int frame = 0; frame < 11; ++frame) aec_process_calc_current_hist_metered_luma(aec_);
  EXPECT_EQ(aec_->flat_state.definitely_flat, 1);
  EXPECT_EQ(other->flat_state.definitely_flat, 0);
  EXPECT_EQ(other->flat_state.flat_cnt, 0);
  aec_deinit(other);
}

// ---- Motion ----

class MotionTest : public MeteringTest {
 protected:
  void SetUp() override {
    MeteringTest::SetUp();
    aec_->stats_mode = 1;
    aec_->motion_tuning.f[0] = 1000.0f;
    aec_->motion_frames = 1;
    Grid(50.0f);
  }
};

TEST_F(MotionTest, AStaticSceneSettlesToZeroAndOneChangeIsFilteredOut) {
  // The first frame compares with the empty reference.
  EXPECT_EQ(aec_process_calculate_motion(aec_), 0.0f);
  // The step from the empty reference to 50 is stored as 5000, so one level of mean difference
  // counts as 100 here. The function returns the median of the last five values, which is still 0
  // with a single non-zero one.
  EXPECT_EQ(aec_->motion_hist[0], 5000.0f);
  // Four still frames move the 5000 to the last of the five places and the next one pushes it out,
  // so the changes below start from a history of zeros.
  for (int frame = 0; frame < 4; ++frame) aec_process_calculate_motion(aec_);
  EXPECT_EQ(aec_process_calculate_motion(aec_), 0.0f);
  // A change and back: two of five values non-zero, the median stays 0.
  Grid(90.0f);
  EXPECT_EQ(aec_process_calculate_motion(aec_), 0.0f);
  Grid(50.0f);
  EXPECT_EQ(aec_process_calculate_motion(aec_), 0.0f);
  EXPECT_EQ(aec_->motion_hist[0], 4000.0f);
  EXPECT_EQ(aec_->motion_hist[1], 4000.0f);
  // A third differing frame makes the median non-zero.
  Grid(10.0f);
  EXPECT_EQ(aec_process_calculate_motion(aec_), 4000.0f);
}

// With only 4 regions neither function measures: each repeats its newest history value and adds
// one to motion_frames, which goes from 1 to 3. The change from 50 to 80 afterwards gives 30 x 100
// / 3 = 1000, and the counter returns to 1.
TEST_F(MotionTest, ASmallGridRepeatsBothValuesAndCountsTheFramesTwice) {
  aec_process_calculate_motion(aec_);  // reference = 50 everywhere
  aec_->luma_settled_cnt = 5;
  aec_->flat_motion_hist[0] = 7.0f;
  aec_->stats.num_regions = 4;
  aec_process_calculate_motion(aec_);
  aec_process_calculate_motion_for_flat_scene(aec_);
  EXPECT_EQ(aec_->motion_frames, 3u);
  EXPECT_EQ(aec_->motion_hist[0], aec_->motion_hist[1]);
  EXPECT_EQ(aec_->flat_motion_hist[0], 7.0f);
  EXPECT_EQ(aec_->flat_motion_hist[1], 7.0f);
  // The next measurement spreads its difference over the three frames.
  Grid(80.0f);
  aec_process_calculate_motion(aec_);
  EXPECT_EQ(aec_->motion_hist[0], 1000.0f);
  EXPECT_EQ(aec_->motion_frames, 1u);
}

TEST_F(MotionTest, TheFlatSceneMeasureWaitsForTheLumaToSettle) {
  aec_->flat_unlock = 0;
  aec_->luma_settled_cnt = 2;
  EXPECT_EQ(aec_process_calculate_motion_for_flat_scene(aec_), 0.0f);
  // This history keeps the plain mean difference of 50, without the factor of 100 seen in the
  // other motion measure.
  EXPECT_EQ(aec_->flat_motion_hist[0], 50.0f);  // measured against the empty reference all the same
  aec_->luma_settled_cnt = 3;
  for (int frame = 0; frame < 2; ++frame) aec_process_calculate_motion_for_flat_scene(aec_);
  EXPECT_EQ(aec_process_calculate_motion_for_flat_scene(aec_), 50.0f);  // the reference was never refreshed
  // An unlocked detector refreshes the reference once the luma has settled a little.
  aec_->flat_unlock = 1;
  // This call moves the reference to the present grid. The lock is set again right after it, and
  // the five still frames that follow fill the history with zeros, so the median falls from 50 to
  // 0.
  aec_process_calculate_motion_for_flat_scene(aec_);
  aec_->flat_unlock = 0;
  for (int frame = 0; frame < 4; ++frame) aec_process_calculate_motion_for_flat_scene(aec_);
  EXPECT_EQ(aec_process_calculate_motion_for_flat_scene(aec_), 0.0f);
  // Touch metering stops both measures.
  aec_->roi.enable = 1;
  aec_->stats_mode = 3;
  EXPECT_EQ(aec_process_calculate_motion_for_flat_scene(aec_), 0.0f);
  EXPECT_EQ(aec_process_calculate_motion(aec_), 0.0f);
}

// Zero regions are reported as an error, unlike a grid that is merely small, and each of the two
// functions logs its own message.
TEST_F(MotionTest, NoGridIsAnError) {
  aec_->stats.num_regions = 0;
  EXPECT_EQ(aec_process_calculate_motion(aec_), 0.0f);
  EXPECT_TRUE(LoggedPart("Aec_Error: numRegions and pixperRegions is 0"));
  EXPECT_EQ(aec_process_calculate_motion_for_flat_scene(aec_), 0.0f);
  EXPECT_TRUE(LoggedPart("Aec_Error: numRegion and pixPerRegion not set"));
}

}  // namespace
