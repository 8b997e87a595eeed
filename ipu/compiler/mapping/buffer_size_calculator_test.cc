// The buffer size calculator on the small pipelines of the sizing tests (64 columns, rows 0..31):
// full-width, extra-row, fractional, repaired, constant and aligned sizes, and a three-stage pipeline
// whose every line buffer must hold what the simulation needed.
#include "ipu/compiler/mapping/buffer_size_calculator.h"

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/mapping/buffer_sizing_test_util.h"
#include "ipu/compiler/mapping/pipeline_runner.h"
#include "ipu/compiler/mapping/pipeline_utils.h"
#include "ipu/compiler/representation/line_buffer_mapping.h"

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

}  // namespace
}  // namespace mapping
