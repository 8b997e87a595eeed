// Manual image regions on pipelines read from text with load and store DMA stages, and the
// super- and sub-pixel transformations of whole stages.
#include "ipu/compiler/mapping/manual_image_regions.h"

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/mapping/automatic_pixel_packing.h"
#include "ipu/compiler/mapping/post_processing_test_util.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/representation/parser_test_util.h"
#include "ipu/compiler/representation/pipeline.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/hal/buffer_description.h"

namespace mapping {
namespace {

using post_processing_testing::DmaPipeline;
using post_processing_testing::Kernel;
using post_processing_testing::Text;

class ManualImageRegionsTest : public ir_testing::FatalTextTest {
 protected:
  // Stays at its defaults in the tests of this fixture, so the regions they expect come from the
  // program text and the DMA transfers alone.
  translation::TranslatorOptions options_;
};

// Two kernels are joined by one buffer, with a load at the front and a store at the end. Only the
// middle buffer has manual regions, so this covers both sources of a region in a single
// calculation.
TEST_F(ManualImageRegionsTest, BuffersTakeManualAndDmaRegions) {
  // a -> f -> mid -> g -> b; mid has the same manual region in both programs, a and b take their DMA
  // regions (a starts at x 6: left rounded down to 4, right from the unrounded start).
  DmaPipeline p(Kernel("f", "__a", "__mid", ".buffer_image_region __mid 0 31 0 15\n") +
                Kernel("g", "__mid", "__b", ".buffer_image_region __mid 0 31 0 15\n"));
  // The transfer covers x 6 to 6 + 10 - 1 = 15 and y 2 to 2 + 14 - 1 = 15. With the left edge
  // taken down to 4 and the top edge to 0, the region expected below is (4,15:0,15).
  p.AddDma("__a", true, 6, 2, 10, 14);
  p.AddDma("__b", false, 0, 0, 32, 16);
  p.Connect();
  CalculateManualImageRegions(&p.pipeline(), options_);
  EXPECT_EQ(p.Region("__mid"), "(0,31:0,15)");
  EXPECT_EQ(p.Region("__a"), "(4,15:0,15)");
  // The load stage and the buffer it fills must end with the same region, rounded edges included.
  EXPECT_EQ(Text(p.Stage("load___a")->image_region()), "(4,15:0,15)");
  EXPECT_EQ(p.Region("__b"), "(0,31:0,15)");
  // The compute stage gets a single execution point instead of the 32 x 16 extent of its buffers:
  // with manual regions, the buffer sizes don't decide the stage region.
  EXPECT_EQ(Text(p.Stage("f")->image_region()), "(0,0:0,0)");
  EXPECT_EQ(p.pipeline().FindBufferByName("__mid")->component_range(), base::Range(0, 0));
}

// Each case trips a different check, in this order: two programs disagree about a shared buffer, a
// program disagrees with a DMA transfer, and a buffer has no source for its region at all.
TEST_F(ManualImageRegionsTest, InconsistentRegionsStop) {
  struct Case {
    std::string f_lines, g_lines, a_region;
    const char* fatal;
  } cases[] = {
      {".buffer_image_region __mid 0 31 0 15\n", ".buffer_image_region __mid 0 63 0 15\n", "",
       "Check failed: manual_override == current_region Inconsistent manual image region override found for __mid: (0,31:0,15) vs (0,63:0,15)"},
      // A manual region on a DMA buffer that its transfer contradicts.
      {".buffer_image_region __mid 0 31 0 15\n.buffer_image_region __a 0 7 0 15\n",
       ".buffer_image_region __mid 0 31 0 15\n", "",
       "Check failed: output->image_region() == dma_region Found inconsistent manual region override for __a: (0,7:0,15) and (0,31:0,15)"},
      // mid has no region anywhere and no DMA stage.
      {".buffer_image_region __a 0 31 0 15\n", ".buffer_image_region __b 0 31 0 15\n", "",
       "Check failed: dma_buffers_.find(buffer->name()) != dma_buffers_.end() If any buffer specifies a manual buffer image region, all buffers must specify a manual buffer image "
       "region. __mid does not have one."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fatal);
    DmaPipeline p(Kernel("f", "__a", "__mid", c.f_lines) + Kernel("g", "__mid", "__b", c.g_lines));
    // Both transfers are 32 x 16 at the origin, which is the region (0,31:0,15). The second case's
    // 0 to 7 override of __a contradicts it. The overrides of the third case agree with it, which
    // leaves __mid as that case's sole reason to stop.
    p.AddDma("__a", true, 0, 0, 32, 16);
    p.AddDma("__b", false, 0, 0, 32, 16);
    p.Connect();
    EXPECT_FATAL(CalculateManualImageRegions(&p.pipeline(), options_), "manual_image_regions.cc", c.fatal);
  }
}

class PixelPackingTest : public ir_testing::FatalTextTest {
 protected:
  // The transformations take a processor description as an argument, so a 16 x 16 array is set by
  // hand and no device is needed.
  PixelPackingTest() {
    stp_desc_.simd_width_ = 16;
    stp_desc_.simd_height_ = 16;
  }
  StencilProcessorDescription stp_desc_;
  translation::TranslatorOptions options_;
};

// The kernel name decides whether a stage is rewritten. Both kernels start from the same region,
// so a difference afterwards can come only from that choice.
TEST_F(PixelPackingTest, SuperPixelHalvesTheNamedKernelsOnly) {
  parser_testing::ParsedPipeline parsed(Kernel("denoised", "__a", "__b") + Kernel("corrected.denoised", "__b", "__c"));
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  parsed.pipeline().ConnectStages();
  // The region holds 64 x 32 execution points. Covering 2 x 2 pixels with each point leaves 32 x
  // 16 of them, so the last column goes from 63 to 31 and the last row from 31 to 15.
  for (PipelineStage* stage : parsed.pipeline().compute_stages()) stage->set_image_region({0, 63, 0, 31});
  AutomaticSuperPixel(&parsed.pipeline(), stp_desc_, options_).Transform();
  EXPECT_EQ(Text(parsed.pipeline().compute_stages()[0]->image_region()), "(0,31:0,15)");
  EXPECT_EQ(Text(parsed.pipeline().compute_stages()[1]->image_region()), "(0,63:0,31)");
  // The rewritten kernel writes 2 x 2 pixels per execution point.
  EXPECT_EQ(parsed.pipeline().compute_stages()[0]->program()->GetIOBufferWithName("__b")->scale_x_, 2);
  // The part after the dot matters as well: the same "corrected" prefix is accepted with one
  // suffix and refused with the other, which matches the stage left unchanged above.
  EXPECT_TRUE(IsSuperPixelKernel("corrected.ipu_camera_pipe"));
  EXPECT_FALSE(IsSuperPixelKernel("corrected.denoised"));
}

// Each case spoils one bound. Columns 1 to 64 are an even count, so it is the odd start that is
// refused; 0 to 62 leaves an odd count of 63 columns. A first row of -1 gives the remainder -1,
// because % in C++ takes the sign of the dividend.
TEST_F(PixelPackingTest, SuperPixelRefusesOddBounds) {
  const struct {
    base::ImageRegion region;
    const char* remainder;
  } cases[] = {{{1, 64, 0, 31}, "1"}, {{0, 62, 0, 31}, "1"}, {{0, 63, -1, 31}, "-1"}};
  for (const auto& c : cases) {
    const base::ImageRegion& region = c.region;
    SCOPED_TRACE(Text(region));
    parser_testing::ParsedPipeline parsed(Kernel("corrected", "__a", "__b"));
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    parsed.pipeline().ConnectStages();
    parsed.pipeline().compute_stages()[0]->set_image_region(region);
    // The check sits in the division helper, so the expected source file is math_helpers.cc and
    // not that of the transformation.
    EXPECT_FATAL(AutomaticSuperPixel(&parsed.pipeline(), stp_desc_, options_).Transform(), "math_helpers.cc",
                 std::string("Check failed: 0 == a % b (0 vs. ") + c.remainder + ") ");
  }
}

// The first kernel carries the rate 2 as a program property and the second has none, so the test
// also shows that the rate belongs to a program and not to the pipeline.
TEST_F(PixelPackingTest, SubPixelScalesRegionAndAlignment) {
  parser_testing::ParsedPipeline parsed(
      Kernel("k", "__a", "__b",
             ".property __translator_option_subsample_rate=2\n.property __start_address_alignment_x=3\n") +
      Kernel("plain", "__b", "__c"));
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  parsed.pipeline().ConnectStages();
  for (PipelineStage* stage : parsed.pipeline().compute_stages()) stage->set_image_region({0, 31, 0, 15});
  options_.subsample_rate_ = 4;  // the global option does not apply to a program without the property
  AutomaticSubPixel(&parsed.pipeline(), stp_desc_, options_).Transform();
  const PipelineStage* k = parsed.pipeline().compute_stages()[0];
  // The rate applies to both axes: 32 x 16 points become 64 x 32, which ends at column 63 and row
  // 31.
  EXPECT_EQ(Text(k->image_region()), "(0,63:0,31)");
  // The x alignment of 3 is multiplied by the rate, giving 6. No property sets the y alignment;
  // its result of 2 is 1 times the rate.
  EXPECT_EQ(k->program()->GetStartAddressAlignment().x_factor, 6);
  EXPECT_EQ(k->program()->GetStartAddressAlignment().y_factor, 2);
  EXPECT_EQ(Text(parsed.pipeline().compute_stages()[1]->image_region()), "(0,31:0,15)");
}

// Zero and a negative rate get through reading and connecting the pipeline and are refused when
// the transformation looks at the property. The message must name the value, the property and the
// program.
TEST_F(PixelPackingTest, SubPixelRefusesBadRate) {
  for (const char* rate : {"0", "-3"}) {
    parser_testing::ParsedPipeline parsed(
        Kernel("k", "__a", "__b", std::string(".property __translator_option_subsample_rate=") + rate + "\n"));
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    parsed.pipeline().ConnectStages();
    EXPECT_FATAL(AutomaticSubPixel(&parsed.pipeline(), stp_desc_, options_).Transform(), "automatic_pixel_packing.cc",
                 std::string("Check failed: value > 0 Invalid value '") + rate +
                     "' for program property __translator_option_subsample_rate of k: the rate must be at least 1");
  }
}

}  // namespace
}  // namespace mapping
