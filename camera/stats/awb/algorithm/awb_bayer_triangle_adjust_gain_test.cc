#include "camera/stats/awb/algorithm/awb_bayer_triangle_adjust_gain.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "camera/stats/awb/algorithm/awb_bayer_grid_distance.h"
#include "camera/stats/awb/algorithm/awb_bayer_utils.h"
#include "camera/stats/awb/awb_core_test_support.h"
#include "camera/stats/awb/awb_test_log.h"

namespace {

using awb_testing::NewInstance;

constexpr int kStride = 14;  // x, y, then (R, B) for regions 0 to 5
const std::string kOutside =
    "WARNING:: The AWB decision is out of the triangle zone; Need to tune triangles correctly.\n";

// R factor of vertex v in region k: 1 + v / 10 + k / 100; B: 2 + v / 10 + k / 100.
float factor_r(int v, int k) { return 1.0f + 0.1f * v + 0.01f * k; }
float factor_b(int v, int k) { return 2.0f + 0.1f * v + 0.01f * k; }

// A unit square of two triangles, T0 = (v0, v1, v2) and T1 = (v0, v2, v3), sharing the diagonal,
// and an island T2 = (v4, v5, v6) far away with no neighbours.
class TriangleMesh : public ::testing::Test {
 protected:
  void SetUp() override {
    awb_testing::InstallAwbLogCapture();
    awb = NewInstance();
    ASSERT_NE(awb, nullptr);
    awb_tuning_derived_type& d = awb->derived;
    const float xy[7][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {10, 10}, {11, 10}, {10, 11}};
    for (int v = 0; v < 7; ++v) {
      float row[kStride];
      row[0] = xy[v][0];
      row[1] = xy[v][1];
      for (int k = 0; k < 6; ++k) {
        row[2 + 2 * k] = factor_r(v, k);
        row[3 + 2 * k] = factor_b(v, k);
      }
      std::memcpy(&d.triangle_table[v * kStride], row, sizeof(row));
    }
    d.triangle_rows = 7;
    d.triangle_config[kAwbTriVertexStride] = kStride;
    d.triangle_config[kAwbTriRecordSize] = 6;
    d.triangle_config[kAwbTriXCol] = 0;
    d.triangle_config[kAwbTriYCol] = 1;
    d.triangle_config[kAwbTriGainCol] = 2;
    const uint8_t records[3][6] = {{0, 1, 2, 255, 255, 1}, {0, 2, 3, 0, 255, 255}, {4, 5, 6, 255, 255, 255}};
    std::memcpy(d.table25248, records, sizeof(records));
    d.table25248_rows = 3;
    d.triangle_param[0] = 0.0f;
    d.triangle_param[1] = 1.0f;
    d.triangle_param25228 = 1;
    for (uint32_t& s : d.triangle_words) s = 1;
    for (auto& r : d.reciprocal) r[0] = r[1] = 1.0f;
    set_regions({100, 200, 300, 400}, {150, 250, 350, 450}, 0, 0.0f, 0.0f);
    awb->bayer.current_exp_index = 0;
    awb_frame_result_type& f = awb->bayer.frame_result;
    f.valid = 1;
    f.decision = 0;
    at(2.0f / 3.0f, 1.0f / 3.0f);  // T0's centroid
  }

  void set_regions(std::initializer_list<int64_t> start, std::initializer_list<int64_t> end,
                   uint32_t enable, float low, float high) {
    int k = 0;
    for (int64_t s : start) std::memcpy(awb->tuning.block15876 + 24 * k++ + 8, &s, 8);
    k = 0;
    for (int64_t e : end) std::memcpy(awb->tuning.block15876 + 24 * k++ + 16, &e, 8);
    std::memcpy(awb->tuning.block16748 + kAwbSpecialRegionEnableByte, &enable, 4);
    std::memcpy(awb->tuning.block16748 + kAwbSpecialRegionLowByte, &low, 4);
    std::memcpy(awb->tuning.block16748 + kAwbSpecialRegionHighByte, &high, 4);
  }

  // Final gains whose point (G / R, G / B) is (x, y) (negative coordinates only for the locating
  // step itself: the whole method refuses gains that are not positive).
  void at(float x, float y) {
    awb_frame_result_type& f = awb->bayer.frame_result;
    f.r_gain = 1.0f / x;
    f.g_gain = 1.0f;
    f.b_gain = 1.0f / y;
  }

  void run(float* r, float* b) {
    *r = -1.0f;
    *b = -1.0f;
    awb_process_compute_triangle_adjust_gain(awb.get(), r, b);
  }

  bool logged(const std::string& text) {
    for (const std::string& t : awb_testing::TakeAwbLogTexts()) {
      if (t == text) return true;
    }
    return false;
  }

  awb_testing::Instance awb;
};

TEST_F(TriangleMesh, CentroidTakesTheMeanOfTheCornersAfterAWalk) {
  // The walk starts in T1 (every start entry) and crosses the shared diagonal into T0.
  float r, b;
  run(&r, &b);
  EXPECT_NEAR(r, (factor_r(0, 0) + factor_r(1, 0) + factor_r(2, 0)) / 3.0f, 1e-5);
  EXPECT_NEAR(b, (factor_b(0, 0) + factor_b(1, 0) + factor_b(2, 0)) / 3.0f, 1e-5);
  EXPECT_EQ(awb->tri_vertex_idx[0], 0);
  EXPECT_EQ(awb->tri_vertex_idx[1], 1);
  EXPECT_EQ(awb->tri_vertex_idx[2], 2);
  EXPECT_FALSE(logged(kOutside));
}

TEST_F(TriangleMesh, ExposureRegionsAndTheSpecialRegion) {
  struct Case {
    int exp_index;
    uint32_t special;
    float metric;
    float expected_r;  // at T0's centroid, whose mean vertex is 1
  } cases[] = {
      {0, 0, 0.0f, factor_r(1, 0)},                                   // below every start
      {125, 0, 0.0f, 0.5f * factor_r(1, 0) + 0.5f * factor_r(1, 1)},   // half-way 0 to 1
      {199, 0, 0.0f, factor_r(1, 1)},                                  // between end 0 and start 1
      {450, 0, 0.0f, factor_r(1, 4)},                                  // at end 3
      {0, 1, 9.0f, factor_r(1, 5)},                                    // special above its high bound
      {0, 1, 5.0f, 0.5f * factor_r(1, 4) + 0.5f * factor_r(1, 5)},     // special half-way
      {0, 1, 1.0f, factor_r(1, 0)},                                    // special at its low bound
  };
  for (const Case& c : cases) {
    set_regions({100, 200, 300, 400}, {150, 250, 350, 450}, c.special, 1.0f, 9.0f);
    awb->bayer.current_exp_index = c.exp_index;
    awb->aec_metric = c.metric;
    float r, b;
    run(&r, &b);
    EXPECT_NEAR(r, c.expected_r, 1e-5) << c.exp_index << " " << c.metric;
  }
}

TEST_F(TriangleMesh, OutsideTheMeshTakesTheExitEdge) {
  struct Case {
    float x, y;
    int first, second;
    float weight;
  } cases[] = {
      {0.5f, -1.0f, 0, 1, 0.5f},   // below edge v0-v1 of T0, half-way along it
      {-0.1f, 3.0f, 0, 3, 1.0f},   // beyond v3, the second corner of T1's a-c edge: first corner
  };
  for (const Case& c : cases) {
    at(c.x, c.y);
    awb_testing::TakeAwbLog();
    EXPECT_EQ(awb_triadjgain_find_triangle(awb.get(), awb->bayer.frame_result.r_gain, 1.0f,
                                           awb->bayer.frame_result.b_gain),
              255);
    EXPECT_TRUE(logged(kOutside)) << c.x << "," << c.y;
    EXPECT_EQ(awb->tri_vertex_idx[0], c.first);
    EXPECT_EQ(awb->tri_vertex_idx[1], c.second);
    EXPECT_EQ(awb->tri_vertex_idx[2], -1);
    EXPECT_NEAR(awb->tri_weight[0], c.weight, 1e-5);
    // Region 0 alone (w = 1 at offsets 0, 1).
    float r = 0.0f, b = 0.0f;
    awb_triadjgain_getBoundaryTriangleGain(awb.get(), 1.0f, 0, 1, &r, &b);
    EXPECT_NEAR(r, c.weight * factor_r(c.first, 0) + (1 - c.weight) * factor_r(c.second, 0), 1e-5);
    EXPECT_NEAR(b, c.weight * factor_b(c.first, 0) + (1 - c.weight) * factor_b(c.second, 0), 1e-5);
  }
}

TEST_F(TriangleMesh, StartBandIsCappedAtThree) {
  // Bands 4 with x at the top of the range gives s = 4: capped to start entry 3 (T0). The other
  // entries name the island, from which the point would be outside.
  awb_tuning_derived_type& d = awb->derived;
  d.triangle_param[1] = 2.0f / 3.0f;
  d.triangle_param25228 = 4;
  d.triangle_words[0] = d.triangle_words[1] = d.triangle_words[2] = 2;
  d.triangle_words[3] = 0;
  float r, b;
  run(&r, &b);
  EXPECT_NEAR(r, factor_r(1, 0), 1e-5);
  EXPECT_FALSE(logged(kOutside));
  // Below the range: entry 0, the island.
  d.triangle_param[0] = 1.0f;
  d.triangle_param[1] = 2.0f;
  run(&r, &b);
  EXPECT_TRUE(logged(kOutside));
}

TEST_F(TriangleMesh, InvalidDecisionLocatesTheOrigin) {
  awb->bayer.frame_result.decision = 16;
  float r, b;
  run(&r, &b);
  EXPECT_TRUE(logged("Invalid decission=16"));
  EXPECT_NEAR(r, factor_r(0, 0), 1e-5);  // the origin is vertex 0
}

TEST_F(TriangleMesh, UnconfidentDecisionLooksUpLastWb) {
  auto adapter = awb_testing::GeneratedAdapter();
  ASSERT_EQ(awb_testing::LoadTuning(awb.get(), adapter.get()), 0);
  SetUp();  // the mesh again over the loaded tuning
  awb_frame_result_type& f = awb->bayer.frame_result;
  f.valid = 0;
  f.decision = 99;
  awb->last_wb[0] = 2.0f;
  awb->last_wb[1] = 1.0f;
  awb->last_wb[2] = 1.5f;
  int rg = 0, bg = 0, distance = 0, light = -1;
  awb_bayer_float_to_grid_conversion(awb.get(), 0.5f, 1.0f / 1.5f, &rg, &bg);
  awb_bayer_grid_sample_distance(awb.get(), &awb->bayer, rg, bg, &distance, &light);
  ASSERT_GE(light, 0);
  ASSERT_LE(light, 15);
  float r, b;
  run(&r, &b);
  EXPECT_EQ(f.decision, light);
  // (0.5, 0.667) lies in T1: its factors lie between T1's corners.
  EXPECT_EQ(awb->tri_vertex_idx[2], 3);
  EXPECT_GE(r, factor_r(0, 0) - 1e-5);
  EXPECT_LE(r, factor_r(3, 0) + 1e-5);
}

TEST_F(TriangleMesh, NeutralFactorsForBadGainsAndMalformedMeshes) {
  float r, b;
  awb->bayer.frame_result.g_gain = 0.0f;
  run(&r, &b);
  EXPECT_EQ(r, 1.0f);
  EXPECT_EQ(b, 1.0f);
  awb->bayer.frame_result.g_gain = 1.0f;

  struct Fault {
    const char* what;
    void (*apply)(awb_tuning_derived_type*);
  } faults[] = {
      {"corner beyond the vertex count", [](awb_tuning_derived_type* d) { d->table25248[1] = 7; }},
      {"neighbour beyond the triangle count", [](awb_tuning_derived_type* d) { d->table25248[3] = 3; }},
      {"start beyond the triangle count", [](awb_tuning_derived_type* d) { d->triangle_words[2] = 9; }},
      {"gain columns past the row", [](awb_tuning_derived_type* d) { d->triangle_config[kAwbTriGainCol] = 3; }},
      {"rows past the table", [](awb_tuning_derived_type* d) { d->triangle_rows = 101; }},
      {"records past the table", [](awb_tuning_derived_type* d) { d->table25248_rows = 201; }},
      {"NaN vertex", [](awb_tuning_derived_type* d) {
         const float nan = std::nanf("");
         std::memcpy(&d->triangle_table[kStride + 2], &nan, 4);
       }},
  };
  for (const Fault& fault : faults) {
    SetUp();
    fault.apply(&awb->derived);
    awb_testing::TakeAwbLog();
    run(&r, &b);
    EXPECT_EQ(r, 1.0f) << fault.what;
    EXPECT_EQ(b, 1.0f) << fault.what;
    EXPECT_EQ(awb_testing::ErrorLines(awb_testing::TakeAwbLog()), 1) << fault.what;
  }
}

TEST_F(TriangleMesh, CyclicNeighboursEndTheWalkOutside) {
  // T0's b-c edge wrongly names T1 and T1's a-b names T0: a point right of the square bounces
  // between them; the capped walk ends outside.
  awb->derived.table25248[4] = 1;
  at(3.0f, 0.5f);
  float r, b;
  run(&r, &b);
  EXPECT_TRUE(logged(kOutside));
  EXPECT_TRUE(std::isfinite(r));
  EXPECT_TRUE(std::isfinite(b));
  EXPECT_EQ(awb->tri_vertex_idx[2], -1);
}

}  // namespace

namespace {

TEST(GeneratedTriangleMesh, EveryGeneratedTuningHasAWalkableMeshNearUnity) {
  for (int blob = 0; blob < 20; ++blob) {
    auto awb = awb_testing::NewInstance();
    auto adapter = awb_testing::GeneratedAdapter(blob);
    ASSERT_EQ(awb_testing::LoadTuning(awb.get(), adapter.get()), 0);
    EXPECT_EQ(awb_triadjgain_mesh_valid(awb.get()), 1) << blob;
    // A decision on its own reference point lies at (1, 1) of the mesh, inside it.
    awb_testing::SetFinalDecisionOnReference(awb.get(), 0);
    const awb_frame_result_type& f = awb->bayer.frame_result;
    EXPECT_EQ(awb_triadjgain_find_triangle(awb.get(), f.r_gain, f.g_gain, f.b_gain), 1) << blob;
    float r = 0.0f, b = 0.0f;
    awb_process_compute_triangle_adjust_gain(awb.get(), &r, &b);
    EXPECT_NEAR(r, 1.0f, 0.05f) << blob;
    EXPECT_NEAR(b, 1.0f, 0.05f) << blob;
    awb_calculate_ext_adjust_gain(awb.get(), &r, &b, 5000);
    EXPECT_NEAR(r, 1.0f, 0.05f) << blob;
    EXPECT_NEAR(b, 1.0f, 0.05f) << blob;
  }
}

}  // namespace
