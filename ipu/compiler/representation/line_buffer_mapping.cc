/*
 * Turns the placement of a buffer in a line buffer into text and compares two placements. ToString
 * writes the name, then the address through operator<<, then the layout through PrintBufferMapping
 * and last the base address, all into one stream. The numbers pass through Unsigned, so signed
 * fields come out as unsigned 32-bit decimals.
 */
#include "ipu/compiler/representation/line_buffer_mapping.h"

#include <sstream>

#include "base/logging.h"

namespace {

// Keeps the low 32 bits, so the -1 that stands for no line buffer prints as 4294967295.
uint32_t Unsigned(int64_t value) { return static_cast<uint32_t>(value); }

}  // namespace

std::ostream& operator<<(std::ostream& os, const LinebufferAccess& address) {
  os << "[" << Unsigned(address.pool_id) << ":" << Unsigned(address.lb_id) << ":" << Unsigned(address.ptr_id);
  // A width of 0 drops the lsb as well, whatever its value: pool 1, lb 2, ptr 0 gives [1:2:0],
  // while width 2 and lsb 4 make it [1:2:0:2:4].
  if (address.slice_id_width != 0) {
    os << ":" << Unsigned(address.slice_id_width) << ":" << Unsigned(address.slice_id_lsb);
  }
  return os << "]";
}

void PrintBufferMapping(std::ostream& os, const BufferMapping& mapping) {
  switch (mapping.type) {
    case MAPPING_UNKNOWN:
      os << " buffer_type: MAPPING_UNKNOWN";
      break;
    case MAPPING_FULLWIDTH:
      os << " buffer_type: MAPPING_FULLWIDTH" << " fb_rows: " << Unsigned(mapping.params[0])
         << " reuse_rows: " << Unsigned(mapping.params[1]);
      break;
    case MAPPING_SLIDING:
      os << " buffer_type: MAPPING_SLIDING" << " fb_rows: " << Unsigned(mapping.params[0])
         << " sb_rows: " << Unsigned(mapping.params[1]) << " sb_cols: " << Unsigned(mapping.params[2])
         << " fb_offset: " << Unsigned(mapping.params[3]) << " reuse_rows: " << Unsigned(mapping.params[4]);
      break;
    case MAPPING_CONSTANT:
      os << " buffer_type: MAPPING_CONSTANT" << " cb_num_entries: " << Unsigned(mapping.params[0]);
      break;
    default:
      break;
  }
}

std::string LineBufferMapping::ToString() const {
  std::ostringstream os;
  os << line_buffer_name << " " << address;
  PrintBufferMapping(os, mapping);
  os << " base_address: " << Unsigned(base_address);
  return os.str();
}

// The name takes no part in the comparison, so buffers with different names can match.
bool LineBufferMapping::CompareExceptPtrId(const LineBufferMapping& other) const {
  return address.pool_id == other.address.pool_id && address.lb_id == other.address.lb_id &&
         address.slice_id_width == other.address.slice_id_width &&
         address.slice_id_lsb == other.address.slice_id_lsb && mapping == other.mapping &&
         base_address == other.base_address;
}
