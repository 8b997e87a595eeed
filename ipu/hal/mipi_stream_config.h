// The configuration of one MIPI CSI-2 stream of the IPU: the values that the MIPI parameter
// calculator derives for an image that crosses the link, and the virtual channel it travels on.
#ifndef IPU_HAL_MIPI_STREAM_CONFIG_H_
#define IPU_HAL_MIPI_STREAM_CONFIG_H_

#include <cstdint>

namespace ulx_hal {

class MipiStreamConfig {
 public:
  MipiStreamConfig() = default;
  MipiStreamConfig(const MipiStreamConfig&) = default;
  MipiStreamConfig& operator=(const MipiStreamConfig&) = default;
  virtual ~MipiStreamConfig();

  // The CSI-2 virtual channel of the stream.
  int32_t virtual_channel() const { return virtual_channel_; }
  void set_virtual_channel(int32_t value) { virtual_channel_ = value; }
  // CSI-2 data type on the link.
  int32_t data_type() const { return data_type_; }
  void set_data_type(int32_t value) { data_type_ = value; }
  int64_t image_width() const { return image_width_; }
  void set_image_width(int64_t value) { image_width_ = value; }
  int64_t image_height() const { return image_height_; }
  void set_image_height(int64_t value) { image_height_ = value; }
  // CSI-2 data type in which the IPU holds the pixels.
  int32_t processor_data_type() const { return processor_data_type_; }
  void set_processor_data_type(int32_t value) { processor_data_type_ = value; }
  int32_t stripe_height() const { return stripe_height_; }
  void set_stripe_height(int32_t value) { stripe_height_ = value; }
  // The stream's 4-row segments: the first one, the one after the last, the 128-bit words of a
  // row and the segments of a row.
  int32_t segment_start() const { return segment_start_; }
  void set_segment_start(int32_t value) { segment_start_ = value; }
  int32_t segment_end() const { return segment_end_; }
  void set_segment_end(int32_t value) { segment_end_ = value; }
  int32_t segment_words_per_row() const { return segment_words_per_row_; }
  void set_segment_words_per_row(int32_t value) { segment_words_per_row_ = value; }
  int32_t segments_per_row() const { return segments_per_row_; }
  void set_segments_per_row(int32_t value) { segments_per_row_ = value; }
  // The DMA channel that moves the stream's data.
  int32_t dma_channel_id() const { return dma_channel_id_; }
  void set_dma_channel_id(int32_t value) { dma_channel_id_ = value; }

 private:
  int32_t virtual_channel_ = 0;
  int32_t data_type_ = 0;
  int64_t image_width_ = 0;
  int64_t image_height_ = 0;
  int32_t processor_data_type_ = 0;
  int32_t stripe_height_ = 0;
  int32_t segment_start_ = 0;
  int32_t segment_end_ = 0;
  int32_t segment_words_per_row_ = 0;
  int32_t segments_per_row_ = 0;
  int32_t dma_channel_id_ = 0;
};

}  // namespace ulx_hal

#endif  // IPU_HAL_MIPI_STREAM_CONFIG_H_
