/*
 * Splits gathers out of compute stages. Transform first walks the compute stages, has a coordinate
 * kernel generated for each program that gathers, prepares a DMA operation for the coordinates and
 * flags the DMA stage that delivers the gathered data. Only then does it create the new stages and
 * buffers, and finally it rebuilds the connections of the stages it queued. The kernels,
 * operations, names and stages collected in the first pass are kept in members for the later ones.
 * The two DMA sides of a gather are tied together by the kernel's id, used as FIFO id on both.
 */
#include "ipu/compiler/mapping/gather_stage_extractor.h"

#include "base/logging.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/coordinate_kernel_generation.h"
#include "ipu/compiler/translation/translator_util.h"
#include "ipu/compiler/translation/visa_preprocessor.h"

namespace mapping {

namespace {

// The coordinates of one gather: 4 x 4 values of 16 bits (x, y, z, 1 per column), signed.
std::unique_ptr<BufferDescription> CoordinateDescription() {
  // Four values of 16 bits make a row of 8 bytes, and four such rows hold the block.
  auto description = std::make_unique<BufferDescription>(
      DmaBufferLayout::CreateWithLayout(static_cast<BufferLayout>(0), 4, 4, 1, 16, 1));
  description->numeric_type_ = BUFFER_NUMERIC_TYPE_SINT;
  description->ComputeLayout();
  return description;
}

}  // namespace

// Searches by output name, so it finds only DMA stages that write the buffer. Gathering from a
// buffer that a compute stage produces stops here.
PipelineStage* GatherStageExtractor::FindDataDmaStage(const std::string& data_buffer_name) const {
  PipelineStage* data_dma_stage = pipeline_->FindDmaStageByOutputName(data_buffer_name);
  CHECK(data_dma_stage != nullptr) << "(Gathered) Data Buffer MUST be connected to a DMA stage!";
  return data_dma_stage;
}

void GatherStageExtractor::Transform() {
  // The new stages are created after this loop, so it does not visit the coordinate kernels it
  // generates.
  const std::vector<PipelineStage*> compute_stages = pipeline_->compute_stages();
  for (PipelineStage* stage : compute_stages) {
    Program* program = stage->program();
    if (program->Type() != PROGRAM_VISA) continue;
    translation::PreprocessVisaProgram(program);
    translation::CoordinateKernelGenerator generator;
    generator.program_ = program;
    generator.stp_desc_ = *stp_desc_;
    const translation::CoordinateKernel record = translation::GenerateCoordinateKernel(generator);
    // A null kernel means that the program has no gather; such a stage is neither queued nor
    // reconnected.
    if (record.coord_program == nullptr) continue;
    kernels_.push_back(record.coord_program);

    // The coordinate side of the gather.
    FindDataDmaStage(record.gathered_buffer_name);
    // An output DMA: it reads the coordinate buffer its transfer names.
    auto operation = std::make_unique<DmaOperation>();
    operation->name = record.coordinates_buffer_name;
    // ResolveOutputDmaBuffers later finds the buffer to read by this name, which must equal the
    // one given to CreateBuffer below.
    operation->input_name = record.coordinates_buffer_name;
    operation->buffer = CoordinateDescription();
    // The on-chip side has the same layout as the transfer, copied without any memory behind it.
    operation->ipu_buffer = std::make_unique<BufferDescription>(operation->buffer->CopyWithoutMemory());
    operation->gather_mode = true;
    operation->gather_channel_info.present = true;
    operation->gather_channel_info.type = GatherChannelInfo::kGatherCoordinate;
    operation->gather_channel_info.block_width = 4;
    operation->gather_channel_info.block_height = 4;
    // The data side below gets the same id. The region calculator joins the two sides by this
    // number.
    operation->gather_channel_info.fifo_id = record.id;
    coordinate_dma_operations_.push_back(std::move(operation));

    // The data side.
    DmaOperation* data_operation = FindDataDmaStage(record.gathered_buffer_name)->dma_operation();
    // The existing load is changed in place: the stage that fetched the image now delivers
    // gathered blocks of the size the kernel generator reported.
    data_operation->gather_mode = true;
    GatherChannelInfo& data = data_operation->gather_channel_info;
    data.present = true;
    data.type = GatherChannelInfo::kGatherData;
    data.block_width = record.gathered_width;
    data.block_height = record.gathered_height;
    data.fifo_id = record.id;

    // Queued because its program may now declare different buffers than its current connections
    // show.
    stages_to_resolve_.push_back(stage);
    coordinate_buffer_names_.push_back(record.coordinates_buffer_name);
  }

  for (Program* kernel : kernels_) {
    // Each generated kernel is verified before a stage is built on it.
    translation::VerifyProgram(kernel, false);
    stages_to_resolve_.push_back(pipeline_->CreateComputeStage(kernel));
  }
  for (std::unique_ptr<DmaOperation>& operation : coordinate_dma_operations_) {
    // The operation moves into the pipeline, which leaves null pointers in the vector until it is
    // cleared below.
    stages_to_resolve_.push_back(pipeline_->CreateOwnedDmaStage(std::move(operation)));
  }
  coordinate_dma_operations_.clear();

  // A pipeline without buffers has not been connected yet. The new stages and gather flags stay,
  // but there is nothing to reconnect.
  if (pipeline_->buffers().empty()) return;
  // The buffers have to exist before the next loop, since both resolve methods look them up by
  // name and stop when one is missing.
  for (const std::string& name : coordinate_buffer_names_) {
    pipeline_->CreateBuffer(name, PipelineBuffer::INPUT_OUTPUT);
  }
  for (PipelineStage* stage : stages_to_resolve_) {
    VLOG(2) << "Resolve buffers for " << stage->ToString();
    if (stage->IsDmaStage()) {
      ResolveOutputDmaBuffers(stage);
    } else {
      ResolveComputeBuffers(stage);
    }
  }
  // Readers and writers have changed, so the mapping preferences and the topological order are
  // worked out again from the new connections.
  for (PipelineBuffer* buffer : pipeline_->buffers()) {
    buffer->UpdatePreferredMapping();
    buffer->ApplyLbpSpanning();
  }
  pipeline_->UpdateTopologicalOrder();
}

// Connects a coordinate DMA stage to the buffer the kernel fills. Data DMA stages are not queued,
// so an input stage arriving here is an error.
void GatherStageExtractor::ResolveOutputDmaBuffers(PipelineStage* stage) {
  CHECK(stage->IsOutputDmaStage()) << "Input Dma stages shouldn't be touched by gather stage extractor!";
  PipelineBuffer* buffer = pipeline_->FindBufferByName(stage->dma_operation()->input_name);
  CHECK(nullptr != buffer);
  buffer->AddReader(stage);
  stage->dependencies().Reset(stage);
}

// Removes the stage from its present buffers and then connects it again from the names its program
// declares. Starting from nothing keeps buffers the program no longer uses from staying attached.
void GatherStageExtractor::ResolveComputeBuffers(PipelineStage* stage) {
  CHECK(stage->IsComputeStage());
  Program* program = stage->program();
  program->set_pipeline(pipeline_);
  // A copy is walked, so that removing the stage from a buffer cannot disturb the loop.
  const std::vector<PipelineBuffer*> outputs = stage->output_buffers();
  for (PipelineBuffer* buffer : outputs) {
    VLOG(2) << "Disconnect output buffer " << buffer->name() << " for stage " << stage->name();
    buffer->RemoveWriter(stage);
  }
  const std::vector<PipelineBuffer*> inputs = stage->input_buffers();
  for (PipelineBuffer* buffer : inputs) {
    VLOG(2) << "Disconnect input buffer " << buffer->name() << " for stage " << stage->name();
    buffer->RemoveReader(stage);
  }
  Program::BufferNamesByType names;
  stage->FindIOBuffersByType(&names);
  for (int type = 0; type < kNumInputOutputBufferTypes; ++type) {
    // Local buffers live inside the program and are not looked up in the pipeline, where the
    // search would fail.
    if (type == IO_LOCAL || type == IO_GROUP_LOCAL) continue;
    for (const std::string& name : names[type]) {
      PipelineBuffer* buffer = pipeline_->FindBufferByName(name);
      CHECK(nullptr != buffer) << "Cannot find buffer for " << name << ", for stage=" << stage->name();
      switch (type) {
        case IO_INPUT:
        case IO_LUT:
        case IO_CONSTANTS:
        case IO_BLOCK_CONSTANTS: buffer->AddReader(stage); break;
        case IO_OUTPUT: buffer->AddWriter(stage); break;
        // An accumulator is updated in place, so the stage becomes both its reader and its writer.
        case IO_ACCUMULATOR:
          buffer->AddReader(stage);
          buffer->AddWriter(stage);
          break;
        default: break;
      }
    }
  }
  // Comes last, because the dependencies are derived again once the connections are in place.
  stage->dependencies().Reset(stage);
}

}  // namespace mapping
