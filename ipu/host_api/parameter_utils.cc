#include "ipu/host_api/parameter_utils.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "base/commandlineflags.h"
#include "base/logging.h"
#include "ipu/hal/dma_channel_config.h"
#include "ipu/host_api/job.h"
#include "ipu/host_api/ulx_device_buffer.h"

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

BufferDescription PatchImageDataStorage(const JobPayload& node, bool ignore_gather) {
  const auto kernel_element_type = static_cast<UlxNumericType>(node.kernel_element_type);
  const auto storage_element_type = static_cast<UlxNumericType>(node.storage_element_type);
  CHECK((node.kernel_element_type == ULX_INT8) || (node.kernel_element_type == ULX_UINT8) ||
        (node.kernel_element_type == ULX_INT16) || (node.kernel_element_type == ULX_UINT16) ||
        (node.kernel_element_type == ULX_INT32) || (node.kernel_element_type == ULX_UINT32) ||
        (node.kernel_element_type == ULX_FLOAT32) || (node.kernel_element_type == ULX_FLOAT16));
  if (node.conversion == ULX_CONVERT_LOWBITS) {
    if ((node.layout == ULX_LAYOUT_LINEAR) || (node.layout == ULX_LAYOUT_PLANAR) ||
        (node.layout == ULX_LAYOUT_LINEAR_PLANAR)) {
      CHECK(node.storage_element_type != node.kernel_element_type);
    } else if (node.layout == ULX_LAYOUT_RAW10) {
      CHECK(ULX_UINT16 == node.kernel_element_type);
    } else {
      CHECK((node.layout == ULX_LAYOUT_LINEAR) || (node.layout == ULX_LAYOUT_PLANAR) ||
            (node.layout == ULX_LAYOUT_LINEAR_PLANAR));
    }
  } else if (node.conversion == ULX_CONVERT_NONE) {
    CHECK(node.storage_element_type == node.kernel_element_type);
  } else {
    CHECK(ULX_CONVERT_NONE == node.conversion);
  }
  (void)kernel_element_type;
  const int bits = NumericTypeBitsPerComponent(storage_element_type, /*allow_storage_types=*/true);
  const BufferNumericType numeric_type =
      NumericTypeToBufferNumericType(storage_element_type, /*allow_storage_types=*/true);
  if (storage_element_type == ULX_INT32 || storage_element_type == ULX_UINT32) {
    CHECK(node.conversion == ULX_CONVERT_NONE);
  }
  if (storage_element_type == ULX_UINT10 && node.layout == ULX_LAYOUT_RAW10) {
    // Extents are checked shapes; a dimension the shape does not use counts as 1. The product is
    // taken in 128 bits so that no pair of extents wraps.
    auto extent = [&node](uint32_t i) -> uint64_t { return i < node.shape.dimensions ? node.shape.dim[i].extent : 1; };
    const unsigned __int128 product = static_cast<unsigned __int128>(extent(0)) * extent(3);
    if (product % 4 != 0) {
      LOG(FATAL) << "Check failed: 0 == (node.shape.dim[0].extent * node.shape.dim[3].extent) % 4 "
                 << " node.shape.dim[0].extent: " << node.shape.dim[0].extent
                 << " node.shape.dim[1].extent: " << node.shape.dim[1].extent
                 << " node.shape.dim[2].extent: " << node.shape.dim[2].extent
                 << " node.shape.dim[3].extent: " << node.shape.dim[3].extent;
    }
  }

  BufferDescription buffer_desc = ShapeToBufferDescription(node.shape, bits);
  buffer_desc.numeric_type_ = numeric_type;
  switch (node.layout) {
    case ULX_LAYOUT_LINEAR:
    case ULX_LAYOUT_PLANAR:
    case ULX_LAYOUT_LINEAR_PLANAR:
      buffer_desc.layout_ = BUFFER_LAYOUT_LINEAR;
      break;
    case ULX_LAYOUT_RAW10:
      buffer_desc.encoding_ = BUFFER_ENCODING_RAW10;
      buffer_desc.is_raw_packing_ = true;
      break;
    case ULX_LAYOUT_TILED:
      buffer_desc.layout_ = BUFFER_LAYOUT_TILED;
      break;
    default:
      LOG(FATAL) << "Unimplemented code ";
  }

  if (node.external_terminal() == ulx_hal::DMA_CHANNEL_TERMINAL_MIPI) {
    buffer_desc.memory_space_ = BUFFER_MEMORY_SPACE_NONE;
  } else {
    UlxDeviceBufferHandle buffer = node.dma.buffer_config.buffer;
    CHECK(buffer != nullptr);
    void* host_address = nullptr;
    CHECK_EQ(0, buffer->Mmap(&host_address));
    buffer_desc.memory_space_ = BUFFER_MEMORY_SPACE_HOST;
    buffer_desc.base_address_ = reinterpret_cast<int64_t>(host_address) + node.dma.buffer_config.offset;
  }
  buffer_desc.ComputeLayout();

  const bool gather_applies = node.dma.gather_mode && !ignore_gather;
  if (gather_applies && node.is_input()) {
    const BufferDescription& gather = node.dma.gather_channel_info.buffer_descriptions[0];
    buffer_desc.pixelgroup_size_in_pixels_ = gather.pixelgroup_size_in_pixels_;
    buffer_desc.pixelgroup_stride_in_bits_ = gather.pixelgroup_stride_in_bits_;
    buffer_desc.row_stride_in_bytes_ = gather.row_stride_in_bytes_;
    buffer_desc.plane_stride_in_bytes_ = gather.plane_stride_in_bytes_;
    buffer_desc.manually_configured = true;
    VLOG(2) << "Patch Image Data Storage " << node.name << ": " << buffer_desc << " Based On: " << gather;
  }

  for (uint32_t i = 0; i < kUlxMaxDimensions; ++i) {
    const int64_t stride = node.dma.buffer_config.strides[i];
    if (stride == 0) continue;
    VLOG(2) << "dim=" << i << " stride=" << stride << " desc=" << buffer_desc;
    switch (i) {
      case 0:
        if (node.layout != ULX_LAYOUT_RAW10) {
          CHECK(buffer_desc.pixelgroup_stride_in_bits_ == 8 * stride);
        }
        break;
      case 1:
        buffer_desc.row_stride_in_bytes_ = stride;
        if (!gather_applies) {
          const int64_t rows =
              buffer_desc.layout_ == BUFFER_LAYOUT_TILED ? (buffer_desc.height_ + 3) / 4 : buffer_desc.height_;
          int64_t plane_stride = 0;
          CHECK(!__builtin_mul_overflow(stride, rows, &plane_stride))
              << "row stride " << stride << " times " << rows << " rows does not fit 64 bits";
          buffer_desc.plane_stride_in_bytes_ = plane_stride;
        }
        break;
      case 2:
        if (buffer_desc.planes_ > 1) {
          CHECK(stride >= buffer_desc.plane_stride_in_bytes_) << "stride: " << stride << " buffer_desc: " << buffer_desc;
          buffer_desc.plane_stride_in_bytes_ = stride;
        }
        break;
      default:
        if (node.layout == ULX_LAYOUT_LINEAR || node.layout == ULX_LAYOUT_PLANAR ||
            node.layout == ULX_LAYOUT_LINEAR_PLANAR) {
          CHECK(stride * 8 == buffer_desc.bits_per_component_) << "buffer_desc:" << buffer_desc;
        } else if (node.layout != ULX_LAYOUT_RAW10) {
          LOG(FATAL) << "Unimplemented code ";
        }
        break;
    }
  }
  return buffer_desc;
}

void CopyBufferData(const BufferDescription& source, const BufferDescription& dest) {
  if (source.bits_per_component_ == dest.bits_per_component_) {
    CHECK(source.ComputeSize() >= dest.ComputeSize());
    std::memcpy(dest.GetBaseAddressAsPointer(), source.GetBaseAddressAsPointer(),
                static_cast<size_t>(dest.ComputeSize()));
    return;
  }
  CHECK(source.bits_per_component_ < dest.bits_per_component_);
  CHECK(source.width_ == dest.width_);
  CHECK(source.height_ == dest.height_);
  CHECK(source.planes_ == dest.planes_);
  CHECK(source.GetTotalComponents() == dest.GetTotalComponents());
  const int64_t components = source.planes_ * source.components_per_plane_;
  for (int64_t y = 0; y < source.height_; ++y) {
    for (int64_t x = 0; x < source.width_; ++x) {
      for (int64_t k = 0; k < components; ++k) {
        dest.WriteComponent(x, y, k, source.ReadComponent(x, y, k));
      }
    }
  }
}

UlxError SetLateBoundParameter(UlxJob* job, const UlxParameterSetting& parameter) {
  mapping::CompiledApplication* application = job->compiled_graph()->application.get();
  CHECK(application != nullptr);
  CHECK(parameter.name != nullptr);
  const std::string name = parameter.name;
  const std::vector<mapping::CompiledMemoryBlob*> blobs = application->GetBlobsWithParameter(name);
  CHECK(!blobs.empty()) << "Parameter not found in application blobs: " << name;
  const UlxParameterType& type = parameter.type;

  // Every blob is checked before any is changed, so that a refusal leaves the application as it was.
  for (mapping::CompiledMemoryBlob* blob : blobs) {
    CHECK(blob->IsDataBlob());
    const mapping::DataBlob* data_blob = blob->ToDataBlob();
    if (data_blob->data_type() != NumericTypeToDataType(type.element_type)) {
      LOG(ERROR) << "Late bound parameter type doesn't match program type: " << name << ", program type "
                 << data_blob->data_type() << ", parameter type " << type.element_type;
      return ULX_NOT_SUPPORTED;
    }
    const int parameter_dimensions = static_cast<int>(type.shape.dimensions);
    const int blob_dimensions = data_blob->dimensions();
    CHECK((parameter_dimensions == blob_dimensions) ||
          ((parameter_dimensions >= 1) && (parameter_dimensions == blob_dimensions - 1) &&
           (data_blob->extent(blob_dimensions - 1) == 1)))
        << " for " << name;
    if (parameter_dimensions >= 2) {
      for (int i = 0; i < std::min(parameter_dimensions, blob_dimensions); ++i) {
        CHECK(static_cast<int>(type.shape.dim[i].extent) == data_blob->extent(i)) << "i=" << i << ", for " << name;
      }
      const int64_t parameter_num_entries = GetNumElements(type.shape);
      CHECK(parameter_num_entries == data_blob->ToDataBlob()->num_entries());
    }
  }

  BufferDescription source = ParameterTypeToBufferDescription(parameter);
  VLOG(2) << "Cloning late bound parameter: " << source;
  for (mapping::CompiledMemoryBlob* blob : blobs) {
    mapping::DataBlob* data_blob = blob->ToDataBlob();
    BufferDescription dest = DataBlobToBufferDescription(*data_blob, /*allocate=*/true, /*emulate_32bit_io=*/false);
    const int64_t dest_size = dest.ComputeSize();
    CHECK(dest_size <= std::numeric_limits<int32_t>::max());
    BufferDescription copy_source = source;
    BufferDescription copy_dest = dest;
    if (type.shape.dimensions == 1) {
      // Entries past the parameter's end keep the blob's earlier contents (0 without any).
      std::memset(dest.GetBaseAddressAsPointer(), 0, static_cast<size_t>(dest_size));
      if (data_blob->host_address() != nullptr) {
        std::memcpy(dest.GetBaseAddressAsPointer(), data_blob->host_address(),
                    static_cast<size_t>(std::min<int64_t>(dest_size, data_blob->host_size_in_bytes())));
      }
      const int64_t n = std::min<int64_t>(data_blob->num_entries(), GetNumElements(type.shape));
      copy_source.width_ = n;
      copy_source.ComputeLayout();
      copy_dest.width_ = n;
      copy_dest.ComputeLayout();
    }
    CopyBufferData(copy_source, copy_dest);
    blob->SetHostMemory(dest.GetBaseAddressAsPointer(), static_cast<int32_t>(dest_size));
    VLOG(2) << "  Cloned data blob: " << *blob;
    const std::vector<mapping::MemoryLocation>& locations = blob->locations();
    if (!locations.empty() &&
        (locations.front().memory_identifier.type == common::hardware::STP_VECTOR_MEMORY ||
         locations.front().memory_identifier.type == common::hardware::STP_VECTOR_BROADCAST_MEMORY)) {
      job->vector_parameters_uploaded = false;
    }
  }
  return ULX_SUCCESS;
}

void SetDataBlobParameterInt16(UlxJob* job, int32_t stp_id, const std::string& name, int64_t value) {
  CHECK(value <= std::numeric_limits<int16_t>::max()) << "Param: " << name << ", value: " << value;
  CHECK(value >= std::numeric_limits<int16_t>::min()) << "Param: " << name << ", value: " << value;
  const mapping::CompiledApplication* application = job->compiled_graph()->application.get();
  if (application == nullptr) return;
  std::vector<mapping::CompiledMemoryBlob*> blobs;
  if (stp_id == -1) {
    blobs = application->GetBlobsWithParameter(name);
  } else {
    mapping::CompiledMemoryBlob* found =
        application->FindBlob(common::hardware::NodeIdentifier{common::hardware::STP_NODE, stp_id}, name);
    if (found != nullptr) blobs.push_back(found);
  }
  for (mapping::CompiledMemoryBlob* blob : blobs) {
    CHECK(blob);
    CHECK(blob->IsDataBlob());
    blob->UpdateParameter(name, static_cast<int16_t>(value), 0);
  }
}
