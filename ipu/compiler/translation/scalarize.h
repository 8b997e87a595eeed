// Scalarisation: vector computations whose results are broadcast to scalars are computed on the
// scalar unit at the broadcast's lane (moved there when only such broadcasts read them, copied
// there when vector code reads them too), and scalar broadcasts of scalar values or of positions
// are replaced by cheaper forms.
#ifndef IPU_COMPILER_TRANSLATION_SCALARIZE_H_
#define IPU_COMPILER_TRANSLATION_SCALARIZE_H_

#include <set>
#include <string>

#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/translation/base_translation.h"

namespace translation {

class Scalarize : public BaseTranslation {
 public:
  // The longest chain of instructions that a broadcast moves to the scalar unit.
  static constexpr int kMaxRecomputedDepth = 16;

  // Notes whether the kernel's start address is aligned to its traversal stride.
  explicit Scalarize(Program* program);

  // Backward walk (broadcasts pushed up through instructions that feed only scalar broadcasts),
  // forward walk (such instructions made scalar, broadcasts simplified), then move elimination.
  void Translate() override;

  bool is_block_aligned() const { return is_block_aligned_; }

  // With a refusal set, a program that broadcasts a vector to a scalar without a start address
  // aligned to its traversal stride is left as it is: `refusal` receives why and refused() is
  // true. Without one it is a fatal check.
  void set_refusal(std::string* refusal) { refusal_ = refusal; }
  bool refused() const { return refused_; }

 private:
  void CheckBroadcastAlignment(const Instruction* inst) const;
  // Whether `operand` holds its value before `inst` (positions as the walk numbered them).
  bool DefinedBefore(const Operand* operand, const Instruction* inst) const;
  // Whether `value` can be computed again on the scalar unit for one lane: scalars, positions,
  // constants and loads, and computations of them at most kMaxRecomputedDepth deep (`seen`: the
  // producers this query has found readable).
  bool ReadableAtALane(const Operand* value, int depth, std::set<const Instruction*>* seen) const;
  // A scalar broadcast of an instruction's result becomes the instruction computed on scalar
  // broadcasts of its inputs at the same lane: in place when only such broadcasts read it, on a
  // copy when vector instructions read it too.
  void ScalarizeInputs(Instruction* inst);
  void MakeScalar(Instruction* inst);
  void SimplifyBroadcast(Instruction* inst);

  bool is_block_aligned_ = false;
  std::string* refusal_ = nullptr;
  bool refused_ = false;
};

}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_SCALARIZE_H_
