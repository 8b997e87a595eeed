// Division lowering: the stencil processor has no divide instruction, only `divit`, one step of a
// restoring division that yields two quotient bits. Every `div`, `rem`, `divw` and `rsqrt` of a
// vISA program is rewritten: division by a constant into a shift or a multiply by a magic number,
// division by a register into a chain of `divit`, signed division into the Euclidean quotient and
// remainder (the remainder is never negative), and `rsqrt` into a fixed-point Newton iteration.
#ifndef IPU_COMPILER_MACHINE_SPECIFIC_LOWER_DIVISION_H_
#define IPU_COMPILER_MACHINE_SPECIFIC_LOWER_DIVISION_H_

#include <utility>

#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/base_translation.h"

namespace translation {

class LowerDivision : public BaseTranslation {
 public:
  // `support_absadd`: absolute values are made with `absadd`(v, 0) (`absaddw`) instead of `abs`
  // (`absw`).
  LowerDivision(Program* program, bool support_absadd);
  ~LowerDivision() override;

  void Translate() override;

  // A chain of ceil(width / 2) unplaced `divit` from the initial remainder `r0`, dividend `x` and
  // divisor `d`; the last one is returned (output 0 quotient, output 1 remainder), none for a width
  // below 1.
  static Instruction* EmitDivitChain(int width, Operand* r0, Operand* x, Operand* d, bool scalar);
  // The chain of the high word from remainder 0, then the chain of the low word from the first
  // chain's remainder, both by `d`.
  static std::pair<Instruction*, Instruction*> EmitWideDivitChain(Operand* d, int width, Operand* high,
                                                                  Operand* low);

 private:
  void LowerByConstant(Instruction* inst);
  void LowerUnsignedByRegister(Instruction* inst);
  void LowerSignedByRegister(Instruction* inst);
  void LowerDivw(Instruction* inst);
  Instruction* ConvertSignedDivw(Instruction* inst);
  void NarrowDivide(Instruction* inst);
  void TwoWordDivide(Instruction* inst);
  void GeneralDivide(Instruction* inst);
  void LowerRsqrt(Instruction* inst);
  // |v| of one word.
  Operand* Abs(Operand* v);
  // |v| of a two-word value (low, high); the returned instruction's output 0 is the low word.
  Instruction* AbsWide(Operand* low, Operand* high);

  bool support_absadd_;
};

}  // namespace translation

#endif  // IPU_COMPILER_MACHINE_SPECIFIC_LOWER_DIVISION_H_
