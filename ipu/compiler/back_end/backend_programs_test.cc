// Whole programs through the back-end passes: kernels whose inputs and outputs the I/O lowering has
// turned into sheet loads, stalls on interlocks, shifts and sheet stores, some inside loops, go
// through list scheduling with hidden memory latency, fusion, bundling and VLIW packing in the order
// of the back-end phases, and the packed program must compute on the stencil core what the lowered
// program computed.
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/back_end/backend_test_util.h"
#include "ipu/compiler/back_end/instruction_bundling.h"
#include "ipu/compiler/back_end/vliw_scheduler.h"
#include "ipu/compiler/memory_translation/translate_io_instructions.h"
#include "ipu/compiler/representation/very_large_instruction_word.h"
#include "ipu/compiler/translation/instruction_scheduler.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"

namespace translation {
namespace {

using testing::ParseTestProgram;
using testing::ProgramPtr;

// The bracketed ranges bound the taps the kernels below read: __in one pixel either way in x and
// y, __wx from 0 to 3 in x on its own row.
constexpr char kBuffers[] =
    ".buffer __in IN[0].b16 1/1:1/1 [-1..1][-1..1][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
    ".buffer __out OUT[1].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
    ".buffer __wx IN[2].b16 1/1:1/1 [0..3][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n";

// Input("t1", "__in", -1, "0") gives "input.b16 t1 <- __in, x, 1, -1, 1, y, 1, 0, 1, 0;", a read
// one pixel to the left.
std::string Input(const std::string& reg, const std::string& buffer, int x, const std::string& y) {
  return "input.b16 " + reg + " <- " + buffer + ", x, 1, " + std::to_string(x) + ", 1, y, 1, " + y + ", 1, 0;\n";
}

std::string Output(const std::string& value) {
  return "output.b16 __out, x, 1, 0, 1, y, 1, 0, 1, 0 <- " + value + ";\n";
}

// A step in x, y or buffer changes the value by a different amount (7, 13 or 50), so a read from a
// neighbouring place yields another number. Pixel(0, 0, 0) is 300 and Pixel(0, -1, 0) is 293; the
// mask keeps results within 0 to 1023.
int64_t Pixel(int64_t buffer, int64_t x, int64_t y) { return (x * 7 + y * 13 + buffer * 50 + 300) & 0x3ff; }

// Every input buffer's pixels around the array, relative to the buffer's minimum offsets.
testing::CoreInputRow Image(const Program& program) {
  testing::CoreInputRow row;
  // The index b also counts the output buffers that are skipped, so an input keeps its own
  // position in io_buffers() as its number.
  for (size_t b = 0; b < program.io_buffers().size(); ++b) {
    const InputOutputBuffer& buffer = program.io_buffers()[b];
    if (buffer.type_ != IO_INPUT) continue;
    // 40 by 40 pixels for each input buffer, which leaves a margin around the array for taps at
    // negative and positive offsets.
    for (int64_t y = -8; y < 32; ++y) {
      for (int64_t x = -8; x < 32; ++x) {
        // The stored coordinate is relative but the value is taken at the absolute one: with a
        // minimum offset of -1, the entry at x = 0 holds the pixel of x = -1.
        row.pixels.push_back({static_cast<int64_t>(b), 0, x, y,
                              Pixel(static_cast<int64_t>(b), x + buffer.min_offset_x_, y + buffer.min_offset_y_)});
      }
    }
  }
  return row;
}

// The back-end phases "schedule_interlocks" (here the stable list schedule with the options' latency
// hiding), "fuse_instructions", "instruction_bundling" and "vliwify".
void RunBackEnd(Program* program, const TranslatorOptions& options) {
  const StencilProcessorDescription description = testing::DefaultStencilProcessorDescription();
  // Scheduling has to come first, while the program is still a list of single instructions;
  // PackProgram leaves only VLIW words behind.
  ScheduleProgram(description, options, program);
  backend_testing::PackProgram(program, options);
}

struct Kernel {
  const char* what;
  std::string body;
  // Registers whose values are compared before and after packing; each must be defined by the
  // body.
  std::vector<std::string> results;
};

std::vector<Kernel> Kernels() {
  // For a centre pixel of 300 the cross gives t6 = 600, t7 = 300, t8 = t9 = 600 and t10 = 900. In
  // the row loop the scalar chain starts at 5 and goes through 6 and 4 back to 5 as st2 takes 0, 1
  // and 2, so a lost or repeated round shows in st16. In the nested loops sp9 holds only in the
  // first outer round, so t7 is four times the tap plus a single 100.
  return {
      {"a cross of five taps, summed with a fused and bundled tree",
       Input("t1", "__in", -1, "0") + Input("t2", "__in", 1, "0") + Input("t3", "__in", 0, "-1") +
           Input("t4", "__in", 0, "1") + Input("t5", "__in", 0, "0") +
           "add.b16 t6 <- t1, t2;\nsub.b16 t7 <- t6, t5;\nadd.b16 t8 <- t3, t4;\nmax.b16 t9 <- t8, t5;\n"
           "add.b16 t10 <- t7, t9;\n" + Output("t10"),
       {"t10"}},
      {"a loop over rows that accumulates a wide tap, with scalar work beside it",
       "mov.b16 t0 <- 0;\nmov.b16 st1 <- 0;\nmov.b16 st11 <- 5;\n"
       "loop.b16 handle2, st2, null, null, t12, st13 <- null, st1, 3, 1, t0, st11;\n" +
           Input("t3", "__wx", 0, "0") + Input("t4", "__wx", 3, "0") +
           "  sub.b16 t5 <- t3, t4;\n  add.b16 t6 <- t12, t5;\n  add.s.b16 st14 <- st13, st2;\n"
           "  xor.s.b16 st15 <- st14, 3;\n"
           "endloop.b16 null, st1, null, null, t7, st16 <- handle2, st2, 3, 1, t6, st15;\n"
           "add.b16 t8 <- t7, st16;\n" + Output("t8"),
       {"t7", "t8", "st16"}},
      {"nested loops with an if",
       "mov.b16 t0 <- 0;\nmov.b16 st1 <- 0;\n"
       "loop.b16 handle2, st2, null, null, t12 <- null, st1, 2, 1, t0;\n"
       "  mov.b16 st4 <- 0;\n"
       "  loop.b16 handle3, st5, null, null, t13 <- null, st4, 2, 1, t12;\n" +
           Input("t3", "__in", 1, "1") +
           "    add.b16 t6 <- t13, t3;\n"
           "  endloop.b16 null, st4, null, null, t14 <- handle3, st5, 2, 1, t6;\n"
           "  slt.s.b16 sp9 <- st2, 1;\n"
           "  if.b16 handle8, null, t15 <- null, sp9, t14;\n"
           "    add.b16 t16 <- t15, 100;\n"
           "    max.b16 t18 <- t16, t15;\n"
           "  endif.b16 null, null, t17 <- handle8, sp9, t18;\n"
           "endloop.b16 null, st1, null, null, t7 <- handle2, st2, 2, 1, t17;\n" + Output("t7"),
       {"t7"}},
  };
}

TEST(BackEndProgramsTest, PackedProgramsComputeWhatTheLoweredProgramsComputed) {
  struct Setting {
    int hide_memory_latency;
    int estimated_ipc;
    bool final_pisa;
    int memory_slot_config;
  };
  for (const Kernel& kernel : Kernels()) {
    SCOPED_TRACE(kernel.what);
    // The fields are in the order of Setting. Latency hiding differs in each row, so the trace
    // below is enough to tell which setting failed.
    for (const Setting& setting : std::vector<Setting>{{0, 2, false, 0}, {1, 2, true, 1}, {2, 1, false, 2},
                                                       {3, 2, true, 3}}) {
      SCOPED_TRACE(setting.hide_memory_latency);
      ProgramPtr program = ParseTestProgram(std::string("[k]\n!visa\n") + kBuffers + kernel.body);
      // Runs before the comparison starts, so the reference is the program with its transfers
      // already lowered, and only the back-end phases are under test.
      testing::RunPass<TranslateInputOutputInstructions>(program.get());
      TranslatorOptions options;
      options.hide_memory_latency_ = setting.hide_memory_latency;
      options.estimated_ipc_ = setting.estimated_ipc;
      options.generate_final_pisa_ = setting.final_pisa;
      options.memory_slot_config_ = setting.memory_slot_config;
      testing::EquivalenceOptions eq;
      eq.result_registers = kernel.results;
      eq.line_buffer_transfers = true;
      eq.layout = testing::RowLayout::kOneRowPerRun;
      // Must be read now, because RunBackEnd rewrites this same program in place.
      const int lowered = program->GetInstructionCount();
      // The lambda transforms the program between the two runs; afterwards `program` holds the
      // packed words that the checks below walk through. The image is built from the program's
      // buffers before that.
      EXPECT_TRUE(testing::ExpectSameResults(testing::DefaultStencilProcessorDescription(), program.get(),
                                             [&](Program* p) { RunBackEnd(p, options); }, {Image(*program)}, eq))
          << program->ToString();
      int stalls = 0;
      int pairs = 0;
      for (const Instruction* word : program->instructions()) {
        ASSERT_EQ(word->Opcode(), OPCODE_VLIW) << word->ToString();
        // Configuration 0 has one slot for each of the three lanes and the others add a second
        // memory slot. The broadcast slot is not there yet, since PackProgram stops at vliwify.
        EXPECT_EQ(word->Slots().size(), setting.memory_slot_config == 0 ? 3u : 4u);
        for (const Instruction* slot : word->Slots()) {
          stalls += slot->Opcode() == OPCODE_stall ? 1 : 0;
          pairs += slot->Opcode() == OPCODE_FUSED || slot->Opcode() == OPCODE_BUNDLED ? 1 : 0;
        }
      }
      // The transfers wait on their interlocks, and every kernel has pairs to fuse.
      EXPECT_GT(stalls, 0);
      EXPECT_GT(pairs, 0) << program->ToString();
      // A loose bound on growth, measured against the count before packing.
      EXPECT_LE(program->GetInstructionCount(), 2 * lowered) << program->ToString();
    }
  }
}

}  // namespace
}  // namespace translation
