/*
 * Rewrites how stages exchange buffers, with one of two changes for each input/output or
 * accumulator buffer. A buffer that is read and written at an up-scaled rate gets its block
 * samples moved into extra planes, in the writer and all readers together. A buffer without
 * readers is unlinked from the pipeline, and its accesses and record leave the writer's program.
 * Transform picks the case from the pipeline graph, and the two static methods then edit one
 * program at a time.
 */
#include "ipu/compiler/mapping/optimize_communication.h"

#include <vector>

#include "base/logging.h"
#include "ipu/compiler/representation/instruction_builder.h"
#include "ipu/compiler/representation/pipeline.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/io_instruction_util.h"
#include "ipu/compiler/translation/translator_util.h"
#include "ipu/hal/common.h"

namespace mapping {
namespace {

Operand* Constant(int64_t value) { return translation::CreateConstantOperand(OPERAND_CONSTANT_Constant, value); }

// Rounds towards minus infinity, which offsets left of or above the origin need: -1 by 2 gives (-1
// - 1) / 2 = -1, where plain division would give 0.
int64_t FloorDivide(int64_t a, int64_t b) { return (a - base::remainder_round_minus_inf(a, b)) / b; }

// The program's high-level line-buffer accesses whose record is named in `names`.
std::vector<Instruction*> AccessesOf(Program* program, const std::set<std::string>& names) {
  // The matches are gathered in a separate list, so callers can insert and remove instructions
  // while they walk it.
  std::vector<Instruction*> accesses;
  for (Instruction* inst : program->instructions()) {
    if (!IsHighLevelLineBufferAccess(inst)) continue;
    const InputOutputBuffer* record = GetInputOutputBuffer(inst);
    if (record != nullptr && names.count(record->name_) != 0) accesses.push_back(inst);
  }
  return accesses;
}

}  // namespace

void OptimizeCommunication::Transform() {
  // This is a copy, because RemoveNode below takes buffers out of the pipeline during the walk.
  const std::vector<PipelineBuffer*> buffers = pipeline_->buffers();
  for (PipelineBuffer* buffer : buffers) {
    if (buffer->kind() != PipelineBuffer::INPUT_OUTPUT && buffer->kind() != PipelineBuffer::ACCUMULATOR) continue;
    if (buffer->writers().empty()) continue;
    PipelineStage* writer = buffer->GetUniqueWriter();
    if (!buffer->readers().empty()) {
      if (!writer->IsComputeStage()) continue;
      const InputOutputBuffer* written = buffer->GetWriterProgramBuffer(writer);
      const bool scaled = written->scale_x_ != 1 || written->scale_y_ != 1;
      if (!scaled || written->divisor_x_ != 1 || written->divisor_y_ != 1) continue;
      // The plane layout has to change on both sides at once. One DMA reader, or one reader with
      // other sizing factors, leaves the whole buffer as it is.
      bool same_sizing = true;
      for (const PipelineStage* reader : buffer->readers()) {
        same_sizing = same_sizing && reader->IsComputeStage() &&
                      buffer->GetReaderProgramBuffer(reader)->HasSameSizingFactors(*written);
      }
      if (!same_sizing) continue;
      const std::string written_name = written->name_;
      TransformScaledAccesses(writer->program(), {written_name});
      for (const PipelineStage* reader : buffer->readers()) {
        TransformScaledAccesses(reader->program(), {buffer->GetReaderProgramBuffer(reader)->name_});
      }
      continue;
    }
    if (!writer->IsComputeStage()) continue;
    // The name is copied first: the next steps unlink the buffer and its record, and
    // RemoveDeadOutputs finds the record by name.
    const std::string name = buffer->GetWriterProgramBuffer(writer)->name_;
    writer->RemoveOutputBuffer(buffer);
    writer->dependencies().RemoveBuffer(buffer);
    pipeline_->RemoveNode(buffer);
    RemoveDeadOutputs(writer->program(), {name});
  }
}

// Works in two passes. Instructions are rewritten first, while their records still hold the old
// scales, and the records are changed afterwards.
void OptimizeCommunication::TransformScaledAccesses(Program* program, const std::set<std::string>& names) {
  for (Instruction* access : AccessesOf(program, names)) {
    const InputOutputBuffer* record = GetInputOutputBuffer(access);
    VLOG(1) << "Transforming " << record->name_;
    const int64_t sx = record->scale_x_;
    const int64_t sy = record->scale_y_;
    const int64_t xo = access->ReadConstantInput(3);
    const int64_t yo = access->ReadConstantInput(7);
    // Position of the sample inside its block. With scales of 2, offsets (3, 1) give 1 + 1 * 2 = 3
    // and offsets (-1, -2) give 1 + 0 * 2 = 1; the remainder is not negative, so c stays between 0
    // and sx * sy - 1.
    const int64_t c = base::remainder_round_minus_inf(xo, sx) + base::remainder_round_minus_inf(yo, sy) * sx;
    Instruction* mul = CreateMul(access->Input(9), Constant(sx * sy));
    Instruction* add = CreateAdd(mul->Output(0), Constant(c));
    translation::InsertBefore(access, add);
    // The block's own position remains as the offset: 3 becomes 1 and -1 becomes -1 at scale 2.
    translation::ReplaceInput(access, 3, Constant(FloorDivide(xo, sx)));
    translation::ReplaceInput(access, 7, Constant(FloorDivide(yo, sy)));
    translation::ReplaceInput(access, 9, add->Output(0));
    translation::ReplaceInput(access, 2, Constant(1));
    translation::ReplaceInput(access, 6, Constant(1));
  }
  for (const std::string& name : names) {
    InputOutputBuffer* record = program->GetIOBufferWithName(name);
    CHECK(record != nullptr) << "No record " << name << " in " << program->name();
    const int64_t sx = record->scale_x_;
    const int64_t sy = record->scale_y_;
    record->min_z_ = record->min_z_ * sx * sy;
    // The upper bound is the last sample of the last old plane: planes 0 to 2 with 2 x 2 blocks
    // become 0 to 4 * 3 - 1 = 11.
    record->max_z_ = sx * sy * (record->max_z_ + 1) - 1;
    record->min_offset_x_ = FloorDivide(record->min_offset_x_, sx);
    record->max_offset_x_ = FloorDivide(record->max_offset_x_, sx);
    record->min_offset_y_ = FloorDivide(record->min_offset_y_, sy);
    record->max_offset_y_ = FloorDivide(record->max_offset_y_, sy);
    record->scale_x_ = 1;
    record->scale_y_ = 1;
  }
}

void OptimizeCommunication::RemoveDeadOutputs(Program* program, const std::set<std::string>& names) {
  // Accesses go before the records, since they are found through the record each one refers to.
  for (Instruction* access : AccessesOf(program, names)) translation::RemoveInstruction(access, true);
  for (const std::string& name : names) program->RemoveIOBuffer(name);
}

}  // namespace mapping
