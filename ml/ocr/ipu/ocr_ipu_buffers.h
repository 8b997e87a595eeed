// Sizes of the per-batch buffers of the IPU OCR graphs, and the conversions between the layouts the
// IPU reads and writes and the packed arrays the OCR operations exchange with their callers.
//
// The IPU side of every conversion is a BufferDescription in host memory whose base address the
// caller has set; the caller's side is a plain address. The functions hold no state and do no I/O.
// Each checks the geometry it relies on first: the arguments come from the engines and the geometry
// from the installed configuration files, so a failed check stops the process.
#ifndef ML_OCR_IPU_OCR_IPU_BUFFERS_H_
#define ML_OCR_IPU_OCR_IPU_BUFFERS_H_

#include <cstdint>

#include "ipu/hal/buffer_description.h"

// Allocation flags of the per-run device buffers of the OCR operations (alignment and heap: the
// host API's kUlxDefaultDeviceBufferAlignment and kUlxDefaultDeviceBufferHeap).
constexpr uint32_t kBufferAllocationFlags = 0;

namespace tessarel_rpn_detector {

// Images per IPU launch of the detector, one per stencil processor.
constexpr int kNumBatchesPerRun = 8;
// One 8-bit grey input image.
constexpr int kInputImageWidth = 256;
constexpr int kInputImageHeight = 256;
// The detector's output grid of one image: 16 x 16 cells of 7 channels.
constexpr int kOutputGridWidth = 16;
constexpr int kOutputGridHeight = 16;
constexpr int kOutputChannels = 7;

}  // namespace tessarel_rpn_detector

namespace tessarel_text_recognizer {

// Lines of one CNN input: kBatchesPerRun lines for each of kCnnBatchSetsPerRun sets.
constexpr int kBatchesPerRun = 8;
constexpr int kCnnBatchSetsPerRun = 2;
// One text-line image: 112 x 24 bytes.
constexpr int kInputLineWidth = 112;
constexpr int kInputLineHeight = 24;
// Values per LSTM output step.
constexpr int kOutputWidth = 32;
// LSTM output steps per line: kOutputHeight x kLstmChunkSize.
constexpr int kOutputHeight = 28;
constexpr int kLstmChunkSize = 1;
// Lines in one LSTM output buffer (one replica).
constexpr int kMaxBatchesPerBuffer = 8;

}  // namespace tessarel_text_recognizer

namespace tessarel_nn {

// Bytes of one detector input image and of one launch's input.
constexpr int kDetectorInputBytesPerImage =
    tessarel_rpn_detector::kInputImageWidth * tessarel_rpn_detector::kInputImageHeight;
constexpr int kDetectorInputBytesPerRun =
    tessarel_rpn_detector::kNumBatchesPerRun * kDetectorInputBytesPerImage;
// Bytes of one image's detector output and of one launch's output.
constexpr int kDetectorOutputBytesPerImage = tessarel_rpn_detector::kOutputGridWidth *
                                             tessarel_rpn_detector::kOutputGridHeight *
                                             tessarel_rpn_detector::kOutputChannels;
constexpr int kDetectorOutputBytesPerRun =
    tessarel_rpn_detector::kNumBatchesPerRun * kDetectorOutputBytesPerImage;
// Bytes of one recognizer input line.
constexpr int kRecognizerInputBytesPerLine =
    tessarel_text_recognizer::kInputLineWidth * tessarel_text_recognizer::kInputLineHeight;

// Input bytes of the launches that hold batch_size images: whole launches of 8 images.
int DetectorInputBytes(int batch_size);
// Output bytes of the launches that hold batch_size images.
int DetectorOutputBytes(int batch_size);

// Converts the planar output of one detector launch (16 x 128, images stacked by rows, 7 components
// of 8 bits) into batch_size images of 1792 bytes each at `output`, cell-major with the 7 channels
// innermost. batch_size is 1 to 8.
void CopyDetectorOutput(int batch_size, const BufferDescription& ipu_output_buffer_desc,
                        uint8_t* output);

// Bytes of one recognizer input line.
int RecognizerInputBytesPerLine();

// Copies batch_size lines (at most 16) of 2688 bytes from `source` to the start of the linear CNN
// input buffer; the rest of the buffer is left as it is.
void CopyRecognizerCnnInput(int batch_size, const uint8_t* source,
                            const BufferDescription* destination_buffer_desc);

// Converts the LSTM output of one replica (row 8t + j holds the 32 values of step t of line j) into
// the caller's step-major output of total_batches lines: lines batch_start to
// batch_start + batch_size - 1 of every step are written, nothing else.
void CopyRecognizerLstmOutput(int batch_size, const BufferDescription& ipu_output_buffer_desc,
                              int batch_start, int total_batches, uint16_t* output);

}  // namespace tessarel_nn

#endif  // ML_OCR_IPU_OCR_IPU_BUFFERS_H_
