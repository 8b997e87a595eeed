// Gives votes the form the stencil processor executes: a `voteand` without result register, the
// vote delay, a status read and a compare. On the first ISA revision, whose vote combines the
// lanes of each lane group by OR, the ballot is first ANDed over each lane group and spread back
// to every lane of it.
#ifndef IPU_COMPILER_MACHINE_SPECIFIC_LOWER_VOTE_H_
#define IPU_COMPILER_MACHINE_SPECIFIC_LOWER_VOTE_H_

#include "ipu/compiler/translation/base_translation.h"
#include "ipu/hal/hardware_setup.h"

class Instruction;
class Program;

namespace translation {

class LowerVote : public BaseTranslation {
 public:
  LowerVote(Program* program, const StencilProcessorDescription& description);

  void Translate() override;

 private:
  void LowerOne(Instruction* vote);
  // Replaces the vote's ballot by its AND over the vote's lane group, present in every lane.
  void EmulateGroupVote(Instruction* vote);

  const StencilProcessorDescription description_;
};

}  // namespace translation

#endif  // IPU_COMPILER_MACHINE_SPECIFIC_LOWER_VOTE_H_
