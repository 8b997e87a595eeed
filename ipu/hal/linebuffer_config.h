// The set-up record of one line buffer and the address of a line-buffer pointer.
#ifndef IPU_HAL_LINEBUFFER_CONFIG_H_
#define IPU_HAL_LINEBUFFER_CONFIG_H_

#include <cstdint>
#include <ostream>

#include "ipu/hal/ipu_types.h"

// A line-buffer pointer: pool, line buffer and pointer id, with the abstract addressing of the
// mapping (slice field, padding, abstract ranges). For a stencil-processor terminal of a DMA
// channel, pool_id is the processor id.
struct LinebufferAddress : public AbstractAddressing {
  int32_t pool_id = 0;
  int32_t lb_id = 0;
  int32_t ptr_id = 0;
};

// "[" pool ":" lb ":" ptr, then ":" slice_id_width ":" slice_id_lsb when the width is not 0, "]".
std::ostream& operator<<(std::ostream& os, const LinebufferAddress& address);

enum class LinebufferAddrMode : int32_t {
  kAbstract = 0,
  kPhysical = 1,
};

struct LinebufferImageOffset {
  int32_t x = 0;
  int32_t y = 0;
  int32_t z = 0;
};

// The most components a pixel a line buffer can hold: its set-up record gives the count one byte.
constexpr int32_t kMaxLinebufferComponents = 255;

struct LinebufferConfig {
  int32_t image_width = 0;
  int32_t image_height = 0;
  int32_t num_components = 0;
  LinebufferImageOffset image_offset;
  int32_t num_consumers = 0;
  int32_t fb_rows = 0;
  int32_t num_reuse_rows = 0;
  int32_t fb_base_addr = 0;
  bool sb_enable = false;
  int32_t sb_rows = 0;
  int32_t sb_cols = 0;
  int32_t fb_offset = 0;
  int32_t sb_base_addr = 0;
  PaddingParameter padding;
  bool enable_chaining = false;
  LinebufferAddrMode addr_mode = LinebufferAddrMode::kAbstract;
};

// " w: " width " h: " height " z: " components " offset: " x ":" y ":" z, the consumer, frame- and
// sliding-buffer members, " padding: " and the padding, " chained: " and the addressing mode.
std::ostream& operator<<(std::ostream& os, const LinebufferConfig& config);

#endif  // IPU_HAL_LINEBUFFER_CONFIG_H_
