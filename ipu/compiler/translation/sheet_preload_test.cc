// Sheet preload: the plane-range limit, the loads that stay in their loop, the preamble of plane
// copies with its declvec and the in-loop vldpm, the check on misuse, and preloaded plane loops
// run on the stencil core before and after.
#include "ipu/compiler/translation/sheet_preload.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/translation/bounds_inference.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"
#include "ipu/compiler/translation/toolkit_test_util.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

using testing::ParseTestProgram;
using testing::ProgramPtr;
using toolkit_testing::ParsedProgram;

class SheetPreloadTest : public ir_testing::FatalTextTest {};

constexpr char kBuffer[] =
    ".buffer __a IN[0].b16 1/1:1/1 [0..0][0..0][0..15][0..4294967295][0..4294967295] -1 -1 16\n";

// The defaults describe a loop that can be preloaded: the counter runs 0, 1, 2 and the added 1
// makes the planes 1, 2, 3.
struct Shape {
  int planes = 3;        // loop trips: the plane runs from `first` to `first` + planes - 1
  int first = 1;         // the constant added to the counter
  int sheets = 1;        // data outputs of the load and its stall
  std::string plane;     // the plane operand's producer; empty: add of the counter and `first`
  std::string x = "0";   // the x operand
  std::string reader = "mmov";  // what reads the first sheet
};

// A loop over the planes summing what `reader` makes of each sheet into t1; t7 after the loop.
std::string PlaneLoop(const Shape& s) {
  // With two sheets the load yields sheet1 and sheet2, and the stall turns them into sheet11 and
  // sheet12.
  std::string outputs = "sheet1", inputs = "sheet1", stalled = "sheet11";
  for (int i = 1; i < s.sheets; ++i) {
    outputs += ", sheet" + std::to_string(1 + i);
    stalled += ", sheet" + std::to_string(11 + i);
  }
  // The stall has to read exactly the names the load writes, in the same order.
  inputs = outputs;
  const std::string bounds = std::to_string(s.planes) + ", 1";
  std::string text = std::string(kBuffer) + "mov.b16 t0 <- 0;\nmov.b16 st1 <- 0;\n" +
                     "loop.s.b16 handle2, st2, null, null, t1 <- null, st1, " + bounds + ", t0;\n" +
                     (s.plane.empty() ? "  add.s.b16 st3 <- st2, " + std::to_string(s.first) + ";\n" : s.plane) +
                     "  ldsheet.b16 interlock1, " + outputs + " <- 0, " + s.x + ", 0, st3, 1, 0, 0, 0, 0, 0, 16, 16, 0, 0;\n" +
                     "  stall.b16 " + stalled + " <- interlock1, " + inputs + ";\n";
  // `sum` names the latest partial sum. It starts as t1, becomes t30 after the first sheet and t31
  // after the second, and the last one goes to the endloop, which carries it into the next trip.
  std::string sum = "t1";
  for (int i = 0; i < s.sheets; ++i) {
    const std::string n = std::to_string(i);
    const std::string reader = i == 0 ? s.reader : "mmov";
    // An add needs a second operand, so it gets the constant 1; the moves take the sheet alone.
    text += "  " + reader + ".b16 t2" + n + " <- sheet" + std::to_string(11 + i) + (reader == "add" ? ", 1" : "") + ";\n";
    text += "  add.b16 t3" + n + " <- " + sum + ", t2" + n + ";\n";
    sum = "t3" + n;
  }
  // t7 is computed after the loop, outside the part the pass rewrites, so it can be compared
  // before and after.
  text += "endloop.s.b16 null, st1, null, null, t6 <- handle2, st2, " + bounds + ", " + sum + ";\n" +
          "add.b16 t7 <- t6, 0;\n";
  return text;
}

int CountInLoop(const Program* program, int opcode, bool inside) {
  int count = 0;
  for (const Instruction* inst : program->instructions()) {
    // A loop instruction itself counts as outside, whatever block it is in.
    const bool in_loop = inst->block_head() != nullptr && inst->Opcode() != OPCODE_loop;
    if (inst->Opcode() == opcode && in_loop == inside) ++count;
  }
  return count;
}

// Bounds inference has to come first: CanPreload() looks up the plane in the program's bounds and
// refuses when there is no entry, so without it nothing would be preloaded.
void Preload(Program* program, int limit) {
  BoundsInference(program).Translate();
  SheetPreload(program, limit).Translate();
  toolkit_testing::ExpectLinksConsistent(program);
}

TEST_F(SheetPreloadTest, PlaneRangeLimit) {
  struct Row {
    int planes;
    int sheets;
    int limit;
    bool preloaded;
  };
  // The range is the largest plane minus the smallest, one less than the trips. Four planes run 1
  // to 4, a range of 3, and two sheets make 6, so limit 6 admits the load and limit 5 does not.
  for (const Row& row : std::vector<Row>{{3, 1, 2, true},
                                         {3, 1, 1, false},
                                         {4, 2, 6, true},
                                         {4, 2, 5, false},
                                         {5, 1, 4, true},
                                         {5, 1, 3, false}}) {
    SCOPED_TRACE(::testing::Message() << row.planes << " planes, " << row.sheets << " sheets, limit " << row.limit);
    Shape shape;
    shape.planes = row.planes;
    shape.sheets = row.sheets;
    ParsedProgram p(PlaneLoop(shape));
    Preload(p.get(), row.limit);
    EXPECT_EQ(CountInLoop(p.get(), OPCODE_ldsheet, true), row.preloaded ? 0 : 1) << p->ToString();
    if (!row.preloaded) continue;
    // P load and stall pairs before the loop, one declvec of P * n sheets, n vldpm inside.
    EXPECT_EQ(CountInLoop(p.get(), OPCODE_ldsheet, false), row.planes);
    EXPECT_EQ(CountInLoop(p.get(), OPCODE_stall, false), row.planes);
    EXPECT_EQ(CountInLoop(p.get(), OPCODE_stall, true), 0);
    EXPECT_EQ(CountInLoop(p.get(), OPCODE_vldpm, true), row.sheets);
    const Instruction* declvec = nullptr;
    for (const Instruction* inst : p->instructions()) {
      if (inst->Opcode() == OPCODE_declvec) declvec = inst;
    }
    ASSERT_NE(declvec, nullptr);
    // Four planes with two sheets each, for example, give 8 inputs.
    EXPECT_EQ(declvec->Inputs().size(), static_cast<size_t>(row.planes * row.sheets));
    // The copies load the planes first .. first + P - 1 in order.
    int64_t plane = 1;
    for (const Instruction* inst : p->instructions()) {
      if (inst->Opcode() == OPCODE_ldsheet) {
        // The in-loop index is the plane minus the smallest plane, so the copies have to be made
        // in ascending order without gaps.
        EXPECT_EQ(inst->ReadConstantInput(3), plane++);
      }
    }
  }
}

// Every load here has a small enough range for the limit of 100, so it is another condition that
// keeps it in the loop.
TEST_F(SheetPreloadTest, LoadsThatStay) {
  struct Row {
    const char* name;
    Shape shape;
  };
  Shape scaled;
  // The planes are 0, 2, 4, so the plane is not the counter plus a constant.
  scaled.plane = "  mul.s.b16 st3 <- st2, 2;\n";
  Shape moving_x;
  // The plane is fine here, but x also follows the counter, and a copy placed before the loop
  // could not compute it.
  moving_x.plane = "  add.s.b16 st3 <- st2, 1;\n  add.s.b16 st4 <- st2, 2;\n";
  moving_x.x = "st4";
  Shape added;
  added.reader = "add";
  for (const Row& row : std::vector<Row>{{"plane twice the counter", scaled},
                                         {"x computed in the loop", moving_x},
                                         {"a sheet read by an add", added}}) {
    SCOPED_TRACE(row.name);
    ParsedProgram p(PlaneLoop(row.shape));
    const int before = p->GetInstructionCount();
    Preload(p.get(), 100);
    EXPECT_EQ(CountInLoop(p.get(), OPCODE_ldsheet, true), 1) << p->ToString();
    // An unchanged count shows that the refusal left no half-built copies behind.
    EXPECT_EQ(p->GetInstructionCount(), before);
  }
  // A loop starting at the counter of the loop around it has no single start value.
  ParsedProgram nested(std::string(kBuffer) +
                       "mov.b16 st20 <- 0;\n"
                       "loop.s.b16 handle21, st21, null, null <- null, st20, 2, 1;\n"
                       "  mov.s.b16 st23 <- st21;\n"
                       "  loop.s.b16 handle2, st2, null, null <- null, st23, 3, 1;\n"
                       "    add.s.b16 st3 <- st2, 1;\n"
                       "    ldsheet.b16 interlock1, sheet1 <- 0, 0, 0, st3, 1, 0, 0, 0, 0, 0, 16, 16, 0, 0;\n"
                       "    stall.b16 sheet11 <- interlock1, sheet1;\n"
                       "    mmov.b16 t20 <- sheet11;\n"
                       "  endloop.s.b16 null, st23, null, null <- handle2, st2, 3, 1;\n"
                       "endloop.s.b16 null, st20, null, null <- handle21, st21, 2, 1;\n");
  // st23 takes the outer counter, 0 and then 1, so the inner loop has no known bounds and its load
  // is passed over.
  Preload(nested.get(), 100);
  EXPECT_EQ(CountInLoop(nested.get(), OPCODE_ldsheet, true), 1) << nested->ToString();
}

// Runs each loop on the core before and after the pass and compares the sum in t7, for each mix of
// planes and sheets.
TEST_F(SheetPreloadTest, PreloadedPlaneLoopsGiveTheSamePixels) {
  for (const int planes : {3, 4, 5}) {
    for (const int sheets : {1, 2}) {
      SCOPED_TRACE(::testing::Message() << planes << " planes, " << sheets << " sheets");
      Shape shape;
      shape.planes = planes;
      shape.sheets = sheets;
      ProgramPtr program = ParseTestProgram(PlaneLoop(shape));
      std::vector<testing::CoreInputRow> rows(1);
      for (int z = 0; z < 8; ++z) {
        for (int x = -4; x < 24; ++x) {
          // Within a plane 10 * x + y runs from -44 to 253, less than the 1000 between planes, so
          // no value occurs in two planes.
          for (int y = -4; y < 24; ++y) rows[0].pixels.push_back({0, z, x, y, 1000 * z + 10 * x + y});
        }
      }
      testing::EquivalenceOptions options;
      options.line_buffer_transfers = true;
      options.io_latency_steps = 30;
      options.result_registers = {"t7"};
      // Limit 8 just admits the largest case: five planes have a range of 4, times two sheets is
      // 8.
      EXPECT_TRUE(testing::ExpectSameResults(
          testing::DefaultStencilProcessorDescription(), program.get(), [](Program* p) { Preload(p, 8); }, rows,
          options));
      // Without this check the comparison would also pass if the pass had refused the loop and
      // changed nothing.
      EXPECT_EQ(CountInLoop(program.get(), OPCODE_vldpm, true), sheets) << program->ToString();
    }
  }
}

TEST_F(SheetPreloadTest, ChecksOnMisuse) {
  ParsedProgram p(PlaneLoop(Shape()));
  // The opcode check is the first thing PreloadSheet() does, ahead of the lookup of the plane's
  // bounds, so this program needs no bounds inference.
  EXPECT_FATAL(SheetPreload(p.get(), 8).PreloadSheet(p.Find("loop"), p.Find("stall")), "sheet_preload.cc",
               "Check failed: ldsheet->Opcode() == OPCODE_ldsheet ");
}

}  // namespace
}  // namespace translation
