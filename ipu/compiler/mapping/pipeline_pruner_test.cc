// The pruner on pipelines read from text whose edges were widened beyond what the programs access.
#include "ipu/compiler/mapping/pipeline_pruner.h"

#include <string>

#include "gtest/gtest.h"
#include "ipu/compiler/mapping/post_processing_test_util.h"
#include "ipu/compiler/representation/ir_test_util.h"

namespace mapping {
namespace {

using post_processing_testing::DmaPipeline;
using post_processing_testing::Kernel;

class PipelinePrunerTest : public ir_testing::FatalTextTest {};

TEST_F(PipelinePrunerTest, DisconnectsUnusedEdgesAndRemovesOrphans) {
  // load -> a -> f -> b -> g -> c -> store. Stale edges: f "writes" stale (no reader: removed with its
  // node), g "reads" a, and store reads stale2 which g "writes" (the DMA reader keeps its edge).
  DmaPipeline p(Kernel("f", "__a", "__b") + Kernel("g", "__b", "__c"));
  p.AddDma("__a", true, 0, 0, 32, 16);
  p.AddDma("__c", false, 0, 0, 32, 16);
  p.Connect();
  Pipeline& pipeline = p.pipeline();
  PipelineStage* f = p.Stage("f");
  PipelineStage* g = p.Stage("g");
  PipelineStage* store = p.Stage("store___c");
  PipelineBuffer* stale = pipeline.CreateBuffer("__stale", PipelineBuffer::INPUT_OUTPUT);
  stale->AddWriter(f);
  PipelineBuffer* stale2 = pipeline.CreateBuffer("__stale2", PipelineBuffer::INPUT_OUTPUT);
  stale2->AddWriter(g);
  stale2->AddReader(store);
  PipelineBuffer* a = pipeline.FindBufferByName("__a");
  a->AddReader(g);
  g->dependencies().Reset(g);
  const size_t buffers_before = pipeline.buffers().size();

  PipelinePruner(&pipeline).Transform();

  EXPECT_EQ(pipeline.FindBufferByName("__stale"), nullptr);
  EXPECT_EQ(pipeline.buffers().size(), buffers_before - 1);
  EXPECT_FALSE(f->HasOutputBuffer(stale));
  EXPECT_FALSE(a->HasReader(g));
  EXPECT_TRUE(a->HasReader(f));
  // The DMA reader stays, the compute writer goes.
  EXPECT_TRUE(stale2->HasReader(store));
  EXPECT_FALSE(stale2->HasWriter(g));
  EXPECT_TRUE(g->dependencies().GetInputBuffers(pipeline.FindBufferByName("__c")) ==
              std::vector<PipelineBuffer*>{pipeline.FindBufferByName("__b")});
  // Used edges are untouched.
  EXPECT_TRUE(pipeline.FindBufferByName("__b")->HasWriter(f));
  EXPECT_TRUE(pipeline.FindBufferByName("__b")->HasReader(g));
  EXPECT_TRUE(pipeline.FindBufferByName("__c")->HasReader(store));
}

}  // namespace
}  // namespace mapping
