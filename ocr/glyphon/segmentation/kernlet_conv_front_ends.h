// The convolutional line front ends: 112 x 24 text-line images to 28 x 6 x 64 feature maps, by a
// 4 x 4 space-to-depth and seven depthwise-separable blocks. The three networks share their
// architecture and differ in their quantisation constants.
#ifndef OCR_GLYPHON_SEGMENTATION_KERNLET_CONV_FRONT_ENDS_H_
#define OCR_GLYPHON_SEGMENTATION_KERNLET_CONV_FRONT_ENDS_H_

#include "ocr/glyphon/segmentation/kernlet_layers.h"

namespace ocr {
namespace glyphon {

// The layer table all three front ends share.
const KernletArchitecture& LineFrontEndArchitecture();

KERNLET_DECLARE_LAYERED_NETWORK(KernletJaConv);
KERNLET_DECLARE_LAYERED_NETWORK(KernletLatinConvQuant);
KERNLET_DECLARE_LAYERED_NETWORK(KernletZhConv);

}  // namespace glyphon
}  // namespace ocr

#endif  // OCR_GLYPHON_SEGMENTATION_KERNLET_CONV_FRONT_ENDS_H_
