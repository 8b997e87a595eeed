// The values a MIPI CSI-2 stream configuration needs for an image that crosses the link: the
// CSI-2 data types on the link and in the IPU, the row width in IPU words, and the number and end
// of the 4-row segments of a stripe.
#ifndef IPU_HAL_MIPI_PARAMETER_VALUES_CALCULATOR_H_
#define IPU_HAL_MIPI_PARAMETER_VALUES_CALCULATOR_H_

#include <cstdint>

#include "ipu/hal/buffer_description.h"

// CSI-2 data-type codes.
constexpr int32_t kMipiDataTypeRaw8 = 0x2a;
constexpr int32_t kMipiDataTypeRaw10 = 0x2b;
constexpr int32_t kMipiDataTypeRaw12 = 0x2c;
constexpr int32_t kMipiDataTypeRaw14 = 0x2d;
constexpr int32_t kMipiDataTypeRaw16 = 0x2e;

// Bits per pixel of a CSI-2 data type (RAW8 to RAW16).
int32_t GetMipiDataTypeBits(int32_t data_type);

class MipiParameterValuesCalculator {
 public:
  // Segments of 4 rows that one stream may use.
  static constexpr int32_t kNum4RowSegments = 128;

  // Mode 2 holds the pixels as RAW8 in the IPU; every other mode keeps the link's type (callers
  // pass 1 for a transfer into the IPU and 0 for one out of it).
  MipiParameterValuesCalculator(const BufferDescription& buffer, int32_t mode);

  int64_t image_width() const { return image_width_; }
  int64_t image_height() const { return image_height_; }
  int32_t processor_data_type() const { return processor_data_type_; }
  int32_t mipi_data_type() const { return mipi_data_type_; }

  // The row width in pixels of the processor's data type.
  int64_t GetProcessorImageWidth() const;
  // 128-bit IPU words per row.
  int32_t GetSegmentWordsPerRow() const;
  int32_t GetSegmentsPerRow(bool is_input) const;
  // The segment after the stripe's last one, counted from segment_start.
  int32_t GetSegmentEnd(bool is_input, int32_t stripe_height, int32_t segment_start) const;
  // Pixels of one segment row.
  int32_t GetSegmentWidth(bool is_input) const;
  // Whether the buffer holds the stream's packed rows as 16-bit words.
  bool IsPackedAs16BitBuffer(const BufferDescription& buffer) const;

 private:
  // Pixels of one 128-bit IPU word in the processor's data type (RAW14 counts as 16 bits).
  int64_t PixelsPerWord() const;
  // Pixels of one segment row before it is split into pieces of at most 256.
  int64_t SegmentPixels(bool is_input) const;

  int64_t image_width_;
  int64_t image_height_;
  int32_t processor_data_type_;
  int32_t mipi_data_type_;
};

#endif  // IPU_HAL_MIPI_PARAMETER_VALUES_CALCULATOR_H_
