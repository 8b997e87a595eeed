#include "ipu/compiler/memory_translation/translate_io_instructions.h"

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "base/logging.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

int64_t SheetOffsetValue(Program* program, const Operand* operand) {
  if (operand->IsSymbol()) return program->LookupSymbol(static_cast<const SymbolOperand*>(operand)->name());
  return operand->Read(program->ConstantContext());
}

int32_t IdOrNone(const Operand* operand) { return operand == nullptr ? -1 : operand->id(); }
int32_t IdOrNone(const Instruction* instruction) { return instruction == nullptr ? -1 : instruction->id(); }

template <typename T>
int Compare(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

int CompareSheetOffsets(Program* program, const Operand* a, const Operand* b) {
  if (a != nullptr && b != nullptr && a->IsConstant() && b->IsConstant()) {
    return Compare(SheetOffsetValue(program, a), SheetOffsetValue(program, b));
  }
  return Compare(IdOrNone(a), IdOrNone(b));
}

SheetId SheetId::Base() const {
  SheetId base = *this;
  base.sheet_offset = nullptr;
  base.vector_plane = false;
  return base;
}

bool SheetId::operator<(const SheetId& other) const {
  if (program != other.program) LOG(FATAL) << "Check failed: a.program == b.program ";
  if (buffer != other.buffer) return std::less<const InputOutputBuffer*>()(buffer, other.buffer);
  if (vector_plane != other.vector_plane) return !vector_plane;
  if (x != other.x) return x < other.x;
  if (y != other.y) return y < other.y;
  if (block != other.block) return IdOrNone(block) < IdOrNone(other.block);
  if (plane == other.plane) return CompareSheetOffsets(program, sheet_offset, other.sheet_offset) < 0;
  return plane < other.plane;
}

int32_t RegisterState::FindNearest(const Instruction* position, int32_t x, int32_t y) const {
  const int32_t newest = static_cast<int32_t>(entries_.size()) - 1;
  const int32_t oldest = std::max(0, newest - 15);
  int32_t best = -1;
  int64_t best_cost = 0;
  for (int32_t i = newest; i >= oldest; --i) {
    const Entry& entry = entries_[i];
    if (!IsSurroundingOrSameBlock(GetProducerBlock(entry.reg), position)) {
      LOG(FATAL) << "Check failed: IsSurroundingOrSameBlock(register_state.block_head(), cursor) ";
    }
    const int64_t cost = std::llabs(int64_t{entry.x} - x) + 4 * std::llabs(int64_t{entry.y} - y);
    if (best < 0 || cost < best_cost) {
      best = i;
      best_cost = cost;
    }
  }
  return best;
}

int32_t RegisterState::AddShifted(Instruction* position, int32_t entry_index, int32_t dx, int32_t dy) {
  CHECK(entry_index >= 0 && static_cast<size_t>(entry_index) < entries_.size()) << "No register state entry "
                                                                               << entry_index;
  const Entry entry = entries_[entry_index];
  Operand* shifted = CreateRegisterOperand(entry.reg->RegisterType(), -1);
  Instruction* shift = CreateInstruction(OPCODE_shift, position);
  shift->AddInput(entry.reg)
      ->AddInput(CreateConstantOperand(OPERAND_CONSTANT_Constant, dx))
      ->AddInput(CreateConstantOperand(OPERAND_CONSTANT_Constant, dy))
      ->AddOutput(shifted);
  if (entry.reg->producer() != nullptr) shift->set_modifiers(entry.reg->producer()->modifiers());
  position->program()->InsertBefore(position, shift);
  entries_.push_back({entry.x + dx, entry.y + dy, shifted, entry_index});
  return static_cast<int32_t>(entries_.size()) - 1;
}

Operand* ShiftToOffset(RegisterState* state, Instruction* position, int32_t x, int32_t y, int32_t max_shift_x,
                       int32_t max_shift_y) {
  int32_t entry = state->FindNearest(position, x, y);
  while (state->entries()[entry].y != y) {
    const int32_t step = std::clamp(y - state->entries()[entry].y, -max_shift_y, max_shift_y);
    entry = state->AddShifted(position, entry, 0, step);
  }
  while (state->entries()[entry].x != x) {
    const int32_t step = std::clamp(x - state->entries()[entry].x, -max_shift_x, max_shift_x);
    entry = state->AddShifted(position, entry, step, 0);
  }
  return state->entries()[entry].reg;
}

}  // namespace translation
