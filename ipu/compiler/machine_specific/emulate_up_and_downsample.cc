#include "ipu/compiler/machine_specific/emulate_up_and_downsample.h"

#include <algorithm>
#include <cstdlib>

#include "base/logging.h"
#include "base/math_helpers.h"
#include "ipu/compiler/representation/input_output_buffer.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/instruction_builder.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/block_util.h"
#include "ipu/compiler/translation/io_instruction_util.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

Operand* Constant(int64_t value) { return CreateConstantOperand(OPERAND_CONSTANT_Constant, value); }

bool IsNullOperand(const Operand* operand) {
  return operand->IsConstant() && operand->ConstantType() == OPERAND_CONSTANT_Null;
}

// value / divisor with the magnitude rounded up.
int64_t CeilDivide(int64_t value, int64_t divisor) {
  const int64_t magnitude = (std::llabs(value) + std::llabs(divisor) - 1) / std::llabs(divisor);
  return ((value < 0) != (divisor < 0)) ? -magnitude : magnitude;
}

// A vector `opcode` of the inputs with one fresh output of `register_type`, with the modifiers of
// `transfer`, to be placed in the block of `place` (a pipelined load's stall may sit in a loop the
// load is outside of).
Instruction* Vector(int register_type, int opcode, const Instruction* transfer, const Instruction* place,
                    Operand* in0, Operand* in1 = nullptr, Operand* in2 = nullptr) {
  Instruction* inst = CreateInstruction(place, opcode);
  inst->set_modifiers(transfer->modifiers());
  for (Operand* input : {in0, in1, in2}) {
    if (input != nullptr) inst->AddInput(input);
  }
  inst->AddOutput(CreateRegisterOperand(register_type, -1));
  return inst;
}

// The transfer's constant width and height (inputs 10 and 11) divided by the buffer's divisors.
void DivideSizes(Instruction* inst, const InputOutputBuffer* buffer) {
  ReplaceInput(inst, 10, Constant(CeilDivide(ReadConstant(inst->Input(10)), buffer->divisor_x_)));
  ReplaceInput(inst, 11, Constant(CeilDivide(ReadConstant(inst->Input(11)), buffer->divisor_y_)));
}

// The stall that hands over the sheet `load` reads: the one consuming its output 0, or, when that
// one only waits for the transfer, the stall the value reaches through a loop's back edge (a
// pipelined load fetches the next iteration's sheet, which is drained unread after the loop).
// Null when no stall reads the sheet.
Instruction* GetDataStall(const Instruction* load) {
  Instruction* stall = GetConsumingStall(load);
  if (stall->GetNumDataOutputs() > 0) return stall;
  Operand* interlock = load->Output(0);
  for (Instruction* consumer : interlock->consumers()) {
    if (consumer->Opcode() != OPCODE_endloop) continue;
    const int slot = GetInputIndex(consumer, interlock);
    const Instruction* loop = GetBlockStart(consumer);
    if (loop == nullptr || slot < GetBlockImportIndex(consumer) || slot >= static_cast<int>(loop->Outputs().size())) {
      continue;
    }
    Instruction* carried = GetFirstConsumerThroughBlocks(loop->Output(slot));
    if (carried != nullptr && carried->Opcode() == OPCODE_stall && carried->GetNumDataOutputs() > 0) return carried;
  }
  return nullptr;
}

}  // namespace

EmulateUpAndDownsample::EmulateUpAndDownsample(Program* program, const StencilProcessorDescription& description,
                                               const TranslatorOptions& options)
    : BaseTranslation(program),
      description_(description),
      options_(options),
      emulate_upsample_(options.emulate_upsample_) {}

void EmulateUpAndDownsample::Translate() {
  auto& list = program_->instructions();
  for (auto it = list.begin(); it != list.end();) {
    Instruction* inst = *it;
    ++it;
    const int opcode = inst->Opcode();
    if (opcode != OPCODE_stsheet && opcode != OPCODE_ldsheet) continue;
    if (inst->HasModifier(INSTRUCTION_MODIFIER_raw)) continue;
    const InputOutputBuffer* buffer = GetAccessedBuffer(inst);
    if (buffer->divisor_x_ == 1 && buffer->divisor_y_ == 1) continue;
    if (opcode == OPCODE_stsheet) {
      EmulateDownsample(inst);
    } else if (emulate_upsample_) {
      EmulateUpsample(inst);
    }
  }
}

void EmulateUpAndDownsample::EmulateDownsample(Instruction* inst) {
  const InputOutputBuffer* buffer = GetAccessedBuffer(inst);
  int64_t compact_x = std::min<int64_t>(description_.simd_width_, buffer->divisor_x_);
  if (compact_x == options_.custom_stride_x_) compact_x = description_.simd_width_;
  int64_t compact_y = std::min<int64_t>(description_.simd_height_, buffer->divisor_y_);
  if (compact_y == options_.custom_stride_y_) compact_y = description_.simd_height_;
  CHECK(base::is_power_of_two(compact_x) && base::is_power_of_two(compact_y));
  Instruction* stall = inst->Outputs().empty() ? nullptr : GetFirstOutputConsumer(inst);
  for (size_t i = STSHEET_INPUT_DATA; i < inst->Inputs().size(); ++i) {
    Operand* data = inst->Input(static_cast<int>(i));
    // Dependencies that scheduling appends after the stored components order the store; they
    // carry no value to compact.
    if (IsNullOperand(data) || !data->IsData()) continue;
    const int register_type = data->IsRegister() ? data->RegisterType() : OPERAND_REGISTER_Temp;
    Instruction* t = Vector(OPERAND_REGISTER_Temp, OPCODE_mmov, inst, inst, data);
    Instruction* c = Vector(OPERAND_REGISTER_Temp, OPCODE_compact, inst, inst, t->Output(0), Constant(compact_x),
                            Constant(compact_y));
    Instruction* r = Vector(register_type, OPCODE_mmov, inst, inst, c->Output(0));
    for (Instruction* step : {t, c, r}) program_->InsertBefore(inst, step);
    ReplaceInput(inst, static_cast<int>(i), r->Output(0));
    if (stall != nullptr) ReplaceInputOperand(stall, data, r->Output(0));
  }
  CHECK(inst->Input(STSHEET_INPUT_WIDTH)->IsConstant());
  CHECK(inst->Input(STSHEET_INPUT_HEIGHT)->IsConstant());
  DivideSizes(inst, buffer);
  inst->AddModifier(INSTRUCTION_MODIFIER_raw);
}

void EmulateUpAndDownsample::EmulateUpsample(Instruction* inst) {
  const InputOutputBuffer* buffer = GetAccessedBuffer(inst);
  const int64_t ex = std::min<int64_t>(buffer->divisor_x_, description_.simd_width_);
  const int64_t ey = std::min<int64_t>(buffer->divisor_y_, description_.simd_height_);
  if (!base::is_power_of_two(ex) || !base::is_power_of_two(ey)) return;
  Instruction* stall = GetDataStall(inst);
  if (stall != nullptr && stall->Input(1)->IsScalar()) return;
  if (stall != nullptr) ExpandStallOutputs(inst, stall, ex, ey);
  CHECK(inst->Input(LDSHEET_INPUT_WIDTH)->IsConstant());
  CHECK(inst->Input(LDSHEET_INPUT_HEIGHT)->IsConstant());
  DivideSizes(inst, buffer);
  ReplaceInput(inst, LDSHEET_INPUT_SHIFT_X, Constant(0));
  ReplaceInput(inst, LDSHEET_INPUT_SHIFT_Y, Constant(0));
  inst->AddModifier(INSTRUCTION_MODIFIER_raw);
}

void EmulateUpAndDownsample::ExpandStallOutputs(Instruction* inst, Instruction* stall, int64_t ex, int64_t ey) {
  Operand* shift_x = inst->Input(LDSHEET_INPUT_SHIFT_X);
  Operand* shift_y = inst->Input(LDSHEET_INPUT_SHIFT_Y);
  // The loads of a pipelined loop (before it and inside it) hand their sheets to one stall, whose
  // outputs are expanded once, with the shifts of the first of them.
  const auto done = expanded_stalls_.find(stall);
  if (done != expanded_stalls_.end()) {
    const bool same_shift = AreOperandsEqual(program_, done->second.first, shift_x) &&
                            AreOperandsEqual(program_, done->second.second, shift_y);
    CHECK(same_shift) << "loads of one sheet shifted differently: " << inst->ToString();
    return;
  }
  expanded_stalls_[stall] = {shift_x, shift_y};
  // The expansion reads the shifts where the stall is, inside the loops it may sit in.
  for (Operand* shift : {shift_x, shift_y}) {
    if (shift->IsRegister()) ImportIntoEnclosingBlocks(shift, stall);
  }
  Instruction* position = stall;
  for (int i = 0; i < static_cast<int>(stall->Outputs().size()); ++i) {
    Operand* data = stall->Output(i);
    // Dependencies that scheduling appends after the loaded components order what follows the
    // stall; they carry no value to expand and stay where they are.
    if (!data->IsData()) continue;
    Operand* fresh = CreateRegisterOperand(data->RegisterType(), -1);
    Instruction* u = Vector(data->IsShiftClass() ? OPERAND_REGISTER_Shift : OPERAND_REGISTER_Temp, OPCODE_mmov, inst,
                            stall, fresh);
    Instruction* e = Vector(OPERAND_REGISTER_Temp, OPCODE_expand, inst, stall, u->Output(0), Constant(ex), Constant(ey));
    Instruction* s = Vector(OPERAND_REGISTER_Temp, OPCODE_shift, inst, stall, e->Output(0), shift_x, shift_y);
    Instruction* f = Vector(data->RegisterType(), OPCODE_mmov, inst, stall, s->Output(0));
    for (Instruction* step : {u, e, s, f}) {
      program_->InsertAfter(position, step);
      position = step;
    }
    Operand* old_output = SwapOutput(stall, i, fresh);
    Operand* tmp = f->Output(0);
    if (!tmp->consumers().empty()) LOG(FATAL) << "Check failed: tmp->consumers_.empty() ";
    SetOutput(f, 0, old_output);
  }
}

}  // namespace translation
