// Stage access lists: the stored event lists of a program, the walk over its line-buffer accesses,
// and the default list of DMA stages and of programs that touch no line buffer.
#include "ipu/compiler/analysis/buffer_access_utils.h"

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/analysis/access_analysis_test_util.h"
#include "ipu/compiler/representation/pipeline.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/representation/program_properties.h"
#include "ipu/compiler/translation/toolkit_test_util.h"

namespace analysis {
namespace {

using toolkit_testing::ParsedProgram;

using access_testing::kBuffers;
using access_testing::Sheet;

// "name:type" for each pair, in list order.
std::string Text(const BufferAccessList& list) {
  static const char* const kTypes[] = {"RS", "RF", "WS", "WF"};
  std::string text;
  for (const BufferAccessPair& pair : list) {
    text += (text.empty() ? "" : " ") + pair.buffer->name() + ":" + kTypes[pair.type];
  }
  return text;
}

// A stage running `program` between an input DMA (writing "__in") and an output DMA (reading "__out");
// it also reads a lookup table, which no list mentions.
class StageAccessListTest : public ::testing::Test {
 protected:
  void Build(Program* program) {
    stage_ = pipeline_.CreateComputeStage(program);
    load_ = pipeline_.CreateDmaStage(Dma("load", "", "__in"));
    store_ = pipeline_.CreateDmaStage(Dma("store", "__out", ""));
    PipelineBuffer* in = pipeline_.CreateBuffer("__in", PipelineBuffer::INPUT_OUTPUT);
    PipelineBuffer* lut = pipeline_.CreateBuffer("__lut", PipelineBuffer::LUT);
    PipelineBuffer* out = pipeline_.CreateBuffer("__out", PipelineBuffer::INPUT_OUTPUT);
    in->AddWriter(load_);
    in->AddReader(stage_);
    lut->AddReader(stage_);
    out->AddWriter(stage_);
    out->AddReader(store_);
  }
  DmaOperation* Dma(const std::string& name, const std::string& input, const std::string& output) {
    operations_.push_back(CreateDmaOperation(name));
    operations_.back()->input_name = input;
    operations_.back()->output_name = output;
    return operations_.back().get();
  }

  std::vector<std::unique_ptr<DmaOperation>> operations_;
  Pipeline pipeline_;
  PipelineStage* stage_ = nullptr;
  PipelineStage* load_ = nullptr;
  PipelineStage* store_ = nullptr;
};

TEST_F(StageAccessListTest, DefaultListsWriteBeforeRead) {
  ParsedProgram p(std::string(kBuffers) + "add.b16 st1 <- sx, 1;\n");
  Build(p.get());
  // A program that touches no line buffer and both DMA stages get the default list.
  EXPECT_EQ(Text(GetBufferAccessList(stage_, true)), "__out:WS __out:WF __in:RS __in:RF");
  EXPECT_EQ(Text(GetBufferAccessList(load_, true)), "__in:WS __in:WF");
  EXPECT_EQ(Text(GetBufferAccessList(store_, false)), "__out:RS __out:RF");
}

TEST_F(StageAccessListTest, InstructionWalkStartsEachBufferOnceAndFinishesAllAtTheEnd) {
  ParsedProgram p(std::string(kBuffers) + Sheet("ldsheet", "t1", 0, "0", "0") + Sheet("ldsheet", "t2", 0, "16", "0") +
                  Sheet("stsheet", "t3", 1, "0", "0") + Sheet("ldsheet", "t4", 0, "32", "0"));
  Build(p.get());
  EXPECT_EQ(Text(GetBufferAccessList(stage_, true)), "__in:RS __out:WS __in:RF __out:WF");
}

TEST_F(StageAccessListTest, StoredListsAreUsedAsTheyStand) {
  ParsedProgram p(std::string(kBuffers) + "mov.b16 st1 <- 0;\n"
                  "loop.b16 handle2, sy, null, null <- null, st1, 64, 8;\n"
                  "mov.b16 st4 <- 0;\n"
                  "loop.b16 handle5, sx, null, null <- null, st4, 64, 16;\n"
                  "add.b16 st7 <- sx, 16;\n" + Sheet("ldsheet", "t1", 0, "st7", "sy") +
                  "add.b16 st8 <- sx, -16;\n" + Sheet("stsheet", "t2", 1, "st8", "sy") +
                  "endloop.b16 null, st6, null, null <- handle5, sx, 64, 16;\n"
                  "endloop.b16 null, st3, null, null <- handle2, sy, 64, 8;\n");
  p->traversal_method().stride_x = 16;
  p->traversal_method().stride_y = 8;
  Build(p.get());
  StoreBufferAccessLists(p.get());
  // The load of the next iteration (base 1) starts the input, as the first access to it; the store
  // of the previous iteration (base -1) does not count, so the output is not in the list.
  EXPECT_EQ(Text(GetBufferAccessList(stage_, true)), "__in:RS __in:RF");
  // A stored list is taken as it stands, in its own order.
  p->buffer_access_list_2() = {{"__out", BUFFER_WRITE_START}, {"__in", BUFFER_READ_START},
                               {"__in", BUFFER_READ_FINISH}, {"__out", BUFFER_WRITE_FINISH}};
  EXPECT_EQ(Text(GetBufferAccessList(stage_, false)), "__out:WS __in:RS __in:RF __out:WF");
  // Loops over the image are fine with stored lists, but not for the walk.
  p->properties().SetIntegerProperty(representation::kOptionTraversalLoops, 1);
  EXPECT_EQ(GetBufferAccessList(stage_, false).size(), 4u);
  p->set_has_buffer_access_lists(false);
  EXPECT_DEATH(GetBufferAccessList(stage_, false),
               "Check failed: !program->IsOptionSet\\(representation::kOptionTraversalLoops\\)");
  p->set_has_buffer_access_lists(true);
  p->buffer_access_list_1() = {{"__lut", BUFFER_WRITE_START}};
  EXPECT_DEATH(GetBufferAccessList(stage_, true), "Check failed: buffer != nullptr");
}

}  // namespace
}  // namespace analysis
