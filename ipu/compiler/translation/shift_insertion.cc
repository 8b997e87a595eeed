/*
 * Replaces loads of neighbouring positions by one load and shifts across lanes, and rewrites the
 * shifts themselves to share distance. ShiftInsertion sorts `input` loads by a folded key, rounds
 * their offsets down to halo blocks and rebuilds each block of two or more loads around one
 * anchor. ShiftOptimization works on shifts that read a stall or a spill register: it moves a
 * common distance into the sheet load first, then chains the shifts of one value. Both remove what
 * they replace through the same walk over dead producers.
 */
#include "ipu/compiler/translation/shift_insertion.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "base/logging.h"
#include "ipu/compiler/representation/input_output_buffer.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/instruction_builder.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/instruction_scheduler.h"
#include "ipu/compiler/translation/io_instruction_util.h"
#include "ipu/compiler/translation/operand_with_offset.h"
#include "ipu/compiler/translation/translator_options.h"
#include "ipu/compiler/translation/translator_util.h"
#include "ipu/hal/common.h"
#include "ipu/hal/ipu_types.h"

namespace translation {
namespace {

// Unlike `%`, gives a remainder with the sign of `b`: FloorMod(-3, 20) is 17. A zero `b` returns
// `a` instead of dividing by zero.
int64_t FloorMod(int64_t a, int64_t b) {
  if (b == 0) return a;
  const int64_t r = a % b;
  return (r != 0 && ((r < 0) != (b < 0))) ? r + b : r;
}

// Guards the ReadConstant calls on inputs 1 and 2: a shift by a computed distance blocks the fold
// in FoldShiftIntoLoad and is skipped in ChainShifts.
bool HasConstantAmounts(const Instruction* inst) {
  return inst->Opcode() == OPCODE_shift && inst->Inputs().size() >= 3 && inst->Input(1)->IsConstant() &&
         inst->Input(2)->IsConstant();
}

// A base that is absent or scalar: the load's position is the same in every lane.
bool IsScalarOrAbsent(const Operand* base) { return base == nullptr || base->IsScalar(); }

// Stops with the comparison's text and both values when `a` differs from `b`.
template <typename T>
void CheckSame(const T& a, const T& b, const char* text, int line) {
  if (std::string* message = base_logging::Check_EQImpl(a, b, text)) {
    base_logging::LogMessageFatal(__FILE__, line, message).stream();
  }
}

// A `shift` of `value` by (x, y) placed before `position`, with the position's modifiers and a new
// Shift register as result.
Operand* InsertShift(Instruction* position, Operand* value, Operand* x, Operand* y) {
  Instruction* shift = CreateInstruction(position, OPCODE_shift);
  shift->AddInput(value);
  shift->AddInput(x);
  shift->AddInput(y);
  shift->AddOutput(CreateShiftOperand(-1));
  shift->set_modifiers(position->modifiers());
  // Made in the position's program and block: placed directly.
  position->program()->InsertBefore(position, shift);
  return shift->Output(0);
}

}  // namespace

ShiftInsertion::ShiftInsertion(Program* program, const StencilProcessorDescription& description)
    : BaseTranslation(program), stp_desc_(description), repository_(description, program) {}

ShiftInsertion::~ShiftInsertion() = default;

// Shifts move values by whole lanes, so two loads can share an anchor only when their subsampling
// phases agree. Folding the phase into the plane gives unequal phases unequal keys: with divisors
// 2 and 1 and plane 0, x offsets 2 and 3 both become 1, but their planes become 0 and 1.
AccessKey ShiftInsertion::FoldedKey(Instruction* input) const {
  AccessKey key = MakeAccessKey(repository_, input);
  // An offset copied from a constant is that constant: the anchor's materialised offset folds it.
  for (OperandWithOffset* offset : {&key.offset_x, &key.offset_y}) {
    if (offset->base != nullptr && offset->base->IsConstant()) {
      offset->offset += ReadConstant(offset->base);
      offset->base = nullptr;
    }
  }
  const InputOutputBuffer& buffer = program_->io_buffers()[key.index];
  const int64_t dx = buffer.divisor_x_;
  const int64_t dy = buffer.divisor_y_;
  const int64_t x = key.offset_x.offset;
  const int64_t y = key.offset_y.offset;
  // Lies between 0 and dx * dy - 1, so in the scaled plane no two pairs of plane and phase
  // collide.
  const int64_t phase = FloorMod(y, dy) * dx + FloorMod(x, dx);
  key.plane.offset = dx * dy * key.plane.offset + phase;
  key.offset_x.offset = x / dx;
  key.offset_y.offset = y / dy;
  return key;
}

void ShiftInsertion::Translate() {
  for (Instruction* inst : program_->instructions()) {
    if (inst->Opcode() != OPCODE_input) continue;
    // Looks at the operand itself: an offset register copied from a constant does not count as
    // constant here and can still be grouped.
    if (skip_constant_positions_ && inst->Input(GRID_X_COORD + GRID_COORD_OFFSET)->IsConstant() &&
        inst->Input(GRID_Y_COORD + GRID_COORD_OFFSET)->IsConstant()) {
      continue;
    }
    if (!inst->Input(GRID_X_COORD + GRID_COORD_SCALE)->IsConstant() ||
        !inst->Input(GRID_Y_COORD + GRID_COORD_SCALE)->IsConstant()) {
      continue;
    }
    // On a scaled axis an offset step is a sample within the lane's block, not a lane: a shift
    // across lanes cannot derive one such load from another.
    if (ReadConstant(inst->Input(GRID_X_COORD + GRID_COORD_SCALE)) != 1 ||
        ReadConstant(inst->Input(GRID_Y_COORD + GRID_COORD_SCALE)) != 1) {
      continue;
    }
    const AccessKey key = FoldedKey(inst);
    // A vector base can send lanes to unrelated positions, so the value a neighbour loaded need
    // not be the one wanted.
    if (!IsScalarOrAbsent(key.offset_x.base) || !IsScalarOrAbsent(key.offset_y.base) ||
        !IsScalarOrAbsent(key.plane.base)) {
      continue;
    }
    AccessKey group_key = key;
    // Members end up less than one halo from the group's start: with a halo of 4, offsets 0, 1 and
    // 3 fall into group 0 and offset 4 starts the next. Bases and plane stay in the key unrounded.
    group_key.offset_x.offset = base::round_down_to_multiple(key.offset_x.offset, stp_desc_.halo_width_, 0);
    group_key.offset_y.offset = base::round_down_to_multiple(key.offset_y.offset, stp_desc_.halo_height_, 0);
    groups_[group_key].insert({key, inst});
  }
  // Rewriting waits until the walk above is over, because it inserts and removes instructions.
  for (const auto& [group_key, group] : groups_) {
    if (group.size() > 1) ReplaceGroup(group_key, group);
  }
  // The anchor stands before the member with the lowest key, which may come late in the program,
  // so shifts of earlier members can precede the anchor they read. Scheduling restores the order.
  if (!groups_.empty()) ScheduleProgram(stp_desc_, TranslatorOptions(), program_);
}

void ShiftInsertion::ReplaceGroup(const AccessKey& group_key, const Group& group) {
  // The member with the lowest key, not the earliest in the program. It supplies the anchor's
  // modifiers and its inputs other than the two offsets.
  Instruction* first = group.begin()->second;
  const InputOutputBuffer& buffer = program_->io_buffers()[group_key.index];
  const int64_t dx = buffer.divisor_x_;
  const int64_t dy = buffer.divisor_y_;
  // The group's position and phase back in the buffer's own offsets.
  const int64_t encoded = group_key.plane.offset;
  // Takes the phase out of the folded plane again: with dx * dy = 2, a plane of 5 holds phase 5 -
  // 2 * 2 = 1.
  const int64_t phase = encoded - (encoded / (dx * dy)) * dx * dy;
  const int64_t x = group_key.offset_x.offset + phase % dx + static_cast<int32_t>(buffer.min_offset_x_);
  const int64_t y = group_key.offset_y.offset + phase / dx + static_cast<int32_t>(buffer.min_offset_y_);

  Instruction* anchor = CreateInstruction(first, OPCODE_input);
  anchor->AddOutput(CreateShiftOperand(-1));
  for (int i = 0; i <= GRID_Z_COORD; ++i) {
    if (i == GRID_X_COORD + GRID_COORD_OFFSET) {
      anchor->AddInput(OperandWithOffset{group_key.offset_x.base, x}.Materialize(SignedB16Modifiers(), first));
    } else if (i == GRID_Y_COORD + GRID_COORD_OFFSET) {
      anchor->AddInput(OperandWithOffset{group_key.offset_y.base, y}.Materialize(SignedB16Modifiers(), first));
    } else {
      anchor->AddInput(first->Input(i));
    }
  }
  anchor->set_modifiers(first->modifiers());
  program_->InsertBefore(first, anchor);
  // Computed from the finished anchor instead of copied from the group key, so the checks below
  // compare what the anchor really loads.
  const AccessKey anchor_key = FoldedKey(anchor);

  for (const Member& member : group) {
    Instruction* input = member.second;
    const AccessKey& input_key = member.first;
    CheckSame(anchor_key.offset_y.base, input_key.offset_y.base,
              "anchor_key.offset_y.base == input_key.offset_y.base", __LINE__);
    CheckSame(anchor_key.offset_x.base, input_key.offset_x.base,
              "anchor_key.offset_x.base == input_key.offset_x.base", __LINE__);
    CheckSame(anchor_key.plane, input_key.plane, "anchor_key.index == input_key.index", __LINE__);
    Operand* result = anchor->Output(0);
    // The y shift comes first and the x shift then reads its result. A member 1 right of and 2
    // below the start gets (0, 2), then (1, 0); one at the start takes the anchor itself.
    if (input_key.offset_y.offset != group_key.offset_y.offset) {
      result = InsertShift(input, result, CreateConstantOperand(OPERAND_CONSTANT_Zero, 0),
                           CreateConstantOperand(OPERAND_CONSTANT_Constant,
                                                 input_key.offset_y.offset - group_key.offset_y.offset));
    }
    if (input_key.offset_x.offset != group_key.offset_x.offset) {
      result = InsertShift(input,
                           result,
                           CreateConstantOperand(OPERAND_CONSTANT_Constant,
                                                 input_key.offset_x.offset - group_key.offset_x.offset),
                           CreateConstantOperand(OPERAND_CONSTANT_Zero, 0));
    }
    // Only output 0 is redirected below, so dependency operands would be lost with the load; such
    // a load stops the pass.
    const bool only_data = input->GetNumDataInputs() == static_cast<int>(input->Inputs().size()) &&
                           input->GetNumDataOutputs() == static_cast<int>(input->Outputs().size());
    if (!only_data) {
      base_logging::LogMessageFatal(__FILE__, __LINE__).stream()
          << "Check failed: !input->HasNonDataInput() && !input->HasNonDataOutput() ";
    }
    ReplaceOperand(input->Output(0), result);
    CHECK(input->Output(0)->consumers_.empty());
    RemoveWithDeadProducers(program_, input);
  }
}

void RemoveWithDeadProducers(Program* program, Instruction* inst) {
  std::vector<Operand*> operands;
  std::vector<Instruction*> pending = {inst};
  while (!pending.empty()) {
    Instruction* current = pending.back();
    pending.pop_back();
    // Operands and producers are collected while `current` still exists; nothing reads it after
    // its removal.
    operands.insert(operands.end(), current->Inputs().begin(), current->Inputs().end());
    operands.insert(operands.end(), current->Outputs().begin(), current->Outputs().end());
    std::vector<Instruction*> producers;
    for (Operand* input : current->Inputs()) {
      if (input->producer() != nullptr) producers.push_back(input->producer());
    }
    RemoveInstruction(current);
    // Tested only after the removal, when the producer has lost this reader. The search in
    // `pending` keeps a producer of several inputs from being queued twice.
    for (Instruction* producer : producers) {
      if (std::find(pending.begin(), pending.end(), producer) == pending.end() && producer->IsDeadCode(false) &&
          !producer->IsBlockEnd() && !producer->IsBlockStart()) {
        pending.push_back(producer);
      }
    }
  }
  std::set<Operand*> seen;
  for (Operand* operand : operands) {
    // An operand can be listed as one instruction's output and another's input; `seen` prevents a
    // second call on one already freed.
    if (seen.insert(operand).second) operand->DeleteIfUnused(program);
  }
}

ShiftOptimization::ShiftOptimization(Program* program, const StencilProcessorDescription& description)
    : BaseTranslation(program), stp_desc_(description) {}

ShiftOptimization::~ShiftOptimization() = default;

// With an array 16 wide and a halo of 4, the x period is 20 for a shift-class input and 16
// otherwise.
std::pair<int64_t, int64_t> ShiftOptimization::Periods(const Instruction* shift) const {
  const bool halo = shift->Input(0)->IsShiftClass();
  return {stp_desc_.simd_width_ + (halo ? stp_desc_.halo_width_ : 0),
          stp_desc_.simd_height_ + (halo ? stp_desc_.halo_height_ : 0)};
}

std::pair<int64_t, int64_t> ShiftOptimization::NormalizedAmounts(const Instruction* shift) const {
  const std::pair<int64_t, int64_t> periods = Periods(shift);
  return {FloorMod(ReadConstant(shift->Input(1)), periods.first),
          FloorMod(ReadConstant(shift->Input(2)), periods.second)};
}

void ShiftOptimization::Translate() {
  // Shift optimisation removes only copies, never a shift: the list of shifts stays valid.
  std::vector<Instruction*> shifts;
  for (Instruction* inst : program_->instructions()) {
    if (inst->Opcode() == OPCODE_shift) shifts.push_back(inst);
  }
  for (Instruction* shift : shifts) {
    Operand* value = shift->Input(0);
    Instruction* producer = value->producer();
    if (producer == nullptr) continue;
    if (producer->Opcode() == OPCODE_stall) {
      // Folding goes first so that chaining sees the distances it leaves behind.
      FoldShiftIntoLoad(shift);
      ChainShifts(shift->Input(0));
    } else if (value->IsRegister() && value->RegisterType() == OPERAND_REGISTER_Spill) {
      ChainShifts(producer->Input(0));
    } else if (producer->Opcode() == OPCODE_mmov && producer->Input(0)->IsRegister() &&
               producer->Input(0)->RegisterType() == OPERAND_REGISTER_Spill) {
      ChainShifts(producer->Input(0));
    }
  }
}

// The result stays within the period even when more is taken than is there: 1 less 3 with period
// 20 becomes 18.
void ShiftOptimization::SubtractShift(Instruction* shift, int64_t ax, int64_t ay) {
  const std::pair<int64_t, int64_t> periods = Periods(shift);
  const int64_t x = FloorMod(ReadConstant(shift->Input(1)) - ax, periods.first);
  const int64_t y = FloorMod(ReadConstant(shift->Input(2)) - ay, periods.second);
  ReplaceInput(shift, 1, CreateConstantOperand(OPERAND_CONSTANT_Constant, x));
  ReplaceInput(shift, 2, CreateConstantOperand(OPERAND_CONSTANT_Constant, y));
}

// The value must come from a stall, whose first input leads to the load. The minimum is taken per
// axis over all readers of the data: shifts by (3, 1) and (5, 1) put (3, 1) into the load and keep
// (0, 0) and (2, 0).
void ShiftOptimization::FoldShiftIntoLoad(Instruction* shift) {
  Instruction* stall = shift->Input(0)->producer();
  Instruction* load = stall->Input(0)->producer();
  if (load == nullptr) return;
  const InputOutputBuffer* buffer = GetAccessedBuffer(load);
  if (buffer != nullptr) {
    const PaddingParameter padding = program_->GetBufferPadding(buffer->name_);
    if (padding.method == PADDING_PERIODIC && padding.value_or_period == 0) return;
  }
  // Inputs 12 and 13 must still be 0, so a load that has already taken a distance is not given
  // another when its next shift is visited.
  if (load->Opcode() != OPCODE_ldsheet || load->Inputs().size() < 14) return;
  for (int i : {12, 13}) {
    if (!load->Input(i)->IsConstant() || ReadConstant(load->Input(i)) != 0) return;
  }
  // Starting caps; the shifts found below can only lower them.
  int64_t mx = 20;
  int64_t my = 20;
  std::vector<Instruction*> users;
  for (Operand* output : stall->Outputs()) {
    // Dependency outputs order the stall; only the readers of the loaded values take part.
    if (!output->IsData()) continue;
    for (Instruction* user : output->consumers()) {
      if (HasConstantAmounts(user) && user->Output(0)->IsShiftClass()) {
        const std::pair<int64_t, int64_t> amounts = NormalizedAmounts(user);
        mx = std::min(mx, amounts.first);
        my = std::min(my, amounts.second);
        if (std::find(users.begin(), users.end(), user) == users.end()) users.push_back(user);
      } else {
        mx = 0;
        my = 0;
        // Leaves only the inner loop. The zeros survive further outputs, since the minimum with a
        // non-negative distance stays 0.
        break;
      }
    }
  }
  if (mx == 0 && my == 0) return;
  ReplaceInput(load, 12, CreateConstantOperand(OPERAND_CONSTANT_Constant, mx));
  ReplaceInput(load, 13, CreateConstantOperand(OPERAND_CONSTANT_Constant, my));
  for (Instruction* user : users) SubtractShift(user, mx, my);
}

// Compares each constant shift only with the one before it. Shifts by (0, 1), (0, 3) and (2, 3)
// become (0, 1), then (0, 2) on the first result, then (2, 0) on the second.
void ShiftOptimization::ChainShifts(Operand* value) {
  std::vector<Instruction*> consumers;
  for (Instruction* consumer : value->consumers()) {
    if (std::find(consumers.begin(), consumers.end(), consumer) == consumers.end()) consumers.push_back(consumer);
  }
  if (consumers.size() < 2) return;
  // Positions may be stale after earlier rewrites.
  UpdateInstructionPositions(program_);
  std::stable_sort(consumers.begin(), consumers.end(),
                   [](const Instruction* a, const Instruction* b) { return a->position() < b->position(); });
  Instruction* previous = nullptr;
  std::pair<int64_t, int64_t> previous_amounts;
  for (Instruction* consumer : consumers) {
    Instruction* shift = SkipMoves(consumer);
    if (shift == nullptr || !HasConstantAmounts(shift)) continue;
    const std::pair<int64_t, int64_t> amounts = NormalizedAmounts(shift);
    if (previous != nullptr &&
        (previous_amounts.second == amounts.second || previous_amounts.first == amounts.first)) {
      // Must precede the change of input 0, whose class decides the periods used for the
      // subtraction.
      SubtractShift(shift, previous_amounts.first, previous_amounts.second);
      Operand* former = shift->Input(0);
      Instruction* former_producer = former->producer();
      // A former input without producer is freed by the replacement when nothing else reads it.
      ReplaceInput(shift, 0, previous->Output(0));
      if (former_producer != nullptr && former->consumers().empty()) RemoveWithDeadProducers(program_, former_producer);
    }
    previous = shift;
    // Keeps the distance from `value`, not the reduced one now in the instruction, so the next
    // comparison uses the same origin.
    previous_amounts = amounts;
  }
}

}  // namespace translation

// Lives in the global namespace beside Operand, where argument-dependent lookup finds it, and
// returns the message so that more can be appended.
base_logging::LogMessage& operator<<(base_logging::LogMessage& message, const Operand* operand) {
  message.stream() << operand;
  return message;
}
