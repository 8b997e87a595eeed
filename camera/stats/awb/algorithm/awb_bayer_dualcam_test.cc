// Dual-camera gain mapping: the locus segments, their similarity transforms and the fixed mapping.
#include <gtest/gtest.h>

#include <cmath>

#include "camera/stats/awb/algorithm/awb_bayer_utils.h"
#include "camera/stats/awb/awb_core_test_support.h"

namespace {

using awb_testing::NewInstance;

// Reference points 0 to 6 (6500, 7500, 2850, 4100, 4180, 2300, 5000 K) of the master, and of a
// current camera that sees colours differently (not a similarity of the master's locus).
constexpr float kMasterRg[7] = {0.50f, 0.45f, 1.00f, 0.75f, 0.80f, 1.20f, 0.60f};
constexpr float kMasterBg[7] = {0.70f, 0.80f, 0.35f, 0.45f, 0.50f, 0.30f, 0.60f};
constexpr float kCurrentRg[7] = {0.56f, 0.50f, 1.08f, 0.84f, 0.88f, 1.25f, 0.66f};
constexpr float kCurrentBg[7] = {0.62f, 0.74f, 0.33f, 0.40f, 0.46f, 0.29f, 0.55f};

_awb_interpolation_gain_params_t Request(float rg, float bg, const float* current_rg = kCurrentRg,
                                         const float* current_bg = kCurrentBg) {
  _awb_interpolation_gain_params_t in{};
  in.mapping_mode = 1;
  in.last_gains[0] = 1.0f / rg;
  in.last_gains[1] = 1.0f;
  in.last_gains[2] = 1.0f / bg;
  in.gain_adj[0] = 1.0f;
  in.gain_adj[1] = 1.0f;
  in.color_temp = 5000;
  for (int k = 0; k < 16; ++k) {
    in.master_ref_rg[k] = k < 7 ? kMasterRg[k] : 1.0f;
    in.master_ref_bg[k] = k < 7 ? kMasterBg[k] : 1.0f;
    in.current_ref_rg[k] = k < 7 ? current_rg[k] : 1.0f;
    in.current_ref_bg[k] = k < 7 ? current_bg[k] : 1.0f;
  }
  return in;
}

class FixedMapping : public ::testing::Test {
 protected:
  void SetUp() override {
    awb = NewInstance();
    ASSERT_NE(awb, nullptr);
    adapter = awb_testing::GeneratedAdapter();
    ASSERT_EQ(awb_testing::LoadTuning(awb.get(), adapter.get()), 0);
    awb->gain_normalize_enable = 0;
  }
  awb_testing::Instance awb;
  std::unique_ptr<awb_algo_tuning_adapter> adapter;
};

TEST_F(FixedMapping, ReferencePointsMapOntoTheMatchingPoints) {
  for (int k = 0; k < 7; ++k) {
    const _awb_interpolation_gain_params_t in = Request(kMasterRg[k], kMasterBg[k]);
    _awb_interpolation_gain_params_t out{};
    ASSERT_EQ(awb_util_calculate_gain_by_fixed_gain_mapping(awb.get(), &in, &out), 1);
    EXPECT_NEAR(out.current_decision[0], kCurrentRg[k], 1e-4) << k;
    EXPECT_NEAR(out.current_decision[1], kCurrentBg[k], 1e-4) << k;
    // Without gain normalisation the result's gains before adjustment are those of the point.
    EXPECT_NEAR(out.last_gains[0], 1.0f / kCurrentRg[k], 1e-3) << k;
    EXPECT_EQ(out.last_gains[1], 1.0f);
    EXPECT_NEAR(out.last_gains[2], 1.0f / kCurrentBg[k], 1e-3) << k;
    EXPECT_GT(out.color_temp, 0);
    EXPECT_EQ(out.mapping_mode, 1u);
  }
  // The mid-point of points 3 and 4 (a segment end) maps onto the current mid-point.
  const _awb_interpolation_gain_params_t in =
      Request((kMasterRg[3] + kMasterRg[4]) / 2, (kMasterBg[3] + kMasterBg[4]) / 2);
  _awb_interpolation_gain_params_t out{};
  awb_util_calculate_gain_by_fixed_gain_mapping(awb.get(), &in, &out);
  EXPECT_NEAR(out.current_decision[0], (kCurrentRg[3] + kCurrentRg[4]) / 2, 1e-4);
  EXPECT_NEAR(out.current_decision[1], (kCurrentBg[3] + kCurrentBg[4]) / 2, 1e-4);
}

TEST_F(FixedMapping, TransformsFollowChangedReferencePoints) {
  _awb_interpolation_gain_params_t out{};
  _awb_interpolation_gain_params_t in = Request(kMasterRg[2], kMasterBg[2]);
  awb_util_calculate_gain_by_fixed_gain_mapping(awb.get(), &in, &out);
  ASSERT_NEAR(out.current_decision[0], kCurrentRg[2], 1e-4);
  // The next request brings the master's own points as the current camera's: identity.
  in = Request(kMasterRg[2], kMasterBg[2], kMasterRg, kMasterBg);
  awb_util_calculate_gain_by_fixed_gain_mapping(awb.get(), &in, &out);
  EXPECT_NEAR(out.current_decision[0], kMasterRg[2], 1e-5);
  EXPECT_NEAR(out.current_decision[1], kMasterBg[2], 1e-5);
}

TEST_F(FixedMapping, DegenerateReferencePointsGiveFiniteGains) {
  const float same_rg[7] = {0.6f, 0.6f, 0.6f, 0.6f, 0.6f, 0.6f, 0.6f};
  const float same_bg[7] = {0.6f, 0.6f, 0.6f, 0.6f, 0.6f, 0.6f, 0.6f};
  _awb_interpolation_gain_params_t in = Request(0.7f, 0.5f, same_rg, same_bg);
  for (int k = 0; k < 7; ++k) {
    in.master_ref_rg[k] = same_rg[k];
    in.master_ref_bg[k] = same_bg[k];
  }
  _awb_interpolation_gain_params_t out{};
  awb_util_calculate_gain_by_fixed_gain_mapping(awb.get(), &in, &out);
  for (float g : out.interpolated_gains) EXPECT_TRUE(std::isfinite(g) && g > 0.0f);
  EXPECT_TRUE(std::isfinite(out.current_decision[0]));
  // Master gains that are not positive leave the request as it came.
  in.last_gains[0] = 0.0f;
  awb_util_calculate_gain_by_fixed_gain_mapping(awb.get(), &in, &out);
  EXPECT_EQ(out.last_gains[0], 0.0f);
  EXPECT_EQ(out.interpolated_gains[0], in.interpolated_gains[0]);
}

TEST(DualCamGeometry, SegmentOfAPoint) {
  struct Case {
    float x, y;
    int segment;
  } cases[] = {
      {3.0f, 0.2f, 5},     // nearest point 5, however far
      {1.19f, 0.2f, 5},
      {0.46f, 0.79f, 0},   // next to point 1
      {0.8f, 0.49f, 3},    // on the segment from point 3 to point 4
      {0.9f, 0.4f, 4},     // between M and point 2
      {0.99f, 0.36f, 4},   // nearest point 2, nearer segment 4 than 5
  };
  for (const Case& c : cases) {
    const float p[2] = {c.x, c.y};
    EXPECT_EQ(awb_get_related_ref_line(kMasterRg, kMasterBg, p), c.segment) << c.x << "," << c.y;
  }
  // Point 0 nearest and equally far from segments 0 and 1: segment 1. All values are exact in
  // binary, so the two distances are equal.
  const float rg[7] = {0.5f, 0.25f, 4.0f, 3.0f, 3.0f, 5.0f, 0.75f};
  const float bg[7] = {0.75f, 1.0f, 4.0f, 3.0f, 3.0f, 5.0f, 1.0f};
  const float tie[2] = {0.5f, 0.875f};
  EXPECT_EQ(awb_get_related_ref_line(rg, bg, tie), 1);
  const float nearer_zero[2] = {0.45f, 0.875f};
  EXPECT_EQ(awb_get_related_ref_line(rg, bg, nearer_zero), 0);
}

TEST(DualCamGeometry, PointToSegmentDistance) {
  // Segment (0, 0) to (1, 0).
  struct Case {
    float px, py, expected;
  } cases[] = {
      {3.0f, 1.0f, std::sqrt(5.0f)},   // beyond end 2: the distance to end 2
      {-2.0f, 1.0f, std::sqrt(5.0f)},  // beyond end 1: the distance to end 1
      {0.5f, 1.0f, 1.0f},              // alongside: the perpendicular
  };
  for (const Case& c : cases) {
    const float d1 = std::hypot(c.px, c.py);
    const float d2 = std::hypot(c.px - 1.0f, c.py);
    EXPECT_FLOAT_EQ(awb_get_shortest_dist_from_point_to_line(std::fabs(c.py), d1, d2, 1.0f), c.expected);
  }
}

TEST(DualCamGeometry, TransformCarriesBothPoints) {
  float t[4];
  awb_dualcam_estimate_affine_transformation(0.5f, 0.7f, 0.6f, 0.6f, 0.56f, 0.62f, 0.66f, 0.55f, t);
  const float p1[2] = {0.5f, 0.7f};
  const float p2[2] = {0.6f, 0.6f};
  float q[2];
  awb_dualcam_affine_transform(p1, q, t);
  EXPECT_NEAR(q[0], 0.56f, 1e-6);
  EXPECT_NEAR(q[1], 0.62f, 1e-6);
  awb_dualcam_affine_transform(p2, q, t);
  EXPECT_NEAR(q[0], 0.66f, 1e-6);
  EXPECT_NEAR(q[1], 0.55f, 1e-6);
  // Coincident sources: a translation onto the first target.
  awb_dualcam_estimate_affine_transformation(0.5f, 0.7f, 0.5f, 0.7f, 0.56f, 0.62f, 0.66f, 0.55f, t);
  awb_dualcam_affine_transform(p1, q, t);
  EXPECT_NEAR(q[0], 0.56f, 1e-6);
  EXPECT_NEAR(q[1], 0.62f, 1e-6);
}

}  // namespace
