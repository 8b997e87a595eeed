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

class IpuTargetTest : public pipeline_testing::PipelineFixture {
 protected:
  std::unique_ptr<mapping::IpuTarget> MakeTarget(const IpuDescription& desc, const mapping::IpuResources& resources) {
    std::string error;
    std::unique_ptr<mapping::IpuTarget> target = mapping::CreateIpuTarget(desc, desc.dma_desc, resources, &error);
    EXPECT_NE(target, nullptr) << error;
    return target;
  }
  std::unique_ptr<mapping::IpuTarget> MakeTarget(int32_t stps, int32_t lbps) {
    mapping::IpuResources resources;
    for (int32_t s = 1; s <= stps; ++s) resources.stp_ids.push_back(s);
    for (int32_t l = 0; l < lbps; ++l) resources.lbp_ids.push_back(l);
    resources.dma.core_dma_channels = {0, 1, 2, 3};
    return MakeTarget(MakeTestIpuDescription(stps, lbps, true), resources);
  }
  // A constant buffer taking `bytes` (a multiple of 32) of a pool, read by `readers` stages.
  PipelineBuffer* AddPoolBuffer(const std::string& name, int32_t bytes, int32_t readers = 1) {
    PipelineBuffer* buffer = pipeline_.CreateBuffer(name, PipelineBuffer::CONSTANTS);
    buffer->preferred_mapping().mapping = LineBufferSize::Constant(bytes / 2);
    for (int32_t r = 0; r < readers; ++r) buffer->AddReader(AddProgram(name + "_r" + std::to_string(r), {}));
    return buffer;
  }
};

TEST_F(IpuTargetTest, BuildsNodesAndConnectionsStorageNodeByStorageNode) {
  std::unique_ptr<mapping::IpuTarget> target = MakeTarget(4, 4);
  EXPECT_EQ(target->GetNumComputeNodes(), 4);
  EXPECT_EQ(target->GetNumStorageNodes(), 4);
  ASSERT_EQ(target->dma_nodes().size(), 1u);
  EXPECT_EQ(target->connections().size(), 40u);
  // The first storage node's links come first: stp1 -> lbp0, lbp0 -> stp1, ..., dma -> lbp0, lbp0 -> dma.
  const auto& connections = target->connections();
  EXPECT_EQ(connections[0]->producer(), target->GetComputeNode(1));
  EXPECT_EQ(connections[0]->consumer(), target->GetStorageNode(0));
  EXPECT_EQ(connections[1]->producer(), target->GetStorageNode(0));
  EXPECT_EQ(connections[8]->producer(), target->GetDmaNode(0));
  EXPECT_EQ(connections[9]->consumer(), target->GetDmaNode(0));
  EXPECT_EQ(connections[10]->consumer(), target->GetStorageNode(1));
  for (const auto& connection : connections) {
    EXPECT_EQ(connection->distance(), target->GetDistance(connection->producer(), connection->consumer()));
  }
  EXPECT_EQ(target->GetStorageNode(2)->input_connections().size(), 5u);
  EXPECT_EQ(target->GetComputeNode(3)->output_connections().size(), 4u);
  EXPECT_EQ(target->GetNumDmaChannels(0), 4);
}

TEST_F(IpuTargetTest, PairsAndDistancesFollowTheNetwork) {
  IpuDescription desc = MakeTestIpuDescription(4, 4, true);
  mapping::IpuResources resources;
  resources.stp_ids = {1, 2, 3};
  resources.lbp_ids = {1, 2};
  std::unique_ptr<mapping::IpuTarget> target = MakeTarget(desc, resources);
  mapping::ComputeNode* stp1 = target->GetComputeNode(1);
  mapping::ComputeNode* stp3 = target->GetComputeNode(3);
  EXPECT_EQ(target->GetPairedStorageNode(stp1), target->GetStorageNode(1));
  EXPECT_EQ(target->GetPairedStorageNode(stp3), nullptr);
  EXPECT_EQ(target->GetPairedStorageNode(target->GetDmaNode(0)), nullptr);
  EXPECT_EQ(target->GetPairedStorageNode(static_cast<const mapping::DmaNode*>(nullptr)), nullptr);
  EXPECT_EQ(target->GetComputeNode(99), nullptr);
  EXPECT_FATAL(target->GetComputeNode(-1), "ipu_target.cc", "Check failed: compute_node_id >= 0 ");
  mapping::ComputeNode stranger(4, 4, StencilProcessorDescription());
  EXPECT_FATAL(target->GetPairedStorageNode(&stranger), "ipu_target.cc",
               "Check failed: FindIpuNodeById<ComputeNode>(compute_nodes_, compute_node_id) != nullptr ");

  // A stage pairs through the node it is mapped to.
  PipelineStage* compute = AddProgram("k", {});
  PipelineStage* dma = AddDma("in", "x", true);
  compute->MapToIpuNode(stp1, 0);
  dma->MapToIpuNode(target->GetDmaNode(0), 0);
  EXPECT_EQ(target->GetPairedStorageNode(compute), target->GetStorageNode(1));
  EXPECT_EQ(target->GetPairedStorageNode(dma), nullptr);

  const NocDescription& noc = *desc.noc_desc;
  EXPECT_EQ(target->GetDistance(stp1, stp1), 0);
  EXPECT_EQ(target->GetDistance(stp1, target->GetStorageNode(2)), noc.GetNodeDistance(1, 2) + 1);
  EXPECT_EQ(target->GetDistance(stp3, target->GetDmaNode(0)), noc.GetNodeDistance(3, 0) + 1);
  EXPECT_FATAL(target->AddConnection(stp1, stp3, 1), "ipu_target.cc",
               "Check failed: (producer->IsComputeNode() && consumer->IsStorageNode()) || "
               "(producer->IsStorageNode() && consumer->IsComputeNode()) || (producer->IsDmaNode() && "
               "consumer->IsStorageNode()) || (producer->IsStorageNode() && consumer->IsDmaNode()) ");
}

TEST_F(IpuTargetTest, RefusesResourcesTheDescriptionLacks) {
  const IpuDescription desc = MakeTestIpuDescription(2, 2, true);
  struct Case {
    mapping::IpuResources resources;
    std::string message;
  };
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
  IpuDescription bad = desc;
  bad.num_lbps = -2;
  std::string error;
  EXPECT_EQ(mapping::CreateIpuTarget(bad, bad.dma_desc, {}, &error), nullptr);
  EXPECT_EQ(error, "negative line-buffer pool count: -2");
  bad = desc;
  bad.mipi_desc.num_mipi_input_interfaces = 1;
  EXPECT_EQ(mapping::CreateIpuTarget(bad, bad.dma_desc, {}, &error), nullptr);
  EXPECT_EQ(error, "MIPI input interface count 1 exceeds the 0 interfaces described");
}

TEST_F(IpuTargetTest, DumpsAndUsageText) {
  std::unique_ptr<mapping::IpuTarget> target = MakeTarget(2, 2);
  EXPECT_EQ(target->ToString(),
            "## IPU Target\n** Compute Nodes\n\n** Storage Nodes \n\n** DMA Nodes\ndma0\n"
            "  Mapped Stages: ( 0 entries)\n\n  Channel ID Map: ( 0 entries)\n\n");

  PipelineBuffer* a = AddPoolBuffer("a", 64);
  a->set_component_range(base::Range(0, 1));
  mapping::StorageNode* lbp1 = target->GetStorageNode(1);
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

}  // namespace
