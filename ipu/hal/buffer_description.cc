/*
 * Turns an image buffer's geometry into strides, bit positions and addresses, and reads or writes
 * single components through copy functions given by the caller. The factories store the dimensions
 * and then run ComputeLayout, which settles the pixel group and derives the strides from it. Sizes
 * and offsets are taken from those stored strides, so a changed dimension or encoding needs
 * another ComputeLayout. FLAT and the 10-bit RGBA encodings go through a bit range widened to
 * whole bytes, while the RAW10 and RAW12 samples are unpacked inside the read and write methods.
 * Broken preconditions stop the program through CHECK.
 */
#include "ipu/hal/buffer_description.h"

#include <cstring>

#include "base/bit_helpers.h"
#include "base/logging.h"
#include "base/math_helpers.h"
#include "ipu/hal/common.h"
#include "ipu/hal/int_math.h"

using ipu_hal_math::CeilDiv;
using ipu_hal_math::FloorDiv;
using ipu_hal_math::FloorMod;
using ipu_hal_math::RoundUpToMultiple;

namespace {

// Pixel groups of a MIPI CSI-2 packing: RAW10 keeps 4 samples in 5 bytes, RAW12 2 samples in 3.
constexpr int64_t kRaw10GroupBytes = 5;
constexpr int64_t kRaw12GroupBytes = 3;

// HostRead and HostWrite share one parameter order, address first and buffer last, to fit
// ReadFunction and WriteFunction; only the direction of the copy differs.
void HostRead(uint8_t* address, int32_t byte_count, uint8_t* buffer) {
  memcpy(buffer, address, byte_count);
}

void HostWrite(uint8_t* address, int32_t byte_count, uint8_t* buffer) {
  memcpy(address, buffer, byte_count);
}

const char* LayoutText(BufferLayout layout) {
  switch (layout) {
    case BUFFER_LAYOUT_LINEAR:
      return " LINEAR";
    case BUFFER_LAYOUT_TILED:
      return " TILED";
    case BUFFER_LAYOUT_TILED_PLANE_INTERLEAVED:
      return " TILED_PLANE_INTERLEAVED";
  }
  // An unlisted layout still yields a text here, whereas the numeric type and encoding helpers
  // stop the program.
  return " UNKNOWN_LAYOUT";
}

const char* NumericTypeText(BufferNumericType type) {
  switch (type) {
    case BUFFER_NUMERIC_TYPE_VOID:
      return "VOID";
    case BUFFER_NUMERIC_TYPE_UINT:
      return " UINT";
    case BUFFER_NUMERIC_TYPE_SINT:
      return " SINT";
    case BUFFER_NUMERIC_TYPE_UNORM:
      return " UNORM";
    case BUFFER_NUMERIC_TYPE_SNORM:
      return " SNORM";
    case BUFFER_NUMERIC_TYPE_FLOAT:
      return " FLOAT";
  }
  LOG(FATAL) << "Unreachable code ";
}

const char* EncodingText(BufferEncoding encoding) {
  switch (encoding) {
    case BUFFER_ENCODING_FLAT:
      return " FLAT";
    case BUFFER_ENCODING_RAW10:
      return " RAW10";
    case BUFFER_ENCODING_RAW12:
      return " RAW12";
    case BUFFER_ENCODING_RGBA1010102:
      return " RGBA1010102";
    case BUFFER_ENCODING_ARGB2101010:
      return " ARGB2101010";
  }
  LOG(FATAL) << "Unreachable code ";
}

// An address printed as a pointer: hexadecimal with "0x", also for 0.
struct PointerText {
  int64_t address;
};

std::ostream& operator<<(std::ostream& os, PointerText p) {
  const std::ios_base::fmtflags flags = os.flags();
  // The prefix is written by hand because showbase would leave it off for 0; noshowbase keeps a
  // caller's setting from printing it twice.
  os << "0x" << std::hex << std::noshowbase << static_cast<uint64_t>(p.address);
  os.flags(flags);
  return os;
}

}  // namespace

DmaBufferLayout DmaBufferLayout::Create(int64_t width, int64_t height, int64_t planes,
                                        int64_t bits_per_component) {
  DmaBufferLayout layout;
  layout.width_ = width;
  layout.height_ = height;
  layout.planes_ = planes;
  layout.bits_per_component_ = bits_per_component;
  // Has to come last, since it reads the fields set above.
  layout.ComputeLayout();
  return layout;
}

DmaBufferLayout DmaBufferLayout::CreateWithLayout(BufferLayout layout_kind, int64_t width,
                                                  int64_t height, int64_t planes,
                                                  int64_t bits_per_component,
                                                  int64_t components_per_plane) {
  CHECK_GE(bits_per_component, 8);
  DmaBufferLayout layout;
  layout.layout_ = layout_kind;
  layout.width_ = width;
  layout.height_ = height;
  layout.planes_ = planes;
  layout.bits_per_component_ = bits_per_component;
  layout.components_per_plane_ = components_per_plane;
  layout.ComputeLayout();
  return layout;
}

// With one row and one plane, the row stride, the plane stride and the size are equal: 10 elements
// of 16 bits give 20 bytes for each.
DmaBufferLayout DmaBufferLayout::Create1D(int64_t width, int64_t bits_per_component) {
  return Create(width, 1, 1, bits_per_component);
}

// Called before strides are recomputed, so that values filled in by hand are not silently
// overwritten.
void DmaBufferLayout::CheckNotManuallyConfigured() const {
  CHECK(manually_configured == false)
      << "This DmaBufferLayout is configured manually and cannot be changed!";
}

void DmaBufferLayout::ComputePixelGroup() {
  CheckNotManuallyConfigured();
  switch (encoding_) {
    case BUFFER_ENCODING_FLAT:
      pixelgroup_size_in_pixels_ = 1;
      // Components of a pixel are stored side by side without padding: 3 components of 8 bits give
      // a stride of 24 bits.
      pixelgroup_stride_in_bits_ = components_per_plane_ * bits_per_component_;
      return;
    case BUFFER_ENCODING_RAW10:
      // Four samples share a group; the division below needs 1 to 4 components per pixel.
      CHECK((components_per_plane_ >= 1) && (components_per_plane_ <= 4));
      // One component per pixel makes a group of 4 pixels, two make 2, and four make 1; the group
      // takes 5 bytes in each case.
      pixelgroup_size_in_pixels_ = static_cast<int32_t>(4 / components_per_plane_);
      pixelgroup_stride_in_bits_ = 40;
      return;
    case BUFFER_ENCODING_RAW12:
      // Two pixels for two samples, which means one component per pixel; the read and write
      // methods accept only component 0 for this encoding.
      pixelgroup_size_in_pixels_ = 2;
      pixelgroup_stride_in_bits_ = 24;
      return;
    // Both encodings pack a whole pixel into 32 bits, so bits_per_component_ has no part in the
    // stride.
    case BUFFER_ENCODING_RGBA1010102:
    case BUFFER_ENCODING_ARGB2101010:
      pixelgroup_size_in_pixels_ = 1;
      pixelgroup_stride_in_bits_ = 32;
      return;
  }
  LOG(FATAL) << "Unimplemented code ";
}

void DmaBufferLayout::ComputeLayout() {
  CheckNotManuallyConfigured();
  CHECK_GE(bits_per_component_, 8);
  switch (layout_) {
    case BUFFER_LAYOUT_LINEAR:
      // Must precede the stride arithmetic, which uses the group size and stride it sets.
      ComputePixelGroup();
      // A row holds whole groups only. A one-component RAW10 row can be 8 pixels wide but not 6.
      CHECK_EQ(width_ % pixelgroup_size_in_pixels_, 0);
      // Rounds up so that every row starts on a byte. One-component RAW10 with 8 pixels gives 40 *
      // 2 / 8 = 10 bytes; FLAT with 3 pixels of 10 bits gives 30 bits, hence 4 bytes.
      row_stride_in_bytes_ =
          CeilDiv(pixelgroup_stride_in_bits_ * (width_ / pixelgroup_size_in_pixels_), 8);
      plane_stride_in_bytes_ = height_ * row_stride_in_bytes_;
      return;
    case BUFFER_LAYOUT_TILED:
    case BUFFER_LAYOUT_TILED_PLANE_INTERLEAVED:
      CHECK_EQ(components_per_plane_, 1);
      CHECK_EQ(encoding_, BUFFER_ENCODING_FLAT);
      // Whole-byte components let each pixel inside a tile start on a byte boundary.
      CHECK_EQ(bits_per_component_ % 8, 0);
      ComputePixelGroup();
      if (layout_ == BUFFER_LAYOUT_TILED) {
        // The row stride covers a row of 4x4 tiles, not a row of pixels, and partly filled tiles
        // count in full. With 8 bits, 10x6 pixels take 3 tiles of 16 bytes across, so 48 bytes,
        // and 2 tile rows, so 96 bytes per plane.
        row_stride_in_bytes_ = TileBytes() * CeilDiv(width_, 4);
        plane_stride_in_bytes_ = row_stride_in_bytes_ * CeilDiv(height_, 4);
      } else {
        // The tiles of all planes for one tile position follow each other.
        plane_stride_in_bytes_ = TileBytes();
        // One tile row contains the tiles of all planes, so the plane stride is merely the
        // distance between neighbouring tiles of one position.
        row_stride_in_bytes_ = planes_ * TileBytes() * CeilDiv(width_, 4);
      }
      return;
  }
  // Any other layout keeps its strides.
}

void DmaBufferLayout::ComputeDmaAlignedLayout() {
  // Starts again from the unpadded strides, so repeated calls do not add up padding. It also
  // refuses a layout configured by hand.
  ComputeLayout();
  CHECK_GE(bits_per_component_, 8);
  if (layout_ == BUFFER_LAYOUT_LINEAR) {
    // A row of 100 bytes becomes 128. The plane stride is then derived again, because it is a
    // multiple of the row stride. The plane-interleaved layout gets no such row padding.
    row_stride_in_bytes_ = RoundUpToMultiple(row_stride_in_bytes_, 64);
    plane_stride_in_bytes_ = height_ * row_stride_in_bytes_;
  } else if (layout_ == BUFFER_LAYOUT_TILED) {
    row_stride_in_bytes_ = RoundUpToMultiple(row_stride_in_bytes_, 64);
    plane_stride_in_bytes_ = row_stride_in_bytes_ * CeilDiv(height_, 4);
  }
  // A misaligned base is only reported; the strides are computed all the same and the address is
  // left as it is.
  if (base_address_ % 64 != 0) {
    LOG(WARNING) << "Base address " << base_address_ << " is not properly aligned\n";
  }
  // Planes of more than 16 KiB start 8 KiB into a 16 KiB block, so that consecutive planes fall
  // into different memory banks.
  if (planes_ > 1 && plane_stride_in_bytes_ > 16384) {
    // A stride of 20000 rounds down to 16384 and becomes 24576. A stride of 30000 is already past
    // that point, so it takes the next one, 40960. Both results leave 8192 when divided by 16384.
    // The plane stride may therefore exceed the rows it holds, and plane offsets must use it
    // rather than height times row stride.
    const int64_t rounded_down = plane_stride_in_bytes_ / 16384 * 16384;
    plane_stride_in_bytes_ = rounded_down + 8192 >= plane_stride_in_bytes_ ? rounded_down + 8192
                                                                           : rounded_down + 24576;
  }
}

int64_t DmaBufferLayout::ComputeSize() const {
  // Strides set by hand are accepted for sizing only with a single plane in a layout that is not
  // plane-interleaved.
  if (planes_ > 1 || layout_ == BUFFER_LAYOUT_TILED_PLANE_INTERLEAVED) CheckNotManuallyConfigured();
  if (layout_ == BUFFER_LAYOUT_TILED_PLANE_INTERLEAVED) {
    // The planes are already counted in the row stride, so multiplying by planes_ here would count
    // them twice.
    return row_stride_in_bytes_ * CeilDiv(height_, 4);
  }
  CHECK((layout_ == BUFFER_LAYOUT_TILED) || (layout_ == BUFFER_LAYOUT_LINEAR));
  return planes_ * plane_stride_in_bytes_;
}

int64_t DmaBufferLayout::ComputeBitOffset(int64_t x, int64_t y, int64_t plane) const {
  // Only the first pixel of a group has an offset of its own. For one-component RAW10, x must be a
  // multiple of 4.
  CHECK_EQ(base::remainder_round_minus_inf(x, pixelgroup_size_in_pixels_), 0);
  switch (layout_) {
    // One-component RAW10, 16 pixels wide, has a row stride of 20 bytes. Pixel 8 of row 1 in plane
    // 0 is then at 40 * 2 + 8 * 20 = 240 bits, which is byte 30.
    case BUFFER_LAYOUT_LINEAR:
      return pixelgroup_stride_in_bits_ * (x / pixelgroup_size_in_pixels_) +
             8 * (row_stride_in_bytes_ * y + plane_stride_in_bytes_ * plane);
    case BUFFER_LAYOUT_TILED:
      // With 8 bits and a width of 8 the row stride is 32 bytes. Pixel (5, 6) of plane 0 lies in
      // the tile at 32 + 16 = 48 bytes, at place 4 * 2 + 1 = 9 within it, so at byte 57.
      CHECK_EQ(1, components_per_plane_);
      // Pixels inside a tile are stored row by row.
      return 8 * (row_stride_in_bytes_ * FloorDiv(y, 4) + TileBytes() * FloorDiv(x, 4) +
                  plane_stride_in_bytes_ * plane) +
             bits_per_component_ * (4 * FloorMod(y, 4) + FloorMod(x, 4));
    case BUFFER_LAYOUT_TILED_PLANE_INTERLEAVED:
      CHECK_EQ(1, components_per_plane_);
      // With 3 planes, pixel x = 5 of plane 2 falls in tile 3 * 1 + 2 = 5 of its tile row.
      return 8 * (row_stride_in_bytes_ * FloorDiv(y, 4) +
                  TileBytes() * (planes_ * FloorDiv(x, 4) + plane)) +
             bits_per_component_ * (4 * FloorMod(y, 4) + FloorMod(x, 4));
  }
  CHECK(false);
  return 0;
}

void DmaBufferLayout::ComputeComponentBitRange(int64_t x, int64_t y, int64_t component,
                                               int64_t* bit_offset, int64_t* bit_count) const {
  // Splits the running component index: with 3 components per plane, component 4 is component 1 of
  // plane 1.
  const int64_t plane = FloorDiv(component, components_per_plane_);
  const int64_t component_in_plane = FloorMod(component, components_per_plane_);
  const int64_t base = ComputeBitOffset(x, y, plane);
  switch (encoding_) {
    case BUFFER_ENCODING_FLAT:
      *bit_offset = base + bits_per_component_ * component_in_plane;
      *bit_count = bits_per_component_;
      return;
    case BUFFER_ENCODING_RGBA1010102:
      // R, G, B in bits 0-9, 10-19, 20-29; A in bits 30-31.
      *bit_offset = base + 10 * component;
      *bit_count = component == 3 ? 2 : 10;
      return;
    case BUFFER_ENCODING_ARGB2101010:
      // A in bits 0-1; R, G, B in bits 2-11, 12-21, 22-31.
      if (component == 3) {
        *bit_offset = base;
        *bit_count = 2;
      } else {
        *bit_offset = base + 10 * component + 2;
        *bit_count = 10;
      }
      return;
    // RAW10 and RAW12 end up here, because a sample's high and low bits need not be adjacent and
    // one range cannot describe them. ReadComponentBits and WriteComponentBits branch off for them
    // before calling this method.
    default:
      break;
  }
  LOG(FATAL) << "Unimplemented code ";
}

// Works from the first and the last bit, so bit_count must be at least 1. Bits 12 to 21 (offset
// 12, count 10) begin in byte 1 and end in byte 2, which gives start 1 and count 2. A range that
// runs past the buffer's size stops the program.
void DmaBufferLayout::ComputeByteRange(int64_t bit_offset, int64_t bit_count,
                                       int64_t* byte_offset_start, int64_t* byte_count) const {
  *byte_offset_start = FloorDiv(bit_offset, 8);
  *byte_count = FloorDiv(bit_offset + bit_count - 1, 8) - *byte_offset_start + 1;
  CHECK_LE(*byte_offset_start + *byte_count, ComputeSize());
}

// The component limit spans all planes: 3 planes of 2 components allow indices 0 to 5.
bool DmaBufferLayout::AreCoordinatesInBounds(int64_t x, int64_t y, int64_t component) const {
  return x >= 0 && x < width_ && y >= 0 && y < height_ && component >= 0 &&
         component < planes_ * components_per_plane_;
}

// The derived strides take part, so a DMA-aligned layout can differ from an unpadded one of the
// same dimensions. Both sides should have their layout computed before they are compared.
bool DmaBufferLayout::operator==(const DmaBufferLayout& other) const {
  return width_ == other.width_ && height_ == other.height_ && planes_ == other.planes_ &&
         components_per_plane_ == other.components_per_plane_ && layout_ == other.layout_ &&
         encoding_ == other.encoding_ &&
         pixelgroup_size_in_pixels_ == other.pixelgroup_size_in_pixels_ &&
         pixelgroup_stride_in_bits_ == other.pixelgroup_stride_in_bits_ &&
         row_stride_in_bytes_ == other.row_stride_in_bytes_ &&
         plane_stride_in_bytes_ == other.plane_stride_in_bytes_ &&
         bits_per_component_ == other.bits_per_component_ &&
         numeric_type_ == other.numeric_type_;
}

std::ostream& operator<<(std::ostream& os, const DmaBufferLayout& layout) {
  const std::ios_base::fmtflags flags = os.flags();
  // Decimal is forced so that a stream left in hexadecimal by the caller does not change the
  // numbers; the caller's flags are put back at the end.
  os << std::dec << "dim:" << layout.width_ << "/" << layout.height_ << "/" << layout.planes_ << "/"
     << layout.components_per_plane_ << " bits:" << layout.bits_per_component_ << "/"
     << layout.pixelgroup_stride_in_bits_ << "/" << layout.row_stride_in_bytes_ << "/"
     << layout.plane_stride_in_bytes_ << LayoutText(layout.layout_)
     << NumericTypeText(layout.numeric_type_) << EncodingText(layout.encoding_) << " @ "
     << PointerText{layout.base_address_};
  os.flags(flags);
  return os;
}

std::ostream& operator<<(std::ostream& os, const BufferDescription& buffer) {
  os << static_cast<const DmaBufferLayout&>(buffer);
  const std::ios_base::fmtflags flags = os.flags();
  os << std::dec;
  switch (buffer.memory_space_) {
    case BUFFER_MEMORY_SPACE_NONE:
      os << " none (+" << buffer.base_address_ << ")";
      break;
    case BUFFER_MEMORY_SPACE_IPU:
      os << " IPU (" << buffer.base_address_ << ")";
      break;
    case BUFFER_MEMORY_SPACE_HOST:
      os << " HOST (" << PointerText{buffer.base_address_} << " ) ";
      break;
    default:
      LOG(FATAL) << "Unreachable code ";
  }
  os.flags(flags);
  return os;
}

int64_t BufferDescription::ReadComponentBits(int64_t x, int64_t y, int64_t component,
                                             ReadFunction reader) const {
  CHECK(AreCoordinatesInBounds(x, y, component))
      << "Co-ordinates: (" << x << "," << y << "," << component << ") "
      << static_cast<const DmaBufferLayout&>(*this);
  uint64_t value = 0;
  if (encoding_ == BUFFER_ENCODING_RAW10) {
    // MIPI CSI-2 RAW10: the high 8 bits of sample k in byte k, its low 2 bits in bits 2k..2k+1 of
    // byte 4.
    CHECK_LE(component, 3);
    // Numbers the samples along the row, since a group can hold several pixels. With 2 components
    // per pixel, component 1 of pixel 3 is sample 7: the second group, k = 3.
    const int32_t sample = static_cast<int32_t>(components_per_plane_ * x + component);
    const int64_t byte_offset_of_4pixel_group =
        row_stride_in_bytes_ * y + kRaw10GroupBytes * FloorDiv(sample, 4);
    const int64_t k = FloorMod(sample, 4);
    const int64_t group_size = kRaw10GroupBytes;
    // The reader fetches the full group even for one sample, so all 5 bytes must lie inside the
    // buffer.
    CHECK_LE(byte_offset_of_4pixel_group + group_size, ComputeSize())
        << static_cast<const DmaBufferLayout&>(*this);
    uint8_t group[kRaw10GroupBytes];
    reader(reinterpret_cast<uint8_t*>(base_address_ + byte_offset_of_4pixel_group),
           kRaw10GroupBytes, group);
    // For k = 1, a high byte of 0xAB and a byte 4 of 0x08 give (0xAB << 2) | 2 = 0x2AE.
    value = (uint64_t{group[k]} << 2) | ((group[4] >> (2 * k)) & 0x3);
  } else if (encoding_ == BUFFER_ENCODING_RAW12) {
    // MIPI CSI-2 RAW12: the high 8 bits of sample k in byte k, its low 4 bits in bits 4k..4k+3 of
    // byte 2.
    CHECK_EQ(component, 0);
    const int64_t byte_offset_of_2pixel_group =
        row_stride_in_bytes_ * y + kRaw12GroupBytes * FloorDiv(x, 2);
    const int64_t k = FloorMod(x, 2);
    const int64_t group_size = kRaw12GroupBytes;
    CHECK_LE(byte_offset_of_2pixel_group + group_size, ComputeSize())
        << static_cast<const DmaBufferLayout&>(*this);
    uint8_t group[kRaw12GroupBytes];
    reader(reinterpret_cast<uint8_t*>(base_address_ + byte_offset_of_2pixel_group),
           kRaw12GroupBytes, group);
    // With group bytes 0xAB, 0x12, 0x5C, sample 0 is 0xABC and sample 1 is 0x125.
    value = (uint64_t{group[k]} << 4) | ((group[2] >> (4 * k)) & 0xF);
  } else {
    int64_t bit_offset = 0;
    int64_t bit_count = 0;
    ComputeComponentBitRange(x, y, component, &bit_offset, &bit_count);
    int64_t byte_offset_start = 0;
    int64_t byte_count = 0;
    ComputeByteRange(bit_offset, bit_count, &byte_offset_start, &byte_count);
    // Keeps the reader from writing past the fixed-size group array below.
    CHECK_LE(byte_count, kMaxPixelSizeInBytes);
    uint8_t group[kMaxPixelSizeInBytes] = {};
    reader(reinterpret_cast<uint8_t*>(base_address_ + byte_offset_start),
           static_cast<int32_t>(byte_count), group);
    // The field may begin in the middle of its first byte. Component 1 of an RGBA1010102 pixel at
    // byte 0 covers bits 10 to 19, so bytes 1 and 2 are fetched and the field starts at bit 2 of
    // them.
    const int64_t bit_offset_within_group = bit_offset - 8 * byte_offset_start;
    CHECK_GE(bit_offset_within_group, 0);
    value = static_cast<uint32_t>(ReadBits(group, static_cast<int>(bit_offset_within_group),
                                           static_cast<int>(bit_count)));
  }
  // Reorders the bytes of the extracted value, not those in the buffer, and takes the value's
  // width from bits_per_component_.
  switch (swizzle_) {
    case BUFFER_SWIZZLE_DISABLED:
      break;
    case BUFFER_SWIZZLE_BIG_ENDIAN:
      value = ReverseBytes(value, static_cast<int>(bits_per_component_));
      break;
    case BUFFER_SWIZZLE_BIG_ENDIAN_16:
      value = SwapBytesIn16(value, static_cast<int>(bits_per_component_));
      break;
    default:
      LOG(FATAL) << "Unimplemented code ";
  }
  return static_cast<int64_t>(value);
}

void BufferDescription::WriteComponentBits(int64_t x, int64_t y, int64_t component, int64_t value,
                                           ReadFunction reader, WriteFunction writer) const {
  CHECK(AreCoordinatesInBounds(x, y, component))
      << "Co-ordinates: (" << x << "," << y << "," << component << ") "
      << static_cast<const DmaBufferLayout&>(*this);
  if (encoding_ == BUFFER_ENCODING_RAW10) {
    CHECK_LE(component, 3);
    const int32_t sample = static_cast<int32_t>(components_per_plane_ * x + component);
    const int64_t byte_offset_of_4pixel_group =
        row_stride_in_bytes_ * y + kRaw10GroupBytes * FloorDiv(sample, 4);
    const int64_t k = FloorMod(sample, 4);
    const int64_t group_size = kRaw10GroupBytes;
    CHECK_LE(byte_offset_of_4pixel_group + group_size, ComputeSize())
        << static_cast<const DmaBufferLayout&>(*this);
    uint8_t group[kRaw10GroupBytes];
    uint8_t* address = reinterpret_cast<uint8_t*>(base_address_ + byte_offset_of_4pixel_group);
    // Byte 4 also carries the low bits of the three other samples, so the group is fetched first
    // and those bits are kept. The sequence is not atomic: writes to samples of one group must not
    // overlap in time.
    reader(address, kRaw10GroupBytes, group);
    group[k] = static_cast<uint8_t>((value >> 2) & 0xFF);
    // Clears and refills only this sample's two bits; for k = 2 the mask is 0x30.
    group[4] = static_cast<uint8_t>((group[4] & ~(0x3 << (2 * k))) | ((value & 0x3) << (2 * k)));
    writer(address, kRaw10GroupBytes, group);
    return;
  }
  if (encoding_ == BUFFER_ENCODING_RAW12) {
    CHECK_EQ(component, 0);
    const int64_t byte_offset_of_2pixel_group =
        row_stride_in_bytes_ * y + kRaw12GroupBytes * FloorDiv(x, 2);
    const int64_t k = FloorMod(x, 2);
    const int64_t group_size = kRaw12GroupBytes;
    CHECK_LE(byte_offset_of_2pixel_group + group_size, ComputeSize())
        << static_cast<const DmaBufferLayout&>(*this);
    uint8_t group[kRaw12GroupBytes];
    uint8_t* address = reinterpret_cast<uint8_t*>(base_address_ + byte_offset_of_2pixel_group);
    reader(address, kRaw12GroupBytes, group);
    group[k] = static_cast<uint8_t>((value >> 4) & 0xFF);
    // For value 0xABC and k = 1, byte 1 becomes 0xAB and the upper half of byte 2 becomes 0xC,
    // while its lower half still belongs to sample 0.
    group[2] = static_cast<uint8_t>((group[2] & ~(0xF << (4 * k))) | ((value & 0xF) << (4 * k)));
    writer(address, kRaw12GroupBytes, group);
    return;
  }
  int64_t bit_offset = 0;
  int64_t bit_count = 0;
  ComputeComponentBitRange(x, y, component, &bit_offset, &bit_count);
  int64_t byte_offset_start = 0;
  int64_t byte_count = 0;
  ComputeByteRange(bit_offset, bit_count, &byte_offset_start, &byte_count);
  CHECK_LE(byte_count, kMaxPixelSizeInBytes);
  const int64_t bit_offset_within_group = bit_offset - 8 * byte_offset_start;
  CHECK_GE(bit_offset_within_group, 0);
  // The bit-field insertion takes at most 32 bits; refusing wider fields first also keeps the
  // value range shifts below defined.
  const int width = static_cast<int>(bit_count);
  CHECK(width <= 32);
  // Signed and unsigned values are both accepted: an 8-bit field takes -128 to 255. A negative
  // value is then masked to the field, so -1 is stored as 255 and no sign bits reach WriteBits.
  if (value >= 0) {
    CHECK_LT(value, 1ll << bit_count);
  } else {
    CHECK_GE(value, -(1ll << (bit_count-1)));
    value &= static_cast<int64_t>((1ull << bit_count) - 1);  // two's complement, low bits only
  }
  uint8_t group[kMaxPixelSizeInBytes] = {};
  uint8_t* address = reinterpret_cast<uint8_t*>(base_address_ + byte_offset_start);
  // A component narrower than its bytes shares them with its neighbours, whose bits have to
  // survive the write. Exactly the bytes fetched here are written back.
  reader(address, static_cast<int32_t>(byte_count), group);
  WriteBits(group, static_cast<int>(bit_offset_within_group), width, static_cast<uint64_t>(value));
  writer(address, static_cast<int32_t>(byte_count), group);
}

int64_t BufferDescription::ReadComponent(int64_t x, int64_t y, int64_t component) const {
  // HostRead dereferences the address directly, so a device address or a bare offset must not get
  // this far.
  CHECK_EQ(memory_space_, BUFFER_MEMORY_SPACE_HOST);
  return ReadComponentBits(x, y, component, HostRead);
}

void BufferDescription::WriteComponent(int64_t x, int64_t y, int64_t component,
                                       int64_t value) const {
  CHECK_EQ(memory_space_, BUFFER_MEMORY_SPACE_HOST);
  CHECK(AreCoordinatesInBounds(x, y, component))
      << "Co-ordinates: (" << x << "," << y << "," << component << ") "
      << static_cast<const DmaBufferLayout&>(*this);
  WriteComponentBits(x, y, component, value, HostRead, HostWrite);
}

uint8_t* BufferDescription::GetComponentAddress(int64_t x, int64_t y, int64_t plane) const {
  CHECK_EQ(memory_space_, BUFFER_MEMORY_SPACE_HOST);
  // The group must start on a whole byte. A FLAT buffer of 10-bit components has no byte address
  // for pixel 1, which starts at bit 10.
  uint8_t* address = GetBaseAddressAsPointer() + base::DivideExactly(ComputeBitOffset(x, y, plane), 8);
  // Tests the first byte of the group only; a caller that goes on from this pointer has to keep to
  // the buffer's size itself.
  CHECK(IsAddressInBounds(reinterpret_cast<int64_t>(address)));
  return address;
}

// Makes no bounds check, so the caller must pass coordinates that lie in the buffer. While the
// base address is 0 the result is a plain offset.
int64_t BufferDescription::ComputeAddress(int64_t x, int64_t y, int64_t plane) const {
  return base_address_ + base::DivideExactly(ComputeBitOffset(x, y, plane), 8);
}

bool BufferDescription::IsAddressInBounds(int64_t address) const {
  // The end is exclusive: a 100-byte buffer at 1000 contains 1099 but not 1100.
  return address >= base_address_ && address < base_address_ + ComputeSize();
}

int64_t DmaBufferLayout::GetTotalComponents() const {
  int64_t total = width_;
  for (int64_t factor : {height_, planes_, components_per_plane_}) {
    // Each step is checked before the next factor is applied, so a wrapped product is never
    // carried on. A 640x480 buffer with 3 planes of 1 component gives 921600.
    CHECK(!__builtin_mul_overflow(total, factor, &total)) << "component count of " << *this << " does not fit 64 bits";
  }
  return total;
}

void BufferDescription::AllocateHostMemory() {
  CHECK_EQ(BUFFER_MEMORY_SPACE_NONE, memory_space_);
  // A leftover base address counts as bound memory and stops the program, so it must be 0 before
  // the call.
  CHECK(!GetBaseAddressAsPointer());
  // The stride is 0 in a default-constructed description, so this catches a layout that was never
  // computed.
  CHECK_NE(pixelgroup_stride_in_bits_, 0);
  const int64_t size = ComputeSize();
  CHECK_GT(size, 0);
  uint8_t* memory = new uint8_t[size];
  base_address_ = reinterpret_cast<int64_t>(memory);
  // From here on the host-only accessors work. No destructor releases the memory, so the owner has
  // to call FreeHostMemory, and only once among all copies.
  memory_space_ = BUFFER_MEMORY_SPACE_HOST;
  VLOG(3) << "AllocateHostMemory " << size << " @ " << static_cast<void*>(memory);
}

void BufferDescription::FreeHostMemory() {
  CHECK_EQ(BUFFER_MEMORY_SPACE_HOST, memory_space_);
  CHECK(GetBaseAddressAsPointer() != nullptr);
  VLOG(3) << "FreeHostMemory @ " << static_cast<void*>(GetBaseAddressAsPointer());
  // Matches the new[] in AllocateHostMemory; a host pointer obtained in another way must not be
  // released through this method.
  delete[] GetBaseAddressAsPointer();
  memory_space_ = BUFFER_MEMORY_SPACE_NONE;
}

BufferDescription BufferDescription::CopyWithoutMemory() const {
  // Copies every field first, so the geometry, the swizzle and the share fields carry over; only
  // the memory space and base address are reset, as AllocateHostMemory requires.
  BufferDescription copy = *this;
  copy.memory_space_ = BUFFER_MEMORY_SPACE_NONE;
  copy.base_address_ = 0;
  return copy;
}
