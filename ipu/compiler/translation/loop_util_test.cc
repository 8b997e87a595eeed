// Loop construction, loop queries, hoisting, pruning of block pairs and lifetime splitting.
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/translation/block_util.h"
#include "ipu/compiler/translation/lifetime_splitting.h"
#include "ipu/compiler/translation/loop_util.h"
#include "ipu/compiler/translation/toolkit_test_util.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

using toolkit_testing::ExpectLinksConsistent;
using toolkit_testing::ParsedProgram;

class LoopUtilTest : public ir_testing::FatalTextTest {};

std::vector<int> Opcodes(const Program* program) {
  std::vector<int> opcodes;
  for (const Instruction* inst : program->instructions()) opcodes.push_back(inst->Opcode());
  return opcodes;
}

TEST_F(LoopUtilTest, CreateLoopBuildsTheCountedLoopBeforeThePosition) {
  ParsedProgram p("mov.b16 t0 <- 1;\nadd.b16 t1 <- t0, 1;\n");
  Instruction* add = p.At(1);
  Operand* start = CreateConstantOperand(OPERAND_CONSTANT_Constant, 0);
  Operand* end = CreateConstantOperand(OPERAND_CONSTANT_Constant, 8);
  Operand* step = CreateConstantOperand(OPERAND_CONSTANT_Constant, 1);
  Instruction* loop = InsertLoop(add, start, end, step);
  EXPECT_EQ(Opcodes(p.get()), (std::vector<int>{OPCODE_mov, OPCODE_mov, OPCODE_loop, OPCODE_endloop, OPCODE_add}));
  Instruction* mov = p.At(1);
  Instruction* endloop = p.At(3);
  EXPECT_EQ(GetBlockEnd(loop), endloop);
  EXPECT_EQ(endloop->block_head(), loop);
  ASSERT_EQ(loop->Inputs().size(), 4u);
  ASSERT_EQ(loop->Outputs().size(), 4u);
  ASSERT_EQ(endloop->Inputs().size(), 4u);
  ASSERT_EQ(endloop->Outputs().size(), 4u);
  EXPECT_EQ(loop->Input(1), mov->Output(0));
  EXPECT_EQ(loop->Input(2), end);
  EXPECT_EQ(loop->Input(3), step);
  EXPECT_EQ(endloop->Input(1), loop->Output(1));
  EXPECT_EQ(endloop->Input(2), end);
  for (const Operand* counter : {mov->Output(0), loop->Output(1), endloop->Output(1)}) {
    EXPECT_EQ(counter->RegisterType(), OPERAND_REGISTER_ScalarTemp);
    EXPECT_EQ(counter->Index(), mov->Output(0)->Index());
  }
  EXPECT_EQ(loop->Output(0)->RegisterType(), OPERAND_REGISTER_Handle);
  for (int i : {2, 3}) {
    EXPECT_EQ(loop->Output(i)->ConstantType(), OPERAND_CONSTANT_Null);
    EXPECT_EQ(endloop->Output(i)->ConstantType(), OPERAND_CONSTANT_Null);
  }
  EXPECT_EQ(GetLoopStart(loop), start);
  EXPECT_EQ(GetLoopEnd(loop), end);
  EXPECT_TRUE(HasConstantLoopBounds(loop));
  const ConstantLoopBounds bounds = GetConstantLoopBounds(loop);
  EXPECT_EQ(bounds.start, 0);
  EXPECT_EQ(bounds.end, 8);
  EXPECT_EQ(bounds.step, 1);
  EXPECT_EQ(mov->modifiers().bits(), add->modifiers().bits());
  ExpectLinksConsistent(p.get());
}

constexpr char kLoop[] = R"(mov.b16 t0 <- 5;
mov.b16 st1 <- 0;
block_start.b16 handle1 <- null;
block_end.b16 <- handle1;
loop.b16 handle2, st2, null, null, null <- null, st1, 10, 1, t0;
  add.b16 t1 <- t0, 3;
  add.b16 t2 <- st2, 3;
  add.b16 t3 <- t1, t2;
endloop.b16 null, st3, null, null, null <- handle2, st2, 10, 1, t0;
add.b16 t4 <- t0, st3;
)";

TEST_F(LoopUtilTest, BoundsAndBlockQueries) {
  ParsedProgram p(kLoop);
  Instruction* block = p.Find("block_start");
  Instruction* loop = p.Find("loop");
  Instruction* endloop = p.Find("endloop");
  Instruction* inside = p.Find("add.b16 t1");
  EXPECT_FALSE(HasConstantLoopBounds(nullptr));
  EXPECT_FALSE(HasConstantLoopBounds(block));
  EXPECT_TRUE(HasConstantLoopBounds(loop));
  // The start is followed back through the mov.
  EXPECT_EQ(GetLoopStart(loop)->ConstantType(), OPERAND_CONSTANT_Constant);
  EXPECT_FATAL(GetLoopStart(block), "loop_util.cc", "Check failed: loop->Opcode() == OPCODE_loop ");

  EXPECT_FALSE(HasKnownLoopBounds(block));
  EXPECT_FALSE(HasKnownLoopBounds(loop));
  p->bounds()[loop->Input(1)->id()] = Bounds(0, 0);
  p->bounds()[loop->Input(2)->id()] = Bounds(10, 10);
  EXPECT_TRUE(HasKnownLoopBounds(loop));
  p->bounds()[loop->Input(2)->id()] = Bounds(9, 10);
  EXPECT_FALSE(HasKnownLoopBounds(loop));

  Operand* t0 = p.At(0)->Output(0);
  EXPECT_EQ(GetLoopOutput(loop, t0), loop->Output(4));
  EXPECT_EQ(GetLoopInputForOutput(loop, loop->Output(1)), loop->Input(1));
  EXPECT_EQ(GetLoopOutputForEndloopInput(loop->Output(1)), loop->Output(1));
  EXPECT_EQ(GetLoopOutputForEndloopInput(inside->Output(0)), nullptr);
  EXPECT_EQ(GetEndloopInputForLoopOutput(loop->Output(1)), endloop->Input(1));
  EXPECT_EQ(GetEndloopOutputForLoopInput(loop, loop->Input(1)), endloop->Output(1));
  // The start's first consumer is the loop: across it, the first reader of the final counter.
  EXPECT_EQ(GetConsumerAcrossBlock(loop->Input(1)), p.Find("add.b16 t4"));
  EXPECT_EQ(GetConsumerAcrossBlock(inside->Output(0)), p.Find("add.b16 t3"));
  EXPECT_FATAL(GetLoopOutput(loop, nullptr), "loop_util.cc", "Check failed: input != nullptr ");
  EXPECT_FATAL(GetLoopOutput(loop, inside->Output(0)), "loop_util.cc", "Check failed: input_index >= 0 ");
  EXPECT_FATAL(GetEndloopInputForLoopOutput(inside->Input(1)), "loop_util.cc", "Check failed: loop ");

  EXPECT_TRUE(HasNullOutputsFor(loop, t0));
  EXPECT_FALSE(HasNullOutputsFor(inside, t0));  // output 0 is a value
  EXPECT_TRUE(HasNullOutputsFor(inside, loop->Input(1)));  // no input: nothing to check
  EXPECT_FALSE(HasNullOutputsFor(loop, loop->Input(1)));
  EXPECT_TRUE(IsUsedByBlockStart(t0));
  EXPECT_TRUE(IsUsedByBlockEnd(t0));
  EXPECT_FALSE(IsUsedByBlockInstruction(inside->Output(0)));
  EXPECT_FALSE(HasNonNullBlockStartUse(t0));
  EXPECT_TRUE(HasNonNullBlockStartUse(loop->Input(1)));
  EXPECT_TRUE(HasNonNullBlockEndUse(loop->Output(1)));
  EXPECT_EQ(GetAncestorInBlock(inside, loop), inside);
  EXPECT_EQ(GetAncestorInBlock(inside, nullptr), loop);
  EXPECT_EQ(GetAncestorInBlock(inside, block), nullptr);
  EXPECT_FALSE(ContainsNestedBlock(loop));
  EXPECT_TRUE(IsConsumedBy(loop, t0));
  EXPECT_FALSE(IsConsumedBy(inside, loop->Input(1)));
}

TEST_F(LoopUtilTest, DependenceAndInvariance) {
  ParsedProgram p(kLoop);
  Instruction* loop = p.Find("loop");
  Instruction* reads_import = p.Find("add.b16 t1");
  Instruction* reads_counter = p.Find("add.b16 t2");
  Instruction* sum = p.Find("add.b16 t3");
  Instruction* after = p.Find("add.b16 t4");
  // t3 depends on both adds and on the loop (through the counter), not on the add that reads t3.
  EXPECT_TRUE(DependsOnInstruction(reads_import, sum->Output(0)));
  EXPECT_TRUE(DependsOnInstruction(loop, sum->Output(0)));
  EXPECT_FALSE(DependsOnInstruction(sum, reads_import->Output(0)));  // sum consumes it
  EXPECT_FALSE(DependsOnInstruction(reads_import, p.At(0)->Input(0)));  // a constant
  EXPECT_FALSE(DependsOnInstruction(after, reads_import->Output(0)));

  EXPECT_FALSE(IsLoopInvariant(after, false));  // top level
  EXPECT_TRUE(IsLoopInvariant(reads_import, false));
  EXPECT_FALSE(IsLoopInvariant(reads_counter, true));
  EXPECT_FALSE(IsLoopInvariant(sum, false));
  EXPECT_FALSE(IsLoopInvariant(sum, true));  // reads the counter through t2

  HoistOutOfBlock(reads_import);
  EXPECT_EQ(p->Next(reads_import), loop);
  EXPECT_EQ(reads_import->block_head(), nullptr);
  EXPECT_TRUE(loop->HasInput(reads_import->Output(0)));
  EXPECT_TRUE(GetBlockEnd(loop)->HasInput(reads_import->Output(0)));
  ExpectLinksConsistent(p.get());
}

TEST_F(LoopUtilTest, CarriedRegistersAndTheirRemoval) {
  ParsedProgram p(R"(mov.b16 t0 <- 5;
mov.b16 t5 <- 6;
mov.b16 st1 <- 0;
loop.b16 handle2, st2, null, null, null <- null, st1, 10, 1, t0;
  add.b16 t1 <- t0, 3;
endloop.b16 null, st3, null, null, null <- handle2, st2, 10, 1, t0;
)");
  Instruction* loop = p.Find("loop");
  Instruction* endloop = p.Find("endloop");
  Operand* t5 = p.At(1)->Output(0);
  const auto carried = AddLoopCarriedRegister(loop, t5);
  ASSERT_EQ(loop->Inputs().size(), 6u);
  EXPECT_EQ(loop->Input(5), t5);
  EXPECT_EQ(loop->Output(5), carried.first);
  EXPECT_EQ(endloop->Input(5), carried.second);
  EXPECT_EQ(endloop->Output(5)->Index(), t5->Index());
  EXPECT_EQ(carried.first->RegisterType(), t5->RegisterType());
  // The body produces the carried value from the inside one.
  Instruction* body = CreateInstruction(OPCODE_add, p.Find("add.b16 t1"));
  body->AddInput(carried.first)->AddInput(p.Find("add.b16 t1")->Input(1))->AddOutput(carried.second);
  p->InsertAfter(p.Find("add.b16 t1"), body);
  ExpectLinksConsistent(p.get());

  // Nothing reads inside or after: only the carried pair goes, the pure import stays.
  RemoveUnusedCarriedValues(loop);
  EXPECT_EQ(loop->Inputs().size(), 6u);  // the body still reads the inside value
  RemoveInstruction(body);
  RemoveUnusedCarriedValues(loop);
  ASSERT_EQ(loop->Inputs().size(), 5u);
  ASSERT_EQ(endloop->Inputs().size(), 5u);
  EXPECT_EQ(loop->Input(4), p.At(0)->Output(0));
  EXPECT_EQ(loop->Outputs().size(), 5u);
  ExpectLinksConsistent(p.get());
  toolkit_testing::FreeOrphans(p.get(), {carried.second});
}

TEST_F(LoopUtilTest, TraversalAndSheetLoops) {
  ParsedProgram p(R"(.set __p.step.1=16
mov.b16 st1 <- 0;
loop.b16 handle2, sx, null, null <- null, st1, 64, 16;
endloop.b16 null, st3, null, null <- handle2, sx, 64, 16;
mov.b16 st4 <- 0;
loop.b16 handle5, st5, null, null <- null, st4, 64, __p.step.1;
  add.b16 st7 <- st5, 1;
  ldsheet.b16 t8 <- 0, 0, 0, st7;
  ldsheet.b16 t9 <- 0, 0, 0, st5;
endloop.b16 null, st6, null, null <- handle5, st5, 64, __p.step.1;
)");
  Instruction* x_loop = p.Find("loop.b16 handle2");
  Instruction* y_loop = p.Find("loop.b16 handle5");
  EXPECT_EQ(FindTraversalLoop(p.get(), 0), x_loop);
  EXPECT_EQ(FindTraversalLoop(p.get(), 1), y_loop);
  EXPECT_EQ(FindTraversalLoop(p.get(), 2), nullptr);
  EXPECT_EQ(FindSheetLoadLoops(p.get()), std::vector<Instruction*>{y_loop});
  // Only the second ldsheet reads the counter of the loop around it directly.
  EXPECT_EQ(FindSheetAccessLoops(p.get()), std::vector<Instruction*>{y_loop});
}

TEST_F(LoopUtilTest, LifetimeSplittingMakesPassThroughValuesPureImports) {
  ParsedProgram p(toolkit_testing::kNestedCarriedLoops);
  UpdateInstructionPositions(p.get());
  Instruction* outer = p.Find("loop.b16 handle2");
  Instruction* inner = p.Find("loop.b16 handle3");
  Operand* t0 = p.At(0)->Output(0);
  EXPECT_FALSE(p->has_split_lifetimes());
  LifetimeSplitting pass(p.get());
  pass.Translate();
  EXPECT_TRUE(p->has_split_lifetimes());
  ExpectLinksConsistent(p.get());
  // Outer: t11 removed, t0 a pure import; inner: t0 a pure import.
  ASSERT_EQ(outer->Inputs().size(), 5u);
  EXPECT_EQ(outer->Input(4), t0);
  EXPECT_EQ(outer->Output(4)->ConstantType(), OPERAND_CONSTANT_Null);
  EXPECT_EQ(GetBlockEnd(outer)->Input(4), t0);
  ASSERT_EQ(inner->Inputs().size(), 5u);
  EXPECT_EQ(inner->Input(4), t0);
  EXPECT_EQ(inner->Output(4)->ConstantType(), OPERAND_CONSTANT_Null);
  EXPECT_EQ(p.Find("add.b16 t3")->Input(0), t0);
  EXPECT_EQ(p.Find("add.b16 t4")->Input(0), t0);
  EXPECT_TRUE(p.Find("mov.b16 t11")->Output(0)->consumers().empty());
}

TEST_F(LoopUtilTest, LifetimeSplittingKeepsValuesTheBlockChanges) {
  ParsedProgram p(R"(mov.b16 t0 <- 5;
mov.b16 st1 <- 0;
loop.b16 handle2, st2, null, null, t1 <- null, st1, 10, 1, t0;
  add.b16 t2 <- t1, 1;
endloop.b16 null, st3, null, null, t3 <- handle2, st2, 10, 1, t2;
add.b16 t4 <- t3, 2;
)");
  UpdateInstructionPositions(p.get());
  const std::string before = p->ToString();
  LifetimeSplitting(p.get()).Translate();
  EXPECT_EQ(p->ToString(), before);
  EXPECT_TRUE(p->has_split_lifetimes());
}

// A loop end that lists fewer pairs than its start: the pairs it leaves out are values the loop
// hands on unchanged. One the body reads becomes a pure import on both block instructions, one
// nothing reads goes from the start; the carried value before them stays as it was.
TEST_F(LoopUtilTest, LifetimeSplittingTreatsPairsTheLoopEndLeavesOutAsUnchanged) {
  ParsedProgram p(R"(mov.b16 t0 <- 5;
slt.b16.s p1 <- x, 8;
mov.b16 t5 <- 9;
mov.b16 st1 <- 0;
loop.b16 handle2, st2, null, null, t1, p2, t6 <- null, st1, 10, 1, t0, p1, t5;
  sel.b16.s t2 <- p2, t1, 7;
endloop.b16 null, st3, null, null, t3 <- handle2, st2, 10, 1, t2;
add.b16 t4 <- t3, 2;
)");
  UpdateInstructionPositions(p.get());
  Instruction* start = p.Find("loop.b16 handle2");
  Instruction* end = GetBlockEnd(start);
  Operand* p1 = p.Find("slt.s.b16 p1")->Output(0);
  Operand* t2 = p.Find("sel.s.b16 t2")->Output(0);
  LifetimeSplitting(p.get()).Translate();
  ExpectLinksConsistent(p.get());
  ASSERT_EQ(start->Inputs().size(), 6u);
  ASSERT_EQ(start->Outputs().size(), 6u);
  ASSERT_EQ(end->Inputs().size(), 6u);
  ASSERT_EQ(end->Outputs().size(), 6u);
  EXPECT_EQ(end->Input(4), t2);
  EXPECT_EQ(start->Input(5), p1);
  EXPECT_EQ(start->Output(5)->ConstantType(), OPERAND_CONSTANT_Null);
  EXPECT_EQ(end->Input(5), p1);
  EXPECT_EQ(end->Output(5)->ConstantType(), OPERAND_CONSTANT_Null);
  EXPECT_EQ(p.Find("sel.s.b16 t2")->Input(0), p1);
}

// A pair handed on unchanged whose inside value is also another pair's next value (pair 5 passes
// t11 through, pair 4 takes t11 as its next value; pairs 6 and 7 both start from t3): once pair 5
// is a pure import, both end slots read its outside value, the start imports each value once and
// the start and the end keep their pairs in step.
TEST_F(LoopUtilTest, LifetimeSplittingKeepsTheEndInStepWhenAnUnchangedValueIsAnotherPairsNextValue) {
  ParsedProgram p(R"(mov.b16 t1 <- 5;
mov.b16 t2 <- 6;
mov.b16 t3 <- 7;
mov.b16 st1 <- 0;
loop.b16 handle2, st2, null, null, t10, t11, t12, t13 <- null, st1, 10, 1, t1, t2, t3, t3;
  add.b16 t14 <- t12, t10;
endloop.b16 null, st3, null, null, t20, null, t22, t23 <- handle2, st2, 10, 1, t11, t11, t13, t14;
add.b16 t24 <- t20, t22;
add.b16 t25 <- t24, t23;
)");
  UpdateInstructionPositions(p.get());
  Instruction* start = p.Find("loop.b16 handle2");
  Instruction* end = GetBlockEnd(start);
  Operand* t2 = p.Find("mov.b16 t2")->Output(0);
  Operand* t3 = p.Find("mov.b16 t3")->Output(0);
  Operand* t14 = p.Find("add.b16 t14")->Output(0);
  LifetimeSplitting(p.get()).Translate();
  ExpectLinksConsistent(p.get());
  VerifyProgram(p.get(), false);
  ASSERT_EQ(end->Inputs().size(), start->Inputs().size()) << p->ToString();
  ASSERT_EQ(end->Outputs().size(), start->Outputs().size());
  // Pair 4 hands on t2 each trip; t3 starts two pairs, one of them through a copy.
  EXPECT_EQ(end->Input(4), t2) << p->ToString();
  const int rotating = GetInputIndex(end, t14);
  ASSERT_GE(rotating, 4);
  EXPECT_FALSE(IsBlockPlaceholder(start->Output(rotating)));
  int t3_slots = 0;
  for (int i = 4; i < static_cast<int>(start->Inputs().size()); ++i) {
    const Operand* in = start->Input(i);
    const Instruction* copy = in->producer();
    t3_slots += in == t3 || (copy != nullptr && copy->Opcode() == OPCODE_set && copy->Input(0) == t3);
  }
  EXPECT_EQ(t3_slots, 2) << p->ToString();
}

}  // namespace
}  // namespace translation
