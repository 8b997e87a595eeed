// The conflict graph of the register allocator and the storage of the instruction hash table.
#include "ipu/compiler/back_end/conflict_graph.h"

#include <string>

#include "gtest/gtest.h"
#include "ipu/compiler/translation/common_code_elimination.h"
#include "ipu/compiler/translation/toolkit_test_util.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

using toolkit_testing::ParsedProgram;

// The output printed as `name` of the program's instructions.
Operand* Value(const ParsedProgram& p, const std::string& name) {
  for (Instruction* inst : p->instructions()) {
    for (Operand* output : inst->Outputs()) {
      if (output->ToString() == name) return output;
    }
  }
  ADD_FAILURE() << "no value " << name;
  return nullptr;
}

// a (t1) lives across b (t2) and c (t3); b dies before c is defined; t5 and t1 are read together;
// t6 is read twice by one instruction; the Temp t7 lives beside the scalar st1.
constexpr char kValues[] =
    "mov.b16 t1 <- 1;\n"
    "mov.b16 t2 <- 2;\n"
    "add.b16 t4 <- t2, 3;\n"
    "mov.b16 t3 <- 5;\n"
    "mov.b16 st1 <- 9;\n"
    "add.b16 t5 <- t3, t4;\n"
    "add.b16 t6 <- t1, t5;\n"
    "add.b16 t7 <- t6, t6;\n"
    "add.b16 t8 <- t7, st1;\n"
    "mov.b16 t9 <- t8;\n";

TEST(ConflictGraphTest, WeightsOfOverlappingValuesAndCoInputs) {
  ParsedProgram p(kValues);
  const std::unique_ptr<ConflictGraph> graph = ConflictGraph::BuildConflictGraph(p.get(), {});
  const auto weight = [&](const char* a, const char* b) { return graph->GetWeight(Value(p, a), Value(p, b)); };
  const struct {
    const char* a;
    const char* b;
    int weight;
  } cases[] = {
      {"t1", "t2", 1},      {"t1", "t3", 1},     {"t2", "t3", 0},  // b and c never overlap
      {"t3", "t4", 10000},  {"t4", "t3", 10000}, {"t1", "t5", 10000},
      {"t2", "t4", 0},   // an output and the input that dies at its definition
      {"t6", "t7", 0},      {"t7", "t8", 0},     {"t1", "t4", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(weight(c.a, c.b), c.weight) << c.a << "-" << c.b;
  EXPECT_FALSE(graph->HasNode(ConflictGraph::Node(Value(p, "t6"))));  // read twice: no self-conflict, nothing else
  EXPECT_FALSE(graph->HasNode(ConflictGraph::Node(Value(p, "t9"))));              // never read
  // Only Temp values are taken: the scalar st1 has no node.
  const std::unique_ptr<ConflictGraph> temps = ConflictGraph::BuildConflictGraph(p.get(), {OPERAND_REGISTER_Temp});
  EXPECT_FALSE(temps->HasNode(ConflictGraph::Node(Value(p, "st1"))));
  EXPECT_EQ(temps->GetWeight(Value(p, "t1"), Value(p, "t2")), 1);
}

TEST(ConflictGraphTest, WeightsOnlyGrowAndAbsentPairsInsertNothing) {
  ParsedProgram p("mov.b16 t1 <- 1;\nmov.b16 t2 <- 2;\nmov.b16 t3 <- 3;\n");
  const ConflictGraph::Node a(Value(p, "t1"));
  const ConflictGraph::Node b(Value(p, "t2"));
  const ConflictGraph::Node c(Value(p, "t3"));
  ConflictGraph graph;
  graph.AddConflict(a, b, 1);
  graph.AddConflict(b, a, 10000);
  graph.AddConflict(a, c, 10000);
  graph.AddConflict(c, a, 1);
  EXPECT_EQ(graph.GetWeight(a, b), 10000);
  EXPECT_EQ(graph.GetWeight(b, a), 10000);
  EXPECT_EQ(graph.GetWeight(a, c), 10000);
  EXPECT_EQ(graph.GetWeight(c, a), 10000);
  const size_t stored = graph.weight_count();
  EXPECT_EQ(graph.GetWeight(b, c), 0);
  EXPECT_EQ(graph.weight_count(), stored);
  EXPECT_EQ(graph.GetConflicts(a).size(), 2u);
  // A replacement that carries the value's id inherits its weights.
  Operand* replacement = CreateTempOperand(-1);
  replacement->set_id(Value(p, "t2")->id());
  EXPECT_EQ(graph.GetWeight(Value(p, "t1"), replacement), 10000);
  delete replacement;

  graph.RemoveNode(a);
  EXPECT_FALSE(graph.HasNode(a));
  EXPECT_EQ(graph.GetConflicts(b).size(), 0u);
  EXPECT_EQ(graph.GetConflicts(c).size(), 0u);
  EXPECT_EQ(graph.GetWeight(a, b), 10000);  // weights stay
}

TEST(ConflictGraphDeathTest, BrokenInvariantsAreFatal) {
  ParsedProgram p("mov.b16 t1 <- 1;\nmov.b16 st2 <- 2;\n");
  const ConflictGraph::Node a(Value(p, "t1"));
  const ConflictGraph::Node s(Value(p, "st2"));
  ConflictGraph graph;
  EXPECT_DEATH(graph.AddConflict(a, a, 1), "one != two");
  EXPECT_DEATH(graph.AddConflict(a, s, 1), "RegisterType.*Temp ScalarTemp");
  EXPECT_DEATH(graph.GetConflicts(a), "iter != conflict_list_.end");
  Operand* detached = CreateTempOperand(-1);
  EXPECT_DEATH(ConflictGraph::Node{detached}, "producer_ != nullptr");
  delete detached;
}

TEST(InstructionHashTableTest, RemoveDropsEveryEntryOfTheHash) {
  ParsedProgram p("mov.b16 t1 <- 1;\nadd.b16 t2 <- t1, 3;\nadd.b16 t3 <- t1, 3;\nsub.b16 t4 <- t1, 3;\nsub.b16 t5 <- t1, 3;\n");
  UpdateInstructionPositions(p.get());
  InstructionHashTable table;
  Instruction* first = p.Find("add.b16 t2");
  Instruction* second = p.Find("add.b16 t3");
  Instruction* other = p.Find("sub");
  table.Insert(first);
  table.Insert(other);
  EXPECT_EQ(table.FindEquivalent(second, 32), first);
  table.Insert(second);
  EXPECT_EQ(table.FindEquivalent(second, 32), first);  // the earlier entry of the hash comes first
  table.Remove(second);                                 // drops `first` as well
  EXPECT_EQ(table.FindEquivalent(second, 32), nullptr);
  EXPECT_EQ(table.FindEquivalent(p.Find("sub.b16 t5"), 32), other);  // another hash stays
}

}  // namespace
}  // namespace translation
