// Scalarisation: vector computations whose results are only ever broadcast to scalars are moved to
// the scalar unit, and scalar broadcasts of scalar values or of positions are replaced by cheaper
// forms.
#ifndef IPU_COMPILER_TRANSLATION_SCALARIZE_H_
#define IPU_COMPILER_TRANSLATION_SCALARIZE_H_

#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/translation/base_translation.h"

namespace translation {

class Scalarize : public BaseTranslation {
 public:
  // Notes whether the kernel's start address is aligned to its traversal stride.
  explicit Scalarize(Program* program);

  // Backward walk (broadcasts pushed up through instructions that feed only scalar broadcasts),
  // forward walk (such instructions made scalar, broadcasts simplified), then move elimination.
  void Translate() override;

  bool is_block_aligned() const { return is_block_aligned_; }

 private:
  void CheckBroadcastAlignment(const Instruction* inst) const;
  void ScalarizeInputs(Instruction* inst);
  void MakeScalar(Instruction* inst);
  void SimplifyBroadcast(Instruction* inst);

  bool is_block_aligned_ = false;
};

}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_SCALARIZE_H_
