// The pre-flash region count is exact; the pre-flash measurement and the flash gains are interim
// forms: nothing is measured, the flash gains are the frame's final gains and the LED reference is
// the tuning's default.
#include "camera/stats/awb/algorithm/awb_bayer_preflash.h"

#include <algorithm>

int awb_bayer_check_stat_for_preflash_heuristic(_awb_internal_control* awb, int rg_idx, int bg_idx) {
  awb_bayer_struct_t& bayer = awb->bayer;
  const int regions = std::max(0, std::min(bayer.preflash_region_count, kAwbPreflashRegionMax));
  for (int k = 0; k < regions; ++k) {
    for (const awb_grid_box_type& box : bayer.preflash_region_box[k]) {
      if (box.rg_lo < rg_idx && rg_idx < box.rg_hi && box.bg_lo < bg_idx && bg_idx < box.bg_hi) {
        ++bayer.preflash_region_hits[k];
        break;
      }
    }
  }
  return 0;
}

void awb_bayer_handle_preflash(_awb_internal_control*, const q3a_core_bg_stats_type*) {}
void awb_bayer_handle_preflash_enhance(_awb_internal_control*) {}

namespace {
void final_gains_to(const _awb_internal_control* awb, float* r, float* g, float* b) {
  *r = awb->final_gains[0];
  *g = awb->final_gains[1];
  *b = awb->final_gains[2];
}
void led_reference_to_instance(_awb_internal_control* awb) {
  awb->led_ref_rg = awb->bayer.led_ref_default_rg;
  awb->led_ref_bg = awb->bayer.led_ref_default_bg;
}
}  // namespace

void awb_bayer_preflash_update_wb_gain_values(_awb_internal_control* awb, float* r, float* g, float* b) {
  final_gains_to(awb, r, g, b);
}
void awb_bayer_preflash_update_wb_gain_values_enhance(_awb_internal_control* awb, float* r, float* g,
                                                      float* b) {
  final_gains_to(awb, r, g, b);
}
void awb_bayer_set_led_gains_for_pre_flash(_awb_internal_control* awb) { led_reference_to_instance(awb); }
void awb_bayer_set_led_gains_for_pre_flash_enhance(_awb_internal_control* awb) {
  led_reference_to_instance(awb);
}
