// Widening of 8-bit memory and I/O accesses to 16 bits, with the conversions that keep values
// right where 8-bit data meets 16-bit instructions: after a load read by an instruction that is
// not 8 bits wide, and before a store of a value such an instruction computed. The 8-bit
// arithmetic itself is left for Emulate8bitArithmetic.
#ifndef IPU_COMPILER_MACHINE_SPECIFIC_EMULATE_8BIT_IO_H_
#define IPU_COMPILER_MACHINE_SPECIFIC_EMULATE_8BIT_IO_H_

#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/base_translation.h"

namespace translation {

class Emulate8bitIO : public BaseTranslation {
 public:
  // `mov_unsigned_loads`: the result of an unsigned 8-bit load passes through a plain `mov`
  // instead of being masked to 8 bits.
  Emulate8bitIO(Program* program, bool mov_unsigned_loads);
  ~Emulate8bitIO() override;

  void Translate() override;

  // Builds the conversion of `x` (sign extension of the low byte, the mask with 255, or with
  // `plain` a move), places it before `position` and redirects the readers that need it: after a
  // load, every placed reader of `x` that is not 8 bits wide; before a store, the store and the
  // readers after it that are not 8 bits wide.
  void InsertOperandConversion(Instruction* position, bool is_signed, bool plain, Operand* x);

 private:
  bool mov_unsigned_loads_;
};

}  // namespace translation

#endif  // IPU_COMPILER_MACHINE_SPECIFIC_EMULATE_8BIT_IO_H_
