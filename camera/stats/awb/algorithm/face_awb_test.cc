// Face-assisted white balance: the parameter sets, the face boxes and index map, the face
// measurement, the light estimated from the face, the face weight of a sample, the face heuristic,
// the face history and the colour temperature below H.
#include <gtest/gtest.h>

#include <memory>

#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "camera/stats/awb/algorithm/awb_bayer_face.h"
#include "camera/stats/awb/algorithm/awb_bayer_grid_distance.h"
#include "camera/stats/awb/awb_frame_test_support.h"
#include "camera/stats/awb/awb_screening_test_support.h"

namespace {

using awb_testing::InstallAwbLogCapture;
using awb_testing::TakeAwbLogTexts;

using awb_testing::Logged;

class FaceTest : public awb_testing::ScreeningTest {
 protected:
  void SetUp() override {
    ScreeningTest::SetUp();
    if (HasFatalFailure()) return;
    awb_->face_awb_mode = 1;
    awb_bayer_face_init(awb_.get());
    c().wb_frm_width = 640;
    c().wb_frm_height = 480;
    InstallAwbLogCapture();
  }
  _awb_custom_data& c() { return *awb_->awb_custom_data_p; }
  void Face(int f, float x, float y, float dx, float dy) {
    c().face_roi[f][0] = x;
    c().face_roi[f][1] = y;
    c().face_roi[f][2] = dx;
    c().face_roi[f][3] = dy;
  }
  int MeasureFaces() {
    awb_bayer_face_frame_init(awb_.get());
    return awb_bayer_face_stat_screening_pixel(awb_.get(), nullptr, 2, 10.0f, 10.0f, 10.0f);
  }
};

TEST_F(FaceTest, ParameterSetsByMode) {
  // Mode 0 (a fresh instance loaded with a tuning whose face mode is 0): nothing loaded.
  auto fresh = awb_testing::NewInstance();
  ASSERT_NE(fresh, nullptr);
  TakeAwbLogTexts();
  auto no_face = std::make_unique<awb_algo_tuning_adapter>(*adapter_);
  no_face->heuristics_value[kAwbFaceModeValue] = 0;
  ASSERT_EQ(awb_testing::LoadTuning(fresh.get(), no_face.get()), 0);
  EXPECT_TRUE(Logged(TakeAwbLogTexts(), "FACE_AWB: Disabled"));
  const _awb_custom_data& off = *fresh->awb_custom_data_p;
  EXPECT_EQ(off.stop_lock_factor, 0);
  EXPECT_EQ(off.face_weight_lut[4], 0);
  EXPECT_EQ(off.cct_lut[0], 0);
  EXPECT_EQ(off.face_heuristic_cct[1], 4100.0f);

  struct Case {
    int mode;
    const char* log;
    int weight4, est1, interval0, stop_lock, flash_min;
    float thr0;
  };
  const Case cases[] = {{1, "FACE_AWB: Front Camera", 30, 10, 540, 4, 1800, 4100.0f},
                        {2, "FACE_AWB: Rear Camera", 10, 6, 500, 10, 2000, 5500.0f}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.mode);
    awb_->face_awb_mode = k.mode;
    TakeAwbLogTexts();
    EXPECT_EQ(awb_bayer_face_init(awb_.get()), 1);
    EXPECT_TRUE(Logged(TakeAwbLogTexts(), k.log));
    EXPECT_EQ(c().face_weight_lut[4], k.weight4);
    EXPECT_EQ(c().cct_est_weight_lut[1], k.est1);
    EXPECT_EQ(c().cct_interval_lut[0], k.interval0);
    EXPECT_EQ(c().stop_lock_factor, k.stop_lock);
    EXPECT_EQ(c().flash_min_face_cct, k.flash_min);
    EXPECT_EQ(c().face_cct_thr[0], k.thr0);
    EXPECT_EQ(c().avrg_valid_weight_lo, 0);
    EXPECT_EQ(c().cct_lut[3], 4125);
    EXPECT_EQ(c().min_cct_offset_ratio, 1.75f);
  }
  // The ideal points: D75, D65, D50, the mean of the two fluorescent points, A, H.
  const awb_bayer_struct_t& b = bayer();
  EXPECT_EQ(c().ideal_rgbg_lut[0][0], b.ref_rg[AWB_D75]);
  EXPECT_EQ(c().ideal_rgbg_lut[2][1], b.ref_bg[AWB_D50]);
  EXPECT_EQ(c().ideal_rgbg_lut[3][0], (b.ref_rg[AWB_F1] + b.ref_rg[AWB_F2]) * 0.5f);
  EXPECT_EQ(c().ideal_rgbg_lut[5][1], b.ref_bg[AWB_H]);
}

TEST_F(FaceTest, IndexMapMarksOnlyTheGridAndAtMostEightFaces) {
  c().num_roi = 10;
  for (int f = 0; f < 10; ++f) Face(f, static_cast<float>(f % 8), 0.0f, 1.0f, 1.0f);
  Face(1, 6.5f, 4.9f, 4.0f, 4.0f);  // truncated to (6, 4, 4, 4): only columns 6, 7 and rows 4, 5
  Face(2, -3.0f, -2.0f, 2.0f, 2.0f);  // wholly outside
  awb_set_fd_stat_index_map(awb_.get(), nullptr);
  EXPECT_EQ(c().num_roi, 8);
  EXPECT_EQ(c().face_grid_x[1], 6);
  EXPECT_EQ(c().face_grid_y[1], 4);
  std::vector<int> marked(kRegions, 0);
  for (int i = 0; i < kRegions; ++i) marked[i] = c().fd_stat_index_map[i];
  EXPECT_EQ(marked[0], 1);
  EXPECT_EQ(marked[3], 4);
  EXPECT_EQ(marked[7], 8);  // face 7 at column 7 (faces 8 and 9 are not mapped)
  EXPECT_EQ(marked[4 * kH + 6], 2);
  EXPECT_EQ(marked[5 * kH + 7], 2);
  EXPECT_EQ(marked[4 * kH + 5], 0);
  int count = 0;
  for (int v : marked) count += v != 0;
  EXPECT_EQ(count, 6 + 4);  // faces 0 and 3 to 7 on row 0, face 1's four cells

  // A grid header claiming more regions than the map holds: only the map's 3,888 entries are
  // cleared, and a box past them is not marked.
  StatsBayerGrid big = grid_->grid();
  big.horizontalRegions = 100;
  big.verticalRegions = 100;
  awb_->current_stats = &big;
  c().face_cct_history[0] = 1234.0f;  // the field after the map
  c().num_roi = 1;
  Face(0, 90.0f, 90.0f, 5.0f, 5.0f);
  for (int& v : c().fd_stat_index_map) v = 9;
  awb_set_fd_stat_index_map(awb_.get(), nullptr);
  EXPECT_EQ(c().fd_stat_index_map[3887], 0);
  EXPECT_EQ(c().face_cct_history[0], 1234.0f);
  awb_->current_stats = &grid_->grid();
}

TEST_F(FaceTest, FaceMeasurement) {
  // The whole grid a dark blue, the inner 2 x 2 of a 4 x 4 box at (2, 1) a warm skin colour.
  for (int i = 0; i < kRegions; ++i) SetAverages(i, 100, 200, 300);
  for (int row = 2; row <= 3; ++row) {
    for (int col = 3; col <= 4; ++col) SetAverages(row * kH + col, 300, 200, 100);
  }
  c().num_roi = 1;
  Face(0, 2.0f, 1.0f, 4.0f, 4.0f);
  MeasureFaces();
  EXPECT_EQ(c().face_stats_cnt, 4);
  EXPECT_EQ(c().face_cnt[0], 4);
  EXPECT_FLOAT_EQ(c().face_rg[0], 1.5f);
  EXPECT_FLOAT_EQ(c().face_bg[0], 0.5f);
  EXPECT_EQ(c().face_y[0], (3 * 300 + 6 * 200 + 100 + 5) / 10);
  EXPECT_EQ(c().valid_face_number, 1);
  EXPECT_EQ(awb_->region_stats.num_h_regions, kH);
  EXPECT_EQ(awb_->region_stats.pixels_per_region, 200);
  int ri = 0, bi = 0, dist = 0, light = 0;
  awb_bayer_float_to_grid_conversion(awb_.get(), 1.5f, 0.5f, &ri, &bi);
  awb_bayer_grid_sample_distance(awb_.get(), &bayer(), ri, bi, &dist, &light);
  EXPECT_EQ(c().face_roi_cct[0], bayer().sample_cct);
  EXPECT_EQ(c().face_ave_cct, bayer().sample_cct);
  EXPECT_EQ(c().face_decision[0], light);

  // A box narrower than 4 regions is not measured and drops the face colour temperature.
  c().face_cct = 3000.0f;
  Face(0, 0.0f, 0.0f, 3.0f, 6.0f);
  MeasureFaces();
  EXPECT_EQ(c().face_cct, 0.0f);
  EXPECT_EQ(c().valid_face_number, 0);
  EXPECT_TRUE(Logged(TakeAwbLogTexts(),
                     "FACE_AWB: awb_bayer_face_stat_screening_pixel: PreCompute Face: Face too small: skip face: "
                     "face idx=0"));

  // Regions all below the channel minimums: the face still counts, with ratios 0.
  for (int i = 0; i < kRegions; ++i) SetAverages(i, 5, 5, 5);
  Face(0, 2.0f, 1.0f, 4.0f, 4.0f);
  MeasureFaces();
  EXPECT_EQ(c().valid_face_number, 1);
  EXPECT_EQ(c().face_cnt[0], 0);
  EXPECT_EQ(c().face_rg[0], 0.0f);
  EXPECT_EQ(c().face_bg[0], 0.0f);

  // A box reaching past the grid reads only its regions inside it.
  for (int i = 0; i < kRegions; ++i) SetAverages(i, 300, 200, 100);
  Face(0, 4.0f, 2.0f, 12.0f, 12.0f);  // cropped to (7, 5, 6, 6): one region inside
  MeasureFaces();
  EXPECT_EQ(c().face_stats_cnt, 36);
  EXPECT_EQ(c().face_cnt[0], 1);
}

TEST_F(FaceTest, SevenByNineBoxIsCroppedToItsMiddle) {
  synthetic_stats::GridShape shape = Shape();
  shape.horizontal = 20;
  shape.vertical = 15;
  auto grid = std::make_unique<synthetic_stats::SyntheticBayerGrid>(shape);
  ASSERT_TRUE(grid->valid());
  for (int i = 0; i < 20 * 15; ++i) SetAverages(grid.get(), i, 300, 200, 100);
  UseGrid(std::move(grid));
  c().num_roi = 1;
  Face(0, 10.0f, 5.0f, 7.0f, 9.0f);
  TakeAwbLogTexts();
  MeasureFaces();
  EXPECT_TRUE(Logged(TakeAwbLogTexts(),
                     "FACE_AWB: awb_bayer_face_stat_screening_pixel: PreCompute Face: cropped face area: face idx=0, "
                     "(x,y,dx,dy)=(11,7,5,5)"));
  EXPECT_EQ(c().face_stats_cnt, 25);
  EXPECT_EQ(c().face_cnt[0], 25);
}

TEST_F(FaceTest, StopLockAfterFramesWithoutFaces) {
  c().num_roi = 0;
  awb_->face_luma_factor = 384;  // front camera: 4 x 384 / 256 / 3 = 2 frames
  c().face_cct = 3000.0f;
  for (int frame = 1; frame <= 3; ++frame) {
    MeasureFaces();
    const bool dropped = Logged(TakeAwbLogTexts(), "FACE_AWB: stop lock the face.");
    EXPECT_EQ(dropped, frame == 3) << frame;
  }
  EXPECT_EQ(c().face_cct, 0.0f);
  // The factor comes from the host: the count is taken without overflow.
  awb_->face_awb_mode = 2;
  awb_bayer_face_init(awb_.get());
  awb_->face_luma_factor = INT_MAX;
  MeasureFaces();
  EXPECT_TRUE(Logged(TakeAwbLogTexts(), "FACE_AWB: num_frame_stop_lock_face=27962026"));
}

TEST_F(FaceTest, LightEstimatedFromTheFace) {
  // Front camera, face at 3000 K: between 3200 (490) and 2800 (350), w1 = w2 = 200: step 420.
  c().face_cct = 3000.0f;
  awb_bayer_face_cct_interval(awb_.get());
  EXPECT_EQ(c().cct_interval, 420);
  awb_bayer_cct_estimation_face(awb_.get());
  EXPECT_EQ(c().ideal_cct, 4890.0f);  // 3000 + 4.5 x 420
  const float* p5000 = c().ideal_rgbg_lut[2];
  const float* p4125 = c().ideal_rgbg_lut[3];
  EXPECT_FLOAT_EQ(c().ideal_rg, (110.0f * p4125[0] + 765.0f * p5000[0]) / 875.0f);
  EXPECT_FLOAT_EQ(c().ideal_bg, (110.0f * p4125[1] + 765.0f * p5000[1]) / 875.0f);

  struct Case {
    float face_cct;
    int point;
    float ideal_cct;
  };
  const Case cases[] = {{2300.0f, 5, 2300.0f}, {2000.0f, 5, 2300.0f}, {7501.0f, 0, 7501.0f}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.face_cct);
    c().face_cct = k.face_cct;
    c().cct_interval = 0;  // the estimate is the face colour temperature itself
    awb_bayer_cct_estimation_face(awb_.get());
    EXPECT_EQ(c().ideal_cct, k.ideal_cct);
    EXPECT_EQ(c().ideal_rg, c().ideal_rgbg_lut[k.point][0]);
    EXPECT_EQ(c().ideal_bg, c().ideal_rgbg_lut[k.point][1]);
  }
  // Flash: the frame's own face average is used directly.
  awb_->torch_flash_on = 1;
  c().face_ave_cct = 4100.0f;
  awb_bayer_face_cct_interval(awb_.get());
  EXPECT_EQ(c().face_cct, 4100.0f);
  EXPECT_EQ(c().cct_interval, 540);
}

TEST_F(FaceTest, FaceWeightOfASample) {
  struct Case {
    int interval;
    float sample;
    float ratio;  // valid_stat_ratio of the previous frame
    float weight;
  };
  const Case cases[] = {
      {400, 3500.0f, 0.6f, 0.0f},   // 500 K above the face: below 1.75 steps
      {400, 3500.0f, 0.2f, 1.0f},   // an unreliable scene: 1.0 whatever the offset
      {0, 3000.0f, 0.6f, 0.0f},     // no step: every sample weighs 0
      {0, 3000.0f, 0.3f, 1.0f},
      {400, 4000.0f, 0.6f, 17.5f},  // 2.5 steps: halfway between the third and fourth entry (15, 20)
      {400, 4300.0f, 0.6f, 22.5f},  // 3.25 steps: a quarter of the way from 20 to 30
      {400, 4000.0f, 0.415f, 8.75f},  // half the weight in the reliability ramp
      {400, 4200.0f, 0.6f, 0.0f},   // exactly 3 steps: no distance past the lower entry
      {400, 4200.0f, 0.415f, 1.0f},
      {400, 7000.0f, 0.6f, 0.0f},   // beyond nine steps
  };
  c().face_cct = 3000.0f;
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.interval << " " << k.sample << " " << k.ratio);
    c().cct_interval = k.interval;
    c().cur_sample_cct = k.sample;
    c().valid_stat_ratio = k.ratio;
    EXPECT_EQ(awb_bayer_face_weight(awb_.get()), 1.0f);
    EXPECT_NEAR(c().face_weight, k.weight, 1e-4f);
  }
  c().face_cct = 0.0f;
  awb_bayer_face_weight(awb_.get());
  EXPECT_EQ(c().face_weight, 1.0f);
}

TEST_F(FaceTest, FaceHeuristic) {
  c().ideal_rg = 0.9f;
  c().ideal_bg = 0.3f;
  struct Case {
    int exp_index;
    int valid;
    int total_weight;
    float w_org;
    bool ideal_log;
  };
  // The built-in sets have both low limits 0, so "no valid status" is never reached; 20 samples of
  // average weight 20 are trusted as they are.
  const Case cases[] = {
      {325, 10, 10, 1.0f, false},   // 0.5 + 0.5
      {340, 10, 10, 0.7f, false},   // 0.2 + 0.5
      {400, 0, 0, 0.0f, false},     // the ideal point alone
      {400, 20, 401, 0.0f, false},  // trusted: unchanged
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.exp_index);
    bayer().current_exp_index = k.exp_index;
    c().valid_sample_cnt = k.valid;
    bayer().total_weight = k.total_weight;
    bayer().decision_rg = 0.5f;
    bayer().decision_bg = 0.6f;
    TakeAwbLogTexts();
    awb_bayer_face_awb_heuristic(awb_.get());
    const std::vector<std::string> logs = TakeAwbLogTexts();
    bool ideal_alone = false;
    for (const std::string& t : logs) ideal_alone = ideal_alone || t.find("no valid status") != std::string::npos;
    EXPECT_EQ(ideal_alone, k.ideal_log);
    const bool trusted = k.valid >= 20;
    EXPECT_EQ(Logged(logs, "FACE_AWB: original awb is trustworthy. Do not interpolate. Use original awb decision. "),
              trusted);
    if (trusted) {
      EXPECT_EQ(bayer().decision_rg, 0.5f);
      continue;
    }
    EXPECT_FLOAT_EQ(c().w_org, k.w_org);
    EXPECT_FLOAT_EQ(c().w_face, 1.0f - k.w_org);
    EXPECT_FLOAT_EQ(bayer().decision_rg, k.w_org * 0.5f + (1.0f - k.w_org) * 0.9f);
    EXPECT_FLOAT_EQ(bayer().decision_bg, k.w_org * 0.6f + (1.0f - k.w_org) * 0.3f);
  }
}

TEST_F(FaceTest, FaceHistory) {
  awb_->awb_history_buffer_size = 16;
  c().face_ave_cct = 2500.0f;
  awb_bayer_face_history_update(awb_.get(), 3);
  EXPECT_EQ(c().recent_start, 11);
  EXPECT_EQ(c().face_cct_history[3], 2500.0f);
  // The older half: entries 11, 10, ..., 4.
  for (int i = 0; i < 30; ++i) c().face_cct_history[i] = (i >= 4 && i <= 11) ? 3000.0f : 0.0f;
  c().face_cct_history[12] = 9000.0f;
  c().face_cct_history[3] = 2500.0f;
  awb_bayer_face_temporal_heuristic1(awb_.get(), 0);
  EXPECT_EQ(c().recent_face_cnt, 8);
  EXPECT_EQ(c().recent_cct_sum, 24000);
  for (int i = 1; i < 16; ++i) awb_bayer_face_temporal_heuristic1(awb_.get(), i);
  EXPECT_EQ(c().hist_face_cnt, 10);
  EXPECT_EQ(c().hist_cct_sum, 8 * 3000 + 2500 + 9000);
  awb_bayer_face_temporal_heuristic2(awb_.get());
  EXPECT_EQ(c().face_cct, 3550.0f);
  EXPECT_EQ(c().history_full, 0);  // 10 face entries of 16

  // An index past the 30 entries of the face history is not written (the field after the
  // history keeps its value).
  c().face_ave_cct = 7.0f;
  c().cur_sample_cct = 5.0f;
  awb_bayer_face_history_update(awb_.get(), 30);
  EXPECT_EQ(c().cur_sample_cct, 5.0f);

  // No face anywhere in the history.
  awb_bayer_face_frame_init(awb_.get());
  for (float& v : c().face_cct_history) v = 0.0f;
  for (int i = 0; i < 16; ++i) awb_bayer_face_temporal_heuristic1(awb_.get(), i);
  TakeAwbLogTexts();
  awb_bayer_face_temporal_heuristic2(awb_.get());
  EXPECT_EQ(c().face_cct, 0.0f);
  EXPECT_TRUE(Logged(TakeAwbLogTexts(),
                     "FACE_AWB history: awb_bayer_face_temporal_heuristic2:History Average of Face CCT: NO FACE IN "
                     "HISTORY"));
  // Once the history was full of faces, a frame without one keeps the confident value.
  c().history_full = 1;
  c().confident_face_cct = 2800.0f;
  awb_bayer_face_temporal_heuristic2(awb_.get());
  EXPECT_EQ(c().face_cct, 2800.0f);
}

TEST_F(FaceTest, ColourTemperatureBelowH) {
  awb_bayer_struct_t& b = bayer();
  // On the line through A and H, at H's column: H's colour temperature.
  const float at_h = face_awb_cct_below_H(awb_.get(), b.ref_rg_idx[AWB_H], b.ref_bg_idx[AWB_H]);
  EXPECT_NEAR(at_h, 2300.0f, 1.0f);
  const float at_a = face_awb_cct_below_H(awb_.get(), b.ref_rg_idx[AWB_A], b.ref_bg_idx[AWB_A]);
  EXPECT_NEAR(at_a, 2850.0f, 1.0f);
  // A and H on the same row (or column): 1800 for every point.
  b.ref_bg_idx[AWB_A] = b.ref_bg_idx[AWB_H];
  EXPECT_EQ(face_awb_cct_below_H(awb_.get(), 10, 10), 1800.0f);
}

// The whole frame path on the front-camera parameter set: a skin-coloured face under a tungsten
// light in front of a background whose colours under that light sit on the daylight line. The
// faces pull the decision towards the light the skin implies.
class FaceSceneTest : public awb_testing::FrameTest {
 protected:
  void SetUp() override {
    FrameTest::SetUp();
    if (HasFatalFailure()) return;
    awb_->face_awb_mode = 1;
    awb_bayer_face_init(awb_.get());
    SetExposure(360);
  }
  // Background: mostly surfaces whose colour under the lamp sits at the D50 point, every seventh
  // region a true grey under A; face: skin under A (R/G and B/G of A times the skin's reflectance
  // ratios) on a 12 x 12 box.
  void FillScene() {
    synthetic_stats::Scene scene;
    scene.palette = {{1.0f, 1.0f, 1.0f}, {0.7f, 0.7f, 0.7f}, {0.45f, 0.45f, 0.45f}};
    scene.illuminant_rg = bayer().ref_rg[AWB_D50];
    scene.illuminant_bg = bayer().ref_bg[AWB_D50];
    scene.noise = 0.01f;
    grid_->Fill(scene);
    for (int i = 0; i < 64 * 48; i += 7) {
      ASSERT_TRUE(grid_->SetRegion(i, {bayer().ref_rg[AWB_A], bayer().ref_bg[AWB_A], 0.5f, 0.0f}));
    }
    for (int row = 16; row < 28; ++row) {
      for (int col = 26; col < 38; ++col) {
        ASSERT_TRUE(grid_->SetRegion(row * 64 + col, {bayer().ref_rg[AWB_A] * 1.25f, bayer().ref_bg[AWB_A] * 0.85f,
                                                      0.4f, 0.0f}));
      }
    }
  }
  void Faces(bool on) {
    input_.num_roi = on ? 1 : 0;
    input_.wb_frm_width = 640;
    input_.wb_frm_height = 480;
    const float box[5] = {26.0f, 16.0f, 12.0f, 12.0f, 0.0f};
    std::copy(box, box + 5, input_.face_roi[0]);
  }
  // The squared distance of the published decision from (rg, bg).
  float Distance(float rg, float bg) {
    const float d_rg = awb_->decision_rg - rg;
    const float d_bg = awb_->decision_bg - bg;
    return d_rg * d_rg + d_bg * d_bg;
  }
};

TEST_F(FaceSceneTest, FacesMoveTheDecisionTowardsTheIdealPoint) {
  FillScene();
  Faces(false);
  for (int k = 0; k < 20; ++k) Frame();
  const float rg_plain = awb_->decision_rg;
  const float bg_plain = awb_->decision_bg;
  EXPECT_EQ(awb_->awb_custom_data_p->face_cct, 0.0f);

  awb_testing::Instance plain = std::move(awb_);
  SetUp();
  FillScene();
  Faces(true);
  for (int k = 0; k < 20; ++k) Frame();
  const _awb_custom_data& c = *awb_->awb_custom_data_p;
  ASSERT_GT(c.face_cct, 0.0f);
  ASSERT_GT(c.ideal_cct, 0.0f);
  EXPECT_LT(c.ideal_cct, 4500.0f);  // the skin points to a warm light
  EXPECT_GT(c.face_weight_cnt, 0);  // the true greys under the lamp weigh more
  auto distance = [](float rg, float bg, float to_rg, float to_bg) {
    return (rg - to_rg) * (rg - to_rg) + (bg - to_bg) * (bg - to_bg);
  };
  const float a_rg = bayer().ref_rg[AWB_A], a_bg = bayer().ref_bg[AWB_A];
  // Closer to the ideal point than without faces, and closer to the lamp's own point.
  EXPECT_LT(Distance(c.ideal_rg, c.ideal_bg), 0.75f * distance(rg_plain, bg_plain, c.ideal_rg, c.ideal_bg));
  EXPECT_LT(Distance(a_rg, a_bg), 0.25f * distance(rg_plain, bg_plain, a_rg, a_bg))
      << "plain (" << rg_plain << ", " << bg_plain << ") faces (" << awb_->decision_rg << ", " << awb_->decision_bg
      << ") ideal (" << c.ideal_rg << ", " << c.ideal_bg << ")";
}

}  // namespace
