/*
 * Checks, through small hand-built pipelines, how IPU nodes and pipeline objects refer to each
 * other and which buffers and stages need a place on the hardware. The node tests link both sides
 * themselves, since a pipeline object and its node each keep a record of the mapping. The later
 * tests build stages and buffers by hand and query the mapping helpers, changing one property at a
 * time, so the order of statements within a test matters. Fatal checks run in a child process,
 * which leaves the objects of the test unchanged.
 */
#include "ipu/compiler/representation/ipu_components.h"

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/pipeline_helpers.h"
#include "ipu/compiler/representation/pipeline_test_util.h"
#include "ipu/compiler/representation/pipeline_utils.h"

namespace {

using MappingTest = pipeline_testing::PipelineFixture;

TEST_F(MappingTest, NodesKnowTheirKind) {
  // Distinct ids make a mix-up visible: the compute node gets its NoC id as an argument, while the
  // storage node is given only pool id 1 and must report that as its NoC id.
  mapping::ComputeNode compute(3, 3, StencilProcessorDescription());
  mapping::StorageNode storage(1, LbpDescription());
  mapping::DmaNode dma(0, DmaDescription());
  EXPECT_TRUE(compute.IsComputeNode());
  EXPECT_TRUE(storage.IsStorageNode());
  EXPECT_TRUE(dma.IsDmaNode());
  EXPECT_EQ(compute.AsComputeNode(), &compute);
  EXPECT_EQ(storage.AsStorageNode(), &storage);
  EXPECT_EQ(dma.AsDmaNode(), &dma);
  EXPECT_EQ(compute.GetComputeNodeId(), 3);
  EXPECT_EQ(storage.noc_id(), 1);
  // A cast to another class has to stop the program, so callers need no null check but must test
  // the kind first.
  EXPECT_FATAL(compute.AsStorageNode(), "ipu_components.cc", "Unreachable code ");
  EXPECT_FATAL(storage.AsDmaNode(), "ipu_components.cc", "Unreachable code ");
  EXPECT_FATAL(dma.AsComputeNode(), "ipu_components.cc", "Unreachable code ");
}

TEST_F(MappingTest, UnmapAllClearsBothSides) {
  PipelineStage* stage = AddProgram("p", {});
  PipelineBuffer* buffer = pipeline_.CreateBuffer("b", PipelineBuffer::INPUT_OUTPUT);
  mapping::ComputeNode compute(1, 1, StencilProcessorDescription());
  mapping::StorageNode storage(1, LbpDescription());
  stage->MapToIpuNode(&compute, 0);
  compute.MapStage(stage);
  buffer->MapToIpuNode(&storage, 0);
  storage.MapBufferSlice(buffer, 0);
  // The allocation is written directly, without AllocateBufferResources, so the two getters are
  // tested apart from the allocator.
  storage.allocation_map()[mapping::BufferSlice{buffer, 0}] = mapping::LineBufferAllocation{5, 96};
  EXPECT_EQ(storage.GetLineBufferId(buffer, 0), 5);
  EXPECT_EQ(storage.GetLineBufferBaseAddress(buffer, 0), 96);
  // The buffer has a single slice, so 0 is the only legal slice id and 1 fails the bound.
  EXPECT_FATAL(storage.MapBufferSlice(buffer, 1), "ipu_components.cc",
               "Check failed: slice_id < buffer->num_slices() (1 vs. 1) ");
  compute.UnmapAll();
  storage.UnmapAll();
  EXPECT_FALSE(stage->HasMappedIpuNode());
  EXPECT_FALSE(buffer->HasMappedIpuNode());
  EXPECT_TRUE(compute.mapped_stages().empty());
  EXPECT_TRUE(storage.mapped_slices().empty());
  // Unmapping must drop the allocation as well as the mapped slice; a stale entry would still
  // answer 5 here.
  EXPECT_FATAL(storage.GetLineBufferId(buffer, 0), "ipu_components.cc",
               "Check failed: allocation_map_.find(slice) != allocation_map_.end() ");
}

TEST_F(MappingTest, StageGraphHasAnEdgePerConsumer) {
  PipelineStage* a = AddProgram("a", {});
  PipelineStage* b = AddProgram("b", {});
  PipelineStage* c = AddProgram("c", {});
  PipelineBuffer* ab = pipeline_.CreateBuffer("ab", PipelineBuffer::INPUT_OUTPUT);
  PipelineBuffer* self = pipeline_.CreateBuffer("self", PipelineBuffer::ACCUMULATOR);
  ab->AddWriter(a);
  ab->AddReader(c);
  ab->AddReader(b);
  // The second read by the same stage must not add a second edge.
  ab->AddReader(c);
  self->AddWriter(a);
  // A stage that reads its own output gets no edge to itself, which would otherwise count as a
  // cycle below.
  self->AddReader(a);
  const std::unique_ptr<analysis::Graph<PipelineStage*>> graph = mapping::CreateStageGraph(&pipeline_);
  // Edges follow the order in which readers were added, so stage2 comes before stage1.
  EXPECT_EQ(graph->ToString([](const PipelineStage* s) { return s->label(); }),
            "Graph: \n  node: stage0\n  node: stage1\n  node: stage2\n  edge: stage0 -> stage2\n"
            "  edge: stage0 -> stage1\n");
  EXPECT_FALSE(graph->HasCycle());
}

TEST_F(MappingTest, WhichBuffersNeedALineBuffer) {
  PipelineStage* reader = AddProgram("r", {{"lut", IO_LUT}, {"loc", IO_LOCAL}, {"io", IO_INPUT}});
  PipelineStage* in = AddDma("in", "lut", true);
  PipelineBuffer* lut = pipeline_.CreateBuffer("lut", PipelineBuffer::LUT);
  lut->AddReader(reader);
  // A table nobody writes is not placed.
  EXPECT_FALSE(mapping::DoesRequireMapping(lut));
  lut->AddWriter(in);
  // With a writer present, the reader's preload flag alone decides: a preloaded table takes no
  // line buffer.
  reader->program()->GetIOBufferWithName("lut")->preload_ = false;
  EXPECT_TRUE(mapping::DoesRequireMapping(lut));
  reader->program()->GetIOBufferWithName("lut")->preload_ = true;
  EXPECT_FALSE(mapping::DoesRequireMapping(lut));

  PipelineBuffer* local = pipeline_.CreateBuffer("loc", PipelineBuffer::LOCAL);
  local->AddReader(reader);
  EXPECT_FALSE(mapping::DoesRequireMapping(local));
  // A local buffer stays off the line buffers only while its reader has core memory for it; size 0
  // forces a mapping.
  reader->program()->GetIOBufferWithName("loc")->core_memory_size_ = 0;
  EXPECT_TRUE(mapping::DoesRequireMapping(local));

  // These kinds need a line buffer even with no reader or writer attached.
  for (int32_t kind : {PipelineBuffer::ACCUMULATOR, PipelineBuffer::GROUP_LOCAL}) {
    EXPECT_TRUE(mapping::DoesRequireMapping(pipeline_.CreateBuffer("x", kind))) << kind;
  }
  EXPECT_FALSE(mapping::DoesRequireMapping(pipeline_.CreateBuffer("i", PipelineBuffer::INSTRUCTIONS)));

  PipelineStage* mipi = AddDma("mipi", "raw", true);
  PipelineStage* store = AddDma("store", "raw", false);
  PipelineBuffer* raw = pipeline_.CreateBuffer("raw", PipelineBuffer::INPUT_OUTPUT);
  raw->AddWriter(mipi);
  raw->AddReader(store);
  EXPECT_TRUE(mapping::DoesRequireMapping(raw));
  EXPECT_TRUE(mapping::DoesStageRequireMapping(store));
  // Combining the two DMA stages removes the need to map both the buffer between them and the
  // stage that absorbed the other.
  mipi->AddCombinedStage(store);
  EXPECT_FALSE(mapping::DoesRequireMapping(raw));
  EXPECT_FALSE(mapping::DoesStageRequireMapping(mipi));
  // Being a MIPI stage outweighs being combined, so the same stage must be mapped again.
  mipi->SetMipi(1, 0);
  EXPECT_TRUE(mapping::DoesStageRequireMapping(mipi));
  EXPECT_TRUE(mapping::DoesStageRequireMapping(reader));

  // Kind 9 matches no case the helper handles, and it must stop rather than return a default.
  PipelineBuffer* odd = pipeline_.CreateBuffer("odd", 9);
  EXPECT_FATAL(mapping::DoesRequireMapping(odd), "pipeline_utils.cc", "Unreachable code ");
}

}  // namespace
