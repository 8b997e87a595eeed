// Emulation of floating-point arithmetic with 16-bit integer instructions. One float value is
// carried by two operands: an exponent (16 bits, unsigned, the binary32 biased exponent) and a
// mantissa (16 bits, signed, the significand with its leading one at bit 14); the value is
// mantissa * 2^(exponent - 141). A zero mantissa is zero whatever the exponent. The format has no
// infinity, NaN or subnormal; alignments and products round towards minus infinity and quotients
// truncate their magnitude.
//
// Products and quotients stay in the binary32 exponent range: a result below exponent 1 becomes
// the pair (0, 0) and a non-zero result above exponent 254 the largest finite value of its sign
// (254, +-0x7fff); a quotient by zero is such an overflow (0 / 0 gives 0).
#ifndef IPU_COMPILER_MACHINE_SPECIFIC_EMULATE_FLOATING_POINT_H_
#define IPU_COMPILER_MACHINE_SPECIFIC_EMULATE_FLOATING_POINT_H_

#include <cstdint>
#include <functional>
#include <map>
#include <set>

#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/base_translation.h"

namespace translation {

// The operands of one float value. A pair without exponent carries a result that is no float (the
// predicate of a comparison) in `mantissa`; a pair with neither stands for a missing operand.
struct FpOperandPair {
  Operand* exponent = nullptr;
  Operand* mantissa = nullptr;

  // New, unplaced instructions that move the leading one of |m| to bit 14 and lower the exponent
  // by the shift. A zero mantissa stays zero and lowers the exponent by 15.
  static FpOperandPair Normalize(Operand* e, Operand* m);
};

// An emulation routine: the result pair of the first and second float input, built from new,
// unplaced instructions.
using EmulateFpFunction = std::function<FpOperandPair(const FpOperandPair&, const FpOperandPair&)>;

FpOperandPair EmulateAddfp(const FpOperandPair& a, const FpOperandPair& b);
FpOperandPair EmulateSubfp(const FpOperandPair& a, const FpOperandPair& b);
FpOperandPair EmulateMulfp(const FpOperandPair& a, const FpOperandPair& b);
FpOperandPair EmulateDivfp(const FpOperandPair& a, const FpOperandPair& b);
// The predicate of a < b: (null, predicate).
FpOperandPair EmulateSltfp(const FpOperandPair& a, const FpOperandPair& b);
FpOperandPair EmulateAbsfp(const FpOperandPair& a, const FpOperandPair& b);
FpOperandPair EmulateFpMov(const FpOperandPair& a, const FpOperandPair& b);
FpOperandPair EmulateFpSet(const FpOperandPair& a, const FpOperandPair& b);

// True when an instruction of the program is floating point or an `f2i`.
bool HasFloatingPointInstructions(const Program* program);

class EmulateFloatingPoint : public BaseTranslation {
 public:
  explicit EmulateFloatingPoint(Program* program);
  ~EmulateFloatingPoint() override;

  void Translate() override;
  // HasFloatingPointInstructions of the pass's program.
  bool HasFloatingPointInstructions() const;

 private:
  void InitializeEmulationTable();
  void Emulate(Instruction* inst);
  // Each float value a block imports or exports becomes its exponent and mantissa, appended last.
  void SplitBlockOperands(Instruction* block);
  FpOperandPair GetFpOperandPair(const Instruction* inst, Operand* operand);
  FpOperandPair GetConstantFpOperandPair(Operand* constant);
  void EmulateFloatingPointDump(Instruction* dump);
  FpOperandPair EmulateIntegerToFloat(Instruction* inst);
  void EmulateFloatToInteger(Instruction* inst, const FpOperandPair& p);
  // Enters `pair` for `key` unless it has one; the operands are held until the end of the run.
  void Record(Operand* key, const FpOperandPair& pair);
  void HoldUntilEnd(Operand* operand);

  std::map<int, EmulateFpFunction> emulation_table_;
  // By operand id, so that two runs over one text give the same program.
  std::map<int32_t, FpOperandPair> fp_map_;
  std::set<Operand*> held_;
};

}  // namespace translation

#endif  // IPU_COMPILER_MACHINE_SPECIFIC_EMULATE_FLOATING_POINT_H_
