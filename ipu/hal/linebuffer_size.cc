/*
 * Computes how many bytes of pool memory a line buffer takes by counting blocks. The factory
 * functions fill numbered parameter slots whose meaning depends on the type, so validity, equality
 * and size all switch on the type before they read a slot. A sliding size is the sum of a frame
 * part and a sliding part, each rounded on its own.
 */
#include "ipu/hal/linebuffer_size.h"

#include "base/logging.h"

namespace {

// 16 entries of 2 bytes in one block of 4 rows by 4 columns.
constexpr int64_t kBytesPerBlock = 16 * 2;

// Rounds up for a positive b: 17 / 4 becomes 20 / 4 = 5. For a negative a, C++ division already
// truncates towards zero, so an unset parameter of -1 counts as 0 blocks.
int64_t CeilDiv(int64_t a, int64_t b) { return a >= 0 ? (a + b - 1) / b : a / b; }

// The callers pass multiples of the 32-byte block, so with an alignment of 32 nothing is added;
// the step matters once either constant changes.
int32_t RoundUpToAlignment(int64_t bytes) {
  const int64_t alignment = common::hardware::kLinebufferAlignment;
  return static_cast<int32_t>(CeilDiv(bytes, alignment) * alignment);
}

// Both edges belong to the region, hence the + 1: 0 to 16 is 17 columns.
int64_t Width(const base::ImageRegion& region) { return region.right - region.left + 1; }

}  // namespace

LineBufferSize LineBufferSize::FullWidth(int32_t fb_rows, int32_t reuse_rows) {
  LineBufferSize size;
  size.type = MAPPING_FULLWIDTH;
  size.params[0] = fb_rows;
  size.params[1] = reuse_rows;
  return size;
}

// Slot 1 holds sb_rows here, so the reuse rows go to slot 4; the reuse_rows accessor depends on
// this.
LineBufferSize LineBufferSize::Sliding(int32_t fb_rows, int32_t sb_rows, int32_t sb_cols, int32_t fb_offset,
                                       int32_t reuse_rows) {
  LineBufferSize size;
  size.type = MAPPING_SLIDING;
  size.params[0] = fb_rows;
  size.params[1] = sb_rows;
  size.params[2] = sb_cols;
  size.params[3] = fb_offset;
  size.params[4] = reuse_rows;
  return size;
}

LineBufferSize LineBufferSize::Constant(int32_t num_entries) {
  LineBufferSize size;
  size.type = MAPPING_CONSTANT;
  size.params[0] = num_entries;
  return size;
}

bool LineBufferSize::IsValid() const {
  switch (type) {
    case MAPPING_FULLWIDTH:
    case MAPPING_CONSTANT:
      return params[0] > 0;
    case MAPPING_SLIDING:
      return params[2] > 0 && params[0] + params[1] > 0;
    default:
      return false;
  }
}

bool LineBufferSize::operator==(const LineBufferSize& other) const {
  // Slots can only be compared once the types agree, as the same slot means different things in
  // each type.
  if (type != other.type) return false;
  switch (type) {
    case MAPPING_UNKNOWN:
      return true;
    case MAPPING_FULLWIDTH:
      return params[0] == other.params[0] && params[1] == other.params[1];
    case MAPPING_SLIDING:
      // The full-buffer offset does not change the buffer's footprint.
      return params[0] == other.params[0] && params[1] == other.params[1] && params[2] == other.params[2] &&
             params[4] == other.params[4];
    case MAPPING_CONSTANT:
      return params[0] == other.params[0];
  }
  // Every enumerator returns above, so only a number outside the enumeration gets here; type is a
  // plain integer and can hold one.
  LOG(FATAL) << "Unreachable code ";
  return false;
}

bool IsAlignedToNocHeight(int32_t value) { return value % common::hardware::kNocDataBlockHeight == 0; }

bool IsAlignedToNocWidth(int32_t value) { return value % common::hardware::kNocDataBlockWidth == 0; }

int32_t ComputeLineBufferSize(const LineBufferSize& lb_size, const base::ImageRegion& image_region,
                              const base::Range& component_range) {
  switch (lb_size.type) {
    case MAPPING_UNKNOWN:
      return 0;
    case MAPPING_FULLWIDTH: {
      CHECK(image_region.IsValid());
      CHECK(!component_range.IsEmpty());
      // For 17 columns, 8 rows and 3 components this is 3 x 2 x 5 = 30 blocks, or 960 bytes. Reuse
      // rows add nothing.
      const int64_t blocks = int64_t{component_range.GetLength()} * CeilDiv(lb_size.fb_rows(), 4) *
                             CeilDiv(Width(image_region), 4);
      return RoundUpToAlignment(kBytesPerBlock * blocks);
    }
    case MAPPING_SLIDING:
      return ComputeFrameBufferSize(lb_size, image_region, component_range) +
             ComputeSlidingBufferSize(lb_size, component_range);
    case MAPPING_CONSTANT:
      // Rounding up by 4 twice equals rounding up by 16: 17 entries give 5, then 2 blocks, or 64
      // bytes.
      return RoundUpToAlignment(kBytesPerBlock * CeilDiv(CeilDiv(lb_size.num_entries(), 4), 4));
  }
  LOG(FATAL) << "Unreachable code ";
  return 0;
}

int32_t ComputeFrameBufferSize(const LineBufferSize& lb_size, const base::ImageRegion& image_region,
                               const base::Range& component_range) {
  CHECK(lb_size.IsSlidingBufferSize());
  CHECK(image_region.IsValid());
  CHECK(!component_range.IsEmpty());
  // The frame rows are widened by sb_cols, and the two widths round up separately: 17 and 7
  // columns take 5 + 2 = 7 blocks, not 6.
  const int64_t blocks = int64_t{component_range.GetLength()} * CeilDiv(lb_size.fb_rows(), 4) *
                         (CeilDiv(Width(image_region), 4) + CeilDiv(lb_size.sb_cols(), 4));
  return RoundUpToAlignment(kBytesPerBlock * blocks);
}

int32_t ComputeSlidingBufferSize(const LineBufferSize& lb_size, const base::Range& component_range) {
  CHECK(lb_size.IsSlidingBufferSize());
  CHECK(!component_range.IsEmpty());
  const int64_t blocks =
      int64_t{component_range.GetLength()} * CeilDiv(lb_size.sb_cols(), 4) * CeilDiv(lb_size.sb_rows(), 4);
  return RoundUpToAlignment(kBytesPerBlock * blocks);
}
