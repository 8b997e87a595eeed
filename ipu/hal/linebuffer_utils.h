// Line-buffer addresses of a pool: a consumer pointer beyond the pool's limit names the second line
// buffer of a chained pair.
#ifndef IPU_HAL_LINEBUFFER_UTILS_H_
#define IPU_HAL_LINEBUFFER_UTILS_H_

#include "ipu/hal/hardware_setup.h"
#include "ipu/hal/linebuffer_config.h"
#include "ipu/hal/linebuffer_size.h"

// Moves a pointer id of M (the pool's consumer limit) or more onto the second line buffer of the
// chained pair that starts at the (even) line buffer of the address, when the pool chains line
// buffers; the pointer id must then lie in [0, M).
void NormalizeLinebufferAddress(const LbpDescription& lbp_desc, LinebufferAddress* lb_address);

#endif  // IPU_HAL_LINEBUFFER_UTILS_H_
