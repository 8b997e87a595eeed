// Memory dependency insertion: sheet accesses chained by traversal iteration, the refusal of an
// iteration order that goes back, and the loads and stores of the two memory families kept in
// program order.
#include "ipu/compiler/translation/memory_dependency_insertion.h"

#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"
#include "ipu/compiler/translation/traversal_code_insertion.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

using ::ir_testing::FatalTextTest;
using testing::ParseTestProgram;
using testing::ProgramPtr;

// The producers of the instruction's dependency inputs.
std::vector<const Instruction*> Waits(const Instruction* inst) {
  std::vector<const Instruction*> producers;
  for (const Operand* input : inst->Inputs()) {
    if (!input->IsData() && input->producer() != nullptr) producers.push_back(input->producer());
  }
  return producers;
}

std::vector<Instruction*> List(const Program& program) {
  return std::vector<Instruction*>(program.instructions().begin(), program.instructions().end());
}

// Every dependency as "i->j" by instruction index, in consumer order.
std::vector<std::string> Edges(const Program& program) {
  const std::vector<Instruction*> list = List(program);
  std::vector<std::string> edges;
  for (size_t j = 0; j < list.size(); ++j) {
    for (const Instruction* producer : Waits(list[j])) {
      for (size_t i = 0; i < list.size(); ++i) {
        if (list[i] == producer) edges.push_back(std::to_string(i) + "->" + std::to_string(j));
      }
    }
  }
  return edges;
}

class MemoryDependencyInsertionTest : public FatalTextTest {};

// A group's iterations, as the accesses give them in program order: every access of one iteration
// waits for every access of the iteration before it in the group.
TEST_F(MemoryDependencyInsertionTest, IterationsAreChainedGroupToGroup) {
  struct Case {
    std::vector<int32_t> iterations;
    std::vector<std::string> edges;
  };
  const Case cases[] = {
      {{0, 0, 0}, {}},
      {{2}, {}},
      {{0, 1, 1, 2}, {"0->1", "0->2", "1->3", "2->3"}},
      {{3, 5}, {"0->1"}},
      {{1, 1, 0}, {"0->2", "1->2"}},
  };
  for (const Case& c : cases) {
    std::string text = "[k]\n!visa\n";
    for (size_t i = 0; i < c.iterations.size(); ++i) text += "mov.b16 t" + std::to_string(i + 1) + " <- 1;\n";
    ProgramPtr program = ParseTestProgram(text);
    std::vector<std::pair<Instruction*, int32_t>> group;
    const std::vector<Instruction*> list = List(*program);
    for (size_t i = 0; i < c.iterations.size(); ++i) group.emplace_back(list[i], c.iterations[i]);
    MemoryDependencyInsertion::OrderIterations(group);
    EXPECT_EQ(Edges(*program), c.edges);
  }
}

TEST_F(MemoryDependencyInsertionTest, AnIterationThatComesBackIsRefused) {
  ProgramPtr program = ParseTestProgram("[k]\n!visa\nmov.b16 t1 <- 1;\nmov.b16 t2 <- 1;\nmov.b16 t3 <- 1;\n");
  const std::vector<Instruction*> list = List(*program);
  EXPECT_FATAL(MemoryDependencyInsertion::OrderIterations({{list[0], 0}, {list[1], 1}, {list[2], 0}}),
               "memory_dependency_insertion.cc", "Check failed: iterations.back() == iteration ");
}

constexpr char kIn[] = ".buffer __in IN[0].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n";

std::string Load(const std::string& x, int n) {
  const std::string id = std::to_string(n);
  return "ldsheet.b16 interlock" + id + ", sheet" + std::to_string(100 + n) + " <- __in, " + x +
         ", sy, 0, spt, spf, spf, spf, 0, 0, 16, 16, 0, 0;\nstall.b16 sheet" + std::to_string(200 + n) +
         " <- interlock" + id + ", sheet" + std::to_string(100 + n) + ";\n";
}

// In a traversal loop, the load of the next step's sheet waits for the load of this step's; loads
// of one iteration, or without traversal loop, stay free.
TEST_F(MemoryDependencyInsertionTest, TheTraversalLoopsSheetAccessesFollowTheirIterations) {
  struct Case {
    const char* what;
    std::string body;
    bool loops;
    bool chained;
  };
  const Case cases[] = {
      {"this step, then the next", "add.s.b16 st5 <- sx, 16;\n" + Load("sx", 1) + Load("st5", 2), true, true},
      {"one iteration", "add.s.b16 st5 <- sx, 4;\n" + Load("sx", 1) + Load("st5", 2), true, false},
      {"no traversal loop", "add.s.b16 st5 <- sx, 16;\n" + Load("sx", 1) + Load("st5", 2), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramPtr program = ParseTestProgram(std::string("[k]\n!visa\n") + kIn + c.body);
    program->traversal_method().stride_x = 16;
    program->traversal_method().stride_y = 16;
    if (c.loops) testing::RunPass<TraversalCodeInsertion>(program.get());
    testing::RunPass<MemoryDependencyInsertion>(program.get());
    std::vector<Instruction*> loads;
    for (Instruction* inst : program->instructions()) {
      if (inst->Opcode() == OPCODE_ldsheet) loads.push_back(inst);
    }
    ASSERT_EQ(loads.size(), 2u);
    EXPECT_EQ(Waits(loads[1]), c.chained ? std::vector<const Instruction*>{loads[0]} : std::vector<const Instruction*>{});
    EXPECT_TRUE(Waits(loads[0]).empty());
  }
}

// Loads and stores of one family stay in program order: a load waits for the family's last store,
// a store for every earlier load of its family and the last store. The families do not meet.
TEST_F(MemoryDependencyInsertionTest, MemoryFamiliesKeepTheirOrder) {
  struct Case {
    const char* what;
    std::string body;
    std::vector<std::string> edges;
  };
  // Instructions 0 and 1 define st9 and t9.
  const Case cases[] = {
      {"a store after two loads", "ldu.b16 st1 <- 1;\nldu.b16 st2 <- 2;\nstu.b16 3 <- st1;\n", {"2->4", "3->4"}},
      {"a store waits for loads before the previous store too",
       "ldu.b16 st1 <- 1;\nstu.b16 3 <- st1;\nldu.b16 st2 <- 2;\nstu.b16 4 <- st2;\n",
       {"2->3", "3->4", "2->5", "4->5", "3->5"}},
      {"family 2", "ldp.b16 t1 <- t9;\nstp.b16 t9 <- t1;\nldpm.b16 t2 <- t9;\n", {"2->3", "3->4"}},
      {"a family-2 load does not wait for a family-1 store, nor the other way round",
       "stu.b16 3 <- st9;\nldp.b16 t1 <- t9;\nstp.b16 t9 <- t1;\nldu.b16 st1 <- 1;\n",
       {"3->4", "2->5"}},
      {"other instructions are not ordered", "add.b16 st1 <- st9, 1;\nldw.b16 st2 <- st1;\nadd.b16 st3 <- st2, 1;\n",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramPtr program =
        ParseTestProgram(std::string("[k]\n!visa\nmov.b16 st9 <- 5;\nmov.b16 t9 <- 5;\n") + c.body);
    testing::RunPass<MemoryDependencyInsertion>(program.get());
    EXPECT_EQ(Edges(*program), c.edges) << program->ToString();
    // A second run finds every pair linked and adds nothing.
    testing::RunPass<MemoryDependencyInsertion>(program.get());
    EXPECT_EQ(Edges(*program), c.edges);
  }
}

}  // namespace
}  // namespace translation
