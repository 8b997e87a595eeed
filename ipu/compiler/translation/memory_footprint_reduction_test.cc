// Memory footprint reduction: the live write range of an accumulator, the stores shrunk to it, the
// buffers left alone, the log lines with their range form, and an accumulator kernel that writes
// the same image on the stencil core before and after the reduction.
#include "ipu/compiler/translation/memory_footprint_reduction.h"

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/testing/log_capture.h"
#include "base/vlog_is_on.h"
#include "gtest/gtest.h"
#include "ipu/compiler/analysis/traversal_loop_info.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/representation/pipeline.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"
#include "ipu/compiler/translation/traversal_code_insertion.h"
#include "ipu/compiler/translation/translator_util.h"
#include "ipu/hal/common.h"

namespace translation {
namespace {

using ::ir_testing::FatalTextTest;
using testing::ParseTestProgram;
using testing::ProgramPtr;

std::string RangeText(const base::Range& range) {
  std::ostringstream os;
  os << range;
  return os.str();
}

// The verbose lines logged since the last call, without their "file:line " prefix.
std::vector<std::string> TakeLog() {
  std::vector<std::string> lines;
  for (const base_testing::AndroidLogEntry& entry : base_testing::TakeAndroidLog()) {
    std::string line = entry.text.substr(entry.text.find(' ') + 1);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

class MemoryFootprintReductionTest : public FatalTextTest {
 protected:
  void SetUp() override {
    base_logging::SetVerboseModuleLevel("memory_footprint_reduction", 2);
    TakeLog();
  }
  void TearDown() override { base_logging::SetVerboseModuleLevel("memory_footprint_reduction", -1); }
};

// Written rows that some read window, moved by whole strides in y, covers: their hull when they
// form one run, else nothing.
TEST_F(MemoryFootprintReductionTest, LiveWriteRange) {
  struct Case {
    base::Range write;
    base::Range read;
    int stride_y;
    base::Range live;
  };
  const Case cases[] = {
      {{0, 9}, {4, 7}, 4, {0, 9}},      // the windows cover every row
      {{0, 9}, {2, 3}, 4, {}},          // rows 2, 3, 6, 7: not one run
      {{0, 15}, {0, 15}, 16, {0, 15}},  // equal windows
      {{0, 15}, {8, 15}, 16, {8, 15}},  // the window of the step above reaches rows 8..15
      {{0, 15}, {-8, -1}, 16, {8, 15}},
      {{0, 15}, {20, 40}, 16, {0, 15}},  // moved up twice, then down once
      {{0, 15}, {0, 3}, 8, {}},
      {{0, 15}, {0, 3}, 1, {0, 15}},
      {{0, 15}, {}, 16, {}},  // nothing read
      {{}, {0, 3}, 16, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("write " + RangeText(c.write) + ", read " + RangeText(c.read) + ", stride " +
                 std::to_string(c.stride_y));
    ProgramPtr program = ParseTestProgram("[k]\n!visa\nmov.b16 t1 <- 1;\n");
    program->traversal_method().stride_x = 16;
    program->traversal_method().stride_y = c.stride_y;
    MemoryFootprintReduction pass(program.get());
    EXPECT_EQ(pass.LiveWriteRange(c.write, c.read), c.live);
  }
}

TEST_F(MemoryFootprintReductionTest, RangesLogAsFirstColonLast) {
  EXPECT_EQ(RangeText(base::Range(8, 15)), "(8:15)");
  EXPECT_EQ(RangeText(base::Range()), "(0:-1)");
  EXPECT_EQ(RangeText(base::Range(-8, -1)), "(-8:-1)");
}

constexpr char kAcc[] =
    ".buffer __acc ACCUM[0].b16 1/1:1/1 [0..0][-16..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
    ".buffer __out OUT[1].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n";

// An accumulator kernel: reads rows skip_y .. height - 1 of the sheet 16 rows up, stores the sheet
// of this step (and, with `second_store`, once more from row 8 on) and writes what it read plus
// one to __out. A second store of the accumulator covers rows second_skip .. second_height - 1 when
// second_height is above 0.
std::string AccumulatorKernel(int skip_y, int height, int second_skip = 0, int second_height = 0) {
  std::string body =
      "add.s.b16 st5 <- sy, -16;\n"
      "ldsheet.b16 interlock1, sheet101 <- __acc, sx, st5, 0, spt, spf, spf, spf, 0, " +
      std::to_string(skip_y) + ", 16, " + std::to_string(height) +
      ", 0, 0;\nstall.b16 sheet201 <- interlock1, sheet101;\n"
      "mmov.b16 t1 <- sheet201;\nadd.b16 t2 <- t1, 1;\nmmov.b16 spill2 <- t2;\n"
      "stsheet.b16 interlock2 <- __acc, sx, sy, 0, spt, spf, spf, spf, 0, 0, 16, 16, 0, 0, spill2;\n"
      "stall.b16 <- interlock2, spill2;\n"
      "mmov.b16 spill3 <- t2;\n"
      "stsheet.b16 interlock3 <- __out, sx, sy, 0, spt, spf, spf, spf, 0, 0, 16, 16, 0, 0, spill3;\n"
      "stall.b16 <- interlock3, spill3;\n";
  if (second_height > 0) {
    body += "mmov.b16 spill4 <- t2;\nstsheet.b16 interlock4 <- __acc, sx, sy, 0, spt, spf, spf, spf, 0, " +
            std::to_string(second_skip) + ", 16, " + std::to_string(second_height) +
            ", 0, 0, spill4;\nstall.b16 <- interlock4, spill4;\n";
  }
  return std::string("[k]\n!visa\n") + kAcc + body;
}

ProgramPtr Kernel(const std::string& text, int stride_y = 16) {
  ProgramPtr program = ParseTestProgram(text);
  program->traversal_method().stride_x = 16;
  program->traversal_method().stride_y = stride_y;
  testing::RunPass<TraversalCodeInsertion>(program.get());
  analysis::UpdateBufferAccessRegions(program.get());
  return program;
}

// (skip y, height) of every store of the accumulator.
std::vector<std::pair<int64_t, int64_t>> AccumulatorStores(const Program& program) {
  std::vector<std::pair<int64_t, int64_t>> stores;
  for (const Instruction* inst : program.instructions()) {
    if (inst->Opcode() == OPCODE_stsheet && inst->Input(0)->ToString() == "__acc") {
      stores.emplace_back(inst->ReadConstantInput(9), inst->ReadConstantInput(11));
    }
  }
  return stores;
}

// The stores of the accumulator shrunk to the rows some later step reads, or left as they are.
TEST_F(MemoryFootprintReductionTest, ReduceFootprint) {
  struct Case {
    const char* what;
    std::string text;
    int stride_y;
    std::vector<std::pair<int64_t, int64_t>> stores;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"read window equal to the write window", AccumulatorKernel(0, 16), 16, {{0, 16}}, {}},
      {"rows 8..15 read by the step below",
       AccumulatorKernel(8, 16),
       16,
       {{8, 16}},
       {"Processing buffer __acc, write (0:15), read (-8:-1), live write (8:15)",
        "Reduce footprint: skip_y 8, height 16, orig inst: stsheet.b16 interlock2 <- __acc, sx, sy, 0, spt, spf, spf, "
        "spf, 0, 0, 16, 16, 0, 0, spill2"}},
      {"rows 4..11 read by the step below",
       AccumulatorKernel(4, 12),
       16,
       {{4, 12}},
       {"Processing buffer __acc, write (0:15), read (-12:-5), live write (4:11)",
        "Reduce footprint: skip_y 4, height 12, orig inst: stsheet.b16 interlock2 <- __acc, sx, sy, 0, spt, spf, spf, "
        "spf, 0, 0, 16, 16, 0, 0, spill2"}},
      {"a store that covers the live rows exactly keeps its values",
       AccumulatorKernel(8, 16, 8, 16),
       16,
       {{8, 16}, {8, 16}},
       {"Processing buffer __acc, write (0:15), read (-8:-1), live write (8:15)",
        "Reduce footprint: skip_y 8, height 16, orig inst: stsheet.b16 interlock2 <- __acc, sx, sy, 0, spt, spf, spf, "
        "spf, 0, 0, 16, 16, 0, 0, spill2",
        "Reduce footprint: skip_y 8, height 16, orig inst: stsheet.b16 interlock4 <- __acc, sx, sy, 0, spt, spf, spf, "
        "spf, 0, 8, 16, 16, 0, 0, spill4"}},
      {"read rows that are not one run: declined",
       AccumulatorKernel(0, 4),
       8,
       {{0, 16}},
       {"Skip buffer __acc, write (0:15), read (-16:-13): the read rows do not form one run of written rows"}},
      {"a store that does not hold the live rows: declined",
       AccumulatorKernel(8, 16, 0, 8),
       16,
       {{0, 16}, {0, 8}},
       {"Skip buffer __acc, live write (8:15): rows (0:7) of stsheet.b16 interlock4 <- __acc, sx, sy, 0, spt, spf, "
        "spf, spf, 0, 0, 16, 8, 0, 0, spill4 do not hold them"}},
      {"no traversal stride in y: declined", AccumulatorKernel(8, 16), 0, {{0, 16}},
       {"Skip buffer __acc: traversal stride in y below 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramPtr program = Kernel(c.text);
    program->traversal_method().stride_y = c.stride_y;
    TakeLog();
    testing::RunPass<MemoryFootprintReduction>(program.get());
    EXPECT_EQ(AccumulatorStores(*program), c.stores);
    EXPECT_EQ(TakeLog(), c.log);
    // Every store of a reduced buffer reads the program's shared constants.
    if (c.log.size() > 1) {
      for (const Instruction* inst : program->instructions()) {
        if (inst->Opcode() != OPCODE_stsheet || inst->Input(0)->ToString() != "__acc") continue;
        EXPECT_EQ(inst->Input(9), program->GetConstantOperand(inst->ReadConstantInput(9)));
        EXPECT_EQ(inst->Input(11), program->GetConstantOperand(inst->ReadConstantInput(11)));
      }
    }
  }
}

// An accumulator that another stage reads too keeps every row it writes.
TEST_F(MemoryFootprintReductionTest, ABufferWithMoreThanOneReaderIsLeftAlone) {
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "two readers" : "one reader");
    ProgramPtr program = Kernel(AccumulatorKernel(8, 16));
    ProgramPtr other = ParseTestProgram("[other]\n!visa\nmov.b16 t1 <- 1;\n");
    Pipeline pipeline;
    PipelineStage* stage = pipeline.CreateComputeStage(program.get());
    program->set_pipeline(&pipeline);
    PipelineBuffer* buffer = pipeline.CreateBuffer("__acc", PipelineBuffer::ACCUMULATOR);
    buffer->AddWriter(stage);
    buffer->AddReader(stage);
    if (shared) buffer->AddReader(pipeline.CreateComputeStage(other.get()));
    pipeline.CreateBuffer("__out", PipelineBuffer::INPUT_OUTPUT)->AddWriter(stage);
    testing::RunPass<MemoryFootprintReduction>(program.get());
    program->set_pipeline(nullptr);
    EXPECT_EQ(AccumulatorStores(*program), (std::vector<std::pair<int64_t, int64_t>>{{shared ? 0 : 8, 16}}));
  }
}

// The kernel writes the same pixels before and after its accumulator's stores are shrunk, with I/O
// that completes after a few steps.
TEST_F(MemoryFootprintReductionTest, TheAccumulatorKernelWritesTheSameImage) {
  const StencilProcessorDescription description = testing::DefaultStencilProcessorDescription();
  for (const auto& [skip_y, height] : {std::make_pair(8, 16), std::make_pair(4, 12)}) {
    SCOPED_TRACE("read rows " + std::to_string(skip_y) + ".." + std::to_string(height - 1));
    ProgramPtr program = Kernel(AccumulatorKernel(skip_y, height));
    for (const auto& [name, value] : {std::make_pair("__k.start.0", 0), std::make_pair("__k.end.0", 32),
                                      std::make_pair("__k.start.1", 0), std::make_pair("__k.end.1", 48)}) {
      program->AddSymbol(name, value, false);
    }
    testing::CoreInputRow image;
    for (int64_t y = -32; y < 64; ++y) {
      for (int64_t x = -8; x < 56; ++x) image.pixels.push_back({0, 0, x, y, (x * 5 + y * 11) & 0xff});
    }
    testing::EquivalenceOptions options;
    options.io_latency_steps = 4;
    EXPECT_TRUE(testing::ExpectSameResults(
        description, program.get(),
        [&](Program* p) {
          analysis::UpdateBufferAccessRegions(p);
          testing::RunPass<MemoryFootprintReduction>(p);
          analysis::UpdateBufferAccessRegions(p);
          EXPECT_EQ(AccumulatorStores(*p), (std::vector<std::pair<int64_t, int64_t>>{{skip_y, height}}));
          EXPECT_EQ(p->GetIOBuffer(0).out_access_.y_low, skip_y);
        },
        {image}, options));
  }
}

}  // namespace
}  // namespace translation
