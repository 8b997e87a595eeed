/*
 * Tests the base addresses and configurations of mapped line buffers: full-width, sliding and
 * constant sizes, padding, slices and the fatal limits. The fixture maps slice 0 of a new buffer
 * to a storage node and enters the allocation by hand, so the expected addresses are known
 * beforehand. The failure tests expect the process to stop with a given check message, which ties
 * them to the wording in the code under test.
 */
#include "ipu/compiler/mapping/linebuffer_utils.h"

#include <sstream>
#include <string>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/ipu_components.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/representation/pipeline.h"

namespace {

// Handed to EXPECT_FATAL as the name of the source file whose checks are expected to fail.
constexpr char kFile[] = "linebuffer_utils.cc";

// One buffer mapped onto one storage node, with a line buffer at `base`.
class LinebufferConfigTest : public ir_testing::FatalTextTest {
 protected:
  // Sets up slice 0 alone; a test with more slices has to map the others and enter their
  // allocations itself.
  PipelineBuffer* MakeBuffer(const LineBufferSize& size, const base::ImageRegion& region, const base::Range& components,
                             int32_t base = 64) {
    PipelineBuffer* buffer = pipeline_.CreateBuffer("img", PipelineBuffer::INPUT_OUTPUT);
    buffer->preferred_mapping().mapping = size;
    buffer->preferred_mapping().address.pool_id = 2;
    buffer->set_image_region(region);
    buffer->set_component_range(components);
    // Without this mapping the HasMappedIpuNode check in GetLinebufferBaseAddresses would stop the
    // process.
    buffer->MapToIpuNode(&storage_, 0);
    storage_.allocation_map()[mapping::BufferSlice{buffer, 0}] = mapping::LineBufferAllocation{1, base};
    return buffer;
  }

  static std::string Text(const LinebufferConfig& config) {
    std::ostringstream os;
    os << config;
    return os.str();
  }

  // Declared before pipeline_ and so destroyed after it, since the pipeline's buffers are mapped
  // to this node by pointer.
  mapping::StorageNode storage_{2, LbpDescription()};
  Pipeline pipeline_;
};

TEST_F(LinebufferConfigTest, FullWidthBuffer) {
  // Negative lower bounds and a first component of 1 exercise both signs of the offsets: -4, -8
  // and 1 become 4:8:-1. The inclusive bounds give 12 + 4 + 1 = 17 columns and 9 + 8 + 1 = 18
  // rows.
  PipelineBuffer* buffer = MakeBuffer(LineBufferSize::FullWidth(8, 4), {-4, 12, -8, 9}, {1, 3});
  EXPECT_EQ(GetLinebufferBaseAddresses(buffer, 0), (std::pair<int32_t, int32_t>(64, 0)));
  EXPECT_EQ(buffer->GetSliceLineBufferSize(0), 960);
  const LinebufferConfig config = ComputeLinebufferConfig(buffer, 0);
  // Comparing the whole text also pins the fields that a full-width size leaves at their defaults,
  // such as sb_cols and fb_offset.
  EXPECT_EQ(Text(config),
            " w: 17 h: 18 z: 3 offset: 4:8:-1 consumers: 0 fb_rows: 8 reuse_rows: 4 fb_base: 64 sb_enable: 0 "
            "sb_rows: 0 sb_cols: 0 fb_offset: 0 sb_base: 0 padding: constant(0) padding_region (0,-1:0,-1) "
            "chained: 0 mode: abstract");
}

TEST_F(LinebufferConfigTest, SlidingBufferLiesBehindItsFrameBuffer) {
  PipelineBuffer* buffer = MakeBuffer(LineBufferSize::Sliding(8, 4, 8, 4, 2), {0, 15, 0, 7}, {0, 0}, 128);
  EXPECT_EQ(buffer->GetSliceFrameBufferSize(0), 384);
  EXPECT_EQ(buffer->GetSliceSlidingLineBufferSize(0), 64);
  EXPECT_EQ(buffer->GetSliceLineBufferSize(0), 448);
  // The sliding base is the frame base plus the frame buffer's size, 128 + 384 = 512, and the two
  // parts add up to the total, 384 + 64 = 448.
  EXPECT_EQ(GetLinebufferBaseAddresses(buffer, 0), (std::pair<int32_t, int32_t>(128, 512)));
  const LinebufferConfig config = ComputeLinebufferConfig(buffer, 0);
  EXPECT_TRUE(config.sb_enable);
  EXPECT_EQ(config.sb_rows, 4);
  EXPECT_EQ(config.sb_cols, 8);
  EXPECT_EQ(config.fb_offset, 4);
  EXPECT_EQ(config.num_reuse_rows, 2);
  EXPECT_EQ(config.sb_base_addr, 512);
}

TEST_F(LinebufferConfigTest, ConstantBuffer) {
  // One entry more than 16 makes both divisions by 4 round up: 5, then 2, then 8 columns. With 16
  // entries the width would be 4. The one-pixel region has no say in the size.
  PipelineBuffer* buffer = MakeBuffer(LineBufferSize::Constant(17), {0, 0, 0, 0}, {0, 0});
  EXPECT_EQ(buffer->GetSliceLineBufferSize(0), 64);
  const LinebufferConfig config = ComputeLinebufferConfig(buffer, 0);
  EXPECT_EQ(config.image_width, 8);
  EXPECT_EQ(config.image_height, 256);
  EXPECT_EQ(config.num_components, 1);
  EXPECT_EQ(config.fb_rows, 4);
}

TEST_F(LinebufferConfigTest, PaddingTheLineBufferDoesNotPerformBecomesConstantZero) {
  // Pairs a padding with what the configuration should hold. Where the method alone decides, the
  // values to be dropped are nonzero, so a missing reset would show; the two PADDING_PERIODIC rows
  // differ only in their period.
  struct Case {
    PaddingMode method;
    int32_t value;
    PaddingMode want_method;
    int32_t want_value;
  } cases[] = {
      {PADDING_NO_PAD, 3, PADDING_CONSTANT, 0},         {PADDING_MIRROR_IMAGE, 2, PADDING_CONSTANT, 0},
      {PADDING_MIRROR_INTERIOR, 2, PADDING_CONSTANT, 0}, {PADDING_PERIODIC, 0, PADDING_CONSTANT, 0},
      {PADDING_PERIODIC, 4, PADDING_PERIODIC, 4},        {PADDING_CONSTANT, 7, PADDING_CONSTANT, 7},
      {PADDING_SYMMETRIC, 1, PADDING_SYMMETRIC, 1},      {PADDING_REPEAT_IMAGE, 1, PADDING_REPEAT_IMAGE, 1},
  };
  PipelineBuffer* buffer = MakeBuffer(LineBufferSize::FullWidth(4, 0), {0, 15, 0, 15}, {0, 0});
  for (const Case& c : cases) {
    PaddingParameter padding;
    padding.method = c.method;
    padding.value_or_period = c.value;
    // Reaches 4 pixels beyond the image on each side, to show that rewriting the method and value
    // leaves the region alone.
    padding.padding_region = base::ImageRegion(-4, 19, -4, 19);
    buffer->SetPadding(padding);
    const LinebufferConfig config = BuildLinebufferConfig(buffer, 0, 0, 0);
    EXPECT_EQ(config.padding.method, c.want_method) << c.method;
    EXPECT_EQ(config.padding.value_or_period, c.want_value) << c.method;
    EXPECT_EQ(config.padding.padding_region, padding.padding_region);
  }
}

TEST_F(LinebufferConfigTest, SlicesOfASpanningBuffer) {
  // Slice bit 4 of x: slice 1 holds columns 16 to 31 of the image as buffer columns 0 to 15.
  PipelineBuffer* buffer = MakeBuffer(LineBufferSize::FullWidth(4, 0), {0, 31, 0, 3}, {0, 0});
  // One bit of slice id makes two slices, so ids 0 and 1 are valid and 2 is the first that the
  // check at the end refuses.
  buffer->preferred_mapping().address.slice_id_width = 1;
  buffer->preferred_mapping().address.slice_id_lsb = 4;
  // Must follow the change of the slice bits and precede the mapping of slice 1, because
  // MakeBuffer mapped the buffer while it still had its default slice bits.
  buffer->ResizeIpuNodes();
  mapping::StorageNode second(3, LbpDescription());
  buffer->MapToIpuNode(&second, 1);
  second.allocation_map()[mapping::BufferSlice{buffer, 1}] = mapping::LineBufferAllocation{0, 256};
  EXPECT_EQ(GetLinebufferBaseAddresses(buffer, 1).first, 256);
  const LinebufferConfig config = ComputeLinebufferConfig(buffer, 1);
  EXPECT_EQ(config.image_width, 16);
  // The slice starts at image column 16, but the offset refers to buffer columns, which start at
  // 0.
  EXPECT_EQ(config.image_offset.x, 0);
  EXPECT_EQ(buffer->GetSliceLineBufferSize(1), 32 * 4);
  EXPECT_FATAL(GetLinebufferBaseAddresses(buffer, 2), kFile, "Check failed: slice_id < num_slices() ");
}

TEST_F(LinebufferConfigTest, LimitsAreFatal) {
  PipelineBuffer* buffer = MakeBuffer(LineBufferSize::FullWidth(4, 0), {0, 15, 0, 15}, {0, 0});
  // The expected message contains a configuration with the bad base, which the builder never
  // returns. So a valid one is built at base 0 and its base is changed afterwards.
  auto with_base = [&](int32_t fb_base) {
    LinebufferConfig config = BuildLinebufferConfig(buffer, 0, 0, 0);
    config.fb_base_addr = fb_base;
    return Text(config);
  };
  EXPECT_FATAL(BuildLinebufferConfig(buffer, 0, 48, 0), kFile,
               "Check failed: 0 == config.fb_base_address % common::hardware::kLinebufferAlignment (0 vs. 16) " +
                   with_base(48));
  buffer->preferred_mapping().mapping = LineBufferSize::FullWidth(6, 0);
  // EXPECT_EXIT searches the error output for a regular expression, so parentheses and dots are
  // escaped and the pattern may end before the message does.
  EXPECT_EXIT(BuildLinebufferConfig(buffer, 0, 0, 0), ::testing::KilledBySignal(SIGABRT),
              "Check failed: IsAlignedToNocHeight\\(config\\.fb_rows\\)  w: 16 h: 16 ");
  // 4096 passes the row alignment check and equals the exclusive limit.
  buffer->preferred_mapping().mapping = LineBufferSize::FullWidth(4096, 0);
  EXPECT_EXIT(BuildLinebufferConfig(buffer, 0, 0, 0), ::testing::KilledBySignal(SIGABRT),
              "Check failed: buffer_rows < max_buffer_rows \\(4096 vs\\. 4096\\)");
  // 8 sliding rows plus twice 2044 frame rows make 4096 again.
  buffer->preferred_mapping().mapping = LineBufferSize::Sliding(2044, 8, 4, 0, 0);
  EXPECT_EXIT(BuildLinebufferConfig(buffer, 0, 0, 0), ::testing::KilledBySignal(SIGABRT),
              "Check failed: buffer_rows < max_buffer_rows \\(4096 vs\\. 4096\\)");
  // The negative count is caught before the limits are tested, so the message names
  // linebuffer_config and has no configuration after it.
  buffer->preferred_mapping().mapping = LineBufferSize::Sliding(8, -4, 4, 0, 0);
  EXPECT_FATAL(BuildLinebufferConfig(buffer, 0, 0, 0), kFile, "Check failed: linebuffer_config.sb_rows >= 0 (-4 vs. 0) ");
  buffer->preferred_mapping().mapping = LineBufferSize::FullWidth(4, 0);
  // Columns 2 to 17 still give a width of 16; it is the x offset of -2 that fails.
  buffer->set_image_region(base::ImageRegion(2, 17, 0, 15));
  EXPECT_EXIT(BuildLinebufferConfig(buffer, 0, 0, 0), ::testing::KilledBySignal(SIGABRT),
              "Check failed: IsAlignedToNocWidth\\(config\\.image_offset\\.x\\) ");
  // This buffer does not go through MakeBuffer and is mapped nowhere; the mapping check comes
  // before the slice check.
  EXPECT_FATAL(GetLinebufferBaseAddresses(pipeline_.CreateBuffer("free", PipelineBuffer::INPUT_OUTPUT), 0), kFile,
               "Check failed: buffer->HasMappedIpuNode() ");
}

}  // namespace
