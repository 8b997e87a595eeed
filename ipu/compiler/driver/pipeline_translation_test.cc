// The driver's pipeline steps on pipelines read from text: the transformation before translation,
// parameter-buffer DMA stages, the post-processing down to a mapped pipeline with sized line
// buffers and its stops, and the symbol check and dependency removal that finish a program.
#include "ipu/compiler/driver/pipeline_translation.h"

#include <memory>
#include <string>

#include "base/logging.h"
#include "gtest/gtest.h"
#include "ipu/compiler/analysis/access_analysis_test_util.h"
#include "ipu/compiler/analysis/traversal_loop_info.h"
#include "ipu/compiler/mapping/ipu_target.h"
#include "ipu/compiler/mapping/mapping_test_util.h"
#include "ipu/compiler/mapping/post_processing_test_util.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/pipeline_utils.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"

namespace translation {
namespace {

using post_processing_testing::DmaPipeline;

std::string RowKernel(const std::string& name, const std::string& in, const std::string& out, bool neighbours) {
  return "[" + name + "]\n!visa\n" + access_testing::RowKernel(in, out, neighbours);
}

IpuDescription Description() {
  IpuDescription desc = mapping_testing::MakeTestIpuDescription(4, 5, true);
  desc.stp_desc.simd_width_ = 16;
  desc.stp_desc.simd_height_ = 8;
  return desc;
}

// A 3-row blur then a pointwise stage, with their load and store, lowered and connected.
struct BlurPipeline {
  BlurPipeline() : p(RowKernel("blur", "__a", "__b", true) + RowKernel("pointwise", "__b", "__c", false)) {
    p.AddDma("__a", true, 0, 0, 64, 32);
    p.AddDma("__c", false, 0, 0, 64, 32);
    for (PipelineStage* stage : p.pipeline().compute_stages()) {
      testing::SetBlockHeads(stage->program());
      stage->program()->traversal_method().stride_x = 16;
      stage->program()->traversal_method().stride_y = 8;
      analysis::StoreBufferAccessLists(stage->program());
      analysis::UpdateBufferAccessRegions(stage->program());
    }
    p.pipeline().ConnectStages();
    p.pipeline().SetTraversalStrides(Description(), TranslatorOptions());
    p.pipeline().UpdatePreloadBufferLists();
  }
  // Gives the stage's program a parameter buffer record.
  void AddParameters(const std::string& stage_name, int64_t number) {
    InputOutputBuffer record(stage_name + ".ipu_params", IO_CONSTANTS, InstructionModifiers(), number, 1, 1, 1, 1,
                             0, 0, 0, 15);
    p.Stage(stage_name)->program()->AddIOBuffer(record);
  }
  DmaPipeline p;
};

TEST(PipelineTranslationTest, ParameterBuffersGetTheirOwnDmaStagesAndConstantBuffers) {
  BlurPipeline b;
  b.AddParameters("blur", 7);
  b.AddParameters("pointwise", 8);
  Pipeline& pipeline = b.p.pipeline();
  const size_t stages = pipeline.stages().size();
  const size_t buffers = pipeline.buffers().size();
  TranslatorOptions options;
  options.dma_transfer_region_width_words_ = 48;
  options.dma_transfer_sheet_height_rows_ = 4;
  InsertParameterBufferDmaStages(options, &pipeline);
  ASSERT_EQ(pipeline.stages().size(), stages + 2);
  ASSERT_EQ(pipeline.buffers().size(), buffers + 2);
  for (const char* name : {"blur", "pointwise"}) {
    SCOPED_TRACE(name);
    const std::string buffer_name = std::string(name) + ".ipu_params";
    PipelineBuffer* buffer = pipeline.FindBufferByName(buffer_name);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->kind(), PipelineBuffer::CONSTANTS);
    ASSERT_EQ(buffer->writers().size(), 1u);
    ASSERT_EQ(buffer->readers().size(), 1u);
    EXPECT_EQ(buffer->readers()[0], b.p.Stage(name));
    const PipelineStage* dma = buffer->writers()[0];
    ASSERT_TRUE(dma->IsDmaStage());
    EXPECT_EQ(dma->dma_operation()->name, buffer_name);
    const DmaTransferRegion& region = dma->dma_operation()->transfer_region;
    EXPECT_EQ(region.x, 0);
    EXPECT_EQ(region.y, 0);
    EXPECT_EQ(region.width, 48);
    EXPECT_EQ(region.height, 4);
  }
  // The new stages come before the stages that read their buffers in the recomputed order.
  const std::vector<PipelineStage*> order = pipeline.topological_order();
  const auto position = [&](const PipelineStage* stage) { return std::find(order.begin(), order.end(), stage); };
  for (const char* name : {"blur", "pointwise"}) {
    const PipelineBuffer* buffer = pipeline.FindBufferByName(std::string(name) + ".ipu_params");
    EXPECT_LT(position(buffer->writers()[0]), position(b.p.Stage(name)));
  }
  // A stage that already reads a buffer of that name stops.
  EXPECT_DEATH(InsertParameterBufferDmaStages(options, &pipeline), "stage->FindInputBufferByName\\(buffer_name\\) == nullptr");
}

// Post-processing of the unmapped pipeline: regions, boundaries, sizes and the mapping.
TEST(PipelineTranslationTest, PostProcessingMapsAndSizesTheLineBuffers) {
  BlurPipeline b;
  Pipeline& pipeline = b.p.pipeline();
  const IpuDescription desc = Description();
  std::unique_ptr<mapping::IpuTarget> target = mapping_testing::MakeTestIpuTarget(desc);
  ASSERT_FALSE(pipeline.IsMapped());
  PostProcessPipeline(&pipeline, desc, target.get(), TranslatorOptions());
  EXPECT_TRUE(pipeline.IsMapped());
  int sized = 0;
  for (const PipelineBuffer* buffer : pipeline.buffers()) {
    if (!mapping::DoesRequireMapping(buffer)) continue;
    EXPECT_TRUE(buffer->preferred_mapping().mapping.IsValid()) << buffer->ToString();
    ++sized;
  }
  EXPECT_GE(sized, 2);
  for (const PipelineStage* stage : pipeline.compute_stages()) EXPECT_TRUE(stage->image_region().IsValid());
}

// Post-processing stops: stages of which only some carry manual image regions; a cycle in a mapped
// pipeline (which the topological order accepts) without manual image regions; a mapped pipeline
// whose line buffer has no valid size.
TEST(PipelineTranslationDeathTest, PostProcessingStops) {
  const IpuDescription desc = Description();
  // The target's nodes point at the pipeline mapped onto it: one target for each pipeline, made
  // after it so that it goes first.
  {
    BlurPipeline b;
    std::unique_ptr<mapping::IpuTarget> target = mapping_testing::MakeTestIpuTarget(desc);
    b.p.Stage("blur")->program()->SetManualBufferImageRegion("__a", base::ImageRegion(0, 63, 0, 31));
    EXPECT_DEATH(PostProcessPipeline(&b.p.pipeline(), desc, target.get(), TranslatorOptions()),
                 "Check failed: !HasPartialManualImageRegionOverrides\\(\\) has partial manual buffer image region "
                 "overrides.  This is not yet supported");
  }
  const auto mapped = [&](BlurPipeline* b, mapping::IpuTarget* target) {
    PostProcessPipeline(&b->p.pipeline(), desc, target, TranslatorOptions());
    ASSERT_TRUE(b->p.pipeline().IsMapped());
  };
  {
    BlurPipeline b;
    std::unique_ptr<mapping::IpuTarget> target = mapping_testing::MakeTestIpuTarget(desc);
    mapped(&b, target.get());
    b.p.pipeline().FindBufferByName("__c")->AddReader(b.p.Stage("blur"));
    EXPECT_DEATH(PostProcessPipeline(&b.p.pipeline(), desc, target.get(), TranslatorOptions()),
                 "Check failed: false Pipeline contains a cycle.  This is illegal in vISA.  In Brenmoor, must use "
                 "SetImageRegion\\(\\) on all linebuffers.");
  }
  {
    BlurPipeline b;
    std::unique_ptr<mapping::IpuTarget> target = mapping_testing::MakeTestIpuTarget(desc);
    mapped(&b, target.get());
    PipelineBuffer* buffer = b.p.pipeline().FindBufferByName("__b");
    ASSERT_TRUE(mapping::DoesRequireMapping(buffer));
    buffer->preferred_mapping().mapping = LineBufferSize::Sliding(0, 0, 4, 0, 0);
    EXPECT_DEATH(PostProcessPipeline(&b.p.pipeline(), desc, target.get(), TranslatorOptions()),
                 "Check failed: buffer->preferred_size\\(\\).IsValid\\(\\) Buffer: .*__b.* has invalid size\\.");
  }
}

TEST(PipelineTranslationTest, TransformationOfAPisaPipelineOnlySetsStrides) {
  DmaPipeline p("[k]\n!pisa\nnop.b16;\n");
  p.pipeline().ConnectStages();
  Program* program = p.pipeline().compute_stages()[0]->program();
  program->traversal_method().stride_x = 3;
  IpuDescription desc = Description();
  const std::string before = program->ToString();
  TransformPipeline(&p.pipeline(), desc, TranslatorOptions());
  EXPECT_EQ(program->traversal_method().stride_x, 16);
  EXPECT_EQ(program->traversal_method().stride_y, 8);
  EXPECT_EQ(program->ToString(), before);
}

// The vISA stages of an unmapped pipeline get their buffer records again; a transfer height set by
// the options stays; one left at 0 goes through the fitting to the stages (which keeps the
// processor's height on this pipeline).
TEST(PipelineTranslationTest, TransformationRederivesBuffersAndFitsTransferHeights) {
  for (int32_t rows : {0, 24}) {
    SCOPED_TRACE(rows);
    DmaPipeline p(post_processing_testing::BlurKernel("blur", "__a", "__b", 1) +
                  post_processing_testing::Kernel("pointwise", "__b", "__c"));
    p.AddDma("__a", true, 0, 0, 64, 32);
    p.AddDma("__c", false, 0, 0, 64, 32);
    p.Connect();
    for (PipelineStage* stage : p.pipeline().compute_stages()) stage->program()->ClearIOBuffers();
    TranslatorOptions options;
    options.dma_transfer_region_height_rows_ = rows;
    TransformPipeline(&p.pipeline(), Description(), options);
    for (const PipelineStage* stage : p.pipeline().compute_stages()) {
      EXPECT_EQ(stage->program()->io_buffers().size(), 2u) << stage->name();
    }
    EXPECT_EQ(p.Operation("load___a")->transfer_region.height, rows == 0 ? 8 : 24);
  }
}

int Count(const std::string& text, const std::string& part) {
  int count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

constexpr char kSymbolProgram[] =
    "[k]\n!visa\n.set __k.defined=3\n"
    "add.b16 t1 <- __k.defined, 1;\nadd.b16 t2 <- __k.missing, t1;\nadd.b16 t3 <- __k.missing, t2;\n"
    "stall.b16 t4, dep1 <- interlock1, t3;\nadd.b16 t5 <- t4, 1, dep1;\n";

TEST(PipelineTranslationTest, SymbolCheckReportsTheFirstUndefinedSymbolOnce) {
  testing::ProgramPtr program = testing::ParseTestProgram(kSymbolProgram);
  ASSERT_NE(program, nullptr);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(CheckSymbolsDefined(program.get()));
  const std::string log = ::testing::internal::GetCapturedStderr();
  const std::string line = "Undefined symbol __k.missing in program k";
  // Each log message reaches standard error as often as this reference message does.
  ::testing::internal::CaptureStderr();
  LOG(ERROR) << "reference message";
  const std::string reference = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Count(log, line), Count(reference, "reference message")) << log;
  EXPECT_EQ(Count(log, "Undefined symbol"), Count(log, line)) << log;
  EXPECT_GE(Count(log, line), 1) << log;
  EXPECT_DEATH(FinalizeProgram(program.get()), "Check failed: CheckSymbolsDefined\\(program\\) Missing symbols.");
  program->AddSymbol("__k.missing", 5, false);
  EXPECT_TRUE(CheckSymbolsDefined(program.get()));
  FinalizeProgram(program.get());
  for (const Instruction* inst : program->instructions()) {
    for (const Operand* operand : inst->Inputs()) EXPECT_NE(operand->Type(), OPERAND_TYPE_DEPENDENCY) << inst->ToString();
    for (const Operand* operand : inst->Outputs()) EXPECT_NE(operand->Type(), OPERAND_TYPE_DEPENDENCY) << inst->ToString();
  }
}

}  // namespace
}  // namespace translation
