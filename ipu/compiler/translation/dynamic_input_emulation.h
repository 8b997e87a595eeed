// Inputs whose offsets, or whose buffer, are known only at run time. The stencil processor reads a
// line buffer only at offsets fixed in the instruction, so such an input becomes either one input per
// offset pair the value can take, selected per lane by a vldpm, or a sheet load whose origin is
// computed at run time.
#ifndef IPU_COMPILER_TRANSLATION_DYNAMIC_INPUT_EMULATION_H_
#define IPU_COMPILER_TRANSLATION_DYNAMIC_INPUT_EMULATION_H_

#include <cstdint>

#include "ipu/compiler/translation/base_translation.h"
#include "ipu/hal/hardware_setup.h"

class Instruction;

namespace translation {

class DynamicInputEmulation : public BaseTranslation {
 public:
  // `enumeration_limit` is the number of enumerated copies allowed per unit of alignment (the
  // pipeline gives 16).
  DynamicInputEmulation(Program* program, const StencilProcessorDescription& description,
                        int32_t enumeration_limit = 16);
  ~DynamicInputEmulation() override;

  void Translate() override;

 private:
  void Rewrite(Instruction* inst);
  void Enumerate(Instruction* inst);
  void SheetLoad(Instruction* inst);

  const StencilProcessorDescription description_;
  const int32_t enumeration_limit_;
};

}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_DYNAMIC_INPUT_EMULATION_H_
