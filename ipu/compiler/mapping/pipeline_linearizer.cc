/*
 * Shortens long reads in the stage graph by relaying data through the stages in between. Transform
 * builds the graph and its distances, picks for each suitable buffer its farthest reader, and only
 * then rewires. LinearizeBuffer chooses the relay stages from the longest path, has each copy the
 * needed planes into a new buffer, and points the reader at the last copy. Programs, buffer reader
 * and writer lists and stage dependencies describe the same links, so they have to be changed
 * together.
 */
#include "ipu/compiler/mapping/pipeline_linearizer.h"

#include <set>
#include <vector>

#include "base/logging.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/pipeline.h"
#include "ipu/compiler/representation/pipeline_helpers.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/translator.h"
#include "ipu/compiler/translation/translator_util.h"

namespace mapping {

namespace {

bool IsImageOrAccumulator(const PipelineBuffer* buffer) {
  return buffer->kind() == PipelineBuffer::INPUT_OUTPUT || buffer->kind() == PipelineBuffer::ACCUMULATOR;
}

// The inclusive plane range of a contiguous plane set.
struct PlaneRange {
  int64_t first = 0;
  // The default is an empty range: with first 0 and last -1 the length is 0. Both ends count, so
  // planes 2..4 give 3.
  int64_t last = -1;
  size_t GetLength() const { return static_cast<size_t>(last - first + 1); }
};

InstructionModifiers DefaultWidthModifiers() {
  InstructionModifiers modifiers;
  modifiers.UpdateWithDefaultWidth();
  return modifiers;
}

}  // namespace

void PipelineLinearizer::Transform() {
  // The graph is built once and not updated during rewiring. The new links join stages that are
  // already neighbours on one of its paths.
  graph_ = CreateStageGraph(pipeline_);
  graph_->ComputeMaxDistances();
  for (PipelineStage* stage : pipeline_->compute_stages()) {
    translation::ReprocessVisaProgram(stage->program(), stp_desc_, options_);
  }

  // Candidates are collected first because LinearizeBuffer adds buffers and changes reader lists,
  // which must not happen while these loops walk them.
  std::vector<std::pair<PipelineBuffer*, PipelineStage*>> long_running;
  for (PipelineStage* stage : graph_->GetTopologicalOrder()) {
    if (!stage->IsComputeStage()) continue;
    for (PipelineBuffer* buffer : stage->output_buffers()) {
      if (!IsImageOrAccumulator(buffer)) continue;
      const InputOutputBuffer* record = buffer->GetWriterProgramBuffer(stage);
      // The bypass copies are written with divisor 1 on both axes, so a buffer written with any
      // other divisor is left alone.
      if (record->divisor_x_ != 1 || record->divisor_y_ != 1) continue;
      PipelineStage* writer = buffer->GetUniqueWriter();
      PipelineStage* far = nullptr;
      int far_distance = 0;
      for (PipelineStage* reader : buffer->readers()) {
        const int distance = graph_->GetMaxDistance(writer, reader);
        // Distances below 1 are ignored, which leaves out an accumulator's writer reading its own
        // buffer. On a tie the first reader found stays.
        if (distance >= 1 && distance > far_distance) {
          far = reader;
          far_distance = distance;
        }
      }
      // One reader per buffer is relayed, the farthest. If that is a DMA stage the buffer is
      // skipped, and a direct consumer at distance 1 has no stage in between to copy through.
      if (far != nullptr && far->IsComputeStage() && graph_->GetMaxDistance(stage, far) > 1) {
        long_running.emplace_back(buffer, far);
      }
    }
  }
  for (const auto& [buffer, far] : long_running) LinearizeBuffer(buffer, far);
}

void PipelineLinearizer::LinearizeBuffer(PipelineBuffer* buffer, PipelineStage* reader) {
  VLOG(2) << "Linearize long-running buffer: " << buffer->label() << " to " << reader->label();
  PipelineStage* writer = buffer->GetUniqueWriter();
  const std::list<PipelineStage*> longest = graph_->GetLongestPath(writer, reader);
  std::vector<PipelineStage*> path(longest.begin(), longest.end());
  // More than two stages means at least one remains after both ends are removed, so front() below
  // is valid. For A -> B -> C -> D the path becomes B, C.
  CHECK(path.size() > 2);
  CHECK(path.back() == reader);
  CHECK(path.front() == writer);
  path.erase(path.begin());
  path.pop_back();

  // The chain starts at the last path stage that already reads the buffer, else at the first one.
  std::pair<int32_t, int32_t> scale(1, 1);
  int start = -1;
  // Searching from the reader's end finds the latest stage that already has the data. If both B
  // and C read the buffer, B is dropped and C alone copies.
  for (int i = static_cast<int>(path.size()) - 1; i >= 0; --i) {
    if (path[i]->HasInputBuffer(buffer)) {
      start = i;
      break;
    }
  }
  if (start >= 0) {
    path.erase(path.begin(), path.begin() + start);
    const InputOutputBuffer* program_buffer = buffer->GetReaderProgramBuffer(path.front());
    // The copy must fetch as many samples per execution point as this stage already reads from the
    // buffer.
    scale = {program_buffer->scale_x_, program_buffer->scale_y_};
    CHECK(program_buffer->divisor_x_ == 1);
    CHECK(program_buffer->divisor_y_ == 1);
  } else {
    // The first stage does not read the buffer yet, so its scale is taken from the other buffers
    // it reads from the writer. They must all agree, as there is no other way to choose; without
    // any, 1x1 stays.
    if (path.front()->DependsOn(writer)) {
      bool first = true;
      for (PipelineBuffer* between : writer->GetOutputBuffersReadBy(path.front())) {
        const InputOutputBuffer* program_buffer = between->GetReaderProgramBuffer(path.front());
        if (first) {
          scale = {program_buffer->scale_x_, program_buffer->scale_y_};
          first = false;
        }
        CHECK(scale.first == program_buffer->scale_x_);
        CHECK(scale.second == program_buffer->scale_y_);
      }
    }
    buffer->AddReader(path.front());
  }

  CHECK(!reader->IsDmaStage());
  const std::set<int64_t> contiguous_set =
      translation::FindPlaneIndicesByBufferName(reader->program(), buffer->name(), true);
  CHECK(!contiguous_set.empty());
  // Just the planes the reader uses are copied, as one range from lowest to highest. Planes {0, 2}
  // span a length of 3 but the set holds 2, so the check stops there.
  PlaneRange range{*contiguous_set.begin(), *contiguous_set.rbegin()};
  const int64_t length = range.last - range.first;
  CHECK(length >= 0);
  CHECK(range.GetLength() == contiguous_set.size());

  std::string current = buffer->name();
  PipelineBuffer* bypass_buffer = nullptr;
  for (size_t i = 0; i < path.size(); ++i) {
    PipelineStage* stage = path[i];
    // The buffer made in the previous round is read by this stage. In the first round there is
    // none, as the stage reads the original buffer.
    if (bypass_buffer != nullptr) bypass_buffer->AddReader(stage);
    const std::string name = buffer->name() + ".bypass." + std::to_string(i);
    InsertBypassInstructions(stage, current, name, scale, range.first, range.last);
    bypass_buffer = pipeline_->CreateBuffer(name, PipelineBuffer::INPUT_OUTPUT);
    bypass_buffer->AddWriter(stage);
    current = name;
  }
  CHECK(bypass_buffer != nullptr);
  bypass_buffer->AddReader(reader);
  // The reader's program changes to the last bypass buffer before it is taken off the original's
  // reader list. Other readers of the original buffer are untouched.
  RenameInputInstructions(reader, buffer->name(), current);
  buffer->RemoveReader(reader);
}

void PipelineLinearizer::InsertBypassInstructions(PipelineStage* stage, const std::string& in,
                                                  const std::string& out, std::pair<int32_t, int32_t> scale,
                                                  int64_t z_first, int64_t z_last) {
  VLOG(2) << "Inserting bypass instructions in " << stage->label() << " from " << in << " to " << out;
  CHECK(!stage->IsDmaStage());
  Program* program = stage->program();
  const auto constant = [program](int64_t value) -> Operand* { return program->GetConstantOperand(value); };
  const InstructionModifiers modifiers = DefaultWidthModifiers();
  Program::InstructionList list;
  // Emits one input and output pair per sample: scale 2x1 with planes 0..1 gives 4 pairs.
  for (int64_t z = z_first; z <= z_last; ++z) {
    for (int32_t i = 0; i < scale.first; ++i) {
      for (int32_t j = 0; j < scale.second; ++j) {
        // Position, scale, offset and divisor for x, the same for y, then the plane. Input and
        // output share this grid, so a sample keeps its place in the copy.
        const std::vector<Operand*> grid = {program->GetPositionOperand(0), constant(scale.first),  constant(i),
                                            constant(1),                    program->GetPositionOperand(1),
                                            constant(scale.second),         constant(j),            constant(1),
                                            constant(z)};
        std::vector<Operand*> inputs = {program->GetSymbolOperand(in)};
        inputs.insert(inputs.end(), grid.begin(), grid.end());
        Instruction* input = translation::CreateInstructionWithInputs(OPCODE_input, modifiers, inputs);
        Instruction* output = translation::CreateInstruction(OPCODE_output);
        output->set_modifiers(modifiers);
        output->AddInput(program->GetSymbolOperand(out));
        for (Operand* operand : grid) output->AddInput(operand);
        output->AddInput(input->Output(0));
        list.push_back(input);
        list.push_back(output);
      }
    }
  }
  // The copies go before the first instruction, so there has to be one.
  CHECK(!program->instructions().empty());
  program->InsertBefore(program->instructions().front(), list);
  translation::ReprocessVisaProgram(program, stp_desc_, options_);
  // Records that the new buffer is computed from the one it copies, matching the inserted
  // instructions.
  stage->dependencies().AddDependency(in, out);
}

void PipelineLinearizer::RenameInputInstructions(PipelineStage* stage, const std::string& old_name,
                                                 const std::string& new_name) {
  VLOG(2) << "Renaming input instructions in " << stage->label() << " from " << old_name << " to " << new_name;
  CHECK(!stage->IsDmaStage());
  Program* program = stage->program();
  for (Instruction* inst : program->instructions()) {
    // Matches on the text of the first operand, the buffer name, and on input instructions alone.
    // The operand is swapped in place, so the list being walked does not change.
    if (inst->Opcode() != OPCODE_input || inst->Input(0)->ToString() != old_name) continue;
    translation::ReplaceInput(inst, 0, program->GetSymbolOperand(new_name));
  }
  translation::ReprocessVisaProgram(program, stp_desc_, options_);
  stage->dependencies().ReplaceInputName(old_name, new_name);
}

}  // namespace mapping
