#include "ipu/compiler/machine_specific/lower_shift.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "base/logging.h"
#include "base/math_helpers.h"
#include "ipu/compiler/machine_specific/lowering_util.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/instruction_builder.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

// The most lanes one neighbour read moves.
constexpr int64_t kMaxStep = 4;

bool IsConstantZero(const Operand* operand) { return operand->IsConstant() && ReadConstant(operand) == 0; }

Operand* Constant(int64_t value) { return CreateConstantOperand(OPERAND_CONSTANT_Constant, value); }

int Log2(int64_t power_of_two) {
  int bits = 0;
  while ((int64_t{1} << bits) < power_of_two) ++bits;
  return bits;
}

}  // namespace

LowerShift::LowerShift(Program* program, const StencilProcessorDescription& description)
    : BaseTranslation(program), description_(description) {}

void LowerShift::Translate() {
  auto& list = program_->instructions();
  for (auto it = list.begin(); it != list.end();) {
    Instruction* shift = *it;
    ++it;
    if (shift->Opcode() != OPCODE_shift) continue;
    const bool x_zero = IsConstantZero(shift->Input(1));
    const bool y_zero = IsConstantZero(shift->Input(2));
    Operand* source = shift->Input(0);
    Instruction* last = nullptr;
    if (x_zero && !y_zero) {
      last = LowerAxis(shift, 1, source, shift->Input(2));
    } else if (!x_zero) {
      last = LowerAxis(shift, 0, source, shift->Input(1));
      if (!y_zero) {
        if (last != nullptr) {
          source = CreateSimilarRegisterOperand(shift->Output(0));
          last->AddOutput(source);
        }
        last = LowerAxis(shift, 1, source, shift->Input(2));
      }
    }
    if (last == nullptr) {
      last = CreateInstruction(shift, OPCODE_mmov);
      last->set_modifiers(shift->modifiers());
      last->AddInput(source);
      program_->InsertBefore(shift, last);
    }
    MoveOutput(shift, 0, last, -1);
    MoveNonDataInputs(shift, last);
    MoveNonDataOutputs(shift, last);
    const std::vector<Operand*> inputs = shift->Inputs();
    RemoveInstruction(shift, /*remove_dead_producers=*/true);
    ReleaseOperands(inputs, program_);
  }
}

int64_t LowerShift::Wrap(int axis, const Operand* source) const {
  if (axis == 0) return description_.simd_width_ + (source->HasHalo() ? description_.halo_width_ : 0);
  return description_.simd_height_ + (source->HasHalo() ? description_.halo_height_ : 0);
}

Instruction* LowerShift::LowerAxis(Instruction* shift, int axis, Operand* source, Operand* distance) {
  if (distance->IsConstant()) return LowerConstantDistance(shift, axis, source, ReadConstant(distance));
  return LowerRegisterDistance(shift, axis, source, distance);
}

Instruction* LowerShift::LowerConstantDistance(Instruction* shift, int axis, Operand* source, int64_t distance) {
  const int64_t wrap = Wrap(axis, source);
  int64_t g = distance % wrap;
  // Past half the wrap a positive distance goes the other way round; a negative one stays.
  if (std::llabs(wrap - g) < std::llabs(g)) g -= wrap;
  if (g == 0) return nullptr;
  while (true) {
    const int64_t step = std::clamp(g, -kMaxStep, kMaxStep);
    Instruction* read = CreateInstruction(shift, OPCODE_rdnxyi);
    read->set_modifiers(shift->modifiers());
    read->AddInput(source);
    read->AddInput(CreateConstantOperand(OPERAND_CONSTANT_MemImm, (step & 0xf) | (int64_t{axis} << 8)));
    program_->InsertBefore(shift, read);
    if (step == g) return read;
    source = CreateSimilarRegisterOperand(shift->Output(0));
    read->AddOutput(source);
    g -= step;
  }
}

Instruction* LowerShift::LowerRegisterDistance(Instruction* shift, int axis, Operand* source, Operand* distance) {
  const int64_t wrap = Wrap(axis, source);
  CHECK(base::is_power_of_two(wrap));
  // The distance modulo the wrap, in -wrap/2 .. wrap/2 - 1: its low log2(wrap) bits, sign-extended.
  const InstructionModifiers signed16 = SignedB16Modifiers();
  const int64_t amount = 16 - Log2(wrap);
  Instruction* up = BuildInstruction(OPCODE_shl, signed16, distance, Constant(amount));
  Operand* remaining = BuildInstruction(OPCODE_shr, signed16, up->Output(0), Constant(amount))->Output(0);
  // Steps of at most four lanes cover |m| <= wrap / 2.
  const int64_t steps = std::max<int64_t>(1, (wrap / 2 + kMaxStep - 1) / kMaxStep);
  const int opcode = axis == 0 ? OPCODE_rdnx : OPCODE_rdny;
  const int kind = shift->Output(0)->HasHalo() ? OPERAND_REGISTER_Shift : OPERAND_REGISTER_Temp;
  Instruction* read = nullptr;
  for (int64_t k = 0; k + 1 < steps; ++k) {
    Operand* clamped_low = BuildInstruction(OPCODE_max, signed16, Constant(-kMaxStep), remaining)->Output(0);
    Operand* step = BuildInstruction(OPCODE_min, signed16, Constant(kMaxStep), clamped_low)->Output(0);
    read = BuildVectorInstruction(kind, opcode, shift->modifiers(), source, step);
    source = read->Output(0);
    remaining = BuildInstruction(OPCODE_sub, signed16, remaining, step)->Output(0);
  }
  read = BuildVectorInstruction(kind, opcode, shift->modifiers(), source, remaining);
  InsertBefore(shift, read);
  Operand* unused = read->Output(0);
  RemoveOutput(read, 0);
  unused->DeleteIfUnused(program_);
  return read;
}

}  // namespace translation
