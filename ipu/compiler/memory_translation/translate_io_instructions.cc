/*
 * Replaces a program's grid input and output accesses with sheet loads and stores, or with direct
 * memory loads and stores when line-buffer IO is off. Translate first settles which buffers load
 * one sample at a time and refuses programs that cannot be handled, then translates the accesses
 * in program order and finally removes them. An access is reduced to a SheetId, the key under
 * which loads, registers and stores are shared, so accesses with equal keys reuse one transfer. A
 * read takes a register from LoadSheet and is brought to its offset by ShiftToOffset, which
 * records the intermediate registers for later reads. A write fills one slot of a store shared by
 * the samples of a plane. The buffer flags must be final before the first SheetId is built,
 * because they change the key.
 */
#include "ipu/compiler/memory_translation/translate_io_instructions.h"

#include <algorithm>
#include <cstdlib>
#include <functional>

#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "base/logging.h"
#include "ipu/compiler/representation/instruction_builder.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/representation/pipeline.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/representation/program_properties_helper.h"
#include "ipu/compiler/translation/io_instruction_util.h"
#include "ipu/compiler/translation/line_buffer_dependencies.h"
#include "ipu/compiler/translation/translator_util.h"
#include "ipu/hal/symbol_names.h"

namespace translation {
namespace {

// A symbolic constant has no value of its own and is looked up in the program; other operands are
// read in its constant context.
int64_t SheetOffsetValue(Program* program, const Operand* operand) {
  if (operand->IsSymbol()) return program->LookupSymbol(static_cast<const SymbolOperand*>(operand)->name());
  return operand->Read(program->ConstantContext());
}

// A null operand counts as id -1, so two nulls compare equal in the sheet ordering.
int32_t IdOrNone(const Operand* operand) { return operand == nullptr ? -1 : operand->id(); }
int32_t IdOrNone(const Instruction* instruction) { return instruction == nullptr ? -1 : instruction->id(); }

template <typename T>
int Compare(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// C++ division truncates toward zero, so the quotient is lowered by one when the signs differ and
// there is a remainder: FloorDiv(-1, 2) starts at 0 and returns -1. The divisor must not be zero.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// For a positive divisor the result lies in 0 .. b - 1 even when a is negative, as a sample index
// needs: FloorMod(-1, 2) is -1 - (-1 * 2) = 1.
int64_t FloorMod(int64_t a, int64_t b) { return a - FloorDiv(a, b) * b; }

Operand* Constant(int64_t value) { return CreateConstantOperand(OPERAND_CONSTANT_Constant, value); }

// The loads an access may assemble its sheets from (the grid sheet and its right, lower and
// lower-right neighbours).
constexpr int64_t kQuadrants = 4;

// Non-data operands are the dependencies that ConnectLoads carries over; without any, it adds no
// memdep for that side.
bool HasNonDataInput(const Instruction* inst) {
  for (const Operand* input : inst->Inputs()) {
    if (!input->IsData()) return true;
  }
  return false;
}

bool HasNonDataOutput(const Instruction* inst) {
  for (const Operand* output : inst->Outputs()) {
    if (!output->IsData()) return true;
  }
  return false;
}

// Returns null when the instruction has only non-data outputs, so callers that can meet such an
// access must test the result.
Operand* FirstDataOutput(const Instruction* inst) {
  for (Operand* output : inst->Outputs()) {
    if (output->IsData()) return output;
  }
  return nullptr;
}

// base * scale + offset before `position`; a constant without base.
Operand* MaterializeAffine(Instruction* position, Operand* base, int64_t scale, int64_t offset) {
  // The scale has no effect without a base, because the offset is then the whole value.
  if (base == nullptr) return Constant(offset);
  return InsertScaleAndOffset(position, base, scale, offset, 16, false);
}

void CheckScalar(const Operand* operand) {
  if (!operand->IsScalar()) LOG(FATAL) << "Check failed: operand->IsScalar() ";
}

// The ldsheet or stsheet whose interlock `stall` waits for.
Instruction* TransferOfStall(const Instruction* stall) { return stall->Input(0)->producer(); }

}  // namespace

// Three-way order of sheet offsets. Two constants compare by value, so separate operands that both
// hold 3 name the same sheet; any other pair, including one with a null, falls back to operand
// ids.
int CompareSheetOffsets(Program* program, const Operand* a, const Operand* b) {
  if (a != nullptr && b != nullptr && a->IsConstant() && b->IsConstant()) {
    return Compare(SheetOffsetValue(program, a), SheetOffsetValue(program, b));
  }
  return Compare(IdOrNone(a), IdOrNone(b));
}

// The key of the load as a whole: samples of one scale group differ only in sheet_offset, so
// clearing it makes them find the same transfer. Position, plane and block stay, since a change in
// these needs another load.
SheetId SheetId::Base() const {
  SheetId base = *this;
  base.sheet_offset = nullptr;
  base.vector_plane = false;
  return base;
}

// Ordering for the keyed containers. Each field is consulted only when those before it are equal,
// and two ids that are equal in all of them share a register state.
bool SheetId::operator<(const SheetId& other) const {
  if (program != other.program) LOG(FATAL) << "Check failed: a.program == b.program ";
  // The built-in < on pointers to unrelated objects gives no guaranteed order; std::less does.
  if (buffer != other.buffer) return std::less<const InputOutputBuffer*>()(buffer, other.buffer);
  if (vector_plane != other.vector_plane) return !vector_plane;
  if (x != other.x) return x < other.x;
  if (y != other.y) return y < other.y;
  if (block != other.block) return IdOrNone(block) < IdOrNone(other.block);
  if (plane == other.plane) return CompareSheetOffsets(program, sheet_offset, other.sheet_offset) < 0;
  return plane < other.plane;
}

// Finds the cheapest register to start shifting from, among the 16 newest entries. A row costs
// four times a column: for target (2, 1) an entry at (0, 1) costs 2 and wins over one at (2, 0),
// which costs 4. The scan runs from newest to oldest with a strict comparison, so a tie goes to
// the newer entry. Returns -1 when there are no entries.
int32_t RegisterState::FindNearest(const Instruction* position, int32_t x, int32_t y) const {
  const int32_t newest = static_cast<int32_t>(entries_.size()) - 1;
  const int32_t oldest = std::max(0, newest - 15);
  int32_t best = -1;
  int64_t best_cost = 0;
  for (int32_t i = newest; i >= oldest; --i) {
    const Entry& entry = entries_[i];
    // A register defined in a block that does not enclose the position might not have been
    // computed there, so reusing it would be wrong.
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

// Inserts one shift before the position and records its result with the index of the entry it came
// from, so later accesses can start from it. The caller keeps dx and dy within the hardware's
// limits.
int32_t RegisterState::AddShifted(Instruction* position, int32_t entry_index, int32_t dx, int32_t dy) {
  CHECK(entry_index >= 0 && static_cast<size_t>(entry_index) < entries_.size()) << "No register state entry "
                                                                               << entry_index;
  // Copied rather than referenced, because the push_back below may reallocate the vector.
  const Entry entry = entries_[entry_index];
  Operand* shifted = CreateRegisterOperand(entry.reg->RegisterType(), -1);
  Instruction* shift = CreateInstruction(OPCODE_shift, position);
  shift->AddInput(entry.reg)
      ->AddInput(CreateConstantOperand(OPERAND_CONSTANT_Constant, dx))
      ->AddInput(CreateConstantOperand(OPERAND_CONSTANT_Constant, dy))
      ->AddOutput(shifted);
  // The shift runs under the same modifiers as the instruction that produced its source; a
  // register without a producer has none to pass on.
  if (entry.reg->producer() != nullptr) shift->set_modifiers(entry.reg->producer()->modifiers());
  position->program()->InsertBefore(position, shift);
  entries_.push_back({entry.x + dx, entry.y + dy, shifted, entry_index});
  return static_cast<int32_t>(entries_.size()) - 1;
}

// Walks from the nearest entry to (x, y), first along y, then along x. With both limits at 2,
// going from (0, 0) to (3, 2) takes three shifts: (0, 2), (2, 2) and (3, 2). The state must
// already hold an entry, and the limits must be positive for the loops to end.
Operand* ShiftToOffset(RegisterState* state, Instruction* position, int32_t x, int32_t y, int32_t max_shift_x,
                       int32_t max_shift_y) {
  int32_t entry = state->FindNearest(position, x, y);
  while (state->entries()[entry].y != y) {
    // Clamping to both signs of the limit lets the same loop move up or down; the last step covers
    // just the remainder.
    const int32_t step = std::clamp(y - state->entries()[entry].y, -max_shift_y, max_shift_y);
    entry = state->AddShifted(position, entry, 0, step);
  }
  while (state->entries()[entry].x != x) {
    const int32_t step = std::clamp(x - state->entries()[entry].x, -max_shift_x, max_shift_x);
    entry = state->AddShifted(position, entry, step, 0);
  }
  return state->entries()[entry].reg;
}

TranslateInputOutputInstructions::TranslateInputOutputInstructions(Program* program,
                                                                   const StencilProcessorDescription& description,
                                                                   const TranslatorOptions& options)
    : BaseTranslation(program), stp_desc_(description), options_(options) {}

TranslateInputOutputInstructions::~TranslateInputOutputInstructions() = default;

void TranslateInputOutputInstructions::Translate() {
  // The repository exists only under this option, so its other uses test the pointer for null
  // first.
  if (options_.Validate()) sheet_repository_ = std::make_unique<SheetRepository>(stp_desc_, program_);
  if (options_.use_line_buffer_io_) program_->SetIntegerProperty("__option_use_linebuffer_io", 1);
  // Collected up front because translation inserts instructions into the list that this loop
  // walks.
  std::vector<Instruction*> accesses;
  for (Instruction* inst : program_->instructions()) {
    if ((inst->Meta() & 0x8) != 0) accesses.push_back(inst);
  }
  // A plane chosen at run time is moved to the buffer's first plane and clamped to its planes on the
  // 16-bit scalar lane (in element-width units of the buffer); bounds too wide for that, as those of
  // a value the program does not bound, are refused.
  for (Instruction* inst : accesses) {
    if (inst->Opcode() != OPCODE_input && inst->Opcode() != OPCODE_output) continue;
    if (inst->Input(GRID_Z_COORD)->IsConstant()) continue;
    const InputOutputBuffer& buffer = BufferOf(inst);
    const int64_t initial = buffer.initial_element_width_;
    // Width units per element, rounded up and at least 1: widths 8 and 2 give (8 + 2 - 1) / 2 = 4.
    // An initial width of zero counts as one unit.
    const int64_t q = initial == 0 ? 1 : std::max<int64_t>(1, (buffer.element_width_ + initial - 1) / initial);
    const int64_t first = q * buffer.min_z_;
    const int64_t last = q * (buffer.max_z_ - buffer.min_z_ + 1) - 1;
    // Moving to the first plane adds -first, so first may run from -32767 to 32768, whose
    // negations are the limits of a signed 16-bit value. With q = 2 and planes 0 .. 16383, last is
    // 2 * 16384 - 1 = 32767 and just passes; one more plane is refused.
    if (first >= -32767 && first <= 32768 && last <= 32767) continue;
    std::ostringstream reason;
    reason << "program " << program_->name() << (inst->Opcode() == OPCODE_input ? " reads" : " writes")
           << " buffer " << buffer.name_ << " at a plane chosen at run time that may be any of planes "
           << buffer.min_z_ << " .. " << buffer.max_z_
           << ", more than the 16-bit scalar lane clamps: the program must bound the plane within the buffer's "
              "planes";
    // Without a place to put the reason the refusal is fatal. Otherwise the caller gets the text
    // and the pass stops before any access is translated.
    if (refusal_ == nullptr) LOG(FATAL) << reason.str();
    *refusal_ = reason.str();
    refused_ = true;
    return;
  }
  // One sheet load of a buffer scaled by whole numbers moves every sheet of its scale group at once.
  // A group too large for the sheet entries (an access may assemble up to four loads of it) is
  // loaded one sheet at a time, which needs the plane of every access known at compile time.
  if (options_.use_line_buffer_io_) {
    const int64_t entries = GetAvailableSheetEntries(stp_desc_, *program_, options_);
    for (Instruction* inst : accesses) {
      if (inst->Opcode() != OPCODE_input) continue;
      InputOutputBuffer& buffer = BufferOf(inst);
      // Scales of 2 x 2 give 4 sheets, so four loads need 16 entries. With fewer, the buffer must
      // qualify for single-sample loads below, unless a divisor other than 1 keeps it on the group
      // load.
      const int64_t sheets = buffer.scale_x_ * buffer.scale_y_;
      // A buffer that a read at a run-time phase already loads one sample at a time is loaded so
      // everywhere.
      if (!buffer.single_sample_sheets_ &&
          (sheets * kQuadrants <= entries || buffer.divisor_x_ != 1 || buffer.divisor_y_ != 1)) {
        continue;
      }
      // Its stores would still move the whole group.
      const bool input_only = buffer.type_ == IO_INPUT;
      Operand* plane = inst->Input(GRID_Z_COORD);
      // The load's plane input is plane x group + sample; one computed at run time is taken apart
      // by shifts and masks on the scalar lane, which needs scales that are powers of two and
      // every encoded plane of the buffer within 16 bits.
      const auto power_of_two = [](int64_t v) { return v >= 1 && (v & (v - 1)) == 0; };
      // The largest encoded plane is (max_z + 1) * sheets - 1 and must not exceed 32767. With
      // scales of 2 x 2, planes up to 8191 pass, as 8192 * 4 = 32768.
      const bool run_time_plane_encodes = power_of_two(buffer.scale_x_) && power_of_two(buffer.scale_y_) &&
                                          buffer.min_z_ >= 0 && (buffer.max_z_ + 1) * sheets <= 32768;
      // A plane without a base is known at compile time and needs no taking apart, so the encoding
      // limits apply only to the others.
      if (input_only && plane->IsScalar() &&
          (GetAffineForm(plane, program_).base == nullptr || run_time_plane_encodes)) {
        // The flag belongs to the buffer and changes the SheetId of every access to it, which is
        // why this loop finishes before the first translation. Later reads of the buffer still
        // come through here to have their own plane checked.
        buffer.single_sample_sheets_ = true;
        continue;
      }
      std::ostringstream reason;
      reason << "program " << program_->name() << " loads buffer " << buffer.name_ << " scaled " << buffer.scale_x_
             << " x " << buffer.scale_y_
             << (!input_only ? " that it also writes"
                 : !plane->IsScalar() ? " at a plane chosen per lane"
                                      : " at a plane chosen at run time, which a single-sample load takes apart "
                                        "only for scales that are powers of two and at most 32768 / group planes")
             << ": " << sheets
             << " sheets at once, more than a quarter of the stencil processor's " << entries << " sheet entries";
      if (refusal_ == nullptr) LOG(FATAL) << reason.str();
      *refusal_ = reason.str();
      refused_ = true;
      return;
    }
  }
  // Translated accesses stay in the program until the last one is done; removal is a separate pass
  // over this list.
  std::vector<Instruction*> translated;
  for (Instruction* inst : accesses) {
    if (inst->Opcode() == OPCODE_output) {
      TranslateOutput(inst);
      translated.push_back(inst);
    } else if (inst->Opcode() == OPCODE_input) {
      TranslateInput(inst);
      translated.push_back(inst);
    }
  }
  for (Instruction* inst : translated) {
    // The operands are copied before the removal, since the instruction is no longer available to
    // list them afterwards.
    std::vector<Operand*> operands = inst->Inputs();
    operands.insert(operands.end(), inst->Outputs().begin(), inst->Outputs().end());
    RemoveInstruction(inst);
    // What only the removed access referred to goes with it.
    std::set<Operand*> seen;
    for (Operand* operand : operands) {
      // An operand used twice by the access is handled once, because the first call may already
      // have freed it.
      if (seen.insert(operand).second) operand->DeleteIfUnused(program_);
    }
  }
  UpdateInstructionPositions(program_);
}

// The buffer index must be readable at compile time and is checked against the program's buffers.
// The reference is mutable because Translate sets the single-sample flag through it.
InputOutputBuffer& TranslateInputOutputInstructions::BufferOf(Instruction* access) {
  const int64_t index = access->Input(GRID_BUFFER_ID)->Read(program_->ConstantContext());
  CHECK(index >= 0 && static_cast<size_t>(index) < program_->io_buffers().size())
      << "Buffer index " << index << " out of range in " << access->ToString();
  return program_->GetIOBuffer(index);
}

// Keeps one constant per value, owned by this pass, so a SheetId can hold the bare pointer without
// any instruction using the operand.
Operand* TranslateInputOutputInstructions::SharedConstant(int64_t value) {
  std::unique_ptr<Operand>& constant = constants_[value];
  if (constant == nullptr) constant.reset(Constant(value));
  return constant.get();
}

// Prefers the definition of the position that reaches this instruction and falls back to the
// program's own position operand. Index 0 is x and 1 is y.
Operand* TranslateInputOutputInstructions::PositionAt(Instruction* position, int index) {
  Operand* reaching = FindReachingDefinition(program_, index, position);
  return reaching != nullptr ? reaching : program_->GetScalarPositionOperand(index);
}

// Splits an access's constant offsets into an element offset and a sample within the scale group.
// With scale 2 and minimum offset -2, offset 1 becomes u = 3, which is element 1, sample column 1.
SheetId TranslateInputOutputInstructions::MakeSheetId(Instruction* access) {
  const InputOutputBuffer& buffer = BufferOf(access);
  SheetId id;
  id.program = program_;
  id.buffer = &buffer;
  id.vector_plane = !access->Input(GRID_Z_COORD)->IsScalar();
  const Operand* offset_x = access->Input(GRID_X_COORD + GRID_COORD_OFFSET);
  const Operand* offset_y = access->Input(GRID_Y_COORD + GRID_COORD_OFFSET);
  if (!offset_x->IsConstant() || !offset_y->IsConstant()) {
    LOG(FATAL) << "Check failed: offset_x->IsConstant() && offset_y->IsConstant() ";
  }
  const int64_t u = offset_x->Read(program_->ConstantContext()) - buffer.min_offset_x_;
  const int64_t v = offset_y->Read(program_->ConstantContext()) - buffer.min_offset_y_;
  const int64_t sx = buffer.scale_x_;
  const int64_t sy = buffer.scale_y_;
  // Samples are numbered row by row: with scales of 2 x 2, u = 3 and v = 1 give 1 + 2 * 1 = 3.
  // LoadSheet and GetOrCreateSheetStore index the group's sheets by this number.
  const int64_t sample = FloorMod(u, sx) + sx * FloorMod(v, sy);
  // Left null when a load delivers a single sheet; users of the id read null as sheet 0.
  if ((sx > 1 || sy > 1) && !buffer.single_sample_sheets_) id.sheet_offset = SharedConstant(sample);
  // True when one sheet and its halo reach the whole offset range, so x and y can stay as they
  // are. Offsets -1 .. 1 at scale 1 span 2 elements and need a halo of at least 2.
  const bool fits = FloorDiv(buffer.max_offset_x_ - buffer.min_offset_x_, sx) <= stp_desc_.halo_width_ &&
                    FloorDiv(buffer.max_offset_y_ - buffer.min_offset_y_, sy) <= stp_desc_.halo_height_;
  if (!fits && options_.use_halo_emulation_) {
    const int64_t cx = FloorDiv(u, sx);
    const int64_t cy = FloorDiv(v, sy);
    const Operand* data = access->Opcode() == OPCODE_output ? access->Input(10) : FirstDataOutput(access);
    // Data of the shift class gets a sheet placed at its own element offset, so for a read the
    // first register entry already matches and no shift is added.
    if (data != nullptr && data->IsShiftClass()) {
      id.x = static_cast<int32_t>(cx);
      id.y = static_cast<int32_t>(cy);
    } else {
      // The sheet that holds the offset in its lanes and halo; an offset on the sheet's edge in the
      // upper half of the range takes the sheet before, whose halo reaches it.
      auto place = [](int64_t c, int64_t halo, int64_t range, int64_t w, int64_t divisor) {
        int64_t origin = base::round_down_to_multiple(c, halo, 0);
        // Here c counts elements, while range and w are unscaled offsets. With halo 2, range 5 and
        // divisor 1, c = w = 4 rounds to 4 and, as 3 < 4, moves back to 2; c = w = 2 stays at 2
        // because 3 < 2 fails.
        if (FloorMod(c, halo) == 0 && (range + 1) / 2 < w && divisor == 1) origin -= halo;
        return static_cast<int32_t>(origin);
      };
      id.x = place(cx, stp_desc_.halo_width_, buffer.max_offset_x_ - buffer.min_offset_x_, u, buffer.divisor_x_);
      id.y = place(cy, stp_desc_.halo_height_, buffer.max_offset_y_ - buffer.min_offset_y_, v, buffer.divisor_y_);
    }
  }
  id.plane = GetAffineForm(access->Input(GRID_Z_COORD), program_);
  if (buffer.single_sample_sheets_) {
    CHECK(!id.vector_plane) << "A plane chosen per lane in " << access->ToString();
    // The sample is folded into the plane: plane 3 of a 2 x 2 group with sample 1 becomes 3 * 4 +
    // 1 = 13. A plane without a base gets scale 1, so that equal constants give equal ids.
    id.plane.scale = id.plane.base == nullptr ? 1 : id.plane.scale * sx * sy;
    id.plane.offset = id.plane.offset * sx * sy + sample;
  }
  // Ties the id to its block, so a register loaded in one block is not handed to an access in
  // another.
  id.block = access->block_head();
  return id;
}

// Gets the sheet's registers, shifts one to the access's element offset and puts it in place of
// the access's output. The element offsets are computed as in MakeSheetId, so they are in the same
// units as the state's entries.
void TranslateInputOutputInstructions::TranslateInput(Instruction* input) {
  const InputOutputBuffer& buffer = BufferOf(input);
  const SheetId id = MakeSheetId(input);
  const int64_t x = input->Input(GRID_X_COORD + GRID_COORD_OFFSET)->Read(program_->ConstantContext());
  const int64_t y = input->Input(GRID_Y_COORD + GRID_COORD_OFFSET)->Read(program_->ConstantContext());
  const int32_t ex = static_cast<int32_t>(FloorDiv(x - buffer.min_offset_x_, buffer.scale_x_));
  const int32_t ey = static_cast<int32_t>(FloorDiv(y - buffer.min_offset_y_, buffer.scale_y_));
  RegisterState* state = LoadSheet(input, id);
  Operand* value = ShiftToOffset(state, input, ex, ey, stp_desc_.max_shift_x_, stp_desc_.max_shift_y_);
  if (input->GetNumDataOutputs() != 1) LOG(FATAL) << "Check failed: 1 == inst->GetNumDataOutputs() ";
  Operand* output = FirstDataOutput(input);
  bool needs_move = false;
  for (Instruction* consumer : output->consumers()) {
    if ((consumer->Meta() & (0x10 | 0x200 | 0x400)) != 0) needs_move = true;
  }
  // Some consumers must keep the original output operand, so a move writes the value into it. The
  // output is detached from the access first, leaving the move as its definition; otherwise the
  // consumers read the shifted register directly.
  if (needs_move) {
    RemoveOutput(input, input->GetOutputIndex(output));
    InsertMove(input, value, output, OPCODE_set);
  } else {
    ReplaceOperand(output, value);
  }
}

// Returns the registers that hold this sheet, loading it on first use. The full id finds the
// register state, while the base id finds the loaded group, so a second sample of a group needs a
// new state but no new load.
RegisterState* TranslateInputOutputInstructions::LoadSheet(Instruction* input, const SheetId& id) {
  const SheetId base = id.Base();
  auto found = register_states_.find(id);
  if (found == register_states_.end()) {
    Operand* reg = nullptr;
    if (!options_.use_line_buffer_io_) {
      reg = LoadFromMemory(input, ComputeSheetAddress(input, id, true));
    } else {
      const InputOutputBuffer& buffer = *id.buffer;
      if (sheets_by_id_.count(base) == 0) {
        // The repository serves only whole-group loads with small divisors and no dynamic
        // indexing; the rest get a load of their own.
        if (buffer.divisor_x_ * buffer.divisor_y_ < 16 && sheet_repository_ != nullptr && !buffer.dynamic_indexing_ &&
            !buffer.single_sample_sheets_) {
          AccessKey key;
          key.index = static_cast<int32_t>(program_->LookupSymbol(buffer.name_));
          key.offset_x = {program_->GetScalarPositionOperand(0), id.x};
          key.offset_y = {program_->GetScalarPositionOperand(1), id.y};
          key.plane = id.plane;
          key.block = input->block_head();
          const std::vector<Operand*> sheets = sheet_repository_->GetSheets(input, key);
          sheets_by_id_[base] = sheets;
          sheet_load_instructions_[base] = sheet_repository_->GetStalls(sheets);
        } else {
          Instruction* stall = CreateSheetLoad(input, base);
          std::vector<Operand*>& sheets = sheets_by_id_[base];
          // Data outputs are kept in output order, because the sample number indexes this list;
          // the others are dependencies and must not take up a slot.
          for (Operand* output : stall->Outputs()) {
            if (output->IsData()) sheets.push_back(output);
          }
          sheet_load_instructions_[base].push_back(stall);
        }
      }
      const std::vector<Operand*>& sheets = sheets_by_id_[base];
      const int64_t index = id.sheet_offset == nullptr ? 0 : SheetOffsetValue(program_, id.sheet_offset);
      CHECK(index >= 0 && static_cast<size_t>(index) < sheets.size())
          << "Sheet " << index << " of " << sheets.size() << " in " << input->ToString();
      reg = sheets[index];
      const Operand* data = FirstDataOutput(input);
      const bool sheet_destination = data != nullptr && data->IsRegister() &&
                                     data->RegisterType() == OPERAND_REGISTER_Sheet;
      // The value has to be in a shift register before ShiftToOffset can move it, so it is copied
      // there unless it already is, or unless the access itself delivers a sheet.
      if (!sheet_destination && reg->RegisterType() != OPERAND_REGISTER_Shift) {
        Instruction* mmov = CreateInstruction(OPCODE_mmov, input);
        Operand* shifted = CreateShiftOperand(-1);
        mmov->AddInput(reg)->AddOutput(shifted);
        mmov->set_modifiers(input->modifiers());
        program_->InsertBefore(input, mmov);
        reg = shifted;
      }
    }
    // The first entry stands at the sheet's own placement, from which the shifts are counted.
    found = register_states_.emplace(id, RegisterState(id.x, id.y, reg)).first;
  }
  // Runs for reused sheets too: the shared loads must also honour the dependencies of each access
  // that they now serve.
  if (options_.use_line_buffer_io_) {
    auto loads = sheet_load_instructions_.find(base);
    if (loads == sheet_load_instructions_.end()) {
      LOG(FATAL) << "Check failed: sheet_load_instructions_.count(base_sheet_id) > 0 ";
    }
    ConnectLoads(input, loads->second);
  }
  return &found->second;
}

// Creates an ldsheet and the stall that waits for it, and returns the stall, whose data outputs
// are the loaded sheets. ConnectLoads gets back to the ldsheet through the stall's first input.
Instruction* TranslateInputOutputInstructions::CreateSheetLoad(Instruction* position, const SheetId& id) {
  const InputOutputBuffer& buffer = *id.buffer;
  Operand* x = PositionAt(position, 0);
  Operand* y = PositionAt(position, 1);
  if (options_.use_halo_emulation_) {
    x = InsertScaleAndOffset(position, x, 1, id.x, 16, false);
    y = InsertScaleAndOffset(position, y, 1, id.y, 16, false);
  }
  const std::pair<int32_t, int32_t> stride = program_->GetTraversalStride();
  IoOperands operands;
  operands.operands[0] = position->Input(GRID_BUFFER_ID);
  operands.operands[1] = x;
  operands.operands[2] = y;
  operands.operands[3] = MaterializeAffine(position, id.plane.base, id.plane.scale, id.plane.offset);
  for (int i = 0; i < 4; ++i) CheckScalar(operands.operands[i]);
  // A halo is needed only when the offsets span more than one element: at scale 2, offsets 0 .. 1
  // span 1 and need none, while 0 .. 2 span 2 and do.
  const bool halo_x = buffer.max_offset_x_ - buffer.min_offset_x_ >= buffer.scale_x_;
  const bool halo_y = buffer.max_offset_y_ - buffer.min_offset_y_ >= buffer.scale_y_;
  // The extent covers the lanes in use plus the halo: 16 lanes, a stride of 32 and a halo of 2
  // give 18.
  operands.operands[10] = Constant(std::min<int64_t>(stp_desc_.simd_width_, stride.first) +
                                   (halo_x ? stp_desc_.halo_width_ : 0));
  operands.operands[11] = Constant(std::min<int64_t>(stp_desc_.simd_height_, stride.second) +
                                   (halo_y ? stp_desc_.halo_height_ : 0));
  operands.output_count = buffer.single_sample_sheets_ ? 1 : static_cast<int32_t>(buffer.scale_x_ * buffer.scale_y_);
  operands.output_register_type = OPERAND_REGISTER_Sheet;
  return CreateIOInstructionWithStall(position, OPCODE_ldsheet, position->modifiers(), operands).second;
}

// Yields plane * group + sample - group * min_z, plus the base address if asked. For a 2 x 2
// group, plane 5, min_z 3, sample 1 and base 100 this is 20 + 1 - 12 + 100 = 109. Without a sheet
// offset the plane is not multiplied, as a single-sample plane already includes the group and
// sample.
Operand* TranslateInputOutputInstructions::ComputeSheetAddress(Instruction* position, const SheetId& id,
                                                               bool with_base) {
  const InputOutputBuffer& buffer = *id.buffer;
  const int64_t group = buffer.scale_x_ * buffer.scale_y_;
  // Each step folds a constant into a new one: the constant it replaces is freed.
  auto step = [&](Operand* operand, int64_t scale, int64_t offset) {
    Operand* result = InsertScaleAndOffset(position, operand, scale, offset, 16, false);
    // The helper may hand back the operand it was given, which must then survive.
    if (result != operand && operand->IsConstant()) operand->DeleteIfUnused(program_);
    return result;
  };
  Operand* address = MaterializeAffine(position, id.plane.base, id.plane.scale, id.plane.offset);
  if (id.sheet_offset != nullptr) address = step(address, group, SheetOffsetValue(program_, id.sheet_offset));
  return step(address, 1, (with_base ? buffer.base_address_ : 0) - group * buffer.min_z_);
}

// One address for all lanes takes an ldp, an address per lane an ldpm built by the lane group
// chain. Either way the final load still lacks its output and its place in the program, and gets
// both here.
Operand* TranslateInputOutputInstructions::LoadFromMemory(Instruction* position, Operand* address) {
  Operand* loaded = CreateShiftOperand(-1);
  Instruction* load = nullptr;
  if (address->IsScalar()) {
    load = CreateInstruction(OPCODE_ldp, position);
    load->AddInput(address);
    load->set_modifiers(position->modifiers());
  } else {
    load = CreateLaneGroupChain(stp_desc_, position, OPCODE_ldpm, address, {});
  }
  load->AddOutput(loaded);
  program_->InsertBefore(position, load);
  return loaded;
}

// Hands an access's dependencies to the transfers that replace it: what it waited for now holds
// back the loads, and what waited for it now waits for the stalls.
void TranslateInputOutputInstructions::ConnectLoads(Instruction* access, const std::vector<Instruction*>& stalls) {
  std::vector<Instruction*> loads;
  for (Instruction* stall : stalls) {
    if (stall->Opcode() != OPCODE_stall) LOG(FATAL) << "Check failed: OPCODE_stall == stall->Opcode() ";
    loads.push_back(TransferOfStall(stall));
  }
  if (stalls.size() == 1) {
    MoveNonDataInputs(access, loads[0]);
    MoveNonDataOutputs(access, stalls[0]);
  } else if (!stalls.empty()) {
    // The inputs can be moved to only one instruction, so a memdep takes them and each load then
    // depends on it. It is inserted ahead of loads[0], so the stalls must be listed with the
    // earliest load first.
    if (HasNonDataInput(access)) {
      Instruction* before = CreateInstruction(OPCODE_memdep, access);
      program_->InsertBefore(loads[0], before);
      MoveNonDataInputs(access, before);
      for (Instruction* load : loads) InsertGenericDependency(before, load);
    }
    // The mirror case: one memdep after the access waits for all the stalls and takes over the
    // access's dependents.
    if (HasNonDataOutput(access)) {
      Instruction* after = CreateInstruction(OPCODE_memdep, access);
      program_->InsertAfter(access, after);
      MoveNonDataOutputs(access, after);
      for (Instruction* stall : stalls) InsertGenericDependency(stall, after);
    }
  }
  for (Instruction* load : loads) PruneDependencies(load);
}

// With line buffers the data goes into a slot of a shared stsheet, otherwise straight to memory
// with an stpm. Dependencies then move from the access: incoming ones to the first new
// instruction, outgoing ones to the last.
void TranslateInputOutputInstructions::TranslateOutput(Instruction* output) {
  const SheetId id = MakeSheetId(output);
  Operand* data = output->Input(10);
  Instruction* first = nullptr;
  Instruction* last = nullptr;
  if (options_.use_line_buffer_io_) {
    Operand* stored = data;
    Instruction* mmov = nullptr;
    const bool in_memory = data->IsRegister() && (data->RegisterType() == OPERAND_REGISTER_Sheet ||
                                                  data->RegisterType() == OPERAND_REGISTER_Spill);
    // A sheet store takes its data from a sheet or spill register, so data held elsewhere is first
    // copied to a spill operand.
    if (!in_memory) {
      mmov = CreateInstruction(OPCODE_mmov, output);
      stored = CreateSpillOperand(-1);
      mmov->AddInput(data)->AddOutput(stored);
      mmov->set_modifiers(output->modifiers());
      program_->InsertBefore(output, mmov);
    }
    Instruction* stsheet = GetOrCreateSheetStore(output, id, stored);
    // The stall that consumes the store's first output marks its completion, so dependents attach
    // there and not to the stsheet.
    last = GetFirstOutputConsumer(stsheet);
    first = mmov != nullptr ? mmov : stsheet;
  } else {
    Instruction* stpm = CreateInstruction(OPCODE_stpm, output);
    // A mask with the lowest lanes_per_sram_bank_ bits set: a value of 2 gives (1 << 2) - 1 = 3.
    stpm->AddInput(Constant((int64_t{1} << stp_desc_.lanes_per_sram_bank_) - 1))
        ->AddInput(ComputeSheetAddress(output, id, true))
        ->AddInput(data);
    stpm->set_modifiers(output->modifiers());
    program_->InsertBefore(output, stpm);
    first = last = stpm;
  }
  MoveNonDataInputs(output, first);
  MoveNonDataOutputs(output, last);
}

// Finds or creates the one stsheet for a buffer plane and puts this output's data in its slot.
// Four outputs that write the samples of a 2 x 2 group thus share a single store with slots 14 to
// 17.
Instruction* TranslateInputOutputInstructions::GetOrCreateSheetStore(Instruction* output, const SheetId& id,
                                                                    Operand* data) {
  SheetId base = id.Base();
  // Position and block are cleared so that outputs from different blocks or offsets still meet in
  // the same store.
  base.x = 0;
  base.y = 0;
  base.block = nullptr;
  const InputOutputBuffer& buffer = *id.buffer;
  // A reference into the map, so the assignment below registers the new store for later outputs.
  Instruction*& stsheet = sheet_stores_[base];
  if (stsheet == nullptr) {
    Operand* x = PositionAt(output, 0);
    Operand* y = PositionAt(output, 1);
    // The first written offset, in elements from the buffer's minimum offset.
    auto write_start = [](const base::Range& range, int64_t min_offset, int64_t scale) -> int64_t {
      if (range.GetLength() == 0) return 0;
      const int64_t a = range.first - min_offset;
      // Writing must start on a whole element: a first offset of 2 with minimum -2 and scale 2
      // gives 4 / 2 = 2. An empty range counts as 0.
      if (a % scale != 0) LOG(FATAL) << "Check failed: 0 == a % b ";
      return a / scale;
    };
    x = InsertScaleAndOffset(output, x, 1, write_start(buffer.write_offset_x_, buffer.min_offset_x_, buffer.scale_x_),
                             16, false);
    y = InsertScaleAndOffset(output, y, 1, write_start(buffer.write_offset_y_, buffer.min_offset_y_, buffer.scale_y_),
                             16, false);
    if (output->HasModifier(INSTRUCTION_MODIFIER_raw)) {
      // Raw outputs are written one step late: back by min(divisor * lanes, end) - step.
      auto move_back = [&](Operand* position, int axis, int64_t divisor, int64_t lanes) {
        const std::string& name = program_->name();
        // With divisor * lanes = 16, end 20 and step 4, the position moves back by min(16, 20) - 4
        // = 12; with end 10 it moves back by 6.
        Instruction* min = CreateInstruction(OPCODE_min, output);
        min->AddInput(Constant(divisor * lanes))
            ->AddInput(program_->GetSymbolOperand(MakeRangeSymbolName(name, 1, axis)))
            ->AddOutput(CreateScalarTempOperand(-1));
        Instruction* reach = CreateInstruction(OPCODE_sub, output);
        reach->AddInput(min->Output(0))
            ->AddInput(program_->GetSymbolOperand(MakeRangeSymbolName(name, 2, axis)))
            ->AddOutput(CreateScalarTempOperand(-1));
        reach->set_modifiers(SignedB16Modifiers());
        Instruction* back = CreateInstruction(OPCODE_sub, output);
        back->AddInput(position)->AddInput(reach->Output(0))->AddOutput(CreateScalarTempOperand(-1));
        back->set_modifiers(SignedB16Modifiers());
        for (Instruction* inst : {min, reach, back}) program_->InsertBefore(output, inst);
        return back->Output(0);
      };
      x = move_back(x, 0, ReadConstant(output->Input(GRID_X_COORD + GRID_COORD_DIVISOR)), stp_desc_.simd_width_);
      y = move_back(y, 1, ReadConstant(output->Input(GRID_Y_COORD + GRID_COORD_DIVISOR)), stp_desc_.simd_height_);
    }
    const std::pair<int32_t, int32_t> stride = program_->GetTraversalStride();
    IoOperands operands;
    operands.operands[0] = output->Input(GRID_BUFFER_ID);
    operands.operands[1] = x;
    operands.operands[2] = y;
    operands.operands[3] = output->Input(GRID_Z_COORD);
    for (int i = 0; i < 4; ++i) CheckScalar(operands.operands[i]);
    operands.operands[10] = Constant(stride.first);
    operands.operands[11] = Constant(stride.second);
    const int64_t group = buffer.scale_x_ * buffer.scale_y_;
    // Every sample starts as a constant 0, which stays as the stored value unless an output
    // replaces it below.
    for (int64_t i = 0; i < group; ++i) operands.extra_operands.push_back(Constant(0));
    stsheet = CreateIOInstructionWithStall(output, OPCODE_stsheet, output->modifiers(), operands).first;
  }
  if (id.sheet_offset != nullptr && !id.sheet_offset->IsConstant()) {
    LOG(FATAL) << "Check failed: sheet_id.sheet_offset == nullptr || sheet_id.sheet_offset->IsConstant() ";
  }
  const int64_t index = id.sheet_offset == nullptr ? 0 : SheetOffsetValue(program_, id.sheet_offset);
  Instruction* stall = GetFirstOutputConsumer(stsheet);
  // The store's first 14 inputs are fixed operands, and the sheets follow in sample order.
  CHECK(stall != nullptr && index >= 0 && 14 + index < static_cast<int64_t>(stsheet->Inputs().size()))
      << "Sheet " << index << " out of range in " << stsheet->ToString();
  ReplaceInput(stsheet, static_cast<int>(14 + index), data);
  // The stall lists the same sheets after its interlock input, hence from 1, and must name the
  // same data as the store.
  ReplaceInput(stall, static_cast<int>(1 + index), data);
  // Recorded after the slot is filled, and again for each further output of the group, so the
  // repository is handed the store with its current data.
  if (options_.forward_sheets_ && sheet_repository_ != nullptr) sheet_repository_->RecordSheetStore(stsheet);
  return stsheet;
}

}  // namespace translation
