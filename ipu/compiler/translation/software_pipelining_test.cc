// Software pipelining: the hoist and sink thresholds on the body's unit-latency times, the buffer
// types that qualify, the stores never offered, dead carried pairs, the verbose log order, and
// pipelined kernels run on the stencil core before and after.
#include "ipu/compiler/translation/software_pipelining.h"

#include <string>
#include <vector>

#include "base/testing/log_capture.h"
#include "base/vlog_is_on.h"
#include "gtest/gtest.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/translation/bounds_inference.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"
#include "ipu/compiler/translation/toolkit_test_util.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

using testing::ParseTestProgram;
using testing::ProgramPtr;
using toolkit_testing::CountOpcode;
using toolkit_testing::ParsedProgram;

class SoftwarePipeliningTest : public ir_testing::FatalTextTest {};

std::string Buffers(const std::string& in_type, const std::string& out_type) {
  return ".buffer __a " + in_type + "[0].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n" +
         ".buffer __b " + out_type + "[1].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n";
}

// `n` instructions of `opcode` chained on `from`, the last writing `to`.
std::string Chain(const std::string& from, const std::string& to, int n, int base, const std::string& opcode = "add") {
  std::string text;
  std::string previous = from;
  for (int i = 0; i < n; ++i) {
    const std::string next = i + 1 == n ? to : "st" + std::to_string(base + i);
    text += "  " + opcode + ".b16 " + next + " <- " + previous + ", " + (i == 0 ? "3" : "1") + ";\n";
    previous = next;
  }
  return text;
}

// A loop over 0 .. `end` by `step` (by 1 unless given): a load of buffer 0 at x = counter + 1 reached through `load_pad`
// adds, the loaded value plus the counter stored to buffer 1 at x = counter after `store_pad`
// further muls on the value, and `tail` adds on the counter after the store that lengthen the body.
// With `traversal` the step is the program's x range-step symbol: the traversal loop.
std::string Kernel(int end, int load_pad, int store_pad, int tail, const std::string& in_type = "IN",
                   const std::string& out_type = "OUT", int step = 1, bool traversal = false) {
  const std::string bounds = std::to_string(end) + ", " + std::to_string(step);
  std::string text = Buffers(in_type, out_type) + "mov.b16 st1 <- 0;\n" +
                     "loop.s.b16 handle2, st2, null, null <- null, st1, " + bounds + ";\n" +
                     Chain("st2", "st3", load_pad, 100) +
                     "  ldsheet.b16 interlock1, t3 <- 0, st3, 0, 0, 1, 0, 0, 0, 0, 0, 16, 16, 0, 0;\n"
                     "  stall.b16 <- interlock1, t3;\n" +
                     Chain("t3", "t5", store_pad, 200, "mul") +
                     "  stsheet.b16 interlock2 <- 1, st2, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, t5;\n"
                     "  stall.b16 <- interlock2;\n" +
                     Chain("st2", "st9", tail, 300) +
                     "endloop.s.b16 null, st1, null, null <- handle2, st2, " + bounds + ";\n"
                     "add.b16 st8 <- st1, 1;\n";
  if (traversal) {
    const std::string numeric = ", " + bounds + ";";
    const std::string symbolic = ", " + std::to_string(end) + ", __p.step.0;";
    for (size_t at = text.find(numeric); at != std::string::npos; at = text.find(numeric, at)) {
      text.replace(at, numeric.size(), symbolic);
    }
    text = "[p]\n!visa\n.set __p.step.0=" + std::to_string(step) + "\n" + text;
  }
  return text;
}

// Runs the pass on the kernel's loop with a constant latency estimator.
void Pipeline(Program* program, int latency = 1, float sink_threshold = 0.5f) {
  BoundsInference(program).Translate();
  Instruction* loop = nullptr;
  for (Instruction* inst : program->instructions()) {
    if (inst->Opcode() == OPCODE_loop) loop = inst;
  }
  ConstantLatencyEstimator estimator(latency);
  SoftwarePipelining pass(program, &estimator, loop);
  pass.set_sink_threshold(sink_threshold);
  pass.Translate();
  VerifyProgram(program, false);
}

// With 10 adds after the store the body's ALAP length is 10; the load's stall has ASAP time
// load_pad + 2, the store ASAP time load_pad + 3 and ALAP time 9.
TEST_F(SoftwarePipeliningTest, HoistThreshold) {
  struct Row {
    int load_pad;
    bool hoisted;
  };
  for (const Row& row : std::vector<Row>{{2, true}, {3, true}, {4, false}}) {  // 4/10, 5/10, 6/10
    SCOPED_TRACE(row.load_pad);
    ParsedProgram p(Kernel(4, row.load_pad, 1, 10, "IN", "LOCAL"));
    {
      ConstantLatencyEstimator estimator(1);
      EXPECT_EQ(SoftwarePipelining(p.get(), &estimator, p.Find("loop")).body_length(), 10);
    }
    Pipeline(p.get());
    EXPECT_EQ(CountOpcode(p.get(), OPCODE_ldsheet), row.hoisted ? 2 : 1) << p->ToString();
    EXPECT_EQ(CountOpcode(p.get(), OPCODE_stsheet), 1);
  }
}

TEST_F(SoftwarePipeliningTest, SinkThresholdAndLatency) {
  struct Row {
    const char* name;
    int latency;
    float threshold;
    bool sunk;
  };
  for (const Row& row : std::vector<Row>{
           {"ALAP 9 of 10 under the threshold", 1, 0.5f, true},
           {"at the threshold", 1, 0.9f, true},
           {"just over the threshold", 1, 0.91f, false},
           {"latency just under the ASAP time 4", 3, 0.5f, true},
           {"latency at the ASAP time 4", 4, 0.5f, false},
       }) {
    SCOPED_TRACE(row.name);
    ParsedProgram p(Kernel(4, 1, 1, 10, "LOCAL", "OUT"));
    Pipeline(p.get(), row.latency, row.threshold);
    EXPECT_EQ(CountOpcode(p.get(), OPCODE_stsheet), row.sunk ? 2 : 1) << p->ToString();
    EXPECT_EQ(CountOpcode(p.get(), OPCODE_ldsheet), 1);
  }
}

TEST_F(SoftwarePipeliningTest, BufferTypes) {
  struct Row {
    const char* in;
    const char* out;
    int loads;
    int stores;
  };
  for (const Row& row : std::vector<Row>{{"IN", "OUT", 2, 2},
                                         {"IN", "ACCUM", 2, 2},
                                         {"OUT", "LOCAL", 1, 1},
                                         {"LOCAL", "LOCAL", 1, 1}}) {
    SCOPED_TRACE(std::string(row.in) + " " + row.out);
    ParsedProgram p(Kernel(4, 1, 1, 10, row.in, row.out));
    Pipeline(p.get());
    EXPECT_EQ(CountOpcode(p.get(), OPCODE_ldsheet), row.loads) << p->ToString();
    EXPECT_EQ(CountOpcode(p.get(), OPCODE_stsheet), row.stores);
  }
}

// Nothing qualifies; of the two carried pairs only the one read neither inside nor after goes.
TEST_F(SoftwarePipeliningTest, NoCandidatesLosesOnlyDeadPairs) {
  ParsedProgram p(Buffers("LOCAL", "LOCAL") +
                  "mov.b16 t0 <- 0;\nmov.b16 t10 <- 0;\nmov.b16 st1 <- 0;\n"
                  "loop.b16 handle2, st2, null, null, t1, t11 <- null, st1, 4, 1, t0, t10;\n"
                  "  add.b16 t3 <- st2, 1;\n"
                  "  add.b16 t13 <- t11, st2;\n"
                  "endloop.b16 null, st1, null, null, t4, t14 <- handle2, st2, 4, 1, t3, t13;\n"
                  "add.b16 t20 <- t14, 1;\n");
  const int before = p->GetInstructionCount();
  Pipeline(p.get());
  EXPECT_EQ(p->GetInstructionCount(), before);
  Instruction* loop = p.Find("loop");
  ASSERT_EQ(loop->Inputs().size(), 5u) << p->ToString();
  EXPECT_EQ(loop->Input(4)->ToString(), "t10");
  EXPECT_EQ(p.Find("endloop")->Outputs().size(), 5u);
  toolkit_testing::ExpectLinksConsistent(p.get());
}

TEST_F(SoftwarePipeliningTest, VerboseLogOrder) {
  ParsedProgram p(Kernel(4, 1, 1, 10));
  base_testing::TakeAndroidLog();
  const int32_t saved = base_logging::FLAGS_v;
  base_logging::FLAGS_v = 2;
  Pipeline(p.get());
  base_logging::FLAGS_v = saved;
  std::vector<std::string> heads;
  for (const auto& entry : base_testing::TakeAndroidLog()) {
    for (const char* head : {"Software Pipelining: loop loop", "Sinking cluster: ", "Hoisting cluster: "}) {
      if (entry.text.find(head) != std::string::npos) heads.push_back(head);
    }
  }
  EXPECT_EQ(heads, (std::vector<std::string>{"Software Pipelining: loop loop", "Sinking cluster: ",
                                             "Hoisting cluster: "}));
}

TEST_F(SoftwarePipeliningTest, WithoutALoopNothingChanges) {
  ParsedProgram p(Buffers("IN", "OUT") + "mov.b16 t0 <- 0;\nadd.b16 t1 <- t0, 1;\n");
  const std::string before = p->ToString();
  ConstantLatencyEstimator estimator(1);
  SoftwarePipelining pass(p.get(), &estimator);
  EXPECT_EQ(pass.loop(), nullptr);
  pass.Translate();
  EXPECT_EQ(p->ToString(), before);
}

// The load runs one iteration ahead and the store one behind; with transfers slower than the body
// a load waited on too late or a store overtaken would show as a wrong pixel.
TEST_F(SoftwarePipeliningTest, PipelinedKernelsWriteTheSameImage) {
  struct Row {
    const char* name;
    int end;
    int step;
    bool traversal;
  };
  for (const Row& row : std::vector<Row>{{"one iteration", 1, 1, false},
                                         {"two iterations", 2, 1, false},
                                         {"seven iterations", 7, 1, false},
                                         {"traversal loop, a width not a multiple of the step", 10, 4, true}}) {
    SCOPED_TRACE(row.name);
    ProgramPtr program = ParseTestProgram(Kernel(row.end, 1, 1, 10, "IN", "OUT", row.step, row.traversal));
    std::vector<testing::CoreInputRow> rows(1);
    for (int x = -4; x < 24; ++x) {
      for (int y = -4; y < 24; ++y) rows[0].pixels.push_back({0, 0, x, y, 100 + 10 * x + y});
    }
    testing::EquivalenceOptions options;
    options.line_buffer_transfers = true;
    options.io_latency_steps = 40;
    EXPECT_TRUE(testing::ExpectSameResults(
        testing::DefaultStencilProcessorDescription(), program.get(),
        [&row](Program* p) {
          if (!row.traversal) return Pipeline(p);
          // No loop given: the pass takes the traversal loop.
          BoundsInference(p).Translate();
          ConstantLatencyEstimator estimator(1);
          SoftwarePipelining(p, &estimator).Translate();
          VerifyProgram(p, false);
        },
        rows, options));
    EXPECT_EQ(CountOpcode(program.get(), OPCODE_ldsheet), 2) << program->ToString();
    EXPECT_EQ(CountOpcode(program.get(), OPCODE_stsheet), 2);
  }
}

}  // namespace
}  // namespace translation
