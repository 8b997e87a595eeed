// The buffer size calculator on the small pipelines of the sizing tests (64 columns, rows 0..31):
// full-width, extra-row, fractional, repaired, constant and aligned sizes, and a three-stage pipeline
// whose every line buffer must hold what the simulation needed.
#include "ipu/compiler/mapping/buffer_size_calculator.h"

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/testing/log_capture.h"
#include "gtest/gtest.h"
#include "ipu/compiler/analysis/access_analysis_test_util.h"
#include "ipu/compiler/analysis/traversal_loop_info.h"
#include "ipu/compiler/mapping/buffer_sizing_test_util.h"
#include "ipu/compiler/mapping/pipeline_runner.h"
#include "ipu/compiler/mapping/stage_cursor.h"
#include "ipu/compiler/representation/line_buffer_mapping.h"
#include "ipu/compiler/representation/pipeline_utils.h"
#include "ipu/compiler/translation/toolkit_test_util.h"

namespace mapping {
namespace {

using analysis::BUFFER_READ_FINISH;
using analysis::BUFFER_READ_START;
using analysis::BUFFER_WRITE_FINISH;
using analysis::BUFFER_WRITE_START;

std::string SizeText(const LineBufferSize& size) {
  std::ostringstream os;
  PrintBufferMapping(os, size);
  return os.str();
}

class BufferSizeCalculatorTest : public sizing_testing::SizingFixture {
 protected:
  BufferSizeCalculatorTest() {
    stp_desc_.simd_width_ = 16;
    stp_desc_.simd_height_ = 4;
    stp_desc_.halo_width_ = 4;
    stp_desc_.halo_height_ = 4;
    stp_desc_.lane_group_width_ = 4;
    stp_desc_.lane_group_height_ = 2;
    options_.enable_sliding_buffer_ = false;
    options_.align_linebuffer_params_ = false;
  }
  // The runner tests' pipeline: a DMA writes "img" four rows a step, a kernel stepping eight rows
  // reads rows -2..9 around each step (the simulation needs 14 rows).
  void TwoStages() {
    load_ = Dma("load", "img", true, 4, 0, 31);
    kernel_ = Kernel("k", {{"img", IO_INPUT}}, 8, 0, 31);
    img_ = Buffer("img", load_, {kernel_}, 0, 31);
    ReadRows(kernel_, "img", -2, 9);
  }
  void Calculate() {
    pipeline_.UpdateTopologicalOrder();
    BufferSizeCalculator(&pipeline_, stp_desc_, options_).Calculate();
  }

  StencilProcessorDescription stp_desc_;
  translation::TranslatorOptions options_;
  PipelineStage* load_ = nullptr;
  PipelineStage* kernel_ = nullptr;
  PipelineBuffer* img_ = nullptr;
};

struct ExtraRowsCase {
  const char* name;
  const char* extra_rows;  // the kernel's fb_extra_rows entry, or null
  bool align;
  const char* size;
};

class FullWidthTest : public BufferSizeCalculatorTest, public ::testing::WithParamInterface<ExtraRowsCase> {};

// Full-width rows are what the simulation needed plus the extra rows a program asks for.
TEST_P(FullWidthTest, RowsAreTheSimulatedNeedPlusExtraRows) {
  TwoStages();
  if (GetParam().extra_rows != nullptr) {
    kernel_->program()->properties().SetStringProperty(kFbExtraRowsOption, {GetParam().extra_rows});
  }
  options_.align_linebuffer_params_ = GetParam().align;
  Calculate();
  EXPECT_EQ(SizeText(img_->preferred_mapping().mapping), GetParam().size);
}

const ExtraRowsCase kExtraRowsCases[] = {
    {"plain", nullptr, false, " buffer_type: MAPPING_FULLWIDTH fb_rows: 14 reuse_rows: 0"},
    {"aligned", nullptr, true, " buffer_type: MAPPING_FULLWIDTH fb_rows: 16 reuse_rows: 0"},
    {"extra", "img:3", false, " buffer_type: MAPPING_FULLWIDTH fb_rows: 17 reuse_rows: 0"},
    {"extra_trimmed", "img : 2\t", false, " buffer_type: MAPPING_FULLWIDTH fb_rows: 16 reuse_rows: 0"},
    {"extra_zero", "img:0", false, " buffer_type: MAPPING_FULLWIDTH fb_rows: 14 reuse_rows: 0"},
    {"extra_aligned", "img:3", true, " buffer_type: MAPPING_FULLWIDTH fb_rows: 20 reuse_rows: 0"},
};

INSTANTIATE_TEST_SUITE_P(Cases, FullWidthTest, ::testing::ValuesIn(kExtraRowsCases),
                         [](const ::testing::TestParamInfo<ExtraRowsCase>& info) { return std::string(info.param.name); });

// The extra rows come from a client's program: the whole value must be a row count in range.
TEST_F(BufferSizeCalculatorTest, ExtraRowsAreParsedStrictly) {
  struct Case {
    const char* entry;
    bool ok;
    int32_t rows;
  };
  const Case cases[] = {{"img:12", true, 12},  {"img: 65536", true, 65536}, {"img:65537", false, 0},
                        {"img:3x", false, 0},  {"img:", false, 0},          {"img:-1", false, 0},
                        {"img:+1", false, 0},  {"img", false, 0},           {"img:1:2", false, 0},
                        {"img:99999999999999999999", false, 0}};
  for (const Case& c : cases) {
    int32_t rows = -7;
    std::string error;
    EXPECT_EQ(ParseFbExtraRows(c.entry, &rows, &error), c.ok) << c.entry << " " << error;
    if (c.ok) {
      EXPECT_EQ(rows, c.rows) << c.entry;
    } else {
      EXPECT_EQ(rows, -7) << c.entry;
      const std::string named =
          std::string("Invalid value '") + c.entry + "' for program property __translator_option_fb_extra_rows: ";
      EXPECT_EQ(error.substr(0, named.size()), named);
    }
  }
  // In a compilation a bad entry stops it, naming the property and the value.
  TwoStages();
  kernel_->program()->properties().SetStringProperty(kFbExtraRowsOption, {"img:3x"});
  EXPECT_FATAL(Calculate(), "buffer_size_calculator.cc",
               "Check failed: ParseFbExtraRows(entry, &extra_rows, &error) Invalid value 'img:3x' for program property "
               "__translator_option_fb_extra_rows: expected a row count from 0 to 65536");
}

// A reader that resamples its input by 3/2 in y reads 5 rows (R) of a buffer written 2 rows (W) a
// step: round_up(R - 1, W) + W = 6 rows, whatever the simulation needed.
TEST_F(BufferSizeCalculatorTest, FractionalReadersForceTheirRows) {
  load_ = Dma("load", "img", true, 2, 0, 31);
  kernel_ = Kernel("k", {{"img", IO_INPUT}}, 2, 0, 31);
  img_ = Buffer("img", load_, {kernel_}, 0, 31);
  ReadRows(kernel_, "img", -2, 2);
  InputOutputBuffer* record = kernel_->program()->GetIOBufferWithName("img");
  ASSERT_EQ(StageCursor::CreateWriteCursor(false, load_, img_, false)->buffer_range().GetLength(), 2);
  ASSERT_EQ(StageCursor::CreateReadCursor(false, kernel_, img_, false)->buffer_range().GetLength(), 5);
  record->scale_y_ = 3;
  record->divisor_y_ = 2;
  for (bool sliding : {false, true}) {
    img_->preferred_mapping().mapping = LineBufferSize();
    options_.enable_sliding_buffer_ = sliding;
    base_logging::SetVerboseModuleLevel("buffer_size_calculator", 1);
    base_testing::TakeAndroidLog();
    Calculate();
    base_logging::SetVerboseModuleLevel("buffer_size_calculator", 0);
    EXPECT_EQ(SizeText(img_->preferred_mapping().mapping), " buffer_type: MAPPING_FULLWIDTH fb_rows: 6 reuse_rows: 0")
        << "sliding " << sliding;
    bool forced = false;
    for (const base_testing::AndroidLogEntry& entry : base_testing::TakeAndroidLog()) {
      forced = forced || entry.text.find("Forcing row = 6 for img") != std::string::npos;
    }
    EXPECT_TRUE(forced) << "sliding " << sliding;
  }
  // A second reader of a fractionally read buffer is not supported.
  img_->preferred_mapping().mapping = LineBufferSize();
  PipelineStage* other = Kernel("other", {{"img", IO_INPUT}}, 2, 0, 31);
  img_->AddReader(other);
  EXPECT_FATAL(Calculate(), "buffer_size_calculator.cc",
               "Check failed: buffer->readers().size() == 1 Multi-reader is not currently supported with fractional "
               "resampling");
}

// Writer and reader work only on rows above the buffer's image: the simulation holds no line, and the
// size is repaired to 4 rows, unless the pipeline is pruned.
TEST_F(BufferSizeCalculatorTest, ZeroRowsAreRepairedUnlessPruning) {
  load_ = Dma("load", "img", true, 4, -64, -33);
  kernel_ = Kernel("k", {{"img", IO_INPUT}}, 4, -64, -33);
  img_ = Buffer("img", load_, {kernel_}, 0, 31);
  pipeline_.UpdateTopologicalOrder();
  std::unique_ptr<PipelineRunner> runner = BuildPipelineRunner(&pipeline_, {}, false);
  runner->Run();
  ASSERT_EQ(runner->GetBufferStats(img_).min_required_lines, 0);
  options_.prune_pipeline_ = true;
  EXPECT_FATAL(Calculate(), "buffer_size_calculator.cc", "Check failed: !options_.prune_pipeline_ ");
  options_.prune_pipeline_ = false;
  Calculate();
  EXPECT_EQ(SizeText(img_->preferred_mapping().mapping), " buffer_type: MAPPING_FULLWIDTH fb_rows: 4 reuse_rows: 0");
}

// Constant-like buffers get entries by kind: per lane (LOCAL, BLOCK_CONSTANTS), per lane group
// (GROUP_LOCAL: 16 x 4 lanes in groups of 4 x 2 are 8 groups) or per image pixel (CONSTANTS); with
// alignment the count rounds up to 4 and the other fields are reset.
TEST_F(BufferSizeCalculatorTest, ConstantBuffersGetTheSizeOfTheirKind) {
  struct Case {
    int32_t kind;
    int32_t io_type;
    base::Range components;
    bool align;
    int32_t entries;
  };
  const Case cases[] = {
      {PipelineBuffer::LOCAL, IO_LOCAL, {0, 5}, false, 16 * 6 * 4},
      {PipelineBuffer::BLOCK_CONSTANTS, IO_BLOCK_CONSTANTS, {2, 4}, false, 16 * 3 * 4},
      {PipelineBuffer::GROUP_LOCAL, IO_GROUP_LOCAL, {0, 5}, false, 16 * 1 * 4},
      {PipelineBuffer::GROUP_LOCAL, IO_GROUP_LOCAL, {0, 8}, false, 16 * 2 * 4},
      {PipelineBuffer::CONSTANTS, IO_CONSTANTS, {0, 2}, false, 3 * 3 * 3},
      {PipelineBuffer::CONSTANTS, IO_CONSTANTS, {0, 2}, true, 28},
  };
  TwoStages();
  int index = 0;
  for (const Case& c : cases) {
    const std::string name = "c" + std::to_string(index++);
    SCOPED_TRACE(name);
    kernel_->program()->AddIOBuffer(pipeline_testing::MakeRecord(name, c.io_type));
    PipelineBuffer* buffer = pipeline_.CreateBuffer(name, c.kind);
    buffer->AddReader(kernel_);
    buffer->set_component_range(c.components);
    buffer->set_image_region(base::ImageRegion(0, 2, 0, 2));
    // A stale size with fields of another type.
    buffer->preferred_mapping().mapping = LineBufferSize::Sliding(9, 9, 9, 9, 9);
    img_->preferred_mapping().mapping = LineBufferSize();
    options_.align_linebuffer_params_ = c.align;
    Calculate();
    const LineBufferSize& size = buffer->preferred_mapping().mapping;
    EXPECT_EQ(SizeText(size), " buffer_type: MAPPING_CONSTANT cb_num_entries: " + std::to_string(c.entries));
    EXPECT_EQ(std::vector<int32_t>(size.params + 1, size.params + 5), std::vector<int32_t>({-1, -1, -1, 0}));
    buffer->RemoveReader(kernel_);
    pipeline_.RemoveNode(buffer);
  }
  PipelineBuffer* unread = pipeline_.CreateBuffer("unread", PipelineBuffer::LOCAL);
  unread->set_component_range({0, 0});
  EXPECT_FATAL(Calculate(), "buffer_size_calculator.cc", "Check failed: buffer->readers().size() > 0 ");
}

// Alignment rounds a kept full-width size up to 4 rows, keeps its reuse rows and resets the unused
// fields; a kept sliding size off the data-block grid stops the program.
TEST_F(BufferSizeCalculatorTest, AlignmentRoundsFullWidthAndChecksSlidingSizes) {
  TwoStages();
  options_.align_linebuffer_params_ = true;
  LineBufferSize kept = LineBufferSize::FullWidth(5, 3);
  kept.params[2] = 9;
  kept.params[3] = 9;
  kept.params[4] = 9;
  img_->preferred_mapping().mapping = kept;
  Calculate();
  const LineBufferSize& size = img_->preferred_mapping().mapping;
  EXPECT_EQ(size.type, MAPPING_FULLWIDTH);
  EXPECT_EQ(std::vector<int32_t>(size.params, size.params + 5), std::vector<int32_t>({8, 3, -1, -1, 0}));

  img_->preferred_mapping().mapping = LineBufferSize::Sliding(8, 4, 16, -4, 0);
  Calculate();
  EXPECT_EQ(img_->preferred_mapping().mapping, LineBufferSize::Sliding(8, 4, 16, -4, 0));
  struct Case {
    LineBufferSize size;
    const char* condition;
  };
  const Case cases[] = {
      {LineBufferSize::Sliding(6, 4, 16, 0, 0), "lb_size.fb_rows(), NOC_DATA_BLOCK_HEIGHT"},
      {LineBufferSize::Sliding(8, 2, 16, 0, 0), "lb_size.sb_rows(), NOC_DATA_BLOCK_HEIGHT"},
      {LineBufferSize::Sliding(8, 4, 18, 0, 0), "lb_size.sb_cols(), NOC_DATA_BLOCK_WIDTH"},
      {LineBufferSize::Sliding(8, 4, 16, -2, 0), "lb_size.fb_offset(), NOC_DATA_BLOCK_HEIGHT"},
  };
  for (const Case& c : cases) {
    img_->preferred_mapping().mapping = c.size;
    EXPECT_FATAL(Calculate(), "buffer_size_calculator.cc",
                 std::string("Check failed: base::remainder_round_minus_inf(") + c.condition + ") == 0 " +
                     img_->ToString());
  }
}

// Three text kernels in a chain between an input and an output DMA over 64 x 64 pixels stepping
// 16 x 8: "pass" copies, "blur" reads the row blocks above, at and below its step, "tone" copies.
class ThreeStageSizingTest : public BufferSizeCalculatorTest {
 protected:
  static std::string Kernel(const std::string& in, const std::string& out, bool neighbours) {
    return access_testing::RowKernel(in, out, neighbours);
  }
  PipelineStage* Stage(toolkit_testing::ParsedProgram* program) {
    (*program)->traversal_method().stride_x = 16;
    (*program)->traversal_method().stride_y = 8;
    analysis::StoreBufferAccessLists(program->get());
    analysis::UpdateBufferAccessRegions(program->get());
    PipelineStage* stage = pipeline_.CreateComputeStage(program->get());
    stage->set_image_region(base::ImageRegion(0, 63, 0, 63));
    return stage;
  }
};

TEST_F(ThreeStageSizingTest, EveryLineBufferHoldsWhatTheSimulationNeeded) {
  toolkit_testing::ParsedProgram pass(Kernel("__in", "__a", false));
  toolkit_testing::ParsedProgram blur(Kernel("__a", "__b", true));
  toolkit_testing::ParsedProgram tone(Kernel("__b", "__out", false));
  PipelineStage* load = Dma("load", "__in", true, 8, 0, 63, 16);
  PipelineStage* first = Stage(&pass);
  PipelineStage* second = Stage(&blur);
  PipelineStage* third = Stage(&tone);
  PipelineStage* store = Dma("store", "__out", false, 8, 0, 63, 16);
  const std::vector<PipelineBuffer*> buffers = {
      Buffer("__in", load, {first}, 0, 63), Buffer("__a", first, {second}, 0, 63),
      Buffer("__b", second, {third}, 0, 63), Buffer("__out", third, {store}, 0, 63)};
  pipeline_.UpdateTopologicalOrder();
  std::unique_ptr<PipelineRunner> runner = BuildPipelineRunner(&pipeline_, {}, false);
  runner->Run();
  EXPECT_GT(runner->GetBufferStats(buffers[1]).min_required_lines, 8);
  for (bool sliding : {false, true}) {
    for (bool align : {false, true}) {
      SCOPED_TRACE(std::string(sliding ? "sliding" : "full width") + (align ? ", aligned" : ""));
      for (PipelineBuffer* buffer : buffers) buffer->preferred_mapping().mapping = LineBufferSize();
      options_.enable_sliding_buffer_ = sliding;
      options_.align_linebuffer_params_ = align;
      Calculate();
      for (PipelineBuffer* buffer : buffers) {
        const LineBufferSize& size = buffer->preferred_mapping().mapping;
        EXPECT_TRUE(size.IsValid()) << buffer->name() << SizeText(size);
        if (!sliding) {
          EXPECT_TRUE(size.IsFullWidthBufferSize()) << buffer->name();
        }
        const int32_t rows = size.IsSlidingBufferSize() ? size.fb_rows() + size.sb_rows() : size.fb_rows();
        EXPECT_LE(runner->GetBufferStats(buffer).min_required_lines, rows) << buffer->name() << SizeText(size);
        if (align) {
          EXPECT_EQ(rows % 4, 0) << buffer->name();
        }
      }
      // The blurred buffer holds three row blocks; the others slide one row block at a time,
      // 16 columns held plus one 16-column step, except "__a", which "blur" reads above its writer.
      const std::string full = " buffer_type: MAPPING_FULLWIDTH fb_rows: 8 reuse_rows: 0";
      const std::string slide = " buffer_type: MAPPING_SLIDING fb_rows: 0 sb_rows: 8 sb_cols: 32 fb_offset: 0 reuse_rows: 0";
      EXPECT_EQ(SizeText(buffers[0]->preferred_mapping().mapping), sliding ? slide : full);
      EXPECT_EQ(SizeText(buffers[1]->preferred_mapping().mapping),
                " buffer_type: MAPPING_FULLWIDTH fb_rows: 24 reuse_rows: 0");
      EXPECT_EQ(SizeText(buffers[2]->preferred_mapping().mapping), sliding ? slide : full);
      EXPECT_EQ(SizeText(buffers[3]->preferred_mapping().mapping), sliding ? slide : full);
    }
  }
}

// --- The pipeline shape and the mapping result ---

class PipelineShapeTest : public BufferSizeCalculatorTest {
 protected:
  // The two-stage pipeline with a lookup table that no stage writes (it needs no line buffer).
  void SetUp() override {
    TwoStages();
    kernel_->program()->AddIOBuffer(pipeline_testing::MakeRecord("lut", IO_LUT));
    lut_ = pipeline_.CreateBuffer("lut", PipelineBuffer::LUT);
    lut_->AddReader(kernel_);
    img_->set_component_range({0, 0});
    img_->preferred_mapping().mapping = LineBufferSize::FullWidth(8, 0);
  }
  PipelineBuffer* lut_ = nullptr;
};

TEST_F(PipelineShapeTest, SizesCompareWithoutFbOffset) {
  EXPECT_EQ(LineBufferSize::Sliding(8, 4, 32, 0, 0), LineBufferSize::Sliding(8, 4, 32, -4, 0));
  EXPECT_NE(LineBufferSize::Sliding(8, 4, 32, 0, 0), LineBufferSize::Sliding(8, 4, 28, 0, 0));
  EXPECT_NE(LineBufferSize::Sliding(8, 4, 32, 0, 0), LineBufferSize::FullWidth(8, 0));
  EXPECT_EQ(LineBufferSize(), LineBufferSize());
}

TEST_F(PipelineShapeTest, CollectAndApplyCoverStagesAndLineBuffers) {
  const PipelineShape shape = CollectImageRegions(pipeline_);
  EXPECT_EQ(shape.stage_shape_map().size(), 2u);
  ASSERT_EQ(shape.buffer_shape_map().size(), 1u);
  EXPECT_EQ(shape.buffer_shape_map().begin()->first, img_->buffer_id());
  std::ostringstream os;
  os << shape;
  EXPECT_EQ(os.str(),
            "PipelineShape: \n"
            "  0 : (0,63:0,31)\n"
            "  1 : (0,63:0,31)\n"
            "  0 : (0,63:0,31) (0:0)  buffer_type: MAPPING_FULLWIDTH fb_rows: 8 reuse_rows: 0, bytes 1024\n");

  // Applied to the pipeline after its regions changed: back to the stored ones; the table is untouched.
  for (PipelineStage* stage : pipeline_.stages()) stage->set_image_region(base::ImageRegion(0, 9, 0, 9));
  img_->set_image_region(base::ImageRegion(0, 9, 0, 9));
  img_->preferred_mapping().mapping = LineBufferSize::FullWidth(4, 0);
  lut_->set_image_region(base::ImageRegion(5, 6, 7, 8));
  shape.ApplyToPipeline(&pipeline_, false);
  EXPECT_EQ(kernel_->image_region(), base::ImageRegion(0, 63, 0, 31));
  EXPECT_EQ(img_->image_region(), base::ImageRegion(0, 63, 0, 31));
  EXPECT_EQ(img_->preferred_mapping().mapping, LineBufferSize::FullWidth(4, 0));
  EXPECT_EQ(lut_->image_region(), base::ImageRegion(5, 6, 7, 8));
  shape.ApplyToPipeline(&pipeline_, true);
  EXPECT_EQ(img_->preferred_mapping().mapping, LineBufferSize::FullWidth(8, 0));

  PipelineStage* added = Kernel("added", {}, 8, 0, 31);
  EXPECT_FATAL(shape.ApplyToPipeline(&pipeline_, true), "pipeline_utils.cc",
               "Check failed: stage_shape_map_.count(stage->stage_id()) > 0 " + added->ToString());
}

// Two stripes of one pipeline: stage regions become the bounding box (an invalid one takes the
// other's), a buffer takes the entry with the larger line buffer (the first on a tie).
TEST_F(PipelineShapeTest, MergedShapesTakeTheBoundingBoxAndTheLargerLineBuffer) {
  load_->set_image_region(base::ImageRegion(0, 31, 0, 31));
  kernel_->set_image_region(base::ImageRegion());
  PipelineShape left = CollectImageRegions(pipeline_);
  load_->set_image_region(base::ImageRegion(32, 63, 0, 15));
  kernel_->set_image_region(base::ImageRegion(32, 63, 0, 31));
  img_->preferred_mapping().mapping = LineBufferSize::FullWidth(20, 0);
  img_->set_image_region(base::ImageRegion(32, 63, 0, 31));
  const PipelineShape right = CollectImageRegions(pipeline_);
  left.Merge(right);
  EXPECT_EQ(left.stage_shape_map().at(load_->stage_id()), base::ImageRegion(0, 63, 0, 31));
  EXPECT_EQ(left.stage_shape_map().at(kernel_->stage_id()), base::ImageRegion(32, 63, 0, 31));
  // 20 rows of 32 columns (5 x 8 blocks) outweigh 8 rows of 64 (2 x 16).
  const BufferShape& merged = left.buffer_shape_map().at(img_->buffer_id());
  EXPECT_EQ(merged.line_buffer_size, LineBufferSize::FullWidth(20, 0));
  EXPECT_EQ(merged.image_region, base::ImageRegion(32, 63, 0, 31));

  // An invalid region in the other shape changes nothing; an equal size keeps this entry.
  PipelineShape empty = right;
  for (auto& entry : empty.mutable_stage_shape_map()) entry.second = base::ImageRegion();
  empty.mutable_buffer_shape_map().at(img_->buffer_id()).image_region = base::ImageRegion(0, 31, 0, 31);
  empty.mutable_buffer_shape_map().at(img_->buffer_id()).line_buffer_size = LineBufferSize::FullWidth(17, 0);
  PipelineShape kept = right;
  kept.Merge(empty);
  EXPECT_EQ(kept.stage_shape_map(), right.stage_shape_map());
  EXPECT_EQ(kept.buffer_shape_map().at(img_->buffer_id()).image_region, base::ImageRegion(32, 63, 0, 31));

  PipelineShape smaller;
  smaller.mutable_stage_shape_map() = right.stage_shape_map();
  smaller.mutable_stage_shape_map().erase(kernel_->stage_id());
  EXPECT_FATAL(kept.Merge(smaller), "pipeline_utils.cc", "Check failed: other.stage_shape_map_.count(stage_id) > 0 ");
}

TEST_F(PipelineShapeTest, MappingKeepsTheFirstValueAndRefusesMissingKeys) {
  PipelineMapping mapping;
  mapping.AddComputeStageMapping(3, 1);
  mapping.AddComputeStageMapping(3, 2);
  mapping.AddDmaStageMapping(4, {0, 1});
  mapping.AddDmaStageMapping(4, {5});
  mapping.AddBufferMapping(7, 1, 2, 3, 64, 0, 1024);
  mapping.AddBufferMapping(7, 1, 9, 9, 9, 9, 9);
  EXPECT_EQ(mapping.GetStpId(3), 1);
  EXPECT_EQ(mapping.dma_stage_mappings().at(4), std::vector<int32_t>({0, 1}));
  EXPECT_EQ(mapping.GetBufferMapping(7, 1).lbp_id, 2);
  EXPECT_EQ(mapping.GetBufferMapping(7, 1).lb_id, 3);
  EXPECT_EQ(mapping.GetBufferMapping(7, 1).fb_base_address, 64);
  EXPECT_EQ(mapping.GetAllocatedSize(7, 1), 1024);
  EXPECT_TRUE(mapping.IsBufferMapped(7, 1));
  EXPECT_FALSE(mapping.IsBufferMapped(7, 0));
  EXPECT_FATAL(mapping.GetStpId(4), "pipeline_utils.cc",
               "Check failed: entry != compute_stage_mappings_.end() No compute stage mapping for stage 4");
  EXPECT_FATAL(mapping.GetAllocatedSize(7, 0), "pipeline_utils.cc",
               "Check failed: entry != buffer_mappings_.end() No buffer mapping for buffer 7 slice 0");
}

// Stored sizes go back into the buffers that need a line buffer; a sliding one gets the fb_offset of
// this pipeline (the DMA writes eight rows a step: 4 sliding rows give -4).
TEST_F(PipelineShapeTest, AppliedSizesRecomputeTheSlidingOffset) {
  load_->dma_operation()->transfer_region.height = 8;
  kernel_->program()->traversal_method().stride_y = 4;
  ReadRows(kernel_, "img", 0, 3);
  PipelineShape shape = CollectImageRegions(pipeline_);
  shape.mutable_buffer_shape_map().at(img_->buffer_id()).line_buffer_size = LineBufferSize::Sliding(4, 4, 32, 0, 0);
  ApplyLineBufferSizes(&pipeline_, shape);
  EXPECT_EQ(std::vector<int32_t>(img_->preferred_mapping().mapping.params, img_->preferred_mapping().mapping.params + 5),
            std::vector<int32_t>({4, 4, 32, -4, 0}));
  shape.mutable_buffer_shape_map().at(img_->buffer_id()).line_buffer_size = LineBufferSize::FullWidth(0, 0);
  EXPECT_FATAL(ApplyLineBufferSizes(&pipeline_, shape), "pipeline_utils_mapping.cc", "Check failed: lb_size.IsValid() ");
  shape.mutable_buffer_shape_map().clear();
  EXPECT_FATAL(ApplyLineBufferSizes(&pipeline_, shape), "pipeline_utils_mapping.cc",
               "Check failed: buffer_map.count(buffer->buffer_id()) > 0 " + img_->ToString());
}

}  // namespace
}  // namespace mapping
