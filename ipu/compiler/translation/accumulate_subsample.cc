/*
 * Rewrites grid accumulates into local-memory accumulation and appends the code that reduces,
 * writes and resets the arrays. Translate infers value bounds, then walks the program once; a
 * scalar component index sends an accumulate to AccumulateRow and a vector one to
 * AccumulateDiverged. These fill row_buffers_ and diverged_buffers_, keyed by buffer id, with the
 * settings, the last accumulate and the increment limits. The closing emitters read those records,
 * so they must run after the walk has seen the whole program.
 */
#include "ipu/compiler/translation/accumulate_subsample.h"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "base/math_helpers.h"
#include "ipu/compiler/machine_specific/lowering_builders.h"
#include "ipu/compiler/representation/bounds.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/translation/block_util.h"
#include "ipu/compiler/translation/bounds_inference.h"
#include "ipu/compiler/translation/dead_code_elimination.h"
#include "ipu/compiler/translation/io_instruction_util.h"
#include "ipu/compiler/translation/loop_util.h"
#include "ipu/compiler/translation/placed_builders.h"
#include "ipu/compiler/translation/translator_util.h"
#include "ipu/hal/symbol_names.h"

namespace translation {

namespace {

constexpr char kPreambleCondition[] = "__preamble";
// Appended to the buffer's name to form the array's symbol: a buffer named hist uses hist.row and,
// for a vector component index, hist.diverged as well.
constexpr char kRowSuffix[] = ".row";
constexpr char kDivergedSuffix[] = ".diverged";
// Selectors for MakeRangeSymbolName, with which CreateLastSheetCondition finds the end and the
// step of the program's range on one axis.
constexpr int kRangeEnd = 1;
constexpr int kRangeStep = 2;
// Status word 2 bits 1 to 3 and 10 to 11: clear only in the first lane group.
constexpr int64_t kFirstLaneGroupStatusMask = 3086;

// Rounds the magnitude up.
int64_t CeilDiv(int64_t a, int64_t b) {
  // Integer division truncates toward zero, which is already the ceiling when the signs differ: -7
  // / 2 stays -3. With equal signs and a remainder, one is added: 17 / 16 gives 2. `b` must not be
  // 0.
  const int64_t q = a / b;
  return (a % b != 0 && ((a < 0) == (b < 0))) ? q + 1 : q;
}

using lowering::Const;
using lowering::S16;
using lowering::U16;

Operand* Emit(Instruction* position, int opcode, std::initializer_list<Operand*> inputs,
              const InstructionModifiers& modifiers, Operand* output = nullptr) {
  // The new instruction lands right before `position`, so repeated calls with the same position
  // come out in call order. The emitters below rely on this when they keep passing an endif or
  // endloop.
  return EmitBefore(position, opcode, inputs, modifiers, output);
}
Instruction* EmitSink(Instruction* position, int opcode, std::initializer_list<Operand*> inputs,
                      const InstructionModifiers& modifiers) {
  return EmitSinkBefore(position, opcode, inputs, modifiers);
}

// The lane walks of the flush move values around the whole array: their shifts wrap within it
// (no halo), so that the lane groups at the far edge are reached from the first ones.
InstructionModifiers Wrapping(const InstructionModifiers& modifiers) {
  return lowering::With(modifiers, INSTRUCTION_MODIFIER_nh);
}

// A load from a lane-private array: one value per lane whatever the index.
Operand* EmitLoad(Instruction* position, Operand* array, Operand* index, const InstructionModifiers& modifiers) {
  return Emit(position, OPCODE_load, {array, index}, modifiers, CreateTempOperand(-1));
}

// Makes the anchor at the end of the program in front of which a buffer's closing code is built.
// The block head is cleared so that the anchor stands outside any block even when the last
// accumulate is inside one; the group id is taken from that accumulate.
Instruction* AppendDef(Program* program, const Instruction* last_instruction) {
  Instruction* def = CreateInstruction(OPCODE_def, last_instruction);
  def->set_block_head(nullptr);
  program->Append(def);
  def->set_group_id(last_instruction->group_id());
  return def;
}

// The start and the end of a block carry their own modifiers, so both are set to keep them equal.
void SetBlockModifiers(Instruction* block_start, const InstructionModifiers& modifiers) {
  block_start->set_modifiers(modifiers);
  GetBlockEnd(block_start)->set_modifiers(modifiers);
}

}  // namespace

// The accumulates of one buffer share one array and one closing sequence, so operation, divisors,
// offsets, modifiers and component count must agree; a mismatch stops the compilation here.
// Divisors, offsets and scales have to be constants.
bool GridBufferInfo::MatchOrInitialize(const StencilProcessorDescription& stp_desc, Program* program,
                                       const Instruction* aadd) {
  const int64_t buffer_id = aadd->ReadConstantInput(GRID_BUFFER_ID);
  const InputOutputBuffer& record = program->GetIOBuffer(buffer_id);
  // Both limits are inclusive: components 0 to 255 make 256.
  const int component_count = static_cast<int>(record.max_z_ - record.min_z_ + 1);
  bool first = false;
  if (!valid_) {
    valid_ = true;
    first = true;
    buffer_name_ = aadd->Input(GRID_BUFFER_ID)->ToString();
    buffer_id_ = buffer_id;
    modifiers_ = aadd->modifiers();
    opcode_ = AtomicToArithmeticOpcode(aadd->Opcode());
    divisor_x_ = aadd->ReadConstantInput(GRID_X_COORD + GRID_COORD_DIVISOR);
    divisor_y_ = aadd->ReadConstantInput(GRID_Y_COORD + GRID_COORD_DIVISOR);
    offset_x_ = aadd->ReadConstantInput(GRID_X_COORD + GRID_COORD_OFFSET);
    offset_y_ = aadd->ReadConstantInput(GRID_Y_COORD + GRID_COORD_OFFSET);
    component_count_ = component_count;
    // A divisor of 0 would pass the power-of-two test and divide by zero later.
    CHECK(divisor_x_ >= 1) << "grid divisor must be at least 1";
    CHECK(divisor_y_ >= 1) << "grid divisor must be at least 1";
    // The reductions double their shift, so a part of a sheet can be summed over powers of two
    // only. In a 16-wide array 8 and 48 pass; 6 fails, since shifts 1, 2 and 4 would sum 8 lanes.
    CHECK((divisor_x_ % stp_desc.simd_width_) == 0 || base::is_power_of_two(divisor_x_));
    CHECK((divisor_y_ % stp_desc.simd_height_) == 0 || base::is_power_of_two(divisor_y_));
  } else {
    CHECK(opcode_ == AtomicToArithmeticOpcode(aadd->Opcode()));
    CHECK(buffer_id_ == buffer_id);
    CHECK(buffer_name_ == aadd->Input(GRID_BUFFER_ID)->ToString());
    CHECK(divisor_x_ == aadd->ReadConstantInput(GRID_X_COORD + GRID_COORD_DIVISOR));
    CHECK(divisor_y_ == aadd->ReadConstantInput(GRID_Y_COORD + GRID_COORD_DIVISOR));
    CHECK(offset_x_ == aadd->ReadConstantInput(GRID_X_COORD + GRID_COORD_OFFSET));
    CHECK(offset_y_ == aadd->ReadConstantInput(GRID_Y_COORD + GRID_COORD_OFFSET));
    // All modifier bits; the fields follow from them.
    const uint32_t modifiers_bits = modifiers_.bits();
    CHECK(modifiers_bits == aadd->modifiers().bits())
        << "modifiers_ == aadd->modifiers() (" << modifiers_.ToString() << " vs. " << aadd->modifiers().ToString()
        << ")";
    CHECK(component_count_ == component_count);
  }
  CHECK(1 == aadd->ReadConstantInput(GRID_X_COORD + GRID_COORD_SCALE));
  CHECK(1 == aadd->ReadConstantInput(GRID_Y_COORD + GRID_COORD_SCALE));
  group_id_ = aadd->group_id();
  return first;
}

AccumulateSubsample::AccumulateSubsample(Program* program, const StencilProcessorDescription& description)
    : BaseTranslation(program), stp_desc_(description) {
  // Lane groups in the whole array: 16 by 16 lanes in groups of 4 by 2 give 4 * 8 = 32.
  num_lane_groups_ = base::divide_no_rounding(stp_desc_.simd_width_, stp_desc_.lane_group_width_) *
                     base::divide_no_rounding(stp_desc_.simd_height_, stp_desc_.lane_group_height_);
}

AccumulateSubsample::~AccumulateSubsample() = default;

void AccumulateSubsample::Translate() {
  // AccumulateDiverged reads the inferred bounds of the increments, so they have to exist before
  // the walk.
  BoundsInference(program_).Translate();
  for (Instruction* inst = program_->front(); inst != nullptr;) {
    // Taken before the rewrite, since the accumulate is replaced or removed. New instructions go
    // in front of it, so the walk does not visit them.
    Instruction* next = program_->Next(inst);
    if (inst->Opcode() == OPCODE_aadd || inst->Opcode() == OPCODE_aaddfp) {
      if (inst->Input(GRID_Z_COORD)->IsScalar()) {
        AccumulateRow(inst);
      } else {
        AccumulateDiverged(inst);
      }
    }
    inst = next;
  }
  EmitRowOutputs();
  AlignStartAddress();
  EmitDivergedFlush();
}

Operand* AccumulateSubsample::RowArray(const GridBufferInfo& info) {
  return program_->GetSymbolOperand(info.buffer_name_ + kRowSuffix);
}

Operand* AccumulateSubsample::DivergedArray(const GridBufferInfo& info) {
  return program_->GetSymbolOperand(info.buffer_name_ + kDivergedSuffix);
}

// Turns the accumulate into a load, an arithmetic operation and a store on the row array. No
// atomic operation is needed because a lane works on its own copy; EmitRowOutputs combines the
// lanes later.
void AccumulateSubsample::AccumulateRow(Instruction* aadd) {
  const int64_t buffer_id = aadd->ReadConstantInput(GRID_BUFFER_ID);
  RowBufferStatus& status = row_buffers_[buffer_id];
  // The first accumulate of a buffer also creates the zeroing loop; later ones are only checked.
  if (status.info.MatchOrInitialize(stp_desc_, program_, aadd)) InitializeRowArray(status.info);
  Operand* z = aadd->Input(GRID_Z_COORD);
  Operand* v = aadd->Input(GRID_Z_COORD + 1);
  const InstructionModifiers modifiers = aadd->modifiers();
  Operand* t = EmitLoad(aadd, RowArray(status.info), z, modifiers);
  Operand* s = Emit(aadd, status.info.opcode_, {t, v}, modifiers, CreateTempOperand(-1));
  Instruction* store = CreateInstruction(OPCODE_store, aadd);
  store->set_modifiers(modifiers);
  store->AddInput(RowArray(status.info))->AddInput(z)->AddInput(s);
  // Copied out before the replacement, because the list is still needed afterwards to release
  // operands that lost their last use.
  const std::vector<Operand*> inputs = aadd->Inputs();
  ReplaceInstruction(aadd, store, false);
  ReleaseUnused(program_, inputs);
  // Overwritten by later accumulates, so it ends as the last one in program order, from which
  // EmitRowOutputs takes the group id.
  status.last_instruction_ = store;
}

// Zeroing loops of different buffers go before the same block end, so they follow one another in a
// single preamble.
Instruction* AccumulateSubsample::PreambleEnd() {
  Instruction* preamble = FindOrInsertIf(program_, program_->front(), kPreambleCondition);
  return GetBlockEnd(preamble);
}

// Zeroing belongs in the preamble because the arrays carry sums from one sheet to the next; in the
// kernel body it would erase them.
void AccumulateSubsample::ZeroInitializeArray(Operand* array, int64_t count, const InstructionModifiers& modifiers) {
  Instruction* end = PreambleEnd();
  Instruction* loop = CreateLoop(end, Const(0), Const(count), Const(1), U16());
  Instruction* endloop = GetBlockEnd(loop);
  EmitSink(endloop, OPCODE_store, {array, loop->Output(1), Const(0)}, modifiers);
}

void AccumulateSubsample::InitializeRowArray(const GridBufferInfo& info) {
  ZeroInitializeArray(RowArray(info), info.component_count_, info.modifiers_);
}

// A diverged entry spreads its components over the lanes of one memory bank, a row entry over the
// whole array, hence the two sizes. With 300 components, 8 lanes per bank and 16 by 16 lanes, that
// is 38 diverged entries and 2 row entries, the last of each partly unused.
void AccumulateSubsample::InitializeDivergedArrays(const DivergedBufferStatus& status) {
  const GridBufferInfo& info = status.info;
  ZeroInitializeArray(DivergedArray(info), CeilDiv(info.component_count_, stp_desc_.lanes_per_sram_bank_),
                      status.diverged_modifiers_);
  ZeroInitializeArray(RowArray(info),
                      CeilDiv(info.component_count_, int64_t{stp_desc_.simd_width_} * stp_desc_.simd_height_),
                      info.modifiers_);
}

// Replaces the accumulate by a diverged one and gathers what the flush needs: the last result and,
// for integers, the total by which one pass can raise a count.
void AccumulateSubsample::AccumulateDiverged(Instruction* aadd) {
  const int opcode = aadd->Opcode() == OPCODE_aadd ? OPCODE_daadd : OPCODE_daaddfp;
  CHECK(aadd->Opcode() == OPCODE_aadd || aadd->Opcode() == OPCODE_aaddfp) << "aadd == OPCODE_aaddfp";
  const int64_t buffer_id = aadd->ReadConstantInput(GRID_BUFFER_ID);
  DivergedBufferStatus& buffer_status = diverged_buffers_[buffer_id];
  if (buffer_status.info.MatchOrInitialize(stp_desc_, program_, aadd)) {
    buffer_status.diverged_modifiers_ = aadd->modifiers();
    // Integer counts are kept in 16 bits whatever the buffer's own width, so the width bits are
    // swapped for b16. Floating-point accumulates keep their modifiers.
    if (aadd->Opcode() == OPCODE_aadd) {
      for (int bit : {INSTRUCTION_MODIFIER_b8, INSTRUCTION_MODIFIER_b16, INSTRUCTION_MODIFIER_b32,
                      INSTRUCTION_MODIFIER_b64}) {
        buffer_status.diverged_modifiers_.Clear(bit);
      }
      buffer_status.diverged_modifiers_.Set(INSTRUCTION_MODIFIER_b16);
      buffer_status.diverged_modifiers_.Update();
    }
    // Comes after the modifiers are settled, because the zeroing stores use them.
    InitializeDivergedArrays(buffer_status);
  }
  const InputOutputBuffer& record = program_->GetIOBuffer(buffer_id);
  Operand* z = aadd->Input(GRID_Z_COORD);
  // Clamps the index to the buffer's range, so values outside count towards the first or last
  // component: with limits 0 and 255, an index of 300 goes to 255.
  Operand* low = Emit(aadd, OPCODE_max, {z, Const(record.min_z_)}, U16());
  Operand* index = Emit(aadd, OPCODE_min, {low, Const(record.max_z_)}, U16());

  Operand* v = nullptr;
  // The last data input wins. The increment follows the component index, so it is found even if
  // the index counts as data too.
  for (Operand* input : aadd->Inputs()) {
    if (input->IsData()) v = input;
  }
  CHECK(v != nullptr);
  if (aadd->Opcode() == OPCODE_aadd) {
    buffer_status.integer_accumulation_ = true;
    // Several accumulates can run in one pass, so their limits add up: increments of at most 1 and
    // 3 give 4. Negative increments are rejected, as the flush guards the counters against their
    // upper limit alone.
    const Bounds increment_bound = program_->bounds()[v->id()];
    CHECK(0 <= increment_bound.min_) << "(" << increment_bound.min_ << " vs. 0)";
    buffer_status.max_increment_sum_ += static_cast<int64_t>(increment_bound.max_);
    buffer_status.min_increment_sum_ += static_cast<int64_t>(increment_bound.min_);
  }
  Instruction* daadd = CreateInstruction(opcode);
  daadd->set_modifiers(buffer_status.diverged_modifiers_);
  // The result is the count that EmitDivergedFlush compares with the overflow threshold.
  daadd->AddOutput(CreateTempOperand(-1));
  daadd->AddInput(DivergedArray(buffer_status.info))->AddInput(index)->AddInput(v);
  InsertBefore(aadd, daadd);
  // The flush looks at the last accumulate's result alone, so the accumulates of one buffer must
  // share a block; otherwise that result might not be produced when the others run.
  if (buffer_status.last_instruction_ != nullptr) {
    CHECK(buffer_status.last_instruction_->block_head() == daadd->block_head());
  }
  buffer_status.last_instruction_ = daadd;
  RemoveInstructionAndRelease(aadd);
  program_->grid_accumulation_buffers().insert(buffer_status.info.buffer_name_);
}

// Per axis the condition holds when the next sheet falls into another cell or starts at or past
// the end of the range. Take divisor 32, step 16 and end 40: position 0 gives cells 0 and 0 and is
// false, 16 gives 0 and 1 and is true, 32 gives 1 and 1 but is true because 48 is past the end. A
// cell is finished when both axes hold.
AccumulateSubsample::LastSheetCondition AccumulateSubsample::CreateLastSheetCondition(Instruction* position,
                                                                                       int64_t divisor_x,
                                                                                       int64_t divisor_y) {
  Operand* conditions[2] = {nullptr, nullptr};
  const int64_t divisors[2] = {divisor_x, divisor_y};
  for (int d : {1, 0}) {
    Operand* p = program_->GetScalarPositionOperand(d);
    Operand* step = program_->GetSymbolOperand(MakeRangeSymbolName(program_->name(), kRangeStep, d));
    Operand* end = program_->GetSymbolOperand(MakeRangeSymbolName(program_->name(), kRangeEnd, d));
    Operand* next = Emit(position, OPCODE_add, {p, step}, S16());
    Operand* cell = Emit(position, OPCODE_div, {p, Const(divisors[d])}, S16());
    Operand* next_cell = Emit(position, OPCODE_div, {next, Const(divisors[d])}, S16());
    Operand* new_cell = Emit(position, OPCODE_sne, {cell, next_cell}, U16());
    Operand* past_end = Emit(position, OPCODE_sle, {end, next}, U16());
    conditions[d] = Emit(position, OPCODE_por, {new_cell, past_end}, U16());
  }
  Operand* last = Emit(position, OPCODE_pand, {conditions[1], conditions[0]}, U16());
  return {conditions[1], conditions[0], last};
}

void AccumulateSubsample::EmitRowOutputs() {
  for (auto& [buffer_id, status] : row_buffers_) {
    const GridBufferInfo& info = status.info;
    const InputOutputBuffer record = program_->GetIOBuffer(buffer_id);
    Instruction* def = AppendDef(program_, status.last_instruction_);
    Operand* condition = nullptr;
    // A cell larger than the array on either axis needs several sheets, so its output waits for
    // the last one. Otherwise a sheet completes its own cells and the block gets a constant true
    // condition.
    if (stp_desc_.simd_width_ < record.divisor_x_ || stp_desc_.simd_height_ < record.divisor_y_) {
      condition = std::get<2>(CreateLastSheetCondition(def, record.divisor_x_, record.divisor_y_));
    } else {
      condition = CreateConstantOperand(OPERAND_CONSTANT_ScalarPredicateConstant, 1);
    }
    Instruction* if_block = InsertIf(def, condition);
    SetBlockModifiers(if_block, U16());
    Instruction* endif = GetBlockEnd(if_block);
    const InstructionModifiers& mods = info.modifiers_;
    Operand* row = RowArray(info);
    for (int64_t z = record.min_z_; z <= record.max_z_; ++z) {
      Operand* v = EmitLoad(endif, row, Const(z - record.min_z_), mods);
      // The partial sums are held in `v` from here on, so the entry can be cleared for the next
      // cell before the reduction.
      EmitSink(endif, OPCODE_store, {row, Const(z - record.min_z_), Const(0)}, mods);
      // Adds lanes by doubling: divisor 8 uses shifts 1, 2 and 4, after which a value covers 2, 4
      // and 8 lanes. The array width is the limit, since the share of other sheets is already in
      // the array; a divisor of 1 needs no step.
      for (int64_t h = 1; h < std::min<int64_t>(record.divisor_x_, stp_desc_.simd_width_); h *= 2) {
        Operand* shifted = Emit(endif, OPCODE_shift, {v, Const(h), Const(0)}, mods, CreateTempOperand(-1));
        v = Emit(endif, info.opcode_, {v, shifted}, mods, CreateTempOperand(-1));
      }
      for (int64_t j = 1; j < std::min<int64_t>(record.divisor_y_, stp_desc_.simd_height_); j *= 2) {
        Operand* shifted = Emit(endif, OPCODE_shift, {v, Const(0), Const(j)}, mods, CreateTempOperand(-1));
        v = Emit(endif, info.opcode_, {v, shifted}, mods, CreateTempOperand(-1));
      }
      EmitSink(endif, OPCODE_output,
               {program_->GetSymbolOperand(record.name_), new PositionOperand(0), Const(record.scale_x_),
                Const(info.offset_x_), Const(record.divisor_x_), new PositionOperand(1), Const(record.scale_y_),
                Const(info.offset_y_), Const(record.divisor_y_), Const(z), v},
               mods);
    }
  }
}

// Makes the start address a multiple of the part of a cell that lies within one sheet, so that the
// lanes being reduced line up with cell borders. Divisors 8 and 32 on a 16-wide array contribute 8
// and 16; starting from a factor of 1, the result is 16.
void AccumulateSubsample::AlignStartAddress() {
  const StartAddressAlignment original = program_->GetStartAddressAlignment();
  StartAddressAlignment alignment = original;
  // The offsets as the checks name them.
  struct {
    struct {
      int32_t x;
      int32_t y;
    } offset;
  } align{{original.x_offset, original.y_offset}};
  // Diverged buffers add no alignment here. An existing offset is refused once there is a row
  // buffer, because only the factors are combined.
  for (const auto& [buffer_id, status] : row_buffers_) {
    const GridBufferInfo& info = status.info;
    CHECK(align.offset.x == 0);
    CHECK(align.offset.y == 0);
    alignment.x_factor =
        static_cast<int32_t>(Lcm(alignment.x_factor, std::min<int64_t>(stp_desc_.simd_width_, info.divisor_x_)));
    alignment.y_factor =
        static_cast<int32_t>(Lcm(alignment.y_factor, std::min<int64_t>(stp_desc_.simd_height_, info.divisor_y_)));
  }
  if (!(alignment == original)) program_->SetStartAddressAlignment(alignment);
}

// Appends per buffer a block that empties the diverged array. It runs on the last sheet of a cell
// and, for integers, also when a counter could overflow on the next sheet; such an early flush
// moves counts to the row array without writing a cell.
void AccumulateSubsample::EmitDivergedFlush() {
  for (auto& [buffer_id, status] : diverged_buffers_) {
    const GridBufferInfo& info = status.info;
    Instruction* def = AppendDef(program_, status.last_instruction_);
    Operand* vote = nullptr;
    if (status.integer_accumulation_) {
      Operand* count = status.last_instruction_->Output(0);
      // Leaves headroom for one more sheet. With 16-bit counters, 8 lanes per bank and increments
      // of at most 1, the threshold is 65536 - 8 = 65528: a count of 65527 can still grow by 8 to
      // 65535, while 65528 triggers the flush.
      const int width = status.last_instruction_->modifiers().width_;
      const int64_t threshold =
          (int64_t{1} << width) - status.max_increment_sum_ * stp_desc_.lanes_per_sram_bank_;
      Operand* overflow = Emit(def, OPCODE_sle, {Const(threshold), count}, U16());
      // One lane near its limit is enough: the vote turns the lanes' results into one scalar
      // predicate for the sheet.
      vote = Emit(def, OPCODE_voteor, {overflow}, U16(), CreateScalarPredicateOperand(-1));
    }
    const LastSheetCondition t = CreateLastSheetCondition(def, info.divisor_x_, info.divisor_y_);
    status.last_sheet_condition_ = std::get<2>(t);
    status.last_sheet_condition_y_ = std::get<0>(t);
    // Without a vote, floating-point buffers flush on the last sheet alone.
    status.flush_condition_ = vote != nullptr ? Emit(def, OPCODE_por, {vote, std::get<2>(t)}, U16())
                                              : std::get<2>(t);
    Instruction* if_block = InsertIf(def, status.flush_condition_);
    SetBlockModifiers(if_block, U16());
    // Code inside the block tests these conditions again, for the row output and the commit, so
    // they are imported besides the block's own condition.
    AddBlockImport(if_block, status.last_sheet_condition_);
    AddBlockImport(if_block, status.last_sheet_condition_y_);
    EmitDivergedFlushLoop(&status, if_block);
  }
}

// Moves the diverged counts into the row array, one row entry per round, then commits. A mask that
// marks one lane group decides where a diverged entry lands in the row.
void AccumulateSubsample::EmitDivergedFlushLoop(DivergedBufferStatus* status, Instruction* if_block) {
  const GridBufferInfo& info = status->info;
  Instruction* endif = GetBlockEnd(if_block);
  const int width = info.modifiers_.width_;
  Operand* stat = Emit(endif, OPCODE_rdstat, {CreateConstantOperand(OPERAND_CONSTANT_SourceEncoded, 2)}, U16(),
                       CreateTempOperand(-1));
  Operand* bits = Emit(endif, OPCODE_and, {stat, Const(kFirstLaneGroupStatusMask)}, U16(), CreateTempOperand(-1));
  Operand* first_group = Emit(endif, OPCODE_seq, {bits, Const(0)}, U16());
  // All ones in the first lane group and zero elsewhere: 65535 for a 16-bit buffer.
  Operand* mask = Emit(endif, OPCODE_sel, {first_group, Const((int64_t{1} << width) - 1), Const(0)}, U16(),
                       CreateTempOperand(-1));

  const int64_t rounds = CeilDiv(info.component_count_, int64_t{stp_desc_.simd_width_} * stp_desc_.simd_height_);
  Instruction* outer = CreateLoop(endif, Const(0), Const(rounds), Const(1), U16());
  // The mask is carried across rounds and not reset: on a 16 by 16 array, the 32 wrapping steps of
  // a full round bring it back to the first group.
  auto [mask_inside, mask_carried] = AddLoopCarriedRegister(outer, mask);
  AddBlockImport(outer, status->last_sheet_condition_);
  EmitDivergedFlushRound(status, outer, outer->Output(1), mask_inside, mask_carried);

  // The divisor must be a multiple of the array's size here, since the flush sums over the entire
  // array and cannot split a sheet between cells.
  const int64_t cells_x = base::divide_no_rounding(info.divisor_x_, stp_desc_.simd_width_);
  const int64_t cells_y = base::divide_no_rounding(info.divisor_y_, stp_desc_.simd_height_);
  // The position one sheet further on, divided by the sheets per cell: divisor 32 on a 16-wide
  // array, at position 16, gives (16 + 16) / 2 = 16.
  Operand* gx = Emit(endif, OPCODE_div,
                     {Emit(endif, OPCODE_add, {program_->GetScalarPositionOperand(0), Const(stp_desc_.simd_width_)},
                           U16()),
                      Const(cells_x)},
                     U16());
  Operand* gy = Emit(endif, OPCODE_div,
                     {Emit(endif, OPCODE_add, {program_->GetScalarPositionOperand(1), Const(stp_desc_.simd_height_)},
                           U16()),
                      Const(cells_y)},
                     U16());
  IoOperands operands;
  operands.operands[0] = program_->GetSymbolOperand(info.buffer_name_);
  operands.operands[1] = gx;
  operands.operands[2] = gy;
  operands.operands[3] = CreateConstantOperand(OPERAND_CONSTANT_Null, 0);
  // The enclosing block also runs for overflow flushes, so the commit itself takes the last-sheet
  // conditions as operands.
  operands.operands[4] = status->last_sheet_condition_;
  operands.operands[5] = status->last_sheet_condition_;
  operands.operands[6] = status->last_sheet_condition_y_;
  for (int i = 0; i < 7; ++i) {
    const Operand* operand = operands.operands[i];
    CHECK(operand->IsScalar()) << operand->ToString();
  }
  auto [commit, stall] = CreateIOInstructionWithStall(endif, OPCODE_commit, info.modifiers_, operands);
  (void)stall;
  // Keeps the commit behind the loop whose rounds write the cell.
  InsertGenericDependency(GetBlockEnd(outer), commit);
}

// Builds one round: collects up to one diverged entry per lane group in an accumulator, adds it to
// the row entry and, on a cell's last sheet, writes the total.
void AccumulateSubsample::EmitDivergedFlushRound(DivergedBufferStatus* status, Instruction* outer_loop,
                                                 Operand* outer_index, Operand* mask, Operand* mask_after) {
  const GridBufferInfo& info = status->info;
  Instruction* endloop = GetBlockEnd(outer_loop);
  const InstructionModifiers& mods = info.modifiers_;
  Operand* a0 = CreateTempOperand(-1);
  Operand* a1 = CreateTempOperand(-1);
  // The round starts from zero because EmitDivergedTranspose merges with OR; `a1` holds the
  // finished row after the inner loop.
  Emit(endloop, OPCODE_mov, {Const(0)}, mods, a0);
  const int64_t entries = CeilDiv(info.component_count_, stp_desc_.lanes_per_sram_bank_);
  Operand* done = Emit(endloop, OPCODE_mul, {outer_index, Const(num_lane_groups_)}, U16());
  Operand* left = Emit(endloop, OPCODE_sub, {Const(entries), done}, U16());
  // The last round may have fewer entries: 38 entries and 32 groups give 32 steps in round 0 and 6
  // in round 1. A fixed count would read beyond the array.
  Operand* n = Emit(endloop, OPCODE_min, {Const(num_lane_groups_), left}, U16());

  Instruction* inner = CreateLoop(endloop, Const(0), n, Const(1), U16());
  // The mask after the inner loop is the outer loop's next mask.
  auto [mask_inside, mask_carried] = AddLoopCarriedRegister(inner, {mask, mask_after});
  auto [acc_inside, acc_carried] = AddLoopCarriedRegister(inner, {a0, a1});
  AddBlockImport(inner, outer_index);
  EmitDivergedTranspose(status, inner, outer_index, inner->Output(1), mask_inside, mask_carried, acc_inside,
                        acc_carried);

  Operand* row = RowArray(info);
  Operand* r = EmitLoad(endloop, row, outer_index, mods);
  // Earlier overflow flushes may have left part of the sum in the row, so the new part is added
  // and not stored over it.
  Operand* s = Emit(endloop, OPCODE_add, {r, a1}, mods, CreateTempOperand(-1));
  EmitSink(endloop, OPCODE_store, {row, outer_index, s}, mods);
  // On an overflow flush this block is skipped, and the stored row waits for the cell's last
  // sheet.
  Instruction* if_last = InsertIf(endloop, status->last_sheet_condition_);
  AddBlockImport(if_last, s);
  AddBlockImport(if_last, outer_index);
  EmitDivergedRowOutput(status, GetBlockEnd(if_last), s, outer_index);
}

// Takes one diverged entry, of which the lane groups hold separate counts, sums it over the groups
// and keeps the result in the group the mask selects. Entry 0 of a round fills the first group,
// entry 1 the next one on the walk, so the row ends up with one component per lane.
void AccumulateSubsample::EmitDivergedTranspose(DivergedBufferStatus* status, Instruction* inner_loop,
                                                Operand* outer_index, Operand* inner_index, Operand* mask,
                                                Operand* next_mask, Operand* accumulator,
                                                Operand* next_accumulator) {
  const GridBufferInfo& info = status->info;
  Instruction* endloop = GetBlockEnd(inner_loop);
  const InstructionModifiers& mods = info.modifiers_;
  // Entries are numbered on through the rounds: with 32 groups, step 3 of round 1 reads entry 35.
  Operand* k = Emit(endloop, OPCODE_add,
                    {inner_index, Emit(endloop, OPCODE_mul, {outer_index, Const(num_lane_groups_)}, U16())}, U16());
  Operand* diverged = DivergedArray(info);
  Operand* d = EmitLoad(endloop, diverged, k, U16());
  // Counting restarts from zero after a flush; otherwise the next one would add the same counts
  // again.
  EmitSink(endloop, OPCODE_store, {diverged, k, Const(0)}, U16());
  // Doubling from the group size sums over the groups: shifts 4 and 8 across and 2, 4 and 8 down
  // cover the 32 groups of a 16 by 16 array. As the shifts wrap, every group ends up with the full
  // sum.
  for (int64_t o = stp_desc_.lane_group_width_; o < stp_desc_.simd_width_; o *= 2) {
    d = AddLaneShifted(endloop, d, o, 0, mods);
  }
  for (int64_t u = stp_desc_.lane_group_height_; u < stp_desc_.simd_height_; u *= 2) {
    d = AddLaneShifted(endloop, d, 0, u, mods);
  }
  Operand* value_mask = nullptr;
  // The mask is a 16-bit value, so it is paired with itself to cover both halves of a 32-bit one.
  // Widths other than 16 and 32 are refused.
  if (mods.width_ == 32) {
    value_mask = Emit(endloop, OPCODE_pack, {mask, mask}, mods, CreateTempOperand(-1));
  } else {
    CHECK(16 == mods.width_);
    value_mask = mask;
  }
  Operand* masked = Emit(endloop, OPCODE_and, {value_mask, d}, mods, CreateTempOperand(-1));
  // The steps of a round select different lane groups, so OR merges their values without overlap.
  Emit(endloop, OPCODE_or, {accumulator, masked}, mods, next_accumulator);

  {
    // The checks name the description as the pass's pointer to it.
    const StencilProcessorDescription* stp_desc_ = &this->stp_desc_;
    CHECK(2 == stp_desc_->lane_group_height_);
    CHECK(4 == stp_desc_->lane_group_width_);
  }
  // Picks the shift that takes the mask to the next lane group. Even steps use (0, -2); odd ones
  // use (-4, 2), which undoes the vertical move and goes one group sideways. Step 7 uses (-4, -2)
  // and so goes on to the next pair of group rows. The constant 7 fits an array four groups
  // across, with eight steps per pair of rows.
  Operand* g = Emit(endloop, OPCODE_and, {inner_index, Const(1)}, U16());
  Operand* dx = Emit(endloop, OPCODE_mul, {g, Const(-stp_desc_.lane_group_width_)}, S16());
  Operand* row_end = Emit(endloop, OPCODE_seq, {Emit(endloop, OPCODE_and, {inner_index, Const(7)}, U16()), Const(7)},
                          U16());
  Operand* even = Emit(endloop, OPCODE_seq, {g, Const(0)}, U16());
  Operand* up = Emit(endloop, OPCODE_por, {row_end, even}, U16());
  Operand* dy =
      Emit(endloop, OPCODE_sel, {up, Const(-stp_desc_.lane_group_height_), Const(stp_desc_.lane_group_height_)},
           S16());
  // The carried mask shares the current mask's register: the shift reads every lane before the
  // copy writes any.
  Operand* shifted = Emit(endloop, OPCODE_shift, {mask, dx, dy}, Wrapping(U16()), CreateTempOperand(-1));
  Emit(endloop, OPCODE_mov, {shifted}, U16(), next_mask);
}

// Writes a row entry that holds a different component in each lane, with the row index as the
// component coordinate. The divisor passed is the number of sheets per cell: 2 for divisor 32 on a
// 16-wide array.
void AccumulateSubsample::EmitDivergedRowOutput(DivergedBufferStatus* status, Instruction* position, Operand* sum,
                                                Operand* index) {
  const GridBufferInfo& info = status->info;
  const InstructionModifiers mods = lowering::With(info.modifiers_, INSTRUCTION_MODIFIER_raw);
  EmitSink(position, OPCODE_output,
           {program_->GetSymbolOperand(info.buffer_name_), new PositionOperand(0), Const(1), Const(0),
            Const(base::divide_no_rounding(info.divisor_x_, stp_desc_.simd_width_)), new PositionOperand(1), Const(1),
            Const(0), Const(base::divide_no_rounding(info.divisor_y_, stp_desc_.simd_height_)), index, sum},
           mods);
  // Clears the row for the next cell. It has to follow the store of the same entry in
  // EmitDivergedFlushRound, which would otherwise put the old sum back.
  EmitSink(position, OPCODE_store, {RowArray(info), index, Const(0)}, info.modifiers_);
}

// One doubling step: adds to a value its own copy shifted by the given offset. Calling it again on
// the result with twice the offset doubles the number of groups summed.
Operand* AccumulateSubsample::AddLaneShifted(Instruction* position, Operand* value, int64_t dx, int64_t dy,
                                             const InstructionModifiers& modifiers) {
  Operand* shifted =
      Emit(position, OPCODE_shift, {value, Const(dx), Const(dy)}, Wrapping(modifiers), CreateTempOperand(-1));
  return Emit(position, OPCODE_add, {value, shifted}, modifiers, CreateTempOperand(-1));
}

}  // namespace translation
