/*
 * Checks the MIPI calculator with hand-computed numbers: streams go in as small buffer
 * descriptions plus a mode, and the derived data types, widths and segment counts come out. Cases
 * that work sit in tables or on one shared calculator, and refused input is checked by the text of
 * the fatal message. The arithmetic builds up in steps, from pixels to 128-bit words to segments
 * per row to the segment end, so a wrong early step shows in the later figures too.
 */
#include "ipu/hal/mipi_parameter_values_calculator.h"

#include "gtest/gtest.h"
#include "ipu/hal/value_types_test_util.h"

namespace {

// The source file that a fatal check is expected to name; a check that fires in a shared helper
// needs that helper's file instead.
const char kFile[] = "mipi_parameter_values_calculator.cc";

// Sets just the fields that vary between cases and leaves planes and components at their defaults,
// which the calculator accepts. The bit depth decides the data type for FLAT buffers; the RAW10
// and RAW12 cases keep the default of 16 and still get their own type from the encoding.
BufferDescription Stream(BufferEncoding encoding, int64_t width, int64_t height, int64_t bits = 16) {
  BufferDescription buffer;
  buffer.encoding_ = encoding;
  buffer.width_ = width;
  buffer.height_ = height;
  buffer.bits_per_component_ = bits;
  return buffer;
}

TEST(MipiParameterValuesCalculatorTest, DataTypeBits) {
  EXPECT_EQ(GetMipiDataTypeBits(0x2a), 8);
  EXPECT_EQ(GetMipiDataTypeBits(0x2b), 10);
  EXPECT_EQ(GetMipiDataTypeBits(0x2c), 12);
  EXPECT_EQ(GetMipiDataTypeBits(0x2d), 14);
  EXPECT_EQ(GetMipiDataTypeBits(0x2e), 16);
  // The codes next to both ends of the supported range are refused, and the message prints them in
  // decimal: 0x29 is 41 and 0x2f is 47.
  EXPECT_FATAL(GetMipiDataTypeBits(0x29), kFile,
               "Unimplemented code Unsupported Mipi Datatype: 41");
  EXPECT_FATAL(GetMipiDataTypeBits(0x2f), kFile,
               "Unimplemented code Unsupported Mipi Datatype: 47");
}

TEST(MipiParameterValuesCalculatorTest, DataTypesFollowTheEncodingAndMode) {
  struct Case {
    BufferDescription buffer;
    int32_t mode;
    int32_t mipi, processor;
  };
  // Mode 2 changes the processor's type alone: the link type still follows the encoding, and for
  // FLAT the bit depth. Modes 0 and 1 give equal types on both sides.
  const Case cases[] = {
      {Stream(BUFFER_ENCODING_RAW10, 100, 8), 1, kMipiDataTypeRaw10, kMipiDataTypeRaw10},
      {Stream(BUFFER_ENCODING_RAW10, 100, 8), 2, kMipiDataTypeRaw10, kMipiDataTypeRaw8},
      {Stream(BUFFER_ENCODING_RAW12, 100, 8), 0, kMipiDataTypeRaw12, kMipiDataTypeRaw12},
      {Stream(BUFFER_ENCODING_FLAT, 100, 8, 16), 1, kMipiDataTypeRaw16, kMipiDataTypeRaw16},
      {Stream(BUFFER_ENCODING_FLAT, 100, 8, 8), 0, kMipiDataTypeRaw8, kMipiDataTypeRaw8},
      {Stream(BUFFER_ENCODING_FLAT, 100, 8, 16), 2, kMipiDataTypeRaw16, kMipiDataTypeRaw8},
  };
  for (const Case& c : cases) {
    const MipiParameterValuesCalculator calculator(c.buffer, c.mode);
    EXPECT_EQ(calculator.mipi_data_type(), c.mipi);
    EXPECT_EQ(calculator.processor_data_type(), c.processor);
    EXPECT_EQ(calculator.image_width(), 100);
    EXPECT_EQ(calculator.image_height(), 8);
  }
}

TEST(MipiParameterValuesCalculatorTest, SegmentArithmetic) {
  struct Case {
    const char* name;
    BufferDescription buffer;
    int32_t mode;
    int64_t processor_width;
    int32_t words_per_row, input_segments, output_segments, input_width, output_width;
  };
  // Each division rounds up. In the first row 100 x 10 bits make 125 bytes, and 125 / 16 gives 8
  // words. In the second, 1000 / 12 gives 84 words and 84 / 32 gives 3 input segments; 32 words
  // hold 384 pixels, over the limit of 256, so they are split into two pieces of 192. An output
  // takes 1000 / 256, or 4 segments. A single pixel still costs one word and one segment.
  const Case cases[] = {
      // RAW10 read as RAW8: 125 bytes per row, 16 pixels per word.
      {"raw10 as raw8", Stream(BUFFER_ENCODING_RAW10, 100, 8), 2, 125, 8, 1, 1, 256, 256},
      // RAW10 kept: 12 pixels per word (128 / 10), segments of 32 words.
      {"raw10", Stream(BUFFER_ENCODING_RAW10, 1000, 8), 1, 1000, 84, 3, 4, 192, 256},
      {"raw16 wide", Stream(BUFFER_ENCODING_FLAT, 4000, 8, 16), 1, 4000, 500, 16, 16, 256, 256},
      {"raw8 one pixel", Stream(BUFFER_ENCODING_FLAT, 1, 8, 8), 0, 1, 1, 1, 1, 256, 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MipiParameterValuesCalculator calculator(c.buffer, c.mode);
    EXPECT_EQ(calculator.GetProcessorImageWidth(), c.processor_width);
    EXPECT_EQ(calculator.GetSegmentWordsPerRow(), c.words_per_row);
    EXPECT_EQ(calculator.GetSegmentsPerRow(true), c.input_segments);
    EXPECT_EQ(calculator.GetSegmentsPerRow(false), c.output_segments);
    EXPECT_EQ(calculator.GetSegmentWidth(true), c.input_width);
    EXPECT_EQ(calculator.GetSegmentWidth(false), c.output_width);
  }
}

TEST(MipiParameterValuesCalculatorTest, SegmentEnds) {
  // 2 input segments per row (RAW16 with 8 pixels per word: 256 pixels per segment).
  const MipiParameterValuesCalculator two(Stream(BUFFER_ENCODING_FLAT, 300, 8, 16), 1);
  // The end values below rest on this count: 300 pixels at 256 per segment round up to 2.
  ASSERT_EQ(two.GetSegmentsPerRow(true), 2);
  EXPECT_EQ(two.GetSegmentEnd(true, 28, 0), 28);  // (28 / 4) x 2, doubled for an input
  EXPECT_EQ(two.GetSegmentEnd(false, 28, 0), 14);
  // The start is added after the count is worked out: 29 + 28 = 57.
  EXPECT_EQ(two.GetSegmentEnd(true, 28, 29), 57);
  EXPECT_EQ(two.GetSegmentEnd(true, 128, 0), 128);  // exactly the limit
  // The limit applies to the end and not to the count, so the same 128 segments that fit from 0
  // fail from 1.
  EXPECT_FATAL(two.GetSegmentEnd(true, 128, 1), kFile,
               "Check failed: segment_end <= kNum4RowSegments (129 vs. 128) ");
  // A stripe must be a whole number of 4-row segments: 30 leaves a remainder of 2 and is refused,
  // not rounded up. The division helper makes this check, hence the other file name.
  EXPECT_FATAL(two.GetSegmentEnd(true, 30, 0), "math_helpers.cc",
               "Check failed: 0 == a % b (0 vs. 2) ");
}

TEST(MipiParameterValuesCalculatorTest, PackedSixteenBitBuffers) {
  const MipiParameterValuesCalculator raw10(Stream(BUFFER_ENCODING_RAW10, 64, 8), 1);
  // 64 RAW10 pixels are 640 bits: 40 words of 16 bits.
  BufferDescription packed = BufferDescription::Create(40, 8, 1, 16);
  EXPECT_TRUE(raw10.IsPackedAs16BitBuffer(packed));
  // Every case below starts again from the matching buffer and changes one field, so that field
  // alone must cause the refusal.
  BufferDescription other = packed;
  other.height_ = 4;
  EXPECT_FALSE(raw10.IsPackedAs16BitBuffer(other));
  other = packed;
  other.width_ = 41;
  EXPECT_FALSE(raw10.IsPackedAs16BitBuffer(other));
  other = packed;
  other.planes_ = 2;
  EXPECT_FALSE(raw10.IsPackedAs16BitBuffer(other));
  other = packed;
  other.components_per_plane_ = 2;
  EXPECT_FALSE(raw10.IsPackedAs16BitBuffer(other));
  other = packed;
  other.bits_per_component_ = 8;
  EXPECT_FALSE(raw10.IsPackedAs16BitBuffer(other));
  // A RAW16 stream is never seen as packed.
  const MipiParameterValuesCalculator raw16(Stream(BUFFER_ENCODING_FLAT, 40, 8, 16), 1);
  // The 40 x 8 size and the 16-bit depth match this stream exactly, so the refusal comes from the
  // stream's type and not from a size mismatch.
  EXPECT_FALSE(raw16.IsPackedAs16BitBuffer(packed));
}

TEST(MipiParameterValuesCalculatorDeathTest, RefusedBuffers) {
  BufferDescription two_planes = Stream(BUFFER_ENCODING_FLAT, 100, 8, 8);
  two_planes.planes_ = 2;
  EXPECT_FATAL(MipiParameterValuesCalculator(two_planes, 1), kFile,
               "Check failed: 1 == buffer.planes_ (1 vs. 2) ");
  BufferDescription two_components = Stream(BUFFER_ENCODING_FLAT, 100, 8, 8);
  two_components.components_per_plane_ = 2;
  EXPECT_FATAL(MipiParameterValuesCalculator(two_components, 1), kFile,
               "Check failed: 1 == buffer.components_per_plane_ (1 vs. 2) ");
  EXPECT_FATAL(MipiParameterValuesCalculator(Stream(BUFFER_ENCODING_FLAT, 100, 8, 10), 1), kFile,
               "Unimplemented code Mipi: BUFFER_ENCODING_FLAT is only for RAW8/RAW16");
  EXPECT_FATAL(MipiParameterValuesCalculator(Stream(BUFFER_ENCODING_RGBA1010102, 100, 8), 1),
               kFile, "Unimplemented code Unsupported encoding: 3for Mipi Datatype");
  // Construction accepts a zero width, and the processor width is then simply 0. The word and
  // segment calculations are where an empty image is stopped.
  const MipiParameterValuesCalculator empty(Stream(BUFFER_ENCODING_RAW10, 0, 8), 1);
  EXPECT_EQ(empty.GetProcessorImageWidth(), 0);
  EXPECT_FATAL(empty.GetSegmentWordsPerRow(), kFile, "Check failed: image_width_ > 0 (0 vs. 0) ");
  EXPECT_FATAL(empty.GetSegmentEnd(true, 4, 0), kFile, "Check failed: image_width_ > 0 (0 vs. 0) ");
  // With a valid width, the height check is the one that fires.
  const MipiParameterValuesCalculator flat(Stream(BUFFER_ENCODING_RAW10, 8, 0), 1);
  EXPECT_FATAL(flat.GetSegmentsPerRow(false), kFile, "Check failed: image_height_ > 0 (0 vs. 0) ");
}

}  // namespace
