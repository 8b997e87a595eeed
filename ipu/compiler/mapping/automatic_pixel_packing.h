// Pixel packing of whole stages: the super-pixel rewrite of the camera-pipeline kernels (2 x 2 pixels
// per execution point, half the stage region) and the sub-pixel rewrite a program asks for through
// "__translator_option_subsample_rate" (several execution points per pixel, the stage region times the
// rate).
#ifndef IPU_COMPILER_MAPPING_AUTOMATIC_PIXEL_PACKING_H_
#define IPU_COMPILER_MAPPING_AUTOMATIC_PIXEL_PACKING_H_

#include <string>

#include "ipu/compiler/mapping/base_transformation.h"
#include "ipu/compiler/translation/translator_options.h"
#include "ipu/hal/hardware_setup.h"

namespace mapping {

// Whether the program name is one of the kernels that the super-pixel transformation rewrites; the
// name must match exactly.
bool IsSuperPixelKernel(const std::string& program_name);

// The two pixel-packing transformations rewrite stage programs and re-derive them for the stencil
// processor with the options.
class PixelPackingTransformation : public BaseTransformation {
 public:
  PixelPackingTransformation(Pipeline* pipeline, const StencilProcessorDescription& stp_desc,
                             const translation::TranslatorOptions& options)
      : BaseTransformation(pipeline), stp_desc_(stp_desc), options_(options) {}

 protected:
  StencilProcessorDescription stp_desc_;
  translation::TranslatorOptions options_;
};

class AutomaticSuperPixel : public PixelPackingTransformation {
 public:
  using PixelPackingTransformation::PixelPackingTransformation;
  void Transform() override;
};

class AutomaticSubPixel : public PixelPackingTransformation {
 public:
  using PixelPackingTransformation::PixelPackingTransformation;
  void Transform() override;
};

}  // namespace mapping

#endif  // IPU_COMPILER_MAPPING_AUTOMATIC_PIXEL_PACKING_H_
