/*
 * Supplies the tables that turn the generic layered runner into three concrete line front ends.
 * One table of fourteen layers fixes the order, scratch regions and payload offsets, and each
 * network adds its own row of constants per layer. The base class asks for both through the
 * virtual accessors and walks them by the same index, so the tables must stay parallel: adding or
 * moving a layer means changing all of them.
 */
#include "ocr/glyphon/segmentation/kernlet_conv_front_ends.h"

namespace ocr {
namespace glyphon {
namespace {

constexpr KernletLayer::Kind kDw = KernletLayer::kDepthwise3x3;
constexpr KernletLayer::Kind k1x1 = KernletLayer::kConv1x1;

// Regions and payload offsets (bytes); the depthwise tensors come first in the payload.
constexpr KernletLayer kLayers[] = {
    // kind, input, output, input depth, output depth, bias at, weights at
    {kDw, 0, 2688, 16, 16, 0, 64},
    {k1x1, 2688, 5376, 16, 64, 5248, 5504},
    {kDw, 5376, 16128, 64, 64, 256, 512},
    {k1x1, 16128, 0, 64, 64, 6528, 6784},
    {kDw, 0, 10752, 64, 64, 1088, 1344},
    {k1x1, 10752, 0, 64, 64, 10880, 11136},
    {kDw, 0, 10752, 64, 64, 1920, 2176},
    {k1x1, 10752, 0, 64, 64, 15232, 15488},
    {kDw, 0, 10752, 64, 64, 2752, 3008},
    {k1x1, 10752, 0, 64, 64, 19584, 19840},
    {kDw, 0, 10752, 64, 64, 3584, 3840},
    {k1x1, 10752, 0, 64, 64, 23936, 24192},
    {kDw, 0, 10752, 64, 64, 4416, 4672},
    {k1x1, 10752, kToOutput, 64, 64, 28288, 28544},
};

// The 6 x 28 grid has 168 positions, so 16 channels take 2688 bytes and 64 take 10752. Layer 1
// reads 0 to 2688 and writes up to 5376, layer 2 writes up to 16128 and layer 3 up to 26880, the
// highest byte used per item. Afterwards regions 0 and 10752 alternate, so no layer overwrites the
// input it is reading.
constexpr KernletArchitecture kArchitecture = {4, 6, 28, 0, kLayers, 14};

// Weights zero point, output multiplier, output shift of layers 1 to 14.
constexpr KernletLayerQuantization kJaConv[] = {
    {123, 2015704328, 7}, {122, 1395547979, 3}, {108, 2145914382, 5}, {162, 1558811283, 6},
    {124, 1771698296, 6}, {116, 2014456812, 5}, {111, 1475254553, 6}, {129, 1206391314, 6},
    {134, 1720609635, 6}, {122, 1895401245, 7}, {122, 1554561090, 6}, {115, 1575828405, 7},
    {105, 1248257960, 6}, {148, 1901533529, 7},
};
constexpr KernletLayerQuantization kLatinConvQuant[] = {
    {126, 2045672818, 7}, {107, 1825348829, 4}, {126, 1494743032, 5}, {113, 1571869266, 6},
    {119, 1299041999, 6}, {141, 1385547463, 6}, {122, 1958467929, 6}, {126, 1161160230, 6},
    {113, 1616025496, 6}, {122, 1968398497, 7}, {95, 1558661642, 6},  {119, 1785858377, 7},
    {158, 1732013743, 6}, {159, 1344879194, 6},
};
constexpr KernletLayerQuantization kZhConv[] = {
    {126, 2017739397, 7}, {139, 1826071236, 3}, {125, 1624908385, 4}, {119, 1811302567, 6},
    {134, 1410263739, 6}, {153, 1199542833, 5}, {96, 1938348442, 6},  {105, 1597377034, 6},
    {118, 1540191027, 6}, {117, 1670985848, 7}, {140, 1528631762, 6}, {116, 1687844984, 7},
    {111, 2064565509, 7}, {161, 1510182864, 6},
};

}  // namespace

const KernletArchitecture& LineFrontEndArchitecture() { return kArchitecture; }

const KernletNetworkInfo& KernletJaConv::info() const { return kKernletNetworks[kKernletJaConv]; }
const KernletArchitecture& KernletJaConv::architecture() const { return kArchitecture; }
// A bare pointer without a length: the caller relies on one row for each of the num_layers
// entries.
const KernletLayerQuantization* KernletJaConv::quantization() const { return kJaConv; }

const KernletNetworkInfo& KernletLatinConvQuant::info() const {
  return kKernletNetworks[kKernletLatinConvQuant];
}
const KernletArchitecture& KernletLatinConvQuant::architecture() const { return kArchitecture; }
const KernletLayerQuantization* KernletLatinConvQuant::quantization() const {
  return kLatinConvQuant;
}

const KernletNetworkInfo& KernletZhConv::info() const { return kKernletNetworks[kKernletZhConv]; }
const KernletArchitecture& KernletZhConv::architecture() const { return kArchitecture; }
const KernletLayerQuantization* KernletZhConv::quantization() const { return kZhConv; }

}  // namespace glyphon
}  // namespace ocr
