/*
 * Checks the pipeline-wide mapping queries on small hand-built pipelines: deadlock detection on
 * the NoC ring, the list of ring channels, internal node names, and predicates over gather,
 * reduction, padding, alignment and flagged buffers. A test adds programs and DMA stages by buffer
 * name, connects them, and then edits stage, buffer or program records directly to set up the
 * condition it needs. Connecting comes before looking up buffers or judging stages, since the
 * queries follow the links between them. The deadlock tests also place the pipeline on a target,
 * and the fatal tests match the text of the failed check.
 */
#include "ipu/compiler/representation/pipeline_helpers.h"

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/mapping/mapping_test_util.h"
#include "ipu/compiler/representation/pipeline.h"

namespace {

using mapping_testing::MakeTestIpuDescription;
using mapping_testing::MakeTestIpuTarget;

// Source file that the fatal checks below are expected to come from.
constexpr char kFile[] = "pipeline_helpers.cc";

class PipelineHelpersTest : public mapping_testing::MappingFixture {};

// A ring of four NoC nodes (clockwise 0, 1, 3, 2); a DMA input, stage A and stage B, which
// accumulates into N:  in -> I -> A -> M -> B <-> N.
class NocDeadlockTest : public mapping_testing::MappingFixture {
 protected:
  // Three processors and four pools give the four-node ring. B accumulates into N, so N carries
  // traffic in both directions once the two sit on different nodes.
  void SetUp() override {
    desc_ = MakeTestIpuDescription(3, 4, true);
    AddDma("in", "I", true);
    AddProgram("A", {{"I", IO_INPUT}, {"M", IO_OUTPUT}});
    AddProgram("B", {{"M", IO_INPUT}, {"N", IO_ACCUMULATOR}});
    Connect();
  }
  // Places A and B on processors and I, M and N in pools (0 leaves a stage unplaced).
  void Place(mapping::IpuTarget* target, int32_t i_pool, int32_t a_stp, int32_t m_pool, int32_t b_stp,
             int32_t n_pool) {
    Stage("in")->MapToIpuNode(target->GetDmaNode(0), 0);
    if (a_stp > 0) Stage("A")->MapToIpuNode(target->GetComputeNode(a_stp), 0);
    if (b_stp > 0) Stage("B")->MapToIpuNode(target->GetComputeNode(b_stp), 0);
    // Pool 0 is a real pool, so the pool arguments have no value for "unplaced", and the buffers
    // are mapped even when a stage that uses them is not.
    Buffer("I")->MapToIpuNode(target->GetStorageNode(i_pool), 0);
    Buffer("M")->MapToIpuNode(target->GetStorageNode(m_pool), 0);
    Buffer("N")->MapToIpuNode(target->GetStorageNode(n_pool), 0);
  }
  // Describes the hardware for both the target and the deadlock query; a test that needs another
  // ISA version changes a copy.
  IpuDescription desc_;
};

TEST_F(NocDeadlockTest, CyclesOfChannelDependenciesAroundTheRing) {
  struct Case {
    const char* what;
    int32_t i_pool, a_stp, m_pool, b_stp, n_pool;
    bool deadlock;
  };
  // In the first case the transfers hold one channel while waiting for the next: 0->3 holds 0->1
  // and wants 1->3, 1->2 holds 1->3 and wants 3->2, 3->0 holds 3->2 and wants 2->0, and 2->1 holds
  // 2->0 and wants 0->1, which closes the cycle. With N in pool 1, next to B, the transfers
  // between 1 and 2 vanish and the chain breaks. Leaving B unplaced removes them too.
  const Case cases[] = {
      // 0->3, 3->0, 1->2 and 2->1 each cross two links clockwise: together they wait all round.
      {"four two-hop transfers close the ring", 3, 3, 0, 1, 2, true},
      {"one of them shortened", 3, 3, 0, 1, 1, false},
      {"every transfer one hop or none", 0, 1, 1, 3, 3, false},
      {"an unplaced stage adds no transfer", 3, 3, 0, 0, 2, false},
  };
  for (const Case& c : cases) {
    std::unique_ptr<mapping::IpuTarget> target = MakeTestIpuTarget(desc_);
    Place(target.get(), c.i_pool, c.a_stp, c.m_pool, c.b_stp, c.n_pool);
    EXPECT_EQ(mapping::CanProduceNocDeadlock(&pipeline_, desc_), c.deadlock) << c.what;
    // The pipeline is shared by the cases while the target is new for each, so the mappings are
    // cleared on both sides. Otherwise B would still be placed from the third case when the fourth
    // wants it unplaced.
    target->UnmapAll();
    for (PipelineStage* stage : pipeline_.stages()) stage->UnmapIpuNode(0);
    for (PipelineBuffer* buffer : pipeline_.buffers()) buffer->UnmapIpuNode(0);
  }
}

TEST_F(NocDeadlockTest, LaterIsaVersionsNeverDeadlock) {
  std::unique_ptr<mapping::IpuTarget> target = MakeTestIpuTarget(desc_);
  Place(target.get(), 3, 3, 0, 1, 2);
  // The same placement as the closed ring above. It must deadlock with the unchanged description,
  // so that the false results below can come from the ISA version alone.
  ASSERT_TRUE(mapping::CanProduceNocDeadlock(&pipeline_, desc_));
  for (int32_t isa : {1, 2, 3}) {
    IpuDescription later = desc_;
    later.isa_version = isa;
    EXPECT_FALSE(mapping::CanProduceNocDeadlock(&pipeline_, later)) << isa;
    // Not even the pipeline is looked at.
    Pipeline empty;
    EXPECT_FALSE(mapping::CanProduceNocDeadlock(&empty, later)) << isa;
  }
  // With the original ISA version the empty pipeline stops at the check, which shows that the
  // version is tested before the stages are.
  Pipeline empty;
  EXPECT_FATAL(mapping::CanProduceNocDeadlock(&empty, desc_), kFile,
               "Check failed: !stages.empty() Pipeline has not yet been built in topological order");
}

TEST_F(PipelineHelpersTest, NocChannelsAreTheRingLinksInBothDirectionsOnce) {
  // Builds the channels for a ring of the given size and returns their names in creation order,
  // checking on the way that a name agrees with the channel's two ends.
  auto names = [](int32_t stps, int32_t lbps) {
    std::vector<std::string> result;
    const IpuDescription desc = MakeTestIpuDescription(stps, lbps, true);
    for (const mapping::NocChannel& channel : mapping::CreateNocChannels(*desc.noc_desc)) {
      EXPECT_EQ(channel.name, std::to_string(channel.from) + "->" + std::to_string(channel.to));
      result.push_back(channel.name);
    }
    return result;
  };
  // On a ring of two nodes the clockwise and the counterclockwise neighbour are the same node, so
  // the single link must not be listed twice.
  EXPECT_EQ(names(1, 2), (std::vector<std::string>{"0->1", "1->0"}));
  // The links follow the clockwise order 0, 1, 3, 2, forward direction first, and the last pair
  // closes the ring from 2 back to 0.
  EXPECT_EQ(names(3, 4), (std::vector<std::string>{"0->1", "1->0", "1->3", "3->1", "3->2", "2->3", "2->0", "0->2"}));
  BidirRingNocDescription bare;
  // A node count alone is not enough: the channels are derived from the clockwise order, which has
  // not been set up here.
  bare.set_num_noc_nodes(4);
  EXPECT_FATAL(mapping::CreateNocChannels(bare), kFile,
               "Check failed: !clockwise_ids.empty() InitializeClockwiseIds() was not called");
}

TEST(InternalNodeNameTest, PrefixAndDirection) {
  // The direction is joined to the name without a separator, and an empty name is accepted.
  EXPECT_EQ(mapping::MakeInternalNodeName(true, "img"), "__ulx_internal_node_inimg");
  EXPECT_EQ(mapping::MakeInternalNodeName(false, "img"), "__ulx_internal_node_outimg");
  EXPECT_EQ(mapping::MakeInternalNodeName(true, ""), "__ulx_internal_node_in");
}

TEST_F(PipelineHelpersTest, GatherPredicates) {
  // A kernel writes coordinates that a DMA stage reads; the gathered data comes back through a
  // second DMA stage.
  AddProgram("kernel", {{"coords", IO_OUTPUT}, {"data", IO_INPUT}, {"out", IO_OUTPUT}});
  // The flag is false where the DMA stage drains a buffer the kernel writes and true where it
  // fills one the kernel reads. Coordinates therefore go with false and gathered data with true.
  PipelineStage* coordinate = AddDmaWithSize("gather_coords", "coords", false, 64);
  PipelineStage* data = AddDmaWithSize("gather_data", "data", true, 64);
  PipelineStage* plain = AddDmaWithSize("store", "out", false, 64);
  Connect();
  // Sets all the gather fields together, so that the steps below can take away one condition at a
  // time.
  auto make_gather = [](PipelineStage* stage, int32_t type) {
    stage->dma_operation()->gather_mode = true;
    stage->dma_operation()->gather_channel_info.present = true;
    stage->dma_operation()->gather_channel_info.type = type;
  };
  make_gather(coordinate, GatherChannelInfo::kGatherCoordinate);
  make_gather(data, GatherChannelInfo::kGatherData);

  struct Expect {
    PipelineStage* stage;
    bool coordinate, data;
  };
  auto check = [&](const char* what, const std::vector<Expect>& expects) {
    for (const Expect& e : expects) {
      EXPECT_EQ(mapping::IsGatherCoordinateStage(e.stage), e.coordinate) << what << " " << e.stage->name();
      EXPECT_EQ(mapping::IsGatherDataStage(e.stage), e.data) << what << " " << e.stage->name();
      // The general predicate must hold exactly when one of the two specific ones does.
      EXPECT_EQ(mapping::IsGatherStage(e.stage), e.coordinate || e.data) << what << " " << e.stage->name();
    }
  };
  check("gather pair", {{coordinate, true, false}, {data, false, true}, {plain, false, false}, {Stage("kernel"), false, false}});
  // The type must match the direction.
  coordinate->dma_operation()->gather_channel_info.type = GatherChannelInfo::kGatherData;
  data->dma_operation()->gather_channel_info.type = GatherChannelInfo::kGatherCoordinate;
  check("swapped types", {{coordinate, false, false}, {data, false, false}});
  // Both types are made correct again, so the false results now have other causes: the coordinate
  // stage loses its gather mode, and the data stage keeps its mode but loses the buffer of its DMA
  // operation.
  make_gather(coordinate, GatherChannelInfo::kGatherCoordinate);
  coordinate->dma_operation()->gather_mode = false;
  data->dma_operation()->gather_channel_info.type = GatherChannelInfo::kGatherData;
  data->dma_operation()->buffer.reset();
  check("no gather mode, no description", {{coordinate, false, false}, {data, false, false}});
}

// A reduction counts as global when both divisors reach 256. A stage must have either no global
// output or nothing but global outputs.
TEST_F(PipelineHelpersTest, GlobalReductionsAreAllOrNothing) {
  PipelineStage* reduce = AddProgram("reduce", {{"in", IO_INPUT}, {"sum", IO_ACCUMULATOR}});
  PipelineStage* mixed = AddProgram("mixed", {{"in", IO_INPUT}, {"total", IO_ACCUMULATOR}, {"img", IO_OUTPUT}});
  PipelineStage* load = AddDma("load", "in", true);
  pipeline_.ConnectStages();
  auto divide = [](PipelineStage* stage, const std::string& name, int64_t x, int64_t y) {
    stage->program()->GetIOBufferWithName(name)->divisor_x_ = x;
    stage->program()->GetIOBufferWithName(name)->divisor_y_ = y;
  };
  struct Case {
    int64_t x, y;
    bool global;
  };
  // 255 on either axis is enough to make the answer false, so both axes are tested at the
  // boundary.
  for (const Case& c : {Case{256, 256, true}, Case{255, 256, false}, Case{256, 255, false}, Case{1, 1, false}}) {
    divide(reduce, "sum", c.x, c.y);
    EXPECT_EQ(mapping::HasGlobalReductions(reduce), c.global) << c.x << "x" << c.y;
  }
  EXPECT_FALSE(mapping::HasGlobalReductions(load));
  // Asked before its divisors are raised, so neither output is global and the mix of outputs is
  // still allowed.
  EXPECT_FALSE(mapping::HasGlobalReductions(mixed));
  // Now one of the two outputs is global and "img" is not, so the count of 1 differs from the 2
  // outputs and the check fires.
  divide(mixed, "total", 1024, 1024);
  EXPECT_FATAL(mapping::HasGlobalReductions(mixed), kFile,
               "Check failed: num_global_reductions == stage->output_buffers().size() stage: mixed");
}

TEST_F(PipelineHelpersTest, SelfReadOutputsWithNonConstantPadding) {
  PipelineStage* stage = AddProgram("iir", {{"in", IO_INPUT}, {"state", IO_ACCUMULATOR}, {"out", IO_OUTPUT}});
  AddDma("load", "in", true);
  AddDma("store", "out", false);
  pipeline_.ConnectStages();
  // Walks the padding modes by numeric value, so the expectation relies on the enum order: modes
  // up to PADDING_CONSTANT give false and those after it true.
  for (int32_t method = PADDING_NO_PAD; method <= PADDING_REPEAT_IMAGE; ++method) {
    PaddingParameter padding;
    padding.method = static_cast<PaddingMode>(method);
    Buffer("state")->SetPadding(padding);
    EXPECT_EQ(mapping::HasSelfReadPaddedOutput(stage), method > PADDING_CONSTANT) << method;
  }
  // An output nobody reads back does not count, whatever its padding.
  PaddingParameter mirror;
  mirror.method = PADDING_MIRROR_IMAGE;
  // The accumulator goes back to default padding, leaving "out" as the one output with mirror
  // padding.
  Buffer("state")->SetPadding(PaddingParameter());
  Buffer("out")->SetPadding(mirror);
  EXPECT_FALSE(mapping::HasSelfReadPaddedOutput(stage));
}

TEST_F(PipelineHelpersTest, StartAddressAlignmentsOfTheStagesThatDeclareOne) {
  PipelineStage* aligned = AddProgram("aligned", {{"in", IO_INPUT}, {"mid", IO_OUTPUT}});
  AddProgram("free", {{"mid", IO_INPUT}, {"out", IO_OUTPUT}});
  AddDma("load", "in", true);
  AddDma("store", "out", false);
  pipeline_.ConnectStages();
  StartAddressAlignment alignment;
  alignment.x_factor = 4;
  alignment.y_factor = 2;
  alignment.x_offset = 1;
  aligned->program()->SetStartAddressAlignment(alignment);
  const std::map<PipelineStage*, StartAddressAlignment> alignments = mapping::CollectStartAddressAlignments(&pipeline_);
  // Stages without a declared alignment, here "free" and the two DMA stages, must be absent from
  // the map rather than present with a default value. The size is asserted first because the next
  // lines dereference begin().
  ASSERT_EQ(alignments.size(), 1u);
  EXPECT_EQ(alignments.begin()->first, aligned);
  EXPECT_EQ(alignments.begin()->second, alignment);
}

// The flag lives on a program's own record of a buffer, so "mid" has one record in the writer and
// another in the reader, and either must be enough.
TEST_F(PipelineHelpersTest, FlaggedProgramBufferOnEitherSide) {
  PipelineStage* writer = AddProgram("writer", {{"in", IO_INPUT}, {"mid", IO_OUTPUT}});
  PipelineStage* reader = AddProgram("reader", {{"mid", IO_INPUT}, {"out", IO_OUTPUT}});
  AddDma("load", "in", true);
  AddDma("store", "out", false);
  pipeline_.ConnectStages();
  EXPECT_FALSE(mapping::HasFlaggedProgramBuffer(Buffer("mid")));
  EXPECT_FALSE(mapping::HasFlaggedProgramBuffer(Buffer("in")));
  reader->program()->GetIOBufferWithName("mid")->configured_ = true;
  EXPECT_TRUE(mapping::HasFlaggedProgramBuffer(Buffer("mid")));
  // Cleared again so that the next result rests on the writer's record alone.
  reader->program()->GetIOBufferWithName("mid")->configured_ = false;
  writer->program()->GetIOBufferWithName("mid")->configured_ = true;
  EXPECT_TRUE(mapping::HasFlaggedProgramBuffer(Buffer("mid")));
  // The writer's flag belongs to its record of "mid" and must not show up on a different buffer.
  EXPECT_FALSE(mapping::HasFlaggedProgramBuffer(Buffer("out")));
}

}  // namespace
