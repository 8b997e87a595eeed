// The program verifier: each check's stop on a small broken program, and valid programs passing.
#include <functional>
#include <string>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/translation/lifetime_splitting.h"
#include "ipu/compiler/translation/toolkit_test_util.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

using toolkit_testing::ParsedProgram;

class VerifierTest : public ir_testing::FatalTextTest {};

// t0 is defined before the loop and read inside it without an import.
constexpr char kUnimported[] = R"(mov.b16 t0 <- 5;
mov.b16 st1 <- 0;
loop.b16 handle2, st2, null, null <- null, st1, 10, 1;
  add.b16 t3 <- t0, 1;
endloop.b16 null, st3, null, null <- handle2, st2, 10, 1;
)";

// t4 is made inside the loop and read after it; with `reload` it is reloaded from a spill slot
// that was filled from t0, which lives at the top level.
std::string ReadAfterLoop(bool reload) {
  return std::string("mov.b16 t0 <- 5;\nmov.b16 st1 <- 0;\n"
                     "loop.b16 handle2, st2, null, null, null <- null, st1, 10, 1, t0;\n") +
         (reload ? "  mmov.b16 spill1 <- t0;\n  mmov.b16 t4 <- spill1;\n" : "  mmov.b16 t4 <- t0;\n") +
         "endloop.b16 null, st3, null, null, null <- handle2, st2, 10, 1, t0;\nadd.b16 t3 <- t4, 1;\n";
}

TEST_F(VerifierTest, EachCheckStopsWithItsMessage) {
  struct Case {
    const char* name;
    std::string text;
    std::function<void(ParsedProgram&)> edit;
    std::string message;
  };
  const auto none = [](ParsedProgram&) {};
  const auto split = [](ParsedProgram& p) { p->set_has_split_lifetimes(); };
  const Case cases[] = {
      {"deleted input", "mov.b16 t0 <- 1;\nadd.b16 t1 <- t0, 1;\n", [](ParsedProgram& p) { p.At(1)->Input(1)->id_ = -1; },
       "Check failed: input->id() >= 0 (-1 vs. 0) Invalid id. Deleted operand?"},
      {"missing consumer", "mov.b16 t0 <- 1;\nadd.b16 t1 <- t0, 1;\nmul.b16 t2 <- t0, 2;\n",
       [](ParsedProgram& p) { p.At(0)->Output(0)->consumers_.RemoveFirst(p.At(1)); },
       "Check failed: input->consumers_.count(inst) > 0 Missing consumer for input t0 in add.b16 t1 <- t0, 1"},
      {"pinned", "mov.b16 t0 <- 1;\n", [](ParsedProgram& p) { p.At(0)->Pin(); }, "Check failed: !inst->IsPinned() "},
      {"bypass outside a bundle", "add.b16 t1 <- bypass0, 1;\n", none,
       "Check failed: inst->Opcode() == OPCODE_BUNDLED || inst->Opcode() == OPCODE_FUSED || inst->Opcode() == "
       "OPCODE_VLIW "},
      {"register without producer", "add.b16 t1 <- t0, 1;\n", none,
       "Check failed: !input->IsRegister() || input->producer_ != nullptr \ninput register 't0' has no producer\n"
       "add.b16 t1 <- t0, 1"},
      {"output without producer", "add.b16 t1 <- 1, 2;\n", [](ParsedProgram& p) { p.At(0)->Output(0)->producer_ = nullptr; },
       "Check failed: output->producer_ != nullptr NULL producer in output t1 of add.b16 t1 <- 1, 2"},
      {"missing import", kUnimported, split,
       "Check failed: block->HasInput(input) Instruction: add.b16 t3 <- t0, 1\nMissing import t0 in loop.b16 handle2, "
       "st2, null, null <- null, st1, 10, 1\n"},
      {"value from a block that is no spill reload", ReadAfterLoop(false), split,
       "Check failed: next direct_input: t4\ninst: add.b16 t3 <- t4, 1\ninput: t4\nproducer: mmov.b16 t4 <- t0\n"},
      {"compute on halo", "mov.b16 t0 <- 1;\nmov.b16 s0 <- t0;\nmov.b16 s1 <- s0;\n", none,
       "Check failed: !has_halo Attempt to compute on halo mov.b16 s1 <- s0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FATAL(
        {
          ParsedProgram p(c.text);
          c.edit(p);
          VerifyProgram(p.get(), false);
        },
        "translator_util.cc", c.message);
  }
}

TEST_F(VerifierTest, ValidProgramsPass) {
  const auto pass = [](const std::string& text, bool split, int type) {
    ParsedProgram p(text);
    if (split) p->set_has_split_lifetimes();
    p->set_type(type);
    VerifyProgram(p.get(), false);
  };
  // Constant and position outputs need no producer; an instruction without inputs computes on
  // nothing; a mov from a Temp into a Shift register is no halo computation.
  pass("mov.b16 t0 <- 1;\nmov.b16 s0 <- t0;\nmov.s.b16 sy <- 3;\nnop.b16;\n", true, PROGRAM_VISA);
  // Before lifetime splitting, or in a pISA program, imports are not checked.
  pass(kUnimported, false, PROGRAM_VISA);
  pass(kUnimported, true, PROGRAM_PISA);
  // A reloaded spill is followed back to the value it saved.
  pass(ReadAfterLoop(true), true, PROGRAM_VISA);
  // A bypass inside a bundle.
  pass("mov.b16 t1 <- 1;\nmov.b16 t2 <- 2;\nmov.b16 t4 <- 4;\nadd.b16&mul.b16 null, t5 <- t1, t2, bypass0, t4;\n", true,
       PROGRAM_VISA);
  // Final pISA programs are not verified, even with a dangling input.
  ParsedProgram final_pisa("add.b16 t1 <- t0, 1;\n");
  final_pisa->SetIntegerProperty("__option_final_pisa", 1);
  VerifyProgram(final_pisa.get(), false);
  // The halo check can be switched off.
  ParsedProgram halo("mov.b16 t0 <- 1;\nmov.b16 s0 <- t0;\nmov.b16 s1 <- s0;\n");
  VerifyProgram(halo.get(), true);
}

TEST_F(VerifierTest, LifetimeSplittingLeavesAVerifiableProgram) {
  ParsedProgram p(toolkit_testing::kNestedCarriedLoops);
  UpdateInstructionPositions(p.get());
  LifetimeSplitting(p.get()).Translate();
  VerifyProgram(p.get(), false);
}

TEST_F(VerifierTest, ColumnsThatDifferAreListedBeforeTheStop) {
  const std::string text = "mov.b16 t0 <- 5;\nmov.b16 st1 <- 0;\n"
                           "loop.b16 handle2, st2, null, null, null <- null, st1, 10, 1, t0;\n"
                           "endloop.b16 null, st3, null, null, null <- handle2, st2, 10, 1, t0;\n";
  // A dependency import without its export: the data columns still match.
  EXPECT_DEATH(
      {
        ParsedProgram p(text);
        p.Find("loop")->AddInput(new GenericDependency(7));
        VerifyProgram(p.get(), false);
      },
      ir_testing::Escaped("5:dep7:<missing>\n") + "(.|\n)*" +
          ir_testing::Escaped("Check failed: static_cast<size_t>(index) < output_operands_.size() "));
}

}  // namespace
}  // namespace translation
