// Turns every `assemble` (a sheet put together from four neighbouring sheets, each moved into
// place) into shifts, a `quadrant` and one masked load per quadrant of the lane group.
#ifndef IPU_COMPILER_MACHINE_SPECIFIC_LOWER_ASSEMBLE_H_
#define IPU_COMPILER_MACHINE_SPECIFIC_LOWER_ASSEMBLE_H_

#include "ipu/compiler/translation/base_translation.h"
#include "ipu/hal/hardware_setup.h"

class Instruction;
class Program;

namespace translation {

class LowerAssemble : public BaseTranslation {
 public:
  LowerAssemble(Program* program, const StencilProcessorDescription& description);

  void Translate() override;

 private:
  // True when `assemble` was the two-source case and has been replaced.
  bool LowerTwoSources(Instruction* assemble);
  void LowerGeneral(Instruction* assemble);

  const StencilProcessorDescription description_;
};

}  // namespace translation

#endif  // IPU_COMPILER_MACHINE_SPECIFIC_LOWER_ASSEMBLE_H_
