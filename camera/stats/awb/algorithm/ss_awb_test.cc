// Spectral-sensor white balance: the weight tables by exposure, the spectral weight of a sample, the
// 15-entry history of normalised samples with its saturation and jump flags, and the light-source
// index.
#include "camera/stats/awb/algorithm/ss_awb.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "camera/stats/awb/awb_core_test_support.h"
#include "camera/stats/awb/awb_test_log.h"

namespace {

using awb_testing::InstallAwbLogCapture;
using awb_testing::TakeAwbLogTexts;

using awb_testing::Logged;

class SpectralTest : public ::testing::Test {
 protected:
  void SetUp() override {
    awb_ = awb_testing::NewInstance();
    ASSERT_NE(awb_, nullptr);
    ss_awb_init(awb_.get());
    InstallAwbLogCapture();
  }
  void TearDown() override { g_awbLogFunction = nullptr; }
  _awb_custom_data& c() { return *awb_->awb_custom_data_p; }
  // A sample of the frame: IR and clear (UV, R, G, B fixed), exposure time 10 and gain 2.
  void Sample(float ir, float clear, float exp_time = 10.0f, float gain = 2.0f) {
    awb_->als = awb_als_info{0x103, 400.0f, 500.0f, 300.0f, 20.0f, ir, clear, exp_time, gain};
  }
  // The frame start with the sample, then the push and the index update as the history runs them.
  int Push() {
    ss_awb_frame_init(awb_.get());
    const int pushed = ss_awb_history_update(awb_.get());
    ss_lsi_history_update(awb_.get());
    return pushed;
  }
  float WeightAt(float cct) {
    c().ss_weight_valid = 1;
    c().cur_sample_cct = cct;
    return ss_awb_weight(awb_.get());
  }

  awb_testing::Instance awb_;
};

TEST_F(SpectralTest, WeightTableFollowsTheExposureIndex) {
  Sample(100.0f, 1000.0f);
  struct Case {
    int exp_index;
    float row6500_col130;  // element [1][3]
    float row5000_col130;  // element [2][3]
    std::string log;
  };
  const Case cases[] = {
      {160, 1.0f, 2.0f, "AWB SS: exp_index=160, Use SS_AWB_W_LUT_BRIGHT "},
      {190, 2.0f, 2.5f,
       "AWB SS: exp_index=190, temp_w1=30, temp_w2=30, interpolate SS_AWB_W_LUT_NORMAL and SS_AWB_W_LUT_BRIGHT "},
      {300, 3.0f, 3.0f, "AWB SS: exp_index=300, Use SS_AWB_W_LUT_NORMAL "},
      {340, 2.2f, 2.2f,
       "AWB SS: exp_index=340, temp_w1=40, temp_w2=10, interpolate SS_AWB_W_LUT_NORMAL and SS_AWB_W_LUT_LOWLIGHT "},
      {351, 2.0f, 2.0f, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.exp_index);
    awb_->exp_index = k.exp_index;
    ss_awb_frame_init(awb_.get());
    EXPECT_FLOAT_EQ(c().ss_awb_w_lut[1][3], k.row6500_col130);
    EXPECT_FLOAT_EQ(c().ss_awb_w_lut[2][3], k.row5000_col130);
    const std::vector<std::string> logs = TakeAwbLogTexts();
    if (!k.log.empty()) { EXPECT_TRUE(Logged(logs, k.log)); }
  }
  // Exposure index 351: the low-light table as it stands, its 4000 K row all 1.
  for (int j = 0; j < 6; ++j) EXPECT_EQ(c().ss_awb_w_lut[3][j], 1.0f);
  EXPECT_EQ(c().ss_awb_w_lut[4][5], 2.0f);
  EXPECT_EQ(c().ss_awb_w_lut[0][5], 1.0f);
}

TEST_F(SpectralTest, InvalidGainOrExposureLeavesTheFrameUnweighted) {
  for (const float gain : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN()}) {
    Sample(100.0f, 1000.0f, 10.0f, gain);
    ss_awb_frame_init(awb_.get());
    EXPECT_EQ(c().ss_data_valid, 0);
    EXPECT_EQ(c().ss_input.gain, 0.0f);  // the previous (initial) input stays
  }
  EXPECT_EQ(TakeAwbLogTexts()[0], "AWB SS: INVALID DATA: gain=0.000000 or exp time=10.000000 is 0");
  Sample(100.0f, 1000.0f, 0.0f, 2.0f);
  ss_awb_frame_init(awb_.get());
  EXPECT_EQ(c().ss_data_valid, 0);
  Sample(100.0f, 1000.0f);
  ss_awb_frame_init(awb_.get());
  EXPECT_EQ(c().ss_data_valid, 1);
  EXPECT_EQ(c().ss_input.ir, 100.0f);
  EXPECT_EQ(c().ss_input.bit, 3);
}

TEST_F(SpectralTest, WeightInterpolatesByColourTemperatureAndIrOverClear) {
  awb_->exp_index = 300;  // the normal table
  struct Case {
    float ir_clear;  // x 1000
    float cct;
    float weight;
  };
  // Columns 50, 100, 110, 130, 150, 200; rows 7500, 6500, 5000, 4000, 3000, 2000.
  const Case cases[] = {
      {50.0f, 6500.0f, 1.0f},     // column 0 alone
      {200.0f, 6500.0f, 3.0f},    // column 5 alone
      {200.0f, 7500.0f, 2.0f},    // row 0 alone
      {200.0f, 1900.0f, 1.0f},    // row 5 alone
      {120.0f, 5500.0f, 2.0f},    // rows 6500/5000 (a 1000, b 500), columns 110/130 (c = d = 10)
      {140.0f, 4500.0f, 2.0f},    // rows 5000/4000 halfway: 3 and 1 -> 2
      {200.0f, 3500.0f, 2.0f},    // rows 4000/3000 halfway: 1 and 3 -> 2
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.ir_clear << " " << k.cct);
    ss_awb_init(awb_.get());
    Sample(k.ir_clear, 1000.0f);
    ss_awb_frame_init(awb_.get());
    // A full ring at position 3: the weight reads the entry there (the one the next push
    // replaces), not the one written last.
    c().ss_history_count = 15;
    c().ss_history_pos = 3;
    c().ss_factor[3].ir_clear_ave = k.ir_clear / 1000.0f;
    c().ss_factor[2].ir_clear_ave = 0.5f;
    EXPECT_FLOAT_EQ(WeightAt(k.cct), k.weight);
  }
  // Before the ring is full the slot at the position is unwritten: IR/clear 0 reads column 0,
  // whatever the entries already written hold.
  ss_awb_init(awb_.get());
  Sample(200.0f, 1000.0f);
  ss_awb_frame_init(awb_.get());
  c().ss_history_count = 1;
  c().ss_history_pos = 1;
  c().ss_factor[0].ir_clear_ave = 0.2f;
  EXPECT_EQ(WeightAt(6500.0f), 1.0f);
  EXPECT_EQ(c().ss_weight_valid, 1);
}

TEST_F(SpectralTest, FirstPushSkipsConvergenceAndAFullRingComparesWithEntry14) {
  Sample(100.0f, 1000.0f);
  EXPECT_EQ(Push(), 1);
  std::vector<std::string> logs = TakeAwbLogTexts();
  EXPECT_TRUE(Logged(logs, "AWB SS: cur_pos<1 0: do not check convergence"));
  EXPECT_TRUE(Logged(logs, "AWB SS: data not converged."));
  EXPECT_EQ(c().ss_history_pos, 1);
  EXPECT_EQ(c().ss_history_count, 1);
  // Normalised: 300 x reading / (gain x exposure time) = 15 x reading.
  EXPECT_FLOAT_EQ(c().ss_history[0].ir, 1500.0f);
  EXPECT_FLOAT_EQ(c().ss_history[0].clear, 15000.0f);
  for (int k = 0; k < 6; ++k) EXPECT_EQ(c().ss_convergence[0][k], 0.0f);
  EXPECT_EQ(c().ss_history[0].ir_ave, 0.0f);
  EXPECT_FLOAT_EQ(c().ss_factor[0].ir_clear, 0.1f);

  for (int k = 1; k < 15; ++k) ASSERT_EQ(Push(), 1);
  EXPECT_EQ(c().ss_history_pos, 0);
  EXPECT_EQ(c().ss_history_count, 15);
  // Entry 14 holds a sample far from the next one: the comparison at position 0 is with it.
  c().ss_history[14].ir = 1e9f;
  TakeAwbLogTexts();
  Sample(100.0f, 1000.0f);
  EXPECT_EQ(Push(), 1);
  logs = TakeAwbLogTexts();
  EXPECT_EQ(c().ss_convergence[0][0], 0.0f);
  EXPECT_EQ(c().ss_convergence[0][2], 1.0f);
  bool ir_jump = false;
  for (const std::string& t : logs) ir_jump = ir_jump || t.rfind("AWB SS: IR data not converged:delta_ir=", 0) == 0;
  EXPECT_TRUE(ir_jump);
  EXPECT_EQ(c().ss_history_pos, 1);
  EXPECT_EQ(c().ss_history_count, 15);
}

TEST_F(SpectralTest, SaturatedClearIsStoredButAveragedNowhere) {
  Sample(100.0f, 1000.0f);
  Push();
  Push();
  Sample(100.0f, 65535.0f);
  EXPECT_EQ(Push(), 1);
  EXPECT_TRUE(Logged(TakeAwbLogTexts(), "AWB SS: Spectral Sensor Input Saturated: Clear=65535.000000, flag=1"));
  EXPECT_EQ(c().ss_saturation[2][2], 1.0f);
  EXPECT_EQ(c().ss_saturation[2][0], 0.0f);
  EXPECT_FLOAT_EQ(c().ss_history[2].clear, 15.0f * 65535.0f);
  EXPECT_NEAR(c().ss_factor[2].ir_clear, 100.0f / 65535.0f, 1e-7f);
  // Later averages take entry 1's clear and IR/clear, never entry 2's.
  Sample(100.0f, 1000.0f);
  Push();
  EXPECT_FLOAT_EQ(c().ss_history[3].clear_ave, 15000.0f);
  EXPECT_FLOAT_EQ(c().ss_factor[3].ir_clear_ave, 0.1f);
  EXPECT_FLOAT_EQ(c().ss_history[3].ir_ave, 1500.0f);  // IR of entries 1 and 2
}

TEST_F(SpectralTest, ReadingsBelowTheMinimumsOrNotFiniteAreRejectedWhileTheIndexStillMoves) {
  // IR/clear of 0.19 gives the target 500; the index reads a written average from the 17th push
  // on (IndexFollowsItsTargetAtMostFiftyAnUpdate), 50 a step.
  Sample(190.0f, 1000.0f);
  for (int k = 0; k < 20; ++k) ASSERT_EQ(Push(), 1);
  const int32_t lsi = c().lsi;
  EXPECT_EQ(lsi, 200);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const awb_als_info bad[] = {
      {0, 400.0f, 500.0f, 300.0f, 20.0f, 0.5f, 1000.0f, 10.0f, 2.0f},   // IR below 1
      {0, 400.0f, 0.5f, 300.0f, 20.0f, 190.0f, 1000.0f, 10.0f, 2.0f},   // G below 1
      {0, 400.0f, 500.0f, 300.0f, 20.0f, nan, 1000.0f, 10.0f, 2.0f},    // IR not a number
      {0, 400.0f, 500.0f, 300.0f, 20.0f, inf, 1000.0f, 10.0f, 2.0f},    // IR infinite
  };
  int32_t expected = lsi;
  for (const awb_als_info& s : bad) {
    awb_->als = s;
    EXPECT_EQ(Push(), 0);
    std::vector<std::string> logs = TakeAwbLogTexts();
    bool rejected = false;
    for (const std::string& t : logs) {
      rejected = rejected || t.rfind("AWB SS: Invalid Spectral Sensor Input: ir-uv-clear-r-g-b-exp-gain: ", 0) == 0;
    }
    EXPECT_TRUE(rejected);
    EXPECT_EQ(c().ss_history_pos, 5);
    EXPECT_EQ(c().ss_history_count, 15);
    // The index update still runs on the good clear reading of the frame.
    expected += 50;
    EXPECT_EQ(c().lsi, expected);
  }
}

TEST_F(SpectralTest, IndexFollowsItsTargetAtMostFiftyAnUpdate) {
  // IR/clear 0.3 gives the target 1000. The index reads the entry at the ring position: unwritten
  // for the first 15 pushes, then entries 0 and 1, whose averages are empty (entry 0 is never
  // converged, entry 1 averaged over entry 0 alone); from the 17th push on entry 2 and later, so the
  // index climbs 50 a push from there.
  Sample(300.0f, 1000.0f);
  std::vector<int32_t> lsi;
  for (int k = 0; k < 40; ++k) {
    Push();
    lsi.push_back(c().lsi);
  }
  for (int k = 0; k < 16; ++k) EXPECT_EQ(lsi[k], 0) << k;
  for (int k = 16; k < 36; ++k) EXPECT_EQ(lsi[k], 50 * (k - 15)) << k;
  EXPECT_EQ(lsi[39], 1000);
  // A clear reading outside 200..65533 leaves the index as it is, while the push goes on.
  Sample(3.0f, 150.0f);
  EXPECT_EQ(Push(), 1);
  EXPECT_EQ(c().lsi, 1000);
  EXPECT_TRUE(Logged(TakeAwbLogTexts(), "LSI: lsi_new=-1, lsi_pre=1000"));
  Sample(0.5f * 65534.0f, 65534.0f);
  Push();
  EXPECT_EQ(c().lsi, 1000);
  // Back to a low ratio: the index comes down by 50 at a time once the ring reaches the new entries.
  Sample(100.0f, 1000.0f);
  int32_t previous = c().lsi;
  for (int k = 0; k < 32; ++k) {
    Push();
    EXPECT_GE(c().lsi, previous - 50);
    EXPECT_LE(c().lsi, previous);
    previous = c().lsi;
  }
  EXPECT_LT(c().lsi, 1000);
}

TEST_F(SpectralTest, SampleTestOfTheIndex) {
  struct Case {
    float clear, exp_time, gain;
    bool good;
  };
  const Case cases[] = {{200.0f, 1.0f, 1.0f, true},    {65533.0f, 1.0f, 1.0f, true},
                        {199.0f, 1.0f, 1.0f, false},   {65534.0f, 1.0f, 1.0f, false},
                        {1000.0f, 0.0f, 1.0f, false},  {1000.0f, 1.0f, -1.0f, false},
                        {std::numeric_limits<float>::quiet_NaN(), 1.0f, 1.0f, false}};
  for (const Case& k : cases) {
    const awb_als_info als{0, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, k.clear, k.exp_time, k.gain};
    EXPECT_EQ(ss_lsi_IsGood(&als), k.good) << k.clear << " " << k.exp_time << " " << k.gain;
  }
}

}  // namespace
