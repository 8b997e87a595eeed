// The floating-point emulation: every emulated program runs on the stencil core and its exponent
// and mantissa pairs must match a reference of the software format exactly; where the operands
// and the result are finite binary32 numbers, the pair's value must also lie within the format's
// rounding of the single-precision result the core computes for the original instruction.
#include "ipu/compiler/machine_specific/emulate_floating_point.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/machine_specific/lowering_builders.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/translation/block_util.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"
#include "ipu/compiler/translation/translator.h"
#include "ipu/compiler/translation/translator_util.h"
#include "platform/ipu_core/stencil_core.h"

namespace translation {
namespace {

using testing::CoreInputRow;
using testing::DefaultStencilProcessorDescription;
using testing::ParseTestProgram;
using testing::ProgramPtr;
using testing::RunOnStencilCore;

// ---------------------------------------------------------------------------------------------
// Reference of the software format: value = m * 2^(e - 141), e a 16-bit unsigned number.

struct Pair {
  int64_t e = 0;
  int64_t m = 0;
  bool operator==(const Pair& o) const { return e == o.e && m == o.m; }
};

std::ostream& operator<<(std::ostream& os, const Pair& p) { return os << "(" << p.e << ", " << p.m << ")"; }

int64_t Wrap(int64_t e) { return e & 0xFFFF; }
int64_t Signed16(int64_t e) { return static_cast<int16_t>(static_cast<uint16_t>(e & 0xFFFF)); }

// floor(m / 2^k).
int64_t FloorShift(int64_t m, int64_t k) {
  if (k >= 62) return m < 0 ? -1 : 0;
  return m >> k;
}

int FloorLog2(int64_t v) { return 63 - __builtin_clzll(static_cast<uint64_t>(v)); }

// The binary32 pattern's pair: zero and subnormal exponents give (0, 0); exponent 255 gives the
// magnitude 0x4000 (infinity) or 0x7fff (NaN); others keep 14 fraction bits.
Pair Split(uint32_t bits) {
  const int64_t exponent = (bits >> 23) & 0xFF;
  const bool negative = (bits & 0x80000000u) != 0;
  if (exponent == 0) return {0, 0};
  int64_t magnitude = 0x4000 | ((bits >> 9) & 0x3FFF);
  if (exponent == 255) magnitude = (bits & 0x7FFFFF) == 0 ? 0x4000 : 0x7FFF;
  return {exponent, negative ? -magnitude : magnitude};
}

// The leading one of |m| moved to bit 14; a zero lowers the exponent by 15.
Pair Normalized(int64_t e, int64_t m) {
  if (m == 0) return {Wrap(e - 15), 0};
  const int s = 14 - FloorLog2(m < 0 ? -m : m);
  return {Wrap(e - s), s >= 0 ? m * (int64_t{1} << s) : m / 2};
}

// Products and quotients: below exponent 1 (or a zero above 254) (0, 0); above 254 saturated.
Pair Limited(const Pair& p) {
  const int64_t e = Signed16(p.e);
  if (e < 1 || (p.m == 0 && e > 254)) return {0, 0};
  if (e > 254) return {254, p.m < 0 ? -0x7FFF : 0x7FFF};
  return p;
}

Pair RefAdd(const Pair& a, const Pair& b, bool subtract) {
  const int64_t e1 = Wrap(std::max(a.e, b.e) + 1);
  const int64_t ma = FloorShift(a.m, e1 - a.e);
  const int64_t mb = FloorShift(b.m, e1 - b.e);
  return Normalized(e1, subtract ? ma - mb : ma + mb);
}

Pair RefMul(const Pair& a, const Pair& b) {
  const int64_t product = a.m * b.m;
  return Limited(Normalized(Wrap(a.e + b.e - 125), FloorShift(product, 16)));
}

Pair RefDiv(const Pair& a, const Pair& b) {
  const int64_t qa = std::abs(a.m);
  const int64_t qb = std::abs(b.m);
  if (qb == 0) return qa == 0 ? Pair{0, 0} : Pair{254, a.m < 0 ? -0x7FFF : 0x7FFF};
  const int64_t q = (qa << 14) / qb;
  const bool negative = (a.m < 0) != (b.m < 0);
  return Limited(Normalized(Wrap(a.e - b.e + 127), negative ? -q : q));
}

// (exponent xor sign mask):mantissa as a signed 32-bit key.
bool RefLess(const Pair& a, const Pair& b) {
  auto key = [](const Pair& p) {
    const uint32_t high = static_cast<uint32_t>((p.e ^ (p.m < 0 ? 0xFFFF : 0)) & 0xFFFF);
    return static_cast<int32_t>((high << 16) | static_cast<uint32_t>(p.m & 0xFFFF));
  };
  return key(a) < key(b);
}

double Value(const Pair& p) { return std::ldexp(static_cast<double>(p.m), static_cast<int>(Signed16(p.e)) - 141); }

float FloatOf(uint32_t bits) {
  float f = 0;
  std::memcpy(&f, &bits, sizeof(f));
  return f;
}

// ---------------------------------------------------------------------------------------------
// Running programs.

void Emulate(Program* program) {
  EmulateFloatingPoint pass(program);
  pass.Translate();
}

int Count(const Program* program, int opcode) {
  int n = 0;
  for (const Instruction* inst : program->instructions()) n += inst->Opcode() == opcode ? 1 : 0;
  return n;
}

Instruction* Find(const Program* program, int opcode) {
  for (Instruction* inst : program->instructions()) {
    if (inst->Opcode() == opcode) return inst;
  }
  return nullptr;
}

constexpr int64_t kReadout = 200;

// Runs `text` on the core before the pass (the single-precision results in st1 .. st<results>)
// and after it, where the program's one float dump has become a dumpswfp whose operands are copied
// to st200 and up. Returns the pairs of the dump, in order, and the single-precision results.
struct Outcome {
  std::vector<Pair> pairs;
  std::vector<uint32_t> singles;
  bool ok = false;
};

Outcome RunBothWays(const std::string& text, int results) {
  Outcome out;
  ProgramPtr program = ParseTestProgram(text);
  {
    std::unique_ptr<platform::StencilCore> core =
        RunOnStencilCore(DefaultStencilProcessorDescription(), *program, {CoreInputRow{}});
    if (core == nullptr) return out;
    for (int k = 1; k <= results; ++k) {
      out.singles.push_back(
          static_cast<uint32_t>(core->Registers(OPERAND_REGISTER_ScalarTemp).Get(static_cast<uint32_t>(k))));
    }
  }
  Emulate(program.get());
  VerifyProgram(program.get(), false);
  for (const Instruction* inst : program->instructions()) {
    EXPECT_FALSE(inst->IsFloatingPoint()) << inst->ToString();
    EXPECT_NE(inst->Opcode(), OPCODE_f2i) << inst->ToString();
  }
  Instruction* dump = Find(program.get(), OPCODE_dumpswfp);
  if (dump == nullptr) {
    ADD_FAILURE() << "no dumpswfp in\n" << program->ToString();
    return out;
  }
  const int n = static_cast<int>(dump->Inputs().size());
  for (int j = 0; j < n; ++j) {
    Instruction* copy = lowering::Build(OPCODE_mov, {dump->Input(j)}, &lowering::U16(), 0);
    copy->AddOutput(CreateScalarTempOperand(kReadout + j));
    InsertBefore(dump, copy);
  }
  std::unique_ptr<platform::StencilCore> core =
      RunOnStencilCore(DefaultStencilProcessorDescription(), *program, {CoreInputRow{}});
  if (core == nullptr) return out;
  for (int j = 0; j + 1 < n; j += 2) {
    auto read = [&](int k) {
      return core->Registers(OPERAND_REGISTER_ScalarTemp).Get(static_cast<uint32_t>(kReadout + k)) & 0xFFFF;
    };
    out.pairs.push_back({read(j), Signed16(read(j + 1))});
  }
  out.ok = true;
  return out;
}

// An operand of a case: a binary32 constant, or (with `zero_of`) the register holding
// subfp(bits, bits), a zero whose exponent is that of `bits` less 14.
struct Arg {
  uint32_t bits = 0;
  bool zero_of = false;
};

Arg C(uint32_t bits) { return {bits, false}; }
Arg ZeroOf(uint32_t bits) { return {bits, true}; }

Pair RefArg(const Arg& a) { return a.zero_of ? RefAdd(Split(a.bits), Split(a.bits), true) : Split(a.bits); }

bool IsFiniteNormal(uint32_t bits) {
  const uint32_t e = (bits >> 23) & 0xFF;
  return e != 0 && e != 255;
}

// Binary32 patterns of the edge table.
constexpr uint32_t kOne = 0x3F800000, kMinusOne = 0xBF800000, kTwo = 0x40000000, kMinusTwo = 0xC0000000;
constexpr uint32_t kHalf = 0x3F000000, kOneAndHalf = 0x3FC00000, kMinusOneAndHalf = 0xBFC00000;
constexpr uint32_t kThree = 0x40400000, kSeven = 0x40E00000, kThird = 0x3EAAAAAB;
constexpr uint32_t kZero = 0, kMinusZero = 0x80000000;
constexpr uint32_t kLargest = 0x7F7FFFFF, kMinusLargest = 0xFF7FFFFF;
constexpr uint32_t kSmallestNormal = 0x00800000, kMinusSmallestNormal = 0x80800000;
constexpr uint32_t kSubnormal = 0x00000001, kMinusSubnormal = 0x807FFFFF;
constexpr uint32_t kInfinity = 0x7F800000, kMinusInfinity = 0xFF800000, kNan = 0x7FC00000, kMinusNan = 0xFFC00001;
// 1 + 2^-14 (mantissa 0x4001, odd) and its negation; 1.99993896 (mantissa 0x7fff).
constexpr uint32_t kOddOne = 0x3F800200, kMinusOddOne = 0xBF800200, kNearlyTwo = 0x3FFFFE00;
constexpr uint32_t kMinusNearlyTwo = 0xBFFFFE00;
constexpr uint32_t kPow100 = 0x71800000, kPowMinus100 = 0x0D800000, kPow60 = 0x5D800000, kPowMinus60 = 0x21800000;
constexpr uint32_t kPow20 = 0x49800000, kMinusPow20 = 0xC9800000, kPowMinus20 = 0x35800000;

struct BinaryCase {
  Arg a;
  Arg b;
};

// The operands every binary routine is checked over: each value against each.
std::vector<BinaryCase> CrossProduct() {
  const std::vector<uint32_t> values = {kOne,  kMinusOne, kTwo,    kMinusTwo, kHalf,   kOneAndHalf,
                                        kThird, kSeven,   kZero,   kMinusZero, kOddOne, kMinusOddOne,
                                        kNearlyTwo, kMinusNearlyTwo, kPow20, kPowMinus20};
  std::vector<BinaryCase> cases;
  for (uint32_t a : values) {
    for (uint32_t b : values) cases.push_back({C(a), C(b)});
  }
  return cases;
}

// Range edges, special constants, zeros with several exponents, exponents far apart.
std::vector<BinaryCase> EdgeCases() {
  return {
      {C(kLargest), C(kTwo)},          {C(kMinusLargest), C(kTwo)},         {C(kLargest), C(kHalf)},
      {C(kLargest), C(kLargest)},      {C(kMinusLargest), C(kLargest)},     {C(kPow100), C(kPow100)},
      {C(kPow100), C(kPowMinus100)},   {C(kPowMinus100), C(kPowMinus100)},  {C(kPowMinus100), C(kPow100)},
      {C(kPow60), C(kPowMinus60)},     {C(kPowMinus60), C(kPow60)},         {C(kPow60), C(kPow60)},
      {C(kSmallestNormal), C(kHalf)},  {C(kSmallestNormal), C(kTwo)},       {C(kMinusSmallestNormal), C(kOne)},
      {C(kSmallestNormal), C(kSmallestNormal)}, {C(kSubnormal), C(kOne)},   {C(kMinusSubnormal), C(kTwo)},
      {C(kOne), C(kSubnormal)},        {C(kInfinity), C(kOne)},             {C(kMinusInfinity), C(kTwo)},
      {C(kNan), C(kOne)},              {C(kMinusNan), C(kOne)},             {C(kOne), C(kInfinity)},
      {C(kOne), C(kPow20)},            {C(kPow20), C(kPowMinus20)},         {C(kMinusPow20), C(kOne)},
      {ZeroOf(kOne), C(kOne)},         {ZeroOf(kPow100), C(kOne)},          {ZeroOf(kPowMinus20), C(kMinusTwo)},
      {C(kTwo), ZeroOf(kOne)},         {ZeroOf(kPow60), ZeroOf(kOne)},      {ZeroOf(kLargest), C(kLargest)},
      {C(kMinusOne), ZeroOf(kPow20)},  {ZeroOf(kSmallestNormal), C(kOne)},  {C(kOddOne), C(kMinusOddOne)},
      {C(kMinusNearlyTwo), C(kMinusNearlyTwo)}, {C(kNearlyTwo), C(kNearlyTwo)},
  };
}

std::string OperandText(const Arg& a, int* next_zero, std::string* prefix) {
  if (!a.zero_of) return std::to_string(a.bits);
  const std::string r = "st" + std::to_string((*next_zero)++);
  *prefix += "subfp.fp.b32 " + r + " <- " + std::to_string(a.bits) + ", " + std::to_string(a.bits) + ";\n";
  return r;
}

// The program of cases first .. first + n - 1: line(result register st<k>, predicate register
// sp<k>, operand a, operand b) for each, after the subtractions that make the zero operands, and a
// float dump of st1 .. st<n>.
std::string CasesProgram(const std::vector<BinaryCase>& cases, size_t first, size_t n,
                         const std::function<std::string(const std::string&, const std::string&, const std::string&,
                                                         const std::string&)>& line) {
  std::string prefix;
  std::string body;
  std::string dump = "dump.fp.b32 <- ";
  int next_zero = 100;
  for (size_t k = 0; k < n; ++k) {
    const BinaryCase& c = cases[first + k];
    const std::string r = "st" + std::to_string(k + 1);
    const std::string a = OperandText(c.a, &next_zero, &prefix);
    const std::string b = OperandText(c.b, &next_zero, &prefix);
    body += line(r, "sp" + std::to_string(k + 1), a, b);
    dump += (k == 0 ? "" : ", ") + r;
  }
  return prefix + body + dump + ";\n";
}

// Runs `mnemonic` over the cases in programs of a few cases each and compares with the reference
// and, where both operands and the result are finite normal numbers, with the single-precision
// result within `units` of the format's last place at the exponent `tolerance_exponent` gives.
template <typename Reference, typename Tolerance>
void CheckBinary(const std::string& mnemonic, const std::vector<BinaryCase>& cases, const Reference& reference,
                 const Tolerance& tolerance_exponent, int units) {
  constexpr size_t kPerProgram = 12;
  for (size_t first = 0; first < cases.size(); first += kPerProgram) {
    const size_t n = std::min(kPerProgram, cases.size() - first);
    const std::string text =
        CasesProgram(cases, first, n, [&](const std::string& r, const std::string&, const std::string& a,
                                          const std::string& b) {
          return mnemonic + ".fp.b32 " + r + " <- " + a + ", " + b + ";\n";
        });
    const Outcome out = RunBothWays(text, static_cast<int>(n));
    ASSERT_TRUE(out.ok) << text;
    ASSERT_EQ(out.pairs.size(), n) << text;
    for (size_t k = 0; k < n; ++k) {
      const BinaryCase& c = cases[first + k];
      const Pair a = RefArg(c.a);
      const Pair b = RefArg(c.b);
      const Pair expected = reference(a, b);
      EXPECT_EQ(out.pairs[k], expected) << mnemonic << " " << std::hex << c.a.bits << (c.a.zero_of ? "z" : "") << ", "
                                        << c.b.bits << (c.b.zero_of ? "z" : "") << std::dec << " a=" << a << " b=" << b;
      const float single = FloatOf(out.singles[k]);
      const bool comparable = (c.a.zero_of || IsFiniteNormal(c.a.bits) || (c.a.bits & 0x7FFFFFFF) == 0) &&
                              (c.b.zero_of || IsFiniteNormal(c.b.bits) || (c.b.bits & 0x7FFFFFFF) == 0) &&
                              std::isfinite(single);
      if (!comparable) continue;
      if (std::fabs(single) < 1.1754944e-38f) {
        // A single-precision result below the normal range: the pair is (flushed to) a zero or a
        // value within the tolerance of zero.
        EXPECT_LE(std::fabs(Value(out.pairs[k])), std::ldexp(units, static_cast<int>(tolerance_exponent(a, b)) - 141))
            << mnemonic << " " << std::hex << c.a.bits << ", " << c.b.bits;
        continue;
      }
      const double allowed = std::ldexp(units, static_cast<int>(tolerance_exponent(a, b)) - 141) +
                             std::ldexp(std::fabs(single), -23);
      EXPECT_LE(std::fabs(Value(out.pairs[k]) - static_cast<double>(single)), allowed)
          << mnemonic << " " << std::hex << c.a.bits << ", " << c.b.bits << std::dec << ": " << out.pairs[k]
          << " against " << single;
    }
  }
}

std::vector<BinaryCase> AllCases() {
  std::vector<BinaryCase> cases = CrossProduct();
  for (const BinaryCase& c : EdgeCases()) cases.push_back(c);
  return cases;
}

// The larger operand exponent plus one: alignment loses below one unit of it per operand, and
// binary32 operands lose their 9 low fraction bits.
int64_t AlignedExponent(const Pair& a, const Pair& b) { return std::max(a.e, b.e) + 1; }

TEST(EmulateFloatingPointTest, AddfpMatchesTheFormatAndSinglePrecision) {
  CheckBinary(
      "addfp", AllCases(), [](const Pair& a, const Pair& b) { return RefAdd(a, b, false); }, AlignedExponent, 4);
}

TEST(EmulateFloatingPointTest, SubfpMatchesTheFormatAndSinglePrecision) {
  CheckBinary(
      "subfp", AllCases(), [](const Pair& a, const Pair& b) { return RefAdd(a, b, true); }, AlignedExponent, 4);
}

// The exponent of the reference result; a product or quotient is exact to a few units of it.
TEST(EmulateFloatingPointTest, MulfpMatchesTheFormatAndSinglePrecision) {
  CheckBinary("mulfp", AllCases(), RefMul, [](const Pair& a, const Pair& b) { return RefMul(a, b).e; }, 8);
}

TEST(EmulateFloatingPointTest, DivfpMatchesTheFormatAndSinglePrecision) {
  std::vector<BinaryCase> cases;
  for (const BinaryCase& c : AllCases()) {
    // A zero divisor saturates where single precision gives infinity (checked below).
    if (RefArg(c.b).m != 0) cases.push_back(c);
  }
  CheckBinary("divfp", cases, RefDiv, [](const Pair& a, const Pair& b) { return RefDiv(a, b).e; }, 8);
}

TEST(EmulateFloatingPointTest, DivfpByZeroSaturates) {
  const std::vector<BinaryCase> cases = {{C(kOne), C(kZero)},         {C(kMinusTwo), C(kZero)},
                                         {C(kSeven), C(kMinusZero)},  {C(kZero), C(kZero)},
                                         {C(kOne), C(kSubnormal)},    {C(kMinusOne), ZeroOf(kPow20)},
                                         {ZeroOf(kOne), C(kZero)}};
  CheckBinary("divfp", cases, RefDiv, [](const Pair&, const Pair&) { return int64_t{0}; }, 0);
  EXPECT_EQ(RefDiv(Split(kMinusTwo), Split(kZero)), (Pair{254, -0x7FFF}));
}

// Reference rows the tables rely on, as the format documents them.
TEST(EmulateFloatingPointTest, DocumentedFormatRows) {
  // subfp(1, 1): mantissa 0 with exponent 128 - 15.
  EXPECT_EQ(RefAdd(Split(kOne), Split(kOne), true), (Pair{113, 0}));
  // An odd mantissa plus its negation leaves -1 after the floor shifts: a tiny negative number.
  EXPECT_EQ(RefAdd(Split(kOddOne), Split(kMinusOddOne), false), (Pair{114, -0x4000}));
  EXPECT_EQ(RefAdd(Split(kOne), Split(kMinusOne), false), (Pair{113, 0}));
  EXPECT_EQ(Split(kOne), (Pair{127, 16384}));
  EXPECT_EQ(Split(kMinusTwo), (Pair{128, -16384}));
  EXPECT_EQ(Split(kSubnormal), (Pair{0, 0}));
}

TEST(EmulateFloatingPointTest, SltfpAndSelOrderAsTheKey) {
  std::vector<BinaryCase> cases = AllCases();
  constexpr size_t kPerProgram = 10;
  for (size_t first = 0; first < cases.size(); first += kPerProgram) {
    const size_t n = std::min(kPerProgram, cases.size() - first);
    // The smaller of the two through the comparison's predicate.
    const std::string text = CasesProgram(
        cases, first, n, [](const std::string& r, const std::string& p, const std::string& a, const std::string& b) {
          return "sltfp.fp.b32 " + p + " <- " + a + ", " + b + ";\nsel.fp.b32 " + r + " <- " + p + ", " + a + ", " + b +
                 ";\n";
        });
    const Outcome out = RunBothWays(text, static_cast<int>(n));
    ASSERT_TRUE(out.ok) << text;
    ASSERT_EQ(out.pairs.size(), n);
    for (size_t k = 0; k < n; ++k) {
      const BinaryCase& c = cases[first + k];
      const Pair a = RefArg(c.a);
      const Pair b = RefArg(c.b);
      EXPECT_EQ(out.pairs[k], RefLess(a, b) ? a : b) << std::hex << c.a.bits << ", " << c.b.bits;
      // Nonzero finite values order as single precision does.
      if (a.m != 0 && b.m != 0 && IsFiniteNormal(c.a.bits) && IsFiniteNormal(c.b.bits) && Value(a) != Value(b)) {
        EXPECT_EQ(RefLess(a, b), FloatOf(c.a.bits) < FloatOf(c.b.bits)) << std::hex << c.a.bits << ", " << c.b.bits;
      }
    }
  }
  // Negative numbers order by magnitude reversed; zeros order by their exponents.
  EXPECT_TRUE(RefLess(Split(kMinusTwo), Split(kMinusOne)));
  EXPECT_TRUE(RefLess(RefArg(ZeroOf(kOne)), RefArg(ZeroOf(kPow20))));
  EXPECT_FALSE(RefLess(RefArg(ZeroOf(kPow20)), RefArg(ZeroOf(kOne))));
}

TEST(EmulateFloatingPointTest, MadfpIsTheProductThenTheSum) {
  const std::vector<std::vector<uint32_t>> cases = {
      {kOne, kTwo, kThree},          {kOneAndHalf, kOneAndHalf, kMinusTwo}, {kThird, kSeven, kMinusOne},
      {kPow60, kPow60, kOne},        {kLargest, kTwo, kMinusOne},           {kPowMinus100, kPowMinus100, kOne},
      {kOddOne, kMinusOddOne, kOne}, {kZero, kSeven, kMinusOddOne}};
  std::string body;
  std::string dump = "dump.fp.b32 <- ";
  for (size_t k = 0; k < cases.size(); ++k) {
    const std::string r = "st" + std::to_string(k + 1);
    body += "madfp.fp.b32 " + r + " <- " + std::to_string(cases[k][0]) + ", " + std::to_string(cases[k][1]) + ", " +
            std::to_string(cases[k][2]) + ";\n";
    dump += (k == 0 ? "" : ", ") + r;
  }
  const Outcome out = RunBothWays(body + dump + ";\n", static_cast<int>(cases.size()));
  ASSERT_TRUE(out.ok);
  ASSERT_EQ(out.pairs.size(), cases.size());
  for (size_t k = 0; k < cases.size(); ++k) {
    const Pair product = RefMul(Split(cases[k][0]), Split(cases[k][1]));
    const Pair expected = RefAdd(product, Split(cases[k][2]), false);
    EXPECT_EQ(out.pairs[k], expected) << k;
    const float single = FloatOf(out.singles[k]);
    if (std::isfinite(single) && expected.m != 0) {
      EXPECT_LE(std::fabs(Value(out.pairs[k]) - single),
                std::ldexp(8.0, static_cast<int>(std::max(product.e, Split(cases[k][2]).e)) + 1 - 141))
          << k;
    }
  }
  // The multiply sequence comes first, then the aligned addition.
  ProgramPtr program = ParseTestProgram("mov.fp.b32 st5 <- 1065353216;\nmadfp.fp.b32 st1 <- st5, st5, st5;\ndump.fp.b32 <- st1;\n");
  Emulate(program.get());
  int mul_at = -1;
  int max_at = -1;
  int i = 0;
  for (const Instruction* inst : program->instructions()) {
    if (inst->Opcode() == OPCODE_mul && mul_at < 0) mul_at = i;
    if (inst->Opcode() == OPCODE_max && max_at < 0) max_at = i;
    ++i;
  }
  EXPECT_GE(mul_at, 0);
  EXPECT_GT(max_at, mul_at);
  EXPECT_EQ(Count(program.get(), OPCODE_mul), 1);
  EXPECT_EQ(Count(program.get(), OPCODE_max), 1);
}

TEST(EmulateFloatingPointTest, UnaryRoutinesAndConstants) {
  const std::vector<uint32_t> values = {kOne,     kMinusTwo,   kZero,       kMinusZero, kLargest,
                                        kMinusSmallestNormal,  kSubnormal,  kMinusSubnormal, kInfinity,
                                        kMinusInfinity, kNan, kMinusNan, kThird, kMinusNearlyTwo};
  for (const char* mnemonic : {"mov", "set", "absfp"}) {
    std::string body;
    std::string dump = "dump.fp.b32 <- ";
    for (size_t k = 0; k < values.size(); ++k) {
      const std::string r = "st" + std::to_string(k + 1);
      body += std::string(mnemonic) + ".fp.b32 " + r + " <- " + std::to_string(values[k]) + ";\n";
      dump += (k == 0 ? "" : ", ") + r;
    }
    const Outcome out = RunBothWays(body + dump + ";\n", static_cast<int>(values.size()));
    ASSERT_TRUE(out.ok) << mnemonic;
    ASSERT_EQ(out.pairs.size(), values.size());
    for (size_t k = 0; k < values.size(); ++k) {
      Pair expected = Split(values[k]);
      if (std::string(mnemonic) == "absfp") expected.m = std::abs(expected.m);
      EXPECT_EQ(out.pairs[k], expected) << mnemonic << " " << std::hex << values[k];
    }
  }
}

TEST(EmulateFloatingPointTest, IntegerToFloat) {
  // 16-bit and 32-bit sources; the 32-bit path keeps the upper 15 bits of the magnitude (floor).
  const std::vector<std::pair<int64_t, int>> cases = {
      {0, 16},     {1, 16},          {-1, 16},         {32767, 16}, {-32768, 16}, {-32767, 16},   {100, 16},
      {-3, 16},    {0, 32},          {1, 32},          {-1, 32},    {32767, 32},  {-32768, 32},   {65536, 32},
      {100001, 32}, {-100001, 32},   {2147483647, 32}, {INT32_MIN, 32}, {-2147483647, 32}};
  std::string body;
  std::string dump = "dump.fp.b32 <- ";
  for (size_t k = 0; k < cases.size(); ++k) {
    const std::string r = "st" + std::to_string(k + 1);
    body += "i2f.s.fp.b32 " + r + " <- " + std::to_string(cases[k].first) + ", " + std::to_string(cases[k].second) +
            ";\n";
    dump += (k == 0 ? "" : ", ") + r;
  }
  const Outcome out = RunBothWays(body + dump + ";\n", static_cast<int>(cases.size()));
  ASSERT_TRUE(out.ok);
  ASSERT_EQ(out.pairs.size(), cases.size());
  for (size_t k = 0; k < cases.size(); ++k) {
    const int64_t x = cases[k].first;
    Pair expected{126, 0};
    if (x != 0) {
      const int top = FloorLog2(x < 0 ? -x : x);
      expected = {127 + top, top <= 14 ? x * (int64_t{1} << (14 - top)) : FloorShift(x, top - 14)};
      if (expected.m == -0x8000) expected = {expected.e + 1, -0x4000};
    }
    EXPECT_EQ(out.pairs[k], expected) << x;
    // Within one unit of the single-precision conversion.
    const float single = FloatOf(out.singles[k]);
    EXPECT_LE(std::fabs(Value(out.pairs[k]) - single), x == 0 ? 0.0 : std::ldexp(1.0, static_cast<int>(expected.e) - 141))
        << x;
  }
}

TEST(EmulateFloatingPointTest, FloatToIntegerRoundsTowardsMinusInfinity) {
  // (input, expected) at 16 and 32 bits: floor of the value.
  const std::vector<uint32_t> values = {kOne,    kMinusOne, kZero,   kMinusZero, kOneAndHalf, kMinusOneAndHalf,
                                        kHalf,   kThird,    kSeven,  kPowMinus20, 0x46FFFE00 /* 32767 */,
                                        0xC7000000 /* -32768 */, 0xC6FFFE00 /* -32767 */, 0xBEAAAAAB /* -1/3 */,
                                        0x47C35080 /* 100001 */, 0xCF000000 /* -2^31 */, kSubnormal};
  for (int width : {16, 32}) {
    std::string body;
    for (size_t k = 0; k < values.size(); ++k) {
      body += "f2i.s.b" + std::to_string(width) + " st" + std::to_string(k + 1) + " <- " + std::to_string(values[k]) +
              ", 32;\n";
    }
    ProgramPtr program = ParseTestProgram(body);
    Emulate(program.get());
    VerifyProgram(program.get(), false);
    EXPECT_EQ(Count(program.get(), OPCODE_f2i), 0);
    std::unique_ptr<platform::StencilCore> core =
        RunOnStencilCore(DefaultStencilProcessorDescription(), *program, {CoreInputRow{}});
    ASSERT_NE(core, nullptr);
    for (size_t k = 0; k < values.size(); ++k) {
      const Pair p = Split(values[k]);
      const double value = Value(p);
      if (width == 16 && std::fabs(value) >= 32768.0 && value != -32768.0) continue;
      const int64_t expected = static_cast<int64_t>(std::floor(value));
      const int64_t mask = width == 16 ? 0xFFFF : 0xFFFFFFFF;
      EXPECT_EQ(core->Registers(OPERAND_REGISTER_ScalarTemp).Get(static_cast<uint32_t>(k + 1)) & mask, expected & mask)
          << width << " " << std::hex << values[k];
    }
  }
}

TEST(EmulateFloatingPointTest, BlockImportsAppendExponentThenMantissa) {
  ProgramPtr program = ParseTestProgram(
      "mov.fp.b32 st1 <- 1065353216;\n"
      "mov.b16 st9 <- 5;\n"
      "block_start.b16 handle2, null, st3, st4 <- null, spf, st1, st9;\n"
      "addfp.fp.b32 st5 <- st3, st3;\n"
      "block_end.b16 null, null, st6, st7 <- handle2, spf, st5, st4;\n"
      "addfp.fp.b32 st8 <- st6, st6;\n"
      "dump.fp.b32 <- st8;\n");
  Emulate(program.get());
  VerifyProgram(program.get(), false);
  const Instruction* start = Find(program.get(), OPCODE_block_start);
  const Instruction* end = Find(program.get(), OPCODE_block_end);
  ASSERT_EQ(start->Inputs().size(), 5u);
  ASSERT_EQ(start->Outputs().size(), 5u);
  // The integer keeps its index; exponent then mantissa come last on both sides.
  EXPECT_EQ(start->Input(2)->ToString(), "st9");
  EXPECT_EQ(start->Output(2)->ToString(), "st4");
  ASSERT_EQ(end->Inputs().size(), 5u);
  EXPECT_EQ(end->Input(2)->ToString(), "st4");
  EXPECT_EQ(end->Output(2)->ToString(), "st7");
  for (const Instruction* block : {start, end}) {
    // The exponent operand is the unsigned one of the pair: its producer is unsigned.
    const Operand* exponent = block->Input(3);
    const Operand* mantissa = block->Input(4);
    ASSERT_NE(exponent->producer(), nullptr) << block->ToString();
    ASSERT_NE(mantissa->producer(), nullptr) << block->ToString();
    EXPECT_FALSE(exponent->producer()->is_signed()) << block->ToString();
    EXPECT_TRUE(mantissa->producer()->is_signed()) << block->ToString();
    EXPECT_TRUE(block->Output(3)->IsRegister());
    EXPECT_TRUE(block->Output(4)->IsRegister());
  }
  // Inside, the addfp reads the block start's new pair; after, the block end's.
  for (const Instruction* inst : program->instructions()) {
    if (inst->Opcode() == OPCODE_max) {
      const bool inside = inst->Input(0) == start->Output(3);
      const bool after = inst->Input(0) == end->Output(3);
      EXPECT_TRUE(inside || after) << inst->ToString();
    }
  }
  EXPECT_EQ(Count(program.get(), OPCODE_max), 2);
}

TEST(EmulateFloatingPointTest, FloatDumpBecomesDumpswfpOfPairs) {
  ProgramPtr program = ParseTestProgram(
      "mov.fp.b32 st1 <- 1065353216;\n"
      "mov.fp.b32 st2 <- 3221225472;\n"
      "dump.fp.b32 <- \"x\", st1, st2;\n");
  Emulate(program.get());
  const Instruction* dump = Find(program.get(), OPCODE_dumpswfp);
  ASSERT_NE(dump, nullptr);
  ASSERT_EQ(dump->Inputs().size(), 5u);
  EXPECT_EQ(dump->Input(0)->ToString(), "\"x\"");
  // Exponent 0, mantissa 0, exponent 1, mantissa 1: the movs of (127, 16384) and (128, -16384).
  const std::vector<std::string> sources = {"127", "16384", "128", "-16384"};
  for (int j = 0; j < 4; ++j) {
    const Operand* x = dump->Input(j + 1);
    ASSERT_NE(x->producer(), nullptr);
    EXPECT_EQ(x->producer()->Opcode(), OPCODE_mov);
    EXPECT_EQ(x->producer()->Input(0)->ToString(), sources[j]) << j;
  }
  EXPECT_EQ(dump->modifiers().width(), 16);
  EXPECT_EQ(Count(program.get(), OPCODE_dump), 0);
}

TEST(EmulateFloatingPointTest, GateAndDebugOutput) {
  ProgramPtr integer = ParseTestProgram("add.b16 st1 <- st0, 1;\n");
  EXPECT_FALSE(HasFloatingPointInstructions(integer.get()));
  ProgramPtr conversion = ParseTestProgram("f2i.s.b16 st1 <- 1065353216, 32;\n");
  EXPECT_TRUE(HasFloatingPointInstructions(conversion.get()));
  ProgramPtr arithmetic = ParseTestProgram("addfp.fp.b32 st1 <- 0, 0;\n");
  EmulateFloatingPoint pass(arithmetic.get());
  EXPECT_TRUE(pass.HasFloatingPointInstructions());
  SetDebugOutput(true);
  ::testing::internal::CaptureStdout();
  pass.Translate();
  const std::string printed = ::testing::internal::GetCapturedStdout();
  SetDebugOutput(false);
  EXPECT_EQ(printed, "Emulated " + ParseTestProgram("addfp.fp.b32 st1 <- 0, 0;\n")->front()->ToString() + "\n");
  EXPECT_FALSE(pass.HasFloatingPointInstructions());
}

TEST(EmulateFloatingPointDeathTest, Refusals) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"i2f.fp.b32 st1 <- 5, 16;\ndump.fp.b32 <- st1;\n", "Unsigned i2f not supported yet"},
      {"f2i.b16 st1 <- 1065353216, 32;\n", "Unsigned f2i not supported yet"},
      {"addfp.fp.b32 st2 <- st1, 1065353216;\n", "Producer not found: addfp[.a-z0-9]* st2 <- st1, 1065353216: st1"},
      {"maxfp.fp.b32 st2 <- 0, 1065353216;\n", "Don't know how to emulate maxfp"},
  };
  for (const auto& c : cases) {
    ProgramPtr program = ParseTestProgram(c.first);
    EXPECT_DEATH(Emulate(program.get()), c.second) << c.first;
  }
}

}  // namespace
}  // namespace translation
