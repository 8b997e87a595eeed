// Kernel fusion on programs read from text: the shift that lets the downstream kernel read what the
// upstream kernel wrote for the same sheet, who is shifted under start-address alignments, and the
// fused program.
#include "ipu/compiler/translation/kernel_fusion.h"

#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "gtest/gtest-spi.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"
#include "ipu/compiler/translation/toolkit_test_util.h"

namespace translation {
namespace {

using toolkit_testing::ParsedProgram;

// Writes __in + 1 to each of `outputs` at offset 0.
std::string Upstream(const std::vector<std::string>& outputs, const std::string& properties = "") {
  std::string text = properties +
                     ".buffer __in IN[0].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n";
  int index = 1;
  for (const std::string& name : outputs) {
    text += ".buffer " + name + " OUT[" + std::to_string(index++) +
            "].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n";
  }
  text += "input.b16 t1 <- __in, x, 1, 0, 1, y, 1, 0, 1, 0;\nadd.b16 t2 <- t1, 1;\n";
  for (const std::string& name : outputs) text += "output.b16 " + name + ", x, 1, 0, 1, y, 1, 0, 1, 0 <- t2;\n";
  return text + "terminate.b16;\n";
}

struct Read {
  std::string name;
  int x_low, x_high, y_low, y_high;
};

// Sums its reads (each at its lowest offsets and its highest) into __out.
std::string Downstream(const std::vector<Read>& reads, const std::string& properties = "") {
  std::string text = properties;
  int index = 0;
  for (const Read& r : reads) {
    text += ".buffer " + r.name + " IN[" + std::to_string(index++) + "].b16 1/1:1/1 [" + std::to_string(r.x_low) +
            ".." + std::to_string(r.x_high) + "][" + std::to_string(r.y_low) + ".." + std::to_string(r.y_high) +
            "][0..0][0..4294967295][0..4294967295] -1 -1 16\n";
  }
  text += ".buffer __out OUT[" + std::to_string(index) +
          "].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n";
  std::string sum = "0";
  int temp = 1;
  for (const Read& r : reads) {
    for (const auto& [dx, dy] : {std::make_pair(r.x_low, r.y_low), std::make_pair(r.x_high, r.y_high)}) {
      const std::string t = "t" + std::to_string(temp++);
      const std::string u = "t" + std::to_string(temp++);
      text += "input.b16 " + t + " <- " + r.name + ", x, 1, " + std::to_string(dx) + ", 1, y, 1, " +
              std::to_string(dy) + ", 1, 0;\nadd.b16 " + u + " <- " + sum + ", " + t + ";\n";
      sum = u;
    }
  }
  return text + "output.b16 __out, x, 1, 0, 1, y, 1, 0, 1, 0 <- " + sum + ";\nterminate.b16;\n";
}

std::string Aligned(int x_factor, int y_factor) {
  return ".property __start_address_alignment_x=" + std::to_string(x_factor) +
         "\n.property __start_address_alignment_y=" + std::to_string(y_factor) +
         "\n.property __start_address_alignment_x_offset=0\n.property __start_address_alignment_y_offset=0\n";
}

std::string Text(const ShiftAmount& shift) {
  std::ostringstream os;
  os << shift;
  return os.str();
}

class KernelFusionTest : public ir_testing::FatalTextTest {
 protected:
  KernelFusionTest() {
    fusion_.stp_desc.simd_width_ = 16;
    fusion_.stp_desc.simd_height_ = 16;
  }
  KernelFusion fusion_;
};

TEST_F(KernelFusionTest, ShiftCoversWhatTheDownstreamReads) {
  struct Case {
    const char* name;
    std::vector<Read> reads;
    const char* shift;
    std::vector<std::string> fused;
  };
  const std::vector<Case> cases = {
      // A 3-wide read has a halo: [-1, 16] widens to [-4, 19], 4 beyond the written 15.
      {"halo", {{"__mid", -1, 1, 0, 0}}, "(4x0)", {"__mid"}},
      // Without a halo the first difference stays (0, 2); once it is non-zero the second, (1, 0),
      // is raised to (4, 0).
      {"two buffers", {{"__mid", 0, 0, 2, 2}, {"__mid2", 1, 1, 0, 0}}, "(4x2)", {"__mid", "__mid2"}},
      // Reads behind the writes need no shift.
      {"behind", {{"__mid", -3, -3, -2, -2}}, "(0x0)", {"__mid"}},
      // A buffer the upstream does not write adds nothing.
      {"foreign", {{"__other", 5, 5, 5, 5}}, "(0x0)", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedProgram up(Upstream({"__mid", "__mid2"}));
    ParsedProgram down(Downstream(c.reads));
    KernelFusion fusion = fusion_;
    fusion.upstream = up.get();
    fusion.downstream = down.get();
    EXPECT_EQ(Text(ComputeFusionShift(&fusion)), c.shift);
    EXPECT_EQ(fusion.fused_buffer_names, c.fused);
  }
}

// The x offsets of the program's accesses of `buffer`.
std::vector<int64_t> XOffsets(const Program* program, const std::string& buffer, int opcode) {
  std::vector<int64_t> offsets;
  for (const Instruction* inst : program->instructions()) {
    if (inst->Opcode() == opcode && inst->Input(0)->ToString() == buffer) offsets.push_back(inst->ReadConstantInput(3));
  }
  return offsets;
}

// An aligned upstream is never moved: the downstream goes back by the shift rounded up to its own
// x factor (3 -> -4), or by the shift itself without an alignment of its own (-3). Without an
// upstream alignment the upstream goes forward. The fused program ends with the downstream's code
// behind a barrier on the fused buffer.
TEST_F(KernelFusionTest, AlignmentDecidesWhichKernelMoves) {
  struct Case {
    std::string up_properties;
    std::string down_properties;
    std::vector<int64_t> mid_writes;
    std::vector<int64_t> mid_reads;
  };
  const Case cases[] = {
      {Aligned(4, 1), Aligned(4, 1), {0}, {-1, -1}},
      {Aligned(4, 1), "", {0}, {0, 0}},
      {"", "", {3}, {3, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.up_properties + "|" + c.down_properties);
    ParsedProgram up(Upstream({"__mid"}, c.up_properties));
    ParsedProgram down(Downstream({{"__mid", 3, 3, 0, 0}}, c.down_properties));
    AlignKernelsForFusion(up.get(), down.get(), fusion_.stp_desc);
    EXPECT_TRUE(down->instructions().empty());
    EXPECT_EQ(XOffsets(up.get(), "__mid", OPCODE_output), c.mid_writes) << up->ToString();
    EXPECT_EQ(XOffsets(up.get(), "__mid", OPCODE_input), c.mid_reads) << up->ToString();
    const std::string text = up->ToString();
    EXPECT_NE(text.find("membar"), std::string::npos) << text;
    EXPECT_EQ(up->instructions().back()->Opcode(), OPCODE_terminate);
  }
}

TEST_F(KernelFusionTest, DifferentAlignmentsDoNotFuse) {
  ParsedProgram up(Upstream({"__mid"}, Aligned(4, 1)));
  ParsedProgram down(Downstream({{"__mid", 0, 0, 0, 0}}, Aligned(2, 1)));
  EXPECT_DEATH(AlignKernelsForFusion(up.get(), down.get(), fusion_.stp_desc),
               "Check failed: up_alignment == down_alignment 4:1/0:0 vs. 2:1/0:0");
}

// Two 3 x 3 kernels fused, with and without start-address alignments (the upstream or the
// downstream moves), compute on the stencil core, sheet after sheet, the pixels of the two kernels
// run one after the other; a fusion without its shift does not (the downstream would read pixels
// of __mid that no sheet has written yet).
TEST_F(KernelFusionTest, FusedKernelComputesWhatTheTwoKernelsComputed) {
  const StencilProcessorDescription d = testing::DefaultStencilProcessorDescription();
  struct Case {
    const char* name;
    std::string properties;
    bool shifted;
    // The first mismatch of the fused kernel's pixels, or null.
    const char* mismatch;
  };
  const std::vector<Case> cases = {
      {"upstream moves", "", true, nullptr},
      {"downstream moves under equal alignments", Aligned(4, 1), true, nullptr},
      // Appended without its shift of (4x4): pixel 15 reads __mid at x 16 ahead of its write.
      {"no shift", "", false, "__out pixel (15, 0)"},
  };
  const auto source = [](int64_t x, int64_t y) { return ((x + 40) * 7 + (y + 40) * (y + 40) * 3) % 19; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string up_text = testing::Stencil3x3Text("a", "__in", "__mid", 1, c.properties);
    const std::string down_text = testing::Stencil3x3Text("b", "__mid", "__out", 3, c.properties);
    testing::ProgramPtr up = testing::ParseTestProgram(up_text);
    testing::ProgramPtr down = testing::ParseTestProgram(down_text);
    testing::ProgramPtr fused = testing::ParseTestProgram(up_text);
    testing::ProgramPtr fused_down = testing::ParseTestProgram(down_text);
    KernelFusion fusion = fusion_;
    fusion.upstream = fused.get();
    fusion.downstream = fused_down.get();
    if (c.shifted) {
      AlignKernelsForFusion(&fusion);
    } else {
      EXPECT_EQ(Text(ComputeFusionShift(&fusion)), "(4x4)");
      FuseKernels(&fusion);
    }
    testing::KernelChain chain;
    chain.upstream = up.get();
    chain.downstream = down.get();
    chain.combined = fused.get();
    chain.source = "__in";
    chain.between = "__mid";
    chain.result = "__out";
    chain.source_pixel = source;
    if (c.mismatch == nullptr) {
      EXPECT_TRUE(testing::ExpectCombinedKernelComputesChain(d, chain));
    } else {
      EXPECT_NONFATAL_FAILURE(testing::ExpectCombinedKernelComputesChain(d, chain), c.mismatch);
    }
  }
}

// Outputs with offsets `x_offsets` (scale 1) and divisors `divisors`, all written at y offset 0
// except when `y_offset` names another.
std::string Outputs(const std::vector<std::pair<std::string, int>>& outputs, const std::string& y_offset = "0") {
  std::string text = ".buffer __in IN[0].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n";
  int index = 1;
  for (const auto& output : outputs) {
    text += ".buffer __o" + std::to_string(index) + " OUT[" + std::to_string(index) + "].b16 1/" +
            std::to_string(output.second) + ":1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n";
    ++index;
  }
  text += "input.b16 t1 <- __in, x, 1, 0, 1, y, 1, 0, 1, 0;\n";
  index = 1;
  for (const auto& output : outputs) {
    text += "output.b16 __o" + std::to_string(index) + ", x, 1, " + output.first + ", " +
            std::to_string(output.second) + ", y, 1, " + y_offset + ", 1, 0 <- t1;\n";
    ++index;
  }
  return text + "terminate.b16;\n";
}

// The smallest constant output offset is brought into [0, lcm of the divisors) by a multiple of
// that lcm; every access moves with it, so the input follows the outputs.
TEST(KernelOutputNormalizationTest, ShiftsTheSmallestOutputOffsetIntoTheFirstPeriod) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int>> outputs;
    std::string y_offset;
    const char* shift;
    std::vector<int64_t> output_offsets;
    int64_t input_offset;
  };
  const std::vector<Case> cases = {
      // lcm 2, minimum -3 lowered to -4: +4.
      {"divisors 1 and 2", {{"-3", 1}, {"2", 2}}, "0", "(4x0)", {1, 6}, 4},
      {"already at 0", {{"0", 1}, {"5", 1}}, "0", "(0x0)", {0, 5}, 0},
      // A minimum of 5 with lcm 4 goes back by 4.
      {"beyond the period", {{"5", 4}}, "0", "(-4x0)", {1}, -4},
      {"y too", {{"0", 1}}, "-1", "(0x1)", {0}, 0},
      // A computed offset does not count.
      {"non-constant", {{"x", 1}}, "0", "(0x0)", {}, 0},
      {"no outputs", {}, "0", "(0x0)", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedProgram program(Outputs(c.outputs, c.y_offset));
    const std::string before = program->ToString();
    KernelOutputNormalization pass(program.get());
    EXPECT_EQ(Text(pass.ComputeShift()), c.shift);
    pass.Translate();
    if (std::string(c.shift) == "(0x0)") {
      EXPECT_EQ(program->ToString(), before);
      continue;
    }
    std::vector<int64_t> offsets;
    for (const Instruction* inst : program->instructions()) {
      if (inst->Opcode() == OPCODE_output) offsets.push_back(inst->ReadConstantInput(3));
    }
    EXPECT_EQ(offsets, c.output_offsets) << program->ToString();
    EXPECT_EQ(program->instructions().front()->ReadConstantInput(3), c.input_offset) << program->ToString();
  }
}

}  // namespace
}  // namespace translation
