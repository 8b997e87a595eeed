// Access-boundary matching: the shift arithmetic as a table, and the matcher with the region
// calculation on pipelines read from text with load and store DMA stages.
#include "ipu/compiler/mapping/access_boundary_matcher.h"

#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "ipu/compiler/mapping/image_region_calculator.h"
#include "ipu/compiler/mapping/post_processing_test_util.h"
#include "ipu/compiler/representation/ir_test_util.h"

namespace mapping {
namespace {

using post_processing_testing::BlurKernel;
using post_processing_testing::DmaPipeline;
using post_processing_testing::Kernel;
using post_processing_testing::Text;

TEST(AccessBoundaryShiftTest, ShiftsRoundToFourThenWrapAtTheStride) {
  struct Case {
    int64_t raw;
    int32_t stride;
    int64_t expected;
  } cases[] = {{5, 4, 0}, {3, 16, 4}, {0, 16, 0}, {17, 16, 4}, {16, 16, 0}, {-3, 16, 0}, {-5, 16, 12}, {9, 64, 12}};
  for (const Case& c : cases) {
    EXPECT_EQ(NormalizeBoundaryShift(c.raw, c.stride), c.expected) << c.raw << " stride " << c.stride;
  }
}

TEST(AccessBoundaryShiftTest, TotalShiftRoundsToTheKernelAlignment) {
  translation::ShiftAmount raw;
  raw.x = 3;
  raw.y = 5;
  EXPECT_EQ(Text(RoundTotalShift(raw, nullptr)), "(4x8)");
  StartAddressAlignment alignment;
  alignment.x_factor = 8;
  alignment.y_factor = 3;
  EXPECT_EQ(Text(RoundTotalShift(raw, &alignment)), "(8x9)");
}

class AccessBoundaryMatcherTest : public ir_testing::FatalTextTest {
 protected:
  translation::TranslatorOptions options_;
};

TEST_F(AccessBoundaryMatcherTest, UnalignedKernelStops) {
  DmaPipeline p(Kernel("f", "__a", "__b",
                       ".property __start_address_alignment_x=8\n.property __start_address_alignment_y=1\n"));
  p.AddDma("__a", true, 0, 0, 64, 16);
  p.AddDma("__b", false, 0, 0, 32, 16);
  p.Connect();
  ImageRegionCalculator(&p.pipeline(), options_).CalculateImageRegions();
  p.Stage("f")->set_image_region({4, 35, 0, 15});
  EXPECT_FATAL(AccessBoundaryMatcher(&p.pipeline(), true, true, false).Transform(), "access_boundary_matcher.cc",
               "Check failed: IsRegionStartAligned(alignment, stage->image_region()) Kernel f start address not "
               "aligned:  alu_region (4,35:0,15), alignment 8:1/0:0");
}

// load a -> blur -> b -> pointwise -> c -> store, shaped with the matcher.
std::unique_ptr<DmaPipeline> BlurPipeline() {
  auto p = std::make_unique<DmaPipeline>(BlurKernel("blur", "__a", "__b", 1) + Kernel("pointwise", "__b", "__c"));
  p->AddDma("__a", true, 0, 0, 64, 32);
  p->AddDma("__c", false, 0, 0, 32, 16);
  p->Connect();
  return p;
}

std::string Regions(Pipeline& pipeline) {
  std::string regions;
  for (PipelineStage* stage : pipeline.stages()) regions += stage->name() + Text(stage->image_region()) + " ";
  return regions;
}

TEST_F(AccessBoundaryMatcherTest, ShapeOfABlurPipeline) {
  std::unique_ptr<DmaPipeline> p = BlurPipeline();
  CalculatePipelineShape(&p->pipeline(), options_);
  // The blur starts reading its DMA-written input 4 rows up: shifted in y only (a DMA producer
  // never shifts x); the stages after it follow; the load ends where its buffer ends.
  EXPECT_EQ(Regions(p->pipeline()), "blur(0,31:-4,15) pointwise(0,31:-4,15) load___a(0,32:0,31) store___c(0,31:-4,15) ");
  // Without matching the stages keep the rows of their outputs.
  std::unique_ptr<DmaPipeline> q = BlurPipeline();
  options_.match_boundaries_ = false;
  CalculatePipelineShape(&q->pipeline(), options_);
  EXPECT_EQ(Regions(q->pipeline()), "blur(0,31:0,15) pointwise(0,31:0,15) load___a(0,32:0,31) store___c(0,31:0,15) ");
}

TEST_F(AccessBoundaryMatcherTest, CoveringGrowsInWholeStrides) {
  for (bool cover : {false, true}) {
    SCOPED_TRACE(cover);
    std::unique_ptr<DmaPipeline> p = BlurPipeline();
    CalculatePipelineShape(&p->pipeline(), options_);
    PipelineStage* blur = p->Stage("blur");
    // Four rows from -4: the blur reads rows up to 12 of a, whose region ends at row 16.
    blur->set_image_region({0, 31, -4, -1});
    AccessBoundaryMatcher matcher(&p->pipeline(), false, true, cover);
    EXPECT_FALSE(matcher.EndCovered(blur, false));
    EXPECT_TRUE(matcher.EndCovered(blur, true));
    EXPECT_TRUE(matcher.StartCovered(blur, false));
    matcher.Transform();
    EXPECT_EQ(Text(blur->image_region()), cover ? "(0,31:-4,15)" : "(0,31:-4,-1)");
    if (cover) {
      for (PipelineStage* stage : p->pipeline().stages()) {
        SCOPED_TRACE(stage->name());
        for (bool is_x : {true, false}) {
          EXPECT_TRUE(matcher.StartCovered(stage, is_x));
          EXPECT_TRUE(matcher.EndCovered(stage, is_x));
        }
      }
    }
  }
}

}  // namespace
}  // namespace mapping
