/*
 * Finds buffers whose writer covers more planes than the reader farthest from it needs, and
 * replaces each with two buffers. Transform chooses the buffers and the two plane sets,
 * SplitBuffer turns the sets into a plane map and creates the new nodes, and RenameBufferAccesses
 * applies that map to one program at a time. Programs must carry their buffer records before
 * Transform starts. The old nodes stay in the pipeline until the search is over; only then are
 * they removed and the stage dependencies reset.
 */
#include "ipu/compiler/mapping/pipeline_buffer_splitter.h"

#include <sstream>
#include <vector>

#include "base/indexed_list.h"
#include "base/logging.h"
#include "base/set_helpers.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/pipeline.h"
#include "ipu/compiler/representation/pipeline_helpers.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/translator.h"
#include "ipu/compiler/translation/translator_util.h"

namespace mapping {

std::string PlaneSetText(const std::set<int64_t>& planes) {
  std::ostringstream os;
  os << "[";
  for (int64_t plane : planes) os << plane << " ";
  os << "]";
  return os.str();
}

void PipelineBufferSplitter::Transform() {
  // Built once, before any split. The distances stay usable because a split links the same writers
  // to some or all of the same readers, so no new stage pair appears.
  graph_ = CreateStageGraph(pipeline_);
  graph_->ComputeMaxDistances();

  base::IndexedList<PipelineBuffer*> split;
  for (PipelineStage* stage : pipeline_->compute_stages()) {
    // A copy, since SplitBuffer makes this stage a writer of new buffers while the loop runs.
    const std::vector<PipelineBuffer*> outputs = stage->output_buffers();
    for (PipelineBuffer* buffer : outputs) {
      if (buffer->kind() != PipelineBuffer::INPUT_OUTPUT || split.count(buffer) > 0) continue;
      bool dma_reader = false;
      for (const PipelineStage* reader : buffer->readers()) dma_reader = dma_reader || reader->IsDmaStage();
      // SplitBuffer works by rewriting stage programs and stops on a DMA stage, so such buffers
      // must be left out here.
      if (dma_reader || HasFlaggedProgramBuffer(buffer)) continue;

      PipelineStage* writer = buffer->GetUniqueWriter();
      PipelineStage* far = nullptr;
      int distance = -1;
      for (PipelineStage* reader : buffer->readers()) {
        // The longest path counts: if A feeds C both directly and through B, C is at distance 2.
        // On a tie the first reader stays.
        const int d = graph_->GetMaxDistance(writer, reader);
        if (d > distance) {
          far = reader;
          distance = d;
        }
      }
      if (far == nullptr || distance < 2) continue;
      VLOG(2) << "Max distance " << distance << ", reader " << far->label();
      CHECK(writer->IsComputeStage());
      CHECK(far->IsComputeStage());
      const std::set<int64_t> write_indexes =
          translation::FindPlaneIndicesByBufferName(writer->program(), buffer->name(), false);
      const std::set<int64_t> read_indexes =
          translation::FindPlaneIndicesByBufferName(far->program(), buffer->name(), true);
      if (write_indexes == read_indexes) continue;
      // Holds only if the writer covers every plane read: reads {2, 5} against writes {0, 1, 2, 3}
      // intersect to {2} and stop.
      CHECK(read_indexes == base::GetIntersectSet(write_indexes, read_indexes))
          << "Buffer " << buffer->name() << ": write indexes not a superset of read indexes."
          << " write indexes " << PlaneSetText(write_indexes) << ", read indexes " << PlaneSetText(read_indexes);
      // Writes {0, 1, 2, 3} and reads {2, 3} give {0, 1} and {2, 3}. Nearer readers have no say in
      // the cut and may end up on both buffers.
      SplitBuffer(buffer, base::GetDifferenceSet(write_indexes, read_indexes), read_indexes);
      split.push_back(buffer);
    }
  }

  for (PipelineBuffer* buffer : split) {
    const std::vector<PipelineStage*> writers = buffer->writers();
    for (PipelineStage* writer : writers) buffer->RemoveWriter(writer);
    const std::vector<PipelineStage*> readers = buffer->readers();
    for (PipelineStage* reader : readers) buffer->RemoveReader(reader);
    pipeline_->RemoveNode(buffer);
  }
  for (PipelineStage* stage : pipeline_->stages()) stage->dependencies().Reset(stage);
}

void PipelineBufferSplitter::SplitBuffer(PipelineBuffer* buffer, const std::set<int64_t>& one_set,
                                         const std::set<int64_t>& two_set) {
  const std::string one = buffer->name() + ".splitted_one";
  const std::string two = buffer->name() + ".splitted_two";
  VLOG(2) << "Splitting buffer components of " << buffer->label() << " into " << one << PlaneSetText(one_set)
          << " and " << two << PlaneSetText(two_set);
  // Planes are renumbered from 0 in ascending order within each new buffer, so with sets {0, 1}
  // and {2, 3} old plane 3 becomes plane 1 of the second. The sets must be disjoint, or the second
  // loop would overwrite entries of the first.
  PlaneMap plane_map;
  int64_t index = 0;
  for (int64_t plane : one_set) plane_map[plane] = {one, index++};
  index = 0;
  for (int64_t plane : two_set) plane_map[plane] = {two, index++};

  PipelineBuffer* buffer_one = pipeline_->CreateBuffer(one, buffer->kind());
  PipelineBuffer* buffer_two = pipeline_->CreateBuffer(two, buffer->kind());
  const std::vector<PipelineStage*> writers = buffer->writers();
  for (PipelineStage* writer : writers) {
    CHECK(!writer->IsDmaStage());
    RenameBufferAccesses(writer->program(), buffer->name(), plane_map);
    const InputOutputBuffer* program_buffer_one = writer->program()->GetIOBufferWithName(one);
    const InputOutputBuffer* program_buffer_two = writer->program()->GetIOBufferWithName(two);
    CHECK(program_buffer_one != nullptr);
    CHECK(program_buffer_two != nullptr);
    buffer_one->AddWriter(writer);
    buffer_two->AddWriter(writer);
  }
  const std::vector<PipelineStage*> readers = buffer->readers();
  // A program that also writes the buffer comes through here a second time, but by then none of
  // its accesses match the old name.
  for (PipelineStage* reader : readers) {
    CHECK(!reader->IsDmaStage());
    RenameBufferAccesses(reader->program(), buffer->name(), plane_map);
    if (reader->program()->HasIOBufferWithName(one)) buffer_one->AddReader(reader);
    if (reader->program()->HasIOBufferWithName(two)) buffer_two->AddReader(reader);
  }
}

void PipelineBufferSplitter::RenameBufferAccesses(Program* program, const std::string& name,
                                                  const PlaneMap& plane_map) {
  for (Instruction* inst : program->instructions()) {
    if (inst->Opcode() != OPCODE_input && inst->Opcode() != OPCODE_output) continue;
    if (inst->Input(0)->ToString() != name) continue;
    VLOG(2) << "Renaming inst: " << *inst;
    const int64_t z = inst->ReadConstantInput(GRID_Z_COORD);
    const auto it = plane_map.find(z);
    // Also catches a nearer reader of an unwritten plane, as Transform compares only the far
    // reader's planes.
    CHECK(it != plane_map.end()) << "Plane " << z << " of " << name << " is in neither split buffer";
    translation::ReplaceInput(inst, GRID_BUFFER_ID, program->GetSymbolOperand(it->second.first));
    translation::ReplaceInput(inst, GRID_Z_COORD, program->GetConstantOperand(it->second.second));
  }
  // Must follow the renaming: SplitBuffer looks up the program's records under the new names right
  // after this call.
  translation::ReprocessVisaProgram(program, stp_desc_, options_);
}

}  // namespace mapping
