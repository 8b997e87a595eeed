/*
 * Constant tables describe three quantized text-detector networks, and the methods hand them out.
 * A layer table fixes the run order and the buffer and payload positions; a quantization table in
 * the same order holds the arithmetic constants. The two full variants share one layer table and
 * differ in their constants, while the Mini variant has its own shorter pair. A quantization table
 * is returned as a bare pointer, so its length is known only from the architecture's layer count,
 * and the two must change together.
 */
#include "ocr/glyphon/segmentation/kernlet_rpn_detectors.h"

namespace ocr {
namespace glyphon {
namespace {

constexpr KernletLayer::Kind kDw = KernletLayer::kDepthwise3x3;
constexpr KernletLayer::Kind k1x1 = KernletLayer::kConv1x1;

// Layers 1 to 19 and the last layer of the full variants. The last layer's tensors come first in
// the payload; the Mini variant runs layers 1 to 11 and then the last layer.
#define KERNLET_RPN_LAYERS_1_TO_11                    \
  {kDw, 0, 65536, 256, 256, 512, 1536},               \
      {k1x1, 65536, 0, 256, 128, 3840, 4352},         \
      {kDw, 0, 32768, 128, 128, 37120, 37632},        \
      {k1x1, 32768, 0, 128, 64, 38784, 39040},        \
      {kDw, 0, 16384, 64, 64, 47232, 47488},          \
      {k1x1, 16384, 0, 64, 64, 48064, 48320},         \
      {kDw, 0, 16384, 64, 64, 52416, 52672},          \
      {k1x1, 16384, 0, 64, 64, 53248, 53504},         \
      {kDw, 0, 16384, 64, 64, 57600, 57856},          \
      {k1x1, 16384, 0, 64, 64, 58432, 58688},         \
      {kDw, 0, 16384, 64, 64, 62784, 63040}
// Seven 4-byte biases take 28 bytes, padded to 64; the 64 * 7 = 448 one-byte weights then end at
// 512, where layer 1's bias starts.
#define KERNLET_RPN_LAST_LAYER {k1x1, 16384, kToOutput, 64, 7, 0, 64}

// Activations alternate between position 0 and an area right behind the layer's input, so no layer
// overwrites what it is reading. Layer 1 reads 16 * 16 * 256 = 65536 bytes at 0 and writes from
// 65536; layer 2 puts 128 channels back at 0, filling 32768, so layer 3 writes from there.
constexpr KernletLayer kLayers[] = {
    // kind, input, output, input depth, output depth, bias at, weights at
    KERNLET_RPN_LAYERS_1_TO_11,
    {k1x1, 16384, 0, 64, 64, 63616, 63872},
    {kDw, 0, 16384, 64, 64, 67968, 68224},
    {k1x1, 16384, 0, 64, 64, 68800, 69056},
    {kDw, 0, 16384, 64, 64, 73152, 73408},
    {k1x1, 16384, 0, 64, 64, 73984, 74240},
    {kDw, 0, 16384, 64, 64, 78336, 78592},
    {k1x1, 16384, 0, 64, 64, 79168, 79424},
    {kDw, 0, 16384, 64, 64, 83520, 83776},
    KERNLET_RPN_LAST_LAYER,
};
// Leaving out layers 12 to 19 works because layer 11, like layer 19, leaves 64 channels at 16384,
// where the last layer reads. Layer 11's weights end at 63040 + 64 * 9 = 63616, so the shorter
// payload has no gap.
constexpr KernletLayer kMiniLayers[] = {KERNLET_RPN_LAYERS_1_TO_11, KERNLET_RPN_LAST_LAYER};

#undef KERNLET_RPN_LAYERS_1_TO_11
#undef KERNLET_RPN_LAST_LAYER

// The first layer reads the image with zero point 128.
constexpr KernletArchitecture kArchitecture = {16, 16, 16, 128, kLayers, 20};
// The count is written by hand and must equal the entries of kMiniLayers: 11 shared ones plus the
// last.
constexpr KernletArchitecture kMiniArchitecture = {16, 16, 16, 128, kMiniLayers, 12};

// Weights zero point, output multiplier, output shift of layers 1 to 19 (Mini: 1 to 11), then the
// last layer.
constexpr KernletLayerQuantization kQuantized[] = {
    {137, 1577061559, 6}, {141, 1477532122, 6}, {116, 1304746779, 4}, {105, 1952322709, 7},
    {132, 1252322348, 5}, {109, 1946142985, 7}, {106, 1163084194, 5}, {141, 1880929332, 7},
    {129, 1929294772, 6}, {128, 1569842726, 7}, {108, 1121122489, 5}, {112, 1366688387, 7},
    {121, 1252861542, 5}, {122, 1492371336, 7}, {119, 1224016515, 5}, {140, 1815388256, 7},
    {125, 1235826680, 5}, {135, 1990570867, 7}, {121, 1883686470, 5}, {120, 1179079507, 7},
};
constexpr KernletLayerQuantization kQuantizedV2[] = {
    {129, 1162588459, 6}, {135, 1080825976, 5}, {133, 1741195272, 4}, {162, 1136016990, 6},
    {143, 1157271697, 5}, {127, 1339447898, 6}, {123, 2038373083, 6}, {135, 2076485030, 7},
    {105, 1248488171, 5}, {147, 1768364956, 7}, {136, 1901392434, 6}, {118, 1210643251, 6},
    {141, 1105430986, 4}, {107, 1118120458, 6}, {124, 1847382289, 5}, {128, 2026364896, 7},
    {100, 1970078403, 5}, {112, 1395402471, 6}, {100, 1619312897, 5}, {113, 2111431652, 8},
};
// Row 12 goes with the 7-channel last layer, not with layer 12 of the full table.
constexpr KernletLayerQuantization kMiniQuantized[] = {
    {135, 1216053848, 6}, {132, 2059898575, 6}, {119, 2138746478, 5}, {131, 1175966098, 6},
    {153, 1558646736, 5}, {148, 1131474864, 6}, {114, 1483542287, 5}, {133, 2102751666, 7},
    {99, 1720237437, 5},  {140, 1309035147, 6}, {145, 1745099547, 5}, {116, 1408931543, 7},
};

}  // namespace

const KernletArchitecture& RpnDetectorArchitecture() { return kArchitecture; }
const KernletArchitecture& RpnDetectorMiniArchitecture() { return kMiniArchitecture; }

const KernletNetworkInfo& KernletRpnDetectorGraySpaceToDepthQuantized::info() const {
  return kKernletNetworks[kKernletRpnDetectorGraySpaceToDepthQuantized];
}
const KernletArchitecture& KernletRpnDetectorGraySpaceToDepthQuantized::architecture() const {
  return kArchitecture;
}
const KernletLayerQuantization* KernletRpnDetectorGraySpaceToDepthQuantized::quantization()
    const {
  return kQuantized;
}

const KernletNetworkInfo& KernletRpnDetectorGraySpaceToDepthQuantizedV2::info() const {
  return kKernletNetworks[kKernletRpnDetectorGraySpaceToDepthQuantizedV2];
}
const KernletArchitecture& KernletRpnDetectorGraySpaceToDepthQuantizedV2::architecture() const {
  return kArchitecture;
}
const KernletLayerQuantization* KernletRpnDetectorGraySpaceToDepthQuantizedV2::quantization()
    const {
  return kQuantizedV2;
}

const KernletNetworkInfo& KernletRpnDetectorGraySpaceToDepthMiniQuantized::info() const {
  return kKernletNetworks[kKernletRpnDetectorGraySpaceToDepthMiniQuantized];
}
const KernletArchitecture& KernletRpnDetectorGraySpaceToDepthMiniQuantized::architecture()
    const {
  return kMiniArchitecture;
}
const KernletLayerQuantization* KernletRpnDetectorGraySpaceToDepthMiniQuantized::quantization()
    const {
  return kMiniQuantized;
}

}  // namespace glyphon
}  // namespace ocr
