// Frame skip, face input and the spectral sample driven through the camera host stand-in: frames of
// synthetic statistics through the plug-in's per-frame entry, the skip tuning set on the opened
// camera's instance.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "camera/stats/awb/algorithm/awb_bayer_face.h"
#include "camera/stats/awb/algorithm/awb_bayer_algo.h"
#include "camera/stats/awb/algorithm/awb_bayer_struct.h"
#include "camera/stats/awb/awb_shell_test_support.h"

namespace {

using namespace awb_shell_testing;  // NOLINT: the shared fixture and helpers

constexpr char kSkipped[] = "Skip algo=1";
constexpr char kRan[] = "Skip algo=0";

class FrameSkipTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    if (HasFatalFailure()) return;
    algo_ = Open(Options());
    ASSERT_NE(algo_, nullptr);
    awb_ = static_cast<_awb_internal_control*>(Iface(algo_)->handle);
    ASSERT_NE(awb_, nullptr);
    driver_ = std::make_unique<ScenarioDriver>(host_.get(), algo_, 0);
    // No skip of any kind unless a test asks for it.
    awb_->frame_tuning.frame_skip_count = 0;
    awb_->frame_tuning.single_frame_mode = 0;
    awb_->frame_tuning.history_stability_enable = 0;
    awb_->frame_tuning.exp_skip_override[0] = 0;
    awb_tuning_derived_type& d = awb_->derived;
    d.cfs_enable = 0;
    d.dfs_words[0] = 2;
    d.dfs_words[1] = 1;
    d.dfs_words[2] = 0;
    d.dfs_param[0] = 1.0f;
    d.dfs_param[1] = 3.0f;
  }
  void TearDown() override {
    CamX::g_module.g_awbFlashType = 0;
    ShellTest::TearDown();
  }
  void Correlation(int skip_threshold) {
    awb_->derived.cfs_enable = 1;
    awb_->derived.cfs_param = 0.9f;
    awb_->derived.cfs_skip_threshold = skip_threshold;
  }
  // A grey scene under reference light `light` (the same statistics every time for one seed).
  FrameInput Scene(uint64_t request, int light, uint32_t seed = 1) {
    FrameInput f = Frame(request, awb_->bayer.ref_rg[light], awb_->bayer.ref_bg[light]);
    // Five grey levels: the correlation's regions (every twelfth of the 64 x 48 grid) see them all.
    f.scene.palette = {{1.0f, 1.0f, 1.0f}, {0.8f, 0.8f, 0.8f}, {0.6f, 0.6f, 0.6f}, {0.45f, 0.45f, 0.45f},
                       {0.3f, 0.3f, 0.3f}};
    f.scene.seed = seed;
    return f;
  }
  // Runs requests first..first + n - 1 and returns per frame whether the decision was skipped.
  std::vector<bool> Run(uint64_t first, int n, int light, std::vector<camera_host::FrameRecord>* records = nullptr) {
    std::vector<bool> skipped;
    for (int k = 0; k < n; ++k) {
      const camera_host::FrameRecord& r = driver_->Run(Scene(first + k, light));
      EXPECT_EQ(r.result, 0);
      EXPECT_NE(HasLog(r.logs, kSkipped), HasLog(r.logs, kRan)) << "request " << first + k;
      skipped.push_back(HasLog(r.logs, kSkipped));
      if (records != nullptr) records->push_back(r);
    }
    return skipped;
  }

  ChiAWBAlgorithm* algo_ = nullptr;
  _awb_internal_control* awb_ = nullptr;
  std::unique_ptr<ScenarioDriver> driver_;
};

// R/B of a frame's output gains.
float RedOverBlue(const camera_host::FrameRecord& r) { return r.Gain(0) / r.Gain(2); }

TEST_F(FrameSkipTest, GainJumpSkipsTheConfiguredFramesAndResumes) {
  awb_->frame_tuning.frame_skip_count = 2;
  std::vector<camera_host::FrameRecord> records;
  const std::vector<bool> tungsten = Run(1, 4, AWB_A, &records);
  EXPECT_EQ(tungsten, (std::vector<bool>{false, true, true, false}));
  const std::vector<bool> daylight = Run(5, 6, AWB_D65, &records);
  EXPECT_EQ(daylight, (std::vector<bool>{true, true, false, true, true, false}));
  // The two skipped daylight frames keep converging on the tungsten decision (the red-over-blue
  // ratio of the gains keeps falling); the first run after them turns towards daylight.
  EXPECT_LE(RedOverBlue(records[4]), RedOverBlue(records[3]));
  EXPECT_LE(RedOverBlue(records[5]), RedOverBlue(records[4]));
  EXPECT_GT(RedOverBlue(records[6]), 1.5f * RedOverBlue(records[3]));
  EXPECT_GT(RedOverBlue(records[9]), 1.5f * RedOverBlue(records[3]));
}

// After a decision run the tuning byte sets the skip count over what the gain change and the
// exposure override chose (those still decide the correlation's configuration); single-frame mode
// ends with no skip whatever the byte says.
TEST_F(FrameSkipTest, TheTuningByteSetsTheSkipAndSingleFrameModeSkipsNothing) {
  struct Case {
    uint8_t byte;
    int32_t override_enable;
    uint32_t single_frame;
    uint32_t skip;
  };
  const Case cases[] = {{1, 0, 0, 1}, {1, 1, 0, 1}, {0, 1, 0, 0}, {3, 1, 1, 0}, {2, 0, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int{c.byte} << " " << c.override_enable << " " << c.single_frame);
    awb_->frame_tuning.frame_skip_count = c.byte;
    awb_->frame_tuning.exp_skip_override[0] = c.override_enable;
    awb_->frame_tuning.exp_skip_override[1] = -1;  // every exposure index is above it
    awb_->frame_tuning.exp_skip_override[2] = 5;
    awb_->frame_tuning.single_frame_mode = c.single_frame;
    awb_->derived.cfs_enable = 1;
    awb_->cfs_prev_skip_conf = 9;
    for (float& g : awb_->prev_decision_gains) g = 1.0f;
    awb_bayer_configure_frame_skip(awb_, 1.0f, 1.0f, 1.0f);
    EXPECT_EQ(awb_->frames_to_skip, c.skip);
    // No gain change: the small-change skip count of the dynamic configuration.
    EXPECT_EQ(awb_->cfs_prev_skip_conf, 2u);
  }
  awb_->derived.cfs_enable = 0;
  awb_->frame_tuning.exp_skip_override[0] = 0;
  awb_->frame_tuning.single_frame_mode = 0;
}

TEST_F(FrameSkipTest, SixtyFpsModeDoublesTheSkipCount) {
  awb_->frame_tuning.frame_skip_count = 1;
  EXPECT_EQ(Run(1, 4, AWB_D65), (std::vector<bool>{false, true, false, true}));
  uint32_t tag = 0;
  ASSERT_TRUE(host_->vendorTags().Location("com.vellor.internal", "Sensor60fpsMode", &tag));
  std::vector<bool> skipped;
  for (uint64_t request = 5; request <= 10; ++request) {
    FrameInput f = Scene(request, AWB_D65);
    f.tags.push_back({tag, request - 1, kChiMetadataRequest, Words({{0, 2}}, 4)});
    const camera_host::FrameRecord& r = driver_->Run(f);
    skipped.push_back(HasLog(r.logs, kSkipped));
    if (!HasLog(r.logs, kSkipped)) { EXPECT_TRUE(HasLog(r.logs, "DFS: Reset Frame skip configured=2")); }
  }
  EXPECT_EQ(skipped, (std::vector<bool>{false, true, true, false, true, true}));
}

TEST_F(FrameSkipTest, StaticSceneSkipsByCorrelationWithoutDynamicSkips) {
  Correlation(3);
  std::vector<camera_host::FrameRecord> records;
  const std::vector<bool> skipped = Run(1, 40, AWB_D65, &records);
  // The history must be stable for more than its size of correlated frames first.
  const int size = static_cast<int>(awb_->awb_history_buffer_size);
  ASSERT_GT(size, 0);
  ASSERT_LT(size + 4, 40);
  int first_skip = -1;
  for (int k = 0; k < 40; ++k) {
    if (skipped[k]) {
      first_skip = k;
      break;
    }
  }
  ASSERT_GE(first_skip, size) << "no frame skip until the history is stable";
  EXPECT_TRUE(HasLog(records[first_skip].logs, "CFS: History stable=1, stable_and_reliable=1"));
  // The correlated frame and the dfs_skip_low frames after it are skipped, twice (limit 2), then
  // the reference is refreshed and the decision runs again.
  for (int k = first_skip; k < first_skip + 6 && k < 40; ++k) EXPECT_TRUE(skipped[k]) << k;
  ASSERT_LT(first_skip + 6, 40);
  EXPECT_FALSE(skipped[first_skip + 6]);
  EXPECT_TRUE(HasLog(records[first_skip + 6].logs, "Run core algo: Reach max limit"));
  // frame_skip_count 0: every decision run itself configures no skip.
  for (const auto& r : records) {
    if (HasLog(r.logs, "DFS: Reset Frame skip configured=")) {
      EXPECT_TRUE(HasLog(r.logs, "DFS: Reset Frame skip configured=0"));
    }
  }
}

TEST_F(FrameSkipTest, SkipThresholdOneNeverSkipsByCorrelation) {
  Correlation(1);
  std::vector<camera_host::FrameRecord> records;
  const std::vector<bool> skipped = Run(1, 30, AWB_D65, &records);
  for (int k = 0; k < 30; ++k) EXPECT_FALSE(skipped[k]) << k;
  EXPECT_TRUE(HasLog(records.back().logs, "Run core algo: Reach max limit"));
  EXPECT_EQ(awb_->cfs_skip_cnt, 0u);
}

TEST_F(FrameSkipTest, MainFlashFrameNeverSkipsAndClearsTheCounters) {
  Correlation(3);
  awb_->frame_tuning.frame_skip_count = 2;
  EXPECT_EQ(Run(1, 2, AWB_D65), (std::vector<bool>{false, true}));
  awb_->cfs_skip_cnt = 1;
  awb_->cfs_stable_cnt = 5;
  CamX::g_module.g_awbFlashType = 1;  // main flash
  const std::vector<bool> flash = Run(3, 1, AWB_D65);
  EXPECT_FALSE(flash[0]);
  EXPECT_EQ(awb_->main_flash, 1u);
  EXPECT_EQ(awb_->cfs_skip_cnt, 0u);
  EXPECT_EQ(awb_->cfs_stable_cnt, 0u);
}

TEST_F(FrameSkipTest, FewerThan256RegionsSampleRegionZero) {
  Correlation(3);
  FrameInput f = Scene(1, AWB_D65);
  f.shape.horizontal = 16;
  f.shape.vertical = 12;
  f.scene.noise = 0.05f;
  driver_->Run(f);
  f.requestId = 2;
  driver_->Run(f);
  f.requestId = 3;
  const camera_host::FrameRecord& r = driver_->Run(f);
  ASSERT_TRUE(HasLog(r.logs, "CFS: TotalRegions=192,CorrSamples=256,AvgFactor=0,SatTh=1023"));
  for (int i = 1; i < 256; ++i) ASSERT_EQ(awb_->cfs_sample[i], awb_->cfs_sample[0]) << i;
  EXPECT_GT(awb_->cfs_sample[0], 0u);
}

TEST_F(FrameSkipTest, FirstDecisionLogsTheDfsErrorAndMissingRingEntriesCountAsZero) {
  Correlation(3);
  awb_->derived.cfs_param = 2.0f;  // never correlated: only the dynamic configuration is looked at
  const camera_host::FrameRecord& first = driver_->Run(Scene(1, AWB_D50));
  EXPECT_TRUE(HasLog(first.logs, "DFS: Error in configuring frame skip. Setting it to 1"));
  EXPECT_TRUE(HasLog(first.logs, "DFS: Reset Frame skip configured=0"));
  driver_->Run(Scene(2, AWB_D65));
  ASSERT_EQ(awb_->dfs_change_pos, 1u);
  const float x = awb_->dfs_change[0];
  ASSERT_GT(x, 1.0f);
  // The thresholds put x / 10 in the middle band and x itself above it.
  awb_->derived.dfs_param[0] = x / 20.0f;
  awb_->derived.dfs_param[1] = x / 5.0f;
  const camera_host::FrameRecord& third = driver_->Run(Scene(3, AWB_D65));
  EXPECT_EQ(awb_->dfs_change[1], 0.0f);  // the same statistics again
  EXPECT_TRUE(HasLog(third.logs, "DFS: Frame skip configured=1"));
  EXPECT_EQ(awb_->cfs_prev_skip_conf, 1u);
}

TEST_F(FrameSkipTest, FacesAndSpectralSamplesReachTheCore) {
  // A face box of 8 x 12 regions at region (8, 4) of the 64 x 48 grid, in sensor pixels.
  FrameInput f = Scene(1, AWB_A);
  driver_->Run(f);
  f.requestId = 2;
  f.withFaces = true;
  const uint32_t width = Object(algo_)->sensorConfig.width;
  const uint32_t height = Object(algo_)->sensorConfig.height;
  ASSERT_GT(width, 0u);
  ASSERT_GT(height, 0u);
  const uint32_t cx = width / 64, cy = height / 48;
  f.faces = {{8 * cx, 4 * cy, 8 * cx, 12 * cy, 7}};
  f.withSpectral = true;
  f.spectral = {3, 400.0f, 500.0f, 300.0f, 20.0f, 190.0f, 1000.0f, 10.0f, 2.0f, 50, 1};
  const camera_host::FrameRecord& r = driver_->Run(f);
  EXPECT_EQ(r.faceResult, 0);
  const _awb_custom_data& c = *awb_->awb_custom_data_p;
  ASSERT_EQ(c.num_roi, 1);
  EXPECT_FLOAT_EQ(c.face_roi[0][0], 8.0f);
  EXPECT_FLOAT_EQ(c.face_roi[0][1], 4.0f);
  EXPECT_FLOAT_EQ(c.face_roi[0][2], 8.0f);
  EXPECT_FLOAT_EQ(c.face_roi[0][3], 12.0f);
  EXPECT_EQ(awb_->als.ir, 190.0f);
  EXPECT_EQ(awb_->als.clear, 1000.0f);
  EXPECT_EQ(c.ss_input.ir, 190.0f);
  EXPECT_EQ(c.ss_input.bit, 3);
  EXPECT_EQ(c.ss_data_valid, 1);
  EXPECT_EQ(c.ss_history_count, 1);
}

TEST_F(FrameSkipTest, FrontCameraMeasuresTheHostsFacesFrameByFrame) {
  awb_->face_awb_mode = 1;
  awb_bayer_face_init(awb_);
  const uint32_t cx = Object(algo_)->sensorConfig.width / 64, cy = Object(algo_)->sensorConfig.height / 48;
  ASSERT_GT(cx, 0u);
  ASSERT_GT(cy, 0u);
  for (uint64_t request = 1; request <= 8; ++request) {
    FrameInput f = Scene(request, AWB_A);
    f.withFaces = true;
    f.faces = {{20 * cx, 10 * cy, 8 * cx, 12 * cy, 0}};
    // Before the first statistics the faces cannot be placed on a grid: the set fails.
    EXPECT_EQ(driver_->Run(f).faceResult, request == 1 ? 1 : 0) << request;
  }
  const _awb_custom_data& c = *awb_->awb_custom_data_p;
  EXPECT_EQ(c.valid_face_number, 1);
  EXPECT_EQ(c.face_grid_x[0], 20);
  EXPECT_EQ(c.face_stats_cnt, 4 * 6);  // the box cropped by a quarter on each side
  EXPECT_GT(c.face_cct, 0.0f);         // taken from the face history once it holds four frames
  EXPECT_GT(c.ideal_cct, 0.0f);
}

}  // namespace
