/*
 * These tests pin down how image buffers are laid out in bytes, how single components are packed
 * and unpacked, and which misuse stops the program. A layout is built by a factory or field by
 * field, its group size and strides are derived from those fields, and sizes, offsets and accesses
 * then follow from them. Accesses to non-host memory run through callbacks into a zeroed vector,
 * so the tests can inspect the exact bytes stored. The later tests expect a fatal check and
 * compare its message, including the values printed in it. Geometry fields changed after the
 * strides were computed leave those strides as they were, and several tests rely on this to reach
 * a particular check.
 */
#include "ipu/hal/buffer_description.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/testing/log_capture.h"
#include "base/vlog_is_on.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "ipu/hal/value_types_test_util.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Source name expected in most fatal messages. Checks that fire inside shared helpers name
// bit_helpers.cc or math_helpers.cc instead, so those cases pass their own string.
const char kFile[] = "buffer_description.cc";

// Needed beside the overload below because the two types print differently: a plain layout ends
// after the base address, while a BufferDescription goes on with its memory space.
std::string Text(const DmaBufferLayout& layout) {
  std::ostringstream os;
  os << layout;
  return os.str();
}

std::string Text(const BufferDescription& buffer) {
  std::ostringstream os;
  os << buffer;
  return os.str();
}

// The factories take no encoding, so the fields are filled by hand. Layout kind and plane count
// keep their defaults, which are linear and one plane.
DmaBufferLayout LinearWithEncoding(BufferEncoding encoding, int64_t width, int64_t height,
                                   int64_t bits, int64_t components_per_plane = 1) {
  DmaBufferLayout layout;
  layout.encoding_ = encoding;
  layout.width_ = width;
  layout.height_ = height;
  layout.bits_per_component_ = bits;
  layout.components_per_plane_ = components_per_plane;
  // Has to come last, since the pixel group and the strides are derived from the fields set above.
  layout.ComputeLayout();
  return layout;
}

// A description whose bytes live in a vector that stands for device memory at `base`.
class DeviceMemory {
 public:
  // The layout must already have its strides, because ComputeSize decides how many bytes the
  // vector gets. The base is only a number used for address arithmetic and is never dereferenced.
  // Marking the memory as IPU makes the host-only accessors refuse it, which a later test uses.
  DeviceMemory(const DmaBufferLayout& layout, int64_t base) : buffer_(layout) {
    buffer_.memory_space_ = BUFFER_MEMORY_SPACE_IPU;
    buffer_.base_address_ = base;
    bytes_.assign(buffer_.ComputeSize(), 0);
  }

  // ReadComponentBits hands the callback an address in the fake device range, and At turns it into
  // a place in the vector before the bytes are copied out.
  int64_t Read(int64_t x, int64_t y, int64_t c) {
    return buffer_.ReadComponentBits(x, y, c, [this](uint8_t* address, int32_t n, uint8_t* out) {
      memcpy(out, At(address, n), n);
    });
  }
  // Writing takes a read callback as well, because samples can share a byte. Storing one RAW10
  // sample, for example, must keep the low bit pairs of its three neighbours in the fifth byte of
  // the group.
  void Write(int64_t x, int64_t y, int64_t c, int64_t value) {
    buffer_.WriteComponentBits(
        x, y, c, value,
        [this](uint8_t* address, int32_t n, uint8_t* out) { memcpy(out, At(address, n), n); },
        [this](uint8_t* address, int32_t n, uint8_t* in) { memcpy(At(address, n), in, n); });
  }

  // Index 0 is the byte at the base address, so expected positions are plain offsets into the
  // buffer.
  std::vector<uint8_t>& bytes() { return bytes_; }
  // The vector was sized once in the constructor, so changing the geometry through this reference
  // does not resize it.
  BufferDescription& buffer() { return buffer_; }

 private:
  // Subtracts the base to get the vector index and checks both ends of the n bytes. With base
  // 0x1000 and 4 bytes of storage, address 0x1002 with n = 2 gives offset 2 and ends exactly at 4,
  // which is allowed.
  uint8_t* At(uint8_t* address, int32_t n) {
    const int64_t offset = reinterpret_cast<int64_t>(address) - buffer_.base_address_;
    EXPECT_GE(offset, 0);
    EXPECT_LE(offset + n, static_cast<int64_t>(bytes_.size()));
    return bytes_.data() + offset;
  }

  BufferDescription buffer_;
  std::vector<uint8_t> bytes_;
};

// Inputs and expected results of one layout. Only group_bits is in bits; the two strides and the
// size are in bytes.
struct LayoutCase {
  const char* name;
  DmaBufferLayout layout;
  int32_t group_pixels;
  int64_t group_bits;
  int64_t row_stride;
  int64_t plane_stride;
  int64_t size;
};

TEST(BufferDescriptionTest, LayoutsComputeGroupsStridesAndSizes) {
  // Rows round up to whole bytes: 3 pixels of 12 bits are 36 bits, so 5 bytes, then 10 per plane
  // and 20 for two planes. A tile holds 4x4 pixels, 32 bytes at 16 bits, so 5x5 needs 2x2 tiles:
  // 64 bytes per tile row, 128 per plane. Interleaving puts the tiles of 3 planes side by side, so
  // the row stride grows to 2 * 3 * 32 = 192 and the plane stride shrinks to one tile.
  const LayoutCase cases[] = {
      {"linear 10x4 8-bit", BufferDescription::Create(10, 4, 1, 8), 1, 8, 10, 40, 40},
      {"default 1x1", BufferDescription::Create(1, 1, 1, 16), 1, 16, 2, 2, 2},
      {"1D 7 wide 16-bit", BufferDescription::Create1D(7, 16), 1, 16, 14, 14, 14},
      {"linear 12-bit rounds rows up", BufferDescription::Create(3, 2, 2, 12), 1, 12, 5, 10, 20},
      {"three components per pixel",
       BufferDescription::CreateWithLayout(BUFFER_LAYOUT_LINEAR, 5, 2, 1, 8, 3), 1, 24, 15, 30,
       30},
      {"RAW10 8 wide", LinearWithEncoding(BUFFER_ENCODING_RAW10, 8, 3, 16), 4, 40, 10, 30, 30},
      {"RAW10 two components", LinearWithEncoding(BUFFER_ENCODING_RAW10, 4, 1, 16, 2), 2, 40, 10,
       10, 10},
      {"RAW12 8 wide", LinearWithEncoding(BUFFER_ENCODING_RAW12, 8, 1, 16), 2, 24, 12, 12, 12},
      {"RGBA1010102", LinearWithEncoding(BUFFER_ENCODING_RGBA1010102, 3, 2, 10, 4), 1, 32,
       12, 24, 24},
      {"tiled 5x5 16-bit", BufferDescription::CreateWithLayout(BUFFER_LAYOUT_TILED, 5, 5, 2, 16, 1),
       1, 16, 64, 128, 256},
      {"tiled plane-interleaved 5x5 16-bit, 3 planes",
       BufferDescription::CreateWithLayout(BUFFER_LAYOUT_TILED_PLANE_INTERLEAVED, 5, 5, 3, 16, 1),
       1, 16, 192, 32, 384},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.layout.pixelgroup_size_in_pixels_, c.group_pixels);
    EXPECT_EQ(c.layout.pixelgroup_stride_in_bits_, c.group_bits);
    EXPECT_EQ(c.layout.row_stride_in_bytes_, c.row_stride);
    EXPECT_EQ(c.layout.plane_stride_in_bytes_, c.plane_stride);
    EXPECT_EQ(c.layout.ComputeSize(), c.size);
  }
}

// Callers name only the dimensions and the bit width, so the remaining members must come out with
// these defaults.
TEST(BufferDescriptionTest, FactoriesKeepDefaultsOfUnnamedMembers) {
  const DmaBufferLayout layout = BufferDescription::Create(10, 4, 2, 8);
  EXPECT_EQ(layout.layout_, BUFFER_LAYOUT_LINEAR);
  EXPECT_EQ(layout.encoding_, BUFFER_ENCODING_FLAT);
  EXPECT_EQ(layout.numeric_type_, BUFFER_NUMERIC_TYPE_UNORM);
  EXPECT_EQ(layout.components_per_plane_, 1);
  EXPECT_EQ(layout.base_address_, 0);
  EXPECT_EQ(layout.swizzle_, BUFFER_SWIZZLE_DISABLED);
  // Turning a bare layout into a description adds the memory and sharing members, which must start
  // as no memory space and nothing shared.
  const BufferDescription buffer = layout;
  EXPECT_EQ(buffer.memory_space_, BUFFER_MEMORY_SPACE_NONE);
  EXPECT_FALSE(buffer.shareable_);
  EXPECT_EQ(buffer.share_fd_, -1);
  EXPECT_EQ(buffer.share_offset_bytes_, 0);
}

// Row strides become multiples of 64 bytes. Plane strides above 16384 are additionally raised to
// 8192 modulo 16384, but only when there is more than one plane.
TEST(BufferDescriptionTest, DmaAlignedLayoutAlignsRowsAndStaggersLargePlanes) {
  struct Case {
    const char* name;
    DmaBufferLayout layout;
    int64_t row_stride;
    int64_t plane_stride;
  };
  // Takes the layout by value because ComputeDmaAlignedLayout changes it in place, while the table
  // below needs an expression that yields the result.
  auto aligned = [](DmaBufferLayout layout) {
    layout.ComputeDmaAlignedLayout();
    return layout;
  };
  // A stride of 24576 is 16384 + 8192 and already fits. 25600 lies past it, so it moves on to
  // 32768 + 8192 = 40960. The short tiled rows hold one 16-byte tile, padded to 64, and two tile
  // rows give 128. The interleaved row stride of 192 is already a multiple of 64.
  const Case cases[] = {
      // 300 rows of 64 bytes: 19200 becomes the next stride congruent to 8192 modulo 16384.
      {"three planes 10x300", aligned(BufferDescription::Create(10, 300, 3, 8)), 64, 24576},
      {"one plane keeps its stride", aligned(BufferDescription::Create(10, 300, 1, 8)), 64, 19200},
      {"exactly 16384 stays", aligned(BufferDescription::Create(64, 256, 2, 8)), 64, 16384},
      {"24576 stays", aligned(BufferDescription::Create(64, 384, 2, 8)), 64, 24576},
      {"25600 becomes 40960", aligned(BufferDescription::Create(64, 400, 2, 8)), 64, 40960},
      {"tiled rows", aligned(BufferDescription::CreateWithLayout(BUFFER_LAYOUT_TILED, 5, 5, 1, 16, 1)),
       64, 128},
      {"tiled short rows", aligned(BufferDescription::CreateWithLayout(BUFFER_LAYOUT_TILED, 4, 8, 1, 8, 1)),
       64, 128},
      {"interleaved keeps its strides",
       aligned(BufferDescription::CreateWithLayout(BUFFER_LAYOUT_TILED_PLANE_INTERLEAVED, 5, 5, 3,
                                                   16, 1)),
       192, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.layout.row_stride_in_bytes_, c.row_stride);
    EXPECT_EQ(c.layout.plane_stride_in_bytes_, c.plane_stride);
  }
}

// A misaligned base address is only reported, and the computation does not stop. The aligned
// address 128 must leave the log empty, so the single entry later comes from address 3.
TEST(BufferDescriptionTest, DmaAlignedLayoutWarnsAboutAMisalignedBase) {
  // Drains entries left by earlier tests, so that the checks below see only what this test logs.
  base_testing::TakeAndroidLog();
  DmaBufferLayout layout = BufferDescription::Create(10, 4, 1, 8);
  layout.base_address_ = 128;
  layout.ComputeDmaAlignedLayout();
  EXPECT_TRUE(base_testing::TakeAndroidLog().empty());
  layout.base_address_ = 3;
  layout.ComputeDmaAlignedLayout();
  const std::vector<base_testing::AndroidLogEntry> log = base_testing::TakeAndroidLog();
  ASSERT_EQ(log.size(), 1u);
  // Priority 5 is the warning level of the Android log.
  EXPECT_EQ(log[0].priority, 5);
  // MatchesRegex compares the whole text, so the prefix and both line ends are part of the
  // expectation. Only the line number is left open.
  EXPECT_THAT(log[0].text, ::testing::MatchesRegex(
                               "buffer_description\\.cc:[0-9]+ Base address 3 is not properly "
                               "aligned\n\n"));
}

TEST(BufferDescriptionTest, BitOffsetsFollowTheLayout) {
  const DmaBufferLayout linear = BufferDescription::Create(10, 4, 2, 8);
  // A RAW10 group is 4 pixels in 40 bits. Offsets exist only for the first pixel of a group, which
  // is why the case below uses x = 4.
  const DmaBufferLayout raw10 = LinearWithEncoding(BUFFER_ENCODING_RAW10, 8, 2, 16);
  const DmaBufferLayout tiled = BufferDescription::CreateWithLayout(BUFFER_LAYOUT_TILED, 8, 8, 2, 16, 1);
  const DmaBufferLayout interleaved =
      BufferDescription::CreateWithLayout(BUFFER_LAYOUT_TILED_PLANE_INTERLEAVED, 8, 8, 2, 16, 1);
  struct Case {
    const char* name;
    const DmaBufferLayout* layout;
    int64_t x, y, plane;
    int64_t bit_offset;
  };
  // Linear (3, 2) is byte 2 * 10 + 3 = 23, and plane 1 adds 40. Tiled (5, 6) is tile row 1 (64
  // bytes), tile 1 (32 bytes) and position 2 * 4 + 1 = 9 inside the tile. Interleaved (5, 5) in
  // plane 1 skips a tile row of 128 bytes, both planes of tile 0 and plane 0 of tile 1, which is
  // three tiles of 32 bytes, and then 5 pixels.
  const Case cases[] = {
      {"linear pixel", &linear, 3, 2, 0, 8 * 23},
      {"linear second plane", &linear, 3, 2, 1, 8 * (23 + 40)},
      {"raw10 second group", &raw10, 4, 1, 0, 40 + 8 * 10},
      // Tiles of 32 bytes, 2 per row of tiles; pixels row by row inside a tile.
      {"tiled inside first tile", &tiled, 1, 2, 0, 16 * 9},
      {"tiled second tile row", &tiled, 5, 6, 0, 8 * (64 + 32) + 16 * 9},
      {"tiled second plane", &tiled, 0, 0, 1, 8 * 128},
      // The tiles of both planes for one tile position follow each other.
      {"interleaved plane 1 of tile 0", &interleaved, 0, 0, 1, 8 * 32},
      {"interleaved tile 1", &interleaved, 4, 0, 0, 8 * 64},
      {"interleaved tile row 1", &interleaved, 5, 5, 1, 8 * (128 + 32 * 3) + 16 * 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.layout->ComputeBitOffset(c.x, c.y, c.plane), c.bit_offset);
  }
}

// The component index runs on across planes. With 2 components per plane, component 3 is the
// second one of plane 1: 8 bytes of plane stride, 16 bits for pixel 1 and 8 bits for the first
// component give bit 88. In the 10-bit formats component 3 is the 2-bit alpha, at bit 30 for RGBA
// and bit 0 for ARGB, where it pushes the other components up by 2.
TEST(BufferDescriptionTest, ComponentBitRangesOfFlatAndTenBitEncodings) {
  const DmaBufferLayout flat = BufferDescription::CreateWithLayout(BUFFER_LAYOUT_LINEAR, 4, 1, 2, 8, 2);
  const DmaBufferLayout rgba = LinearWithEncoding(BUFFER_ENCODING_RGBA1010102, 2, 1, 10, 4);
  const DmaBufferLayout argb = LinearWithEncoding(BUFFER_ENCODING_ARGB2101010, 2, 1, 10, 4);
  struct Case {
    const DmaBufferLayout* layout;
    int64_t x, component;
    int64_t offset, count;
  };
  const Case cases[] = {
      {&flat, 1, 1, 16 + 8, 8},            // plane 0, second component
      {&flat, 1, 3, 8 * 8 + 16 + 8, 8},    // plane 1 (component index across planes)
      {&rgba, 1, 0, 32, 10},  {&rgba, 1, 2, 32 + 20, 10}, {&rgba, 1, 3, 32 + 30, 2},
      {&argb, 1, 3, 32, 2},   {&argb, 1, 0, 32 + 2, 10},  {&argb, 1, 2, 32 + 22, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << Text(*c.layout) << " x " << c.x << " c " << c.component);
    // No case expects -1, so an output that was left unset shows up as a mismatch.
    int64_t offset = -1, count = -1;
    c.layout->ComputeComponentBitRange(c.x, 0, c.component, &offset, &count);
    EXPECT_EQ(offset, c.offset);
    EXPECT_EQ(count, c.count);
  }
  int64_t start = -1, bytes = -1;
  // Bits 13 to 22 touch bytes 1 and 2, so a range that starts inside a byte widens to the whole
  // bytes around it. Bits 16 to 23 fill exactly byte 2.
  flat.ComputeByteRange(13, 10, &start, &bytes);
  EXPECT_EQ(start, 1);
  EXPECT_EQ(bytes, 2);
  flat.ComputeByteRange(16, 8, &start, &bytes);
  EXPECT_EQ(start, 2);
  EXPECT_EQ(bytes, 1);
}

TEST(BufferDescriptionTest, CoordinatesCountComponentsAcrossPlanes) {
  // Two planes of two components make 0 to 3 the valid component indexes, so 3 is accepted and 4
  // is refused.
  const DmaBufferLayout layout = BufferDescription::CreateWithLayout(BUFFER_LAYOUT_LINEAR, 3, 2, 2, 8, 2);
  EXPECT_TRUE(layout.AreCoordinatesInBounds(0, 0, 0));
  EXPECT_TRUE(layout.AreCoordinatesInBounds(2, 1, 3));
  EXPECT_FALSE(layout.AreCoordinatesInBounds(3, 0, 0));
  EXPECT_FALSE(layout.AreCoordinatesInBounds(0, 2, 0));
  EXPECT_FALSE(layout.AreCoordinatesInBounds(0, 0, 4));
  EXPECT_FALSE(layout.AreCoordinatesInBounds(-1, 0, 0));
  EXPECT_FALSE(layout.AreCoordinatesInBounds(0, -1, 0));
  EXPECT_FALSE(layout.AreCoordinatesInBounds(0, 0, -1));
}

TEST(BufferDescriptionTest, HostComponentsRoundTripAndStoreTwosComplement) {
  // Pixels take 2 bytes, rows 6 and planes 12. The largest value written by the loops is 10 + 6 +
  // 3 = 19, well within 8 bits.
  BufferDescription buffer = BufferDescription::CreateWithLayout(BUFFER_LAYOUT_LINEAR, 3, 2, 2, 8, 2);
  buffer.AllocateHostMemory();
  ASSERT_EQ(buffer.memory_space_, BUFFER_MEMORY_SPACE_HOST);
  ASSERT_NE(buffer.GetBaseAddressAsPointer(), nullptr);
  memset(buffer.GetBaseAddressAsPointer(), 0, buffer.ComputeSize());
  for (int64_t y = 0; y < 2; ++y) {
    for (int64_t x = 0; x < 3; ++x) {
      for (int64_t c = 0; c < 4; ++c) buffer.WriteComponent(x, y, c, 10 * y + 3 * x + c);
    }
  }
  for (int64_t y = 0; y < 2; ++y) {
    for (int64_t x = 0; x < 3; ++x) {
      for (int64_t c = 0; c < 4; ++c) EXPECT_EQ(buffer.ReadComponent(x, y, c), 10 * y + 3 * x + c);
    }
  }
  // Component 3 of pixel (1, 1) is the second component of plane 1: byte 12 + 6 + 2 + 1.
  EXPECT_EQ(buffer.GetBaseAddressAsPointer()[21], 10 + 3 + 3);
  // An 8-bit component accepts values from -128 to 255. Negative ones are stored in two's
  // complement and read back without sign extension, so -1 returns as 255 and -128 as 128.
  buffer.WriteComponent(0, 0, 0, -1);
  EXPECT_EQ(buffer.GetBaseAddressAsPointer()[0], 0xFF);
  EXPECT_EQ(buffer.ReadComponent(0, 0, 0), 0xFF);
  buffer.WriteComponent(0, 0, 0, -128);
  EXPECT_EQ(buffer.ReadComponent(0, 0, 0), 0x80);
  // The third argument selects a plane here, unlike in ReadComponent, where it counts components.
  // Plane 1 adds 12 bytes, row 1 adds 6 and pixel 1 adds 2, giving byte 20, the first component of
  // that pixel.
  EXPECT_EQ(buffer.GetComponentAddress(1, 1, 1), buffer.GetBaseAddressAsPointer() + 12 + 6 + 2);
  EXPECT_EQ(buffer.ComputeAddress(1, 1, 1), buffer.base_address_ + 20);
  buffer.FreeHostMemory();
}

TEST(BufferDescriptionTest, TenBitRgbaPackingsPlaceAlphaAtOppositeEnds) {
  DeviceMemory rgba(LinearWithEncoding(BUFFER_ENCODING_RGBA1010102, 1, 1, 10, 4), 0x1000);
  DeviceMemory argb(LinearWithEncoding(BUFFER_ENCODING_ARGB2101010, 1, 1, 10, 4), 0x1000);
  // Read as a little-endian word this is 0xC0000003, so both candidate places for alpha hold the
  // value 3 and the other reads tell the packings apart.
  const uint8_t word[4] = {0x03, 0x00, 0x00, 0xC0};  // bits 0-1 and 30-31 set
  memcpy(rgba.bytes().data(), word, 4);
  memcpy(argb.bytes().data(), word, 4);
  EXPECT_EQ(rgba.Read(0, 0, 3), 3);  // the top 2 bits
  EXPECT_EQ(rgba.Read(0, 0, 0), 3);
  EXPECT_EQ(rgba.Read(0, 0, 2), 0);
  EXPECT_EQ(argb.Read(0, 0, 3), 3);  // the bottom 2 bits
  EXPECT_EQ(argb.Read(0, 0, 0), 0);
  // Component 2 of ARGB covers bits 22 to 31, so the two set top bits land in bits 8 and 9 of the
  // result.
  EXPECT_EQ(argb.Read(0, 0, 2), 0x300);

  DeviceMemory written(LinearWithEncoding(BUFFER_ENCODING_ARGB2101010, 1, 1, 10, 4), 0x2000);
  // 0x3FF shifted up by 2 is 0xFFC, and alpha 2 in the lowest bits makes it 0xFFE, stored as FE
  // 0F. The second write must leave the bits of the first one alone.
  written.Write(0, 0, 0, 0x3FF);
  written.Write(0, 0, 3, 2);
  EXPECT_THAT(written.bytes(), ElementsAre(0xFE, 0x0F, 0x00, 0x00));
  EXPECT_EQ(written.Read(0, 0, 0), 0x3FF);
  EXPECT_EQ(written.Read(0, 0, 3), 2);
}

TEST(BufferDescriptionTest, Raw10SamplesSplitIntoHighBytesAndLowBitPairs) {
  // The 16 bits are the nominal component width. The packing itself puts four 10-bit samples into
  // 5 bytes, first their high 8 bits in order, then one byte with the low 2 bits of each.
  DeviceMemory memory(LinearWithEncoding(BUFFER_ENCODING_RAW10, 8, 2, 16), 0x4000);
  // Sample 2 puts its high bits into byte 2 and its low pair into bits 4 and 5 of byte 4, hence
  // 0x30.
  memory.Write(2, 0, 0, 0x3FF);
  EXPECT_THAT(std::vector<uint8_t>(memory.bytes().begin(), memory.bytes().begin() + 5),
              ElementsAre(0, 0, 0xFF, 0, 0x30));
  // 0x102 splits into high byte 0x40 and low pair 2, and 0x203 into 0x80 and 3. The pairs 1, 2, 3,
  // 0 combine to 1 + 8 + 48 = 0x39.
  const int64_t samples[8] = {0x001, 0x102, 0x203, 0x3FC, 0x155, 0x2AA, 0x0F0, 0x30F};
  // The whole row is written before it is read back, so a write that spoiled the low bits of a
  // neighbour would be noticed.
  for (int64_t x = 0; x < 8; ++x) memory.Write(x, 1, 0, samples[x]);
  for (int64_t x = 0; x < 8; ++x) EXPECT_EQ(memory.Read(x, 1, 0), samples[x]) << x;
  // Row 1 starts at byte 10: high bytes, then the low bit pairs of samples 0-3 (1, 2, 3, 0).
  EXPECT_THAT(std::vector<uint8_t>(memory.bytes().begin() + 10, memory.bytes().begin() + 15),
              ElementsAre(0x00, 0x40, 0x80, 0xFF, 0x39));
  // Only the low 10 bits are kept, without a range check.
  memory.Write(0, 0, 0, 0x7FF);
  EXPECT_EQ(memory.Read(0, 0, 0), 0x3FF);
}

TEST(BufferDescriptionTest, Raw10WithTwoComponentsIndexesSamplesAcrossComponents) {
  // With two components per pixel a group of four samples covers two pixels, and the sample index
  // is 2 * x + component.
  DeviceMemory memory(LinearWithEncoding(BUFFER_ENCODING_RAW10, 4, 1, 16, 2), 0x100);
  // The high 8 bits of 0x2C1 are 0xB0, in byte 3. The low pair is 1, and sample 3 owns bits 6 and
  // 7 of the shared byte, which gives 0x40.
  memory.Write(1, 0, 1, 0x2C1);  // sample 3 of the first group
  EXPECT_THAT(std::vector<uint8_t>(memory.bytes().begin(), memory.bytes().begin() + 5),
              ElementsAre(0, 0, 0, 0xB0, 0x40));
  // Group 2 occupies bytes 5 to 9. The value 3 has no high bits, so byte 5 stays 0 and only the
  // low pair appears, in byte 9.
  memory.Write(2, 0, 0, 0x3);  // sample 4: first of the second group
  EXPECT_EQ(memory.bytes()[5], 0x00);
  EXPECT_EQ(memory.bytes()[9], 0x03);
  EXPECT_EQ(memory.Read(1, 0, 1), 0x2C1);
  EXPECT_EQ(memory.Read(2, 0, 0), 0x3);
}

TEST(BufferDescriptionTest, Raw12SamplesSplitIntoHighBytesAndNibbles) {
  // RAW12 packs two samples into 3 bytes: two high bytes, then one byte whose low nibble belongs
  // to the first sample and whose high nibble belongs to the second.
  DeviceMemory memory(LinearWithEncoding(BUFFER_ENCODING_RAW12, 4, 1, 16), 0x100);
  // Sample 1 is the second of its group, so its C goes into the high nibble of byte 2. Sample 2
  // starts the next group, so its 3 goes into the low nibble of byte 5.
  memory.Write(1, 0, 0, 0xABC);
  memory.Write(2, 0, 0, 0x123);
  EXPECT_THAT(memory.bytes(), ElementsAre(0x00, 0xAB, 0xC0, 0x12, 0x00, 0x03));
  EXPECT_EQ(memory.Read(1, 0, 0), 0xABC);
  EXPECT_EQ(memory.Read(2, 0, 0), 0x123);
  memory.Write(3, 0, 0, 0x1FFF);  // only the low 12 bits are kept
  EXPECT_EQ(memory.Read(3, 0, 0), 0xFFF);
}

// Unswizzled bytes are read as a little-endian number. BIG_ENDIAN reverses the bytes of the whole
// component, while BIG_ENDIAN_16 reverses them within each 16-bit half: 0x44332211 becomes
// 0x33441122.
TEST(BufferDescriptionTest, SwizzleAppliesToReadsOnly) {
  struct Case {
    BufferSwizzle swizzle;
    int64_t bits;
    std::vector<uint8_t> stored;
    int64_t read;
  };
  const Case cases[] = {
      {BUFFER_SWIZZLE_DISABLED, 16, {0x12, 0x34}, 0x3412},
      {BUFFER_SWIZZLE_DISABLED, 32, {0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFF},  // zero-extended
      {BUFFER_SWIZZLE_BIG_ENDIAN, 16, {0x12, 0x34}, 0x1234},
      {BUFFER_SWIZZLE_BIG_ENDIAN, 32, {0x11, 0x22, 0x33, 0x44}, 0x11223344},
      {BUFFER_SWIZZLE_BIG_ENDIAN, 24, {0x11, 0x22, 0x33}, 0x112233},
      {BUFFER_SWIZZLE_BIG_ENDIAN_16, 32, {0x11, 0x22, 0x33, 0x44}, 0x33441122},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "swizzle " << c.swizzle << " bits " << c.bits);
    DmaBufferLayout layout = BufferDescription::Create1D(1, c.bits);
    layout.swizzle_ = c.swizzle;
    DeviceMemory memory(layout, 0x80);
    std::copy(c.stored.begin(), c.stored.end(), memory.bytes().begin());
    EXPECT_EQ(memory.Read(0, 0, 0), c.read);
  }
  // A write stores the value unconverted, whatever the swizzle.
  DmaBufferLayout layout = BufferDescription::Create1D(1, 16);
  // Since only the read converts, writing and reading with a swizzle is not a round trip: 0x1234
  // is stored as 34 12 and comes back as 0x3412.
  layout.swizzle_ = BUFFER_SWIZZLE_BIG_ENDIAN;
  DeviceMemory memory(layout, 0x80);
  memory.Write(0, 0, 0, 0x1234);
  EXPECT_THAT(memory.bytes(), ElementsAre(0x34, 0x12));
  EXPECT_EQ(memory.Read(0, 0, 0), 0x3412);
}

TEST(BufferDescriptionTest, TiledComponentsRoundTrip) {
  // At 8 bits a tile is 16 bytes. Six by five pixels need 2x2 tiles per plane, so a tile row is 32
  // bytes and a plane 64. The largest value written is 100 + 40 + 5 = 145, which still fits a
  // byte.
  DeviceMemory memory(BufferDescription::CreateWithLayout(BUFFER_LAYOUT_TILED, 6, 5, 2, 8, 1), 0);
  for (int64_t c = 0; c < 2; ++c) {
    for (int64_t y = 0; y < 5; ++y) {
      for (int64_t x = 0; x < 6; ++x) memory.Write(x, y, c, 100 * c + 10 * y + x);
    }
  }
  for (int64_t c = 0; c < 2; ++c) {
    for (int64_t y = 0; y < 5; ++y) {
      for (int64_t x = 0; x < 6; ++x) EXPECT_EQ(memory.Read(x, y, c), 100 * c + 10 * y + x);
    }
  }
  // Pixel (5, 4) of plane 1: tile row 1, tile 1, position 4 * 0 + 1.
  EXPECT_EQ(memory.bytes()[64 + 32 + 16 + 1], 145);
}

// Where the bytes live, how they are swizzled or packed, and how they are shared do not count.
// Strides do, so two buffers with equal dimensions but different row padding are unequal.
TEST(BufferDescriptionTest, EqualityComparesGeometryOnly) {
  BufferDescription a = BufferDescription::Create(8, 4, 1, 8);
  BufferDescription b = a;
  b.base_address_ = 4096;
  b.memory_space_ = BUFFER_MEMORY_SPACE_IPU;
  b.swizzle_ = BUFFER_SWIZZLE_BIG_ENDIAN;
  b.rgba_packing_ = BUFFER_RGBA_PACKING_ARGB;
  b.is_raw_packing_ = true;
  b.shareable_ = true;
  b.share_fd_ = 7;
  EXPECT_TRUE(a == b);
  BufferDescription c = a;
  c.numeric_type_ = BUFFER_NUMERIC_TYPE_FLOAT;
  EXPECT_FALSE(a == c);
  BufferDescription d = a;
  d.row_stride_in_bytes_ = 64;
  EXPECT_FALSE(a == d);
  EXPECT_FALSE(a == BufferDescription(BufferDescription::Create(8, 5, 1, 8)));

  // IsSameFormat: the same comparison, each compared member on its own.
  EXPECT_TRUE(a.IsSameFormat(b));
  // Each entry changes one member directly, without recomputing the layout. A width of 9, for
  // instance, keeps the old row stride of 8, so a reported difference can only come from the
  // member that was named.
  const std::vector<std::pair<const char*, std::function<void(BufferDescription*)>>> changes = {
      {"width", [](BufferDescription* x) { x->width_ = 9; }},
      {"height", [](BufferDescription* x) { x->height_ = 5; }},
      {"planes", [](BufferDescription* x) { x->planes_ = 2; }},
      {"components", [](BufferDescription* x) { x->components_per_plane_ = 2; }},
      {"layout", [](BufferDescription* x) { x->layout_ = BUFFER_LAYOUT_TILED; }},
      {"encoding", [](BufferDescription* x) { x->encoding_ = BUFFER_ENCODING_RAW10; }},
      {"bits", [](BufferDescription* x) { x->bits_per_component_ = 16; }},
      {"numeric type", [](BufferDescription* x) { x->numeric_type_ = BUFFER_NUMERIC_TYPE_SINT; }},
      {"group pixels", [](BufferDescription* x) { x->pixelgroup_size_in_pixels_ = 2; }},
      {"group stride", [](BufferDescription* x) { x->pixelgroup_stride_in_bits_ = 16; }},
      {"row stride", [](BufferDescription* x) { x->row_stride_in_bytes_ = 64; }},
      {"plane stride", [](BufferDescription* x) { x->plane_stride_in_bytes_ = 64; }},
  };
  for (const auto& [name, change] : changes) {
    BufferDescription e = a;
    change(&e);
    EXPECT_FALSE(a.IsSameFormat(e)) << name;
    // Compared in both directions, because the result must not depend on which buffer is asked.
    EXPECT_FALSE(e.IsSameFormat(a)) << name;
  }
}

// The dim part lists width, height, planes and components per plane. The bits part lists the
// component width and the group stride in bits, then the row and plane strides in bytes. The last
// three are 0 until ComputeLayout has run, as the first two texts show.
TEST(BufferDescriptionTest, TextBeforeAndAfterLayout) {
  BufferDescription fresh;
  EXPECT_EQ(Text(fresh), "dim:1/1/1/1 bits:16/0/0/0 LINEAR UNORM FLAT @ 0x0 none (+0)");
  DmaBufferLayout computed;
  computed.ComputeLayout();
  EXPECT_EQ(Text(computed), "dim:1/1/1/1 bits:16/16/2/2 LINEAR UNORM FLAT @ 0x0");

  BufferDescription ipu = BufferDescription::Create(10, 4, 2, 8);
  ipu.memory_space_ = BUFFER_MEMORY_SPACE_IPU;
  ipu.base_address_ = 4096;
  ipu.numeric_type_ = BUFFER_NUMERIC_TYPE_VOID;
  EXPECT_EQ(Text(ipu), "dim:10/4/2/1 bits:8/8/10/40 LINEARVOID FLAT @ 0x1000 IPU (4096)");

  // Without a memory space the base address is repeated as a decimal offset with a plus sign, here
  // +64 for 0x40. IPU memory shows the plain decimal number and host memory the hexadecimal
  // pointer.
  BufferDescription offset = BufferDescription::CreateWithLayout(BUFFER_LAYOUT_TILED, 4, 4, 1, 16, 1);
  offset.base_address_ = 64;
  offset.numeric_type_ = BUFFER_NUMERIC_TYPE_SINT;
  EXPECT_EQ(Text(offset), "dim:4/4/1/1 bits:16/16/32/32 TILED SINT FLAT @ 0x40 none (+64)");

  BufferDescription host = LinearWithEncoding(BUFFER_ENCODING_RAW12, 4, 1, 16);
  host.memory_space_ = BUFFER_MEMORY_SPACE_HOST;
  host.base_address_ = 0xabc0;
  host.numeric_type_ = BUFFER_NUMERIC_TYPE_UINT;
  EXPECT_EQ(Text(host), "dim:4/1/1/1 bits:16/24/6/6 LINEAR UINT RAW12 @ 0xabc0 HOST (0xabc0 ) ");

  BufferDescription interleaved =
      BufferDescription::CreateWithLayout(BUFFER_LAYOUT_TILED_PLANE_INTERLEAVED, 4, 4, 2, 8, 1);
  interleaved.numeric_type_ = BUFFER_NUMERIC_TYPE_SNORM;
  // Set after the factory has computed the layout. Printing only reads the members, so the strides
  // of the flat layout, 32 and 16 bytes, remain in the text.
  interleaved.encoding_ = BUFFER_ENCODING_RGBA1010102;
  EXPECT_EQ(Text(interleaved),
            "dim:4/4/2/1 bits:8/8/32/16 TILED_PLANE_INTERLEAVED SNORM RGBA1010102 @ 0x0 none (+0)");
  interleaved.numeric_type_ = BUFFER_NUMERIC_TYPE_FLOAT;
  interleaved.encoding_ = BUFFER_ENCODING_ARGB2101010;
  EXPECT_THAT(Text(interleaved), ::testing::HasSubstr(" FLOAT ARGB2101010 @ "));
  interleaved.encoding_ = BUFFER_ENCODING_RAW10;
  EXPECT_THAT(Text(interleaved), ::testing::HasSubstr(" FLOAT RAW10 @ "));
}

// Follows one buffer through allocation, copying, release and reuse. AllocateHostMemory sets the
// memory space and the base address, and FreeHostMemory resets only the memory space.
TEST(BufferDescriptionTest, HostMemoryLifecycle) {
  BufferDescription buffer = BufferDescription::Create(4, 4, 1, 8);
  buffer.AllocateHostMemory();
  EXPECT_EQ(buffer.memory_space_, BUFFER_MEMORY_SPACE_HOST);
  const int64_t address = buffer.base_address_;
  EXPECT_NE(address, 0);
  EXPECT_TRUE(buffer.IsAddressInBounds(address));
  // The buffer holds 4 * 4 = 16 bytes, so offset 15 is the last valid one and offset 16 is already
  // outside.
  EXPECT_TRUE(buffer.IsAddressInBounds(address + 15));
  EXPECT_FALSE(buffer.IsAddressInBounds(address + 16));
  EXPECT_FALSE(buffer.IsAddressInBounds(address - 1));

  // The copy keeps the geometry but neither the memory space nor the address, so it still compares
  // equal and does not refer to the allocation.
  const BufferDescription copy = buffer.CopyWithoutMemory();
  EXPECT_EQ(copy.memory_space_, BUFFER_MEMORY_SPACE_NONE);
  EXPECT_EQ(copy.base_address_, 0);
  EXPECT_TRUE(copy == buffer);

  buffer.FreeHostMemory();
  EXPECT_EQ(buffer.memory_space_, BUFFER_MEMORY_SPACE_NONE);
  EXPECT_EQ(buffer.base_address_, address);  // stale, kept
  // Allocation requires both an unset memory space and a null base. Without this reset the next
  // call would stop on the stale address.
  buffer.base_address_ = 0;
  buffer.AllocateHostMemory();  // allowed again once the base is reset
  buffer.FreeHostMemory();
}

TEST(BufferDescriptionTest, HostMemoryIsLoggedAtVerboseLevelThree) {
  base_logging::SetVerboseModuleLevel("buffer_description", 3);
  base_testing::TakeAndroidLog();
  BufferDescription buffer = BufferDescription::Create(4, 4, 1, 8);
  buffer.AllocateHostMemory();
  std::ostringstream pointer;
  // The cast to void* makes the stream print the address. A uint8_t pointer would be printed as a
  // character string.
  pointer << static_cast<void*>(buffer.GetBaseAddressAsPointer());
  buffer.FreeHostMemory();
  // Restored before the assertions, because a failing ASSERT_EQ leaves the test at once and later
  // tests would then run with verbose logging on.
  base_logging::SetVerboseModuleLevel("buffer_description", 0);
  const std::vector<base_testing::AndroidLogEntry> log = base_testing::TakeAndroidLog();
  ASSERT_EQ(log.size(), 2u);
  // Priority 2 is the verbose level of the Android log.
  EXPECT_EQ(log[0].priority, 2);
  EXPECT_THAT(log[0].text, ::testing::EndsWith(" AllocateHostMemory 16 @ " + pointer.str() + "\n"));
  EXPECT_THAT(log[1].text, ::testing::EndsWith(" FreeHostMemory @ " + pointer.str() + "\n"));
}

// Fatal checks.

TEST(BufferDescriptionDeathTest, LayoutComputationsRefuseInvalidGeometry) {
  // CreateWithLayout checks its own argument, while Create reaches the check on the member during
  // the layout computation. The trailing underscore in the second message tells the two apart.
  EXPECT_FATAL(BufferDescription::CreateWithLayout(BUFFER_LAYOUT_LINEAR, 4, 4, 1, 4, 1), kFile,
               "Check failed: bits_per_component >= 8 (4 vs. 8) ");
  EXPECT_FATAL(BufferDescription::Create(4, 4, 1, 6), kFile,
               "Check failed: bits_per_component_ >= 8 (6 vs. 8) ");
  // RAW10 rows must consist of whole groups. Six pixels in groups of 4 leave the 2 shown in the
  // message.
  EXPECT_FATAL(LinearWithEncoding(BUFFER_ENCODING_RAW10, 6, 1, 16), kFile,
               "Check failed: width_ % pixelgroup_size_in_pixels_ == 0 (2 vs. 0) ");
  // Tiled layouts take one component per plane, and their components must be whole bytes. With 12
  // bits the remainder shown below is 12 % 8 = 4.
  EXPECT_FATAL(BufferDescription::CreateWithLayout(BUFFER_LAYOUT_TILED, 4, 4, 1, 8, 2), kFile,
               "Check failed: components_per_plane_ == 1 (2 vs. 1) ");
  EXPECT_FATAL(BufferDescription::CreateWithLayout(BUFFER_LAYOUT_TILED_PLANE_INTERLEAVED, 4, 4, 1,
                                                   12, 1),
               kFile, "Check failed: bits_per_component_ % 8 == 0 (4 vs. 0) ");
  DmaBufferLayout tiled_raw10;
  tiled_raw10.layout_ = BUFFER_LAYOUT_TILED;
  tiled_raw10.encoding_ = BUFFER_ENCODING_RAW10;
  EXPECT_FATAL(tiled_raw10.ComputeLayout(), kFile,
               "Check failed: encoding_ == BUFFER_ENCODING_FLAT (1 vs. 0) ");
  DmaBufferLayout unknown_encoding;
  unknown_encoding.encoding_ = static_cast<BufferEncoding>(9);
  EXPECT_FATAL(unknown_encoding.ComputeLayout(), kFile, "Unimplemented code ");
  DmaBufferLayout wide_raw10;
  wide_raw10.encoding_ = BUFFER_ENCODING_RAW10;
  wide_raw10.components_per_plane_ = 5;
  EXPECT_FATAL(wide_raw10.ComputePixelGroup(), kFile,
               "Check failed: (components_per_plane_ >= 1) && (components_per_plane_ <= 4) ");
}

TEST(BufferDescriptionDeathTest, ManuallyConfiguredLayoutsAreNotRecomputed) {
  // Once a layout is marked as manually configured, the computations that would replace its
  // strides stop instead of overwriting them.
  DmaBufferLayout manual = BufferDescription::Create(4, 4, 2, 8);
  manual.manually_configured = true;
  const std::string text =
      "Check failed: manually_configured == false This DmaBufferLayout is configured manually "
      "and cannot be changed!";
  EXPECT_FATAL(manual.ComputeLayout(), kFile, text);
  EXPECT_FATAL(manual.ComputeDmaAlignedLayout(), kFile, text);
  EXPECT_FATAL(manual.ComputeSize(), kFile, text);  // more than one plane
  // The size of a single linear plane is just its plane stride, 4 * 4 = 16. The access tests
  // depend on this exception to size their shortened buffers.
  manual.planes_ = 1;
  EXPECT_EQ(manual.ComputeSize(), 16);  // one linear plane is sized without the check
}

TEST(BufferDescriptionDeathTest, SizesAndOffsetsOfUnknownLayoutsStop) {
  DmaBufferLayout layout = BufferDescription::Create(4, 4, 1, 8);
  layout.layout_ = static_cast<BufferLayout>(7);
  // An unknown layout kind passes here with its old strides. Only the later size and offset
  // computations refuse it.
  layout.ComputeLayout();  // keeps the strides
  EXPECT_EQ(layout.row_stride_in_bytes_, 4);
  EXPECT_FATAL(layout.ComputeSize(), kFile,
               "Check failed: (layout_ == BUFFER_LAYOUT_TILED) || (layout_ == BUFFER_LAYOUT_LINEAR) ");
  EXPECT_FATAL(layout.ComputeBitOffset(0, 0, 0), kFile, "Check failed: false ");
  const DmaBufferLayout raw10 = LinearWithEncoding(BUFFER_ENCODING_RAW10, 8, 1, 16);
  EXPECT_FATAL(raw10.ComputeBitOffset(5, 0, 0), kFile,
               "Check failed: base::remainder_round_minus_inf(x, pixelgroup_size_in_pixels_) == 0 "
               "(1 vs. 0) ");
  // The remainder is taken towards minus infinity, so -1 lies at position 3 of the group before.
  // The built-in % operator would give -1.
  EXPECT_FATAL(raw10.ComputeBitOffset(-1, 0, 0), kFile,
               "Check failed: base::remainder_round_minus_inf(x, pixelgroup_size_in_pixels_) == 0 "
               "(3 vs. 0) ");
  DmaBufferLayout tiled = BufferDescription::CreateWithLayout(BUFFER_LAYOUT_TILED, 4, 4, 1, 8, 1);
  // Changed after creation, because the factory itself would already stop at two components. This
  // way the check inside ComputeBitOffset is the one reached.
  tiled.components_per_plane_ = 2;
  EXPECT_FATAL(tiled.ComputeBitOffset(0, 0, 0), kFile,
               "Check failed: 1 == components_per_plane_ (1 vs. 2) ");
  tiled.layout_ = BUFFER_LAYOUT_TILED_PLANE_INTERLEAVED;
  EXPECT_FATAL(tiled.ComputeBitOffset(0, 0, 0), kFile,
               "Check failed: 1 == components_per_plane_ (1 vs. 2) ");
  int64_t offset, count;
  // A RAW10 sample is split between its high byte and a shared byte, so no single run of bits
  // describes it.
  EXPECT_FATAL(raw10.ComputeComponentBitRange(0, 0, 0, &offset, &count), kFile,
               "Unimplemented code ");
  const DmaBufferLayout linear = BufferDescription::Create(10, 4, 1, 8);
  // Bits 316 to 323 start in byte 39 and run into byte 40. That makes 39 + 2 = 41 bytes against a
  // buffer of 40.
  EXPECT_FATAL(linear.ComputeByteRange(316, 8, &offset, &count), kFile,
               "Check failed: *byte_offset_start + *byte_count <= ComputeSize() (41 vs. 40) ");
}

TEST(BufferDescriptionDeathTest, ComponentAccessChecks) {
  DeviceMemory flat(BufferDescription::Create(10, 4, 1, 8), 0x40);
  EXPECT_FATAL(flat.Read(10, 0, 0), kFile,
               "Check failed: AreCoordinatesInBounds(x, y, component) Co-ordinates: (10,0,0) "
               "dim:10/4/1/1 bits:8/8/10/40 LINEAR UNORM FLAT @ 0x40");
  EXPECT_FATAL(flat.Write(0, 4, 0, 1), kFile,
               "Check failed: AreCoordinatesInBounds(x, y, component) Co-ordinates: (0,4,0) "
               "dim:10/4/1/1 bits:8/8/10/40 LINEAR UNORM FLAT @ 0x40");
  // The limits for 8 bits are the largest unsigned value, 255, and the smallest signed one, -128.
  // One step past either end is fatal for flat encodings, unlike RAW10 and RAW12, which drop the
  // extra bits.
  EXPECT_FATAL(flat.Write(0, 0, 0, 256), kFile, "Check failed: value < 1ll << bit_count (256 vs. 256) ");
  EXPECT_FATAL(flat.Write(0, 0, 0, -129), kFile,
               "Check failed: value >= -(1ll << (bit_count-1)) (-129 vs. -128) ");
  // The accessors without callbacks need host memory, and this buffer is marked as IPU. The
  // message prints the numeric values, 1 for IPU and 2 for host.
  EXPECT_FATAL(flat.buffer().ReadComponent(0, 0, 0), kFile,
               "Check failed: memory_space_ == BUFFER_MEMORY_SPACE_HOST (1 vs. 2) ");
  EXPECT_FATAL(flat.buffer().WriteComponent(0, 0, 0, 1), kFile,
               "Check failed: memory_space_ == BUFFER_MEMORY_SPACE_HOST (1 vs. 2) ");
  EXPECT_FATAL(flat.buffer().GetComponentAddress(0, 0, 0), kFile,
               "Check failed: memory_space_ == BUFFER_MEMORY_SPACE_HOST (1 vs. 2) ");

  DmaBufferLayout five_planes = LinearWithEncoding(BUFFER_ENCODING_RAW10, 4, 1, 16);
  // Five planes make component 4 pass the bounds check, so the separate RAW10 limit of component 3
  // is the one that fires.
  five_planes.planes_ = 5;
  DeviceMemory raw10_planes(five_planes, 0x40);
  EXPECT_FATAL(raw10_planes.Read(0, 0, 4), kFile, "Check failed: component <= 3 (4 vs. 3) ");
  EXPECT_FATAL(raw10_planes.Write(0, 0, 4, 0), kFile, "Check failed: component <= 3 (4 vs. 3) ");

  DmaBufferLayout short_raw10 = LinearWithEncoding(BUFFER_ENCODING_RAW10, 8, 1, 16);
  // Leaves room for one 5-byte group although the width still covers two. Pixel 4 is within the
  // coordinates, but its group would end at byte 10.
  short_raw10.plane_stride_in_bytes_ = 5;  // as if filled by hand
  short_raw10.manually_configured = true;
  DeviceMemory raw10(short_raw10, 0x40);
  const std::string raw10_group =
      "Check failed: byte_offset_of_4pixel_group + group_size <= ComputeSize() (10 vs. 5) "
      "dim:8/1/1/1 bits:16/40/10/5 LINEAR UNORM RAW10 @ 0x40";
  EXPECT_FATAL(raw10.Read(4, 0, 0), kFile, raw10_group);
  EXPECT_FATAL(raw10.Write(4, 0, 0, 1), kFile, raw10_group);

  DmaBufferLayout short_raw12 = LinearWithEncoding(BUFFER_ENCODING_RAW12, 4, 1, 16);
  // The same for RAW12, whose groups are 3 bytes. Pixels 2 and 3 share the second group, so
  // reading one and writing the other meet the same limit of 6 against 3.
  short_raw12.plane_stride_in_bytes_ = 3;
  short_raw12.manually_configured = true;
  DeviceMemory raw12(short_raw12, 0x40);
  const std::string raw12_group =
      "Check failed: byte_offset_of_2pixel_group + group_size <= ComputeSize() (6 vs. 3) "
      "dim:4/1/1/1 bits:16/24/6/3 LINEAR UNORM RAW12 @ 0x40";
  EXPECT_FATAL(raw12.Read(2, 0, 0), kFile, raw12_group);
  EXPECT_FATAL(raw12.Write(3, 0, 0, 1), kFile, raw12_group);
  // Two components per plane can be laid out and sized for RAW12, but component access accepts
  // index 0 only.
  DeviceMemory raw12_two(LinearWithEncoding(BUFFER_ENCODING_RAW12, 4, 1, 16, 2), 0x40);
  EXPECT_FATAL(raw12_two.Read(0, 0, 1), kFile, "Check failed: component == 0 (1 vs. 0) ");
  EXPECT_FATAL(raw12_two.Write(0, 0, 1, 0), kFile, "Check failed: component == 0 (1 vs. 0) ");

  // 136 bits are 17 bytes, one more than a single access may fetch. The 64-bit component below
  // passes that limit and stops later, because bits are extracted and inserted at most 32 at a
  // time.
  DeviceMemory wide(BufferDescription::Create1D(2, 136), 0x40);
  EXPECT_FATAL(wide.Read(0, 0, 0), kFile, "Check failed: byte_count <= kMaxPixelSizeInBytes (17 vs. 16) ");
  DeviceMemory too_wide(BufferDescription::Create1D(2, 64), 0x40);
  EXPECT_FATAL(too_wide.Read(0, 0, 0), "bit_helpers.cc", "Check failed: width <= 32 ");
  EXPECT_FATAL(too_wide.Write(0, 0, 0, 1), kFile, "Check failed: width <= 32 ");

  DmaBufferLayout swizzled = BufferDescription::Create1D(2, 8);
  swizzled.swizzle_ = static_cast<BufferSwizzle>(5);
  DeviceMemory unknown_swizzle(swizzled, 0x40);
  EXPECT_FATAL(unknown_swizzle.Read(0, 0, 0), kFile, "Unimplemented code ");
  // Swapping bytes within 16-bit halves needs a width that is a multiple of 16, so an 8-bit
  // component is refused by the helper.
  swizzled.swizzle_ = BUFFER_SWIZZLE_BIG_ENDIAN_16;
  DeviceMemory half_swizzle(swizzled, 0x40);
  EXPECT_FATAL(half_swizzle.Read(0, 0, 0), "bit_helpers.cc", "Check failed: width % 16 == 0 ");
}

TEST(BufferDescriptionDeathTest, AddressesMustBeWholeBytesInsideTheBuffer) {
  BufferDescription twelve_bit = BufferDescription::Create(4, 1, 1, 12);
  // Pixel 1 starts at bit 12, which is 4 bits into a byte and has no address. Pixel 2 starts at
  // bit 24, which is byte 3.
  EXPECT_FATAL(twelve_bit.ComputeAddress(1, 0, 0), "math_helpers.cc",
               "Check failed: 0 == a % b (0 vs. 4) ");
  EXPECT_EQ(twelve_bit.ComputeAddress(2, 0, 0), 3);
  BufferDescription host = BufferDescription::Create(4, 2, 1, 8);
  host.AllocateHostMemory();
  // The resulting address is what gets checked: row 1 and x = 4 give byte 8, the first one past
  // this 8-byte buffer.
  EXPECT_FATAL(host.GetComponentAddress(4, 1, 0), kFile,
               "Check failed: IsAddressInBounds(reinterpret_cast<int64_t>(address)) ");
  host.FreeHostMemory();
}

TEST(BufferDescriptionDeathTest, HostMemoryStateChecks) {
  // The strides were never computed, so a size taken from them would mean nothing and allocation
  // stops first.
  BufferDescription fresh;
  EXPECT_FATAL(fresh.AllocateHostMemory(), kFile,
               "Check failed: pixelgroup_stride_in_bits_ != 0 (0 vs. 0) ");
  BufferDescription empty = BufferDescription::Create(0, 4, 1, 8);
  EXPECT_FATAL(empty.AllocateHostMemory(), kFile, "Check failed: size > 0 (0 vs. 0) ");
  BufferDescription ipu = BufferDescription::Create(4, 4, 1, 8);
  ipu.memory_space_ = BUFFER_MEMORY_SPACE_IPU;
  EXPECT_FATAL(ipu.AllocateHostMemory(), kFile,
               "Check failed: BUFFER_MEMORY_SPACE_NONE == memory_space_ (0 vs. 1) ");
  EXPECT_FATAL(ipu.FreeHostMemory(), kFile,
               "Check failed: BUFFER_MEMORY_SPACE_HOST == memory_space_ (2 vs. 1) ");
  // Host memory space with a base address that is still 0, so there is nothing to free.
  BufferDescription host_without_pointer = BufferDescription::Create(4, 4, 1, 8);
  host_without_pointer.memory_space_ = BUFFER_MEMORY_SPACE_HOST;
  EXPECT_FATAL(host_without_pointer.FreeHostMemory(), kFile,
               "Check failed: GetBaseAddressAsPointer() != nullptr ");
  // FreeHostMemory keeps the old address, so a second allocation is refused until the caller sets
  // the base to 0.
  BufferDescription freed = BufferDescription::Create(4, 4, 1, 8);
  freed.AllocateHostMemory();
  freed.FreeHostMemory();
  EXPECT_FATAL(freed.AllocateHostMemory(), kFile, "Check failed: !GetBaseAddressAsPointer() ");
}

TEST(BufferDescriptionDeathTest, TextOfValuesOutsideTheTablesStops) {
  // Just one member is out of range in each description and the rest keep their defaults, so the
  // stop comes from the lookup of that member.
  BufferDescription space;
  space.memory_space_ = static_cast<BufferMemorySpace>(3);
  EXPECT_FATAL(Text(space), kFile, "Unreachable code ");
  BufferDescription numeric;
  numeric.numeric_type_ = static_cast<BufferNumericType>(6);
  EXPECT_FATAL(Text(numeric), kFile, "Unreachable code ");
  BufferDescription encoding;
  encoding.encoding_ = static_cast<BufferEncoding>(5);
  EXPECT_FATAL(Text(encoding), kFile, "Unreachable code ");
}

}  // namespace
