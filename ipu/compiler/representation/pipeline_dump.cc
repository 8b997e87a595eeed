// The pipeline's dumps: the debug listing, the graphviz graph and the pipeline text.
#include <sstream>
#include <string>

#include "base/logging.h"
#include "ipu/compiler/representation/ipu_components.h"
#include "ipu/compiler/representation/pipeline.h"
#include "ipu/hal/linebuffer_size.h"

namespace {

// The horizontal pair comes first, then the vertical pair, with both ends printed as stored:
// columns 0 to 63 and rows 0 to 15 give "(0,63:0,15)", and a region that was never set shows as
// "(0,-1:0,-1)".
void PrintRegion(std::ostream& os, const base::ImageRegion& region) {
  os << "(" << region.left << "," << region.right << ":" << region.top << "," << region.bottom << ")";
}

// The line-buffer size the buffer line shows: 0 while the buffer has no region or no components.
int32_t LineBufferBytes(const PipelineBuffer* buffer) {
  // Both tests come before the size computation, so a buffer whose region or components are still
  // unset is reported as 0 bytes and its mapping is not evaluated.
  const bool sized = buffer->image_region().IsValid() && buffer->component_range().GetLength() > 0;
  return sized ? ComputeLineBufferSize(buffer->preferred_mapping().mapping, buffer->image_region(),
                                       buffer->component_range())
               : 0;
}

// One buffer of a stage's listing.
void PrintStageBuffer(std::ostream& os, const PipelineStage* stage, const PipelineBuffer* buffer) {
  os << "      " << buffer->ToString();
  if (stage->IsComputeStage()) {
    // The lookup needs the stage's program, hence the compute-stage test around it. A program
    // without a buffer of this name gives null, and the params part is then left out.
    const InputOutputBuffer* record = stage->program()->GetIOBufferWithName(buffer->name());
    if (record != nullptr) os << ", params: " << record->DebugString();
  }
  if (buffer->image_region().IsValid()) os << ", bytes=" << LineBufferBytes(buffer);
  os << "\n";
}

bool IsVisibleBuffer(const PipelineBuffer* buffer, bool simple) {
  return !simple || buffer->kind() == PipelineBuffer::INPUT_OUTPUT || buffer->kind() == PipelineBuffer::ACCUMULATOR;
}

// A simple graph leaves out the DMA stages that only preload a hidden buffer.
bool IsVisibleStage(const PipelineStage* stage, bool simple) {
  // The empty-output test also protects the access to the first output buffer below. A DMA stage
  // with an input stays visible even in the simple graph.
  if (!simple || !stage->IsDmaStage() || !stage->input_buffers().empty() || stage->output_buffers().empty()) {
    return true;
  }
  return IsVisibleBuffer(stage->output_buffers()[0], simple);
}

// "scale x/divisor x:scale y/divisor y" of the stage's record of the buffer, or "" when all are 1.
std::string ScalingText(const InputOutputBuffer* record) {
  // One factor other than 1 is enough to print all four, so a buffer twice as wide gives
  // "2/1:1/1".
  if (record->scale_x_ == 1 && record->divisor_x_ == 1 && record->scale_y_ == 1 && record->divisor_y_ == 1) return "";
  std::ostringstream os;
  os << record->scale_x_ << "/" << record->divisor_x_ << ":" << record->scale_y_ << "/" << record->divisor_y_;
  return os.str();
}

void PrintEdge(std::ostream& os, const std::string& from, const std::string& to, const std::string& scaling) {
  os << "  " << from << " -> " << to;
  if (!scaling.empty()) os << "[label=\"" << scaling << "\"]";
  os << ";\n";
}

// Positive sizes round up, so 1 byte shows as 1 and 1025 bytes as 2; zero takes the plain division
// and stays 0.
int64_t Kibibytes(int64_t bytes) { return bytes > 0 ? (bytes + 1023) / 1024 : bytes / 1024; }

void PrintMappingTag(std::ostream& os, const BufferMapping& mapping) {
  switch (mapping.type) {
    case MAPPING_UNKNOWN:
      os << "[UNKNOWN";
      break;
    case MAPPING_FULLWIDTH:
      os << "[FB:" << mapping.fb_rows() << ":" << mapping.reuse_rows();
      break;
    case MAPPING_SLIDING:
      os << "[SB:" << mapping.params[0] << ":" << mapping.params[1] << ":" << mapping.params[2] << ":"
         << mapping.params[3];
      break;
    case MAPPING_CONSTANT:
      os << "[CS:" << mapping.params[0];
      break;
    default:
      break;
  }
}

}  // namespace

std::string Pipeline::ToString() const {
  std::ostringstream os;
  os << "## Pipeline contents:\n";
  os << "* Stages:\n";
  for (const PipelineStage* stage : stages_) {
    os << "  " << stage->ToString() << "\n";
    if (stage->IsDmaStage()) {
      const DmaOperation* operation = stage->dma_operation();
      os << "    dma operation: " << "in: " << operation->input_name << " out: " << operation->output_name
         << " origin: " << operation->origin_x << ":" << operation->origin_y
         << " gather_mode: " << (operation->gather_mode ? 1 : 0);
      if (operation->buffer != nullptr) os << " buffer: " << *operation->buffer;
      os << "\n";
    }
    os << "    input buffers: \n";
    for (const PipelineBuffer* buffer : stage->input_buffers()) {
      if (buffer->kind() != PipelineBuffer::LOCAL) PrintStageBuffer(os, stage, buffer);
    }
    os << "    output buffers: \n";
    for (const PipelineBuffer* buffer : stage->output_buffers()) {
      if (buffer->kind() != PipelineBuffer::LOCAL) PrintStageBuffer(os, stage, buffer);
    }
  }
  return os.str();
}

// Nodes are written first and edges last. The visibility tests are repeated for the edges because
// graphviz creates a node for a name that appears in an edge alone, which would bring hidden
// stages and buffers back.
std::string Pipeline::ToDotString(bool simple) const {
  std::ostringstream os;
  os << "digraph G {\n";
  os << "  bgcolor=white;\n";
  os << "  size=11;\n";
  for (const PipelineStage* stage : stages_) {
    if (!IsVisibleStage(stage, simple)) continue;
    os << "  " << stage->label() << " [label=\"" << stage->stage_id() << ":" << stage->name() << "\\n";
    // The mapped node is read only after this test, so an unmapped stage prints just its region.
    // Compute and DMA stages keep their node behind different getters, hence the choice by stage
    // kind.
    if (stage->HasMappedIpuNode(0)) {
      os << "(" << (stage->IsComputeStage() ? stage->GetMappedComputeNode()->id() : stage->GetMappedDmaNode()->id())
         << ")";
    }
    PrintRegion(os, stage->image_region());
    os << "\" " << (stage->IsComputeStage() ? "shape=ellipse, color=black" : "shape=box, color=black") << "];\n";
  }
  for (PipelineBuffer* buffer : buffers_) {
    if (!IsVisibleBuffer(buffer, simple)) continue;
    os << "  " << buffer->label() << " [label=\"" << buffer->buffer_id() << ":" << buffer->name();
    // Slice 0 stands for the whole buffer here: its storage node and line buffer id are printed,
    // and the slice id fields follow only when their width is not 0, for example "(2:7:1:3)".
    if (buffer->HasMappedIpuNode(0)) {
      const mapping::StorageNode* storage = buffer->GetMappedStorageNode(0);
      const LinebufferAccess& address = buffer->preferred_mapping().address;
      os << "(" << storage->id() << ":" << storage->GetLineBufferId(buffer, 0);
      if (address.slice_id_width != 0) os << ":" << address.slice_id_width << ":" << address.slice_id_lsb;
      os << ") ";
    }
    os << "\\n";
    PrintRegion(os, buffer->image_region());
    os << "(" << buffer->component_range().first << ":" << buffer->component_range().last << ")";
    PrintMappingTag(os, buffer->preferred_mapping().mapping);
    os << ":" << Kibibytes(LineBufferBytes(buffer)) << "K]";
    // Constant and local buffers share the last colour, red, since only the other two kinds are
    // told apart.
    const char* color = buffer->kind() == PipelineBuffer::INPUT_OUTPUT   ? "fontcolor=black"
                        : buffer->kind() == PipelineBuffer::ACCUMULATOR ? "fontcolor=blue"
                                                                        : "fontcolor=red";
    os << "\" shape=plaintext, " << color << "];\n";
  }
  for (PipelineBuffer* buffer : buffers_) {
    if (!IsVisibleBuffer(buffer, simple)) continue;
    for (PipelineStage* writer : buffer->writers()) {
      if (!IsVisibleStage(writer, simple)) continue;
      // The scaling comes from the writer's own program record of the buffer, so two stages on one
      // buffer can carry different labels. A DMA stage has no such record and its edge stays
      // unlabelled.
      const std::string scaling =
          writer->IsComputeStage() ? ScalingText(buffer->GetWriterProgramBuffer(writer)) : std::string();
      PrintEdge(os, writer->label(), buffer->label(), scaling);
    }
    for (PipelineStage* reader : buffer->readers()) {
      if (!IsVisibleStage(reader, simple)) continue;
      const std::string scaling =
          reader->IsComputeStage() ? ScalingText(buffer->GetReaderProgramBuffer(reader)) : std::string();
      PrintEdge(os, buffer->label(), reader->label(), scaling);
    }
  }
  os << "}\n";
  return os.str();
}

// The result is that of the file write, so a path in a directory that does not exist gives false.
bool Pipeline::ToDot(const std::string& path, bool simple) const {
  return Program::WriteStringToFile(path, ToDotString(simple));
}

void Pipeline::WritePipelineText(std::ostream& os, bool print_numbers) const {
  for (const std::string& comment : comments_) os << "// " << comment << "\n";
  for (const PipelineStage* stage : stages_) {
    // DMA stages have no program and add nothing, so a pipeline without comments and compute
    // stages produces an empty text.
    if (stage->IsComputeStage()) os << stage->program()->ToString(print_numbers, true);
  }
}

bool Pipeline::WritePipelineTextFile(const std::string& path) const {
  std::ostringstream os;
  WritePipelineText(os, false);
  return Program::WriteStringToFile(path, os.str());
}

bool Pipeline::DumpPipelineText(const std::string& base_path) const {
  // Each type other than PROGRAM_VISA takes the second extension, which is also what a pipeline
  // without stages gets.
  return WritePipelineTextFile(base_path + (GetProgramType() == PROGRAM_VISA ? ".visa" : ".pisa"));
}
