// End to end: com.tuned.stats.awb and a tuning library loaded by file name into the camera host
// stand-in, one camera through daylight, tungsten, fluorescent, mixed, flash, foliage, blue-sky and
// single-colour scenes with the debug blob asked for on every frame; the flash scene again on a
// second camera whose tuning takes the enhanced pre-flash.
#include "camera/stats/awb/scene_run/awb_scene_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "camera/stats/awb/awb_chi_shell.h"

#include "platform/temp_folder.h"
namespace awb_scene_run {
namespace {

// Host illuminant numbers of a group of reference points.
std::set<int32_t> HostGroup(std::initializer_list<int> lights) {
  std::set<int32_t> host;
  for (int l : lights) host.insert(decision_map_to_illuminant(l));
  return host;
}

// The neutral gains of a colour point, smallest 1.
std::array<float, 3> Neutral(float rg, float bg) {
  std::array<float, 3> g = {1.0f / rg, 1.0f, 1.0f / bg};
  const float low = std::min({g[0], g[1], g[2]});
  for (float& v : g) v /= low;
  return g;
}

class SceneRunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string folder_path = platform_testing::TempPath("awb_scene_run_XXXXXX");
    char* folder = folder_path.data();
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = new std::string(folder);
    setenv("VENDOR_PROPERTY_ROOT", folder, 1);
    run_ = new SceneRun();
    std::string error;
    ASSERT_TRUE(run_->Start(AWB_PLUGIN_LIBRARY, TUNING_LIBRARY, &error)) << error;
    scenes_ = new std::vector<SceneOutcome>(run_->Run());
  }
  static void TearDownTestSuite() {
    delete scenes_;
    delete run_;
    std::string rm = "rm -rf " + *folder_;
    EXPECT_EQ(std::system(rm.c_str()), 0);
    delete folder_;
    unsetenv("VENDOR_PROPERTY_ROOT");
  }
  static const SceneOutcome& Scene(const std::string& name) {
    for (const SceneOutcome& s : *scenes_) {
      if (s.name == name) return s;
    }
    static const SceneOutcome none;
    ADD_FAILURE() << "no scene " << name;
    return none;
  }
  static awb_rg_bg_point Ref(int light) { return run_->section().reference_points[light]; }

  static std::string* folder_;
  static SceneRun* run_;
  static std::vector<SceneOutcome>* scenes_;
};
std::string* SceneRunTest::folder_ = nullptr;
SceneRun* SceneRunTest::run_ = nullptr;
std::vector<SceneOutcome>* SceneRunTest::scenes_ = nullptr;

TEST_F(SceneRunTest, SingleLightScenesConvergeOnTheirLight) {
  struct Expect {
    const char* scene;
    std::set<int32_t> group;
    unsigned cct_lo, cct_hi;
  };
  const Expect expects[] = {
      {"daylight", HostGroup({0, 1, 6, 8, 9, 12, 13}), 5000, 7500},
      {"tungsten", HostGroup({2, 10, 11}), 2300, 3400},
      {"fluorescent", HostGroup({3, 4, 7, 14, 15}), 3500, 5000},
  };
  for (const Expect& e : expects) {
    SCOPED_TRACE(e.scene);
    const SceneOutcome& s = Scene(e.scene);
    ASSERT_FALSE(s.frames.empty());
    const FrameOutcome& last = s.frames.back();
    EXPECT_TRUE(e.group.count(last.illuminant)) << last.illuminant;
    // Within 4 % of the light's neutral gains.
    const auto neutral = Neutral(Ref(s.light).rg, Ref(s.light).bg);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(last.gains[c], neutral[c], 0.04f * neutral[c]) << c;
    EXPECT_GE(last.cct, e.cct_lo);
    EXPECT_LE(last.cct, e.cct_hi);
  }
}

TEST_F(SceneRunTest, SceneHeuristicsSettleAndStay) {
  // Each scene settles on its light group and heuristic trace (driver path, cluster heuristic,
  // compact-cluster/outdoor/green code, blue-sky/warm-up code) and keeps both for its last 20 frames.
  struct Expect {
    const char* scene;
    std::set<int32_t> group;
    std::array<int, 4> heuristic_id;
  };
  const std::set<int32_t> day = HostGroup({0, 1, 6, 8, 9, 12, 13});
  const Expect expects[] = {
      // Valid samples in one compact cluster.
      {"daylight", day, {5, 0, 3, 0}},
      // The same, then the A warm-up (legacy AA).
      {"tungsten", HostGroup({2, 10, 11}), {5, 0, 3, 1}},
      // Foliage in the shade: leaves and grey surfaces are valid day samples (heuristic 1 of the day
      // group).
      {"foliage", day, {6, 2, 3, 0}},
      // Bright sky: the outdoor heuristic (no D50-side day samples: noon) and the full blue-sky check.
      {"blue_sky", day, {3, 21, 2, 1}},
  };
  for (const Expect& e : expects) {
    SCOPED_TRACE(e.scene);
    const SceneOutcome& s = Scene(e.scene);
    ASSERT_EQ(s.frames.size(), 30u);
    for (size_t i = 10; i < s.frames.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(s.frames[i].heuristic_id, e.heuristic_id);
      EXPECT_TRUE(e.group.count(s.frames[i].illuminant)) << s.frames[i].illuminant;
    }
  }
}

TEST_F(SceneRunTest, SingleColourSceneRejectsItsFramesAndKeepsDaylight) {
  // A magenta wall in daylight: no valid sample (path 2). The single-colour block enters with the
  // noon point, but the decision history, to which frames without valid samples add nothing, still
  // holds the daylight scene before, and the temporal stability takes its day average back: the
  // decision stays in the day group, its gains within 4 % of that scene's.
  const SceneOutcome& s = Scene("single_colour");
  const SceneOutcome& before = Scene("blue_sky");
  ASSERT_EQ(s.frames.size(), 30u);
  const std::set<int32_t> day = HostGroup({0, 1, 6, 8, 9, 12, 13});
  for (size_t i = 15; i < s.frames.size(); ++i) {
    SCOPED_TRACE(i);
    const FrameOutcome& f = s.frames[i];
    EXPECT_EQ(f.heuristic_id[0], 2);
    EXPECT_TRUE(day.count(f.illuminant)) << f.illuminant;
    for (int c = 0; c < 3; ++c) {
      EXPECT_NEAR(f.gains[c], before.frames.back().gains[c], 0.04f * before.frames.back().gains[c]) << c;
    }
  }
}

TEST_F(SceneRunTest, MixedSceneLandsBetweenItsLightsNearerTheLarger) {
  const SceneOutcome& s = Scene("mixed");
  ASSERT_FALSE(s.frames.empty());
  ASSERT_LT(s.second_share, 0.5f);
  const FrameOutcome& last = s.frames.back();
  // The decision's colour point on the segment from the larger light (t = 0) to the smaller (t = 1).
  const float p_rg = last.gains[1] / last.gains[0];
  const float p_bg = last.gains[1] / last.gains[2];
  const awb_rg_bg_point a = Ref(s.light);
  const awb_rg_bg_point b = Ref(s.second_light);
  const float d_rg = b.rg - a.rg;
  const float d_bg = b.bg - a.bg;
  const float t = ((p_rg - a.rg) * d_rg + (p_bg - a.bg) * d_bg) / (d_rg * d_rg + d_bg * d_bg);
  EXPECT_GT(t, 0.0f);
  EXPECT_LT(t, 0.5f);
  // Off the segment by no more than a tenth of its length.
  const float off = std::fabs((p_rg - a.rg) * d_bg - (p_bg - a.bg) * d_rg) / std::sqrt(d_rg * d_rg + d_bg * d_bg);
  EXPECT_LT(off, 0.1f * std::sqrt(d_rg * d_rg + d_bg * d_bg));
}

TEST_F(SceneRunTest, NoOscillationOnceConverged) {
  for (const char* name : {"daylight", "tungsten", "fluorescent", "mixed"}) {
    SCOPED_TRACE(name);
    const SceneOutcome& s = Scene(name);
    ASSERT_GE(s.frames.size(), 20u);
    EXPECT_EQ(s.frames.back().converged, 2u);
    for (int c = 0; c < 3; ++c) {
      float lo = 1e9f, hi = 0.0f;
      for (size_t i = s.frames.size() - 10; i < s.frames.size(); ++i) {
        lo = std::min(lo, s.frames[i].gains[c]);
        hi = std::max(hi, s.frames[i].gains[c]);
      }
      EXPECT_LE(hi - lo, 0.005f * hi) << "gain " << c;
    }
    std::set<int32_t> last_illuminants;
    for (size_t i = s.frames.size() - 10; i < s.frames.size(); ++i) last_illuminants.insert(s.frames[i].illuminant);
    EXPECT_EQ(last_illuminants.size(), 1u);
  }
}

TEST_F(SceneRunTest, EveryFrameSucceedsAndPublishesABlobAgreeingWithItsOutputs) {
  size_t frames = 0;
  for (const SceneOutcome& s : *scenes_) {
    for (const FrameOutcome& f : s.frames) {
      ++frames;
      EXPECT_EQ(f.result, 0) << s.name << " request " << f.request;
      EXPECT_EQ(f.blob_mismatch, "") << s.name << " request " << f.request;
    }
  }
  EXPECT_GT(frames, 120u);
}

// A flash scene's ambient frames before the first pre-flash sit on the room's light; each
// capture's gains are finite and at least 1.
void ExpectAmbientThenFiniteCaptures(const SceneOutcome& s, const awb_algo_struct_type& section) {
  ASSERT_EQ(s.capture_gains.size(), s.flash_strengths.size());
  const awb_rg_bg_point ambient = section.reference_points[s.light];
  const auto neutral = Neutral(ambient.rg, ambient.bg);
  ASSERT_GT(s.frames.size(), 15u);
  const FrameOutcome& before = s.frames[15];  // the last ambient frame before the first pre-flash
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(before.gains[c], neutral[c], 0.04f * neutral[c]) << c;
  for (const auto& g : s.capture_gains) {
    for (float v : g) {
      EXPECT_TRUE(std::isfinite(v));
      EXPECT_GE(v, 1.0f);
    }
  }
}

// Each capture's white point lies between the room's light and the colour the scene's LED adds
// (within a tenth of their distance on each axis) and at least a quarter of the way from the
// room's light to the LED: the flash gains mix the ambient, start and
// pre-flash points toward the LED by the sensitivity bands, never past them. The snapshot matrix
// blends the ambient and flash matrices, all of which keep white (rows summing to 1): so does the
// blend. A stronger flash (less ambient light kept) leaves the capture no farther from the LED.
void ExpectFlashCapturesBetweenAmbientAndLed(const SceneOutcome& s, const awb_algo_struct_type& section) {
  ASSERT_EQ(s.capture_gains.size(), s.flash_strengths.size());
  ASSERT_EQ(s.capture_ccm.size(), s.capture_gains.size());
  const awb_rg_bg_point ambient = section.reference_points[s.light];
  const awb_rg_bg_point led = section.reference_points[s.second_light];  // the colour the LED adds
  const float margin_rg = 0.1f * std::fabs(led.rg - ambient.rg);
  const float margin_bg = 0.1f * std::fabs(led.bg - ambient.bg);
  for (size_t k = 0; k < s.capture_gains.size(); ++k) {
    SCOPED_TRACE(s.flash_strengths[k]);
    const auto& g = s.capture_gains[k];
    ASSERT_TRUE(std::isfinite(g[0]) && std::isfinite(g[1]) && std::isfinite(g[2]));
    ASSERT_GT(g[0], 0.0f);
    ASSERT_GT(g[2], 0.0f);
    const float rg = g[1] / g[0];
    const float bg = g[1] / g[2];
    EXPECT_GE(rg, std::min(ambient.rg, led.rg) - margin_rg);
    EXPECT_LE(rg, std::max(ambient.rg, led.rg) + margin_rg);
    EXPECT_GE(bg, std::min(ambient.bg, led.bg) - margin_bg);
    EXPECT_LE(bg, std::max(ambient.bg, led.bg) + margin_bg);
    // The flash moved the capture off the room's light: at least a quarter of the way to the LED.
    EXPECT_GE(std::fabs(rg - ambient.rg), 0.25f * std::fabs(led.rg - ambient.rg));
    EXPECT_GE(std::fabs(bg - ambient.bg), 0.25f * std::fabs(led.bg - ambient.bg));
    const auto& m = s.capture_ccm[k];
    for (int row = 0; row < 3; ++row) {
      for (int c = 0; c < 3; ++c) ASSERT_TRUE(std::isfinite(m[3 * row + c]));
      EXPECT_NEAR(m[3 * row] + m[3 * row + 1] + m[3 * row + 2], 1.0f, 1e-3f) << row;
      EXPECT_GT(m[4 * row], 1.0f) << row;  // saturation above none on the diagonal
    }
  }
  ASSERT_EQ(s.flash_strengths.size(), 2u);
  const float rg_weak = s.capture_gains[0][1] / s.capture_gains[0][0];
  const float rg_strong = s.capture_gains[1][1] / s.capture_gains[1][0];
  EXPECT_LE(std::fabs(rg_strong - led.rg), std::fabs(rg_weak - led.rg));
  for (const FrameOutcome& f : s.frames) {
    EXPECT_EQ(f.result, 0) << "request " << f.request;
    EXPECT_EQ(f.blob_mismatch, "") << "request " << f.request;
  }
}

TEST_F(SceneRunTest, FlashSequenceCapturesAfterThePreFlash) {
  ExpectAmbientThenFiniteCaptures(Scene("flash"), run_->section());
}

TEST_F(SceneRunTest, FlashCaptureLiesBetweenTheAmbientAndTheLedPoints) {
  // The first sensor's tuning runs the legacy pre-flash handling.
  ASSERT_NE(run_->section().preflash.enable, 0u);
  ExpectFlashCapturesBetweenAmbientAndLed(Scene("flash"), run_->section());
}

// The per-frame outputs of the run against the recorded ones: a change that moves a result shows
// here. AWB_SCENE_RUN_RECORD=1 writes the record instead (only with a reason in the commit).
TEST_F(SceneRunTest, OutputsMatchTheRecordedRun) {
  const std::string record = SceneRun::Record(*scenes_);
  if (std::getenv("AWB_SCENE_RUN_RECORD") != nullptr) {
    std::ofstream(AWB_SCENE_RUN_GOLDEN) << record;
    GTEST_SKIP() << "recorded " << AWB_SCENE_RUN_GOLDEN;
  }
  std::ifstream in(AWB_SCENE_RUN_GOLDEN);
  ASSERT_TRUE(in.good()) << AWB_SCENE_RUN_GOLDEN;
  std::stringstream golden;
  golden << in.rdbuf();
  std::istringstream want(golden.str());
  std::istringstream got(record);
  std::string w, g;
  int line = 0;
  while (std::getline(want, w)) {
    ++line;
    ASSERT_TRUE(std::getline(got, g)) << "the run ends before line " << line;
    EXPECT_EQ(g, w) << "line " << line;
  }
  EXPECT_FALSE(std::getline(got, g)) << "the run has more lines than the record";
}

// The lights run: a colour chart on a grey wall, with lens shading and sensor noise, under every light
// the tuning has a reference point for (2300 K to 7500 K) at a bright and a dim exposure, each light
// a little off its reference point. Once converged (the last 10 of 30 frames) the gains stay within
// `max_error` degrees of the light and the colour temperature within the share `cct_share` of the
// light's; the mean error of the scenes' last frames stays below `max_mean`.
void ExpectLightsConverge(const awb_algo_struct_type& section, const std::vector<LightSceneOutcome>& scenes,
                          double max_error, double max_mean, double cct_share) {
  ASSERT_EQ(scenes.size(), 2u * kAwbReferencePointCount);
  double sum = 0.0;
  std::set<int> references;
  for (const LightSceneOutcome& s : scenes) {
    SCOPED_TRACE(s.light + " " + s.level);
    references.insert(s.reference);
    ASSERT_EQ(s.frames.size(), 30u);
    ASSERT_EQ(s.angular_error.size(), s.frames.size());
    for (size_t i = 20; i < s.frames.size(); ++i) {
      EXPECT_EQ(s.frames[i].result, 0) << i;
      EXPECT_LE(s.angular_error[i], max_error) << i;
      EXPECT_NEAR(static_cast<double>(s.frames[i].cct), s.light_cct, cct_share * s.light_cct) << i;
    }
    sum += s.angular_error.back();
    // The light is not on its reference point, so an exact reference decision is not exact here.
    const awb_rg_bg_point ref = section.reference_points[s.reference];
    EXPECT_TRUE(s.light_rg != ref.rg || s.light_bg != ref.bg);
  }
  EXPECT_EQ(references.size(), static_cast<size_t>(kAwbReferencePointCount));
  EXPECT_LE(sum / static_cast<double>(scenes.size()), max_mean);
}

TEST_F(SceneRunTest, EveryLightOfTheTuningIsDecidedWithinAFewDegrees) {
  SceneRun run;
  std::string error;
  ASSERT_TRUE(run.Start(AWB_PLUGIN_LIBRARY, TUNING_LIBRARY, &error, 2)) << error;
  ExpectLightsConverge(run.section(), run.RunLights(), 3.0, 1.5, 0.15);
}

// The front camera's tuning (front-camera face parameters, no spectral path, the extended forms of
// the tests) under the same lights. Its decision under the 7000 K light sits at 5900 K, its
// tuning's D65 side (3 degrees).
TEST_F(SceneRunTest, EveryLightIsDecidedOnTheFrontCameraTooWithinAFewDegrees) {
  SceneRun run;
  std::string error;
  ASSERT_TRUE(run.Start(AWB_PLUGIN_LIBRARY, TUNING_LIBRARY_ENHANCED_FLASH, &error, 3)) << error;
  ExpectLightsConverge(run.section(), run.RunLights(), 3.5, 1.5, 0.17);
}

TEST(AngularErrorTest, AnglesBetweenTheGainsLightAndTheLight) {
  const struct {
    float gains[3];
    float rg, bg;
    double degrees;
  } cases[] = {
      {{2.0f, 1.0f, 1.25f}, 0.5f, 0.8f, 0.0},   // the light's own gains
      {{4.0f, 2.0f, 2.5f}, 0.5f, 0.8f, 0.0},    // scaled
      {{1.0f, 1.0f, 1.0f}, 1.0f, 1.0f, 0.0},
      {{1.0f, 1.0f, 1.0f}, 0.0f, 1.0f, 35.26}, // (1, 1, 1) against (0, 1, 1)
      {{0.0f, 1.0f, 1.0f}, 1.0f, 1.0f, 180.0}, // no gains
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(AngularErrorDegrees(c.gains, c.rg, c.bg), c.degrees, 0.01) << c.rg << " " << c.bg;
  }
}

// The second sensor's tuning switches the legacy pre-flash handling off, so its flash scene runs
// the enhanced pre-flash (the LED line's position of the measured mean) and the enhanced flash
// gains and matrices, through the same plug-in and host. With that tuning's neutral flash gain
// tables the captures take the pre-flash start point, between the room's light and the LED.
// Camera 1 beside the suite's camera 0, in the same property folder.
TEST_F(SceneRunTest, EnhancedFlashCaptureLiesBetweenTheAmbientAndTheLedPoints) {
  SceneRun run;
  std::string error;
  ASSERT_TRUE(run.Start(AWB_PLUGIN_LIBRARY, TUNING_LIBRARY_ENHANCED_FLASH, &error, 1)) << error;
  ASSERT_EQ(run.section().preflash.enable, 0u);
  ASSERT_NE(run.section().flash.preflash_enable, 0u);
  const SceneOutcome flash = run.RunFlashScene();
  ExpectAmbientThenFiniteCaptures(flash, run.section());
  ExpectFlashCapturesBetweenAmbientAndLed(flash, run.section());
}

}  // namespace
}  // namespace awb_scene_run
