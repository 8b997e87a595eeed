// Move elimination: `mov`, `copy` and register `mmov` instructions go when their consumers can read
// the source directly; four options make the rules on register kinds, modifiers and block imports
// stricter or looser.
#ifndef IPU_COMPILER_TRANSLATION_MOVE_ELIMINATION_H_
#define IPU_COMPILER_TRANSLATION_MOVE_ELIMINATION_H_

#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/translation/base_translation.h"

namespace translation {

class MoveElimination : public BaseTranslation {
 public:
  // same_register_type: moves between register kinds stay. identical_only: only moves whose source
  // and result are the same register go. strict_modifiers: modifier differences are never excused.
  // protect_block_imports: a result imported into a block with a live placeholder is kept unless
  // the source is itself a copy of the same kind.
  MoveElimination(Program* program, bool same_register_type, bool identical_only, bool strict_modifiers,
                  bool protect_block_imports);

  void Translate() override;

 private:
  bool CanRemove(const Instruction* move) const;
  void Remove(Instruction* move);

  const bool same_register_type_;
  const bool identical_only_;
  const bool strict_modifiers_;
  const bool protect_block_imports_;
};

}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_MOVE_ELIMINATION_H_
