// How a buffer is placed in a line buffer: the line-buffer address with its abstract coordinate
// ranges, the layout of the buffer in the line buffer and the base address.
#ifndef IPU_COMPILER_REPRESENTATION_LINE_BUFFER_MAPPING_H_
#define IPU_COMPILER_REPRESENTATION_LINE_BUFFER_MAPPING_H_

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>

#include "ipu/hal/linebuffer_size.h"

// The line buffer and read pointer that a buffer is accessed through, and the abstract coordinate
// ranges that lie inside its image. pool_id -1 and lb_id -1 mean no line buffer.
struct LinebufferAccess {
  int32_t pool_id = -1;
  int32_t lb_id = -1;
  int32_t ptr_id = 0;
  int32_t slice_id_width = 0;
  int32_t slice_id_lsb = 0;
  int64_t reserved = 0;
  int64_t x_abstract_min = std::numeric_limits<int32_t>::min();
  int64_t x_abstract_max = std::numeric_limits<int32_t>::max();
  int64_t y_abstract_min = std::numeric_limits<int32_t>::min();
  int64_t y_abstract_max = std::numeric_limits<int32_t>::max();
};

// "[" pool ":" lb ":" ptr, then ":" slice_id_width ":" slice_id_lsb when the width is not 0, "]";
// every number as an unsigned 32-bit decimal.
std::ostream& operator<<(std::ostream& os, const LinebufferAccess& address);

// The layout of a buffer in its line buffer is its line-buffer size record (type and parameters).
using BufferMapping = LineBufferSize;

// " buffer_type: " and the type name, then the type's parameters as " key: value" pairs, as unsigned
// 32-bit decimals; nothing for a type above 3.
void PrintBufferMapping(std::ostream& os, const BufferMapping& mapping);

struct LineBufferMapping {
  std::string line_buffer_name;
  LinebufferAccess address;
  BufferMapping mapping;
  int32_t base_address = -1;

  // The name, the address, the mapping and " base_address: " with the base address.
  std::string ToString() const;
  // Equal placement apart from the read pointer and the abstract ranges.
  bool CompareExceptPtrId(const LineBufferMapping& other) const;
};

#endif  // IPU_COMPILER_REPRESENTATION_LINE_BUFFER_MAPPING_H_
