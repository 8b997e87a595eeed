// Padding of sheet loads that reach past the image, emulated by up to four loads of image regions
// placed side by side in the destination sheets: the repeat pass wraps the coordinates around the
// image (periodic padding with the image size as period); the mirror pass (emulate_mirror_padding.h)
// reflects them at the image edges.
#ifndef IPU_COMPILER_MACHINE_SPECIFIC_EMULATE_REPEAT_IMAGE_PADDING_H_
#define IPU_COMPILER_MACHINE_SPECIFIC_EMULATE_REPEAT_IMAGE_PADDING_H_

#include <functional>

#include "ipu/compiler/machine_specific/emulate_up_and_downsample.h"
#include "ipu/compiler/translation/base_translation.h"
#include "ipu/hal/hardware_setup.h"

class Instruction;
class Operand;
class Program;

namespace translation {

// One region load along one dimension: start, extent, placement in the sheet and the predicate
// that enables it.
struct PaddingPartCoordinates {
  Operand* start = nullptr;
  Operand* extent = nullptr;
  Operand* shift = nullptr;
  Operand* predicate = nullptr;
};

// The two parts of one dimension: [0] the first part, [1] the second.
struct PaddingDimension {
  PaddingPartCoordinates part[2];
};

// Checks the skip and shift inputs of a padded load (constant 0) and that its output 0 is consumed
// by a stall, which it returns.
Instruction* CheckPaddedLoad(Instruction* inst);
// The image bound symbol of the load's buffer along x (0) or y (1): the first image coordinate
// ("left", "top"), or with `high` the end ("right", "bottom").
Operand* ImageBound(Instruction* inst, int dimension, bool high);
// Must be scalar ("operand->IsScalar()").
Operand* ScalarOperand(Operand* operand);
// Visits the program's instructions in list order, successor first; each load `qualifies` accepts
// is checked (CheckPaddedLoad) and handed to `emulate` with its stall, which is then passed over.
void EmulatePaddedLoads(Program* program, const std::function<bool(const Instruction*)>& qualifies,
                        const std::function<void(Instruction*, Instruction*)>& emulate);
// Replaces the padded load `inst` and its stall by the four part loads (second x and y first),
// chained through their sheets; `mirror` selects the mirror pass's predicate inputs and flips.
void EmitPaddingParts(Instruction* inst, Instruction* stall, const PaddingDimension dimensions[2], bool mirror);

class EmulateRepeatImagePadding : public BaseTranslation {
 public:
  EmulateRepeatImagePadding(Program* program, const StencilProcessorDescription& description);

  void Translate() override;

 private:
  bool IsRepeatPaddingLoad(const Instruction* inst) const;
  void EmulateRepeatPaddingLoad(Instruction* inst, Instruction* stall);
  // X wrapped into [low, high).
  Operand* WrapCoordinate(Operand* x, Operand* low, Operand* high);
  // The enable predicate of a second part of extent `extent` (0 < extent), one per dimension.
  Operand* GetPartPredicate(int dimension, Operand* extent);

  const StencilProcessorDescription description_;
  Operand* part_predicates_[2] = {nullptr, nullptr};
};

}  // namespace translation

#endif  // IPU_COMPILER_MACHINE_SPECIFIC_EMULATE_REPEAT_IMAGE_PADDING_H_
