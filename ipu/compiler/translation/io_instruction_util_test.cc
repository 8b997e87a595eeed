/*
 * Checks how I/O instructions are built with their stalls, how partition chains link up, and how a
 * register group is read and written by index. Each test builds instructions around one anchor in
 * a small program, then inspects their operands and their place in the program. The fixture keeps
 * raw pointers: operands made by a test go through Op, and instructions that were returned
 * unplaced go into loose_, so that TearDown can free both. Failed preconditions are tested by
 * matching the text of the fatal message.
 */
#include "ipu/compiler/translation/io_instruction_util.h"

#include <memory>
#include <set>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/representation/program.h"

namespace {

// A program with buffers "img" (0) and "out" (1) and an anchor; everything made is freed.
class IoUtilTest : public ir_testing::FatalTextTest {
 protected:
  void SetUp() override {
    InstructionModifiers modifiers;
    modifiers.Set(INSTRUCTION_MODIFIER_b16);
    modifiers.Update();
    program_ = std::make_unique<Program>("k");
    program_->AddIOBuffer(InputOutputBuffer("img", IO_INPUT, modifiers, 0, 1, 1, 1, 1, 0, 0, 0, 0));
    program_->AddIOBuffer(InputOutputBuffer("out", IO_OUTPUT, modifiers, 1, 1, 1, 1, 1, 0, 0, 0, 0));
    anchor_ = new nopInstruction();
    program_->Append(anchor_);
    anchor_->set_program(program_.get());
  }
  // Gathers operands from made_ and from the inputs and outputs of all instructions while these
  // are still alive. The set matters because one operand is often shared, for example as output of
  // an access and input of its stall, and must be deleted once. Instructions in the program go
  // with program_.reset(), so an instruction must not be both placed and in loose_.
  void TearDown() override {
    std::set<Operand*> operands(made_.begin(), made_.end());
    std::vector<Instruction*> all(loose_.begin(), loose_.end());
    all.insert(all.end(), program_->instructions().begin(), program_->instructions().end());
    for (const Instruction* inst : all) {
      operands.insert(inst->Inputs().begin(), inst->Inputs().end());
      operands.insert(inst->Outputs().begin(), inst->Outputs().end());
    }
    // Held before the program and the loose instructions are destroyed, because the last loop
    // still deletes each operand itself.
    for (Operand* op : operands) op->Hold();
    program_.reset();
    for (Instruction* inst : loose_) delete inst;
    for (Operand* op : operands) delete op;
  }
  template <typename T>
  T* Op(T* op) {
    made_.push_back(op);
    return op;
  }
  // Fills entries 0, 1, 2, 10 and 11 and leaves the others null, so the tests also cover the
  // defaults. Entries 10 and 11 are registers rather than constants, which the offset check relies
  // on.
  IoOperands Record(Operand* buffer_id) {
    IoOperands record;
    record.operands[0] = buffer_id;
    record.operands[1] = Op(new TempOperand(1));
    record.operands[2] = Op(new TempOperand(2));
    record.operands[10] = Op(new TempOperand(10));
    record.operands[11] = Op(new TempOperand(11));
    return record;
  }

  std::unique_ptr<Program> program_;
  Instruction* anchor_ = nullptr;
  std::vector<Operand*> made_;
  std::vector<Instruction*> loose_;
};

TEST_F(IoUtilTest, IoInstructionWithItsStall) {
  IoOperands record = Record(Op(new ConstantOperand(1)));
  record.extra_operands = {Op(new TempOperand(20))};
  record.output_count = 2;
  const auto made = CreateIOInstructionWithStall(anchor_, OPCODE_ldsheet, InstructionModifiers(), record);
  Instruction* io = made.first;
  Instruction* stall = made.second;
  EXPECT_EQ(std::vector<Instruction*>(program_->instructions().begin(), program_->instructions().end()),
            (std::vector<Instruction*>{io, stall, anchor_}));
  // 14 fixed entries plus the one extra operand.
  EXPECT_EQ(io->Inputs().size(), 15u);
  // The interlock comes first, followed by the two requested data outputs.
  ASSERT_EQ(io->Outputs().size(), 3u);
  EXPECT_EQ(io->Output(0)->RegisterType(), OPERAND_REGISTER_Interlock);
  // The stall reads the interlock, the extra operand and then both data outputs, so the registers
  // the access reads or writes stay tied to it until the wait is over.
  EXPECT_EQ(stall->Inputs(), (std::vector<Operand*>{io->Output(0), record.extra_operands[0], io->Output(1), io->Output(2)}));
  ASSERT_EQ(stall->Outputs().size(), 2u);
  // The stall defines the data again under the same register index but through a separate operand
  // object, so later readers can depend on the stall instead of the access.
  EXPECT_EQ(stall->Output(0)->Index(), io->Output(1)->Index());
  EXPECT_NE(stall->Output(0), io->Output(1));
  EXPECT_EQ(GetConsumingStall(io), stall);
  // Defaults: constant 0, predicate 1, flags 0.
  EXPECT_EQ(io->Input(3)->ToString(), ConstantOperand(0).ToString());
  EXPECT_FALSE(HasLineBufferFlags(io));
  EXPECT_FALSE(IsSheetTransferFlags100(io));
  EXPECT_TRUE(IsSheetTransfer(io));
  EXPECT_TRUE(IsLowLevelLineBufferAccess(io));
  EXPECT_FALSE(IsHighLevelLineBufferAccess(io));
  EXPECT_FALSE(HasDynamicBufferId(io));
  // A stall stands for the access it waits for.
  EXPECT_EQ(GetBufferIndex(stall), 1);
  EXPECT_EQ(GetAccessedBuffer(stall), program_->GetIOBufferWithName("out"));
  EXPECT_EQ(GetAccessedBuffers(io), std::vector<int64_t>{1});
  // Inputs 8 and 9 give 0, while inputs 10 and 11 are registers and so yield the passed defaults 7
  // and 9.
  EXPECT_EQ(GetLineBufferAccessOffsets(stall, 7, 9), (std::array<int32_t, 4>{0, 0, 7, 9}));

  IoOperands commit_record = Record(Op(new ConstantOperand(0)));
  commit_record.extra_operands = {Op(new TempOperand(21))};
  Instruction* commit = CreateIOInstructionWithStall(anchor_, OPCODE_commit, InstructionModifiers(), commit_record).first;
  // A commit ends up with 9 inputs although its record fills the same entries as the ldsheet
  // record, which gave 15. How many entries are used depends on the opcode.
  EXPECT_EQ(commit->Inputs().size(), 9u);
  EXPECT_EQ(GetInputOutputBuffer(commit), program_->GetIOBufferWithName("img"));

  // The buffer id has no default, so a null entry 0 is fatal, unlike a null entry 3.
  IoOperands missing = Record(nullptr);
  EXPECT_FATAL(CreateIOInstructionWithStall(anchor_, OPCODE_ldsheet, InstructionModifiers(), missing),
               "io_instruction_util.cc", "Check failed: op != nullptr ");
  EXPECT_FATAL(HasLineBufferFlags(anchor_), "io_instruction_util.cc",
               "Check failed: IsLowLevelLineBufferAccess(inst) Only call with startio related instructions");
}

TEST_F(IoUtilTest, StallsAndPartitionChains) {
  Instruction* access = new ldcInstruction();
  loose_.push_back(access);
  access->set_group_id(4);
  // The access starts without outputs, so the new interlock becomes output 0. The stall takes over
  // the group id of the access, and it is not inserted, hence loose_.
  Instruction* stall = AppendStall(access);
  loose_.push_back(stall);
  EXPECT_EQ(stall->group_id(), 4);
  EXPECT_EQ(stall->Input(0), access->Output(0));
  EXPECT_EQ(access->Output(0)->RegisterType(), OPERAND_REGISTER_Interlock);
  EXPECT_TRUE(IsLocalRAMAccess(access));

  // A count of 0 yields null and leaves the program alone; the size of 3 checked below is the
  // anchor plus two links of the next chain.
  EXPECT_EQ(CreatePartitionChain(0, anchor_, OPCODE_lut, Op(new TempOperand(1)), {}), nullptr);
  Operand* looked_up = Op(new TempOperand(2));
  Instruction* last = CreatePartitionChain(3, anchor_, OPCODE_lut, looked_up, {});
  loose_.push_back(last);
  ASSERT_EQ(program_->instructions().size(), 3u);
  const Instruction* first = program_->front();
  const Instruction* second = program_->Next(first);
  // Input 1 is 1 << i, giving 1, 2 and 4 for the three partitions.
  EXPECT_EQ(first->Input(1)->Index(), 1);
  EXPECT_EQ(second->Input(1)->Index(), 2);
  EXPECT_EQ(last->Input(1)->Index(), 4);
  EXPECT_EQ(second->Input(0), first->Output(0));
  EXPECT_EQ(last->Input(0), second->Output(0));
  // The last link comes back without an output, so the caller has to add the destination and place
  // the instruction.
  EXPECT_TRUE(last->Outputs().empty());
  EXPECT_EQ(last->Input(2), looked_up);
}

TEST_F(IoUtilTest, OperandGroups) {
  OperandGroup group(2);
  for (int i = 0; i < 3; ++i) group.Add(Op(new SpillOperand(i)));
  // A null operand is accepted beside spill registers and leaves the group's type unchanged,
  // whereas the temp register below is rejected.
  group.Add(Op(new NullOperand(0)));
  EXPECT_EQ(group.register_type_, OPERAND_REGISTER_Spill);
  EXPECT_FATAL(group.Add(Op(new TempOperand(9))), "io_instruction_util.cc",
               "Check failed: register_type_ == operand->RegisterType() (10 vs. 1) ");
  // Drops the null entry so that three spill registers remain, the count that the size check at
  // the end expects.
  group.operands_.pop_back();

  // With a stride of 2, index 3 selects entry 3 / 2 = 1. The index is known, so a plain mmov of
  // that register is enough.
  Instruction* by_constant = group.Load(anchor_, InstructionModifiers(), nullptr, 0, Op(new ConstantOperand(3)));
  loose_.push_back(by_constant);
  EXPECT_EQ(by_constant->Opcode(), OPCODE_mmov);
  EXPECT_EQ(by_constant->Input(0), group.operands_[1]);
  EXPECT_EQ(by_constant->Output(0)->RegisterType(), OPERAND_REGISTER_Temp);

  Instruction* by_register = group.LoadFromZero(anchor_, InstructionModifiers(), Op(new ScalarTempOperand(5)));
  loose_.push_back(by_register);
  EXPECT_EQ(by_register->Opcode(), OPCODE_vldpm);
  EXPECT_EQ(by_register->Inputs().size(), 7u);
  EXPECT_EQ(by_register->Input(1)->Index(), 255);
  EXPECT_EQ(by_register->Input(3)->Index(), 2);

  // StoreInPlace replaces the group's entries with new registers, so the old ones are copied
  // first. The store must read the old registers from input 4 on and write the new ones.
  const std::vector<Operand*> before = group.operands_;
  Instruction* store = group.StoreInPlace(anchor_, InstructionModifiers(), Op(new ScalarTempOperand(6)),
                                          Op(new TempOperand(7)));
  loose_.push_back(store);
  EXPECT_EQ(std::vector<Operand*>(store->Inputs().begin() + 4, store->Inputs().end()), before);
  EXPECT_EQ(store->Outputs(), group.operands_);
  EXPECT_NE(group.operands_, before);
  EXPECT_EQ(group.operands_[0]->RegisterType(), OPERAND_REGISTER_Spill);
  for (Operand* op : before) made_.push_back(op);
  OperandGroup small;
  // The sizes are compared before the null address and value matter: an empty target cannot
  // receive three entries.
  EXPECT_FATAL(group.Store(anchor_, InstructionModifiers(), small, nullptr, nullptr), "io_instruction_util.cc",
               "Check failed: target.operands_.size() == operands_.size() (0 vs. 3) ");
}

}  // namespace
