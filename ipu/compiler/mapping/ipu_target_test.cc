/*
 * Checks the resource model a mapper places a pipeline on: the target with its nodes and links,
 * the line-buffer pools that hand out ids and base addresses, and the DMA node that hands out
 * channels. The tests follow one path: map stages or buffer slices onto a node, allocate, then
 * read back ids, bases, channels or dump text, with validation as a separate step after that.
 * Expected refusals are pinned by message text, so rewording a check in the implementation breaks
 * tests here. Stages and buffers belong to the fixture's pipeline, while targets and nodes are
 * built inside the tests, often several per test.
 */
#include "ipu/compiler/mapping/ipu_target.h"

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/mapping/mapping_test_util.h"
#include "ipu/compiler/representation/pipeline_test_util.h"

namespace {

using mapping_testing::MakeTestIpuDescription;

// Shared helpers for target and pool tests. Pools can be built directly as a StorageNode without a
// target, which is how the allocation tests vary the pool description.
class IpuTargetTest : public pipeline_testing::PipelineFixture {
 protected:
  // Uses the description's own DMA part. EXPECT_NE records a refusal with its error text but does
  // not end the helper, so a null target still goes back to the caller.
  std::unique_ptr<mapping::IpuTarget> MakeTarget(const IpuDescription& desc, const mapping::IpuResources& resources) {
    std::string error;
    std::unique_ptr<mapping::IpuTarget> target = mapping::CreateIpuTarget(desc, desc.dma_desc, resources, &error);
    EXPECT_NE(target, nullptr) << error;
    return target;
  }
  std::unique_ptr<mapping::IpuTarget> MakeTarget(int32_t stps, int32_t lbps) {
    mapping::IpuResources resources;
    // Stencil processor ids start at 1 and pool ids at 0, so with equal counts the highest
    // processor has no pool of the same id. For 4 and 4 the processors are 1 to 4 and the pools 0
    // to 3.
    for (int32_t s = 1; s <= stps; ++s) resources.stp_ids.push_back(s);
    for (int32_t l = 0; l < lbps; ++l) resources.lbp_ids.push_back(l);
    resources.dma.core_dma_channels = {0, 1, 2, 3};
    return MakeTarget(MakeTestIpuDescription(stps, lbps, true), resources);
  }
  // A constant buffer taking `bytes` (a multiple of 32) of a pool, read by `readers` stages.
  PipelineBuffer* AddPoolBuffer(const std::string& name, int32_t bytes, int32_t readers = 1) {
    // An entry takes two bytes here, hence the halving: 64 bytes become 32 entries, the
    // cb_num_entries the usage text prints. Each reader is a separate program stage, because the
    // reader count decides whether the slice needs one line buffer or a chained pair.
    PipelineBuffer* buffer = pipeline_.CreateBuffer(name, PipelineBuffer::CONSTANTS);
    buffer->preferred_mapping().mapping = LineBufferSize::Constant(bytes / 2);
    for (int32_t r = 0; r < readers; ++r) buffer->AddReader(AddProgram(name + "_r" + std::to_string(r), {}));
    return buffer;
  }
};

// Pins the order of the connection list as well as its size. Links are grouped by storage node,
// and inside a group the compute nodes come first and the DMA node last.
TEST_F(IpuTargetTest, BuildsNodesAndConnectionsStorageNodeByStorageNode) {
  std::unique_ptr<mapping::IpuTarget> target = MakeTarget(4, 4);
  EXPECT_EQ(target->GetNumComputeNodes(), 4);
  EXPECT_EQ(target->GetNumStorageNodes(), 4);
  ASSERT_EQ(target->dma_nodes().size(), 1u);
  // Each of the 4 pools is linked to 4 compute nodes and 1 DMA node in both directions: 4 * 5 * 2
  // = 40.
  EXPECT_EQ(target->connections().size(), 40u);
  // The first storage node's links come first: stp1 -> lbp0, lbp0 -> stp1, ..., dma -> lbp0, lbp0 -> dma.
  const auto& connections = target->connections();
  // A pool's group has ten links here. Indexes 0 to 7 are the four processors, 8 and 9 the DMA
  // node, and 10 opens the group of pool 1.
  EXPECT_EQ(connections[0]->producer(), target->GetComputeNode(1));
  EXPECT_EQ(connections[0]->consumer(), target->GetStorageNode(0));
  EXPECT_EQ(connections[1]->producer(), target->GetStorageNode(0));
  EXPECT_EQ(connections[8]->producer(), target->GetDmaNode(0));
  EXPECT_EQ(connections[9]->consumer(), target->GetDmaNode(0));
  EXPECT_EQ(connections[10]->consumer(), target->GetStorageNode(1));
  for (const auto& connection : connections) {
    EXPECT_EQ(connection->distance(), target->GetDistance(connection->producer(), connection->consumer()));
  }
  // Four processors and the DMA node feed a pool, while a processor's outputs go to the four pools
  // only.
  EXPECT_EQ(target->GetStorageNode(2)->input_connections().size(), 5u);
  EXPECT_EQ(target->GetComputeNode(3)->output_connections().size(), 4u);
  EXPECT_EQ(target->GetNumDmaChannels(0), 4);
}

// Allocates fewer nodes than the description offers, so that pairing by equal id meets pools that
// exist in the hardware description but not in the target.
TEST_F(IpuTargetTest, PairsAndDistancesFollowTheNetwork) {
  IpuDescription desc = MakeTestIpuDescription(4, 4, true);
  mapping::IpuResources resources;
  // Processor 3 has no pool 3 and the DMA node has no pool 0 in this allocation, so both pairings
  // give null. Processor 1 still finds pool 1.
  resources.stp_ids = {1, 2, 3};
  resources.lbp_ids = {1, 2};
  std::unique_ptr<mapping::IpuTarget> target = MakeTarget(desc, resources);
  mapping::ComputeNode* stp1 = target->GetComputeNode(1);
  mapping::ComputeNode* stp3 = target->GetComputeNode(3);
  EXPECT_EQ(target->GetPairedStorageNode(stp1), target->GetStorageNode(1));
  EXPECT_EQ(target->GetPairedStorageNode(stp3), nullptr);
  EXPECT_EQ(target->GetPairedStorageNode(target->GetDmaNode(0)), nullptr);
  // The cast picks the overload, since a bare nullptr would be ambiguous between the compute, DMA
  // and stage versions. A null DMA node is accepted and pairs with nothing.
  EXPECT_EQ(target->GetPairedStorageNode(static_cast<const mapping::DmaNode*>(nullptr)), nullptr);
  // An id that is merely absent gives null, but a negative one is a caller's error and stops the
  // program.
  EXPECT_EQ(target->GetComputeNode(99), nullptr);
  EXPECT_FATAL(target->GetComputeNode(-1), "ipu_target.cc", "Check failed: compute_node_id >= 0 ");
  // A node built outside the target. Its id 4 lies within the description's four processors but
  // was not allocated, so pairing stops on the lookup instead of returning null as for processor
  // 3.
  mapping::ComputeNode stranger(4, 4, StencilProcessorDescription());
  EXPECT_FATAL(target->GetPairedStorageNode(&stranger), "ipu_target.cc",
               "Check failed: FindIpuNodeById<ComputeNode>(compute_nodes_, compute_node_id) != nullptr ");

  // A stage pairs through the node it is mapped to.
  PipelineStage* compute = AddProgram("k", {});
  PipelineStage* dma = AddDma("in", "x", true);
  // Pairing by stage reads the node recorded on the stage, so the stage does not have to be
  // registered with the node itself.
  compute->MapToIpuNode(stp1, 0);
  dma->MapToIpuNode(target->GetDmaNode(0), 0);
  EXPECT_EQ(target->GetPairedStorageNode(compute), target->GetStorageNode(1));
  EXPECT_EQ(target->GetPairedStorageNode(dma), nullptr);

  const NocDescription& noc = *desc.noc_desc;
  EXPECT_EQ(target->GetDistance(stp1, stp1), 0);
  // Network distances are looked up by node id, with the DMA node at 0, and one is added. A
  // distance of 0 therefore stands only for a node and itself.
  EXPECT_EQ(target->GetDistance(stp1, target->GetStorageNode(2)), noc.GetNodeDistance(1, 2) + 1);
  EXPECT_EQ(target->GetDistance(stp3, target->GetDmaNode(0)), noc.GetNodeDistance(3, 0) + 1);
  // Two compute nodes cannot be linked directly. One end of a connection has to be a storage node.
  EXPECT_FATAL(target->AddConnection(stp1, stp3, 1), "ipu_target.cc",
               "Check failed: (producer->IsComputeNode() && consumer->IsStorageNode()) || "
               "(producer->IsStorageNode() && consumer->IsComputeNode()) || (producer->IsDmaNode() && "
               "consumer->IsStorageNode()) || (producer->IsStorageNode() && consumer->IsDmaNode()) ");
}

// Bad allocations come back as null with a message and do not stop the program, because the ids
// come from the device at run time.
TEST_F(IpuTargetTest, RefusesResourcesTheDescriptionLacks) {
  const IpuDescription desc = MakeTestIpuDescription(2, 2, true);
  struct Case {
    mapping::IpuResources resources;
    std::string message;
  };
  // Each allocation breaks one limit. For 2 processors and 2 pools the valid ids are 1 to 2 and 0
  // to 1, so processors 0 and 3 and pools 2 and -1 fall just outside. Channel 15 beside 16 and
  // processor 1 beside 3 show that the message names the bad id, not the first one listed.
  mapping::IpuResources stp0, stp3, lbp2, neg_lbp, channel16, interrupt48;
  stp0.stp_ids = {0};
  stp3.stp_ids = {1, 3};
  lbp2.lbp_ids = {2};
  neg_lbp.lbp_ids = {-1};
  channel16.dma.core_dma_channels = {15, 16};
  interrupt48.dma.mipi_interrupts = {48};
  const std::vector<Case> cases = {
      {stp0, "stencil processor 0 is outside"},  {stp3, "stencil processor 3 is outside"},
      {lbp2, "line-buffer pool 2 is outside"},   {neg_lbp, "line-buffer pool -1 is outside"},
      {channel16, "core DMA channel 16 is outside"}, {interrupt48, "MIPI interrupt 48 is outside"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(mapping::CreateIpuTarget(desc, desc.dma_desc, c.resources, &error), nullptr);
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
  // The remaining cases break the description itself and pass an empty allocation, so the refusal
  // cannot come from a resource id.
  IpuDescription bad = desc;
  bad.num_lbps = -2;
  std::string error;
  EXPECT_EQ(mapping::CreateIpuTarget(bad, bad.dma_desc, {}, &error), nullptr);
  EXPECT_EQ(error, "negative line-buffer pool count: -2");
  // Restoring the description first leaves the interface count as the only thing wrong. It claims
  // one input interface while the table holds none.
  bad = desc;
  bad.mipi_desc.num_mipi_input_interfaces = 1;
  EXPECT_EQ(mapping::CreateIpuTarget(bad, bad.dma_desc, {}, &error), nullptr);
  EXPECT_EQ(error, "MIPI input interface count 1 exceeds the 0 interfaces described");
}

// Compares dump text exactly, spaces and blank lines included.
TEST_F(IpuTargetTest, DumpsAndUsageText) {
  std::unique_ptr<mapping::IpuTarget> target = MakeTarget(2, 2);
  // With nothing mapped, the compute and storage sections stay empty, but the DMA node is printed
  // with zero entries.
  EXPECT_EQ(target->ToString(),
            "## IPU Target\n** Compute Nodes\n\n** Storage Nodes \n\n** DMA Nodes\ndma0\n"
            "  Mapped Stages: ( 0 entries)\n\n  Channel ID Map: ( 0 entries)\n\n");

  PipelineBuffer* a = AddPoolBuffer("a", 64);
  // Components 0 and 1 give the "components: 2" of the usage text.
  a->set_component_range(base::Range(0, 1));
  mapping::StorageNode* lbp1 = target->GetStorageNode(1);
  // Mapping is recorded on both sides: the buffer learns its node, and the pool gets the slice.
  // The line-buffer id and base address in the dumps come only from the allocation that follows.
  a->MapToIpuNode(lbp1, 0);
  lbp1->MapBufferSlice(a, 0);
  lbp1->AllocateBufferResources();
  EXPECT_EQ(target->UsageToString(),
            "Compute node 1:\nCompute node 2:\n"
            "Storage node (lbp id) 0:\nTotal used buffer size (bytes): 0 Total available buffer size (bytes): "
            "131072\n\n"
            "Storage node (lbp id) 1:\nlb_id: 0 buffer_id: " +
                std::to_string(a->buffer_id()) +
                " slice_id: 0 program_buffer_name: a buffer_type: MAPPING_CONSTANT cb_num_entries: 32 components: 2 "
                "used_buffer_size (bytes): 64\n"
                "Total used buffer size (bytes): 64 Total available buffer size (bytes): 131072\n\n"
                "Dma node 0:\n\n");
  const std::string dump = target->ToString();
  EXPECT_NE(dump.find("** Storage Nodes \nlbp1\n  Mapped Buffers: ( 1 entries)\n    " + a->ToString() +
                      "[0]\n\n  Allocation Map: ( 1 entries)\n    a slice 0: LB_ID: 0 BaseAddr: 0 num_of_readers: 1 "
                      "used_buffer_size (bytes): 64\n\n\n** DMA Nodes"),
            std::string::npos)
      << dump;
}

// A pool with three line buffers of two consumers each, small enough to run out within a few
// slices. Version 1 turns chaining on. In the cases below ids then reach 5, while without chaining
// the fourth slice finds none.
LbpDescription SmallPool(bool chaining) {
  LbpDescription desc;
  desc.max_num_line_buffers = 3;
  desc.max_num_line_buffer_consumers = 2;
  desc.lbp_version = chaining ? 1 : 0;
  return desc;
}

// A slice with more readers than one line buffer serves takes an even-odd pair of ids and is known
// by the even one. Pairs are handed out before singles, so that singles cannot split the pairs
// still needed.
TEST_F(IpuTargetTest, LineBufferIdsChainedPairsFirstThenSingles) {
  struct Case {
    bool chaining;
    std::vector<int32_t> readers;   // per slice, in mapping order
    std::vector<int32_t> preset;    // -1: none
    std::vector<int32_t> expected;  // line-buffer id per slice
  };
  // In the first case the slices with 3 and 4 readers are chained. The one mapped last takes 0-1,
  // the other 2-3, and the singles get 4 and 5. In the third, kept id 3 spoils pair 2-3, so the
  // chained slices get 0-1 and 4-5. In the last, nothing is chained and kept id 0 leaves 1 and 2.
  const std::vector<Case> cases = {
      // Chained slices take the lowest even-odd pairs (in reverse mapping order), singles the rest.
      {true, {1, 3, 1, 4}, {-1, -1, -1, -1}, {4, 2, 5, 0}},
      // A kept id 3 is never given again: it breaks the pair 2-3, so the single slice takes 2 after the
      // chained one took 0-1, and a second chained slice would take 4-5.
      {true, {1, 3, 1}, {-1, -1, 3}, {2, 0, 3}},
      {true, {3, 3, 1}, {-1, -1, 3}, {4, 0, 3}},
      {false, {1, 2, 1}, {-1, 0, -1}, {1, 0, 2}},
  };
  for (const Case& c : cases) {
    mapping::StorageNode pool(0, SmallPool(c.chaining));
    std::vector<PipelineBuffer*> buffers;
    for (size_t i = 0; i < c.readers.size(); ++i) {
      // The running buffer count keeps names unique across cases, since they all add to one
      // pipeline.
      PipelineBuffer* buffer = AddPoolBuffer("b" + std::to_string(pipeline_.buffers().size()), 64, c.readers[i]);
      buffer->preferred_mapping().address.lb_id = c.preset[i];
      pool.MapBufferSlice(buffer, 0);
      buffers.push_back(buffer);
    }
    pool.AllocateBufferResources();
    std::vector<int32_t> ids;
    for (PipelineBuffer* buffer : buffers) ids.push_back(pool.GetLineBufferId(buffer, 0));
    EXPECT_EQ(ids, c.expected);
    // The slices are in line-buffer id order, and the bases are the prefix sums in that order.
    int32_t previous = -1;
    int32_t base = 0;
    for (const mapping::BufferSlice& slice : pool.mapped_slices()) {
      // The allocation writes the chosen id into the preferred mapping. A slice left at -1 would
      // fail here at once, because the comparison starts from -1.
      EXPECT_GT(slice.buffer->preferred_mapping().address.lb_id, previous);
      previous = slice.buffer->preferred_mapping().address.lb_id;
      EXPECT_EQ(pool.GetBaseAddress(slice.buffer, 0), base);
      base += 64;
    }
  }

  // Out of ids, a taken preset id, too many readers, chaining on a pool without it.
  mapping::StorageNode full(0, SmallPool(false));
  // Three slices use ids 0 to 2, and the fourth finds none.
  for (int i = 0; i < 4; ++i) full.MapBufferSlice(AddPoolBuffer("f" + std::to_string(i), 32), 0);
  EXPECT_FATAL(full.AssignLineBufferIds(), "ipu_components.cc", "Check failed: lb_id != -1 ");
  mapping::StorageNode twice(0, SmallPool(false));
  for (int i = 0; i < 2; ++i) {
    PipelineBuffer* buffer = AddPoolBuffer("t" + std::to_string(i), 32);
    // Both slices ask for id 1. The first takes it off the free list, so the second no longer
    // finds it there.
    buffer->preferred_mapping().address.lb_id = 1;
    twice.MapBufferSlice(buffer, 0);
  }
  EXPECT_FATAL(twice.AssignLineBufferIds(), "ipu_components.cc",
               "Check failed: std::find(free_ids.begin(), free_ids.end(), lb_id) != free_ids.end() ");
  mapping::StorageNode plain(0, SmallPool(false));
  // Two chained line buffers serve at most 2 * 2 = 4 readers, so 5 fails on the count. With 3
  // readers the count is fine but a pair is needed, and this pool cannot chain.
  EXPECT_FATAL(plain.HasFreeLineBuffer(AddPoolBuffer("r5", 32, 5)), "ipu_components.cc",
               "Check failed: num_readers <= max_num_readers * 2 (5 vs. 4) ");
  EXPECT_TRUE(plain.HasFreeLineBuffer(AddPoolBuffer("r2", 32, 2)));
  EXPECT_FATAL(plain.HasFreeLineBuffer(AddPoolBuffer("r3", 32, 3)), "ipu_components.cc",
               "Check failed: lbp_desc_.DoesSupportLineBufferChaining() ");
}

// Capacity queries answer false where a mapper can still choose another pool. Mapping itself
// accepts a slice beyond capacity, which only validation then catches.
TEST_F(IpuTargetTest, LineBufferCountAndPoolSizeLimits) {
  LbpDescription desc;
  desc.max_num_line_buffers = 15;
  desc.max_num_line_buffer_consumers = 2;
  desc.lbp_version = 0;
  mapping::StorageNode pool(0, desc);
  PipelineBuffer* single = AddPoolBuffer("single", 32);
  for (int i = 0; i < 15; ++i) {
    // The buffer asked about is never mapped here. It only supplies a reader count, and fifteen
    // other slices fill the pool.
    EXPECT_TRUE(pool.HasFreeLineBuffer(single));
    pool.MapBufferSlice(AddPoolBuffer("s" + std::to_string(i), 32), 0);
  }
  EXPECT_FALSE(pool.HasFreeLineBuffer(single));
  // The combined test has to fail as well, even though the pool has plenty of bytes left.
  EXPECT_FALSE(pool.CanMapBufferSlice(single, 0));

  desc.lbp_version = 1;
  mapping::StorageNode chained(0, desc);
  // Three readers against two consumers make this buffer need two line buffers.
  PipelineBuffer* wide = AddPoolBuffer("wide", 32, 3);
  for (int i = 0; i < 13; ++i) chained.MapBufferSlice(AddPoolBuffer("c" + std::to_string(i), 32), 0);
  EXPECT_TRUE(chained.HasFreeLineBuffer(wide));  // 13 + 1 < 15
  chained.MapBufferSlice(AddPoolBuffer("c13", 32), 0);
  // With 14 slices mapped, 14 + 1 is no longer below 15, so a pair does not fit, while a single
  // slice can still take the last line buffer.
  EXPECT_FALSE(chained.HasFreeLineBuffer(wide));
  EXPECT_TRUE(chained.HasFreeLineBuffer(single));

  // 128 KiB: a pool filled exactly is accepted; 32 bytes more is refused and fatal on validation.
  mapping::StorageNode sized(0, LbpDescription());
  // 131008 + 64 bytes fill the pool to exactly 131072, which puts the limit itself on the accepted
  // side.
  PipelineBuffer* big = AddPoolBuffer("big", 131072 - 64);
  PipelineBuffer* last = AddPoolBuffer("last", 64);
  PipelineBuffer* extra = AddPoolBuffer("extra", 32);
  sized.MapBufferSlice(big, 0);
  EXPECT_TRUE(sized.HasFreeMemory(last, 0));
  sized.MapBufferSlice(last, 0);
  EXPECT_EQ(sized.used_buffer_size(), 131072);
  EXPECT_FALSE(sized.HasFreeMemory(extra, 0));
  sized.AllocateBufferResources();
  sized.ValidateResources();
  std::string error;
  EXPECT_TRUE(sized.TryValidateResources(&error));
  // Mapping succeeds without a capacity test, and the pool now holds 131072 + 32 = 131104 bytes,
  // the figure in both messages.
  sized.MapBufferSlice(extra, 0);
  EXPECT_FATAL(sized.ValidateResources(), "ipu_components.cc",
               "Allocated buffer size exceeds linebuffer pool size: allocated 131104, LBP0 size 131072");
  // The same finding as a refusal, for mappings that come from a client's graph.
  EXPECT_FALSE(sized.TryValidateResources(&error));
  EXPECT_EQ(error, "Allocated buffer size exceeds linebuffer pool size: allocated 131104, LBP0 size 131072");
  // Unmapping gives the bytes back at once. A second unmap of the same slice is fatal and does not
  // pass silently, so the used size cannot be lowered twice.
  sized.UnmapBufferSlice(extra, 0);
  EXPECT_EQ(sized.used_buffer_size(), 131072);
  EXPECT_FATAL(sized.UnmapBufferSlice(extra, 0), "ipu_components.cc",
               "Unreachable code Cannot find mapped buffer: extra, slice 0");
  // Clears the byte count and the allocation made above together.
  sized.UnmapAll();
  EXPECT_EQ(sized.used_buffer_size(), 0);
  EXPECT_TRUE(sized.allocation_map().empty());
}

// Base addresses requested by a buffer are honoured only if they do not fall below the end of the
// slices with lower line-buffer ids.
TEST_F(IpuTargetTest, PreferredBaseAddressesMustKeepTheIdOrder) {
  struct Case {
    int32_t second_base;
    std::vector<int32_t> expected;  // bases of the two slices; empty: fatal
  };
  // The first slice covers bytes 0 to 1023. A request for 4096 is kept and leaves a gap, -1 means
  // no request and gives the next free byte 1024, and asking for 1024 itself just fits. 500 lies
  // inside the first slice and is fatal.
  const std::vector<Case> cases = {{4096, {0, 4096}}, {-1, {0, 1024}}, {1024, {0, 1024}}, {500, {}}};
  for (const Case& c : cases) {
    mapping::StorageNode pool(1, LbpDescription());
    PipelineBuffer* first = AddPoolBuffer("p" + std::to_string(pipeline_.buffers().size()), 1024);
    PipelineBuffer* second = AddPoolBuffer("q" + std::to_string(pipeline_.buffers().size()), 2048);
    for (PipelineBuffer* buffer : {first, second}) buffer->preferred_mapping().address.pool_id = 1;
    first->preferred_mapping().address.lb_id = 0;
    first->preferred_mapping().base_address = 0;
    second->preferred_mapping().address.lb_id = 1;
    second->preferred_mapping().base_address = c.second_base;
    // Mapped in reverse on purpose: the layout follows the line-buffer ids, not the mapping order.
    pool.MapBufferSlice(second, 0);
    pool.MapBufferSlice(first, 0);
    if (c.expected.empty()) {
      EXPECT_FATAL(pool.AllocateBufferResources(), "ipu_components.cc",
                   "Check failed: buffer->preferred_mapping().base_address >= allocated_size Linebuffer IDs should "
                   "be organized in the same order they will be physically ordered in if base_addresses are "
                   "specified.");
      continue;
    }
    pool.AllocateBufferResources();
    EXPECT_EQ(pool.GetBaseAddress(first, 0), c.expected[0]);
    EXPECT_EQ(pool.GetBaseAddress(second, 0), c.expected[1]);
  }
  // Manual and automatic placements never share a pool.
  mapping::StorageNode mixed(0, LbpDescription());
  PipelineBuffer* manual = AddPoolBuffer("manual", 32);
  // The two buffers differ only in this pool id, so naming a pool is what makes a placement
  // manual. The automatic one then fails the check for the whole pool.
  manual->preferred_mapping().address.pool_id = 0;
  mixed.MapBufferSlice(manual, 0);
  mixed.MapBufferSlice(AddPoolBuffer("automatic", 32), 0);
  EXPECT_FATAL(mixed.AllocateBufferResources(), "ipu_components.cc",
               "Check failed: buffer->IsAllocated() Manual and Affinity Mapping should not be mixed");
}

// The row limit applies to image-like buffers, both full-width and sliding, with 8 rows still
// accepted.
TEST_F(IpuTargetTest, ValidationChecksRowsOfImageBuffers) {
  LbpDescription desc;
  desc.max_num_line_buffer_fb_rows = 8;
  struct Case {
    int32_t kind;
    LineBufferSize size;
    std::string fatal;  // empty: accepted
  };
  // INPUT_OUTPUT and ACCUMULATOR buffers are held to the limit: 9 full-width rows and a 12-row
  // sliding window are refused. Negative reuse rows and a size that was never set are refused too.
  // The LUT passes with 40 rows because its rows are not checked.
  const std::vector<Case> cases = {
      {PipelineBuffer::INPUT_OUTPUT, LineBufferSize::FullWidth(8, 0), ""},
      {PipelineBuffer::ACCUMULATOR, LineBufferSize::FullWidth(9, 0),
       "Check failed: size.fb_rows() <= lbp_desc_.max_num_line_buffer_fb_rows "},
      {PipelineBuffer::INPUT_OUTPUT, LineBufferSize::FullWidth(4, -1), "Check failed: size.reuse_rows() >= 0 "},
      {PipelineBuffer::INPUT_OUTPUT, LineBufferSize::Sliding(12, 4, 16, 0, 0),
       "Check failed: size.fb_rows() <= lbp_desc_.max_num_line_buffer_fb_rows "},
      {PipelineBuffer::INPUT_OUTPUT, LineBufferSize(), "Unreachable code Line buffer type is not set"},
      {PipelineBuffer::LUT, LineBufferSize::FullWidth(40, 0), ""},
  };
  for (const Case& c : cases) {
    mapping::StorageNode pool(0, desc);
    PipelineBuffer* buffer = pipeline_.CreateBuffer("v" + std::to_string(pipeline_.buffers().size()), c.kind);
    buffer->set_image_region(base::ImageRegion(0, 15, 0, 15));
    buffer->set_component_range(base::Range(0, 0));
    buffer->preferred_mapping().mapping = c.size;
    // No allocation is done first: the row checks need only the mapped slice and its size.
    pool.MapBufferSlice(buffer, 0);
    if (c.fatal.empty()) {
      pool.ValidateResources();
    } else {
      EXPECT_FATAL(pool.ValidateResources(), "ipu_components.cc", c.fatal);
    }
  }
}

// Helpers for tests that drive a DMA node directly, without a target. The number of buffers
// attached to a stage matters, since it decides how many channels the stage asks for.
class DmaChannelTest : public IpuTargetTest {
 protected:
  // An input DMA stage writing `outputs` buffers read by a compute stage.
  PipelineStage* InputDma(const std::string& name, int32_t outputs = 1) {
    PipelineStage* stage = AddDma(name, name + "_0", true);
    // Each output is a separate line buffer with its own reader. Without channel sharing, a stage
    // with two outputs takes two channels.
    for (int32_t i = 0; i < outputs; ++i) {
      PipelineBuffer* buffer = pipeline_.CreateBuffer(name + "_" + std::to_string(i), PipelineBuffer::INPUT_OUTPUT);
      buffer->AddWriter(stage);
      buffer->AddReader(AddProgram(name + "_reader" + std::to_string(i), {}));
    }
    return stage;
  }
  // One half of a gather FIFO. The coordinate stage and the data stage are matched by an equal
  // fifo_id, not by name or mapping order.
  PipelineStage* GatherDma(const std::string& name, int32_t type, int32_t fifo_id) {
    PipelineStage* stage = InputDma(name);
    stage->dma_operation()->gather_mode = true;
    stage->dma_operation()->gather_channel_info.present = true;
    stage->dma_operation()->gather_channel_info.type = type;
    stage->dma_operation()->gather_channel_info.fifo_id = fifo_id;
    return stage;
  }
  // The engine has 16 channels whatever list is passed, so a test can allocate a channel the
  // engine lacks, such as 16.
  std::unique_ptr<mapping::DmaNode> MakeNode(const std::vector<int32_t>& general, bool multiple = false) {
    DmaDescription desc;
    desc.num_channels = 16;
    desc.supports_multiple_linebuffers = multiple;
    mapping::DmaResources resources;
    resources.core_dma_channels = general;
    return std::make_unique<mapping::DmaNode>(0, desc, mipi_, resources);
  }
  std::unique_ptr<mapping::DmaNode> MakeMipiNode(const std::vector<int32_t>& mipi_channels) {
    DmaDescription desc;
    desc.num_channels = 16;
    mapping::DmaResources resources;
    // General channels 0 and 1 are always present, so a test can tell whether a stage drew from
    // the general or the MIPI list.
    resources.core_dma_channels = {0, 1};
    resources.mipi_dma_channels = mipi_channels;
    return std::make_unique<mapping::DmaNode>(0, desc, mipi_, resources);
  }
  std::vector<int32_t> Channels(mapping::DmaNode* node, PipelineStage* stage) { return node->GetChannelIds(stage); }

  void SetUp() override {
    mipi_.num_mipi_input_interfaces = 2;
    // As the stream tests show, input interface 0 covers channels 0 to 3 with streams from 8, and
    // interface 1 covers channels 4 to 7 with streams from 12. Output interface 0 has the single
    // channel 14, carrying stream 0.
    mipi_.input_interfaces = {{0, 4, 8, 0}, {1, 4, 12, 4}};
    mipi_.num_mipi_output_interfaces = 1;
    mipi_.output_interfaces = {{0, 1, 0, 14}};
  }

  MipiDescription mipi_;
};

// Plain stages are served in mapping order from the lowest channel up, whatever order the device
// listed the channels in.
TEST_F(DmaChannelTest, GeneralChannelsGoToStagesInOrder) {
  // From 8, 1, 0 the first stage, with two outputs, gets 0 and 1, and the next gets 8.
  std::unique_ptr<mapping::DmaNode> node = MakeNode({8, 1, 0});
  PipelineStage* two = InputDma("two", 2);
  PipelineStage* one = InputDma("one", 1);
  PipelineStage* skipped = InputDma("skipped", 1);
  // A stage that skips configuration takes no channel and gets no entry in the channel map, so
  // asking for its channels is fatal. Had it been counted, three channels would not have been
  // enough.
  skipped->dma_operation()->skip_configure = true;
  for (PipelineStage* stage : {two, one, skipped}) node->MapStage(stage);
  node->AllocateStageResources();
  EXPECT_EQ(Channels(node.get(), two), (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(Channels(node.get(), one), (std::vector<int32_t>{8}));
  EXPECT_FATAL(node->GetChannelIds(skipped), "ipu_components.cc",
               "Check failed: channel_id_map_.find(stage) != channel_id_map_.end() ");
  node->ValidateResources();
  // The earlier stages are still mapped and use all three channels, so this one finds none. The
  // Try form reports the same text as a refusal.
  PipelineStage* third = InputDma("third", 1);
  node->MapStage(third);
  EXPECT_FATAL(node->AllocateStageResources(), "ipu_components.cc",
               "Check failed: channels_used == count DmaNode is out of allocated general channels. Stage " +
                   third->ToString() + " requires 1 channels. Total allocated channels size: 3");
  std::string error;
  EXPECT_FALSE(node->TryAllocateStageResources(&error));
  EXPECT_EQ(error, "Check failed: channels_used == count DmaNode is out of allocated general channels. Stage " +
                       third->ToString() + " requires 1 channels. Total allocated channels size: 3");

  // One channel serves several line buffers when the engine supports it.
  PipelineStage* three = InputDma("three", 3);
  EXPECT_EQ(MakeNode({0}, true)->NumberOfChannelsUsed(three), 1);
  EXPECT_EQ(MakeNode({0}, false)->NumberOfChannelsUsed(three), 3);

  // Writers of their own rows of one output leave on one channel; writers of overlapping rows (a
  // split by columns) take one each.
  struct Split {
    const char* name;
    std::vector<base::ImageRegion> rows;
    int32_t channels;
  };
  // The last two numbers of a region are its rows. The first split has separate rows, listed out
  // of order, and needs one channel. In the second, rows 12 to 15 belong to both writers, so each
  // writer needs its own.
  const Split splits[] = {
      {"rows 0..15, 32..47 and 16..31", {{0, 15, 0, 15}, {0, 15, 32, 47}, {0, 15, 16, 31}}, 1},
      {"overlapping rows", {{0, 15, 0, 15}, {0, 15, 12, 31}}, 2},
      {"one writer", {{0, 15, 0, 15}}, 1},
  };
  for (const Split& split : splits) {
    SCOPED_TRACE(split.name);
    PipelineStage* out = AddDma(std::string("out_") + split.name, "", false);
    out->dma_operation()->buffer = std::make_unique<BufferDescription>();
    for (size_t i = 0; i < split.rows.size(); ++i) {
      PipelineBuffer* rows = pipeline_.CreateBuffer(std::string(split.name) + std::to_string(i),
                                                    PipelineBuffer::INPUT_OUTPUT);
      rows->set_image_region(split.rows[i]);
      rows->AddWriter(AddProgram(std::string(split.name) + "_writer" + std::to_string(i), {}));
      rows->AddReader(out);
    }
    EXPECT_EQ(MakeNode({0})->NumberOfChannelsUsed(out), split.channels);
    if (split.rows.size() != 3) continue;
    // Beside an input of two line buffers, three channels hold it (four writers' channels would not).
    std::unique_ptr<mapping::DmaNode> small = MakeNode({2, 5, 9});
    PipelineStage* two_in = InputDma("two_in", 2);
    small->MapStage(two_in);
    small->MapStage(out);
    std::string error;
    ASSERT_TRUE(small->TryAllocateStageResources(&error)) << error;
    EXPECT_EQ(Channels(small.get(), two_in), (std::vector<int32_t>{2, 5}));
    EXPECT_EQ(Channels(small.get(), out), (std::vector<int32_t>{9}));
  }

  // A channel the engine lacks is refused on validation.
  std::unique_ptr<mapping::DmaNode> beyond = MakeNode({3, 16});
  beyond->MapStage(InputDma("wide", 2));
  beyond->AllocateStageResources();
  EXPECT_FATAL(beyond->ValidateResources(), "ipu_components.cc",
               "Check failed: last_channel_id < dma_desc_.num_channels ");
}

// A gather FIFO needs an even channel for coordinates and the next odd one for data. Pairs are set
// aside before plain stages are served, and FIFOs are taken by ascending fifo_id.
TEST_F(DmaChannelTest, GatherFifosTakeEvenOddPairsInFifoOrder) {
  struct Case {
    std::vector<int32_t> general;
    std::vector<int32_t> fifo_ids;
    std::vector<std::pair<int32_t, int32_t>> expected;  // (coordinate, data) per FIFO of fifo_ids
    std::vector<int32_t> plain;                          // channel of a plain stage mapped last
  };
  // In the second case 1-2 starts on an odd channel and 2 has no 3 beside it, so 4-5 is the only
  // pair and the plain stage gets 1. In the third, FIFO 3 takes 0-1 ahead of FIFO 7, although 7 is
  // listed first.
  const std::vector<Case> cases = {
      {{2, 3, 4, 5, 6}, {0}, {{2, 3}}, {4}},
      {{1, 2, 4, 5}, {0}, {{4, 5}}, {1}},
      {{0, 1, 2, 3, 9}, {7, 3}, {{2, 3}, {0, 1}}, {9}},
  };
  for (const Case& c : cases) {
    std::unique_ptr<mapping::DmaNode> node = MakeNode(c.general);
    std::vector<std::pair<PipelineStage*, PipelineStage*>> fifos;
    for (const int32_t fifo_id : c.fifo_ids) {
      const std::string name = "g" + std::to_string(pipeline_.stages().size());
      fifos.emplace_back(GatherDma(name + "c", GatherChannelInfo::kGatherCoordinate, fifo_id),
                         GatherDma(name + "d", GatherChannelInfo::kGatherData, fifo_id));
    }
    PipelineStage* plain = InputDma("plain" + std::to_string(pipeline_.stages().size()));
    // The plain stage is mapped first, and each data stage before its coordinate stage. Serving in
    // mapping order would give the plain stage channel 2 in the first case and break the pair.
    node->MapStage(plain);
    for (const auto& fifo : fifos) {
      node->MapStage(fifo.second);
      node->MapStage(fifo.first);
    }
    // The same allocation twice gives the same channels: the device's list is not used up.
    for (int round = 0; round < 2; ++round) {
      node->AllocateStageResources();
      for (size_t i = 0; i < fifos.size(); ++i) {
        EXPECT_EQ(Channels(node.get(), fifos[i].first), std::vector<int32_t>{c.expected[i].first});
        EXPECT_EQ(Channels(node.get(), fifos[i].second), std::vector<int32_t>{c.expected[i].second});
      }
      EXPECT_EQ(Channels(node.get(), plain), c.plain);
      // Only gather pairs leave the working list. In the first case 5 - 2 = 3 channels remain,
      // still including the 4 that the plain stage was given.
      EXPECT_EQ(node->general_channels().size(), c.general.size() - 2 * fifos.size());
    }
    // The reset gives the working list back and keeps what the stages were given.
    node->ResetChannels();
    EXPECT_EQ(node->general_channels(), c.general);
    EXPECT_EQ(Channels(node.get(), plain), c.plain);
    for (size_t i = 0; i < fifos.size(); ++i) {
      EXPECT_EQ(Channels(node.get(), fifos[i].first), std::vector<int32_t>{c.expected[i].first});
    }
    // Allocating again takes the pairs out once more, so the full size afterwards shows that
    // UnmapAll restores the list as well.
    node->AllocateStageResources();
    node->UnmapAll();
    EXPECT_EQ(node->general_channels().size(), c.general.size());
  }

  // Of 1, 2 and 3 only 2-3 is an even-odd pair, one too few for two FIFOs.
  std::unique_ptr<mapping::DmaNode> few = MakeNode({1, 2, 3});
  few->MapStage(GatherDma("c1", GatherChannelInfo::kGatherCoordinate, 1));
  few->MapStage(GatherDma("d1", GatherChannelInfo::kGatherData, 1));
  few->MapStage(GatherDma("c2", GatherChannelInfo::kGatherCoordinate, 2));
  few->MapStage(GatherDma("d2", GatherChannelInfo::kGatherData, 2));
  EXPECT_FATAL(few->AllocateStageResources(), "ipu_components.cc",
               "Check failed: gather_fifos.size() <= dma_channel_pairs.size() Not enough DMA channel pairs "
               "(even-odd) for all DMA gather stages!");
  std::string error;
  EXPECT_FALSE(few->TryAllocateStageResources(&error));
  EXPECT_EQ(error,
            "Check failed: gather_fifos.size() <= dma_channel_pairs.size() Not enough DMA channel pairs (even-odd) "
            "for all DMA gather stages!");
  // A pair of channels is available here, but the FIFO has no data stage to use its odd half.
  std::unique_ptr<mapping::DmaNode> lonely = MakeNode({0, 1});
  lonely->MapStage(GatherDma("c3", GatherChannelInfo::kGatherCoordinate, 3));
  EXPECT_FATAL(lonely->AllocateStageResources(), "ipu_components.cc",
               "Check failed: fifo.second != nullptr && fifo.second->dma_operation()->gather_channel_info.type == "
               "GatherChannelInfo::kGatherData Gather Stages must be paired (coordinate stage, image data stage)!");
  PipelineStage* data = GatherDma("d4", GatherChannelInfo::kGatherData, 4);
  // Legality here goes by parity, not by what is allocated: a data stage may use 3 but not 2,
  // although this node holds only 0 and 1.
  EXPECT_FALSE(lonely->IsLegalChannelFor(data, 2));
  EXPECT_TRUE(lonely->IsLegalChannelFor(data, 3));
}

// MIPI stages draw from the MIPI channel list, and only from the channels belonging to their own
// interface and direction.
TEST_F(DmaChannelTest, MipiStagesTakeTheirInterfaceStreams) {
  std::unique_ptr<mapping::DmaNode> node = MakeMipiNode({5, 6, 14});
  PipelineStage* first = InputDma("m1");
  PipelineStage* second = InputDma("m2");
  PipelineStage* out = AddDma("out", "o", false);
  PipelineBuffer* o = pipeline_.CreateBuffer("o", PipelineBuffer::INPUT_OUTPUT);
  o->AddWriter(AddProgram("producer", {}));
  o->AddReader(out);
  // Both inputs use interface 1, whose channels are 4 to 7. Of the allocated 5, 6 and 14 that
  // leaves 5 and 6, given in mapping order, while 14 serves the output.
  for (PipelineStage* stage : {first, second}) stage->SetMipi(1, 1);
  out->SetMipi(1, 0);
  for (PipelineStage* stage : {first, second, out}) node->MapStage(stage);
  node->AllocateStageResources();
  EXPECT_EQ(Channels(node.get(), first), std::vector<int32_t>{5});
  EXPECT_EQ(Channels(node.get(), second), std::vector<int32_t>{6});
  EXPECT_EQ(Channels(node.get(), out), std::vector<int32_t>{14});
  // A third input on the same interface finds 5 and 6 taken, and 14 lies outside the interface's
  // range.
  PipelineStage* third = InputDma("m3");
  third->SetMipi(1, 1);
  node->MapStage(third);
  EXPECT_FATAL(node->AllocateStageResources(), "ipu_components.cc",
               "Check failed: assigned_this_stage " + third->ToString());

  // Streams follow the interface's first stream.
  EXPECT_EQ(node->GetMipiInputStreamId(0, 2), 10);
  EXPECT_EQ(node->GetMipiInputStreamId(1, 7), 15);
  EXPECT_EQ(node->GetMipiOutputStreamId(0, 14), 0);
  // Channel 4 is the first one past interface 0. An interface index beyond the table or below zero
  // ends in the same message as a channel out of range.
  EXPECT_FATAL(node->GetMipiInputStreamId(0, 4), "ipu_components.cc",
               "Unreachable code dma_channel_id: 4 was not within range of mipi input streams");
  EXPECT_FATAL(node->GetMipiOutputStreamId(1, 14), "ipu_components.cc",
               "Unreachable code dma_channel_id: 14 was not within range of mipi output streams");
  EXPECT_FATAL(node->GetMipiInputStreamId(-1, 0), "ipu_components.cc",
               "Unreachable code dma_channel_id: 0 was not within range of mipi input streams");
}

// When a MIPI input is combined with the output that stores it, the data goes straight through,
// and the pair needs only the input's channel.
TEST_F(DmaChannelTest, CombinedMipiInputGivesItsChannelToTheOutput) {
  std::unique_ptr<mapping::DmaNode> node = MakeMipiNode({0, 1, 14});
  PipelineStage* mipi = AddDma("mipi", "raw", true);
  PipelineStage* store = AddDma("store", "raw", false);
  PipelineStage* other = InputDma("other");
  PipelineBuffer* raw = pipeline_.CreateBuffer("raw", PipelineBuffer::INPUT_OUTPUT);
  raw->AddWriter(mipi);
  raw->AddReader(store);
  mipi->SetMipi(1, 0);
  // The link is set on both stages because each one is asked about its side of the transfer.
  mipi->AddCombinedStage(store);
  store->AddCombinedStage(mipi);
  EXPECT_TRUE(node->IsDirectTransferFromMipi(store));
  EXPECT_TRUE(node->IsDirectTransferInput(mipi));
  // The output is mapped ahead of the input whose channel it takes over, so the result must not
  // depend on the input being mapped first.
  for (PipelineStage* stage : {store, mipi, other}) node->MapStage(stage);
  node->AllocateStageResources();
  EXPECT_EQ(Channels(node.get(), mipi), std::vector<int32_t>{0});
  EXPECT_EQ(Channels(node.get(), store), std::vector<int32_t>{0});
  // The general channels are left to the other stages.
  EXPECT_EQ(Channels(node.get(), other), std::vector<int32_t>{0});
  // The names are read from the map in its own order, because the text lists entries in map order,
  // which need not be the order of mapping.
  EXPECT_EQ(node->ToDetailedString().substr(node->ToDetailedString().find("  Channel ID Map")),
            "  Channel ID Map: ( 3 entries)\n"
            "  channel (0:0): dma0(" + std::string(node->channel_id_map().begin()->first->name()) + ") \n"
            "  channel (0:0): dma0(" + std::string(std::next(node->channel_id_map().begin())->first->name()) + ") \n"
            "  channel (0:0): dma0(" + std::string(std::prev(node->channel_id_map().end())->first->name()) + ") \n");

  // Turning the output into a MIPI stage too leaves no memory end in the transfer, and the
  // allocation refuses it.
  store->SetMipi(1, 0);
  EXPECT_FATAL(node->AllocateStageResources(), "ipu_components.cc",
               "Check failed: !consumer->IsMipiDmaStage() Cannot do direct transfer frommipi input to mipi output; "
               "input stage: " + mipi->ToString());
}

// A target is reused for several mappings, so UnmapAll has to bring back the starting state of the
// channels, ids and byte counts.
TEST_F(DmaChannelTest, ATargetMapsTheSamePipelineTheSameWayAgain) {
  std::unique_ptr<mapping::IpuTarget> target = MakeTarget(2, 2);
  mapping::DmaNode* dma = target->GetDmaNode(0);
  mapping::StorageNode* lbp0 = target->GetStorageNode(0);
  PipelineStage* coordinate = GatherDma("gc", GatherChannelInfo::kGatherCoordinate, 5);
  PipelineStage* data = GatherDma("gd", GatherChannelInfo::kGatherData, 5);
  PipelineStage* plain = InputDma("plain", 2);
  const std::vector<PipelineBuffer*> buffers = {AddPoolBuffer("wide", 96, 9), AddPoolBuffer("narrow", 64),
                                                AddPoolBuffer("other", 32)};
  // One full mapping round. It clears the target first, then records mappings on both sides,
  // allocates, validates and returns everything visible as one comparable value.
  auto map_and_allocate = [&]() {
    target->UnmapAll();
    for (PipelineStage* stage : {plain, data, coordinate}) {
      stage->MapToIpuNode(dma, 0);
      dma->MapStage(stage);
    }
    for (PipelineBuffer* buffer : buffers) {
      buffer->MapToIpuNode(lbp0, 0);
      lbp0->MapBufferSlice(buffer, 0);
    }
    lbp0->AllocateBufferResources();
    dma->AllocateStageResources();
    target->ValidateResources();
    return std::make_tuple(dma->channel_id_map(), lbp0->allocation_map(), target->UsageToString(),
                           target->ToString());
  };
  // Of channels 0 to 3 the gather pair takes 0-1, although the plain stage is mapped first, and
  // the plain stage's two outputs take 2 and 3.
  const auto first = map_and_allocate();
  EXPECT_EQ(Channels(dma, coordinate), std::vector<int32_t>{0});
  EXPECT_EQ(Channels(dma, data), std::vector<int32_t>{1});
  EXPECT_EQ(Channels(dma, plain), (std::vector<int32_t>{2, 3}));
  EXPECT_EQ(lbp0->GetLineBufferId(buffers[0], 0), 0);  // nine readers: a chained pair
  EXPECT_EQ(lbp0->GetLineBufferId(buffers[1], 0), 2);
  // Bases follow the ids: the 96-byte slice has pair 0-1, the 64-byte one id 2, and this one comes
  // after both at 160.
  EXPECT_EQ(lbp0->GetBaseAddress(buffers[2], 0), 96 + 64);
  // Had the first round used up channels 0 and 1 or left slices behind, the second would differ or
  // fail.
  EXPECT_EQ(map_and_allocate(), first);
  // Unmapping also clears the node recorded on the stages themselves and returns the gather pair,
  // so four channels are left again.
  target->UnmapAll();
  EXPECT_FALSE(plain->HasMappedIpuNode());
  EXPECT_EQ(target->GetNumDmaChannels(0), 4);
}

}  // namespace
