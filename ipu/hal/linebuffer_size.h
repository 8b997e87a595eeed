// How large a line buffer is: the line-buffer size record (full width, sliding or constant, with its
// row and column counts) and the number of bytes of line-buffer-pool memory it takes for a buffer
// region and a component range.
//
// Line-buffer memory is addressed in entries of 2 bytes, and sizes count whole blocks of 4 rows by 4
// columns of entries; sizes are rounded up to kLinebufferAlignment bytes.
#ifndef IPU_HAL_LINEBUFFER_SIZE_H_
#define IPU_HAL_LINEBUFFER_SIZE_H_

#include <cstdint>

#include "ipu/hal/common.h"

namespace common {
namespace hardware {

// Line-buffer sizes are rounded up to this many bytes and base addresses are multiples of it.
constexpr int32_t kLinebufferAlignment = 32;
// The height and width of the network-on-chip's data blocks.
constexpr int32_t kNocDataBlockHeight = 4;
constexpr int32_t kNocDataBlockWidth = 4;

}  // namespace hardware
}  // namespace common

enum BufferMappingType : int32_t {
  MAPPING_UNKNOWN = 0,
  MAPPING_FULLWIDTH = 1,
  MAPPING_SLIDING = 2,
  MAPPING_CONSTANT = 3,
};

// The size of a line buffer. The parameters mean, by type: full width fb_rows, reuse_rows; sliding
// fb_rows, sb_rows, sb_cols, fb_offset, reuse_rows; constant num_entries. Parameters a type leaves
// out hold -1, except the fifth, which holds 0.
struct LineBufferSize {
  int32_t type = MAPPING_UNKNOWN;
  int32_t params[5] = {-1, -1, -1, -1, 0};

  static LineBufferSize FullWidth(int32_t fb_rows, int32_t reuse_rows);
  static LineBufferSize Sliding(int32_t fb_rows, int32_t sb_rows, int32_t sb_cols, int32_t fb_offset,
                                int32_t reuse_rows);
  static LineBufferSize Constant(int32_t num_entries);

  bool IsUnknownSize() const { return type == MAPPING_UNKNOWN; }
  bool IsFullWidthBufferSize() const { return type == MAPPING_FULLWIDTH; }
  bool IsSlidingBufferSize() const { return type == MAPPING_SLIDING; }
  bool IsConstantBufferSize() const { return type == MAPPING_CONSTANT; }
  // Full width and constant: the first parameter is positive; sliding: sb_cols is positive and
  // fb_rows + sb_rows is positive; unknown: never.
  bool IsValid() const;

  int32_t fb_rows() const { return params[0]; }
  // Full width: params[1]; sliding: params[4].
  int32_t reuse_rows() const { return type == MAPPING_SLIDING ? params[4] : params[1]; }
  int32_t sb_rows() const { return params[1]; }
  int32_t sb_cols() const { return params[2]; }
  int32_t fb_offset() const { return params[3]; }
  int32_t num_entries() const { return params[0]; }

  // Equal types and equal meaningful parameters (a sliding size's fb_offset is not compared).
  bool operator==(const LineBufferSize& other) const;
  bool operator!=(const LineBufferSize& other) const { return !(*this == other); }
};

// Whether a row count (or offset) is a whole number of data-block rows, or a column count a whole
// number of data-block columns.
bool IsAlignedToNocHeight(int32_t value);
bool IsAlignedToNocWidth(int32_t value);

// Bytes of pool memory for a line buffer of `lb_size` over `image_region` (buffer coordinates) and
// `component_range`: the frame part and, for a sliding size, the sliding part behind it.
int32_t ComputeLineBufferSize(const LineBufferSize& lb_size, const base::ImageRegion& image_region,
                              const base::Range& component_range);
// The frame part of a sliding line buffer.
int32_t ComputeFrameBufferSize(const LineBufferSize& lb_size, const base::ImageRegion& image_region,
                               const base::Range& component_range);
// The sliding part of a sliding line buffer.
int32_t ComputeSlidingBufferSize(const LineBufferSize& lb_size, const base::Range& component_range);

#endif  // IPU_HAL_LINEBUFFER_SIZE_H_
