// Alignment inference: for every integer value it can, the residue class the value lies in
// (value = factor * k + offset), stored in the program's alignment table.
#ifndef IPU_COMPILER_TRANSLATION_ALIGNMENT_INFERENCE_H_
#define IPU_COMPILER_TRANSLATION_ALIGNMENT_INFERENCE_H_

#include "ipu/compiler/representation/alignment.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/translation/base_translation.h"

namespace translation {

class AlignmentInference : public BaseTranslation {
 public:
  using BaseTranslation::BaseTranslation;

  // Clears the program's alignment table and infers every instruction in list order.
  void Translate() override;
  // Infers every instruction in list order over the table as it stands.
  void InferAlignments();

 private:
  void InferInstruction(Instruction* instruction);
  // The table's entry, or (1, 0) without adding one.
  Alignment Lookup(const Operand* operand) const;
};

}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_ALIGNMENT_INFERENCE_H_
