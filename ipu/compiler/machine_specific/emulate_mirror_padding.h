// Mirror padding of sheet loads that reach past the image: the part outside is loaded reflected at
// the crossed edge, with (mirror_image) or without (mirror_interior) the edge pixel repeated.
#ifndef IPU_COMPILER_MACHINE_SPECIFIC_EMULATE_MIRROR_PADDING_H_
#define IPU_COMPILER_MACHINE_SPECIFIC_EMULATE_MIRROR_PADDING_H_

#include "ipu/compiler/translation/base_translation.h"
#include "ipu/hal/hardware_setup.h"

class Instruction;
class Program;

namespace translation {

class EmulateMirrorPadding : public BaseTranslation {
 public:
  EmulateMirrorPadding(Program* program, const StencilProcessorDescription& description);

  void Translate() override;

 private:
  bool IsMirrorPaddingLoad(const Instruction* inst) const;
  void EmulateMirrorPaddingLoad(Instruction* inst, Instruction* stall);

  const StencilProcessorDescription description_;
};

}  // namespace translation

#endif  // IPU_COMPILER_MACHINE_SPECIFIC_EMULATE_MIRROR_PADDING_H_
