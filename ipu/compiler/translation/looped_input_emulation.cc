/*
 * Replaces buffer inputs that a constant-bounds loop reads at an offset advancing in x or y, so
 * that the loop carries the data and shifts it each trip. Translate merges equivalent inputs and
 * queues the rest; IsEligible measures the motion into a LoopedInput, and ChooseForm picks a
 * rewrite from the shift, the trip count and the processor's sizes. The rewrites clone the read
 * before the loop with the counter fixed, add carried pairs to the loop and its end, and remove
 * the original. Registered clones join the queue, so a read in nested loops can move out level by
 * level.
 */
#include "ipu/compiler/translation/looped_input_emulation.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "base/logging.h"
#include "base/math_helpers.h"
#include "ipu/compiler/machine_specific/lowering_builders.h"
#include "ipu/compiler/representation/input_output_buffer.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/bit_width_optimization.h"
#include "ipu/compiler/translation/block_util.h"
#include "ipu/compiler/translation/bounds_inference.h"
#include "ipu/compiler/translation/input_emulation_util.h"
#include "ipu/compiler/translation/instruction_cluster.h"
#include "ipu/compiler/translation/io_instruction_util.h"
#include "ipu/compiler/translation/mem_imm_util.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

using lowering::Const;
using lowering::Op;
using lowering::S16;
using lowering::Zero;

constexpr int kXOffset = GRID_X_COORD + GRID_COORD_OFFSET;
constexpr int kYOffset = GRID_Y_COORD + GRID_COORD_OFFSET;
// Opcode traits of instructions that read or write memory: their copies wait for what the loop waits for.
constexpr uint32_t kMemoryTraits = 0x40000 | 0x80000;

int OffsetInput(int axis) { return axis == 0 ? kXOffset : kYOffset; }

Operand* DataOutput(const Instruction* inst) { return inst->Output(DataOutputIndex(inst)); }

Operand* MemImm(int64_t value) { return CreateConstantOperand(OPERAND_CONSTANT_MemImm, value); }
Operand* Internal(int64_t value) { return CreateConstantOperand(OPERAND_CONSTANT_InternalConstant, value); }

// A new, unplaced instruction in the context of `context` with `context`'s modifiers (unless
// `own_modifiers`), the inputs, and the outputs given (null: none).
Instruction* Make(const Instruction* context, int opcode, const std::vector<Operand*>& inputs,
                  const std::vector<Operand*>& outputs, bool context_modifiers = true) {
  Instruction* inst = CreateInstruction(context, opcode);
  if (context_modifiers) inst->set_modifiers(context->modifiers());
  for (Operand* input : inputs) inst->AddInput(input);
  for (Operand* output : outputs) inst->AddOutput(output);
  return inst;
}

// Whether a shift-class value reaches a shift through shift-class data outputs (not through block
// starts): for the axis x any shift counts; for y a shift whose x amount is not the constant 0.
bool ReachesShift(Operand* output, int axis) {
  if (!output->IsShiftClass()) return false;
  std::vector<Operand*> pending = {output};
  std::set<Operand*> seen;
  while (!pending.empty()) {
    Operand* value = pending.back();
    pending.pop_back();
    if (!seen.insert(value).second) continue;
    for (Instruction* consumer : value->consumers()) {
      if (consumer->IsBlockStart()) continue;
      if (consumer->Opcode() == OPCODE_shift) {
        // For y, a shift whose x amount is the constant 0 does not count, but its outputs are
        // still followed below, so a later shift can.
        if (axis == 0) return true;
        const Operand* amount = consumer->Input(1);
        if (!(amount->IsConstant() && ReadConstant(amount) == 0)) return true;
      }
      for (Operand* next : consumer->Outputs()) {
        if (next->IsData() && next->IsShiftClass()) pending.push_back(next);
      }
    }
  }
  return false;
}

}  // namespace

LoopedInputEmulation::LoopedInputEmulation(Program* program, const StencilProcessorDescription& description,
                                           bool register_pair)
    : BaseTranslation(program), description_(description), register_pair_(register_pair) {}

LoopedInputEmulation::~LoopedInputEmulation() = default;

void LoopedInputEmulation::set_max_range(int32_t max_range) {
  CHECK(base::is_power_of_two(max_range));
  max_range_ = max_range;
}

void LoopedInputEmulation::Translate() {
  // ComputeValueBounds reads the program's bounds, so they are inferred before the first
  // eligibility check.
  BoundsInference(program_).InferBounds();
  UpdateInstructionPositions(program_);
  // Gathered first because Register may remove an instruction from the list being walked.
  const std::vector<Instruction*> inputs = [this] {
    std::vector<Instruction*> found;
    for (Instruction* inst : program_->instructions()) {
      if (inst->Opcode() == OPCODE_input) found.push_back(inst);
    }
    return found;
  }();
  for (Instruction* inst : inputs) Register(inst);

  std::vector<Instruction*> dead;
  while (!worklist_.empty()) {
    Instruction* inst = worklist_.back();
    worklist_.pop_back();
    // Taken out of the table before any rewrite, so that a clone registered by a form cannot be
    // merged into the input that the form is about to remove.
    input_table_.Remove(inst);
    if (!(inst->pin_count_ >= 1)) LOG(FATAL) << "Check failed: pin_count_ >= 1 ";
    inst->Unpin();
    if (inst->program() == nullptr) {  // removed while it waited here
      delete inst;
      continue;
    }
    if (inst->IsDeadCode(false) && !inst->IsBlockEnd()) {
      dead.push_back(inst);
      continue;
    }
    LoopedInput looped;
    if (!IsEligible(inst, &looped)) continue;
    switch (ChooseForm(inst, looped)) {
      case Form::kNone: break;
      case Form::kShiftChain: ShiftChain(inst, looped); break;
      case Form::kSheet: SheetForm(inst, looped); break;
      case Form::kRegisterPair: RegisterPair(inst, looped); break;
      case Form::kSheetArray: SheetArray(inst, looped); break;
    }
    UpdateInstructionPositions(program_);
  }
  // Dead inputs that nothing revived go once nothing holds them.
  for (Instruction* inst : dead) {
    if (inst->program() != nullptr && !inst->IsPinned() && inst->IsDeadCode(false)) Remove(inst);
  }
  VerifyProgram(program_, false);
}

// Merges inst into an equivalent input from the table, or enters it in the table and the queue.
// Callers must go on with the returned instruction, since inst may have been removed.
Instruction* LoopedInputEmulation::Register(Instruction* inst) {
  Instruction* prev_inst = input_table_.FindEquivalent(inst, 32);
  if (prev_inst != nullptr) {
    CHECK(inst != prev_inst);
    ReplaceOperand(DataOutput(inst), DataOutput(prev_inst));
    Remove(inst);
    return prev_inst;
  }
  input_table_.Insert(inst);
  // Entries go in at the front and leave from the back, so the queue is first in, first out: with
  // A and B registered in that order, A is handled first and its clones wait behind B.
  worklist_.insert(worklist_.begin(), inst);
  inst->Pin();
  return inst;
}

void LoopedInputEmulation::Remove(Instruction* inst) { RemoveRewritten(program_, inst); }

// Gives the readers of inst the carried value and removes inst; shift is the instruction that
// moves that value on for the next trip.
void LoopedInputEmulation::ReplaceBeforeShift(Instruction* inst, Instruction* shift, Operand* value) {
  Operand* output = DataOutput(inst);
  // The carried value moves on only after every reader of this iteration's value.
  const std::vector<Instruction*> consumers(output->consumers().begin(), output->consumers().end());
  for (Instruction* consumer : consumers) InsertGenericDependency(consumer, shift);
  ReplaceOperand(output, value);
  Remove(inst);
}

// Decides whether the loop directly around inst can carry its data. The fields of looped are
// filled before the last test, so they may be used only after a true answer.
bool LoopedInputEmulation::IsEligible(Instruction* inst, LoopedInput* looped) const {
  Instruction* loop = inst->block_head();
  if (loop == nullptr || loop->Opcode() != OPCODE_loop || !HasConstantLoopBounds(loop)) return false;
  const Operand* counter = loop->Output(1);
  LinearValueBounds value;
  value.target = counter;
  int axis = 0;
  // y is tried only when x cannot be expressed through the counter. A read in which both follow
  // the counter is therefore taken as x and then refused below, where no other input may depend on
  // the loop.
  if (!ComputeValueBounds(&value, inst->Input(kXOffset))) {
    value = LinearValueBounds();
    value.target = counter;
    if (!ComputeValueBounds(&value, inst->Input(kYOffset))) return false;
    axis = 1;
  }
  for (size_t i = 0; i < inst->Inputs().size(); ++i) {
    if (static_cast<int>(i) == OffsetInput(axis)) continue;
    if (DependsOnInstruction(loop, inst->Input(static_cast<int>(i)))) return false;
  }
  if (IsConsumedBy(loop, DataOutput(inst))) return false;
  const InputOutputBuffer* buffer = GetAccessedBuffer(inst);
  const int64_t scale = axis == 0 ? buffer->scale_x_ : buffer->scale_y_;
  const ConstantLoopBounds bounds = GetConstantLoopBounds(loop);
  // Shifts move whole positions, so the division by the buffer's scale must be exact. A counter
  // factor of 4 with a step of 1 moves 4: a buffer scale of 2 gives a shift of 2, and a scale of 3
  // is refused.
  const int64_t moved = static_cast<int64_t>(value.scale) * bounds.step;
  if (scale == 0 || moved % scale != 0) return false;
  looped->loop = loop;
  looped->endloop = GetBlockEnd(loop);
  looped->axis = axis;
  looped->start = bounds.start;
  looped->step = bounds.step;
  looped->iterations = static_cast<int64_t>(std::floor(static_cast<double>(bounds.end - bounds.start) / bounds.step));
  looped->shift = moved / scale;
  // Data that stays put or moves backwards is not a looped read this pass can carry.
  return looped->shift > 0;
}

LoopedInputEmulation::Form LoopedInputEmulation::ChooseForm(Instruction* inst, const LoopedInput& looped) const {
  const int64_t w = looped.shift;
  const int64_t t = looped.iterations;
  const int64_t simd = looped.axis == 0 ? description_.simd_width_ : description_.simd_height_;
  const int64_t halo = looped.axis == 0 ? description_.halo_width_ : description_.halo_height_;
  // t trips need t - 1 shifts between them. With a max_range_ of 4 and a shift of 1, 5 trips
  // travel 4 and fit, while 6 trips do not.
  if (w * (t - 1) <= max_range_ && w < max_range_ && !ReachesShift(DataOutput(inst), looped.axis)) {
    return Form::kShiftChain;
  }
  // A shift larger than the halo is refused, and a smaller one is accepted only with
  // admit_partial_shift_.
  if (w > halo || (w < halo && !admit_partial_shift_)) return Form::kNone;
  // With a simd size of 16 and a shift of 2, 10 trips travel 18 and take the sheet; 9 trips travel
  // 16 and go to the pair or the array.
  if ((t - 1) * w > simd) return Form::kSheet;
  return register_pair_ ? Form::kRegisterPair : Form::kSheetArray;
}

// Copies inst and the producers it needs to just before the loop, with the counter replaced by the
// constant value and the data output by result. The copy thus reads what the loop would read on
// the trip where the counter equals value.
Instruction* LoopedInputEmulation::CloneBeforeLoop(Instruction* inst, const LoopedInput& looped, int64_t value,
                                                   Operand* result) {
  Instruction* loop = looped.loop;
  InstructionCluster cluster(loop->block_head(), program_, loop->block_head());
  cluster.AddWithProducers(loop, inst);
  std::map<Operand*, Operand*> map;
  // Values that enter the loop already exist before it, so they map to themselves.
  for (Operand* input : loop->Inputs()) map[input] = input;
  map[loop->Output(1)] = Const(value);
  map[DataOutput(inst)] = result;
  ClusterCloner cloner(cluster, map);
  Instruction* clone = nullptr;
  for (Instruction* copy : cloner.Clone()) {
    if ((copy->Meta() & kMemoryTraits) != 0) CopyNonDataInputs(loop, copy, false);
    program_->InsertBefore(loop, copy);
    for (const Operand* output : copy->Outputs()) {
      if (output == result) clone = copy;
    }
  }
  CHECK(clone != nullptr) << inst->ToString();
  UpdateInstructionPositions(program_);
  return clone;
}

// A form must read the returned operand, not the one it passed to CloneBeforeLoop, because the
// output of a merged clone has been replaced.
Operand* LoopedInputEmulation::RegisterClone(Instruction** clone) {
  Instruction* kept = Register(*clone);
  if (kept != *clone) {
    // An equivalent input already gives the value: the form reads it, and there is no clone left to
    // optimise.
    *clone = nullptr;
  }
  return DataOutput(kept);
}

void LoopedInputEmulation::OptimizeAddress(Instruction* clone, int axis) {
  if (clone == nullptr) return;
  Instruction* target = clone;
  // When the clone is a copy, the address inputs belong to the instruction that feeds it.
  if (target->Opcode() == OPCODE_copy && target->Input(0)->producer() != nullptr) {
    target = target->Input(0)->producer();
  }
  AddressOptimization(program_, AddressOptimization::VirtualAddressInputs())
      .OptimizeAddressInput(target, OffsetInput(axis));
}

// Carries one shift-class value: the clone supplies the first trip, the body reads h, and a shift
// at the end of the loop makes l for the next trip. With a shift of 1, the third trip sees the
// first data moved by 2, and the read inside the loop is gone.
void LoopedInputEmulation::ShiftChain(Instruction* inst, const LoopedInput& looped) {
  const int64_t dx = looped.dx();
  const int64_t dy = looped.dy();
  Operand* g = CreateShiftOperand(-1);
  Operand* h = CreateShiftOperand(-1);
  Operand* l = CreateShiftOperand(-1);
  Operand* m = CreateShiftOperand(-1);
  Instruction* clone = CloneBeforeLoop(inst, looped, looped.start, g);
  Operand* initial = RegisterClone(&clone);
  // initial may come from an equivalent input with other readers, so the loop starts from its own
  // copy.
  Operand* moved = InsertMove(looped.loop, initial, CreateShiftOperand(-1), OPCODE_copy);
  AddBlockOperandPair(looped.loop, moved, h);
  AddBlockOperandPair(looped.endloop, l, m);
  Instruction* shift = Make(inst, OPCODE_shift, {h, Const(dx), Const(dy)}, {l});
  program_->InsertBefore(looped.endloop, shift);
  ReplaceBeforeShift(inst, shift, h);
  OptimizeAddress(clone, looped.axis);
}

// Carries the data in a sheet. Each trip unpacks h, gives the unshifted value to the readers,
// packs the shifted one and lets an ldsheet fill in the edge, which makes l for the next trip.
// Because the buffer is still read for that edge, the travel may exceed one simd size.
void LoopedInputEmulation::SheetForm(Instruction* inst, const LoopedInput& looped) {
  const int axis = looped.axis;
  const int64_t dx = looped.dx();
  const int64_t dy = looped.dy();
  Operand* g = CreateSheetOperand(-1);
  Operand* h = CreateSheetOperand(-1);
  Operand* l = CreateSheetOperand(-1);
  Operand* m = CreateSheetOperand(-1);
  Operand* f = CreateShiftOperand(-1);
  Instruction* clone = CloneBeforeLoop(inst, looped, looped.start, f);
  Operand* initial = RegisterClone(&clone);
  program_->InsertBefore(looped.loop, Make(inst, OPCODE_mmov, {initial}, {g}));
  AddBlockOperandPair(looped.loop, g, h);
  AddBlockOperandPair(looped.endloop, l, m);

  Instruction* c = Make(inst, OPCODE_mmov, {h}, {CreateShiftOperand(-1)});
  Instruction* s = Make(inst, OPCODE_shift, {c->Output(0), Const(dx), Const(dy)}, {CreateShiftOperand(-1)});
  Instruction* u = Make(inst, OPCODE_mmov, {s->Output(0)}, {CreateSheetOperand(-1)});
  Instruction* r = Make(inst, OPCODE_mmov, {c->Output(0)}, {});
  // r takes over the output of inst from the unshifted value, while s and u prepare the next trip.
  // inst stays until the end because its inputs and modifiers are still read below.
  MoveOutput(inst, DataOutputIndex(inst), r, -1);
  for (Instruction* step : {c, s, u, r}) program_->InsertBefore(inst, step);

  // The sheet's far edge: the data one step ahead, relative to the buffer's first offset.
  const InputOutputBuffer& buffer = *GetAccessedBuffer(inst);
  const auto origin = [&](int position, int offset_input, int64_t delta, int64_t min_offset) {
    // Folded where the offset is a constant.
    Operand* offset = inst->Input(offset_input);
    // A constant offset of 3 with a delta of 1 and a min_offset of -2 becomes the constant 6;
    // otherwise the same sum is built from adds.
    Operand* relative = offset->IsConstant()
                            ? Const(ReadConstant(offset) + delta - min_offset)
                            : Op(OPCODE_add, {Op(OPCODE_add, {offset, Const(delta)}, &S16()), Const(-min_offset)}, &S16());
    Operand* result = Op(OPCODE_add, {program_->GetScalarPositionOperand(position), relative}, &S16());
    if (!result->IsScalar()) LOG(FATAL) << "Check failed: IsScalar() " << result->ToString();
    InsertProducerBefore(inst, result);
    return result;
  };
  Operand* ox = origin(0, kXOffset, dx, buffer.min_offset_x_);
  Operand* oy = origin(1, kYOffset, dy, buffer.min_offset_y_);
  IoOperands record;
  record.operands[0] = RequireScalar(inst->Input(GRID_BUFFER_ID));
  record.operands[1] = ox;
  record.operands[2] = oy;
  record.operands[3] = RequireScalar(inst->Input(GRID_Z_COORD));
  // The refill skips the part of the sheet the shift kept, along the axis of the motion.
  record.operands[8] = Const(axis == 0 ? description_.simd_width_ : 0);
  record.operands[9] = Const(axis == 0 ? 0 : description_.simd_height_);
  record.operands[10] = Const(description_.simd_width_ + description_.halo_width_);
  record.operands[11] = Const(description_.simd_height_ + description_.halo_height_);
  record.output_count = 1;
  record.output_register_type = OPERAND_REGISTER_Sheet;
  const auto [load, stall] = CreateIOInstructionWithStall(inst, OPCODE_ldsheet, inst->modifiers(), record);
  // The load takes the shifted sheet as an input because it refills just the edge, and the generic
  // dependency keeps it behind u. The finished sheet comes out of the stall instruction.
  load->AddInput(u->Output(0));
  SetOutput(stall, 0, l);
  InsertGenericDependency(u, load);
  Remove(inst);
  OptimizeAddress(clone, axis);
}

// Carries two shift-class values: carried[0] is what the readers see, and carried[1] is the data
// one simd size further on. Each trip shifts both and combines them through rdnxyi into the next
// carried[0]. One value ahead is enough because ChooseForm sends travel of at most one simd size
// here.
void LoopedInputEmulation::RegisterPair(Instruction* inst, const LoopedInput& looped) {
  const int axis = looped.axis;
  const int64_t dx = looped.dx();
  const int64_t dy = looped.dy();
  const int64_t simd = axis == 0 ? description_.simd_width_ : description_.simd_height_;
  const int64_t halo = axis == 0 ? description_.halo_width_ : description_.halo_height_;
  Operand* carried[2] = {nullptr, nullptr};
  Operand* next[2] = {nullptr, nullptr};
  Instruction* clones[2] = {nullptr, nullptr};
  for (int j = 0; j < 2; ++j) {
    Operand* p = CreateShiftOperand(-1);
    // The second clone uses the counter value at which the data has moved by one simd size: start
    // 0, step 1, shift 2 and simd 16 give 8. These clones are not registered, so they are neither
    // merged nor queued.
    clones[j] = CloneBeforeLoop(inst, looped, looped.start + j * simd * looped.step / looped.shift, p);
    Operand* moved = InsertMove(looped.loop, p, CreateShiftOperand(-1), OPCODE_copy);
    carried[j] = CreateShiftOperand(-1);
    next[j] = CreateShiftOperand(-1);
    AddBlockOperandPair(looped.loop, moved, carried[j]);
    AddBlockOperandPair(looped.endloop, next[j], CreateShiftOperand(-1));
  }
  Instruction* t = Make(inst, OPCODE_shift, {carried[0], Const(dx), Const(dy)}, {CreateShiftOperand(-1)});
  Instruction* n1 = Make(inst, OPCODE_shift, {carried[1], Const(dx), Const(dy)}, {next[1]});
  // The halo fills bits 0 to 3, the low four bits of simd fill bits 4 to 7 and its fifth goes to
  // bit 9; bit 8 marks y. A simd of 16 with a halo of 2 gives 514 along x and 770 along y.
  const int64_t control = (halo & 15) | ((simd & 15) << 4) | (axis == 1 ? 1 << 8 : 0) | (((simd >> 4) & 1) << 9);
  Instruction* n0 = Make(inst, OPCODE_rdnxyi, {next[1], MemImm(control), t->Output(0)}, {next[0]});
  for (Instruction* step : {t, n1, n0}) program_->InsertBefore(looped.endloop, step);
  ReplaceBeforeShift(inst, t, carried[0]);
  OptimizeAddress(clones[0], axis);
  OptimizeAddress(clones[1], axis);
}

// Carries n sheets, each read one simd size further on, as an array indexed in the loop. Each trip
// loads the element at f, hands it to the readers and stores it back shifted; then it shifts the
// following element, at e, and stores it into the array for the next trip.
void LoopedInputEmulation::SheetArray(Instruction* inst, const LoopedInput& looped) {
  const int axis = looped.axis;
  const int64_t dx = looped.dx();
  const int64_t dy = looped.dy();
  const int64_t simd = axis == 0 ? description_.simd_width_ : description_.simd_height_;
  // The distance of all trips in whole simd sizes, rounded up, plus one sheet ahead. With a simd
  // size of 16 and a shift of 2, 8 trips move 16 and need 2 sheets, while 9 trips move 18 and need
  // 3.
  const int64_t n = (looped.iterations * looped.shift + simd - 1) / simd + 1;
  const int64_t a = axis == 0 ? 1 : 2;
  const bool shift_class = DataOutput(inst)->IsShiftClass();
  std::vector<Operand*> carried;
  std::vector<Operand*> next;
  for (int64_t j = 0; j < n; ++j) {
    Operand* k = shift_class ? CreateSheetOperand(-1) : CreateSpillOperand(-1);
    // Element j is read at the counter value found as in RegisterPair, but here the clone is
    // registered and may be merged.
    Instruction* clone = CloneBeforeLoop(inst, looped, looped.start + looped.step * simd * j / looped.shift, k);
    Operand* value = RegisterClone(&clone);
    OptimizeAddress(clone, axis);
    Instruction* p = nullptr;
    if (j == 0) {
      p = Make(inst, OPCODE_mmov, {value}, {CreateSheetOperand(-1)});
      program_->InsertBefore(looped.loop, p);
    } else {
      Instruction* unpacked = Make(inst, OPCODE_mmov, {value}, {CreateShiftOperand(-1)});
      Instruction* shifted = Make(inst, OPCODE_shift,
                                  {unpacked->Output(0), Const(axis == 0 ? description_.halo_width_ : 0),
                                   Const(axis == 0 ? 0 : description_.halo_height_)},
                                  {CreateShiftOperand(-1)});
      p = Make(inst, OPCODE_mmov, {shifted->Output(0)}, {CreateSheetOperand(-1)});
      for (Instruction* step : {unpacked, shifted, p}) program_->InsertBefore(looped.loop, step);
    }
    carried.push_back(CreateSheetOperand(-1));
    next.push_back(CreateSheetOperand(-1));
    AddBlockOperandPair(looped.loop, p->Output(0), carried.back());
    AddBlockOperandPair(looped.endloop, next.back(), CreateSheetOperand(-1));
  }
  // The halo is added only across the motion: along x, a 16 by 16 processor with a halo of 2 gives
  // a region of 16 by 18.
  const int64_t region = EncodeMemImmOffset(0, 0, description_.simd_width_ + (axis == 1 ? description_.halo_width_ : 0),
                                            description_.simd_height_ + (axis == 0 ? description_.halo_height_ : 0));
  Operand* f = nullptr;
  Operand* e = nullptr;
  if (n == 2) {
    f = new PatchOperand(0);
    e = Const(a);
  } else {
    f = Op(OPCODE_shr, {looped.loop->Output(1), Const(base::floor_log2(simd))});
    e = Op(OPCODE_add, {f, Const(a)});
  }
  Instruction* q = Make(inst, OPCODE_quadrant, {MemImm(region), f}, {CreateTempOperand(-1)}, false);
  std::vector<Operand*> load_inputs = {Zero(), MemImm(255), q->Output(0), Internal(a)};
  for (Operand* g : carried) load_inputs.push_back(g);
  Instruction* cur = Make(inst, OPCODE_vldpm, load_inputs, {CreateSheetOperand(-1)});
  Instruction* moved = Make(inst, OPCODE_shift, {cur->Output(0), Const(dx), Const(dy)}, {CreateShiftOperand(-1)});
  std::vector<Operand*> stored;
  for (size_t j = 0; j < carried.size(); ++j) stored.push_back(CreateSheetOperand(-1));
  std::vector<Operand*> store_inputs = {MemImm(255), f, moved->Output(0), Internal(a)};
  for (Operand* g : carried) store_inputs.push_back(g);
  // The store writes new operands and leaves carried as it was, so the steps for the following
  // element must read stored.
  Instruction* store = Make(inst, OPCODE_vstpm, store_inputs, stored);
  Instruction* value = Make(inst, OPCODE_copy, {cur->Output(0)}, {});
  MoveOutput(inst, DataOutputIndex(inst), value, -1);
  Instruction* nxt = nullptr;
  if (n == 2) {  // e is the constant a: element 1
    nxt = Make(inst, OPCODE_mmov, {stored[1]}, {CreateShiftOperand(-1)});
  } else {
    std::vector<Operand*> inputs = {Zero(), MemImm(255), e, Internal(a)};
    for (Operand* g : stored) inputs.push_back(g);
    nxt = Make(inst, OPCODE_vldpm, inputs, {CreateSheetOperand(-1)});
  }
  Instruction* ahead = Make(inst, OPCODE_shift, {nxt->Output(0), Const(dx), Const(dy)}, {CreateShiftOperand(-1)});
  std::vector<Operand*> last_inputs = {MemImm(255), e, ahead->Output(0), Internal(a)};
  for (Operand* g : stored) last_inputs.push_back(g);
  Instruction* last = Make(inst, OPCODE_vstpm, last_inputs, next);
  // e may be computed from f, so the producers of f are placed first, and both come before the
  // steps that read them.
  if (f->producer() != nullptr) InsertProducerBefore(inst, f);
  if (e->producer() != nullptr) InsertProducerBefore(inst, e);
  for (Instruction* step : {q, cur, moved, store, value, nxt, ahead, last}) program_->InsertBefore(inst, step);
  // Removed last, since inst marks the place for the insertions above.
  Remove(inst);
}

}  // namespace translation
