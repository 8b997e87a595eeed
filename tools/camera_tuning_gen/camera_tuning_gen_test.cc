/*
 * Runs the generator and checks its results in three ways: two runs must give the same blob files,
 * each white-balance section must hold plausible tuning, and each exposure section must hold a
 * smooth exposure table. The white-balance test passes each generated section to one shared
 * helper, which rebuilds the decision's grid from the reference points to judge line lengths. The
 * exposure test instead reads raw fields at byte offsets. Most checks are inequalities or
 * tolerances, so tuning values may change as long as their order and ranges hold.
 */
#include "tools/camera_tuning_gen/camera_tuning_gen.h"

#include "platform/temp_folder.h"
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <vector>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace camera_tuning_gen {
namespace {

// A file that is missing or cannot be opened gives an empty string rather than an error. The
// caller therefore asserts that the content is not empty before it compares two files, otherwise
// two missing files would count as equal.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string TempDir() {
  std::string pattern_path = platform_testing::TempPath("camera_tuning_gen_test.XXXXXX");
  // mkdtemp replaces the six trailing X characters in place, so it needs the string's own writable
  // buffer, which must outlive the call. On failure it returns null, passed on as an empty string
  // that the test asserts against.
  char* pattern = pattern_path.data();
  const char* dir = mkdtemp(pattern);
  return dir == nullptr ? std::string() : std::string(dir);
}

// Generates everything into two fresh folders and compares the files by name. The expected names
// are rebuilt from library_specs(), so a change to the naming in write_outputs has to be repeated
// here.
TEST(CameraTuningGenTest, SameBytesOnEveryRun) {
  const std::string first = TempDir();
  const std::string second = TempDir();
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  std::string error;
  ASSERT_TRUE(write_outputs(first, &error)) << error;
  ASSERT_TRUE(write_outputs(second, &error)) << error;
  int files = 0;
  for (const LibrarySpec& library : library_specs()) {
    std::vector<std::string> names = {library.name + "_tuning_blobs.cc"};
    for (int row = 0; row < library.chromatix_rows; ++row) {
      names.push_back(library.name + "_chromatix_" + std::to_string(row) + ".bin");
    }
    for (int i = 0; i < library.af_blobs; ++i) {
      // AF blobs are lettered from A, so a library with two of them has files ending in _af_A.bin
      // and _af_B.bin.
      names.push_back(library.name + "_af_" + std::string(1, static_cast<char>('A' + i)) + ".bin");
    }
    for (const std::string& name : names) {
      SCOPED_TRACE(name);
      const std::string a = ReadFile(first + "/" + name);
      const std::string b = ReadFile(second + "/" + name);
      ASSERT_FALSE(a.empty());
      // The sources name their own folder; everything else is the same.
      if (name.find(".cc") != std::string::npos) {
        // The two sources differ in the folder they name, so they are not compared byte for byte.
        // The check is only that the first run's source does not mention the second run's folder.
        EXPECT_EQ(a.find(second), std::string::npos);
      } else {
        EXPECT_EQ(a, b);
        EXPECT_EQ(a.size(), name.find("_af_") != std::string::npos ? kAFBlobBytes
                                                                     : kChromatixBlobBytes);
      }
      ++files;
      unlink((first + "/" + name).c_str());
      unlink((second + "/" + name).c_str());
    }
  }
  // 20 chromatix blobs, one source for each of the 3 libraries and 7 AF blobs: 30 names, each
  // counted once although it exists in both folders.
  EXPECT_EQ(files, 20 + 3 + 7);
  // rmdir removes only an empty folder, which is why each file is unlinked in the loop first.
  rmdir(first.c_str());
  rmdir(second.c_str());

  // The blob framing: header zero, the white-balance section at byte 48, the exposure section
  // after it, nothing past the exposure section.
  const ChromatixBlobSpec spec = chromatix_blob_specs()[5];
  const std::vector<uint8_t> blob = generate_chromatix_blob(spec);
  auto section = std::make_unique<awb_algo_struct_type>();
  generate_awb_section(spec, section.get());
  EXPECT_TRUE(std::all_of(blob.begin(), blob.begin() + kAwbSectionOffset, [](uint8_t b) { return b == 0; }));
  const std::vector<uint8_t> aec = generate_aec_section(spec);
  // The size is asserted before the comparison because std::equal walks the whole exposure section
  // and takes the blob's range to be long enough.
  ASSERT_EQ(aec.size(), kAecTuningExtendedBytes);
  EXPECT_TRUE(std::equal(aec.begin(), aec.end(), blob.begin() + kAecSectionOffset));
  EXPECT_TRUE(std::all_of(blob.begin() + kAecTuningExtendedBlobBytes, blob.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(std::memcmp(blob.data() + kAwbSectionOffset, section.get(), sizeof(*section)), 0);
}

// The grid of the decision: 241 values from half the smallest ratio to 1.5 times the largest.
struct Grid {
  float value[241];
  float lower;
  float upper;
  // Derives the range from the section's own reference points. With values from 0.4 to 1.2, lower
  // is 0.2, upper is 1.8 and the step is 1.6 / 241.5, about 0.0066.
  explicit Grid(const awb_algo_struct_type& s) {
    // Both extremes start at 1.0, so the ratio 1.0 lies inside the grid even when the points are
    // all above or all below it.
    float max = 1.0f, min = 1.0f;
    for (const awb_rg_bg_point& p : s.reference_points) {
      max = std::max({max, p.rg, p.bg});
      min = std::min({min, p.rg, p.bg});
    }
    upper = 1.5f * max;
    lower = 0.5f * min;
    // Dividing by 241.5 rather than 240 leaves the last value short of upper: in the 0.2 to 1.8
    // example, value[240] is about 1.790.
    const float step = (upper - lower) / 241.5f;
    value[0] = lower;
    // Values are built by repeated addition, so float rounding accumulates along the grid.
    // Computing lower + k * step instead could move a ratio near a midpoint to the neighbouring
    // index.
    for (int k = 1; k < 241; ++k) value[k] = value[k - 1] + step;
  }
  // Returns the index of the nearest grid value, clamped to 0 and 240 outside the range. The scan
  // stops at the first value not below v, then picks the closer of the two neighbours; an exact
  // tie goes to the higher index.
  int Index(float v) const {
    if (v < lower) return 0;
    if (v >= upper) return 240;
    for (int k = 0; k < 240; ++k) {
      if (v <= value[k + 1]) return (v - value[k]) < (value[k + 1] - v) ? k : k + 1;
    }
    // Reached for a ratio between value[240] and upper, a gap that exists because the last grid
    // value lies below upper.
    return 240;
  }
};

// Points of a rasterised reference line between two ends in grid units.
int LineCount(double x0, double y0, double x1, double y1) {
  // The longer axis sets the number of points, both ends included: from (10, 4) to (13, 9) the
  // distances are 3 and 5, giving 6 points. Ends may lie on half units, and the cast drops the
  // fraction, so a distance of 2.5 gives 3.
  return static_cast<int>(std::max(std::fabs(x0 - x1), std::fabs(y0 - y1))) + 1;
}

void ExpectRealisticSection(const awb_algo_struct_type& s) {
  const awb_rg_bg_point* ref = s.reference_points;
  // Day, A and H points along the locus from D75 to H: rg rises and bg falls.
  const int locus[] = {1, 13, 0, 9, 12, 6, 10, 2, 11, 5};
  // The locus array holds indices into reference_points in their order along the locus, not in
  // index order. Each neighbouring pair must differ strictly in both ratios, which also keeps the
  // divisor of the interpolation below above zero.
  for (size_t i = 1; i < std::size(locus); ++i) {
    EXPECT_GT(ref[locus[i]].rg, ref[locus[i - 1]].rg) << locus[i];
    EXPECT_LT(ref[locus[i]].bg, ref[locus[i - 1]].bg) << locus[i];
  }
  // Fluorescent points lie on the green side: below the locus at their rg.
  for (int f : {3, 4, 7, 14, 15}) {
    for (size_t i = 1; i < std::size(locus); ++i) {
      const awb_rg_bg_point a = ref[locus[i - 1]], b = ref[locus[i]];
      // Finds the locus segment that spans the light's rg and interpolates its bg there. Between
      // (0.5, 0.8) and (0.6, 0.7), a light at rg 0.55 has t = 0.5 and a locus bg of 0.75, so its
      // own bg must be below 0.74.
      if (ref[f].rg >= a.rg && ref[f].rg <= b.rg) {
        const float t = (ref[f].rg - a.rg) / (b.rg - a.rg);
        EXPECT_LT(ref[f].bg, a.bg + t * (b.bg - a.bg) - 0.01f) << "light " << f;
      }
    }
  }
  // The seven reference lines hold at least 3 grid points each.
  const Grid grid(s);
  auto x = [&](int i) { return static_cast<double>(grid.Index(ref[i].rg)); };
  auto y = [&](int i) { return static_cast<double>(grid.Index(ref[i].bg)); };
  const double fx = (x(3) + x(4)) / 2, fy = (y(3) + y(4)) / 2;
  // The segments form a chain 1, 0, 6, midpoint, 2, 5, with the line from 3 to 4 crossing it. The
  // midpoint of 3 and 4 ends one segment and starts the next, so moving either fluorescent point
  // changes three of these counts.
  const int counts[] = {LineCount(x(1), y(1), x(0), y(0)), LineCount(x(0), y(0), x(6), y(6)),
                        LineCount(x(6), y(6), fx, fy),     LineCount(x(3), y(3), x(4), y(4)),
                        LineCount(fx, fy, x(2), y(2)),     LineCount(x(2), y(2), x(5), y(5))};
  for (int count : counts) EXPECT_GE(count, 3);
  // Noon off the D65-D50 line, so that day line 3 differs from day line 2.
  const float slope = (ref[6].bg - ref[0].bg) / (ref[6].rg - ref[0].rg);
  // Measures how far point 8 lies, in bg, from the straight line through points 0 and 6 at the
  // same rg.
  EXPECT_GT(std::fabs(ref[8].bg - (ref[0].bg + slope * (ref[8].rg - ref[0].rg))), 0.005f);

  for (int i = 0; i < kReferenceLineCount; ++i) {
    EXPECT_GT(split_ratios(s)[i], 0.0f);
    EXPECT_LT(split_ratios(s)[i], 1.0f);
  }
  for (int row = 0; row < 13; ++row) {
    if (row > 0) {
      EXPECT_GT(s.weight_table[row].exp_index, s.weight_table[row - 1].exp_index);
    }
    // Weights rise strictly within a row, so checking the first against 0 and the last against 100
    // bounds the whole row.
    for (int p = 1; p < 38; ++p) {
      EXPECT_GT(s.weight_table[row].weight[p], s.weight_table[row].weight[p - 1]);
    }
    // Weights are stored as floats but must be whole numbers, hence the exact comparison with
    // their rounded value.
    for (float weight : s.weight_table[row].weight) EXPECT_EQ(weight, std::round(weight));
    EXPECT_GT(s.weight_table[row].weight[0], 0.0f);
    EXPECT_LE(s.weight_table[row].weight[37], 100.0f);
  }
  for (const awb_outlier_distance_type& d : s.outlier_distance) {
    for (int v : d.distance) {
      EXPECT_GT(v, 0);
      EXPECT_LT(v, 240);
    }
  }
  const awb_generated_thresholds t = thresholds(s);
  EXPECT_LT(t.outdoor_exp_index, t.indoor_exp_index);
  EXPECT_LT(t.indoor_exp_index, t.exp_switch_limit);
  EXPECT_LT(t.outdoor_lux, t.indoor_lux);
  const awb_ccm_selection_tuning ccm = ccm_selection(s);
  EXPECT_LT(ccm.outdoor_ccm_exp_index, ccm.indoor_ccm_exp_index);
  EXPECT_LT(ccm.lowlight_ccm_start_exp_index, ccm.lowlight_ccm_end_exp_index);
  EXPECT_LT(ccm.outdoor_ccm_cct_low, ccm.outdoor_ccm_cct_high);
  // Bands from the highest down: T1 > T0 > T3 > T2 > T5 > T4 > T7 > T6.
  const int32_t* T = ccm.indoor_ccm_cct_threshold;
  const int32_t order[8] = {T[1], T[0], T[3], T[2], T[5], T[4], T[7], T[6]};
  for (int k = 1; k < 8; ++k) EXPECT_LT(order[k], order[k - 1]);
  std::vector<chromatix_color_correction_adapter> matrices = {ccm.torch_ccm_high, ccm.torch_ccm_low};
  for (int k = 0; k < 6; ++k) {
    matrices.push_back(ccm.indoor_ccm_f[k].ccm);
    matrices.push_back(ccm.indoor_lowlight_ccm_f[k].ccm);
    matrices.push_back(ccm.outdoor_ccm[k].ccm);
  }
  for (int k = 0; k < 3; ++k) {
    matrices.push_back(ccm.indoor_ccm_d[k].ccm);
    matrices.push_back(ccm.indoor_lowlight_ccm_d[k].ccm);
  }
  // Each row must sum to 1 so that a neutral colour with equal channels stays neutral. A row of
  // 1.2, -0.1, -0.1 passes: its diagonal entry strengthens its own channel and the negative ones
  // subtract the others.
  for (const chromatix_color_correction_adapter& m : matrices) {
    for (int r = 0; r < 3; ++r) {
      float sum = 0;
      for (int c = 0; c < 3; ++c) {
        const float v = m.c[3 * r + c];
        sum += v;
        if (r == c) {
          EXPECT_GT(v, 1.0f);
          EXPECT_LT(v, 1.4f);
        } else {
          EXPECT_LT(v, 0.0f);
          EXPECT_GT(v, -0.2f);
        }
      }
      EXPECT_NEAR(sum, 1.0f, 1e-5f);
    }
  }
  EXPECT_GE(s.mlc_zone_count, 1);
  EXPECT_LE(s.mlc_zone_count, 6);
  for (int z = 0; z < s.mlc_zone_count; ++z) {
    const awb_zone_record_type& zone = s.mlc_zone[z];
    EXPECT_TRUE(zone.mode == 1 || zone.mode == 2);
    EXPECT_LE(zone.side, 3u);
    EXPECT_TRUE(zone.type >= 1 && zone.type <= 4);
    EXPECT_GT(zone.rg_half_width, 0);
    EXPECT_GT(zone.bg_half_width, 0);
    EXPECT_LT(zone.lux_lo, zone.lux_hi);
    int64_t exp_lo = 0, exp_hi = 0;
    // The bounds are copied out as raw bytes and read as signed 64-bit integers, so the check
    // depends on the stored bit pattern and not on the declared type of the fields.
    std::memcpy(&exp_lo, &zone.exp_lo, sizeof(exp_lo));
    std::memcpy(&exp_hi, &zone.exp_hi, sizeof(exp_hi));
    EXPECT_GT(exp_lo, 0);
    EXPECT_LT(exp_lo, exp_hi);
    EXPECT_LT(exp_hi, 500);
  }
  // Decision configuration: the extreme-blue limit beyond the bluest reference point, cluster
  // weights that do not all vanish.
  EXPECT_GT(s.extreme_blue_limit[0] * s.extreme_blue_limit[1], ref[1].bg);
  EXPECT_GT(s.grey_zone_cluster_weight[0] + s.grey_zone_cluster_weight[1] +
                s.grey_zone_cluster_weight[2] + s.grey_zone_cluster_weight[3],
            0);
  for (const auto& row : s.extreme_cct.table) {
    for (float v : row) EXPECT_GT(v, 0.0f);
  }
  EXPECT_GT(s.extreme_cct.count_f, 0.0f);
  // Screening, temporal and gain-update tuning in their places.
  const awb_screening_tuning& sc = s.screening;
  EXPECT_LT(sc.stat_low_lux_thr, sc.stat_high_lux_thr);
  for (int c = 0; c < 3; ++c) EXPECT_LE(sc.stat_min_normal[c], sc.stat_min_bright[c]);
  EXPECT_TRUE(sc.max_excluded_pct > 0 && sc.max_excluded_pct < 100);
  EXPECT_TRUE(sc.valid_stat_cnt_ratio > 0.0f && sc.valid_stat_cnt_ratio <= 1.0f);
  EXPECT_TRUE(sc.day_d50_ratio < sc.day_shade_ratio && sc.day_shade_ratio < 1.0f);
  EXPECT_GT(sc.white_y_max, 0);
  for (int g = 0; g < 3; ++g) EXPECT_GT(s.temporal.lock_exp_limit[g], 0);
  for (int c = 0; c < 3; ++c) {
    EXPECT_GE(s.gain_update.gain_min[c], 1.0f);
    EXPECT_GT(s.gain_update.gain_max[c], s.gain_update.gain_min[c]);
  }
  for (float a : s.gain_update.aggressiveness) EXPECT_TRUE(a > 0.0f && a <= 1.0f);
  EXPECT_TRUE(s.words1792[kAwbCcmEnableWord] <= 1 && s.words1792[kAwbCcmPerFrameWord] <= 1);
  // The LED: a point between the reference points of A and D75, a colour temperature between
  // theirs, two positive calibrated sensitivities.
  EXPECT_TRUE(s.led_param8248[0] > ref[1].rg && s.led_param8248[0] < ref[2].rg);
  EXPECT_TRUE(s.led_param8248[1] < ref[1].bg && s.led_param8248[1] > ref[2].bg);
  EXPECT_TRUE(s.led_param8248[2] > 2850.0f && s.led_param8248[2] < 7500.0f);
  EXPECT_GT(s.param8264[1], 0.0f);
  EXPECT_GT(s.param8264[2], 0.0f);
  EXPECT_GE(s.history_size, 1u);
  EXPECT_LE(s.history_size, 30u);
  // A number with a single bit set gives 0 when combined with itself minus one, so the accepted
  // counts are 1, 2, 4, 8 and 16.
  EXPECT_TRUE(s.scale_count >= 1 && s.scale_count <= 16 && (s.scale_count & (s.scale_count - 1)) == 0);
  EXPECT_LE(s.single_color.record_count, 8u);

  const awb_dual_led_settings_type& dual = s.dual_led_settings;
  // entry_count drives the loop and the index of the last entry below, so it is asserted first. A
  // failure here leaves only this helper: its remaining checks are skipped while the calling test
  // goes on.
  ASSERT_GE(dual.entry_count, 2);
  ASSERT_LE(dual.entry_count, 16);
  std::set<std::pair<float, float>> colours;
  for (int e = 0; e < dual.entry_count; ++e) colours.insert({dual.entry[e].rg, dual.entry[e].bg});
  // The set merges equal pairs, so matching sizes mean that no two LED combinations share the same
  // rg and bg.
  EXPECT_EQ(colours.size(), dual.entry_count);
  const awb_led_combination_type& last = dual.entry[dual.entry_count - 1];
  EXPECT_NE(dual.entry[0].rg, last.rg);
  EXPECT_NE(dual.entry[0].led1_current, last.led1_current);

  EXPECT_NE(s.flash.preflash_enable, 0u);  // the enhanced pre-flash, unless the legacy one is on
  for (const awb_rg_bg_point& p : {s.preflash.point16, s.preflash.point24, s.preflash.point40,
                                   s.preflash.point48, s.flash.point40, s.flash.point48}) {
    EXPECT_GT(p.rg, 0.2f);
    EXPECT_GT(p.bg, 0.2f);
  }
  for (int i = 0; i < 7; ++i) {
    EXPECT_NEAR(gain_adjust_r(s)[i], 1.0f, 0.05f);
    EXPECT_NEAR(gain_adjust_b(s)[i], 1.0f, 0.05f);
  }
  for (int i = 0; i < 16; ++i) {
    EXPECT_GT(s.calibration.golden_rg[i], 0.0f);
    EXPECT_GT(s.calibration.golden_bg[i], 0.0f);
  }
  for (const awb_gain_triple_type& g : s.manual_gains) {
    // The smallest of the three gains must be exactly 1.0, with no tolerance, so no channel is
    // scaled below its input.
    EXPECT_EQ(std::min({g.r, g.g, g.b}), 1.0f);
  }
  // Triangle tables within their groups.
  EXPECT_LE(s.triangle_rows * static_cast<int32_t>(s.triangle_config[0]), 1400);
  EXPECT_LE(s.table25248_rows * static_cast<int32_t>(s.triangle_config[1]), 1200);
}

TEST(CameraTuningGenTest, EveryGeneratedSectionIsARealisticTuning) {
  const std::vector<ChromatixBlobSpec> specs = chromatix_blob_specs();
  ASSERT_EQ(specs.size(), 20u);
  auto section = std::make_unique<awb_algo_struct_type>();
  auto first = std::make_unique<awb_algo_struct_type>();
  std::set<std::string> distinct;
  for (size_t i = 0; i < specs.size(); ++i) {
    SCOPED_TRACE(specs[i].library + " " + std::to_string(specs[i].row));
    generate_awb_section(specs[i], section.get());
    ExpectRealisticSection(*section);
    // The second sensor runs the enhanced pre-flash, the others the legacy pre-flash handling.
    EXPECT_EQ(section->preflash.enable == 0, specs[i].library == "imx355");
    distinct.insert(std::string(reinterpret_cast<const char*>(section.get()), sizeof(*section)));
    // Keeps the library's first mode as the base for its later rows. This relies on
    // chromatix_blob_specs() listing each library's row 0 before its other rows; row 0 itself is
    // compared with its own copy.
    if (specs[i].row == 0) std::memcpy(first.get(), section.get(), sizeof(*section));
    // Modes of one sensor vary a little around its first mode.
    for (int p = 0; p < 16; ++p) {
      EXPECT_NEAR(section->reference_points[p].rg, first->reference_points[p].rg,
                  0.03f * first->reference_points[p].rg);
    }
  }
  EXPECT_EQ(distinct.size(), specs.size()) << "every blob is its own";
}


// Every exposure table rises by about 3 % an entry from gain 1 at one line, reaches the frame
// length at the fixed-frame-rate index and ends at the sensor's maximum gain; start index, EV
// range and luma targets lie inside what they index.
TEST(CameraTuningGenTest, EveryGeneratedExposureSectionIsARealisticTuning) {
  for (const ChromatixBlobSpec& spec : chromatix_blob_specs()) {
    SCOPED_TRACE(spec.library + " " + std::to_string(spec.row));
    const std::vector<uint8_t> bytes = generate_aec_section(spec);
    const AecGeneratedSensor sensor = aec_generated_sensor(spec);
    // Fields are copied out with memcpy because the section is a plain byte vector, and a cast
    // pointer would break aliasing and possibly alignment rules.
    auto u16 = [&](size_t at) {
      uint16_t v;
      std::memcpy(&v, bytes.data() + at, 2);
      return v;
    };
    auto u32 = [&](size_t at) {
      uint32_t v;
      std::memcpy(&v, bytes.data() + at, 4);
      return v;
    };
    auto f32 = [&](size_t at) {
      float v;
      std::memcpy(&v, bytes.data() + at, 4);
      return v;
    };
    const uint16_t n = u16(aec_section::kExposureTable);
    const uint16_t fix = u16(2502);
    // These are assertions because n bounds the loop and fix selects an entry: a wrong value would
    // send the reads below past the table.
    ASSERT_GT(n, 300);
    ASSERT_LE(n, kAecExpTableEntries);
    ASSERT_LT(fix, n);
    EXPECT_LE(u16(2500), n);
    double previous = 0.0;
    for (uint16_t i = 0; i < n; ++i) {
      // An entry takes 8 bytes: a 16-bit gain at byte 0, in units of 1/256, and a 32-bit line
      // count at byte 4.
      const uint16_t gain = u16(aec_section::kExposureEntries + 8u * i);
      const uint32_t lines = u32(aec_section::kExposureEntries + 8u * i + 4);
      ASSERT_GE(gain, 256) << i;
      ASSERT_LE(gain, sensor.max_gain * 256.0f) << i;
      ASSERT_GE(lines, 1u) << i;
      ASSERT_LE(lines, 8u * sensor.frame_length_lines) << i;
      const double exposure = gain / 256.0 * lines;
      // Steps between 1.01 and 1.05 pass, which leaves room for rounding gain and lines to whole
      // units. After the first entry, exposure 1.0, the second can only be one line with a gain
      // from 259 to 268.
      if (i > 0) { EXPECT_NEAR(exposure / previous, 1.03, 0.02) << i; }
      previous = exposure;
    }
    EXPECT_EQ(u16(aec_section::kExposureEntries), 256);
    EXPECT_EQ(u32(aec_section::kExposureEntries + 4), 1u);
    EXPECT_EQ(u32(aec_section::kExposureEntries + 8u * fix + 4), sensor.frame_length_lines);
    // The loop already caps the gain at the maximum, so the last entry must lie within 3 % below
    // it: for a maximum of 16, from 3974 to 4096.
    EXPECT_GT(u16(aec_section::kExposureEntries + 8u * (n - 1)), sensor.max_gain * 256.0f * 0.97f);
    EXPECT_LT(u32(0), fix);  // start index
    // EV -2..+2 in sixths, ratio 1.0 at 0 EV, 2.0 at +1 EV.
    EXPECT_EQ(u16(64), 6);
    // Entry k stands for (k - 12) / 6 EV, so 0 EV is entry 12 at byte 120 and +1 EV is entry 18 at
    // byte 144.
    EXPECT_NEAR(f32(72 + 4 * 12), 1.0f, 1e-5);
    EXPECT_NEAR(f32(72 + 4 * 18), 2.0f, 1e-5);
    // Six luma targets falling with brightness, over increasing lux triggers.
    EXPECT_EQ(u32(aec_section::kLumaTarget), 6u);
    // Six targets give five neighbouring pairs. The lux triggers are five pairs of words from byte
    // 8240 up to the first target at 8280; each is checked for rising order within the pair.
    for (int i = 0; i < 5; ++i) {
      EXPECT_GT(u32(8280 + 4 * i), u32(8284 + 4 * i));
      EXPECT_LT(u32(8240 + 8 * i), u32(8244 + 8 * i));
    }
    EXPECT_GT(f32(12512), f32(12508));  // main-flash flux above the pre-flash flux
  }
}

}  // namespace
}  // namespace camera_tuning_gen
