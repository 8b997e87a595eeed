/*
 * Expresses an operand as target * scale + offset by walking back through its producers until it
 * meets the target. The state is updated as the recursion returns, so each instruction applies its
 * factor or addend to what was gathered beneath it. Operands beside the path enter the offset as
 * ranges from the program's bounds, so the offset is only as tight as those entries.
 */
#include "ipu/compiler/translation/loop_util.h"

#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/program.h"

namespace translation {
namespace {

// Input `index` of `inst` as a constant, when it is one.
bool ReadConstantFactor(const Instruction* inst, int index, int64_t* value) {
  const Operand* input = inst->Input(index);
  if (!input->IsConstant() || !input->IsData()) return false;
  *value = inst->ReadConstantInput(index);
  return true;
}

// Keeps the low 32 bits, so a scale of 65536 times a factor of 65536 becomes 0.
int32_t Wrap32(int64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }

}  // namespace

bool ComputeValueBounds(LinearValueBounds* state, const Operand* operand) {
  if (operand == state->target) return true;
  // Two operand objects can name the same symbol, so symbols are also matched by their text.
  if (operand->IsSymbol() && state->target->IsSymbol() && operand->ToString() == state->target->ToString()) {
    return true;
  }
  const Instruction* producer = operand->producer_;
  if (producer == nullptr) return false;
  Program* program = producer->program_;
  const auto entry = [&](int index) -> Bounds { return program->bounds()[producer->Input(index)->id()]; };
  int64_t factor = 0;
  switch (producer->Opcode()) {
    case OPCODE_mov:
    case OPCODE_copy:
      return ComputeValueBounds(state, producer->Input(0));
    case OPCODE_mul:
      // The constant is checked before the recursion; the other way round, a failure here would
      // leave a changed state behind.
      if (!ReadConstantFactor(producer, 1, &factor) || !ComputeValueBounds(state, producer->Input(0))) return false;
      state->scale = Wrap32(static_cast<int64_t>(state->scale) * factor);
      state->offset = state->offset * Bounds(factor);
      return true;
    case OPCODE_shl: {
      if (!ReadConstantFactor(producer, 1, &factor) || !ComputeValueBounds(state, producer->Input(0))) return false;
      // The amount counts modulo 32, so 33 shifts by 1.
      const int shift = static_cast<int>(factor & 31);
      state->scale = Wrap32(static_cast<int64_t>(static_cast<uint32_t>(state->scale) << shift));
      state->offset = state->offset * Bounds(int64_t{1} << shift);
      return true;
    }
    case OPCODE_add:
      if (ComputeValueBounds(state, producer->Input(0))) {
        state->offset = state->offset + entry(1);
        return true;
      }
      if (ComputeValueBounds(state, producer->Input(1))) {
        state->offset = state->offset + entry(0);
        return true;
      }
      return false;
    case OPCODE_sub:
      if (!ComputeValueBounds(state, producer->Input(0))) return false;
      state->offset = state->offset - entry(1);
      return true;
    case OPCODE_mad:
    case OPCODE_madnn:
      if (!ReadConstantFactor(producer, 1, &factor)) return false;
      if (ComputeValueBounds(state, producer->Input(0))) {
        state->scale = Wrap32(static_cast<int64_t>(state->scale) * factor);
        // The factor scales the offset before the addend joins: offset [1, 2], factor 3 and addend
        // [4, 4] give [7, 10].
        state->offset = state->offset * Bounds(factor) + entry(2);
        return true;
      }
      if (ComputeValueBounds(state, producer->Input(2))) {
        state->offset = state->offset + entry(0) * Bounds(factor);
        return true;
      }
      return false;
    default:
      return false;
  }
}

}  // namespace translation
