// Statistics correlation of the frame skip on grids built for it (the skip decisions themselves are
// tested through the camera host in awb_frame_skip_test.cc).
#include "camera/stats/awb/algorithm/awb_bayer_frame_skip.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>

#include "camera/stats/awb/awb_core_test_support.h"
#include "camera/stats/awb/awb_test_log.h"
#include "platform/camera/synthetic_stats.h"

namespace {

class CorrelationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    awb_ = awb_testing::NewInstance();
    ASSERT_NE(awb_, nullptr);
    grid_ = std::make_unique<synthetic_stats::SyntheticBayerGrid>();  // 64 x 48, 32 x 24 pixels
    ASSERT_TRUE(grid_->valid());
    header_ = grid_->grid();
    awb_->current_stats = &header_;
    awb_testing::InstallAwbLogCapture();
  }
  void TearDown() override { g_awbLogFunction = nullptr; }
  // Region i's first green: `sum` over `count` pixels.
  void Green(int i, uint32_t sum, uint16_t count) {
    StatsBayerGridChannelSet set{};
    set.sum[2] = sum;
    set.count[2] = count;
    ASSERT_TRUE(grid_->SetRegionSums(i, set));
  }

  awb_testing::Instance awb_;
  std::unique_ptr<synthetic_stats::SyntheticBayerGrid> grid_;
  StatsBayerGrid header_{};
};

TEST_F(CorrelationTest, SameFrameCorrelatesAndMissingPixelsCountAsSaturated) {
  // Sampled regions are every twelfth; their averages alternate between two levels, and region 12
  // misses half its pixels (192 per region: 32 x 24 / 4).
  for (int k = 0; k < 256; ++k) Green(12 * k, (k % 2 == 0 ? 100u : 300u) * 192u, 192);
  Green(12, 300u * 96u, 96);
  awb_->cfs_ref_reset = 1;
  awb_bayer_compute_correlation(awb_.get());
  EXPECT_EQ(awb_->cfs_sample[0], 100u);
  EXPECT_EQ(awb_->cfs_sample[1], (300u * 96u + 1023u * 96u + 96u) / 192u);  // rounded half up
  EXPECT_EQ(awb_->cfs_corr, 0.0f);  // the reference is replaced before it is used
  awb_bayer_correlation_update_ref_data(awb_.get());
  EXPECT_EQ(awb_->cfs_ref_reset, 0u);
  awb_bayer_compute_correlation(awb_.get());
  EXPECT_FLOAT_EQ(awb_->cfs_corr, 1.0f);
  // The opposite pattern: -1.
  for (int k = 0; k < 256; ++k) Green(12 * k, (k % 2 == 0 ? 300u : 100u) * 192u, 192);
  Green(12, 100u * 192u, 192);
  awb_bayer_compute_correlation(awb_.get());
  EXPECT_LT(awb_->cfs_corr, -0.9f);
  awb_->derived.cfs_param = -2.0f;
  EXPECT_EQ(awb_bayer_is_stats_correlated(awb_.get()), 1);
}

TEST_F(CorrelationTest, HostCountsAboveTheRegionAndHugeSumsStayInTheirTypes) {
  // A region size of 0: every count is "above" it and is used as it is; sums of 4e9 over one
  // pixel give averages whose squares overflow a 64-bit sum.
  header_.regionWidth = 0;
  for (int k = 0; k < 256; ++k) Green(12 * k, k % 2 == 0 ? 4000000000u : 0u, 1);
  awb_bayer_compute_correlation(awb_.get());
  EXPECT_EQ(awb_testing::TakeAwbLogTexts()[1], "Incorrect count. Max=0,cnt=1");
  EXPECT_EQ(awb_->cfs_sample[0], 4000000000u);
  EXPECT_EQ(awb_->cfs_cur[0], 2000000000);
  EXPECT_EQ(awb_->cfs_cur[1], -2000000000);
  EXPECT_EQ(awb_->cfs_cur_sq, INT64_MAX);
}

}  // namespace
