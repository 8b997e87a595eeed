// Operand sanitising and type homogenisation: predicates where predicates are read, 0/1 data where
// data is read, vector predicates where vector instructions read them, each proved on the stencil
// core where the program runs.
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/machine_specific/homogenize_operand_types.h"
#include "ipu/compiler/machine_specific/sanitize_input_operands.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"

namespace translation {
namespace {

using testing::CoreInputRow;
using testing::DefaultStencilProcessorDescription;
using testing::EquivalenceOptions;
using testing::ExpectSameResults;
using testing::ParseTestProgram;
using testing::ProgramPtr;
using testing::RowLayout;
using testing::RunOnStencilCore;

void Homogenize(Program* program) {
  HomogenizeOperandTypes pass(program);
  pass.Translate();
}

// What the pass promises, over the whole program.
void ExpectHomogeneous(const Program* program) {
  for (const Instruction* inst : program->instructions()) {
    SCOPED_TRACE(inst->ToString());
    const int opcode = inst->Opcode();
    if ((inst->Meta() & META_PREDICATE_OUTPUT) != 0) { EXPECT_TRUE(inst->Output(0)->IsPredicate()); }
    if (opcode == OPCODE_sel) { EXPECT_TRUE(inst->Input(0)->IsPredicate()); }
    if (opcode == OPCODE_and || opcode == OPCODE_or || opcode == OPCODE_not) {
      EXPECT_FALSE(inst->Output(0)->IsPredicate());
    }
    if (opcode == OPCODE_pand || opcode == OPCODE_por || opcode == OPCODE_pnot) {
      for (const Operand* input : inst->Inputs()) EXPECT_FALSE(input->IsRegister() && !input->IsPredicate());
    }
    const bool vector_reader = !inst->IsScalar() && (opcode == OPCODE_sel || opcode == OPCODE_pand ||
                                                     opcode == OPCODE_por || opcode == OPCODE_pnot);
    for (size_t i = 0; i < inst->Inputs().size(); ++i) {
      const Operand* input = inst->Input(static_cast<int>(i));
      const bool scalar_predicate =
          input->IsPredicate() && (input->IsConstant()
                                       ? input->ConstantType() == OPERAND_CONSTANT_ScalarPredicateConstant
                                       : input->IsScalar());
      if (vector_reader) { EXPECT_FALSE(scalar_predicate) << "input " << i; }
      const bool reads_predicate = opcode == OPCODE_pand || opcode == OPCODE_por || opcode == OPCODE_pnot ||
                                   (opcode == OPCODE_sel && i == 0);
      if (!reads_predicate) {
        EXPECT_FALSE(input->IsData() && input->IsPredicate() && input->IsRegister()) << i;
      }
    }
  }
}

// Lanes with t0 and t1 over small signed values; p0 = t0 < t1 and p1 = t0 == t1 per lane, t2 is the
// low bit of t1 as data, sp0 is true and sp1 false.
std::vector<CoreInputRow> Rows() {
  std::vector<CoreInputRow> rows;
  for (int a : {-2, -1, 0, 1, 2, 7}) {
    for (int b : {-1, 0, 1, 3, 7}) {
      CoreInputRow row;
      row.registers = {{"t0", a}, {"t1", b}};
      rows.push_back(row);
    }
  }
  return rows;
}

constexpr char kPrologue[] =
    "slt.b16.s p0 <- t0, t1;\nseq.b16 p1 <- t0, t1;\nand.b16 t2 <- t1, 1;\n"
    "slt.b16 sp0 <- 1, 2;\nslt.b16 sp1 <- 2, 1;\nmov.b16 st3 <- 9;\n";

TEST(HomogenizeOperandTypesTest, ConversionsKeepWhatTheProgramComputes) {
  // Each rewritten program is run on the stencil core. What a predicate read as data gives is
  // what this pass settles (0 or 1), so those rows are compared with a reference program that
  // computes the 0/1 value without a predicate (the compare written into a data register).
  struct Case {
    const char* body;
    const char* reference;  // null: the program before the pass
    int opcode;             // an opcode the rewritten program must contain
  } const cases[] = {
      // Logic with a predicate result reads predicates: data through sne(x, 0).
      {"and.b16 p2 <- p0, t2;\nsel.b16 t20 <- p2, 5, 6;\n", nullptr, OPCODE_pand},
      {"or.b16 p2 <- p0, p1;\nsel.b16 t20 <- p2, 5, 6;\n", nullptr, OPCODE_por},
      {"not.b16 p2 <- p0;\nsel.b16 t20 <- p2, 5, 6;\n", nullptr, OPCODE_pnot},
      // Moves and arithmetic read 0/1 data in place of a predicate.
      {"mov.b16 t20 <- p0;\n", "slt.b16.s t20 <- t0, t1;\n", OPCODE_sel},
      {"mov.b16 st4 <- sp0;\nadd.b16 t20 <- t0, st4;\n", "add.b16 t20 <- t0, 1;\n", OPCODE_sel},
      {"add.b16 t20 <- t0, p0;\n", "slt.b16.s t9 <- t0, t1;\nadd.b16 t20 <- t0, t9;\n", OPCODE_sel},
      {"add.b16 st4 <- st3, sp1;\nadd.b16 t20 <- t0, st4;\n", "add.b16 t20 <- t0, 9;\n", OPCODE_sel},
      {"add.b16.s t20 <- t0, sp0;\n", "add.b16.s t20 <- t0, 1;\n", OPCODE_sel},
      // A select reads a vector predicate: data through sne, scalar predicates widened.
      {"sel.b16 t20 <- t2, t0, t1;\n", nullptr, OPCODE_sne},
      {"sel.b16 t20 <- sp0, t0, t1;\n", nullptr, OPCODE_sne},
      {"sel.b16 t20 <- sp1, st3, t1;\n", nullptr, OPCODE_mov},
      {"sel.b16 t20 <- spt, t0, t1;\n", nullptr, OPCODE_sel},
      {"sel.b16 t20 <- spf, t0, t1;\n", nullptr, OPCODE_sel},
      // Vector predicate logic reads vector predicates only.
      {"pand.b16 p2 <- p0, sp0;\nsel.b16 t20 <- p2, 5, 6;\n", nullptr, OPCODE_sne},
      {"por.b16 p2 <- p1, sp1;\nsel.b16 t20 <- p2, 5, 6;\n", nullptr, OPCODE_sne},
      // Comparisons and predicate logic written into data registers compute predicates; readers
      // of a predicate take it, readers of data its 0/1 value (one select reads it both ways).
      {"slt.b16.s t5 <- t0, t1;\nsel.b16 t20 <- t5, t0, 9;\n", nullptr, OPCODE_slt},
      {"seq.b16 t5 <- t0, t1;\nadd.b16 t20 <- t5, t0;\n", nullptr, OPCODE_sel},
      {"slt.b16.s t5 <- t0, t1;\nsle.b16.s t6 <- t0, 1;\npand.b16 t7 <- t5, t6;\nsel.b16 t20 <- t7, t1, 9;\n",
       nullptr, OPCODE_pand},
      {"slt.b16.s t5 <- t0, t1;\nsel.b16 t20 <- t5, t5, 7;\n", nullptr, OPCODE_sel},
      {"slt.b16 st5 <- st3, 10;\nadd.b16 t20 <- t0, st5;\n", nullptr, OPCODE_sel},
  };
  const StencilProcessorDescription description = DefaultStencilProcessorDescription();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ProgramPtr program = ParseTestProgram(std::string(kPrologue) + c.body);
    if (c.reference == nullptr) {
      EquivalenceOptions options;
      options.layout = RowLayout::kOneRowPerLane;
      options.result_registers = {"t20"};
      EXPECT_TRUE(ExpectSameResults(description, program.get(), Homogenize, Rows(), options));
    } else {
      Homogenize(program.get());
      ProgramPtr reference = ParseTestProgram(std::string(kPrologue) + c.reference);
      auto expected = RunOnStencilCore(description, *reference, Rows());
      auto actual = RunOnStencilCore(description, *program, Rows());
      ASSERT_TRUE(expected != nullptr && actual != nullptr);
      for (uint32_t y = 0; y < 2; ++y) {
        for (uint32_t x = 0; x < 16; ++x) {
          EXPECT_EQ(actual->Registers(OPERAND_REGISTER_Temp).Get(20, x, y),
                    expected->Registers(OPERAND_REGISTER_Temp).Get(20, x, y))
              << "lane " << x << ", " << y;
        }
      }
    }
    ExpectHomogeneous(program.get());
    bool found = false;
    for (const Instruction* inst : program->instructions()) found = found || inst->Opcode() == c.opcode;
    EXPECT_TRUE(found) << program->ToString();
  }
}

TEST(HomogenizeOperandTypesTest, ShapesOfTheConversions) {
  // and of a predicate and data: pand of the predicate and sne(data, 0).
  ProgramPtr logic = ParseTestProgram("and.b16 p2 <- p0, t2;\n");
  Homogenize(logic.get());
  ASSERT_EQ(logic->instructions().size(), 2u) << logic->ToString();
  const Instruction* sne = logic->front();
  const Instruction* pand = logic->back();
  EXPECT_EQ(sne->Opcode(), OPCODE_sne);
  EXPECT_EQ(sne->Input(0)->ToString(), "t2");
  EXPECT_EQ(sne->Input(1)->ToString(), "0");
  EXPECT_EQ(pand->Opcode(), OPCODE_pand);
  EXPECT_EQ(pand->Input(0)->ToString(), "p0");
  EXPECT_EQ(pand->Input(1), sne->Output(0));
  EXPECT_EQ(pand->Output(0)->ToString(), "p2");

  // A scalar mov of a scalar predicate: sel(p, 1, 0) held in a ScalarTemp.
  ProgramPtr move = ParseTestProgram("mov.b16 st4 <- sp0;\n");
  Homogenize(move.get());
  const Instruction* sel = move->front();
  ASSERT_EQ(sel->Opcode(), OPCODE_sel) << move->ToString();
  EXPECT_EQ(sel->Output(0)->RegisterType(), OPERAND_REGISTER_ScalarTemp);
  EXPECT_EQ(sel->Input(1)->ToString(), "1");
  EXPECT_EQ(sel->Input(2)->ToString(), "0");
  EXPECT_EQ(move->back()->Input(0), sel->Output(0));

  // A comparison into a data register read by a select only: the select reads the comparison's
  // new predicate, nothing is added.
  ProgramPtr compare = ParseTestProgram("slt.b16.s t5 <- t0, t1;\nsel.b16 t20 <- t5, t0, t1;\n");
  Homogenize(compare.get());
  ASSERT_EQ(compare->instructions().size(), 2u) << compare->ToString();
  EXPECT_EQ(compare->front()->Output(0)->RegisterType(), OPERAND_REGISTER_Predicate);
  EXPECT_EQ(compare->back()->Input(0), compare->front()->Output(0));

  // A vector select of a constant scalar predicate reads the vector constant of that value.
  ProgramPtr constant = ParseTestProgram("sel.b16 t20 <- spt, t0, t1;\n");
  Homogenize(constant.get());
  ASSERT_EQ(constant->instructions().size(), 1u) << constant->ToString();
  EXPECT_EQ(constant->front()->Input(0)->ConstantType(), OPERAND_CONSTANT_PredicateConstant);
  EXPECT_EQ(constant->front()->Input(0)->ToString(), "pt");
}

using HomogenizeOperandTypesDeathTest = ::testing::Test;

TEST_F(HomogenizeOperandTypesDeathTest, AnExclusiveOrOfPredicatesIsRefused) {
  EXPECT_DEATH(Homogenize(ParseTestProgram("xor.b16 p2 <- p0, p1;\n").get()), "Unimplemented code ");
}

TEST(SanitizeInputOperandsTest, SymbolsOf32BitSelectsAndOutputsBecomeRegisters) {
  const std::string text =
      ".buffer __o OUT[0].b32 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 32\n"
      "sel.b32 t2 <- __k, t0, t1;\nsel.b16 t3 <- __k, t0, t1;\n"
      "output.b32 __o, x, 1, 0, 1, y, 1, 0, 1, 0 <- __k;\n";
  TranslatorOptions off;
  off.emulate_32bit_ = false;
  ProgramPtr untouched = ParseTestProgram(text);
  const std::string before = untouched->ToString();
  SanitizeInputOperands(untouched.get(), off).Translate();
  EXPECT_EQ(untouched->ToString(), before);

  ProgramPtr program = ParseTestProgram(text);
  SanitizeInputOperands(program.get(), TranslatorOptions()).Translate();
  std::vector<const Instruction*> insts(program->instructions().begin(), program->instructions().end());
  ASSERT_EQ(insts.size(), 5u) << program->ToString();
  // sne(symbol, 0) into a ScalarPredicate with the select's modifiers.
  EXPECT_EQ(insts[0]->Opcode(), OPCODE_sne);
  EXPECT_EQ(insts[0]->Input(0)->ToString(), "__k");
  EXPECT_EQ(insts[0]->modifiers().width(), 32);
  EXPECT_EQ(insts[0]->Output(0)->RegisterType(), OPERAND_REGISTER_ScalarPredicate);
  EXPECT_EQ(insts[1]->Input(0), insts[0]->Output(0));
  // The 16-bit select keeps its symbol.
  EXPECT_EQ(insts[2]->Input(0)->ToString(), "__k");
  // The output stores a mov of the symbol.
  EXPECT_EQ(insts[3]->Opcode(), OPCODE_mov);
  EXPECT_EQ(insts[3]->Input(0)->ToString(), "__k");
  EXPECT_EQ(insts[3]->modifiers().width(), 32);
  EXPECT_EQ(insts[4]->Input(10), insts[3]->Output(0));
}

}  // namespace
}  // namespace translation
