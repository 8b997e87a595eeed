// Test support of the mapping tests: IPU descriptions of a chosen size, as a device would describe
// them, targets on them, and a fixture that builds small connected pipelines ready to map.
#ifndef IPU_COMPILER_MAPPING_MAPPING_TEST_UTIL_H_
#define IPU_COMPILER_MAPPING_MAPPING_TEST_UTIL_H_

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/mapping/ipu_target.h"
#include "ipu/compiler/mapping/pipeline_mapper.h"
#include "ipu/compiler/representation/pipeline_test_util.h"
#include "ipu/compiler/representation/pipeline_utils.h"
#include "ipu/hal/hardware_setup.h"

namespace mapping_testing {

// `stps` stencil processors (ids from 1), `lbps` pools, 16 DMA channels, 48 interrupts and a ring
// (`ring`) or wide-mesh network; no MIPI interfaces.
inline IpuDescription MakeTestIpuDescription(int32_t stps, int32_t lbps, bool ring) {
  IpuDescription desc;
  desc.num_stps = stps;
  desc.num_lbps = lbps;
  desc.lbp_desc.max_num_line_buffers = 15;
  desc.dma_desc.num_channels = 16;
  desc.num_interrupts = 48;
  if (ring) {
    desc.SetNocDescription(BidirRingNocDescription());
  } else {
    desc.SetNocDescription(WideMeshNocDescription());
  }
  desc.noc_desc->set_num_noc_nodes(std::max(lbps, stps + 1));
  desc.noc_desc->InitializeClockwiseIds();
  return desc;
}

// A target holding the listed processors and pools (all of the description's when empty) and four
// general DMA channels.
inline std::unique_ptr<mapping::IpuTarget> MakeTestIpuTarget(const IpuDescription& desc,
                                                             std::vector<int32_t> stp_ids = {},
                                                             std::vector<int32_t> lbp_ids = {}) {
  mapping::IpuResources resources;
  if (stp_ids.empty()) {
    for (int32_t s = 1; s <= desc.num_stps; ++s) stp_ids.push_back(s);
  }
  if (lbp_ids.empty()) {
    for (int32_t l = 0; l < desc.num_lbps; ++l) lbp_ids.push_back(l);
  }
  resources.stp_ids = stp_ids;
  resources.lbp_ids = lbp_ids;
  resources.dma.core_dma_channels = {0, 1, 2, 3};
  std::string error;
  std::unique_ptr<mapping::IpuTarget> target = mapping::CreateIpuTarget(desc, desc.dma_desc, resources, &error);
  EXPECT_NE(target, nullptr) << error;
  return target;
}

// Gives the buffer a `width` x `height` region with one component and a full-width line buffer of
// 4 rows (constant buffers 16 entries).
inline void SizeBuffer(PipelineBuffer* buffer, int64_t width, int64_t height) {
  buffer->set_image_region(base::ImageRegion(0, width - 1, 0, height - 1));
  buffer->set_component_range(base::Range(0, 0));
  buffer->preferred_mapping().mapping = buffer->kind() == PipelineBuffer::CONSTANTS ? LineBufferSize::Constant(16)
                                                                                     : LineBufferSize::FullWidth(4, 0);
}

// The node name ("stp1", "lbp0", ...) of slice `slice` of a pipeline node, "-" when unmapped.
inline std::string NodeOf(const PipelineNode* node, int32_t slice = 0) {
  if (static_cast<int32_t>(node->ipu_nodes().size()) <= slice || !node->HasMappedIpuNode(slice)) return "-";
  return mapping::IpuNodeName(node->GetMappedIpuNode(slice));
}

// Builds pipelines of programs with buffer records and DMA stages with memory-side descriptions.
class MappingFixture : public pipeline_testing::PipelineFixture {
 protected:
  // An input DMA writing `buffer` (or an output DMA reading it) of a 1-D image of `bytes` bytes;
  // no description when `bytes` is 0.
  PipelineStage* AddDmaWithSize(const std::string& name, const std::string& buffer, bool is_input, int64_t bytes) {
    PipelineStage* stage = AddDma(name, buffer, is_input);
    if (bytes > 0) {
      stage->dma_operation()->buffer = std::make_unique<BufferDescription>(DmaBufferLayout::Create1D(bytes, 8));
    }
    return stage;
  }
  // Connects the stages and sizes every buffer (SizeBuffer).
  void Connect(int64_t width = 64, int64_t height = 16) {
    pipeline_.ConnectStages();
    for (PipelineBuffer* buffer : pipeline_.buffers()) SizeBuffer(buffer, width, height);
  }
  static void SizeBuffer(PipelineBuffer* buffer, int64_t width, int64_t height) {
    mapping_testing::SizeBuffer(buffer, width, height);
  }
  PipelineBuffer* Buffer(const std::string& name) {
    PipelineBuffer* buffer = pipeline_.FindBufferByName(name);
    EXPECT_NE(buffer, nullptr) << name;
    return buffer;
  }
  PipelineStage* Stage(const std::string& name) {
    for (PipelineStage* stage : pipeline_.stages()) {
      if (stage->name() == name) return stage;
    }
    ADD_FAILURE() << "no stage " << name;
    return nullptr;
  }
  static std::string NodeOf(const PipelineNode* node, int32_t slice = 0) { return mapping_testing::NodeOf(node, slice); }
};

}  // namespace mapping_testing

#endif  // IPU_COMPILER_MAPPING_MAPPING_TEST_UTIL_H_
