/*
 * Turns a mapped pipeline into a CompiledApplication in two main passes. The first walks the
 * buffers and gives each table or constant buffer filled by a DMA stage a DataBlob; the second
 * walks the compute stages and enters the parameters their programs refer to. The map data_blobs_
 * links the passes: parameters that live inside a buffer are attached to the blob found there, so
 * blobs have to exist first. All parameters go through RegisterParameter, which keeps one entry
 * per name across stages. Inconsistent programs stop in a CHECK; no error is returned.
 */
#include "ipu/compiler/mapping/compiled_application_builder.h"

#include <algorithm>

#include "base/logging.h"
#include "ipu/compiler/assembler/assembler.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/ipu_components.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/pipeline.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/hal/hardware_setup.h"
#include "ipu/hal/ipu_types.h"

namespace mapping {

namespace {

using common::software::DataType;

// Three flag combinations are used: late scalar for a buffer symbol, early non-scalar for a
// late-bound value stored in a buffer, and early scalar for a plain symbol operand. The trailing 0
// is the size.
ParameterInfo Int16Parameter(bool early, bool scalar) {
  return ParameterInfo{common::software::DATA_TYPE_INT16, early, scalar, 0};
}

// The planes a reader's program buffer spans.
struct ZRange {
  int64_t first;
  int64_t last;
  int64_t start() const { return first; }
};

}  // namespace

// The builder lives only for this call; the result outlives it because Build() gives up its
// pointer before returning.
CompiledApplication* BuildCompiledApplication(Pipeline* pipeline, const IpuDescription* ipu_description) {
  BuilderForPipeline builder(pipeline->GetProgramType(), pipeline, ipu_description);
  return builder.Build();
}

CompiledApplicationBuilder::~CompiledApplicationBuilder() = default;

BuilderForPipeline::BuilderForPipeline(int32_t program_type, Pipeline* pipeline,
                                       const IpuDescription* ipu_description)
    : program_type_(program_type), pipeline_(pipeline), ipu_description_(ipu_description) {}

BuilderForPipeline::~BuilderForPipeline() = default;

CompiledApplication* BuilderForPipeline::Build() {
  application_ = new CompiledApplication(program_type_);
  for (PipelineBuffer* buffer : pipeline_->buffers()) {
    // Image data gets no blob, so its buffer symbols later find none and yield no parameter.
    if (buffer->kind() == PipelineBuffer::INPUT_OUTPUT) continue;
    PipelineStage* writer = buffer->GetUniqueWriter();
    if (writer == nullptr || !writer->IsDmaStage()) continue;
    IpuNode* ipu_node = buffer->GetMappedIpuNode(0);
    if (ipu_node == nullptr) {
      CreateDataBlob(buffer);
    } else {
      // Filled through its line buffer: no blob.
      CHECK(ipu_node->IsStorageNode());
    }
  }
  // Must follow the blob loop: without the blobs, AddExternalSymbolParameter would stop in its
  // CHECK and AddBufferSymbolParameter would silently drop its symbols.
  for (PipelineStage* stage : pipeline_->compute_stages()) AddStageParameters(stage);
  for (PipelineStage* stage : pipeline_->compute_stages()) {
    // The flag belongs to the whole application: one stage with the option is enough, and no later
    // stage clears it.
    if (stage->program()->IsOptionSet("__option_emulate_32bit_io")) application_->set_emulate_32bit_io(true);
  }
  CompiledApplication* application = application_;
  application_ = nullptr;
  return application;
}

void BuilderForPipeline::CreateDataBlob(PipelineBuffer* buffer) {
  CHECK(buffer->kind() == PipelineBuffer::CONSTANTS || buffer->kind() == PipelineBuffer::LUT ||
        buffer->kind() == PipelineBuffer::BLOCK_CONSTANTS);
  // The DMA operation's name doubles as the symbol under which the readers' programs declare the
  // element type.
  const std::string symbol_name = buffer->GetUniqueWriter()->dma_operation()->name;
  const std::string& buffer_name = buffer->name();
  const std::vector<PipelineStage*>& readers = buffer->readers();

  DataType data_type = common::software::DATA_TYPE_UNKNOWN;
  if (!readers.empty() && readers[0]->IsComputeStage()) {
    data_type = static_cast<DataType>(readers[0]->program()->GetSymbolExternalType(symbol_name));
  }
  // Also stops a buffer without readers, or one whose first reader is not a compute stage, since
  // the type then stays unknown.
  CHECK(common::software::DATA_TYPE_UNKNOWN != data_type) << "Unknown data type for symbol: " << symbol_name;

  int64_t num_elements = 0;
  for (PipelineStage* reader : readers) {
    CHECK(reader->IsComputeStage());
    CHECK(data_type == reader->program()->GetSymbolExternalType(symbol_name));
    const InputOutputBuffer* program_buffer = buffer->GetReaderProgramBuffer(reader);
    const ZRange range{program_buffer->min_z_, program_buffer->max_z_};
    CHECK(range.start() == 0) << "A constant buffer or LUT has a non-zero offset, which is currently"
                              << "unsupported.";
    // Z bounds are inclusive, hence the + 1. The blob must cover the largest reader: one table
    // read as 0..7 and as 0..15 gets 16 elements.
    num_elements = std::max<int64_t>(num_elements, program_buffer->max_z_ - program_buffer->min_z_ + 1);
  }
  // Guards the narrowing casts to int32_t in the extents below.
  CHECK_LE(num_elements, INT32_MAX);

  const StencilProcessorDescription& stp = ipu_description_->stp_desc;
  auto* blob = new DataBlob(symbol_name + ".data", buffer_name);
  blob->set_data_type(data_type);
  if (buffer->kind() == PipelineBuffer::BLOCK_CONSTANTS) {
    blob->SetDimensions(3);
    // One z step fills a whole vector row: on a 16x16 processor, z range 0..2 gives extents 16,
    // 16, 3.
    blob->SetExtent(0, stp.simd_width_);
    blob->SetExtent(1, stp.simd_height_);
    blob->SetExtent(2, static_cast<int32_t>(num_elements));
  } else {
    blob->SetDimensions(1);
    blob->SetExtent(0, static_cast<int32_t>(num_elements));
    if (buffer->kind() == PipelineBuffer::LUT) {
      const std::pair<int32_t, int32_t> partition = buffer->GetPartitionParameters();
      PartitionParameters parameters;
      parameters.partition_bits_ = partition.first;
      parameters.granularity_bits_ = partition.second;
      blob->set_partition_parameters(parameters);
    }
  }

  // Readers share the blob's contents but may place it at different base addresses, so each adds a
  // location on its own processor.
  for (PipelineStage* reader : readers) {
    ComputeNode* node = reader->GetMappedComputeNode();
    int64_t address = buffer->GetReaderProgramBuffer(reader)->base_address_;
    common::hardware::MemoryType memory_type;
    // Scalar addresses count single entries; for the vector memories below, an address counts rows
    // of width x height lanes.
    int64_t row_entries = 1;
    switch (buffer->kind()) {
      case PipelineBuffer::LUT:
        memory_type = common::hardware::STP_VECTOR_BROADCAST_MEMORY;
        row_entries = int64_t{stp.simd_width_} * stp.simd_height_;
        break;
      case PipelineBuffer::BLOCK_CONSTANTS:
        memory_type = common::hardware::STP_VECTOR_MEMORY;
        row_entries = int64_t{stp.simd_width_} * stp.simd_height_;
        break;
      default:
        if (address > stp.scalar_memory_entries_) {
          memory_type = common::hardware::STP_SCALAR_CONSTANT_MEMORY;
          address -= stp.scalar_memory_entries_;
        } else {
          memory_type = common::hardware::STP_SCALAR_DATA_MEMORY;
        }
        break;
    }
    // Computed in 64 bits so the check sees the true value before narrowing. Example: a table at
    // row 2 of a 16x16 processor with 2-byte entries starts at 2 x 256 x 2 = 1024. An address of
    // -1 gives a negative offset and stops here.
    const int64_t offset = address * row_entries * GetMemoryEntrySizeBytes(memory_type);
    CHECK(offset >= 0 && offset <= INT32_MAX) << "offset " << offset << " of " << buffer_name;
    MemoryLocation location;
    location.memory_identifier.node = {common::hardware::STP_NODE, node->GetComputeNodeId()};
    location.memory_identifier.type = memory_type;
    location.offset = static_cast<int32_t>(offset);
    blob->AddLocation(location);
  }
  // Keeps the blob reachable by buffer after the application receives it, so the stage pass can
  // still add parameters to it.
  data_blobs_.emplace(buffer, blob);
  AddDataBlob(blob);
}

void BuilderForPipeline::AddDataBlob(DataBlob* blob) {
  VLOG(2) << "Adding data blob: " << *blob;
  application_->AddDataBlob(blob);
}

void BuilderForPipeline::AddStageParameters(PipelineStage* stage) {
  CHECK(stage->IsComputeStage());
  base::IndexedList<std::string> names;
  for (const auto& entry : stage->program()->symbol_table().symbols()) {
    const SymbolInfo& info = entry.second;
    if (info.kind == SYMBOL_BUFFER) {
      AddBufferSymbolParameter(stage, info);
    } else if (info.kind == SYMBOL_EXTERNAL) {
      if (info.store_in_buffer) {
        AddExternalSymbolParameter(stage, info);
      } else {
        // Plain external symbols have no place in a blob; they are collected and entered together
        // with the instruction operands.
        names.push_back(info.name);
      }
    }
  }
  AddInstructionParameters(stage, names);
}

void BuilderForPipeline::AddBufferSymbolParameter(PipelineStage* stage, const SymbolInfo& info) {
  CHECK(representation::SYMBOL_BUFFER == info.kind);
  PipelineBuffer* buffer = stage->FindInputBufferByName(info.name);
  // A symbol that names no input buffer, or one without a blob, is passed over quietly, unlike in
  // AddExternalSymbolParameter.
  if (buffer == nullptr) return;
  auto it = data_blobs_.find(buffer);
  if (it == data_blobs_.end()) return;
  // The buffer's own symbol stands for the start of the blob, hence index 0. A table read by two
  // stages comes through here once for each.
  it->second->AddParameter(info.name, 0);
  RegisterParameter(info.name, Int16Parameter(false, true));
}

// Looks the buffer up by buffer_name, not by the symbol's own name. For example, __gain bound to
// __k[2] becomes a parameter at index 2 of the blob of __k.
void BuilderForPipeline::AddExternalSymbolParameter(PipelineStage* stage, const SymbolInfo& info) {
  CHECK(representation::SYMBOL_EXTERNAL == info.kind);
  PipelineBuffer* buffer = stage->FindInputBufferByName(info.buffer_name);
  CHECK(buffer) << "Stage does not have input buffer with program buffer name: " << info.buffer_name;
  auto it = data_blobs_.find(buffer);
  DataBlob* data_blob = it == data_blobs_.end() ? nullptr : it->second;
  CHECK(data_blob) << "Data blob doesn't exist for buffer " << info.name;
  data_blob->AddParameter(info.name, info.buffer_index);
  RegisterParameter(info.name, Int16Parameter(true, false));
}

void BuilderForPipeline::AddInstructionParameters(PipelineStage* stage, const base::IndexedList<std::string>& names) {
  for (const std::string& name : names) RegisterParameter(name, Int16Parameter(true, true));
  int32_t position = 0;
  for (const Instruction* inst : stage->program()->instructions()) {
    // Instructions must be numbered consecutively from 0 in program order.
    CHECK(position == inst->position_);
    ++position;
    std::vector<const Operand*> operands;
    CollectSymbolOperands(inst, &operands);
    for (const Operand* operand : operands) {
      const std::string name = operand->ToString();
      // A name may already be entered with other flags, such as a late-bound gain that is not
      // scalar. Registering it again as early scalar would fail the CHECK in RegisterParameter.
      if (names.count(name) != 0 || application_->HasParameter(name)) continue;
      RegisterParameter(name, Int16Parameter(true, true));
    }
  }
}

void BuilderForPipeline::RegisterParameter(const std::string& parameter_name, const ParameterInfo& parameter_info) {
  if (application_->HasParameter(parameter_name)) {
    // Stages may share a name, but not with different meanings: late bound in one (scalar 0) and
    // plain external in another (scalar 1) stops the build.
    CHECK_EQ(application_->GetParameterInfo(parameter_name), parameter_info);
    return;
  }
  application_->AddParameter(parameter_name, parameter_info);
}

void BuilderForPipeline::CollectSymbolOperands(const Instruction* inst, std::vector<const Operand*>* operands) {
  // Returns before the inputs and slots are looked at. A dump in a slot adds nothing itself, yet
  // its symbols still arrive when the enclosing word lists them among its own inputs.
  if (assembler::IsPseudoInstruction(inst)) return;
  for (const Operand* operand : inst->Inputs()) {
    if (operand->IsSymbol()) operands->push_back(operand);
  }
  // A symbol can be appended more than once, by the word and by a slot; AddInstructionParameters
  // skips the repeats.
  for (const Instruction* slot : inst->Slots()) CollectSymbolOperands(slot, operands);
}

}  // namespace mapping
