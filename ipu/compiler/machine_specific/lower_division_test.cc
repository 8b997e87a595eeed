// The division lowering: every rewritten `div`, `rem` and `rsqrt` must compute on the stencil core
// what the instruction it replaces computes, lane by lane.
#include "ipu/compiler/machine_specific/lower_division.h"

#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/machine_specific/emulate_32bit_arithmetic.h"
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

constexpr int kLanes = 256;
// Dividends per lane in the sweeps: t0 .. t7.
constexpr int kInputs = 8;

void Lower(Program* program) {
  LowerDivision pass(program, false);
  pass.Translate();
}
void LowerWithAbsadd(Program* program) {
  LowerDivision pass(program, true);
  pass.Translate();
}

int Count(const Program* program, int opcode) {
  int n = 0;
  for (const Instruction* inst : program->instructions()) n += inst->Opcode() == opcode ? 1 : 0;
  return n;
}

// Runs `text` before and after the lowering over `rows`, comparing `results`; nothing of the
// replaced opcodes may remain.
void ExpectEquivalent(const std::string& text, const std::vector<CoreInputRow>& rows,
                      const std::vector<std::string>& results, void (*pass)(Program*) = Lower,
                      RowLayout layout = RowLayout::kOneRowPerLane) {
  ProgramPtr program = ParseTestProgram(text);
  EquivalenceOptions options;
  options.layout = layout;
  options.result_registers = results;
  ASSERT_TRUE(ExpectSameResults(DefaultStencilProcessorDescription(), program.get(), pass, rows, options)) << text;
  for (int opcode : {OPCODE_div, OPCODE_rem, OPCODE_divw, OPCODE_rsqrt}) EXPECT_EQ(Count(program.get(), opcode), 0);
}

// Every 16-bit value, kInputs per lane in t0 .. t7, over 65536 / (kLanes * kInputs) runs.
template <typename Check>
void SweepAllValues(const Check& check) {
  for (int chunk = 0; chunk < 65536 / (kLanes * kInputs); ++chunk) {
    std::vector<CoreInputRow> rows(kLanes);
    for (int lane = 0; lane < kLanes; ++lane) {
      for (int i = 0; i < kInputs; ++i) {
        rows[lane].registers["t" + std::to_string(i)] = (chunk * kInputs + i) * kLanes + lane;
      }
    }
    check(rows);
  }
}

// One run per divisor (each over every dividend).
class ConstantDivisorTest : public ::testing::TestWithParam<int> {};

TEST_P(ConstantDivisorTest, MatchesOverEveryDividend) {
  const int c = GetParam();
  // Quotient and remainder, unsigned and (below 32768, where the constant is positive) signed.
  std::string text;
  std::vector<std::string> results;
  int out = 10;
  for (int i = 0; i < kInputs; ++i) {
    for (const char* op : {"div", "rem"}) {
      for (const char* sign : {"", ".s"}) {
        if (c == 32768 && sign[0] != '\0') continue;
        const std::string r = "t" + std::to_string(out++);
        text += std::string(op) + ".b16" + sign + " " + r + " <- t" + std::to_string(i) + ", " + std::to_string(c) +
                ";\n";
        results.push_back(r);
      }
    }
  }
  SweepAllValues([&](const std::vector<CoreInputRow>& rows) { ExpectEquivalent(text, rows, results); });
}

std::vector<int> ConstantDivisors() {
  std::vector<int> divisors;
  for (int c = 1; c <= 64; ++c) divisors.push_back(c);
  for (int c : {255, 256, 1000, 32767, 32768}) divisors.push_back(c);
  return divisors;
}

INSTANTIATE_TEST_SUITE_P(Divisors, ConstantDivisorTest, ::testing::ValuesIn(ConstantDivisors()));

TEST(LowerDivisionTest, ConstantDivisionShapes) {
  // A power of two is one arithmetic shift; another constant a multiply by the magic number.
  ProgramPtr program = ParseTestProgram("div.b16.s t1 <- t0, 8;\n");
  Lower(program.get());
  EXPECT_EQ(Count(program.get(), OPCODE_shr), 1);
  EXPECT_EQ(program->instructions().size(), 1u);
  program = ParseTestProgram("rem.b16 t1 <- t0, 5;\n");
  Lower(program.get());
  EXPECT_EQ(Count(program.get(), OPCODE_madnw), 1);
  EXPECT_EQ(Count(program.get(), OPCODE_mul), 1);
  EXPECT_EQ(Count(program.get(), OPCODE_sub), 1);
}

// Pairs of (dividend, divisor) in t0 and t1, one lane each.
std::vector<CoreInputRow> RegisterPairs() {
  const std::vector<int64_t> dividends = {0, 1, -1, 7, -7, 2, -2, 32767, -32768, -32767, 1000, -1000, 12345, -5};
  const std::vector<int64_t> divisors = {1, -1, 2, -2, 3, -3, 7, -7, 32767, -32768, 255, -1000, 12345, 16};
  std::vector<CoreInputRow> rows;
  for (int64_t x : dividends) {
    for (int64_t y : divisors) {
      CoreInputRow row;
      row.registers = {{"t0", x & 0xFFFF}, {"t1", y & 0xFFFF}, {"t2", x & 0xFFFFFFFF}, {"t3", y & 0xFFFFFFFF}};
      rows.push_back(row);
    }
  }
  return rows;
}

constexpr char kNonZeroDivisors[] =
    "seq.b16 p0 <- t1, 0;\nsel.b16 t5 <- p0, 1, t1;\nseq.b32 p1 <- t3, 0;\nsel.b32 t6 <- p1, 1, t3;\n";

TEST(LowerDivisionTest, RegisterDivisorsGiveTheEuclideanQuotientAndRemainder) {
  for (void (*pass)(Program*) : {Lower, LowerWithAbsadd}) {
    for (const char* op : {"div", "rem"}) {
      for (const char* sign : {"", ".s"}) {
        // Lanes without a pair (the halo among them) divide by 1 rather than by zero.
        const std::string text = std::string(kNonZeroDivisors) + op + ".b16" + sign + " t10 <- t0, t5;\n" + op +
                                 ".b32" + sign + " t11 <- t2, t6;\n";
        ExpectEquivalent(text, RegisterPairs(), {"t10", "t11"}, pass);
      }
    }
  }
}

TEST(LowerDivisionTest, RegisterDivisionChainLengthFollowsTheWidth) {
  for (const auto& [text, divits] : std::vector<std::pair<std::string, int>>{
           {"div.b16 t2 <- t0, t1;\n", 8}, {"rem.b32 t2 <- t0, t1;\n", 16}, {"div.b16.s t2 <- t0, t1;\n", 8}}) {
    ProgramPtr program = ParseTestProgram(text);
    Lower(program.get());
    EXPECT_EQ(Count(program.get(), OPCODE_divit), divits) << text;
  }
  ProgramPtr program = ParseTestProgram("div.b16.s t2 <- t0, t1;\n");
  LowerWithAbsadd(program.get());
  EXPECT_EQ(Count(program.get(), OPCODE_absadd), 2);
  EXPECT_EQ(Count(program.get(), OPCODE_abs), 0);
}

// 32-bit (dividend, divisor) pairs as words: t0 dividend low, t1 divisor low, t2 dividend high,
// t3 divisor high, one lane each.
std::vector<CoreInputRow> WidePairs(bool signed_extras) {
  std::vector<uint32_t> values = {0, 1, 0xFFFF, 0x10000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 7, 2, 0x12345678, 0x8001, 0x12345};
  if (signed_extras) {
    for (uint32_t v : {0xFFFFFFF9u, 0xFFFFFFFEu, 0xFFFF8000u, 0xFFFEFFFFu}) values.push_back(v);
  } else {
    // Divisors below 2^17 lose a bit to the normalisation: the estimate can be 2 above the quotient.
    for (uint32_t v : {0xFFFFFFF9u, 0x1FFFFu, 0xFFFE0000u}) values.push_back(v);
  }
  std::vector<CoreInputRow> rows;
  for (uint32_t n : values) {
    for (uint32_t d : values) {
      CoreInputRow row;
      row.registers = {{"t0", n & 0xFFFF}, {"t1", d & 0xFFFF}, {"t2", n >> 16}, {"t3", d >> 16}};
      rows.push_back(row);
    }
  }
  return rows;
}

// t5 is the divisor's low word, made 1 where the divisor (t5, t3) would be 0; t6 is 1 where t1 is 0,
// else t1; t7 repeats the sign of t6.
constexpr char kWideDivisors[] =
    "or.b16 t4 <- t1, t3;\nseq.b16 p0 <- t4, 0;\nsel.b16 t5 <- p0, 1, t1;\n"
    "seq.b16 p1 <- t1, 0;\nsel.b16 t6 <- p1, 1, t1;\nshr.b16.s t7 <- t6, 15;\n";

int CountAfterLowering(const std::string& text, int opcode) {
  ProgramPtr program = ParseTestProgram(std::string(kWideDivisors) + text);
  Lower(program.get());
  return Count(program.get(), opcode);
}

TEST(LowerDivisionTest, WideDivisionOnEachPath) {
  for (void (*pass)(Program*) : {Lower, LowerWithAbsadd}) {
    for (const char* sign : {"", ".s"}) {
      const bool is_signed = sign[0] != '\0';
      const std::string divw = std::string("divw.b16") + sign + " t10, t11 <- t0, ";
      // The high word is read, so every path must give both words.
      const std::string use = "mov.b16 t12 <- t11;\n";
      // General: a divisor high word in a register.
      ExpectEquivalent(kWideDivisors + divw + "t5, t2, t3;\n" + use, WidePairs(is_signed), {"t10", "t11"}, pass);
      // Two words: a 16-bit divisor.
      ExpectEquivalent(kWideDivisors + divw + "t6, t2, 0;\n" + use, WidePairs(is_signed), {"t10", "t11"}, pass);
      // Constant divisors, narrow for a signed division when the high word extends the low one.
      for (const char* d : {"7, t2, 0", "65535, t2, 0", "-2, t2, -1", "2, t2, 0"}) {
        ExpectEquivalent(kWideDivisors + divw + d + ";\n" + use, WidePairs(is_signed), {"t10", "t11"}, pass);
      }
    }
    // A signed divisor sign-extended in a register.
    ExpectEquivalent(std::string(kWideDivisors) + "divw.b16.s t10, t11 <- t0, t6, t2, t7;\nmov.b16 t12 <- t11;\n", WidePairs(true),
                     {"t10", "t11"}, pass);
  }
}

TEST(LowerDivisionTest, GeneralWideDivisionOverSampledPairs) {
  // Dividends over the whole range, divisors with a non-zero high word of every length.
  uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&state]() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<uint32_t>(state >> 16);
  };
  for (int bits = 17; bits <= 32; ++bits) {
    std::vector<CoreInputRow> rows(kLanes);
    for (CoreInputRow& row : rows) {
      const uint32_t n = next();
      const uint32_t d = static_cast<uint32_t>((uint64_t{1} << (bits - 1)) | (next() & ((uint64_t{1} << (bits - 1)) - 1)));
      row.registers = {{"t0", n & 0xFFFF}, {"t1", d & 0xFFFF}, {"t2", n >> 16}, {"t3", d >> 16}};
    }
    for (const char* sign : {"", ".s"}) {
      ExpectEquivalent(std::string(kWideDivisors) + "divw.b16" + sign + " t10, t11 <- t0, t5, t2, t3;\nmov.b16 t12 <- t11;\n",
                       rows, {"t10", "t11"});
    }
  }
}

TEST(LowerDivisionTest, WideDivisionLowWordOnlyUsesOneChain) {
  // The dividend's high word must stay below the divisor for a 16-bit quotient.
  std::vector<CoreInputRow> rows;
  for (int64_t low : {0, 1, 7, 0x8000, 0xFFFF}) {
    for (int64_t high : {0, 1, 6}) {
      for (int64_t d : {7, 0x8000, 0xFFFF}) {
        CoreInputRow row;
        row.registers = {{"t0", low}, {"t1", d}, {"t2", high}, {"t3", 0}};
        rows.push_back(row);
      }
    }
  }
  const std::string text = "divw.b16 t10, t11 <- t0, t6, t2, 0;\nadd.b16 t12 <- t10, 0;\n";
  ExpectEquivalent(kWideDivisors + text, rows, {"t12"});
  EXPECT_EQ(CountAfterLowering(text, OPCODE_divit), 8);
  // With the high word in use: two chains.
  EXPECT_EQ(CountAfterLowering("divw.b16 t10, t11 <- t0, t6, t2, 0;\nmov.b16 t12 <- t11;\n", OPCODE_divit), 16);
  // The general path: clz, two chains, three products.
  const std::string general = "divw.b16 t10, t11 <- t0, t5, t2, t3;\n";
  EXPECT_EQ(CountAfterLowering(general, OPCODE_clz), 1);
  EXPECT_EQ(CountAfterLowering(general, OPCODE_divit), 16);
  EXPECT_EQ(CountAfterLowering(general, OPCODE_madnw), 3);
}

TEST(LowerDivisionTest, QuotientAndRemainderThroughThe32BitEmulation) {
  // A 32-bit div or rem becomes pair arithmetic around a divw, which this lowering then replaces:
  // the two passes in pipeline order must give the 32-bit results.
  const std::vector<uint32_t> dividends = {0, 1, 7, 0xFFFFFFF9, 0xFFFF, 0x10000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF,
                                           0x12345678};
  const std::vector<uint32_t> divisors = {1, 3, 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFF, 0x8000, 0x10000, 0x80000000,
                                          0x7FFFFFFF, 0x12345};
  std::vector<CoreInputRow> rows;
  for (uint32_t a : dividends) {
    for (uint32_t b : divisors) {
      CoreInputRow row;
      row.registers = {{"t0", a & 0xFFFF}, {"t1", a >> 16}, {"t2", b & 0xFFFF}, {"t3", b >> 16}};
      rows.push_back(row);
    }
  }
  // Every lane divides by a non-zero divisor.
  while (rows.size() < kLanes) rows.push_back(rows[rows.size() % 7]);
  for (const char* op : {"rem", "div"}) {
    for (const char* sign : {"", ".s"}) {
      const std::string text = "pack.b32 t10 <- t0, t1;\npack.b32 t11 <- t2, t3;\n" + std::string(op) + ".b32" + sign +
                               " t12 <- t10, t11;\nunpack.b16 t20, t21 <- t12;\n";
      ExpectEquivalent(
          text, rows, {"t20", "t21"}, [](Program* program) {
            Emulate32bitArithmetic emulation(program, false);
            emulation.Translate();
            Lower(program);
          });
    }
  }
}

TEST(LowerDivisionTest, ReciprocalSquareRootIsBitIdenticalOverEveryInput) {
  std::string text;
  std::vector<std::string> results;
  for (int i = 0; i < kInputs; ++i) {
    const std::string r = "t" + std::to_string(10 + i);
    text += "rsqrt.b16 " + r + " <- t" + std::to_string(i) + ";\n";
    results.push_back(r);
  }
  SweepAllValues([&](const std::vector<CoreInputRow>& rows) { ExpectEquivalent(text, rows, results); });
  ProgramPtr program = ParseTestProgram("rsqrt.b16 t1 <- t0;\n");
  Lower(program.get());
  // Two Newton steps of three products each, and the odd-exponent correction.
  EXPECT_EQ(Count(program.get(), OPCODE_madnw), 7);
}

TEST(LowerDivisionDeathTest, BadConstantDivisorsStop) {
  for (const auto& [text, message] : std::vector<std::pair<std::string, std::string>>{
           {"div.b16 t1 <- t0, 40000;\n", "Check failed: p < 16 "},
           {"div.b16 t1 <- t0, 0;\n", "v > 0"},
           {"rem.b16.s t1 <- t0, -3;\n", "v > 0"}}) {
    ProgramPtr program = ParseTestProgram(text);
    EXPECT_DEATH(Lower(program.get()), message) << text;
  }
}

}  // namespace
}  // namespace translation
