/*
 * Checks the estimator from the outside in: synthetic statistics with known shifts go through
 * EstimateMotion, then the image conversion, the filter and the flow solve are tested on their
 * own, and last the built library is loaded and unloaded. The tests that call EstimateMotion
 * directly share one process-wide filter, which carries its previous image and settings from test
 * to test. They therefore feed their own first frame through Pair, and a test that changes
 * settings has to put them back.
 */
#include "camera/support/motion/motion_estimation.h"

#include <dlfcn.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "camera/support/motion/lucas_kanade_motion_saliency.h"

namespace wireless_android_learning_ruvo {
namespace motionestimation {
namespace {

constexpr int kW = kMotionGridWidth;
constexpr int kH = kMotionGridHeight;
using Planes = std::vector<uint32_t>;
using Brightness = std::function<double(double x, double y)>;

// Statistics whose every region has the given brightness: four channels of sums over 100 pixels each.
Planes MakePlanes(const Brightness& brightness, int width = kW, int height = kH) {
  // Allocates full planes even for a smaller grid, because the reader steps by the plane size and
  // not by the grid size.
  Planes planes(kStatsPlanes * kStatsPlaneEntries, 0);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const auto b = static_cast<uint32_t>(std::lround(brightness(x, y)));
      for (int p = 0; p < 4; ++p) {
        // The four sums and counts add up to 400 * b and 400, so the region's quotient is exactly
        // the rounded brightness b.
        planes[p * kStatsPlaneEntries + y * width + x] = b * 100;
        planes[(p + 4) * kStatsPlaneEntries + y * width + x] = 100;
      }
    }
  }
  return planes;
}

// A smooth texture with structure in both directions.
double Texture(double x, double y) {
  // Stays between 400 and 1600, so it is never negative when rounded to unsigned. With a mean near
  // 1000 the image runs from about 32 to 128, well inside the usable pixel values. The waves are
  // much longer than the shifts under test, which a linear flow solve needs.
  return 1000.0 + 350.0 * std::sin(2 * M_PI * x / 17.0 + 0.4) * std::cos(2 * M_PI * y / 13.0) +
         250.0 * std::sin(2 * M_PI * (x + 0.7 * y) / 23.0);
}

Brightness Shifted(double dx, double dy) {
  // Sampling at x - dx moves the pattern to the right by dx, so a positive shift must come out as
  // a positive motion.
  return [dx, dy](double x, double y) { return Texture(x - dx, y - dy); };
}

// An accepted grid also becomes the previous image of the next call, which Pair relies on.
motion_estimate_output_t Estimate(const Planes& planes, const motion_estimate_param_t* param = nullptr,
                             int width = kW, int height = kH) {
  motion_estimate_output_t out;
  EXPECT_EQ(EstimateMotion(width, height, planes.data(), param, &out), 1);
  return out;
}

// Runs `first` then `second` through the process-wide estimator and answers the second result.
motion_estimate_output_t Pair(const Planes& first, const Planes& second,
                              const motion_estimate_param_t* param = nullptr) {
  // The result is dropped: this call replaces whatever previous image an earlier test left. The
  // record is applied with the second frame alone, but its settings remain afterwards.
  Estimate(first);
  return Estimate(second, param);
}

TEST(MotionEstimationTest, ShiftedPairGivesCameraMotionOfItsSizeAndSign) {
  const Planes still = MakePlanes(Shifted(0, 0));
  struct Case {
    int dx, dy;
  };
  for (const Case c : {Case{1, 0}, Case{2, 0}, Case{-1, 0}, Case{-2, 0}, Case{0, 1}, Case{0, 2},
                       Case{0, -1}, Case{1, 1}, Case{-1, 1}}) {
    SCOPED_TRACE(testing::Message() << "shift " << c.dx << ", " << c.dy);
    // Pair feeds the still frame again for each case, so the shifts do not add up.
    const motion_estimate_output_t out = Pair(still, MakePlanes(Shifted(c.dx, c.dy)));
    // The motion is a fraction of the grid: regions of shift over the grid's size.
    EXPECT_NEAR(out.camera_motion_x * kW, c.dx, 0.35 * std::max(1, std::abs(c.dx)));
    // One linear solve without iteration is approximate, so the tolerance grows with the shift:
    // 0.35 regions for a shift of 0 or 1, 0.7 for a shift of 2.
    EXPECT_NEAR(out.camera_motion_y * kH, c.dy, 0.35 * std::max(1, std::abs(c.dy)));
    if (c.dx != 0) {
      EXPECT_EQ(out.camera_motion_x > 0, c.dx > 0);
    }
    if (c.dy != 0) {
      EXPECT_EQ(out.camera_motion_y > 0, c.dy > 0);
    }
  }
}

TEST(MotionEstimationTest, IdenticalFramesGiveNoMotion) {
  const Planes still = MakePlanes(Shifted(0, 0));
  const motion_estimate_output_t out = Pair(still, still);
  // Exact equality is right here: every temporal difference is 0, so both numerators of the flow
  // solve are 0.
  EXPECT_EQ(out.camera_motion_x, 0.0f);
  EXPECT_EQ(out.camera_motion_y, 0.0f);
  // A uniform saliency map scores 0 (up to the rounding of the float entropy).
  EXPECT_NEAR(out.subject_motion_score, 0.0f, 1e-5);
  // Shows that the zeros were measured by valid nodes and are not the fallback for having none.
  EXPECT_GT(GlobalMotionFilter()->estimator().valid_nodes(), 0);
}

// When the whole frame moves, the nodes stay close to the mean and the map has little contrast. A
// small moving patch barely shifts the mean, so its nodes stand out.
TEST(MotionEstimationTest, MovingPatchScoresHigherThanAWholeFrameMove) {
  const Planes still = MakePlanes(Shifted(0, 0));
  const float whole = Pair(still, MakePlanes(Shifted(1, 0))).subject_motion_score;
  // A patch of 12 x 12 regions moves by two regions while the rest stands still.
  const Planes patch = MakePlanes([](double x, double y) {
    // Nodes sit at 3, 7, 11 and so on, so columns 43, 47, 51 and rows 11, 15, 19 fall inside: 9 of
    // the 165 nodes.
    const bool inside = x >= 40 && x < 52 && y >= 8 && y < 20;
    // The patch content moves right by two and up by one.
    return inside ? Texture(x - 2, y + 1) : Texture(x, y);
  });
  const float moving_patch = Pair(still, patch).subject_motion_score;
  EXPECT_GT(moving_patch, whole + 0.1f);
  EXPECT_LE(moving_patch, 1.0f);
  EXPECT_GE(whole, 0.0f);
}

// Each refused call is placed between the two frames of a known pair. If it had reached the
// filter, the second frame would be compared with itself and the motion would come out as 0.
TEST(MotionEstimationTest, RefusedGridsGiveNoMotionAndLeaveTheEstimatorAlone) {
  const Planes still = MakePlanes(Shifted(0, 0));
  const Planes moved = MakePlanes(Shifted(1, 0));
  const motion_estimate_output_t expected = Pair(still, moved);
  // With a zero baseline, the comparisons after each refusal could not tell the two outcomes
  // apart.
  ASSERT_NE(expected.camera_motion_x, 0.0f);
  struct Case {
    int width, height;
  };
  // 72 x 54 fills the planes exactly and is still refused. 48 x 64 and -64 x -48 have the accepted
  // product of 3072, and 65536 x 65536 overflows a 32-bit product, so checking the region count
  // would not be enough.
  for (const Case c : {Case{0, 48}, Case{64, 0}, Case{-64, -48}, Case{72, 54}, Case{73, 54},
                       Case{48, 64}, Case{3888, 1}, Case{1 << 16, 1 << 16}, Case{65, 48}}) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
    Estimate(still);
    // The planes hold exactly 8 x 3888 entries: a read past them shows under the address sanitizer.
    const motion_estimate_output_t out = Estimate(moved, nullptr, c.width, c.height);
    EXPECT_EQ(out.camera_motion_x, 0.0f);
    EXPECT_EQ(out.camera_motion_y, 0.0f);
    EXPECT_EQ(out.subject_motion_score, 0.0f);
    // The refused frame did not become the previous image.
    const motion_estimate_output_t after = Estimate(moved);
    // The same two frames run through the same arithmetic, so the match must be exact.
    EXPECT_EQ(after.camera_motion_x, expected.camera_motion_x);
    EXPECT_EQ(after.camera_motion_y, expected.camera_motion_y);
  }
  motion_estimate_output_t out;
  EXPECT_EQ(EstimateMotion(kW, kH, nullptr, nullptr, &out), 1);
  EXPECT_EQ(out.camera_motion_x, 0.0f);
}

// The block form: width, height, five words, then the planes.
std::vector<uint32_t> Block(uint32_t width, uint32_t height, const Planes& planes) {
  // The sevens are filler for the five words that are skipped. They make the header 28 bytes long,
  // where the planes begin.
  std::vector<uint32_t> block = {width, height, 7, 7, 7, 7, 7};
  block.insert(block.end(), planes.begin(), planes.end());
  return block;
}

TEST(MotionEstimationTest, BlockFormAgreesWithPlaneForm) {
  const Planes still = MakePlanes(Shifted(0, 0));
  const Planes moved = MakePlanes([](double x, double y) {
    // The right part moves right and up while the left part moves left, so the two forms are
    // compared on a result with a real score as well as a flow.
    return x > 30 ? Texture(x - 1, y + 2) : Texture(x + 1, y);
  });
  const motion_estimate_output_t plain = Pair(still, moved);
  motion_estimate_output_t block_out;
  const std::vector<uint32_t> first = Block(kW, kH, still);
  const std::vector<uint32_t> second = Block(kW, kH, moved);
  // Puts the still frame back as the previous image, since Pair left the moved one there. The
  // output of this call is overwritten by the next.
  EXPECT_EQ(EstimateMotion(first.data(), nullptr, &block_out), 1);
  EXPECT_EQ(EstimateMotion(second.data(), nullptr, &block_out), 1);
  // The record is three floats without padding, so a bytewise comparison is valid and demands
  // identical bits.
  EXPECT_EQ(std::memcmp(&plain, &block_out, sizeof(plain)), 0);
  // Rules out that two empty results were compared.
  EXPECT_GT(plain.subject_motion_score, 0.0f);

  // A block whose dimensions do not fit gives no motion.
  const std::vector<uint32_t> huge = Block(0xffffffffu, 2, moved);
  // The width exceeds the plane size, is turned into 0 and is then refused as a grid.
  EXPECT_EQ(EstimateMotion(huge.data(), nullptr, &block_out), 1);
  EXPECT_EQ(block_out.camera_motion_x, 0.0f);
  EXPECT_EQ(block_out.subject_motion_score, 0.0f);
}

TEST(MotionEstimationTest, ParametersApplyOnlyAboveZeroAndStayInForce) {
  const Planes still = MakePlanes(Shifted(0, 0));
  const Planes patch = MakePlanes([](double x, double y) {
    return (x >= 8 && x < 24 && y >= 24 && y < 40) ? Texture(x + 1, y - 1) : Texture(x, y);
  });
  // Refers to the live estimator, so the getters below show the state after each later call.
  const LucasKanadeMotionSaliency& estimator = GlobalMotionFilter()->estimator();
  const motion_estimate_param_t zero;
  const float defaults = Pair(still, patch, &zero).subject_motion_score;
  // Holds when earlier tests left the settings alone or restored them, as this one does at its
  // end.
  EXPECT_EQ(estimator.entropy_offset(), 0.5f);
  EXPECT_EQ(estimator.sigma(), 3.0f);

  motion_estimate_param_t offset;
  offset.entropy_offset = 0.7f;
  const float with_offset = Pair(still, patch, &offset).subject_motion_score;
  // A larger offset lifts the low cells relative to the high ones, which flattens the distribution
  // and changes the score.
  EXPECT_NE(with_offset, defaults);
  // {0, 0}, negative fields and no record keep the offset in force.
  motion_estimate_param_t negative;
  negative.entropy_offset = -1.0f;
  negative.saliency_sigma = -2.0f;
  const motion_estimate_param_t* kept[] = {&zero, &negative, nullptr};
  for (const motion_estimate_param_t* p : kept) {
    // Settings and frames are unchanged, so the score has to repeat exactly. A reset to 0.5 would
    // show up as the default score.
    EXPECT_EQ(Pair(still, patch, p).subject_motion_score, with_offset);
  }
  EXPECT_EQ(estimator.entropy_offset(), 0.7f);
  EXPECT_EQ(estimator.sigma(), 3.0f);

  motion_estimate_param_t sigma;
  sigma.saliency_sigma = 9.0f;
  // Sigma divides the squared deviation, so going from 3 to 9 lowers the map values of the moving
  // nodes.
  EXPECT_NE(Pair(still, patch, &sigma).subject_motion_score, with_offset);
  EXPECT_EQ(estimator.entropy_offset(), 0.7f);
  EXPECT_EQ(estimator.sigma(), 9.0f);

  // Back to the defaults for the other tests.
  motion_estimate_param_t restore;
  restore.entropy_offset = 0.5f;
  restore.saliency_sigma = 3.0f;
  // Values above 0 are the way back, as a zero record would keep 0.7 and 9. The equal score
  // confirms that nothing else was carried over.
  EXPECT_EQ(Pair(still, patch, &restore).subject_motion_score, defaults);
}

TEST(StatisticsToImageTest, RegionValuesNormaliseToTheMean) {
  Planes planes = MakePlanes([](double, double) { return 100.0; });
  // Puts the whole sum in the first channel and the same count in all four, so the region's value
  // is sum / (4 * count_each).
  auto set_region = [&planes](int index, uint32_t sum, uint32_t count_each) {
    for (int p = 0; p < 4; ++p) {
      planes[p * kStatsPlaneEntries + index] = p == 0 ? sum : 0;
      planes[(p + 4) * kStatsPlaneEntries + index] = count_each;
    }
  };
  // A region whose four counts are 0 has value 0, whatever its sums.
  const int empty = 5 * kW + 9;
  // The huge sum would dominate the mean if it were used; with a zero count the quotient is 0
  // instead.
  set_region(empty, 0xfffffff0u, 0);
  // 507 over 4 pixels is 126 in unsigned division (126.75 would give pixel 101).
  const int odd = 20 * kW + 30;
  set_region(odd, 507, 1);
  // 1000 is far above the mean: clamped to 4095.
  const int bright = 47 * kW + 63;
  // 4000 / 4 = 1000, which scales to about 12766 before the clamp.
  set_region(bright, 4000, 1);
  std::vector<uint8_t> image(kW * kH);
  StatisticsToImage(kW, kH, planes.data(), image.data());
  // mean = (3069 * 100 + 126 + 1000) / 3072 = 100.27: 100 -> 1276.6 -> 79, 126 -> 1608.5 -> 100.
  EXPECT_EQ(image[empty], 0);
  EXPECT_EQ(image[0], 79);
  EXPECT_EQ(image[odd], 100);
  // The clamped 4095 shifted right by 4 is 255.
  EXPECT_EQ(image[bright], 255);
}

// Compares the corrected double quotient with plain integer division, at the limits of 32 bits and
// on random pairs.
TEST(StatisticsToImageTest, RegionQuotientIsTheUnsignedDivision) {
  // A fixed seed makes a failure repeatable.
  std::mt19937 random(3);
  std::uniform_int_distribution<uint32_t> any;
  std::vector<std::pair<uint32_t, uint32_t>> pairs = {
      {0, 0}, {5, 0}, {0xffffffffu, 0}, {0xffffffffu, 1}, {0xffffffffu, 0xffffffffu},
      {0xfffffffeu, 0xffffffffu}, {0xffffffffu, 3}, {7, 2}, {4294967294u, 2147483647u}};
  // The varying shift spreads the divisors over all magnitudes. A shift of 31 leaves 0 or 1, so
  // zero divisors turn up here as well.
  for (int i = 0; i < 100000; ++i) pairs.emplace_back(any(random), any(random) >> (i % 32));
  // Pairs very large sums with small divisors, which gives large quotients.
  for (uint32_t b = 1; b < 2000; ++b) pairs.emplace_back(0xffffffffu - b, b);
  for (const auto& [a, b] : pairs) {
    // The zero test comes first because a / 0 is undefined.
    ASSERT_EQ(RegionQuotient(a, b), b == 0 ? 0 : a / b) << a << " / " << b;
  }
}

TEST(StatisticsToImageTest, AllZeroFrameIsWhiteAndGivesNoMotion) {
  const Planes zero(kStatsPlanes * kStatsPlaneEntries, 0);
  std::vector<uint8_t> image(kW * kH);
  StatisticsToImage(kW, kH, zero.data(), image.data());
  // The mean is 0, so the factor is infinite and infinity times 0 is NaN. The clamp turns that
  // into 4095, which is 255 after the shift.
  for (uint8_t v : image) ASSERT_EQ(v, 255);
  const motion_estimate_output_t out = Pair(MakePlanes(Shifted(0, 0)), zero);
  EXPECT_EQ(out.camera_motion_x, 0.0f);
  EXPECT_EQ(out.camera_motion_y, 0.0f);
  EXPECT_NEAR(out.subject_motion_score, 0.0f, 1e-5);
  // 255 is not a usable value, so every gradient is 0 and no node is valid. That makes this zero
  // motion the fallback, unlike the one for identical frames.
  EXPECT_EQ(GlobalMotionFilter()->estimator().valid_nodes(), 0);
}

// An 8-bit image of the texture, shifted, with values kept inside 20..230.
std::vector<uint8_t> TextureImage(double dx, double dy) {
  std::vector<uint8_t> image(kW * kH);
  for (int y = 0; y < kH; ++y) {
    // The texture's bounds of 400 and 1600 map to 16 and 216 after truncation, so each pixel is
    // usable unless a test overwrites it.
    for (int x = 0; x < kW; ++x) image[y * kW + x] = static_cast<uint8_t>((Texture(x - dx, y - dy) - 300) / 6);
  }
  return image;
}

// If an unusable pixel is truly ignored, its exact value cannot matter, so 251 to 255 must give
// the same result as 0.
TEST(LucasKanadeFilterTest, UnusableValuesNeverContributeToGradients) {
  // Pixels along the moving patch's edge take a value v, in the previous or in the current frame.
  auto flow_with = [](int v, bool in_previous) {
    std::vector<uint8_t> previous = TextureImage(0, 0);
    std::vector<uint8_t> current = TextureImage(0, 0);
    const std::vector<uint8_t> moved = TextureImage(1, 0);
    for (int y = 10; y < 30; ++y) {
      // Rows 10 to 29 and columns 20 to 35 show the texture moved right by one; the rest stands
      // still.
      for (int x = 20; x < 36; ++x) current[y * kW + x] = moved[y * kW + x];
    }
    std::vector<uint8_t>& marked = in_previous ? previous : current;
    // Overwrites the patch's first column in the chosen frame, after the patch has been drawn, so
    // the mark is not lost.
    for (int y = 10; y < 30; ++y) marked[y * kW + 20] = static_cast<uint8_t>(v);
    // A new filter for each value keeps frames from one run out of the next.
    LucasKanadeMotionSaliencyFilter filter(kW, kH, 1.0f);
    // Zeros keep the default offset and sigma. This first call is there to set the previous image.
    filter.ComputeMotionSaliency(previous.data(), 0, 0);
    filter.ComputeMotionSaliency(current.data(), 0, 0);
    return std::vector<float>{filter.flow_x(), filter.flow_y(), filter.score()};
  };
  for (bool in_previous : {false, true}) {
    SCOPED_TRACE(in_previous ? "previous frame" : "current frame");
    const std::vector<float> reference = flow_with(0, in_previous);
    for (int v : {251, 252, 253, 254, 255}) EXPECT_EQ(flow_with(v, in_previous), reference) << v;
    // 1 and 250 are usable and change the flow.
    EXPECT_NE(flow_with(1, in_previous), reference);
    // Guards against a filter that ignores the marked column altogether, which would pass the
    // equality checks above.
    EXPECT_NE(flow_with(250, in_previous), reference);
  }
}

TEST(LucasKanadeFilterTest, FirstFrameComparesAgainstAZeroImage) {
  LucasKanadeMotionSaliencyFilter filter(kW, kH, 1.0f);
  filter.ComputeMotionSaliency(TextureImage(0, 0).data(), 0, 0);
  // Zero pixels in the starting image are unusable, so the determinant is 0 at each node and the
  // mean falls back to exactly 0.
  EXPECT_EQ(filter.flow_x(), 0.0f);
  EXPECT_EQ(filter.flow_y(), 0.0f);
  EXPECT_NEAR(filter.score(), 0.0f, 1e-5);
  EXPECT_EQ(filter.estimator().valid_nodes(), 0);
  filter.ComputeMotionSaliency(TextureImage(1, 0).data(), 0, 0);
  // The first frame is now the previous image, so the shift of one pixel is seen. The bound is
  // loose because the solve is approximate.
  EXPECT_GT(filter.flow_x(), 0.5f);
}

// The square case takes the branch for equal sides: 15 nodes each way, spacing 32 * 0.875 / 14 = 2
// and offset (32 - 28) / 2 - 1 = 1.
TEST(LucasKanadeMotionSaliencyTest, NodeGridFollowsTheImageShape) {
  struct Case {
    int width, height, columns, rows, row_spacing, row_offset, column_spacing, column_offset;
  };
  for (const Case c : {Case{64, 48, 15, 11, 4, 3, 4, 3}, Case{48, 64, 11, 15, 4, 3, 4, 3},
                       Case{32, 32, 15, 15, 2, 1, 2, 1}}) {
    const LucasKanadeMotionSaliency e(c.width, c.height, 1.0f);
    EXPECT_EQ(e.node_columns(), c.columns) << c.width << "x" << c.height;
    EXPECT_EQ(e.node_rows(), c.rows);
    EXPECT_EQ(e.node_row_spacing(), c.row_spacing);
    EXPECT_EQ(e.node_row_offset(), c.row_offset);
    EXPECT_EQ(e.node_column_spacing(), c.column_spacing);
    EXPECT_EQ(e.node_column_offset(), c.column_offset);
  }
}

TEST(LucasKanadeMotionSaliencyTest, FlowSolve) {
  LucasKanadeMotionSaliency e(kW, kH, 1.0f);  // minimum eigenvalue above 7.68
  struct Case {
    float ixx, iyy, ixy, ixt, iyt;
    bool valid;
    float flow_x, flow_y;
  };
  // The limits are strict, so cases sit on and just beyond them. The pair of -20 has determinant
  // 400 and is refused by the ratio instead, as -20 is not below 5 * -20. The coupled case works
  // out to a flow of -1 and 1.8.
  const Case cases[] = {
      // Determinant not above 0.
      {10, 10, 10, 5, 5, false, 0, 0},
      {10, 10, 11, 5, 5, false, 0, 0},
      {0, 0, 0, 0, 0, false, 0, 0},
      {-20, -20, 0, 1, 1, false, 0, 0},
      // Eigenvalues 100 and 20: ratio 5 is not below 5; 100 and 21 is.
      {100, 20, 0, 0, 0, false, 0, 0},
      {100, 21, 0, -100, 42, true, 2.0f, -4.0f},
      // Minimum eigenvalue 7.68 is not above the threshold; 7.69 is.
      {7.68f, 7.68f, 0, 0, 0, false, 0, 0},
      {7.69f, 7.69f, 0, -5, 0, true, 2 * (7.69f * 5) / (7.69f * 7.69f), 0.0f},
      // Coupled terms: a = 40, b = 30, c = 10: det 1100.
      {40, 30, 10, 11, -22, true, 2 * (10 * -22.0f - 30 * 11.0f) / 1100, 2 * (10 * 11.0f - 40 * -22.0f) / 1100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ixx << " " << c.iyy << " " << c.ixy);
    // Starts with a valid node and nonzero flow, so a refused case passes only if the solve clears
    // all three fields.
    LucasKanadeMotionSaliency::MotionNode node{true, 9, 9};
    e.EstimateMotion(c.ixx, c.iyy, c.ixy, c.ixt, c.iyt, &node);
    EXPECT_EQ(node.valid, c.valid);
    EXPECT_FLOAT_EQ(node.flow_x, c.flow_x);
    EXPECT_FLOAT_EQ(node.flow_y, c.flow_y);
  }
  static_assert(sizeof(LucasKanadeMotionSaliency::MotionNode) == 12);
}

TEST(LucasKanadeMotionSaliencyTest, RectangleSumMatchesADirectSum) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> value(-1000, 1000);
  cv::Mat image(kH, kW, CV_32FC1);
  for (int y = 0; y < kH; ++y) {
    // Whole numbers keep both ways of summing exact in 64-bit floats, which allows the equality
    // below.
    for (int x = 0; x < kW; ++x) image.at<float>(y, x) = std::round(value(random));
  }
  cv::Mat integral;
  cv::integral(image, integral, CV_64F);
  // The bounds keep the 7-pixel window inside the image: a centre at row 44 or column 60 would
  // reach row 47 or column 63, the last ones.
  for (int row = 3; row <= 44; row += 5) {
    for (int col = 3; col <= 60; col += 7) {
      for (int size : {7, 3, 1}) {
        double direct = 0;
        // Spells out the window limits independently of the integral image, with an exclusive end
        // as in GetRectangleSum.
        for (int y = row - size / 2; y < row - size / 2 + size; ++y) {
          for (int x = col - size / 2; x < col - size / 2 + size; ++x) direct += image.at<float>(y, x);
        }
        EXPECT_EQ(LucasKanadeMotionSaliency::GetRectangleSum(integral, row, col, size), direct);
      }
    }
  }
}

// Loads the library twice. The second round shows that unloading discarded the filter, since a
// surviving one would still hold a previous image.
TEST(MotionLibraryTest, FilterIsBuiltAtLoadAndDestroyedAtUnload) {
  using PlaneForm = int (*)(int, int, const void*, const motion_estimate_param_t*,
                            motion_estimate_output_t*);
  const Planes still = MakePlanes(Shifted(0, 0));
  const Planes moved = MakePlanes(Shifted(1, 0));
  // Computed by the estimator linked into the test, as the reference for the loaded library.
  const motion_estimate_output_t expected = Pair(still, moved);
  for (int load = 0; load < 2; ++load) {
    void* library = dlopen(MOTIONEXPO_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    // The lookup needs the mangled name, which also selects the overload that takes width and
    // height.
    auto estimate = reinterpret_cast<PlaneForm>(dlsym(
        library,
        "_ZN30wireless_android_learning_ruvo16motionestimation14EstimateMotionEiiPKvPKNS0_"
        "23motion_estimate_param_tEPNS0_24motion_estimate_output_tE"));
    ASSERT_NE(estimate, nullptr);
    EXPECT_NE(dlsym(library,
                    "_ZN30wireless_android_learning_ruvo16motionestimation14EstimateMotionEPKvPKNS0_"
                    "23motion_estimate_param_tEPNS0_24motion_estimate_output_tE"),
              nullptr);
    EXPECT_NE(dlsym(library,
                    "_ZN30wireless_android_learning_ruvo16motionestimation25LucasKanadeMotionSaliency"
                    "14EstimateMotionEfffffPNS1_10MotionNodeE"),
              nullptr);
    // Nothing else of the estimator is exported.
    EXPECT_EQ(dlsym(library, "_ZN30wireless_android_learning_ruvo16motionestimation18GlobalMotionFilterEv"),
              nullptr);
    // A fresh filter compares the first frame against a zero image.
    motion_estimate_output_t out;
    // The moved frame goes first on purpose: without a previous image it has to give no motion.
    // The pair that follows is then fed in its normal order.
    EXPECT_EQ(estimate(kW, kH, moved.data(), nullptr, &out), 1);
    EXPECT_EQ(out.camera_motion_x, 0.0f);
    EXPECT_NEAR(out.subject_motion_score, 0.0f, 1e-5);
    estimate(kW, kH, still.data(), nullptr, &out);
    estimate(kW, kH, moved.data(), nullptr, &out);
    // Requires identical bits from the library and the linked copy.
    EXPECT_EQ(std::memcmp(&out, &expected, sizeof(out)), 0);
    ASSERT_EQ(dlclose(library), 0);
    // With RTLD_NOLOAD the call returns a handle only if the library is still resident, so null
    // proves that it was unloaded and that the next round runs its constructor again.
    EXPECT_EQ(dlopen(MOTIONEXPO_LIBRARY, RTLD_NOW | RTLD_NOLOAD), nullptr);
  }
}

}  // namespace
}  // namespace motionestimation
}  // namespace wireless_android_learning_ruvo
