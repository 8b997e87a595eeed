// Data-flow dependency queries between instructions.
#include "ipu/compiler/translation/dependency_analysis.h"

#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

using testing::ParseTestProgram;
using testing::ProgramPtr;

// Copies the instruction pointers in program order, so that the cases can name instructions by
// index.
std::vector<Instruction*> Instructions(Program* program) {
  return {program->instructions().begin(), program->instructions().end()};
}

TEST(DependencyAnalysisTest, Queries) {
  ProgramPtr program = ParseTestProgram(
      "mov.b16 st1 <- 4;\n"          // 0: constants only
      "mov.b16 st2 <- 5;\n"          // 1
      "add.b16 st3 <- st1, 1;\n"     // 2: on 0
      "add.b16 st4 <- st3, st2;\n"   // 3: on 2, 1 and through 2 on 0
      "sub.b16 st5 <- st2, 2;\n");   // 4: on 1 only
  // DependsOn compares positions before it walks, so they must be set before the first query.
  UpdateInstructionPositions(program.get());
  const std::vector<Instruction*> i = Instructions(program.get());
  DependencyAnalysis analysis(program.get());
  analysis.Translate();
  const struct {
    int a, b;
    bool depends;
  } cases[] = {
      {0, 0, true},  {3, 3, true},                   // itself
      {2, 0, true},  {3, 0, true},  {3, 1, true},    // directly and through a producer
      {4, 0, false}, {3, 4, false}, {0, 1, false},   // unrelated
      {0, 3, false}, {1, 4, false},                  // earlier in program order
  };
  // The cases share one analysis, so later ones can use remembered answers: {3, 0} reaches
  // instruction 2 and finds the answer stored by {2, 0}. In {0, 3} the position alone decides.
  for (const auto& c : cases) EXPECT_EQ(analysis.DependsOn(i[c.a], i[c.b]), c.depends) << c.a << " on " << c.b;
  EXPECT_FALSE(analysis.DependsOn(nullptr, i[0]));
  EXPECT_FALSE(analysis.DependsOn(i[0], nullptr));
}

TEST(DependencyAnalysisTest, AnswersStayUntilCleared) {
  ProgramPtr program = ParseTestProgram("mov.b16 st1 <- 4;\nmov.b16 st2 <- 5;\nadd.b16 st3 <- st2, 1;\n");
  UpdateInstructionPositions(program.get());
  const std::vector<Instruction*> i = Instructions(program.get());
  DependencyAnalysis analysis(program.get());
  EXPECT_FALSE(analysis.DependsOn(i[2], i[0]));
  // The edit moves no instruction, so positions stay valid; just the remembered false for this
  // pair is out of date.
  ReplaceInput(i[2], 0, i[0]->Output(0));  // now add reads st1
  EXPECT_FALSE(analysis.DependsOn(i[2], i[0]));  // the remembered answer
  analysis.Clear();
  EXPECT_TRUE(analysis.DependsOn(i[2], i[0]));
}

TEST(DependencyAnalysisTest, LongChainDoesNotExhaustTheStack) {
  ProgramPtr program = ParseTestProgram("mov.b16 st1 <- 1;\n");
  Instruction* first = program->instructions().front();
  Instruction* last = first;
  for (int n = 0; n < 200000; ++n) {
    Instruction* add = CreateInstruction(last, OPCODE_add);
    // Each add reads the one before it, so the sole path from `last` to `first` runs through all
    // 200000 adds.
    add->AddInput(last->Output(0));
    add->AddInput(CreateConstantOperand(OPERAND_CONSTANT_Constant, 1));
    add->AddOutput(CreateTempOrScalarTemp(/*scalar=*/true));
    program->InsertAfter(last, add);
    last = add;
  }
  UpdateInstructionPositions(program.get());
  DependencyAnalysis analysis(program.get());
  EXPECT_TRUE(analysis.DependsOn(last, first));
  // An instruction before the chain that the chain never reads: the answer walks all of it.
  Instruction* unrelated = CreateInstruction(first, OPCODE_mov);
  unrelated->AddInput(CreateConstantOperand(OPERAND_CONSTANT_Constant, 2));
  unrelated->AddOutput(CreateTempOrScalarTemp(/*scalar=*/true));
  // Placed ahead of `first`, it gets the lowest position once renumbered. No instruction of the
  // chain is then earlier than it, so the position test cannot cut the walk short.
  program->InsertBefore(first, unrelated);
  UpdateInstructionPositions(program.get());
  // Also drops the answers about `first`, so the final query walks the chain again instead of
  // reading a stored result.
  analysis.Clear();
  EXPECT_FALSE(analysis.DependsOn(last, unrelated));
  EXPECT_TRUE(analysis.DependsOn(last, first));
}

}  // namespace
}  // namespace translation
