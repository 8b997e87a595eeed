// The post-processing steps called one after the other on a 3x3 blur followed by a pointwise stage:
// regions, balancing and cloning, regions again, boundary matching, pruning, sizing and mapping.
#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "ipu/compiler/analysis/access_analysis_test_util.h"
#include "ipu/compiler/analysis/traversal_loop_info.h"
#include "ipu/compiler/mapping/access_boundary_matcher.h"
#include "ipu/compiler/mapping/image_region_calculator.h"
#include "ipu/compiler/mapping/ipu_target.h"
#include "ipu/compiler/mapping/mapping_test_util.h"
#include "ipu/compiler/mapping/pipeline_mapper.h"
#include "ipu/compiler/mapping/pipeline_pruner.h"
#include "ipu/compiler/mapping/post_processing_test_util.h"
#include "ipu/compiler/mapping/spatial_load_balancer.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/representation/pipeline_utils.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"

namespace mapping {
namespace {

using post_processing_testing::DmaPipeline;

// A lowered kernel stepping 16 x 8 over 64 x 64 pixels that reads `in` (with the row blocks above and
// below when `neighbours`, a vertical blur) and writes `out`.
std::string LoweredKernel(const std::string& name, const std::string& in, const std::string& out, bool neighbours) {
  // The bracketed name starts a kernel section, which lets the test join two kernels into one
  // string and have two programs made from it.
  return "[" + name + "]\n!visa\n" + access_testing::RowKernel(in, out, neighbours);
}

// The steps run in a fixed order, since each works on the stages and regions left by the one
// before. The final checks look at sizes and regions, not at the particular nodes chosen.
TEST(PostProcessingTest, BlurThenPointwiseEndsWithSizedLineBuffers) {
  // The name __b is written by the first kernel and read by the second, which is what links the
  // two stages.
  DmaPipeline p(LoweredKernel("blur", "__a", "__b", true) + LoweredKernel("pointwise", "__b", "__c", false));
  p.AddDma("__a", true, 0, 0, 64, 32);
  p.AddDma("__c", false, 0, 0, 64, 32);
  Pipeline& pipeline = p.pipeline();
  // Each program needs its traversal strides and access information before the stages are
  // connected and the regions are calculated from them.
  for (PipelineStage* stage : pipeline.compute_stages()) {
    translation::testing::SetBlockHeads(stage->program());
    stage->program()->traversal_method().stride_x = 16;
    stage->program()->traversal_method().stride_y = 8;
    analysis::StoreBufferAccessLists(stage->program());
    analysis::UpdateBufferAccessRegions(stage->program());
  }
  pipeline.ConnectStages();
  IpuDescription desc = mapping_testing::MakeTestIpuDescription(4, 5, true);
  // The processor's SIMD size is set to the 16 x 8 step of the kernels.
  desc.stp_desc.simd_width_ = 16;
  desc.stp_desc.simd_height_ = 8;
  pipeline.SetTraversalStrides(desc, translation::TranslatorOptions());
  pipeline.UpdatePreloadBufferLists();

  std::unique_ptr<IpuTarget> target = mapping_testing::MakeTestIpuTarget(desc);
  translation::TranslatorOptions options;

  ImageRegionCalculator(&pipeline, options).CalculateImageRegions();
  SpatialLoadBalancer balancer(&pipeline, target.get(), options, 2);
  balancer.Transform();
  EXPECT_EQ(balancer.clone_factor(), 2);
  // Two compute stages, each split in two by the clone factor, make four.
  EXPECT_EQ(pipeline.compute_stages().size(), 4u);
  // Balancing added stages, so the regions calculated before it no longer describe the whole
  // pipeline. Boundary matching needs the new ones.
  ImageRegionCalculator(&pipeline, options).CalculateImageRegions();
  AccessBoundaryMatcher(&pipeline, options.match_boundaries_, options.allow_shifted_dma_stages_,
                        options.cover_input_regions_)
      .Transform();
  PipelinePruner(&pipeline).Transform();
  // Sizing comes after pruning so that it works on the stages and buffers that remain.
  CalculatePipelineBufferSizes(&pipeline, *target, options);
  CreatePipelineMapper(&pipeline, target.get(), options)->MapPipeline();

  int sized = 0;
  for (const PipelineBuffer* buffer : pipeline.buffers()) {
    SCOPED_TRACE(buffer->ToString());
    if (!DoesRequireMapping(buffer)) continue;
    EXPECT_TRUE(buffer->preferred_mapping().mapping.IsValid()) << "Buffer: " << buffer->name() << " has invalid size.";
    ++sized;
  }
  // Guards the loop above, which would pass without checking anything if no buffer needed a line
  // buffer.
  EXPECT_GE(sized, 4);
  // Covers the clones too, which had no region before the second calculation.
  for (const PipelineStage* stage : pipeline.compute_stages()) EXPECT_TRUE(stage->image_region().IsValid());
}

}  // namespace
}  // namespace mapping
