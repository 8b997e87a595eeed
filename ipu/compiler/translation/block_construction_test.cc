// Dependencies across blocks, block completion, ifs, imports and the threading of definitions.
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/translation/block_util.h"
#include "ipu/compiler/translation/toolkit_test_util.h"
#include "ipu/compiler/translation/translator.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

using toolkit_testing::ExpectLinksConsistent;
using toolkit_testing::ParsedProgram;

class BlockConstructionTest : public ir_testing::FatalTextTest {};

constexpr char kLoop[] = R"(mov.b16 t0 <- 5;
mov.b16 st1 <- 0;
loop.b16 handle2, st2, null, null <- null, st1, 10, 1;
  add.b16 t1 <- st2, t0;
endloop.b16 null, st3, null, null <- handle2, st2, 10, 1;
mul.b16 t2 <- st3, t0;
sub.b16 t3 <- st3, t0;
)";

bool IsNullDependency(const Operand* op) {
  return op->Type() == OPERAND_TYPE_DEPENDENCY && op->DependencyType() == OPERAND_DEPENDENCY_Null;
}

TEST_F(BlockConstructionTest, DependencyFromInsideALoopLeavesAtItsEnd) {
  ParsedProgram p(kLoop);
  Instruction* loop = p.Find("loop");
  Instruction* endloop = p.Find("endloop");
  Instruction* inside = p.Find("add");
  Instruction* mul = p.Find("mul");
  Instruction* sub = p.Find("sub");
  Operand* dependency = InsertDependency(OPERAND_DEPENDENCY_Generic, inside, mul);
  ASSERT_NE(dependency, nullptr);
  EXPECT_EQ(dependency->producer(), endloop);
  EXPECT_TRUE(mul->HasInput(dependency));
  // The endloop's new export has a labelled import; the loop a labelled pair.
  ASSERT_EQ(endloop->Inputs().size(), 5u);
  ASSERT_EQ(loop->Inputs().size(), 5u);
  ASSERT_EQ(loop->Outputs().size(), 5u);
  for (const Operand* placeholder : {endloop->Input(4), loop->Input(4), loop->Output(4)}) {
    EXPECT_TRUE(IsNullDependency(placeholder));
    EXPECT_EQ(placeholder->label(), dependency->ToString());
  }
  // The same kind again reuses the dependency; producer equal to consumer adds nothing.
  EXPECT_EQ(InsertGenericDependency(inside, sub), dependency);
  EXPECT_TRUE(sub->HasInput(dependency));
  EXPECT_EQ(endloop->Outputs().size(), 5u);
  EXPECT_EQ(InsertGenericDependency(mul, mul), nullptr);
  EXPECT_EQ(mul->Inputs().size(), 3u);
  EXPECT_EQ(InsertGenericDependency(nullptr, mul), nullptr);
  ExpectLinksConsistent(p.get());
}

TEST_F(BlockConstructionTest, DependencyIntoANestedConsumerIsImported) {
  ParsedProgram p(kLoop);
  Instruction* first = p.At(0);
  Instruction* inside = p.Find("add");
  InsertDependencyThroughBlocks(OPERAND_DEPENDENCY_Generic, first, inside);
  Operand* dependency = first->Outputs().back();
  EXPECT_TRUE(inside->HasInput(dependency));
  EXPECT_TRUE(p.Find("loop")->HasInput(dependency));
  EXPECT_TRUE(p.Find("endloop")->HasInput(dependency));
  ExpectLinksConsistent(p.get());
  EXPECT_FATAL(InsertDependencyThroughBlocks(OPERAND_DEPENDENCY_Generic, inside, p.Find("mul")), "translator_util.cc",
               "Check failed: IsSurroundingOrSameBlock(producer->block_head(), consumer->block_head()) ");
}

TEST_F(BlockConstructionTest, ResourceDependencyAroundALoop) {
  ParsedProgram p(kLoop);
  Instruction* loop = p.Find("loop");
  Instruction* endloop = p.Find("endloop");
  Instruction* mul = p.Find("mul");
  SetDebugOutput(false);
  ::testing::internal::CaptureStdout();
  InsertResourceDependency(endloop, mul);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  Instruction* before = p->Previous(loop);
  Instruction* top = p->Next(loop);
  ASSERT_EQ(before->Opcode(), OPCODE_memdep);
  ASSERT_EQ(top->Opcode(), OPCODE_memdep);
  EXPECT_EQ(top->block_head(), loop);
  // The chain: the counter's mov, the first memdep, into the loop, the top memdep, out at the end.
  Instruction* start = p.Find("mov.b16 st1");
  ASSERT_EQ(before->Inputs().size(), 1u);
  EXPECT_EQ(before->Input(0)->producer(), start);
  EXPECT_EQ(loop->Inputs().back(), before->Output(0));
  EXPECT_EQ(top->Input(0), loop->Outputs().back());
  EXPECT_EQ(endloop->Inputs().back(), top->Output(0));
  EXPECT_EQ(mul->Inputs().back(), endloop->Outputs().back());
  EXPECT_EQ(mul->Inputs().back()->DependencyType(), OPERAND_DEPENDENCY_Resource);
  ExpectLinksConsistent(p.get());

  // With the debug output on, the line names both ends as they stand.
  Instruction* sub = p.Find("sub");
  SetDebugOutput(true);
  ::testing::internal::CaptureStdout();
  InsertResourceDependency(mul, sub);
  const std::string line = ::testing::internal::GetCapturedStdout();
  SetDebugOutput(false);
  EXPECT_EQ(line, "Added resource dependency from " + mul->ToString() + " to " + sub->ToString() + "\n");
  EXPECT_FATAL(InsertResourceDependency(p.Find("add"), endloop), "translator_util.cc",
               "Check failed: !consumer->IsBlockEnd() Values cannot be produced in a loop and used after.");
}

TEST_F(BlockConstructionTest, CompletingLoopsAndIfs) {
  ParsedProgram p("mov.b16 st1 <- 0;\nadd.b16 t5 <- t0, 1;\nmov.b16 p1 <- 1;\n");
  Instruction* add = p.At(1);
  Instruction* loop = CreateInstruction(OPCODE_loop, add);
  Operand* variable = CreateScalarTempOperand(-1);
  loop->AddInput(p.At(0)->Output(0))
      ->AddInput(CreateConstantOperand(OPERAND_CONSTANT_Constant, 10))
      ->AddInput(CreateConstantOperand(OPERAND_CONSTANT_Constant, 1))
      ->AddOutput(variable);
  Instruction* endloop = CreateInstruction(OPCODE_endloop, add);
  p->InsertBefore(add, loop);
  p->InsertBefore(add, endloop);
  endloop->set_block_head(loop);
  // A reader of the variable after the loop gets its final value.
  Instruction* reader = CreateInstruction(OPCODE_add, add);
  reader->AddInput(variable)->AddInput(CreateConstantOperand(OPERAND_CONSTANT_Constant, 2))->AddOutput(CreateTempOperand(-1));
  p->InsertAfter(add, reader);
  UpdateInstructionPositions(p.get());
  AttachEndloop(loop, endloop);
  ASSERT_EQ(loop->Inputs().size(), 4u);
  ASSERT_EQ(endloop->Outputs().size(), 4u);
  EXPECT_EQ(loop->Output(0)->RegisterType(), OPERAND_REGISTER_Handle);
  EXPECT_EQ(GetBlockEnd(loop), endloop);
  EXPECT_EQ(loop->Output(1), variable);
  EXPECT_EQ(endloop->Input(1), variable);
  EXPECT_EQ(endloop->Input(2), loop->Input(2));
  EXPECT_EQ(endloop->Input(3), loop->Input(3));
  EXPECT_EQ(endloop->Output(1)->Index(), variable->Index());
  EXPECT_EQ(reader->Input(0), endloop->Output(1));
  EXPECT_EQ(loop->Input(0)->ConstantType(), OPERAND_CONSTANT_Null);
  ExpectLinksConsistent(p.get());

  // An if before the add: if, endif, add; the same name finds it again.
  Instruction* if_block = FindOrInsertIf(p.get(), add, "__c");
  Instruction* endif = p->Next(if_block);
  EXPECT_EQ(p->Next(endif), add);
  EXPECT_EQ(GetBlockEnd(if_block), endif);
  EXPECT_EQ(endif->block_head(), if_block);
  EXPECT_EQ(if_block->Input(1)->ToString(), "__c");
  EXPECT_EQ(endif->Input(1), if_block->Input(1));
  EXPECT_EQ(if_block->Outputs().size(), 2u);
  EXPECT_EQ(endif->Outputs().size(), 2u);
  EXPECT_FALSE(p->HasSymbol("__c"));
  EXPECT_EQ(FindOrInsertIf(p.get(), add, "__c"), if_block);
  EXPECT_EQ(FindIfByCondition(p.get(), "__d"), nullptr);
  ExpectLinksConsistent(p.get());

  // An if completed by AttachEndif.
  Instruction* last = p.At(p->GetInstructionCount() - 1);
  Instruction* branch = CreateInstruction(OPCODE_if, last);
  branch->AddInput(last->Output(0));
  Instruction* close = CreateInstruction(OPCODE_endif, last);
  p->InsertAfter(last, branch);
  p->InsertAfter(branch, close);
  AttachEndif(branch, close);
  EXPECT_EQ(branch->Inputs().size(), 2u);
  EXPECT_EQ(close->Input(1), last->Output(0));
  EXPECT_EQ(GetBlockEnd(branch), close);
  ExpectLinksConsistent(p.get());
}

TEST_F(BlockConstructionTest, ImportsIntoBlocks) {
  ParsedProgram p(kLoop);
  UpdateInstructionPositions(p.get());
  Instruction* loop = p.Find("loop");
  Instruction* endloop = p.Find("endloop");
  Operand* t0 = p.At(0)->Output(0);
  Operand* inside = ImportIntoBlock(loop, t0);
  ASSERT_EQ(loop->Inputs().size(), 5u);
  ASSERT_EQ(endloop->Inputs().size(), 5u);
  EXPECT_EQ(loop->Input(4), t0);
  EXPECT_EQ(loop->Output(4), inside);
  EXPECT_EQ(endloop->Input(4), inside);
  EXPECT_EQ(p.Find("add")->Input(1), inside);
  EXPECT_EQ(p.Find("mul")->Input(1), t0);  // after the loop: unchanged
  ExpectLinksConsistent(p.get());
  // Again: the same value to use inside, no new pair.
  EXPECT_EQ(ImportIntoBlock(loop, t0), inside);
  EXPECT_EQ(loop->Inputs().size(), 5u);

  // Removing the import keeps the two columns equal.
  ReplaceInput(p.Find("add"), 1, t0);  // the body reads t0 itself again
  const std::vector<Operand*> removed = {loop->Output(4), endloop->Output(4)};
  RemoveBlockImport(loop, t0);
  EXPECT_EQ(loop->Inputs().size(), 4u);
  EXPECT_EQ(loop->Outputs().size(), 4u);
  EXPECT_EQ(endloop->Inputs().size(), 4u);
  EXPECT_EQ(endloop->Outputs().size(), 4u);
  EXPECT_FALSE(t0->consumers().count(loop));
  // The clones live in the program's registry: they leave it as they go.
  for (Operand* orphan : removed) orphan->DeleteIfUnused(p.get());
  EXPECT_FATAL(ImportIntoBlock(nullptr, t0), "translator_util.cc", "Check failed: block != nullptr ");
  EXPECT_FATAL(ImportIntoBlock(p.Find("add"), t0), "translator_util.cc", "Check failed: block->IsBlockStart() ");
}

TEST_F(BlockConstructionTest, ImportIntoEnclosingBlocksWalksOutwards) {
  ParsedProgram p(R"(mov.b16 t0 <- 5;
mov.b16 st1 <- 0;
loop.b16 handle1, st2, null, null <- null, st1, 10, 1;
  loop.b16 handle2, st3, null, null, null <- null, st1, 10, 1, t0;
    loop.b16 handle3, st4, null, null <- null, st1, 10, 1;
      add.b16 t1 <- t0, 1;
    endloop.b16 null, st5, null, null <- handle3, st4, 10, 1;
  endloop.b16 null, st6, null, null, null <- handle2, st3, 10, 1, t0;
endloop.b16 null, st7, null, null <- handle1, st2, 10, 1;
)");
  Instruction* outer = p.Find("loop.b16 handle1");
  Instruction* middle = p.Find("loop.b16 handle2");
  Instruction* inner = p.Find("loop.b16 handle3");
  Instruction* add = p.Find("add");
  Operand* t0 = p.At(0)->Output(0);
  ImportIntoEnclosingBlocks(add->Input(1), add);  // a constant: nothing
  EXPECT_EQ(inner->Inputs().size(), 4u);
  const int next_id = Operand::PeekNextId();
  ImportIntoEnclosingBlocks(t0, add);
  // Innermost first: the inner loop's placeholder is older than the outer loop's.
  ASSERT_EQ(inner->Inputs().size(), 5u);
  ASSERT_EQ(outer->Inputs().size(), 5u);
  EXPECT_EQ(middle->Inputs().size(), 5u);  // already imported: passed over
  EXPECT_EQ(inner->Input(4), t0);
  EXPECT_EQ(outer->Input(4), t0);
  EXPECT_GE(inner->Output(4)->id(), next_id);
  EXPECT_LT(inner->Output(4)->id(), outer->Output(4)->id());
  ExpectLinksConsistent(p.get());

  ImportIntoConsumerBlocks(t0);  // everything is imported already
  EXPECT_EQ(outer->Inputs().size(), 5u);
  EXPECT_FATAL(ImportIntoEnclosingBlocks(add->Output(0), p.At(0)), "block_util.cc",
               "Check failed: IsSurroundingOrSameBlock(producer_block, consumer) t1 mov.b16 t0 <- 5");
}

TEST_F(BlockConstructionTest, ThreadingDefinitionsThroughALoopAndAnIf) {
  // x is defined before the loop (t1) and inside it (t6); inside an if after the loop a third
  // definition (t8) is read after the if.
  ParsedProgram p(R"(mov.b16 t1 <- 1;
mov.b16 st1 <- 0;
loop.b16 handle2, st2, null, null <- null, st1, 10, 1;
  add.b16 t5 <- t1, 1;
  mov.b16 t6 <- 2;
endloop.b16 null, st3, null, null <- handle2, st2, 10, 1;
add.b16 t7 <- t6, 3;
if.b16 handle4, null <- null, sp9;
  mov.b16 t8 <- 4;
endif.b16 null, null <- handle4, sp9;
add.b16 t9 <- t8, 5;
)");
  UpdateInstructionPositions(p.get());
  Instruction* loop = p.Find("loop");
  Instruction* endloop = p.Find("endloop");
  Instruction* branch = p.Find("if");
  Instruction* endif = p.Find("endif");
  Operand* t1 = p.At(0)->Output(0);
  Operand* t6 = p.Find("mov.b16 t6")->Output(0);
  Operand* t8 = p.Find("mov.b16 t8")->Output(0);
  ThreadDefinitionsThroughBlocks({t1, t6, t8});
  ExpectLinksConsistent(p.get());
  // The loop reads t1 and hands its own value to the body; the body's t6 leaves at the end.
  ASSERT_EQ(loop->Inputs().size(), 5u);
  EXPECT_EQ(loop->Input(4), t1);
  EXPECT_EQ(p.Find("add.b16 t5")->Input(0), loop->Output(4));
  EXPECT_EQ(endloop->Input(4), t6);
  EXPECT_EQ(p.Find("add.b16 t7")->Input(0), endloop->Output(4));
  // The if takes the loop's result in and hands t8 out.
  ASSERT_EQ(branch->Inputs().size(), 3u);
  EXPECT_EQ(branch->Input(2), endloop->Output(4));
  EXPECT_EQ(endif->Input(2), t8);
  EXPECT_EQ(p.Find("add.b16 t9")->Input(0), endif->Output(2));
}

}  // namespace
}  // namespace translation
