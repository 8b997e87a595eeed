/*
 * Tests component conversion on single values, then the image copy and the accessor on real host
 * memory. The value tests use descriptions without memory, since the conversion reads only their
 * type and width. The image tests tie a description to a vector that supplies its bytes, fill it
 * through the accessor and read the results back the same way. Refusals are checked by both the
 * false result and the logged line.
 */
#include "ipu/simulator/utils/component_conversion.h"

#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/link/testing/log_recorder.h"

namespace {

// No memory is attached, so the result suits the conversion function but not an accessor.
BufferDescription Format(BufferNumericType type, int64_t bits, int64_t width = 1, int64_t height = 1) {
  BufferDescription d(DmaBufferLayout::Create(width, height, 1, bits));
  d.numeric_type_ = type;
  return d;
}

uint32_t Bits(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof(bits));
  return bits;
}

// The refusal messages print these types as numbers, running from 0 for VOID to 5 for FLOAT in the
// order declared here.
constexpr BufferNumericType kVoid = BUFFER_NUMERIC_TYPE_VOID;
constexpr BufferNumericType kUint = BUFFER_NUMERIC_TYPE_UINT;
constexpr BufferNumericType kSint = BUFFER_NUMERIC_TYPE_SINT;
constexpr BufferNumericType kUnorm = BUFFER_NUMERIC_TYPE_UNORM;
constexpr BufferNumericType kSnorm = BUFFER_NUMERIC_TYPE_SNORM;
constexpr BufferNumericType kFloat = BUFFER_NUMERIC_TYPE_FLOAT;

TEST(ComponentConversionTest, TableOfConversions) {
  struct Row {
    const char* name;
    BufferNumericType from;
    int64_t s;
    BufferNumericType to;
    int64_t d;
    // Both columns are raw bits: floats appear as their bit patterns, and negative results as
    // 64-bit sign-extended values.
    uint64_t raw;
    uint64_t result;
  };
  // Neighbouring rows pin differences that are easy to lose. Single 0.5 gives 128 as UNORM but 63
  // as SNORM, where the half path gives a magnitude of 64. 2049 lies between the halves 2048 and
  // 2050 and must become 2048, which is 0x6800.
  const Row rows[] = {
      {"int to int keeps the bits", kSint, 16, kSint, 32, 0xFFFF, 65535},
      {"uint to uint", kUint, 8, kSint, 8, 0x80, 0x80},
      {"uint to single", kUint, 8, kFloat, 32, 200, Bits(200.0f)},
      {"uint to half truncates", kUint, 16, kFloat, 16, 2049, 0x6800},
      {"sint to single", kSint, 8, kFloat, 32, 0xFE, Bits(-2.0f)},
      {"sint to half", kSint, 16, kFloat, 16, 0xFFFF, 0xBC00},
      {"unorm widens", kUnorm, 8, kUnorm, 10, 0x80, 0x200},
      {"unorm narrows", kUnorm, 16, kUnorm, 8, 0xFFFF, 0xFF},
      {"snorm shifts its bits", kSnorm, 8, kSnorm, 16, 0x81, 0x8100},
      {"unorm 255 to single 1.0", kUnorm, 8, kFloat, 32, 255, 0x3F800000},
      {"unorm 255 to half 1.0", kUnorm, 8, kFloat, 16, 255, 0x3C00},
      {"unorm 128 to half", kUnorm, 8, kFloat, 16, 128, 0x3804},
      {"snorm -127 to single -1.0", kSnorm, 8, kFloat, 32, 0x81, Bits(-1.0f)},
      {"snorm -127 to half -1.0", kSnorm, 8, kFloat, 16, 0x81, 0xBC00},
      {"single 0.5 to unorm rounds half up", kFloat, 32, kUnorm, 8, Bits(0.5f), 128},
      {"single above 1 clamps", kFloat, 32, kUnorm, 8, Bits(7.0f), 255},
      {"single NaN to unorm", kFloat, 32, kUnorm, 8, 0x7FC00000, 0},
      {"single 0.5 to snorm truncates", kFloat, 32, kSnorm, 8, Bits(0.5f), 63},
      {"single NaN to snorm", kFloat, 32, kSnorm, 8, 0x7FC00000, static_cast<uint64_t>(-127)},
      {"half 0.5 to unorm", kFloat, 16, kUnorm, 8, 0x3800, 128},
      {"half -0.5 to snorm", kFloat, 16, kSnorm, 8, 0xB800, static_cast<uint64_t>(-64)},
      {"half to single", kFloat, 16, kFloat, 32, 0x3C00, 0x3F800000},
      {"single to half", kFloat, 32, kFloat, 16, Bits(0.7f), 0x3999},
      {"single -3.7 to sint", kFloat, 32, kSint, 32, Bits(-3.7f), static_cast<uint64_t>(-3)},
      {"single NaN to sint", kFloat, 32, kSint, 32, 0x7FC00000, 0},
      {"single huge saturates", kFloat, 32, kSint, 64, Bits(1e30f), 0x7FFFFFFFFFFFFFFF},
      {"half -3.5 to sint", kFloat, 16, kSint, 32, 0xC300, static_cast<uint64_t>(-3)},
      {"half infinity to sint", kFloat, 16, kSint, 64, 0xFC00, 0x8000000000000000},
      {"half subnormal to uint", kFloat, 16, kUint, 16, 0x0001, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // No row expects 12345, so a conversion that returns true without storing a result is caught.
    uint64_t out = 12345;
    ASSERT_TRUE(ConvertComponentValue(Format(row.from, row.s), Format(row.to, row.d), row.raw, &out));
    EXPECT_EQ(out, row.result) << std::hex << out << " vs " << row.result;
  }
}

TEST(ComponentConversionTest, RefusedPairsAndWidths) {
  struct Row {
    BufferNumericType from;
    int64_t s;
    BufferNumericType to;
    int64_t d;
    std::string line;
  };
  // The first six rows are stopped by the type checks. The last four have an allowed pair and fail
  // later, on a float width other than 16 or 32, whether in the source or in the destination.
  const Row rows[] = {
      {kUint, 8, kUnorm, 8, "Invalid conversion from 1 to 3"},  {kSint, 8, kVoid, 8, "Invalid conversion from 2 to 0"},
      {kUnorm, 8, kSnorm, 8, "Invalid conversion from 3 to 4"}, {kSnorm, 8, kUint, 8, "Invalid conversion from 4 to 1"},
      {kFloat, 16, kVoid, 8, "Invalid conversion from 5 to 0"}, {kVoid, 8, kUint, 8, "Buffer numeric type should be known here"},
      {kUint, 8, kFloat, 8, "Unreachable code"},                {kFloat, 8, kUnorm, 8, "Unreachable code"},
      {kUnorm, 8, kFloat, 24, "Unreachable code"},              {kFloat, 32, kFloat, 8, "Unreachable code"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    // Each row gets a new recorder, in place before the call whose message it has to catch.
    oskel_testing::LogRecorder log;
    uint64_t out = 7;
    EXPECT_FALSE(ConvertComponentValue(Format(row.from, row.s), Format(row.to, row.d), 1, &out));
    EXPECT_TRUE(log.Has(base_logging::ERROR, row.line));
  }
}

// Host images of `type` and `bits` over `memory`.
BufferDescription Image(std::vector<uint8_t>* memory, BufferNumericType type, int64_t bits, int64_t width,
                        int64_t height, int64_t planes = 1) {
  BufferDescription d(DmaBufferLayout::Create(width, height, planes, bits));
  d.numeric_type_ = type;
  // The size is known only once the layout exists, and the address below is taken after this
  // allocation. The vector must outlive the description and must not be resized, or the stored
  // address would dangle.
  memory->assign(static_cast<size_t>(d.ComputeSize()), 0);
  d.memory_space_ = BUFFER_MEMORY_SPACE_HOST;
  d.base_address_ = static_cast<int64_t>(reinterpret_cast<uintptr_t>(memory->data()));
  return d;
}

TEST(ComponentConversionTest, ReformatImageConvertsTheCommonRange) {
  std::vector<uint8_t> src_memory, dst_memory;
  // 3 by 2 against 2 by 3 makes each image larger in one direction, so the common range of 2 by 2
  // needs the minimum of both width and height.
  const BufferDescription src = Image(&src_memory, kUnorm, 16, 3, 2);
  const BufferDescription dst = Image(&dst_memory, kUnorm, 8, 2, 3);
  const BufferAccessor in(&src);
  for (int64_t y = 0; y < 2; ++y) {
    // The low byte 0xFF tells dropping bits from rounding: at x = 1, y = 1 the value 0x40FF must
    // become 0x40, where rounding would give 0x41.
    for (int64_t x = 0; x < 3; ++x) in.Write(x, y, 0, static_cast<uint64_t>(0x1000 * (x + 3 * y) + 0xFF));
  }
  // Filling the destination with a marker, after it was zeroed on creation, makes components that
  // the copy leaves alone visible.
  std::memset(dst_memory.data(), 0xEE, dst_memory.size());
  ASSERT_TRUE(ReformatImage(src, dst));
  const BufferAccessor out(&dst);
  for (int64_t y = 0; y < 2; ++y) {
    // The factor stays 3, the source's width, because the expected value depends on where the
    // pixel lay in the source.
    for (int64_t x = 0; x < 2; ++x) EXPECT_EQ(out.Read(x, y, 0), static_cast<uint64_t>(0x10 * (x + 3 * y)));
  }
  EXPECT_EQ(out.Read(0, 2, 0), 0xEEu);  // outside the common range: kept

  // The same format: a byte copy.
  std::vector<uint8_t> copy_memory;
  const BufferDescription same = Image(&copy_memory, kUnorm, 16, 3, 2);
  ASSERT_TRUE(ReformatImage(src, same));
  // Comparing the vectors covers every byte of the buffer, including any that no component uses.
  EXPECT_EQ(copy_memory, src_memory);

  // A value that cannot be converted ends the copy with a failure.
  std::vector<uint8_t> bad_memory;
  // UNORM to SNORM is not an allowed pair, and the sizes match, so the type is what makes the copy
  // fail.
  const BufferDescription bad = Image(&bad_memory, kSnorm, 8, 3, 2);
  EXPECT_FALSE(ReformatImage(src, bad));
}

TEST(ComponentConversionTest, AccessorOnAPackedEncoding) {
  std::vector<uint8_t> memory;
  BufferDescription raw10(DmaBufferLayout::Create(8, 1, 1, 10));
  raw10.encoding_ = BUFFER_ENCODING_RAW10;
  // The layout is computed again once the encoding is set, because the size used for the
  // allocation below has to be that of the packed rows. This is why the Image helper, which sizes
  // a buffer without setting an encoding, is not used.
  raw10.ComputeLayout();
  memory.assign(static_cast<size_t>(raw10.ComputeSize()), 0);
  raw10.memory_space_ = BUFFER_MEMORY_SPACE_HOST;
  raw10.base_address_ = static_cast<int64_t>(reinterpret_cast<uintptr_t>(memory.data()));
  const BufferAccessor accessor(&raw10);
  // The values run from 1023 down to 764, so all are different and fit in 10 bits.
  for (int64_t x = 0; x < 8; ++x) accessor.Write(x, 0, 0, static_cast<uint64_t>(0x3FF - 37 * x));
  // Reading starts only after all writes are done, so a write that damaged its neighbours in a
  // shared byte would show up here.
  for (int64_t x = 0; x < 8; ++x) EXPECT_EQ(accessor.Read(x, 0, 0), static_cast<uint64_t>(0x3FF - 37 * x)) << x;
  // Pixel 0's high 8 bits lie in byte 0, its low 2 bits in byte 4.
  EXPECT_EQ(memory[0], 0xFF);
  // The mask is needed because byte 4 also holds the low bits of other pixels. Pixel 0 was written
  // as 0x3FF, so its own two bits are both set.
  EXPECT_EQ(memory[4] & 3, 3);
}

}  // namespace
