/*
 * Drives a whole pipeline through the steps on either side of translation, and single programs
 * through their preparation and finish. TransformPipeline works on the pipeline before its
 * programs are translated; PostProcessPipeline then takes it through regions and sizes to the
 * mapping onto the target. Both change the pipeline in place, so the order of the passes matters:
 * a pass sees what the earlier ones left. Whether the pipeline is already mapped decides which
 * passes run. Failed checks stop the process; the final mapping can report its failure through a
 * status instead.
 */
#include "ipu/compiler/driver/pipeline_translation.h"

#include <cstdio>
#include <memory>
#include <string>

#include "base/logging.h"
#include "ipu/compiler/analysis/graph.h"
#include "ipu/compiler/mapping/access_boundary_matcher.h"
#include "ipu/compiler/mapping/automatic_pixel_packing.h"
#include "ipu/compiler/mapping/buffer_size_calculator.h"
#include "ipu/compiler/mapping/image_region_calculator.h"
#include "ipu/compiler/mapping/ipu_target.h"
#include "ipu/compiler/mapping/manual_image_regions.h"
#include "ipu/compiler/mapping/optimize_communication.h"
#include "ipu/compiler/mapping/pipeline_buffer_splitter.h"
#include "ipu/compiler/mapping/pipeline_linearizer.h"
#include "ipu/compiler/mapping/pipeline_mapper.h"
#include "ipu/compiler/mapping/pipeline_pruner.h"
#include "ipu/compiler/mapping/pipeline_stage_merger.h"
#include "ipu/compiler/mapping/spatial_load_balancer.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/pipeline_helpers.h"
#include "ipu/compiler/representation/pipeline_utils.h"
#include "ipu/compiler/translation/block_gate_insertion.h"
#include "ipu/compiler/translation/bounds_inference.h"
#include "ipu/compiler/translation/constant_folding.h"
#include "ipu/compiler/translation/dead_code_elimination.h"
#include "ipu/compiler/translation/kernel_fusion.h"
#include "ipu/compiler/translation/translator.h"
#include "ipu/compiler/translation/translator_util.h"
#include "ipu/compiler/translation/visa_preprocessor.h"

namespace translation {
namespace {

// With the debug-output switch on, prints `heading` with the instruction count and the program.
void PrintProgram(const char* heading, const Program* program) {
  if (!IsDebugOutputOn()) return;
  // The heading is itself the format string, so it must consume a long and then a string, in that
  // order, as "After constant folding (%ld):\n%s\n" does.
  printf(heading, static_cast<long>(program->GetInstructionCount()),  // NOLINT(runtime/int)
         program->ToString().c_str());
}

void MergeStages(Pipeline* pipeline, const StencilProcessorDescription& d, const TranslatorOptions& options,
                 int32_t strategy) {
  mapping::PipelineStageMerger(pipeline, d, options, strategy).Transform();
}

}  // namespace

void PrepareVisaProgram(Program* program, const StencilProcessorDescription& description,
                        const TranslatorOptions& options) {
  // PrintProgram tests this switch, so it has to be set before the first step.
  SetDebugOutput(options.show_debug_output_);
  ProcessLoops(program);
  PrintProgram("After loop processing (%ld):\n%s\n", program);
  BlockGateInsertion(program).Translate();
  PrintProgram("After block gate insertion (%ld):\n%s\n", program);
  AnnotateConversionSources(program);
  ConstantFolding(program).Translate();
  PrintProgram("After constant folding (%ld):\n%s\n", program);
  DeadCodeElimination(program).Translate();
  PrintProgram("After dead code removal (%ld):\n%s\n", program);
  // The buffer records are derived last, from the folded and swept program with its bounds known;
  // TransformPipeline keeps the same order of bounds before buffers.
  BoundsInference(program).Translate();
  DeriveIOBuffers(program, description, options);
}

void PreparePisaProgram(Program* program, const StencilProcessorDescription& description,
                        const TranslatorOptions& options) {
  (void)description;
  SelectPreloadBuffers(program, options);
  PrintProgram("After buffer preload selection (%ld):\n%s\n", program);
}

void TransformPipeline(Pipeline* pipeline, const IpuDescription& description, const TranslatorOptions& options) {
  const StencilProcessorDescription& d = description.stp_desc;
  // Strides come before the type test because pISA pipelines get them too, although they leave the
  // function right after it.
  pipeline->SetTraversalStrides(description, options);
  const int32_t type = pipeline->GetProgramType();
  if (type == PROGRAM_PISA || type == PROGRAM_NONE) return;
  for (PipelineStage* stage : pipeline->compute_stages()) {
    Program* program = stage->program();
    KernelOutputNormalization(program).Translate();
    BoundsInference(program).Translate();
    DeriveIOBuffers(program, d, options);
  }
  // An input that a program declares and never reads gets no transfer.
  mapping::PipelinePruner(pipeline).DropUnreadInputs();
  // Checked only after the unread inputs are gone, so the check sees the buffers that remain in
  // use.
  mapping::VerifyStageBuffers(pipeline);
  const bool mapped = pipeline->IsMapped();
  if (!mapped) mapping::PipelineBufferSplitter(pipeline, d, options).Transform();
  mapping::AutomaticSubPixel(pipeline, d, options).Transform();
  const int32_t strategy = options.stage_merge_strategy_;
  if (!mapped) MergeStages(pipeline, d, options, strategy);
  if (options.automatic_super_pixel_) {
    mapping::AutomaticSuperPixel(pipeline, d, options).Transform();
    // Merges again after the super-pixel step, working up to the chosen strategy: with strategy 2
    // the merger runs with 0, 1 and 2, and with a negative strategy not at all.
    for (int32_t s = 0; s <= strategy; ++s) MergeStages(pipeline, d, options, s);
  }
  // A height of 0 asks for fitting to the stages; any other value, such as 24, is the caller's
  // choice and stays.
  if (options.dma_transfer_region_height_rows_ == 0) pipeline->AdjustDmaTransferHeights(description, options);
  if (options.linearize_pipeline_) mapping::PipelineLinearizer(pipeline, d, options).Transform();
  if (options.optimize_communication_) mapping::OptimizeCommunication(pipeline).Transform();
}

void InsertParameterBufferDmaStages(const TranslatorOptions& options, Pipeline* pipeline) {
  // The stages added here join the pipeline's lists: walk a copy of the compute stages.
  const std::vector<PipelineStage*> compute_stages = pipeline->compute_stages();
  for (PipelineStage* stage : compute_stages) {
    const InputOutputBuffer* parameters = stage->program()->GetParameterBuffer();
    if (parameters == nullptr) continue;
    const std::string buffer_name = parameters->name_;
    // The DMA stage and the constant buffer both take the parameter buffer's name, so the stage
    // must not read a buffer of that name yet. A second call for the same stage stops here.
    CHECK(stage->FindInputBufferByName(buffer_name) == nullptr);
    PipelineStage* dma_stage = pipeline->CreateOwnedDmaStage(CreateDmaOperation(buffer_name));
    CHECK(pipeline->stages().back() == dma_stage);
    CHECK(dma_stage->IsDmaStage());
    DmaTransferRegion& region = dma_stage->dma_operation()->transfer_region;
    region.x = 0;
    region.y = 0;
    // The region starts at the origin and takes its size from the options, not from the parameter
    // buffer: a width of 48 and a sheet height of 4 give a 48 by 4 transfer.
    region.width = options.dma_transfer_region_width_words_;
    region.height = options.dma_transfer_sheet_height_rows_;
    PipelineBuffer* buffer = pipeline->CreateBuffer(buffer_name, PipelineBuffer::CONSTANTS);
    buffer->AddWriter(dma_stage);
    // Writer and reader together make the edge from the DMA stage to the compute stage, which the
    // topological order below needs to place the transfer first.
    buffer->AddReader(stage);
  }
  pipeline->UpdateTopologicalOrder();
}

void PostProcessPipeline(Pipeline* pipeline, const IpuDescription& description, mapping::IpuTarget* target,
                         const TranslatorOptions& options, mapping::MappingStatus* mapping_status) {
  LOG(INFO) << "Post-processing pipeline";
  const StencilProcessorDescription& d = description.stp_desc;
  // Cloning goes through the balancer as well, so a clone count of 1 or more is enough without the
  // load balancing option. The balancer is given image regions calculated just before it.
  if (options.do_spatial_load_balancing_ || options.clone_pipeline_ >= 1) {
    mapping::ImageRegionCalculator(pipeline, options).CalculateImageRegions();
    // The balancer reads the DMA channel count of the target's DMA node 0 itself.
    mapping::SpatialLoadBalancer(pipeline, target, options, options.clone_pipeline_).Transform();
  }
  InsertParameterBufferDmaStages(options, pipeline);
  // The cycle check guards the calculated regions only; with manual regions a cyclic pipeline gets
  // past this point.
  if (pipeline->HasManualImageRegionOverrides()) {
    mapping::CalculateManualImageRegions(pipeline, options);
  } else {
    const auto graph = mapping::CreateStageGraph(pipeline);
    if (graph->HasCycle()) {
      CHECK(false) << "Pipeline contains a cycle.  This is illegal in vISA.  "
                   << "In Brenmoor, must use SetImageRegion() on all linebuffers.";
    }
    mapping::ImageRegionCalculator(pipeline, options).CalculateImageRegions();
  }
  const bool mapped = pipeline->IsMapped();
  if (!mapped) {
    mapping::AccessBoundaryMatcher(pipeline, options.match_boundaries_, options.allow_shifted_dma_stages_,
                                   options.cover_input_regions_)
        .Transform();
  }
  if (options.prune_pipeline_) mapping::PipelinePruner(pipeline).Transform();
  VLOG(2) << "Before post process: " << pipeline->ToString();
  if (!mapped) {
    mapping::BufferSizeCalculator(pipeline, d, options).Calculate();
  } else {
    // A mapped pipeline brings its buffer sizes with it, so they are checked here instead of
    // calculated; buffers that need no mapping may lack a size.
    for (PipelineBuffer* buffer : pipeline->buffers()) {
      if (!mapping::DoesRequireMapping(buffer)) continue;
      CHECK(buffer->preferred_size().IsValid())
          << "Buffer: " << buffer->ToString() << " has invalid size.";
    }
  }
  for (PipelineStage* stage : pipeline->compute_stages()) VerifyProgram(stage->program(), false);
  VLOG(2) << "Pipeline mapper started";
  const std::unique_ptr<mapping::PipelineMapper> mapper = mapping::CreatePipelineMapper(pipeline, target, options);
  if (mapping_status == nullptr) {
    mapper->MapPipeline();
  } else {
    *mapping_status = mapper->TryMapPipeline();
  }
  VLOG(2) << "Pipeline mapper finished";
}

bool CheckSymbolsDefined(const Program* program) {
  for (const Instruction* inst : program->instructions()) {
    for (const Operand* input : inst->Inputs()) {
      // Null entries in the input list are passed over, as are operands that are not symbols.
      if (input == nullptr || !input->IsSymbol()) continue;
      const std::string name = input->ToString();
      if (!program->HasSymbol(name)) {
        LOG(ERROR) << "Undefined symbol " << name << " in program " << program->name();
        return false;
      }
    }
  }
  return true;
}

void FinalizeProgram(Program* program) {
  CHECK(CheckSymbolsDefined(program)) << "Missing symbols.";
  for (Instruction* inst : program->instructions()) inst->RemoveDependencies();
}

}  // namespace translation
