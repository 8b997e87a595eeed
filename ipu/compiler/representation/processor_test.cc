/*
 * Checks the lane numbering of a processor, its text dumps, the running of programs without
 * storage, and the folding of single instructions to constants. The first tests build a Processor
 * directly and compare ids, stop positions and dump strings with literals, so a change of
 * numbering or format shows up as a mismatch. The later ones build small programs from heap
 * instructions and either run them or hand one instruction to EvaluateConstantInstruction. Refused
 * operations are matched on the text of the failed check, so rewording such a check means changing
 * the string here too.
 */
#include "ipu/compiler/representation/processor.h"

#include <signal.h>

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/constant_processor.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/representation/memory.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"

namespace {

using ir_testing::FatalTextTest;

InstructionModifiers Modifiers(std::vector<int> bits) {
  InstructionModifiers modifiers;
  for (int bit : bits) modifiers.Set(bit);
  // Runs once the bits are in. With no width bit the dumps below come out as 16-bit words, while
  // b8, b32 and b64 keep their own width.
  modifiers.UpdateWithDefaultWidth();
  return modifiers;
}

// ---------------------------------------------------------------------------------------------
// Lane ids and groups.

TEST(ProcessorTest, LaneIdsCountTheHaloColumns) {
  // Width 16 plus 4 halo columns makes rows of 20 ids, and height 8 plus 2 halo rows makes 10
  // rows. Lane (3, 2) is therefore 3 + 20 * 2 = 43.
  Processor processor(0, 16, 8, 4, 2);
  EXPECT_EQ(processor.GetLaneId(ExecutionContext{&processor, 3, 2}), 43);
  EXPECT_EQ(processor.GetLaneCoordinates(43), std::make_pair(3, 2));
  for (int32_t y = 0; y < 10; ++y) {
    for (int32_t x = 0; x < 20; ++x) {
      const int64_t id = processor.GetLaneId(ExecutionContext{&processor, x, y});
      EXPECT_EQ(id, x + 20 * y);
      EXPECT_EQ(processor.GetLaneCoordinates(id), std::make_pair(x, y));
    }
  }
  EXPECT_EQ(processor.GetLaneArray(), (std::array<int32_t, 4>{0, 0, 16, 8}));
  // The range holds first and last x, then first and last y, both ends included: 5 + 16 - 1 = 20
  // and -2 + 8 - 1 = 5. The halo does not widen it.
  EXPECT_EQ(processor.GetLaneRange(5, -2), (std::array<int64_t, 4>{5, 20, -2, 5}));
  // With 1 by 1 groups only bit 0 of a mask counts.
  EXPECT_TRUE((ExecutionContext{&processor, 5, 1}.IsLaneEnabled(1)));
  EXPECT_FALSE((ExecutionContext{&processor, 5, 1}.IsLaneEnabled(2)));
}

// Overrides the group size to 2 by 2, so that lane ids run through one group before the next
// begins. The 4 by 4 lanes form two rows of two groups, without a halo.
class GroupedProcessor : public Processor {
 public:
  GroupedProcessor() : Processor(0, 4, 4, 0, 0) {}
  int32_t GetGroupWidth() const override { return 2; }
  int32_t GetGroupHeight() const override { return 2; }
};

TEST(ProcessorTest, GroupsHaveConsecutiveLaneIds) {
  GroupedProcessor processor;
  // Row length 2 groups: lane (3, 1) is lane 3 of group 1.
  EXPECT_EQ(processor.GetLaneId(ExecutionContext{&processor, 3, 1}), 7);
  EXPECT_EQ(processor.GetLaneCoordinates(7), std::make_pair(3, 1));
  // Lane (0, 2) opens the second row of groups. Two groups of 4 lanes come before it, hence id 8.
  EXPECT_EQ(processor.GetLaneId(ExecutionContext{&processor, 0, 2}), 8);
  EXPECT_EQ(processor.GetGroupSize(), 4);
  // Within its group the lane (3, 1) sits at (1, 1), which is index 1 + 2 * 1 = 3. Bit 3 (0x8)
  // decides for it, and 0x7 covers just the other three lanes.
  EXPECT_TRUE((ExecutionContext{&processor, 3, 1}.IsLaneEnabled(0x8)));
  EXPECT_FALSE((ExecutionContext{&processor, 3, 1}.IsLaneEnabled(0x7)));
}

// ---------------------------------------------------------------------------------------------
// State.

TEST(ProcessorTest, HaltStallAssertAndReset) {
  Processor processor(0, 2, 2, 0, 0);
  processor.SetPc(5);
  processor.Halt();
  EXPECT_TRUE(processor.halted());
  // The stop position is one below the pc at the moment of the halt: the pc has already moved on
  // to 5 when instruction 4 stops the processor.
  EXPECT_EQ(processor.GetStopPc(), 4);
  processor.ClearHalt();
  EXPECT_FALSE(processor.halted());

  // Both asserts run under one capture, so the exact match also proves that the passing one prints
  // nothing.
  testing::internal::CaptureStdout();
  processor.Assert(true, "never");
  processor.Assert(false, "x");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Assertion Failure: x\n");
  EXPECT_TRUE(processor.halted());
  EXPECT_TRUE(processor.assertion_failed());
  // Clearing the halt takes the assertion flag with it, so a later halt is not mistaken for a
  // failed assertion.
  processor.ClearHalt();
  EXPECT_FALSE(processor.halted());
  EXPECT_FALSE(processor.assertion_failed());

  processor.SetPc(9);
  processor.Stall();
  EXPECT_TRUE(processor.stalled());
  EXPECT_EQ(processor.GetStopPc(), 8);

  // Dirties the jump target, the current index and the invalid-program flag, so that Reset has
  // something to undo in each. After it the index and the stop position are -1, meaning no
  // instruction yet.
  processor.SetJumpTarget(3);
  processor.SetCurrentIndex(2);
  processor.ReportInvalidProgram("bad");
  EXPECT_TRUE(processor.halted());
  processor.Reset();
  EXPECT_EQ(processor.GetPc(), 0);
  EXPECT_EQ(processor.GetCurrentIndex(), -1);
  EXPECT_EQ(processor.GetStopPc(), -1);
  EXPECT_FALSE(processor.halted());
  EXPECT_FALSE(processor.invalid_program());

  // Setting slot 3 grows the list to 4 entries, even for a null instruction.
  processor.SetInstruction(3, nullptr);
  EXPECT_EQ(processor.instructions().size(), 4u);
  processor.SetOrigin(7, -3);
  EXPECT_EQ(processor.GetOrigin(0), 7);
  EXPECT_EQ(processor.GetOrigin(1), -3);
  processor.SetIsFirst(false, true);
  EXPECT_FALSE(processor.IsFirst(0));
  EXPECT_TRUE(processor.IsFirst(1));
  EXPECT_EQ(processor.GetIsaVersion(), 0);
  EXPECT_FALSE(processor.GetStatus(0));
}

// ---------------------------------------------------------------------------------------------
// Dumps.

TEST(ProcessorTest, DumpTexts) {
  const Array2d<int64_t> two_by_two = {{1, 2}, {3, 4}};
  // A dump of several rows starts with a newline so that the rows line up below each other; a
  // single row stays on the line of whatever precedes it.
  EXPECT_EQ(Processor::DumpText(Modifiers({}), two_by_two, nullptr), "\n0001 0002\n0003 0004\n");
  EXPECT_EQ(Processor::DumpText(Modifiers({}), {{5}}, nullptr), "0005\n");
  EXPECT_EQ(Processor::DumpText(Modifiers({INSTRUCTION_MODIFIER_b64}), {{-1}}, nullptr), "ffffffffffffffff\n");
  // Values are cut to the width of the modifiers: 0x1FF keeps its low 8 bits, ff.
  EXPECT_EQ(Processor::DumpText(Modifiers({INSTRUCTION_MODIFIER_b8}), {{0x1FF}}, nullptr), "ff\n");
  EXPECT_EQ(Processor::DumpText(Modifiers({INSTRUCTION_MODIFIER_b32}), {{0x12}}, nullptr), "00000012\n");

  DumpMask mask;
  mask.width = 2;
  mask.height = 1;
  mask.bits = {true, false};
  // A disabled cell prints one dot for each digit it would have taken, which keeps the columns
  // aligned.
  EXPECT_EQ(Processor::DumpText(Modifiers({}), {{1, 2}}, &mask), "0001 ....\n");
  // Cells outside the mask's extent are enabled.
  mask.bits = {false, false};
  EXPECT_EQ(Processor::DumpText(Modifiers({}), {{1, 2, 3}}, &mask), ".... .... 0003\n");

  const InstructionModifiers half = Modifiers({INSTRUCTION_MODIFIER_fp});
  EXPECT_EQ(Processor::DumpText(half, {{0x3C00}}, nullptr), "  1.00\n");
  // 0xBA00 has the sign set, exponent 2^-1 and mantissa 1.5, so it reads -0.75. Infinities are
  // padded to the same six characters.
  EXPECT_EQ(Processor::DumpText(half, {{0xBA00, 0x7C00, 0xFC00}}, nullptr), " -0.75    inf   -inf\n");
  EXPECT_EQ(Processor::DumpText(half, {{0x0001}}, nullptr), "  0.00\n");  // subnormal
  mask.bits = {false, true};
  EXPECT_EQ(Processor::DumpText(half, {{0x3C00, 0x4000}}, &mask), "......   2.00\n");
  const InstructionModifiers single = Modifiers({INSTRUCTION_MODIFIER_fp, INSTRUCTION_MODIFIER_b32});
  // Six characters are a minimum and not a limit: -100.00 needs seven and is printed in full.
  EXPECT_EQ(Processor::DumpText(single, {{0x40490FDB}, {0xC2C80000}}, nullptr), "\n  3.14\n-100.00\n");
}

TEST(ProcessorTest, FormatLaneValues) {
  // At 16 bits 0x12345 loses its top digit and -1 prints as ffff; the same values at 32 bits below
  // keep all their digits.
  EXPECT_EQ(FormatLaneValues({{1, -1}, {0x12345, 4}}, false, 16, nullptr), "\n0001 ffff\n2345 0004\n");
  EXPECT_EQ(FormatLaneValues({{0x12345, -1}}, false, 32, nullptr), "00012345 ffffffff\n");
  EXPECT_EQ(FormatLaneValues({{0x3C00}}, true, 16, nullptr), "  1.00\n");
  EXPECT_EQ(FormatLaneValues({{0x40490FDB}}, true, 32, nullptr), "  3.14\n");
  DumpMask mask;
  mask.width = 2;
  mask.height = 1;
  mask.bits = {false, true};
  EXPECT_EQ(FormatLaneValues({{1, 2}}, false, 32, &mask), "........ 00000002\n");
}

TEST(ProcessorDeathTest, FormatLaneValuesOfOtherWidths) {
  for (int32_t bits : {8, 64}) {
    // The death test runs the call in a child process and matches its error output. Widths 8 and
    // 64 are refused here, although DumpText accepts them through the b8 and b64 modifiers.
    EXPECT_DEATH(FormatLaneValues({{1}}, false, bits, nullptr), "lane values of " + std::to_string(bits) + " bits");
  }
}

// ---------------------------------------------------------------------------------------------
// Running programs on the model without storage.

TEST(ProcessorTest, RunStopsAtTerminate) {
  Program program("p");
  // The program deletes its instructions in its destructor, so plain new is enough and nothing is
  // deleted here.
  program.Append(new snopInstruction());
  program.Append(new terminateInstruction());
  Processor processor(7, 2, 2, 0, 0);
  processor.Run(&program);
  EXPECT_TRUE(processor.halted());
  // The snop is at 0 and the terminate at 1. The processor stops on the terminate itself, so the
  // stop position and the current index are both 1.
  EXPECT_EQ(processor.GetStopPc(), 1);
  EXPECT_EQ(processor.GetCurrentIndex(), 1);
  EXPECT_EQ(processor.instructions().size(), 2u);
  EXPECT_EQ(program.back()->position(), 1);
  // A halted processor stays halted until cleared.
  EXPECT_TRUE(processor.Step());
}

TEST(ProcessorTest, LogWritesTheLaunchThenEveryStep) {
  Program program("p");
  program.Append(new snopInstruction());
  program.Append(new terminateInstruction());
  Processor processor(7, 2, 2, 0, 0);
  std::ostringstream log;
  // Logging has to start before Run, because StartLogging refuses once a program is set.
  processor.StartLogging(&log);
  processor.Run(&program);
  EXPECT_EQ(log.str(),
            "LAUNCH stp_id:7\n"
            "REGISTER stage:7 pc:0 reg:pc bits:16 0000\n"
            "REGISTER stage:7 pc:1 reg:pc bits:16 0001\n");
}

class ProcessorFatalTest : public FatalTextTest {};

TEST_F(ProcessorFatalTest, RefusedOperations) {
  Processor processor(0, 16, 8, 4, 2);
  EXPECT_FATAL(processor.GetOrigin(2), "processor.cc", "Check failed: dim < MAX_DIMENSIONS (2 vs. 2) ");
  EXPECT_FATAL(processor.IsFirst(-1), "processor.cc", "Check failed: dim >= 0 (-1 vs. 0) ");
  EXPECT_FATAL(processor.GetLaneCoordinates(-1), "processor.cc", "Check failed: id >= 0 ");
  // Floating-point dumps exist for 16 and 32 bits; fp together with b8 reaches the unreachable
  // branch.
  EXPECT_FATAL(Processor::DumpText(Modifiers({INSTRUCTION_MODIFIER_fp, INSTRUCTION_MODIFIER_b8}), {{1}}, nullptr),
               "processor.cc", "Unreachable code ");
  EXPECT_FATAL(processor.ReadRegister(OPERAND_REGISTER_Temp, 3, 1, 2), "memory.cc",
               "Check failed: false Trying to read from inaccessible memory, index=3, x=1, y=2 from unknown");
  EXPECT_FATAL(processor.VoteMemory().Write(0, 0, 0, 1, "test"), "memory.cc",
               "Check failed: false Trying to write to inaccessible memory, index=0, x=0, y=0 from test");
  // Asking whether memory is readable is allowed without storage and answers false, while an
  // actual access is fatal.
  EXPECT_FALSE(processor.LocalMemory().IsReadable(0, 0, 0));
  EXPECT_FALSE(processor.LocalMemory().IsReadableDivergent(0, 0, 0));

  Program program("p");
  program.Append(new snopInstruction());
  processor.SetProgram(&program);
  std::ostringstream log;
  EXPECT_FATAL(processor.StartLogging(&log), "processor.cc",
               "Check failed: !program_ Logging must begin before the program is set");
  // Stepping past the last instruction stops the program.
  processor.Start(&program);
  // The first step runs the snop at index 0. The second asks for index 1 in a list of one
  // instruction and fails the bounds check.
  processor.Step();
  EXPECT_FATAL(processor.Step(), "processor.cc",
               "Check failed: index >= 0 && static_cast<size_t>(index) < instructions_.size() ");
}

// ---------------------------------------------------------------------------------------------
// The constant processor and constant evaluation.

class ConstantEvaluationTest : public FatalTextTest {
 protected:
  // Takes ownership and returns the pointer with its own type, so a fresh operand can be passed on
  // within one expression.
  template <typename Kind>
  Kind* Own(Kind* operand) {
    operands_.emplace_back(operand);
    return operand;
  }
  Operand* C(int64_t value) { return Own(new ConstantOperand(value)); }

  // Builds an instruction that belongs to program_ but is not in its list, so ownership stays with
  // instructions_. Inputs are added in the order given, which is the order the instruction reads
  // them.
  Instruction* Make(Instruction* instruction, std::vector<int> modifiers, std::vector<Operand*> inputs) {
    instructions_.emplace_back(instruction);
    instruction->set_program(&program_);
    for (int modifier : modifiers) instruction->AddModifier(modifier);
    for (Operand* input : inputs) instruction->AddInput(input);
    instruction->AddOutput(Own(new TempOperand(1)));
    return instruction;
  }

  std::optional<int64_t> Fold(Instruction* instruction) { return EvaluateConstantInstruction(&program_, instruction); }

  ~ConstantEvaluationTest() override {
    // Instructions go before the operands they refer to. Left to member order, operands_ is
    // declared last and would be destroyed first.
    instructions_.clear();
    operands_.clear();
  }

  Program program_{"p"};
  std::vector<std::unique_ptr<Instruction>> instructions_;
  std::vector<std::unique_ptr<Operand>> operands_;
};

TEST_F(ConstantEvaluationTest, FoldsThroughTheLaneSemantics) {
  EXPECT_EQ(Fold(Make(new addInstruction(), {}, {C(2), C(3)})), 5);
  // 127 + 1 = 128 does not fit signed 8 bits and wraps to -128.
  EXPECT_EQ(Fold(Make(new addInstruction(), {INSTRUCTION_MODIFIER_b8, INSTRUCTION_MODIFIER_s}, {C(127), C(1)})), -128);
  // Signed division rounds -3.5 down to -4. The remainder below follows -7 = 4 * -2 + 1 and comes
  // out positive.
  EXPECT_EQ(Fold(Make(new divInstruction(), {INSTRUCTION_MODIFIER_s}, {C(-7), C(2)})), -4);
  EXPECT_EQ(Fold(Make(new remInstruction(), {INSTRUCTION_MODIFIER_s}, {C(-7), C(-2)})), 1);
  // In half precision this is 1.5 * 2.0 = 3.0.
  EXPECT_EQ(Fold(Make(new mulfpInstruction(), {}, {C(0x3E00), C(0x4000)})), 0x4200);
  // The constant processor reports the first ISA version: f2 results keep 16 bits.
  EXPECT_EQ(Fold(Make(new madnnInstruction(), {INSTRUCTION_MODIFIER_f2, INSTRUCTION_MODIFIER_sat, INSTRUCTION_MODIFIER_b32},
                      {C(1000), C(1000), C(0)})),
            0xD090);
  // Positions see origin 0 and the lane (-1, -1).
  EXPECT_EQ(Fold(Make(new movInstruction(), {INSTRUCTION_MODIFIER_s}, {Own(new PositionOperand(0))})), -1);
  EXPECT_EQ(Fold(Make(new movInstruction(), {}, {Own(new ScalarPositionOperand(1))})), 0);
}

TEST_F(ConstantEvaluationTest, InvalidProgramsDeclineWithoutStopping) {
  Instruction* divide = Make(new divInstruction(), {}, {C(7), C(0)});
  // A declined fold must leave the instruction as it was, so the output has to be the same object
  // afterwards.
  Operand* const output = divide->Output(0);
  EXPECT_EQ(Fold(divide), std::nullopt);
  EXPECT_EQ(divide->Output(0), output);
  EXPECT_EQ(Fold(Make(new remInstruction(), {INSTRUCTION_MODIFIER_s}, {C(-1), C(0)})), std::nullopt);
  EXPECT_EQ(Fold(Make(new divwInstruction(), {}, {C(1), C(0), C(0), C(0)})), std::nullopt);
  // Saturation at a width the multiply-accumulate leaves unsettled (34 - 4 bits).
  EXPECT_EQ(Fold(Make(new madnnInstruction(), {INSTRUCTION_MODIFIER_f4, INSTRUCTION_MODIFIER_sat}, {C(1), C(1), C(1)})),
            std::nullopt);
  EXPECT_EQ(Fold(Make(new satuInstruction(), {INSTRUCTION_MODIFIER_b64}, {C(1), C(0)})), std::nullopt);
  // The constant processor is usable again afterwards.
  EXPECT_EQ(Fold(Make(new subInstruction(), {}, {C(9), C(4)})), 5);
  // Each declined fold above shares this one processor, so a halt left behind would spoil later
  // folds of the same program.
  EXPECT_FALSE(program_.ConstantContext().processor_->halted());
}

TEST_F(ConstantEvaluationTest, RegistersAndRunsAreRefused) {
  Instruction* add = Make(new addInstruction(), {}, {Own(new TempOperand(4)), C(1)});
  // The constant lane is (-1, -1), and the message prints both coordinates as unsigned 32-bit
  // numbers, hence 4294967295.
  EXPECT_FATAL(Fold(add), "memory.cc",
               "Check failed: false Trying to read from inaccessible memory, index=4, x=4294967295, "
               "y=4294967295 from TempOperand::Read");
  Program program("q");
  program.Append(new snopInstruction());
  // The processor is a member of the program, so this pointer is good for as long as the program
  // lives.
  Processor* constant_processor = program.ConstantContext().processor_;
  EXPECT_EQ(constant_processor->id(), 1);
  EXPECT_EQ(constant_processor->GetWidth(), -1);
  EXPECT_EQ(constant_processor->GetProgram(), &program);
  EXPECT_FATAL(constant_processor->Run(&program), "constant_processor.cc", "Unimplemented code ");
}

}  // namespace
