// The text-line recognizers' convolutional front end as a network pipeline.
#ifndef ML_OCR_IPU_MODEL_GEN_FRONT_END_PIPELINE_H_
#define ML_OCR_IPU_MODEL_GEN_FRONT_END_PIPELINE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ml/ocr/ipu/model_gen/layer_stages.h"
#include "ml/ocr/ipu/model_gen/network_pipelines.h"

namespace ocr_ipu_model_gen {

// The convolutional line front ends of the text-line recognizers (KernletLatinConvQuant,
// KernletJaConv, KernletZhConv: one architecture, their own constants) over kFrontEndLines lines
// at once. The input, kNetworkInputBuffer, holds the lines' images back to back as the recognizer
// copies them (kFrontEndLineBytes each: 112 rows of 24 bytes, the rows along the text line): read
// as byte pairs in 16-bit components, 12 components a row, the lines' rows one after the other
// (1792 rows for 16 lines). Grid cell (x, 28 l + y) is position (y, x) of line l, and no window
// reaches from one line into the next. The output is the 64 channels as planes of 8-bit values,
// each plane the lines' 6 x 28 grids one below the other (6 x 448 values for 16 lines, row after
// row): value (x, 28 l + y) of plane c is byte 384 y + 64 x + c of line l's CPU output. The last
// layer is wider than one stage, so its channel groups are written by stages of their own into
// the output's parts ("__INOUT10_0", "__INOUT10_1", ..., NetworkPipeline's output_parts, their
// planes the channels in order). The layers' stages run as the pipeline's graphs one after the
// other, the tensors between graphs in DRAM.
constexpr int kFrontEndLines = 16;
constexpr int kFrontEndLineBytes = 2688;
// Empty when the layers (read from a front end's blob by NetworkFromPayload) are the front end's
// and can be built; otherwise why not.
std::string CheckFrontEnd(const std::vector<LayerConstants>& layers);
NetworkPipeline FrontEndPipeline(const std::vector<LayerConstants>& layers, int lines = kFrontEndLines,
                                 const StageLimits& limits = StageLimits());
// The layers of the front end registered as `network` ("KernletLatinConvQuant", ...) from its
// weights blob (`size` bytes at `blob`, from outside): empty when the CPU network takes the blob
// (its own checks, which log their reason) and CheckFrontEnd accepts them; otherwise why not, and
// `layers` is left empty.
std::string FrontEndLayersFromBlob(const std::string& network, const uint8_t* blob, size_t size,
                                   std::vector<LayerConstants>* layers);

}  // namespace ocr_ipu_model_gen

#endif  // ML_OCR_IPU_MODEL_GEN_FRONT_END_PIPELINE_H_
