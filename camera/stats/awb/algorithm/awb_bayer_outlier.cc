/*
 * Turns tuned colour zones into boxes on the white-balance grid, counts the samples that fall in
 * them, and derives from the counts how far each misleading-colour zone's box is moved. The two
 * init functions come first, since they fill the boxes, edges and starting offsets in the shared
 * bayer state. The check functions then run once per sample and add to that state's counters.
 * After the last sample, the ratio step turns counts, exposure and lux into a strength per zone
 * and the strength into an edge offset, which the final function applies to the tuned box.
 */
#include "camera/stats/awb/algorithm/awb_bayer_outlier.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "camera/common/float_to_integer.h"
#include "camera/stats/awb/algorithm/awb_bayer_preflash.h"
#include "camera/stats/awb/algorithm/awb_bayer_utils.h"
#include "camera/stats/awb/awb_log.h"

namespace {

// Copies bytes between two separately declared types. The assertion checks that their sizes agree
// but not their field order, so a change to either layout must be made in both.
awb_detect_zone_adapter zone_of(const awb_light_entry_type& entry) {
  awb_detect_zone_adapter zone;
  static_assert(sizeof(entry) == sizeof(zone), "a light entry is a zone definition");
  std::memcpy(&zone, &entry, sizeof(zone));
  return zone;
}

// The tuning's misleading-colour zone record as the zone code reads it.
struct awb_mlc_zone_view {
  // Decides how the offset is used: 0 clears it in the ratio step, 1 moves the chosen edge inwards
  // by it, and 2 moves that edge outwards by it.
  int32_t mode;
  // Picks the source of the strength: 1 uses exposure alone, 2 uses exposure and lux, and higher
  // values scale that result by a count ratio.
  int32_t type;
  // The one edge that moves: 0 is the low rg edge, 1 the high rg edge, 2 the high bg edge and 3
  // the low bg edge. With any other value the box stays as tuned.
  int32_t side;
  awb_detect_zone_adapter zone;
  float lux_lo;
  float lux_hi;
  int64_t exp_lo;
  int64_t exp_hi;
};

// The integer fields and the zone are copied as raw bytes, so their bits arrive unchanged whatever
// types the record declares for them; the lux limits are plain assignments.
awb_mlc_zone_view mlc_zone_view(const awb_zone_record_type& record) {
  awb_mlc_zone_view v;
  std::memcpy(&v.mode, &record.mode, 4);
  std::memcpy(&v.type, &record.type, 4);
  std::memcpy(&v.side, &record.side, 4);
  std::memcpy(&v.zone, &record.point, sizeof(v.zone));
  v.lux_lo = record.lux_lo;
  v.lux_hi = record.lux_hi;
  std::memcpy(&v.exp_lo, &record.exp_lo, 8);
  std::memcpy(&v.exp_hi, &record.exp_hi, 8);
  return v;
}

int32_t saturate(int64_t v) { return awb_saturate_i32(v); }

// The subtraction is done in 64 bits because two int32 edges can lie further apart than an int32
// holds. The result is never negative, even if the edges are swapped.
int32_t width_of(int32_t a, int32_t b) {
  return saturate(std::llabs(static_cast<int64_t>(b) - static_cast<int64_t>(a)));
}

// Bounds a tuned count to the array it will index; a negative count becomes 0, so the loops over
// it do nothing.
int zone_limit(int32_t count, int room) { return std::max(0, std::min<int32_t>(count, room)); }

// A sample on an edge is outside, so a box whose low and high edges meet holds nothing.
bool strictly_inside(const awb_grid_box_type& box, int rg, int bg) {
  return box.rg_lo < rg && rg < box.rg_hi && box.bg_lo < bg && bg < box.bg_hi;
}

// 0 at or below lo, 1 above hi, linear in between.
float count_strength(float n, float lo, float hi) {
  if (n > hi) return 1.0f;
  // Reaching this line means lo < n <= hi, so the divisor cannot be zero even if the tuning gives
  // lo >= hi. With lo 10, hi 20 and n 15 the result is 1 - (-5 / -10) = 0.5.
  if (n > lo) return 1.0f - (n - hi) / (lo - hi);
  return 0.0f;
}

// The strength of a misleading-colour zone from its exposure and lux bands and its type.
float zone_strength(const _awb_internal_control* awb, const awb_mlc_zone_view& z) {
  // Exposure is tested first, and lux matters only once the exposure index has reached exp_hi.
  // Each blend is entered only when its low limit is below its high one, so neither divides by
  // zero.
  const int64_t x = awb->bayer.current_exp_index;
  const float lux = awb->lux_idx;
  enum { kBright, kRising, kFull, kFalling, kNone } phase;
  float w = 0.0f;
  if (x < z.exp_lo) {
    phase = kBright;
  } else if (x < z.exp_hi) {
    // Here w falls from 1 at exp_lo towards 0 at exp_hi. With limits 100 and 200 and index 125, w
    // is 0.75: type 1 returns 0.75 and the other types return 0.25 times their scale.
    phase = kRising;
    w = static_cast<float>(1.0 - (static_cast<double>(x) - static_cast<double>(z.exp_lo)) /
                                     (static_cast<double>(z.exp_hi) - static_cast<double>(z.exp_lo)));
  } else if (lux < z.lux_lo) {
    phase = kFull;
  } else if (lux < z.lux_hi) {
    phase = kFalling;
    w = 1.0f - (lux - z.lux_lo) / (z.lux_hi - z.lux_lo);
  } else {
    phase = kNone;
  }
  if (z.type == 1) return phase == kBright ? 1.0f : (phase == kRising ? w : 0.0f);
  float s;
  if (z.type == 2) {
    s = 1.0f;
  } else if (awb->extended_tuning_enable != 0 && z.type >= 3 && z.type <= 12) {
    // Types 3 to 12 map to count ratios 0 to 9. Those ratios must be computed beforehand, as is
    // done at the top of the ratio step.
    s = awb->bayer.mlc_count_ratio[z.type - 3];
  } else if (awb->extended_tuning_enable == 0 && (z.type == 3 || z.type == 4)) {
    s = awb->bayer.mlc_ratio[z.type - 3];
  } else {
    return 0.0f;
  }
  // For types other than 1 the strength is zero below exp_lo, rises across the exposure band,
  // holds at s while lux is below lux_lo, and fades out by lux_hi.
  switch (phase) {
    case kRising: return (1.0f - w) * s;
    case kFull: return s;
    case kFalling: return w * s;
    default: return 0.0f;
  }
}

// Samples of a count zone: its own box hits plus the class counts its three 12-bit masks select.
int64_t count_zone_samples(const awb_bayer_struct_t& bayer, const awb_mlc_record_type& record, int k) {
  return bayer.mlc_record_hits[k] + awb_bayer_class_mask_sum(bayer, record.param);
}

}  // namespace

int64_t awb_bayer_class_mask_sum(const awb_bayer_struct_t& bayer, const uint32_t masks[3]) {
  int64_t n = 0;
  for (int m = 0; m < 3; ++m) {
    for (int bit = 0; bit < 12; ++bit) {
      // Classes run from the high bit down: bit 11 of mask 0 is class 0, and bit 0 of mask 2 is 24
      // + 11 - 0 = class 35. Bits 12 and above are ignored.
      if ((masks[m] >> bit) & 1u) n += bayer.locus_region_cnt[12 * m + 11 - bit];
    }
  }
  return n;
}

int awb_bayer_outlier_process_condition(awb_bayer_outlier_stat_pos pos) {
  // Accepts indices 1 to 241 on both axes; 0 and 242 are already rejected.
  return (pos.rg_idx > 0 && pos.rg_idx < 242 && pos.bg_idx > 0 && pos.bg_idx < 242) ? 1 : 0;
}

// Records one rejected sample. The index list and the brightness maximum are updated before the
// position test, so they also take in samples that are left out of the totals below. The return
// value is 0 on every path.
int awb_bayer_outlier_process(_awb_internal_control* awb, awb_bayer_outlier_stat_pos pos, int region,
                              int decision) {
  awb_bayer_struct_t& bayer = awb->bayer;
  // Once the list is full, further samples are not stored, but they still reach the brightness
  // maximum and the group counters.
  if (bayer.outlier_sample_count >= 0 && bayer.outlier_sample_count < kAwbMaxRegions) {
    bayer.outlier_rg_idx[bayer.outlier_sample_count] = pos.rg_idx;
    bayer.outlier_bg_idx[bayer.outlier_sample_count] = pos.bg_idx;
    ++bayer.outlier_sample_count;
  }
  awb_region_stats& maps = awb->region_stats;
  if (region >= 0 && region < kAwbMaxRegions && maps.region_y[region] > maps.outlier_max_y) {
    maps.outlier_max_y = maps.region_y[region];
  }
  if (!awb_bayer_outlier_process_condition(pos)) return 0;
  // Counted before the decision is mapped, so a decision with no group raises the total without
  // raising any group count.
  ++bayer.outlier_total;
  int group;
  float reference;
  switch (decision) {
    case 0: group = 0; reference = bayer.outlier_ref_rg[0]; break;
    case 1: group = 1; reference = bayer.outlier_ref_rg[1]; break;
    case 2: case 10: case 11: group = 2; reference = bayer.outlier_ref_rg[2]; break;
    case 3: case 4: case 7:
      group = 3;
      // Decisions 3, 4 and 7 share one group, so they are compared with the midpoint of two
      // references. From here on, the group number and the reference index differ by one.
      reference = (bayer.outlier_ref_rg[3] + bayer.outlier_ref_rg[4]) * 0.5f;
      break;
    case 5: group = 4; reference = bayer.outlier_ref_rg[5]; break;
    case 6: case 8: group = 5; reference = bayer.outlier_ref_rg[6]; break;
    default: return 0;
  }
  // A sample exactly on the reference counts as above, so each counted sample adds to one of the
  // two sides and to the group count.
  if (pos.rg < reference) {
    ++bayer.outlier_group_below[group];
  } else {
    ++bayer.outlier_group_above[group];
  }
  ++bayer.outlier_group_count[group];
  return 0;
}

int awb_bayer_check_stat_for_mlc_zones(awb_bayer_struct_t* bayer, int rg_idx, int bg_idx) {
  for (int k = 0; k < kAwbMlcRecordCount; ++k) {
    if (bayer->mlc_record_enable[k] == 0) continue;
    for (const awb_grid_box_type& box : bayer->mlc_record_box[k]) {
      if (strictly_inside(box, rg_idx, bg_idx)) {
        ++bayer->mlc_record_hits[k];
        // Leaving the box loop at the first hit counts a sample once per record even where its
        // boxes overlap. The same sample can still count for other records.
        break;
      }
    }
  }
  return 0;
}

int awb_bayer_check_stat_for_single_color(awb_bayer_struct_t* bayer, int rg_idx, int bg_idx) {
  const int blocks = std::clamp(bayer->single_color_block_count, 0, kAwbSingleColorMax);
  for (int k = 0; k < blocks; ++k) {
    for (const awb_grid_box_type& box : bayer->single_color_box[k]) {
      if (strictly_inside(box, rg_idx, bg_idx)) {
        ++bayer->single_color_count[k];
        break;
      }
    }
  }
  return 0;
}

int awb_bayer_check_stat_for_outdoor_zones(awb_bayer_struct_t* bayer, int rg_idx, int bg_idx) {
  // The clamp keeps the loop within six boxes per record. A count of 0, set when colour zones are
  // switched off, makes the whole call do nothing.
  const int boxes = std::clamp(bayer->outdoor_zone_box_count, 0, 6);
  for (int k = 0; k <= kAwbOutdoorZoneRecords; ++k) {
    for (int e = 0; e < boxes; ++e) {
      if (!strictly_inside(bayer->outdoor_zone_box[k][e], rg_idx, bg_idx)) continue;
      // The record after the numbered ones has no slot in the counter array, so its hits go to a
      // separate count.
      if (k == kAwbOutdoorZoneRecords) {
        ++bayer->outdoor_extra_zone_count;
      } else {
        ++bayer->outdoor_zone_counter[k];
      }
      // The sums for record 0 grow together with counter 0, which is what lets that counter serve
      // as the divisor of the average.
      if (k == 0) {
        bayer->high_cct_rg_sum += awb_bayer_grid_index_ratio(bayer, rg_idx);
        bayer->high_cct_bg_sum += awb_bayer_grid_index_ratio(bayer, bg_idx);
      }
      break;
    }
  }
  return 0;
}

// Call it after the last sample has been checked. With no hits in record 0 the averages are 0
// instead of a division by zero.
void awb_bayer_outdoor_zone_average(awb_bayer_struct_t* bayer) {
  const int32_t n = bayer->outdoor_zone_counter[0];
  bayer->high_cct_avg_rg = n > 0 ? static_cast<float>(bayer->high_cct_rg_sum / n) : 0.0f;
  bayer->high_cct_avg_bg = n > 0 ? static_cast<float>(bayer->high_cct_bg_sum / n) : 0.0f;
}

void awb_bayer_outlier_set_grid_zone(_awb_internal_control* awb, awb_detect_zone_adapter zone,
                                     int* rg_lo, int* rg_hi, int* bg_lo, int* bg_hi) {
  // Converts a ratio to a grid index, adding half a cell before the integer conversion. The half
  // widths are already in cells: centre 20 with half width 3 gives edges 17 and 23, and as edges
  // are excluded, cells 18 to 22 count.
  auto cell = [&](float v) {
    return camera_common::float_to_integer<int32_t>((v - awb->grid_origin) / awb->grid_step + 0.5f);
  };
  const int rg = cell(zone.rg);
  const int bg = cell(zone.bg);
  *rg_lo = saturate(static_cast<int64_t>(rg) - zone.rg_half_width);
  *rg_hi = saturate(static_cast<int64_t>(rg) + zone.rg_half_width);
  *bg_lo = saturate(static_cast<int64_t>(bg) - zone.bg_half_width);
  *bg_hi = saturate(static_cast<int64_t>(bg) + zone.bg_half_width);
}

int awb_bayer_outlier_init_cal_offset_mlc(_awb_internal_control* awb) {
  awb_bayer_struct_t& bayer = awb->bayer;
  bayer.mlc_zone_count = static_cast<uint32_t>(std::max(0, awb->tuning.mlc_zone_count));
  const int zones = zone_limit(awb->tuning.mlc_zone_count, kAwbMlcZoneMax);
  // Clears the whole table, not just the zones in use, so offsets from a longer earlier tuning do
  // not remain.
  for (int z = 0; z < kAwbMlcZoneMax; ++z) {
    for (int side = 0; side < 4; ++side) bayer.mlc_offset[side][z] = 0;
  }
  for (int z = 0; z < zones; ++z) {
    const awb_mlc_zone_view v = mlc_zone_view(awb->tuning.mlc_zone[z]);
    bayer.mlc_mode[z] = v.mode;
    bayer.mlc_type[z] = v.type;
    bayer.mlc_side[z] = v.side;
    awb_bayer_outlier_set_grid_zone(awb, v.zone, &bayer.mlc_rg_lo[z], &bayer.mlc_rg_hi[z],
                                    &bayer.mlc_bg_lo[z], &bayer.mlc_bg_hi[z]);
    const bool rg_side = v.side == 0 || v.side == 1;
    // Keeps the two edges along the axis that can move, so the ratio step can get the width again
    // without looking at the side.
    bayer.mlc_edge[z][0] = rg_side ? bayer.mlc_rg_lo[z] : bayer.mlc_bg_lo[z];
    bayer.mlc_edge[z][1] = rg_side ? bayer.mlc_rg_hi[z] : bayer.mlc_bg_hi[z];
    if (v.side >= 0 && v.side <= 3) {
      const int32_t width = width_of(bayer.mlc_edge[z][0], bayer.mlc_edge[z][1]);
      // In modes 1 and 2 this starting offset closes the box until the ratio step replaces it.
      // With edges 10 and 30 on side 0, mode 1 gives 10 + 20 and mode 2 gives 10 - (-20), both 30,
      // so low meets high.
      bayer.mlc_offset[v.side][z] = v.mode == 1 ? width : -width;
    }
  }
  return 0;
}

// Despite its name, it prepares the boxes of every per-sample zone family here: single colour,
// outdoor, special, pre-flash and misleading-colour records. Rerun it after a change to the tuning
// or the grid, since the checks read only these stored boxes.
int awb_bayer_outlier_init_single_color_zone(_awb_internal_control* awb) {
  awb_bayer_struct_t& bayer = awb->bayer;
  const awb_single_color_table_type& single = awb->tuning.single_color;
  // The unsigned count is capped before the cast; a huge value would otherwise turn negative and
  // be limited to 0 blocks instead of the maximum.
  bayer.single_color_block_count =
      zone_limit(static_cast<int32_t>(std::min<uint32_t>(single.record_count, 0x7fffffff)),
                 kAwbSingleColorMax);
  for (int k = 0; k < bayer.single_color_block_count; ++k) {
    for (int e = 0; e < 8; ++e) {
      awb_grid_box_type& box = bayer.single_color_box[k][e];
      awb_bayer_outlier_set_grid_zone(awb, zone_of(single.record[k].entry[e]), &box.rg_lo,
                                      &box.rg_hi, &box.bg_lo, &box.bg_hi);
    }
  }
  // Colour zones 1: three boxes of each outdoor special record (six in the extended mode).
  bayer.outdoor_zone_box_count = 0;
  // When switched off, the old boxes stay in memory and the zero count alone keeps them from being
  // used.
  if (bayer.extreme_switch_tuning.color_zone_enable != 0) {
    bayer.outdoor_zone_box_count = awb->extended_tuning_enable != 0 ? 6 : 3;
    for (int k = 0; k <= kAwbOutdoorZoneRecords; ++k) {
      const awb_outdoor_special_adapter& record =
          k < kAwbOutdoorZoneRecords ? awb->tuning.outdoor_special[k] : awb->tuning.outdoor_special9;
      for (int e = 0; e < bayer.outdoor_zone_box_count; ++e) {
        awb_grid_box_type& box = bayer.outdoor_zone_box[k][e];
        awb_bayer_outlier_set_grid_zone(awb, zone_of(record.entry[e]), &box.rg_lo, &box.rg_hi, &box.bg_lo,
                                        &box.bg_hi);
      }
    }
  }
  // Special zones: the three special entries, when switched on.
  // Open: nothing counts samples into the special zones yet (no rule reads them).
  bayer.special_zone_box_count = awb->tuning.special_zone_enable != 0 ? 3 : 0;
  for (int e = 0; e < bayer.special_zone_box_count; ++e) {
    awb_grid_box_type& box = bayer.special_zone_box[e];
    awb_bayer_outlier_set_grid_zone(awb, zone_of(awb->tuning.extreme_entry[e]), &box.rg_lo, &box.rg_hi, &box.bg_lo,
                                    &box.bg_hi);
  }
  const awb_preflash_tuning preflash = awb_bayer_preflash_tuning(awb);
  bayer.preflash_region_count =
      preflash.preflash_zone_enable != 0 ? zone_limit(preflash.preflash_zone_count, kAwbPreflashRegionMax) : 0;
  // A bad count is logged but does not stop the set-up; the limited number of regions is still
  // prepared.
  if (preflash.preflash_zone_enable != 0 &&
      (preflash.preflash_zone_count < 0 || preflash.preflash_zone_count > kAwbPreflashRegionMax)) {
    AWB_LOG_ERROR("invalid tuning: %d pre-flash zones, %d used", preflash.preflash_zone_count,
                  bayer.preflash_region_count);
  }
  for (int k = 0; k < bayer.preflash_region_count; ++k) {
    for (int e = 0; e < 3; ++e) {
      awb_grid_box_type& box = bayer.preflash_region_box[k][e];
      awb_bayer_outlier_set_grid_zone(awb, zone_of(awb->tuning.flash.preflash_region[k].entry[e]), &box.rg_lo,
                                      &box.rg_hi, &box.bg_lo, &box.bg_hi);
    }
  }
  for (int k = 0; k < kAwbMlcRecordCount; ++k) {
    const awb_mlc_record_type& record = awb->tuning.mlc_record[k];
    // The boxes below are filled even for a disabled record; this flag is what makes the sample
    // check skip it.
    bayer.mlc_record_enable[k] = record.enable != 0 ? 1 : 0;
    for (int e = 0; e < 3; ++e) {
      awb_grid_box_type& box = bayer.mlc_record_box[k][e];
      awb_bayer_outlier_set_grid_zone(awb, zone_of(record.entry[e]), &box.rg_lo, &box.rg_hi,
                                      &box.bg_lo, &box.bg_hi);
    }
  }
  return 0;
}

// Stores the strength of one zone for the given type, which replaces the tuned one. It does not
// touch the offset; the ratio step derives that from the stored value.
int awb_bayer_outlier_cal_offset(_awb_internal_control* awb, int type, int zone) {
  if (zone < 0 || zone >= zone_limit(awb->tuning.mlc_zone_count, kAwbMlcZoneMax)) return 0;
  awb_mlc_zone_view v = mlc_zone_view(awb->tuning.mlc_zone[zone]);
  v.type = type;
  awb->bayer.mlc_zone_ratio[zone] = zone_strength(awb, v);
  return 0;
}

int awb_bayer_outlier_compute_ratio_mlc_zones(_awb_internal_control* awb) {
  awb_bayer_struct_t& bayer = awb->bayer;
  // The count ratios must be ready before the zone loop further down, because the strength of
  // types 3 and above reads them. Each mode fills its own set, matching the set that the strength
  // code reads in that mode.
  if (awb->extended_tuning_enable != 0) {
    for (int k = 0; k < kAwbMlcRecordCount; ++k) {
      const awb_mlc_record_type& record = awb->tuning.mlc_record[k];
      const int64_t n = count_zone_samples(bayer, record, k);
      // The band is compared in whole numbers.
      const int64_t lo = camera_common::float_to_integer<int32_t>(record.count_threshold[0]);
      const int64_t hi = camera_common::float_to_integer<int32_t>(record.count_threshold[1]);
      if (n > hi) {
        bayer.mlc_count_ratio[k] = 1.0f;
      } else if (n > lo) {  // lo < n <= hi, so hi > lo
        bayer.mlc_count_ratio[k] = static_cast<float>(
            1.0 - static_cast<double>(n - hi) / static_cast<double>(lo - hi));
      } else {
        bayer.mlc_count_ratio[k] = 0.0f;
      }
    }
  } else {
    int64_t s1 = 0;
    int64_t s2 = 0;
    // Without the extended mode there are two fixed class groups, 0 to 18 and 19 to 25, each with
    // its own pair of limits in the threshold array.
    for (int c = 0; c <= 18; ++c) s1 += bayer.locus_region_cnt[c];
    for (int c = 19; c <= 25; ++c) s2 += bayer.locus_region_cnt[c];
    const int32_t* band = awb->tuning.mlc_count_threshold;
    bayer.mlc_ratio[0] = count_strength(static_cast<float>(s1), static_cast<float>(band[0]),
                                        static_cast<float>(band[1]));
    bayer.mlc_ratio[1] = count_strength(static_cast<float>(s2), static_cast<float>(band[2]),
                                        static_cast<float>(band[3]));
  }
  const int zones = zone_limit(awb->tuning.mlc_zone_count, kAwbMlcZoneMax);
  for (int z = 0; z < zones; ++z) {
    const awb_mlc_zone_view v = mlc_zone_view(awb->tuning.mlc_zone[z]);
    awb_bayer_outlier_cal_offset(awb, v.type, z);
    const float r = bayer.mlc_zone_ratio[z];
    if (v.side >= 0 && v.side <= 3) {
      const int32_t width = width_of(bayer.mlc_edge[z][0], bayer.mlc_edge[z][1]);
      // The weaker the zone, the larger the shift: width 20 at strength 0.75 gives 20 * 0.25 = 5
      // cells, full strength gives 0 and zero strength gives the whole width.
      bayer.mlc_offset[v.side][z] = camera_common::float_to_integer<int32_t>(
          static_cast<float>(width) * (1.0f - r));
    }
    if (v.mode == 0) {
      for (int side = 0; side < 4; ++side) bayer.mlc_offset[side][z] = 0;
    }
  }
  return 0;
}

// Returns the tuned box with its one movable edge shifted. A zone index out of range leaves the
// outputs unwritten, and the return value is 0 in that case too, so callers should set them
// beforehand.
int awb_bayer_outlier_mlc_zone_with_offset(_awb_internal_control* awb, int zone, int* rg_lo,
                                           int* rg_hi, int* bg_lo, int* bg_hi) {
  const awb_bayer_struct_t& bayer = awb->bayer;
  if (zone < 0 || zone >= kAwbMlcZoneMax) return 0;
  *rg_lo = bayer.mlc_rg_lo[zone];
  *rg_hi = bayer.mlc_rg_hi[zone];
  *bg_lo = bayer.mlc_bg_lo[zone];
  *bg_hi = bayer.mlc_bg_hi[zone];
  const int mode = bayer.mlc_mode[zone];
  const int side = bayer.mlc_side[zone];
  if (side < 0 || side > 3) return 0;
  // Held in 64 bits so that the additions below cannot overflow before they are saturated.
  const int64_t o = bayer.mlc_offset[side][zone];
  switch (side) {
    // A low edge moves inwards by adding and a high edge by subtracting, hence the opposite signs
    // between cases. With low edge 10 and offset 5, mode 1 gives 15 and mode 2 gives 5.
    case 0: *rg_lo = saturate(mode != 2 ? *rg_lo + o : *rg_lo - o); break;
    case 1: *rg_hi = saturate(mode == 1 ? *rg_hi - o : *rg_hi + o); break;
    case 2: *bg_hi = saturate(mode == 1 ? *bg_hi - o : *bg_hi + o); break;
    default: *bg_lo = saturate(mode != 2 ? *bg_lo + o : *bg_lo - o); break;
  }
  return 0;
}
