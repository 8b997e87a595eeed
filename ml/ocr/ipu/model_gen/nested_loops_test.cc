// Looping programs with a loop nested in a loop that carries several values (the shape of a
// recurrent step: states and sums kept across the outer loop, an inner loop over planes), compiled
// by UlxCompileGraph and run on the simulated IPU, every output value compared with the same
// computation on the host.
#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ml/ocr/ipu/model_gen/layer_test_support.h"

namespace ocr_ipu_model_gen {
namespace {

constexpr int kSteps = 4;   // of the outer loop, each writing output plane k
constexpr int kPlanes = 4;  // of the input, read by the inner loop

struct Case {
  const char* name;
  int values;  // carried by the outer loop
  // Imports: the inner loop reads every carried value and sums into a value of its own (from the
  // first carried value when `from_first`), its result the first value's next one. Rotation: the
  // inner loop carries all the values, and each goes round again as the next one's result.
  bool rotate;
  bool from_first;
};

std::string Value(const std::string& prefix, int m) { return prefix + std::to_string(m); }

// The program: "__a" holds kPlanes planes; "__b" gets one plane per outer step and the sum of the
// values after the outer loop in plane kSteps.
std::string NestedProgram(const Case& c) {
  std::string text =
      "[lane]\n!visa\n"
      ".buffer __a IN[0].b16 1/1:1/1 [0..0][0..0][0.." + std::to_string(kPlanes - 1) +
      "][0..4294967295][0..4294967295] -1 -1 16\n"
      ".buffer __b OUT[1].b16 1/1:1/1 [0..0][0..0][0.." + std::to_string(kSteps) +
      "][0..4294967295][0..4294967295] -1 -1 16\n"
      ".property __start_address_alignment_x = 16\n.property __start_address_alignment_y = 16\n"
      ".property __start_address_alignment_x_offset = 0\n.property __start_address_alignment_y_offset = 0\n"
      "mov.b16 st1 <- 0;\n";
  std::string outer_in, outer_inside, outer_next, outer_after;
  for (int m = 0; m < c.values; ++m) {
    text += "mov.b16 " + Value("t1", m) + " <- " + std::to_string(37 * m + 5) + ";\n";
    outer_in += ", " + Value("t1", m);
    outer_inside += ", " + Value("t2", m);
    outer_after += ", " + Value("t9", m);
  }
  text += "loop.b16 handle1, st2, null, null" + outer_inside + " <- null, st1, " + std::to_string(kSteps) + ", 1" +
          outer_in + ";\nmov.b16 st4 <- 0;\n";
  const std::string bounds = std::to_string(kPlanes) + ", 1";
  if (c.rotate) {
    std::string inner_inside, inner_next, inner_after;
    for (int m = 0; m < c.values; ++m) {
      inner_inside += ", " + Value("t3", m);
      inner_next += ", " + Value("t5", m);
      inner_after += ", " + Value("t6", m);
    }
    text += "loop.b16 handle2, st5, null, null" + inner_inside + " <- null, st4, " + bounds + outer_inside + ";\n";
    text += "input.b16 t99 <- __a, x, 1, 0, 1, y, 1, 0, 1, st5;\n";
    for (int m = 0; m < c.values; ++m) {
      text += "xor.b16 " + Value("t4", m) + " <- t99, " + std::to_string(m + 1) + ";\n";
      text += "add.b16 " + Value("t5", m) + " <- " + Value("t3", m) + ", " + Value("t4", m) + ";\n";
    }
    text += "endloop.b16 null, st6, null, null" + inner_after + " <- handle2, st5, " + bounds + inner_next + ";\n";
    text += "xor.b16 t70 <- t60, " + Value("t6", c.values - 1) + ";\n";
    for (int m = 0; m < c.values; ++m) outer_next += ", " + Value("t6", (m + 1) % c.values);
  } else {
    text += std::string("mov.b16 t30 <- 0;\n") + "loop.b16 handle2, st5, null, null, t31 <- null, st4, " + bounds +
            (c.from_first ? ", t20" : ", t30") + ";\n";
    text += "input.b16 t99 <- __a, x, 1, 0, 1, y, 1, 0, 1, st5;\n";
    std::string term = "t99";
    for (int m = 0; m < c.values; ++m) {
      const std::string next = Value("t4", m + 1);
      text += (m % 2 == 0 ? "add.b16 " : "xor.b16 ") + next + " <- " + term + ", " + Value("t2", m) + ";\n";
      term = next;
    }
    text += "add.b16 t32 <- t31, " + term + ";\n";
    text += "endloop.b16 null, st6, null, null, t33 <- handle2, st5, " + bounds + ", t32;\n";
    text += "xor.b16 t70 <- t33, " + Value("t2", c.values - 1) + ";\n";
    outer_next = ", t33";
    for (int m = 1; m < c.values; ++m) {
      text += "add.b16 " + Value("t8", m) + " <- " + Value("t2", m) + ", " + Value("t2", m - 1) + ";\n";
      outer_next += ", " + Value("t8", m);
    }
  }
  text += "output.b16 __b, x, 1, 0, 1, y, 1, 0, 1, st2 <- t70;\n";
  text += "endloop.b16 null, st3, null, null" + outer_after + " <- handle1, st2, " + std::to_string(kSteps) + ", 1" +
          outer_next + ";\n";
  std::string sum = Value("t9", 0);
  for (int m = 1; m < c.values; ++m) {
    text += "add.b16 " + Value("t7", m) + " <- " + sum + ", " + Value("t9", m) + ";\n";
    sum = Value("t7", m);
  }
  text += "output.b16 __b, x, 1, 0, 1, y, 1, 0, 1, " + std::to_string(kSteps) + " <- " + sum + ";\nterminate.b16;\n";
  return text;
}

// The same computation on the host, one position at a time: the kSteps + 1 output planes.
std::vector<uint16_t> HostNested(const Case& c, const std::vector<uint16_t>& a, size_t positions) {
  std::vector<uint16_t> out((kSteps + 1) * positions);
  for (size_t p = 0; p < positions; ++p) {
    std::vector<uint16_t> v(c.values);
    for (int m = 0; m < c.values; ++m) v[m] = static_cast<uint16_t>(37 * m + 5);
    for (int k = 0; k < kSteps; ++k) {
      std::vector<uint16_t> next(c.values);
      if (c.rotate) {
        std::vector<uint16_t> u = v;
        for (int q = 0; q < kPlanes; ++q) {
          for (int m = 0; m < c.values; ++m) u[m] = static_cast<uint16_t>(u[m] + (a[q * positions + p] ^ (m + 1)));
        }
        out[k * positions + p] = u[0] ^ u[c.values - 1];
        for (int m = 0; m < c.values; ++m) next[m] = u[(m + 1) % c.values];
      } else {
        uint16_t s = c.from_first ? v[0] : 0;
        for (int q = 0; q < kPlanes; ++q) {
          uint16_t term = a[q * positions + p];
          for (int m = 0; m < c.values; ++m) term = m % 2 == 0 ? static_cast<uint16_t>(term + v[m]) : term ^ v[m];
          s = static_cast<uint16_t>(s + term);
        }
        out[k * positions + p] = s ^ v[c.values - 1];
        next[0] = s;
        for (int m = 1; m < c.values; ++m) next[m] = static_cast<uint16_t>(v[m] + v[m - 1]);
      }
      v = next;
    }
    uint16_t sum = 0;
    for (int m = 0; m < c.values; ++m) sum = static_cast<uint16_t>(sum + v[m]);
    out[kSteps * positions + p] = sum;
  }
  return out;
}

class NestedLoopsTest : public ocr_ipu_model_gen_testing::LayerRunTest {};

// An outer loop carrying 2 to 9 values around an inner loop: values read inside the inner loop
// while its result becomes one of them (once a fatal check of the register allocator), the inner
// loop starting from a carried value it also reads, and values that rotate through the inner loop
// (6 once found no settled registers where spilled pairs' values met the inner loop's results).
TEST_F(NestedLoopsTest, OuterLoopCarryingSeveralValuesComputesTheHostsValues) {
  const Case cases[] = {
      {"2 values read inside, the result next", 2, false, false},
      {"3 values read inside, the result next", 3, false, false},
      {"2 values, the inner sum from the first", 2, false, true},
      {"2 values rotating through the inner loop", 2, true, false},
      {"3 values rotating through the inner loop", 3, true, false},
      // More values than the registers hold beside the inner loop's: some pairs go to spill slots.
      {"8 values read inside, the inner sum from the first", 8, false, true},
      {"6 values rotating through the inner loop", 6, true, false},
      {"9 values rotating through the inner loop", 9, true, false},
  };
  std::vector<uint16_t> a(kPlanes * kPositions);
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint16_t>((i * 7919 + 13) % 65536);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint16_t> expected = HostNested(c, a, kPositions);
    const std::vector<uint16_t> out = RunGraph(NestedProgram(c), {{"__a", kPlanes, 0, a}}, kSteps + 1);
    ASSERT_EQ(out.size(), expected.size()) << NestedProgram(c);
    int wrong = 0;
    for (size_t i = 0; i < out.size(); ++i) {
      if (out[i] != expected[i] && ++wrong <= 4) {
        ADD_FAILURE() << "plane " << i / kPositions << " position " << i % kPositions << ": " << out[i] << ", expected "
                      << expected[i];
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

}  // namespace
}  // namespace ocr_ipu_model_gen
