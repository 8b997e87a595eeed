/*
 * Writes line-buffer addresses and set-up records as one-line text. Both operators append to the
 * caller's stream and return it, so calls can be chained.
 */
#include "ipu/hal/linebuffer_config.h"

std::ostream& operator<<(std::ostream& os, const LinebufferAddress& address) {
  os << "[" << address.pool_id << ":" << address.lb_id << ":" << address.ptr_id;
  // The width alone decides whether the slice field appears: a width of 0 with an lsb of 4 gives
  // [2:5:11], a width of 1 gives [2:5:11:1:4].
  if (address.slice_id_width != 0) {
    os << ":" << address.slice_id_width << ":" << address.slice_id_lsb;
  }
  return os << "]";
}

std::ostream& operator<<(std::ostream& os, const LinebufferConfig& config) {
  os << " w: " << config.image_width << " h: " << config.image_height
     << " z: " << config.num_components << " offset: " << config.image_offset.x << ":"
     << config.image_offset.y << ":" << config.image_offset.z
     << " consumers: " << config.num_consumers << " fb_rows: " << config.fb_rows
     << " reuse_rows: " << config.num_reuse_rows << " fb_base: " << config.fb_base_addr
     << " sb_enable: " << config.sb_enable << " sb_rows: " << config.sb_rows
     << " sb_cols: " << config.sb_cols << " fb_offset: " << config.fb_offset
     << " sb_base: " << config.sb_base_addr << " padding: " << config.padding
     << " chained: " << config.enable_chaining;
  // Any value other than kPhysical, even one outside the enumeration, prints as abstract.
  return os << (config.addr_mode == LinebufferAddrMode::kPhysical ? " mode: physical"
                                                                  : " mode: abstract");
}
