// The set-up passes that turn a list of programs into a connected, checked pipeline, and a small
// pipeline taken from programs to sized line-buffer configurations.
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/testing/log_capture.h"
#include "gtest/gtest.h"
#include "ipu/compiler/mapping/linebuffer_utils.h"
#include "ipu/compiler/representation/ipu_components.h"
#include "ipu/compiler/representation/pipeline.h"
#include "ipu/compiler/representation/pipeline_test_util.h"
#include "ipu/compiler/representation/pipeline_utils.h"
#include "ipu/compiler/translation/translator_options.h"
#include "ipu/hal/hardware_setup.h"
#include "ipu/hal/mipi_parameter_values_calculator.h"

namespace {

using pipeline_testing::Labels;
using pipeline_testing::MakeRecord;
using PipelineSetupTest = pipeline_testing::PipelineFixture;

// Source file in which a failing check is expected. It is handed to EXPECT_FATAL next to the
// message, so a check of the same wording in another file does not pass; the one failure that
// comes from the vISA preprocessor names its own file instead.
constexpr char kFile[] = "pipeline.cc";

// Keeps the order of the list and repeats duplicates, so comparing its result tests the order of
// the buffers as well as which ones are there.
std::vector<std::string> Names(const std::vector<PipelineBuffer*>& buffers) {
  std::vector<std::string> names;
  for (const PipelineBuffer* buffer : buffers) names.push_back(buffer->name());
  return names;
}

// Goes through the log entries handed over by TakeAndroidLog and counts those that contain the
// text anywhere. An entry counts once, however often the text occurs in it.
int CountLogLines(const std::string& text) {
  int count = 0;
  for (const base_testing::AndroidLogEntry& entry : base_testing::TakeAndroidLog()) {
    if (entry.text.find(text) != std::string::npos) ++count;
  }
  return count;
}

// A description with only the SIMD size set, which is what the traversal strides are taken from.
// Tests that adjust transfer heights must also set the DRAM stripe limits on the result.
IpuDescription Description(int32_t simd_width, int32_t simd_height) {
  IpuDescription description;
  description.stp_desc.simd_width_ = simd_width;
  description.stp_desc.simd_height_ = simd_height;
  return description;
}

// Two programs meet only through the buffer name "a". The reader's records are given as table,
// accumulator, local on purpose: the order expected of its buffers differs, so it must come from
// the record types and not from the order of the records.
TEST_F(PipelineSetupTest, ConnectStagesMakesBuffersAndEdgesFromTheRecords) {
  PipelineStage* first = AddProgram("first", {{"a", IO_OUTPUT}});
  PipelineStage* second = AddProgram("second", {{"a", IO_LUT}, {"acc", IO_ACCUMULATOR}, {"loc", IO_LOCAL}});
  pipeline_.ConnectStages();
  // "a" was made as an input/output buffer by the writer and became a table for the reader.
  ASSERT_EQ(pipeline_.buffers().size(), 3u);
  // The writer's stage is connected first and knows "a" only as an output, so the buffer's final
  // kind depends on the reader's record replacing the first one.
  PipelineBuffer* a = pipeline_.FindBufferByName("a");
  EXPECT_EQ(a->kind(), PipelineBuffer::LUT);
  EXPECT_EQ(Labels(a->writers()), "stage0");
  EXPECT_EQ(Labels(a->readers()), "stage1");
  // Per type: output, accumulate, input, LUT, constants, local; the writer edge first.
  EXPECT_EQ(Names(second->output_buffers()), (std::vector<std::string>{"acc", "loc"}));
  // The accumulator and the local buffer are both read and written by their stage, so they are
  // found here as well as among the outputs. "acc" comes before "a" although its record was added
  // later.
  EXPECT_EQ(Names(second->input_buffers()), (std::vector<std::string>{"acc", "a", "loc"}));
  EXPECT_EQ(pipeline_.FindBufferByName("acc")->kind(), PipelineBuffer::ACCUMULATOR);
  EXPECT_EQ(first->program()->pipeline(), &pipeline_);
  // The accumulator depends on each input of its stage, itself included, because its new value is
  // built on its old one.
  EXPECT_EQ(second->dependencies().dependencies().at("acc"), (std::vector<std::string>{"acc", "a", "loc"}));
  EXPECT_EQ(Labels(pipeline_.topological_order()), "stage0 stage1");
  EXPECT_TRUE(second->DependsOn(first));
}

// A DMA stage has no program records, so its buffer name is its only link. The last argument of
// AddDma gives the direction: true for a stage that writes the buffer (load), false for one that
// reads it (store). Labels number the stages in the order they were created.
TEST_F(PipelineSetupTest, DmaStagesConnectByNameAndAreChecked) {
  AddDma("load", "img", true);
  AddProgram("blur", {{"img", IO_INPUT}, {"out", IO_OUTPUT}});
  AddDma("store", "out", false);
  pipeline_.ConnectStages();
  EXPECT_EQ(Labels(pipeline_.topological_order()), "stage0 stage1 stage2");
  EXPECT_EQ(Labels(pipeline_.FindBufferByName("img")->writers()), "stage0");
  EXPECT_EQ(Labels(pipeline_.FindBufferByName("out")->readers()), "stage2");
}

// Stages writing the rows they declare of one output each get their own buffer of its name, all
// read by the output's DMA stage in the writers' order; the programs find their own buffer.
TEST_F(PipelineSetupTest, WritersOfTheirDeclaredRowsOfOneOutputGetABufferEach) {
  // The load stage takes id 0, so the three writers are stages 1 to 3 and the store is stage 4.
  AddDma("load", "img", true);
  std::vector<PipelineStage*> writers;
  // The rows are out of order on purpose: the second writer has the top rows. If the buffers were
  // sorted by row, the first input of the store would be 0..15 and belong to the second writer,
  // and the loop below would fail.
  const std::vector<base::Range> rows = {{16, 31}, {0, 15}, {32, 63}};
  for (size_t i = 0; i < rows.size(); ++i) {
    writers.push_back(AddProgram("w" + std::to_string(i), {{"img", IO_INPUT}, {"out", IO_OUTPUT}}));
    // An entry is the buffer name, the first row and the last row, both inclusive. The first
    // writer gets "out:16:31", which is 16 rows.
    writers.back()->program()->properties().SetStringProperty(
        kOutputRowsProperty, {"out:" + std::to_string(rows[i].first) + ":" + std::to_string(rows[i].last)});
  }
  PipelineStage* store = AddDma("store", "out", false);
  pipeline_.ConnectStages();
  ASSERT_EQ(store->input_buffers().size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    // The buffers share the name "out", so a lookup by name could not tell them apart. They are
    // reached through the store's inputs, whose positions match the writers.
    PipelineBuffer* buffer = store->input_buffers()[i];
    EXPECT_EQ(buffer->name(), "out");
    EXPECT_EQ(buffer->GetUniqueWriter(), writers[i]);
    EXPECT_EQ(buffer->GetUniqueReader(), store);
    EXPECT_EQ(buffer->written_rows(), rows[i]);
    EXPECT_EQ(writers[i]->output_buffers(), std::vector<PipelineBuffer*>{buffer});
    // The program's own lookup by name must lead to the buffer of its rows, not to the first one
    // called "out".
    EXPECT_EQ(writers[i]->program()->GetPipelineBuffer("out"), buffer);
  }
  // The input is still one buffer with every writer as a reader.
  EXPECT_EQ(Labels(pipeline_.FindBufferByName("img")->readers()), "stage1 stage2 stage3");
  EXPECT_EQ(Labels(pipeline_.topological_order()), "stage0 stage1 stage2 stage3 stage4");
}

// Writers whose declarations overlap or are malformed are refused (CheckOutputRows, and
// ConnectStages stops on them), as is a compute stage reading such an output; writers that do not
// all declare rows stay one buffer with several writers.
TEST_F(PipelineSetupTest, RowDeclarationsThatDoNotHoldAreRefused) {
  // One pair of row declarations and the reason for which it must be refused. An empty list leaves
  // the property unset on that program, which differs from setting it to an empty list.
  struct Case {
    std::vector<std::string> first, second;  // the two writers' entries (none: no property)
    const char* error;                       // CheckOutputRows's reason
  };
  // Each case breaks one rule. Rows are inclusive, so 0..15 and 12..31 share rows 12 to 15. The
  // first row and the row after the last must be multiples of 4: "out:2:15" fails on 2, "out:0:14"
  // fails because 15 is not a multiple, and "out:0:15" passes with 0 and 16. The last case has two
  // valid declarations and fails only through the extra compute stage that reads the output.
  const Case cases[] = {
      {{"out:0:15"}, {"out:12:31"}, "programs w0 and w1 write overlapping rows of out: 0..15 and 12..31"},
      {{"out:0:31"}, {"out:0:31"}, "programs w0 and w1 write overlapping rows of out: 0..31 and 0..31"},
      {{"out:16:31"}, {"out:0:63"}, "programs w0 and w1 write overlapping rows of out: 16..31 and 0..63"},
      {{"img:0:15"}, {"out:16:31"}, "program w0 declares rows of img, which it does not write"},
      {{"out:0:15", "out:16:31"}, {}, "program w0 declares the rows of out twice"},
      {{"out:0"}, {}, "program w0: Invalid value 'out:0' for program property __output_rows: expected "
                      "<buffer>:<first row>:<last row>"},
      {{"out:0:15:1"}, {}, "program w0: Invalid value 'out:0:15:1' for program property __output_rows: expected "
                           "<buffer>:<first row>:<last row>"},
      {{":0:15"}, {}, "program w0: Invalid value ':0:15' for program property __output_rows: empty buffer name"},
      {{"out:-4:15"}, {}, "program w0: Invalid value 'out:-4:15' for program property __output_rows: rows must be "
                          "decimal numbers below 10^9"},
      {{"out:0:1000000000"}, {}, "program w0: Invalid value 'out:0:1000000000' for program property "
                                 "__output_rows: rows must be decimal numbers below 10^9"},
      {{"out:16:15"}, {}, "program w0: Invalid value 'out:16:15' for program property __output_rows: the last row "
                          "is above the first"},
      {{"out:2:15"}, {}, "program w0: Invalid value 'out:2:15' for program property __output_rows: the first row "
                         "and the row after the last must be multiples of 4"},
      {{"out:0:14"}, {}, "program w0: Invalid value 'out:0:14' for program property __output_rows: the first row "
                         "and the row after the last must be multiples of 4"},
      {{"out:0:15"}, {"out:16:31"}, "program reader reads out, whose writers declare their rows: only its output "
                                    "DMA stage may read it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // Each case needs a pipeline of its own, because the stages stay in it and ConnectStages stops
    // partway on the refused ones.
    Pipeline pipeline;
    const std::vector<std::string>* entries[] = {&c.first, &c.second};
    for (int i = 0; i < 2; ++i) {
      Program* program = MakeProgram("w" + std::to_string(i), {{"img", IO_INPUT}, {"out", IO_OUTPUT}});
      if (!entries[i]->empty()) program->properties().SetStringProperty(kOutputRowsProperty, *entries[i]);
      pipeline.CreateComputeStage(program);
    }
    // The expected text decides whether the extra reading stage is made. A new case whose message
    // contains "reader" would get that stage too, even if it is not about reading.
    if (std::string(c.error).find("reader") != std::string::npos) {
      pipeline.CreateComputeStage(MakeProgram("reader", {{"out", IO_INPUT}, {"next", IO_OUTPUT}}));
    }
    pipeline.CreateDmaStage(MakeDma("store", "out", ""));
    std::string error;
    // CheckOutputRows works on the programs' properties and records alone, so it can run before
    // the stages are connected. It reports its reason and lets the caller go on, while
    // ConnectStages runs the same check and stops with the same reason appended to its message.
    EXPECT_FALSE(pipeline.CheckOutputRows(&error));
    EXPECT_EQ(error, c.error);
    EXPECT_FATAL(pipeline.ConnectStages(), kFile, std::string("Check failed: CheckOutputRows(&error) ") + c.error);
  }

  // GetUniqueWriter stops with this text when a buffer has a second writer and the first is not a
  // skipped DMA stage.
  const std::string multiple_writers =
      "Check failed: writer == unique_writer || unique_writer->IsSkipConfigureDmaStage() "
      "Multiple writers found that are not skipped dma stages.";
  {
    // One writer declares its rows, the other does not.
    Pipeline pipeline;
    Program* declaring = MakeProgram("w0", {{"out", IO_OUTPUT}});
    declaring->properties().SetStringProperty(kOutputRowsProperty, {"out:0:15"});
    pipeline.CreateComputeStage(declaring);
    pipeline.CreateComputeStage(MakeProgram("w1", {{"out", IO_OUTPUT}}));
    pipeline.CreateDmaStage(MakeDma("store", "out", ""));
    std::string error;
    // A mix of declared and undeclared writers is not refused here. The output stays one buffer
    // with two writers, and the pipeline stops only when something asks for its unique writer.
    EXPECT_TRUE(pipeline.CheckOutputRows(&error)) << error;
    pipeline.ConnectStages();
    ASSERT_EQ(pipeline.buffers().size(), 1u);
    EXPECT_FATAL(pipeline.buffers()[0]->GetUniqueWriter(), kFile, multiple_writers);
  }
}

// Each block builds its own pipeline, since ConnectStages stops in the middle of its work and the
// pipeline cannot be used for the next case.
TEST_F(PipelineSetupTest, DmaChecksOfConnectStages) {
  {
    Pipeline pipeline;
    pipeline.CreateComputeStage(MakeProgram("p", {{"img", IO_INPUT}}));
    // The program reads "img" and this stage writes "unread", so no record matches it. It is
    // stage1 in the message because the program took id 0.
    pipeline.CreateDmaStage(MakeDma("lonely", "", "unread"));
    EXPECT_FATAL(pipeline.ConnectStages(), kFile,
                 "Check failed: !consumers.empty() Input DMA stage has no consumer: "
                 "stage1(lonely)[DMA:(0,-1:0,-1)], stride 0:0");
  }
  {
    // The mirror case: the store reads a buffer that no stage writes.
    Pipeline pipeline;
    pipeline.CreateDmaStage(MakeDma("store", "nothing", ""));
    EXPECT_FATAL(pipeline.ConnectStages(), kFile,
                 "Check failed: !producers.empty() Ouptut DMA stage has no producer: "
                 "stage0(store)[DMA:(0,-1:0,-1)], stride 0:0");
  }
  {
    Pipeline pipeline;
    // A DMA operation must name exactly one side. With both names the check that the input name is
    // empty fails; with neither, in the next block, the check that it is not empty fails.
    pipeline.CreateDmaStage(MakeDma("both", "x", "y"));
    EXPECT_FATAL(pipeline.ConnectStages(), kFile, "Check failed: stage->dma_operation()->input_name.empty() ");
  }
  {
    Pipeline pipeline;
    pipeline.CreateDmaStage(MakeDma("none", "", ""));
    EXPECT_FATAL(pipeline.ConnectStages(), kFile, "Check failed: !stage->dma_operation()->input_name.empty() ");
  }
}

// The operations are changed through the pointers that the stages use, so CheckDmaStages sees each
// change without connecting again. Each name is put back before the next step, otherwise the
// earlier fault would be reported instead of the new one.
TEST_F(PipelineSetupTest, CheckDmaStagesOnAConnectedPipeline) {
  DmaOperation* load = MakeDma("load", "", "img");
  pipeline_.CreateDmaStage(load);
  PipelineStage* blur = AddProgram("blur", {{"img", IO_INPUT}, {"out", IO_OUTPUT}});
  DmaOperation* store = MakeDma("store", "out", "");
  pipeline_.CreateDmaStage(store);
  pipeline_.ConnectStages();
  // The untouched pipeline must pass first, so that each later stop can be put down to the one
  // change made before it.
  pipeline_.CheckDmaStages();
  // An output DMA that names a buffer to write.
  store->output_name = "out";
  EXPECT_FATAL(pipeline_.CheckDmaStages(), kFile,
               "Check failed: stage->dma_operation()->output_name.empty() stage2(store)[DMA:(0,-1:0,-1)], stride 0:0");
  store->output_name.clear();
  // An input DMA without the name of its buffer.
  load->output_name.clear();
  // The stage still counts as an input DMA stage after its name is cleared, as the message shows,
  // so its kind does not hang on the name once the pipeline is connected.
  EXPECT_FATAL(pipeline_.CheckDmaStages(), kFile,
               "Check failed: !stage->dma_operation()->output_name.empty() stage0(load)[DMA:(0,-1:0,-1)], stride 0:0");
  load->output_name = "img";
  // An input DMA whose reader went away.
  pipeline_.FindBufferByName("img")->RemoveReader(blur);
  EXPECT_FATAL(pipeline_.CheckDmaStages(), kFile,
               "Check failed: !consumers.empty() Input DMA stage has no consumer: stage0(load)[DMA:(0,-1:0,-1)], stride 0:0");
}

// Constants, tables and block constants each get a DMA stage that fills them before the programs
// run; inputs and outputs such as "in" do not. "k" is used by two programs and must still get one
// stage only.
TEST_F(PipelineSetupTest, PreloadDmaStagesForConstantBuffers) {
  PipelineStage* p1 = AddProgram("p1", {{"k", IO_CONSTANTS}, {"t", IO_LUT}, {"in", IO_INPUT}});
  PipelineStage* p2 = AddProgram("p2", {{"bc", IO_BLOCK_CONSTANTS}, {"k", IO_CONSTANTS}});
  PipelineStage* p3 = AddProgram("p3", {{"in", IO_OUTPUT}});
  // A constant buffer that a DMA stage already writes gets none.
  DmaOperation* given = MakeDma("t", "", "t");
  given->buffer = std::make_unique<BufferDescription>(DmaBufferLayout::Create(16, 1, 1, 16));
  pipeline_.CreateDmaStage(given);
  // Drops what was logged while the pipeline was built, so the count of zero below speaks of
  // CreatePreloadDmaStages alone.
  base_testing::TakeAndroidLog();
  pipeline_.CreatePreloadDmaStages();
  std::vector<std::string> preload_names;
  for (const PipelineStage* stage : pipeline_.dma_stages()) preload_names.push_back(stage->dma_operation()->output_name);
  // "t" is first because its stage was given by the test before the pass ran. The new stages
  // follow in the order the programs use the buffers: "k" from p1, then "bc" from p2, whose "k"
  // already has a stage.
  EXPECT_EQ(preload_names, (std::vector<std::string>{"t", "k", "bc"}));
  using List = std::vector<std::string>;
  // "t" is left out of p1's list because its DMA stage was there already. The lists hold only
  // buffers whose stages the pass itself made, and each program lists a shared one: "k" is in p2's
  // list too.
  EXPECT_EQ(p1->program()->properties().GetStringProperty(representation::kPreloadBufferList), (List{"k"}));
  EXPECT_EQ(p2->program()->properties().GetStringProperty(representation::kPreloadBufferList), (List{"bc", "k"}));
  EXPECT_EQ(p3->program()->properties().GetStringProperty(representation::kPreloadBufferList), List{});
  EXPECT_EQ(CountLogLines("WARNING: Over-writing existing preload buffer list."), 0);
  // Every program has its list by now, even p3 with an empty one, so writing the lists again warns
  // three times, once per program.
  pipeline_.UpdatePreloadBufferLists();
  EXPECT_EQ(CountLogLines("WARNING: Over-writing existing preload buffer list."), 3);

  pipeline_.ConnectStages();
  // The pass must run before ConnectStages: it adds stages, and those can be joined to buffers
  // only while no buffers exist yet.
  EXPECT_FATAL(pipeline_.CreatePreloadDmaStages(), kFile, "Check failed: buffers_.empty() ");
}

// Ids are given out from 0 in stage order and, within a program, in record order; a name seen
// before keeps its id. So "b" and "a" get 0 and 1, p2's "a" reuses 1 and its "c" gets 2. The DMA
// stage between the programs uses up no id.
TEST_F(PipelineSetupTest, LineBufferIdsAreSharedByName) {
  PipelineStage* p1 = AddProgram("p1", {{"b", IO_INPUT}, {"a", IO_OUTPUT}});
  AddDma("d", "x", true);
  PipelineStage* p2 = AddProgram("p2", {{"a", IO_INPUT}, {"c", IO_OUTPUT}}, PROGRAM_PISA);
  // A scheduled program may have no records; it is passed over without preprocessing, unlike the
  // vISA program added at the end.
  AddProgram("p3", {}, PROGRAM_PISA);
  pipeline_.AssignLineBufferIds();
  EXPECT_EQ(p1->program()->GetIOBufferWithName("b")->GetLineBufferAddress().lb_id, 0);
  EXPECT_EQ(p1->program()->GetIOBufferWithName("a")->GetLineBufferAddress().lb_id, 1);
  EXPECT_EQ(p2->program()->GetIOBufferWithName("a")->GetLineBufferAddress().lb_id, 1);
  EXPECT_EQ(p2->program()->GetIOBufferWithName("c")->GetLineBufferAddress().lb_id, 2);
  // A vISA program without records is preprocessed to find them; one without instructions has no
  // bounds to derive them from.
  AddProgram("visa", {});
  EXPECT_FATAL(pipeline_.AssignLineBufferIds(), "visa_preprocessor.cc", "Check failed: !program->bounds().empty() ");
}

TEST_F(PipelineSetupTest, TraversalStridesAndTransferRegions) {
  PipelineStage* plain = AddProgram("plain", {});
  PipelineStage* custom = AddProgram("custom", {});
  // Overrides the x stride alone; the y stride still comes from the SIMD height, which gives 32 by
  // 8.
  custom->program()->SetIntegerProperty("__translator_option_custom_stride_x", 32);
  PipelineStage* dma = AddDma("d", "x", true);
  translation::TranslatorOptions options;
  pipeline_.SetTraversalStrides(Description(16, 8), options);
  EXPECT_EQ(plain->GetTraversalStride(), (std::pair<int32_t, int32_t>(16, 8)));
  EXPECT_EQ(custom->GetTraversalStride(), (std::pair<int32_t, int32_t>(32, 8)));
  EXPECT_EQ(dma->GetTraversalStride(), (std::pair<int32_t, int32_t>(64, 8)));
  options.dma_transfer_region_height_rows_ = 4;
  options.dma_transfer_region_width_words_ = 128;
  custom->program()->SetIntegerProperty("__translator_option_custom_stride_y", 2);
  // The SIMD height is now 16, so a y stride of 2 for the custom program can only come from its
  // property, and a DMA height of 4 only from the option.
  pipeline_.SetTraversalStrides(Description(16, 16), options);
  EXPECT_EQ(custom->GetTraversalStride(), (std::pair<int32_t, int32_t>(32, 2)));
  EXPECT_EQ(dma->GetTraversalStride(), (std::pair<int32_t, int32_t>(128, 4)));

  // A MIPI stage moves whole lines of 128-bit words of its stream.
  DmaOperation* mipi_operation = MakeDma("mipi", "", "raw");
  DmaBufferLayout layout = DmaBufferLayout::Create(64, 8, 1, 8);
  mipi_operation->ipu_buffer = std::make_unique<BufferDescription>(layout);
  PipelineStage* mipi = pipeline_.CreateDmaStage(mipi_operation);
  // The stage is marked as MIPI only after its layout is set, since the width of its stride is
  // worked out from that layout: 64 x 8 = 512 bits, or 4 words of 128 bits. The height of 4 still
  // comes from the option.
  mipi->SetMipi(1, 3);
  pipeline_.SetTraversalStrides(Description(16, 16), options);
  // 64 eight-bit pixels are four 128-bit words.
  EXPECT_EQ(mipi->GetTraversalStride(), (std::pair<int32_t, int32_t>(4, 4)));
  // One row above the largest height allowed for a transfer region, so the limit of 32 itself is
  // accepted.
  options.dma_transfer_region_height_rows_ = 33;
  EXPECT_FATAL(pipeline_.SetTraversalStrides(Description(16, 16), options), kFile,
               "Check failed: dma_transfer_region.height <= 32 (33 vs. 32) ");
}

TEST_F(PipelineSetupTest, TransferHeightsFollowTheNeighbours) {
  // One limit on the DRAM output stripe and the transfer height it must lead to. The operation
  // starts at 4 rows. Limits of 64 and 16 leave room for the 16 rows of the sheet option; with a
  // limit of 12 the height ends at the 4 it started with.
  struct Case {
    int32_t limit;
    int32_t want_height;
  } cases[] = {{64, 16}, {16, 16}, {12, 4}};
  for (const Case& c : cases) {
    Pipeline pipeline;
    Program* program = MakeProgram("p", {{"out", IO_OUTPUT}});
    program->traversal_method().stride_y = 8;
    pipeline.CreateComputeStage(program);
    DmaOperation* operation = MakeDma("store", "out", "");
    operation->transfer_region.height = 4;
    pipeline.CreateDmaStage(operation);
    pipeline.ConnectStages();
    IpuDescription description = Description(16, 16);
    description.dma_desc.max_dram_output_stripe_height = c.limit;
    // The store is an output stage, so this limit must not touch it. A height of 16 could not come
    // out if the input limit of 1 were applied.
    description.dma_desc.max_dram_input_stripe_height = 1;
    translation::TranslatorOptions options;
    options.dma_transfer_sheet_height_rows_ = 16;
    pipeline.AdjustDmaTransferHeights(description, options);
    EXPECT_EQ(operation->transfer_region.height, c.want_height) << c.limit;
  }
  // An input DMA takes the step of its consumers in the buffer: half of 16 rows here.
  Program* reader = MakeProgram("r", {});
  // The record's scale of 1/2 means that the program moves through the buffer at half its own
  // step, so 16 rows of the program are 8 rows of "in". "in2" below has no scale and gets the full
  // 16.
  reader->AddIOBuffer(MakeRecord("in", IO_INPUT, 1, 2));
  PipelineStage* consumer = pipeline_.CreateComputeStage(reader);
  DmaOperation* load = MakeDma("load", "", "in");
  PipelineStage* loader = pipeline_.CreateDmaStage(load);
  DmaOperation* other = MakeDma("other", "", "in2");
  other->transfer_region.height = 2;
  PipelineStage* second_loader = pipeline_.CreateDmaStage(other);
  // Records may still be added after the stage is made; they are read when ConnectStages runs.
  reader->AddIOBuffer(MakeRecord("in2", IO_INPUT));
  pipeline_.ConnectStages();
  IpuDescription description = Description(16, 16);
  description.dma_desc.max_dram_input_stripe_height = 32;
  translation::TranslatorOptions options;
  // Smaller than both heights expected below, which shows that the sheet option does not cap an
  // input stage that follows its consumers.
  options.dma_transfer_sheet_height_rows_ = 4;
  pipeline_.AdjustDmaTransferHeights(description, options);
  EXPECT_EQ(load->transfer_region.height, 8);
  EXPECT_EQ(other->transfer_region.height, 16);
  EXPECT_EQ(consumer->GetProducerStages(), (std::vector<PipelineStage*>{loader, second_loader}));

  // The pipeline is left unconnected, so the stage has no neighbours. The height is a minimum over
  // them and stays at its start value, the largest int, which the check catches.
  Pipeline lonely;
  DmaOperation* alone = MakeDma("alone", "", "nowhere");
  lonely.CreateDmaStage(alone);
  EXPECT_FATAL(lonely.AdjustDmaTransferHeights(description, options), kFile,
               "Check failed: stripe_height != std::numeric_limits<int>::max() (2147483647 vs. 2147483647) Stage "
               "has no producer or consumer.stage0(alone)[DMA:(0,-1:0,-1)], stride 0:0");
}

TEST_F(PipelineSetupTest, MipiInputCombinesWithItsMemoryOutput) {
  // Two descriptions of the same bytes. A raw10 row has 64 x 10 = 640 bits and a packed row has 40
  // x 16 = 640 bits, so the sizes agree although widths and depths differ.
  DmaBufferLayout raw10 = DmaBufferLayout::Create(64, 8, 1, 10);
  raw10.encoding_ = BUFFER_ENCODING_RAW10;
  // The encoding is changed after Create has made the layout, so the layout must be computed again
  // before its size is used.
  raw10.ComputeLayout();
  const DmaBufferLayout packed = DmaBufferLayout::Create(40, 8, 1, 16);
  ASSERT_EQ(BufferDescription(raw10).ComputeSize(), BufferDescription(packed).ComputeSize());

  DmaOperation* in = MakeDma("mipi_in", "", "raw");
  in->ipu_buffer = std::make_unique<BufferDescription>(raw10);
  DmaOperation* out = MakeDma("mem_out", "raw", "");
  out->ipu_buffer = std::make_unique<BufferDescription>(packed);
  PipelineStage* source = pipeline_.CreateDmaStage(in);
  PipelineStage* sink = pipeline_.CreateDmaStage(out);
  pipeline_.ConnectStages();
  pipeline_.CombineDmaStages();
  EXPECT_TRUE(source->combined_stages().empty());  // not a MIPI stage yet
  source->SetMipi(1, 0);
  pipeline_.CombineDmaStages();
  // The link is entered on both stages, so either one can find its partner.
  EXPECT_EQ(source->combined_stages(), std::vector<PipelineStage*>{sink});
  EXPECT_EQ(sink->combined_stages(), std::vector<PipelineStage*>{source});
  EXPECT_TRUE(pipeline_.FindBufferByName("raw")->IsCombinedPassThrough());
  // Data of combined stages passes straight through, so the buffer between them takes no line
  // buffer and the mapping skips it.
  EXPECT_FALSE(mapping::DoesRequireMapping(pipeline_.FindBufferByName("raw")));
  // Combining is not repeatable: a second pass would enter the same partner again and stops. The
  // first call above did nothing, which is why the one after SetMipi could still succeed.
  EXPECT_FATAL(pipeline_.CombineDmaStages(), kFile,
               "Check failed: std::find(combined_stages_.begin(), combined_stages_.end(), stage) == "
               "combined_stages_.end() ");
}

TEST_F(PipelineSetupTest, DmaSplits) {
  DmaOperation* in = MakeDma("in", "", "img");
  DmaOperation* out = MakeDma("out", "img", "");
  out->split_width = 8;
  out->split_boundary = 2;
  pipeline_.CreateDmaStage(in);
  pipeline_.CreateDmaStage(out);
  pipeline_.ConnectStages();
  // The values on the output stage are cleared without a stop, while the same fields on the input
  // stage must be zero already.
  pipeline_.CheckDmaSplits();
  EXPECT_EQ(out->split_width, 0);
  EXPECT_EQ(out->split_boundary, 0);
  in->split_boundary = 3;
  EXPECT_FATAL(pipeline_.CheckDmaSplits(), kFile, "Check failed: stage->dma_operation()->split_boundary == 0 (3 vs. 0) ");
  // Both fields are set now and the message names the width, so the width is checked before the
  // boundary.
  in->split_width = 3;
  EXPECT_FATAL(pipeline_.CheckDmaSplits(), kFile, "Check failed: stage->dma_operation()->split_width == 0 (3 vs. 0) ");
}

// A pipeline is mapped as a whole or not at all: every program needs a processor id and the buffer
// needs a pool. The steps add these one at a time, and each state in between must be refused.
TEST_F(PipelineSetupTest, MappingConsistency) {
  PipelineStage* p1 = AddProgram("p1", {{"img", IO_OUTPUT}});
  PipelineStage* p2 = AddProgram("p2", {{"img", IO_INPUT}});
  pipeline_.ConnectStages();
  EXPECT_FALSE(pipeline_.IsMapped());
  // The others carry -1: not mapped either.
  p2->program()->SetIntegerProperty(representation::kMappedStpId, -1);
  EXPECT_FALSE(pipeline_.IsMapped());
  const std::string partial =
      "mapping information should not be specified in affinity mapping.partial mapping is not yet supported";
  // Now p2 has an id and p1 has none, which is a partial mapping.
  p2->program()->SetIntegerProperty(representation::kMappedStpId, 2);
  EXPECT_FATAL(pipeline_.CheckMappingConsistency(), kFile,
               "Check failed: properties->HasIntegerProperty(representation::kMappedStpId) == is_mapped || "
               "(properties->GetIntegerProperty(representation::kMappedStpId) == -1 && !is_mapped) " + partial);
  std::string error;
  // Gives the same text as the stopping check, but returns it to the caller.
  EXPECT_FALSE(pipeline_.IsMappingConsistent(&error));
  EXPECT_EQ(error,
            "Check failed: properties->HasIntegerProperty(representation::kMappedStpId) == is_mapped || "
            "(properties->GetIntegerProperty(representation::kMappedStpId) == -1 && !is_mapped) " + partial);
  // Both programs now have an id, so the check gets past them and fails on the buffer, which has
  // no pool yet.
  p1->program()->SetIntegerProperty(representation::kMappedStpId, 1);
  EXPECT_FATAL(pipeline_.CheckMappingConsistency(), kFile, "Check failed: buffer->IsAllocated() == is_mapped " + partial);
  EXPECT_FALSE(pipeline_.IsMappingConsistent(&error));
  EXPECT_EQ(error, "Check failed: buffer->IsAllocated() == is_mapped " + partial);
  pipeline_.FindBufferByName("img")->preferred_mapping().address.pool_id = 1;
  EXPECT_TRUE(pipeline_.IsMapped());
  EXPECT_TRUE(pipeline_.IsMappingConsistent(&error));

  EXPECT_FALSE(pipeline_.HasManualImageRegionOverrides());
  // The override is set for the writer only. Asking whether there are overrides stops on such a
  // half-set state; it answers true once the reader has one too.
  p1->program()->SetManualBufferImageRegion("img", base::ImageRegion(0, 9, 0, 9));
  EXPECT_FATAL(pipeline_.HasManualImageRegionOverrides(), kFile,
               "Check failed: !HasPartialManualImageRegionOverrides() has partial manual buffer image region "
               "overrides.  This is not yet supported");
  p2->program()->SetManualBufferImageRegion("img", base::ImageRegion(0, 9, 0, 9));
  EXPECT_TRUE(pipeline_.HasManualImageRegionOverrides());
}

TEST_F(PipelineSetupTest, OperandTablesAndSymbols) {
  Program* program = MakeProgram("k", {});
  TempOperand* t1 = new TempOperand(1);
  TempOperand* t2 = new TempOperand(2);
  Instruction* first = new addInstruction();
  first->AddOutput(t1);
  Instruction* second = new movInstruction();
  second->AddOutput(t2);
  program->Append(first);
  program->Append(second);
  PipelineStage* stage = pipeline_.CreateComputeStage(program);
  pipeline_.IndexOperands();
  ASSERT_EQ(pipeline_.operand_table().size(), 2u);
  // A record holds the program's name, the index of the instruction in it and the operand's name.
  // t2 is the output of the second instruction, hence index 1.
  EXPECT_EQ(pipeline_.operand_table().at(t2->id()), (OperandRecord{"k", 1, "t2"}));

  std::map<OperandRecord, OperandRecord> mapped = pipeline_.MapOperandTable();
  // While the stage has no node, the mapped record equals the original one.
  EXPECT_EQ(mapped.at(OperandRecord{"k", 0, "t1"}), (OperandRecord{"k", 0, "t1"}));
  mapping::ComputeNode node(3, 3, StencilProcessorDescription());
  stage->MapToIpuNode(&node, 0);
  mapped = pipeline_.MapOperandTable();
  // Once the stage sits on node 3, the node's id takes the place of the program name; index and
  // operand name stay as they were.
  EXPECT_EQ(mapped.at(OperandRecord{"k", 1, "t2"}), (OperandRecord{"3", 1, "t2"}));

  pipeline_.AddSymbolToPrograms("width", 640);
  EXPECT_EQ(program->LookupSymbol("width"), 640);

  // The programs are deleted with their instructions; the operands are this test's.
  programs_.back().release();
  // This call deletes the program itself, so the fixture's owning pointer had to let go of it
  // first, or it would be deleted twice.
  pipeline_.DeletePrograms();
  EXPECT_EQ(stage->program(), nullptr);
  delete t1;
  delete t2;
}

// A pipeline of three programs between an input and an output DMA stage, as the host API builds
// it: preloaded table, line-buffer ids, connection, strides and transfer heights; then mapped onto
// storage nodes and configured slice by slice.
TEST_F(PipelineSetupTest, ProgramsToSizedLineBuffersEndToEnd) {
  DmaOperation* load = MakeDma("load", "", "in");
  load->buffer = std::make_unique<BufferDescription>(DmaBufferLayout::Create(64, 32, 1, 16));
  pipeline_.CreateDmaStage(load);
  PipelineStage* blur = AddProgram("blur", {{"in", IO_INPUT}, {"mid", IO_OUTPUT}});
  PipelineStage* tone = AddProgram("tone", {{"mid", IO_INPUT}, {"curve", IO_LUT}, {"out", IO_OUTPUT}});
  PipelineStage* stats = AddProgram("stats", {{"mid", IO_INPUT}, {"hist", IO_ACCUMULATOR}});
  DmaOperation* store = MakeDma("store", "out", "");
  store->buffer = std::make_unique<BufferDescription>(DmaBufferLayout::Create(64, 32, 1, 16));
  pipeline_.CreateDmaStage(store);
  tone->program()->GetIOBufferWithName("curve")->preload_ = true;

  // The order matters. Preload stages must exist before the buffers do, ConnectStages makes the
  // buffers and edges, and the transfer heights need both those edges and the strides set just
  // before.
  pipeline_.CreatePreloadDmaStages();
  pipeline_.AssignLineBufferIds();
  pipeline_.ConnectStages();
  IpuDescription description = Description(16, 16);
  description.dma_desc.max_dram_input_stripe_height = 32;
  description.dma_desc.max_dram_output_stripe_height = 32;
  translation::TranslatorOptions options;
  pipeline_.SetTraversalStrides(description, options);
  pipeline_.AdjustDmaTransferHeights(description, options);
  pipeline_.CheckDmaSplits();

  // stage5 is the preload stage of "curve". It was created last, but it has no producers and must
  // come before its reader tone, which is stage2.
  EXPECT_EQ(Labels(pipeline_.topological_order()), "stage0 stage5 stage1 stage2 stage3 stage4");
  // Buffers come in stage order and, per stage, outputs before inputs before tables.
  EXPECT_EQ(Names(pipeline_.buffers()), (std::vector<std::string>{"mid", "in", "out", "curve", "hist"}));
  // Line-buffer ids follow the records: in, mid (blur), curve, out (tone), hist (stats).
  EXPECT_EQ(tone->program()->GetIOBufferWithName("curve")->GetLineBufferAddress().lb_id, 2);
  EXPECT_EQ(stats->program()->GetIOBufferWithName("hist")->GetLineBufferAddress().lb_id, 4);
  EXPECT_EQ(Labels(pipeline_.FindBufferByName("mid")->readers()), "stage2 stage3");
  EXPECT_EQ(Labels(blur->GetConsumerStages()), "stage2 stage3");
  EXPECT_TRUE(pipeline_.FindDmaStageByName("store")->DependsOn(blur));
  EXPECT_FALSE(pipeline_.FindDmaStageByName("curve")->DependsOn(blur));
  EXPECT_FALSE(stats->IsUpstreamOf(tone));
  // The load stage takes the step of its consumer blur, the 16 rows of the SIMD height, as the
  // record of "in" has no scale.
  EXPECT_EQ(load->transfer_region.height, 16);
  EXPECT_EQ(load->transfer_region.width, 64);
  EXPECT_FALSE(pipeline_.IsMapped());

  // Which buffers need line buffers: not the preloaded table.
  std::vector<std::string> mapped_names;
  for (PipelineBuffer* buffer : pipeline_.buffers()) {
    if (mapping::DoesRequireMapping(buffer)) mapped_names.push_back(buffer->name());
  }
  EXPECT_EQ(mapped_names, (std::vector<std::string>{"mid", "in", "out", "hist"}));
  EXPECT_TRUE(pipeline_.FindBufferByName("curve")->IsPreloadedByDma());

  // Size and map them: one pool per buffer, 64-byte aligned bases.
  std::vector<std::unique_ptr<mapping::StorageNode>> pools;
  // The bases grow by 64 per buffer: mid 0, in 64, out 128, hist 192. This is far less than the
  // size of mid, but nothing overlaps because each buffer has its own pool.
  int32_t next_base = 0;
  for (PipelineBuffer* buffer : pipeline_.buffers()) {
    if (!mapping::DoesRequireMapping(buffer)) continue;
    buffer->set_image_region(base::ImageRegion(0, 63, 0, 31));
    buffer->set_component_range(base::Range(0, 0));
    // The accumulator keeps all 32 rows of its region, while the other buffers hold a sliding
    // window of rows.
    buffer->preferred_mapping().mapping =
        buffer->kind() == PipelineBuffer::ACCUMULATOR ? LineBufferSize::FullWidth(32, 0) : LineBufferSize::Sliding(16, 4, 16, 0, 0);
    pools.push_back(std::make_unique<mapping::StorageNode>(static_cast<int32_t>(pools.size()), LbpDescription()));
    mapping::StorageNode* pool = pools.back().get();
    // The pool is recorded in three places: the address marks the buffer as allocated, the two map
    // calls tie buffer and node together, and the allocation map supplies the base that the
    // configuration reads later.
    buffer->preferred_mapping().address.pool_id = pool->GetStorageNodeId();
    buffer->MapToIpuNode(pool, 0);
    pool->MapBufferSlice(buffer, 0);
    pool->allocation_map()[mapping::BufferSlice{buffer, 0}] = mapping::LineBufferAllocation{0, next_base};
    next_base += 64;
  }
  for (PipelineStage* stage : pipeline_.compute_stages()) {
    // Gives every program an id that is not negative. Together with the pools set above this
    // completes the mapping, so IsMapped turns true.
    stage->program()->SetIntegerProperty(representation::kMappedStpId, stage->stage_id());
  }
  EXPECT_TRUE(pipeline_.IsMapped());

  PipelineBuffer* mid = pipeline_.FindBufferByName("mid");
  // Frame part 32 x 4 x (16 + 4) = 2560 bytes, sliding part 32 x 4 x 1 = 128 bytes.
  EXPECT_EQ(mid->GetSliceLineBufferSize(0), 2688);
  const LinebufferConfig mid_config = ComputeLinebufferConfig(mid, 0);
  EXPECT_EQ(mid_config.image_width, 64);
  EXPECT_EQ(mid_config.image_height, 32);
  EXPECT_EQ(mid_config.num_consumers, 2);
  EXPECT_EQ(mid_config.fb_base_addr, 0);
  // The sliding part follows the frame part: base 0 plus 2560 bytes.
  EXPECT_EQ(mid_config.sb_base_addr, 2560);
  const LinebufferConfig hist_config = ComputeLinebufferConfig(pipeline_.FindBufferByName("hist"), 0);
  EXPECT_EQ(hist_config.fb_rows, 32);
  // hist is the fourth buffer mapped, so its base is 3 x 64 = 192.
  EXPECT_EQ(hist_config.fb_base_addr, 192);
  EXPECT_FALSE(hist_config.sb_enable);
  // The product is 4096 bytes: 32 rows of 128 bytes each, with no sliding part added.
  EXPECT_EQ(pipeline_.FindBufferByName("hist")->GetSliceLineBufferSize(0), 32 * 8 * 16);

  // The pools are local to this test and die before the fixture's pipeline, so the buffers must be
  // taken off them first or they would keep pointers to destroyed nodes.
  for (auto& pool : pools) pool->UnmapAll();
  EXPECT_FALSE(mid->HasMappedIpuNode());
}

}  // namespace
