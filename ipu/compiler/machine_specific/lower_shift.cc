#include "ipu/compiler/machine_specific/lower_shift.h"

#include <algorithm>
#include <cstdlib>
#include <string>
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

std::string LowerShift::Unlowerable(const Instruction* shift) const {
  const Operand* source = shift->Input(0);
  for (int axis = 0; axis < 2; ++axis) {
    const Operand* distance = shift->Input(1 + axis);
    const int64_t wrap = Wrap(axis, source);
    if (distance->IsConstant() || base::is_power_of_two(wrap)) continue;
    // The remainder of a run-time distance is taken with a mask of the ring's bits.
    return "program " + program_->name() + " shifts " + source->ToString() + " along " + (axis == 0 ? "x" : "y") +
           " by a distance in a register, " + distance->ToString() + ", and its sheet comes round after " +
           std::to_string(wrap) + " lanes, no power of two: only a constant distance moves it";
  }
  return "";
}

void LowerShift::Translate() {
  refused_ = false;
  if (refusal_ != nullptr) {
    for (const Instruction* shift : program_->instructions()) {
      if (shift->Opcode() != OPCODE_shift) continue;
      const std::string reason = Unlowerable(shift);
      if (reason.empty()) continue;
      *refusal_ = reason;
      refused_ = true;
      return;
    }
  }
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
  // The neighbour reads come round after the sheet's wrap (with the halo only for a halo sheet):
  // past half of it a positive distance goes the shorter way round; a negative one stays.
  int64_t g = distance % wrap;
  if (std::llabs(wrap - g) < std::llabs(g)) g -= wrap;
  if (g == 0) return nullptr;
  // The value between the steps is a register like the shift's result, but keeps the halo of a
  // halo source: a path round the ring goes through its halo lanes.
  const Operand* kind = source->HasHalo() ? source : shift->Output(0);
  while (true) {
    const int64_t step = std::clamp(g, -kMaxStep, kMaxStep);
    Instruction* read = CreateInstruction(shift, OPCODE_rdnxyi);
    read->set_modifiers(shift->modifiers());
    read->AddInput(source);
    read->AddInput(CreateConstantOperand(OPERAND_CONSTANT_MemImm, (step & 0xf) | (int64_t{axis} << 8)));
    program_->InsertBefore(shift, read);
    if (step == g) return read;
    source = CreateSimilarRegisterOperand(kind);
    read->AddOutput(source);
    g -= step;
  }
}

Instruction* LowerShift::LowerRegisterDistance(Instruction* shift, int axis, Operand* source, Operand* distance) {
  const int64_t wrap = Wrap(axis, source);
  CHECK(base::is_power_of_two(wrap));
  const InstructionModifiers signed16 = SignedB16Modifiers();
  // m, the distance modulo the wrap in -wrap/2 .. wrap/2 - 1: its low log2(wrap) bits,
  // sign-extended (a shift by 16 - log2(wrap) each way, wrap - 4 for the wrap of 16).
  const int64_t amount = 16 - Log2(wrap);
  Instruction* up = BuildInstruction(OPCODE_shl, signed16, distance, Constant(amount));
  Operand* remaining = BuildInstruction(OPCODE_shr, signed16, up->Output(0), Constant(amount))->Output(0);
  // Steps of at most four lanes cover |m| <= wrap / 2: the first clamped to -4 .. 4, the rest in
  // the last (two reads for the wrap of 16).
  const int64_t steps = std::max<int64_t>(1, (wrap / 2 + kMaxStep - 1) / kMaxStep);
  const int opcode = axis == 0 ? OPCODE_rdnx : OPCODE_rdny;
  // A Shift result when the shift's result has a halo; also between the steps of a halo source,
  // whose path round the ring goes through its halo lanes.
  const int kind =
      source->HasHalo() || shift->Output(0)->HasHalo() ? OPERAND_REGISTER_Shift : OPERAND_REGISTER_Temp;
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
