// Gather-stage extraction on pipelines read from text: a coordinate kernel and a coordinate DMA
// stage per gathering stage, the data DMA flagged with the same FIFO id, and the refusals.
#include "ipu/compiler/mapping/gather_stage_extractor.h"

#include <algorithm>
#include <string>

#include "gtest/gtest.h"
#include "ipu/compiler/mapping/post_processing_test_util.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/representation/pipeline_helpers.h"
#include "ipu/compiler/translation/coordinate_kernel_generation.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"

namespace mapping {
namespace {

using post_processing_testing::DmaPipeline;
using post_processing_testing::GatherKernel;
using post_processing_testing::Kernel;

// Compares pointers, so it asks for this very stage and not for one of the same name.
bool Contains(const std::vector<PipelineStage*>& stages, const PipelineStage* stage) {
  return std::find(stages.begin(), stages.end(), stage) != stages.end();
}

class GatherStageExtractorTest : public ir_testing::FatalTextTest {
 protected:
  // The extractor keeps a pointer to this description, so it lives in the fixture and outlasts
  // each Transform call.
  StencilProcessorDescription stp_desc_ = translation::testing::DefaultStencilProcessorDescription();
};

TEST_F(GatherStageExtractorTest, TwoGathersGetConsecutiveFifosAndCoordinateStages) {
  DmaPipeline p(GatherKernel("a", "__img1", "__out1") + GatherKernel("b", "__img2", "__out2"));
  p.AddDma("__img1", true, 0, 0, 64, 32);
  p.AddDma("__img2", true, 0, 0, 64, 32);
  p.AddDma("__out1", false, 0, 0, 64, 32);
  p.AddDma("__out2", false, 0, 0, 64, 32);
  p.Connect();
  // Reading the next id does not use it up. Ids go on counting across tests in one process, so the
  // expected values are relative to this one.
  const int32_t k = translation::NextCoordinateKernelId();
  // The extractor is a temporary. The stages, buffers and flags checked below belong to the
  // pipeline and outlive it.
  GatherStageExtractor(&p.pipeline(), &stp_desc_).Transform();

  Pipeline& pipeline = p.pipeline();
  // Two gathering stages plus two coordinate kernels make 4, and four transfers plus two
  // coordinate transfers make 6.
  ASSERT_EQ(pipeline.compute_stages().size(), 4u);
  ASSERT_EQ(pipeline.dma_stages().size(), 6u);
  int index = 0;
  for (const std::string& name : {std::string("a"), std::string("b")}) {
    SCOPED_TRACE(name);
    // Stages are handled in pipeline order, so a gets id k and b gets k + 1.
    const int32_t fifo = k + index;
    const std::string image = index == 0 ? "__img1" : "__img2";
    // The buffer name is the image name, the word coordinates and the id. For stage a with id 5 it
    // would be __img1.coordinates5.
    const std::string coordinates = image + ".coordinates" + std::to_string(fifo);
    PipelineBuffer* buffer = pipeline.FindBufferByName(coordinates);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->kind(), PipelineBuffer::INPUT_OUTPUT);
    // The coordinate kernel writes the buffer, the coordinate DMA reads it.
    ASSERT_EQ(buffer->writers().size(), 1u);
    EXPECT_EQ(buffer->writers()[0]->name(), name + ".coordinates");
    // The kernel computes its coordinates without reading a pipeline buffer, which makes it a
    // source in the stage order.
    EXPECT_TRUE(buffer->writers()[0]->input_buffers().empty());
    ASSERT_EQ(buffer->readers().size(), 1u);
    PipelineStage* coordinate_dma = buffer->readers()[0];
    ASSERT_TRUE(coordinate_dma->IsOutputDmaStage());
    // Both sides of the gather are in gather mode, so the channel allocator pairs them.
    EXPECT_TRUE(coordinate_dma->dma_operation()->gather_mode);
    EXPECT_TRUE(IsGatherCoordinateStage(coordinate_dma));
    EXPECT_TRUE(p.Operation("load_" + image)->gather_mode);
    EXPECT_TRUE(IsGatherDataStage(p.Stage("load_" + image)));
    const GatherChannelInfo& coordinate_info = coordinate_dma->dma_operation()->gather_channel_info;
    EXPECT_TRUE(coordinate_info.present);
    EXPECT_EQ(coordinate_info.type, GatherChannelInfo::kGatherCoordinate);
    EXPECT_EQ(coordinate_info.block_width, 4);
    EXPECT_EQ(coordinate_info.block_height, 4);
    EXPECT_EQ(coordinate_info.fifo_id, fifo);
    EXPECT_EQ(coordinate_dma->dma_operation()->buffer->width_, 4);
    EXPECT_EQ(coordinate_dma->dma_operation()->buffer->height_, 4);
    // Four 16-bit values per row take 4 * 2 = 8 bytes.
    EXPECT_EQ(coordinate_dma->dma_operation()->buffer->row_stride_in_bytes_, 8);
    EXPECT_NE(coordinate_dma->dma_operation()->ipu_buffer, nullptr);
    // The data side of the same FIFO: one sheet of 16 x 16 gathered pixels.
    const GatherChannelInfo& data_info = p.Operation("load_" + image)->gather_channel_info;
    EXPECT_TRUE(data_info.present);
    EXPECT_EQ(data_info.type, GatherChannelInfo::kGatherData);
    // This equality is what pairs the two transfers; the block sizes differ, 4 x 4 for coordinates
    // and 16 x 16 for data.
    EXPECT_EQ(data_info.fifo_id, fifo);
    EXPECT_EQ(data_info.block_width, 16);
    EXPECT_EQ(data_info.block_height, 16);
    // The gathering stage still reads its image, now at offset zero, and writes its output.
    PipelineStage* stage = p.Stage(name);
    // The old connections were removed and rebuilt, so an exact comparison also shows that the
    // image was not attached twice and that no coordinate buffer became an input.
    EXPECT_EQ(stage->input_buffers(), std::vector<PipelineBuffer*>{pipeline.FindBufferByName(image)});
    EXPECT_EQ(stage->program()->GetIOBufferWithName(image)->max_offset_x_, 0);
    EXPECT_TRUE(Contains(pipeline.topological_order(), coordinate_dma));
    ++index;
  }
  // Two gathers have used exactly two ids.
  EXPECT_EQ(translation::NextCoordinateKernelId(), k + 2);
}

// Without a gather no kernel is generated and nothing is queued, so the one compute stage, two
// transfers and two buffers remain as they were.
TEST_F(GatherStageExtractorTest, PipelineWithoutGathersKeepsItsStages) {
  DmaPipeline p(Kernel("a", "__img", "__out"));
  p.AddDma("__img", true, 0, 0, 64, 32);
  p.AddDma("__out", false, 0, 0, 64, 32);
  p.Connect();
  GatherStageExtractor(&p.pipeline(), &stp_desc_).Transform();
  EXPECT_EQ(p.pipeline().stages().size(), 3u);
  EXPECT_EQ(p.pipeline().buffers().size(), 2u);
  EXPECT_FALSE(p.Operation("load___img")->gather_channel_info.present);
  EXPECT_EQ(p.pipeline().topological_order().size(), 3u);
}

// Connect is not called here, so the pipeline has no buffers and Transform returns before it would
// create or resolve any.
TEST_F(GatherStageExtractorTest, PipelineWithoutBuffersGetsUnconnectedStages) {
  DmaPipeline p(GatherKernel("a", "__img", "__out"));
  p.AddDma("__img", true, 0, 0, 64, 32);
  GatherStageExtractor(&p.pipeline(), &stp_desc_).Transform();
  // The gathering stage, its image load, the coordinate kernel and the coordinate transfer.
  ASSERT_EQ(p.pipeline().stages().size(), 4u);
  for (PipelineStage* stage : p.pipeline().stages()) {
    EXPECT_TRUE(stage->input_buffers().empty());
    EXPECT_TRUE(stage->output_buffers().empty());
  }
  // The data side is flagged in the first pass, ahead of the early return.
  EXPECT_TRUE(p.Operation("load___img")->gather_channel_info.present);
}

TEST_F(GatherStageExtractorTest, GatheredBufferWithoutDmaStops) {
  // The gathered buffer __mid is written by compute stage q. No DMA stage has it as output, so the
  // lookup of the data side is fatal.
  DmaPipeline p(Kernel("q", "__img", "__mid") + GatherKernel("a", "__mid", "__out"));
  p.AddDma("__img", true, 0, 0, 64, 32);
  p.AddDma("__out", false, 0, 0, 64, 32);
  p.Connect();
  EXPECT_FATAL(GatherStageExtractor(&p.pipeline(), &stp_desc_).Transform(), "gather_stage_extractor.cc",
               "Check failed: data_dma_stage != nullptr (Gathered) Data Buffer MUST be connected to a DMA stage!");
}

}  // namespace
}  // namespace mapping
