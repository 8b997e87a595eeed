// Decompositions of operands into base, scale, offset and symbols, their order, alignment, and
// the values their materialised forms compute on the stencil core.
#include "ipu/compiler/translation/operand_with_offset.h"

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/instruction_builder.h"
#include "ipu/compiler/translation/scalar_run_test_util.h"
#include "ipu/compiler/translation/toolkit_test_util.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

using pass_testing::RunScalar;
using pass_testing::SampleValues;
using toolkit_testing::ParsedProgram;

// A form without a base has a null operand, so a failed comparison prints "null" instead of
// dereferencing it.
std::string Text(const Operand* operand) { return operand == nullptr ? "null" : operand->ToString(); }

// The output of the last instruction of the program text.
Operand* LastResult(const ParsedProgram& p) { return p->instructions().back()->Output(0); }

// Walks the producers of the last result through adds and subs of a constant, and checks that a
// mov ends the walk at its source.
TEST(OperandWithOffsetTest, FollowsAddSubChainsAndOneMov) {
  struct Case {
    const char* text;
    const char* base;
    int64_t offset;
  };
  // The first row sums 3 - 5 = -2 on t0. In the second the mov leads to t1 and the walk stops
  // there, although t1 is itself an add; in the fourth an add is followed first and the mov after
  // it still leads to t0. A constant as first input, two registers or a mul stop the walk at once,
  // so the operand is its own base with offset 0.
  const Case cases[] = {
      {"add.b16 t1 <- t0, 3;\nsub.b16 t2 <- t1, 5;\n", "t0", -2},
      {"add.b16 t1 <- t0, 3;\nmov.b16 t2 <- t1;\n", "t1", 0},
      {"mov.b16 t1 <- t0;\nmov.b16 t2 <- t1;\n", "t1", 0},
      {"mov.b16 t1 <- t0;\nadd.b16 t2 <- t1, 4;\n", "t0", 4},
      {"add.b16 t2 <- 7, t0;\n", "t2", 0},
      {"add.b16 t2 <- t0, t3;\n", "t2", 0},
      {"mul.b16 t2 <- t0, 3;\n", "t2", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ParsedProgram p(c.text);
    const OperandWithOffset form = GetOperandWithOffset(LastResult(p));
    EXPECT_EQ(Text(form.base), c.base);
    EXPECT_EQ(form.offset, c.offset);
  }
  // The remaining inputs of the walk: a constant has no base and its value as offset, a register
  // without a producer is its own base, and null gives the default form.
  ParsedProgram p("add.b16 t2 <- t0, 9;\n");
  const OperandWithOffset constant = GetOperandWithOffset(p.At(0)->Input(1));
  EXPECT_EQ(constant.base, nullptr);
  EXPECT_EQ(constant.offset, 9);
  EXPECT_EQ(GetOperandWithOffset(p.At(0)->Input(0)), (OperandWithOffset{p.At(0)->Input(0), 0}));
  EXPECT_EQ(GetOperandWithOffset(nullptr), (OperandWithOffset{}));
}

TEST(OperandWithOffsetTest, AffineFormsAndTheirFallbacks) {
  struct Case {
    const char* text;
    const char* form;  // printed
  };
  // A division or right shift folds only when it divides both scale and offset: (t0*4+8)>>2 is
  // t0*1+2, but with 6 the result becomes its own base. A remainder folds when the divisor divides
  // the scale, leaving the offset's non-negative remainder: t0*8-3 by 4 gives 1. In the madnn row
  // (t0+1)*3+2 becomes t0*3+5. A zero divisor, a shift by 40, a second register, abs and mad.f1
  // all fall back to the operand itself.
  const Case cases[] = {
      {"mul.b16 t1 <- t0, 4;\nadd.b16 t2 <- t1, 8;\nshr.b16 t3 <- t2, 2;\n", "t0+2"},
      {"mul.b16 t1 <- t0, 4;\nadd.b16 t2 <- t1, 6;\nshr.b16 t3 <- t2, 2;\n", "t3+0"},
      {"mul.b16 t1 <- t0, 8;\nadd.b16 t2 <- t1, 5;\nrem.b16 t3 <- t2, 4;\n", "1"},
      {"mul.b16 t1 <- t0, 8;\nsub.b16 t2 <- t1, 3;\nrem.s.b16 t3 <- t2, 4;\n", "1"},
      {"mul.b16 t1 <- t0, 6;\nrem.b16 t3 <- t1, 4;\n", "t3+0"},
      {"shl.b16 t1 <- t0, 3;\nadd.b16 t2 <- t1, 1;\n", "t0*8+1"},
      {"mul.b16 t1 <- t0, 6;\ndiv.b16 t2 <- t1, 3;\nsub.b16 t3 <- t2, 1;\n", "t0*2+-1"},
      {"div.b16 t1 <- t0, 0;\n", "t1+0"},
      {"rem.b16 t1 <- t0, 0;\n", "t1+0"},
      {"add.b16 t1 <- t0, t5;\n", "t1+0"},
      {"mad.b16 t1 <- t0, 3, 2;\n", "t0*3+2"},
      {"add.b16 t1 <- t0, 1;\nmadnn.b16 t2 <- t1, 3, 2;\n", "t0*3+5"},
      {"mad.f1.b16 t1 <- t0, 3, 2;\n", "t1+0"},
      {"mul.f1.b16 t1 <- t0, 3;\n", "t0*3+0"},
      {"abs.b16 t1 <- t0;\n", "t1+0"},
      {"shl.b16 t1 <- t0, 40;\n", "t1+0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ParsedProgram p(c.text);
    std::ostringstream os;
    os << GetAffineForm(LastResult(p));
    EXPECT_EQ(os.str(), c.form);
  }
  ParsedProgram p("add.b16 t2 <- t0, 9;\n");
  std::ostringstream constant;
  constant << GetAffineForm(p.At(0)->Input(1), p.get());
  EXPECT_EQ(constant.str(), "9");
}

// A remainder by a power of two folds to a constant: the IR's remainder is never negative, so the
// form holds for negative dividends too.
TEST(OperandWithOffsetTest, FoldedRemainderMatchesTheExecutionModel) {
  ParsedProgram p(
      "mul.s.b32 st2 <- st1, 8;\nsub.s.b32 st3 <- st2, 3;\nrem.s.b32 st4 <- st3, 4;\nstu.b32 0 <- st4;\n"
      "terminate;\n");
  // st4 is (st1*8 - 3) rem 4. As 8 is a multiple of 4, st1 drops out and the form is the constant
  // 1 without a base.
  const AffineForm form = GetAffineForm(p.At(2)->Output(0));
  ASSERT_EQ(form.base, nullptr);
  // An input of 0 makes the dividend -3, where the C++ operator % would give -3 and the IR gives
  // 1. Folding with the wrong sign convention would show here.
  for (int64_t x : SampleValues()) {
    SCOPED_TRACE(x);
    EXPECT_EQ(RunScalar(p.get(), {x}, 1)[0], form.offset);
  }
}

TEST(OperandWithOffsetTest, MaterialisedFormsComputeTheOriginalValues) {
  // st3 and st5 are chains of adds and subs; the second and fourth stores (value input 1) are given
  // the materialised forms instead.
  ParsedProgram p(
      ".set __late=5 null[-1]\n"
      "add.s.b32 st2 <- st1, 3;\nsub.s.b32 st3 <- st2, 10;\nadd.s.b32 st4 <- st3, __late;\n"
      "sub.s.b32 st5 <- st4, 2;\nstu.b32 0 <- st3;\nstu.b32 1 <- st3;\nstu.b32 2 <- st5;\nstu.b32 3 <- st5;\n"
      "terminate;\n");
  // The pointer is taken before anything is inserted, and it serves both as the store to rewrite
  // and as the place for the new add. The offset below is 3 - 10 = -7.
  Instruction* second = p.At(5);
  const OperandWithOffset offset = GetOperandWithOffset(p.At(1)->Output(0));
  EXPECT_EQ(Text(offset.base), "st1");
  EXPECT_EQ(offset.offset, -7);
  ReplaceInput(second, 1, offset.Materialize(SignedB32Modifiers(), second));

  // Materialize has put an add before the second store, so the later positions have moved and this
  // store is found by its text. The instruction at 3 lies before the insertion and still produces
  // st5.
  Instruction* fourth = p.Find("stu.b32 3");
  const SymbolicOffset symbolic = GetSymbolicOffset(p.At(3)->Output(0), nullptr);
  EXPECT_EQ(Text(symbolic.base), "st1");
  // The constants sum to 3 - 10 - 2 = -9. __late must still count as unknown here: with a known
  // value of 5 it would fold into the offset as -4 and leave the map of added symbols empty.
  EXPECT_EQ(symbolic.offset, -9);
  ASSERT_EQ(symbolic.added.size(), 1u);
  EXPECT_EQ(symbolic.added.begin()->first, "__late");
  // The base's interval (as bounds inference records it) chooses the width of the offset's add.
  p->bounds()[symbolic.base->id()] = Bounds(9, 32767);
  ReplaceInput(fourth, 1, symbolic.Materialize(fourth));
  toolkit_testing::ExpectLinksConsistent(p.get());
  // The late symbol's value arrives before the run.
  p->symbol_table().RemoveSymbol("__late");
  p->AddSymbol("__late", 5, false);

  for (int64_t x : SampleValues()) {
    SCOPED_TRACE(x);
    const std::vector<int64_t> stored = RunScalar(p.get(), {x}, 4);
    EXPECT_EQ(stored[0], stored[1]);
    // The symbolic form is computed at the width the base's recorded interval asks for.
    if (x >= 9) { EXPECT_EQ(stored[2], stored[3]); }
  }
  // Without a base the materialised form is a constant and nothing is inserted.
  const size_t size = p->instructions().size();
  Operand* constant = OperandWithOffset{nullptr, 12}.Materialize(SignedB32Modifiers(), second);
  EXPECT_EQ(constant->ToString(), "12");
  EXPECT_EQ(OperandWithOffset({p.At(0)->Input(0), 0}).Materialize(SignedB32Modifiers(), second), p.At(0)->Input(0));
  EXPECT_EQ(p->instructions().size(), size);
  // No instruction took this constant, so the test frees it. The base returned for a zero offset
  // belongs to the program and must not be deleted.
  delete constant;
}

TEST(OperandWithOffsetTest, SymbolsCancelAndAreRecordedByName) {
  ParsedProgram p(
      ".set __s=3 null[-1]\n.set __k=4\n"
      "add.b16 t1 <- t0, __s;\nsub.b16 t2 <- t1, __s;\n"
      "sub.b16 t3 <- t0, __s;\n"
      "add.b16 t4 <- t0, __k;\nmov.b16 t5 <- t4;\nsub.b16 t6 <- t5, 1;\n"
      "add.b16 t7 <- t0, t9;\n");
  // t2 is t0 + __s - __s: the sub and the add meet under one name and cancel, so neither map keeps
  // an entry.
  const SymbolicOffset cancelled = GetSymbolicOffset(p.At(1)->Output(0), nullptr);
  EXPECT_EQ(Text(cancelled.base), "t0");
  EXPECT_EQ(cancelled.offset, 0);
  EXPECT_TRUE(cancelled.added.empty());
  EXPECT_TRUE(cancelled.subtracted.empty());

  const SymbolicOffset subtracted = GetSymbolicOffset(p.At(2)->Output(0), nullptr);
  EXPECT_TRUE(subtracted.added.empty());
  ASSERT_EQ(subtracted.subtracted.size(), 1u);
  EXPECT_EQ(subtracted.subtracted.begin()->first, "__s");

  // A symbol with a known value is a constant, and movs are followed.
  const SymbolicOffset known = GetSymbolicOffset(p.At(5)->Output(0), nullptr);
  EXPECT_EQ(Text(known.base), "t0");
  // __k counts as 4, so the offset is 4 - 1. The mov between the add and the sub does not end this
  // walk, unlike that of GetOperandWithOffset.
  EXPECT_EQ(known.offset, 3);
  EXPECT_TRUE(known.added.empty());

  // A second operand with a base stops the walk; so does a position in another block.
  EXPECT_EQ(Text(GetSymbolicOffset(p.At(6)->Output(0), nullptr).base), "t7");
  // A block head of its own puts the add that produces t1 in a different block from the position.
  // The walk from t2 then takes the sub but stops at t1.
  Instruction* elsewhere = p.At(0);
  std::unique_ptr<Instruction> block(CreateInstruction(OPCODE_block_start));
  elsewhere->set_block_head(block.get());
  EXPECT_EQ(Text(GetSymbolicOffset(p.At(1)->Output(0), p.At(1)).base), "t1");
  // The block start is destroyed before the program, so the instruction must let go of it first.
  elsewhere->set_block_head(nullptr);
}

// t0 is neither a constant nor a symbol, so neither operation has a rule for it.
TEST(OperandWithOffsetDeathTest, AddingAnOperandThatIsNoSymbolIsFatal) {
  ParsedProgram p("add.b16 t1 <- t0, 3;\n");
  SymbolicOffset form;
  EXPECT_DEATH(form.AddSymbol(p.At(0)->Input(0)), "Unreachable code");
  EXPECT_DEATH(form.SubtractSymbol(p.At(0)->Input(0)), "Unreachable code");
}

// The list pins the rank of each key: offset, number of added symbols, number of subtracted ones,
// then names. Hence {__b} added alone precedes {__a} added with {__a} subtracted, although __a is
// the smaller name.
TEST(OperandWithOffsetTest, SymbolicOffsetsOrderByOffsetThenSymbolCountsThenNames) {
  TempOperand x(1);
  SymbolOperand a("__a");
  SymbolOperand b("__b");
  // Fills the maps directly, without the cancelling of AddSymbol, so a name may stand on both
  // sides here.
  const auto form = [&](int64_t offset, std::vector<Operand*> added, std::vector<Operand*> subtracted) {
    SymbolicOffset result;
    result.base = &x;
    result.offset = offset;
    for (Operand* s : added) result.added.emplace(s->ToString(), s);
    for (Operand* s : subtracted) result.subtracted.emplace(s->ToString(), s);
    return result;
  };
  // Ascending.
  const std::vector<SymbolicOffset> ordered = {
      form(0, {}, {}),           form(0, {}, {&b}),     form(0, {&b}, {}),  form(0, {&a}, {&a}),
      form(0, {&b}, {&a}),       form(0, {&a, &a}, {}), form(0, {&a, &b}, {}), form(1, {}, {})};
  // Comparing every pair both ways, and each form with itself, also proves that the order is
  // irreflexive and asymmetric.
  for (size_t i = 0; i < ordered.size(); ++i) {
    for (size_t j = 0; j < ordered.size(); ++j) {
      EXPECT_EQ(ordered[i] < ordered[j], i < j) << i << " " << j;
    }
  }
  TempOperand other(0);
  SymbolicOffset by_base = form(5, {&a}, {});
  by_base.base = &other;  // "t0" before "t1" whatever the rest
  EXPECT_TRUE(by_base < form(0, {}, {}));
}

TEST(OperandWithOffsetTest, OrderIsStrictEvenForBasesThatPrintAlike) {
  TempOperand a(5);
  TempOperand b(5);  // prints as "t5" too
  TempOperand c(6);
  // The forms are pairwise different and mix the two "t5" bases. If those bases counted as
  // equivalent, {&b, 2} would tie with both {&a, 1} and {&a, 3}, which are ordered between
  // themselves, and a sorted container would misplace them.
  std::vector<OperandWithOffset> forms = {{&a, 3}, {&b, 2}, {&a, 1}, {&c, -4}, {nullptr, 7}, {&b, 9}};
  for (const OperandWithOffset& x : forms) {
    EXPECT_FALSE(x < x);
    for (const OperandWithOffset& y : forms) {
      if (x == y) continue;
      // Exactly one direction must hold for two different forms.
      EXPECT_NE(x < y, y < x) << Text(x.base) << x.offset << " " << Text(y.base) << y.offset;
      for (const OperandWithOffset& z : forms) {
        if (x < y && y < z) { EXPECT_TRUE(x < z); }
      }
    }
  }
  // Different texts decide before anything else; the same base goes by offset.
  EXPECT_TRUE((OperandWithOffset{nullptr, 7} < OperandWithOffset{&c, -4}));
  // The offsets 9 and -4 alone would give the opposite answer; "t5" before "t6" decides.
  EXPECT_TRUE((OperandWithOffset{&a, 9} < OperandWithOffset{&c, -4}));
  EXPECT_TRUE((OperandWithOffset{&a, 1} < OperandWithOffset{&a, 3}));
  const AffineForm scaled{&a, 2, 0};
  // Scale 1 against 2 decides, although offset 9 is greater than 0.
  EXPECT_TRUE((AffineForm{&a, 1, 9} < scaled));
  EXPECT_FALSE((scaled < AffineForm{&a, 1, 9}));
}

TEST(OperandWithOffsetTest, AlignmentComesFromTheBaseEntry) {
  struct Case {
    bool entry;
    int64_t factor, residue, offset, alignment;
    bool aligned;
  };
  // An entry (factor, residue) means base = factor*k + residue. With (4, 2) and offset 2 the value
  // is 4k+4, a multiple of 4; with (2, 0) it is 2k+2, which may be 2. (8, 1) plus 3 gives 8k+4.
  // Without an entry only alignment 1 is certain.
  const Case cases[] = {
      {true, 4, 2, 2, 4, true},  {true, 2, 0, 2, 4, false}, {true, 8, 1, 3, 4, true}, {true, 4, 2, 1, 4, false},
      {false, 0, 0, 0, 1, true}, {false, 0, 0, 0, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.factor << " " << c.residue << " " << c.offset << " " << c.alignment);
    ParsedProgram p("add.b16 t1 <- t0, 3;\n");
    Operand* x = p.At(0)->Input(0);
    if (c.entry) p->alignments()[x->id()] = Alignment(c.factor, c.residue);
    EXPECT_EQ((OperandWithOffset{x, c.offset}.IsAligned(c.alignment)), c.aligned);
    // A missing entry is recorded as (1, 0).
    EXPECT_EQ(p->alignments().at(x->id()).factor(), c.entry ? c.factor : 1);
  }
  EXPECT_TRUE((OperandWithOffset{nullptr, 12}.IsAligned(4)));
  EXPECT_FALSE((OperandWithOffset{nullptr, 13}.IsAligned(4)));
}

}  // namespace
}  // namespace translation
