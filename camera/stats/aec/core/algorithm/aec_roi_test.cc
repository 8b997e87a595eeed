// Face and touch metering of the exposure core: the face weight by size, the face and touch luma blends,
// and the ROI luma control of the frame loop with its face timers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "camera/stats/aec/core/aec_core_test_support.h"
#include "camera/stats/aec/core/algorithm/aec_process.h"
#include "camera/stats/aec/core/algorithm/aec_process_test_support.h"

namespace {

using aec_testing::BgGrid;
using aec_testing::CoreTest;

class RoiTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    aec_->preview_width = 640;
    aec_->preview_height = 480;
    aec_->luma_weights = {1.0f / 3.0f, 1.0f / 3.0f, 1.0f / 3.0f};
    aec_->parsed_stats.bg_stats_scaler = 1.0f;
  }
  void Face(uint32_t i, float x, float y, float dx, float dy) {
    aec_->fd_roi.faces[i] = {x, y, dx, dy, 1.0f};
    aec_->fd_roi.roi_count = static_cast<uint8_t>(i + 1);
    aec_->fd_roi.frame_width = 640;
    aec_->fd_roi.frame_height = 480;
  }
  // A 16 x 16 Bayer grid of `level`, with the 4 x 4 block of cells 4..7 (a face at (160, 120) 160 x 120 on
  // a 640 x 480 frame) at `face_level`. Region lumas equal the levels.
  void BayerScene(uint32_t level, uint32_t face_level) {
    for (uint32_t i = 0; i < 256; ++i) {
      const uint32_t row = i / 16, col = i % 16;
      const bool face = row >= 4 && row <= 7 && col >= 4 && col <= 7;
      grid_.SetRegion(i, face ? face_level : level, face ? face_level : level, face ? face_level : level, 4);
    }
    grid_.Attach(&aec_->stats);
  }
  BgGrid grid_{16, 16, 4, 4, 10};
};

TEST_F(RoiTest, FaceWeightFollowsTheLargestFaceAlongTheSizeRamp) {
  struct Case {
    float face_height;  // share of the preview height
    float w1, w2, s1, s2;
    float weight;
    const char* log;
  } cases[] = {
      {0.20f, 0.2f, 0.8f, 0.1f, 0.3f, 0.5f, "Output : dim 640 480"},
      {0.05f, 0.2f, 0.8f, 0.1f, 0.3f, 0.2f, nullptr},
      {0.40f, 0.2f, 0.8f, 0.1f, 0.3f, 0.8f, nullptr},
      {0.20f, 0.2f, 0.8f, 0.3f, 0.3f, 0.8f, "Dominant Face disabled"},
      {0.20f, 0.8f, 0.2f, 0.1f, 0.3f, 0.2f, "ERROR : input weight or size error"},
  };
  for (const Case& c : cases) {
    Face(0, 0.0f, 0.0f, 10.0f, 0.5f * c.face_height * 480.0f);
    Face(1, 100.0f, 100.0f, 10.0f, c.face_height * 480.0f);  // the largest of two
    EXPECT_NEAR(aec_process_calc_face_luma_weight_by_size(aec_, c.w1, c.w2, c.s1, c.s2), c.weight, 1e-5f)
        << c.face_height;
    if (c.log != nullptr) {
      EXPECT_TRUE(LoggedPart(c.log)) << c.log;
    }
    Logs();
  }
  EXPECT_NEAR(aec_->fd_ctrl.fd_size_ratio, 0.4f, 1e-6f);  // the last computed case
  aec_->preview_height = 0;
  EXPECT_EQ(aec_process_calc_face_luma_weight_by_size(aec_, 0.2f, 0.8f, 0.1f, 0.3f), 0.8f);
}

TEST_F(RoiTest, FaceLumaBlendsTheFaceRegionsIntoTheFrameLuma) {
  BayerScene(200, 40);
  Face(0, 160.0f, 120.0f, 160.0f, 120.0f);
  EXPECT_NEAR(aec_process_calc_roi_luma_with_face(aec_, 0.0f, 0.5f, 100.0f, nullptr), 0.5f * 40.0f + 50.0f, 1e-3f);
  EXPECT_NEAR(aec_->fd_ctrl.face_luma, 40.0f, 1e-3f);
  EXPECT_NEAR(aec_->hist_ctrl.roi_vs_frame_luma_ratio, 0.4f, 1e-5f);
  EXPECT_EQ(aec_->face_weight, 0.5f);

  // A host count beyond the ten entries is capped; a face wholly outside its frame is dropped.
  aec_->fd_roi.roi_count = 200;
  for (auto& f : aec_->fd_roi.faces) f = {700.0f, 10.0f, 50.0f, 50.0f, 1.0f};
  EXPECT_EQ(aec_process_calc_roi_luma_with_face(aec_, 0.0f, 0.5f, 100.0f, nullptr), 100.0f);
  EXPECT_TRUE(LoggedPart("No stats in face ROI!"));
  EXPECT_EQ(aec_->fd_ctrl.face_luma, 0.0f);

  // No face frame size yet: nothing divides by it and the frame luma stays.
  Face(0, 160.0f, 120.0f, 160.0f, 120.0f);
  aec_->fd_roi.frame_width = 0;
  EXPECT_EQ(aec_process_calc_roi_luma_with_face(aec_, 0.0f, 0.5f, 100.0f, nullptr), 100.0f);
  EXPECT_TRUE(LoggedPart("face frame size"));
}

TEST_F(RoiTest, FaceWeightAdjustmentByHowMuchBrighterTheFrameIs) {
  aec_->fd_ctrl.tuning.weight_adjust_enable = 1;
  aec_->fd_ctrl.tuning.adjust_weight_max = 0.5f;
  aec_->fd_ctrl.tuning.adjust_weight_mid = 0.8f;
  aec_->fd_ctrl.tuning.adjust_ratio_high = 4.0f;
  aec_->fd_ctrl.tuning.adjust_ratio_mid = 2.0f;
  struct Case {
    uint32_t face;
    float frame;
    float factor;
  } cases[] = {
      {240, 100.0f, 1.0f},   // a face above 230 is replaced by the frame luma
      {20, 100.0f, 0.5f},    // frame more than 4x the face
      {20, 60.0f, 0.65f},    // 3x: half-way between the mid and the high ratio
      {40, 60.0f, 0.9f},     // 1.5x: half-way between 1 and the mid ratio
      {100, 60.0f, 1.0f},    // face brighter than the frame
  };
  for (const Case& c : cases) {
    BayerScene(100, c.face);
    Face(0, 160.0f, 120.0f, 160.0f, 120.0f);
    const float f = c.face > 230 ? c.frame : static_cast<float>(c.face);
    const float w = 0.6f * c.factor;
    EXPECT_NEAR(aec_process_calc_roi_luma_with_face(aec_, 0.0f, 0.6f, c.frame, nullptr), w * f + (1 - w) * c.frame,
                1e-3f)
        << c.face << " " << c.frame;
    EXPECT_NEAR(aec_->face_weight, w, 1e-5f);
  }
}

TEST_F(RoiTest, TouchRoiInPreviewPixelsWithItsOwnOrTheDefaultBox) {
  aec_->stats.type = 0;  // the 16 x 16 luma grid
  const auto scene = [this](uint32_t c0, uint32_t r0) {
    for (uint32_t i = 0; i < 256; ++i) {
      const uint32_t row = i / 16, col = i % 16;
      aec_->hybrid_stats[i] = (col == c0 || col == c0 + 1) && (row == r0 || row == r0 + 1) ? 100.0f : 10.0f;
    }
  };
  struct Case {
    float x, y;
    uint32_t dx, dy;
    uint32_t c0, r0;
    float touch;
  } cases[] = {
      // Default box: 15% of the 480 height in both directions, 1.8 x 2.4 cells: the 2 x 2 block around the
      // point (cell 12, 4); read as fractions the point would fall on the last cell.
      {480.0f, 120.0f, 0, 0, 11, 3, 100.0f},
      {320.0f, 240.0f, 0, 0, 7, 7, 100.0f},
      // A 160 x 120 box (4 x 4 cells): twelve cells of the ellipse, four of them bright.
      {320.0f, 240.0f, 160, 120, 7, 7, 40.0f},
      // A box too small to cover any cell centre: the cell under the point.
      {330.0f, 250.0f, 1, 1, 8, 8, 100.0f},
  };
  for (const Case& c : cases) {
    scene(c.c0, c.r0);
    aec_->roi = {1, c.x, c.y, c.dx, c.dy, 1};
    EXPECT_NEAR(aec_process_calc_roi_luma_with_touch(aec_, 50.0f, 0.0f, 0.6f), 0.6f * c.touch + 0.4f * 50.0f, 1e-3f)
        << c.x << "," << c.y << " " << c.dx;
    EXPECT_NEAR(aec_->touch_luma, c.touch, 1e-3f);
    EXPECT_NEAR(aec_->hist_ctrl.roi_vs_frame_luma_ratio, c.touch / 50.0f, 1e-5f);
  }
  aec_->preview_width = 0;
  EXPECT_EQ(aec_process_calc_roi_luma_with_touch(aec_, 50.0f, 0.0f, 0.6f), 50.0f);
  EXPECT_TRUE(LoggedPart("touch ROI without a preview size"));
}

class RoiCtrlTest : public RoiTest {
 protected:
  void SetUp() override {
    RoiTest::SetUp();
    aec_->startup_conv_active = 0;
    aec_->conv_speed_override = 0;
    aec_->fast_conv.tuning.f[0] = 0.5f;
    // 10 frames a second: dt = 0.1 s.
    aec_->sensor.preview_fps_q8 = 10 * 256;
    aec_->sensor.max_fps_q8 = 10 * 256;
    aec_->sensor.preview_lines_per_frame = 1000;
    aec_->line_count = 500;
    aec_face_tuning_t& f = aec_->fd_ctrl.tuning;
    f.enable = 1;
    f.filter = 0.5f;
    f.speed = 2.0f;
    f.on_delay = 0.15f;
    f.off_delay = 0.15f;
    f.on_threshold = 0.25f;
    f.off_threshold = 1.0f;
    f.weight_small = f.weight_large = 1.0f;  // the face luma outright
  }
  float Frame(float frame_luma) {
    aec_->cur_luma = frame_luma;
    aec_->skip_needed = 0;
    aec_process_calc_roi_luma_ctrl(aec_);
    return aec_->cur_luma;
  }
};

TEST_F(RoiCtrlTest, TouchTakesPrecedenceFiltersAndSpeedsUp) {
  aec_->stats.type = 0;
  for (float& v : aec_->hybrid_stats) v = 100.0f;
  aec_touch_tuning_t& t = aec_->touch_ev.tuning;
  t.enable = 1;
  t.weight = 1.0f;
  t.filter = 0.25f;
  t.speed = 3.0f;
  aec_->roi = {1, 320.0f, 240.0f, 0, 0, 1};
  aec_->fd_status = 1;
  EXPECT_NEAR(Frame(40.0f), 100.0f, 1e-3f);
  EXPECT_EQ(aec_->touch_mode_active, 1u);
  EXPECT_EQ(aec_->conv_speed, 1.5f);
  EXPECT_EQ(aec_->conv_speed_scale, 3.0f);
  EXPECT_EQ(aec_->fd_status, 0u);
  for (float& v : aec_->hybrid_stats) v = 20.0f;
  EXPECT_NEAR(Frame(40.0f), 0.25f * 100.0f + 0.75f * 20.0f, 1e-3f);
  // During an LED estimation touch metering stays off unless the tuning keeps it.
  aec_->flash.led_state = 1;
  EXPECT_EQ(Frame(33.0f), 33.0f);
  EXPECT_EQ(aec_->touch_mode_active, 0u);
  EXPECT_EQ(aec_->conv_speed, 0.5f);
  // The next touch starts from its own luma, not from the luma of the touch before.
  aec_->flash.led_state = 0;
  EXPECT_NEAR(Frame(40.0f), 20.0f, 1e-3f);
}

TEST_F(RoiCtrlTest, FaceStatusSwitchesAfterItsDelaysAndHoldsTheFilteredFaceLuma) {
  BayerScene(200, 40);
  Face(0, 160.0f, 120.0f, 160.0f, 120.0f);
  // Two frames of delay (0.1 s each, below 0.15 s): the frame luma stays, skip requested.
  EXPECT_EQ(Frame(150.0f), 150.0f);
  EXPECT_EQ(aec_->skip_needed, 1u);
  EXPECT_EQ(Frame(150.0f), 150.0f);
  EXPECT_EQ(aec_->fd_status, 0u);
  // Third frame: the status switches on and the face luma (40) blends with the filtered one (40).
  EXPECT_NEAR(Frame(150.0f), 40.0f, 1e-3f);
  EXPECT_EQ(aec_->fd_status, 1u);
  EXPECT_EQ(aec_->skip_needed, 0u);
  EXPECT_EQ(aec_->conv_speed_scale, 2.0f);
  // The face brightens: the filter halves the step.
  BayerScene(200, 80);
  EXPECT_NEAR(Frame(150.0f), 60.0f, 1e-3f);
  // Face speed once the face has been on for the on threshold.
  EXPECT_EQ(aec_->conv_speed, 0.5f);
  EXPECT_NEAR(Frame(150.0f), 70.0f, 1e-3f);
  EXPECT_NEAR(Frame(150.0f), 75.0f, 1e-3f);
  EXPECT_EQ(aec_->conv_speed, 1.0f);
  // The face leaves: the filtered face luma holds through the switch-off delay, then the frame luma.
  aec_->fd_roi.roi_count = 0;
  EXPECT_NEAR(Frame(150.0f), 75.0f, 1e-3f);
  EXPECT_NEAR(Frame(150.0f), 75.0f, 1e-3f);
  EXPECT_EQ(Frame(150.0f), 150.0f);
  EXPECT_EQ(aec_->fd_status, 0u);
  EXPECT_EQ(aec_->conv_speed_scale, 1.0f);
  // Face speed stays while the off time is below its threshold; after it the face branch ends.
  EXPECT_EQ(aec_->conv_speed, 1.0f);
  for (int i = 0; i < 12; ++i) Frame(150.0f);
  EXPECT_EQ(aec_->conv_speed, 0.5f);
  EXPECT_GE(aec_->fd_off_time, 1.0f);
  for (int i = 0; i < 100; ++i) Frame(150.0f);
  EXPECT_EQ(aec_->fd_off_time, 10.0f);
}

TEST_F(RoiCtrlTest, MeteringAreasOnlyWithoutFacesOrTouchAndNotDuringAnLedEstimation) {
  aec_->fd_ctrl.tuning.enable = 0;
  aec_->stats.type = 0;
  aec_->stats_frame_count = 1;
  for (float& v : aec_->hybrid_stats) v = 90.0f;
  const float area[5] = {0.0f, 0.0f, 640.0f, 480.0f, 1.0f};
  std::memcpy(aec_->mtr_area, area, sizeof(area));
  aec_->mtr_area[200] = 1;
  EXPECT_EQ(Frame(30.0f), 90.0f);
  aec_->flash.led_state = 1;
  EXPECT_EQ(Frame(30.0f), 30.0f);
}

TEST_F(RoiTest, FaceTargetFollowsTheLuxAndBlendsInByFaceSize) {
  aec_face_target_t& ft = aec_->face_target;
  ft.enable = 1;
  ft.luma_target[0] = 40.0f, ft.luma_target[1] = 60.0f, ft.luma_target[2] = 80.0f;
  ft.lux_trigger[0] = 100.0f, ft.lux_trigger[1] = 200.0f, ft.lux_trigger[2] = 300.0f, ft.lux_trigger[3] = 400.0f;
  aec_->fd_ctrl.tuning.enable = 1;
  aec_->fd_ctrl.size_ratio_high = 0.3f;
  aec_->fd_ctrl.size_ratio_low = 0.1f;
  aec_->fd_roi.roi_count = 1;
  aec_->fd_status = 1;
  aec_->flash.est_valid = 0;
  struct Case {
    float lux, size, offset;  // against a target of 50
  } cases[] = {
      {50.0f, 0.3f, -10.0f},   // below L1: bright-scene target 40, full weight at size_ratio_high
      {150.0f, 0.5f, 0.0f},    // half-way between L1 and L2: 50
      {250.0f, 0.3f, 10.0f},   // normal 60
      {350.0f, 0.3f, 20.0f},   // half-way to the dark target: 70
      {500.0f, 0.3f, 30.0f},   // dark 80
      {500.0f, 0.2f, 15.0f},   // half-way up the size ramp
      {500.0f, 0.1f, 0.0f},    // at the low size: weight 0
      {500.0f, 0.05f, 0.0f},   // below it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "lux " << c.lux << " size " << c.size);
    aec_->lux_idx = c.lux;
    aec_->fd_ctrl.fd_size_ratio = c.size;
    EXPECT_NEAR(aec_process_calc_face_target_adjust(aec_, 50.0f), c.offset, 1e-4f);
  }
  // No face, a valid LED estimation or no size ramp: no offset.
  aec_->fd_status = 0;
  EXPECT_EQ(aec_process_calc_face_target_adjust(aec_, 50.0f), 0.0f);
  aec_->fd_status = 1;
  aec_->flash.est_valid = 1;
  EXPECT_EQ(aec_process_calc_face_target_adjust(aec_, 50.0f), 0.0f);
  aec_->flash.est_valid = 0;
  aec_->fd_ctrl.size_ratio_high = 0.0f;
  EXPECT_EQ(aec_process_calc_face_target_adjust(aec_, 50.0f), 0.0f);
}

}  // namespace
