// Move clusters: what hoisting and sinking collect and refuse, the values they share and carry, the
// predicates of the moved sheet accesses, the checks on misuse, and hoisted loads run on the stencil
// core before and after.
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/translation/bounds_inference.h"
#include "ipu/compiler/translation/instruction_cluster.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"
#include "ipu/compiler/translation/toolkit_test_util.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

using testing::ParseTestProgram;
using testing::ProgramPtr;
using toolkit_testing::ParsedProgram;

class MoveClusterTest : public ir_testing::FatalTextTest {};

constexpr char kBuffer[] =
    ".buffer __a IN[0].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n";

// A loop of `trips` iterations summing into t1 a sheet load at x = counter + 1 with enable
// `enable`; t6 after the loop.
std::string LoadLoop(int trips, const std::string& enable = "1") {
  const std::string bounds = std::to_string(trips) + ", 1";
  return std::string(kBuffer) +
         "mov.b16 t0 <- 0;\n"
         "mov.b16 st1 <- 0;\n"
         "mov.b16 st9 <- 0;\n"
         "slt.b16 sp8 <- st9, 1;\n"
         "loop.b16 handle2, st2, null, null, t1, null <- null, st1, " + bounds + ", t0, sp8;\n"
         "  add.b16 st3 <- st2, 1;\n"
         "  ldsheet.b16 interlock1, t3 <- 0, st3, 0, 0, " + enable + ", 0, 0, 0, 0, 0, 16, 16, 0, 0;\n"
         "  stall.b16 <- interlock1, t3;\n"
         "  add.b16 t4 <- t1, t3;\n"
         "endloop.b16 null, st1, null, null, t5, null <- handle2, st2, " + bounds + ", t4, sp8;\n"
         "add.b16 t6 <- t5, 1;\n";
}

Instruction* FindIn(Program* program, const std::string& prefix) {
  for (Instruction* inst : program->instructions()) {
    if (inst->ToString().compare(0, prefix.size(), prefix) == 0) return inst;
  }
  return nullptr;
}

// Hoists the stall with its load and address into the bottom of the loop (after bounds inference,
// which the shifted addresses need, as in the pipeline).
void HoistLoad(Program* program) {
  BoundsInference(program).Translate();
  Instruction* loop = FindIn(program, "loop");
  HoistCluster cluster(loop);
  ASSERT_TRUE(cluster.TryAdd(FindIn(program, "stall")));
  UpdateInstructionPositions(program);
  cluster.SortByPosition();
  cluster.Move();
}

TEST_F(MoveClusterTest, HoistedLoadsGiveTheSameResultsOnTheCore) {
  for (const int trips : {1, 2, 7}) {
    SCOPED_TRACE(trips);
    ProgramPtr program = ParseTestProgram(LoadLoop(trips));
    std::vector<testing::CoreInputRow> rows(1);
    for (int x = -4; x < 24; ++x) {
      for (int y = -4; y < 24; ++y) rows[0].pixels.push_back({0, 0, x, y, 100 + 10 * x + y});
    }
    testing::EquivalenceOptions options;
    options.result_registers = {"t6"};
    options.line_buffer_transfers = true;
    EXPECT_TRUE(testing::ExpectSameResults(
        testing::DefaultStencilProcessorDescription(), program.get(),
        [](Program* p) {
          HoistLoad(p);
          toolkit_testing::ExpectLinksConsistent(p);
        },
        rows, options));
    // The load sits at the bottom of the body, and a prologue copy before the loop.
    int loads = 0;
    for (Instruction* inst : program->instructions()) loads += inst->Opcode() == OPCODE_ldsheet ? 1 : 0;
    EXPECT_EQ(loads, 2) << program->ToString();
  }
}

// A signed loop of `trips` iterations storing 3 * counter + 5 at x = counter (the sunk store reads
// counter - 1, which is -1 in the first iteration); a read after the loop keeps the final counter in
// use.
std::string StoreLoop(int trips) {
  const std::string bounds = std::to_string(trips) + ", 1";
  return std::string(kBuffer) +
         "mov.b16 st1 <- 0;\n"
         "loop.s.b16 handle2, st2, null, null <- null, st1, " + bounds + ";\n"
         "  mul.b16 t3 <- st2, 3;\n"
         "  add.b16 t4 <- t3, 5;\n"
         "  stsheet.b16 interlock1 <- 0, st2, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, t4;\n"
         "  stall.b16 <- interlock1;\n"
         "endloop.s.b16 null, st1, null, null <- handle2, st2, " + bounds + ";\n"
         "add.b16 st6 <- st1, 1;\n";
}

void SinkStore(Program* program) {
  BoundsInference(program).Translate();
  SinkCluster cluster(FindIn(program, "loop"));
  ASSERT_TRUE(cluster.TryAdd(FindIn(program, "stsheet")));
  UpdateInstructionPositions(program);
  cluster.SortByPosition();
  cluster.Move();
}

TEST_F(MoveClusterTest, SunkStoresGiveTheSameResultsOnTheCore) {
  for (const int trips : {1, 2, 7}) {
    SCOPED_TRACE(trips);
    ProgramPtr program = ParseTestProgram(StoreLoop(trips));
    std::vector<testing::CoreInputRow> rows(1);
    testing::EquivalenceOptions options;
    options.result_registers = {"st6"};
    options.line_buffer_transfers = true;
    EXPECT_TRUE(testing::ExpectSameResults(
        testing::DefaultStencilProcessorDescription(), program.get(),
        [](Program* p) {
          SinkStore(p);
          toolkit_testing::ExpectLinksConsistent(p);
        },
        rows, options));
    int stores = 0;
    for (Instruction* inst : program->instructions()) stores += inst->Opcode() == OPCODE_stsheet ? 1 : 0;
    EXPECT_EQ(stores, 2) << program->ToString();
  }
}

// The store's copy after the loop takes its buffer, its predicates and its constants as the store
// has them: a buffer or spt rebuilt from its value would print as a number and assemble as another
// operand kind.
TEST_F(MoveClusterTest, TheSunkCopyKeepsItsBufferAndPredicates) {
  ProgramPtr program = ParseTestProgram(
      std::string(kBuffer) +
      ".buffer __b OUT[1].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
      "mov.b16 st1 <- 0;\n"
      "loop.s.b16 handle2, st2, null, null <- null, st1, 4, 1;\n"
      "  add.b16 t4 <- st2, 5;\n"
      "  stsheet.b16 interlock1 <- __b, st2, 0, 0, spt, spf, spf, spf, 0, 0, 16, 16, 0, 0, t4;\n"
      "  stall.b16 <- interlock1;\n"
      "endloop.s.b16 null, st1, null, null <- handle2, st2, 4, 1;\n"
      "add.b16 st6 <- st1, 1;\n");
  SinkStore(program.get());
  const Instruction* copy = nullptr;
  for (const Instruction* inst : program->instructions()) {
    if (inst->Opcode() == OPCODE_stsheet && inst->block_head() == nullptr) copy = inst;
  }
  ASSERT_NE(copy, nullptr) << program->ToString();
  for (const auto& [index, text] : std::vector<std::pair<int, std::string>>{
           {0, "__b"}, {4, "spt"}, {5, "spf"}, {7, "spf"}, {10, "16"}, {11, "16"}}) {
    EXPECT_EQ(copy->Input(index)->ToString(), text) << index << ": " << copy->ToString();
  }
}

TEST_F(MoveClusterTest, HoistedLoadPredicates) {
  struct Row {
    const char* enable;
    const char* expected;  // the enable input after the move: "more", "0" or "pand"
  };
  for (const Row& row : std::vector<Row>{{"1", "more"}, {"0", "0"}, {"sp8", "pand"}}) {
    ParsedProgram p(LoadLoop(4, row.enable));
    HoistLoad(p.get());
    Instruction* loop = p.Find("loop");
    Instruction* load = nullptr;
    for (Instruction* inst : p->instructions()) {
      if (inst->Opcode() == OPCODE_ldsheet && inst->block_head() == loop) load = inst;
    }
    ASSERT_NE(load, nullptr);
    Operand* enable = load->Input(4);
    const std::string expected = row.expected;
    if (expected == "0") {
      EXPECT_TRUE(enable->IsConstant()) << p->ToString();
      continue;
    }
    ASSERT_NE(enable->producer(), nullptr) << p->ToString();
    Instruction* more = enable->producer();
    if (expected == "pand") {
      EXPECT_EQ(more->Opcode(), OPCODE_pand);
      EXPECT_EQ(more->Input(0)->ToString(), "sp8");
      more = more->Input(1)->producer();
    }
    // more = counter + step < end
    ASSERT_EQ(more->Opcode(), OPCODE_slt) << p->ToString();
    EXPECT_EQ(more->ReadConstantInput(1), 4);
    Instruction* next = more->Input(0)->producer();
    ASSERT_EQ(next->Opcode(), OPCODE_add);
    EXPECT_EQ(next->Input(0), loop->Output(1));
    EXPECT_EQ(next->ReadConstantInput(1), 1);
  }
}

TEST_F(MoveClusterTest, RefusalsLeaveTheMembersAsTheyWere) {
  // The sum feeds the endloop, so a hoist of the add that makes it is refused after the load and
  // its address joined; the list is as before.
  ParsedProgram p(LoadLoop(4));
  Instruction* loop = p.Find("loop");
  HoistCluster cluster(loop);
  ASSERT_TRUE(cluster.TryAdd(p.Find("stall")));
  const std::vector<Instruction*> before(cluster.instructions().begin(), cluster.instructions().end());
  EXPECT_FALSE(cluster.TryAdd(p.Find("add.b16 t4")));
  EXPECT_EQ(std::vector<Instruction*>(cluster.instructions().begin(), cluster.instructions().end()), before);
  EXPECT_EQ(before.size(), 3u);

  // A vldpm in the chain refuses hoisting and sinking alike.
  const std::string vldpm = std::string(kBuffer) +
                            "mov.b16 st1 <- 0;\n"
                            "loop.b16 handle2, st2, null, null <- null, st1, 4, 1;\n"
                            "  vldpm.b16 t3 <- t9, st2, 0, 1;\n"
                            "  add.b16 t4 <- t3, 1;\n"
                            "endloop.b16 null, st1, null, null <- handle2, st2, 4, 1;\n";
  ParsedProgram q(vldpm);
  HoistCluster hoist(q.Find("loop"));
  EXPECT_FALSE(hoist.TryAdd(q.Find("add.b16 t4")));
  EXPECT_TRUE(hoist.instructions().empty());
  SinkCluster sink(q.Find("loop"));
  EXPECT_FALSE(sink.TryAdd(q.Find("vldpm")));
  EXPECT_TRUE(sink.instructions().empty());
}

// A sunk stsheet must store at a counter-based address.
TEST_F(MoveClusterTest, SunkStoresNeedACounterAddress) {
  struct Row {
    const char* address;
    bool accepted;
  };
  for (const Row& row : std::vector<Row>{{"st2", true}, {"st3", true}, {"st7", false}, {"5", false}}) {
    ParsedProgram p(std::string(kBuffer) +
                    "mov.b16 st1 <- 0;\n"
                    "mov.b16 st7 <- 3;\n"
                    "loop.b16 handle2, st2, null, null <- null, st1, 4, 1;\n"
                    "  add.b16 st3 <- st2, 2;\n"
                    "  mul.b16 t3 <- st2, 3;\n"
                    "  stsheet.b16 interlock1 <- 0, " + row.address +
                    ", 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, t3;\n"
                    "endloop.b16 null, st1, null, null <- handle2, st2, 4, 1;\n");
    SinkCluster sink(p.Find("loop"));
    EXPECT_EQ(sink.TryAdd(p.Find("stsheet")), row.accepted) << row.address;
  }
}

// Two members reading the counter plus one share the one value computed for the next iteration.
TEST_F(MoveClusterTest, EqualLiveInsShareOneShiftedValue) {
  ParsedProgram p(std::string(kBuffer) +
                  "mov.b16 st1 <- 0;\n"
                  "loop.b16 handle2, st2, null, null <- null, st1, 4, 1;\n"
                  "  add.b16 st3 <- st2, 1;\n"
                  "  add.b16 st4 <- st2, 1;\n"
                  "  ldsheet.b16 interlock1, t3 <- 0, st3, st4, 0, 1, 0, 0, 0, 0, 0, 16, 16, 0, 0;\n"
                  "  stall.b16 <- interlock1, t3;\n"
                  "  add.b16 t4 <- t3, 1;\n"
                  "endloop.b16 null, st1, null, null <- handle2, st2, 4, 1;\n"
                  "add.b16 t9 <- 0, 1;\n");
  BoundsInference(p.get()).Translate();
  Instruction* loop = p.Find("loop");
  HoistCluster cluster(loop);
  ASSERT_TRUE(cluster.TryAdd(p.Find("stall")));
  UpdateInstructionPositions(p.get());
  cluster.SortByPosition();
  cluster.Move();
  Instruction* first = p.Find("add.b16 st3");
  Instruction* second = p.Find("add.b16 st4");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->Input(0), second->Input(0)) << p->ToString();
  EXPECT_NE(first->Input(0), loop->Output(1));
  toolkit_testing::ExpectLinksConsistent(p.get());
}

TEST_F(MoveClusterTest, ChecksOnMisuse) {
  ParsedProgram p(LoadLoop(4));
  EXPECT_FATAL(HoistCluster(p.Find("add.b16 st3")), "instruction_cluster.cc", "Check failed: loop_->IsBlockStart() ");
  EXPECT_FATAL(
      {
        HoistCluster cluster(p.Find("loop"));
        cluster.TryAdd(p.Find("add.b16 t6"));
      },
      "instruction_cluster.cc", "Check failed: loop_ == inst->block_head() ");
  EXPECT_FATAL(
      {
        BoundsInference(p.get()).Translate();
        HoistCluster cluster(p.Find("loop"));
        cluster.TryAdd(p.Find("stall"));
        UpdateInstructionPositions(p.get());
        cluster.SortByPosition();
        cluster.Move();
        cluster.Move();
      },
      "instruction_cluster.cc", "Check failed: !has_moved_ ");
  EXPECT_FATAL(HoistCluster(p.Find("loop")).MakePrologueMap(), "instruction_cluster.cc",
               "Check failed: has_moved_ ");
}

}  // namespace
}  // namespace translation
