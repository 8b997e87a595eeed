/*
 * Works out how a raw image divides into 128-bit words and segments for MIPI transfer. The
 * constructor derives the data type from the buffer's encoding and keeps it twice, once for the
 * MIPI side and once for the processor side. The image width is rescaled from the first to the
 * second, and the word and segment counts build on that width.
 */
#include "ipu/hal/mipi_parameter_values_calculator.h"

#include "base/logging.h"
#include "base/math_helpers.h"
#include "ipu/hal/int_math.h"

using ipu_hal_math::CeilDiv;

namespace {

int32_t DataTypeOf(const BufferDescription& buffer) {
  switch (buffer.encoding_) {
    case BUFFER_ENCODING_RAW10:
      return kMipiDataTypeRaw10;
    case BUFFER_ENCODING_RAW12:
      return kMipiDataTypeRaw12;
    case BUFFER_ENCODING_FLAT:
      CHECK_EQ(1, buffer.planes_);
      CHECK_EQ(1, buffer.components_per_plane_);
      if (buffer.bits_per_component_ == 8) return kMipiDataTypeRaw8;
      if (buffer.bits_per_component_ == 16) return kMipiDataTypeRaw16;
      LOG(FATAL) << "Unimplemented code " << "Mipi: BUFFER_ENCODING_FLAT is only for RAW8/RAW16";
    default:
      break;
  }
  LOG(FATAL) << "Unimplemented code " << "Unsupported encoding: " << buffer.encoding_
             << "for Mipi Datatype";
}

}  // namespace

int32_t GetMipiDataTypeBits(int32_t data_type) {
  // Consecutive type codes differ by two bits a pixel: code 43 gives 2 x 43 - 76 = 10.
  if (data_type >= kMipiDataTypeRaw8 && data_type <= kMipiDataTypeRaw16) return 2 * data_type - 76;
  LOG(FATAL) << "Unimplemented code " << "Unsupported Mipi Datatype: " << data_type;
}

MipiParameterValuesCalculator::MipiParameterValuesCalculator(const BufferDescription& buffer,
                                                             int32_t mode)
    : image_width_(buffer.width_), image_height_(buffer.height_) {
  const int32_t data_type = DataTypeOf(buffer);
  processor_data_type_ = data_type;
  mipi_data_type_ = data_type;
  // Only the processor side switches to 8 bits, so a RAW10 row of 4000 pixels counts as 4000 x 10
  // / 8 = 5000 processor pixels.
  if (mode == 2) processor_data_type_ = kMipiDataTypeRaw8;
}

int64_t MipiParameterValuesCalculator::GetProcessorImageWidth() const {
  return image_width_ * GetMipiDataTypeBits(mipi_data_type_) /
         GetMipiDataTypeBits(processor_data_type_);
}

int64_t MipiParameterValuesCalculator::PixelsPerWord() const {
  // RAW14 pixels take 16 bits each, so 8 fit in a word. RAW10 fits 12 and leaves 8 bits of the
  // word over.
  const int64_t word_bits =
      processor_data_type_ == kMipiDataTypeRaw14 ? 16 : GetMipiDataTypeBits(processor_data_type_);
  return 128 / word_bits;
}

int64_t MipiParameterValuesCalculator::SegmentPixels(bool is_input) const {
  // An input segment is 32 words, so its pixels depend on the type (384 for RAW10); an output
  // segment is 256 pixels for every type.
  return 32 * (is_input ? PixelsPerWord() : 8);
}

int32_t MipiParameterValuesCalculator::GetSegmentWordsPerRow() const {
  CHECK_GT(image_width_, 0);
  CHECK_GT(image_height_, 0);
  return static_cast<int32_t>(CeilDiv(GetProcessorImageWidth(), PixelsPerWord()));
}

int32_t MipiParameterValuesCalculator::GetSegmentsPerRow(bool is_input) const {
  CHECK_GT(image_width_, 0);
  CHECK_GT(image_height_, 0);
  return static_cast<int32_t>(CeilDiv(GetProcessorImageWidth(), SegmentPixels(is_input)));
}

int32_t MipiParameterValuesCalculator::GetSegmentEnd(bool is_input, int32_t stripe_height,
                                                     int32_t segment_start) const {
  const int64_t segments_per_row = GetSegmentsPerRow(is_input);
  const int64_t segments = base::DivideExactly(stripe_height, 4) * segments_per_row;
  // The end is one past the last segment, so it may equal the limit. Input takes twice the
  // segments: 8 rows at 11 segments a row from 0 end at 44, where output at the same count would
  // end at 22.
  const int64_t segment_end = segment_start + (is_input ? segments << 1 : segments);
  CHECK_LE(segment_end, kNum4RowSegments);
  return static_cast<int32_t>(segment_end);
}

int32_t MipiParameterValuesCalculator::GetSegmentWidth(bool is_input) const {
  const int64_t pixels = SegmentPixels(is_input);
  // Splits the segment into the fewest equal parts of at most 256 pixels: 384 gives two of 192.
  return static_cast<int32_t>(CeilDiv(pixels, CeilDiv(pixels, 256)));
}

bool MipiParameterValuesCalculator::IsPackedAs16BitBuffer(const BufferDescription& buffer) const {
  // A RAW10 image 4000 pixels wide matches a 16-bit buffer of 4000 x 10 / 16 = 2500. RAW16 is
  // excluded, as its packed width would be the image's own.
  return mipi_data_type_ != kMipiDataTypeRaw16 && buffer.height_ == image_height_ &&
         buffer.bits_per_component_ == 16 && buffer.planes_ == 1 &&
         buffer.components_per_plane_ == 1 &&
         buffer.width_ == image_width_ * GetMipiDataTypeBits(mipi_data_type_) / 16;
}
