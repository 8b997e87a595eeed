#include "ipu/compiler/representation/line_buffer_mapping.h"

#include <sstream>

#include "base/logging.h"

namespace {

uint32_t Unsigned(int64_t value) { return static_cast<uint32_t>(value); }

}  // namespace

std::ostream& operator<<(std::ostream& os, const LinebufferAccess& address) {
  os << "[" << Unsigned(address.pool_id) << ":" << Unsigned(address.lb_id) << ":" << Unsigned(address.ptr_id);
  if (address.slice_id_width != 0) {
    os << ":" << Unsigned(address.slice_id_width) << ":" << Unsigned(address.slice_id_lsb);
  }
  return os << "]";
}

BufferMapping BufferMapping::FullWidth(int32_t fb_rows, int32_t reuse_rows) {
  BufferMapping mapping;
  mapping.type = MAPPING_FULLWIDTH;
  mapping.params[0] = fb_rows;
  mapping.params[1] = reuse_rows;
  return mapping;
}

BufferMapping BufferMapping::Sliding(int32_t fb_rows, int32_t sb_rows, int32_t sb_cols, int32_t fb_offset,
                                     int32_t reuse_rows) {
  BufferMapping mapping;
  mapping.type = MAPPING_SLIDING;
  mapping.params[0] = fb_rows;
  mapping.params[1] = sb_rows;
  mapping.params[2] = sb_cols;
  mapping.params[3] = fb_offset;
  mapping.params[4] = reuse_rows;
  return mapping;
}

BufferMapping BufferMapping::Constant(int32_t cb_num_entries) {
  BufferMapping mapping;
  mapping.type = MAPPING_CONSTANT;
  mapping.params[0] = cb_num_entries;
  return mapping;
}

bool BufferMapping::operator==(const BufferMapping& other) const {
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
  LOG(FATAL) << "Unreachable code ";
  return false;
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

bool LineBufferMapping::CompareExceptPtrId(const LineBufferMapping& other) const {
  return address.pool_id == other.address.pool_id && address.lb_id == other.address.lb_id &&
         address.slice_id_width == other.address.slice_id_width &&
         address.slice_id_lsb == other.address.slice_id_lsb && mapping == other.mapping &&
         base_address == other.base_address;
}
