/*
 * Answers requests for the sheets that an access to a program buffer reads, and adds instructions
 * before the access only for what is not known yet. The constructor first works out a sheet grid
 * for each buffer. GetSheets then looks for a finished answer and, on a miss, AssembleSheets
 * rounds the offsets down to that grid and asks LoadSheets for up to four neighbouring sheets.
 * Grid sheets and finished answers live in two maps with the same key type. Rebuild empties both
 * and refills only the grid sheets, from transfers already in the program.
 */
#include "ipu/compiler/translation/sheet_repository.h"

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "base/logging.h"
#include "ipu/compiler/representation/input_output_buffer.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/io_instruction_util.h"
#include "ipu/compiler/translation/shift_amount.h"
#include "ipu/compiler/translation/translator_util.h"
#include "ipu/hal/common.h"

namespace translation {
namespace {

// A stand-alone id for a null base lets it be ordered against real bases without being
// dereferenced.
int32_t BaseId(const Operand* base) { return base == nullptr ? -1 : base->id(); }

// -1, 0 or 1 for an offset with a base: base ids first, then offsets.
int CompareOffsets(const OperandWithOffset& a, const OperandWithOffset& b) {
  if (a.base == b.base && a.offset == b.offset) return 0;
  const int32_t id_a = BaseId(a.base);
  const int32_t id_b = BaseId(b.base);
  if (id_a != id_b) return id_a < id_b ? -1 : 1;
  if (a.offset != b.offset) return a.offset < b.offset ? -1 : 1;
  return 0;
}

void PrintOffset(std::ostream& os, const OperandWithOffset& offset) {
  if (offset.base != nullptr) os << offset.base->ToString() << "+";
  os << offset.offset;
}

// C++ division truncates toward zero, so an inexact quotient of operands with different signs is
// lowered by one: -9 / 16 gives 0 and becomes -1. `b` must not be zero.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// For a positive `b` the result lies in 0..b-1 even when `a` is negative, which % does not give:
// -9 by 16 is -9 - (-1 * 16) = 7.
int64_t FloorMod(int64_t a, int64_t b) { return a - FloorDiv(a, b) * b; }

// The value of `base + offset` as one operand before `position`.
Operand* MaterializeAffine(Instruction* position, Operand* base, int64_t scale, int64_t offset) {
  // Without a base the value is the offset alone, so `scale` is ignored and no instruction is
  // inserted.
  if (base == nullptr) return CreateConstantOperand(OPERAND_CONSTANT_Constant, offset);
  return InsertScaleAndOffset(position, base, scale, offset, -1, false);
}

// The buffer index that input 0 of `access` names, checked against the program's buffer list.
int32_t BufferIndexOf(Program* program, const Instruction* access) {
  // The index is read as a constant during translation, so an access that picks its buffer at run
  // time has to be filtered out beforehand, as Rebuild does.
  const int64_t index = access->Input(0)->Read(program->ConstantContext());
  CHECK(index >= 0 && static_cast<size_t>(index) < program->io_buffers().size())
      << "Buffer index " << index << " out of range in " << access->ToString();
  return static_cast<int32_t>(index);
}

// The key of an access whose buffer is input 0 and whose offsets and plane are the given inputs.
AccessKey KeyOfAccess(Program* program, Instruction* access, int x_input, int y_input, int plane_input) {
  AccessKey key;
  // This also checks the index, so MakeAccessKey can subscript the buffer list with it directly.
  key.index = BufferIndexOf(program, access);
  key.offset_x = GetOperandWithOffset(access->Input(x_input));
  key.offset_y = GetOperandWithOffset(access->Input(y_input));
  key.plane = GetAffineForm(access->Input(plane_input), program);
  key.block = access->block_head();
  return key;
}

Operand* Constant(int64_t value) { return CreateConstantOperand(OPERAND_CONSTANT_Constant, value); }

}  // namespace

// The maps treat keys as the same when every comparison here ties, so a field added to AccessKey
// must be compared here too. Blocks are ordered by position rather than by pointer, so their
// relative order must not change while a map holds keys that name them.
bool AccessKey::operator<(const AccessKey& other) const {
  if (index != other.index) return index < other.index;
  if (int c = CompareOffsets(offset_y, other.offset_y)) return c < 0;
  if (int c = CompareOffsets(offset_x, other.offset_x)) return c < 0;
  if (plane != other.plane) return plane < other.plane;
  const int32_t block_a = block == nullptr ? -1 : block->position();
  const int32_t block_b = other.block == nullptr ? -1 : other.block->position();
  return block_a < block_b;
}

std::string AccessKey::ToString() const {
  std::ostringstream os;
  os << "[" << index << ":x ";
  PrintOffset(os, offset_x);
  os << ",y ";
  PrintOffset(os, offset_y);
  os << ",idx " << plane << "]";
  return os.str();
}

std::ostream& operator<<(std::ostream& os, const AccessKey& key) {
  os << key.index << "[";
  PrintOffset(os, key.offset_x);
  os << "][";
  PrintOffset(os, key.offset_y);
  return os << "][" << key.plane << "]";
}

std::string RectangleToString(const SheetRectangle& rectangle) {
  return ShiftAmount{rectangle[0], rectangle[1], rectangle[2], rectangle[3]}.ToString();
}

AccessKey MakeAccessKey(const SheetRepository& repository, Instruction* input) {
  Program* program = repository.program();
  AccessKey key = KeyOfAccess(program, input, 3, 7, 9);
  const InputOutputBuffer& buffer = program->io_buffers()[key.index];
  // Moves the origin so that the buffer's smallest offset becomes 0, the form the grid
  // calculations expect: with a minimum of -1, an x offset of 1 becomes 2.
  key.offset_x.offset -= static_cast<int32_t>(buffer.min_offset_x_);
  key.offset_y.offset -= static_cast<int32_t>(buffer.min_offset_y_);
  return key;
}

SheetRepository::SheetRepository(const StencilProcessorDescription& description, Program* program)
    : stp_desc_(description), program_(program) {
  // The table describes the buffers as they are now; if they change, InitializeBuffers has to run
  // again before sheets are requested.
  InitializeBuffers();
}

SheetRepository::~SheetRepository() = default;

const InputOutputBuffer& SheetRepository::Buffer(int32_t index) const {
  CHECK(index >= 0 && static_cast<size_t>(index) < program_->io_buffers().size())
      << "Buffer index " << index << " out of range";
  return program_->io_buffers()[index];
}

const LinebufferSheetInfo& SheetRepository::sheet_info(int32_t index) const {
  // Checked against the table rather than the program's list, since a buffer added after the last
  // InitializeBuffers has no entry yet.
  CHECK(index >= 0 && static_cast<size_t>(index) < sheet_table_.size()) << "Buffer index " << index << " out of range";
  return sheet_table_[index];
}

// Chooses a width, step, limit and phase per axis for each buffer. The step is the spacing of grid
// origins, the limit is where valid data ends, and the phase shifts the grid to where writing
// starts.
void SheetRepository::InitializeBuffers() {
  const std::vector<InputOutputBuffer>& buffers = program_->io_buffers();
  sheet_table_.resize(buffers.size());
  const int64_t w = stp_desc_.simd_width_;
  const int64_t h = stp_desc_.simd_height_;
  const int64_t hw = stp_desc_.halo_width_;
  const int64_t hh = stp_desc_.halo_height_;
  for (size_t b = 0; b < buffers.size(); ++b) {
    const InputOutputBuffer& buffer = buffers[b];
    LinebufferSheetInfo info;
    const int64_t sx = buffer.scale_x_;
    const int64_t sy = buffer.scale_y_;
    const int64_t rx = buffer.max_offset_x_ - buffer.min_offset_x_;
    const int64_t ry = buffer.max_offset_y_ - buffer.min_offset_y_;
    int64_t width = w;
    int64_t height = h;
    // An assembled axis is stepped by whole sheets and joined from two neighbours. Buffers with
    // dynamic indexing are excluded from this in both axes.
    const bool gx = assemble_x_ && !buffer.dynamic_indexing_;
    const bool gy = assemble_y_ && !buffer.dynamic_indexing_;
    const int64_t tx = FloorDiv(rx, sx);
    const int64_t ty = FloorDiv(ry, sy);
    int64_t step_x;
    int64_t step_y;
    const bool streamed = buffer.type_ == IO_INPUT || buffer.type_ == IO_ACCUMULATOR;
    // On this ISA version a streamed buffer keeps plain, unwidened sheets in both axes as soon as
    // one axis has a sheet plus halo that its divisor does not divide.
    if (stp_desc_.isa_version_ < 1 && streamed &&
        ((hw + w) % buffer.divisor_x_ != 0 || (hh + h) % buffer.divisor_y_ != 0)) {
      step_x = width;
      step_y = height;
    } else {
      // An axis that is not assembled and whose offset range fits the halo can be served by one
      // widened sheet per access. Accumulators are kept out, so they step by whole sheets.
      const bool wx = !gx && tx <= hw && buffer.type_ != IO_ACCUMULATOR;
      const bool wy = !gy && ty <= hh && buffer.type_ != IO_ACCUMULATOR;
      // Widening needs a range of at least one full scale step; a buffer read at a single offset
      // keeps the plain size.
      if (wx && rx >= sx) width = w + hw;
      if (wy && ry >= sy) height = h + hh;
      // Step 1 makes every offset a grid origin, so rounding in AssembleSheets leaves the offset
      // unchanged on that axis.
      step_x = wx ? 1 : width;
      step_y = wy ? 1 : height;
    }
    // Counts the lanes that the whole offset range touches from the first to the last SIMD lane.
    // For scale 2, range 3 and 16 lanes this is (3 + 1 + 2 * 15) / 2 = 17.
    int64_t limit_x = FloorDiv(rx + 1 + sx * (w - 1), sx);
    int64_t limit_y = FloorDiv(ry + 1 + sy * (h - 1), sy);
    // An assembled axis with a real range reaches one sheet further, so the 17 above becomes 33.
    if (gx && rx >= sx) limit_x += w;
    if (gy && ry >= sy) limit_y += h;
    int64_t phase_x = 0;
    int64_t phase_y = 0;
    if (buffer.write_offset_x_.GetLength() > 0) {
      if (buffer.write_offset_y_.GetLength() == 0) LOG(FATAL) << "Check failed: buffer.write_offset_y_.IsValid() ";
      // The grid starts where writing starts, relative to the minimum offset. A start of -9 with
      // minimum 0 and width 16 gives phase 7.
      phase_x = FloorMod(buffer.write_offset_x_.first - buffer.min_offset_x_, width);
      phase_y = FloorMod(buffer.write_offset_y_.first - buffer.min_offset_y_, height);
      // Nothing is valid past the last write, so the limit is cut there: 16 lanes with a last
      // offset of -5 end at 11.
      limit_x = std::min<int64_t>(limit_x, w + buffer.write_offset_x_.last - buffer.min_offset_x_);
      limit_y = std::min<int64_t>(limit_y, h + buffer.write_offset_y_.last - buffer.min_offset_y_);
    } else {
      if (buffer.write_offset_y_.GetLength() != 0) LOG(FATAL) << "Check failed: !buffer.write_offset_y_.IsValid() ";
    }
    // AssembleSheets joins at most two sheets per axis, so two of them must span the SIMD lanes
    // plus the halo. The same holds for the height.
    if (2 * width < w + hw) {
      LOG(FATAL) << "Check failed: 2 * linebuffer_sheet_info.width >= stp_desc_.simd_width_ + stp_desc_.halo_width_ ";
    }
    if (2 * height < h + hh) {
      LOG(FATAL) << "Check failed: 2 * linebuffer_sheet_info.height >= stp_desc_.simd_height_ + "
                    "stp_desc_.halo_height_ ";
    }
    info.width = static_cast<int32_t>(width);
    info.height = static_cast<int32_t>(height);
    info.step_x = static_cast<int32_t>(step_x);
    info.step_y = static_cast<int32_t>(step_y);
    info.limit_x = static_cast<int32_t>(limit_x);
    info.limit_y = static_cast<int32_t>(limit_y);
    info.phase_x = static_cast<int32_t>(phase_x);
    info.phase_y = static_cast<int32_t>(phase_y);
    sheet_table_[b] = info;
  }
}

// A hit ignores `position` and returns the operands made for the first request, so that request
// must come earlier in the program than the later ones for the same key.
std::vector<Operand*> SheetRepository::GetSheets(Instruction* position, const AccessKey& key) {
  auto found = assembled_sheets_.find(key);
  if (found != assembled_sheets_.end()) return found->second;
  return AssembleSheets(position, key);
}

const std::vector<Operand*>* SheetRepository::LoadSheets(Instruction* position, const AccessKey& key,
                                                         const SheetRectangle& rectangle) {
  // This is how AssembleSheets leaves out a quadrant without valid data: no instruction is made
  // and no entry is added.
  if (rectangle[2] <= rectangle[0] || rectangle[3] <= rectangle[1]) return nullptr;
  // A hit may also be a recorded store, and then the stored registers are returned in place of a
  // load.
  auto found = sheets_.find(key);
  if (found != sheets_.end()) return &found->second;
  const InputOutputBuffer& buffer = Buffer(key.index);
  IoOperands operands;
  operands.operands[0] = program_->GetSymbolOperand(buffer.name_);
  operands.operands[1] = MaterializeAffine(position, key.offset_x.base, 1, key.offset_x.offset);
  operands.operands[2] = MaterializeAffine(position, key.offset_y.base, 1, key.offset_y.offset);
  operands.operands[3] = MaterializeAffine(position, key.plane.base, key.plane.scale, key.plane.offset);
  // One loop checks the four address operands in slots 0 to 3 and fills slots 8 to 11 with the
  // rectangle.
  for (int i = 0; i < 4; ++i) {
    const Operand* operand = operands.operands[i];
    CHECK(operand->IsScalar());
    operands.operands[8 + i] = Constant(rectangle[i]);
  }
  // One output per scale step: a buffer with scale 2 in x and 1 in y loads two sheets.
  operands.output_count = static_cast<int32_t>(buffer.scale_x_ * buffer.scale_y_);
  operands.output_register_type = OPERAND_REGISTER_Sheet;
  // The loaded registers are outputs of the stall, not of the ldsheet, so the stall is the half of
  // the pair to keep.
  Instruction* stall = CreateIOInstructionWithStall(position, OPCODE_ldsheet, position->modifiers(), operands).second;
  // Map nodes do not move on insertion, so the returned pointer survives later loads and stays
  // valid until Rebuild clears the map.
  std::vector<Operand*>& entry = sheets_[key];
  entry.assign(stall->Outputs().begin(), stall->Outputs().end());
  return &entry;
}

std::vector<Operand*> SheetRepository::AssembleSheets(Instruction* position, const AccessKey& key) {
  const LinebufferSheetInfo& info = sheet_info(key.index);
  // Finds the grid origin at or before the access. With step 16 and phase 0, an x offset of 1
  // rounds down to 0.
  const int64_t x_al = base::round_down_to_multiple(key.offset_x.offset, info.step_x, info.phase_x);
  const int64_t y_al = base::round_down_to_multiple(key.offset_y.offset, info.step_y, info.phase_y);
  auto grid_key = [&](int64_t x, int64_t y) {
    AccessKey grid = key;
    grid.offset_x.offset = x;
    grid.offset_y.offset = y;
    return grid;
  };
  const AccessKey keys[4] = {grid_key(x_al, y_al), grid_key(x_al, y_al + info.height),
                             grid_key(x_al + info.width, y_al), grid_key(x_al + info.width, y_al + info.height)};
  // Valid data starts at offset 0, so a sheet that begins before it skips the lanes in between: an
  // origin of -9 gives a left edge of 9.
  const int32_t left = static_cast<int32_t>(std::max<int64_t>(-x_al, 0));
  const int32_t top = static_cast<int32_t>(std::max<int64_t>(-y_al, 0));
  // The neighbour holds only what remains up to the limit. With limit 34 and origin 0, 34 - 16 =
  // 18 is capped to 16; with limit 16 nothing remains and the rectangle is empty.
  const int32_t right_x1 = static_cast<int32_t>(std::min<int64_t>(info.limit_x - (x_al + info.width), info.width));
  const int32_t lower_y1 = static_cast<int32_t>(std::min<int64_t>(info.limit_y - (y_al + info.height), info.height));
  const SheetRectangle rectangles[4] = {{left, top, info.width, info.height},
                                        {left, 0, info.width, lower_y1},
                                        {0, top, right_x1, info.height},
                                        {0, 0, right_x1, lower_y1}};
  // The reference stays good during the loads below because LoadSheets touches only the other map.
  std::vector<Operand*>& entry = assembled_sheets_[key];
  const std::vector<Operand*>* quadrants[4];
  for (int q = 0; q < 4; ++q) quadrants[q] = LoadSheets(position, keys[q], rectangles[q]);
  static const char* const kNames[4] = {"  top left     ", "  bottom left  ", "  top right    ", "  bottom right "};
  VLOG(3) << "Assembled key " << key.ToString();
  for (int q = 0; q < 4; ++q) VLOG(3) << kNames[q] << keys[q].ToString() << " " << RectangleToString(rectangles[q]);
  const std::vector<Operand*>* top_left = quadrants[0];
  // The neighbours only add to the top left sheet, so an access for which that one is empty cannot
  // be served.
  if (top_left == nullptr) LOG(FATAL) << "Check failed: top_left_sheet Sheet key " << key.ToString();
  entry.clear();
  // With no neighbour to join, the loaded registers are the answer themselves and no assemble is
  // made.
  if (quadrants[1] == nullptr && quadrants[2] == nullptr && quadrants[3] == nullptr) {
    entry = *top_left;
    return entry;
  }
  // The loop below uses one index for all quadrants, so each one present must hold as many sheets
  // as the top left.
  for (int q = 1; q < 4; ++q) {
    CHECK(quadrants[q] == nullptr || quadrants[q]->size() == top_left->size())
        << "Quadrant " << q << " of " << key.ToString() << " holds a different number of sheets";
  }
  // Input order of assemble: top left, top right, bottom left, bottom right.
  static const int kInputOrder[4] = {0, 2, 1, 3};
  // Each sheet of the scale group gets its own assemble, joined from the same index in every
  // quadrant.
  for (size_t i = 0; i < top_left->size(); ++i) {
    Instruction* assemble = CreateInstruction(OPCODE_assemble, position);
    // The first four inputs are the distance from the grid origin and the sheet size, per axis. An
    // x offset of 1 on 16 by 20 sheets gives 1, 16, 0, 20.
    assemble->AddInput(Constant(key.offset_x.offset - x_al))
        ->AddInput(Constant(info.width))
        ->AddInput(Constant(key.offset_y.offset - y_al))
        ->AddInput(Constant(info.height));
    for (int q : kInputOrder) {
      // A left-out quadrant still takes its input slot, as a null constant, so the others keep
      // their places.
      assemble->AddInput(quadrants[q] == nullptr ? CreateConstantOperand(OPERAND_CONSTANT_Null, 0)
                                                 : (*quadrants[q])[i]);
    }
    Operand* output = CreateShiftOperand(-1);
    assemble->AddOutput(output);
    assemble->set_modifiers(position->modifiers());
    program_->InsertBefore(position, assemble);
    // `entry` is the map's own vector, so filling it also stores the answer for later requests.
    entry.push_back(output);
  }
  return entry;
}

// Looks only at grid sheets, never at assembled answers, and creates nothing on a miss.
const std::vector<Operand*>* SheetRepository::FindSheets(const AccessKey& key) const {
  auto found = sheets_.find(key);
  return found == sheets_.end() ? nullptr : &found->second;
}

// Reads the slots that LoadSheets fills. The offsets there are already relative to the buffer's
// minimum, so unlike MakeAccessKey nothing is subtracted.
AccessKey SheetRepository::KeyOfTransfer(Instruction* transfer) const {
  return KeyOfAccess(program_, transfer, 1, 2, 3);
}

void SheetRepository::RecordSheetLoad(Instruction* ldsheet) {
  CHECK(ldsheet->Opcode() == OPCODE_ldsheet);
  // An entry for the same key is replaced, so the last transfer recorded wins.
  std::vector<Operand*>& entry = sheets_[KeyOfTransfer(ldsheet)];
  entry.clear();
  // The registers hang on the stall that consumes the load's output; without a consumer the entry
  // stays empty.
  Instruction* stall = GetFirstOutputConsumer(ldsheet);
  if (stall == nullptr) return;
  for (Operand* output : stall->Outputs()) {
    if (output->IsData()) entry.push_back(output);
  }
}

void SheetRepository::RecordSheetStore(Instruction* stsheet) {
  CHECK(stsheet->Opcode() == OPCODE_stsheet);
  std::vector<Operand*>& entry = sheets_[KeyOfTransfer(stsheet)];
  entry.clear();
  // Stored registers are looked for from input 14 on, behind the address and rectangle slots;
  // operands that are not data are passed over.
  for (size_t i = 14; i < stsheet->Inputs().size(); ++i) {
    if (stsheet->Input(static_cast<int>(i))->IsData()) entry.push_back(stsheet->Input(static_cast<int>(i)));
  }
}

void SheetRepository::Rebuild(bool include_stores) {
  sheets_.clear();
  // Finished answers were built from the sheets just forgotten, so they go too. Assembles already
  // in the program are not taken back in.
  assembled_sheets_.clear();
  // Program order matters: a store after a load of the same key replaces the loaded registers, and
  // a later load replaces the stored ones.
  for (Instruction* inst : program_->instructions()) {
    if (inst->Opcode() != OPCODE_ldsheet && inst->Opcode() != OPCODE_stsheet) continue;
    // Without a constant buffer index no key can be formed, and BufferIndexOf would fail on such a
    // transfer.
    if (HasDynamicBufferId(inst)) continue;
    if (inst->Opcode() == OPCODE_ldsheet) {
      RecordSheetLoad(inst);
    } else if (include_stores) {
      RecordSheetStore(inst);
    }
  }
}

// Stalls are not deduplicated, so one reached by two paths appears twice. Registers produced by
// other instructions, such as a stored value from a mov, add nothing.
std::vector<Instruction*> SheetRepository::GetStalls(const std::vector<Operand*>& operands) const {
  std::vector<Instruction*> stalls;
  for (Operand* operand : operands) {
    if (operand == nullptr || !operand->IsData() || operand->producer() == nullptr) continue;
    Instruction* producer = operand->producer();
    if (producer->Opcode() == OPCODE_stall) {
      stalls.push_back(producer);
    } else if (producer->Opcode() == OPCODE_assemble) {
      for (Instruction* stall : GetStalls(producer->Inputs())) stalls.push_back(stall);
    }
  }
  return stalls;
}

}  // namespace translation
