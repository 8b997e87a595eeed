// Resource analysis of packed programs read from text: loop multipliers through nested and unknown
// loops, and the summary, table and profile texts.
#include "ipu/compiler/analysis/resource_analysis.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"

namespace translation {
namespace {

using testing::ParseTestProgram;
using testing::ProgramPtr;

// The second output, st<n>, is the counter whose bounds the analysis reads. Each loop in a nest
// needs its own n, because the handle that ties it to its endloop is built from it.
std::string Loop(int n) {
  return "nop | loop.b16 handle" + std::to_string(n) + ", st" + std::to_string(n) + ", null, null <- null, st" +
         std::to_string(n + 10) + ", 3, 1 | nop;\n";
}
// Takes the n of the Loop it closes: it reads that loop's handle and counter and writes the
// register the loop reads, st<n+10>.
std::string EndLoop(int n) {
  return "nop | endloop.b16 null, st" + std::to_string(n + 10) + ", null, null <- handle" + std::to_string(n) +
         ", st" + std::to_string(n) + ", 3, 1 | nop;\n";
}
const char kWork[] = "nop | add.b16 t1 <- t2, t3 | nop;\n";

// Gives the counter of the n-th loop (in program order) the bounds [0, max]; an empty entry
// leaves it without bounds.
void SetLoopBounds(Program* program, const std::vector<double>& maxima) {
  size_t n = 0;
  for (const Instruction* word : program->instructions()) {
    for (const Instruction* slot : word->Slots()) {
      if (slot->Opcode() != OPCODE_loop) continue;
      // A program with more loops than listed maxima fails here and leaves the helper early.
      ASSERT_LT(n, maxima.size());
      // Keyed by the id of output 1, the same key EstimateCycles looks up.
      if (maxima[n] >= 0) program->bounds()[slot->Output(1)->id()] = Bounds(0.0, maxima[n]);
      ++n;
    }
  }
}

std::vector<int64_t> Counts(const ResourceAnalysis& analysis) {
  std::vector<int64_t> counts;
  for (const auto& entry : analysis.profile()) counts.push_back(entry.count);
  return counts;
}

TEST(ResourceAnalysisTest, LoopMultipliersFollowTheStackRule) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<double> loop_maxima;  // -1: no bounds
    std::vector<int64_t> counts;
    std::vector<int32_t> depths;
    const char* cycles;
  };
  // Depth 1 is the top level, and a loop word already has the depth of its body. For "4 inside 10"
  // the words cost 10 + 3 x 40 + 10 = 140; for "unknown inside 10" they cost 10 + 3 x 1 + 10 = 23.
  // Just below the limit, 32766 + 1 = 32767 trips times three words give 98301.
  const std::vector<Case> cases = {
      {"no loops", std::string(kWork) + kWork, {}, {0, 0}, {1, 1}, "0"},
      {"one loop of 10", kWork + Loop(1) + kWork + EndLoop(1) + kWork, {9}, {0, 10, 10, 10, 0}, {1, 2, 2, 2, 1}, "30"},
      {"4 inside 10", Loop(1) + Loop(2) + kWork + EndLoop(2) + EndLoop(1), {9, 3}, {10, 40, 40, 40, 10}, {2, 3, 3, 3, 2},
       "140"},
      {"4 inside unknown", Loop(1) + Loop(2) + kWork + EndLoop(2) + EndLoop(1), {-1, 3}, {0, 4, 4, 4, 0}, {2, 3, 3, 3, 2},
       "12"},
      {"unknown inside 10", Loop(1) + Loop(2) + kWork + EndLoop(2) + EndLoop(1), {9, -1}, {10, 1, 1, 1, 10},
       {2, 3, 3, 3, 2}, "23"},
      {"range limit", Loop(1) + kWork + EndLoop(1), {32767}, {0, 0, 0}, {2, 2, 2}, "0"},
      {"below the limit", Loop(1) + kWork + EndLoop(1), {32766}, {32767, 32767, 32767}, {2, 2, 2}, "98301"},
      // A stray endloop keeps the top-level multiplier.
      {"stray endloop", EndLoop(1) + kWork, {}, {0, 0}, {1, 1}, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramPtr program = ParseTestProgram("[k]\n!pisa\n" + c.body);
    // Bounds have to be in place before Translate, which reads them while walking the words.
    SetLoopBounds(program.get(), c.loop_maxima);
    ResourceAnalysis analysis(program.get());
    analysis.Translate();
    EXPECT_EQ(Counts(analysis), c.counts);
    std::vector<int32_t> depths;
    for (const auto& entry : analysis.profile()) depths.push_back(entry.depth);
    EXPECT_EQ(depths, c.depths);
    // Row 1 is "cycles", since Translate adds "kernel" first.
    EXPECT_EQ(analysis.rows().at(1).second, c.cycles);
  }
}

// Deep nests of long loops saturate instead of overflowing.
TEST(ResourceAnalysisTest, DeepNestsDoNotOverflow) {
  std::string body;
  for (int i = 1; i <= 8; ++i) body += Loop(i * 2);
  body += kWork;
  // Endloops are written innermost first, so the handles pair up as a proper nest.
  for (int i = 8; i >= 1; --i) body += EndLoop(i * 2);
  ProgramPtr program = ParseTestProgram("[k]\n!pisa\n" + body);
  // A range of 32000 is below the unknown limit, so each loop multiplies by 32001. Four levels
  // reach about 1.05e18, which still fits; the fifth passes the 64-bit maximum and the count stays
  // there.
  SetLoopBounds(program.get(), std::vector<double>(8, 32000));
  ResourceAnalysis analysis(program.get());
  analysis.Translate();
  // Entries 0 to 7 are the eight loop words, so entry 8 is the work word at full depth.
  EXPECT_EQ(analysis.profile().at(8).count, INT64_MAX);
  EXPECT_EQ(analysis.rows().at(1).second, std::to_string(INT64_MAX));
}

TEST(ResourceAnalysisTest, SummaryTableAndProfileTexts) {
  ProgramPtr program = ParseTestProgram(
      "[blur]\n!pisa\n"
      ".buffer __in IN[0].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
      ".buffer __k CONST[1].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
      ".buffer __o OUT[2].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n" +
      Loop(1) + kWork + EndLoop(1));
  // The constant buffer alone makes up scalar_ram, 3; input and output add to vector_ram, 6 + 5 =
  // 11.
  program->GetIOBuffer(0).core_memory_size_ = 6;
  program->GetIOBuffer(1).core_memory_size_ = 3;
  program->GetIOBuffer(2).core_memory_size_ = 5;
  // A maximum of 99 means 100 trips, and three words at 100 each give the 300 cycles.
  SetLoopBounds(program.get(), {99});
  ResourceAnalysis analysis(program.get());
  analysis.Translate();
  EXPECT_EQ(analysis.Summary(), "kernel:blur, cycles:300, iram:3, scalar_ram:3, vector_ram:11");
  EXPECT_EQ(analysis.Table(), "kernel,cycles,iram,scalar_ram,vector_ram\nblur,300,3,3,11\n");
  std::string profile;
  // The count fills four columns, then depth 2 adds four blanks.
  for (const Instruction* word : program->instructions()) profile += " 100    " + word->ToString() + "\n";
  EXPECT_EQ(analysis.Profile(), profile);

  // Translate is not called on this object, so it holds just the rows added by hand.
  ResourceAnalysis empty(program.get());
  EXPECT_EQ(empty.Summary(), "");
  empty.AddRow("a", "x");
  empty.AddRow("n", int64_t{-12});
  EXPECT_EQ(empty.Summary(), "a:x, n:-12");
  EXPECT_EQ(empty.Table(), "a,n\nx,-12\n");
}

// Counts wider than four columns take their full width.
TEST(ResourceAnalysisTest, WideCountsKeepTheirDigits) {
  ProgramPtr program = ParseTestProgram("[k]\n!pisa\n" + Loop(1) + EndLoop(1));
  // 12344 + 1 gives a five-digit count, followed by the four blanks of depth 2: nine characters
  // before the word's text.
  SetLoopBounds(program.get(), {12344});
  ResourceAnalysis analysis(program.get());
  analysis.Translate();
  EXPECT_EQ(analysis.Profile().substr(0, 9), "12345    ");
}

}  // namespace
}  // namespace translation
