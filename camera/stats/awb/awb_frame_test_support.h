// Test support for the per-frame path: an instance with a generated tuning whose frame skip and
// correlation skip are off, fixed screening and frame-path tuning for exact tests (a test that runs
// on the generated tuning alone reloads it), and a frame input built around a synthetic grid.
#ifndef CAMERA_STATS_AWB_AWB_FRAME_TEST_SUPPORT_H_
#define CAMERA_STATS_AWB_AWB_FRAME_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "camera/stats/awb/awb_process.h"
#include "camera/stats/awb/awb_screening_test_support.h"

namespace awb_testing {

class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    awb_ = NewInstance();
    ASSERT_NE(awb_, nullptr);
    adapter_ = GeneratedAdapter(0);
    adapter_->frame_skip_enable = 0;
    adapter_->cfs_enable = 0;
    ASSERT_EQ(LoadTuning(awb_.get(), adapter_.get()), 0);
    ApplyScreeningTuning(awb_.get());
    ApplyFrameTuning(awb_.get());
    awb_->sample_step = 1;
    synthetic_stats::GridShape shape;  // 64 x 48
    grid_ = std::make_unique<synthetic_stats::SyntheticBayerGrid>(shape);
    ASSERT_TRUE(grid_->valid());
    input_ = awb_input_params_type{};
    input_.max_exp_index = 400;
    input_.aec_luma = 50;
    input_.aec_target_luma = 50;
    input_.stats_gain = 1.0f;
    input_.stats_grid = &grid_->grid();
    SetExposure(Outdoor());
    output_ = awb_output_params_type{};
  }
  void TearDown() override { g_awbLogFunction = nullptr; }

  awb_bayer_struct_t& bayer() { return awb_->bayer; }
  int Outdoor() const { return awb_->bayer.outdoor_exp_index - 10; }
  int Indoor() const { return awb_->bayer.indoor_exp_index + 10; }
  void SetExposure(int exp_index) {
    input_.exp_index = static_cast<uint16_t>(exp_index);
    input_.lux_idx = static_cast<float>(exp_index);
  }
  // Fills the grid with grey surfaces of three levels under reference point `light` (1 % noise).
  void Scene(int light, uint32_t seed = 1) {
    synthetic_stats::Scene scene;
    scene.palette = {{1.0f, 1.0f, 1.0f}, {0.6f, 0.6f, 0.6f}, {0.35f, 0.35f, 0.35f}};
    scene.illuminant_rg = bayer().ref_rg[light];
    scene.illuminant_bg = bayer().ref_bg[light];
    scene.noise = 0.01f;
    scene.seed = seed;
    grid_->Fill(scene);
  }
  // The neutral gains of reference point `light`, smallest 1.
  std::array<float, 3> NeutralGains(int light) {
    std::array<float, 3> g = {1.0f / bayer().ref_rg[light], 1.0f, 1.0f / bayer().ref_bg[light]};
    const float m = std::min({g[0], g[1], g[2]});
    for (float& v : g) v /= m;
    return g;
  }
  int Frame() {
    ++input_.bg_stats.frame_id;
    return awb_process(awb_.get(), &input_, &output_);
  }

  Instance awb_;
  std::unique_ptr<awb_algo_tuning_adapter> adapter_;
  std::unique_ptr<synthetic_stats::SyntheticBayerGrid> grid_;
  awb_input_params_type input_{};
  awb_output_params_type output_{};
};

}  // namespace awb_testing

#endif  // CAMERA_STATS_AWB_AWB_FRAME_TEST_SUPPORT_H_
