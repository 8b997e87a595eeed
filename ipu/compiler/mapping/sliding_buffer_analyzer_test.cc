// The sliding-buffer analyzer over a DMA that writes "img" (rows 0..31) four rows a step and a kernel
// that reads it four rows a step; each case changes one thing.
#include "ipu/compiler/mapping/sliding_buffer_analyzer.h"

#include <functional>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/testing/log_capture.h"
#include "gtest/gtest.h"
#include "ipu/compiler/mapping/buffer_sizing_test_util.h"

namespace analysis {
namespace {

class SlidingBufferAnalyzerTest : public sizing_testing::SizingFixture {
 public:
  void SetUp() override {
    load_ = Dma("load", "img", true, 4, 0, 31);
    kernel_ = Kernel("k", {{"img", IO_INPUT}}, 4, 0, 31);
    img_ = Buffer("img", load_, {kernel_}, 0, 31);
  }
  // CanUseSlidingBuffer and its verbose lines, without their source prefixes.
  bool Check(std::vector<std::string>* lines) {
    base_logging::SetVerboseModuleLevel("sliding_buffer_analyzer", 2);
    base_testing::TakeAndroidLog();
    const bool result = SlidingBufferAnalyzer(false).CanUseSlidingBuffer(img_);
    base_logging::SetVerboseModuleLevel("sliding_buffer_analyzer", 0);
    for (const base_testing::AndroidLogEntry& entry : base_testing::TakeAndroidLog()) {
      const std::string line = entry.text.substr(entry.text.find(' ') + 1);
      lines->push_back(line.substr(0, line.find('\n')));
    }
    return result;
  }

  using SizingFixture::Kernel;
  using SizingFixture::ReadRows;

  PipelineStage* load_ = nullptr;
  PipelineStage* kernel_ = nullptr;
  PipelineBuffer* img_ = nullptr;
};

struct Case {
  const char* name;
  std::function<void(SlidingBufferAnalyzerTest*)> change;
  bool expected;
  std::vector<std::string> lines;
};

class SlidingBufferCaseTest : public SlidingBufferAnalyzerTest, public ::testing::WithParamInterface<Case> {};

TEST_P(SlidingBufferCaseTest, QualifiesOrRefusesWithItsReason) {
  GetParam().change(this);
  std::vector<std::string> lines;
  EXPECT_EQ(Check(&lines), GetParam().expected);
  EXPECT_EQ(lines, GetParam().lines);
}

const Case kCases[] = {
    {"same_rows_in_the_same_step", [](SlidingBufferAnalyzerTest*) {}, true, {"Can use sliding buffer: buffer0"}},
    {"constant_padding",
     [](SlidingBufferAnalyzerTest* t) {
       t->img_->SetPadding(PaddingParameter{PADDING_CONSTANT, 0, base::ImageRegion(0, 63, -4, 35)});
     },
     true,
     {"Can use sliding buffer: buffer0"}},
    {"eight_row_reader", [](SlidingBufferAnalyzerTest* t) { t->kernel_->program()->traversal_method().stride_y = 8; },
     false,
     {"Stride mismatch s(0:3),b(0:3)[4] s(0:7),b(0:7)[8]", "No sliding buffer for buffer0: access pattern mismatch"}},
    {"reader_reaching_back_past_the_previous_write",
     [](SlidingBufferAnalyzerTest* t) { t->ReadRows(t->kernel_, "img", -6, 3); }, false,
     {"Early read start s(0:3),b(0:3)[4] s(0:3),b(-6:3)[4]", "No sliding buffer for buffer0: access pattern mismatch"}},
    {"reader_starting_below_the_top", [](SlidingBufferAnalyzerTest* t) { t->ReadRows(t->kernel_, "img", 2, 5); },
     false,
     {"No sliding buffer for buffer0: input region not covering buffer region"}},
    {"periodic_padding",
     [](SlidingBufferAnalyzerTest* t) {
       t->img_->SetPadding(PaddingParameter{PADDING_PERIODIC, 4, base::ImageRegion(0, 63, -4, 35)});
     },
     false,
     {"No sliding buffer for buffer0: padding constraint violated"}},
    {"mipi_writer", [](SlidingBufferAnalyzerTest* t) { t->load_->SetMipi(1, 0); }, false,
     {"No sliding buffer for buffer0: MIPI input cannot use sliding buffer."}},
    {"two_readers",
     [](SlidingBufferAnalyzerTest* t) { t->img_->AddReader(t->Kernel("k2", {{"img", IO_INPUT}}, 4, 0, 31)); },
     false,
     {"Disabling sliding buffer for buffer0 due to DAG constraints: multiple readers or multiple buffers between "
      "writer and reader."}},
    {"reader_resampling_by_two_thirds_in_x",
     [](SlidingBufferAnalyzerTest* t) {
       InputOutputBuffer* record = t->kernel_->program()->GetIOBufferWithName("img");
       record->scale_x_ = 2;
       record->divisor_x_ = 3;
     },
     false,
     {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, SlidingBufferCaseTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The writer steps eight rows (DMA transfers of eight rows), the buffer's image starts at row 0 and
// d = sb_rows - top + the writer's first row.
TEST_F(SlidingBufferAnalyzerTest, FbOffsetByTheSignOfD) {
  load_->dma_operation()->transfer_region.height = 8;
  const SlidingBufferAnalyzer analyzer(false);
  // d = 4 > 0: d minus the writer's stride.
  EXPECT_EQ(analyzer.CalculateFbOffset(img_, 4), -4);
  // d = 0: a reader starting at the top needs no offset; one reaching above it one stride up.
  EXPECT_EQ(analyzer.CalculateFbOffset(img_, 0), 0);
  ReadRows(kernel_, "img", -2, 5);
  EXPECT_EQ(analyzer.CalculateFbOffset(img_, 0), -8);
  // d < 0: the writer starts four rows above the image (its stage's rows begin at -4): d itself.
  load_->set_image_region(base::ImageRegion(0, 63, -4, 31));
  EXPECT_EQ(analyzer.CalculateFbOffset(img_, 0), -4);
  // The writer that starts at the top after moving down to the image: rows 8..15 of a buffer from 8.
  load_->set_image_region(base::ImageRegion(0, 63, 0, 31));
  img_->set_image_region(base::ImageRegion(0, 63, 8, 31));
  EXPECT_EQ(analyzer.CalculateFbOffset(img_, 2), -6);

  // d = 12 leaves a positive offset; a top off the NoC block grid.
  img_->set_image_region(base::ImageRegion(0, 63, 0, 31));
  EXPECT_DEATH(analyzer.CalculateFbOffset(img_, 12), "Check failed: fb_offset <= 0 ");
  img_->set_image_region(base::ImageRegion(0, 63, 2, 31));
  EXPECT_DEATH(analyzer.CalculateFbOffset(img_, 0),
               "Check failed: base::remainder_round_minus_inf\\(buffer_top, NOC_DATA_BLOCK_HEIGHT\\) == 0 ");
}

}  // namespace
}  // namespace analysis
