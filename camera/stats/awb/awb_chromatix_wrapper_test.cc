/*
 * Tests the step from tuning section to adapter. A fixture gives each test a zeroed section and
 * adapter and captures the log. The tests then fill the section by hand, from the tuning generator
 * or with a byte pattern, parse it and compare the adapter with the section. Together they cover
 * refused null pointers, the mode choice, the flag and integer conversions, the reshaped groups
 * and a broad sample of the plain copies. awb_blob_section is not exercised here, since the
 * sections are built directly.
 */
#include "camera/stats/awb/awb_chromatix_wrapper.h"

#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "camera/stats/awb/awb_test_log.h"
#include "tools/camera_tuning_gen/camera_tuning_gen.h"

namespace {

using awb_testing::AwbLogLine;

// Holds both structs on the heap, since the adapter alone takes 27,496 bytes. Each test gets a
// fresh pair, but a test that parses several times reuses it and has to clear the adapter itself
// where old values could hide a missing write.
class ChromatixWrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    awb_testing::InstallAwbLogCapture();
    section_ = std::make_unique<awb_algo_struct_type>();
    adapter_ = std::make_unique<awb_algo_tuning_adapter>();
    // Clears the whole object, padding included, so that byte comparisons start from a known
    // state. For the adapter this is also the parser's precondition, as it leaves `reserved`
    // untouched.
    std::memset(section_.get(), 0, sizeof(*section_));
    std::memset(adapter_.get(), 0, sizeof(*adapter_));
  }
  // The log callback is global, so it is removed here to keep the capture from reaching into later
  // tests.
  void TearDown() override { g_awbLogFunction = nullptr; }

  std::unique_ptr<awb_algo_struct_type> section_;
  std::unique_ptr<awb_algo_tuning_adapter> adapter_;
};

// Compares raw memory, so it works for arrays and structs without an operator== and for floats
// that hold NaN, which never equal themselves. The two types may differ, as with the outdoor
// special records of section and adapter, but their sizes must match or the build fails.
template <typename T, typename U>
bool SameBytes(const T& a, const U& b) {
  static_assert(sizeof(T) == sizeof(U), "groups of the same size");
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

TEST_F(ChromatixWrapperTest, NullArgumentsAreRefusedWithAnErrorLine) {
  EXPECT_EQ(parse_AWB_chromatix(nullptr, adapter_.get()), 0);
  // The expected line includes the function's name, so renaming the parser means changing this
  // text too. The second check below expects just its own message, so taking the log must also
  // empty it.
  EXPECT_EQ(awb_testing::TakeAwbLog(), (std::vector<AwbLogLine>{
                                           {"parse_AWB_chromatix", 8, 2, "error: tuning_info is NULL"}}));
  // Shows that the refused call did not mark the adapter as filled.
  EXPECT_EQ(adapter_->tuning_filled, 0u);
  EXPECT_EQ(parse_AWB_chromatix(section_.get(), nullptr), 0);
  EXPECT_EQ(awb_testing::TakeAwbLog(),
            (std::vector<AwbLogLine>{{"parse_AWB_chromatix", 8, 2, "error: tuning_adapter is NULL"}}));

  // The record copy has its own null checks, so each side is tried alone, followed by a valid pair
  // that must return 1.
  awb_outdoor_special_adapter out{};
  EXPECT_EQ(parse_awb_outdoor_special_adapter(nullptr, &section_->outdoor_special[0]), 0);
  EXPECT_EQ(parse_awb_outdoor_special_adapter(&out, nullptr), 0);
  EXPECT_EQ(parse_awb_outdoor_special_adapter(&out, &section_->outdoor_special9), 1);

  // Without a log callback nothing is logged and the result is the same.
  g_awbLogFunction = nullptr;
  EXPECT_EQ(parse_AWB_chromatix(nullptr, nullptr), 0);
}

// Sets the two section fields that decide the mode and parses once per case. The adapter need not
// be cleared in between, because each parse overwrites both fields that are checked.
TEST_F(ChromatixWrapperTest, DerivedModeFollowsTheExtensionMode) {
  struct Case {
    int32_t ext_mode;
    int32_t default_mode;
    int32_t derived;
  };
  // Mode 2 wins over a default of 0 and of 7. The extension modes 0, 1 and 3 let the default
  // through, even when it is negative.
  const Case cases[] = {{2, 0, 2}, {2, 7, 2}, {0, 7, 7}, {1, 3, 3}, {3, -1, -1}};
  for (const Case& c : cases) {
    section_->ext_mode = c.ext_mode;
    section_->derived_mode_default = c.default_mode;
    ASSERT_EQ(parse_AWB_chromatix(section_.get(), adapter_.get()), 1);
    EXPECT_EQ(adapter_->derived_mode, c.derived) << c.ext_mode << " " << c.default_mode;
    // The default has to survive even in the cases where the derived mode ignores it.
    EXPECT_EQ(adapter_->derived_mode_default, c.default_mode);
  }
}

TEST_F(ChromatixWrapperTest, FlagsAndTruncatedIntegers) {
  struct Case {
    float cfs_enable;
    float threshold;
    float value30972;
    uint32_t flag;
    int32_t threshold_int;
    int32_t int30972;
  };
  // Row by row: 2.9 becomes 2; -2.9 becomes -2 and not -3, so the cut is toward zero; 0.5 becomes
  // 0 and 80.99 becomes 80; 3e10 and -3e10 stop at the ends of the int32 range. The flag is 1 only
  // in the first row, as 0.999 and 1.001 are not exactly 1.0. The lowest int32 is written as a
  // subtraction because 2147483648 does not fit a 32-bit int literal.
  const Case cases[] = {
      {1.0f, 2.9f, 2.9f, 1, 2, 2},
      {0.999f, -2.9f, -2.9f, 0, -2, -2},
      {1.001f, 0.5f, 80.99f, 0, 0, 80},
      {0.0f, 3e10f, -3e10f, 0, 2147483647, -2147483647 - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cfs_enable);
    section_->cfs_enable = c.cfs_enable;
    section_->cfs_skip_threshold = c.threshold;
    section_->ext_f30972 = c.value30972;
    section_->cfs_param = 0.25f;
    // Without this, the tuning_filled value of 1 from the previous case would satisfy the last
    // check even if the parser no longer wrote it.
    std::memset(adapter_.get(), 0, sizeof(*adapter_));
    ASSERT_EQ(parse_AWB_chromatix(section_.get(), adapter_.get()), 1);
    EXPECT_EQ(adapter_->cfs_enable, c.flag);
    EXPECT_EQ(adapter_->cfs_skip_threshold, c.threshold_int);
    EXPECT_EQ(adapter_->ext_int30972, c.int30972);
    // An exact comparison is fine, as 0.25 has an exact float form and the value is only copied.
    EXPECT_EQ(adapter_->cfs_param, 0.25f);
    EXPECT_EQ(adapter_->tuning_filled, 1u);
  }
}

// Every generated section, parsed: the eight rearrangements carry the generator's values and the
// groups in between arrive unchanged.
TEST_F(ChromatixWrapperTest, GeneratedSectionsParseIntoTheAdapter) {
  for (const auto& spec : camera_tuning_gen::chromatix_blob_specs()) {
    SCOPED_TRACE(spec.library + " " + std::to_string(spec.row));
    // The same section object is filled again for each spec, and the adapter is cleared before
    // each parse so that no check can pass on values from the spec before.
    camera_tuning_gen::generate_awb_section(spec, section_.get());
    const awb_algo_struct_type& s = *section_;
    std::memset(adapter_.get(), 0, sizeof(*adapter_));
    ASSERT_EQ(parse_AWB_chromatix(section_.get(), adapter_.get()), 1);
    const awb_algo_tuning_adapter& a = *adapter_;

    // 1. The derived mode.
    EXPECT_EQ(a.derived_mode, s.ext_mode == 2 ? 2 : s.derived_mode_default);
    // 2. Five gathered fields after the records from 2036.
    EXPECT_EQ(a.ext_f30604, s.ext_f30604);
    EXPECT_EQ(a.ext_int27248, s.ext_int27248);
    EXPECT_EQ(a.ext_int26528, s.ext_int26528);
    EXPECT_EQ(a.ext_int26496, s.ext_int26496);
    EXPECT_EQ(a.ext_int26648, s.ext_int26648);
    // 3. The record from 6308 with A and B at its end.
    EXPECT_EQ(a.record6308_a, s.record6308_a);
    EXPECT_EQ(a.record6308_b, s.record6308_b);
    EXPECT_EQ(a.record6308_c, s.record6308_c);
    EXPECT_EQ(a.record6308_d, s.record6308_d);
    // Checks the layout itself: a comes after f in the adapter. The value checks above go by name
    // and would still pass if the members were put back in another order.
    EXPECT_GT(offsetof(awb_algo_tuning_adapter, record6308_a),
              offsetof(awb_algo_tuning_adapter, record6308_f));
    // 4. The i32 from 27244 and the dual-LED area, filled from the extension area at 31380.
    EXPECT_EQ(a.ext_int27244, s.ext_int27244);
    EXPECT_TRUE(SameBytes(a.dual_led_settings, s.dual_led_settings));
    EXPECT_EQ(a.param8304, s.param8304);
    // 5. The truncated f32 from 30972.
    EXPECT_EQ(a.ext_int30972, static_cast<int32_t>(s.ext_f30972));
    // A zeroed adapter would pass the truncation check if the generated value lay between -1 and
    // 1. Requiring a nonzero result rules that out, so the generator has to supply a value of
    // magnitude 1 or more.
    EXPECT_NE(a.ext_int30972, 0);
    // 6. The extension record.
    const awb_adapter_extension_type& e = a.extension;
    EXPECT_EQ(e.word16448, s.ext_word16448);
    EXPECT_TRUE(SameBytes(e.words16456, s.ext_words16456));
    EXPECT_TRUE(SameBytes(e.points, s.ext_points));
    EXPECT_TRUE(SameBytes(e.ints26456, s.ext_ints26456));
    EXPECT_EQ(e.point_scale_rg, s.ext_point_scale_rg);
    EXPECT_EQ(e.point_scale_bg, s.ext_point_scale_bg);
    EXPECT_TRUE(SameBytes(e.f30620, s.ext_f30620));
    // The expected value is the converted number, so a parser that copied the integers' bits would
    // fail here.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(e.f26664[i], static_cast<float>(s.ext_ints26664[i]));
    EXPECT_EQ(e.f30676[0], s.ext_f30676[0]);
    EXPECT_EQ(e.f30676[1], s.ext_f30676[1]);
    EXPECT_EQ(e.f30692[0], s.ext_f30692[0]);
    EXPECT_EQ(e.f30692[1], s.ext_f30692[1]);
    EXPECT_EQ(e.f30684[0], s.ext_f30684[0]);
    EXPECT_EQ(e.f30684[1], s.ext_f30684[1]);
    EXPECT_TRUE(SameBytes(e.f30700, s.ext_f30700));
    // Checks each pair of the three tables in both halves, so swapped columns or a shifted index
    // would show wherever the generated values differ.
    for (int i = 0; i < 7; ++i) {
      EXPECT_EQ(e.pairs30760.first[i], s.ext_pairs30760[i].rg);
      EXPECT_EQ(e.pairs30760.second[i], s.ext_pairs30760[i].bg);
      EXPECT_EQ(e.pairs30816.first[i], s.ext_pairs30816[i].rg);
      EXPECT_EQ(e.pairs30816.second[i], s.ext_pairs30816[i].bg);
      EXPECT_EQ(e.pairs30872.first[i], s.ext_pairs30872[i].rg);
      EXPECT_EQ(e.pairs30872.second[i], s.ext_pairs30872[i].bg);
    }
    // 7. Frame skip and the correlation frame skip.
    EXPECT_EQ(a.frame_skip_enable, s.frame_skip_enable);
    EXPECT_EQ(a.cfs_enable, s.cfs_enable == 1.0f ? 1u : 0u);
    EXPECT_EQ(a.cfs_param, s.cfs_param);
    // The plain cast agrees with the parser only while the generated value fits an int32. Values
    // beyond that range belong in the hand-written cases above.
    EXPECT_EQ(a.cfs_skip_threshold, static_cast<int32_t>(s.cfs_skip_threshold));
    EXPECT_TRUE(SameBytes(a.triangle_config, s.triangle_config));
    // 8. The tail.
    EXPECT_EQ(a.table25248_rows, s.table25248_rows);
    EXPECT_TRUE(SameBytes(a.ext_pairs31124, s.ext_pairs31124));
    EXPECT_EQ(a.tuning_filled, 1u);

    // Groups copied as they are.
    EXPECT_TRUE(SameBytes(a.reference_points, s.reference_points));
    EXPECT_TRUE(SameBytes(a.block848, s.block848));
    EXPECT_TRUE(SameBytes(a.outlier_distance, s.outlier_distance));
    EXPECT_TRUE(SameBytes(a.weight_table, s.weight_table));
    EXPECT_EQ(a.history_size, s.history_size);
    EXPECT_TRUE(SameBytes(a.block6448, s.block6448));
    EXPECT_TRUE(SameBytes(a.preflash, s.preflash));
    // Compares all eight records at once although the element types differ. This works because the
    // header asserts equal record sizes, and it also shows that the member-by-member copy leaves
    // no record out.
    EXPECT_TRUE(SameBytes(a.outdoor_special, s.outdoor_special));
    EXPECT_TRUE(SameBytes(a.outdoor_special9, s.outdoor_special9));
    EXPECT_TRUE(SameBytes(a.single_color, s.single_color));
    EXPECT_TRUE(SameBytes(a.mlc_zone, s.mlc_zone));
    EXPECT_EQ(a.mlc_zone_count, s.mlc_zone_count);
    EXPECT_TRUE(SameBytes(a.mlc_record, s.mlc_record));
    EXPECT_TRUE(SameBytes(a.calibration, s.calibration));
    EXPECT_EQ(a.scale_count, s.scale_count);
    EXPECT_TRUE(SameBytes(a.default_initial_gains, s.default_initial_gains));
    EXPECT_TRUE(SameBytes(a.manual_gains, s.manual_gains));
    EXPECT_TRUE(SameBytes(a.block16748, s.block16748));
    EXPECT_TRUE(SameBytes(a.extreme_entry, s.extreme_entry));
    EXPECT_TRUE(SameBytes(a.flash, s.flash));
    EXPECT_TRUE(SameBytes(a.triangle_table, s.triangle_table));
    EXPECT_TRUE(SameBytes(a.table25248, s.table25248));
  }
  // Checked after the loop, so a log line from any of the specs would fail the test.
  EXPECT_TRUE(awb_testing::TakeAwbLog().empty());
}

// A section whose every byte differs from its neighbours: each copied group lands unchanged and
// nothing from the section reaches the reserved area the parser leaves zero.
TEST_F(ChromatixWrapperTest, PatternedSectionKeepsEveryCopiedByte) {
  auto* bytes = reinterpret_cast<uint8_t*>(section_.get());
  // The first bytes are 7, 138 and 13, the last being 269 modulo 256. As 131 is odd, the pattern
  // repeats only after 256 bytes, so a group read from a wrong offset mismatches unless the shift
  // is a multiple of 256.
  for (size_t i = 0; i < sizeof(*section_); ++i) bytes[i] = static_cast<uint8_t>(i * 131 + 7);
  ASSERT_EQ(parse_AWB_chromatix(section_.get(), adapter_.get()), 1);
  const awb_algo_struct_type& s = *section_;
  const awb_algo_tuning_adapter& a = *adapter_;
  // The pattern ignores member types, and some floats may come out as NaN. The checks from here on
  // therefore compare bytes and leave out the converted fields.
  EXPECT_TRUE(SameBytes(a.screening, s.screening));
  EXPECT_TRUE(SameBytes(a.table340, s.table340));
  EXPECT_TRUE(SameBytes(a.table1168, s.table1168));
  EXPECT_TRUE(SameBytes(a.block1552, s.block1552));
  EXPECT_TRUE(SameBytes(a.block4092, s.block4092));
  EXPECT_TRUE(SameBytes(a.block5668, s.block5668));
  EXPECT_TRUE(SameBytes(a.block8080, s.block8080));
  EXPECT_TRUE(SameBytes(a.block15876, s.block15876));
  EXPECT_TRUE(SameBytes(a.extreme_cct, s.extreme_cct));
  EXPECT_TRUE(SameBytes(a.extreme_blue_limit, s.extreme_blue_limit));
  EXPECT_TRUE(SameBytes(a.block16384, s.block16384));
  EXPECT_TRUE(SameBytes(a.grey_zone_cluster_weight, s.grey_zone_cluster_weight));
  EXPECT_TRUE(SameBytes(a.green_offsets, s.green_offsets));
  EXPECT_TRUE(SameBytes(a.block16844, s.block16844));
  EXPECT_TRUE(SameBytes(a.triangle_words, s.triangle_words));
  EXPECT_TRUE(SameBytes(a.temporal, s.temporal));
  EXPECT_TRUE(SameBytes(a.gain_update, s.gain_update));
  EXPECT_TRUE(SameBytes(a.frame_switches, s.frame_switches));
  EXPECT_TRUE(SameBytes(a.dual_led_settings, s.dual_led_settings));
  // Sized from the member itself, so the check still covers the whole area if `reserved` grows or
  // shrinks. It relies on SetUp having zeroed the adapter, since the parser does not clear these
  // bytes.
  const uint8_t zero_reserved[sizeof(a.reserved)] = {};
  EXPECT_TRUE(SameBytes(a.reserved, zero_reserved));
}

}  // namespace
