// Kernel fusion on programs read from text: the shift that lets the downstream kernel read what the
// upstream kernel wrote for the same sheet, who is shifted under start-address alignments, and the
// fused program.
#include "ipu/compiler/translation/kernel_fusion.h"

#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/ir_test_util.h"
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

}  // namespace
}  // namespace translation
