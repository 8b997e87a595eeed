/*
 * Checks both parse functions on sections made in memory, either by putting single values at byte
 * offsets of an AecSectionBuilder or by generating whole sections from the blob specs. Most tests
 * go through Parsed, which runs the layout parse and then the extension groups on the same bytes
 * and keeps both results. Expected values are literals or are read back from the section at the
 * same offset, so the tests pin the offsets as well as the conversions. Refusals are also checked
 * through the log text.
 */
#include "camera/stats/aec/common/stats_chromatix_wrapper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "camera/stats/aec/core/aec_core_test_support.h"
#include "tools/camera_tuning_gen/camera_tuning_gen.h"

namespace {

using camera_tuning_gen::AecSectionBuilder;

// The section of a builder parsed as the tuning load parses it: its layout, then the groups after it
// as far as the first `bytes` of the builder's section hold them (all of them by default). The
// section is copied into a buffer of exactly `bytes`, so that a read past them is caught.
struct Parsed {
  std::unique_ptr<aec_tuning_adapter> adapter = std::make_unique<aec_tuning_adapter>();
  std::unique_ptr<aec_plugin_tuning_adapter> group = std::make_unique<aec_plugin_tuning_adapter>();
  // `bytes` must cover at least the layout, or the first expectation below fails, and it must not
  // exceed what the builder holds.
  explicit Parsed(const AecSectionBuilder& b, size_t bytes = kAecTuningExtendedBytes) {
    // The pattern makes a field that the parse forgets to write stand out. On zeroed memory, a
    // test that expects 0 would pass without any write.
    std::memset(adapter.get(), 0xA5, sizeof(*adapter));
    std::memset(group.get(), 0xA5, sizeof(*group));
    std::unique_ptr<uint8_t[]> section(new uint8_t[bytes]);
    std::memcpy(section.get(), b.data(), bytes);
    EXPECT_EQ(parse_AEC_chromatix(section.get(), bytes, adapter.get()), 1);
    EXPECT_EQ(parse_AEC_extension_groups(section.get(), bytes, adapter.get(), group.get()), 1);
  }
  // Lets a test write p->generic for the adapter's fields. The plug-in group is reached through
  // p.group.
  const aec_tuning_adapter* operator->() const { return adapter.get(); }
};

// The base class supplies Logged, which the refusal tests use to look for a message.
class ChromatixParseTest : public aec_testing::CoreTest {};

// Reads the expected value straight from the section bytes, without the parser's own reader.
// memcpy copes with an unaligned offset.
template <typename T>
T At(const std::vector<uint8_t>& bytes, size_t offset) {
  T v;
  std::memcpy(&v, bytes.data() + offset, sizeof(T));
  return v;
}

TEST_F(ChromatixParseTest, NullArgumentsAreRefusedWithTheirMessages) {
  aec_tuning_adapter adapter;
  aec_plugin_tuning_adapter group;
  AecSectionBuilder empty;
  // The size passed is valid in each call here, so the null pointer alone causes the refusal.
  EXPECT_EQ(parse_AEC_chromatix(nullptr, kAecTuningLayoutBytes, &adapter), 0);
  EXPECT_TRUE(Logged("error: tuning_info is NULL"));
  EXPECT_EQ(parse_AEC_chromatix(empty.data(), kAecTuningLayoutBytes, nullptr), 0);
  EXPECT_TRUE(Logged("error: tuning_adapter is NULL"));
  EXPECT_EQ(parse_AEC_extension_groups(nullptr, kAecTuningLayoutBytes, &adapter, &group), 0);
  // A null group and a null adapter are refused alike, and here only the return value is checked.
  EXPECT_EQ(parse_AEC_extension_groups(empty.data(), kAecTuningLayoutBytes, &adapter, nullptr), 0);
  EXPECT_EQ(parse_AEC_extension_groups(empty.data(), kAecTuningLayoutBytes, nullptr, &group), 0);
}

// The parse reads the section's layout and nothing past it: a section of exactly the layout's size
// parses (in a buffer of that size, so that a read past it is caught), and the groups after the
// layout are taken only as far as the section holds each of them whole; one byte less than the
// layout is refused with the adapter left as it was.
TEST_F(ChromatixParseTest, TheParseStaysInsideTheSection) {
  AecSectionBuilder b;
  // Each part of the section gets a nonzero marker in its first word, and the layout one in its
  // last field too, so a part that is cut off can be told from one that was read.
  b.put<uint32_t>(0, 77);                        // start_exp_index
  b.put<uint16_t>(14380, 9);                     // the layout's last field
  b.put<uint32_t>(aec_section::kIrMode, 1);      // IR mode enable
  b.put<uint32_t>(aec_section::kShdrMode, 1);    // sensor-HDR enable
  b.put<uint32_t>(aec_section::kPluginTuning, 1);
  // Each row cuts the section at a different length and lists the markers that should survive. The
  // lengths sit on a group's border or one byte before it: at kShdrMode the IR group is whole and
  // gives 1, one byte less gives 0.
  const struct {
    size_t bytes;
    uint32_t ir, shdr, plugin;
  } cases[] = {
      {kAecTuningLayoutBytes, 0, 0, 0},
      {aec_section::kShdrMode - 1, 0, 0, 0},  // the IR group one byte short
      {aec_section::kShdrMode, 1, 0, 0},
      {aec_section::kPluginTuning, 1, 1, 0},
      {kAecTuningExtendedBytes - 1, 1, 1, 0},
      {kAecTuningExtendedBytes, 1, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const Parsed p(b, c.bytes);
    EXPECT_EQ(p->generic.start_exp_index, 77u);
    EXPECT_EQ(p->motion_tail_.u8, 9u);
    EXPECT_EQ(p->ir_mode.enable, c.ir);
    EXPECT_EQ(p->shdr_mode.enable, c.shdr);
    // The marker was put into the first four bytes of the group, so they are read raw, without
    // naming a member.
    uint32_t plugin_word;
    std::memcpy(&plugin_word, p.group.get(), sizeof(plugin_word));
    EXPECT_EQ(plugin_word, c.plugin);
  }
  auto adapter = std::make_unique<aec_tuning_adapter>();
  std::memset(adapter.get(), 0xA5, sizeof(*adapter));
  // One byte under the layout is the longest section that must be refused.
  std::unique_ptr<uint8_t[]> short_section(new uint8_t[kAecTuningLayoutBytes - 1]);
  std::memcpy(short_section.get(), b.data(), kAecTuningLayoutBytes - 1);
  EXPECT_EQ(parse_AEC_chromatix(short_section.get(), kAecTuningLayoutBytes - 1, adapter.get()), 0);
  EXPECT_TRUE(Logged("error: tuning section of 14381 bytes, 14382 needed"));
  const auto* bytes = reinterpret_cast<const uint8_t*>(adapter.get());
  // Looking at every byte shows that the refusal came before any write, not just that some fields
  // were spared.
  EXPECT_TRUE(std::all_of(bytes, bytes + sizeof(*adapter), [](uint8_t v) { return v == 0xA5; }));
}

// A generated section parses field by field into the adapter.
TEST_F(ChromatixParseTest, AGeneratedSectionRoundTrips) {
  for (const auto& spec : camera_tuning_gen::chromatix_blob_specs()) {
    // Names the blob spec in a failure, since the same expectations run for each one.
    SCOPED_TRACE(spec.library + " " + std::to_string(spec.row));
    const std::vector<uint8_t> s = camera_tuning_gen::generate_aec_section(spec);
    auto a = std::make_unique<aec_tuning_adapter>();
    // An assertion rather than an expectation, because the comparisons below mean nothing after a
    // failed parse.
    ASSERT_EQ(parse_AEC_chromatix(s.data(), s.size(), a.get()), 1);
    const aec_generic_tuning_adapter& g = a->generic;
    EXPECT_EQ(g.start_exp_index, At<uint32_t>(s, 0));
    EXPECT_EQ(g.tol_pct, At<float>(s, 12));
    EXPECT_EQ(g.iso100_gain, At<float>(s, 28));
    EXPECT_EQ(g.subsampling_factor, At<uint16_t>(s, 48));
    // These literals hold for all the specs, as do the others in this loop. Values that may differ
    // between specs are read back with At.
    EXPECT_EQ(g.ev.steps_per_ev, 6);
    EXPECT_EQ(g.ev.min_num, -2);
    EXPECT_EQ(g.ev.max_num, 2);
    // 196 bytes from 72 reach 268, where the second table starts, so the two comparisons cover the
    // whole run.
    EXPECT_EQ(std::memcmp(g.ev.table, s.data() + 72, 196), 0);
    EXPECT_EQ(std::memcmp(g.ev.bracket_table, s.data() + 268, 196), 0);
    EXPECT_EQ(g.luma_weight_tuning.ref_gains[2], At<float>(s, 488));
    // The cast drops the fraction as the parser does. It matches only for a stored value of 1 or
    // more, since smaller ones fall back to start_exp_index.
    EXPECT_EQ(g.fast_aec.start_index, static_cast<int32_t>(At<float>(s, 540)));
    EXPECT_EQ(g.fast_aec.min_settled_frames, 2);
    EXPECT_EQ(g.lls.params[9], At<float>(s, 612));
    EXPECT_EQ(g.lls.last_param, At<float>(s, 668));
    EXPECT_EQ(g.warm_start_enable, 1u);
    // Compared with a float tolerance because the value comes from a division by 100.
    EXPECT_FLOAT_EQ(g.warm_start_range, 0.6f);
    EXPECT_EQ(g.lux_index_filter_factor, At<float>(s, 628));
    EXPECT_EQ(g.generic_tail_f, 8);
    // The expectation follows the switch at 672, so specs with frame skip on and off can share
    // this line.
    EXPECT_EQ(a->dynamic_frame_skip.min_fps, At<float>(s, 672) == 1.0f ? 10u : 15u);
    EXPECT_EQ(a->misc_floats[6], At<float>(s, 528));
    EXPECT_EQ(a->face_target[0], 1u);
    EXPECT_EQ(a->face_target[8], 4u);
    EXPECT_EQ(a->face_target[17], At<uint32_t>(s, 764));
    // Groups 5 to 9 keep the section's bytes, 1744 bytes earlier.
    EXPECT_EQ(std::memcmp(&a->exposure_table, s.data() + aec_section::kExposureTable, sizeof(a->exposure_table)), 0);
    EXPECT_EQ(a->luma_target.count, 6u);
    EXPECT_EQ(std::memcmp(a->luma_target.targets, s.data() + 8280, 24), 0);
    // 2048 bytes are two tables of 256 floats, so this covers the center table and the spot table
    // behind it.
    EXPECT_EQ(std::memcmp(a->center_table, s.data() + aec_section::kCenterTable, 2048), 0);
    EXPECT_EQ(a->fast_conv.last, 6);
    EXPECT_EQ(a->slow_conv.f72[7], At<float>(s, 10520));
    // LED table 3, entry 5: 16-byte section entries with a 256-byte table stride.
    const size_t led = aec_section::kLedMatchTable + 3 * 256 + 5 * 16;
    EXPECT_EQ(a->flash.led_match_table[3][5].led1_current, At<uint16_t>(s, led));
    EXPECT_EQ(a->flash.led_match_table[3][5].led2_current, At<uint16_t>(s, led + 2));
    EXPECT_EQ(a->flash.led_match_table[3][5].flux, At<float>(s, led + 12));
    EXPECT_EQ(a->flash.flux_check_enable, 0u);
    EXPECT_EQ(a->flash.hybrid_max_adjust, 3);
    EXPECT_EQ(a->flash.k_cap_floor, 1.5f);
    EXPECT_EQ(a->touch.i24, 5);
    EXPECT_EQ(a->touch.i28, 20);
    EXPECT_EQ(std::memcmp(&a->extreme_color, s.data() + aec_section::kExtremeColor, 180), 0);
    EXPECT_EQ(a->histogram.num_lux_zones, 6u);
    // Zones are 112 bytes apart, so this field lies 4 * 112 + 14 = 462 bytes after the first zone.
    EXPECT_EQ(a->histogram.zones[4].hist_dark_high_ref, At<uint16_t>(s, aec_section::kHistZones + 4 * 112 + 14));
    // The 52 is made of 40 for the start of the array, 8 for its element 1 and 4 for `end` within
    // that element.
    EXPECT_EQ(a->histogram.zones[2].sat_pushdown_pct[1].end, At<float>(s, aec_section::kHistZones + 2 * 112 + 52));
    EXPECT_EQ(a->histogram.zones[5].adrc_curve[3], At<float>(s, aec_section::kHistZones + 5 * 112 + 108));
    EXPECT_EQ(a->histogram.max_dark_boost_ratio, 1.5f);
    EXPECT_EQ(a->histogram.adrc_curve_enable[0], 1);
    EXPECT_EQ(a->histogram.adrc_antibanding_cap_enable, 1);
    // The twelve ROI arrays lie one after the other, each filled with its one section value.
    const float* arrays = a->histogram.dark_roi_max_target_ratio;
    // The index runs on from the first array through the other eleven, so the test also fixes
    // their order in the adapter. For k = 2 and i = 1 it reads element 13 and expects the float at
    // 14156.
    for (int k = 0; k < 12; ++k) {
      for (int i = 0; i < 6; ++i) EXPECT_EQ(arrays[6 * k + i], At<float>(s, 14148 + 4 * k)) << k;
    }
    // The last of the twelve values: 14148 + 4 * 11 = 14192.
    EXPECT_EQ(a->histogram.roi_luma_ratio_trigger[3][5], At<float>(s, 14192));
    EXPECT_EQ(a->hdr.ratio, 4.0f);
    EXPECT_EQ(a->led_fd.i28, 5);
    EXPECT_EQ(a->led_fd.face_flash_target, 300);
    EXPECT_EQ(a->motion_tail_.u8, 3);
  }
}

TEST_F(ChromatixParseTest, AnEmptySectionTakesTheDefaults) {
  AecSectionBuilder b;
  // The one value set, because the fast start index falls back to it. The value 250 shows that the
  // fallback is this field and not a constant.
  b.put<uint32_t>(0, 250);
  const Parsed p(b);
  const aec_generic_tuning_adapter& g = p->generic;
  EXPECT_EQ(g.fast_aec.start_index, 250);
  EXPECT_EQ(g.fast_aec.startup_skip, 4);
  EXPECT_EQ(g.fast_aec.skip, 3);
  EXPECT_EQ(g.fast_aec.min_settled_frames, 1);
  EXPECT_EQ(g.aggressive_aec.startup_skip, 3u);
  EXPECT_EQ(g.aggressive_aec.skip, 2u);
  EXPECT_FLOAT_EQ(g.aggressive_aec.luma_tol_perc, 0.10f);
  EXPECT_EQ(g.aggressive_aec.max_frames_conv, 13u);
  EXPECT_EQ(g.aggressive_aec.min_settled_frames, 1u);
  EXPECT_EQ(g.aggressive_aec.min_awb_settle_count, 3u);
  EXPECT_FLOAT_EQ(g.warm_start_range, 0.60f);
  EXPECT_EQ(g.lux_index_filter_factor, 0.5f);
  EXPECT_EQ(g.generic_tail_a, 0.5f);
  EXPECT_EQ(g.generic_tail_b, 0.8f);
  EXPECT_EQ(p->dynamic_frame_skip.enable, 1u);
  EXPECT_EQ(p->dynamic_frame_skip.min_fps, 15u);
  EXPECT_EQ(p->dynamic_frame_skip.max_skip, 1u);
  EXPECT_EQ(p->dynamic_frame_skip.exp_range_thresh, 1u);
  EXPECT_EQ(p->hdr.ratio, 8.0f);
  EXPECT_EQ(p->flash.k_cap_floor, 1.0f);
  EXPECT_EQ(p->histogram.max_dark_boost_ratio, 1.0f);
  // Parsed fills the adapter with 0xA5 first, so a 0 here has to be written by the parse.
  EXPECT_EQ(p->flash.flux_check_enable, 0u);
}

// The LED convergence words of the flash block are read as the block stores them, beside the bytes after.
TEST_F(ChromatixParseTest, TheFlashBlockCarriesTheLedConvergenceTuning) {
  AecSectionBuilder b;
  // Seven distinct values fill the 28 bytes from 12444 to 12471, so a swapped or shifted member
  // shows up as a wrong number.
  b.put<uint32_t>(12444, 200);
  b.put<int32_t>(12448, -12);
  b.put<float>(12452, 0.25f);
  b.put<float>(12456, 0.05f);
  b.put<int32_t>(12460, 230);
  b.put<int32_t>(12464, 6);
  b.put<float>(12468, 0.75f);
  // The first word behind the convergence tuning. It would turn up in the wrong place if that
  // struct grew or shrank.
  b.put<uint32_t>(12472, 0xABCDu);
  b.put<float>(12484, 3.0f);
  const Parsed p(b);
  const auto& c = p->flash.led_conv;
  EXPECT_EQ(c.bright_luma, 200u);
  EXPECT_EQ(c.luma_margin, -12);
  EXPECT_EQ(c.bright_sat, 0.25f);
  EXPECT_EQ(c.sat_margin, 0.05f);
  EXPECT_EQ(c.luma_limit, 230);
  EXPECT_EQ(c.step_limit, 6);
  EXPECT_EQ(c.speed, 0.75f);
  uint32_t after = 0;
  // b3112 and b3124 are compared by their leading bytes, copied out so that the check does not
  // depend on their declared types.
  std::memcpy(&after, p->flash.b3112, sizeof(after));
  EXPECT_EQ(after, 0xABCDu);
  float next = 0.0f;
  std::memcpy(&next, p->flash.b3124, sizeof(next));
  EXPECT_EQ(next, 3.0f);
}

// The IR-mode and sensor-HDR groups follow the section's own layout, each in the adapter's layout,
// and the bytes between the two groups and the layout's end belong to neither.
TEST_F(ChromatixParseTest, TheIrModeAndSensorHdrGroupsFollowTheSectionLayout) {
  AecSectionBuilder b;
  // The empty braces zero the members not set below, so the later memcmp compares known values.
  aec_ir_mode_adapter ir{};
  ir.enable = 1;
  ir.region_weight[0] = 0.5f;
  // The first and the last weight are set, to catch a table that is cut short or shifted.
  ir.region_weight[255] = 2.0f;
  ir.ir_speed = 0.25f;
  ir.ir_level_max = 10;
  ir.ir_level_min = 1;
  ir.day2ir_exp_index = 300;
  ir.rb_ratio_min = 70;
  aec_shdr_mode_adapter shdr{};
  shdr.enable = 1;
  shdr.lut_count = 2;
  shdr.lut[1] = {4.0f, 0.7f, 1.1f, 0.9f, 8, 250};
  shdr.lux_table[0] = {100, 1.0f, 16.0f, 1.0f};
  shdr.gamma_applied = 1;
  // The two groups are joined without a gap, so the test also requires the sensor-HDR group to
  // start right where the IR group ends.
  std::vector<uint8_t> bytes(sizeof(ir) + sizeof(shdr));
  std::memcpy(bytes.data(), &ir, sizeof(ir));
  std::memcpy(bytes.data() + sizeof(ir), &shdr, sizeof(shdr));
  // Written byte by byte, because the builder is given the raw image of two structs and not single
  // fields.
  for (size_t i = 0; i < bytes.size(); ++i) b.put<uint8_t>(aec_section::kIrMode + i, bytes[i]);
  b.put<uint16_t>(kAecTuningLayoutBytes, 0xFFFF);  // the two bytes before the IR group are not read
  const Parsed p(b);
  EXPECT_EQ(std::memcmp(&p->ir_mode, &ir, sizeof(ir)), 0);
  EXPECT_EQ(std::memcmp(&p->shdr_mode, &shdr, sizeof(shdr)), 0);
  // The 0xFFFF was put directly behind this field. A read two bytes too late would show it here.
  EXPECT_EQ(p->motion_tail_.u8, 0u);
  // A section of the layout alone (all zero after it) leaves both modes off.
  const Parsed none{AecSectionBuilder()};
  // Parsed passes the full extended size here, so the groups are present and these zeros are
  // copied from the section rather than filled in for a missing group.
  EXPECT_EQ(none->ir_mode.enable, 0u);
  EXPECT_EQ(none->shdr_mode.enable, 0u);
}

// The float-to-integer, boolean and default conversions, one field per row.
TEST_F(ChromatixParseTest, ConversionsAndDefaults) {
  using Check = std::function<void(const aec_tuning_adapter&)>;
  // Each row puts a few floats into a fresh section and checks the fields that depend on them. The
  // offsets are the section's, so a row can also show which stored value reaches which member.
  const struct {
    const char* name;
    std::vector<std::pair<size_t, float>> fields;
    Check check;
  } cases[] = {
      {"filter 0.005", {{628, 0.005f}}, [](const aec_tuning_adapter& a) { EXPECT_EQ(a.generic.lux_index_filter_factor, 0.5f); }},
      {"filter 0.01", {{628, 0.01f}}, [](const aec_tuning_adapter& a) { EXPECT_EQ(a.generic.lux_index_filter_factor, 0.01f); }},
      {"skip switch 0.999", {{672, 0.999f}, {536, 12.0f}, {532, 3.0f}},
       [](const aec_tuning_adapter& a) {
         // The stored 12 and 3 must be ignored, since only exactly 1.0 turns them on.
         EXPECT_EQ(a.dynamic_frame_skip.min_fps, 15u);
         EXPECT_EQ(a.dynamic_frame_skip.max_skip, 1u);
       }},
      {"skip switch 1.0", {{672, 1.0f}, {536, 12.9f}, {532, 3.7f}},
       [](const aec_tuning_adapter& a) {
         // 12.9 and 3.7 lose their fractions; rounding would give 13 and 4.
         EXPECT_EQ(a.dynamic_frame_skip.min_fps, 12u);
         EXPECT_EQ(a.dynamic_frame_skip.max_skip, 3u);
       }},
      {"LED-FD clamp", {{14236, 1.7f}, {14240, -0.2f}},
       [](const aec_tuning_adapter& a) {
         // 1.7 is cut to 1 and -0.2 is raised to 0, one value for each end of the clamp.
         EXPECT_EQ(a.led_fd.blend_size_high, 1.0f);
         EXPECT_EQ(a.led_fd.blend_size_low, 0.0f);
       }},
      {"LED-FD order", {{14236, 0.3f}, {14240, 0.6f}},
       [](const aec_tuning_adapter& a) {
         // The high size is raised to the low one; the low one is not pulled down to 0.3.
         EXPECT_EQ(a.led_fd.blend_size_high, 0.6f);
         EXPECT_EQ(a.led_fd.blend_size_low, 0.6f);
       }},
      {"truncation toward zero", {{544, 6.9f}, {624, -2.7f}, {14228, 130.0f}, {560, -3.5f}},
       [](const aec_tuning_adapter& a) {
         EXPECT_EQ(a.generic.fast_aec.startup_skip, 6);
         EXPECT_EQ(a.generic.generic_tail_c, -2);
         // 130 does not fit in 8 signed bits and ends as -126. The cast states that expectation
         // without the number.
         EXPECT_EQ(a.led_fd.i28, static_cast<int8_t>(130));
         EXPECT_EQ(a.touch.i28, -3);
       }},
      {"booleans", {{676, 0.9f}, {640, 2.0f}},
       [](const aec_tuning_adapter& a) {
         // 0.9 is truncated before the test, so it counts as off although it is above zero.
         EXPECT_EQ(a.generic.fast_aec.use_digital_gain, 0u);
         EXPECT_EQ(a.generic.warm_start_enable, 1u);
       }},
      {"unsigned of a negative", {{572, -4.0f}, {660, 20.5f}},
       [](const aec_tuning_adapter& a) {
         // A negative float has to end at 0 and not wrap to a large unsigned value.
         EXPECT_EQ(a.generic.lls.enable, 0u);
         EXPECT_EQ(a.generic.aggressive_aec.max_frames_conv, 20u);
       }},
      {"percentages", {{644, 40.0f}, {656, 5.0f}},
       [](const aec_tuning_adapter& a) {
         EXPECT_FLOAT_EQ(a.generic.warm_start_range, 0.4f);
         EXPECT_FLOAT_EQ(a.generic.aggressive_aec.luma_tol_perc, 0.05f);
       }},
      {"fast-convergence reorder", {{10356, 1.0f}, {10360, 2.0f}, {10364, 3.0f}, {10368, 4.0f}, {10372, 5.9f}},
       [](const aec_tuning_adapter& a) {
         // Four different inputs make the permutation visible: stored in the order 1, 2, 3, 4,
         // they arrive as 1, 3, 4, 2.
         EXPECT_EQ(a.fast_conv.f[0], 1.0f);
         EXPECT_EQ(a.fast_conv.f[1], 3.0f);
         EXPECT_EQ(a.fast_conv.f[2], 4.0f);
         EXPECT_EQ(a.fast_conv.f[3], 2.0f);
         EXPECT_EQ(a.fast_conv.last, 5);
       }},
      {"slow-convergence tail order", {{10484, 1.0f}, {10488, 2.0f}},
       [](const aec_tuning_adapter& a) {
         EXPECT_EQ(a.slow_conv.f64[0], 2.0f);
         EXPECT_EQ(a.slow_conv.f64[1], 1.0f);
       }},
      {"face fix-up", {{12616, 0.7f}, {12668, 0.2f}, {12672, -1.0f}, {12676, 0.9f}},
       [](const aec_tuning_adapter& a) {
         EXPECT_EQ(a.face.f56, 0.7f);
         EXPECT_EQ(a.face.f60[0], 0.7f);
         // The stored 0.9 is replaced by the middle value as it stands, so the result is -1.0 and
         // not 0.
         EXPECT_EQ(a.face.f60[2], -1.0f);
       }},
      {"face kept", {{12616, 0.7f}, {12668, 0.2f}, {12672, 0.5f}, {12676, 0.9f}},
       [](const aec_tuning_adapter& a) {
         // With a positive middle value the fix-up is skipped and the stored numbers stay.
         EXPECT_EQ(a.face.f60[0], 0.2f);
         EXPECT_EQ(a.face.f60[2], 0.9f);
       }},
      {"dark boost and HDR floors", {{14028, 0.5f}, {14196, 0.99f}},
       [](const aec_tuning_adapter& a) {
         // The two floors differ: a boost of 0.5 rises to 1.0, the limit itself, while a ratio of
         // 0.99 jumps to the default 8.0.
         EXPECT_EQ(a.histogram.max_dark_boost_ratio, 1.0f);
         EXPECT_EQ(a.hdr.ratio, 8.0f);
       }},
      {"flash and generic area", {{492, 2.9f}, {500, 0.25f}, {12568, 2.0f}},
       [](const aec_tuning_adapter& a) {
         EXPECT_EQ(a.flash.hybrid_max_adjust, 2);
         EXPECT_EQ(a.flash.f3172, 0.25f);
         EXPECT_EQ(a.flash.k_cap_floor, 2.0f);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AecSectionBuilder b;
    // The pair holds a float, so put writes four float bytes at the offset. Each case starts from
    // a new builder, and no value carries over to the next one.
    for (const auto& [offset, value] : c.fields) b.put(offset, value);
    const Parsed p(b);
    c.check(*p.adapter);
  }
}

// The five pairs are blended by the slow speed read from the same section.
TEST_F(ChromatixParseTest, SlowConvergencePairsBlendWithTheSpeed) {
  // 0 must return the first value of each pair and 1 the second. 0.25 tells a true blend from a
  // plain choice between them.
  for (float speed : {0.0f, 0.25f, 1.0f}) {
    SCOPED_TRACE(speed);
    AecSectionBuilder b;
    b.put<float>(10408, speed);
    for (int k = 0; k < 5; ++k) {
      // Each pair gets its own numbers, so a wrong stride or swapped ends cannot pass. The last
      // pair starts at 10436 + 32 = 10468.
      b.put<float>(10436 + 8 * k, 10.0f * (k + 1));
      b.put<float>(10440 + 8 * k, 100.0f * (k + 1));
    }
    const Parsed p(b);
    EXPECT_EQ(p->slow_conv.speed, speed);
    for (int k = 0; k < 5; ++k) {
      const float lo = 10.0f * (k + 1);
      const float hi = 100.0f * (k + 1);
      // Exact equality works because the expectation uses the same expression as the parser. For
      // the first pair at 0.25 it is 7.5 + 25 = 32.5.
      EXPECT_EQ(p->slow_conv.blended[k], lo * (1.0f - speed) + hi * speed) << k;
    }
  }
}

}  // namespace
