/*
 * Builds weights blobs in memory: each starts as a zeroed buffer with a filled-in header, and the
 * constant and random makers then write weights and biases at the offsets in the network's layer
 * tables. MakeRandomBlobFor joins the steps, going from a registered name to the tables and the
 * maker that fit it. Payload size comes from the network info and offsets from the architecture,
 * so the two passed together must describe the same network. Random content is drawn from one
 * seeded generator per call, which makes the order of the draws part of the result.
 */
#include "ocr/glyphon/segmentation/testing/kernlet_blobs.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "ocr/glyphon/segmentation/kernlet_conv_front_ends.h"
#include "ocr/glyphon/segmentation/kernlet_rpn_detectors.h"

namespace kernlet_testing {

using ocr::glyphon::KernletArchitecture;
using ocr::glyphon::KernletLayer;
using ocr::glyphon::KernletLayerQuantization;
using ocr::glyphon::KernletNetworkInfo;

namespace {

// A depthwise layer has one 3 x 3 filter per input channel; the other branch counts a full
// input-by-output matrix. Input depth 8 and output depth 16 give 72 bytes against 128.
int WeightBytes(const KernletLayer& layer) {
  return layer.kind == KernletLayer::kDepthwise3x3 ? 9 * layer.input_depth
                                                   : layer.input_depth * layer.output_depth;
}

// bias_at counts from the start of the payload, hence the added header size. The copy goes through
// memcpy because the target is a byte buffer with no promise of int32_t alignment.
void PutBias(std::vector<uint8_t>* blob, const KernletLayer& layer, int32_t value) {
  for (int c = 0; c < layer.output_depth; ++c) {
    memcpy(blob->data() + ocr::glyphon::kWeightsHeaderBytes + layer.bias_at + 4 * c, &value, 4);
  }
}

}  // namespace

// The size written in the header and the bytes really present can be set apart: payload_size 100
// with payload_bytes 40 gives a header that says 100 and 40 bytes after it. A negative
// payload_size is stored as it is, while the buffer gets no payload.
std::vector<uint8_t> MakeBlob(const std::string& signature, int32_t payload_size,
                              int64_t payload_bytes) {
  const size_t payload = payload_bytes >= 0 ? static_cast<size_t>(payload_bytes)
                                            : static_cast<size_t>(std::max(payload_size, 0));
  // The zero fill is also what pads a short signature with NULs, since the copy below writes just
  // the characters there are.
  std::vector<uint8_t> blob(ocr::glyphon::kWeightsHeaderBytes + payload, 0);
  memcpy(blob.data(), signature.data(),
         std::min<size_t>(signature.size(), ocr::glyphon::kWeightsSignatureBytes));
  memcpy(blob.data() + ocr::glyphon::kWeightsPayloadSizeOffset, &payload_size, 4);
  return blob;
}

std::vector<uint8_t> MakeBlob(const KernletNetworkInfo& info) {
  return MakeBlob(info.signature, info.payload_size);
}

// The quantization, bias and step arguments are read once per layer, so each needs at least
// num_layers entries. memset stores only the low byte of its value, so a zero point plus step
// above 255 would wrap to a small weight.
std::vector<uint8_t> MakeConstantBlob(const KernletNetworkInfo& info,
                                      const KernletArchitecture& architecture,
                                      const KernletLayerQuantization* quantization,
                                      const std::vector<int32_t>& bias_per_layer,
                                      const std::vector<int>& step_per_layer) {
  std::vector<uint8_t> blob = MakeBlob(info);
  for (int i = 0; i < architecture.num_layers; ++i) {
    const KernletLayer& layer = architecture.layers[i];
    const int zero_point = quantization[i].weights_zero_point;
    uint8_t* weights = blob.data() + ocr::glyphon::kWeightsHeaderBytes + layer.weights_at;
    if (layer.kind == KernletLayer::kDepthwise3x3) {
      // [ky][kx][channel]: only the centre tap (1, 1) is off the zero point.
      memset(weights, zero_point, WeightBytes(layer));
      // Tap (1, 1) is number 1 * 3 + 1 = 4 of the nine, and each tap holds one byte per channel.
      // At input depth 8 the centre is bytes 32 to 39 of 72.
      memset(weights + 4 * layer.input_depth, zero_point + step_per_layer[i], layer.input_depth);
    } else {
      memset(weights, zero_point + step_per_layer[i], WeightBytes(layer));
    }
    PutBias(&blob, layer, bias_per_layer[i]);
  }
  return blob;
}

// One generator runs through the layers in order, weights before biases. Adding, dropping or
// moving a draw changes everything after it for the same seed.
std::vector<uint8_t> MakeRandomBlob(const KernletNetworkInfo& info,
                                    const KernletArchitecture& architecture, uint32_t seed) {
  std::vector<uint8_t> blob = MakeBlob(info);
  std::mt19937 rng(seed);
  for (int i = 0; i < architecture.num_layers; ++i) {
    const KernletLayer& layer = architecture.layers[i];
    uint8_t* weights = blob.data() + ocr::glyphon::kWeightsHeaderBytes + layer.weights_at;
    for (int k = 0; k < WeightBytes(layer); ++k) weights[k] = static_cast<uint8_t>(rng());
    for (int c = 0; c < layer.output_depth; ++c) {
      // The remainder is 0..8191, so the bias runs from -4096 to 4095. The cast comes before the
      // subtraction to keep it signed.
      const int32_t bias = static_cast<int32_t>(rng() % 8192) - 4096;
      memcpy(blob.data() + ocr::glyphon::kWeightsHeaderBytes + layer.bias_at + 4 * c, &bias, 4);
    }
  }
  return blob;
}

namespace {

// Fills a rows x columns weight matrix and then one bias per row. Offsets are clamped after
// adding: zero point 250 with offset +20 gives 270, stored as 255. spread must not be negative, as
// the distribution needs its lower bound first.
void FillRandomTensors(std::mt19937* rng, int32_t zero_point, int spread, int rows, int columns,
                       uint8_t* weights, uint8_t* bias) {
  std::uniform_int_distribution<int> offset(-spread, spread);
  for (int k = 0; k < rows * columns; ++k) {
    weights[k] = static_cast<uint8_t>(std::min(255, std::max(0, zero_point + offset(*rng))));
  }
  for (int r = 0; r < rows; ++r) {
    const int32_t value = static_cast<int32_t>((*rng)() % 8192) - 4096;
    memcpy(bias + 4 * r, &value, 4);
  }
}

}  // namespace

std::vector<uint8_t> MakeRandomLstmBlob(const KernletNetworkInfo& info,
                                        const ocr::glyphon::KernletLstmArchitecture& architecture,
                                        uint32_t seed, int spread) {
  std::vector<uint8_t> blob = MakeBlob(info);
  uint8_t* payload = blob.data() + ocr::glyphon::kWeightsHeaderBytes;
  std::mt19937 rng(seed);
  for (const ocr::glyphon::KernletLstmLayer& layer : architecture.lstm) {
    // Four rows per unit, and one column for each input value and each unit. Input depth 10 with
    // 16 units makes 64 rows of 26 columns, so 1664 weights and 64 biases.
    FillRandomTensors(&rng, layer.weights_zero_point, spread, 4 * layer.units,
                      layer.input_depth + layer.units, payload + layer.weights_at,
                      payload + layer.bias_at);
  }
  for (int i = 0; i < architecture.num_fully_connected; ++i) {
    const ocr::glyphon::KernletFullyConnectedLayer& fc = architecture.fully_connected[i];
    FillRandomTensors(&rng, fc.weights_zero_point, spread, fc.output_depth, fc.input_depth,
                      payload + fc.weights_at, payload + fc.bias_at);
  }
  return blob;
}

std::vector<uint8_t> RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> bytes(size);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  return bytes;
}

std::vector<uint8_t> TextLikeImage(uint32_t seed) {
  constexpr int kImage = 256;
  std::vector<uint8_t> image(static_cast<size_t>(kImage) * kImage);
  std::mt19937 rng(seed);
  // Seeds that differ by a multiple of 29 share the same pattern and differ only in the noise.
  const int shift = static_cast<int>(seed % 29);
  for (int y = 0; y < kImage; ++y) {
    for (int x = 0; x < kImage; ++x) {
      // Ink is either a text line, 10 rows in every 32 with two of each three 12-pixel cells
      // filled, or a diagonal stroke 4 pixels wide every 97. At seed 0, row 0 has x = 0..23 inked
      // and 24..35 blank.
      const bool ink = ((y + shift) % 32 < 10 && ((x + 3 * shift) / 12) % 3 != 2) || ((x + y + shift) % 97 < 4);
      // Ink falls in 30..69 and paper in 200..239, so noise cannot make one look like the other or
      // overflow the byte.
      image[static_cast<size_t>(y) * kImage + x] = static_cast<uint8_t>((ink ? 30 : 200) + rng() % 40);
    }
  }
  return image;
}

}  // namespace kernlet_testing

namespace kernlet_testing {

std::vector<uint8_t> MakeRandomBlobFor(const std::string& name, uint32_t seed) {
  using namespace ocr::glyphon;
  // The position found here is later cast to KernletNetworkIndex, so the table and the enum must
  // keep the same order.
  int index = 0;
  while (index < kNumKernletNetworks && name != kKernletNetworks[index].registered_name) ++index;
  if (index == kNumKernletNetworks) return {};
  const KernletNetworkInfo& info = kKernletNetworks[index];
  switch (static_cast<KernletNetworkIndex>(index)) {
    case kKernletJaConv:
    case kKernletLatinConvQuant:
    case kKernletZhConv:
      return MakeRandomBlob(info, LineFrontEndArchitecture(), seed);
    case kKernletRpnDetectorGraySpaceToDepthQuantized:
    case kKernletRpnDetectorGraySpaceToDepthQuantizedV2:
      return MakeRandomBlob(info, RpnDetectorArchitecture(), seed);
    case kKernletRpnDetectorGraySpaceToDepthMiniQuantized:
      return MakeRandomBlob(info, RpnDetectorMiniArchitecture(), seed);
    case kKernletJaLstm:
      // Any temporary made in this expression lives until the call returns, so its architecture
      // can be passed by reference.
      return MakeRandomLstmBlob(info, KernletJaLstm().architecture(), seed);
    case kKernletLatinLstmQuant:
      return MakeRandomLstmBlob(info, KernletLatinLstmQuant().architecture(), seed);
    case kKernletZhLstm:
      return MakeRandomLstmBlob(info, KernletZhLstm().architecture(), seed);
    case kKernletScriptLstm:
      return MakeRandomLstmBlob(info, KernletScriptLstm().architecture(), seed);
    // Already ruled out by the return above; listing it lets the switch do without a default, so
    // compilers can warn about an unhandled network.
    case kNumKernletNetworks:
      break;
  }
  return {};
}

}  // namespace kernlet_testing
