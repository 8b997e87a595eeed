// Debug-data blob of the white-balance core: the 0xFF reset at the start of a frame and the writers
// of each record.
#include "camera/stats/awb/awb_debug.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "camera/common/float_to_integer.h"

namespace {

// Packed little-endian writes at byte offsets of the blob.
class Blob {
 public:
  // Keeps a bare pointer into awb->debug_data, so a Blob must not outlive its control block. The
  // writes do not check offsets; callers have to keep each record inside its own range.
  explicit Blob(_awb_internal_control* awb) : d_(awb->debug_data) {}
  // Integer fields are cut to their low bits, not clamped: 300 in a byte is stored as 44, and
  // 70000 in a 16-bit field as 4464.
  void u8(uint32_t at, int64_t v) { d_[at] = static_cast<uint8_t>(v & 0xFF); }
  void u16(uint32_t at, int64_t v) { put16(at, static_cast<uint16_t>(v & 0xFFFF)); }
  // Uses memcpy because the record is packed: fields start at odd offsets such as 109, where a
  // direct uint32_t store would be misaligned. The bytes land in host order, so the blob is
  // little-endian only on a little-endian machine.
  void u32(uint32_t at, uint32_t v) { std::memcpy(d_ + at, &v, 4); }
  // The fixed-point writers clamp, unlike the integer ones. A negative x becomes 0 here, so a
  // field that can go below zero needs q16s.
  void q16(uint32_t at, double x) { u32(at, awb_debug_q16(x)); }
  void q16s(uint32_t at, double x) {
    const int32_t v = awb_debug_q16_signed(x);
    std::memcpy(d_ + at, &v, 4);
  }
  void q10(uint32_t at, double x) { put16(at, awb_debug_q10(x)); }
  // Takes the internal reference-point number and stores the platform's number for it, so internal
  // 2 is written as 6.
  void light(uint32_t at, int decision) { u8(at, map_to_external_AWB_decision(decision)); }

 private:
  void put16(uint32_t at, uint16_t v) { std::memcpy(d_ + at, &v, 2); }
  uint8_t* d_;
};

double round_half_away(double x) { return std::round(x); }

int level(const _awb_internal_control* awb) { return awb_debug_data_get_level(awb); }

// Some history words hold the bits of a float. Copying the bits recovers the value; a numeric cast
// would convert the bit pattern itself into an unrelated number.
float word_float(const awb_history_entry_type& e, int word) {
  float f;
  std::memcpy(&f, &e.word[word], sizeof(f));
  return f;
}

// Basic cluster entry: count, rg, bg of a reference point's samples.
void entry(Blob& b, uint32_t at, const awb_illuminant_info_type& info) {
  // An entry takes 2 + 4 + 4 = 10 bytes, the step that `entries` uses between points.
  b.u16(at, info.cnt);
  b.q16(at + 2, info.rg);
  b.q16(at + 6, info.bg);
}

// The 31-byte head of a grey-world cluster record.
void grey_cluster_head(_awb_internal_control* awb, Blob& b, uint32_t at, int cluster, int luma_slot) {
  // Clusters and luma sums are indexed by separate constants, so the caller passes both and must
  // name the same cluster in each.
  const awb_cluster_stat& c = awb->bayer.cluster[cluster];
  b.u16(at, c.cnt);
  b.q16(at + 2, c.rg);
  b.q16(at + 6, c.bg);
  b.q16(at + 10, c.w_rg);
  b.q16(at + 14, c.w_bg);
  // The luma byte is an integer mean: a sum of 1000 over 8 samples gives 125. An empty cluster
  // gives 0 instead of a division by zero.
  const int64_t luma = c.cnt > 0 ? awb->region_stats.cluster_y_sum[luma_slot] / c.cnt : 0;
  b.u8(at + 18, luma);
  b.q16(at + 19, c.dist_weight);
  b.q16(at + 23, c.illu_weight);
  b.q16(at + 27, c.comb_weight);
}

// Writes the points back to back in list order. `at` is a local copy, so a caller that appends
// more fields works out the next offset itself: three points from +49 end at +79.
void entries(Blob& b, uint32_t at, const awb_illuminant_info_type* info, std::initializer_list<int> points) {
  for (int p : points) {
    entry(b, at, info[p]);
    at += 10;
  }
}

// kOrder is the inverse of the first twelve entries of the table in map_to_external_AWB_decision,
// so pair k belongs to platform number k: pair 2 holds internal point 8, and the mapping sends 8
// to 2. A change to one table needs the matching change in the other.
void write_reference_points(_awb_internal_control* awb, Blob& b) {
  static constexpr int kOrder[12] = {1, 0, 8, 6, 4, 3, 2, 5, 7, 9, 10, 11};
  for (int k = 0; k < 12; ++k) {
    b.q16(AWB_DEBUG_REFERENCE_POINTS + 8 * k, awb->bayer.ref_rg[kOrder[k]]);
    b.q16(AWB_DEBUG_REFERENCE_POINTS + 8 * k + 4, awb->bayer.ref_bg[kOrder[k]]);
  }
}

// Writes the same two words as the level 2 part of update_awb_debug_flash_information, so a full
// blob has them even on a frame where that function does not run.
void write_flash_mode_words(_awb_internal_control* awb, Blob& b) {
  if (level(awb) != 2) return;
  b.u32(AWB_DEBUG_FLASH + 36, awb->external_flash_mode);
  b.u32(AWB_DEBUG_FLASH + 40, awb->torch_flash_on);
}

void write_input(_awb_internal_control* awb, Blob& b) {
  b.u16(AWB_DEBUG_INPUT, awb->bayer.current_exp_index);
  b.u16(AWB_DEBUG_INPUT + 2, 0);
  // Q10 in 16 bits: 0.5 is stored as 512, and values from 64 up are held at 65535.
  b.q10(AWB_DEBUG_INPUT + 4, awb->frame_tuning.aggressiveness[0]);
  b.q10(AWB_DEBUG_INPUT + 6, awb->frame_tuning.aggressiveness[1]);
}

void write_outlier_distances(_awb_internal_control* awb, Blob& b) {
  const awb_bayer_struct_t& s = awb->bayer;
  const awb_outlier_distance_type& o = s.outlier_distance;
  // The two day-zone values go in as they are, while the other distances are squared, in 64 bits
  // so that the product does not overflow an int. u16 then keeps the low 16 bits: 12 gives 144,
  // and 255 is the largest distance whose square fits.
  const int64_t values[10] = {0,
                              s.outlier_distance_day_zone1,
                              s.outlier_distance_day_zone2,
                              int64_t{o.a_h_cluster_left_distance} * o.a_h_cluster_left_distance,
                              int64_t{o.distance[1]} * o.distance[1],
                              int64_t{o.distance[2]} * o.distance[2],
                              int64_t{o.distance[3]} * o.distance[3],
                              int64_t{o.distance[4]} * o.distance[4],
                              int64_t{o.distance[5]} * o.distance[5],
                              int64_t{o.distance[6]} * o.distance[6]};
  for (int k = 0; k < 10; ++k) b.u16(AWB_DEBUG_OUTLIER_DISTANCES + 2 * k, values[k]);
}

void write_green_zone(_awb_internal_control* awb, Blob& b) {
  const awb_bayer_struct_t& s = awb->bayer;
  const uint32_t at = AWB_DEBUG_GREEN_ZONE;
  const int32_t words[10] = {0,
                             s.green_bg_offset,
                             s.green_line2_rg_offset,
                             s.green_line1_rg_offset,
                             s.green_day_level,
                             s.green_mid_level,
                             s.green_h_level,
                             s.green_enable,
                             s.green_line2_rg,
                             s.green_line1_rg};
  // Negative offsets pass through u16 as two's complement, so a reader has to sign-extend them: -2
  // is stored as 0xFFFE.
  for (int k = 0; k < 10; ++k) b.u16(at + 2 * k, words[k]);
  // The slope is stored in steps of 1/256, so 2 becomes 512. The cast to uint32_t keeps the two's
  // complement bits of a negative slope.
  b.u32(at + 20, static_cast<uint32_t>(static_cast<int64_t>(s.green_slope) * 256));
  b.q16s(at + 24, s.green_line2_intercept);
  // Intercepts can be negative, hence the signed form: -3 is stored as -196608.
  b.q16s(at + 28, s.green_line1_intercept);
  // The three green thresholds of the tuning: the base shifts of line 2, line 1 and the bg offset.
  b.q16s(at + 32, s.adjust_tuning.green_line2_rg_offset_base);
  b.q16s(at + 36, s.adjust_tuning.green_line1_rg_offset_base);
  b.q16s(at + 40, s.adjust_tuning.green_bg_offset_base);
  b.q16s(at + 44, s.green_thr);
  b.q16s(at + 48, s.green_thr);
  b.u16(at + 52, s.green_cnt);
  b.u8(at + 54, s.green_pct);
  b.q16(at + 55, s.green_ave_rg);
  b.q16(at + 59, s.green_ave_bg);
  // Ratio 1 goes before ratio 0, the reverse of index order.
  b.q16(at + 63, s.green_ratio[1]);
  b.q16(at + 67, s.green_ratio[0]);
}

void write_grey_world(_awb_internal_control* awb, Blob& b) {
  const awb_bayer_struct_t& s = awb->bayer;
  b.u16(AWB_DEBUG_SGW, s.sgw_cnt);
  b.q16(AWB_DEBUG_SGW + 2, s.sgw_rg);
  b.q16(AWB_DEBUG_SGW + 6, s.sgw_bg);
  b.u16(AWB_DEBUG_SGW + 10, s.outlier_stat_cnt);
  b.u16(AWB_DEBUG_SGW + 12, s.misleading_yellow_under_f_cnt);

  b.light(AWB_DEBUG_GREY_WORLD, s.gw_decision);
  b.u16(AWB_DEBUG_GREY_WORLD + 1, s.valid_stat_cnt);
  b.q16(AWB_DEBUG_GREY_WORLD + 3, s.gw_rg);
  b.q16(AWB_DEBUG_GREY_WORLD + 7, s.gw_bg);
  b.u8(AWB_DEBUG_GREY_WORLD + 11, s.grey_decision_from_cluster);

  const awb_illuminant_info_type* g = s.gray_world_illuminant_info;
  // Each cluster record is the 31-byte head followed by the entries of its reference points. The
  // day record also has two bare rg/bg pairs without a count, after point 1 and after point 6, so
  // its points are written in three runs: 31 + 10 + 8 + 30 + 8 + 30 = 117 bytes, ending at 378
  // where the F record starts.
  grey_cluster_head(awb, b, AWB_DEBUG_GREY_DAY, AWB_CLUSTER_DAY, AWB_LUMA_DAY);
  entries(b, AWB_DEBUG_GREY_DAY + 31, g, {1});
  b.q16(AWB_DEBUG_GREY_DAY + 41, s.day_shade.rg);
  b.q16(AWB_DEBUG_GREY_DAY + 45, s.day_shade.bg);
  entries(b, AWB_DEBUG_GREY_DAY + 49, g, {0, 8, 6});
  b.q16(AWB_DEBUG_GREY_DAY + 79, s.day_d50.rg);
  b.q16(AWB_DEBUG_GREY_DAY + 83, s.day_d50.bg);
  entries(b, AWB_DEBUG_GREY_DAY + 87, g, {9, 12, 13});
  grey_cluster_head(awb, b, AWB_DEBUG_GREY_F, AWB_CLUSTER_F, AWB_LUMA_F);
  entries(b, AWB_DEBUG_GREY_F + 31, g, {4, 3, 7, 14, 15});
  grey_cluster_head(awb, b, AWB_DEBUG_GREY_A, AWB_CLUSTER_A, AWB_LUMA_A);
  entries(b, AWB_DEBUG_GREY_A + 31, g, {2, 10, 11});
  grey_cluster_head(awb, b, AWB_DEBUG_GREY_H, AWB_CLUSTER_H, AWB_LUMA_H);

  b.u16(AWB_DEBUG_FAH, s.fah.w_sum);
  // Bytes 2 to 9 are set to zero, so they do not read as the 0xFF of unwritten bytes.
  for (uint32_t k = 0; k < 8; ++k) b.u8(AWB_DEBUG_FAH + 2 + k, 0);
  b.q16(AWB_DEBUG_FAH + 10, s.fah.rg);
  b.q16(AWB_DEBUG_FAH + 14, s.fah.bg);
}

void write_white_world(_awb_internal_control* awb, Blob& b) {
  const awb_bayer_struct_t& s = awb->bayer;
  b.light(AWB_DEBUG_WHITE_WORLD, s.white_decision);
  // This weight is truncated, not rounded: 12.9 is stored as 12.
  b.u16(AWB_DEBUG_WHITE_WORLD + 1, camera_common::float_to_integer<int64_t>(s.white_weight));
  b.q16(AWB_DEBUG_WHITE_WORLD + 3, s.white_rg);
  b.q16(AWB_DEBUG_WHITE_WORLD + 7, s.white_bg);
  const awb_illuminant_info_type* w = s.white_world_illuminant_info;
  struct Cluster {
    uint32_t at;
    int index;
    std::initializer_list<int> points;
  };
  // The point lists match the grey-world records without the two bare day pairs, and the heads are
  // 10 bytes, so the day record takes 10 + 7 * 10 = 80 bytes. The initializer_list members refer
  // to arrays that live only as long as `clusters`, so they must not be kept beyond this function.
  const Cluster clusters[4] = {{AWB_DEBUG_WHITE_DAY, AWB_CLUSTER_DAY, {1, 0, 8, 6, 9, 12, 13}},
                               {AWB_DEBUG_WHITE_F, AWB_CLUSTER_F, {4, 3, 7, 14, 15}},
                               {AWB_DEBUG_WHITE_A, AWB_CLUSTER_A, {2, 10, 11}},
                               {AWB_DEBUG_WHITE_H, AWB_CLUSTER_H, {}}};
  for (const Cluster& c : clusters) {
    const awb_white_cluster_type& wc = s.white_cluster[c.index];
    b.u16(c.at, wc.cnt);
    b.q16(c.at + 2, wc.rg);
    b.q16(c.at + 6, wc.bg);
    entries(b, c.at + 10, w, c.points);
  }
  const awb_region_stats& r = awb->region_stats;
  // The order of this array is the byte order of the record, so a new value can only go at the
  // end, and only if the next record moves.
  const int64_t luma[9] = {s.white_y_lower,
                           s.screening_tuning.white_y_max,
                           r.white_y_thr,
                           r.white_max_y,
                           r.white_second_y,
                           r.cluster_max_y[AWB_LUMA_DAY],
                           r.cluster_max_y[AWB_LUMA_F],
                           r.cluster_max_y[AWB_LUMA_A],
                           r.cluster_max_y[AWB_LUMA_H]};
  for (uint32_t k = 0; k < 9; ++k) b.u8(AWB_DEBUG_LUMA + k, luma[k]);
}

void write_extreme_blue(_awb_internal_control* awb, Blob& b) {
  const awb_bayer_struct_t& s = awb->bayer;
  b.u32(AWB_DEBUG_EXTREME_BLUE, static_cast<uint32_t>(s.compact_cluster_spread));
  b.u16(AWB_DEBUG_EXTREME_BLUE + 4, s.extreme_blue_cnt);
  b.q16(AWB_DEBUG_EXTREME_BLUE + 6, s.extreme_blue_bg_ave);
  b.u16(AWB_DEBUG_EXTREME_BLUE + 10, s.non_extreme_blue_cnt);
  b.q16(AWB_DEBUG_EXTREME_BLUE + 12, s.non_extreme_blue_bg_ave);
}

// The first `n` history entries (n = min(history size, 30)).
uint32_t history_entries(const _awb_internal_control* awb) {
  // Without a history buffer the count is 0 and the history arrays stay as they were. The cap
  // matters because each array has 30 slots: a 31st entry would land at the start of the next
  // array.
  if (awb->awb_history == nullptr) return 0;
  return std::min<uint32_t>(awb->awb_history_buffer_size, kAwbHistoryMax);
}

// Entries are stored as parallel arrays, one per field. At level 2 these start at +0, +120, +240,
// +270, +330 and +450, so entry 1 goes to 954, 1074, 1191, 1222, 1284 and 1402. Other levels get
// the two float arrays only. Slots past n keep the 0xFF of the reset.
void write_history(_awb_internal_control* awb, Blob& b) {
  const uint32_t n = history_entries(awb);
  for (uint32_t k = 0; k < n; ++k) {
    const awb_history_entry_type& e = awb->awb_history[k];
    if (level(awb) == 2) {
      b.q16(AWB_DEBUG_HISTORY + 4 * k, word_float(e, 4));
      b.q16(AWB_DEBUG_HISTORY + 120 + 4 * k, word_float(e, 5));
      b.light(AWB_DEBUG_HISTORY + 240 + k, e.word[15]);
      b.u16(AWB_DEBUG_HISTORY + 270 + 2 * k, e.word[6]);
      b.u32(AWB_DEBUG_HISTORY + 330 + 4 * k, static_cast<uint32_t>(e.word[12]));
      b.u16(AWB_DEBUG_HISTORY + 450 + 2 * k, e.word[16]);
    } else {
      b.q16(AWB_DEBUG_CONCISE_HISTORY + 4 * k, word_float(e, 4));
      b.q16(AWB_DEBUG_CONCISE_HISTORY + 120 + 4 * k, word_float(e, 5));
    }
  }
}

void write_statistics(_awb_internal_control* awb, Blob& b) {
  const awb_region_stats& r = awb->region_stats;
  b.u16(AWB_DEBUG_STATISTICS, r.num_v_regions);
  b.u16(AWB_DEBUG_STATISTICS + 2, r.num_h_regions);
  // Fills 3072 slots per table whatever the two region counts say; a grid of 48 by 64 uses them
  // all. The bg table starts 3072 * 4 = 12288 bytes after the rg table.
  for (uint32_t i = 0; i < 3072; ++i) {
    b.q16(AWB_DEBUG_STATISTICS + 4 + 4 * i, r.region_rg[i]);
    b.q16(AWB_DEBUG_STATISTICS + 4 + 12288 + 4 * i, r.region_bg[i]);
  }
}

void write_sub_zones(_awb_internal_control* awb, Blob& b, uint32_t at) {
  const int32_t* c = awb->bayer.locus_region_cnt;
  // Regroups 36 counts into 38 slots: 0+1, 9+10, 27+28 and 33+34 are merged, six slots are fixed
  // at 0, and counts 16, 23 and 29 move out of sequence to slots 30, 33 and 36. Each count is used
  // exactly once.
  const int64_t values[38] = {c[0] + c[1], c[2],  c[3],  c[4],  c[5],  c[6],  c[7],  c[8],
                              c[9] + c[10], c[11], c[12], c[13], c[14], c[15], c[17], c[18],
                              c[19], c[20], c[21], 0,     0,     c[22], c[24], c[25],
                              c[26], c[27] + c[28], c[30], c[31], c[32], c[33] + c[34], c[16], 0,
                              0,     c[23], 0,     0,     c[29], c[35]};
  b.u8(at, 64);
  // The space up to +129 has room for 64 slots of two bytes. Only 38 are written, so the last 52
  // bytes keep the 0xFF of the reset.
  for (uint32_t k = 0; k < 38; ++k) b.u16(at + 1 + 2 * k, values[k]);
  b.q16(at + 129, awb->bayer.mlc_ratio[0]);
  b.q16(at + 133, awb->bayer.mlc_ratio[1]);
  b.u16(at + 137, awb->bayer.cluster[AWB_CLUSTER_DAY].cnt);
  b.u16(at + 139, awb->bayer.cluster[AWB_CLUSTER_F].cnt);
}

void write_mlc_zones(_awb_internal_control* awb, Blob& b) {
  const awb_bayer_struct_t& s = awb->bayer;
  const uint32_t at = AWB_DEBUG_MLC_ZONES;
  b.u8(at, kAwbMlcZoneMax);
  b.u8(at + 1, s.mlc_zone_count);
  // Caps the loop at the capacity of the arrays, since a further zone would spill into the next
  // one. The count byte above is taken from the uncapped count.
  const uint32_t n = std::min<uint32_t>(s.mlc_zone_count, kAwbMlcZoneMax);
  for (uint32_t i = 0; i < n; ++i) {
    // Positive offsets move the zone's edges inwards. Offsets 1 and 0 belong to the rg start and
    // end, but 2 and 3 to the bg start and end. For example, rg 10 to 30 with offsets 2 and 3
    // becomes 12 to 27.
    const int64_t rg_start = int64_t{s.mlc_rg_lo[i]} + s.mlc_offset[1][i];
    const int64_t rg_end = int64_t{s.mlc_rg_hi[i]} - s.mlc_offset[0][i];
    const int64_t bg_start = int64_t{s.mlc_bg_lo[i]} + s.mlc_offset[2][i];
    const int64_t bg_end = int64_t{s.mlc_bg_hi[i]} - s.mlc_offset[3][i];
    // Offsets can push an end below its start, so the span is the absolute difference: 20 to 19
    // gives 1.
    const int64_t rg_span = rg_end > rg_start ? rg_end - rg_start : rg_start - rg_end;
    const int64_t bg_span = bg_end > bg_start ? bg_end - bg_start : bg_start - bg_end;
    // Adds half the span to the start and drops the fraction: 12 + 15 / 2 = 19.5 gives 19. A
    // negative result is stored as 0, because u16 would wrap it to a large number.
    const auto mid = [](int64_t start, int64_t span) {
      const double m = std::trunc(static_cast<double>(start) + static_cast<double>(span) / 2.0);
      return m < 0.0 ? int64_t{0} : static_cast<int64_t>(m);
    };
    b.u16(at + 2 + 2 * i, mid(rg_start, rg_span));
    b.u16(at + 62 + 2 * i, mid(bg_start, bg_span));
    b.u8(at + 122 + i, rg_span);
    b.u8(at + 152 + i, bg_span);
    b.q16(at + 190 + 4 * i, s.mlc_zone_ratio[i]);
  }
  b.q16(at + 182, s.mlc_ratio[0]);
  b.q16(at + 186, s.mlc_ratio[1]);
}

void write_snapshot_ccm(_awb_internal_control* awb, Blob& b, uint32_t at) {
  // The leading byte is the number of coefficients that follow. They are signed because matrix
  // terms can be negative: -0.25 is stored as -16384.
  b.u8(at, 9);
  for (uint32_t k = 0; k < 9; ++k) b.q16s(at + 1 + 4 * k, awb->ccm_snapshot[k]);
}

void write_face(_awb_internal_control* awb, Blob& b) {
  const _awb_custom_data* c = awb->awb_custom_data_p;
  // Without custom data the 20 bytes of this record keep their 0xFF.
  if (c == nullptr) return;
  b.q16(AWB_DEBUG_FACE, c->face_cct);
  b.q16(AWB_DEBUG_FACE + 4, c->ideal_cct);
  b.q16(AWB_DEBUG_FACE + 8, c->w_org);
  b.q16(AWB_DEBUG_FACE + 12, c->w_face);
  b.u32(AWB_DEBUG_FACE + 16, static_cast<uint32_t>(c->cct_interval));
}

// The decision state's decision and its colour point, at the head of the heuristics and history records.
void write_decision(_awb_internal_control* awb, Blob& b, uint32_t at) {
  // This is the decision held in `bayer`; the output record stores awb->decision, a separate
  // field. The head takes 9 bytes, so both callers continue at +9.
  b.light(at, awb->bayer.decision);
  b.q16(at + 1, awb->bayer.decision_rg);
  b.q16(at + 5, awb->bayer.decision_bg);
}

void write_ah_warmup(_awb_internal_control* awb, Blob& b) {
  const awb_bayer_struct_t& s = awb->bayer;
  b.q16s(AWB_DEBUG_AH_WARMUP, s.ah_warmup_factor[1]);
  b.q16s(AWB_DEBUG_AH_WARMUP + 4, s.ah_warmup_factor[0]);
  b.q16s(AWB_DEBUG_AH_WARMUP + 8, s.ah_warmup_ratio);
}

}  // namespace

// Scaling by a power of two is exact in double, so the value is rounded only once: 0.6 gives
// 39321.6 and is stored as 39322.
uint32_t awb_debug_q16(double x) { return camera_common::float_to_integer<uint32_t>(round_half_away(x * 65536.0)); }

int32_t awb_debug_q16_signed(double x) {
  return camera_common::float_to_integer<int32_t>(round_half_away(x * 65536.0));
}

uint16_t awb_debug_q10(double x) { return camera_common::float_to_integer<uint16_t>(round_half_away(x * 1024.0)); }

int awb_debug_data_get_level(const _awb_internal_control* awb) {
  // A null control block reports 255, which is one of the two "off" levels.
  return awb == nullptr ? 255 : static_cast<int>(awb->metadata_level);
}

int is_awb_debug_data_enable(const _awb_internal_control* awb) {
  if (awb == nullptr) return 0;
  // Any level other than 0 and 255 counts as on. The writers compare with 2 to pick the full
  // layout, so a level such as 3 would get the concise one.
  return awb->metadata_level != 0 && awb->metadata_level != 255 ? 1 : 0;
}

int map_to_external_AWB_decision(int decision) {
  static constexpr int kPlatform[16] = {1, 0, 6, 5, 4, 7, 3, 8, 2, 9, 10, 11, 12, 13, 14, 15};
  // The range check comes before the lookup, so 16, used for "none", gives 5. Point 3 also maps to
  // 5, so a reader of the blob cannot tell the two apart.
  return decision >= 0 && decision < 16 ? kPlatform[decision] : 5;
}

// 0xFF marks a byte that was not written. Writers that skip a field do not restore it, so this has
// to run before them in each frame, or skipped fields would show the previous frame's values. The
// whole array is filled at level 1 too.
void reset_awb_debug_data(_awb_internal_control* awb) {
  if (is_awb_debug_data_enable(awb) == 0) return;
  std::memset(awb->debug_data, 0xFF, sizeof(awb->debug_data));
}

// Returns the platform number it stored, or 0 while the blob is off. Reference point 1 also has
// platform number 0, so 0 alone does not mean "off".
int update_awb_debug_output_information(_awb_internal_control* awb, int with_valid_flag) {
  if (is_awb_debug_data_enable(awb) == 0) return 0;
  Blob b(awb);
  const int light = map_to_external_AWB_decision(awb->decision);
  b.u8(AWB_DEBUG_OUTPUT, light);
  for (uint32_t c = 0; c < 3; ++c) b.q16(AWB_DEBUG_OUTPUT + 1 + 4 * c, awb->final_gains[c]);
  const awb_frame_result_type& r = awb->bayer.frame_result;
  b.q16(AWB_DEBUG_OUTPUT + 13, r.r_gain);
  b.q16(AWB_DEBUG_OUTPUT + 17, r.g_gain);
  b.q16(AWB_DEBUG_OUTPUT + 21, r.b_gain);
  b.u16(AWB_DEBUG_OUTPUT + 25, awb->color_temp);
  // Without the flag, byte 135 keeps whatever it held before.
  if (with_valid_flag != 0) b.u8(AWB_DEBUG_OUTPUT + 27, r.valid);
  return light;
}

void update_awb_debug_temporal_filter_gains(_awb_internal_control* awb) {
  if (is_awb_debug_data_enable(awb) == 0) return;
  Blob b(awb);
  for (uint32_t c = 0; c < 3; ++c) b.q16(AWB_DEBUG_TEMPORAL_FILTER + 4 * c, awb->last_wb[c]);
}

void update_awb_debug_gain_adjust(_awb_internal_control* awb, int unity) {
  // The gain-adjustment field belongs to the full layout; at level 1 those bytes hold the history.
  if (is_awb_debug_data_enable(awb) == 0 || level(awb) != 2) return;
  Blob b(awb);
  // With `unity` set, both fields hold 65536 and the adjusted gains are not read.
  b.q16(AWB_DEBUG_GAIN_ADJUST, unity != 0 ? 1.0 : awb->adjusted_gain_r);
  b.q16(AWB_DEBUG_GAIN_ADJUST + 4, unity != 0 ? 1.0 : awb->adjusted_gain_b);
}

void update_awb_debug_flash_information(_awb_internal_control* awb) {
  if (is_awb_debug_data_enable(awb) == 0) return;
  Blob b(awb);
  const uint32_t at = AWB_DEBUG_FLASH;
  b.u16(at, 0);
  b.u16(at + 2, 25);
  // Each ratio is written only if its divisor is not zero; otherwise its four bytes stay 0xFF.
  // Sensitivities of 3 and 2 give 1.5, stored as 98304.
  if (awb->flash_sensitivity_low != 0.0f) {
    b.q16(at + 4, static_cast<double>(awb->flash_sensitivity_off) / awb->flash_sensitivity_low);
  }
  if (awb->flash_sensitivity_high != 0.0f) {
    b.q16(at + 8, static_cast<double>(awb->flash_sensitivity_off) / awb->flash_sensitivity_high);
  }
  b.u16(at + 12, 0);
  b.u16(at + 14, 0);
  // With dual LED off, bytes +16 to +27 are left alone, so they read as unwritten and not as zero
  // currents.
  if (awb->frame_tuning.dual_led.enable != 0) {
    b.q16(at + 16, awb->dual_led_ratio);
    b.u16(at + 20, awb->led1_code);
    b.u16(at + 22, awb->led2_code);
    b.u16(at + 24, awb->led1_current);
    b.u16(at + 26, awb->led2_current);
  }
  if (level(awb) == 2) {
    b.q16(at + 28, awb->bayer.led_measured_rg);
    b.q16(at + 32, awb->bayer.led_measured_bg);
    b.u32(at + 36, awb->external_flash_mode);
    b.u32(at + 40, awb->torch_flash_on);
  }
}

// update_awb_debug_data_after_frame does not write this record, so the caller has to run this
// separately, after the reset.
void update_awb_debug_heuristic_infomation(_awb_internal_control* awb) {
  if (is_awb_debug_data_enable(awb) == 0) return;
  Blob b(awb);
  const awb_bayer_struct_t& s = awb->bayer;
  const uint32_t at = AWB_DEBUG_HEURISTICS;
  write_decision(awb, b, at);
  b.u8(at + 9, s.blue_sky_flag);
  b.u8(at + 10, s.compact_cluster_flag);
  b.u8(at + 12, s.all_outlier_flag);
  b.u8(at + 13, s.extreme_blue_flag);
  b.u8(at + 14, s.heuristic_code_first);
  b.u8(at + 15, s.heuristic_code_second);
  b.u8(at + 16, s.ah_heuristic_code);
  b.u8(at + 17, s.heuristic_code_fourth);
}

void update_awb_debug_history_infomation(_awb_internal_control* awb) {
  if (is_awb_debug_data_enable(awb) == 0) return;
  Blob b(awb);
  const awb_bayer_struct_t& s = awb->bayer;
  const uint32_t at = AWB_DEBUG_HISTORY_STATS;
  write_decision(awb, b, at);
  // Each group takes 10 bytes from +9 on. The next field is fixed at +49, which leaves room for
  // four groups; a fifth would be overwritten by the fields below.
  for (uint32_t g = 0; g < AWB_TEMPORAL_GROUPS; ++g) {
    b.u16(at + 9 + 10 * g, s.temporal.count[g]);
    b.q16(at + 11 + 10 * g, s.temporal.ave_rg[g]);
    b.q16(at + 15 + 10 * g, s.temporal.ave_bg[g]);
  }
  b.q16(at + 49, s.ww_rg);
  b.q16(at + 53, s.ww_bg);
  b.light(at + 57, s.history_white.decision);
  b.u8(at + 58, s.history_white.source);
  b.u8(at + 59, s.white_source);
  b.u16(at + 60, s.temporal.aec_exp_spread);
  b.u8(at + 62, s.white_temp_filter_enable);
  // Reads the first history entry only when the buffer exists and is not empty; otherwise the byte
  // is 0.
  b.u8(at + 63, awb->awb_history != nullptr && awb->awb_history_buffer_size > 0 ? awb->awb_history[0].word[11] : 0);
  b.u8(at + 64, s.temporal_code_first);
  b.u8(at + 65, s.temporal.temporal_lock_code);
  b.u8(at + 66, s.temporal.temporal_stability_code);
  b.u8(at + 67, s.temporal_code_fourth);
}

// Writes the records that depend only on the finished frame state. It does not reset the blob, and
// leaves the heuristics, history statistics, temporal filter and gain adjustment records to their
// own functions.
void update_awb_debug_data_after_frame(_awb_internal_control* awb) {
  if (is_awb_debug_data_enable(awb) == 0) return;
  Blob b(awb);
  const bool full = level(awb) == 2;
  write_reference_points(awb, b);
  update_awb_debug_output_information(awb, 1);
  write_flash_mode_words(awb, b);
  write_input(awb, b);
  write_outlier_distances(awb, b);
  write_green_zone(awb, b);
  write_grey_world(awb, b);
  write_white_world(awb, b);
  write_extreme_blue(awb, b);
  // At level 1 bytes 948 and 949 lie inside the concise history (938 to 1177), so this write must
  // stay behind the level check.
  if (full) {
    b.u8(AWB_DEBUG_SUB_SAMPLING, 1);
    b.u8(AWB_DEBUG_SUB_SAMPLING + 1, awb->sample_step);
  }
  write_history(awb, b);
  if (full) write_statistics(awb, b);
  // Both levels carry this record and the snapshot matrix with the same inner layout; only the
  // start offset differs.
  write_sub_zones(awb, b, full ? AWB_DEBUG_SUB_ZONES : AWB_DEBUG_CONCISE_SUB_ZONES);
  if (full) write_mlc_zones(awb, b);
  write_snapshot_ccm(awb, b, full ? AWB_DEBUG_SNAPSHOT_CCM : AWB_DEBUG_CONCISE_SNAPSHOT_CCM);
  if (full) {
    write_face(awb, b);
    write_ah_warmup(awb, b);
  }
}
