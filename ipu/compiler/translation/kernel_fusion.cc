/*
 * Joins two programs into one, moving one of them first so that the downstream program reads only
 * pixels the upstream one has already written. ComputeFusionShift derives the distance from the
 * buffers that upstream writes and downstream reads, ShiftProgram applies it to the access
 * offsets, and FuseKernels appends downstream to upstream. KernelFusion carries the state between
 * these steps, and its list of fused buffer names must be filled before FuseKernels runs, as the
 * memory barrier is built from it. The fused result lives in upstream, and downstream is left
 * without instructions. KernelOutputNormalization reuses ShiftProgram on a single program to bring
 * its output offsets close to zero.
 */
#include "ipu/compiler/translation/kernel_fusion.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/logging.h"
#include "base/math_helpers.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/lane_math.h"
#include "ipu/compiler/representation/program_properties.h"
#include "ipu/compiler/translation/translator_util.h"
#include "ipu/compiler/translation/visa_preprocessor.h"
#include "ipu/hal/common.h"

namespace translation {

namespace {

// An accumulator is both read and written, so it counts as input and as output.
bool IsInputType(int32_t type) { return type == IO_INPUT || type == IO_ACCUMULATOR; }
bool IsOutputType(int32_t type) { return type == IO_OUTPUT || type == IO_ACCUMULATOR; }

bool IsResizing(const InputOutputBuffer& buffer) {
  return buffer.scale_x_ != 1 || buffer.scale_y_ != 1 || buffer.divisor_x_ != 1 || buffer.divisor_y_ != 1;
}

// value * divisor / scale, divided upwards for positive results.
int64_t BufferToExecution(int64_t value, int64_t divisor, int64_t scale) {
  // Negative values also end up rounded upwards, because integer division truncates towards zero.
  // With divisor 1 and scale 2, 3 becomes 2 and -3 becomes -1.
  const int64_t numerator = value * divisor;
  if (numerator > 0) return (numerator + scale - 1) / scale;
  return numerator / scale;
}

int64_t RoundUpTo4(int64_t value) { return base::round_up_to_multiple(value, 4, 0); }

}  // namespace

std::ostream& operator<<(std::ostream& os, const StartAddressAlignment& alignment) {
  return os << alignment.x_factor << ":" << alignment.y_factor << "/" << alignment.x_offset << ":"
            << alignment.y_offset;
}

// Compares, for one sheet, the right and bottom edges of what downstream reads with those of what
// upstream writes. A positive difference means that downstream reads beyond the pixels written so
// far. The result is in execution coordinates, merged over all shared buffers, and the names of
// these buffers are appended to the fusion as a side effect.
ShiftAmount ComputeFusionShift(KernelFusion* fusion) {
  Program* upstream = fusion->upstream;
  Program* downstream = fusion->downstream;
  VLOG(2) << "Fusing " << upstream->name() << " & " << downstream->name();
  ShiftAmount result;
  const base::ImageRegion sheet(0, fusion->stp_desc.simd_width_ - 1, 0, fusion->stp_desc.simd_height_ - 1);
  for (const InputOutputBuffer& buffer : downstream->io_buffers()) {
    if (!IsInputType(buffer.type_)) continue;
    const InputOutputBuffer* producer_buffer = upstream->GetIOBufferWithName(buffer.name_);
    if (producer_buffer == nullptr || !IsOutputType(producer_buffer->type_)) continue;
    // The edges can be compared only if both programs map execution to buffer pixels by the same
    // factors.
    if (!IsResizing(*producer_buffer)) {
      CHECK(!IsResizing(buffer));
    } else {
      CHECK(producer_buffer->HasSameSizingFactors(buffer));
    }
    base::ImageRegion input_region = buffer.MapExecutionToBufferRegion(sheet);
    // The reads form a halo when their offsets span at least one scale step. Offsets -1 to 1 at
    // scale 1 span 2 and count as halo; offsets 0 to 1 at scale 2 do not.
    const bool halo = !((buffer.max_offset_x_ - buffer.min_offset_x_) < buffer.scale_x_ &&
                        (buffer.max_offset_y_ - buffer.min_offset_y_) < buffer.scale_y_);
    if (halo) {
      // Widens the columns to whole groups of 4. A region from -1 to 16 starts at -4, its 21
      // columns become 24, and the right edge moves to 19. Against a write region ending at 15
      // this gives a difference of 4.
      const int64_t start = base::round_down_to_multiple(input_region.left, 4, 0);
      input_region.right = start + RoundUpTo4(input_region.right - start + 1) - 1;
      input_region.left = start;
    }
    const base::ImageRegion output_region = producer_buffer->MapExecutionToBufferRegionByWriteOffsets(sheet);
    ShiftAmount buffer_diff;
    int64_t diff_x = input_region.right - output_region.right;
    int64_t diff_y = input_region.bottom - output_region.bottom;
    // Once an earlier buffer has produced a shift, later differences are rounded to 4 even without
    // a halo, so the order of the downstream buffers can affect the result.
    if (halo || result.x != 0 || result.y != 0) {
      diff_x = RoundUpTo4(diff_x);
      diff_y = RoundUpTo4(diff_y);
    }
    buffer_diff.x = static_cast<int32_t>(diff_x);
    buffer_diff.y = static_cast<int32_t>(diff_y);
    ShiftAmount alu_diff;
    alu_diff.x = static_cast<int32_t>(BufferToExecution(diff_x, producer_buffer->divisor_x_, producer_buffer->scale_x_));
    alu_diff.y = static_cast<int32_t>(BufferToExecution(diff_y, producer_buffer->divisor_y_, producer_buffer->scale_y_));
    result.Merge(alu_diff);
    VLOG(2) << "Shift amount = " << result << ", halo " << (halo ? 1 : 0) << ", input region " << input_region
            << ", output region " << output_region << ", buffer diff " << buffer_diff << ", alu diff " << alu_diff;
    // Recorded even when the difference is zero, since the barrier is needed for every shared
    // buffer.
    fusion->fused_buffer_names.push_back(buffer.name_);
  }
  return result;
}

// Moves all inputs, outputs and accumulating accesses by the same execution distance, so their
// positions relative to each other stay the same.
void ShiftProgram(Program* program, const ShiftAmount& shift) {
  if (shift.x == 0 && shift.y == 0) return;
  VLOG(1) << "Shifting program " << program->name() << " by " << shift;
  std::vector<Instruction*> accesses;
  for (Instruction* inst : program->instructions()) {
    const int opcode = inst->Opcode();
    if (opcode == OPCODE_input || opcode == OPCODE_output || (inst->Meta() & META_ACCUMULATE) != 0) {
      accesses.push_back(inst);
    }
  }
  // Works on the collected list, so the program's instruction list is not being walked while
  // operands are replaced and instructions may be added.
  for (Instruction* inst : accesses) {
    Operand* scale = inst->Input(2);
    CHECK(scale->IsConstant());
    // The shift counts execution pixels and the offset is applied after scaling, so it is
    // multiplied by the access's scale: a shift of 4 at scale 2 adds 8. The scale must therefore
    // be constant.
    ReplaceInput(inst, 3,
                 InsertScaleAndOffset(inst, inst->Input(3), 1, int64_t{shift.x} * inst->ReadConstantInput(2), -1, false));
    scale = inst->Input(6);
    CHECK(scale->IsConstant());
    ReplaceInput(inst, 7,
                 InsertScaleAndOffset(inst, inst->Input(7), 1, int64_t{shift.y} * inst->ReadConstantInput(6), -1, false));
  }
}

void MergeStartAddressAlignment(KernelFusion* fusion) {
  Program* upstream = fusion->upstream;
  Program* downstream = fusion->downstream;
  // If only one program has an alignment, there is nothing to reconcile, and the later merge of
  // properties keeps it.
  if (!upstream->HasStartAddressAlignment() || !downstream->HasStartAddressAlignment()) return;
  const StartAddressAlignment up_alignment = upstream->GetStartAddressAlignment();
  const StartAddressAlignment down_alignment = downstream->GetStartAddressAlignment();
  CHECK(up_alignment == down_alignment) << up_alignment << " vs. " << down_alignment;
  for (const char* name : {representation::kStartAddressAlignmentX, representation::kStartAddressAlignmentY,
                           representation::kStartAddressAlignmentXOffset,
                           representation::kStartAddressAlignmentYOffset}) {
    // Removed from downstream so that the merge in FuseKernels meets these names on one side only.
    downstream->properties().RemoveIntegerProperty(name);
  }
}

void FuseKernels(KernelFusion* fusion) {
  Program* upstream = fusion->upstream;
  Program* downstream = fusion->downstream;
  Instruction* terminate = upstream->back();
  CHECK(terminate != nullptr);
  CHECK(terminate->Opcode() == OPCODE_terminate);
  // The terminate must go, or execution would end before the appended downstream instructions. The
  // fused program ends with whatever ended downstream.
  RemoveInstruction(terminate, false);
  if (!fusion->fused_buffer_names.empty()) {
    // Placed between the two halves, so that upstream's writes to the shared buffers come before
    // downstream's reads of them.
    Instruction* membar = CreateInstruction(OPCODE_membar, nullptr);
    membar->set_program(upstream);
    for (const std::string& name : fusion->fused_buffer_names) membar->AddInput(upstream->GetSymbolOperand(name));
    upstream->Append(membar);
  }
  // A copy is needed because Remove changes the list being moved.
  std::vector<Instruction*> moved(downstream->instructions().begin(), downstream->instructions().end());
  for (Instruction* inst : moved) {
    downstream->Remove(inst);
    inst->set_program(upstream);
    upstream->Append(inst);
  }
  upstream->symbol_table().Merge(downstream->symbol_table());
  // Has to run before the properties are merged, as it checks and drops the duplicated alignment.
  MergeStartAddressAlignment(fusion);
  upstream->traversal_method() = downstream->traversal_method();
  upstream->properties().Merge(downstream->properties());
  PreprocessVisaProgram(upstream);
  UpdateInstructionPositions(upstream);
}

void AlignKernelsForFusion(KernelFusion* fusion) {
  ShiftAmount shift = ComputeFusionShift(fusion);
  if (shift.x != 0 || shift.y != 0) {
    const bool up_aligned = fusion->upstream->HasStartAddressAlignment();
    VLOG(2) << "Alignment requirements: upstream " << up_aligned << ", downstream "
            << fusion->downstream->HasStartAddressAlignment();
    // An aligned upstream stays where it is and downstream moves the opposite way. The distance is
    // rounded up to downstream's alignment factor, so it never falls short of the computed shift:
    // 5 with a factor of 4 becomes -8.
    if (up_aligned) {
      const StartAddressAlignment up_alignment = fusion->upstream->GetStartAddressAlignment();
      const StartAddressAlignment down_alignment = fusion->downstream->GetStartAddressAlignment();
      VLOG(2) << "Shifting downstream due to alignment: " << " upstream " << up_alignment << ", downstream "
              << down_alignment;
      shift.x = -static_cast<int32_t>(base::round_up_to_multiple(shift.x, down_alignment.x_factor, 0));
      shift.y = -static_cast<int32_t>(base::round_up_to_multiple(shift.y, down_alignment.y_factor, 0));
      ShiftProgram(fusion->downstream, shift);
    } else {
      ShiftProgram(fusion->upstream, shift);
    }
  }
  FuseKernels(fusion);
  VerifyProgram(fusion->upstream, false);
}

void AlignKernelsForFusion(Program* upstream, Program* downstream, const StencilProcessorDescription& stp_desc) {
  KernelFusion fusion;
  fusion.upstream = upstream;
  fusion.downstream = downstream;
  fusion.stp_desc = stp_desc;
  AlignKernelsForFusion(&fusion);
}

KernelOutputNormalization::~KernelOutputNormalization() = default;

// Finds the lowest constant output offset in execution pixels, rounds it down to a multiple of all
// output divisors and negates it. Offsets 3 and -5 at scale 1 and divisor 2 give -5, then -6, then
// a shift of 6, so the offsets become 9 and 1. Scales and divisors must be constant.
ShiftAmount KernelOutputNormalization::ComputeShift() const {
  int64_t lcm_x = 1;
  int64_t lcm_y = 1;
  std::optional<int64_t> min_x;
  std::optional<int64_t> min_y;
  const auto lower = [](std::optional<int64_t>* minimum, int64_t value) {
    if (!minimum->has_value() || value < **minimum) *minimum = value;
  };
  for (const Instruction* inst : program_->instructions()) {
    if (inst->Opcode() != OPCODE_output) continue;
    const int64_t scale_x = inst->ReadConstantInput(2);
    const int64_t scale_y = inst->ReadConstantInput(6);
    lcm_x = ::Lcm(lcm_x, inst->ReadConstantInput(4));
    lcm_y = ::Lcm(lcm_y, inst->ReadConstantInput(8));
    // Floor division matters for negative offsets: -3 at scale 2 gives -2, and a shift of 2 turns
    // the offset into 1. Truncating to -1 would leave it at -1. Offsets that are not constant are
    // passed over.
    if (inst->Input(3)->IsConstant()) lower(&min_x, lane_math::FloorDiv(inst->ReadConstantInput(3), scale_x));
    if (inst->Input(7)->IsConstant()) lower(&min_y, lane_math::FloorDiv(inst->ReadConstantInput(7), scale_y));
  }
  ShiftAmount shift;
  // Without any constant offset the minimum counts as 0 and the axis is not shifted.
  shift.x = static_cast<int32_t>(-base::round_down_to_multiple(min_x.value_or(0), lcm_x, 0));
  shift.y = static_cast<int32_t>(-base::round_down_to_multiple(min_y.value_or(0), lcm_y, 0));
  return shift;
}

// Inputs move along with the outputs, so each output pixel is still computed from the same input
// pixels.
void KernelOutputNormalization::Translate() { ShiftProgram(program_, ComputeShift()); }

}  // namespace translation
