/*
 * Checks the mapping helpers on small hand-built pipelines and regions: which buffers and stages
 * need line buffers, the consistency checks, padding overrides, transfer records, plane ranges and
 * vertical splits. The pipeline tests wire stages to buffers with AddWriter and AddReader, then
 * edit program records or DMA operations in place and ask again, so later expectations within a
 * test depend on the state left by earlier ones. Fatal checks are matched by source name and
 * message text, so rewording a check means changing its test. The splitting tests use plain
 * regions and compare strips as text.
 */
#include "ipu/compiler/representation/pipeline_utils.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/pipeline_test_util.h"

namespace {

using PipelineUtilsTest = pipeline_testing::PipelineFixture;

// A table filled by a DMA does without a line buffer only when both of its readers preload it. The
// second half turns to stages, whose answer rests on what their buffers need.
TEST_F(PipelineUtilsTest, AConstantBufferIsStreamedWhenAnyReaderStreamsIt) {
  PipelineStage* in = AddDma("in", "lut", true);
  PipelineStage* first = AddProgram("first", {{"lut", IO_LUT}});
  PipelineStage* last = AddProgram("last", {{"lut", IO_LUT}});
  PipelineBuffer* lut = pipeline_.CreateBuffer("lut", PipelineBuffer::LUT);
  lut->AddWriter(in);
  lut->AddReader(first);
  lut->AddReader(last);
  struct Case {
    bool first_preloads;
    bool last_preloads;
    bool requires_mapping;
  };
  for (const Case& c : std::vector<Case>{{true, true, false}, {false, true, true}, {true, false, true}, {false, false, true}}) {
    first->program()->GetIOBufferWithName("lut")->preload_ = c.first_preloads;
    last->program()->GetIOBufferWithName("lut")->preload_ = c.last_preloads;
    EXPECT_EQ(mapping::DoesRequireMapping(lut), c.requires_mapping) << c.first_preloads << c.last_preloads;
  }

  // An output DMA that reads a buffer without a line buffer, and an input DMA whose outputs disagree.
  first->program()->GetIOBufferWithName("lut")->preload_ = true;
  last->program()->GetIOBufferWithName("lut")->preload_ = true;
  PipelineStage* store = AddDma("store", "lut", false);
  PipelineBuffer* table = pipeline_.CreateBuffer("table", PipelineBuffer::CONSTANTS);
  table->AddWriter(AddProgram("w", {{"table", IO_CONSTANTS}}));
  table->AddReader(store);
  EXPECT_TRUE(mapping::DoesStageRequireMapping(store));
  // A buffer without a writer needs no line buffer. Adding it to the inputs of store turns the
  // answer just given into a fatal check, because the check is made on this input as well.
  PipelineBuffer* unwritten = pipeline_.CreateBuffer("unwritten", PipelineBuffer::LUT);
  unwritten->AddReader(store);
  EXPECT_FATAL(mapping::DoesStageRequireMapping(store), "pipeline_utils.cc",
               "Check failed: DoesRequireMapping(buffer) ");
  PipelineStage* both = AddDma("both", "img", true);
  PipelineBuffer* img = pipeline_.CreateBuffer("img", PipelineBuffer::INPUT_OUTPUT);
  img->AddWriter(both);
  img->AddReader(first);
  EXPECT_TRUE(mapping::DoesStageRequireMapping(both));
  // This second buffer named lut matches the record that first was set to preload, so it needs no
  // line buffer, whereas img from the same DMA needs one. Outputs that disagree leave the stage
  // without a single answer.
  PipelineBuffer* table2 = pipeline_.CreateBuffer("lut", PipelineBuffer::LUT);
  table2->AddWriter(both);
  table2->AddReader(first);
  EXPECT_FATAL(mapping::DoesStageRequireMapping(both), "pipeline_utils.cc",
               "Check failed: require_line_buffer == DoesRequireMapping(buffer) ");
}

// Starts from a valid chain in, img, k, res, out and breaks one rule at a time. Each change is
// undone before the next, so that the check named in the expectation is the one that fires.
TEST_F(PipelineUtilsTest, StagesAndBuffersMustHaveTheirKindsBuffers) {
  struct Case {
    const char* name;
    std::string fatal;
  };
  PipelineStage* in = AddDma("in", "img", true);
  PipelineStage* kernel = AddProgram("k", {{"img", IO_INPUT}, {"res", IO_OUTPUT}});
  PipelineStage* out = AddDma("out", "res", false);
  PipelineBuffer* img = pipeline_.CreateBuffer("img", PipelineBuffer::INPUT_OUTPUT);
  PipelineBuffer* res = pipeline_.CreateBuffer("res", PipelineBuffer::INPUT_OUTPUT);
  img->AddWriter(in);
  img->AddReader(kernel);
  res->AddWriter(kernel);
  res->AddReader(out);
  mapping::VerifyStageBuffers(&pipeline_);

  // An output DMA that also writes a line buffer.
  PipelineBuffer* extra = pipeline_.CreateBuffer("extra", PipelineBuffer::INPUT_OUTPUT);
  extra->AddWriter(out);
  EXPECT_FATAL(mapping::VerifyStageBuffers(&pipeline_), "pipeline_utils.cc",
               "Check failed: !has_output DMA output stage: " + out->ToString() +
                   " shouldn't have an output line buffer. It writes output to DRAM.");
  out->RemoveOutputBuffer(extra);
  pipeline_.RemoveNode(extra);

  // A reader that records the image with another type.
  kernel->program()->GetIOBufferWithName("img")->type_ = IO_LUT;
  // The kernel still names img; only the recorded type differs. For this reader IO_INPUT is
  // accepted and IO_LUT is not.
  EXPECT_FATAL(mapping::VerifyStageBuffers(&pipeline_), "pipeline_utils.cc",
               "Check failed: buffer->type_ == type Buffer type mismatch for img");
  kernel->program()->GetIOBufferWithName("img")->type_ = IO_INPUT;

  // A table written by a compute stage, an input DMA with nothing to write, a compute stage without
  // outputs.
  PipelineBuffer* lut = pipeline_.CreateBuffer("lut", PipelineBuffer::LUT);
  // The kernel keeps its output res, so it does not fail for lacking one. What is refused is a
  // compute stage as the writer of a LUT buffer.
  lut->AddWriter(kernel);
  EXPECT_FATAL(mapping::VerifyStageBuffers(&pipeline_), "pipeline_utils.cc",
               "Check failed: buffer->GetUniqueWriter()->IsDmaStage() ");
  kernel->RemoveOutputBuffer(lut);
  pipeline_.RemoveNode(lut);
  PipelineStage* idle = AddDma("idle", "", true);
  EXPECT_FATAL(mapping::VerifyStageBuffers(&pipeline_), "pipeline_utils.cc",
               "Check failed: has_output DMA input stage: " + idle->ToString() + " is missing output line buffers");
  pipeline_.RemoveNode(idle);
  // Reading img with the right type lets the input pass, so the absent output is all that is left
  // to object to.
  PipelineStage* sink = AddProgram("sink", {{"img", IO_INPUT}});
  img->AddReader(sink);
  EXPECT_FATAL(mapping::VerifyStageBuffers(&pipeline_), "pipeline_utils.cc",
               "Check failed: has_output Compute stage: " + sink->ToString() + " is missing output buffers\n" +
                   sink->program()->ToString());

  // A DMA stage names its buffer as its transfer.
  EXPECT_FATAL(mapping::VerifyBufferType(out, "img", IO_INPUT), "pipeline_utils.cc",
               "Check failed: buffer_name == stage->dma_operation()->input_name ");
  // A DMA stage is judged by its transfer name alone: in passes although IO_LUT does not fit the
  // kind of img.
  mapping::VerifyBufferType(in, "img", IO_LUT);
}

TEST_F(PipelineUtilsTest, PaddingOverridesByToken) {
  struct Case {
    const char* token;
    PaddingMode method;
    int32_t value_or_period;
    // Mirroring leaves the buffer's padding region as it was; the other four methods reset it to a
    // default ImageRegion.
    bool keeps_region;
  };
  // Two tokens share PADDING_PERIODIC and differ only in the period: 1 for repeat, 0 for
  // repeat_image.
  const std::vector<Case> cases = {
      {"none", PADDING_NO_PAD, 0, false},         {"zero", PADDING_CONSTANT, 0, false},
      {"repeat", PADDING_PERIODIC, 1, false},     {"repeat_image", PADDING_PERIODIC, 0, false},
      {"mirror_image", PADDING_MIRROR_IMAGE, 0, true}, {"mirror_interior", PADDING_MIRROR_INTERIOR, 0, true},
  };
  const base::ImageRegion region(-4, 67, -2, 33);
  for (const Case& c : cases) {
    Pipeline pipeline;
    Program* program = MakeProgram("k", {{"in_a", IO_INPUT}, {"in_b", IO_INPUT}, {"other", IO_INPUT}});
    program->properties().SetStringProperty(mapping::kEnforcePaddingMethodOption, {std::string("in_:") + c.token});
    PipelineStage* stage = pipeline.CreateComputeStage(program);
    std::vector<PipelineBuffer*> buffers;
    for (const char* name : {"in_a", "in_b", "other"}) {
      PipelineBuffer* buffer = pipeline.CreateBuffer(name, PipelineBuffer::INPUT_OUTPUT);
      PaddingParameter old;
      // SYMMETRIC and 7 are expected in none of the cases, so a field that the override did not
      // write would show up.
      old.method = PADDING_SYMMETRIC;
      old.value_or_period = 7;
      old.padding_region = region;
      buffer->SetPadding(old);
      buffer->AddReader(stage);
      buffers.push_back(buffer);
    }
    std::string error;
    ASSERT_TRUE(mapping::ApplyPaddingMethodOverrides(&pipeline, &error)) << error;
    for (int i = 0; i < 2; ++i) {
      const PaddingParameter& padding = buffers[static_cast<size_t>(i)]->padding();
      EXPECT_EQ(padding.method, c.method) << c.token;
      EXPECT_EQ(padding.value_or_period, c.value_or_period) << c.token;
      EXPECT_EQ(padding.padding_region == region, c.keeps_region) << c.token;
      EXPECT_EQ(padding.padding_region == base::ImageRegion(), !c.keeps_region) << c.token;
    }
    EXPECT_EQ(buffers[2]->padding().method, PADDING_SYMMETRIC);
  }

  // Values from a client's program: refused with the option and the value, nothing changed.
  for (const std::vector<std::string>& values :
       {std::vector<std::string>{"in_:zero", "in_"}, std::vector<std::string>{"in_:zero", "in_:wrap"},
        std::vector<std::string>{"in_:zero:zero"}}) {
    // The refused value stands last. In the first two lists a valid in_:zero comes before it, so
    // applying values while reading them would already have changed in_a from its initial
    // PADDING_NO_PAD.
    Pipeline pipeline;
    Program* program = MakeProgram("k", {{"in_a", IO_INPUT}});
    program->properties().SetStringProperty(mapping::kEnforcePaddingMethodOption, values);
    PipelineStage* stage = pipeline.CreateComputeStage(program);
    PipelineBuffer* buffer = pipeline.CreateBuffer("in_a", PipelineBuffer::INPUT_OUTPUT);
    buffer->AddReader(stage);
    std::string error;
    EXPECT_FALSE(mapping::ApplyPaddingMethodOverrides(&pipeline, &error));
    EXPECT_EQ(buffer->padding().method, PADDING_NO_PAD);
    // The message has to quote the option and the exact value, which lets a client find the entry
    // in its program.
    EXPECT_NE(error.find(std::string(mapping::kEnforcePaddingMethodOption) + "=\"" + values.back() + "\""),
              std::string::npos)
        << error;
    if (values.back() == "in_:wrap") {
      EXPECT_EQ(error.find("Invalid padding method option: wrap"), 0u) << error;
    }
  }
}

TEST_F(PipelineUtilsTest, TransferInfoOfADmaOperation) {
  DmaOperation* in = MakeDma("load", "", "img");
  in->buffer = std::make_unique<BufferDescription>();
  in->buffer->width_ = 64;
  in->buffer->height_ = 48;
  in->origin_x = 8;
  in->origin_y = 4;
  const mapping::DmaTransferInfo info = mapping::MakeDmaTransferInfo(*in, 17);
  EXPECT_EQ(info.name, "load");
  EXPECT_TRUE(info.is_input_transfer);
  // Right and bottom are inclusive: 8 + 64 - 1 = 71 and 4 + 48 - 1 = 51.
  EXPECT_EQ(info.image_region, base::ImageRegion(8, 71, 4, 51));
  EXPECT_EQ(info.id, 17);
  in->input_name = "img";
  EXPECT_FATAL(mapping::MakeDmaTransferInfo(*in, 0), "pipeline_utils.cc",
               "Check failed: dma_operation.output_name.empty() ");
  in->input_name.clear();
  in->output_name.clear();
  EXPECT_FATAL(mapping::MakeDmaTransferInfo(*in, 0), "pipeline_utils.cc",
               "Check failed: !dma_operation.output_name.empty() ");
}

}  // namespace

namespace {

// Goes through the three sources of a plane range in turn: the compute writer's record, the DMA
// writer's description, and the readers' records when the DMA has no description.
TEST_F(PipelineUtilsTest, PlaneRangeOfABufferFollowsItsWriter) {
  // A compute writer: its record's planes after element-width scaling.
  PipelineStage* writer = AddProgram("w", {{"img", IO_OUTPUT}});
  PipelineStage* reader = AddProgram("r", {{"img", IO_INPUT}, {"tab", IO_CONSTANTS}, {"raw", IO_INPUT}});
  PipelineBuffer* img = pipeline_.CreateBuffer("img", PipelineBuffer::INPUT_OUTPUT);
  img->AddWriter(writer);
  img->AddReader(reader);
  InputOutputBuffer* record = writer->program()->GetIOBufferWithName("img");
  record->max_z_ = 2;
  EXPECT_EQ(mapping::GetBufferPlaneRange(img, false), base::Range(0, 2));
  // At 32 bits each of the three planes counts twice, giving six: 0 to 5.
  record->element_width_ = 32;
  EXPECT_EQ(mapping::GetBufferPlaneRange(img, false), base::Range(0, 5));
  // Narrowed to half its width, four planes of the record cover two.
  record->element_width_ = 8;
  record->max_z_ = 3;
  EXPECT_EQ(mapping::GetBufferPlaneRange(img, false), base::Range(0, 1));
  record->element_width_ = 32;
  record->max_z_ = 2;

  // A DMA writer with a description: planes times components, doubled for 32-bit components.
  PipelineStage* load = AddDma("load", "tab", true);
  PipelineBuffer* tab = pipeline_.CreateBuffer("tab", PipelineBuffer::INPUT_OUTPUT);
  tab->AddWriter(load);
  tab->AddReader(reader);
  // The flag matters for 32-bit components only. 3 planes times 2 components make 6 planes, 0 to
  // 5, and the fourth case alone doubles them to 12, 0 to 11.
  const struct {
    int64_t planes, components, bits;
    bool double_32bit;
    base::Range range;
  } cases[] = {
      {3, 2, 16, false, base::Range(0, 5)},
      {3, 2, 16, true, base::Range(0, 5)},
      {3, 2, 32, false, base::Range(0, 5)},
      {3, 2, 32, true, base::Range(0, 11)},
      {1, 1, 8, true, base::Range(0, 0)},
  };
  for (const auto& c : cases) {
    load->dma_operation()->buffer = std::make_unique<BufferDescription>(
        DmaBufferLayout::CreateWithLayout(BUFFER_LAYOUT_LINEAR, 16, 4, c.planes, c.bits, c.components));
    EXPECT_EQ(mapping::GetBufferPlaneRange(tab, c.double_32bit), c.range) << c.planes << " " << c.bits;
  }
  // A constants buffer may have just one plane, so the description with two trips the check.
  tab->set_kind(PipelineBuffer::CONSTANTS);
  load->dma_operation()->buffer =
      std::make_unique<BufferDescription>(DmaBufferLayout::CreateWithLayout(BUFFER_LAYOUT_LINEAR, 16, 4, 2, 16, 1));
  EXPECT_FATAL(mapping::GetBufferPlaneRange(tab, false), "pipeline_utils.cc", "Check failed: dma_desc->planes_ == 1 ");

  // A DMA writer without a description: the union of the readers' ranges, which start at 0.
  PipelineStage* raw_load = AddDma("raw_load", "raw", true);
  // The two readers differ in depth, so the result has to be the union of 0 to 2 and 0 to 4, not
  // the range of whichever comes first.
  PipelineStage* second = AddProgram("second", {{"raw", IO_INPUT}});
  PipelineBuffer* raw = pipeline_.CreateBuffer("raw", PipelineBuffer::INPUT_OUTPUT);
  raw->AddWriter(raw_load);
  raw->AddReader(reader);
  raw->AddReader(second);
  reader->program()->GetIOBufferWithName("raw")->max_z_ = 2;
  second->program()->GetIOBufferWithName("raw")->max_z_ = 4;
  EXPECT_EQ(mapping::GetBufferPlaneRange(raw, false), base::Range(0, 4));
  // The other reader still starts at 0, and so would the union; the failure comes from checking
  // the start reader by reader.
  reader->program()->GetIOBufferWithName("raw")->min_z_ = 1;
  EXPECT_FATAL(mapping::GetBufferPlaneRange(raw, false), "pipeline_utils.cc",
               "Check failed: component_range.start() == 0 ");
}

TEST_F(PipelineUtilsTest, UpdateBufferPlaneRangesSetsEveryBuffersComponentRange) {
  PipelineStage* writer = AddProgram("w", {{"img", IO_OUTPUT}});
  PipelineStage* reader = AddProgram("r", {{"img", IO_INPUT}, {"tab", IO_INPUT}});
  PipelineStage* load = AddDma("load", "tab", true);
  // 2 planes times 3 components of 32 bits make 6 planes, or 12 when doubled.
  load->dma_operation()->buffer =
      std::make_unique<BufferDescription>(DmaBufferLayout::CreateWithLayout(BUFFER_LAYOUT_LINEAR, 16, 4, 2, 32, 3));
  PipelineBuffer* img = pipeline_.CreateBuffer("img", PipelineBuffer::INPUT_OUTPUT);
  img->AddWriter(writer);
  img->AddReader(reader);
  PipelineBuffer* tab = pipeline_.CreateBuffer("tab", PipelineBuffer::INPUT_OUTPUT);
  tab->AddWriter(load);
  tab->AddReader(reader);
  InputOutputBuffer* record = writer->program()->GetIOBufferWithName("img");
  record->min_z_ = -1;
  record->max_z_ = 1;
  // A wrong range on purpose, so the test fails if the update leaves img alone.
  img->set_component_range(base::Range(7, 9));

  mapping::UpdateBufferPlaneRanges(&pipeline_, false);
  EXPECT_EQ(img->component_range(), base::Range(-1, 1));
  EXPECT_EQ(tab->component_range(), base::Range(0, 5));
  // 32-bit components take two planes each when doubled.
  mapping::UpdateBufferPlaneRanges(&pipeline_, true);
  // The flag does not affect img, because its range comes from the record of its compute writer.
  EXPECT_EQ(img->component_range(), base::Range(-1, 1));
  EXPECT_EQ(tab->component_range(), base::Range(0, 11));
}

}  // namespace

namespace vertical_split {

using base::ImageRegion;

// Joins the column ranges as left..right with blanks between them, so a whole split compares as
// one string. Rows are left out and have to be checked separately.
std::string Strips(const std::vector<ImageRegion>& regions) {
  std::string text;
  for (const ImageRegion& region : regions) {
    text += (text.empty() ? "" : " ") + std::to_string(region.left) + ".." + std::to_string(region.right);
  }
  return text;
}

class VerticalSplitTest : public ir_testing::FatalTextTest {};

// A strip ends just before the next multiple of split_boundary at or past its start plus
// split_width, or at the region's right edge. Strips below the minimum width are then widened to
// the left, so neighbours may overlap.
TEST_F(VerticalSplitTest, StripsCoverTheRegionOnTheBoundaryGrid) {
  struct Case {
    ImageRegion region;
    int num_splits;
    int split_width;
    int split_boundary;
    bool replicate;
    const char* strips;
  };
  // In the first row the strips start at 0, 40, 80 and 120. The third, 80..99, has 20 columns and
  // is 12 short of 32, so its left edge moves to 68. The fourth counts as -20 columns, is 52 short
  // and also lands on 68.
  const Case cases[] = {
      // The third strip is widened to 32 columns; the empty fourth from its start 120.
      {{0, 99, 0, 9}, 4, 40, 4, false, "0..39 40..79 68..99 68..99"},
      {{0, 99, 0, 9}, 2, 50, 16, false, "0..63 64..99"},
      // Replicated: the empty strips copy the last 32 columns of the last valid one.
      {{0, 99, 0, 9}, 4, 40, 4, true, "0..39 40..79 68..99 68..99"},
      {{0, 129, 0, 9}, 4, 50, 16, true, "0..63 64..127 96..129 96..129"},
      // Small split widths have a minimum width of 4: 2 columns short by 2 move left by 4.
      {{0, 17, 0, 9}, 4, 8, 4, true, "0..7 8..15 12..17 12..17"},
      {{0, 17, 0, 9}, 4, 8, 4, false, "0..7 8..15 12..17 12..17"},
      // A copied strip starts on a multiple of 4 within the last valid strip.
      {{0, 69, 0, 9}, 3, 36, 4, true, "0..35 36..69 36..69"},
      // A region that does not start on the grid: strips end before the next multiple.
      {{6, 70, 0, 9}, 3, 20, 8, false, "6..31 32..55 56..70"},
      // Widening stops at the first strip's left edge.
      {{10, 20, 0, 9}, 2, 40, 4, false, "10..20 10..20"},
  };
  for (const Case& c : cases) {
    const std::vector<ImageRegion> strips =
        mapping::SplitImageRegionVertically(c.region, c.num_splits, c.split_width, c.split_boundary, c.replicate);
    SCOPED_TRACE(c.region.ToString() + " x" + std::to_string(c.num_splits) + " width " + std::to_string(c.split_width));
    EXPECT_EQ(Strips(strips), c.strips);
    ASSERT_EQ(strips.size(), static_cast<size_t>(c.num_splits));
    for (const ImageRegion& strip : strips) {
      EXPECT_EQ(strip.top, c.region.top);
      EXPECT_EQ(strip.bottom, c.region.bottom);
      EXPECT_TRUE(strip.IsValid());
    }
  }
  // Without widening or replication, strips start on the grid and tile the region in order.
  const std::vector<ImageRegion> tiles = mapping::SplitImageRegionVertically({0, 255, 0, 3}, 4, 64, 16, false);
  for (size_t i = 0; i < tiles.size(); ++i) {
    EXPECT_EQ(tiles[i].left, static_cast<int64_t>(64 * i));
    EXPECT_EQ(tiles[i].right, static_cast<int64_t>(64 * i + 63));
  }
}

TEST_F(VerticalSplitTest, ExtendingWidensNarrowStripsToTheLeft) {
  std::vector<ImageRegion> strips = {{0, 39, 0, 1}, {40, 45, 0, 1}, {46, 47, 0, 1}};
  mapping::ExtendSplitRegion(8, &strips);
  // 6 columns short by 2 -> moved by 4; 2 columns short by 6 -> moved by 8.
  EXPECT_EQ(Strips(strips), "0..39 36..45 38..47");
  // This strip is also the first one. It is 30 columns short, but its own left edge is the limit,
  // so it keeps its 2 columns.
  std::vector<ImageRegion> first = {{4, 5, 0, 1}};
  mapping::ExtendSplitRegion(32, &first);
  EXPECT_EQ(Strips(first), "4..5");
}

// Copies are taken from the last valid strip, so at least one strip must be valid.
TEST_F(VerticalSplitTest, OnlyTrailingStripsMayBeEmpty) {
  // A region without rows leaves every strip invalid: the first has nothing to be copied from.
  EXPECT_FATAL(mapping::SplitImageRegionVertically({0, 99, 5, 4}, 2, 40, 4, true), "pipeline_utils.cc",
               "Check failed: last_valid_index >= 0 Only trailing image regions can be invalid.");
}

TEST_F(VerticalSplitTest, SplitBoundaryFollowsTheSplitWidth) {
  struct Case {
    ImageRegion region;
    int num_splits;
    int split_width;
    int max_split_boundary;
    int boundary;
  };
  // The grid falls back to 4 when the strips before the last already cover the region. At width
  // 100 and grid 16 a strip takes 112 columns, so three cover 336: enough for 300 columns, one too
  // few for 337.
  const Case cases[] = {
      {{0, 399, 0, 0}, 4, 100, 64, 16},   // 12.5 -> 13 -> 16
      {{0, 1199, 0, 0}, 4, 300, 64, 48},  // 37.5 -> 38 -> 48
      {{0, 1199, 0, 0}, 4, 300, 32, 32},  // capped by the maximum
      {{0, 99, 0, 0}, 4, 20, 64, 4},      // 2.5 -> 3 -> 4
      {{0, 299, 0, 0}, 4, 100, 64, 4},    // 3 x 112 is not below 300: the fall-back
      {{0, 336, 0, 0}, 4, 100, 64, 16},   // 3 x 112 is below 337
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mapping::ComputeSplitBoundary(c.region, c.num_splits, c.split_width, c.max_split_boundary), c.boundary)
        << c.split_width << " over " << c.region.ToString();
  }
  // 50 / 8 rounds up to 7 and then to 8; the maximum cuts that to 6, which is no multiple of 4.
  EXPECT_FATAL(mapping::ComputeSplitBoundary({0, 99, 0, 0}, 2, 50, 6), "pipeline_utils.cc",
               "Check failed: 0 == split_boundary % NOC_DATA_BLOCK_WIDTH ");
  EXPECT_FATAL(mapping::ComputeSplitBoundary({0, 99, 0, 0}, 2, 0, 16), "pipeline_utils.cc",
               "Check failed: split_width > 0 ");
}

}  // namespace vertical_split
