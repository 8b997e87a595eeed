/*
 * Replaces inputs whose x offset, y offset or buffer is not constant by instructions the later
 * translation can handle. Translate infers alignments and bounds, collects the inputs, and lets
 * Rewrite choose for each between a single-sample load, a set of enumerated copies and a plain
 * sheet load. Each form places its new instructions before the input, hands them the input's
 * outputs and dependencies, and then removes it. Where no form fits, Refuse records the reason and
 * ends the pass if a refusal string is set; otherwise a CHECK stops the process.
 */
#include "ipu/compiler/translation/dynamic_input_emulation.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/math_helpers.h"
#include "ipu/compiler/machine_specific/lowering_builders.h"
#include "ipu/compiler/representation/bounds.h"
#include "ipu/compiler/representation/input_output_buffer.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/alignment_inference.h"
#include "ipu/compiler/translation/bounds_inference.h"
#include "ipu/compiler/translation/input_emulation_util.h"
#include "ipu/compiler/translation/io_instruction_util.h"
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
  // Rounding up keeps the result inside the range for negative bounds too: -2.5 becomes -2.
  const int64_t first = static_cast<int64_t>(std::ceil(from));
  if (step < 2) return first;
  // With `from` 3, step 4 and alignment offset 5, the residue is 1 and the result is 5.
  return base::round_up_to_multiple(first, step, alignment.offset() % step);
}

}  // namespace

DynamicInputEmulation::DynamicInputEmulation(Program* program, const StencilProcessorDescription& description,
                                             int32_t enumeration_limit)
    : BaseTranslation(program), description_(description), enumeration_limit_(enumeration_limit) {}

DynamicInputEmulation::~DynamicInputEmulation() = default;

void DynamicInputEmulation::Translate() {
  // Rewrite and Enumerate read the alignments and bounds stored on the program, so both analyses
  // run before the first edit.
  AlignmentInference(program_).Translate();
  BoundsInference(program_).Translate();
  // Inputs are collected before any is rewritten, because Rewrite removes them from the list being
  // walked and Enumerate adds new input instructions to it.
  std::vector<Instruction*> work;
  for (Instruction* inst : program_->instructions()) {
    if (inst->Opcode() != OPCODE_input) continue;
    const bool dynamic = !inst->Input(kXOffset)->IsConstant() || !inst->Input(kYOffset)->IsConstant() ||
                         HasDynamicBufferId(inst);
    // The forms read the scales with ReadConstant, so an input with a scale that is not constant
    // is left as it is.
    const bool constant_scales = inst->Input(GRID_X_COORD + GRID_COORD_SCALE)->IsConstant() &&
                                 inst->Input(GRID_Y_COORD + GRID_COORD_SCALE)->IsConstant();
    if (dynamic && constant_scales) work.push_back(inst);
  }
  for (Instruction* inst : work) {
    Rewrite(inst);
    // After a refusal the rest of the work list is dropped, since the program will not be
    // translated further.
    if (refused_) return;
  }
}

// A false result means that no refusal string is set, and the caller must go on to its own CHECK.
// A true result means the reason is stored and the caller must return at once, leaving `inst` in
// place.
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

bool DynamicInputEmulation::ReadsOneSampleAtARunTimePhase(const Instruction* inst, bool enumerable) const {
  if (HasDynamicBufferId(inst)) return false;
  const Operand* x_offset = inst->Input(kXOffset);
  const Operand* y_offset = inst->Input(kYOffset);
  // Origin, phase and plane are each one value for the whole load, so a value that differs between
  // lanes rules this form out.
  if (!x_offset->IsScalar() || !y_offset->IsScalar() || !inst->Input(GRID_Z_COORD)->IsScalar()) return false;
  if (!inst->IsConstantInt(GRID_X_COORD + GRID_COORD_DIVISOR, 1) ||
      !inst->IsConstantInt(GRID_Y_COORD + GRID_COORD_DIVISOR, 1)) {
    return false;
  }
  const InputOutputBuffer* buffer = GetAccessedBuffer(inst);
  if (buffer == nullptr || buffer->type_ != IO_INPUT || buffer->divisor_x_ != 1 ||
      buffer->divisor_y_ != 1) {
    return false;
  }
  const int64_t sx = ReadConstant(inst->Input(GRID_X_COORD + GRID_COORD_SCALE));
  const int64_t sy = ReadConstant(inst->Input(GRID_Y_COORD + GRID_COORD_SCALE));
  // The sample travels in the load's plane input, plane x group + phase x + scale x x phase y, which
  // the lowering takes apart by shifts and masks.
  const auto power_of_two = [](int64_t v) { return v >= 1 && (v & (v - 1)) == 0; };
  // The scales must match the buffer's own because SingleSampleLoad takes them from the buffer. A
  // 1 x 1 group has no phase to choose, so it is left to the other forms; 1 x 4 qualifies.
  if (sx != buffer->scale_x_ || sy != buffer->scale_y_ || sx * sy < 2 || !power_of_two(sx) || !power_of_two(sy)) {
    return false;
  }
  // A plane chosen at run time must keep its encoding within the 16-bit scalar lane for every plane
  // of the buffer (the lowering keeps the plane within them).
  if (!inst->Input(GRID_Z_COORD)->IsConstant() &&
      (buffer->min_z_ < 0 || (buffer->max_z_ + 1) * sx * sy > 32768)) {
    // For a 4 x 4 scale, a largest plane of 2047 gives 2048 * 16 = 32768 and passes, the highest
    // encoded value being 32767; a largest plane of 2048 fails.
    return false;
  }
  // A group too large for the sheet entries is loaded one sample at a time anyway, so that each
  // enumerated copy would be a load of its own; a smaller group is enumerated while it can be.
  const bool one_sample_a_load = sx * sy * 4 > description_.private_memory_halo_entries_;
  return one_sample_a_load || !enumerable;
}

void DynamicInputEmulation::Rewrite(Instruction* inst) {
  Operand* x_offset = inst->Input(kXOffset);
  Operand* y_offset = inst->Input(kYOffset);
  // With both offsets fixed there are no offset pairs to enumerate; just the buffer varies, and a
  // sheet load takes its id as an operand.
  if (HasDynamicBufferId(inst) && x_offset->IsConstant() && y_offset->IsConstant()) {
    SheetLoad(inst);
    return;
  }
  // A constant offset becomes a range of a single value, so both axes can be treated alike below.
  const Bounds bx = x_offset->IsConstant() ? Bounds(ReadConstant(x_offset)) : program_->bounds()[x_offset->id()];
  const Bounds by = y_offset->IsConstant() ? Bounds(ReadConstant(y_offset)) : program_->bounds()[y_offset->id()];
  // A factor of 0 counts as 1, which keeps the limit from becoming 0 and, in Enumerate, the loop
  // steps as well.
  const int64_t kx = std::max<int64_t>(program_->GetAlignment(x_offset).factor(), 1);
  const int64_t ky = std::max<int64_t>(program_->GetAlignment(y_offset).factor(), 1);
  // The limit grows with the alignment because aligned offsets take fewer values. With x in 0 ..
  // 12 at alignment 4, y in 0 .. 3 at alignment 1 and a limit of 16 per unit, the area 36 is below
  // 64, and 4 x 4 copies result.
  const int64_t limit = kx * ky * enumeration_limit_;
  const double area = (bx.max_ - bx.min_) * (by.max_ - by.min_);
  // An unbounded axis gives an infinite or undefined area: it cannot be enumerated.
  const bool enumerable = area < static_cast<double>(limit);
  // Tried before the other two forms, since a sheet load cannot read a scaled buffer and
  // enumeration may cost one load per copy.
  if (ReadsOneSampleAtARunTimePhase(inst, enumerable)) {
    SingleSampleLoad(inst);
    return;
  }
  if (!enumerable) {
    // Scalar offsets give the whole sheet one origin. Offsets that differ by lane have no such
    // origin, so beyond the limit nothing is left but to refuse.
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

// Makes one input per offset pair in the bounds, in row order, and computes for each lane the
// index of the copy that holds its offsets. The copies' order and the index formula must stay in
// step.
void DynamicInputEmulation::Enumerate(Instruction* inst) {
  if (HasDynamicBufferId(inst) &&
      Refuse(inst, "chosen at run time at offsets chosen at run time: copies at fixed offsets need a fixed buffer")) {
    return;
  }
  // Reached with a run-time buffer when no refusal string is set, and then fatal.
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
    // One memdep takes over all dependencies of the input, and each copy then waits on it instead
    // of repeating the whole list.
    memdep = CreateInstruction(inst, OPCODE_memdep);
    program_->InsertBefore(inst, memdep);
    MoveNonDataInputs(inst, memdep);
    // MoveNonDataInputs has changed the list this loop walks, so the loop must end here.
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
    // Restarted for each row, so after the loops it holds the number of copies in one row, which
    // the index below multiplies by.
    nx = 0;
    for (int64_t x = x_start; static_cast<double>(x) <= bx.max_; x += kx, ++nx) {
      Instruction* copy = CreateInstruction(inst, OPCODE_input);
      copy->set_modifiers(inst->modifiers());
      for (size_t i = 0; i < inst->Inputs().size(); ++i) {
        const int index = static_cast<int>(i);
        // Just the two offsets are replaced by constants; the other inputs are the same operands
        // in each copy.
        copy->AddInput(index == kXOffset ? Const(x) : index == kYOffset ? Const(y) : inst->Input(index));
      }
      Operand* copied = CreateRegisterOperand(kind, -1);
      copy->AddOutput(copied);
      program_->InsertBefore(inst, copy);
      if (memdep != nullptr) InsertGenericDependency(memdep, copy);
      while (copy->block_head() != nullptr && IsLoopInvariant(copy, false)) HoistOutOfBlock(copy);
      // Recorded in loop order even when the copy itself has been hoisted out of a block, so the
      // index still finds it.
      copies.push_back(copied);
    }
  }
  // A narrow range can miss its residue class: x in 2 .. 3 with step 4 and residue 1 starts at 5,
  // past the end, and yields no copy.
  CHECK(!copies.empty()) << "No offset of " << bx << "x" << by << " lies in its alignment: " << inst->ToString();

  // Turns the offsets back into copy numbers. If x starts at 1 with step 4 and 3 copies a row, and
  // y starts at 5 with step 1, offsets (9, 6) give (9 - 1) / 4 = 2 and 6 - 5 = 1, so the index is
  // 1 * 3 + 2 = 5, the last copy of the second row.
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
  // The copies follow the fixed inputs in index order, so that index k picks copy k.
  for (Operand* copied : copies) select->AddInput(copied);
  // The original output operand moves to the select, so its readers need no change, and whatever
  // waited for the input now waits for the select.
  MoveOutput(inst, data_output, select, -1);
  MoveNonDataOutputs(inst, select);
  program_->InsertBefore(inst, select);
  RemoveRewritten(program_, inst);
}

// Expects operands 0 to 3 of `record` (buffer, origin x, origin y, plane) to be filled by the
// caller, and adds the sheet size and the output description. `inst` is gone when it returns.
void DynamicInputEmulation::ReplaceBySheetLoad(Instruction* inst, IoOperands* record, int data_output,
                                               OperandRegisterType output_type) {
  const bool shift_class = inst->Output(data_output)->IsShiftClass();
  // The sheet covers the SIMD array, extended by the halo when the output is of the shift class.
  record->operands[10] = Const(description_.simd_width_ + (shift_class ? description_.halo_width_ : 0));
  record->operands[11] = Const(description_.simd_height_ + (shift_class ? description_.halo_height_ : 0));
  record->output_count = 1;
  record->output_register_type = output_type;
  const auto [load, stall] = CreateIOInstructionWithStall(inst, OPCODE_ldsheet, inst->modifiers(), *record);

  Operand* output = inst->Output(data_output);
  // The output is detached first so that the move inserted next becomes its one producer.
  RemoveOutput(inst, data_output);
  InsertMove(inst, stall->Output(0), output, OPCODE_set);
  // What the input waited for now holds back the load, while what waited for the input waits for
  // the stall, where the loaded value becomes available.
  MoveNonDataInputs(inst, load);
  MoveNonDataOutputs(inst, stall);
  RemoveRewritten(program_, inst);
}

bool DynamicInputEmulation::RefuseOriginSpan(Instruction* inst, const InputOutputBuffer& buffer,
                                             const char* origin) {
  // The span counts both ends: offsets -8192 .. 8191 make 16384 positions and pass, -8192 .. 8192
  // make one too many.
  if (buffer.max_offset_x_ - buffer.min_offset_x_ + 1 > (1 << 14) ||
      buffer.max_offset_y_ - buffer.min_offset_y_ + 1 > (1 << 14)) {
    std::ostringstream why;
    why << "at a run-time " << origin << " over offsets " << buffer.min_offset_x_ << " .. " << buffer.max_offset_x_
        << " x " << buffer.min_offset_y_ << " .. " << buffer.max_offset_y_ << ": a sheet origin spans at most "
        << (1 << 14) << " offsets per axis";
    if (Refuse(inst, why.str())) return true;
  }
  CHECK(buffer.max_offset_x_ - buffer.min_offset_x_ + 1 <= (1 << 14));
  CHECK(buffer.max_offset_y_ - buffer.min_offset_y_ + 1 <= (1 << 14));
  return false;
}

void DynamicInputEmulation::SheetLoad(Instruction* inst) {
  // A sheet at a run-time origin holds one sample per lane: a buffer scaled or divided by more than
  // 1 cannot be read through it.
  const bool unit_grid = inst->IsConstantInt(GRID_X_COORD + GRID_COORD_SCALE, 1) &&
                         inst->IsConstantInt(GRID_Y_COORD + GRID_COORD_SCALE, 1) &&
                         inst->IsConstantInt(GRID_X_COORD + GRID_COORD_DIVISOR, 1) &&
                         inst->IsConstantInt(GRID_Y_COORD + GRID_COORD_DIVISOR, 1);
  if (!unit_grid) {
    // Writes the scale of one axis, with the divisor after a slash when it is not the constant 1,
    // such as "2" or "1/2"; a divisor that is not constant shows as "?".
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
    // Rewrite sends an input here either for its offsets or, with both of them constant, for its
    // run-time buffer; the message names the one that applies.
    if (!x_offset->IsConstant() || !y_offset->IsConstant()) {
      const Bounds bx = x_offset->IsConstant() ? Bounds(ReadConstant(x_offset)) : program_->bounds()[x_offset->id()];
      const Bounds by = y_offset->IsConstant() ? Bounds(ReadConstant(y_offset)) : program_->bounds()[y_offset->id()];
      why << " (x " << bx << ", y " << by << ", more offset pairs than " << enumeration_limit_
          << " per unit of their alignment)";
    } else {
      why << " (its buffer chosen at run time)";
    }
    why << ": a sheet load at a run-time origin reads only a buffer of scale and divisor 1, or one sample of a "
           "buffer the program only reads, scaled by powers of two as declared";
    if (Refuse(inst, why.str())) return;
  }
  // Without a refusal string an input that is not on the unit grid gets this far and stops here.
  CHECK(inst->IsConstantInt(GRID_X_COORD + GRID_COORD_SCALE, 1));
  CHECK(inst->IsConstantInt(GRID_Y_COORD + GRID_COORD_SCALE, 1));
  CHECK(inst->IsConstantInt(GRID_X_COORD + GRID_COORD_DIVISOR, 1));
  CHECK(inst->IsConstantInt(GRID_Y_COORD + GRID_COORD_DIVISOR, 1));
  const InputOutputBuffer& buffer = *GetAccessedBuffer(inst);
  if (RefuseOriginSpan(inst, buffer, "origin")) return;

  // The origin is the thread's position plus the distance from the buffer's smallest offset. With
  // a smallest offset of -2, an input at offset 3 starts 5 past the thread's position.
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
  ReplaceBySheetLoad(inst, &record, data_output, shift_class ? OPERAND_REGISTER_Sheet : OPERAND_REGISTER_Spill);
}

// Splits each offset into a cell and a phase: the cells move the origin, and the phases are packed
// with the plane into one operand. Relies on ReadsOneSampleAtARunTimePhase having accepted `inst`,
// which ensures scalar offsets, power-of-two scales equal to the buffer's and a fixed buffer.
void DynamicInputEmulation::SingleSampleLoad(Instruction* inst) {
  InputOutputBuffer& buffer = *GetAccessedBuffer(inst);
  // Checked before the buffer is marked below, so a refused input leaves the mark unset.
  if (RefuseOriginSpan(inst, buffer, "phase")) return;
  // Every load of the buffer now moves one sample of each cell (the I/O translation loads its reads
  // at constant offsets so too).
  buffer.single_sample_sheets_ = true;
  const int64_t sx = buffer.scale_x_;
  const int64_t sy = buffer.scale_y_;
  const int64_t group = sx * sy;

  // The offset u from the buffer's first one is scale x cell + phase: the cell moves the sheet's
  // origin (in cells, as the thread's position), the phase starts the transfer inside the cell.
  struct Axis {
    Operand* offset;
    int64_t min_offset;
    int64_t scale;
    int position;
  };
  const Axis axes[] = {{inst->Input(kXOffset), buffer.min_offset_x_, sx, 0},
                       {inst->Input(kYOffset), buffer.min_offset_y_, sy, 1}};
  Operand* origins[2] = {nullptr, nullptr};
  Operand* phases[2] = {nullptr, nullptr};
  for (int a = 0; a < 2; ++a) {
    const Axis& axis = axes[a];
    // Counting from the smallest offset lets shift and mask split the value: at scale 4 with
    // smallest offset -4, offset 3 gives u = 7, cell 7 >> 2 = 1 and phase 7 & 3 = 3.
    Operand* u = axis.min_offset == 0 ? axis.offset : Op(OPCODE_add, {axis.offset, Const(-axis.min_offset)}, &S16());
    Operand* cell = axis.scale == 1 ? u : Op(OPCODE_shr, {u, Const(base::floor_log2(axis.scale))}, &S16());
    origins[a] = Op(OPCODE_add, {program_->GetScalarPositionOperand(axis.position), cell}, &S16());
    phases[a] = axis.scale == 1 ? Const(0) : Op(OPCODE_and, {u, Const(axis.scale - 1)}, &S16());
    CHECK(origins[a]->IsScalar());
    InsertProducerBefore(inst, origins[a]);
  }
  // Samples are numbered row by row inside the cell, and planes a whole group apart. For a 4 x 4
  // scale, phase x 3 and phase y 2 give sample 2 * 4 + 3 = 11, and plane 2 makes the operand 2 *
  // 16 + 11 = 43.
  Operand* sample = Op(OPCODE_mad, {phases[1], Const(sx), phases[0]}, &S16());
  Operand* z = inst->Input(GRID_Z_COORD);
  // A constant plane is multiplied out here, leaving one addition for run time.
  Operand* plane = z->IsConstant() ? Op(OPCODE_add, {sample, Const(ReadConstant(z) * group)}, &S16())
                                   : Op(OPCODE_mad, {z, Const(group), sample}, &S16());
  CHECK(plane->IsScalar());
  InsertProducerBefore(inst, plane);

  const int data_output = DataOutputIndex(inst);
  IoOperands record;
  record.operands[0] = RequireScalar(inst->Input(GRID_BUFFER_ID));
  record.operands[1] = origins[0];
  record.operands[2] = origins[1];
  record.operands[3] = plane;
  // The result goes to a sheet register whatever the class of the output, unlike in SheetLoad,
  // where the class decides.
  ReplaceBySheetLoad(inst, &record, data_output, OPERAND_REGISTER_Sheet);
}

}  // namespace translation
