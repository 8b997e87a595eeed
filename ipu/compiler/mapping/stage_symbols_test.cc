// The stage symbols of compute stages: their values by symbol kind, the name-only mode, and their
// entry into the stage programs.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/mapping/mapping_test_util.h"
#include "ipu/compiler/mapping/simple_pipeline_mapper.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/representation/parser_util.h"
#include "ipu/compiler/representation/pipeline.h"
#include "ipu/compiler/representation/pipeline_helpers.h"

namespace {

using mapping::SymbolValues;

constexpr char kFile[] = "pipeline_helpers.cc";

PaddingParameter Padding(PaddingMode method, int32_t value, const base::ImageRegion& region) {
  PaddingParameter padding;
  padding.method = method;
  padding.value_or_period = value;
  padding.padding_region = region;
  return padding;
}

// Stage k (region x 0..99, y 0..49) reads four images:
//  a: full width, 2 reuse rows, region top 8, no padding: only its update bound;
//  b: sliding (fb_offset 1, 1 reuse row), symmetric padding with a value: no left or top;
//  c: x divisor 2 over buffer columns 0..2, mirrored: its last column widens to 5, padding extents;
//  acc: an accumulator with a constant padding: only its update bound.
class StageSymbolsTest : public mapping_testing::MappingFixture {
 protected:
  void SetUp() override {
    stage_ = AddProgram("k", {{"a", IO_INPUT}, {"b", IO_INPUT}, {"c", IO_INPUT}, {"acc", IO_ACCUMULATOR},
                              {"o", IO_OUTPUT}});
    for (const char* name : {"a", "b", "c"}) AddDma(std::string("load_") + name, name, true);
    AddDma("store", "o", false);
    Connect(100, 50);
    stage_->set_image_region(base::ImageRegion(0, 99, 0, 49));
    Buffer("a")->set_image_region(base::ImageRegion(0, 99, 8, 49));
    Buffer("a")->preferred_mapping().mapping = LineBufferSize::FullWidth(4, 2);
    Buffer("b")->preferred_mapping().mapping = LineBufferSize::Sliding(2, 2, 16, 1, 1);
    Buffer("b")->SetPadding(Padding(PADDING_SYMMETRIC, 5, base::ImageRegion(0, 99, 0, 49)));
    Buffer("c")->set_image_region(base::ImageRegion(0, 2, 0, 49));
    Buffer("c")->SetPadding(Padding(PADDING_MIRROR_IMAGE, 0, base::ImageRegion(0, 2, 0, 49)));
    stage_->program()->GetIOBufferWithName("c")->divisor_x_ = 2;
    Buffer("acc")->SetPadding(Padding(PADDING_CONSTANT, 0, base::ImageRegion(0, 99, 0, 49)));
  }

  PipelineStage* stage_ = nullptr;
};

TEST_F(StageSymbolsTest, ValuesBySymbolKind) {
  // Every symbol with its value; the x-only mode keeps those marked.
  const struct {
    const char* name;
    int64_t value;
    bool x;
  } kSymbols[] = {
      {"__k.start.0", 0, true},
      {"__k.end.0", 100, true},
      {"__k.start.1", 0, false},
      {"__k.end.1", 50, false},
      {"__k.a.update_bound.top", 10, false},   // 8 + 2 reuse rows
      {"__k.b.update_bound.top", 2, false},    // 0 + fb_offset 1 + 1 reuse row
      {"__k.b.input.right", 100, true},
      {"__k.b.input.bottom", 50, false},
      {"__k.c.update_bound.top", 0, false},    // full width 4, no reuse rows
      {"__k.c.input.left", 0, true},
      {"__k.c.input.right", 6, true},          // column 2 -> x 4 -> last x of that column 5
      {"__k.c.input.top", 0, false},
      {"__k.c.input.bottom", 50, false},
      {"__k.c.padding.right", 64, true},       // widened x 0..127 -> column 63, 61 past the region
      {"__k.c.padding.bottom", 16, true},      // widened y 0..63 -> 14 past the region
      {"__k.acc.update_bound.top", 0, false},
  };
  SymbolValues all;
  SymbolValues x_only;
  for (const auto& s : kSymbols) {
    all[s.name] = s.value;
    if (s.x) x_only[s.name] = s.value;
  }
  for (bool name_only : {false, true}) {
    EXPECT_EQ(mapping::CollectStageSymbolValues(stage_, name_only, false), all) << name_only;
    EXPECT_EQ(mapping::CollectStageSymbolValues(stage_, name_only, true), x_only) << name_only;
  }
}

TEST_F(StageSymbolsTest, ValuesThatCannotBeComputed) {
  // An unknown line-buffer size: 0 when only names are wanted, a stop when values are.
  Buffer("a")->preferred_mapping().mapping = LineBufferSize();
  EXPECT_EQ(mapping::CollectStageSymbolValues(stage_, true, false).at("__k.a.update_bound.top"), 0);
  EXPECT_FATAL(mapping::CollectStageSymbolValues(stage_, false, false), kFile, "Check failed: collect_name_only ");
  // The x-only mode leaves the update bounds out, so nothing needs computing.
  EXPECT_EQ(mapping::CollectStageSymbolValues(stage_, false, true).count("__k.a.update_bound.top"), 0u);

  Buffer("a")->preferred_mapping().mapping = LineBufferSize::Constant(16);
  EXPECT_FATAL(mapping::CollectStageSymbolValues(stage_, true, false), kFile,
               "Invalid line buffer size:  buffer_type: MAPPING_CONSTANT cb_num_entries: 16");
  Buffer("a")->preferred_mapping().mapping = LineBufferSize::FullWidth(4, 2);

  // A symmetric padding with a value but an empty padding region.
  Buffer("b")->SetPadding(Padding(PADDING_SYMMETRIC, 5, base::ImageRegion(0, -1, 0, -1)));
  EXPECT_EQ(mapping::CollectStageSymbolValues(stage_, true, false).count("__k.b.input.right"), 1u);
  EXPECT_FATAL(mapping::CollectStageSymbolValues(stage_, false, false), kFile,
               "Check failed: collect_name_only " + Buffer("b")->ToString());

  EXPECT_FATAL(mapping::CollectStageSymbolValues(pipeline_.dma_stages()[0], true, false), kFile,
               "Check failed: stage->IsComputeStage() ");
}

TEST_F(StageSymbolsTest, PaddingExtentsRoundUpToSixteen) {
  // The widened region reaches buffer column 63 and row 63 (region x 0..127, y 0..63); the padding
  // region's right and bottom set the raw extents.
  const struct {
    PaddingMode method;
    int64_t right;
    int64_t bottom;
    int64_t padding_right;
    int64_t padding_bottom;
  } kCases[] = {
      {PADDING_MIRROR_IMAGE, 62, 62, 16, 16},     // raw 1
      {PADDING_MIRROR_IMAGE, 64, 70, 16, 16},     // raw below 1 -> 1
      {PADDING_MIRROR_IMAGE, 47, 48, 16, 16},     // raw 16 and 15
      {PADDING_REPEAT_IMAGE, 46, 48, 32, 16},     // raw 17
      {PADDING_MIRROR_INTERIOR, 47, 62, 32, 16},  // raw 16 + 1; raw 1 + 1
  };
  for (const auto& c : kCases) {
    Buffer("c")->SetPadding(Padding(c.method, 0, base::ImageRegion(0, c.right, 0, c.bottom)));
    const SymbolValues values = mapping::CollectStageSymbolValues(stage_, true, false);
    EXPECT_EQ(values.at("__k.c.padding.right"), c.padding_right) << c.right;
    EXPECT_EQ(values.at("__k.c.padding.bottom"), c.padding_bottom) << c.bottom;
  }
}

// blur reads a 3x3 neighbourhood of a 64x16 image, mapped by the simple mapper with full-width line
// buffers of 4 rows.
class MappedBlurTest : public ir_testing::FatalTextTest {
 protected:
  void SetUp() override {
    const std::string text =
        "[blur]\n!pisa\n"
        ".buffer __in IN[0].b16 1/1:1/1 [-1..1][-1..1][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
        ".buffer __out OUT[1].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
        "nop;\n";
    std::string error;
    ASSERT_TRUE(ParsePipelineFromString(text, &pipeline_, &error)) << error;
    program_.reset(pipeline_.stages()[0]->program());
    for (const char* name : {"load", "store"}) {
      operations_.push_back(CreateDmaOperation(name));
      DmaOperation* operation = operations_.back().get();
      const bool load = std::string(name) == "load";
      operation->output_name = load ? "__in" : "";
      operation->input_name = load ? "" : "__out";
      operation->buffer = std::make_unique<BufferDescription>(DmaBufferLayout::Create1D(4096, 8));
      pipeline_.CreateDmaStage(operation);
    }
    pipeline_.ConnectStages();
    for (PipelineBuffer* buffer : pipeline_.buffers()) mapping_testing::SizeBuffer(buffer, 64, 16);
    description_ = mapping_testing::MakeTestIpuDescription(2, 2, true);
    target_ = mapping_testing::MakeTestIpuTarget(description_);
    translation::TranslatorOptions options;
    mapping::SimplePipelineMapper mapper(&pipeline_, target_.get(), options);
    mapper.MapPipeline();
    // The shape the image-region calculation gives: the output's region.
    blur()->set_image_region(base::ImageRegion(0, 63, 0, 15));
    pipeline_.FindBufferByName("__in")->SetPadding(Padding(PADDING_MIRROR_IMAGE, 0, base::ImageRegion(0, 63, 0, 15)));
  }

  PipelineStage* blur() { return pipeline_.compute_stages()[0]; }

  std::unique_ptr<Program> program_;
  std::vector<std::unique_ptr<DmaOperation>> operations_;
  Pipeline pipeline_;
  IpuDescription description_;
  std::unique_ptr<mapping::IpuTarget> target_;
};

TEST_F(MappedBlurTest, ValuesWorkedOutByHand) {
  ASSERT_TRUE(blur()->HasMappedIpuNode());
  // Execution x reads buffer columns x - 1 .. x + 1 (y likewise): buffer column 0 is first read by
  // x 1 and column 63 by x 64; the update bound row 0 (no reuse rows) is first read at y 1. The
  // widened region x 0..79, y 0..15 reads up to column 80 and row 16: 17 and 1 past the image.
  const SymbolValues expected = {
      {"__blur.start.0", 0},          {"__blur.end.0", 64},
      {"__blur.start.1", 0},          {"__blur.end.1", 16},
      {"__blur.__in.update_bound.top", 1},
      {"__blur.__in.input.left", 1},  {"__blur.__in.input.right", 65},
      {"__blur.__in.input.top", 1},   {"__blur.__in.input.bottom", 17},
      {"__blur.__in.padding.right", 32}, {"__blur.__in.padding.bottom", 16},
  };
  EXPECT_EQ(mapping::CollectStageSymbolValues(blur(), false, false), expected);
}

TEST_F(MappedBlurTest, SymbolsEnterThePrograms) {
  mapping::SetMetaImageRegionSymbols(&pipeline_, true);
  const ProgramSymbolTable& table = blur()->program()->symbol_table();
  const std::pair<int32_t, int32_t> step = blur()->program()->GetTraversalStride();
  const std::map<std::string, int64_t> meta = {
      {"__blur.step.0", step.first},     {"__blur.step.1", step.second},
      {"__meta_image_region_left", 0},   {"__meta_image_region_right", 63},
      {"__meta_image_region_top", 0},    {"__meta_image_region_bottom", 15},
      {"__blur.__in.input.right", 65},   {"__blur.__in.update_bound.top", 1},
  };
  for (const auto& entry : meta) {
    ASSERT_TRUE(table.HasSymbol(entry.first)) << entry.first;
    EXPECT_FALSE(table.IsLateBoundSymbol(entry.first)) << entry.first;
    EXPECT_EQ(table.Lookup(entry.first), entry.second) << entry.first;
  }
}

TEST_F(MappedBlurTest, DeclaredSymbolsAreLateBound) {
  mapping::SetMetaImageRegionSymbols(&pipeline_, false);
  mapping::DeclareStageSymbols(&pipeline_);
  const ProgramSymbolTable& table = blur()->program()->symbol_table();
  EXPECT_FALSE(table.IsLateBoundSymbol("__meta_image_region_right"));
  for (const auto& entry : mapping::CollectStageSymbolValues(blur(), true, false)) {
    ASSERT_TRUE(table.HasSymbol(entry.first)) << entry.first;
    EXPECT_TRUE(table.IsLateBoundSymbol(entry.first)) << entry.first;
    EXPECT_EQ(table.GetSymbolInfo(entry.first).kind, SYMBOL_EXTERNAL) << entry.first;
  }
}

}  // namespace
