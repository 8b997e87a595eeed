// Loop-invariant hoisting: input reads and sheet loads (with the stall that waits for a load) leave
// the blocks around them, one block level at a time and as far out as they can, when nothing they
// read is computed inside the block, so the value is fetched once rather than once per iteration.
#ifndef IPU_COMPILER_TRANSLATION_LOOP_INVARIANT_HOISTING_H_
#define IPU_COMPILER_TRANSLATION_LOOP_INVARIANT_HOISTING_H_

#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/base_translation.h"

namespace translation {

class LoopInvariantHoisting : public BaseTranslation {
 public:
  explicit LoopInvariantHoisting(Program* program) : BaseTranslation(program) {}

  void Translate() override;

  // Moves `inst` with its producers inside its block to just before the block, one level out, and
  // imports into the block the results that instructions directly in it read.
  void HoistOneLevel(Instruction* inst);
};

}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_LOOP_INVARIANT_HOISTING_H_
