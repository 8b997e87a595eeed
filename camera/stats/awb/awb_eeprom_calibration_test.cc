/*
 * Checks the EEPROM calibration by running it on one of two identical generated sections and
 * comparing the result with the other. A table of accessors names points across the section
 * together with the light expected to move each, so one loop can check both scaled and untouched
 * points. Expected values come from factors the fixture computes itself, with the same float
 * operations as the calibration, which is why exact comparison works. Further tests switch off
 * single features, feed unusable ratios and check the log lines.
 */
#include "camera/stats/awb/awb_eeprom_calibration.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "camera/stats/awb/awb_test_log.h"
#include "tools/camera_tuning_gen/camera_tuning_gen.h"

namespace {

// A point of the section reached by an accessor, and the calibration light that moves it (-1: it
// stays).
struct PointCase {
  // Shown in failure traces, but also matched by ExpectPoints: a name containing "flash" marks a
  // point that depends on the pre-flash switches, so renaming a case can change what is expected
  // of it.
  std::string what;
  std::function<float*(awb_algo_struct_type&)> point;  // rg; bg follows it
  int light;
};

// The section passed in only supplies the light types. The accessors capture indices by value, so
// they stay valid after the loops and can be applied to either copy of the section.
std::vector<PointCase> PointCases(const awb_algo_struct_type& generated) {
  std::vector<PointCase> cases;
  for (int i = 0; i < 16; ++i) {
    cases.push_back({"reference point " + std::to_string(i),
                     [i](awb_algo_struct_type& s) { return &s.reference_points[i].rg; }, i});
  }
  for (int z = 0; z < 30; ++z) {
    cases.push_back({"misleading-colour zone " + std::to_string(z),
                     [z](awb_algo_struct_type& s) { return &s.mlc_zone[z].point.rg; },
                     eeprom_calibration_light_index(generated.mlc_zone[z].light_type)});
  }
  for (int r = 0; r < 10; ++r) {
    for (int e = 0; e < 3; ++e) {
      cases.push_back({"misleading-colour record " + std::to_string(r),
                       [r, e](awb_algo_struct_type& s) { return &s.mlc_record[r].entry[e].rg; },
                       eeprom_calibration_light_index(generated.mlc_record[r].entry[e].light_type)});
    }
  }
  for (int r = 0; r < 9; ++r) {
    for (int e = 0; e < 8; ++e) {
      // The explicit reference return type matters: with a deduced type the lambda would return a
      // copy of the record, and the pointer taken from it below would dangle.
      auto record = [r](awb_algo_struct_type& s) -> awb_outdoor_special_type& {
        return r < 8 ? s.outdoor_special[r] : s.outdoor_special9;
      };
      const awb_outdoor_special_type& g = r < 8 ? generated.outdoor_special[r] : generated.outdoor_special9;
      cases.push_back({"outdoor record " + std::to_string(r),
                       [record, e](awb_algo_struct_type& s) { return &record(s).entry[e].rg; },
                       eeprom_calibration_light_index(g.entry[e].light_type)});
    }
  }
  for (int r = 0; r < 8; ++r) {
    for (int e = 0; e < 8; ++e) {
      cases.push_back(
          {"single-colour record " + std::to_string(r),
           [r, e](awb_algo_struct_type& s) { return &s.single_color.record[r].entry[e].rg; },
           eeprom_calibration_light_index(generated.single_color.record[r].entry[e].light_type)});
    }
  }
  for (int e = 0; e < 3; ++e) {
    cases.push_back({"extreme entry " + std::to_string(e),
                     [e](awb_algo_struct_type& s) { return &s.extreme_entry[e].rg; },
                     eeprom_calibration_light_index(generated.extreme_entry[e].light_type)});
  }
  // From here on the light is fixed at 6, since the calibration applies the daylight factors to
  // pre-flash and flash points without looking at a light type.
  cases.push_back({"pre-flash point 16", [](awb_algo_struct_type& s) { return &s.preflash.point16.rg; }, 6});
  cases.push_back({"pre-flash point 24", [](awb_algo_struct_type& s) { return &s.preflash.point24.rg; }, 6});
  cases.push_back({"pre-flash point 40", [](awb_algo_struct_type& s) { return &s.preflash.point40.rg; }, 6});
  cases.push_back({"pre-flash point 48", [](awb_algo_struct_type& s) { return &s.preflash.point48.rg; }, 6});
  cases.push_back({"flash point 40", [](awb_algo_struct_type& s) { return &s.flash.point40.rg; }, 6});
  cases.push_back({"flash point 48", [](awb_algo_struct_type& s) { return &s.flash.point48.rg; }, 6});
  for (int r = 0; r < 10; ++r) {
    for (int e = 0; e < 3; ++e) {
      // The entries have the same type as those above, yet their light type is deliberately not
      // consulted: the expected light is 6 for each of them.
      cases.push_back({"pre-flash region " + std::to_string(r),
                       [r, e](awb_algo_struct_type& s) { return &s.flash.preflash_region[r].entry[e].rg; },
                       6});
    }
  }
  // Points that no step touches.
  // The pre-flash tuning's lines and target segment: the pre-flash handling fits them to the unit
  // by its calibration ratios, so the calibration leaves them as tuned.
  const std::pair<const char*, size_t> preflash_points[] = {
      {"pre-flash line start", offsetof(awb_preflash_tuning, led_line_start)},
      {"pre-flash line end", offsetof(awb_preflash_tuning, led_line_end)},
      {"pre-flash target start", offsetof(awb_preflash_tuning, led_target_start)},
      {"pre-flash target end", offsetof(awb_preflash_tuning, led_target_end)},
      {"enhanced line start", offsetof(awb_preflash_tuning, enhance_line_start)},
      {"enhanced line end", offsetof(awb_preflash_tuning, enhance_line_end)},
  };
  for (const auto& [what, at] : preflash_points) {
    // The offsets in the table count from the start of the pre-flash tuning, so its own position
    // within the flash structure is added to get a byte offset from s.flash.
    const size_t byte = kAwbPreflashTuningByte + at;
    cases.push_back({what,
                     [byte](awb_algo_struct_type& s) {
                       // The cast to uint8_t makes the addition count bytes rather than whole
                       // structures.
                       return reinterpret_cast<float*>(reinterpret_cast<uint8_t*>(&s.flash) + byte);
                     },
                     -1});
  }
  cases.push_back({"extension point", [](awb_algo_struct_type& s) { return &s.ext_points[3].rg; }, -1});
  cases.push_back({"zone record at 5120", [](awb_algo_struct_type& s) { return &s.records5120[0].point.rg; }, -1});
  // ExpectPoints compares two floats per case, so this one covers golden_rg[0] and the float after
  // it. The golden ratios must survive because each step reads them again.
  cases.push_back({"golden ratio", [](awb_algo_struct_type& s) { return &s.calibration.golden_rg[0]; }, -1});
  cases.push_back({"dual-camera golden ratio", [](awb_algo_struct_type& s) { return &s.dualcam_golden_rg[0]; }, -1});
  return cases;
}

class EepromCalibrationTest : public ::testing::Test {
 protected:
  // Order matters: the section is generated first, the module ratios are derived from its golden
  // ratios, and the copy is made last so that both sections start out byte for byte equal.
  void SetUp() override {
    awb_testing::InstallAwbLogCapture();
    generated_ = std::make_unique<awb_algo_struct_type>();
    section_ = std::make_unique<awb_algo_struct_type>();
    camera_tuning_gen::generate_awb_section({"imx363", 0, 1000}, generated_.get());
    // Module ratios that differ from the golden ones by a different factor per light.
    for (int i = 0; i < 16; ++i) {
      // Light 0 gets factors of about 1.01 and 0.985, light 15 about 1.16 and 0.76. As no two
      // lights share a factor, a point scaled by the wrong light fails its check.
      module_.rg_ratio[i] = generated_->calibration.golden_rg[i] * (1.0f + 0.01f * (i + 1));
      module_.bg_ratio[i] = generated_->calibration.golden_bg[i] * (1.0f - 0.015f * (i + 1));
      // The factor is divided out again instead of reusing the multiplier above, because rounding
      // can make the two differ in the last bit and the checks compare exactly.
      rgf_[i] = module_.rg_ratio[i] / generated_->calibration.golden_rg[i];
      bgf_[i] = module_.bg_ratio[i] / generated_->calibration.golden_bg[i];
    }
    // A test that later changes the tuning has to change both copies, or repeat this copy, to keep
    // the comparison meaningful.
    std::memcpy(section_.get(), generated_.get(), sizeof(*section_));
  }
  // The log hook is global, so it is cleared to keep it from outliving the test.
  void TearDown() override { g_awbLogFunction = nullptr; }

  // Checks every point of the table: scaled by its light's factors, or unchanged.
  void ExpectPoints(const std::vector<int>& refused_lights, bool preflash_applied) {
    for (const PointCase& c : PointCases(*generated_)) {
      SCOPED_TRACE(c.what);
      const float* before = c.point(*generated_);
      const float* after = c.point(*section_);
      int light = c.light;
      for (int refused : refused_lights) {
        // A point of a refused light is expected to be exactly as tuned, just like a point no step
        // touches.
        if (light == refused) light = -1;
      }
      // The name search catches both the "pre-flash" and the "flash" cases. Those already expected
      // to stay are unaffected.
      if (!preflash_applied && c.what.find("flash") != std::string::npos) light = -1;
      if (light < 0) {
        EXPECT_EQ(after[0], before[0]);
        EXPECT_EQ(after[1], before[1]);
      } else {
        EXPECT_EQ(after[0], before[0] * rgf_[light]);
        EXPECT_EQ(after[1], before[1] * bgf_[light]);
        // Zero times any factor is still zero, so only a non-zero point can prove that the scaling
        // took place.
        if (before[0] != 0.0f) {
          EXPECT_NE(after[0], before[0]);
        }
      }
    }
  }

  // A triple corrected by light i: r / rgf, b / bgf, normalised to a smallest component of 1.
  awb_gain_triple_type Corrected(awb_gain_triple_type t, int i) const {
    // Divides first and normalises afterwards, in the calibration's order, so that rounding
    // agrees. There is no guard for a smallest component of zero, so it suits only triples with
    // positive gains.
    const float r = t.r / rgf_[i];
    const float b = t.b / bgf_[i];
    const float m = std::fmin(std::fmin(r, t.g), b);
    return {r / m, t.g / m, b / m};
  }

  std::unique_ptr<awb_algo_struct_type> generated_;
  std::unique_ptr<awb_algo_struct_type> section_;
  wbcalib_data_t module_{};
  float rgf_[16];
  float bgf_[16];
};

void ExpectTriple(const awb_gain_triple_type& actual, const awb_gain_triple_type& expected) {
  EXPECT_EQ(actual.r, expected.r);
  EXPECT_EQ(actual.g, expected.g);
  EXPECT_EQ(actual.b, expected.b);
}

// Covers the complete run with all lights usable: points, gain triples, fixed mapping, stored
// factors and an empty log.
TEST_F(EepromCalibrationTest, EveryStepMovesItsPointsByItsLight) {
  eeprom_whitebalance_calibration(section_.get(), &module_);
  ExpectPoints({}, true);

  // Written out again rather than shared with the calibration, so a change to its table of lights
  // shows up as a failure here.
  const int triple_lights[6] = {3, 6, 2, 0, 6, 6};
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    ExpectTriple(section_->manual_gains[i], Corrected(generated_->manual_gains[i], triple_lights[i]));
    // Exact equality is fine here: the smallest component is divided by itself, which gives
    // exactly 1.
    EXPECT_EQ(std::fmin(std::fmin(section_->manual_gains[i].r, section_->manual_gains[i].g),
                        section_->manual_gains[i].b),
              1.0f);
  }
  ExpectTriple(section_->default_initial_gains, Corrected(generated_->default_initial_gains, 6));
  // With the switch at zero the mapping would stay as tuned and the loop below would fail for a
  // misleading reason, so the test stops here instead.
  ASSERT_NE(generated_->gain_mapping_correction, 0u);
  for (int i = 0; i < 2; ++i) {
    const awb_gain_triple_type& g = generated_->fixed_gain_mapping[i];
    // Green is expected unchanged and nothing is normalised, unlike the triples above.
    ExpectTriple(section_->fixed_gain_mapping[i], {g.r / rgf_[6], g.g, g.b / bgf_[6]});
  }
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(section_->calibration_factor[i].rg, rgf_[i]);
    EXPECT_EQ(section_->calibration_factor[i].bg, bgf_[i]);
  }
  EXPECT_TRUE(awb_testing::TakeAwbLog().empty());
}

TEST_F(EepromCalibrationTest, FixedGainMappingNeedsItsSwitch) {
  // Only the switch in section_ steers the calibration; generated_ is changed as well to keep the
  // two copies equal.
  generated_->gain_mapping_correction = 0;
  section_->gain_mapping_correction = 0;
  eeprom_whitebalance_calibration(section_.get(), &module_);
  for (int i = 0; i < 2; ++i) ExpectTriple(section_->fixed_gain_mapping[i], generated_->fixed_gain_mapping[i]);
}

TEST_F(EepromCalibrationTest, PreflashPointsStayWhileTheirEnablesAreZero) {
  generated_->preflash.enable = 0;
  generated_->flash.preflash_enable = 0;
  // Copies the whole section again so that both switches reach the copy being calibrated.
  std::memcpy(section_.get(), generated_.get(), sizeof(*section_));
  eeprom_whitebalance_calibration(section_.get(), &module_);
  ExpectPoints({}, false);
  // Light 6 itself is still usable, so a table outside the pre-flash data must still be corrected
  // by it; the switches hold back only the pre-flash points.
  ExpectTriple(section_->default_initial_gains, Corrected(generated_->default_initial_gains, 6));
}

TEST_F(EepromCalibrationTest, GoldenModuleLeavesPointsAndNormalisesTriples) {
  for (int i = 0; i < 16; ++i) {
    // Equal ratios give factors of exactly 1.0, and multiplying by 1.0 changes no bit of a point,
    // which allows the memcmp checks below.
    module_.rg_ratio[i] = generated_->calibration.golden_rg[i];
    module_.bg_ratio[i] = generated_->calibration.golden_bg[i];
  }
  // A triple whose smallest component is not 1 shows the normalisation.
  generated_->manual_gains[0] = section_->manual_gains[0] = {2.0f, 1.5f, 3.0f};
  eeprom_whitebalance_calibration(section_.get(), &module_);
  EXPECT_EQ(std::memcmp(section_->reference_points, generated_->reference_points,
                        sizeof(generated_->reference_points)), 0);
  EXPECT_EQ(std::memcmp(&section_->mlc_zone, &generated_->mlc_zone, sizeof(generated_->mlc_zone)), 0);
  EXPECT_EQ(std::memcmp(&section_->flash, &generated_->flash, sizeof(generated_->flash)), 0);
  // The smallest component is 1.5, so {2, 1.5, 3} becomes about {1.33, 1, 2} although both factors
  // are 1: normalisation does not depend on a factor differing from 1.
  ExpectTriple(section_->manual_gains[0], {2.0f / 1.5f, 1.0f, 2.0f});
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(section_->calibration_factor[i].rg, 1.0f);
    EXPECT_EQ(section_->calibration_factor[i].bg, 1.0f);
  }
}

TEST(EepromCalibrationHelpersTest, LightTypesAndGainCorrection) {
  struct Case {
    uint32_t light_type;
    int index;
  };
  // Only types 1 and 2 have an index of their own; 0, 5 and 16 fall through to daylight.
  for (const Case& c : {Case{1, 3}, Case{2, 2}, Case{0, 6}, Case{5, 6}, Case{16, 6}}) {
    EXPECT_EQ(eeprom_calibration_light_index(c.light_type), c.index) << c.light_type;
  }
  EXPECT_EQ(wbgain_calibration(3.0f, 2.0f), 1.5f);

  // {2.0, 1.0, 1.5} with rgf 2 and bgf 0.5 becomes {1, 1, 3}.
  auto section = std::make_unique<awb_algo_struct_type>();
  // With everything zeroed, the ratios and the single triple set below are the only non-zero
  // tuning, and the other gain triples act as unused tables.
  std::memset(section.get(), 0, sizeof(*section));
  wbcalib_data_t module{};
  for (int i = 0; i < 16; ++i) {
    // Golden 0.5 against module 1.0 and 0.25 gives factors 2 and 0.5. All of these are exact in
    // binary, so the results can be written as plain literals.
    section->calibration.golden_rg[i] = section->calibration.golden_bg[i] = 0.5f;
    module.rg_ratio[i] = 1.0f;
    module.bg_ratio[i] = 0.25f;
  }
  section->manual_gains[0] = {2.0f, 1.0f, 1.5f};
  eeprom_whitebalance_calibration(section.get(), &module);
  ExpectTriple(section->manual_gains[0], {1.0f, 1.0f, 3.0f});
  // An all-zero triple (an unused table) stays zero instead of turning into NaN.
  ExpectTriple(section->manual_gains[1], {0.0f, 0.0f, 0.0f});
}

// Ratios that would turn tuned points into inf or NaN refuse that light's calibration only.
TEST_F(EepromCalibrationTest, UnusableRatiosRefuseTheirLight) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  module_.rg_ratio[2] = 0.0f;                     // module
  module_.bg_ratio[3] = nan;                      // module
  // The golden ratio lives in the section, so it is set in both copies. The fixture's factors for
  // light 6 are now out of date, which does no harm because that light is expected to be refused.
  generated_->calibration.golden_bg[6] = -0.5f;   // golden
  section_->calibration.golden_bg[6] = -0.5f;
  // No light type maps to 9, so among the points in the table only reference point 9 shows this
  // refusal.
  module_.rg_ratio[9] = std::numeric_limits<float>::infinity();
  eeprom_whitebalance_calibration(section_.get(), &module_);
  ExpectPoints({2, 3, 6, 9}, true);
  // Triple 2 uses light 2 and the initial gains use light 6, both refused, so they must come back
  // without even being normalised.
  ExpectTriple(section_->manual_gains[2], generated_->manual_gains[2]);
  ExpectTriple(section_->default_initial_gains, generated_->default_initial_gains);
  // Triple 3 is corrected by light 0, not light 3, so it still changes although light 3 is
  // refused.
  ExpectTriple(section_->manual_gains[3], Corrected(generated_->manual_gains[3], 0));
  for (int i : {2, 3, 6, 9}) {
    EXPECT_EQ(section_->calibration_factor[i].rg, 1.0f);
    EXPECT_EQ(section_->calibration_factor[i].bg, 1.0f);
  }
  const std::vector<awb_testing::AwbLogLine> log = awb_testing::TakeAwbLog();
  // One line per refused light in ascending order, so entry 0 is light 2 and entry 2 is light 6.
  ASSERT_EQ(log.size(), 4u);
  // A result of 0 from rfind with start position 0 means the text begins with this prefix. The
  // remainder is left out because it prints generated ratios.
  EXPECT_EQ(log[0].text.rfind("EEPROM calibration of light 2 refused: module ratios (0.000000, ", 0), 0u)
      << log[0].text;
  EXPECT_EQ(log[0].level, 2u);
  EXPECT_EQ(log[2].text.rfind("EEPROM calibration of light 6 refused", 0), 0u) << log[2].text;
}

TEST_F(EepromCalibrationTest, NoUsableGoldenRatiosSkipsTheCalibration) {
  // Clearing the red golden ratios alone is enough, since a light needs both of its golden ratios
  // to count as usable.
  for (int i = 0; i < 16; ++i) section_->calibration.golden_rg[i] = 0.0f;
  // Copies in the opposite direction from SetUp: generated_ becomes the snapshot of the altered
  // section before the run.
  std::memcpy(generated_.get(), section_.get(), sizeof(*section_));
  eeprom_whitebalance_calibration(section_.get(), &module_);
  // Compares the complete section, so it would also catch stored factors being overwritten with
  // 1.0 on this path.
  EXPECT_EQ(std::memcmp(section_.get(), generated_.get(), sizeof(*section_)), 0);
  // Exactly one line is expected: the early return comes before the loop that reports lights one
  // by one.
  EXPECT_EQ(awb_testing::TakeAwbLog(),
            (std::vector<awb_testing::AwbLogLine>{
                {"eeprom_whitebalance_calibration", 8, 2,
                 "EEPROM calibration skipped: the tuning holds no usable golden ratios"}}));
}

}  // namespace
