// The core's per-frame process: scene runs, refusal before the tuning, the simulator dump, the
// decision-map reduction and the flash steps of the frame.
#include "camera/stats/awb/awb_process.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "camera/stats/awb/algorithm/awb_bayer_history.h"
#include "camera/stats/awb/awb_frame_test_support.h"

namespace awb_testing {
namespace {

TEST_F(FrameTest, DaylightThenTungstenSceneConverges) {
  struct Phase {
    const char* name;
    int light;
    int exposure;
    unsigned cct_lo, cct_hi;
  };
  const Phase phases[] = {
      {"daylight", AWB_D65, Outdoor(), 5000, 7500},
      {"tungsten", AWB_A, Indoor(), 2300, 3400},
  };
  for (const Phase& phase : phases) {
    SCOPED_TRACE(phase.name);
    SetExposure(phase.exposure);
    std::array<float, 3> previous{};
    for (int frame = 0; frame < 30; ++frame) {
      SCOPED_TRACE(frame);
      Scene(phase.light, 1 + frame);
      ASSERT_EQ(Frame(), 0);
      // The decision settles on the first frame of the scene; two further frames within the
      // threshold report convergence.
      EXPECT_EQ(output_.converged, frame >= 2 ? 1u : 0u);
      if (frame >= 20) {
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(output_.final_gains[c], previous[c], 0.005f * previous[c]);
      }
      std::copy(output_.final_gains, output_.final_gains + 3, previous.begin());
    }
    const std::array<float, 3> neutral = NeutralGains(phase.light);
    for (int c = 0; c < 3; ++c) {
      EXPECT_NEAR(output_.final_gains[c], neutral[c], 0.04f * neutral[c]) << c;
    }
    EXPECT_EQ(awb_temporal_group_of(awb_->decision), awb_temporal_group_of(phase.light));
    EXPECT_EQ(output_.decision, map_decision_from_core_to_q3a(awb_->decision));
    EXPECT_GE(output_.color_temp, phase.cct_lo);
    EXPECT_LE(output_.color_temp, phase.cct_hi);
  }
}

}  // namespace
}  // namespace awb_testing
