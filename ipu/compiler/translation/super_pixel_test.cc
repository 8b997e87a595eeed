// The super-pixel rewrite on kernels read from text: the plain form, the loop form with its input
// and output splits, the rate property and the refusals.
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/program_properties.h"
#include "ipu/compiler/translation/super_pixel.h"
#include "ipu/compiler/translation/toolkit_test_util.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

using toolkit_testing::ExpectLinksConsistent;
using toolkit_testing::ParsedProgram;

// __in has no halo, __halo reads one pixel either side along x.
constexpr char kBuffers[] =
    ".buffer __in IN[0].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
    ".buffer __out OUT[1].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
    ".buffer __halo IN[2].b16 1/1:1/1 [-1..1][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n";

void RunSuperPixel(Program* program, int32_t x, int32_t y) {
  SuperPixel pass(program);
  pass.pixels_per_thread_.x = x;
  pass.pixels_per_thread_.y = y;
  pass.Translate();
}

std::vector<Instruction*> All(const Program* program, int opcode) {
  std::vector<Instruction*> found;
  for (Instruction* inst : program->instructions()) {
    if (inst->Opcode() == opcode) found.push_back(inst);
  }
  return found;
}

int64_t Coordinate(const Instruction* inst, int grid_coord, int field) {
  return inst->ReadConstantInput(grid_coord + field);
}

TEST(SuperPixelTest, ADividedInputSelectsThePlainForm) {
  struct Case {
    int divisor;
    int offset;
    int scale_after, divisor_after;
  };
  // The second access (scale 1, divisor `divisor`) after factor 2; the first has divisor 2.
  const Case cases[] = {{1, 0, 2, 1}, {2, 0, 1, 1}, {4, 0, 1, 2}, {3, 0, 2, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE("divisor " + std::to_string(c.divisor));
    ParsedProgram p(std::string(kBuffers) +
                    "input.b16 t1 <- __in, x, 1, 0, 2, y, 1, 0, 2, 0;\n"
                    "input.b16 t2 <- __in, x, 1, " + std::to_string(c.offset) + ", " + std::to_string(c.divisor) +
                    ", y, 1, 0, 1, 0;\n"
                    "add.b16 t3 <- t1, x;\n"
                    "add.b16 t4 <- t3, y;\n"
                    "add.b16 t5 <- t4, t2;\n"
                    "output.b16 __out, x, 1, 0, 1, y, 1, 0, 1, 0 <- t5;\n"
                    "terminate.b16;\n");
    RunSuperPixel(p.get(), 2, 1);
    ExpectLinksConsistent(p.get());
    EXPECT_TRUE(All(p.get(), OPCODE_loop).empty()) << p->ToString();
    Instruction* first = p.Find("input.b16 t1");
    EXPECT_EQ(Coordinate(first, GRID_X_COORD, GRID_COORD_SCALE), 1);
    EXPECT_EQ(Coordinate(first, GRID_X_COORD, GRID_COORD_DIVISOR), 1);
    EXPECT_EQ(Coordinate(first, GRID_Y_COORD, GRID_COORD_DIVISOR), 2);  // factor 1 along y
    Instruction* second = p.Find("input.b16 t2");
    EXPECT_EQ(Coordinate(second, GRID_X_COORD, GRID_COORD_SCALE), c.scale_after);
    EXPECT_EQ(Coordinate(second, GRID_X_COORD, GRID_COORD_DIVISOR), c.divisor_after);
    EXPECT_EQ(Coordinate(p.Find("output"), GRID_X_COORD, GRID_COORD_SCALE), 2);
    // x becomes x * 2 + 0; y (factor 1) stays.
    Instruction* add = p.Find("add.b16 t3");
    Instruction* sum = add->Input(1)->producer();
    ASSERT_NE(sum, nullptr) << p->ToString();
    EXPECT_EQ(sum->Opcode(), OPCODE_add);
    EXPECT_EQ(ReadConstant(sum->Input(1)), 0);
    EXPECT_EQ(sum->Input(0)->producer()->ToString(), "mul.s.b16 " + sum->Input(0)->ToString() + " <- x, 2");
    EXPECT_TRUE(p.Find("add.b16 t4")->Input(1)->IsPosition());
  }
}

// The loop form: y loop around x loop around the body, the no-halo input loaded for every pixel
// before the loops and picked by slot, the output collected in spill slots and written after them,
// the halo input kept with its scale and offset rewritten.
TEST(SuperPixelTest, LoopFormSplitsInputsAndOutputs) {
  for (const auto& [fx, fy] : {std::make_pair(2, 2), std::make_pair(2, 1)}) {
    for (const bool terminate : {true, false}) {
      SCOPED_TRACE(std::to_string(fx) + " x " + std::to_string(fy) + (terminate ? " terminate" : " no terminate"));
      ParsedProgram p(std::string(kBuffers) +
                      "input.b16 t1 <- __in, x, 1, 0, 1, y, 1, 0, 1, 0;\n"
                      "input.b16 t2 <- __halo, x, 1, 1, 1, y, 1, 0, 1, 0;\n"
                      "add.b16 t3 <- t1, t2;\n"
                      "add.b16 t4 <- t3, x;\n"
                      "output.b16 __out, x, 1, 0, 1, y, 1, 0, 1, 0 <- t4;\n" + (terminate ? "terminate.b16;\n" : ""));
      RunSuperPixel(p.get(), fx, fy);
      ExpectLinksConsistent(p.get());
      const std::string text = p->ToString();
      const int slots = fx * fy;
      const std::vector<Instruction*> loops = All(p.get(), OPCODE_loop);
      ASSERT_EQ(loops.size(), 2u) << text;
      Instruction* x_loop = loops[1];
      Instruction* y_loop = loops[0];
      EXPECT_EQ(x_loop->block_head(), y_loop) << text;
      EXPECT_EQ(ReadConstant(x_loop->Input(2)), fx);
      EXPECT_EQ(ReadConstant(y_loop->Input(2)), fy);
      // Pre-loop: the def of the output slots and one input per pixel, in row order.
      const std::vector<Instruction*> inputs = All(p.get(), OPCODE_input);
      ASSERT_EQ(inputs.size(), static_cast<size_t>(slots + 1)) << text;
      for (int i = 0; i < slots; ++i) {
        Instruction* load = inputs[static_cast<size_t>(i)];
        EXPECT_EQ(load->block_head(), nullptr);
        EXPECT_TRUE(load->Output(0)->IsRegister());
        EXPECT_EQ(Coordinate(load, GRID_X_COORD, GRID_COORD_SCALE), fx);
        EXPECT_EQ(Coordinate(load, GRID_X_COORD, GRID_COORD_OFFSET), i % fx);
        EXPECT_EQ(Coordinate(load, GRID_Y_COORD, GRID_COORD_SCALE), fy);
        EXPECT_EQ(Coordinate(load, GRID_Y_COORD, GRID_COORD_OFFSET), i / fx);
      }
      EXPECT_EQ(All(p.get(), OPCODE_def).size(), 1u);
      EXPECT_EQ(All(p.get(), OPCODE_def)[0]->Outputs().size(), static_cast<size_t>(slots));
      // The halo input stays in the body: scale times the factor, offset counter + 1.
      Instruction* halo = inputs.back();
      EXPECT_EQ(halo->block_head(), x_loop);
      EXPECT_EQ(Coordinate(halo, GRID_X_COORD, GRID_COORD_SCALE), fx);
      Instruction* offset = halo->Input(GRID_X_COORD + GRID_COORD_OFFSET)->producer();
      ASSERT_NE(offset, nullptr) << text;
      EXPECT_EQ(offset->Input(0), x_loop->Output(1));
      EXPECT_EQ(ReadConstant(offset->Input(1)), 1);
      if (fy == 1) {
        EXPECT_EQ(Coordinate(halo, GRID_Y_COORD, GRID_COORD_SCALE), 1);
        EXPECT_TRUE(halo->Input(GRID_Y_COORD + GRID_COORD_OFFSET)->IsConstant());
      } else {
        EXPECT_EQ(halo->Input(GRID_Y_COORD + GRID_COORD_OFFSET)->producer()->Input(0), y_loop->Output(1));
      }
      // The picked input: slot y * fx + x of the pre-loop loads.
      Instruction* pick = All(p.get(), OPCODE_vldpm).at(0);
      EXPECT_EQ(pick->Output(0)->ToString(), "t1");
      ASSERT_EQ(pick->Inputs().size(), static_cast<size_t>(4 + slots));
      EXPECT_EQ(ReadConstant(pick->Input(1)), 255);
      for (int i = 0; i < slots; ++i) EXPECT_EQ(pick->Input(4 + i), inputs[static_cast<size_t>(i)]->Output(0));
      Instruction* slot = pick->Input(2)->producer();
      ASSERT_EQ(slot->Opcode(), OPCODE_add);
      EXPECT_EQ(slot->Input(1), x_loop->Output(1));
      EXPECT_EQ(slot->Input(0)->producer()->Input(0), y_loop->Output(1));
      EXPECT_EQ(ReadConstant(slot->Input(0)->producer()->Input(1)), fx);
      // x in the body is x * fx + the x counter.
      Instruction* use = p.Find("add.b16 t4");
      Instruction* position = use->Input(1)->producer();
      EXPECT_EQ(position->Input(1), x_loop->Output(1));
      // The store into the slots and the outputs after the loops.
      Instruction* store = All(p.get(), OPCODE_vstpm).at(0);
      EXPECT_EQ(store->Input(2)->ToString(), "t4");
      EXPECT_EQ(store->Outputs().size(), static_cast<size_t>(slots));
      const std::vector<Instruction*> outputs = All(p.get(), OPCODE_output);
      ASSERT_EQ(outputs.size(), static_cast<size_t>(slots));
      const std::vector<Instruction*> endloops = All(p.get(), OPCODE_endloop);
      for (int i = 0; i < slots; ++i) {
        Instruction* write = outputs[static_cast<size_t>(i)];
        EXPECT_EQ(write->block_head(), nullptr);
        EXPECT_GT(write->position(), endloops.back()->position());
        EXPECT_EQ(write->Input(10), store->Output(i));
        EXPECT_EQ(Coordinate(write, GRID_X_COORD, GRID_COORD_OFFSET), i % fx);
        EXPECT_EQ(Coordinate(write, GRID_Y_COORD, GRID_COORD_OFFSET), i / fx);
      }
      if (terminate) {
        EXPECT_EQ(p->back()->Opcode(), OPCODE_terminate);
        EXPECT_EQ(p->back()->block_head(), nullptr);
      } else {
        EXPECT_EQ(p->back(), outputs.back());
      }
    }
  }
}

// With split lifetimes the values cross the loop boundaries through imports and exports: the
// counters reach the body, and the spill slots the outputs after the loops.
TEST(SuperPixelTest, SplitLifetimesThreadCountersAndSpillsThroughTheLoops) {
  ParsedProgram p(std::string(kBuffers) +
                  "input.b16 t1 <- __in, x, 1, 0, 1, y, 1, 0, 1, 0;\n"
                  "add.b16 t4 <- t1, x;\n"
                  "output.b16 __out, x, 1, 0, 1, y, 1, 0, 1, 0 <- t4;\n"
                  "terminate.b16;\n");
  p->set_has_split_lifetimes();
  RunSuperPixel(p.get(), 2, 2);
  ExpectLinksConsistent(p.get());
  const std::string text = p->ToString();
  const std::vector<Instruction*> loops = All(p.get(), OPCODE_loop);
  ASSERT_EQ(loops.size(), 2u) << text;
  // The y loop imports the pre-loop spills and exports the stored ones to the outputs after it.
  for (Instruction* write : All(p.get(), OPCODE_output)) {
    Instruction* producer = write->Input(10)->producer();
    ASSERT_NE(producer, nullptr) << text;
    EXPECT_EQ(producer->Opcode(), OPCODE_endloop) << text;
  }
  for (Instruction* loop : loops) EXPECT_GT(loop->Inputs().size(), 4u) << text;
}

TEST(SuperPixelTest, RateProperty) {
  ParsedProgram p("nop.b16;\n");
  EXPECT_EQ(GetSupersampleRate(p.get()), 1);
  p->SetIntegerProperty("__translator_option_supersample_rate", 2);
  EXPECT_EQ(GetSupersampleRate(p.get()), 2);
  p->SetIntegerProperty("__translator_option_supersample_rate", 0);
  EXPECT_DEATH(GetSupersampleRate(p.get()), "Check failed: supersample_factor > 0 ");
}

TEST(SuperPixelTest, Refusals) {
  struct Case {
    const char* access;
    int fx, fy;
    const char* message;
  };
  const Case cases[] = {
      {"input.b16 t1 <- __in, x, 1, 0, 1, y, 1, 0, 1, 0;\n", 0, 2,
       "Check failed: pixels_per_thread_.x >= 1 && pixels_per_thread_.y >= 1 "},
      {"input.b16 t1 <- __in, x, 1, 0, 1, y, 1, 0, 1, 0;\n", 1, 1,
       "Check failed: pixels_per_thread_.x >= 2 \\|\\| pixels_per_thread_.y >= 2 "},
      {"input.b16 t1 <- __in, x, 2, 0, 2, y, 1, 0, 1, 0;\n", 2, 2,
       "Check failed: scale == 1 && offset->IsConstant\\(\\) && ReadConstant\\(offset\\) == 0 "},
      {"input.b16 t1 <- __in, x, 1, 1, 2, y, 1, 0, 1, 0;\n", 2, 2,
       "Check failed: scale == 1 && offset->IsConstant\\(\\) && ReadConstant\\(offset\\) == 0 "},
      {"input.b16 t1 <- __in, x, 0, 0, 1, y, 1, 0, 1, 0;\n", 2, 2, "Check failed: scale > 0 && div > 0 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.access);
    ParsedProgram p(std::string(kBuffers) + c.access);
    EXPECT_DEATH(RunSuperPixel(p.get(), c.fx, c.fy), c.message);
  }
  ParsedProgram p(std::string(kBuffers) + "add.b16 t1 <- x, y;\n");
  p->SetIntegerProperty("__option_traversal_loops", 1);
  EXPECT_DEATH(RunSuperPixel(p.get(), 2, 2),
               "Check failed: !program_->IsOptionSet\\(representation::kOptionTraversalLoops\\) ");
}

}  // namespace
}  // namespace translation
