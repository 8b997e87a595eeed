/*
 * Tests the block helpers on hand-built instructions, and also how SetInput treats a block that
 * already imports the value it is given. One fixture links a bare start and end through a handle
 * without placing them in the program's list; the other puts a producer and a block start into
 * that list, because an inserted copy needs a position there. Cases use the fixtures' two filled
 * leading slots, so the first import of a block_start lands at index 2. Fatal cases match the
 * exact check text, so rewording a check in the tested code breaks them.
 */
#include "ipu/compiler/translation/block_util.h"

#include <signal.h>

#include <memory>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

// block_start (handle h) ... block_end (h); a loop with a carried register and its body.
class BlockTest : public ir_testing::FatalTextTest {
 protected:
  // Slots 0 and 1 are filled on both instructions because pairs of block_start and block_end begin
  // at index 2. The end takes the start's output 0 as its input 0, and that shared handle is the
  // only link between them.
  void SetUp() override {
    start_.reset(CreateInstruction(OPCODE_block_start));
    end_.reset(CreateInstruction(OPCODE_block_end));
    start_->set_program(&program_);
    end_->set_program(&program_);
    start_->AddInput(program_.GetNullOperand(0))->AddOutput(program_.GetHandleOperand(1));
    start_->AddInput(program_.GetConstantOperand(0))->AddOutput(program_.GetNullOperand(0));
    end_->AddInput(start_->Output(0))->AddInput(program_.GetConstantOperand(0));
    end_->AddOutput(program_.GetNullOperand(0))->AddOutput(program_.GetNullOperand(0));
  }
  // This runs before the members are destroyed, so the program and both instructions still exist
  // while their operands are released.
  void TearDown() override { ir_testing::ReleaseOperands(&program_, {start_.get(), end_.get()}); }

  // Declared first and therefore destroyed last, so the program outlives the instructions that
  // point to it.
  ir_testing::TestProgram program_;
  std::unique_ptr<Instruction> start_;
  std::unique_ptr<Instruction> end_;
};

TEST_F(BlockTest, EndsFindEachOther) {
  EXPECT_EQ(GetBlockEnd(start_.get()), end_.get());
  EXPECT_EQ(GetBlockStart(end_.get()), start_.get());
  EXPECT_EQ(GetBlockEnd(nullptr), nullptr);
  EXPECT_EQ(GetBlockStart(nullptr), nullptr);
  EXPECT_TRUE(IsBlockInstruction(start_.get()));
  EXPECT_TRUE(IsBlockInstruction(end_.get()));
  std::unique_ptr<Instruction> add(CreateInstruction(OPCODE_add));
  EXPECT_FALSE(IsBlockInstruction(add.get()));
}

TEST_F(BlockTest, ImportIndices) {
  const std::pair<int, int> cases[] = {{OPCODE_loop, 4},        {OPCODE_endloop, 4}, {OPCODE_block_start, 2},
                                       {OPCODE_block_end, 2},   {OPCODE_if, 2},      {OPCODE_endif, 2}};
  for (const auto& c : cases) {
    std::unique_ptr<Instruction> block(CreateInstruction(c.first));
    EXPECT_EQ(GetBlockImportIndex(block.get()), c.second);
    EXPECT_EQ(GetBlockExportIndex(block.get()), c.second);
  }
  std::unique_ptr<Instruction> add(CreateInstruction(OPCODE_add));
  // An add reaches the default branch of the opcode switch, whose check names only the if and
  // endif opcodes.
  EXPECT_FATAL(GetBlockImportIndex(add.get()), "block_util.cc",
               "Check failed: block->Opcode() == OPCODE_if || block->Opcode() == OPCODE_endif ");
}

TEST_F(BlockTest, ImportsGetLabelledPlaceholders) {
  TempOperand* value = program_.GetTempOperand(5);
  GenericDependency* dep = program_.GetGenericDependency(2);
  // The value takes index 2 and the dependency index 3 in both blocks; the third call finds the
  // value in the start and returns, which leaves four inputs and four outputs.
  AddBlockImport(start_.get(), value);
  AddBlockImport(start_.get(), dep);
  AddBlockImport(start_.get(), value);  // already imported: no change
  for (Instruction* block : {start_.get(), end_.get()}) {
    ASSERT_EQ(block->Inputs().size(), 4u);
    ASSERT_EQ(block->Outputs().size(), 4u);
    EXPECT_EQ(block->Input(2), value);
    EXPECT_EQ(block->Input(3), dep);
    EXPECT_EQ(block->Output(2)->ConstantType(), OPERAND_CONSTANT_Null);
    EXPECT_EQ(block->Output(2)->label(), "t5");
    EXPECT_EQ(block->Output(2)->producer(), nullptr);  // a constant is never produced
    EXPECT_EQ(block->Output(3)->DependencyType(), OPERAND_DEPENDENCY_Null);
    EXPECT_EQ(block->Output(3)->label(), "dep2");
    // Unlike the Null constant, a null dependency does record the block that outputs it as its
    // producer.
    EXPECT_EQ(block->Output(3)->producer(), block);
  }
  // Start and end each get a placeholder of their own, so removing or releasing one does not
  // affect the other.
  EXPECT_NE(start_->Output(2), end_->Output(2));
  EXPECT_NE(start_->Output(3), end_->Output(3));
  std::unique_ptr<Instruction> add(CreateInstruction(OPCODE_add));
  // The value is not yet an input of the add; if it were, the function would return before
  // reaching this check.
  EXPECT_FATAL(AddBlockInput(add.get(), value), "block_util.cc",
               "Check failed: block->IsBlockStart() || block->IsBlockEnd() ");
}

TEST_F(BlockTest, OperandPairsAndHandles) {
  EXPECT_EQ(GetBlockHandle(start_.get()), start_->Output(0));
  EXPECT_EQ(GetBlockHandle(end_.get()), start_->Output(0));
  TempOperand* outside = program_.GetTempOperand(20);
  TempOperand* inside = program_.GetTempOperand(21);
  // Both lists hold two entries here, so the length check passes with 0 against 0 and the pair
  // lands at index 2.
  AddBlockOperandPair(start_.get(), outside, inside);
  ASSERT_EQ(start_->Inputs().size(), 3u);
  EXPECT_EQ(start_->Input(2), outside);
  EXPECT_EQ(start_->Output(2), inside);
  EXPECT_EQ(inside->producer(), start_.get());
  EXPECT_EQ(GetBlockInputForOutput(start_.get(), inside), outside);
  // The outside value is an input of the block, not an output, so the lookup finds no index and
  // gives null.
  EXPECT_EQ(GetBlockInputForOutput(start_.get(), outside), nullptr);

  // Counts that already differ stop before anything is added.
  start_->AddInput(program_.GetTempOperand(22));
  // The start now has 4 inputs and 3 outputs, so the check compares 2 with 1.
  EXPECT_FATAL(AddBlockOperandPair(start_.get(), program_.GetTempOperand(23), program_.GetTempOperand(24)),
               "block_util.cc",
               "Check failed: block_start->Inputs().size() - GetBlockImportIndex(block_start) == "
               "block_start->Outputs().size() - GetBlockExportIndex(block_start) " + start_->ToString());
  std::unique_ptr<Instruction> add(CreateInstruction(OPCODE_add));
  // The block check comes first in the function, so an add fails here and not in the import index
  // lookup.
  EXPECT_FATAL(AddBlockOperandPair(add.get(), outside, inside), "block_util.cc",
               "Check failed: block_start->IsBlockStart() || block_start->IsBlockEnd() ");
}

TEST_F(BlockTest, HandleMustBeAHandle) {
  std::unique_ptr<Instruction> fake(CreateInstruction(OPCODE_block_start));
  TempOperand temp(1);
  fake->AddOutput(&temp);
  // The expected text contains the numeric values of both register types, so renumbering that enum
  // means updating this string.
  EXPECT_FATAL(GetBlockEnd(fake.get()), "block_util.cc",
               "Check failed: handle->RegisterType() == OPERAND_REGISTER_Handle (1 vs. 15) ");
  // The stack operand is destroyed before the instruction that outputs it, so the link has to be
  // cut while both still exist.
  fake->DisconnectOperands();
}

TEST_F(BlockTest, SettingAnImportThatIsAlreadyImportedDropsThePlaceholderPair) {
  TempOperand* x = program_.GetTempOperand(5);
  TempOperand* y = program_.GetTempOperand(6);
  AddBlockInput(start_.get(), x);
  AddBlockInput(start_.get(), y);
  Operand* y_placeholder = start_->Output(3);
  ASSERT_EQ(start_->Inputs().size(), 4u);
  // Slot 3 holds y with a placeholder output and x is already at slot 2. Storing x again would
  // import it twice, so the whole pair goes and the lists shrink from 4 to 3. A register output
  // instead leads to a copy, as the copy tests show.
  SetInput(start_.get(), 3, x, true);
  EXPECT_EQ(start_->Inputs().size(), 3u);
  EXPECT_EQ(start_->Outputs().size(), 3u);
  EXPECT_EQ(start_->Input(2), x);
  EXPECT_EQ(start_->GetOutputIndex(y_placeholder), -1);
  EXPECT_EQ(y->consumers().count(start_.get()), 0u);
  // The operand already in the slot: nothing changes.
  SetInput(start_.get(), 2, x, true);
  EXPECT_EQ(x->consumers().count(start_.get()), 1u);
  // The placeholder left the block with its pair and is no longer reachable from it, so the test
  // deletes it.
  delete y_placeholder;
}

TEST_F(BlockTest, FirstConsumerThroughBlocks) {
  // v is imported as a pure import and read inside by `inner`; r is carried through a register.
  TempOperand* v = program_.GetTempOperand(5);
  std::unique_ptr<Instruction> inner(CreateInstruction(OPCODE_mov));
  std::unique_ptr<Instruction> after(CreateInstruction(OPCODE_mov));
  AddBlockInput(start_.get(), v);
  inner->AddInput(v);
  // The block start is the first consumer of v, but its paired output is a placeholder, so the
  // search moves on to the next consumer, the mov inside.
  EXPECT_EQ(GetFirstConsumerThroughBlocks(v), inner.get());

  TempOperand* outside = program_.GetTempOperand(20);
  TempOperand* inside = program_.GetTempOperand(21);
  TempOperand* result = program_.GetTempOperand(22);
  start_->AddInput(outside)->AddOutput(inside);
  end_->AddInput(inside)->AddOutput(result);
  after->AddInput(result);
  // The path is 20 into the start at slot 3, 21 from the start into the end, then 22 from the end
  // into the mov after the block.
  EXPECT_EQ(GetFirstConsumerThroughBlocks(outside), after.get());
  EXPECT_EQ(GetFirstConsumerThroughBlocks(result), after.get());
  TempOperand unused(30);
  EXPECT_EQ(GetFirstConsumerThroughBlocks(&unused), nullptr);
  // These two instructions are local to the test and not covered by TearDown, so they drop their
  // operands themselves.
  inner->DisconnectOperands();
  after->DisconnectOperands();
}


// A block whose import slot 2 holds `x_` with a placeholder export and whose slot 3 carries the
// register pair outside -> inside; everything lives in the program's list.
class BlockCopyTest : public ir_testing::FatalTextTest {
 protected:
  // The producer gets the s and b32 modifiers so that a copy inheriting them can be told from one
  // with the 16-bit default. The start goes directly behind the producer, so anything found
  // between them later was inserted by the call under test.
  void SetUp() override {
    producer_ = CreateInstruction(OPCODE_add);
    producer_->set_program(&program_);
    InstructionModifiers modifiers;
    modifiers.Set(INSTRUCTION_MODIFIER_s);
    modifiers.Set(INSTRUCTION_MODIFIER_b32);
    modifiers.Update();
    producer_->set_modifiers(modifiers);
    producer_->AddInput(program_.GetTempOperand(1))->AddInput(program_.GetTempOperand(2));
    producer_->AddOutput(program_.GetTempOperand(3));
    x_ = producer_->Output(0);
    program_.Append(producer_);
    start_ = CreateInstruction(OPCODE_block_start);
    start_->set_program(&program_);
    start_->AddInput(program_.GetNullOperand(0))->AddOutput(program_.GetHandleOperand(1));
    start_->AddInput(program_.GetConstantOperand(0))->AddOutput(program_.GetNullOperand(0));
    program_.InsertAfter(producer_, start_);
    AddBlockInput(start_, x_);
    // Slot 3 has a register as its output, which is what makes SetInput create a copy; with a
    // placeholder there it would drop the pair.
    start_->AddInput(program_.GetTempOperand(20))->AddOutput(program_.GetTempOperand(21));
  }
  ir_testing::TestProgram program_;
  Instruction* producer_ = nullptr;
  Instruction* start_ = nullptr;
  Operand* x_ = nullptr;
};

// The inside register 21 is a value in its own right, so the pair cannot be dropped as a
// placeholder pair is. Slot 3 instead reads a new register set from x just before the block, and
// each import remains a distinct operand.
TEST_F(BlockCopyTest, ImportingAValueTwiceThroughARegisterExportImportsACopy) {
  Operand* outside = start_->Input(3);
  Operand* inside = start_->Output(3);
  // Confirms that register 20 is registered beforehand, so its absence at the end shows that the
  // call released it.
  ASSERT_EQ(program_.Registry<TempOperand>().Find(20), outside);
  SetInput(start_, 3, x_, true);
  Instruction* copy = program_.Previous(start_);
  ASSERT_NE(copy, producer_);
  EXPECT_EQ(program_.Previous(copy), producer_);
  EXPECT_EQ(copy->Opcode(), OPCODE_set);
  EXPECT_EQ(copy->program(), &program_);
  EXPECT_EQ(copy->block_head(), start_->block_head());
  // The copy takes its modifiers from the instruction that produced the value, here s and b32.
  EXPECT_EQ(copy->modifiers().bits(), producer_->modifiers().bits());
  ASSERT_EQ(copy->Inputs().size(), 1u);
  EXPECT_EQ(copy->Input(0), x_);
  ASSERT_EQ(copy->Outputs().size(), 1u);
  EXPECT_EQ(copy->Output(0)->RegisterType(), OPERAND_REGISTER_Temp);
  // The index comes from the fresh range, so the copy's register does not collide with the low
  // numbers used in this fixture.
  EXPECT_GE(copy->Output(0)->Index(), kFirstFreshRegisterIndex);
  // The slot keeps its pair and reads the copy.
  ASSERT_EQ(start_->Inputs().size(), 4u);
  EXPECT_EQ(start_->Input(2), x_);
  EXPECT_EQ(start_->Input(3), copy->Output(0));
  EXPECT_EQ(start_->Output(3), inside);
  EXPECT_EQ(copy->Output(0)->consumers().count(start_), 1u);
  // The value outside lost its last use and was released, so it left the registry.
  EXPECT_EQ(program_.Registry<TempOperand>().Find(20), nullptr);
}

TEST_F(BlockCopyTest, ACopyOfAValueWithoutProducerTakesTheDefaultWidth) {
  Operand* seven = program_.GetConstantOperand(7);
  // The constant is imported first, at slot 4, so that setting slot 3 to it meets an existing
  // import.
  AddBlockInput(start_, seven);
  SetInput(start_, 3, seven, false);
  Instruction* copy = program_.Previous(start_);
  EXPECT_EQ(copy->Opcode(), OPCODE_set);
  EXPECT_EQ(copy->Input(0), seven);
  // A constant has no producer to take modifiers from, so the copy falls back to b16. The copy is
  // made with a last argument of false as well.
  EXPECT_TRUE(copy->modifiers().Has(INSTRUCTION_MODIFIER_b16));
  EXPECT_EQ(copy->modifiers().width(), 16);
  EXPECT_EQ(start_->Input(3), copy->Output(0));
}

TEST_F(BlockCopyTest, ABlockOutsideAProgramCannotImportACopy) {
  // This block repeats the fixture's layout, with x at slot 2 and a register pair at slot 3, but
  // is never given a program, so there is no list to insert the copy into.
  std::unique_ptr<Instruction> loose(CreateInstruction(OPCODE_block_start));
  loose->AddInput(program_.GetNullOperand(0))->AddOutput(program_.GetHandleOperand(5));
  loose->AddInput(program_.GetConstantOperand(0))->AddOutput(program_.GetNullOperand(0));
  AddBlockInput(loose.get(), x_);
  loose->AddInput(program_.GetTempOperand(30))->AddOutput(program_.GetTempOperand(31));
  EXPECT_FATAL(SetInput(loose.get(), 3, x_, true), "translator_util.cc",
               "Check failed: block->program_ != nullptr A block outside a program cannot import a copy: " +
                   loose->ToString());
  // The program's list does not hold this block, so its operands are released here while the
  // program still exists.
  ir_testing::ReleaseOperands(&program_, {loose.get()});
}

}  // namespace
}  // namespace translation
