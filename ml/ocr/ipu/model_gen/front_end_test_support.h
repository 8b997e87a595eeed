// Test support of the tests that run the text-line recognizers' convolutional front end on the
// simulated IPU: synthesised blobs and lines, the CPU's results for them, and a fixture that runs a
// front end's pipeline.
#ifndef ML_OCR_IPU_MODEL_GEN_FRONT_END_TEST_SUPPORT_H_
#define ML_OCR_IPU_MODEL_GEN_FRONT_END_TEST_SUPPORT_H_

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gemmlowp/public/gemmlowp.h"
#include "gtest/gtest.h"
#include "ipu/hal/buffer_description.h"
#include "ml/ocr/ipu/model_gen/front_end_pipeline.h"
#include "ml/ocr/ipu/model_gen/layer_stages.h"
#include "ml/ocr/ipu/model_gen/layer_test_support.h"
#include "ml/ocr/ipu/model_gen/network_pipelines.h"
#include "ocr/glyphon/segmentation/kernlet_conv_front_ends.h"
#include "ocr/glyphon/segmentation/kernlet_layers.h"
#include "ocr/glyphon/segmentation/kernlet_model_interface.h"
#include "ocr/glyphon/segmentation/kernlet_networks.h"
#include "ocr/glyphon/segmentation/testing/kernlet_blobs.h"

namespace ocr_ipu_model_gen_testing {

using ocr_ipu_model_gen::kFrontEndLineBytes;

// The registered names of the three front ends.
constexpr char kLatin[] = "KernletLatinConvQuant";
constexpr char kJa[] = "KernletJaConv";
constexpr char kZh[] = "KernletZhConv";

// A line's image (rows along the text line), its grid, and its output (64 channels a cell).
constexpr int kLineRows = 112;
constexpr int kLineColumns = 24;
constexpr int kGridWidth = 6;
constexpr int kGridHeight = 28;
constexpr size_t kOutputBytes = size_t{kGridWidth} * kGridHeight * 64;

// The blob MakeRandomBlobFor synthesises for `network` (random weights anywhere in 0..255) and the
// layers read from it.
inline std::vector<LayerConstants> RandomFrontEnd(const std::string& network, uint32_t seed,
                                                  std::vector<uint8_t>* blob) {
  *blob = kernlet_testing::MakeRandomBlobFor(network, seed);
  std::vector<LayerConstants> layers;
  EXPECT_EQ(ocr_ipu_model_gen::FrontEndLayersFromBlob(network, blob->data(), blob->size(), &layers), "");
  return layers;
}

// `lines` line images back to back: text-like strokes (windows of the synthesised page), random
// bytes and a white line, in turn, so that neighbouring lines differ at their common edge.
inline std::vector<uint8_t> Lines(int lines, uint32_t seed) {
  const std::vector<uint8_t> page = kernlet_testing::TextLikeImage(seed);
  const std::vector<uint8_t> noise = kernlet_testing::RandomBytes(size_t{kFrontEndLineBytes} * lines, seed + 1);
  std::vector<uint8_t> bytes(size_t{kFrontEndLineBytes} * lines);
  for (int l = 0; l < lines; ++l) {
    uint8_t* line = bytes.data() + size_t{kFrontEndLineBytes} * l;
    for (int r = 0; r < kLineRows; ++r) {
      for (int c = 0; c < kLineColumns; ++c) {
        const size_t at = size_t{kLineColumns} * r + c;
        switch (l % 3) {
          case 0:
            line[at] = page[(r + 9 * l) % 256 * 256 + (c + 13 * l) % 256];
            break;
          case 1:
            line[at] = noise[size_t{kFrontEndLineBytes} * l + at];
            break;
          default:
            line[at] = 255;
        }
      }
    }
  }
  return bytes;
}

// `lines` text-like lines of pages of their own (Lines gives white lines alike): line k from seed
// seed + step k.
inline std::vector<uint8_t> DistinctLines(int lines, uint32_t seed, uint32_t step) {
  std::vector<uint8_t> images;
  for (int k = 0; k < lines; ++k) {
    const std::vector<uint8_t> line = Lines(1, seed + step * static_cast<uint32_t>(k));
    images.insert(images.end(), line.begin(), line.end());
  }
  return images;
}

// The CPU kernels of `layers` over each line's space-to-depth, the lines' outputs one after the
// other (each channels innermost).
inline std::vector<uint8_t> CpuLayers(const std::vector<LayerConstants>& layers, const std::vector<uint8_t>& lines) {
  std::vector<uint8_t> out;
  for (size_t at = 0; at < lines.size(); at += kFrontEndLineBytes) {
    std::vector<uint8_t> tensor(kFrontEndLineBytes);
    ocr::glyphon::SpaceToDepth(lines.data() + at, 4, kGridWidth, kGridHeight, 1, tensor.data());
    for (const LayerConstants& layer : layers) tensor = CpuLayer(layer, tensor, kGridWidth, kGridHeight);
    out.insert(out.end(), tensor.begin(), tensor.end());
  }
  return out;
}

// The CPU front end itself over the lines.
inline std::vector<uint8_t> CpuFrontEnd(const std::string& network, const std::vector<uint8_t>& blob,
                                        const std::vector<uint8_t>& lines) {
  std::unique_ptr<ocr::glyphon::KernletModelInterface> model =
      ocr::glyphon::CreateKernletModel(network, blob.data(), blob.size());
  EXPECT_NE(model, nullptr);
  if (model == nullptr) return {};
  const int n = static_cast<int>(lines.size() / kFrontEndLineBytes);
  ocr::glyphon::AlignedBlob scratch = ocr::glyphon::AlignedAlloc(64, size_t{26880} * n);
  std::vector<uint8_t> out(kOutputBytes * n);
  gemmlowp::GemmContext context;
  EXPECT_TRUE(model->Run(lines.data(), out.data(), scratch.get(), &context, n));
  return out;
}

// Weights within 30 of their zero points and biases centred over the first line (see CentreBiases),
// so that the activations stay off the clamp limits layer after layer.
inline void Centre(std::vector<LayerConstants>* layers, const std::vector<uint8_t>& lines) {
  for (LayerConstants& layer : *layers) {
    for (uint8_t& w : layer.weights) w = static_cast<uint8_t>(std::clamp(layer.weights_zero_point + w % 61 - 30, 0, 255));
  }
  std::vector<uint8_t> tensor(kFrontEndLineBytes);
  ocr::glyphon::SpaceToDepth(lines.data(), 4, kGridWidth, kGridHeight, 1, tensor.data());
  CentreBiases(layers, tensor, kGridWidth, kGridHeight);
}

// `blob` with the weights and biases of `layers` (the front end's 14) in place.
inline void WriteLayers(const std::vector<LayerConstants>& layers, std::vector<uint8_t>* blob) {
  const ocr::glyphon::KernletArchitecture& arch = ocr::glyphon::LineFrontEndArchitecture();
  uint8_t* payload = blob->data() + ocr::glyphon::kWeightsHeaderBytes;
  for (int i = 0; i < arch.num_layers; ++i) {
    memcpy(payload + arch.layers[i].bias_at, layers[i].bias.data(), 4 * layers[i].bias.size());
    memcpy(payload + arch.layers[i].weights_at, layers[i].weights.data(), layers[i].weights.size());
  }
}

// The layers of a blob of the synthesiser for `network` (`seed`) with its weights brought near their
// zero points and its biases centred over the first of `lines` (see Centre), as read back from the
// blob, which `blob` receives.
inline std::vector<LayerConstants> CentredFrontEnd(const std::string& network, uint32_t seed,
                                                   const std::vector<uint8_t>& lines, std::vector<uint8_t>* blob) {
  std::vector<LayerConstants> layers = RandomFrontEnd(network, seed, blob);
  EXPECT_EQ(layers.size(), 14u);
  if (layers.size() != 14u) return {};
  Centre(&layers, lines);
  WriteLayers(layers, blob);
  std::vector<LayerConstants> read;
  EXPECT_EQ(ocr_ipu_model_gen::FrontEndLayersFromBlob(network, blob->data(), blob->size(), &read), "");
  return read;
}

// The 8-bit output of the line networks' graph over `lines` lines, laid out as
// LineNetworkGraphPipeline documents it, unfolded into each line's output as the CPU keeps a line's
// tensor (position (y, x) at 6 y + x, the first `depth` channels innermost). Lines 8 h .. 8 h + 7 are
// read as the LSTM stage reads its replica's input: a buffer of up to 8 lines' rows,
// kLineOutputChannels components in planes of kLineOutputComponents, at byte h times its size; line
// j of the block has its sheet at rows 16 j .. 16 j + 15, cell (x, y) folded to lane (x, y) for y
// below kFoldedLineHalfRows and to lane (x + kFoldedLineHalfColumn, y - kFoldedLineHalfRows) for the
// others.
inline std::vector<std::vector<uint8_t>> UnfoldLineOutputs(std::vector<uint8_t> bytes, int lines, int depth) {
  using ocr_ipu_model_gen::kFoldedLineHalfColumn;
  using ocr_ipu_model_gen::kFoldedLineHalfRows;
  using ocr_ipu_model_gen::kLineGraphPrograms;
  using ocr_ipu_model_gen::kLineOutputChannels;
  using ocr_ipu_model_gen::kLineOutputComponents;
  constexpr int kSheet = 16;
  std::vector<std::vector<uint8_t>> unfolded(lines, std::vector<uint8_t>(size_t{kGridWidth} * kGridHeight * depth));
  BufferDescription replica(DmaBufferLayout::CreateWithLayout(BUFFER_LAYOUT_LINEAR, kSheet,
                                                              kSheet * std::min(lines, kLineGraphPrograms),
                                                              kLineOutputChannels / kLineOutputComponents, 8,
                                                              kLineOutputComponents));
  const int blocks = (lines + kLineGraphPrograms - 1) / kLineGraphPrograms;
  if (bytes.size() != static_cast<size_t>(replica.ComputeSize()) * blocks) {
    ADD_FAILURE() << bytes.size() << " bytes, " << replica.ComputeSize() << " a block of 8 lines";
    return unfolded;
  }
  replica.memory_space_ = BUFFER_MEMORY_SPACE_HOST;
  for (int line = 0; line < lines; ++line) {
    replica.base_address_ =
        reinterpret_cast<int64_t>(bytes.data()) + replica.ComputeSize() * (line / kLineGraphPrograms);
    for (int y = 0; y < kGridHeight; ++y) {
      for (int x = 0; x < kGridWidth; ++x) {
        const int lane_x = x + kFoldedLineHalfColumn * (y / kFoldedLineHalfRows);
        const int lane_y = kSheet * (line % kLineGraphPrograms) + y % kFoldedLineHalfRows;
        for (int c = 0; c < depth; ++c) {
          unfolded[line][(size_t{kGridWidth} * y + x) * depth + c] =
              static_cast<uint8_t>(replica.ReadComponent(lane_x, lane_y, c));
        }
      }
    }
  }
  return unfolded;
}

class FrontEndOnIpuTest : public LayerRunTest {
 public:
  using LayerRunTest::Mismatches;

  // The pipeline's output over `lines` (their images back to back), each line's output as the CPU
  // keeps it, one line after the other.
  std::vector<uint8_t> RunOnIpu(const ocr_ipu_model_gen::NetworkPipeline& pipeline,
                                const std::vector<uint8_t>& lines) {
    EXPECT_EQ(pipeline.error, "");
    const std::vector<std::vector<uint8_t>> got = RunNetwork(pipeline, {lines});
    printf("%d stages in %zu graphs: compiled in %.1f s, ran in %.1f s\n", pipeline.stages, pipeline.graphs.size(),
           compile_seconds_, job_seconds_);
    return got.size() == 1 ? got[0] : std::vector<uint8_t>();
  }
};

}  // namespace ocr_ipu_model_gen_testing

#endif  // ML_OCR_IPU_MODEL_GEN_FRONT_END_TEST_SUPPORT_H_
