#include "ipu/hal/linebuffer_utils.h"

#include "base/logging.h"

void NormalizeLinebufferAddress(const LbpDescription& lbp_desc, LinebufferAddress* lb_address) {
  const int32_t max_num_consumers = lbp_desc.max_num_line_buffer_consumers;
  if (lbp_desc.DoesSupportLineBufferChaining()) {
    CHECK_LT(lb_address->ptr_id, max_num_consumers * 2) << *lb_address;
    if (lb_address->ptr_id >= max_num_consumers) {
      // The pair starts at an even line buffer; its second buffer serves the upper pointers.
      CHECK_EQ(lb_address->lb_id % 2, 0);
      lb_address->lb_id += 1;
      lb_address->ptr_id -= max_num_consumers;
    }
  }
  CHECK_GE(lb_address->ptr_id, 0) << *lb_address;
  CHECK_LT(lb_address->ptr_id, max_num_consumers) << *lb_address;
}
