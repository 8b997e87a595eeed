/*
 * Cuts edges that stage programs no longer back up and removes the nodes this isolates. Transform
 * goes by what a program reports as readable or writable, then removes buffers left without any
 * edge. DropUnreadInputs goes by whether the program has a record of the buffer at all, then
 * removes DMA loads nobody reads. Both cut an edge on the buffer and in the stage's dependencies
 * together, so the two sides keep agreeing.
 */
#include "ipu/compiler/mapping/pipeline_pruner.h"

#include <string>
#include <vector>

#include "base/logging.h"
#include "ipu/compiler/representation/pipeline.h"
#include "ipu/compiler/representation/program.h"

namespace mapping {

void PipelinePruner::Transform() {
  VLOG(2) << "Prune Pipeline";
  std::vector<PipelineBuffer*> orphans;
  for (PipelineBuffer* buffer : pipeline_->buffers()) {
    PruneBuffer(buffer);
    // Orphans are only collected here, because removing a node changes the buffer list this loop
    // walks.
    if (buffer->writers().empty() && buffer->readers().empty()) orphans.push_back(buffer);
  }
  for (PipelineBuffer* buffer : orphans) {
    VLOG(2) << "  Removing buffer node: " << buffer->label();
    pipeline_->RemoveNode(buffer);
  }
}

void PipelinePruner::PruneBuffer(PipelineBuffer* buffer) {
  if (buffer->kind() != PipelineBuffer::INPUT_OUTPUT && buffer->kind() != PipelineBuffer::ACCUMULATOR) return;
  PipelineStage* writer = buffer->GetUniqueWriter();
  if (writer != nullptr && writer->IsComputeStage() && !writer->program()->IsBufferWritable(buffer->name())) {
    VLOG(2) << "  Disconnect writer: " << writer->label() << " from " << buffer->label();
    buffer->RemoveWriter(writer);
    writer->dependencies().RemoveBuffer(buffer);
  }
  // Gathered first, since RemoveReader changes the list being walked.
  std::vector<PipelineStage*> unused_readers;
  for (PipelineStage* reader : buffer->readers()) {
    if (reader->IsComputeStage() && !reader->program()->IsBufferReadable(buffer->name())) {
      unused_readers.push_back(reader);
    }
  }
  for (PipelineStage* reader : unused_readers) {
    VLOG(2) << "  Disconnect reader: " << reader->label() << " from " << buffer->label();
    buffer->RemoveReader(reader);
    reader->dependencies().RemoveInput(buffer);
  }
}

std::vector<std::string> PipelinePruner::DropUnreadInputs() {
  for (PipelineBuffer* buffer : pipeline_->buffers()) {
    const int32_t kind = buffer->kind();
    if (kind != PipelineBuffer::INPUT_OUTPUT && kind != PipelineBuffer::LUT && kind != PipelineBuffer::CONSTANTS &&
        kind != PipelineBuffer::BLOCK_CONSTANTS) {
      continue;
    }
    std::vector<PipelineStage*> unread;
    for (PipelineStage* reader : buffer->readers()) {
      // Only a missing record counts; a record that exists but is not readable keeps its edge
      // here.
      if (reader->IsComputeStage() && reader->program()->GetIOBufferWithName(buffer->name()) == nullptr) {
        unread.push_back(reader);
      }
    }
    for (PipelineStage* reader : unread) {
      VLOG(2) << "  Disconnect reader: " << reader->label() << " from " << buffer->label();
      buffer->RemoveReader(reader);
      reader->dependencies().RemoveInput(buffer);
    }
  }
  std::vector<std::string> dropped;
  // A copy, as stages are removed from the pipeline inside the loop.
  const std::vector<PipelineStage*> dma_stages = pipeline_->dma_stages();
  for (PipelineStage* stage : dma_stages) {
    if (!stage->input_buffers().empty() || stage->output_buffers().empty()) continue;
    bool read = false;
    // One reader on any output keeps the whole stage: with two buffers written and one of them
    // read, neither is removed.
    for (const PipelineBuffer* buffer : stage->output_buffers()) read = read || !buffer->readers().empty();
    if (read) continue;
    const std::vector<PipelineBuffer*> buffers = stage->output_buffers();
    for (PipelineBuffer* buffer : buffers) {
      VLOG(2) << "  Removing unread input: " << buffer->label();
      dropped.push_back(buffer->name());
      buffer->RemoveWriter(stage);
      pipeline_->RemoveNode(buffer);
    }
    pipeline_->RemoveNode(stage);
  }
  // Needed only when nodes went; cutting edges alone leaves the existing order valid.
  if (!dropped.empty()) pipeline_->UpdateTopologicalOrder();
  return dropped;
}

}  // namespace mapping
