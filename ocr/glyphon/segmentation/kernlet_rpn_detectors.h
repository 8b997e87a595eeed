// The region-proposal text detectors: a 256 x 256 grey image to a 16 x 16 grid of 7 channels, by
// a 16 x 16 space-to-depth and depthwise-separable blocks (ten in the two full variants, six in the
// Mini variant), each block a depthwise 3 x 3 and a 1 x 1 convolution.
#ifndef OCR_GLYPHON_SEGMENTATION_KERNLET_RPN_DETECTORS_H_
#define OCR_GLYPHON_SEGMENTATION_KERNLET_RPN_DETECTORS_H_

#include "ocr/glyphon/segmentation/kernlet_layers.h"

namespace ocr {
namespace glyphon {

// The layer tables: the full variants' 20 layers and the Mini variant's 12.
const KernletArchitecture& RpnDetectorArchitecture();
const KernletArchitecture& RpnDetectorMiniArchitecture();

KERNLET_DECLARE_LAYERED_NETWORK(KernletRpnDetectorGraySpaceToDepthQuantized);
KERNLET_DECLARE_LAYERED_NETWORK(KernletRpnDetectorGraySpaceToDepthQuantizedV2);
KERNLET_DECLARE_LAYERED_NETWORK(KernletRpnDetectorGraySpaceToDepthMiniQuantized);

}  // namespace glyphon
}  // namespace ocr

#endif  // OCR_GLYPHON_SEGMENTATION_KERNLET_RPN_DETECTORS_H_
