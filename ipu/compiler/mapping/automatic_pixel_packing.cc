/*
 * Rewrites the programs of VISA compute stages so that one thread covers a block of pixels, or
 * several threads cover one pixel, and rescales the stage region to match. Both passes walk the
 * pipeline's stages along the same path: set the ratio on a translation object, translate the
 * program, replace the region, then reprocess the program for the stencil processor. Stages that a
 * pass filters out keep their program and region. A bad rate or a bound that overflows ends in a
 * failed CHECK.
 */
#include "ipu/compiler/mapping/automatic_pixel_packing.h"

#include <cstdint>
#include <limits>
#include <string>

#include "base/logging.h"
#include "base/math_helpers.h"
#include "ipu/compiler/representation/pipeline.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/representation/program_properties.h"
#include "ipu/compiler/translation/sub_pixel.h"
#include "ipu/compiler/translation/super_pixel.h"
#include "ipu/compiler/translation/translator.h"

namespace mapping {
namespace {

constexpr char kSubsampleRateOption[] = "__translator_option_subsample_rate";

// The stage kind is tested first, so program() is asked for only on compute stages.
bool IsVisaComputeStage(const PipelineStage* stage) {
  return stage->IsComputeStage() && stage->program()->Type() == PROGRAM_VISA;
}

// r * (v + 1) - 1 and r * v, refused when they leave int64_t.
int64_t ScaleEnd(int64_t v, int64_t r, const std::string& program) {
  // The bound is inclusive, so pixel v ends one before the place where pixel v + 1 starts: v = 959
  // at r = 2 gives 960 * 2 - 1 = 1919. Scaling v alone would give 1918 and drop the last column or
  // row.
  int64_t product = 0;
  CHECK(!__builtin_add_overflow(v, 1, &product) && !__builtin_mul_overflow(product, r, &product))
      << "Region of " << program << " overflows when scaled by the subsample rate " << r;
  return product - 1;
}

int64_t ScaleStart(int64_t v, int64_t r, const std::string& program) {
  int64_t product = 0;
  CHECK(!__builtin_mul_overflow(v, r, &product))
      << "Region of " << program << " overflows when scaled by the subsample rate " << r;
  return product;
}

// The alignment factor times the rate, kept as the 32-bit property it is stored in.
int32_t AlignmentLcm(int32_t factor, int32_t rate, const std::string& program) {
  CHECK(factor > 0) << "Start address alignment factor of " << program << " must be positive: " << factor;
  const int64_t lcm = ::Lcm(factor, rate);
  // The cast below would change a larger value without notice, so it is refused here.
  CHECK(lcm <= std::numeric_limits<int32_t>::max())
      << "Invalid value '" << rate << "' for program property " << kSubsampleRateOption << " of " << program
      << ": start address alignment " << factor << " times the rate does not fit";
  return static_cast<int32_t>(lcm);
}

}  // namespace

bool IsSuperPixelKernel(const std::string& program_name) {
  static const char* const kKernels[] = {"denoised", "corrected", "process_local", "ipu_camera_pipe",
                                         "corrected.process_local", "corrected.ipu_camera_pipe"};
  for (const char* kernel : kKernels) {
    // Whole strings are compared, so the dotted names need entries of their own beside their
    // parts.
    if (program_name == kernel) return true;
  }
  return false;
}

void AutomaticSuperPixel::Transform() {
  for (PipelineStage* stage : pipeline_->stages()) {
    if (!IsVisaComputeStage(stage) || !IsSuperPixelKernel(stage->program()->name())) continue;
    Program* program = stage->program();
    translation::SuperPixel super_pixel(program);
    // The 2 x 2 ratio has to be set before Translate, which takes no arguments.
    super_pixel.pixels_per_thread_.x = 2;
    super_pixel.pixels_per_thread_.y = 2;
    super_pixel.Translate();
    const base::ImageRegion region = stage->image_region();
    // Each bound must split evenly into pixel pairs.
    const int64_t left = base::DivideExactly(region.left, 2);
    // Right and bottom are inclusive, so the end one past them is halved: 0 to 1919 becomes 0 to
    // 1920 / 2 - 1 = 959.
    const int64_t right = base::DivideExactly(region.right + 1, 2) - 1;
    const int64_t top = base::DivideExactly(region.top, 2);
    const int64_t bottom = base::DivideExactly(region.bottom + 1, 2) - 1;
    stage->set_image_region(base::ImageRegion(left, right, top, bottom));
    VLOG(1) << "Super pixel " << program->name() << ": " << region << " to " << stage->image_region();
    translation::ReprocessVisaProgram(program, stp_desc_, options_);
  }
}

void AutomaticSubPixel::Transform() {
  for (PipelineStage* stage : pipeline_->stages()) {
    if (!IsVisaComputeStage(stage)) continue;
    Program* program = stage->program();
    // Carrying the property is what opts a program in, so stages without it are skipped before
    // anything is changed.
    if (!program->properties().HasIntegerProperty(kSubsampleRateOption)) continue;
    const int32_t value = program->properties().GetIntegerProperty(kSubsampleRateOption);
    CHECK(value > 0) << "Invalid value '" << value << "' for program property " << kSubsampleRateOption << " of "
                     << program->name() << ": the rate must be at least 1";
    const int32_t rate = translation::GetSubsampleRate(program);
    // Both factors are read before either property is written, so the y value cannot depend on the
    // x update.
    const StartAddressAlignment alignment = program->GetStartAddressAlignment();
    program->properties().SetIntegerProperty(representation::kStartAddressAlignmentX,
                                             AlignmentLcm(alignment.x_factor, rate, program->name()));
    program->properties().SetIntegerProperty(representation::kStartAddressAlignmentY,
                                             AlignmentLcm(alignment.y_factor, rate, program->name()));
    translation::SubPixel sub_pixel(program);
    sub_pixel.threads_per_pixel_.x = rate;
    sub_pixel.threads_per_pixel_.y = rate;
    sub_pixel.Translate();
    const base::ImageRegion region = stage->image_region();
    // At rate 2, columns 0 to 959 become 0 to 1919. The old region is held as a copy, so the log
    // line below can still print it after the stage has the new one.
    stage->set_image_region(base::ImageRegion(
        ScaleStart(region.left, rate, program->name()), ScaleEnd(region.right, rate, program->name()),
        ScaleStart(region.top, rate, program->name()), ScaleEnd(region.bottom, rate, program->name())));
    VLOG(1) << "Sub pixel " << program->name() << " by " << rate << ": " << region << " to " << stage->image_region();
    translation::ReprocessVisaProgram(program, stp_desc_, options_);
  }
}

}  // namespace mapping
