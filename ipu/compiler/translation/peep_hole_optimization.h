// Peephole optimisation: commutative inputs in a fixed order, five expression shapes replaced by
// single instructions (absd, avg at three widths, add), and a list of algebraic simplifications.
#ifndef IPU_COMPILER_TRANSLATION_PEEP_HOLE_OPTIMIZATION_H_
#define IPU_COMPILER_TRANSLATION_PEEP_HOLE_OPTIMIZATION_H_

#include <memory>
#include <vector>

#include "ipu/compiler/translation/base_translation.h"
#include "ipu/compiler/translation/code_pattern.h"

class Instruction;
class Program;

namespace translation {

struct TranslatorOptions;

// A commutative instruction with two inputs, a constant first and a non-constant second, gets
// them swapped.
void OrderCommutativeInputs(Instruction* instruction);
// Replaces an instruction by a simpler one (or its result by an operand) when one of the fixed
// simplifications applies.
void SimplifyInstruction(Instruction* instruction);

class PeepHoleOptimization : public BaseTranslation {
 public:
  explicit PeepHoleOptimization(Program* program);
  // No option changes what the pass does.
  PeepHoleOptimization(Program* program, const TranslatorOptions& options);
  ~PeepHoleOptimization() override;
  void Translate() override;

  // Tries the five patterns in order on the instruction's result; true when one rewrote it.
  bool ApplyPatterns(Instruction* instruction);

 private:
  struct Rewrite {
    bool exclusive;
    std::unique_ptr<pattern::OperandPattern> pattern;
    int opcode;
    int width;  // 0: the matched instruction's width
  };
  std::vector<Rewrite> rewrites_;
};

}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_PEEP_HOLE_OPTIMIZATION_H_
