// Fusion and bundling: which pairs fuse and which bundle, where the pair lands, its mnemonic, its
// text read back unchanged, and the same results on the stencil core.
#include "ipu/compiler/back_end/instruction_bundling.h"

#include <iterator>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/back_end/backend_test_util.h"
#include "ipu/compiler/representation/bundled_instruction.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

using testing::ParseTestProgram;
using testing::ProgramPtr;

class InstructionBundlingTest : public ir_testing::FatalTextTest {};

// Lane-varying t20 to t22 and scalar st20, st21 from scalar memory, made by instructions that
// neither fuse nor bundle, so that every register the cases read has a producer.
constexpr char kPrologue[] =
    "mul.b16 t20 <- lx, 3;\n"
    "mul.b16 t21 <- ly, 5;\n"
    "mul.b16 t22 <- lx, ly;\n"
    "ldu.b16 st20 <- 40;\n"
    "ldu.b16 st21 <- 41;\n";
// Index of a case's first instruction in the parsed list; it must equal the number of instructions
// in kPrologue, or the position checks look at the wrong one.
constexpr int kPrologueLength = 5;

ProgramPtr Parse(const std::string& body) { return ParseTestProgram(kPrologue + body); }

std::vector<testing::CoreInputRow> Rows() {
  std::vector<testing::CoreInputRow> rows(1);
  // These addresses match the prologue's two ldu instructions, so st20 is 7 and st21 is -3; a case
  // computing st20 + 3 yields 10.
  rows[0].scalar_memory = {{40, 7}, {41, -3}};
  return rows;
}

// The program's text, read back and printed again.
std::string ReadBack(const Program* program) {
  std::string text = program->ToString();
  return ParseTestProgram(text)->ToString();
}

int CountOpcode(const Program* program, int opcode) {
  int count = 0;
  for (const Instruction* inst : program->instructions()) count += inst->Opcode() == opcode ? 1 : 0;
  return count;
}

TEST_F(InstructionBundlingTest, WhichPairsFuse) {
  struct Row {
    const char* name;
    const char* text;
    const char* fused;  // the fused instruction's printed opcode part, or null when nothing fuses
  };
  // The add rows depend on where t1 arrives: max takes it as input 1, sub only as input 0. The
  // two-consumer row and the loop row are turned away by InstructionFusion::Translate before
  // CanBeFused is asked: t1 has two readers in one, and its reader has another block head in the
  // other.
  for (const Row& row : std::vector<Row>{
           {"add into a commutative max", "add.b16 t1 <- t20, t21;\nmax.b16 t2 <- t22, t1;\n", "add.b16&max.b16"},
           // mul carries no bundle-candidate trait in the opcode table.
           {"add into mul", "add.b16 t1 <- t20, t21;\nmul.b16 t2 <- t1, t22;\n", nullptr},
           {"add into sub as input 0", "add.b16 t1 <- t20, t21;\nsub.b16 t2 <- t1, t22;\n", "add.b16&sub.b16"},
           {"add into sub as input 1", "add.b16 t1 <- t20, t21;\nsub.b16 t2 <- t22, t1;\n", nullptr},
           {"compare into sel, its input 0 the sel's input 1",
            "slt.b16 p1 <- t20, t21;\nsel.b16 t2 <- p1, t20, t22;\n", "slt.b16&sel.b16"},
           {"compare into sel, another value the sel's input 1",
            "slt.b16 p1 <- t20, t21;\nsel.b16 t2 <- p1, t22, t20;\n", nullptr},
           {"a result with two consumers",
            "add.b16 t1 <- t20, t21;\nmax.b16 t2 <- t1, t22;\nmin.b16 t3 <- t1, t22;\n", nullptr},
           {"different widths", "add.b16 t1 <- t20, t21;\nmax.b32 t2 <- t1, t22;\n", nullptr},
           {"a consumer inside a loop",
            "add.b16 t1 <- t20, t21;\nmov.b16 st5 <- 0;\n"
            "loop.b16 handle6, st7, null, null <- null, st5, 2, 1;\n"
            "  max.b16 t2 <- t1, t22;\n"
            "endloop.b16 null, st5, null, null <- handle6, st7, 2, 1;\n",
            nullptr}}) {
    SCOPED_TRACE(row.name);
    ProgramPtr program = Parse(row.text);
    // Taken before the pass, because ExpectSameResults runs it on this same program and the checks
    // below see the rewritten list.
    const int before = program->GetInstructionCount();
    // t1 isn't compared, because a fused pair leaves no register holding it. The rows share one
    // list of result names, though only the two-consumer row writes t3.
    EXPECT_TRUE(testing::ExpectSameResults(testing::DefaultStencilProcessorDescription(), program.get(),
                                           [](Program* p) { testing::RunPass<InstructionFusion>(p); },
                                           Rows(), backend_testing::ResultRegisters(program.get(), {"t2", "t3"})));
    if (row.fused == nullptr) {
      EXPECT_EQ(CountOpcode(program.get(), OPCODE_FUSED), 0) << program->ToString();
      EXPECT_EQ(program->GetInstructionCount(), before);
      continue;
    }
    // The fused pair takes the producer's place; the consumer leaves the list.
    ASSERT_EQ(program->GetInstructionCount(), before - 1) << program->ToString();
    // With five prologue instructions and a pair, seven become six and the fused one sits at index
    // 5, where the add was.
    const Instruction* fused = *std::next(program->instructions().begin(), kPrologueLength);
    EXPECT_EQ(fused->Opcode(), OPCODE_FUSED) << program->ToString();
    EXPECT_EQ(fused->ToString().substr(0, fused->ToString().find(' ')), row.fused);
    EXPECT_NE(fused->ToString().find("bypass0"), std::string::npos) << fused->ToString();
    EXPECT_EQ(ReadBack(program.get()), program->ToString());
  }
}

// A consumer that reads a value made between the pair keeps its place; the producer joins it there.
TEST_F(InstructionBundlingTest, FusionWaitsForTheConsumersOtherInputs) {
  // The max also reads t3, which the xor makes after the add, so OtherInputsReadyAt returns false
  // and the max's place is used. At the add's place t3 would be read before it is written.
  ProgramPtr program = Parse("add.b16 t1 <- t20, t21;\nxor.b16 t3 <- t22, 5;\nmax.b16 t2 <- t1, t3;\n");
  EXPECT_TRUE(testing::ExpectSameResults(testing::DefaultStencilProcessorDescription(), program.get(),
                                         [](Program* p) { testing::RunPass<InstructionFusion>(p); },
                                         Rows(), backend_testing::ResultRegisters(program.get(), {"t2"})));
  ASSERT_EQ(program->GetInstructionCount(), kPrologueLength + 2);
  // Last in the list means after the xor; at the add's place the xor would be last instead.
  EXPECT_EQ(program->back()->Opcode(), OPCODE_FUSED) << program->ToString();
}

TEST_F(InstructionBundlingTest, WhichPairsBundle) {
  struct Row {
    const char* name;
    const char* text;
    int bundles_free;   // without generate_final_pisa: shared operands ignored
    int bundles_final;  // with it
  };
  // A 0 in the first count can't come from shared operands, which that mode ignores: in the chain,
  // the sub reads t1, so the add isn't ready until the sub has been scheduled. In the second
  // count, 1 against 2 or 3 against 4 blocks the pair, while t22 is no broadcast operand and
  // leaves nothing to compare.
  for (const Row& row : std::vector<Row>{
           {"two vector ops with different broadcast operands",
            "add.b16 t1 <- t20, 1;\nsub.b16 t2 <- t21, 2;\n", 1, 0},
           {"two vector ops with the same broadcast operand", "add.b16 t1 <- t20, 2;\nsub.b16 t2 <- t21, 2;\n", 1, 1},
           {"a vector op without a broadcast operand", "add.b16 t1 <- t20, t22;\nsub.b16 t2 <- t21, 2;\n", 1, 1},
           {"a scalar and a vector op", "add.s.b16 st1 <- st20, st21;\nsub.b16 t2 <- t21, 2;\n", 0, 0},
           {"two scalar ops with different immediates", "add.s.b16 st1 <- st20, 3;\nsub.s.b16 st2 <- st21, 4;\n", 1,
            0},
           {"a chain", "add.b16 t1 <- t20, 1;\nsub.b16 t2 <- t1, 2;\n", 0, 0},
           {"four independent ops", "add.b16 t1 <- t20, t21;\nsub.b16 t2 <- t21, t22;\nmax.b16 t3 <- t20, t22;\n"
                                    "min.b16 t4 <- t21, t20;\n", 2, 2}}) {
    SCOPED_TRACE(row.name);
    for (const bool final_pisa : {false, true}) {
      // Each mode needs a fresh program, since the pass rewrites the one it gets.
      ProgramPtr program = Parse(row.text);
      const int before = program->GetInstructionCount();
      TranslatorOptions options;
      // InstructionBundling inverts this flag: false makes it ignore shared operands, true makes
      // it compare them.
      options.generate_final_pisa_ = final_pisa;
      // Unlike fusion, bundling keeps the outputs of both members, so t1 can be compared here too.
      EXPECT_TRUE(testing::ExpectSameResults(
          testing::DefaultStencilProcessorDescription(), program.get(),
          [&](Program* p) {
            testing::RunPass<InstructionBundling>(p, testing::DefaultStencilProcessorDescription(), options);
          },
          Rows(), backend_testing::ResultRegisters(program.get(), {"t1", "t2", "t3", "t4", "st1", "st2"})));
      const int bundles = final_pisa ? row.bundles_final : row.bundles_free;
      EXPECT_EQ(CountOpcode(program.get(), OPCODE_BUNDLED), bundles) << final_pisa << "\n" << program->ToString();
      // Each bundle replaces two list entries with one: nine instructions with two bundles become
      // seven.
      EXPECT_EQ(program->GetInstructionCount(), before - bundles);
      EXPECT_EQ(ReadBack(program.get()), program->ToString());
    }
  }
}

// Members keep program order: the earlier instruction is the bundle's first member.
TEST_F(InstructionBundlingTest, BundleMembersAndMnemonic) {
  // The immediates 1 and 2 differ, so this bundle forms only while shared operands are ignored.
  ProgramPtr program = Parse("add.b16 t1 <- t20, 1;\nsub.b16 t2 <- t21, 2;\nstu.b16 30 <- st20;\n");
  testing::RunPass<InstructionBundling>(program.get());
  BundledInstruction* bundle = nullptr;
  for (Instruction* inst : program->instructions()) {
    if (inst->Opcode() == OPCODE_BUNDLED) bundle = dynamic_cast<BundledInstruction*>(inst);
  }
  ASSERT_NE(bundle, nullptr) << program->ToString();
  EXPECT_EQ(bundle->Name(), "add&sub");
  // Scheduling backward, the sub is picked before the add and held as pending_second_; the add is
  // found as its partner and so becomes inst_a.
  EXPECT_EQ(bundle->inst_a()->Opcode(), OPCODE_add);
  EXPECT_EQ(bundle->inst_b()->Opcode(), OPCODE_sub);
  EXPECT_EQ(bundle->ToString(), "add.b16&sub.b16 t1, t2 <- t20, 1, t21, 2");
  // The constructor names any pair.
  BundledInstruction named(CreateInstruction(OPCODE_add), CreateInstruction(OPCODE_mul));
  EXPECT_EQ(named.Name(), "add&mul");
}

// The prototype is built before any scheduler exists, so its constructor check passes; the
// scheduler's fourth argument, false, asks for a forward run, and the check in Clone fails on it.
// One add is enough, since the run stops before a pair is looked for.
TEST_F(InstructionBundlingTest, ForwardSchedulesAreRefused) {
  EXPECT_FATAL(
      {
        ProgramPtr program = ParseTestProgram("add.b16 t1 <- t20, 1;\n");
        BundlingBlockScheduler prototype(true);
        InstructionScheduler scheduler(testing::DefaultStencilProcessorDescription(), TranslatorOptions(),
                                       program.get(), false, &prototype);
        scheduler.Schedule();
      },
      "instruction_bundling.cc", "Check failed: parent_ == nullptr || parent_->reverse() ");
}

}  // namespace
}  // namespace translation
