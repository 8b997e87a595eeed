// Bounds inference on programs read from text: the instruction rules, the storage check, buffer
// bounds and the linear form of a value through a loop counter.
#include "ipu/compiler/translation/bounds_inference.h"

#include <string>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/translation/loop_util.h"
#include "ipu/compiler/translation/toolkit_test_util.h"
#include "ipu/compiler/translation/translator.h"

namespace translation {
namespace {

using toolkit_testing::ParsedProgram;

// Value ranges of the symbols the cases read.
constexpr char kSymbols[] = R"(.symbol_bound __a 0 200
.symbol_bound __b -300 10
.symbol_bound __c 0 3
.symbol_bound __d 10 20
.symbol_bound __s 2 4
.symbol_bound __e 8 12
.symbol_bound __m -2 3
.symbol_bound __n 4 5
)";

struct RuleCase {
  const char* text;    // instructions; the checked one starts with `checked`
  const char* checked;
  int output;          // the output whose entry is checked
  Bounds expected;
};

TEST(BoundsInferenceTest, InstructionRules) {
  const RuleCase cases[] = {
      {"loop.b16 handle1, st2, null, null <- null, 0, 10, 1;\nendloop.b16 null, st3, null, null <- handle1, st2, 10, 1;\n",
       "loop", 1, Bounds(0, 9)},
      {"loop.b16 handle1, st2, null, null <- null, 0, 10, 1;\nendloop.b16 null, st3, null, null <- handle1, st2, 10, 1;\n",
       "loop", 0, Bounds(0, 0)},
      {"loop.b16 handle1, st2, null, null <- null, __s, __e, 1;\nendloop.b16 null, st3, null, null <- handle1, st2, __e, 1;\n",
       "loop", 1, Bounds(2, 11)},
      // Unsigned 8 bits: [0, 400] wraps to the storage range; saturation intersects.
      {"add.b8 t1 <- __a, __a;\n", "add", 0, Bounds(0, 255)},
      {"add.sat.b8 t1 <- __a, __a;\n", "add", 0, Bounds(0, 255)},
      {"add.s.b16 t1 <- __b, 0;\n", "add", 0, Bounds(-300, 10)},
      {"sub.s.b16 t1 <- __c, __d;\n", "sub", 0, Bounds(-20, -7)},
      {"mul.s.b32 t1 <- __m, __n;\n", "mul", 0, Bounds(-10, 15)},
      {"max.s.b16 t1 <- __b, __c;\n", "max", 0, Bounds(0, 10)},
      {"min.s.b16 t1 <- __b, __c;\n", "min", 0, Bounds(-300, 3)},
      // A comparison reads its inputs' bit patterns in its own signedness: a signed value wraps to
      // the top of an unsigned range, an unsigned one above 32767 to the bottom of a signed one.
      {"mov.s.b16 t2 <- __b;\nmin.b16 t1 <- t2, 32;\n", "min", 0, Bounds(0, 32)},
      {"sub.s.b16 t2 <- __c, 10;\nmax.b16 t1 <- t2, 5;\n", "max", 0, Bounds(65526, 65529)},
      {"sub.s.b16 t2 <- __c, 10;\nmin.b16 t1 <- t2, 5;\n", "min", 0, Bounds(5, 5)},
      {"mov.b16 t2 <- 40000;\nmin.s.b16 t1 <- t2, 5;\n", "min", 0, Bounds(-25536, -25536)},
      {"mov.b16 t2 <- 40000;\nmax.s.b16 t1 <- t2, -1;\n", "max", 0, Bounds(-1, -1)},
      // Another width keeps its bounds (how it is widened is not the comparison's).
      {"sub.s.b16 t2 <- __c, 10;\nmax.s.b32 t1 <- t2, 5;\n", "max", 0, Bounds(5, 5)},
      {"shl.b16 t1 <- __c, 2;\n", "shl", 0, Bounds(0, 12)},
      {"abs.s.b16 t1 <- __b;\n", "abs", 0, Bounds(0, 300)},
      {"mov.s.b16 t1 <- __b;\n", "mov", 0, Bounds(-300, 10)},
      {"mad.s.b16 t1 <- __c, __d, 1;\n", "mad", 0, Bounds(1, 61)},
      // sel takes the hull of its two values and ignores the predicate.
      {"sel.b16 t1 <- p0, __c, __d;\n", "sel", 0, Bounds(0, 20)},
      {"seq.b16 p1 <- __c, __d;\n", "seq", 0, Bounds(0, 1)},
      // A position is a signed 16-bit value, whatever was recorded.
      {"add.s.b32 t1 <- x, 0;\n", "add", 0, Bounds(-32768, 32767)},
      // Floating-point constants are bit patterns: halves are widened (1.0 + 2.0).
      {"addfp.fp.b16 t1 <- 15360, 16384;\n", "addfp", 0, Bounds(3.0, 3.0)},
      {"addfp.fp.b32 t1 <- 1065353216, 1065353216;\n", "addfp", 0, Bounds(2.0, 2.0)},
      // A value read before its producer is inferred (loop-carried) gets the storage range.
      {"add.s.b16 t1 <- t7, 1;\nmov.b16 t7 <- 3;\n", "add", 0, Bounds(-32768, 32767)},
      // An input from a buffer nothing has stored into is unbounded: the storage range.
      {"input.b16 t1 <- __buf, x, 1, 0, 1, y, 1, 0, 1, 0;\n", "input", 0, Bounds(0, 65535)},
      {"output.b16 __buf, x, 1, 0, 1, y, 1, 0, 1, 0 <- __a;\ninput.b16 t1 <- __buf, x, 1, 0, 1, y, 1, 0, 1, 0;\n",
       "input", 0, Bounds(0, 200)},
  };
  for (const RuleCase& c : cases) {
    ParsedProgram p(std::string(kSymbols) + c.text);
    BoundsInference(p.get()).Translate();
    Instruction* inst = p.Find(c.checked);
    ASSERT_NE(inst, nullptr);
    EXPECT_EQ(p->bounds()[inst->Output(c.output)->id()], c.expected) << c.text;
  }
}

TEST(BoundsInferenceTest, DebugLinesAndBufferHull) {
  ParsedProgram p(std::string(kSymbols) +
                  "output.b16 __buf, x, 1, 0, 1, y, 1, 0, 1, 0 <- __c;\n"
                  "output.s.b16 __buf, x, 1, 0, 1, y, 1, 0, 1, 2 <- __b;\n"
                  "input.s.b16 t1 <- __buf, x, 1, 0, 1, y, 1, 0, 1, 0;\n"
                  "add.b8 t2 <- __a, __a;\n");
  SetDebugOutput(true);
  ::testing::internal::CaptureStdout();
  BoundsInference(p.get()).Translate();
  const std::string printed = ::testing::internal::GetCapturedStdout();
  SetDebugOutput(false);
  EXPECT_EQ(p->buffer_bounds().at("__buf"), Bounds(-300, 10));
  EXPECT_NE(printed.find("Output buffer bound __buf[0]: 0 - 3\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("Output buffer bound __buf[2]: -300 - 10\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("Input buffer bound __buf: -300 - 10\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("Bounds for add.b8 t2 <- __a, __a : 0 - 255 (storage: 0 - 255 overflow)\n"),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find("Bounds for input.s.b16 t1 <- __buf, x, 1, 0, 1, y, 1, 0, 1, 0 : -300 - 10 "
                         "(storage: -32768 - 32767 )\n"),
            std::string::npos)
      << printed;

  // A second run keeps the buffer bounds and widens them.
  p->bounds().clear();
  BoundsInference(p.get()).Translate();
  EXPECT_EQ(p->buffer_bounds().at("__buf"), Bounds(-300, 10));
}

TEST(BoundsInferenceTest, InferBoundsFillsOnlyMissingEntriesWhileTranslateStartsEmpty) {
  ParsedProgram p(std::string(kSymbols) + "add.s.b16 t1 <- __c, 1;\nmul.s.b16 t2 <- t1, 2;\n");
  Operand* t1 = p.At(0)->Output(0);
  Operand* t2 = p.At(1)->Output(0);
  p->bounds()[t1->id()] = Bounds(5, 5);
  BoundsInference pass(p.get());
  pass.InferBounds();
  EXPECT_EQ(p->bounds()[t1->id()], Bounds(5, 5));
  EXPECT_EQ(p->bounds()[t2->id()], Bounds(10, 10));
  pass.Translate();
  EXPECT_EQ(p->bounds()[t1->id()], Bounds(1, 4));
  EXPECT_EQ(p->bounds()[t2->id()], Bounds(2, 8));

  // On demand: only the operand's producers are inferred.
  p->bounds().clear();
  pass.InferOperandBounds(t2);
  EXPECT_EQ(p->bounds()[t2->id()], Bounds(2, 8));
  EXPECT_EQ(p->bounds().count(p.At(0)->Input(1)->id()), 1u);
}

TEST(BoundsInferenceTest, ComputeValueBoundsThroughTheLoopCounter) {
  ParsedProgram p(std::string(kSymbols) + R"(loop.b16 handle1, st2, null, null <- null, 0, 10, 1;
  mul.b16 t1 <- st2, 4;
  add.b16 t2 <- t1, __c;
  mul.b16 t3 <- 3, st2;
  add.b16 t4 <- st2, __c;
  mul.b16 t5 <- t4, 4;
  shl.b16 t6 <- t4, 2;
  sub.b16 t7 <- t1, __c;
  mad.b16 t8 <- st2, 3, __c;
  add.b16 t9 <- __c, t1;
  mad.b16 t10 <- __c, 2, t1;
  add.b16 t11 <- __c, __d;
  mov.b16 t12 <- t2;
endloop.b16 null, st3, null, null <- handle1, st2, 10, 1;
)");
  BoundsInference(p.get()).Translate();
  Operand* counter = p.At(0)->Output(1);
  struct Case {
    const char* checked;
    bool ok;
    int32_t scale;
    Bounds offset;
  };
  const Case cases[] = {
      {"add.b16 t2", true, 4, Bounds(0, 3)},    {"mul.b16 t3", false, 1, Bounds(0, 0)},
      {"mul.b16 t5", true, 4, Bounds(0, 12)},   {"shl.b16 t6", true, 4, Bounds(0, 12)},
      {"sub.b16 t7", true, 4, Bounds(-3, 0)},   {"mad.b16 t8", true, 3, Bounds(0, 3)},
      {"add.b16 t9", true, 4, Bounds(0, 3)},    {"mad.b16 t10", true, 4, Bounds(0, 6)},
      {"add.b16 t11", false, 1, Bounds(0, 0)},  {"mov.b16 t12", true, 4, Bounds(0, 3)},
  };
  for (const Case& c : cases) {
    LinearValueBounds state;
    state.target = counter;
    EXPECT_EQ(ComputeValueBounds(&state, p.Find(c.checked)->Output(0)), c.ok) << c.checked;
    EXPECT_EQ(state.scale, c.scale) << c.checked;
    EXPECT_EQ(state.offset, c.offset) << c.checked;
  }
  // A symbol is its own target by name.
  LinearValueBounds by_name;
  by_name.target = p.Find("add.b16 t11")->Input(0);
  EXPECT_TRUE(ComputeValueBounds(&by_name, p.Find("add.b16 t2")->Input(1)));
}

}  // namespace
}  // namespace translation
