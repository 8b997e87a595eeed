#include "camera/stats/awb/algorithm/awb_bayer_grid_distance.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "camera/stats/awb/algorithm/awb_bayer.h"
#include "camera/stats/awb/awb_core_test_support.h"

namespace {

using awb_testing::GeneratedAdapter;
using awb_testing::LoadTuning;
using awb_testing::NewInstance;

struct Result {
  int distance;
  int light;
  int locus;
  int col_a, col_b, weight_a, weight_b;
  int below_day, below_fa;
  float cct;
  // Columns and weights mean something only with a locus position.
  bool operator==(const Result& o) const {
    const bool placed = locus != 38 || o.locus != 38;
    return distance == o.distance && light == o.light && locus == o.locus &&
           (!placed || (col_a == o.col_a && col_b == o.col_b && weight_a == o.weight_a &&
                        weight_b == o.weight_b)) &&
           below_day == o.below_day && below_fa == o.below_fa && cct == o.cct;
  }
};

class GridDistanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    awb_ = NewInstance();
    ASSERT_NE(awb_, nullptr);
    adapter_ = GeneratedAdapter(5);
    ASSERT_EQ(LoadTuning(awb_.get(), adapter_.get()), 0);
  }
  awb_bayer_struct_t& bayer() { return awb_->bayer; }
  Result Classify(int r, int b) {
    Result out{};
    EXPECT_EQ(awb_bayer_grid_sample_distance(awb_.get(), &bayer(), r, b, &out.distance, &out.light), 0);
    const awb_bayer_struct_t& s = bayer();
    out.locus = s.locus_position;
    out.col_a = s.col_a;
    out.col_b = s.col_b;
    out.weight_a = s.weight_a;
    out.weight_b = s.weight_b;
    out.below_day = s.below_day;
    out.below_fa = s.below_fa;
    out.cct = s.sample_cct;
    return out;
  }
  bool IsReferenceCell(int r, int b) {
    for (int p = 0; p < 16; ++p) {
      if (bayer().ref_rg_idx[p] == r && bayer().ref_bg_idx[p] == b) return true;
    }
    return false;
  }
  // Places the reference points at the given cells (the rest far away in the corner), recomputes the
  // distance tables and empties every line so that only the nearest-point step decides.
  void PlacePoints(const std::vector<std::pair<int, awb_grid_point_type>>& points) {
    awb_bayer_struct_t& s = bayer();
    for (int p = 0; p < 16; ++p) {
      s.ref_rg_idx[p] = 235;
      s.ref_bg_idx[p] = 5;
    }
    for (const auto& [p, cell] : points) {
      s.ref_rg_idx[p] = cell.rg_idx;
      s.ref_bg_idx[p] = cell.bg_idx;
    }
    for (int p = 0; p < 16; ++p) {
      for (int r = 0; r < 241; ++r) {
        for (int b = 0; b < 241; ++b) {
          const int dr = r - s.ref_rg_idx[p], db = b - s.ref_bg_idx[p];
          s.ref_dist2[p][r][b] = dr * dr + db * db;
        }
      }
    }
    s.day_line1.count = s.day_line2.count = s.day_line3_count = 0;
    s.day_flo_line.count = s.flo_line.count = s.f_a_line.count = s.a_h_line.count = 0;
    s.grid_cache_bypass = 1;
  }

  awb_testing::Instance awb_;
  std::unique_ptr<awb_algo_tuning_adapter> adapter_;
};

TEST_F(GridDistanceTest, EachReferencePointIsItsOwnCellAtDistanceZero) {
  for (int p = 0; p < 16; ++p) {
    const int r = bayer().ref_rg_idx[p], b = bayer().ref_bg_idx[p];
    int shared = 0;
    for (int q = 0; q < 16; ++q) shared += bayer().ref_rg_idx[q] == r && bayer().ref_bg_idx[q] == b;
    if (shared > 1) continue;
    const Result res = Classify(r, b);
    EXPECT_EQ(res.distance, 0) << p;
    EXPECT_EQ(res.light, p) << p;
  }
}

TEST_F(GridDistanceTest, EqualDistancesFollowTheTieRules) {
  struct Case {
    int first, second, expected;
  } cases[] = {
      {AWB_D65, AWB_F1, AWB_D65},  // a fluorescent point does not displace a day point
      {AWB_A, AWB_F1, AWB_F1},     // ... but displaces A
      {AWB_H, AWB_F2, AWB_F2},     // ... and H
      {AWB_H, AWB_A, AWB_A},       // A displaces H
      {AWB_A, AWB_H, AWB_A},       // H never displaces A
      {AWB_D50, AWB_D65, AWB_D65}, // otherwise the lower index stays
  };
  for (const Case& c : cases) {
    PlacePoints({{c.first, {100, 100}}, {c.second, {110, 100}}});
    const Result res = Classify(105, 100);
    EXPECT_EQ(res.light, c.expected) << c.first << " " << c.second;
    EXPECT_EQ(res.distance, 25);
    EXPECT_EQ(res.locus, 38);
  }
}

TEST_F(GridDistanceTest, OutOfGridIndicesAreRefused) {
  int distance = 0, light = 0;
  for (const auto& [r, b] : {std::pair{-1, 0}, std::pair{0, 241}, std::pair{241, 5}}) {
    EXPECT_EQ(awb_bayer_grid_sample_distance(awb_.get(), &bayer(), r, b, &distance, &light), -1);
    EXPECT_EQ(distance, 999999);
    EXPECT_EQ(light, 16);
  }
}

// A sample on an inner point of day line 1 or the A-H line lies on that line (distance 0), takes the
// near or far label by the split ratio, a position of the line and the interpolated temperature.
TEST_F(GridDistanceTest, SamplesOnALineAreRefinedOntoIt) {
  struct LineCase {
    awb_reference_line line;
    const awb_reference_line_type* points;
    int near_label, far_label, start_cct, end_cct, lo, hi;
  } lines[] = {
      {AWB_DAY_LINE1, &bayer().day_line1, AWB_D75, AWB_D65, 7500, 6500, 0, 4},
      {AWB_A_H_LINE, &bayer().a_h_line, AWB_A, AWB_H, 2850, 2300, 26, 29},
  };
  for (const LineCase& l : lines) {
    const int n = l.points->count;
    ASSERT_GE(n, 3);
    const int split = static_cast<int>(static_cast<float>(n) * bayer().line_split_ratio[l.line]);
    int checked = 0;
    for (int i = 1; i <= n - 2; ++i) {
      const awb_grid_point_type c = l.points->point[i];
      if (IsReferenceCell(c.rg_idx, c.bg_idx)) continue;
      // Skip cells that lie on the line twice (a steep rasterisation repeats no cell, but be sure).
      bool twice = false;
      for (int j = 1; j <= n - 2; ++j) {
        twice |= j != i && l.points->point[j].rg_idx == c.rg_idx && l.points->point[j].bg_idx == c.bg_idx;
      }
      if (twice) continue;
      const Result res = Classify(c.rg_idx, c.bg_idx);
      ASSERT_EQ(res.distance, 0) << l.line << " " << i;
      EXPECT_EQ(res.light, i > split ? l.far_label : l.near_label) << l.line << " " << i;
      if (l.line == AWB_A_H_LINE && c.rg_idx >= bayer().ref_rg_idx[AWB_H] && res.light == AWB_H) {
        EXPECT_EQ(res.locus, 38);
      } else {
        EXPECT_GE(res.locus, l.lo) << i;
        EXPECT_LE(res.locus, l.hi) << i;
      }
      const float cct = static_cast<float>(l.start_cct * (n - 1 - i) + l.end_cct * i) /
                        static_cast<float>(n - 1);
      EXPECT_EQ(res.cct, cct) << l.line << " " << i;
      ++checked;
    }
    EXPECT_GT(checked, 0) << l.line;
  }
}

TEST_F(GridDistanceTest, ShortLinesOfferNoPointOrOnlyTheirMiddle) {
  awb_bayer_struct_t& s = bayer();
  int distance, label, position, wb, wa, ca, cb;
  float cct;
  s.day_line1.point[0] = {10, 10};
  s.day_line1.point[1] = {11, 11};
  s.day_line1.point[2] = {12, 12};
  for (int count : {0, 1, 2}) {
    s.day_line1.count = count;
    label = -5;
    awb_bayer_search_day_line1(&s, 11, 11, &distance, &label, &cct, &position, &wb, &wa, &ca, &cb);
    EXPECT_EQ(distance, 999999) << count;
    EXPECT_EQ(label, -5) << count;
    EXPECT_EQ(cct, 7500.0f) << count;  // the start temperature
  }
  s.day_line1.count = 3;
  awb_bayer_search_day_line1(&s, 12, 12, &distance, &label, &cct, &position, &wb, &wa, &ca, &cb);
  EXPECT_EQ(distance, 2);  // only the middle point (11, 11) is offered
  EXPECT_EQ(s.line_interp.position, 1);
  EXPECT_EQ(s.line_interp.points_to_end, 1);
  EXPECT_EQ(cct, 7000.0f);
}

TEST_F(GridDistanceTest, CachedClassificationEqualsTheUncachedOneOverEveryCell) {
  awb_bayer_struct_t& s = bayer();
  ASSERT_EQ(s.grid_cache_enable, 1);
  std::vector<Result> uncached(241 * 241);
  s.grid_cache_bypass = 1;
  for (int r = 0; r < 241; ++r) {
    for (int b = 0; b < 241; ++b) uncached[r * 241 + b] = Classify(r, b);
  }
  EXPECT_EQ(s.grid_cache[120][120].valid, 0);  // the bypass writes nothing
  s.grid_cache_bypass = 0;
  for (int pass = 0; pass < 2; ++pass) {  // first fills the cache, then reads it
    for (int r = 0; r < 241; ++r) {
      for (int b = 0; b < 241; ++b) {
        // Leave stale values behind so that a restore that misses a field shows.
        s.locus_position = -7;
        s.below_day = s.below_fa = 9;
        s.sample_cct = -1.0f;
        ASSERT_TRUE(Classify(r, b) == uncached[r * 241 + b]) << pass << " " << r << " " << b;
      }
    }
  }
  EXPECT_EQ(s.grid_cache[120][120].valid, 1);
}

TEST_F(GridDistanceTest, FloLineResultsAndCellsBeyondHHaveNoLocusPosition) {
  awb_bayer_struct_t& s = bayer();
  s.grid_cache_bypass = 1;
  // Every cell whose nearest reference point is H and whose rg index is at or beyond H's has no
  // position (a cell nearest to A may still take the label H from the A-H line).
  int beyond = 0;
  for (int r = s.ref_rg_idx[AWB_H]; r < 241; ++r) {
    for (int b = 0; b < 241; b += 3) {
      bool nearest_h = true;
      for (int p = 0; p < 16; ++p) {
        nearest_h &= p == AWB_H || s.ref_dist2[p][r][b] > s.ref_dist2[AWB_H][r][b];
      }
      if (!nearest_h) continue;
      const Result res = Classify(r, b);
      EXPECT_EQ(res.locus, 38) << r << " " << b;
      ++beyond;
    }
  }
  EXPECT_GT(beyond, 0);
}

TEST_F(GridDistanceTest, AFloLineResultKeepsNoLocusPosition) {
  awb_bayer_struct_t& s = bayer();
  PlacePoints({{AWB_F1, {100, 100}}, {AWB_F2, {106, 100}}});
  s.flo_line.count = 7;
  for (int i = 0; i < 7; ++i) s.flo_line.point[i] = {100 + i, 100};
  s.line_split_ratio[AWB_FLO_LINE] = 0.5f;  // split 3
  for (const auto& [r, light] : {std::pair{103, AWB_F1}, std::pair{104, AWB_F2}}) {
    const Result res = Classify(r, 100);
    EXPECT_EQ(res.distance, 0) << r;
    EXPECT_EQ(res.light, light) << r;
    EXPECT_EQ(res.locus, 38) << r;
    EXPECT_EQ(s.line_interp.start_cct, 4100);
    EXPECT_EQ(s.line_interp.end_cct, 4150);
  }
  // Off the line the nearest point keeps the sample and the flo line is not adopted.
  const Result off = Classify(100, 90);
  EXPECT_EQ(off.light, AWB_F1);
  EXPECT_EQ(off.distance, 100);
}

TEST_F(GridDistanceTest, IlluminantProbabilityInterpolatesColumnsAndExposureZones) {
  awb_bayer_struct_t& s = bayer();
  for (int z = 0; z < 13; ++z) {
    s.illuminant_weight_table[z][0] = 100 * z;
    for (int c = 0; c < 38; ++c) s.illuminant_weight_table[z][c + 1] = 1000 * z + c;
  }
  awb_->face_awb_mode = 1;  // keeps the spectral weight out
  s.locus_position = 6;
  s.col_a = 5;
  s.col_b = 6;
  s.weight_a = 3;
  s.weight_b = 1;
  s.exp_zone = 0;
  EXPECT_EQ(awb_bayer_illuminant_probability(awb_.get(), AWB_D65), (3 * 5 + 6) / 4);
  EXPECT_EQ(awb_->awb_custom_data_p->ss_prob_in, (3 * 5 + 6) / 4);
  s.exp_zone = 2;
  EXPECT_EQ(awb_bayer_illuminant_probability(awb_.get(), AWB_D65), (3 * 12005 + 12006) / 4);
  s.exp_zone = 1;
  s.exp_zone_idx = 4;
  s.exp_zone_dist_lo = 1;
  s.exp_zone_dist_hi = 3;
  EXPECT_EQ(awb_bayer_illuminant_probability(awb_.get(), AWB_D65),
            (1 * ((3 * 4005 + 4006) / 4) + 3 * ((3 * 3005 + 3006) / 4)) / 4);
  s.exp_zone_dist_lo = s.exp_zone_dist_hi = 0;
  EXPECT_EQ(awb_bayer_illuminant_probability(awb_.get(), AWB_D65), 0);
  s.exp_zone = 7;
  EXPECT_EQ(awb_bayer_illuminant_probability(awb_.get(), AWB_D65), 0);
  // Weights 0 and 0 divide by 1.
  s.exp_zone = 0;
  s.weight_a = s.weight_b = 0;
  EXPECT_EQ(awb_bayer_illuminant_probability(awb_.get(), AWB_D65), 0);
  // No position: the light type's column.
  s.locus_position = 38;
  const struct {
    int light, column;
  } columns[] = {{AWB_D65, 4}, {AWB_D75, 0}, {AWB_A, 25}, {AWB_F1, 18}, {AWB_F2, 21}, {AWB_H, 29},
                 {AWB_D50, 8}, {AWB_CUSTOM_F, 33}, {AWB_NOON, 13}, {AWB_CUSTOM_DAY, 30},
                 {AWB_CUSTOM_A, 36}, {AWB_CUSTOM_A2, 37}, {AWB_CUSTOM_DAY1, 31},
                 {AWB_CUSTOM_DAY2, 32}, {AWB_CUSTOM_F1, 34}, {AWB_CUSTOM_F2, 35}, {16, 35}};
  for (const auto& c : columns) {
    s.exp_zone = 2;
    EXPECT_EQ(awb_bayer_illuminant_probability(awb_.get(), c.light), 12000 + c.column) << c.light;
  }
  EXPECT_EQ(awb_bayer_illuminant_probability(awb_.get(), -1), 0);
}

}  // namespace
