/*
 * Rewrites inputs of buffers with a fractional scale ratio into raw sheet loads, window shifts and
 * per-lane selections. Translate finds those inputs and hands them to Emulate, which first
 * refreshes the buffer's scale ranges, since the grid size and base offset are computed from them.
 * The first input for a cache key runs LoadTiles and then BuildGrid, and later inputs with that
 * key reuse the SheetRecord the two filled. BuildGrid places its first entry at BaseOffset and
 * DisplacementIndex counts from the same value, so the two must stay in step. Unmet preconditions
 * end in a fatal check.
 */
#include "ipu/compiler/translation/fractional_input_emulation.h"

#include <algorithm>
#include <cmath>

#include "base/logging.h"
#include "base/math_helpers.h"
#include "ipu/compiler/machine_specific/lowering_builders.h"
#include "ipu/compiler/representation/input_output_buffer.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/input_emulation_util.h"
#include "ipu/compiler/translation/io_instruction_util.h"
#include "ipu/compiler/translation/operand_with_offset.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

using lowering::Const;
using lowering::Op;
using lowering::S16;
using lowering::S32;
using lowering::Zero;

// Positions of the scale and offset operands in an input instruction, indexed by axis: 0 is x, 1
// is y.
constexpr int kScale[2] = {GRID_X_COORD + GRID_COORD_SCALE, GRID_Y_COORD + GRID_COORD_SCALE};
constexpr int kOffset[2] = {GRID_X_COORD + GRID_COORD_OFFSET, GRID_Y_COORD + GRID_COORD_OFFSET};

// C++ division truncates toward zero, so one is taken off when a remainder is left and the signs
// differ: -15 / 4 truncates to -3 and becomes -4.
int64_t FloorDivide(int64_t a, int64_t b) { return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0); }
// Negating twice turns the floor into a ceiling: for 45 and 4, the floor of -45 / 4 is -12, which
// gives 12.
int64_t CeilDivide(int64_t a, int64_t b) { return -FloorDivide(-a, b); }

// The scale range of an axis, checked as it is read.
const ScaleFactor& CheckedRange(const ScaleFactor& range) {
  if (!(range.min_ > 0)) LOG(FATAL) << "Check failed: min_ > 0 ";
  if (!(range.max_ > 0)) LOG(FATAL) << "Check failed: max_ > 0 ";
  if (!(range.min_ <= range.max_)) LOG(FATAL) << "Check failed: min_ <= max_ ";
  return range;
}

// log2 of a divisor the emulation divides by with a right shift: it must be a power of two.
int ShiftForDivisor(int64_t divisor, const InputOutputBuffer& buffer) {
  const int shift = base::floor_log2(divisor);
  // A divisor of 4 passes and gives 2, and a divisor of 1 gives 0; 3 is fatal, because no right
  // shift divides by it.
  CHECK(base::is_power_of_two(divisor)) << "Divisor " << divisor << " of buffer " << buffer.name_
                                        << " is not a power of two";
  return shift;
}

// Builds an instruction with the modifiers of context, so the replacement code keeps the data type
// of the input it stands for. The result is not in the program yet: the caller has to insert it.
Instruction* Make(const Instruction* context, int opcode, const std::vector<Operand*>& inputs, Operand* output) {
  Instruction* inst = CreateInstruction(context, opcode);
  inst->set_modifiers(context->modifiers());
  for (Operand* input : inputs) inst->AddInput(input);
  inst->AddOutput(output);
  return inst;
}

// The vldpm lane masks that select from the grid, by which axes are scaled.
std::vector<int64_t> MaskChain(const InputOutputBuffer& buffer) {
  // In each of the three chains the masks share no bit and together make 255, so a chain covers
  // every mask bit exactly once.
  if (buffer.scale_x_ == 1) return {15, 240};
  if (buffer.scale_y_ == 1) return {17, 34, 68, 136};
  return {1, 2, 4, 8, 16, 32, 64, 128};
}

}  // namespace

FractionalInputEmulation::FractionalInputEmulation(Program* program, const StencilProcessorDescription& description)
    : BaseTranslation(program), description_(description) {}

FractionalInputEmulation::~FractionalInputEmulation() = default;

// With a scale below the divisor the last lane falls furthest behind its own index, so the grid
// must start left of min_offset. For 16 lanes, scale 3 and divisor 4, d is 15 * -1 = -15, which
// rounds down to -16. The result differs from min_offset by a whole multiple of the divisor, which
// the exact divisions in BuildGrid depend on.
int64_t FractionalInputEmulation::BaseOffset(int64_t simd, int64_t range_min, int64_t divisor, int64_t min_offset) {
  const int64_t d = range_min < divisor ? (simd - 1) * (range_min - divisor) : 0;
  return FloorDivide(d, divisor) * divisor + min_offset;
}

int64_t FractionalInputEmulation::GridSize(int64_t simd, int64_t range_min, int64_t range_max, int64_t divisor,
                                           int64_t min_offset, int64_t max_offset) {
  // The offset range must be a whole number of divisors; exact_divide is fatal otherwise.
  const int64_t span = base::exact_divide(max_offset - min_offset, divisor);
  const int64_t lo = FloorDivide((simd - 1) * range_min, divisor);
  const int64_t hi = CeilDivide((simd - 1) * range_max, divisor);
  // Taking max and min against simd - 1 keeps displacement 0, the one of lane 0, inside the grid.
  // For 16 lanes, scale 3 over 4 and offsets -4 to 4, span is 2, lo 11 and hi 12, giving 2 + 15 -
  // 11 + 1 = 7 entries.
  return span + std::max(simd - 1, hi) - std::min(simd - 1, lo) + 1;
}

void FractionalInputEmulation::Translate() {
  auto& list = program_->instructions();
  for (auto it = list.begin(); it != list.end();) {
    Instruction* inst = *it;
    // The iterator moves on first because Emulate removes inst from the list. The replacement code
    // goes in before inst, so the walk does not visit it.
    ++it;
    if (inst->Opcode() != OPCODE_input) continue;
    // Whole-number scales (divisor 1) and plain upsampling (scale 1) are the sheet generator's own
    // reads: I/O translation loads their sheets directly. Only a ratio that is neither is emulated.
    if (!GetAccessedBuffer(inst)->IsFractional()) continue;
    Emulate(inst);
  }
}

void FractionalInputEmulation::Emulate(Instruction* inst) {
  // The reference is mutable on purpose: the scale ranges found below are written back to the
  // program's buffer.
  InputOutputBuffer& buffer = *GetAccessedBuffer(inst);
  ScaleFactor* ranges[2] = {&buffer.scale_factor_x_, &buffer.scale_factor_y_};
  int64_t* scales[2] = {&buffer.scale_x_, &buffer.scale_y_};
  for (int axis = 0; axis < 2; ++axis) {
    Operand* scale = inst->Input(kScale[axis]);
    if (scale->IsConstant()) {
      ranges[axis]->Set(static_cast<int32_t>(ReadConstant(scale)));
    } else {
      // A scale computed at run time takes its range from the instruction that defines it. One
      // clamped by max with 1 and min with 4 gives the range [1, 4], and the buffer's scale
      // becomes 4.
      ranges[axis]->FromProducer(scale->producer());
      *scales[axis] = ranges[axis]->GetMax();
    }
  }

  AccessKey key;
  key.index = static_cast<int32_t>(ReadConstant(inst->Input(GRID_BUFFER_ID)));
  key.plane = GetAffineForm(inst->Input(GRID_Z_COORD), program_);
  // The block is part of the key, so an input inside a loop gets its own loads instead of sharing
  // those of the level around it.
  key.block = inst->block_head();
  SheetRecord& record = sheet_cache_[key];
  // LoadTiles adds at least one sheet or fails, so an empty list means that this key has not been
  // loaded yet.
  if (record.sheets.empty()) {
    LoadTiles(inst, buffer, &record);
    BuildGrid(inst, buffer, &record);
  }

  const int output_index = DataOutputIndex(inst);
  Operand* output = inst->Output(output_index);
  // The output is detached from the input here so that the closing move can become its producer.
  RemoveOutput(inst, output_index);

  const ScaleFactor& range_x = CheckedRange(buffer.scale_factor_x_);
  const ScaleFactor& range_y = CheckedRange(buffer.scale_factor_y_);
  // Same arguments as in BuildGrid: index 0 has to mean the first grid entry.
  const int64_t x0 = BaseOffset(description_.simd_width_, range_x.min_, buffer.divisor_x_, buffer.min_offset_x_);
  const int64_t y0 = BaseOffset(description_.simd_height_, range_y.min_, buffer.divisor_y_, buffer.min_offset_y_);
  Operand* ix = DisplacementIndex(inst, 0, inst->Input(kScale[0]), buffer.divisor_x_, x0);
  Operand* iy = DisplacementIndex(inst, 1, inst->Input(kScale[1]), buffer.divisor_y_, y0);

  // Row-major index, matching the order in which BuildGrid appends entries: with nx = 5, ix = 2
  // and iy = 3 it is 17.
  Operand* flat = Op(OPCODE_add, {Op(OPCODE_mul, {iy, Const(record.nx)}, &S16()), ix}, &S16());
  Operand* selected = Zero();
  for (int64_t mask : MaskChain(buffer)) {
    // Each selection takes the previous result as its first input, so the last one carries the
    // outcome of the whole chain. Four leading inputs come before the grid: with 5 entries a vldpm
    // has 9 inputs.
    std::vector<Operand*> inputs = {selected, CreateConstantOperand(OPERAND_CONSTANT_MemImm, mask), flat,
                                    CreateConstantOperand(OPERAND_CONSTANT_InternalConstant, 1)};
    inputs.insert(inputs.end(), record.grid.begin(), record.grid.end());
    Instruction* select = Make(inst, OPCODE_vldpm, inputs, CreateSpillOperand(-1));
    // The index has to be computed ahead of the vldpm that reads it.
    InsertProducerBefore(inst, flat);
    program_->InsertBefore(inst, select);
    selected = select->Output(0);
  }
  InsertMove(inst, selected, output, OPCODE_set);
  // Operands of the input other than its data are handed to the stall of the first load, which
  // must happen before the input is removed.
  MoveNonDataInputs(inst, record.stalls.front());
  MoveNonDataOutputs(inst, record.stalls.front());
  RemoveRewritten(program_, inst);
}

void FractionalInputEmulation::LoadTiles(Instruction* inst, const InputOutputBuffer& buffer, SheetRecord* record) {
  BufferRect block;
  // The region is sized for one vector of lanes, the unit that the grid serves.
  block.width = description_.simd_width_;
  block.height = description_.simd_height_;
  const BufferRect region = buffer.MaxBufferSizeForExecution(block);
  const int64_t w = region.width;
  const int64_t h = region.height;
  // A region no larger than the halo would give the loops below no iteration, leaving no sheet for
  // the window and no stall for Emulate to use.
  CHECK(w > description_.halo_width_ && h > description_.halo_height_)
      << "Fractional load region " << w << " x " << h << " of buffer " << buffer.name_
      << " is not larger than the halo: no tile to load";
  const int64_t tile_w = description_.simd_width_ + description_.halo_width_;
  const int64_t tile_h = description_.simd_height_ + description_.halo_height_;
  InstructionModifiers modifiers = inst->modifiers();
  modifiers.Set(INSTRUCTION_MODIFIER_raw);
  modifiers.Update();
  // Tiles are stored row by row, x fastest. With a tile width of 20, a halo of 4 and w = 30, tx
  // takes the values 0 and 20.
  for (int64_t ty = 0; ty < h - description_.halo_height_; ty += tile_h) {
    for (int64_t tx = 0; tx < w - description_.halo_width_; tx += tile_w) {
      IoOperands operands;
      // The buffer id and z must be the same for all lanes; a vector operand is fatal in
      // RequireScalar.
      operands.operands[0] = RequireScalar(inst->Input(GRID_BUFFER_ID));
      operands.operands[1] = program_->GetScalarPositionOperand(0);
      operands.operands[2] = program_->GetScalarPositionOperand(1);
      operands.operands[3] = RequireScalar(inst->Input(GRID_Z_COORD));
      operands.operands[8] = Const(tx);
      operands.operands[9] = Const(ty);
      // The far corner is clipped to the region, so in the example above the second tile spans
      // columns 20 to 30.
      operands.operands[10] = Const(std::min(tx + tile_w, w));
      operands.operands[11] = Const(std::min(ty + tile_h, h));
      operands.output_count = 1;
      operands.output_register_type = OPERAND_REGISTER_Sheet;
      const auto made = CreateIOInstructionWithStall(inst, OPCODE_ldsheet, modifiers, operands);
      record->stalls.push_back(made.second);
      record->sheets.push_back(made.second->Output(0));
    }
  }
}

// Moves the window along one axis by replacing register 0 with a shifted copy, and records the
// total moved in window->shift. On some steps it also merges in data from a later tile, so the
// grid has to be walked in single steps for no merge to be skipped.
void FractionalInputEmulation::ShiftWindow(Instruction* inst, Window* window, int axis, int64_t amount) {
  Operand*& first = window->registers[0];
  Instruction* shift = Make(inst, OPCODE_shift, {first, Const(axis == 0 ? amount : 0), Const(axis == 0 ? 0 : amount)},
                            CreateShiftOperand(-1));
  program_->InsertBefore(inst, shift);
  first = shift->Output(0);
  window->shift[axis] += amount;
  const int64_t accumulated = window->shift[axis];
  // Only forward moves that bring the total to a positive multiple of 4 pull in new data, and only
  // when there is a second tile. After a start at -4, the first merge can come eight single steps
  // later, at a total of 4.
  if (amount < 1 || accumulated < 1 || accumulated % 4 != 0 || window->registers.size() < 2) return;
  // The data of the next tile moves in at the far edge.
  const size_t n = static_cast<size_t>((accumulated - 4) / 20 + 1);
  // Totals 4 to 20 select tile 1 and 24 selects tile 2. Past the last tile there is nothing to
  // merge.
  if (n >= window->registers.size()) return;
  Instruction* merge = Make(inst, OPCODE_rdnxyi,
                            {window->registers[n], CreateConstantOperand(OPERAND_CONSTANT_MemImm, axis == 0 ? 516 : 772),
                             window->registers[0]},
                            CreateShiftOperand(-1));
  program_->InsertBefore(inst, merge);
  window->registers[0] = merge->Output(0);
  // The tile is shifted by 4 after the merge has read it, so that the next merge, four steps on,
  // finds the following data in place.
  Instruction* next = Make(inst, OPCODE_shift,
                           {window->registers[n], Const(axis == 0 ? 4 : 0), Const(axis == 0 ? 0 : 4)},
                           CreateShiftOperand(-1));
  program_->InsertBefore(inst, next);
  window->registers[n] = next->Output(0);
}

void FractionalInputEmulation::BuildGrid(Instruction* inst, const InputOutputBuffer& buffer, SheetRecord* record) {
  const ScaleFactor& range_x = CheckedRange(buffer.scale_factor_x_);
  const ScaleFactor& range_y = CheckedRange(buffer.scale_factor_y_);
  // Called for its check alone: DisplacementIndex returns before computing a shift when a constant
  // scale equals the divisor, so a ratio such as 3/3 would otherwise get past it.
  ShiftForDivisor(buffer.divisor_x_, buffer);
  ShiftForDivisor(buffer.divisor_y_, buffer);
  record->nx = GridSize(description_.simd_width_, range_x.min_, range_x.max_, buffer.divisor_x_, buffer.min_offset_x_,
                        buffer.max_offset_x_);
  record->ny = GridSize(description_.simd_height_, range_y.min_, range_y.max_, buffer.divisor_y_,
                        buffer.min_offset_y_, buffer.max_offset_y_);
  // Each grid entry is a register of the lanes' private memory: more entries than the memory's
  // non-halo part holds cannot be selected.
  const int64_t capacity = description_.private_memory_entries_ - description_.private_memory_halo_entries_;
  CHECK(record->nx * record->ny <= capacity) << "Grid of " << record->nx << " x " << record->ny << " entries for buffer "
                                             << buffer.name_ << " exceeds the " << capacity
                                             << " entries a vldpm chain can select from";
  const int64_t x0 = BaseOffset(description_.simd_width_, range_x.min_, buffer.divisor_x_, buffer.min_offset_x_);
  const int64_t y0 = BaseOffset(description_.simd_height_, range_y.min_, buffer.divisor_y_, buffer.min_offset_y_);

  Window window;
  for (Operand* sheet : record->sheets) {
    // The window works on copies, one per tile, so the loaded sheets in the record stay as they
    // are.
    Instruction* copy = Make(inst, OPCODE_mmov, {sheet}, CreateShiftOperand(-1));
    program_->InsertBefore(inst, copy);
    window.registers.push_back(copy->Output(0));
  }
  // Brings register 0 to the first grid entry. The divisions are exact because BaseOffset steps
  // away from min_offset in whole divisors.
  ShiftWindow(inst, &window, 0, base::exact_divide(x0 - buffer.min_offset_x_, buffer.divisor_x_));
  ShiftWindow(inst, &window, 1, base::exact_divide(y0 - buffer.min_offset_y_, buffer.divisor_y_));
  const auto copies = [&](const std::vector<Operand*>& registers) {
    std::vector<Operand*> result;
    for (Operand* value : registers) {
      Instruction* copy = Make(inst, OPCODE_mmov, {value}, CreateShiftOperand(-1));
      program_->InsertBefore(inst, copy);
      result.push_back(copy->Output(0));
    }
    return result;
  };
  for (int64_t i = 0; i < record->ny; ++i) {
    const bool last_row = i == record->ny - 1;
    std::vector<Operand*> saved;
    int64_t saved_shift = 0;
    // Walking a row shifts the window in x, so its state is saved for the next row. The last row
    // has no successor, and a grid one entry wide never moves in x.
    if (!last_row && record->nx > 1) {
      saved = copies(window.registers);
      saved_shift = window.shift[0];
    }
    for (int64_t j = 0; j < record->nx; ++j) {
      Instruction* entry = Make(inst, OPCODE_mmov, {window.registers[0]}, CreateSpillOperand(-1));
      program_->InsertBefore(inst, entry);
      record->grid.push_back(entry->Output(0));
      // A row of nx entries needs nx - 1 steps.
      if (j != record->nx - 1) ShiftWindow(inst, &window, 0, 1);
    }
    if (record->nx > 1 && !last_row) {
      window.registers = copies(saved);
      // The x total must go back together with the registers, or the next row would merge tiles at
      // the wrong steps. The y total is left alone, since it keeps growing from row to row.
      window.shift[0] = saved_shift;
    }
    if (!last_row) ShiftWindow(inst, &window, 1, 1);
  }
}

Operand* FractionalInputEmulation::DisplacementIndex(Instruction* inst, int axis, Operand* scale, int64_t divisor,
                                                     int64_t base_offset) {
  if (scale->IsConstant() && ReadConstant(scale) == divisor) return Zero();
  // Taking off the base offset moves the smallest displacement to index 0: an offset of 0 with
  // base -16 becomes 16.
  Operand* offset = Op(OPCODE_sub, {inst->Input(kOffset[axis]), Const(base_offset)}, &S32());
  const int shift = ShiftForDivisor(divisor, *GetAccessedBuffer(inst));
  Operand* position = program_->GetScalarPositionOperand(axis);
  // Where lane 0 of this vector reads before any offset. The products are formed in 32 bits, and
  // the signed shift rounds down as the division requires.
  Operand* base = Op(OPCODE_shr, {Op(OPCODE_mul, {position, scale}, &S32()), Const(shift)}, &S32());
  // The lane's index along the axis: a vector value.
  Instruction* status = CreateInstruction(OPCODE_rdstat);
  status->set_modifiers(S16());
  // The axis number selects which lane coordinate is read: 0 for x, 1 for y.
  status->AddInput(CreateConstantOperand(OPERAND_CONSTANT_SourceEncoded, axis));
  status->AddOutput(CreateTempOperand(-1));
  Operand* lane = status->Output(0);
  Operand* absolute = Op(OPCODE_add, {position, lane}, &S16());
  Operand* source =
      Op(OPCODE_shr, {Op(OPCODE_add, {Op(OPCODE_mul, {absolute, scale}, &S32()), offset}, &S32()), Const(shift)}, &S32());
  // What remains after removing the vector's base and the lane's own index is the grid entry. With
  // scale 3, divisor 4, base offset -16 and position 0, lane 0 gets 16 >> 2 = 4, and lane 15 gets
  // (45 + 16) >> 2 = 15, less 15, so 0.
  Operand* index = Op(OPCODE_sub, {Op(OPCODE_sub, {source, base}, &S16()), lane}, &S16());
  InsertProducerBefore(inst, index);
  return index;
}

}  // namespace translation
