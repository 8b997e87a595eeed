/*
 * Turns one flat tuning section, read at fixed byte offsets, into the fields of the exposure
 * tuning adapter. parse_AEC_chromatix checks the pointers and the size once, then wraps the bytes
 * in a Section whose reads have no bounds check, so the literal offsets below rest on that one
 * test. Three helpers fill the generic, flash and histogram groups, and the smaller groups are
 * filled inline. Some fields depend on others read earlier, such as the blended convergence pairs
 * on their speed. The groups behind the layout go through parse_AEC_extension_groups, where each
 * has its own size test.
 */
#include "camera/stats/aec/common/stats_chromatix_wrapper.h"

#include <cstring>
#include <type_traits>

#include "camera/common/float_to_integer.h"
#include "camera/stats/aec/core/aec_log.h"

#define AEC_CHROMATIX_LOG(mask, format, ...) \
  AEC_CORE_LOG("stats_chromatix_wrapper", mask, format, ##__VA_ARGS__)

namespace {

using camera_common::float_to_integer;

// Little-endian reads from the section at byte offsets.
class Section {
 public:
  // The section is borrowed, so its bytes must outlive this object. No length is kept, and the
  // caller has to prove the size before the first read.
  explicit Section(const void* base) : base_(static_cast<const uint8_t*>(base)) {}
  template <typename T>
  T Get(size_t offset) const {
    static_assert(std::is_trivially_copyable<T>::value, "plain value");
    T v;
    // memcpy rather than a pointer cast, because neither the base address nor the offset is known
    // to be aligned for T.
    std::memcpy(&v, base_ + offset, sizeof(T));
    return v;
  }
  float F(size_t offset) const { return Get<float>(offset); }
  uint32_t U32(size_t offset) const { return Get<uint32_t>(offset); }
  uint16_t U16(size_t offset) const { return Get<uint16_t>(offset); }
  // For integers that the section stores as floats. The fraction is dropped toward zero, so 6.9
  // gives 6 and -2.7 gives -2.
  int32_t ToInt(size_t offset) const { return float_to_integer<int32_t>(F(offset)); }
  uint32_t ToU32(size_t offset) const { return float_to_integer<uint32_t>(F(offset)); }
  // The test runs on the truncated value, so 0.9 becomes 0 and reads as off, while 2.0 reads as
  // on. Negative values are off too.
  uint32_t ToBool(size_t offset) const { return ToInt(offset) > 0 ? 1u : 0u; }
  void Copy(void* to, size_t offset, size_t bytes) const { std::memcpy(to, base_ + offset, bytes); }
  // `count` is in floats, while Copy takes bytes.
  void Floats(float* to, size_t offset, size_t count) const {
    for (size_t i = 0; i < count; ++i) to[i] = F(offset + 4 * i);
  }

 private:
  const uint8_t* base_;
};

// Zero, negative values and NaN all give the fallback, since a comparison with NaN is false. A
// zero in the section therefore means unset.
float PositiveOr(float value, float fallback) { return value > 0.0f ? value : fallback; }

// Offsets count from the start of the section. start_exp_index has to be stored before
// fast_aec.start_index, which falls back to it.
void ParseGeneric(const Section& s, aec_generic_tuning_adapter* g) {
  g->start_exp_index = s.U32(0);
  g->tol_legacy = s.U16(4);
  g->tol_by_pct = s.U32(8);
  g->tol_pct = s.F(12);
  g->stream_on_skip_cnt = s.U32(16);
  g->startup_conv_speed = s.F(20);
  g->conv_index_gain = s.F(24);
  g->iso100_gain = s.F(28);
  g->manual_iso_antibanding_enable = s.U32(32);
  g->iso_quantization_enable = s.U32(36);
  g->max_exp_time = s.F(40);
  g->luma_target_default = s.U32(44);
  g->subsampling_factor = s.U16(48);
  g->ev_comp_ref_enable = s.U32(52);
  g->ev_comp_offset_enable = s.U32(56);
  g->ev_comp_ref_sensitivity = s.F(60);
  g->ev.steps_per_ev = s.U16(64);
  g->ev.min_num = s.Get<int16_t>(66);
  g->ev.max_num = s.Get<int16_t>(68);
  // The two tables lie end to end: 72 + 196 = 268 and 268 + 196 = 464, where the luma weights
  // begin. The byte counts come from the adapter's arrays, so resizing one of them changes what is
  // read here.
  s.Copy(g->ev.table, 72, sizeof(g->ev.table));
  s.Copy(g->ev.bracket_table, 268, sizeof(g->ev.bracket_table));
  s.Floats(g->luma_weight_tuning.weights, 464, 3);
  g->luma_weight_tuning.wb_adjust_enable = s.U32(476);
  s.Floats(g->luma_weight_tuning.ref_gains, 480, 3);

  const int32_t start_index = s.ToInt(540);
  // The test follows truncation, so a stored 0.9 counts as unset. An unset index with
  // start_exp_index 250 gives 250. The three counts below use the same test with fixed defaults.
  g->fast_aec.start_index = start_index < 1 ? static_cast<int32_t>(g->start_exp_index) : start_index;
  const int32_t startup_skip = s.ToInt(544);
  g->fast_aec.startup_skip = startup_skip < 1 ? 4 : startup_skip;
  const int32_t skip = s.ToInt(548);
  g->fast_aec.skip = skip < 1 ? 3 : skip;
  const int32_t settled = s.ToInt(552);
  g->fast_aec.min_settled_frames = settled < 1 ? 1 : settled;
  g->fast_aec.use_digital_gain = s.ToBool(676);

  g->lls.enable = s.ToU32(572);
  s.Floats(g->lls.params, 576, 10);
  // The ten params end at 576 + 40 = 616, where generic_tail_a begins, so the last one is read
  // from its own place further on.
  g->lls.last_param = s.F(668);

  g->generic_tail_a = PositiveOr(s.F(616), 0.5f);
  g->generic_tail_b = PositiveOr(s.F(620), 0.8f);
  g->generic_tail_c = s.ToInt(624);
  g->warm_start_enable = s.ToBool(640);
  // The section holds a percentage and the adapter a fraction: 40 gives 0.4. The fallback is in
  // percent as well, so it has to be chosen before the division, and an unset value gives 0.6.
  g->warm_start_range = PositiveOr(s.F(644), 60.0f) / 100.0f;
  // Here the raw float is tested before truncation, unlike in the fast_aec counts: 0.5 is
  // positive, passes the test and becomes 0, where fast_aec would take its default.
  g->aggressive_aec.startup_skip = float_to_integer<uint32_t>(PositiveOr(s.F(648), 3.0f));
  g->aggressive_aec.skip = float_to_integer<uint32_t>(PositiveOr(s.F(652), 2.0f));
  g->aggressive_aec.luma_tol_perc = PositiveOr(s.F(656), 10.0f) / 100.0f;
  g->aggressive_aec.max_frames_conv = float_to_integer<uint32_t>(PositiveOr(s.F(660), 13.0f));
  g->aggressive_aec.min_settled_frames = float_to_integer<uint32_t>(PositiveOr(s.F(664), 1.0f));
  // A constant; the section has no say in it.
  g->aggressive_aec.min_awb_settle_count = 3;
  g->generic_tail_d = s.ToU32(680);
  const float filter = s.F(628);
  // The filter is kept from about 0.01 upward. 0.005 * 100 = 0.5 truncates to 0 and selects the
  // default 0.5, while 0.01 * 100 gives 1 and stays 0.01.
  g->lux_index_filter_factor = float_to_integer<int32_t>(filter * 100.0f) < 1 ? 0.5f : filter;
  g->rgn_skip_pattern = s.ToInt(688);
  g->generic_tail_f = static_cast<int16_t>(s.ToInt(684));
  g->generic_tail_g = s.ToInt(632);
  g->generic_tail_h = s.F(636);
}

// Most of these fields lie from 10532 on, but three of them are taken from the generic area at 492
// to 500. Counts, indices and flags pass through as stored.
void ParseFlash(const Section& s, aec_flash_tuning_adapter* f) {
  f->led_low_lux_idx = s.U32(10532);
  f->led_high_lux_idx = s.U32(10536);
  f->flash_follows_snapshot_decision = s.U32(10540);
  // Set to 0 whatever the section holds, so the field does not keep an earlier value of the
  // adapter.
  f->flux_check_enable = 0;
  f->dual_led_enable = s.U32(10544);
  f->locus_slope = s.F(10548);
  f->led_power_size = s.U16(10552);
  f->led_mix_size = s.U16(10554);
  for (size_t t = 0; t < kAecLedTables; ++t) {
    for (size_t e = 0; e < kAecLedEntries; ++e) {
      // An entry takes 16 bytes: two 16-bit currents and three floats. Entry 5 of table 3 starts 3
      // strides and 80 bytes after the first table.
      const size_t at = aec_section::kLedMatchTable + t * aec_section::kLedMatchTableStride + e * 16;
      aec_led_match_entry& entry = f->led_match_table[t][e];
      entry.led1_current = s.U16(at);
      entry.led2_current = s.U16(at + 2);
      entry.ref_x = s.F(at + 4);
      entry.ref_y = s.F(at + 8);
      entry.flux = s.F(at + 12);
    }
  }
  f->cal_num = s.U16(12092);
  // The copies below use literal sizes, so these asserts stop the build if an adapter array no
  // longer matches the bytes written into it. The section's own runs join up, as in 12148 + 96 =
  // 12244 for the two ranges.
  static_assert(sizeof(f->cal_points) == 48 && sizeof(f->rg_range) == 96 && sizeof(f->cal_exp_index) == 48,
                "LED calibration tuning");
  s.Copy(f->cal_points, 12094, 48);
  f->use_tuned_flux = s.U32(12144);
  s.Copy(f->rg_range, 12148, 96);
  s.Copy(f->bg_range, 12244, 96);
  s.Copy(&f->flash_target, 12340, 24);
  s.Copy(f->cal_exp_index, 12364, 48);
  f->max_sample_diff = s.F(12412);
  f->samples_needed = s.U16(12416);
  f->frames_per_try = s.U16(12418);
  f->bias_exp_enable = s.U32(12420);
  f->bias_exp_strength = s.F(12424);
  f->bias_awb_enable = s.U32(12428);
  f->bias_awb_strength = s.F(12432);
  f->w3076[0] = s.U32(12436);
  f->w3076[1] = s.U32(12440);
  // 12444 + 28 = 12472 is where b3112 starts. A larger struct would pull those bytes into the
  // convergence tuning.
  static_assert(sizeof(f->led_conv) == 28, "LED convergence tuning");
  s.Copy(&f->led_conv, 12444, sizeof(f->led_conv));
  s.Copy(f->b3112, 12472, sizeof(f->b3112));
  s.Copy(f->b3124, 12484, 24);
  f->preview_flux = s.F(12508);
  f->high_flux = s.F(12512);
  f->hybrid_enable = s.U32(12516);
  f->w3160 = s.U32(12520);
  f->hybrid_max_adjust = s.ToInt(492);
  f->hybrid_luma_ref = s.ToInt(496);
  f->f3172 = s.F(500);
  f->k_adj_enable = s.ToInt(12524);
  f->speckle_enable = s.ToInt(12528);
  f->k_top_percentile = s.F(12532);
  f->sat_prevent_strength = s.F(12536);
  f->speckle_sat_start = s.F(12540);
  f->speckle_sat_end = s.F(12544);
  f->sat_luma_thresh = s.ToInt(12548);
  f->sat_thresh = s.F(12552);
  f->max_sat_ratio = s.F(12556);
  f->k_cap_percentile = s.F(12560);
  f->min_region_luma = s.ToInt(12564);
  const float v = s.F(12568);
  // Only an exact zero means unset here. Any other value, a negative one included, is kept.
  f->k_cap_floor = v == 0.0f ? 1.0f : v;
  f->blend_ratio_low = s.F(12572);
  f->blend_ratio_high = s.F(12576);
  f->f3232 = s.F(12580);
}

void ParseHistogram(const Section& s, aec_hist_metering_adapter* h) {
  h->enable = s.U32(13204);
  h->adrc_tuning_enable = s.U32(13208);
  h->dark_end_control_enable = s.U32(13212);
  h->num_lux_zones = s.U32(13216);
  s.Copy(h->lux_trigger, 13220, sizeof(h->lux_trigger));
  for (size_t z = 0; z < kAecLumaTargetZones; ++z) {
    // The stride is the size of the adapter's zone struct, so that struct has to stay as large as
    // a zone in the section. The fields read below end at 96 + 16 = 112 bytes.
    const size_t at = aec_section::kHistZones + z * sizeof(aec_hist_zone_adapter);
    aec_hist_zone_adapter& zone = h->zones[z];
    zone.max_target_ratio = s.F(at);
    zone.min_target_ratio = s.F(at + 4);
    zone.sat_pushup_ref = s.U16(at + 8);
    zone.sat_pushdown_ref = s.U16(at + 10);
    zone.hist_dark_low_ref = s.U16(at + 12);
    zone.hist_dark_high_ref = s.U16(at + 14);
    s.Copy(zone.sat_pushup_pct, at + 16, sizeof(zone.sat_pushup_pct));
    s.Copy(zone.sat_pushdown_pct, at + 40, sizeof(zone.sat_pushdown_pct));
    s.Copy(zone.hist_dark_pct, at + 64, sizeof(zone.hist_dark_pct));
    zone.max_drc_gain = s.F(at + 88);
    zone.adrc_conv_rate = s.F(at + 92);
    s.Floats(zone.adrc_curve, at + 96, 4);
  }
  h->target_filter_factor = s.F(13932);
  // The order of this list is the order of the floats from 13980 to 13996. Swapping two entries
  // would swap their settings without any error.
  int32_t* const cap[5] = {&h->adrc_antibanding_cap_enable, &h->ab_cap_index_50hz, &h->ab_cap_index_60hz,
                           &h->ab_cap_ramp_start, &h->ab_cap_ramp_end};
  for (int i = 0; i < 5; ++i) *cap[i] = s.ToInt(13980 + 4 * i);
  for (int i = 0; i < 4; ++i) h->adrc_curve_enable[i] = s.ToInt(13936 + 4 * i);
  h->unused_word = s.ToInt(13952);
  h->bin_clamp_enable = s.ToInt(14000);
  h->backlit_face_enable = s.ToInt(14004);
  h->backlit_ratio_high = s.F(14008);
  h->backlit_ratio_low = s.F(14012);
  h->backlit_face_offset_high = s.F(14016);
  h->backlit_face_offset_low = s.F(14020);
  h->max_dark_boost_ratio_enable = s.ToInt(14024);
  const float boost = s.F(14028);
  // Values below 1.0 are raised to 1.0, so 0.5 gives 1.0 and 1.5 is kept.
  h->max_dark_boost_ratio = boost < 1.0f ? 1.0f : boost;
  h->touch_roi_enable = s.ToInt(14140);
  h->face_roi_enable = s.ToInt(14144);
  // Twelve per-zone arrays in order, each filled with one section value.
  float* const arrays[12] = {h->dark_roi_max_target_ratio,   h->dark_roi_min_target_ratio,
                             h->dark_roi_dark_low_ref,       h->dark_roi_sat_pushdown_ref,
                             h->bright_roi_max_target_ratio, h->bright_roi_min_target_ratio,
                             h->bright_roi_dark_low_ref,     h->bright_roi_sat_pushdown_ref,
                             h->roi_luma_ratio_trigger[0],   h->roi_luma_ratio_trigger[1],
                             h->roi_luma_ratio_trigger[2],   h->roi_luma_ratio_trigger[3]};
  // One section float is spread over all zones of its array, so readers can index these limits by
  // zone like the others. Array 2 takes the float 8 bytes after kHistScalars.
  for (int a = 0; a < 12; ++a) {
    const float v = s.F(aec_section::kHistScalars + 4 * a);
    for (size_t i = 0; i < kAecLumaTargetZones; ++i) arrays[a][i] = v;
  }
}

// Clamps to 0..1. NaN fails both comparisons and gives 0.
float Unit(float v) { return v > 1.0f ? 1.0f : (v > 0.0f ? v : 0.0f); }

}  // namespace

// The three refusals come before the first write, which is what leaves a refused adapter
// unchanged. After them nothing can fail, and out-of-range values are replaced or clamped only
// where a line below does so.
int32_t parse_AEC_chromatix(const void* section, size_t section_bytes, aec_tuning_adapter* adapter) {
  if (section == nullptr) {
    AEC_CHROMATIX_LOG(kAecLogError, "error: tuning_info is NULL");
    return 0;
  }
  if (adapter == nullptr) {
    AEC_CHROMATIX_LOG(kAecLogError, "error: tuning_adapter is NULL");
    return 0;
  }
  // This is the bound for each literal offset in the parse. The last read is the 16-bit value at
  // 14380, so a new field behind it needs a larger layout size. Longer sections are accepted.
  if (section_bytes < kAecTuningLayoutBytes) {
    AEC_CHROMATIX_LOG(kAecLogError, "error: tuning section of %zu bytes, %zu needed", section_bytes,
                      kAecTuningLayoutBytes);
    return 0;
  }
  const Section s(section);
  aec_tuning_adapter& a = *adapter;

  ParseGeneric(s, &a.generic);

  // Frame skip: the section's values only when the switch is exactly 1.0.
  a.dynamic_frame_skip.enable = 1;
  // The comparison is exact: 0.999 takes the defaults 15 and 1 even when 536 and 532 hold values.
  // Frame skip stays enabled either way.
  if (s.F(672) == 1.0f) {
    a.dynamic_frame_skip.min_fps = s.ToU32(536);
    a.dynamic_frame_skip.max_skip = s.ToU32(532);
  } else {
    a.dynamic_frame_skip.min_fps = 15;
    a.dynamic_frame_skip.max_skip = 1;
  }
  a.dynamic_frame_skip.exp_range_thresh = 1;
  s.Floats(a.misc_floats, 504, 7);

  a.line_count_step = s.F(692);
  // Of these 18 words, the first and the ninth are stored as floats and need conversion. The
  // others are copied as raw 32-bit words.
  a.face_target[0] = static_cast<uint32_t>(s.ToInt(696));
  for (int i = 0; i < 7; ++i) a.face_target[1 + i] = s.U32(700 + 4 * i);
  a.face_target[8] = static_cast<uint32_t>(s.ToInt(728));
  for (int i = 0; i < 9; ++i) a.face_target[9 + i] = s.U32(732 + 4 * i);

  // Exposure table, metering, luma targets and the two weight tables keep the section's layout.
  exposure_table_adapter& t = a.exposure_table;
  t.num_entries = s.U16(aec_section::kExposureTable);
  t.ext_enable = s.U32(2496);
  t.ev_max_index = s.U16(2500);
  t.fix_fps_index = s.U16(2502);
  s.Copy(t.entries, aec_section::kExposureEntries, sizeof(t.entries));
  a.metering_region.word0 = s.U32(8104);
  a.metering_region.word1 = s.U32(8108);
  a.metering_region.byte8 = s.Get<uint8_t>(8112);
  s.Copy(a.metering_region.block, 8116, sizeof(a.metering_region.block));
  a.luma_target.count = s.U32(aec_section::kLumaTarget);
  s.Copy(a.luma_target.triggers, 8240, sizeof(a.luma_target.triggers));
  s.Copy(a.luma_target.targets, 8280, sizeof(a.luma_target.targets));
  s.Floats(a.center_table, aec_section::kCenterTable, 256);
  s.Floats(a.spot_table, aec_section::kSpotTable, 256);

  // Fast convergence: section floats 10356, 10364, 10368, 10360 in that order.
  a.fast_conv.enable = s.U32(10352);
  a.fast_conv.f[0] = s.F(10356);
  a.fast_conv.f[1] = s.F(10364);
  a.fast_conv.f[2] = s.F(10368);
  a.fast_conv.f[3] = s.F(10360);
  a.fast_conv.last = s.ToInt(10372);

  // Slow convergence with the five pairs blended by its speed.
  aec_slow_conv_adapter& c = a.slow_conv;
  c.w[0] = s.U32(10400);
  c.w[1] = s.U32(10404);
  c.speed = s.F(10408);
  c.w12 = s.U32(10412);
  s.Floats(c.f16, 10416, 3);
  c.w28 = s.U32(10428);
  c.f32_ = s.F(10432);
  for (int k = 0; k < 5; ++k) {
    const float lo = s.F(10436 + 8 * k);
    const float hi = s.F(10440 + 8 * k);
    // Linear blend: a speed of 0 gives lo and 1 gives hi. With lo 10, hi 100 and speed 0.25 the
    // result is 7.5 + 25 = 32.5. The speed must already be read, and as it is not clamped, a value
    // outside 0..1 extrapolates.
    c.blended[k] = lo * (1.0f - c.speed) + hi * c.speed;
  }
  c.f56 = s.F(10476);
  c.i60 = s.ToInt(10480);
  // The two floats are stored in the opposite order, so this pair cannot become a Floats call.
  c.f64[0] = s.F(10488);
  c.f64[1] = s.F(10484);
  s.Floats(c.f72, 10492, 8);

  ParseFlash(s, &a.flash);

  a.touch.enable = s.U32(12584);
  s.Floats(a.touch.f, 12588, 4);
  a.touch.i20 = s.ToInt(12604);
  // This field and the three values after it come from the generic area, between the fast_aec
  // counts and the lls group at 572.
  a.touch.i24 = s.ToInt(556);
  a.touch.i28 = static_cast<int16_t>(s.ToInt(560));
  s.Floats(a.touch.f32_, 564, 2);

  aec_face_priority_adapter& face = a.face;
  face.enable = s.U32(12612);
  face.f4 = s.F(12616);
  s.Floats(face.f8, 12620, 7);
  face.i36 = s.ToInt(12648);
  s.Floats(face.f40, 12652, 4);
  face.f56 = s.F(12616);
  s.Floats(face.f60, 12668, 3);
  // Written as a negation so that NaN takes this branch too. With f4 0.7 and f60 {0.2, -1.0, 0.9}
  // the result is {0.7, -1.0, -1.0}. f4 has to be read before this point.
  if (!(face.f60[1] > 0.0f)) {
    face.f60[2] = face.f60[1];
    face.f60[0] = face.f4;
  }

  aec_led_fd_adapter& fd = a.led_fd;
  fd.enable = s.ToInt(14200);
  fd.low_lux_idx = s.ToInt(14204);
  fd.high_lux_idx = s.ToInt(14208);
  float weights[4];
  s.Floats(weights, 14212, 4);
  fd.weight_large = weights[0];
  fd.weight_small = weights[1];
  fd.size_large = weights[2];
  fd.size_small = weights[3];
  // Only the low 8 bits survive the narrowing, so 130 is stored as -126.
  fd.i28 = static_cast<int8_t>(s.ToInt(14228));
  fd.face_flash_target = s.ToInt(14232);
  fd.blend_size_high = Unit(s.F(14236));
  fd.blend_size_low = Unit(s.F(14240));
  // Both sizes are clamped first, so raising the high one to the low one keeps it within 0..1. A
  // stored pair of 0.3 and 0.6 ends as 0.6 and 0.6.
  if (fd.blend_size_high < fd.blend_size_low) fd.blend_size_high = fd.blend_size_low;

  // Whole structs are copied as bytes, so their members must keep the section's order and widths.
  // The same holds for the other struct copies down to the end.
  s.Copy(&a.luma_weight, aec_section::kLumaWeight, sizeof(a.luma_weight));
  s.Copy(&a.extreme_color, aec_section::kExtremeColor, sizeof(a.extreme_color));
  s.Copy(&a.hdr_indoor, aec_section::kHdrIndoor, sizeof(a.hdr_indoor));

  ParseHistogram(s, &a.histogram);

  s.Copy(&a.hist_aux, aec_section::kHistAux, sizeof(a.hist_aux));
  a.hdr.w[0] = s.U32(14132);
  a.hdr.w[1] = s.U32(14136);
  const float ratio = s.F(14196);
  // A ratio below 1.0 counts as unset and becomes 8.0 rather than 1.0, so 0.99 gives 8.0.
  a.hdr.ratio = ratio < 1.0f ? 8.0f : ratio;
  s.Copy(&a.motion, aec_section::kMotion, sizeof(a.motion));
  s.Copy(&a.motion_alt, 14356, sizeof(a.motion_alt));
  a.motion_tail_.w[0] = s.U32(14372);
  a.motion_tail_.w[1] = s.U32(14376);
  a.motion_tail_.u8 = s.U16(14380);
  return 1;
}

namespace {

// Copies the group at `offset` when the section holds all of it, else zero-fills it.
void ExtensionGroup(const uint8_t* section, size_t section_bytes, size_t offset, void* to, size_t bytes) {
  // The first test keeps the unsigned subtraction from wrapping when the section ends before the
  // group. A section that ends exactly at `offset` leaves 0 bytes and takes the zero fill.
  if (section_bytes >= offset && section_bytes - offset >= bytes) {
    std::memcpy(to, section + offset, bytes);
  } else {
    std::memset(to, 0, bytes);
  }
}

}  // namespace

// A section too short for a group is no error: the group is zeroed and the result is still 1. Both
// destinations are checked before either is written.
int32_t parse_AEC_extension_groups(const void* section, size_t section_bytes, aec_tuning_adapter* adapter,
                                   aec_plugin_tuning_adapter* group) {
  if (section == nullptr) {
    AEC_CHROMATIX_LOG(kAecLogError, "error: tuning_info is NULL");
    return 0;
  }
  if (adapter == nullptr || group == nullptr) {
    AEC_CHROMATIX_LOG(kAecLogError, "error: tuning_adapter is NULL");
    return 0;
  }
  // Their readers bound what they index with (table counts, illuminator levels, check interval,
  // histogram bins and window, exposure-index range) and the core checks the face bounds' order.
  const auto* bytes = static_cast<const uint8_t*>(section);
  // Each group is tested on its own, so a section that ends early can still deliver the groups in
  // front of the cut. The byte counts are those of the destination structs, which have to match
  // the stored groups.
  ExtensionGroup(bytes, section_bytes, aec_section::kIrMode, &adapter->ir_mode, sizeof(adapter->ir_mode));
  ExtensionGroup(bytes, section_bytes, aec_section::kShdrMode, &adapter->shdr_mode, sizeof(adapter->shdr_mode));
  ExtensionGroup(bytes, section_bytes, aec_section::kPluginTuning, group, sizeof(*group));
  return 1;
}
