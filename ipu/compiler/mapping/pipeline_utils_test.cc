/*
 * Builds small pipelines by hand and checks what the mapping helpers conclude from them. Stages
 * come from the fixture, buffers are joined to them with AddWriter and AddReader, and the tests
 * then edit program records or DMA operations directly to move from one case to the next. Because
 * the pipeline is reused within most tests, the order of the steps matters: later expectations
 * build on the records and edges left by earlier ones. Broken preconditions are checked through
 * the fatal message, which includes the text of the failed condition.
 */
#include "ipu/compiler/mapping/pipeline_utils.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/pipeline_test_util.h"

namespace {

using PipelineUtilsTest = pipeline_testing::PipelineFixture;

// Covers the buffer question first and then the stage question, which is answered from the buffers
// a DMA stage reads or writes.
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
  // Only the case where both readers preload the table needs no line buffer. One streaming reader
  // is enough to require it, whichever of the two it is.
  for (const Case& c : std::vector<Case>{{true, true, false}, {false, true, true}, {true, false, true}, {false, false, true}}) {
    first->program()->GetIOBufferWithName("lut")->preload_ = c.first_preloads;
    last->program()->GetIOBufferWithName("lut")->preload_ = c.last_preloads;
    EXPECT_EQ(mapping::DoesRequireMapping(lut), c.requires_mapping) << c.first_preloads << c.last_preloads;
  }

  // An output DMA that reads a buffer without a line buffer, and an input DMA whose outputs disagree.
  first->program()->GetIOBufferWithName("lut")->preload_ = true;
  // Both records are set back to preloading because the loop ended with both streaming. The last
  // case of this test relies on it for the reader named first.
  last->program()->GetIOBufferWithName("lut")->preload_ = true;
  PipelineStage* store = AddDma("store", "lut", false);
  PipelineBuffer* table = pipeline_.CreateBuffer("table", PipelineBuffer::CONSTANTS);
  table->AddWriter(AddProgram("w", {{"table", IO_CONSTANTS}}));
  table->AddReader(store);
  // At this point the compute-written table is the only buffer the stage reads, and it needs a
  // line buffer.
  EXPECT_TRUE(mapping::DoesStageRequireMapping(store));
  // With no writer this buffer does not need a line buffer, so the output DMA stage now has an
  // input that breaks its requirement.
  PipelineBuffer* unwritten = pipeline_.CreateBuffer("unwritten", PipelineBuffer::LUT);
  unwritten->AddReader(store);
  EXPECT_FATAL(mapping::DoesStageRequireMapping(store), "pipeline_utils.cc",
               "Check failed: DoesRequireMapping(buffer) ");
  // The stage starts with one image output, which needs a line buffer, and that alone gives a
  // consistent answer.
  PipelineStage* both = AddDma("both", "img", true);
  PipelineBuffer* img = pipeline_.CreateBuffer("img", PipelineBuffer::INPUT_OUTPUT);
  img->AddWriter(both);
  img->AddReader(first);
  EXPECT_TRUE(mapping::DoesStageRequireMapping(both));
  // The second output is a table called lut, the name under which its reader holds a preloaded
  // record. It therefore needs no line buffer while the image does, and the two outputs of one DMA
  // stage must agree.
  PipelineBuffer* table2 = pipeline_.CreateBuffer("lut", PipelineBuffer::LUT);
  table2->AddWriter(both);
  table2->AddReader(first);
  EXPECT_FATAL(mapping::DoesStageRequireMapping(both), "pipeline_utils.cc",
               "Check failed: require_line_buffer == DoesRequireMapping(buffer) ");
}

// Starts from a valid chain of load, kernel and store, then adds one fault at a time. Each fault
// but the last is undone before the next, so that an earlier check does not stop the program with
// a different message.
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
  // The unmodified chain must pass; otherwise the failures below would not prove anything about
  // the added faults.
  mapping::VerifyStageBuffers(&pipeline_);

  // An output DMA that also writes a line buffer.
  PipelineBuffer* extra = pipeline_.CreateBuffer("extra", PipelineBuffer::INPUT_OUTPUT);
  extra->AddWriter(out);
  EXPECT_FATAL(mapping::VerifyStageBuffers(&pipeline_), "pipeline_utils.cc",
               "Check failed: !has_output DMA output stage: " + out->ToString() +
                   " shouldn't have an output line buffer. It writes output to DRAM.");
  // The edge is taken off the stage before the buffer node is removed, so the stage is not left
  // holding a buffer that has gone. The table below is removed in the same order.
  out->RemoveOutputBuffer(extra);
  pipeline_.RemoveNode(extra);

  // A reader that records the image with another type.
  kernel->program()->GetIOBufferWithName("img")->type_ = IO_LUT;
  EXPECT_FATAL(mapping::VerifyStageBuffers(&pipeline_), "pipeline_utils.cc",
               "Check failed: buffer->type_ == type Buffer type mismatch for img");
  // Restores the type that matches the image, since the following checks verify this reader again.
  kernel->program()->GetIOBufferWithName("img")->type_ = IO_INPUT;

  // A table written by a compute stage, an input DMA with nothing to write, a compute stage without
  // outputs.
  PipelineBuffer* lut = pipeline_.CreateBuffer("lut", PipelineBuffer::LUT);
  // The kernel has no record called lut, but the expected failure is about the kind of writer: a
  // table has to be written by a DMA stage.
  lut->AddWriter(kernel);
  EXPECT_FATAL(mapping::VerifyStageBuffers(&pipeline_), "pipeline_utils.cc",
               "Check failed: buffer->GetUniqueWriter()->IsDmaStage() ");
  kernel->RemoveOutputBuffer(lut);
  pipeline_.RemoveNode(lut);
  // An input DMA stage with neither a transfer name nor an output buffer, so it has nowhere to put
  // what it loads.
  PipelineStage* idle = AddDma("idle", "", true);
  EXPECT_FATAL(mapping::VerifyStageBuffers(&pipeline_), "pipeline_utils.cc",
               "Check failed: has_output DMA input stage: " + idle->ToString() + " is missing output line buffers");
  pipeline_.RemoveNode(idle);
  PipelineStage* sink = AddProgram("sink", {{"img", IO_INPUT}});
  // Connecting the image gives the stage its input, which leaves the absent output as the only
  // thing to report.
  img->AddReader(sink);
  EXPECT_FATAL(mapping::VerifyStageBuffers(&pipeline_), "pipeline_utils.cc",
               "Check failed: has_output Compute stage: " + sink->ToString() + " is missing output buffers\n" +
                   sink->program()->ToString());

  // A DMA stage names its buffer as its transfer.
  EXPECT_FATAL(mapping::VerifyBufferType(out, "img", IO_INPUT), "pipeline_utils.cc",
               "Check failed: buffer_name == stage->dma_operation()->input_name ");
  // For a DMA stage only the transfer name is compared. The table type passed here does not match
  // an image, yet the call succeeds because the name does.
  mapping::VerifyBufferType(in, "img", IO_LUT);
}

// Runs each method token against three buffers, two whose names begin with the prefix and one
// whose name does not, and then checks that a bad value leaves the pipeline as it was.
TEST_F(PipelineUtilsTest, PaddingOverridesByToken) {
  struct Case {
    const char* token;
    PaddingMode method;
    int32_t value_or_period;
    bool keeps_region;
  };
  // The two repeat tokens share one method and differ in the period: 1 for repeat, 0 for
  // repeat_image. Only the mirror tokens keep the padding region the buffer already had; the other
  // four reset it.
  const std::vector<Case> cases = {
      {"none", PADDING_NO_PAD, 0, false},         {"zero", PADDING_CONSTANT, 0, false},
      {"repeat", PADDING_PERIODIC, 1, false},     {"repeat_image", PADDING_PERIODIC, 0, false},
      {"mirror_image", PADDING_MIRROR_IMAGE, 0, true}, {"mirror_interior", PADDING_MIRROR_INTERIOR, 0, true},
  };
  // Differs from a default region, so a kept region and a reset one can be told apart.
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
      // No token produces this method or the value 7, so a field that the override failed to write
      // would show up in the comparisons.
      old.method = PADDING_SYMMETRIC;
      old.value_or_period = 7;
      old.padding_region = region;
      buffer->SetPadding(old);
      buffer->AddReader(stage);
      buffers.push_back(buffer);
    }
    std::string error;
    ASSERT_TRUE(mapping::ApplyPaddingMethodOverrides(&pipeline, &error)) << error;
    // Only the first two buffers match the prefix; the third is checked separately after the loop.
    for (int i = 0; i < 2; ++i) {
      const PaddingParameter& padding = buffers[static_cast<size_t>(i)]->padding();
      EXPECT_EQ(padding.method, c.method) << c.token;
      EXPECT_EQ(padding.value_or_period, c.value_or_period) << c.token;
      EXPECT_EQ(padding.padding_region == region, c.keeps_region) << c.token;
      // Together with the line above this pins both outcomes: the region is either exactly the old
      // one or exactly the default, not some third value.
      EXPECT_EQ(padding.padding_region == base::ImageRegion(), !c.keeps_region) << c.token;
    }
    // The name other does not start with in_, so its padding stays as it was set.
    EXPECT_EQ(buffers[2]->padding().method, PADDING_SYMMETRIC);
  }

  // Values from a client's program: refused with the option and the value, nothing changed.
  for (const std::vector<std::string>& values :
       {std::vector<std::string>{"in_:zero", "in_"}, std::vector<std::string>{"in_:zero", "in_:wrap"},
        std::vector<std::string>{"in_:zero:zero"}}) {
    // A fresh pipeline for each list, so the buffer starts with no padding. The lists fail in
    // different ways: a value with one token, an unknown method, and a value with three tokens.
    Pipeline pipeline;
    Program* program = MakeProgram("k", {{"in_a", IO_INPUT}});
    program->properties().SetStringProperty(mapping::kEnforcePaddingMethodOption, values);
    PipelineStage* stage = pipeline.CreateComputeStage(program);
    PipelineBuffer* buffer = pipeline.CreateBuffer("in_a", PipelineBuffer::INPUT_OUTPUT);
    buffer->AddReader(stage);
    std::string error;
    EXPECT_FALSE(mapping::ApplyPaddingMethodOverrides(&pipeline, &error));
    // In the first two lists a valid in_:zero comes before the bad value. Had it been applied on
    // the way, the method would be PADDING_CONSTANT, so this shows that the values are all
    // examined before a buffer is touched.
    EXPECT_EQ(buffer->padding().method, PADDING_NO_PAD);
    // The bad value is the last one in each list, which is why the message is expected to quote
    // values.back().
    EXPECT_NE(error.find(std::string(mapping::kEnforcePaddingMethodOption) + "=\"" + values.back() + "\""),
              std::string::npos)
        << error;
    // An unknown method has its own wording, and position 0 means the message must begin with it.
    if (values.back() == "in_:wrap") {
      EXPECT_EQ(error.find("Invalid padding method option: wrap"), 0u) << error;
    }
  }
}

// Only the output name is set at first, which makes the operation a transfer into the pipeline.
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
  // The bounds are inclusive: x runs from 8 to 8 + 64 - 1 = 71 and y from 4 to 4 + 48 - 1 = 51.
  EXPECT_EQ(info.image_region, base::ImageRegion(8, 71, 4, 51));
  EXPECT_EQ(info.id, 17);
  // Now both names are set, so the direction would be ambiguous and the call stops.
  in->input_name = "img";
  EXPECT_FATAL(mapping::MakeDmaTransferInfo(*in, 0), "pipeline_utils.cc",
               "Check failed: dma_operation.output_name.empty() ");
  in->input_name.clear();
  // With the input name already cleared, this leaves neither name, the other way to break the rule
  // of exactly one.
  in->output_name.clear();
  EXPECT_FATAL(mapping::MakeDmaTransferInfo(*in, 0), "pipeline_utils.cc",
               "Check failed: !dma_operation.output_name.empty() ");
}

}  // namespace

namespace {

// Goes through the three sources of a plane range in turn: a compute writer's record, a DMA
// description, and the readers' records when the DMA writer has no description.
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
  // The three planes 0 to 2 count double at this width, giving six planes, 0 to 5.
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
  // The range ends at planes times components minus one: 3 * 2 gives 0 to 5. Only 32-bit
  // components with the flag set are doubled, 3 * 2 * 2 = 12, giving 0 to 11. The flag changes
  // nothing for 16-bit or 8-bit components.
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
    // The layout takes the bits before the components, the reverse of their order in the case
    // table. Replacing the description on the same stage lets one buffer serve all the cases.
    load->dma_operation()->buffer = std::make_unique<BufferDescription>(
        DmaBufferLayout::CreateWithLayout(BUFFER_LAYOUT_LINEAR, 16, 4, c.planes, c.bits, c.components));
    EXPECT_EQ(mapping::GetBufferPlaneRange(tab, c.double_32bit), c.range) << c.planes << " " << c.bits;
  }
  // A constants buffer written by DMA must have a single plane, so the same buffer with a
  // two-plane description stops the program.
  tab->set_kind(PipelineBuffer::CONSTANTS);
  load->dma_operation()->buffer =
      std::make_unique<BufferDescription>(DmaBufferLayout::CreateWithLayout(BUFFER_LAYOUT_LINEAR, 16, 4, 2, 16, 1));
  EXPECT_FATAL(mapping::GetBufferPlaneRange(tab, false), "pipeline_utils.cc", "Check failed: dma_desc->planes_ == 1 ");

  // A DMA writer without a description: the union of the readers' ranges, which start at 0.
  PipelineStage* raw_load = AddDma("raw_load", "raw", true);
  PipelineStage* second = AddProgram("second", {{"raw", IO_INPUT}});
  PipelineBuffer* raw = pipeline_.CreateBuffer("raw", PipelineBuffer::INPUT_OUTPUT);
  raw->AddWriter(raw_load);
  raw->AddReader(reader);
  raw->AddReader(second);
  reader->program()->GetIOBufferWithName("raw")->max_z_ = 2;
  second->program()->GetIOBufferWithName("raw")->max_z_ = 4;
  // The readers use planes 0 to 2 and 0 to 4, and the union is the wider range.
  EXPECT_EQ(mapping::GetBufferPlaneRange(raw, false), base::Range(0, 4));
  // One reader that starts at plane 1 is enough to stop the program, even though the other still
  // starts at 0.
  reader->program()->GetIOBufferWithName("raw")->min_z_ = 1;
  EXPECT_FATAL(mapping::GetBufferPlaneRange(raw, false), "pipeline_utils.cc",
               "Check failed: component_range.start() == 0 ");
}

// Uses one buffer with a compute writer and one with a DMA writer, so that a single update
// exercises both ways of finding the range.
TEST_F(PipelineUtilsTest, UpdateBufferPlaneRangesSetsEveryBuffersComponentRange) {
  PipelineStage* writer = AddProgram("w", {{"img", IO_OUTPUT}});
  PipelineStage* reader = AddProgram("r", {{"img", IO_INPUT}, {"tab", IO_INPUT}});
  PipelineStage* load = AddDma("load", "tab", true);
  // Two planes of three 32-bit components make 6 planes, or 12 when doubled.
  load->dma_operation()->buffer =
      std::make_unique<BufferDescription>(DmaBufferLayout::CreateWithLayout(BUFFER_LAYOUT_LINEAR, 16, 4, 2, 32, 3));
  PipelineBuffer* img = pipeline_.CreateBuffer("img", PipelineBuffer::INPUT_OUTPUT);
  img->AddWriter(writer);
  img->AddReader(reader);
  PipelineBuffer* tab = pipeline_.CreateBuffer("tab", PipelineBuffer::INPUT_OUTPUT);
  tab->AddWriter(load);
  tab->AddReader(reader);
  InputOutputBuffer* record = writer->program()->GetIOBufferWithName("img");
  // A compute writer's range may start below zero and is taken as it is, unlike the ranges of
  // readers behind a DMA writer without a description.
  record->min_z_ = -1;
  record->max_z_ = 1;
  // A range that matches nothing in the record, to show that the update overwrites what was there.
  img->set_component_range(base::Range(7, 9));

  mapping::UpdateBufferPlaneRanges(&pipeline_, false);
  EXPECT_EQ(img->component_range(), base::Range(-1, 1));
  EXPECT_EQ(tab->component_range(), base::Range(0, 5));
  // 32-bit components take two planes each when doubled.
  mapping::UpdateBufferPlaneRanges(&pipeline_, true);
  // The flag concerns only buffers described by a DMA operation, so the compute-written one keeps
  // its three planes.
  EXPECT_EQ(img->component_range(), base::Range(-1, 1));
  EXPECT_EQ(tab->component_range(), base::Range(0, 11));
}

}  // namespace
