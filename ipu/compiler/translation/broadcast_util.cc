/*
 * Decides from a broadcast's operands and then from each reader of its result whether the lane can
 * be spread over the array; a single unsuitable reader is enough to refuse.
 */
#include "ipu/compiler/translation/broadcast_util.h"

#include <cstdint>

#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {

bool SpreadsToVectorLanes(const Instruction* broadcast, const StencilProcessorDescription& description) {
  const Operand* output = broadcast->Output(0);
  const Operand* source = broadcast->Input(0);
  if (!output->IsScalar() || source->IsScalar() || !source->IsRegister()) return false;
  const Operand* x = broadcast->Input(BROADCAST_INPUT_X);
  const Operand* y = broadcast->Input(BROADCAST_INPUT_Y);
  if (!x->IsConstant() || !y->IsConstant()) return false;
  const int64_t lane_x = ReadConstant(x);
  const int64_t lane_y = ReadConstant(y);
  // Lanes count from zero, so a width of 16 accepts 0 to 15.
  if (lane_x < 0 || lane_x >= description.simd_width_ || lane_y < 0 || lane_y >= description.simd_height_) {
    return false;
  }
  // Without this check the loop below would accept a result that nobody reads.
  if (output->consumers().empty()) return false;
  for (const Instruction* consumer : output->consumers()) {
    if (consumer->IsBlockStart() || consumer->IsBlockEnd()) {
      // A pure import: no register of the block's own takes the value.
      for (size_t i = 0; i < consumer->Inputs().size(); ++i) {
        if (consumer->Input(static_cast<int>(i)) != output) continue;
        // Input i of a block instruction is paired with output i, so the index decides which
        // register would take the value.
        if (i < consumer->Outputs().size() &&
            consumer->Output(static_cast<int>(i))->ConstantType() != OPERAND_CONSTANT_Null) {
          return false;
        }
      }
      continue;
    }
    // A scalar reader needs the value in the scalar unit, and readers with side effects or
    // accesses are refused even when they are vector instructions.
    if (consumer->IsScalar() || (consumer->Meta() & (META_SIDE_EFFECTS | META_ACCESS)) != 0) return false;
  }
  return true;
}

}  // namespace translation
