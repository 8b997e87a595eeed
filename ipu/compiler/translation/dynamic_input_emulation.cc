#include "ipu/compiler/translation/dynamic_input_emulation.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "base/logging.h"
#include "ipu/compiler/machine_specific/lowering_builders.h"
#include "ipu/compiler/representation/bounds.h"
#include "ipu/compiler/representation/input_output_buffer.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/io_instruction_util.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/input_emulation_util.h"
#include "ipu/compiler/translation/alignment_inference.h"
#include "ipu/compiler/translation/bounds_inference.h"
#include "ipu/compiler/translation/loop_util.h"
#include "ipu/compiler/translation/translator_util.h"
#include "ipu/hal/common.h"

namespace translation {
namespace {

using lowering::Const;
using lowering::Op;
using lowering::S16;

constexpr int kXOffset = GRID_X_COORD + GRID_COORD_OFFSET;
constexpr int kYOffset = GRID_Y_COORD + GRID_COORD_OFFSET;

// The first value >= `from` congruent to `alignment` modulo `step` (step 1: the first integer).
int64_t FirstAligned(double from, int64_t step, const Alignment& alignment) {
  const int64_t first = static_cast<int64_t>(std::ceil(from));
  if (step < 2) return first;
  return base::round_up_to_multiple(first, step, alignment.offset() % step);
}

}  // namespace

DynamicInputEmulation::DynamicInputEmulation(Program* program, const StencilProcessorDescription& description,
                                             int32_t enumeration_limit)
    : BaseTranslation(program), description_(description), enumeration_limit_(enumeration_limit) {}

DynamicInputEmulation::~DynamicInputEmulation() = default;

void DynamicInputEmulation::Translate() {
  AlignmentInference(program_).Translate();
  BoundsInference(program_).Translate();
  std::vector<Instruction*> work;
  for (Instruction* inst : program_->instructions()) {
    if (inst->Opcode() != OPCODE_input) continue;
    const bool dynamic = !inst->Input(kXOffset)->IsConstant() || !inst->Input(kYOffset)->IsConstant() ||
                         HasDynamicBufferId(inst);
    const bool constant_scales = inst->Input(GRID_X_COORD + GRID_COORD_SCALE)->IsConstant() &&
                                 inst->Input(GRID_Y_COORD + GRID_COORD_SCALE)->IsConstant();
    if (dynamic && constant_scales) work.push_back(inst);
  }
  for (Instruction* inst : work) {
    Rewrite(inst);
    if (refused_) return;
  }
}

bool DynamicInputEmulation::Refuse(Instruction* inst, const std::string& why) {
  if (refusal_ == nullptr) return false;
  const InputOutputBuffer* buffer = GetAccessedBuffer(inst);
  std::ostringstream reason;
  reason << "program " << program_->name() << " reads buffer " << (buffer != nullptr ? buffer->name_ : "?") << " "
         << why;
  *refusal_ = reason.str();
  refused_ = true;
  return true;
}

void DynamicInputEmulation::Rewrite(Instruction* inst) {
  Operand* x_offset = inst->Input(kXOffset);
  Operand* y_offset = inst->Input(kYOffset);
  if (HasDynamicBufferId(inst) && x_offset->IsConstant() && y_offset->IsConstant()) {
    SheetLoad(inst);
    return;
  }
  const Bounds bx = x_offset->IsConstant() ? Bounds(ReadConstant(x_offset)) : program_->bounds()[x_offset->id()];
  const Bounds by = y_offset->IsConstant() ? Bounds(ReadConstant(y_offset)) : program_->bounds()[y_offset->id()];
  const int64_t kx = std::max<int64_t>(program_->GetAlignment(x_offset).factor(), 1);
  const int64_t ky = std::max<int64_t>(program_->GetAlignment(y_offset).factor(), 1);
  const int64_t limit = kx * ky * enumeration_limit_;
  const double area = (bx.max_ - bx.min_) * (by.max_ - by.min_);
  // An unbounded axis gives an infinite or undefined area: it cannot be enumerated.
  if (!(area < static_cast<double>(limit))) {
    if (x_offset->IsScalar() && y_offset->IsScalar()) {
      SheetLoad(inst);
      return;
    }
    std::ostringstream why;
    why << "at per-lane offsets over " << bx << " x " << by << ": more offset pairs than the " << limit
        << " that are enumerated, and a sheet load needs offsets the same in every lane";
    if (Refuse(inst, why.str())) return;
    CHECK(false) << "Non-scalar dynamic offset region " << bx << "x" << by << " exceeds maximum size of " << limit;
  }
  Enumerate(inst);
}

void DynamicInputEmulation::Enumerate(Instruction* inst) {
  if (HasDynamicBufferId(inst) &&
      Refuse(inst, "chosen at run time at offsets chosen at run time: copies at fixed offsets need a fixed buffer")) {
    return;
  }
  CHECK(!HasDynamicBufferId(inst));
  Operand* x_offset = inst->Input(kXOffset);
  Operand* y_offset = inst->Input(kYOffset);
  const Bounds bx = x_offset->IsConstant() ? Bounds(ReadConstant(x_offset)) : program_->bounds()[x_offset->id()];
  const Bounds by = y_offset->IsConstant() ? Bounds(ReadConstant(y_offset)) : program_->bounds()[y_offset->id()];
  const Alignment ax = program_->GetAlignment(x_offset);
  const Alignment ay = program_->GetAlignment(y_offset);
  const int64_t kx = std::max<int64_t>(ax.factor(), 1);
  const int64_t ky = std::max<int64_t>(ay.factor(), 1);

  Instruction* memdep = nullptr;
  for (const Operand* input : inst->Inputs()) {
    if (input->IsData()) continue;
    memdep = CreateInstruction(inst, OPCODE_memdep);
    program_->InsertBefore(inst, memdep);
    MoveNonDataInputs(inst, memdep);
    break;
  }
  const int data_output = DataOutputIndex(inst);
  const int kind = inst->Output(data_output)->IsShiftClass() ? OPERAND_REGISTER_Sheet : OPERAND_REGISTER_Spill;

  // Copies start at the first offset of the operand's residue class, so that copy k holds offset
  // start + k * step exactly.
  const int64_t x_start = FirstAligned(bx.min_, kx, ax);
  const int64_t y_start = FirstAligned(by.min_, ky, ay);
  std::vector<Operand*> copies;
  int64_t nx = 0;
  for (int64_t y = y_start; static_cast<double>(y) <= by.max_; y += ky) {
    nx = 0;
    for (int64_t x = x_start; static_cast<double>(x) <= bx.max_; x += kx, ++nx) {
      Instruction* copy = CreateInstruction(inst, OPCODE_input);
      copy->set_modifiers(inst->modifiers());
      for (size_t i = 0; i < inst->Inputs().size(); ++i) {
        const int index = static_cast<int>(i);
        copy->AddInput(index == kXOffset ? Const(x) : index == kYOffset ? Const(y) : inst->Input(index));
      }
      Operand* copied = CreateRegisterOperand(kind, -1);
      copy->AddOutput(copied);
      program_->InsertBefore(inst, copy);
      if (memdep != nullptr) InsertGenericDependency(memdep, copy);
      while (copy->block_head() != nullptr && IsLoopInvariant(copy, false)) HoistOutOfBlock(copy);
      copies.push_back(copied);
    }
  }
  CHECK(!copies.empty()) << "No offset of " << bx << "x" << by << " lies in its alignment: " << inst->ToString();

  Operand* ox = x_offset;
  if (x_start != 0) ox = Op(OPCODE_add, {ox, Const(-x_start)}, &S16());
  if (ax.factor() >= 2) ox = Op(OPCODE_div, {ox, Const(kx)}, &S16());
  Operand* oy = y_offset;
  if (y_start != 0) oy = Op(OPCODE_add, {oy, Const(-y_start)}, &S16());
  if (ay.factor() >= 2) oy = Op(OPCODE_div, {oy, Const(ky)}, &S16());
  Operand* index = Op(OPCODE_mad, {oy, Const(nx), ox}, &S16());
  InsertProducerBefore(inst, index);

  Instruction* select = CreateInstruction(inst, OPCODE_vldpm);
  select->set_modifiers(inst->modifiers());
  select->AddInput(Const(0));
  select->AddInput(Const(255));
  select->AddInput(index);
  select->AddInput(CreateConstantOperand(OPERAND_CONSTANT_InternalConstant, 1));
  for (Operand* copied : copies) select->AddInput(copied);
  MoveOutput(inst, data_output, select, -1);
  MoveNonDataOutputs(inst, select);
  program_->InsertBefore(inst, select);
  RemoveRewritten(program_, inst);
}

void DynamicInputEmulation::SheetLoad(Instruction* inst) {
  // A sheet at a run-time origin holds one sample per lane: a buffer scaled or divided by more than
  // 1 cannot be read through it.
  const bool unit_grid = inst->IsConstantInt(GRID_X_COORD + GRID_COORD_SCALE, 1) &&
                         inst->IsConstantInt(GRID_Y_COORD + GRID_COORD_SCALE, 1) &&
                         inst->IsConstantInt(GRID_X_COORD + GRID_COORD_DIVISOR, 1) &&
                         inst->IsConstantInt(GRID_Y_COORD + GRID_COORD_DIVISOR, 1);
  if (!unit_grid) {
    const auto text = [&](int coord) {
      std::string out = std::to_string(ReadConstant(inst->Input(coord + GRID_COORD_SCALE)));
      if (!inst->IsConstantInt(coord + GRID_COORD_DIVISOR, 1)) {
        const Operand* divisor = inst->Input(coord + GRID_COORD_DIVISOR);
        out += "/" + (divisor->IsConstant() ? std::to_string(ReadConstant(divisor)) : std::string("?"));
      }
      return out;
    };
    std::ostringstream why;
    why << "scaled " << text(GRID_X_COORD) << " x " << text(GRID_Y_COORD) << " at offsets chosen at run time";
    Operand* x_offset = inst->Input(kXOffset);
    Operand* y_offset = inst->Input(kYOffset);
    if (!x_offset->IsConstant() || !y_offset->IsConstant()) {
      const Bounds bx = x_offset->IsConstant() ? Bounds(ReadConstant(x_offset)) : program_->bounds()[x_offset->id()];
      const Bounds by = y_offset->IsConstant() ? Bounds(ReadConstant(y_offset)) : program_->bounds()[y_offset->id()];
      why << " (x " << bx << ", y " << by << ", more offset pairs than " << enumeration_limit_
          << " per unit of their alignment)";
    } else {
      why << " (its buffer chosen at run time)";
    }
    why << ": a sheet load at a run-time origin reads only a buffer of scale and divisor 1";
    if (Refuse(inst, why.str())) return;
  }
  CHECK(inst->IsConstantInt(GRID_X_COORD + GRID_COORD_SCALE, 1));
  CHECK(inst->IsConstantInt(GRID_Y_COORD + GRID_COORD_SCALE, 1));
  CHECK(inst->IsConstantInt(GRID_X_COORD + GRID_COORD_DIVISOR, 1));
  CHECK(inst->IsConstantInt(GRID_Y_COORD + GRID_COORD_DIVISOR, 1));
  const InputOutputBuffer& buffer = *GetAccessedBuffer(inst);
  if (buffer.max_offset_x_ - buffer.min_offset_x_ + 1 > (1 << 14) ||
      buffer.max_offset_y_ - buffer.min_offset_y_ + 1 > (1 << 14)) {
    std::ostringstream why;
    why << "at a run-time origin over offsets " << buffer.min_offset_x_ << " .. " << buffer.max_offset_x_ << " x "
        << buffer.min_offset_y_ << " .. " << buffer.max_offset_y_ << ": a sheet origin spans at most " << (1 << 14)
        << " offsets per axis";
    if (Refuse(inst, why.str())) return;
  }
  CHECK(buffer.max_offset_x_ - buffer.min_offset_x_ + 1 <= (1 << 14));
  CHECK(buffer.max_offset_y_ - buffer.min_offset_y_ + 1 <= (1 << 14));

  Operand* origin_x = Op(OPCODE_add,
                         {program_->GetScalarPositionOperand(0),
                          Op(OPCODE_add, {inst->Input(kXOffset), Const(-buffer.min_offset_x_)}, &S16())},
                         &S16());
  Operand* origin_y = Op(OPCODE_add,
                         {program_->GetScalarPositionOperand(1),
                          Op(OPCODE_add, {inst->Input(kYOffset), Const(-buffer.min_offset_y_)}, &S16())},
                         &S16());
  CHECK(origin_x->IsScalar());
  CHECK(origin_y->IsScalar());
  InsertProducerBefore(inst, origin_x);
  InsertProducerBefore(inst, origin_y);

  const int data_output = DataOutputIndex(inst);
  const bool shift_class = inst->Output(data_output)->IsShiftClass();
  IoOperands record;
  record.operands[0] = RequireScalar(inst->Input(GRID_BUFFER_ID));
  record.operands[1] = origin_x;
  record.operands[2] = origin_y;
  record.operands[3] = RequireScalar(inst->Input(GRID_Z_COORD));
  record.operands[10] = Const(description_.simd_width_ + (shift_class ? description_.halo_width_ : 0));
  record.operands[11] = Const(description_.simd_height_ + (shift_class ? description_.halo_height_ : 0));
  record.output_count = 1;
  record.output_register_type = shift_class ? OPERAND_REGISTER_Sheet : OPERAND_REGISTER_Spill;
  const auto [load, stall] = CreateIOInstructionWithStall(inst, OPCODE_ldsheet, inst->modifiers(), record);

  Operand* output = inst->Output(data_output);
  RemoveOutput(inst, data_output);
  InsertMove(inst, stall->Output(0), output, OPCODE_set);
  MoveNonDataInputs(inst, load);
  MoveNonDataOutputs(inst, stall);
  RemoveRewritten(program_, inst);
}

}  // namespace translation
