/*
 * Sizes the detector's transfers in whole launches and moves data between IPU buffers and the
 * callers' packed arrays. The detector copy regroups rows of single channels into cells, the LSTM
 * copy moves whole rows to new line positions, and the CNN copy is one block. The copies run their
 * checks before moving a byte, so a mismatched buffer stops the process with the output untouched.
 */
#include "ml/ocr/ipu/ocr_ipu_buffers.h"

#include <cstring>
#include <string>

#include "base/logging.h"

namespace tessarel_nn {
namespace {

// Host address of the first byte of component `component` (an index across planes) of pixel
// (x, y); the components of a plane are whole bytes here.
const uint8_t* ComponentAddress(const BufferDescription& desc, int64_t x, int64_t y,
                                int64_t component) {
  // The quotient selects the plane and the remainder the byte within the pixel: with seven
  // one-component planes, component 5 gives plane 5 and offset 0.
  const uint8_t* pixel = desc.GetComponentAddress(x, y, component / desc.components_per_plane_);
  return pixel + (component % desc.components_per_plane_) * (desc.bits_per_component_ / 8);
}

// Launches of kNumBatchesPerRun images that hold batch_size images.
int DetectorRuns(int batch_size) {
  // Rounds up, so a part-filled launch counts in full: 8 images give 15 / 8 = 1, 9 give 16 / 8 =
  // 2, and 0 gives 7 / 8 = 0.
  return (batch_size + tessarel_rpn_detector::kNumBatchesPerRun - 1) /
         tessarel_rpn_detector::kNumBatchesPerRun;
}

}  // namespace

int DetectorInputBytes(int batch_size) {
  // The product is an int, which holds the input of at most 4095 launches, or 32760 images.
  return DetectorRuns(batch_size) * kDetectorInputBytesPerRun;
}

int DetectorOutputBytes(int batch_size) {
  return DetectorRuns(batch_size) * kDetectorOutputBytesPerRun;
}

void CopyDetectorOutput(int batch_size, const BufferDescription& ipu_output_buffer_desc,
                        uint8_t* output) {
  CHECK_GT(batch_size, 0) << "Batch size must be >= 1.";
  CHECK_LE(batch_size, tessarel_rpn_detector::kNumBatchesPerRun)
      << "Can only run batch size = 8 using all STP's.";
  CHECK_EQ(16, ipu_output_buffer_desc.width_);
  CHECK_EQ(16 * tessarel_rpn_detector::kNumBatchesPerRun, ipu_output_buffer_desc.height_);
  CHECK_EQ(7, ipu_output_buffer_desc.planes_ * ipu_output_buffer_desc.components_per_plane_);
  CHECK_EQ(8, ipu_output_buffer_desc.bits_per_component_);

  using tessarel_rpn_detector::kOutputChannels;
  using tessarel_rpn_detector::kOutputGridHeight;
  using tessarel_rpn_detector::kOutputGridWidth;
  // Images past batch_size are neither read nor written, so that part of `output` keeps its
  // contents.
  for (int image = 0; image < batch_size; ++image) {
    uint8_t* image_output = output + image * kDetectorOutputBytesPerImage;
    for (int row = 0; row < kOutputGridHeight; ++row) {
      uint8_t* row_output = image_output + row * kOutputGridWidth * kOutputChannels;
      for (int k = 0; k < kOutputChannels; ++k) {
        uint8_t values[kOutputGridWidth];
        // The address is looked up afresh for each row, so padding between rows is skipped; row 3
        // of image 2 is buffer row 35.
        std::memcpy(values,
                    ComponentAddress(ipu_output_buffer_desc, 0, image * kOutputGridHeight + row, k),
                    sizeof(values));
        for (int column = 0; column < kOutputGridWidth; ++column) {
          // Spreads the row over the cells, seven bytes apart: channel 2 of column 3 goes to byte
          // 23 of the row.
          row_output[column * kOutputChannels + k] = values[column];
        }
      }
    }
  }
}

int RecognizerInputBytesPerLine() { return kRecognizerInputBytesPerLine; }

void CopyRecognizerCnnInput(int batch_size, const uint8_t* source,
                            const BufferDescription* destination_buffer_desc) {
  CHECK_LE(batch_size,
           tessarel_text_recognizer::kBatchesPerRun * tessarel_text_recognizer::kCnnBatchSetsPerRun);
  CHECK_EQ(BUFFER_LAYOUT_LINEAR, destination_buffer_desc->layout_)
      << "Unsupported layout for output buffer.";
  // The lines must fit the destination: a negative count or a buffer shorter than the lines
  // would move bytes outside it.
  CHECK_GE(batch_size, 0);
  // Widened before multiplying so that the size is computed in 64 bits; 16 lines make 43008 bytes.
  const int64_t bytes = int64_t{batch_size} * kRecognizerInputBytesPerLine;
  CHECK_LE(bytes, destination_buffer_desc->ComputeSize());
  if (batch_size == 0) return;
  uint8_t* destination = destination_buffer_desc->GetComponentAddress(0, 0, 0);
  std::memcpy(destination, source, bytes);
}

void CopyRecognizerLstmOutput(int batch_size, const BufferDescription& ipu_output_buffer_desc,
                              int batch_start, int total_batches, uint16_t* output) {
  using tessarel_text_recognizer::kLstmChunkSize;
  using tessarel_text_recognizer::kMaxBatchesPerBuffer;
  using tessarel_text_recognizer::kOutputHeight;
  using tessarel_text_recognizer::kOutputWidth;
  // Line counts are checked before the geometry, and the death test relies on this order when both
  // are wrong.
  CHECK_LT(batch_start, total_batches);
  CHECK_LE(batch_size, total_batches);
  CHECK_LE(batch_size + batch_start, total_batches);
  CHECK_LE(batch_size, kMaxBatchesPerBuffer);
  CHECK_GE(batch_size, 1);
  CHECK_EQ(kOutputWidth, ipu_output_buffer_desc.width_);
  CHECK_EQ(kOutputHeight * kLstmChunkSize * kMaxBatchesPerBuffer, ipu_output_buffer_desc.height_);
  CHECK_EQ(1, ipu_output_buffer_desc.planes_);
  CHECK_EQ(16, ipu_output_buffer_desc.bits_per_component_);
  CHECK_EQ(BUFFER_LAYOUT_LINEAR, ipu_output_buffer_desc.layout_);
  CHECK_EQ(BUFFER_ENCODING_FLAT, ipu_output_buffer_desc.encoding_);
  // The row size is compared as a signed number, so that a negative stride cannot pass.
  if (std::string* failure = base_logging::Check_EQImpl(
          static_cast<int64_t>(sizeof(uint16_t) * kOutputWidth),
          ipu_output_buffer_desc.row_stride_in_bytes_,
          "sizeof(uint16_t) * kOutputWidth == ipu_output_buffer_desc.row_stride_in_bytes_")) {
    base_logging::LogMessageFatal(__FILE__, __LINE__, failure).stream();
  }
  // A negative start would write before the caller's output.
  CHECK_GE(batch_start, 0);

  constexpr int kSteps = kOutputHeight * kLstmChunkSize;
  for (int step = 0; step < kSteps; ++step) {
    for (int line = 0; line < batch_size; ++line) {
      // The source holds eight rows per step even when batch_size is smaller, so the unused rows
      // are stepped over.
      const uint8_t* row =
          ipu_output_buffer_desc.GetComponentAddress(0, step * kMaxBatchesPerBuffer + line, 0);
      uint16_t* destination =
          output + (int64_t{step} * total_batches + batch_start + line) * kOutputWidth;
      std::memcpy(destination, row, sizeof(uint16_t) * kOutputWidth);
    }
  }
}

}  // namespace tessarel_nn
