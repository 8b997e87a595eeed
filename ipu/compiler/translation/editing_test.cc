// The editing operations on programs read from text: every edit leaves consistent links.
#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/translation/base_translation.h"
#include "ipu/compiler/translation/block_util.h"
#include "ipu/compiler/translation/toolkit_test_util.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

using toolkit_testing::ExpectLinksConsistent;
using toolkit_testing::ParsedProgram;

// The tests share no state: each one parses its own small program, edits it through the translator
// functions and then checks the links with ExpectLinksConsistent. An operand knows its producer
// and consumers, an instruction its slots, and an edit has to change both sides together.
class EditingTest : public ir_testing::FatalTextTest {};

TEST_F(EditingTest, ReplaceOperandRetargetsEveryUseAndReleasesTheOldOperand) {
  ParsedProgram p(R"(add.b16 t1 <- t0, t0;
add.b16 t2 <- t1, 7;
mov.b16 t3 <- t9;
)");
  Instruction* add = p.At(0);
  Operand* t9 = p.At(2)->Input(0);
  // The parsed program shares nothing: make the add read a registered t0 twice.
  Operand* t0 = p->GetTempOperand(0);
  // Both slots are moved to the same registered operand, which sets up the repeated use that the
  // count below relies on.
  ReplaceInput(add, 0, t0);
  ReplaceInput(add, 1, t0);
  // By itself: nothing changes.
  ReplaceOperand(t0, t0);
  // consumers() holds one entry per input slot, not per instruction, so an add that reads t0 twice
  // counts 2.
  EXPECT_EQ(t0->consumers().count(add), 2u);
  ExpectLinksConsistent(p.get());

  ReplaceOperand(t0, t9);
  EXPECT_EQ(add->Input(0), t9);
  EXPECT_EQ(add->Input(1), t9);
  EXPECT_EQ(t9->consumers().count(add), 2u);
  EXPECT_EQ(p->Registry<TempOperand>().Find(0), nullptr);  // released: gone from the registry
  ExpectLinksConsistent(p.get());

  // A constant the program shares leaves its registry before it is freed.
  Operand* seven = p->GetConstantOperand(7);
  // The 7 read from the text is a separate operand, so the slot is first pointed at the registered
  // constant. Without this step the replacement below would have no use to retarget.
  ReplaceInput(p.At(1), 1, seven);
  ReplaceOperand(seven, t9);
  EXPECT_EQ(p->Registry<ConstantOperand>().Find(7), nullptr);
  EXPECT_EQ(p.At(1)->Input(1), t9);
  ExpectLinksConsistent(p.get());
}

TEST_F(EditingTest, PositionalReplacementKeepsTheUsesOutsideTheRange) {
  const std::string text = R"(mov.b16 t0 <- 1;
mov.b16 t9 <- 2;
add.b16 t10 <- t0, 1;
add.b16 t11 <- t0, 1;
add.b16 t12 <- t0, 1;
add.b16 t13 <- t0, 1;
add.b16 t14 <- t0, 1;
add.b16 t15 <- t0, 1;
add.b16 t16 <- t0, 1;
)";
  enum Kind { kBetween, kAfter, kBefore };
  // One ranged replacement and the uses of t0 it has to change. Positions 0 and 1 are the movs
  // that produce t0 and t9; positions 2 to 8 are the adds that read t0.
  struct Case {
    Kind kind;
    int first;
    // Stays -1 for the two kinds that take a single bound.
    int last;
    std::vector<int> retargeted;  // positions whose input 0 becomes t9
  };
  // The bounds follow from these cases. Between 3 and 7 changes 4 to 7, so the first instruction
  // is left out and the last is included. After 6 changes 7 and 8, and before 4 changes 2 and 3,
  // so a single bound is itself left out.
  const Case cases[] = {
      {kBetween, 3, 7, {4, 5, 6, 7}},
      {kAfter, 6, -1, {7, 8}},
      {kBefore, 4, -1, {2, 3}},
  };
  for (const Case& c : cases) {
    ParsedProgram p(text);
    // The ranged edits choose uses by where instructions stand, so positions are brought up to
    // date before any of them runs.
    UpdateInstructionPositions(p.get());
    Operand* t0 = p.At(0)->Output(0);
    Operand* t9 = p.At(1)->Output(0);
    switch (c.kind) {
      case kBetween: ReplaceOperandBetween(t0, t9, p.At(c.first), p.At(c.last)); break;
      case kAfter: ReplaceOperandAfter(t0, t9, p.At(c.first)); break;
      case kBefore: ReplaceOperandBefore(t0, t9, p.At(c.first)); break;
    }
    for (int i = 2; i <= 8; ++i) {
      const bool moved = std::find(c.retargeted.begin(), c.retargeted.end(), i) != c.retargeted.end();
      EXPECT_EQ(p.At(i)->Input(0), moved ? t9 : t0) << "case " << c.kind << " position " << i;
    }
    EXPECT_EQ(t0->producer(), p.At(0));  // never released while it is produced
    ExpectLinksConsistent(p.get());
  }
}

TEST_F(EditingTest, InputEdits) {
  ParsedProgram p(R"(add.b16 t1 <- t0, t2;
mul.b16 t3 <- t2, t2;
mov.b16 t4 <- t5;
)");
  Instruction* add = p.At(0);
  Instruction* mul = p.At(1);
  Operand* t0 = add->Input(0);
  Operand* t2 = mul->Input(0);
  Operand* t5 = p.At(2)->Input(0);
  // The operand already in the slot keeps one entry for it.
  ReplaceInput(add, 0, t0);
  EXPECT_EQ(t0->consumers().count(add), 1u);
  ExpectLinksConsistent(p.get());

  // One call changes both slots of the mul and returns true because it found a use. t2 outlives
  // it, since the add still reads it, so passing it again further down is valid; that second call
  // finds nothing to change and returns false.
  EXPECT_TRUE(ReplaceInputOperand(mul, t2, t5));
  EXPECT_EQ(mul->Input(0), t5);
  EXPECT_EQ(mul->Input(1), t5);
  EXPECT_EQ(t2->consumers().count(mul), 0u);
  EXPECT_FALSE(ReplaceInputOperand(mul, t2, t5));
  ExpectLinksConsistent(p.get());

  // The slot is closed up rather than left empty: t2 moves from input 1 to input 0, which is why
  // the later ReplaceInput on the add names slot 0.
  RemoveInput(add, 0);  // t0 loses its last use but is not released
  EXPECT_EQ(add->Inputs().size(), 1u);
  EXPECT_TRUE(t0->consumers().empty());
  EXPECT_EQ(t0->ToString(), "t0");  // still allocated (the sanitizer build checks)
  // After RemoveInput no instruction refers to t0, so freeing it falls to the caller.
  delete t0;
  Operand* shared = p->GetTempOperand(42);
  ReplaceInput(add, 0, shared);  // t2 has no use left and is released
  // Unlike RemoveInput above, which leaves the operand allocated, this call releases an operand
  // whose last use it takes away.
  RemoveInputOperand(add, shared);  // released: gone from the registry
  EXPECT_TRUE(add->Inputs().empty());
  EXPECT_EQ(p->Registry<TempOperand>().Find(42), nullptr);
  ExpectLinksConsistent(p.get());
}

TEST_F(EditingTest, OutputEdits) {
  ParsedProgram p(R"(add.b16 t1 <- t0, 1;
mul.b16 t2 <- t0, 2;
sub.b16 t3 <- t0, 3;
mov.b16 t4 <- t2;
)");
  Instruction* add = p.At(0);
  Instruction* mul = p.At(1);
  Instruction* sub = p.At(2);
  Operand* t1 = add->Output(0);
  Operand* t2 = mul->Output(0);

  // The two results trade places and the call returns what the first slot held before, here t1.
  // The readers stay with their operand, so the final mov still reads t2, now produced by the add.
  Operand* returned = SwapOutputs(add, 0, mul, 0);
  EXPECT_EQ(returned, t1);
  EXPECT_EQ(add->Output(0), t2);
  EXPECT_EQ(mul->Output(0), t1);
  ExpectLinksConsistent(p.get());

  // t3 has no consumer: moving t1 into sub's slot releases it.
  MoveOutput(mul, 0, sub, 0);
  // The moved output's slot disappears from the source instruction instead of staying behind as a
  // null entry.
  EXPECT_TRUE(mul->Outputs().empty());
  EXPECT_EQ(sub->Output(0), t1);
  EXPECT_EQ(t1->producer(), sub);
  EXPECT_EQ(p->Registry<TempOperand>().Find(3), nullptr);
  // Index -1 appends. The mul has no outputs at this point, so t1 lands in slot 0.
  MoveOutput(sub, 0, mul, -1);
  EXPECT_EQ(mul->Output(0), t1);
  ExpectLinksConsistent(p.get());
  // The add's slot 0 holds t2, which the final mov still reads. Overwriting it would leave that
  // reader without a producer, so the move is refused, and t1 stays with the mul for the steps
  // below.
  EXPECT_FATAL(MoveOutput(mul, 0, add, 0), "translator_util.cc", "Check failed: old_output->consumers_.empty() ");
  EXPECT_FATAL(MoveOutput(nullptr, 0, add, 0), "translator_util.cc", "Check failed: from_inst != nullptr ");

  Operand* fresh = CreateTempOperand(-1);
  // t1 has no consumer here, so once fresh takes its slot nothing refers to it and it can be
  // released.
  EXPECT_TRUE(ReplaceOutputOperand(mul, t1, fresh));
  EXPECT_EQ(fresh->producer(), mul);
  EXPECT_EQ(p->Registry<TempOperand>().Find(1), nullptr);  // released
  EXPECT_FATAL(ReplaceOutputOperand(mul, p->GetConstantOperand(1), fresh), "translator_util.cc",
               "Check failed: !old_output->IsConstant() ");
  ExpectLinksConsistent(p.get());

  Operand* other = CreateTempOperand(-1);
  // A swap exchanges producers as well as slots: fresh receives the producer that other had, which
  // is none, and it is returned still allocated so that it can be put back below.
  Operand* old = SwapOutput(mul, 0, other);
  EXPECT_EQ(old, fresh);
  EXPECT_EQ(fresh->producer(), nullptr);  // `other` had no producer
  EXPECT_EQ(other->producer(), mul);
  SetOutput(mul, 0, fresh);  // `other` is released
  EXPECT_EQ(fresh->producer(), mul);
  // RemoveOutput detaches without releasing, so the test frees fresh itself.
  RemoveOutput(mul, 0);
  EXPECT_EQ(fresh->producer(), nullptr);
  delete fresh;
  ExpectLinksConsistent(p.get());
}

// A loop whose import 4 is t5 and whose import 5 is t6, with a placeholder or a register export.
std::string LoopText(bool register_export) {
  // This choice decides how SetInput treats pair 5: with null the loop merely imports the value,
  // with t7 it also defines a register that must survive the edit.
  const std::string exported = register_export ? "t7" : "null";
  // The first four inputs and outputs belong to the loop itself. From index 4 on, input k and
  // output k form a pair, so t5 goes with output 4 and t6 with output 5, and the endloop repeats
  // the same layout.
  return "add.s.b32 t5 <- t0, 1;\nmov.b16 t6 <- t0;\n"
         "loop.b16 handle1, st2, null, null, null, " + exported + " <- null, st1, 10, 1, t5, t6;\n"
         "endloop.b16 null, st3, null, null, null, null <- handle1, st2, 10, 1, t5, t6;\n";
}

TEST_F(EditingTest, SetInputOnAnImportThatIsImportedElsewhereDropsAPlaceholderPair) {
  ParsedProgram p(LoopText(false));
  Instruction* loop = p.At(2);
  Operand* t5 = loop->Input(4);
  Operand* t6 = loop->Input(5);
  Operand* placeholder = loop->Output(5);
  Instruction* end = p.At(3);
  // Both placeholders are fetched before the edit, because afterwards no slot leads to them and
  // they could not be freed.
  Operand* end_placeholder = end->Output(5);
  // t5 is already import 4, so putting it in slot 5 would import it twice. Output 5 is a null
  // placeholder, so the whole pair can go, and each side shrinks from six slots to five.
  SetInput(loop, 5, t5, true);
  EXPECT_EQ(loop->GetOutputIndex(placeholder), -1);
  toolkit_testing::FreeOrphans(p.get(), {placeholder, end_placeholder});  // dropped, not released
  // The end's side of the pure import goes with it: the two keep their pairs in step.
  for (Instruction* block : {loop, end}) {
    EXPECT_EQ(block->Inputs().size(), 5u);
    EXPECT_EQ(block->Outputs().size(), 5u);
    EXPECT_EQ(t6->consumers().count(block), 0u);
  }
  EXPECT_EQ(end->Input(4), t5);
  // Still the add, the mov, the loop and its end: dropping the pair needs no copy instruction.
  EXPECT_EQ(p->GetInstructionCount(), 4);
  ExpectLinksConsistent(p.get());
}

TEST_F(EditingTest, SetInputOnAnImportThatIsImportedElsewhereCopiesThroughARegisterExport) {
  ParsedProgram p(LoopText(true));
  Instruction* loop = p.At(2);
  Operand* t5 = loop->Input(4);
  Operand* t6 = loop->Input(5);
  Operand* t7 = loop->Output(5);
  // The same duplicate import as in the test above, but output 5 is now the register t7. Dropping
  // the pair would lose t7's definition, so t5 is first copied into a new temp ahead of the loop,
  // and that temp becomes import 5.
  SetInput(loop, 5, t5, true);
  Instruction* copy = p->Previous(loop);
  ASSERT_EQ(copy->Opcode(), OPCODE_set);
  EXPECT_EQ(copy->Input(0), t5);
  EXPECT_EQ(copy->Output(0)->RegisterType(), OPERAND_REGISTER_Temp);
  // The copy takes its type from the add.s.b32 that produces t5, not from the loop's b16; a 16-bit
  // copy would cut the value short.
  EXPECT_EQ(copy->modifiers().bits(), p.At(0)->modifiers().bits());
  EXPECT_EQ(loop->Input(5), copy->Output(0));
  EXPECT_EQ(loop->Output(5), t7);
  EXPECT_EQ(t6->consumers().count(loop), 0u);
  ExpectLinksConsistent(p.get());
}

// A block end hands on one value at two pairs as it is (a loop's next values), and a slot taken out
// of an instruction that reads an operand twice leaves the other slot's use.
TEST_F(EditingTest, BlockEndsAndRepeatedInputsKeepEverySlotsUse) {
  ParsedProgram p(R"(mov.b16 t5 <- 1;
mov.b16 t6 <- 2;
loop.b16 handle1, st2, null, null, t7, t8 <- null, st1, 10, 1, t5, t6;
  add.b16 t9 <- t7, t7;
endloop.b16 null, st3, null, null, t10, t11 <- handle1, st2, 10, 1, t9, t8;
add.b16 t12 <- t10, t11;
)");
  Instruction* add = p.At(3);
  Instruction* end = p.At(4);
  Operand* t7 = add->Input(0);
  Operand* t9 = add->Output(0);
  Operand* t11 = end->Output(5);
  // t9 is already input 4 of the endloop. At a loop's start this would be a duplicate import to
  // resolve, but at the end two exports may carry the same next value, so both pairs stay and t9
  // gains a second use.
  ReplaceInput(end, 5, t9);
  ASSERT_EQ(end->Inputs().size(), 6u);
  ASSERT_EQ(end->Outputs().size(), 6u);
  EXPECT_EQ(end->Input(4), t9);
  EXPECT_EQ(end->Input(5), t9);
  EXPECT_EQ(end->Output(5), t11);
  EXPECT_EQ(t9->consumers().count(end), 2u);
  // The loop's t8 was what slot 5 read before, so its use by the endloop must be gone.
  EXPECT_EQ(p.Find("loop")->Output(5)->consumers().count(end), 0u);
  RemoveInput(add, 1);
  EXPECT_EQ(t7->consumers().count(add), 1u);
  // Gives the add its second operand back, so that t7 is again read twice when the links are
  // checked.
  add->AddInput(t7);
  ExpectLinksConsistent(p.get());
}

TEST_F(EditingTest, DependencyEdits) {
  // The first nop carries four kinds of dependency as the source of the copies. The load, the
  // input and the loop each accept a different part of them.
  ParsedProgram p(R"(nop.b16 <- dep1, lmdep2, gmdep3, nulldep4;
load.b16 t1 <- __b, x, 1, 0, 1, y, 1, 0, 1, 0;
input.b16 t2 <- __b, x, 1, 0, 1, y, 1, 0, 1, 0;
loop.b16 handle1, st2, null, null <- null, 0, 10, 1;
endloop.b16 null, st3, null, null <- handle1, st2, 10, 1;
nop.b16 <- rsdep5;
)");
  Instruction* nop = p.At(0);
  Instruction* load = p.At(1);
  Instruction* input = p.At(2);
  Instruction* loop = p.At(3);
  Instruction* endloop = p.At(4);
  // With the last argument true, dependencies are filtered by the kind of memory the destination
  // touches: the load leaves out gmdep3 and the input leaves out lmdep2. The null dependency is
  // copied to neither.
  CopyNonDataInputs(nop, load, true);  // generic and local memory
  CopyNonDataInputs(nop, input, true);  // generic and global memory
  auto names = [](const Instruction* inst) {
    std::string text;
    for (const Operand* in : inst->Inputs()) {
      // Symbols, constants and positions count as data, so what remains in the text is the
      // dependencies in slot order.
      if (!in->IsData()) text += in->ToString() + " ";
    }
    return text;
  };
  EXPECT_EQ(names(load), "dep1 lmdep2 ");
  EXPECT_EQ(names(input), "dep1 gmdep3 ");
  EXPECT_EQ(nop->Inputs().size(), 4u);  // the source keeps its inputs
  // With false there is no filter by memory kind, though nulldep4 is still left behind. Given the
  // loop's start, the call also updates its endloop, which keeps the pairs of the two in step.
  CopyNonDataInputs(nop, loop, false);  // imported with placeholders on both ends
  EXPECT_EQ(names(loop), "dep1 lmdep2 gmdep3 ");
  EXPECT_EQ(names(endloop), "dep1 lmdep2 gmdep3 ");
  EXPECT_EQ(loop->Output(4)->DependencyType(), OPERAND_DEPENDENCY_Null);
  ExpectLinksConsistent(p.get());
  // A block end is refused as a destination; it receives its dependencies through the block's
  // start, as above.
  EXPECT_FATAL(CopyNonDataInputs(p.At(5), endloop, false), "translator_util.cc", "Check failed: !dst->IsBlockEnd() ");

  // Moving into a block instruction changes nothing; otherwise the dependencies change hands.
  MoveNonDataInputs(nop, loop);
  EXPECT_EQ(nop->Inputs().size(), 4u);
  // The load already holds dep1 and lmdep2, and the expected list shows each of them once, so a
  // move adds just what is absent. Unlike the copy, it takes nulldep4 along.
  MoveNonDataInputs(nop, load);
  EXPECT_TRUE(nop->Inputs().empty());
  EXPECT_EQ(names(load), "dep1 lmdep2 gmdep3 nulldep4 ");
  ExpectLinksConsistent(p.get());
}

TEST_F(EditingTest, RemoveNonDataOutputsDetachesTheirConsumers) {
  ParsedProgram p(R"(nop.b16 dep1, t1 <- t0;
nop.b16 <- dep1;
)");
  Instruction* producer = p.At(0);
  // dep1 goes and the data output t1 stays. The second nop loses its input slot altogether, since
  // there is nothing to put in its place, and the dependency without users leaves the registry.
  RemoveNonDataOutputs(producer);
  EXPECT_EQ(producer->Outputs().size(), 1u);
  EXPECT_TRUE(p.At(1)->Inputs().empty());
  EXPECT_EQ(p->Registry<GenericDependency>().Find(1), nullptr);
  ExpectLinksConsistent(p.get());
}

TEST_F(EditingTest, RemoveInstructionCountsTheDeadProducersItRemoves) {
  struct Case {
    const char* text;
    bool remove_dead;
    // Includes the mul itself, so 1 means that no producer went with it.
    int removed;
    int left;
  };
  // In the first case the mul goes, t1 loses its last reader and the add follows: 2 removed, 0
  // left. Reading t1 twice still counts the add once. In the last case the mov keeps t1 in use, so
  // the add stays: 1 removed, 2 left.
  const Case cases[] = {
      {"add.b16 t1 <- t0, 1;\nmul.b16 t2 <- t1, 2;\n", true, 2, 0},
      {"add.b16 t1 <- t0, 1;\nmul.b16 t2 <- t1, 2;\n", false, 1, 1},
      {"def.b16 t1;\nmul.b16 t2 <- t1, 2;\n", true, 1, 1},  // side effects stay
      {"add.b16 t1 <- t0, 1;\nmul.b16 t2 <- t1, t1;\n", true, 2, 0},
      {"add.b16 t1 <- t0, 1;\nmul.b16 t2 <- t1, 2;\nmov.b16 t3 <- t1;\n", true, 1, 2},
  };
  for (const Case& c : cases) {
    ParsedProgram p(c.text);
    // Collected before the removal, because the operands of removed instructions can no longer be
    // reached through the program.
    const std::set<Operand*> operands = toolkit_testing::OperandsOf(
        std::vector<Instruction*>(p->instructions().begin(), p->instructions().end()));
    Instruction* mul = p.Find("mul");
    Operand* t2 = mul->Output(0);
    EXPECT_EQ(RemoveInstruction(mul, c.remove_dead, false), c.removed) << c.text;
    EXPECT_EQ(p->GetInstructionCount(), c.left) << c.text;
    EXPECT_EQ(t2->producer(), nullptr);
    ExpectLinksConsistent(p.get());
    toolkit_testing::FreeOrphans(p.get(), operands);  // removal releases nothing
  }
}

TEST_F(EditingTest, APinnedInstructionIsUnlinkedButKept) {
  ParsedProgram p("add.b16 t1 <- t0, 1;\nmul.b16 t2 <- t1, 2;\nsub.b16 t3 <- t1, 1;\n");
  const std::set<Operand*> operands =
      toolkit_testing::OperandsOf(std::vector<Instruction*>(p->instructions().begin(), p->instructions().end()));
  Instruction* mul = p.At(1);
  mul->Pin();
  // The count is 1 even though the pinned mul stays allocated. Dead producers were asked for too,
  // but the sub still reads t1, so the add remains.
  EXPECT_EQ(RemoveInstruction(mul, true, false), 1);
  EXPECT_FALSE(p->Contains(mul));
  EXPECT_EQ(mul->Opcode(), OPCODE_mul);  // still allocated (the sanitizer build checks)
  // The mul's own slot can still be read and names t1, but t1 no longer lists the mul as a
  // consumer.
  EXPECT_EQ(mul->Input(0)->consumers().count(mul), 0u);
  ExpectLinksConsistent(p.get());

  // ReplaceInstruction keeps a pinned instruction for its pass as well.
  Instruction* sub = p.At(1);
  sub->Pin();
  Instruction* replacement = CreateInstruction(sub, OPCODE_add);
  replacement->AddInput(sub->Input(0));
  RemoveInput(sub, 0);
  // The replacement takes over both the place and the output t3, which leaves the sub with no
  // outputs. Its inputs were set up by hand above.
  ReplaceInstruction(sub, replacement, true);
  EXPECT_EQ(p.At(1), replacement);
  EXPECT_EQ(replacement->Output(0)->producer(), replacement);
  EXPECT_FALSE(p->Contains(sub));
  EXPECT_TRUE(sub->Outputs().empty());
  ExpectLinksConsistent(p.get());
  // Pinned instructions that have left the program are the caller's to delete. They are
  // disconnected first so that no operand keeps a link to freed memory. The mul's output list is
  // emptied by hand; the sub's is already empty after the replacement.
  mul->DisconnectOperands();
  mul->output_operands_.clear();
  delete mul;
  sub->DisconnectOperands();
  delete sub;
  toolkit_testing::FreeOrphans(p.get(), operands);
}

TEST_F(EditingTest, InsertBeforePlacesProducersBeforeTheirUsers) {
  ParsedProgram p("loop.b16 handle1, st2, null, null <- null, 0, 10, 1;\nmov.b16 t1 <- t0;\n"
                  "endloop.b16 null, st3, null, null <- handle1, st2, 10, 1;\n");
  Instruction* position = p.At(1);
  // A group id other than the default makes it visible that inserted instructions take theirs from
  // the position.
  position->set_group_id(4);
  Operand* t0 = position->Input(0);
  // Builds an instruction that belongs to no program yet; it is reachable just through the operand
  // it produces.
  auto make = [](int opcode, Operand* a, Operand* b) {
    Instruction* inst = CreateInstruction(nullptr, opcode);
    inst->AddInput(a);
    if (b != nullptr) inst->AddInput(b);
    inst->AddOutput(CreateTempOperand(-1));
    return inst;
  };
  // The tree is top = abs(mov t0) + not t0. Only top is handed to InsertBefore, which has to find
  // the other three through their outputs.
  Instruction* a0 = make(OPCODE_mov, t0, nullptr);
  Instruction* a = make(OPCODE_abs, a0->Output(0), nullptr);
  Instruction* b = make(OPCODE_not, t0, nullptr);
  Instruction* top = make(OPCODE_add, a->Output(0), b->Output(0));
  InstructionModifiers signed32;
  signed32.Set(INSTRUCTION_MODIFIER_s);
  signed32.Set(INSTRUCTION_MODIFIER_b32);
  signed32.Update();
  // A flag of its own makes `a` a barrier: propagation from top neither overwrites it nor goes
  // past it to a0.
  a->AddModifier(INSTRUCTION_MODIFIER_sat);
  PropagateModifiers(signed32, top);
  EXPECT_EQ(InsertBefore(position, top), top);
  // Producers are placed depth first in input order, so the whole chain under `a` comes before b,
  // and top comes last, right before the position.
  const std::vector<Instruction*> expected = {p.At(0), a0, a, b, top, position};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(p.At(static_cast<int>(i)), expected[i]) << i;
    // Skips the loop at the front and the original mov at the end, which were in the program
    // already.
    if (i > 0 && i < expected.size() - 1) {
      EXPECT_EQ(expected[i]->block_head(), p.At(0));
      EXPECT_EQ(expected[i]->group_id(), 4);
      EXPECT_EQ(expected[i]->program(), p.get());
    }
  }
  // Modifiers went to the unplaced producers without flags of their own.
  EXPECT_EQ(top->modifiers().bits(), signed32.bits());
  EXPECT_EQ(a0->modifiers().bits(), 0u);  // below `a`, which kept its own
  EXPECT_TRUE(a->HasModifier(INSTRUCTION_MODIFIER_sat));
  EXPECT_EQ(b->modifiers().bits(), signed32.bits());
  ExpectLinksConsistent(p.get());
}

TEST_F(EditingTest, CopiesAndMoves) {
  ParsedProgram p("mov.s.b32 spill1 <- t0;\nmov.b16 s2 <- t0;\nadd.b16 t3 <- t0, 1;\n");
  Instruction* position = p.At(2);
  Operand* spill = p.At(0)->Output(0);
  // A spill operand is copied to a new spill operand by an mmov rather than into a scalar
  // register, with the s.b32 type of the instruction that produced it.
  Operand* copy = CopyToScalar(position, spill);
  Instruction* mmov = p->Previous(position);
  EXPECT_EQ(mmov->Opcode(), OPCODE_mmov);
  EXPECT_EQ(copy->RegisterType(), OPERAND_REGISTER_Spill);
  EXPECT_NE(copy, spill);
  EXPECT_EQ(mmov->modifiers().bits(), p.At(0)->modifiers().bits());
  // Into a shift-class register: copy; a constant goes into a ScalarTemp.
  InsertMove(position, p.At(1)->Input(0), CreateShiftOperand(-1), OPCODE_mov);
  // A plain mov was asked for, but the destination's register class decides the opcode.
  EXPECT_EQ(p->Previous(position)->Opcode(), OPCODE_copy);
  Operand* scalar = CopyToScalar(position, p->GetConstantOperand(5));
  EXPECT_EQ(scalar->RegisterType(), OPERAND_REGISTER_ScalarTemp);
  EXPECT_EQ(p->Previous(position)->Opcode(), OPCODE_set);
  Operand* null = p->GetNullOperand(0);
  // A null operand has no value to copy, so it comes back unchanged.
  EXPECT_EQ(CopyToScalar(position, null), null);
  ExpectLinksConsistent(p.get());
}

TEST_F(EditingTest, InsertScaleAndOffset) {
  ParsedProgram p("mov.s.b16 t1 <- t0;\nadd.b16 t2 <- t1, 1;\nadd.b16 t3 <- __k, x;\n");
  Instruction* position = p.At(1);
  Operand* t1 = p.At(0)->Output(0);
  Operand* three = p->GetConstantOperand(3);

  // A constant is folded without an instruction: 3 * 4 + 2 = 14. The result is a fresh operand
  // owned by the caller, not the program's shared constant 14, hence the unique_ptr.
  std::unique_ptr<Operand> folded(InsertScaleAndOffset(position, three, 4, 2, -1, false));
  EXPECT_EQ(folded->ConstantType(), OPERAND_CONSTANT_Constant);
  EXPECT_EQ(folded->Index(), 14);
  EXPECT_NE(folded.get(), p->Registry<ConstantOperand>().Find(14));
  EXPECT_EQ(p->GetInstructionCount(), 3);
  // Scale 1 with offset 0 changes nothing, so the operand itself is returned.
  EXPECT_EQ(InsertScaleAndOffset(position, t1, 1, 0, -1, false), t1);

  struct Case {
    Bounds value;
    int64_t scale;
    int64_t offset;
    int opcode;
    int width;
    Bounds result;
  };
  // The width comes from the result's bounds. 100 * 1000 = 100000 is above the signed 16-bit
  // maximum of 32767 and needs 32 bits, while 100 * 3 + 5 = 305 fits in 16. In the last case the
  // maximum -1 fits, but the minimum -40001 is below -32768. The opcode follows from which of
  // scale and offset has an effect.
  const Case cases[] = {
      {Bounds(0, 100), 1000, 0, OPCODE_mul, 32, Bounds(0, 100000)},
      {Bounds(0, 100), 2, 0, OPCODE_mul, 16, Bounds(0, 200)},
      {Bounds(0, 100), 1, 5, OPCODE_add, 16, Bounds(5, 105)},
      {Bounds(0, 100), 3, 5, OPCODE_mad, 16, Bounds(5, 305)},
      // The minimum must fit as well as the maximum.
      {Bounds(-40000, 0), 1, -1, OPCODE_add, 32, Bounds(-40001, -1)},
  };
  for (const Case& c : cases) {
    // Bounds are stored by operand id, so each case overwrites what the previous one left for t1.
    p->bounds()[t1->id()] = c.value;
    Operand* result = InsertScaleAndOffset(position, t1, c.scale, c.offset, -1, false);
    Instruction* inst = result->producer();
    EXPECT_EQ(p->Previous(position), inst);
    EXPECT_EQ(inst->Opcode(), c.opcode);
    EXPECT_EQ(inst->modifiers().width(), c.width) << c.scale;
    EXPECT_TRUE(inst->is_signed());
    // The result's bounds are recorded too, so a later edit can choose its width from them.
    EXPECT_EQ(p->bounds()[result->id()], c.result);
  }
  // A symbol or a position without producer is signed, at the width asked for.
  Operand* symbol = p.Find("add.b16 t3")->Input(0);
  Operand* position_x = p.Find("add.b16 t3")->Input(1);
  Instruction* scaled = InsertScaleAndOffset(position, symbol, 2, 0, 32, false)->producer();
  EXPECT_EQ(scaled->Opcode(), OPCODE_mul);
  EXPECT_TRUE(scaled->is_signed());
  EXPECT_EQ(scaled->modifiers().width(), 32);
  // With offset 0 the instruction is a two-input mul, not a mad with a zero addend.
  ASSERT_EQ(scaled->Inputs().size(), 2u);
  EXPECT_EQ(scaled->Input(1)->Index(), 2);
  Instruction* shifted = InsertScaleAndOffset(position, position_x, 1, 4, -1, false)->producer();
  EXPECT_EQ(shifted->Opcode(), OPCODE_add);
  EXPECT_TRUE(shifted->is_signed());
  EXPECT_EQ(shifted->modifiers().width(), 16);

  // The last argument forces an instruction even where the value does not change, here a mov to
  // width 8; the same scale and offset without it returned t1 itself.
  Operand* forced = InsertScaleAndOffset(position, t1, 1, 0, 8, true);
  EXPECT_EQ(forced->producer()->Opcode(), OPCODE_mov);
  EXPECT_EQ(forced->producer()->modifiers().width(), 8);
  ExpectLinksConsistent(p.get());

  // Replaces the negative range left by the last case. 100 * 100000000 is 10000000000, which is
  // beyond 32 bits, so the width becomes 64 and the check fires.
  p->bounds()[t1->id()] = Bounds(0, 100);
  EXPECT_FATAL(InsertScaleAndOffset(position, t1, 100000000, 0, -1, false), "translator_util.cc",
               "Check failed: address_inst_width <= 32 (64 vs. 32) ");
}

// Edits nothing, so that the test below exercises just what the base class does when a pass is
// constructed.
class NoOpPass : public BaseTranslation {
 public:
  using BaseTranslation::BaseTranslation;
  void Translate() override {}
};

TEST_F(EditingTest, APassRefusesAClonedProgram) {
  ParsedProgram p("mov.b16 t1 <- t0;\n");
  NoOpPass pass(p.get());
  pass.Translate();
  EXPECT_EQ(pass.program(), p.get());
  // Marks the program as a clone. The first pass was built before this and is unaffected; the
  // check runs in the constructor, so the next one fails before Translate could be called.
  p->set_clone_number(2);
  EXPECT_FATAL(NoOpPass{p.get()}, "base_translation.cc", "Check failed: !program->is_cloned() ");
}

}  // namespace
}  // namespace translation
