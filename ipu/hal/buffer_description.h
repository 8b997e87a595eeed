// The description of one image buffer of the IPU: its geometry and memory layout
// (DmaBufferLayout) and where its bytes live (BufferDescription).
//
// A description is a plain value. Copies carry the same base address; a copy of a description in
// host memory does not own that memory (see AllocateHostMemory and FreeHostMemory).
#ifndef IPU_HAL_BUFFER_DESCRIPTION_H_
#define IPU_HAL_BUFFER_DESCRIPTION_H_

#include <cstdint>
#include <ostream>

#include "absl/functional/function_ref.h"

// The numeric values are exchanged with the command protocol (as value + 1, 0 meaning not set).
enum BufferLayout : int32_t {
  BUFFER_LAYOUT_LINEAR = 0,
  BUFFER_LAYOUT_TILED = 1,
  BUFFER_LAYOUT_TILED_PLANE_INTERLEAVED = 2,
};

enum BufferEncoding : int32_t {
  BUFFER_ENCODING_FLAT = 0,
  BUFFER_ENCODING_RAW10 = 1,
  BUFFER_ENCODING_RAW12 = 2,
  BUFFER_ENCODING_RGBA1010102 = 3,
  BUFFER_ENCODING_ARGB2101010 = 4,
};

enum BufferNumericType : int32_t {
  BUFFER_NUMERIC_TYPE_VOID = 0,
  BUFFER_NUMERIC_TYPE_UINT = 1,
  BUFFER_NUMERIC_TYPE_SINT = 2,
  BUFFER_NUMERIC_TYPE_UNORM = 3,
  BUFFER_NUMERIC_TYPE_SNORM = 4,
  BUFFER_NUMERIC_TYPE_FLOAT = 5,
};

enum BufferMemorySpace : int32_t {
  BUFFER_MEMORY_SPACE_NONE = 0,
  BUFFER_MEMORY_SPACE_IPU = 1,
  BUFFER_MEMORY_SPACE_HOST = 2,
};

enum BufferRgbaPacking : int32_t {
  BUFFER_RGBA_PACKING_DISABLED = 0,
  BUFFER_RGBA_PACKING_RGBA = 1,
  BUFFER_RGBA_PACKING_ARGB = 2,
};

enum BufferSwizzle : int32_t {
  BUFFER_SWIZZLE_DISABLED = 0,       // little-endian component values
  BUFFER_SWIZZLE_BIG_ENDIAN = 1,     // the bytes of each component in reverse order
  BUFFER_SWIZZLE_BIG_ENDIAN_16 = 2,  // the two bytes of each 16-bit unit swapped
};

// The most bytes that one component access may touch.
constexpr int64_t kMaxPixelSizeInBytes = 16;

class BufferDescription;

// The geometry half of a buffer description.
class DmaBufferLayout {
 public:
  // Factories: every member not named keeps its default and the derived members are filled by
  // ComputeLayout.
  // Linear, flat, one component per plane.
  static DmaBufferLayout Create(int64_t width, int64_t height, int64_t planes,
                                int64_t bits_per_component);
  static DmaBufferLayout CreateWithLayout(BufferLayout layout, int64_t width, int64_t height,
                                          int64_t planes, int64_t bits_per_component,
                                          int64_t components_per_plane);
  // Height 1, one plane.
  static DmaBufferLayout Create1D(int64_t width, int64_t bits_per_component);

  // Sets the pixel-group size and stride from the encoding.
  void ComputePixelGroup();
  // Recomputes the pixel group, the row stride and the plane stride.
  void ComputeLayout();
  // ComputeLayout plus the alignment rules of the DMA engine.
  void ComputeDmaAlignedLayout();
  // Bytes the buffer occupies.
  int64_t ComputeSize() const;
  // Components of the whole buffer: width x height x planes x components per plane (a product that
  // does not fit 64 bits stops the program).
  int64_t GetTotalComponents() const;
  // Stops the program when the strides were filled by hand.
  void CheckNotManuallyConfigured() const;

  // Bit offset, from the start of the buffer, of the pixel group that starts at pixel x of row y
  // of the plane.
  int64_t ComputeBitOffset(int64_t x, int64_t y, int64_t plane) const;
  // Bit position and width of one component (an index across planes); FLAT and the 10-bit RGBA
  // encodings only.
  void ComputeComponentBitRange(int64_t x, int64_t y, int64_t component, int64_t* bit_offset,
                                int64_t* bit_count) const;
  // The bytes that hold the bits [bit_offset, bit_offset + bit_count).
  void ComputeByteRange(int64_t bit_offset, int64_t bit_count, int64_t* byte_offset_start,
                        int64_t* byte_count) const;
  bool AreCoordinatesInBounds(int64_t x, int64_t y, int64_t component) const;

  // Compares the geometry; packings, base address, swizzle and the manual flag are ignored.
  bool operator==(const DmaBufferLayout& other) const;
  bool operator!=(const DmaBufferLayout& other) const { return !(*this == other); }

  int64_t width_ = 1;
  int64_t height_ = 1;
  int64_t planes_ = 1;
  int64_t components_per_plane_ = 1;
  BufferLayout layout_ = BUFFER_LAYOUT_LINEAR;
  bool is_raw_packing_ = false;  // carried to the command protocol only
  BufferRgbaPacking rgba_packing_ = BUFFER_RGBA_PACKING_DISABLED;  // carried to the command protocol only
  BufferEncoding encoding_ = BUFFER_ENCODING_FLAT;
  // An offset while no memory is bound, a device address in IPU memory, a host pointer in host
  // memory.
  int64_t base_address_ = 0;
  int64_t bits_per_component_ = 16;
  BufferNumericType numeric_type_ = BUFFER_NUMERIC_TYPE_UNORM;  // descriptive only
  int32_t pixelgroup_size_in_pixels_ = 1;
  int64_t pixelgroup_stride_in_bits_ = 0;
  int64_t row_stride_in_bytes_ = 0;
  int64_t plane_stride_in_bytes_ = 0;
  BufferSwizzle swizzle_ = BUFFER_SWIZZLE_DISABLED;
  // Set by an owner that filled the strides by hand; the layout computations then refuse to run.
  bool manually_configured = false;

 private:
  // Bytes of one 4x4 tile of the tiled layouts.
  int64_t TileBytes() const { return 16 * bits_per_component_ / 8; }
};

// The geometry text: "dim:" w/h/planes/components " bits:" bits/group stride/row stride/plane
// stride, the layout, numeric type and encoding texts, then " @ " and the base address as a pointer.
std::ostream& operator<<(std::ostream& os, const DmaBufferLayout& layout);

class BufferDescription : public DmaBufferLayout {
 public:
  // Copies count bytes between device or host memory at `address` and the caller's `buffer`: a
  // reader from address to buffer, a writer from buffer to address.
  using ReadFunction = absl::FunctionRef<void(uint8_t* address, int32_t byte_count, uint8_t* buffer)>;
  using WriteFunction =
      absl::FunctionRef<void(uint8_t* address, int32_t byte_count, uint8_t* buffer)>;

  BufferDescription() = default;
  // The layout with no memory bound.
  BufferDescription(const DmaBufferLayout& layout) : DmaBufferLayout(layout) {}  // NOLINT

  // The raw bits of one component, zero-extended, after the description's swizzle.
  int64_t ReadComponentBits(int64_t x, int64_t y, int64_t component, ReadFunction reader) const;
  // Read-modify-write of the bytes that hold one component; no swizzle is applied.
  void WriteComponentBits(int64_t x, int64_t y, int64_t component, int64_t value,
                          ReadFunction reader, WriteFunction writer) const;
  // The same on host memory.
  int64_t ReadComponent(int64_t x, int64_t y, int64_t component) const;
  void WriteComponent(int64_t x, int64_t y, int64_t component, int64_t value) const;

  // Host pointer of the pixel group at (x, y) of the plane; host memory only.
  uint8_t* GetComponentAddress(int64_t x, int64_t y, int64_t plane) const;
  // base_address_ + the byte offset of the pixel group, for any memory space.
  int64_t ComputeAddress(int64_t x, int64_t y, int64_t plane) const;
  bool IsAddressInBounds(int64_t address) const;
  uint8_t* GetBaseAddressAsPointer() const { return reinterpret_cast<uint8_t*>(base_address_); }

  // Binds ComputeSize() bytes of uninitialised host memory (from no memory and base address 0).
  void AllocateHostMemory();
  // Releases the host memory; the memory space becomes NONE and the base address keeps its value.
  void FreeHostMemory();
  // A copy with no memory bound and base address 0.
  BufferDescription CopyWithoutMemory() const;
  // Whether `other` holds its components in the same bytes: the geometry compared as by
  // DmaBufferLayout's ==; base addresses, memory spaces and the packing flags are not compared.
  bool IsSameFormat(const BufferDescription& other) const {
    return static_cast<const DmaBufferLayout&>(*this) == static_cast<const DmaBufferLayout&>(other);
  }

  BufferMemorySpace memory_space_ = BUFFER_MEMORY_SPACE_NONE;
  bool shareable_ = false;
  int32_t share_fd_ = -1;
  int64_t share_offset_bytes_ = 0;
};

// The geometry text followed by the memory: " none (+" base ")", " IPU (" base ")" or
// " HOST (" pointer " ) ".
std::ostream& operator<<(std::ostream& os, const BufferDescription& buffer);

#endif  // IPU_HAL_BUFFER_DESCRIPTION_H_
