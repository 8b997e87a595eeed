/*
 * Tests the instruction builders, the modifier records, constant folding, the register kind names
 * and the I/O start input index. The fixture owns what a test makes: Keep records instructions and
 * Op records operands, and TearDown deletes both once the test body is done. Most expectations are
 * tables whose rows carry a name or value that is printed when a row fails.
 */
#include "ipu/compiler/representation/instruction_builder.h"

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/representation/program.h"

namespace {

// Deletes the instructions it is given and every operand they hold.
class BuilderTest : public ir_testing::FatalTextTest {
 protected:
  // An operand can be shared by several instructions and also be listed in made_, so the set keeps
  // it from being deleted twice. The operands are held before the instructions go, so that they
  // are still there for the last loop to delete.
  void TearDown() override {
    std::set<Operand*> operands(made_.begin(), made_.end());
    for (const Instruction* inst : built_) {
      operands.insert(inst->Inputs().begin(), inst->Inputs().end());
      operands.insert(inst->Outputs().begin(), inst->Outputs().end());
    }
    for (Operand* op : operands) op->Hold();
    for (Instruction* inst : built_) delete inst;
    for (Operand* op : operands) delete op;
  }
  // Hands the instruction to the fixture and returns it, so a builder call can be wrapped in
  // place.
  Instruction* Keep(Instruction* inst) {
    built_.push_back(inst);
    return inst;
  }
  template <typename T>
  T* Op(T* op) {
    made_.push_back(op);
    return op;
  }
  static std::vector<int> OutputTypes(const Instruction* inst) {
    std::vector<int> types;
    for (const Operand* output : inst->Outputs()) types.push_back(output->RegisterType());
    return types;
  }

  std::vector<Instruction*> built_;
  std::vector<Operand*> made_;
};

// The rows pair similar calls that differ in one respect: CreateSltw gives two Predicate outputs
// but BuildInstruction gives one for the same opcode, and shift gives a Shift output from a Shift
// input but a Temp from a Temp. The last row shows that BuildVectorInstruction keeps the requested
// Spill kind although both inputs are scalar.
TEST_F(BuilderTest, OutputKindsFollowTheOpcodeAndTheInputs) {
  const InstructionModifiers m = DefaultModifiers();
  Operand* s1 = Op(new ScalarTempOperand(1));
  Operand* s2 = Op(new ScalarTempOperand(2));
  Operand* v1 = Op(new TempOperand(1));
  Operand* sh = Op(new ShiftOperand(1));
  struct Case {
    const char* name;
    Instruction* inst;
    std::vector<int> types;
  } cases[] = {
      {"add scalar", CreateAdd(s1, s2), {OPERAND_REGISTER_ScalarTemp}},
      {"add vector", CreateAdd(m, v1, s2), {OPERAND_REGISTER_Temp}},
      {"slt", CreateSlt(v1, s1), {OPERAND_REGISTER_Predicate}},
      {"slt scalar", CreateSlt(s1, s2), {OPERAND_REGISTER_ScalarPredicate}},
      {"sltw", CreateSltw(m, v1, s1), {OPERAND_REGISTER_Predicate, OPERAND_REGISTER_Predicate}},
      {"build sltw", BuildInstruction(OPCODE_sltw, m, v1, s1), {OPERAND_REGISTER_Predicate}},
      {"addw", CreateAddw(m, v1, v1), {OPERAND_REGISTER_Temp, OPERAND_REGISTER_Temp}},
      {"shift of a shift register", CreateShift(m, sh, s1, s2), {OPERAND_REGISTER_Shift}},
      {"shift of a temp", CreateShift(m, v1, s1, s2), {OPERAND_REGISTER_Temp}},
      {"load", CreateLoad(m, s1, s2), {OPERAND_REGISTER_Temp}},
      {"ldu", CreateLdu(s1, s2), {OPERAND_REGISTER_ScalarTemp}},
      {"vector", BuildVectorInstruction(OPERAND_REGISTER_Spill, OPCODE_add, m, s1, s2), {OPERAND_REGISTER_Spill}},
  };
  for (const Case& c : cases) {
    Keep(c.inst);
    EXPECT_EQ(OutputTypes(c.inst), c.types) << c.name;
    EXPECT_EQ(c.inst->program(), nullptr) << c.name;
  }
  EXPECT_EQ(cases[1].inst->Inputs(), (std::vector<Operand*>{v1, s2}));
  // Fresh registers take the next index of their kind.
  EXPECT_GE(cases[0].inst->Output(0)->Index(), 1000);
}

TEST_F(BuilderTest, ModifierRecords) {
  EXPECT_EQ(DefaultModifiers().width_, 16);
  EXPECT_TRUE(DefaultModifiers().empty());
  EXPECT_TRUE(DefaultModifiers().execute_in_halo_);
  EXPECT_EQ(SignedB16Modifiers().ToString(), ".s.b16");
  EXPECT_TRUE(SignedB16Modifiers().signed_);
  EXPECT_EQ(UnsignedB16Modifiers().ToString(), ".b16");
  EXPECT_FALSE(UnsignedB16Modifiers().signed_);
  EXPECT_EQ(SignedB32Modifiers().width_, 32);
  // The input left out is null and is skipped; the modifiers given must reach the instruction in
  // place of the defaults.
  Instruction* add = Keep(CreateAdd(SignedB32Modifiers(), Op(new TempOperand(1))));
  EXPECT_EQ(add->modifiers().width_, 32);
}

TEST_F(BuilderTest, FoldsFreeStandingConstantTrees) {
  Program program;
  Instruction* context = new nopInstruction();
  program.Append(context);
  context->set_program(&program);
  // The tree is (2 + 3) * 4, built outside any program: the add folds to 5 first, then the mul to
  // 20.
  Instruction* add = Keep(CreateAdd(Op(new ConstantOperand(2)), Op(new ConstantOperand(3))));
  Instruction* mul = Keep(CreateMul(add->Output(0), Op(new ConstantOperand(4))));
  Operand* folded = FoldConstantOperand(context, mul->Output(0));
  ASSERT_TRUE(folded->IsConstant());
  EXPECT_EQ(folded->Index(), 20);
  EXPECT_EQ(folded->producer(), mul);
  // Folding also changed the mul's input. The fixture collects operands from the instructions at
  // the end, so it finds the new constants without their being passed to Op.
  EXPECT_TRUE(mul->Input(0)->IsConstant());
  EXPECT_EQ(mul->Input(0)->Index(), 5);

  // An instruction in a program is not folded.
  Instruction* inside = CreateAdd(Op(new ConstantOperand(2)), Op(new ConstantOperand(3)));
  program.Append(inside);
  inside->set_program(&program);
  Operand* kept = inside->Output(0);
  EXPECT_EQ(FoldConstantOperand(context, kept), kept);
  // The instruction was not given to Keep, so its operands are listed by hand; the two inputs are
  // in made_ already, which the set in TearDown allows.
  made_.push_back(kept);
  made_.push_back(inside->Input(0));
  made_.push_back(inside->Input(1));
  // A tree with a register leaf stays.
  Instruction* open = Keep(CreateAdd(Op(new ConstantOperand(2)), Op(new TempOperand(7))));
  EXPECT_EQ(FoldConstantOperand(context, open->Output(0)), open->Output(0));
}

TEST_F(BuilderTest, RegisterTypeNames) {
  struct Case {
    int type;
    const char* text;
  } cases[] = {{0, "OPERAND_REGISTER_NONE"},
               {1, "OPERAND_REGISTER_Temp"},
               {8, "OPERAND_REGISTER_PredicateBypass"},
               {16, "OPERAND_REGISTER_Vote"},
               {17, "OPERAND_REGISTER_LAST"},
               {18, ""},
               {-1, ""}};
  // Type 17 is the last one with a name; 18 and -1 lie just outside the range and must print
  // nothing.
  for (const Case& c : cases) {
    std::ostringstream os;
    PrintOperandRegisterType(os, c.type);
    EXPECT_EQ(os.str(), c.text) << c.type;
  }
}

// The indices are 7 plus 10, 13 or 15 register words. With both spanning and padding set the
// result is 22, as for padding alone. Each row goes through the template, which builds the
// registers from the description, and through the overload that takes the registers themselves.
TEST(StartIoTest, TrailingInputsFollowTheRegisterWords) {
  // Flags in description order: line-buffer-pool spanning, padding, check unimplemented fields.
  struct Description {
    bool lbp_spanning_supported_;
    bool padding_supported_;
    bool check_unimplemented_fields_;
  };
  struct Case {
    Description description;
    int32_t index;
  } const cases[] = {
      {{false, false, true}, 17},
      {{true, false, true}, 20},
      {{false, true, true}, 22},
      {{true, true, false}, 22},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StartIoTrailingInputIndex(c.description), c.index);
    EXPECT_EQ(StartIoTrailingInputIndex(SheetGeneratorRegisters(c.description)), c.index);
  }
}

}  // namespace
