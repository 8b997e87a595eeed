// The clone-factor limits of the balancer and the cloning of stages and buffers, on pipelines read
// from text with load and store DMA stages.
#include "ipu/compiler/mapping/spatial_load_balancer.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/mapping/image_region_calculator.h"
#include "ipu/compiler/mapping/ipu_target.h"
#include "ipu/compiler/mapping/mapping_test_util.h"
#include "ipu/compiler/mapping/post_processing_test_util.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"

namespace mapping {
namespace {

using post_processing_testing::DmaPipeline;
using post_processing_testing::Kernel;

// A target of `stps` processors with `channels` general DMA channels and room for 64 consumers.
std::unique_ptr<IpuTarget> MakeTarget(int32_t stps, int32_t channels, int32_t consumers = 64) {
  IpuDescription desc = mapping_testing::MakeTestIpuDescription(stps, stps + 1, false);
  desc.dma_desc.num_channels = channels;
  desc.lbp_desc.max_num_line_buffer_consumers = consumers;
  desc.stp_desc.simd_width_ = 16;
  desc.stp_desc.simd_height_ = 16;
  IpuResources resources;
  for (int32_t s = 1; s <= stps; ++s) resources.stp_ids.push_back(s);
  for (int32_t l = 0; l <= stps; ++l) resources.lbp_ids.push_back(l);
  for (int32_t c = 0; c < channels; ++c) resources.dma.core_dma_channels.push_back(c);
  std::string error;
  std::unique_ptr<IpuTarget> target = CreateIpuTarget(desc, desc.dma_desc, resources, &error);
  EXPECT_NE(target, nullptr) << error;
  return target;
}

// load a -> A -> b -> B -> c -> store (more stages when `stages` > 2), 1024 pixels wide.
std::unique_ptr<DmaPipeline> Chain(int stages) {
  std::string text;
  for (int i = 0; i < stages; ++i) {
    text += Kernel("S" + std::to_string(i), "__b" + std::to_string(i), "__b" + std::to_string(i + 1));
  }
  auto p = std::make_unique<DmaPipeline>(text);
  p->AddDma("__b0", true, 0, 0, 1024, 16);
  p->AddDma("__b" + std::to_string(stages), false, 0, 0, 1024, 16);
  p->Connect();
  for (PipelineStage* stage : p->pipeline().dma_stages()) stage->set_image_region({0, 1023, 0, 15});
  p->pipeline().UpdatePreloadBufferLists();
  return p;
}

class SpatialLoadBalancerTest : public ir_testing::FatalTextTest {
 protected:
  translation::TranslatorOptions options_;
};

TEST_F(SpatialLoadBalancerTest, CloneFactorLimits) {
  struct Case {
    const char* name;
    int stages, stps, channels, consumers;
    bool clone_dma_inputs;
    int32_t expected;
  } cases[] = {
      {"3 stages on 8 processors", 3, 8, 16, 64, true, 2},
      {"DMA limit with cloned inputs: 16 / 2", 1, 64, 16, 64, true, 8},
      {"DMA limit with shared inputs: (16 - 1) / 1", 1, 64, 16, 64, false, 15},
      {"consumer limit with shared inputs", 1, 64, 16, 4, false, 4},
      {"consumer limit does not bind cloned inputs", 1, 64, 16, 4, true, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<DmaPipeline> p = Chain(c.stages);
    std::unique_ptr<IpuTarget> target = MakeTarget(c.stps, c.channels, c.consumers);
    options_.clone_dma_inputs_ = c.clone_dma_inputs;
    SpatialLoadBalancer balancer(&p->pipeline(), target.get(), options_, 0);
    EXPECT_EQ(balancer.ComputeMaxCloneFactor(p->pipeline().compute_stages()), c.expected);
  }
}

TEST_F(SpatialLoadBalancerTest, DmaChannels) {
  // Not enough channels for one clone's output stops; a pipeline that needs no channel per clone is
  // limited only by the other limits.
  {
    std::unique_ptr<DmaPipeline> p = Chain(1);
    std::unique_ptr<IpuTarget> target = MakeTarget(8, 1);
    options_.clone_dma_inputs_ = false;
    SpatialLoadBalancer balancer(&p->pipeline(), target.get(), options_, 0);
    EXPECT_FATAL(balancer.ComputeMaxCloneFactor(p->pipeline().compute_stages()), "spatial_load_balancer.cc",
                 "Check failed: max_dma_clone > 0 More dma channels are required by this pipeline than available.");
  }
  DmaPipeline p(Kernel("f", "__a", "__b") + Kernel("g", "__b", "__a2"));
  p.Connect();
  std::unique_ptr<IpuTarget> target = MakeTarget(8, 0);
  SpatialLoadBalancer balancer(&p.pipeline(), target.get(), options_, 0);
  EXPECT_EQ(balancer.ComputeMaxCloneFactor(p.pipeline().compute_stages()), 4);
}

TEST_F(SpatialLoadBalancerTest, ClonesStagesAndBuffers) {
  for (bool clone_dma_inputs : {false, true}) {
    SCOPED_TRACE(clone_dma_inputs);
    std::unique_ptr<DmaPipeline> p = Chain(2);
    Pipeline& pipeline = p->pipeline();
    std::unique_ptr<IpuTarget> target = MakeTarget(16, 16);
    options_.clone_dma_inputs_ = clone_dma_inputs;
    SpatialLoadBalancer balancer(&pipeline, target.get(), options_, 3);
    balancer.Transform();
    EXPECT_EQ(balancer.clone_factor(), 3);
    ASSERT_EQ(pipeline.compute_stages().size(), 6u);
    int copies_of_a = 0;
    for (PipelineStage* stage : pipeline.compute_stages()) {
      EXPECT_TRUE(stage->is_cloned());
      if (stage->name() == "S0") ++copies_of_a;
      ASSERT_EQ(stage->input_buffers().size(), 1u);
      ASSERT_EQ(stage->output_buffers().size(), 1u);
    }
    EXPECT_EQ(copies_of_a, 3);
    // Each copy of A writes its own inner buffer, read by the copy of B of the same clone.
    std::vector<PipelineBuffer*> inner;
    for (PipelineBuffer* buffer : pipeline.buffers()) {
      if (buffer->name() == "__b1") inner.push_back(buffer);
    }
    ASSERT_EQ(inner.size(), 3u);
    for (PipelineBuffer* buffer : inner) {
      ASSERT_EQ(buffer->writers().size(), 1u);
      ASSERT_EQ(buffer->readers().size(), 1u);
      EXPECT_EQ(buffer->writers()[0]->name(), "S0");
      EXPECT_EQ(buffer->readers()[0]->name(), "S1");
    }
    EXPECT_EQ(p->Stage("store___b2")->input_buffers().size(), 3u);
    EXPECT_EQ(p->Stage("load___b0")->output_buffers().size(), clone_dma_inputs ? 3u : 1u);
    if (!clone_dma_inputs) {
      EXPECT_EQ(pipeline.FindBufferByName("__b0")->readers().size(), 3u);
    }
  }
}

// Pixels (x, y) -> value of plane 0 of buffers, by buffer object: clones share their names.
using BufferImages = std::map<const PipelineBuffer*, std::map<std::pair<int64_t, int64_t>, int64_t>>;

// Runs the compute stages in topological order on the stencil core at buffer coordinates, each over
// the sheets that cover its image region; a stage reads its input buffers as their writers left
// them (`source` for a buffer a DMA stage loads) and writes its output buffers.
BufferImages RunOverRegions(const StencilProcessorDescription& d, const Pipeline& pipeline,
                            const std::function<int64_t(int64_t, int64_t)>& source) {
  BufferImages images;
  for (const PipelineStage* stage : pipeline.topological_order()) {
    if (!stage->IsComputeStage()) continue;
    const base::ImageRegion& region = stage->image_region();
    std::vector<std::pair<int64_t, int64_t>> origins;
    for (int64_t y = region.top; y <= region.bottom; y += d.simd_height_) {
      for (int64_t x = region.left; x <= region.right; x += d.simd_width_) origins.emplace_back(x, y);
    }
    std::unique_ptr<platform::StencilCore> core = translation::testing::RunSheetsAt(
        d, *stage->program(), origins, [](Program*) { return std::map<int64_t, int64_t>(); },
        [&](const Program& runnable, platform::StencilCore* c) {
          for (const PipelineBuffer* buffer : stage->input_buffers()) {
            const int64_t id = translation::testing::GridBufferId(runnable, buffer->name(), IO_INPUT);
            ASSERT_GE(id, 0) << buffer->name();
            const bool loaded = buffer->GetUniqueWriter() != nullptr && buffer->GetUniqueWriter()->IsDmaStage();
            const auto& written = images[buffer];
            for (int64_t y = region.top - 2 * d.simd_height_; y <= region.bottom + 2 * d.simd_height_; ++y) {
              for (int64_t x = region.left - 2 * d.simd_width_; x <= region.right + 2 * d.simd_width_; ++x) {
                const auto it = written.find({x, y});
                if (!loaded && it == written.end()) continue;
                c->input_memory().Set(static_cast<uint32_t>(1024 * id), static_cast<uint32_t>(x),
                                      static_cast<uint32_t>(y), loaded ? source(x, y) : it->second);
              }
            }
          }
        });
    if (core == nullptr) return {};
    for (const PipelineBuffer* buffer : stage->output_buffers()) {
      const int64_t id = translation::testing::GridBufferId(*stage->program(), buffer->name(), IO_OUTPUT);
      for (const auto& [key, value] : core->output_memory().values()) {
        const auto& [index, x, y] = key;
        if (static_cast<int64_t>(index) != 1024 * id) continue;
        images[buffer][{static_cast<int32_t>(x), static_cast<int32_t>(y)}] = value;
      }
    }
  }
  return images;
}

// The image the output DMA stage stores: of each buffer it reads, the pixels inside that buffer's
// region (each clone's strip), each stored once.
std::map<std::pair<int64_t, int64_t>, int64_t> StoredImage(const PipelineStage* store, const BufferImages& images) {
  std::map<std::pair<int64_t, int64_t>, int64_t> stored;
  for (const PipelineBuffer* buffer : store->input_buffers()) {
    const base::ImageRegion& region = buffer->image_region();
    if (images.count(buffer) == 0) continue;
    for (const auto& [pixel, value] : images.at(buffer)) {
      if (pixel.first < region.left || pixel.first > region.right || pixel.second < region.top ||
          pixel.second > region.bottom) {
        continue;
      }
      EXPECT_EQ(stored.count(pixel), 0u) << "pixel (" << pixel.first << ", " << pixel.second << ") stored twice";
      stored[pixel] = value;
    }
  }
  return stored;
}

// A 3x3 stage and a 3x3 stage after it over 64 x 16 pixels, cloned by 2 and by 4 (strips of 32 and
// 16 columns, the first stage's clones with the halo the second reads): the clones' strips stored
// together are the image of the uncloned pipeline.
TEST_F(SpatialLoadBalancerTest, ClonedPipelineComputesTheSameImage) {
  const StencilProcessorDescription d = translation::testing::DefaultStencilProcessorDescription();
  const auto source = [](int64_t x, int64_t y) { return ((x + 40) * 7 + (y + 40) * (x + 43)) % 17; };
  std::map<std::pair<int64_t, int64_t>, int64_t> reference;
  for (int factor : {1, 2, 4}) {
    SCOPED_TRACE(factor);
    DmaPipeline p(translation::testing::Stencil3x3Text("S0", "__b0", "__b1", 1) +
                  translation::testing::Stencil3x3Text("S1", "__b1", "__b2", 3));
    p.AddDma("__b0", true, 0, 0, 64, 16);
    p.AddDma("__b2", false, 0, 0, 64, 16);
    p.Connect();
    Pipeline& pipeline = p.pipeline();
    pipeline.UpdatePreloadBufferLists();
    std::unique_ptr<IpuTarget> target = MakeTarget(16, 16);
    ImageRegionCalculator(&pipeline, options_).CalculateImageRegions();
    SpatialLoadBalancer balancer(&pipeline, target.get(), options_, factor);
    balancer.Transform();
    EXPECT_EQ(balancer.clone_factor(), factor);
    EXPECT_EQ(pipeline.compute_stages().size(), 2u * static_cast<size_t>(factor));
    ImageRegionCalculator(&pipeline, options_).CalculateImageRegions();
    const std::map<std::pair<int64_t, int64_t>, int64_t> stored =
        StoredImage(p.Stage("store___b2"), RunOverRegions(d, pipeline, source));
    EXPECT_EQ(stored.size(), 64u * 16u);
    if (factor == 1) {
      reference = stored;
    } else {
      EXPECT_TRUE(stored == reference);
    }
  }
}

TEST_F(SpatialLoadBalancerTest, FactorOneClonesNothing) {
  std::unique_ptr<DmaPipeline> p = Chain(2);
  std::unique_ptr<IpuTarget> target = MakeTarget(16, 16);
  SpatialLoadBalancer balancer(&p->pipeline(), target.get(), options_, 1);
  balancer.Transform();
  EXPECT_EQ(balancer.clone_factor(), 1);
  EXPECT_EQ(p->pipeline().compute_stages().size(), 2u);
}

}  // namespace
}  // namespace mapping
