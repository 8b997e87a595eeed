#include "ipu/host_api/parameter_utils.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/commandlineflags.h"
#include "base/logging.h"

DEFINE_bool(debug_dump_stp_config, false,
            "Dump debug info (such as Dma upload channel CSRs) during STP configuration");

namespace {

struct BufferTypeRow {
  BufferNumericType numeric_type;
  int bits;
};

// Indexed by UlxNumericType, up to ULX_UINT12.
constexpr BufferTypeRow kBufferTypes[] = {
    {BUFFER_NUMERIC_TYPE_SINT, 8},   {BUFFER_NUMERIC_TYPE_UINT, 8},
    {BUFFER_NUMERIC_TYPE_SINT, 16},  {BUFFER_NUMERIC_TYPE_UINT, 16},
    {BUFFER_NUMERIC_TYPE_SINT, 32},  {BUFFER_NUMERIC_TYPE_UINT, 32},
    {BUFFER_NUMERIC_TYPE_FLOAT, 16}, {BUFFER_NUMERIC_TYPE_FLOAT, 32},
    {BUFFER_NUMERIC_TYPE_UINT, 10},  {BUFFER_NUMERIC_TYPE_UINT, 12},
};

// The row of a type, or null for the packed types (which the callers refuse with their own text).
const BufferTypeRow* BufferTypeOf(UlxNumericType ulx_numeric_type, bool allow_storage_types) {
  if (!allow_storage_types) CHECK(ulx_numeric_type < ULX_kMaxProcessorNumericType);
  if (ulx_numeric_type < 0 || ulx_numeric_type > ULX_UINT12) return nullptr;
  return &kBufferTypes[ulx_numeric_type];
}

}  // namespace

BufferDescription ShapeToBufferDescription(const UlxShape& shape, int bits_per_component) {
  if (shape.dimensions == 0 || shape.dimensions > kUlxMaxDimensions) {
    LOG(FATAL) << "Unimplemented code " << "Invalid dimension: " << shape.dimensions;
  }
  int64_t extents[kUlxMaxDimensions] = {1, 1, 1, 1};
  // The description computes strides and sizes in signed 64 bits: the bits of the whole buffer
  // must fit, so that no extent wraps into a small buffer.
  int64_t total_bits = bits_per_component;
  for (uint32_t i = 0; i < shape.dimensions; ++i) {
    CHECK(shape.dim[i].kind == ULX_ACTUAL_SIZE);
    const uint64_t extent = shape.dim[i].extent;
    const bool fits = extent <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) &&
                      !__builtin_mul_overflow(total_bits, static_cast<int64_t>(extent), &total_bits);
    CHECK(fits) << "shape " << shape << " is too large for a buffer description";
    extents[i] = static_cast<int64_t>(extent);
  }
  BufferDescription desc = DmaBufferLayout::CreateWithLayout(
      BUFFER_LAYOUT_LINEAR, extents[0], extents[1], extents[2], bits_per_component, extents[3]);
  desc.memory_space_ = BUFFER_MEMORY_SPACE_NONE;
  return desc;
}

bool ShapeFitsHardwareLimits(const UlxParameterType& type, const IpuDescription& ipu_description) {
  const UlxShape& shape = type.shape;
  if (shape.dimensions < 3) return true;
  const int64_t max_planes = ipu_description.dma_desc.max_planes;
  if (shape.dim[2].extent > static_cast<uint64_t>(max_planes)) {
    LOG(ERROR) << "Shape specifies more planes than hardware limit; " << shape.dim[2].extent
               << " vs " << max_planes;
    return false;
  }
  if (shape.dimensions < 4) return true;
  const int64_t max_components = ipu_description.dma_desc.max_components_per_plane;
  if (shape.dim[3].extent > static_cast<uint64_t>(max_components)) {
    LOG(ERROR) << "Shape specifies more components-per-plane than hardware " << "limit; "
               << shape.dim[3].extent << " vs " << max_components;
    return false;
  }
  return true;
}

BufferNumericType NumericTypeToBufferNumericType(UlxNumericType ulx_numeric_type,
                                                 bool allow_storage_types) {
  const BufferTypeRow* row = BufferTypeOf(ulx_numeric_type, allow_storage_types);
  if (row == nullptr) {
    LOG(FATAL) << "Unimplemented code "
               << "Converting ULX_NUMERIC_TYPE to BUFFER_NUMERIC_TYPE not supported for: "
               << ulx_numeric_type;
  }
  return row->numeric_type;
}

int NumericTypeBitsPerComponent(UlxNumericType ulx_numeric_type, bool allow_storage_types) {
  const BufferTypeRow* row = BufferTypeOf(ulx_numeric_type, allow_storage_types);
  if (row == nullptr) {
    LOG(FATAL) << "Unimplemented code "
               << "Determining BitsPerComponent not supported for ULX_NUMERIC_TYPE: "
               << ulx_numeric_type;
  }
  return row->bits;
}

BufferDescription ParameterTypeToBufferDescription(const UlxParameterSetting& parameter) {
  const UlxShape& shape = parameter.type.shape;
  for (uint32_t i = 0; i < shape.dimensions && i < kUlxMaxDimensions; ++i) {
    CHECK(shape.dim[i].min == 0);
  }
  BufferDescription desc =
      ShapeToBufferDescription(shape, 8 * GetElementSizeBytes(parameter.type.element_type));
  desc.memory_space_ = BUFFER_MEMORY_SPACE_HOST;
  desc.base_address_ = reinterpret_cast<int64_t>(parameter.value);
  return desc;
}

namespace {

// Bytes of one component of the blob's host data: the element size, widened to the entry size of
// the memory of the blob's first location (a blob without locations keeps its element size).
int64_t DataBlobComponentBytes(const mapping::DataBlob& data_blob) {
  const int64_t data_bytes = common::software::GetDataTypeSizeInBytes(data_blob.data_type());
  const std::vector<mapping::MemoryLocation>& ipu_locations_ = data_blob.locations();
  if (ipu_locations_.empty()) return data_bytes;
  return std::max<int64_t>(data_bytes,
                           GetMemoryEntrySizeBytes(ipu_locations_[0].memory_identifier.type));
}

}  // namespace

BufferDescription DataBlobToBufferDescription(const mapping::DataBlob& data_blob, bool allocate,
                                              bool emulate_32bit_io) {
  common::software::GetDataTypeSizeInBytes(data_blob.data_type());  // stops on a type without a size
  const std::vector<mapping::MemoryLocation>& ipu_locations_ = data_blob.locations();
  CHECK(!ipu_locations_.empty());
  const int64_t bits = 8 * DataBlobComponentBytes(data_blob);
  BufferDescription desc;
  switch (data_blob.dimensions()) {
    case 3:
      desc = DmaBufferLayout::Create(data_blob.extent(0), data_blob.extent(1), data_blob.extent(2),
                                     bits);
      break;
    case 2:
      desc = DmaBufferLayout::Create(data_blob.extent(0), data_blob.extent(1), 1, bits);
      break;
    case 1:
      desc = DmaBufferLayout::Create1D(data_blob.extent(0), bits);
      break;
    default:
      LOG(FATAL) << "Unimplemented code ";
  }
  if (bits == 32 && emulate_32bit_io) {
    CHECK(desc.layout_ == BUFFER_LAYOUT_LINEAR) << desc;
    desc.width_ *= 2;
    desc.bits_per_component_ = 16;
    desc.ComputeLayout();
  }
  if (allocate) {
    desc.AllocateHostMemory();
  } else {
    // The description is read and written through the blob's host copy: it must lie inside it.
    CHECK(data_blob.host_address() != nullptr && desc.ComputeSize() <= data_blob.host_size_in_bytes())
        << "data blob " << data_blob.name() << " holds " << data_blob.host_size_in_bytes()
        << " bytes of host memory for a description of " << desc.ComputeSize();
    desc.memory_space_ = BUFFER_MEMORY_SPACE_HOST;
    desc.base_address_ = reinterpret_cast<int64_t>(data_blob.host_address());
  }
  return desc;
}

int AllocateDataBlobHostMemory(mapping::CompiledApplication* application) {
  for (mapping::CompiledMemoryBlob* blob : application->blobs()) {
    mapping::DataBlob* data_blob = blob->ToDataBlob();
    if (data_blob->owns_host_memory()) continue;
    const int64_t bytes = int64_t{data_blob->num_entries()} * DataBlobComponentBytes(*data_blob);
    CHECK(bytes <= std::numeric_limits<int32_t>::max())
        << "host memory of " << bytes << " bytes for data blob " << data_blob->name();
    data_blob->SetHostMemory(new uint8_t[bytes](), static_cast<int32_t>(bytes));
  }
  return 0;
}
