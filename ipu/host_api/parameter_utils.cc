/*
 * Translates parameters, compiled data blobs and image nodes into BufferDescription objects, then
 * moves blob contents and programs into the memories of the stencil processors (STPs). A late
 * parameter is copied into the host copy of the blobs that hold it, and a later transfer reads
 * that host copy. Uploads go by named simulator buffers, by register writes (CSR) or by DMA, where
 * vector data is first packed into one image per STP. The DMA road starts its transfers on one
 * channel and waits once at the end. Broken preconditions stop the program, while refusals a
 * caller can handle come back as false, 1 or a UlxError.
 */
#include "ipu/host_api/parameter_utils.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <iterator>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "base/commandlineflags.h"
#include "base/logging.h"
#include "base/math_helpers.h"
#include "ipu/hal/common.h"
#include "ipu/hal/dma_channel_config.h"
#include "ipu/host_api/ipu_config_debug_utils.h"
#include "ipu/host_api/job.h"
#include "ipu/host_api/job_flags.h"
#include "ipu/host_api/ulx_device_buffer.h"

// Read in UploadToStpViaDma once the channel is attached; it adds log output and leaves the upload
// itself unchanged.
DEFINE_bool(debug_dump_stp_config, false,
            "Dump debug info (such as Dma upload channel CSRs) during STP configuration");

namespace {

// One table row: how the bits of a component are read, and how many there are. Position in the
// table is the key, so the rows must follow the order of the UlxNumericType values.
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
  // Without allow_storage_types, a type at or past ULX_kMaxProcessorNumericType stops the program
  // here, so the null result is reserved for values outside the table.
  if (!allow_storage_types) CHECK(ulx_numeric_type < ULX_kMaxProcessorNumericType);
  // The range test must precede the indexing. Raising the upper bound needs a matching new row, or
  // the lookup would read past the end of the table.
  if (ulx_numeric_type < 0 || ulx_numeric_type > ULX_UINT12) return nullptr;
  return &kBufferTypes[ulx_numeric_type];
}

}  // namespace

// Builds a linear description that has sizes and strides but no memory. Dimensions 0 to 3 become
// width, height, planes and components per plane, so a 640x480 shape gives 640, 480, 1, 1. The
// caller attaches an address and a memory space afterwards.
BufferDescription ShapeToBufferDescription(const UlxShape& shape, int bits_per_component) {
  if (shape.dimensions == 0 || shape.dimensions > kUlxMaxDimensions) {
    LOG(FATAL) << "Unimplemented code " << "Invalid dimension: " << shape.dimensions;
  }
  // Dimensions the shape leaves out stay at 1, which keeps products over the four extents correct.
  int64_t extents[kUlxMaxDimensions] = {1, 1, 1, 1};
  // The description computes strides and sizes in signed 64 bits: the bits of the whole buffer
  // must fit, so that no extent wraps into a small buffer.
  int64_t total_bits = bits_per_component;
  for (uint32_t i = 0; i < shape.dimensions; ++i) {
    // The extent is meaningful here only for a dimension of actual size; another kind stops the
    // program before its extent is read.
    CHECK(shape.dim[i].kind == ULX_ACTUAL_SIZE);
    const uint64_t extent = shape.dim[i].extent;
    // The range test runs first, so the cast to signed cannot turn a huge extent negative. The
    // builtin then stores the running product in total_bits. For example, 2^40 by 2^20 at 16 bits
    // needs 2^64 bits and is refused, although neither extent is too large by itself.
    const bool fits = extent <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) &&
                      !__builtin_mul_overflow(total_bits, static_cast<int64_t>(extent), &total_bits);
    CHECK(fits) << "shape " << shape << " is too large for a buffer description";
    extents[i] = static_cast<int64_t>(extent);
  }
  BufferDescription desc = DmaBufferLayout::CreateWithLayout(
      BUFFER_LAYOUT_LINEAR, extents[0], extents[1], extents[2], bits_per_component, extents[3]);
  // Marks the description as having no memory yet; ParameterTypeToBufferDescription and
  // PatchImageDataStorage replace this when they attach an address.
  desc.memory_space_ = BUFFER_MEMORY_SPACE_NONE;
  return desc;
}

// Compares dimension 2 with the plane limit and dimension 3 with the components-per-plane limit of
// the DMA hardware. Width and height are not limited here, so shapes of one or two dimensions
// pass. A shape that is too large is logged and gives false, which leaves the decision to the
// caller.
bool ShapeFitsHardwareLimits(const UlxParameterType& type, const IpuDescription& ipu_description) {
  const UlxShape& shape = type.shape;
  if (shape.dimensions < 3) return true;
  const int64_t max_planes = ipu_description.dma_desc.max_planes;
  // The limit is converted to unsigned so that a very large extent is compared at its full value.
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
  // A type outside the table has no buffer equivalent, and there is no neutral value to return, so
  // the program stops with the type in the message.
  if (row == nullptr) {
    LOG(FATAL) << "Unimplemented code "
               << "Converting ULX_NUMERIC_TYPE to BUFFER_NUMERIC_TYPE not supported for: "
               << ulx_numeric_type;
  }
  return row->numeric_type;
}

// Looks up the same row as NumericTypeToBufferNumericType, so the width and the numeric kind of a
// type cannot disagree. PatchImageDataStorage calls both with storage types allowed, which admits
// the 10-bit and 12-bit rows.
int NumericTypeBitsPerComponent(UlxNumericType ulx_numeric_type, bool allow_storage_types) {
  const BufferTypeRow* row = BufferTypeOf(ulx_numeric_type, allow_storage_types);
  if (row == nullptr) {
    LOG(FATAL) << "Unimplemented code "
               << "Determining BitsPerComponent not supported for ULX_NUMERIC_TYPE: "
               << ulx_numeric_type;
  }
  return row->bits;
}

// Describes the caller's own memory in place, without a copy: parameter.value must stay valid for
// as long as the returned description is used.
BufferDescription ParameterTypeToBufferDescription(const UlxParameterSetting& parameter) {
  const UlxShape& shape = parameter.type.shape;
  // The base address stands for coordinate 0 in each dimension, so a shape that starts elsewhere
  // is refused. The second loop bound keeps the index inside the array, because the dimension
  // count is not checked until ShapeToBufferDescription.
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
  // The size is kept in 64 bits because callers multiply it by entry counts and by 8.
  const int64_t data_bytes = common::software::GetDataTypeSizeInBytes(data_blob.data_type());
  const std::vector<mapping::MemoryLocation>& ipu_locations_ = data_blob.locations();
  if (ipu_locations_.empty()) return data_bytes;
  // An 8-bit blob placed in memory with 2-byte entries takes 2 bytes per component, so its host
  // data has the spacing of the target memory. Allocation and description both use this result and
  // therefore agree on the size.
  return std::max<int64_t>(data_bytes,
                           GetMemoryEntrySizeBytes(ipu_locations_[0].memory_identifier.type));
}

}  // namespace

namespace {

// DataBlobToBufferDescription; with `clip_to_host_copy`, a 1-D description without memory covers
// only the entries the blob's host copy holds (fewer after a shorter late parameter).
BufferDescription BlobDescription(const mapping::DataBlob& data_blob, bool allocate, bool emulate_32bit_io,
                                  bool clip_to_host_copy) {
  common::software::GetDataTypeSizeInBytes(data_blob.data_type());  // stops on a type without a size
  const std::vector<mapping::MemoryLocation>& ipu_locations_ = data_blob.locations();
  // The component width depends on the first location, so a blob that has no location cannot be
  // described.
  CHECK(!ipu_locations_.empty());
  const int64_t bits = 8 * DataBlobComponentBytes(data_blob);
  BufferDescription desc;
  // A missing height or plane count becomes 1. Other dimension counts stop the program.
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
  // A 32-bit component is presented as two 16-bit ones side by side: 10 entries of 32 bits become
  // 20 of 16 bits, still 40 bytes. The strides have to be recomputed after the change, and it
  // comes before allocation and clipping so that both work on the final widths.
  if (bits == 32 && emulate_32bit_io) {
    CHECK(desc.layout_ == BUFFER_LAYOUT_LINEAR) << desc;
    desc.width_ *= 2;
    desc.bits_per_component_ = 16;
    desc.ComputeLayout();
  }
  if (allocate) {
    // The description gets memory of its own and the blob's host copy is neither read nor
    // required. SetLateBoundParameter uses this and then passes the address to the blob.
    desc.AllocateHostMemory();
  } else {
    // Example: a blob of 16 entries of 16 bits needs 32 bytes, but a 10-entry late parameter left
    // 20. The width becomes min(16, 20 * 8 / 16) = 10. Blobs of more dimensions are not clipped,
    // since cutting the width would shift their later rows.
    if (clip_to_host_copy && data_blob.dimensions() == 1 && desc.ComputeSize() > data_blob.host_size_in_bytes() &&
        data_blob.host_address() != nullptr) {
      desc.width_ = std::min<int64_t>(desc.width_, data_blob.host_size_in_bytes() * 8 / desc.bits_per_component_);
      desc.ComputeLayout();
    }
    // The description is read and written through the blob's host copy: it must lie inside it.
    CHECK(data_blob.host_address() != nullptr && desc.ComputeSize() <= data_blob.host_size_in_bytes())
        << "data blob " << data_blob.name() << " holds " << data_blob.host_size_in_bytes()
        << " bytes of host memory for a description of " << desc.ComputeSize();
    desc.memory_space_ = BUFFER_MEMORY_SPACE_HOST;
    // The address is borrowed: giving the blob new host memory makes this description stale, so
    // descriptions are built right before use.
    desc.base_address_ = reinterpret_cast<int64_t>(data_blob.host_address());
  }
  return desc;
}

// What an upload writes of a blob: its host copy.
BufferDescription HostCopyDescription(const mapping::DataBlob& data_blob, bool emulate_32bit_io) {
  // Clipping is what lets a blob filled by a shorter late parameter be uploaded instead of failing
  // the size check.
  return BlobDescription(data_blob, /*allocate=*/false, emulate_32bit_io, /*clip_to_host_copy=*/true);
}

}  // namespace

// Describes the blob at its full extent. With `allocate` false, a host copy shorter than that
// extent stops the program instead of narrowing the description.
BufferDescription DataBlobToBufferDescription(const mapping::DataBlob& data_blob, bool allocate,
                                              bool emulate_32bit_io) {
  return BlobDescription(data_blob, allocate, emulate_32bit_io, /*clip_to_host_copy=*/false);
}

// Gives zeroed host memory to blobs that own none, sized with the same component width that
// BlobDescription later expects. It returns 0 on completion; a blob that is too large stops the
// program.
int AllocateDataBlobHostMemory(mapping::CompiledApplication* application) {
  for (mapping::CompiledMemoryBlob* blob : application->blobs()) {
    mapping::DataBlob* data_blob = blob->ToDataBlob();
    // Memory already owned may hold constants or a bound parameter, so it is kept; this also makes
    // a repeated call harmless.
    if (data_blob->owns_host_memory()) continue;
    // One factor is widened first so the product is formed in 64 bits. The limit that follows
    // matches the 32-bit size SetHostMemory is given.
    const int64_t bytes = int64_t{data_blob->num_entries()} * DataBlobComponentBytes(*data_blob);
    CHECK(bytes <= std::numeric_limits<int32_t>::max())
        << "host memory of " << bytes << " bytes for data blob " << data_blob->name();
    // The trailing parentheses zero the array, so entries that nothing fills later read as 0.
    data_blob->SetHostMemory(new uint8_t[bytes](), static_cast<int32_t>(bytes));
  }
  return 0;
}

// Describes the host memory behind an image node. It checks the type, conversion and layout
// combination, builds default strides from the shape, and then overrides them from the gather
// channel and from strides given explicitly. That order matters, since the explicit strides are
// compared with or replace what the earlier steps produced.
BufferDescription PatchImageDataStorage(const JobPayload& node, bool ignore_gather) {
  const auto kernel_element_type = static_cast<UlxNumericType>(node.kernel_element_type);
  const auto storage_element_type = static_cast<UlxNumericType>(node.storage_element_type);
  CHECK((node.kernel_element_type == ULX_INT8) || (node.kernel_element_type == ULX_UINT8) ||
        (node.kernel_element_type == ULX_INT16) || (node.kernel_element_type == ULX_UINT16) ||
        (node.kernel_element_type == ULX_INT32) || (node.kernel_element_type == ULX_UINT32) ||
        (node.kernel_element_type == ULX_FLOAT32) || (node.kernel_element_type == ULX_FLOAT16));
  // A low-bits conversion needs different storage and kernel types in the linear and planar
  // layouts, and a 16-bit unsigned kernel type for RAW10.
  if (node.conversion == ULX_CONVERT_LOWBITS) {
    if ((node.layout == ULX_LAYOUT_LINEAR) || (node.layout == ULX_LAYOUT_PLANAR) ||
        (node.layout == ULX_LAYOUT_LINEAR_PLANAR)) {
      CHECK(node.storage_element_type != node.kernel_element_type);
    } else if (node.layout == ULX_LAYOUT_RAW10) {
      CHECK(ULX_UINT16 == node.kernel_element_type);
    } else {
      // This condition is already known to be false on this branch, so the check stops the program
      // and prints the accepted layouts. A tiled layout with a low-bits conversion ends here.
      CHECK((node.layout == ULX_LAYOUT_LINEAR) || (node.layout == ULX_LAYOUT_PLANAR) ||
            (node.layout == ULX_LAYOUT_LINEAR_PLANAR));
    }
  } else if (node.conversion == ULX_CONVERT_NONE) {
    CHECK(node.storage_element_type == node.kernel_element_type);
  } else {
    // Reached for a conversion that is neither of the two handled above, so it fails and names the
    // one expected.
    CHECK(ULX_CONVERT_NONE == node.conversion);
  }
  (void)kernel_element_type;
  // The width comes from the storage type because the description covers what lies in memory. A
  // kernel may see 16 bits where the buffer holds packed 10-bit values.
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
    // RAW10 packs four 10-bit values into 5 bytes, so a row must hold whole groups of four. A
    // width of 640 with one component passes, while 642 leaves a remainder of 2 and stops the
    // program.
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
    // The layout stays linear as ShapeToBufferDescription set it; the encoding and the packing
    // flag carry the difference.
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

  // A MIPI terminal exchanges data with a sensor interface, not with a host buffer, so nothing is
  // mapped and the description stays without memory.
  if (node.external_terminal() == ulx_hal::DMA_CHANNEL_TERMINAL_MIPI) {
    buffer_desc.memory_space_ = BUFFER_MEMORY_SPACE_NONE;
  } else {
    UlxDeviceBufferHandle buffer = node.dma.buffer_config.buffer;
    CHECK(buffer != nullptr);
    void* host_address = nullptr;
    // The mapping is left in place because the returned description points into it. The offset
    // added below is in bytes from the start of the buffer.
    CHECK_EQ(0, buffer->Mmap(&host_address));
    buffer_desc.memory_space_ = BUFFER_MEMORY_SPACE_HOST;
    buffer_desc.base_address_ = reinterpret_cast<int64_t>(host_address) + node.dma.buffer_config.offset;
  }
  // Computes the default strides from layout and encoding, so it has to follow the switch above
  // and precede the overrides below, which it would otherwise undo.
  buffer_desc.ComputeLayout();

  // `ignore_gather` lets a caller have the plain description of a node that runs in gather mode.
  const bool gather_applies = node.dma.gather_mode && !ignore_gather;
  // An input in gather mode takes its strides from the first gather description, so that both
  // describe the same arrangement in memory. Marking it as manually configured records that these
  // strides were not derived from the sizes.
  if (gather_applies && node.is_input()) {
    const BufferDescription& gather = node.dma.gather_channel_info.buffer_descriptions[0];
    buffer_desc.pixelgroup_size_in_pixels_ = gather.pixelgroup_size_in_pixels_;
    buffer_desc.pixelgroup_stride_in_bits_ = gather.pixelgroup_stride_in_bits_;
    buffer_desc.row_stride_in_bytes_ = gather.row_stride_in_bytes_;
    buffer_desc.plane_stride_in_bytes_ = gather.plane_stride_in_bytes_;
    buffer_desc.manually_configured = true;
    VLOG(2) << "Patch Image Data Storage " << node.name << ": " << buffer_desc << " Based On: " << gather;
  }

  // A stride of 0 means none was given and keeps the computed one. The ascending order is needed:
  // dimension 1 may set a new plane stride, and dimension 2 is compared with that value.
  for (uint32_t i = 0; i < kUlxMaxDimensions; ++i) {
    const int64_t stride = node.dma.buffer_config.strides[i];
    if (stride == 0) continue;
    VLOG(2) << "dim=" << i << " stride=" << stride << " desc=" << buffer_desc;
    switch (i) {
      case 0:
        // The innermost stride can be confirmed but not changed: 2 bytes must equal a pixel group
        // stride of 16 bits. RAW10 is exempt, as a 10-bit pixel has no whole-byte stride.
        if (node.layout != ULX_LAYOUT_RAW10) {
          CHECK(buffer_desc.pixelgroup_stride_in_bits_ == 8 * stride);
        }
        break;
      case 1:
        buffer_desc.row_stride_in_bytes_ = stride;
        if (!gather_applies) {
          // A tiled row stride covers four image rows, so the height is divided by 4 and rounded
          // up. Height 10 with a stride of 256 gives 3 * 256 = 768 bytes per plane when tiled and
          // 2560 when linear.
          const int64_t rows =
              buffer_desc.layout_ == BUFFER_LAYOUT_TILED ? (buffer_desc.height_ + 3) / 4 : buffer_desc.height_;
          int64_t plane_stride = 0;
          CHECK(!__builtin_mul_overflow(stride, rows, &plane_stride))
              << "row stride " << stride << " times " << rows << " rows does not fit 64 bits";
          buffer_desc.plane_stride_in_bytes_ = plane_stride;
        }
        break;
      case 2:
        // With a single plane the plane stride has no use and the given one is ignored. With more,
        // it may add padding but may not be smaller than a plane, or planes would overlap.
        if (buffer_desc.planes_ > 1) {
          CHECK(stride >= buffer_desc.plane_stride_in_bytes_) << "stride: " << stride << " buffer_desc: " << buffer_desc;
          buffer_desc.plane_stride_in_bytes_ = stride;
        }
        break;
      default:
        if (node.layout == ULX_LAYOUT_LINEAR || node.layout == ULX_LAYOUT_PLANAR ||
            node.layout == ULX_LAYOUT_LINEAR_PLANAR) {
          // Components must be adjacent: the stride in bytes has to equal the component size
          // exactly.
          CHECK(stride * 8 == buffer_desc.bits_per_component_) << "buffer_desc:" << buffer_desc;
        } else if (node.layout != ULX_LAYOUT_RAW10) {
          LOG(FATAL) << "Unimplemented code ";
        }
        break;
    }
  }
  return buffer_desc;
}

// Copies between buffers of equal component width, or widens from narrow to wide. Narrowing is
// refused because it could lose bits.
void CopyBufferData(const BufferDescription& source, const BufferDescription& dest) {
  if (source.bits_per_component_ == dest.bits_per_component_) {
    // The equal-width copy is a raw block copy that ignores strides, so both buffers must share a
    // layout. The destination decides the length, and a longer source is cut.
    CHECK(source.ComputeSize() >= dest.ComputeSize());
    std::memcpy(dest.GetBaseAddressAsPointer(), source.GetBaseAddressAsPointer(),
                static_cast<size_t>(dest.ComputeSize()));
    return;
  }
  CHECK(source.bits_per_component_ < dest.bits_per_component_);
  // Widening goes by coordinates, so the two may differ in strides but must agree in each extent.
  CHECK(source.width_ == dest.width_);
  CHECK(source.height_ == dest.height_);
  CHECK(source.planes_ == dest.planes_);
  CHECK(source.GetTotalComponents() == dest.GetTotalComponents());
  // Planes and components per plane are flattened into one index: 3 planes of 2 components give k
  // from 0 to 5.
  const int64_t components = source.planes_ * source.components_per_plane_;
  for (int64_t y = 0; y < source.height_; ++y) {
    for (int64_t x = 0; x < source.width_; ++x) {
      for (int64_t k = 0; k < components; ++k) {
        dest.WriteComponent(x, y, k, source.ReadComponent(x, y, k));
      }
    }
  }
}

// Copies a parameter given at run time into the blobs of that name, in two passes: first check
// them, then replace their host memory. An unknown name or a wrong element type is returned as an
// error, while a shape mismatch stops the program. Nothing reaches the device here; the next
// transfer does that.
UlxError SetLateBoundParameter(UlxJob* job, const UlxParameterSetting& parameter) {
  mapping::CompiledApplication* application = job->compiled_graph()->application.get();
  CHECK(application != nullptr);
  CHECK(parameter.name != nullptr);
  const std::string name = parameter.name;
  const std::vector<mapping::CompiledMemoryBlob*> blobs = application->GetBlobsWithParameter(name);
  // The name comes from the caller's model: one that no blob holds is refused, not fatal.
  if (blobs.empty()) {
    LOG(ERROR) << "Parameter not found in application blobs: " << name;
    return ULX_NOT_FOUND;
  }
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
    // The blob may have one extra trailing dimension of extent 1, so a 640x480 parameter fits a
    // 640x480x1 blob.
    CHECK((parameter_dimensions == blob_dimensions) ||
          ((parameter_dimensions >= 1) && (parameter_dimensions == blob_dimensions - 1) &&
           (data_blob->extent(blob_dimensions - 1) == 1)))
        << " for " << name;
    // One-dimensional parameters are exempt from the extent comparison, because their length may
    // differ from the blob's and the copy below takes the shorter of the two.
    if (parameter_dimensions >= 2) {
      for (int i = 0; i < std::min(parameter_dimensions, blob_dimensions); ++i) {
        CHECK(static_cast<int>(type.shape.dim[i].extent) == data_blob->extent(i)) << "i=" << i << ", for " << name;
      }
      const int64_t parameter_num_entries = GetNumElements(type.shape);
      CHECK(parameter_num_entries == data_blob->ToDataBlob()->num_entries());
    }
  }

  // This still points at the caller's memory, which is read during this call alone. The blobs
  // found receive separate copies.
  BufferDescription source = ParameterTypeToBufferDescription(parameter);
  VLOG(2) << "Cloning late bound parameter: " << source;
  for (mapping::CompiledMemoryBlob* blob : blobs) {
    mapping::DataBlob* data_blob = blob->ToDataBlob();
    BufferDescription dest = DataBlobToBufferDescription(*data_blob, /*allocate=*/true, /*emulate_32bit_io=*/false);
    const int64_t dest_size = dest.ComputeSize();
    CHECK(dest_size <= std::numeric_limits<int32_t>::max());
    BufferDescription copy_source = source;
    BufferDescription copy_dest = dest;
    // Clearing the full size first leaves zeros, not leftover bytes, behind a parameter shorter
    // than the blob.
    std::memset(dest.GetBaseAddressAsPointer(), 0, static_cast<size_t>(dest_size));
    if (type.shape.dimensions == 1) {
      // The parameter's n entries (at most the blob's): the blob holds and uploads those only.
      const int64_t n = std::min<int64_t>(data_blob->num_entries(), GetNumElements(type.shape));
      copy_source.width_ = n;
      copy_source.ComputeLayout();
      copy_dest.width_ = n;
      copy_dest.ComputeLayout();
    }
    CopyBufferData(copy_source, copy_dest);
    // The recorded size is that of the copied part, not of the allocation. BlobDescription relies
    // on this to clip the upload to the entries that were bound.
    blob->SetHostMemory(dest.GetBaseAddressAsPointer(), static_cast<int32_t>(copy_dest.ComputeSize()));
    VLOG(2) << "  Cloned data blob: " << *blob;
    const std::vector<mapping::MemoryLocation>& locations = blob->locations();
    // Vector data is skipped by TransferDataBlobsViaDma once uploaded, so the flag must drop or
    // the new value would never reach the processors. Scalar constants are written on each
    // transfer and need no flag.
    if (!locations.empty() &&
        (locations.front().memory_identifier.type == common::hardware::STP_VECTOR_MEMORY ||
         locations.front().memory_identifier.type == common::hardware::STP_VECTOR_BROADCAST_MEMORY)) {
      job->vector_parameters_uploaded = false;
    }
  }
  return ULX_SUCCESS;
}

// Updates one 16-bit value in host memory. The value arrives in 64 bits so that one out of range
// is caught before it is narrowed. A stp_id of -1 addresses the blobs of that name on whichever
// processor they are; other ids address one processor. A name that is not found changes nothing
// and is not reported.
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

// --- Upload of data blobs and STP programs.

namespace {

using common::hardware::MemoryIdentifier;
using common::hardware::STP_NODE;

constexpr int32_t kDmaId = 0;

// The HAL identifier of a blob location: its memory at the location's byte offset.
MemoryIdentifier LocationMemory(const mapping::MemoryLocation& location) {
  // Works on a copy, so the blob's own location keeps its identifier unchanged.
  MemoryIdentifier memory = location.memory_identifier;
  memory.offset = location.offset;
  return memory;
}

int WriteMemoryBlob(HalInterface* hal, const BufferDescription& source, const mapping::MemoryLocation& location) {
  return hal->WriteBlobToMemory(source, LocationMemory(location));
}

// The per-STP upload timers run at the detailed timing level only.
void StartStpTimer(std::map<uint32_t, Timer>* timers, int32_t stp_id) {
  // Indexing creates the timer on first use, so the maps stay empty at lower timing levels.
  if (FLAGS_runtime_timing_info_log_level > 1) (*timers)[static_cast<uint32_t>(stp_id)].Start();
}
void StopStpTimer(std::map<uint32_t, Timer>* timers, int32_t stp_id) {
  if (FLAGS_runtime_timing_info_log_level > 1) (*timers)[static_cast<uint32_t>(stp_id)].Stop();
}

// Whether [offset, offset + size) lies inside `capacity` bytes; logs an ERROR naming the blob when not.
bool FitsInto(const mapping::DataBlob& blob, const char* target, int64_t offset, int64_t size, int64_t capacity) {
  // The capacity minus the offset is formed after the offset is known to lie within it, so nothing
  // overflows. With 128 bytes of capacity, 32 bytes at offset 96 fit exactly, and at offset 100
  // they exceed the 28 left.
  if (offset >= 0 && size >= 0 && offset <= capacity && size <= capacity - offset) return true;
  LOG(ERROR) << "Data blob " << blob.name() << ": " << size << " bytes at offset " << offset << " do not fit the "
             << target << " of " << capacity << " bytes";
  return false;
}

// The blob's host data must hold `bytes`.
bool HostDataHolds(const mapping::DataBlob& blob, int64_t bytes) {
  // Guards the raw reads in the packing code, which walk the host pointer without further checks.
  if (blob.host_address() != nullptr && bytes <= blob.host_size_in_bytes()) return true;
  LOG(ERROR) << "Data blob " << blob.name() << " holds " << blob.host_size_in_bytes() << " bytes of host data, "
             << bytes << " needed";
  return false;
}

// A failed condition stops the program, so the result is true whenever the call returns. The image
// must be locked because the callers write into its host memory.
bool CheckVramImage(const VectorRamImage* vram_image) {
  CHECK(vram_image != nullptr);
  CHECK(vram_image->initialized() && vram_image->locked());
  return true;
}

int64_t VramImageBytes(VectorRamImage* vram_image) { return vram_image->ImageDescriptionForHost().ComputeSize(); }

// Whether a scalar blob of this type can join a run of 16-bit entries.
bool CanJoinScalarRun(common::software::DataType type, bool emulate_32bit_io) {
  // A staged run is written as 16-bit entries. A 32-bit value fits in as two of them only under
  // emulation; otherwise it needs its own write, and so do 8-bit types.
  switch (type) {
    case common::software::DATA_TYPE_INT16:
    case common::software::DATA_TYPE_UINT16:
    case common::software::DATA_TYPE_FLOAT16:
      return true;
    case common::software::DATA_TYPE_INT32:
    case common::software::DATA_TYPE_UINT32:
    case common::software::DATA_TYPE_FLOAT32:
      return emulate_32bit_io;
    case common::software::DATA_TYPE_INT8:
    case common::software::DATA_TYPE_UINT8:
      return false;
    default:
      LOG(FATAL) << "Unreachable code ";
  }
  return false;
}

// Serves both success and failure exits. Images still being packed are locked and images already
// uploaded are not, so the state is tested before unlocking. Clearing the map keeps an image from
// being released twice.
void ReleaseVramImages(UlxDevice* device, std::map<int32_t, VectorRamImage*>* images) {
  for (auto& [stp_id, image] : *images) {
    if (image->locked()) image->Unlock();
    device->ReleaseVramImage(image);
  }
  images->clear();
}

}  // namespace

int64_t NextWaitSetId() {
  // Ids start at 0 and are unique within the process, also when several threads ask at once.
  static std::atomic<int64_t> next_wait_set_id{0};
  return next_wait_set_id.fetch_add(1);
}

// Stops at the first blob that fails and returns 1; blobs written before it stay written.
int TransferDataBlobsForVisaProgram(HalInterface* hal, mapping::CompiledApplication* application) {
  for (mapping::CompiledMemoryBlob* blob : application->blobs()) {
    CHECK(blob->IsDataBlob());
    VLOG(1) << "Transfer blob for vISA program: " << blob->name();
    if (!TransferBlobToVisaSimulator(hal, *blob->ToDataBlob(), application->emulate_32bit_io())) return 1;
  }
  return 0;
}

// Addresses simulator memory by buffer or parameter name and coordinates, not by byte offset.
// Three-dimensional blobs go by buffer name and one-dimensional ones by parameter name, one value
// at a time.
bool TransferBlobToVisaSimulator(HalInterface* hal, const mapping::DataBlob& blob, bool emulate_32bit_io) {
  VLOG(2) << "Transferring blob to IPU memory in vISA sim: " << blob;
  for (const mapping::MemoryLocation& location : blob.locations()) {
    const MemoryIdentifier& memory_identifier = location.memory_identifier;
    CHECK(STP_NODE == memory_identifier.node.type);
    const int32_t stp = memory_identifier.node.id;
    const BufferDescription desc = HostCopyDescription(blob, emulate_32bit_io);
    if (blob.dimensions() == 3) {
      for (int32_t y = 0; y < blob.extent(1); ++y) {
        for (int32_t x = 0; x < blob.extent(0); ++x) {
          for (int32_t c = 0; c < blob.extent(2); ++c) {
            // The argument orders differ: the simulator takes component, x, y, while the
            // description takes x, y, component.
            hal->WriteNamedBuffer(stp, blob.buffer_name(), c, x, y,
                                  static_cast<int32_t>(desc.ReadComponent(x, y, c)));
          }
        }
      }
    } else if (blob.dimensions() == 1) {
      // The entries the host copy holds (fewer after a shorter late parameter).
      const int64_t num_entries = std::min<int64_t>(blob.num_entries(), desc.width_);
      CHECK(desc.width_ >= num_entries);
      const std::string name = blob.GetSingleParameterName();
      for (int64_t i = 0; i < num_entries; ++i) {
        if (hal->WriteNamedBuffer(stp, name, static_cast<int32_t>(i), 0, 0,
                                  static_cast<int32_t>(desc.ReadComponent(i, 0, 0))) != 0) {
          return false;
        }
      }
    } else {
      LOG(FATAL) << "Unimplemented code ";
    }
    VLOG(2) << "  Transferred to IPU location: " << location;
  }
  return true;
}

// The register road for a whole application. It has no completion to wait for here, and the first
// failure ends it with 1.
int TransferDataBlobs(HalInterface* hal, mapping::CompiledApplication* application) {
  for (mapping::CompiledMemoryBlob* blob : application->blobs()) {
    CHECK(blob->IsDataBlob());
    if (!TransferBlobViaCsr(hal, *blob->ToDataBlob(), application->emulate_32bit_io())) return 1;
  }
  return 0;
}

bool TransferBlobViaCsr(HalInterface* hal, const mapping::DataBlob& blob, bool emulate_32bit_io) {
  VLOG(3) << "Transferring blob to IPU memory: " << blob;
  for (const mapping::MemoryLocation& location : blob.locations()) {
    const mapping::DataBlob* data_blob = &blob;
    CHECK(data_blob->dimensions() == 1 || data_blob->dimensions() == 3);
    // A loaded graph may carry partitioned lookup tables: the register road has no form for them
    // (its broadcast gives every lane group the same entries), so the upload fails instead.
    if (data_blob->partition_parameters().partition_bits_ != 0) {
      LOG(ERROR) << "Data blob " << blob.name() << ": partitioned blobs cannot be transferred via CSR";
      return false;
    }
    // A blob placed in several memories is written once per location from the same host copy.
    if (WriteMemoryBlob(hal, HostCopyDescription(blob, emulate_32bit_io), location) != 0) {
      return false;
    }
    VLOG(3) << "  Transferred to IPU location: " << location;
  }
  return true;
}

// Rearranges row-by-row 16-bit data into the image's 4x4 tiles, plane after plane. Size mismatches
// with the processor array stop the program, while missing host data or too little room returns
// false so the caller can give its images back.
bool WriteVectorBlobToVramImage(const StencilProcessorDescription& stp_desc, VectorRamImage* vram_image,
                                const mapping::DataBlob& blob_value, const mapping::MemoryLocation& location) {
  CheckVramImage(vram_image);
  const mapping::DataBlob* data_blob = &blob_value;
  CHECK(data_blob->extent(0) == stp_desc.simd_width_);
  CHECK(data_blob->extent(1) == stp_desc.simd_height_);
  const int64_t width = stp_desc.simd_width_;
  const int64_t height = stp_desc.simd_height_;
  const int64_t planes = data_blob->dimensions() >= 3 ? data_blob->extent(2) : 1;
  // Two bytes per entry, as the vector memory image holds 16-bit lanes.
  const int64_t plane_bytes = width * height * 2;
  if (!HostDataHolds(*data_blob, planes * plane_bytes)) return false;
  if (!FitsInto(*data_blob, "vector memory image", location.offset, planes * plane_bytes, VramImageBytes(vram_image))) {
    return false;
  }
  const uint8_t* source = data_blob->host_address();
  uint8_t* base = vram_image->ImageDescriptionForHost().GetBaseAddressAsPointer() + location.offset;
  for (int64_t p = 0; p < planes; ++p) {
    for (int64_t y = 0; y < height; ++y) {
      for (int64_t x = 0; x < width; x += 4) {
        // Copies four entries, one row of a tile. A tile takes 32 bytes, so x * 8 equals 32 for
        // each tile passed, and a row of tiles takes width * 8 bytes. With width 16, x = 4 and y =
        // 5 land at 128 + 8 + 32 = 168. The source is simply read in sequence.
        memcpy(base + p * plane_bytes + (y / 4) * width * 8 + (y % 4) * 8 + x * 8, source, 8);
        source += 8;
      }
    }
  }
  return true;
}

// Writes two rows of lane groups across the array, column by column with the two rows of a column
// adjacent. With groups 4 lanes wide and 2 high, such a pair is 32 bytes and makes one 4x4 tile.
// The returned pointer is where the next pair of rows begins.
uint8_t* PackBroadcastLaneGroupRows(uint8_t* destination, const uint8_t* chunk, int64_t chunk_bytes,
                                    int32_t lanes_per_group, int32_t lane_group_row, int32_t lane_group_columns,
                                    int32_t partitions) {
  const int64_t n = chunk_bytes;
  CHECK((n & 1) == 0);
  const int64_t entries = n / 2;
  const size_t group_bytes = static_cast<size_t>(lanes_per_group) * 2;
  for (int32_t column = 0; column < lane_group_columns; ++column) {
    for (int32_t row = lane_group_row; row < lane_group_row + 2; ++row) {
      // Lanes that a short final chunk cannot fill read as 0.
      memset(destination, 0, group_bytes);
      if (partitions == 1) {
        // Without partitions, each group receives the same leading entries of the chunk.
        memcpy(destination, chunk, static_cast<size_t>(std::min<int64_t>(entries, lanes_per_group)) * 2);
      } else {
        // The partition follows from the column's parity and the row modulo 8. With 16 partitions,
        // column 1 and row 2 give 8 + 2 = 10, so that group's lanes take entries 10, 26, 42 and so
        // on. With 4 partitions the same group gets 10 % 4 = 2.
        const int64_t partition = ((column % 2) * 8 + (row % 8)) % partitions;
        int32_t lane = 0;
        for (int64_t e = partition; e < entries && lane < lanes_per_group; e += partitions, ++lane) {
          memcpy(destination + lane * 2, chunk + e * 2, 2);
        }
      }
      destination += group_bytes;
    }
  }
  return destination;
}

// Spreads a lookup table over the lane groups so that lanes can read it from their own memory.
// Each plane of the image takes one chunk of lanes * partitions entries, and a group holds the
// part belonging to its partition.
bool WriteBroadcastBlobToVramImage(const StencilProcessorDescription& stp_desc, VectorRamImage* vram_image,
                                   const mapping::DataBlob& data_blob, const mapping::MemoryLocation& location) {
  CheckVramImage(vram_image);
  CHECK(base::is_power_of_two(stp_desc.lane_group_width_));
  CHECK(base::is_power_of_two(stp_desc.lane_group_height_));
  const int32_t partitions = data_blob.partition_parameters().partitions();
  const int32_t lanes = stp_desc.lane_group_width_ * stp_desc.lane_group_height_;
  const int32_t num_lane_group_rows = stp_desc.simd_height_ / stp_desc.lane_group_height_;
  const int32_t num_lane_group_columns = stp_desc.simd_width_ / stp_desc.lane_group_width_;
  const int32_t rows = num_lane_group_rows;
  const int32_t columns = num_lane_group_columns;
  // Partitions fill up to 8 rows and then continue in a second direction: 16 partitions occupy 8
  // rows and 2 columns, and 4 occupy 4 rows and 1 column. The array must hold whole blocks of
  // them.
  const int32_t rows_per_partition_group = std::min(partitions, 8);
  const int32_t columns_per_partition_group = partitions / rows_per_partition_group;
  CHECK(num_lane_group_rows % rows_per_partition_group == 0);
  CHECK(num_lane_group_columns % columns_per_partition_group == 0);
  // The number of lane group rows packed before the contents repeat. One partition with groups 2
  // lanes high is rounded up to 2 rows, which completes a tile row of height 4.
  const int32_t num_unique_lane_group_rows = static_cast<int32_t>(
      base::round_up_to_multiple(partitions, std::max(1, 4 / stp_desc.lane_group_height_), 0));
  const int32_t unique = num_unique_lane_group_rows;
  CHECK(num_lane_group_rows % num_unique_lane_group_rows == 0);
  // The entries the host copy holds (fewer after a shorter late parameter).
  const int64_t entries = std::min<int64_t>(data_blob.num_entries(), data_blob.host_size_in_bytes() / 2);
  const int64_t chunk_entries = int64_t{lanes} * partitions;
  const int64_t plane_bytes = int64_t{stp_desc.simd_width_} * stp_desc.simd_height_ * 2;
  // Rounded up: 8 lanes and 4 partitions make chunks of 32 entries, so 100 entries need 4 planes,
  // the last holding 4 entries and zeros.
  const int64_t planes = (entries + chunk_entries - 1) / chunk_entries;
  if (!HostDataHolds(data_blob, entries * 2)) return false;
  if (!FitsInto(data_blob, "vector memory image", location.offset, planes * plane_bytes, VramImageBytes(vram_image))) {
    return false;
  }
  uint8_t* plane = vram_image->ImageDescriptionForHost().GetBaseAddressAsPointer() + location.offset;
  const uint8_t* chunk = data_blob.host_address();
  for (int64_t remaining = entries; remaining > 0; remaining -= chunk_entries) {
    const int64_t n = std::min(remaining, chunk_entries);
    const bool full = n == chunk_entries;
    // For a full chunk the distinct rows are packed once and copied down the plane below. A short
    // last chunk has its rows packed one pair after another instead.
    const int32_t packed_rows = full ? std::min(unique, rows) : rows;
    uint8_t* destination = plane;
    for (int32_t row = 0; row < packed_rows; row += 2) {
      destination = PackBroadcastLaneGroupRows(destination, chunk, n * 2, lanes, row, columns, partitions);
    }
    if (full && unique < rows) {
      // With 2 distinct rows of height 2 and a width of 16, the block is 128 bytes; a 16x16 plane
      // of 512 bytes gets copies at 128, 256 and 384. The divisibility check above makes the last
      // copy end at the plane's end.
      const int64_t block_bytes = int64_t{unique} * stp_desc.lane_group_height_ * stp_desc.simd_width_ * 2;
      for (int64_t copied = block_bytes; copied < plane_bytes; copied += block_bytes) {
        memcpy(plane + copied, plane, static_cast<size_t>(block_bytes));
      }
    }
    chunk += n * 2;
    // The image advances by a full plane even after a short chunk, so planes keep a fixed spacing.
    plane += plane_bytes;
  }
  return true;
}

// Parameter and program uploads both call this and so share the last of the device's general
// channels. A device without such a channel stops the program.
int32_t GetStpUploadDmaChannel(UlxDevice* device) {
  const std::vector<int32_t>& general_dma_channels = device->resource_allocator()->dma_channel_ids();
  CHECK(general_dma_channels.size() > 0) << "No general dma channels were "
                                            << "allocated to device; cannot perform STP Upload via DMA";
  return general_dma_channels.back();
}

// Starts one transfer into STP memory and returns without waiting. In a series the caller requests
// notification for the last transfer alone and then calls WaitForStpUploadCompletion once.
int UploadToStpViaDma(UlxDevice* device, int32_t channel, UlxDeviceBufferHandle buffer,
                      const BufferDescription& source, const mapping::MemoryLocation& location,
                      bool notify_on_completion) {
  device->CheckInitialized();
  // The contents written by the host must reach the device's view of the buffer before the DMA
  // reads it.
  if (buffer->CopyHostToDevice(nullptr, device) < 0) return 1;
  const MemoryIdentifier& mem_id = location.memory_identifier;
  CHECK(mem_id.node.type == common::hardware::STP_NODE);
  if (mem_id.type > common::hardware::STP_VECTOR_MEMORY) {
    LOG(FATAL) << "Unreachable code " << "Unsupported target " << mem_id.type;
  }
  // The transfer's target offset counts units of 8 bytes, so another offset could not be expressed
  // and would be rounded down.
  if (location.offset % 8 != 0) {
    LOG(ERROR) << "STP upload to " << location << ": the offset is not a multiple of 8";
    return 1;
  }
  const DmaDescription& dma_desc = device->ipu_desc().dma_desc;
  ulx_hal::DmaChannelConfig channel_config;
  channel_config.source_terminal = ulx_hal::DMA_CHANNEL_TERMINAL_DRAM;
  channel_config.destination_terminal = ulx_hal::DMA_CHANNEL_TERMINAL_STP;
  channel_config.lb_address.pool_id = mem_id.node.id;
  channel_config.lb_address.lb_id = 0;
  channel_config.lb_address.ptr_id = 0;
  channel_config.lb_address.slice_id_width = 0;
  channel_config.lb_address.slice_id_lsb = 0;
  channel_config.buffer_description = source;
  // The first coordinate is the offset in 8-byte units, so byte 64 becomes 8. The second selects
  // the memory by its type in steps of 4, which matches the sheet height of 4 rows.
  channel_config.lb_offset = {location.offset / 8, static_cast<int32_t>(mem_id.type) * 4};
  channel_config.image_offset = {0, 0};
  channel_config.sheet_size = {64, 4};
  channel_config.stripe_height = 4;
  channel_config.gather_mode = false;
  channel_config.length_in_bytes = 0;
  channel_config.noc_outstanding = dma_desc.max_noc_outstanding;
  // An override of 0 means unset and leaves the device's default interval in force.
  channel_config.retry_interval =
      FLAGS_dma_retry_interval_override != 0 ? FLAGS_dma_retry_interval_override : dma_desc.default_retry_interval;
  channel_config.noc_terminal_index = 0;
  // A set-up the device refuses (a program longer than the instruction memory, say) fails this
  // upload, and with it the job's configuration; the program goes on.
  if (const int result = device->hal()->AttachDmaBuffer(kDmaId, channel, channel_config, true, notify_on_completion)) {
    LOG(ERROR) << "STP upload to " << location << " of " << source.ComputeSize()
               << " bytes refused by the device, error = " << result;
    return 1;
  }
  if (FLAGS_debug_dump_stp_config) {
    LOG(INFO) << "Configuring STP at location " << location << " via dma upload";
    LOG(INFO) << "DmaChannel " << channel << " information after dma " << "configuration, before upload:";
    LogDmaChannelDebugfsState(channel);
  }
  return 0;
}

// Blocks until the channel reports one interrupt or the job timeout ends the wait. Call it only
// after a transfer that was started with notification; otherwise no interrupt is due.
int WaitForStpUploadCompletion(UlxDevice* device, HalInterface* hal, int32_t channel) {
  ulx_hal::WaitInterrupts wait_interrupts(&device->ipu_desc().interrupt_desc);
  wait_interrupts.set_timeout(GetJobTimeout());
  wait_interrupts.set_sequence_number(NextWaitSetId());
  wait_interrupts.AddWaitInterrupt(channel, 1, false);
  wait_interrupts.set_initialized(true);
  ulx_hal::TriggeredInterrupts triggered;
  const int ret = hal->WaitForInterrupts(wait_interrupts, &triggered);
  // The device's unrecoverable state is not an error of the upload: it goes on with the
  // acknowledgement.
  if (ret != 0 && ret != -ENOTRECOVERABLE) {
    LOG(ERROR) << "Wait for the STP upload on DMA channel " << channel << " failed, error = " << ret;
    return 1;
  }
  // The acknowledgement uses the mask of the same wait set, so it covers exactly the interrupt
  // requested above. A failure here stops the program.
  CHECK(!hal->AcknowledgeInterrupts(wait_interrupts.interrupts_mask()));
  return 0;
}

// Loads an application's constants. Vector data is packed into one image per STP and sent by DMA,
// scalar constants follow by register writes, and then the DMA is awaited once and the processors
// are reset. Images are borrowed from the device, so each exit after acquiring them passes through
// ReleaseVramImages.
int TransferDataBlobsViaDma(UlxJob* job, UlxDevice* device, HalInterface* hal,
                            mapping::CompiledApplication* application, DeviceConfigurationTimers* timers) {
  const int32_t channel = GetStpUploadDmaChannel(device);
  const IpuDescription& ipu_desc = device->ipu_desc();
  const StencilProcessorDescription& stp_desc = ipu_desc.stp_desc;
  // The lists of vector blobs and of scalar constants per STP come from this index, so it is built
  // before either is read.
  if (!application->blobs_indexed()) application->IndexBlobsByLocation(ipu_desc.num_stps);
  std::map<int32_t, VectorRamImage*> images;
  if (!job->vector_parameters_uploaded) {
    for (mapping::DataBlob* blob : application->vector_memory_blobs()) {
      for (const mapping::MemoryLocation& location : blob->locations()) {
        const common::hardware::MemoryType type = location.memory_identifier.type;
        if (type != common::hardware::STP_VECTOR_MEMORY && type != common::hardware::STP_VECTOR_BROADCAST_MEMORY) {
          continue;
        }
        const int32_t stp = location.memory_identifier.node.id;
        // A reference into the map: the first blob for an STP fills the slot, and later ones for
        // that STP write into the same image.
        VectorRamImage*& image = images[stp];
        if (image == nullptr) {
          image = device->AcquireVramImage(GetJobTimeout());
          if (image == nullptr) {
            // The null entry is removed first because ReleaseVramImages dereferences the images in
            // the map.
            images.erase(stp);
            ReleaseVramImages(device, &images);
            return 1;
          }
          image->Lock();
        }
        const bool written = type == common::hardware::STP_VECTOR_BROADCAST_MEMORY
                                 ? WriteBroadcastBlobToVramImage(stp_desc, image, *blob, location)
                                 : WriteVectorBlobToVramImage(stp_desc, image, *blob, location);
        if (!written) {
          ReleaseVramImages(device, &images);
          return 1;
        }
      }
    }
  }
  VLOG(2) << "DMA channel for STP parameters: " << channel;
  for (auto it = images.begin(); it != images.end(); ++it) {
    const int32_t stp = it->first;
    VectorRamImage* vram_image = it->second;
    StartStpTimer(&timers->stp_parameters, stp);
    CHECK(vram_image->locked());
    // Packing is finished, so the host gives up the image before its buffer is handed to the
    // transfer.
    vram_image->Unlock();
    // The image covers vector memory from its start, with the blobs' offsets already applied while
    // packing. Broadcast data is part of the same image, so the target type is plain vector
    // memory.
    const mapping::MemoryLocation location{
        MemoryIdentifier(STP_NODE, stp, common::hardware::STP_VECTOR_MEMORY, 0), 0};
    // With three images, the third alone asks for an interrupt, which is the one the wait below
    // expects.
    if (UploadToStpViaDma(device, channel, vram_image->buffer(), vram_image->description(), location,
                          std::next(it) == images.end()) != 0) {
      ReleaseVramImages(device, &images);
      return 1;
    }
  }

  // Scalar constants: contiguous 16-bit runs go out in one register-level write.
  const int64_t staging_bytes =
      int64_t{std::max(stp_desc.scalar_memory_entries_, stp_desc.const_memory_entries_)} * 2;
  std::vector<uint8_t> staging(static_cast<size_t>(staging_bytes), 0);
  const bool emulate = application->emulate_32bit_io();
  for (int32_t stp : device->resource_allocator()->stp_ids()) {
    if (!application->HasStpScalarConstants(stp)) continue;
    bool pending = false;
    mapping::MemoryLocation run_location;
    int64_t run_bytes = 0;
    // Sends the staged bytes to the location where the run began. With nothing staged it succeeds
    // at once, so callers need not test first.
    auto flush = [&]() {
      if (!pending) return 0;
      pending = false;
      BufferDescription run = DmaBufferLayout::Create1D(run_bytes / 2, 16);
      run.memory_space_ = BUFFER_MEMORY_SPACE_HOST;
      run.base_address_ = reinterpret_cast<int64_t>(staging.data());
      const int result = WriteMemoryBlob(hal, run, run_location);
      VLOG(3) << "  Transferred to IPU location: " << run_location;
      return result;
    };
    for (const mapping::CompiledApplication::ScalarPlacement& placement : application->GetStpScalarConstants(stp)) {
      const mapping::DataBlob& data_blob = *placement.first;
      const mapping::MemoryLocation& location = placement.second;
      const bool joins = CanJoinScalarRun(data_blob.data_type(), emulate);
      // A run continues while the next constant starts exactly where it ends: a run of 6 bytes at
      // offset 10 takes one at offset 16, while one at 18 forces a write first. A type that cannot
      // join also ends the run.
      if (pending && (!joins || location.offset != run_location.offset + run_bytes)) {
        if (flush() != 0) {
          ReleaseVramImages(device, &images);
          return 1;
        }
      }
      if (joins) {
        if (!pending) {
          pending = true;
          run_location = location;
          run_bytes = 0;
        }
        const int64_t size = data_blob.host_size_in_bytes();
        // Tested before the copy, since a run of many constants could otherwise grow past the
        // staging buffer.
        if (!HostDataHolds(data_blob, size) ||
            !FitsInto(data_blob, "scalar staging buffer", run_bytes, size, staging_bytes)) {
          ReleaseVramImages(device, &images);
          return 1;
        }
        memcpy(staging.data() + run_bytes, data_blob.host_address(), static_cast<size_t>(size));
        run_bytes += size;
      } else {
        CHECK(data_blob.dimensions() == 1);
        if (WriteMemoryBlob(hal, HostCopyDescription(data_blob, emulate), location) != 0) {
          ReleaseVramImages(device, &images);
          return 1;
        }
      }
    }
    // The last run has no successor to trigger its write, so it is sent here; without this the
    // STP's final constants would be lost.
    if (flush() != 0) {
      ReleaseVramImages(device, &images);
      return 1;
    }
  }

  // With no image uploaded, no interrupt was requested and a wait could only time out.
  if (!images.empty() && WaitForStpUploadCompletion(device, hal, channel) != 0) {
    ReleaseVramImages(device, &images);
    return 1;
  }
  // Processors are reset after the wait, when their vector data has arrived. Their timers
  // therefore also cover the scalar writes and the wait.
  for (auto& [stp, image] : images) {
    hal->ResetProcessor(stp);
    StopStpTimer(&timers->stp_parameters, stp);
  }
  ReleaseVramImages(device, &images);
  // Only an upload that reached the processors lets later configurations skip the packing: a failed
  // one gave its images back.
  job->vector_parameters_uploaded = true;
  return 0;
}

// Writes the programs through registers one STP at a time, with no channel and no interrupt. The
// first failure returns 1 and leaves the earlier processors configured.
int ConfigureStpProgramsViaCsr(HalInterface* hal, const std::map<int32_t, assembler::ProgramBinary>& programs,
                               DeviceConfigurationTimers* timers) {
  for (const auto& [stp, program] : programs) {
    VLOG(3) << "VIA CSR: Configure processor " << stp << " with program " << program.name;
    StartStpTimer(&timers->stp_programs, stp);
    if (hal->SetupStencilProcessor(stp, program.bytes) != 0) return 1;
    StopStpTimer(&timers->stp_programs, stp);
  }
  return 0;
}

// Sends program images by the same scheme as the vector data: one channel, one transfer per STP,
// and notification on the last. The images are owned by the caller's map and must outlive the
// final wait.
int ConfigureStpProgramsViaDma(UlxDevice* device, HalInterface* hal,
                               const std::map<int32_t, UlxJob::DmaUploadProgram>& programs,
                               DeviceConfigurationTimers* timers) {
  const int32_t channel = GetStpUploadDmaChannel(device);
  for (auto it = programs.begin(); it != programs.end(); ++it) {
    const int32_t stp = it->first;
    const UlxJob::DmaUploadProgram& program = it->second;
    VLOG(3) << "VIA DMA: Configure processor " << stp << " with program " << program.name;
    StartStpTimer(&timers->stp_programs, stp);
    // The image carries the program's bytes alone, so the name is given to the HAL separately.
    hal->SetStpProgramName(stp, program.name);
    const mapping::MemoryLocation location{
        MemoryIdentifier(STP_NODE, stp, common::hardware::STP_INSTRUCTION_MEMORY, 0), 0};
    if (UploadToStpViaDma(device, channel, program.image.buffer(), program.image.description(), location,
                          std::next(it) == programs.end()) != 0) {
      return 1;
    }
    // Stopped once the transfer is started, so unlike the parameter timers this leaves out the
    // wait at the end.
    StopStpTimer(&timers->stp_programs, stp);
  }
  // An empty map started nothing, so there is no completion to wait for and the call succeeds.
  if (!programs.empty()) return WaitForStpUploadCompletion(device, hal, channel);
  return 0;
}
