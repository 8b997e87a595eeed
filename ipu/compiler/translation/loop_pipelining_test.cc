// Loop pipelining of sheet accesses: candidates in benefit order up to the limit, the stores and
// loads that do not qualify, the memdep that orders pipelined stalls first, the debug line, the
// checks, and pipelined kernels run on the stencil core with slow transfers before and after.
#include "ipu/compiler/translation/loop_pipelining.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/translation/block_util.h"
#include "ipu/compiler/translation/bounds_inference.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"
#include "ipu/compiler/translation/toolkit_test_util.h"
#include "ipu/compiler/translation/translator.h"
#include "ipu/compiler/translation/translator_util.h"
#include "ipu/compiler/translation/working_set_scheduler.h"

namespace translation {
namespace {

using testing::ParseTestProgram;
using testing::ProgramPtr;
using toolkit_testing::CountOpcode;
using toolkit_testing::ParsedProgram;

class LoopPipeliningTest : public ir_testing::FatalTextTest {
 protected:
  void TearDown() override { SetDebugOutput(false); }
};

// Latencies by the first instruction text prefix that matches; `fallback` for the rest.
class TableEstimator : public LatencyEstimator {
 public:
  TableEstimator(std::map<std::string, int> table, int fallback) : table_(std::move(table)), fallback_(fallback) {}
  int GetLatency(const Instruction* instruction) override {
    const std::string text = instruction->ToString();
    for (const auto& [prefix, latency] : table_) {
      if (text.compare(0, prefix.size(), prefix) == 0) return latency;
    }
    return fallback_;
  }

 private:
  std::map<std::string, int> table_;
  int fallback_;
};

constexpr char kBuffers[] =
    ".buffer __a IN[0].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
    ".buffer __b IN[1].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
    ".buffer __c IN[2].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
    ".buffer __o OUT[3].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n";

std::string Load(int buffer, const std::string& x, const std::string& y = "0") {
  const std::string n = std::to_string(buffer);
  return "  ldsheet.b16 interlock1" + n + ", t1" + n + " <- " + n + ", " + x + ", " + y +
         ", 0, 1, 0, 0, 0, 0, 0, 16, 16, 0, 0;\n"
         "  stall.b16 <- interlock1" + n + ", t1" + n + ";\n";
}

// A kernel over x = 0, step, 2 step, ... < end: `inputs` loads at x summed, plus 1, stored to
// buffer 3 at x. With `traversal` the counter is the scalar x position: the traversal loop.
std::string Kernel(int inputs, int end, int step, bool traversal = false) {
  const std::string bounds = std::to_string(end) + ", " + std::to_string(step);
  std::string text = std::string(kBuffers) + "mov.b16 st1 <- 0;\n" + "loop.s.b16 handle2, st2, null, null <- null, st1, " +
                     bounds + ";\n";
  for (int i = 0; i < inputs; ++i) text += Load(i, "st2");
  text += "  add.b16 t20 <- t10, 1;\n";
  std::string sum = "t20";
  for (int i = 1; i < inputs; ++i) {
    const std::string next = "t2" + std::to_string(i);
    text += "  add.b16 " + next + " <- " + sum + ", t1" + std::to_string(i) + ";\n";
    sum = next;
  }
  text += "  stsheet.b16 interlock9 <- 3, st2, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, " + sum + ";\n"
          "  stall.b16 <- interlock9;\n"
          "endloop.s.b16 null, st1, null, null <- handle2, st2, " + bounds + ";\n"
          "add.b16 st8 <- st1, 1;\n";
  if (traversal) {
    for (size_t at = text.find("st2"); at != std::string::npos; at = text.find("st2", at)) text.replace(at, 3, "sx");
  }
  return text;
}

Instruction* FindLoop(Program* program) {
  for (Instruction* inst : program->instructions()) {
    if (inst->Opcode() == OPCODE_loop) return inst;
  }
  return nullptr;
}

void Pipeline(Program* program, LatencyEstimator* estimator, int limit = 6, bool loads = true, bool stores = true,
              int64_t sheet_entries = 0) {
  BoundsInference(program).Translate();
  LoopPipelining pass(program, estimator, FindLoop(program), limit, loads, stores, true);
  pass.set_sheet_entries(sheet_entries);
  pass.Translate();
  VerifyProgram(program, false);
}

// The accesses with a copy before the loop, by buffer index.
std::vector<int64_t> PipelinedBuffers(Program* program) {
  std::vector<int64_t> buffers;
  for (Instruction* inst : program->instructions()) {
    if (inst->Opcode() == OPCODE_loop) break;
    if (inst->Opcode() == OPCODE_ldsheet || inst->Opcode() == OPCODE_stsheet) {
      buffers.push_back(inst->ReadConstantInput(0));
    }
  }
  return buffers;
}

TEST_F(LoopPipeliningTest, CandidatesInBenefitOrderUpToTheLimit) {
  // Loads at body positions 1 (buffer 0), 3 (buffer 1) and 5 (buffer 2); the store is not
  // pipelined (latency 1, benefit -1).
  struct Row {
    const char* name;
    std::map<std::string, int> latencies;
    int limit;
    std::vector<int64_t> pipelined;
    int64_t sheet_entries = 0;  // a pipelined load's sheets take two entries each
  };
  for (const Row& row : std::vector<Row>{
           {"position 3 latency 10 before position 1 latency 5, limit 1",
            {{"ldsheet.b16 interlock10", 5}, {"ldsheet.b16 interlock11", 10}, {"ldsheet.b16 interlock12", 1}}, 1, {1}},
           {"limit 2", {{"ldsheet.b16 interlock10", 5}, {"ldsheet.b16 interlock11", 10}, {"ldsheet.b16 interlock12", 1}},
            2, {1, 0}},
           {"negative benefits skipped", {{"ldsheet.b16 interlock10", 5}, {"ldsheet.b16 interlock11", 2}}, 6, {0}},
           {"a store with benefit 0 is pipelined", {{"ldsheet", 0}, {"stsheet", 2}}, 6, {3}},
           {"no limit left: nothing", {{"ldsheet", 20}, {"stsheet", 20}}, 0, {}},
           {"5 sheet entries: two loads of a sheet each", {{"ldsheet", 20}}, 6, {0, 1}, 5},
           {"6 sheet entries: still two", {{"ldsheet", 20}}, 6, {0, 1}, 6},
           {"7 sheet entries: all three", {{"ldsheet", 20}}, 6, {0, 1, 2}, 7},
           {"2 sheet entries: no load; the store is still pipelined", {{"ldsheet", 20}, {"stsheet", 20}}, 6, {3}, 2},
       }) {
    SCOPED_TRACE(row.name);
    ParsedProgram p(Kernel(3, 16, 1));
    TableEstimator estimator(row.latencies, 1);
    Pipeline(p.get(), &estimator, row.limit, true, true, row.sheet_entries);
    std::vector<int64_t> pipelined = PipelinedBuffers(p.get());
    std::vector<int64_t> expected = row.pipelined;
    std::sort(pipelined.begin(), pipelined.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(pipelined, expected) << p->ToString();
    toolkit_testing::ExpectLinksConsistent(p.get());
  }
  // The limit the pipeline takes from the description: two interlock registers leave none.
  EXPECT_EQ(LoopPipelining::AccessLimit(testing::DefaultStencilProcessorDescription()), 6);
  EXPECT_EQ(LoopPipelining::AccessLimit(testing::SmallInterlockStencilProcessorDescription(2)), 0);
}

TEST_F(LoopPipeliningTest, LoadAddresses) {
  struct Row {
    const char* name;
    std::string before;  // body instructions ahead of the load
    std::string x;
    std::string y;
    bool pipelined;
  };
  for (const Row& row : std::vector<Row>{
           {"counter * 4 + 2", "  mul.b16 st30 <- st2, 4;\n  add.b16 st31 <- st30, 2;\n", "st31", "0", true},
           {"y computed from a carried value", "  add.b16 st31 <- st5, 1;\n", "st2", "st31", false},
           {"y an invariant value from outside", "", "st2", "st40", true},
           {"no counter in the address", "", "0", "st40", false},
       }) {
    SCOPED_TRACE(row.name);
    ParsedProgram p(std::string(kBuffers) + "mov.b16 st1 <- 0;\nmov.b16 st4 <- 0;\nmov.b16 st40 <- 3;\n" +
                    "loop.s.b16 handle2, st2, null, null, st5, null <- null, st1, 16, 1, st4, st40;\n" + row.before +
                    Load(0, row.x, row.y) + "  add.b16 st6 <- st5, 1;\n" +
                    "endloop.s.b16 null, st1, null, null, st7, null <- handle2, st2, 16, 1, st6, st40;\n"
                    "add.b16 st8 <- st7, 1;\n");
    ConstantLatencyEstimator estimator(10);
    Pipeline(p.get(), &estimator);
    EXPECT_EQ(PipelinedBuffers(p.get()).size(), row.pipelined ? 1u : 0u) << p->ToString();
  }
}

// One of three body stalls pipelined: a memdep after the loop instruction orders it first.
TEST_F(LoopPipeliningTest, MemdepOrdersPipelinedStallsFirst) {
  ParsedProgram p(Kernel(2, 16, 1));
  TableEstimator estimator({{"ldsheet.b16 interlock11", 10}}, 0);
  Pipeline(p.get(), &estimator, 1);
  Instruction* loop = FindLoop(p.get());
  Instruction* memdep = p->Next(loop);
  ASSERT_EQ(memdep->Opcode(), OPCODE_memdep) << p->ToString();
  std::vector<std::string> before, after;
  for (Instruction* inst : p->instructions()) {
    if (inst->Opcode() != OPCODE_stall || inst->block_head() != loop) continue;
    for (Operand* input : inst->Inputs()) {
      if (input->producer() == memdep) after.push_back(inst->Input(1)->ToString());
    }
    for (Operand* output : memdep->Inputs()) {
      if (output->producer() == inst) before.push_back(inst->Inputs().size() > 1 ? inst->Input(1)->ToString() : "store");
    }
  }
  EXPECT_EQ(before.size(), 1u) << p->ToString();
  EXPECT_EQ(after.size(), 2u);  // the other load's stall and the store's
  // The pipelined stall's load left the body position and sits before the endloop.
  Instruction* end_copy = p->Previous(GetBlockEnd(loop));
  EXPECT_EQ(end_copy->Opcode(), OPCODE_ldsheet);
  EXPECT_EQ(end_copy->ReadConstantInput(0), 1);
  EXPECT_EQ(end_copy->Input(4)->producer()->Opcode(), OPCODE_slt);
}

// The form sheet-access lowering gives a traversal loop: the load's stall writes the sheet under its
// own number and the store's stall keeps the stored spill register alive. After pipelining, no two
// instructions of one iteration write one register number, the store's stall reads the data of the
// previous iteration (carried by the loop), the loop pairs keep their register types (the
// verifier), and the working-set scheduler orders the body.
TEST_F(LoopPipeliningTest, TraversalLoopStallsKeepTheirRegisterConvention) {
  ParsedProgram p(std::string(kBuffers) +
                  "mov.b16 st1 <- 0;\n"
                  "loop.s.b16 handle2, st2, null, null <- null, st1, 64, 16;\n"
                  "  ldsheet.b16 interlock10, sheet10 <- 0, st2, 0, 0, 1, 0, 0, 0, 0, 0, 16, 16, 0, 0;\n"
                  "  stall.b16 sheet10 <- interlock10, sheet10;\n"
                  "  shift.b16 s20 <- sheet10, 0, 0;\n"
                  "  add.b16 t21 <- s20, 1;\n"
                  "  mmov.b16 spill22 <- t21;\n"
                  "  stsheet.b16 interlock9 <- 3, st2, 0, 0, 1, 0, 0, 0, 0, 0, 16, 16, 0, 0, spill22;\n"
                  "  stall.b16 <- interlock9, spill22;\n"
                  "endloop.s.b16 null, st1, null, null <- handle2, st2, 64, 16;\n");
  ConstantLatencyEstimator estimator(20);
  Pipeline(p.get(), &estimator);
  ASSERT_EQ(PipelinedBuffers(p.get()), (std::vector<int64_t>{0, 3})) << p->ToString();
  Instruction* loop = FindLoop(p.get());
  std::map<std::pair<int, int64_t>, int> writers;
  Instruction* store_stall = nullptr;
  for (Instruction* inst : p->instructions()) {
    if (inst->block_head() != loop) continue;
    for (const Operand* output : inst->Outputs()) {
      if (output->IsRegister() && output->IsData()) ++writers[{output->RegisterType(), output->Index()}];
    }
    if (inst->Opcode() == OPCODE_stall &&
        std::none_of(inst->Outputs().begin(), inst->Outputs().end(), [](const Operand* o) { return o->IsData(); })) {
      store_stall = inst;
    }
  }
  for (const auto& [reg, count] : writers) EXPECT_EQ(count, 1) << reg.first << " " << reg.second << "\n" << p->ToString();
  ASSERT_NE(store_stall, nullptr) << p->ToString();
  ASSERT_GE(store_stall->Inputs().size(), 2u) << p->ToString();
  EXPECT_EQ(store_stall->Input(1)->producer(), loop) << p->ToString();
  EXPECT_EQ(store_stall->Input(1)->RegisterType(), OPERAND_REGISTER_Spill);
  TranslatorOptions options;
  options.hide_memory_latency_ = 3;
  MinimizeLiveness(testing::DefaultStencilProcessorDescription(), options, p.get(), true);
  VerifyProgram(p.get(), false);
}

TEST_F(LoopPipeliningTest, NoCandidatesGainNothing) {
  ParsedProgram p(Kernel(1, 16, 1));
  const std::string before = p->ToString();
  ConstantLatencyEstimator estimator(0);  // both benefits negative
  LoopPipelining(p.get(), &estimator, FindLoop(p.get()), 6, true, true, true).Translate();
  EXPECT_EQ(p->ToString(), before);
  // Without a loop and without a traversal loop nothing happens either.
  ConstantLatencyEstimator slow(20);
  LoopPipelining(p.get(), &slow, nullptr, 6, true, true, true).Translate();
  EXPECT_EQ(p->ToString(), before);
}

TEST_F(LoopPipeliningTest, DebugLines) {
  ParsedProgram p(Kernel(1, 16, 1));
  BoundsInference(p.get()).Translate();
  TableEstimator estimator({{"ldsheet", 4}, {"stsheet", 1}}, 0);
  SetDebugOutput(true);
  ::testing::internal::CaptureStdout();
  LoopPipelining(p.get(), &estimator, FindLoop(p.get()), 0, true, true, true).Translate();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Benefit for ldsheet.b16 interlock10, t10 <- 0, st2, 0, 0, 1, 0, 0, 0, 0, 0, 16, 16, 0, 0: 3 "
                     "(latency 4)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Benefit for stsheet.b16 interlock9 <- 3, st2, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, t20: -1\n"),
            std::string::npos)
      << out;
}

TEST_F(LoopPipeliningTest, Checks) {
  ParsedProgram p(Kernel(1, 16, 1));
  EXPECT_FATAL(LoopPipelining(p.get(), nullptr, nullptr, 6, true, true, true).Translate(), "loop_pipelining.cc",
               "Check failed: latency_estimator_ != nullptr ");
  ConstantLatencyEstimator estimator(10);
  LoopPipelining pass(p.get(), &estimator, FindLoop(p.get()), 6, true, true, true);
  EXPECT_FATAL(pass.CarryInterlock(p.Find("stall.b16 <- interlock9"), p.Find("stsheet")->Input(0), p.Find("mov"),
                                   nullptr),
               "loop_pipelining.cc", "Check failed: operand->IsRegister() ");
  ParsedProgram q(std::string(kBuffers) + "mov.b16 st1 <- 0;\nloop.s.b16 handle2, st2, null, null <- null, st1, 4, 1;\n"
                  "  stsheet.b16 <- 3, st2, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5;\n"
                  "endloop.s.b16 null, st1, null, null <- handle2, st2, 4, 1;\n");
  EXPECT_FATAL(LoopPipelining(q.get(), &estimator, FindLoop(q.get()), 6, true, true, true).Translate(),
               "loop_pipelining.cc", "Check failed: inst->Outputs().size() >= 1 ");
}

// With transfers slower than the body, a load waited on too late or a store overtaken shows as a
// wrong pixel.
TEST_F(LoopPipeliningTest, PipelinedKernelsWriteTheSameImage) {
  struct Row {
    const char* name;
    int inputs;
    int end;
    int step;
  };
  for (const Row& row : std::vector<Row>{{"one input", 1, 16, 1},
                                         {"three inputs", 3, 16, 1},
                                         {"a width not a multiple of the step", 3, 10, 4},
                                         {"one iteration", 1, 1, 1}}) {
    SCOPED_TRACE(row.name);
    ProgramPtr program = ParseTestProgram(Kernel(row.inputs, row.end, row.step, true));
    std::vector<testing::CoreInputRow> rows(1);
    for (int b = 0; b < 3; ++b) {
      for (int x = -4; x < 40; ++x) {
        for (int y = -4; y < 24; ++y) rows[0].pixels.push_back({b, 0, x, y, 1000 * b + 10 * x + y});
      }
    }
    testing::EquivalenceOptions options;
    options.line_buffer_transfers = true;
    options.io_latency_steps = 40;
    options.result_registers = {"st8"};
    EXPECT_TRUE(testing::ExpectSameResults(
        testing::DefaultStencilProcessorDescription(), program.get(),
        [](Program* p) {
          // No loop given: the pass takes the traversal loop.
          ConstantLatencyEstimator estimator(20);
          BoundsInference(p).Translate();
          LoopPipelining(p, &estimator, nullptr, 6, true, true, true).Translate();
          VerifyProgram(p, false);
          toolkit_testing::ExpectLinksConsistent(p);
        },
        rows, options));
    EXPECT_EQ(PipelinedBuffers(program.get()).size(), static_cast<size_t>(row.inputs + 1)) << program->ToString();
  }
}

}  // namespace
}  // namespace translation
