// Coordinate kernel generation on programs read from text: the gather decision at the range limit,
// kernel numbers and coordinates-buffer names, the coordinate program's rows and output, the source
// program's rewritten access, and the refusals.
#include "ipu/compiler/translation/coordinate_kernel_generation.h"

#include <map>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"
#include "ipu/compiler/translation/visa_preprocessor.h"
#include "platform/ipu_core/stencil_core.h"

namespace translation {
namespace {

using testing::ParseTestProgram;
using testing::ProgramPtr;

const char kBuffers[] =
    ".buffer __img IN[0].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
    ".buffer __out OUT[1].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n";

// One read of __img at offsets chosen by a scalar predicate from [x_low, x_high] and [y_low,
// y_high], with x scale/divisor `x_sizing`, written to __out plus one.
std::string Gather(int x_low, int x_high, int y_low, int y_high, const std::string& x_sizing = "1, st0, 1") {
  const auto c = [](int v) { return std::to_string(v); };
  std::string sizing = x_sizing;
  return std::string(kBuffers) + "sel.s.b16 st0 <- sp1, " + c(x_low) + ", " + c(x_high) + ";\n" +
         "sel.s.b16 st1 <- sp1, " + c(y_low) + ", " + c(y_high) + ";\n" + "input.b16 t1 <- __img, x, " + sizing +
         ", y, 1, st1, 1, 0;\nadd.b16 t2 <- t1, 1;\noutput.b16 __out, x, 1, 0, 1, y, 1, 0, 1, 0 <- t2;\n"
         "terminate.b16;\n";
}

ProgramPtr Prepared(const std::string& text) {
  ProgramPtr program = ParseTestProgram(text);
  PreprocessVisaProgram(program.get());
  return program;
}

CoordinateKernelGenerator Generator(Program* program) {
  CoordinateKernelGenerator generator;
  generator.program_ = program;
  generator.stp_desc_ = testing::DefaultStencilProcessorDescription();
  return generator;
}

Instruction* FindInput(Program* program) {
  for (Instruction* inst : program->instructions()) {
    if (inst->Opcode() == OPCODE_input) return inst;
  }
  return nullptr;
}

// The listing with the registers that passes number from the process-wide counters (1000 and up)
// written as NEW.
std::string Normalized(const Program* program) {
  static const std::regex kNew("\\b(st|t|p)1[0-9]{3}\\b");
  return std::regex_replace(program->ToString(), kNew, "$1NEW");
}

class CoordinateKernelTest : public ir_testing::FatalTextTest {};

TEST_F(CoordinateKernelTest, GatherDecisionAtTheRangeLimit) {
  struct Case {
    int x_low, x_high, y_low, y_high;
    bool gather;
  };
  for (const Case& c : {Case{-64, 64, 0, 0, false}, Case{-64, 65, 0, 0, true}, Case{0, 0, -64, 64, false},
                        Case{0, 0, 0, 129, true}, Case{0, 128, 0, 128, false}}) {
    SCOPED_TRACE(std::to_string(c.x_low) + ".." + std::to_string(c.x_high) + " " + std::to_string(c.y_low) + ".." +
                 std::to_string(c.y_high));
    ProgramPtr program = Prepared(Gather(c.x_low, c.x_high, c.y_low, c.y_high));
    EXPECT_EQ(RequireDmaGather(Generator(program.get()), FindInput(program.get())), c.gather);
  }
  // An offset without known bounds is wide.
  {
    ProgramPtr unknown = ParseTestProgram(Gather(0, 0, 0, 0));
    unknown->bounds().clear();
    EXPECT_TRUE(RequireDmaGather(Generator(unknown.get()), FindInput(unknown.get())));
  }
  ProgramPtr program = Prepared(Gather(-64, 65, 0, 0));
  // Not an input, or no instruction at all.
  EXPECT_FALSE(RequireDmaGather(Generator(program.get()), program->instructions().front()));
  EXPECT_FALSE(RequireDmaGather(Generator(program.get()), nullptr));
}

TEST_F(CoordinateKernelTest, VectorOffsetsAreNotGathered) {
  ProgramPtr program = Prepared(std::string(kBuffers) +
                                "sel.b16 t0 <- p1, -100, 100;\ninput.b16 t1 <- __img, x, 1, t0, 1, y, 1, 0, 1, 0;\n"
                                "output.b16 __out, x, 1, 0, 1, y, 1, 0, 1, 0 <- t1;\nterminate.b16;\n");
  EXPECT_FALSE(RequireDmaGather(Generator(program.get()), FindInput(program.get())));
  const CoordinateKernel none = GenerateCoordinateKernel(Generator(program.get()));
  EXPECT_EQ(none.coord_program, nullptr);
}

TEST_F(CoordinateKernelTest, NoGatherLeavesTheCounter) {
  ProgramPtr program = Prepared(Gather(-2, 2, 0, 0));
  const int32_t before = NextCoordinateKernelId();
  const std::string text = program->ToString();
  const CoordinateKernel none = GenerateCoordinateKernel(Generator(program.get()));
  EXPECT_EQ(none.coord_program, nullptr);
  EXPECT_TRUE(none.coordinates_buffer_name.empty());
  EXPECT_EQ(NextCoordinateKernelId(), before);
  EXPECT_EQ(program->ToString(), text);
}

TEST_F(CoordinateKernelTest, KernelsAreNumberedFromTheCounterAndNamedAfterTheBuffer) {
  ProgramPtr first = Prepared(Gather(-64, 65, 0, 0, "2, st0, 4"));
  ProgramPtr second = Prepared(Gather(0, 0, -100, 100));
  const int32_t k = NextCoordinateKernelId();
  EXPECT_GE(k, 1000);
  const CoordinateKernel a = GenerateCoordinateKernel(Generator(first.get()));
  const CoordinateKernel b = GenerateCoordinateKernel(Generator(second.get()));
  ProgramPtr a_program(a.coord_program);
  ProgramPtr b_program(b.coord_program);
  ASSERT_NE(a_program, nullptr);
  ASSERT_NE(b_program, nullptr);
  EXPECT_EQ(a.id, k);
  EXPECT_EQ(b.id, k + 1);
  EXPECT_EQ(a.coordinates_buffer_name, "__img.coordinates" + std::to_string(k));
  EXPECT_EQ(b.coordinates_buffer_name, "__img.coordinates" + std::to_string(k + 1));
  EXPECT_EQ(a.gathered_buffer_name, "__img");
  // 16 lanes at x scale 2 and divisor 4 cover 8 gathered pixels; y at scale 1 covers 16.
  EXPECT_EQ(a.gathered_width, 8);
  EXPECT_EQ(a.gathered_height, 16);
  EXPECT_EQ(b.gathered_width, 16);
  EXPECT_EQ(a_program->name(), first->name() + ".coordinates");
  EXPECT_NE(a_program->GetIOBufferWithName(a.coordinates_buffer_name), nullptr);
  EXPECT_EQ(NextCoordinateKernelId(), k + 2);
}

TEST_F(CoordinateKernelTest, CoordinateProgramWritesXYZAndOneByRowQuarter) {
  ProgramPtr program = Prepared(Gather(-64, 65, 0, 0, "2, st0, 4"));
  const CoordinateKernel kernel = GenerateCoordinateKernel(Generator(program.get()));
  ProgramPtr coordinates(kernel.coord_program);
  ASSERT_NE(coordinates, nullptr);
  const std::string listing = Normalized(coordinates.get());
  const std::string name = kernel.coordinates_buffer_name;
  // Only the offset computation stays of the source; with 16 rows, rows with bit 2 (4-7, 12-15)
  // take the second choice of each inner select and rows with bit 3 (8-15) the outer one: x, y, z
  // (here 0) and 1 by quarter. Each sheet writes one column of four values at (x / 16, y / 4).
  const std::string body = listing.substr(listing.find("sel.s.b16 st0"));
  EXPECT_EQ(body,
            "sel.s.b16 st0 <- sp1, -64, 65;\nsel.s.b16 st1 <- sp1, 0, 0;\n"
            "mul.s.b16 stNEW <- sx, 2;\nadd.s.b16 stNEW <- stNEW, st0;\ndiv.s.b16 stNEW <- stNEW, 4;\n"
            "mul.s.b16 stNEW <- sy, 1;\nadd.s.b16 stNEW <- stNEW, st1;\ndiv.s.b16 stNEW <- stNEW, 1;\n"
            "and.s.b16 tNEW <- y, 4;\nsne pNEW <- tNEW, 0;\nand.s.b16 tNEW <- y, 8;\nsne pNEW <- tNEW, 0;\n"
            "sel.s.b16 tNEW <- pNEW, 1, 0;\nsel.s.b16 tNEW <- pNEW, stNEW, stNEW;\nsel.s.b16 tNEW <- pNEW, tNEW, tNEW;\n"
            "output.b16 " + name + ", x, 1, 0, 16, y, 1, 0, 4, 0 <- tNEW;\nterminate.b16;\n");
  // The coordinates buffer is the program's one record: written at 1/16 in x and 1/4 in y.
  EXPECT_NE(listing.find(".buffer " + name + " OUT[0].b16 1/16:1/4 "), std::string::npos);
  EXPECT_EQ(coordinates->GetIOBufferWithName("__img"), nullptr);
}

// Run on the stencil core at buffer coordinates, sheet after sheet, the coordinate program writes
// for each sheet at (x / 16, y / 4) the column x, y, z and 1 of the gathered read at the sheet's
// origin: floor((2 x + st0) / 4) and y + st1 with the offsets the source chose (sp1 set: -64, 0),
// as 16-bit words.
TEST_F(CoordinateKernelTest, CoordinateProgramWritesEachSheetsGatherOrigin) {
  ProgramPtr program = Prepared(Gather(-64, 65, 0, 0, "2, st0, 4"));
  const CoordinateKernel kernel = GenerateCoordinateKernel(Generator(program.get()));
  ProgramPtr coordinates(kernel.coord_program);
  ASSERT_NE(coordinates, nullptr);
  const StencilProcessorDescription d = testing::DefaultStencilProcessorDescription();
  const std::vector<std::pair<int64_t, int64_t>> origins = {{0, 0}, {16, 0}, {0, 16}, {16, 16}, {48, 32}};
  std::unique_ptr<platform::StencilCore> core = testing::RunSheetsAt(
      d, *coordinates, origins, [](Program*) { return std::map<int64_t, int64_t>(); },
      [](const Program&, platform::StencilCore* c) { c->Registers(OPERAND_REGISTER_ScalarPredicate).Set(1, 0, 0, 1); });
  ASSERT_NE(core, nullptr);
  const int64_t id = testing::GridBufferId(*coordinates, kernel.coordinates_buffer_name, IO_OUTPUT);
  ASSERT_GE(id, 0);
  EXPECT_EQ(core->output_memory().size(), 4 * origins.size());
  for (const auto& [x, y] : origins) {
    SCOPED_TRACE("sheet at (" + std::to_string(x) + ", " + std::to_string(y) + ")");
    const std::vector<int64_t> column = {(2 * x - 64) / 4, y, 0, 1};
    for (int64_t row = 0; row < 4; ++row) {
      const uint32_t at_x = static_cast<uint32_t>(x / 16);
      const uint32_t at_y = static_cast<uint32_t>(y / 4 + row);
      ASSERT_TRUE(core->output_memory().Has(static_cast<uint32_t>(1024 * id), at_x, at_y)) << row;
      EXPECT_EQ(core->output_memory().Get(static_cast<uint32_t>(1024 * id), at_x, at_y), column[row] & 0xFFFF) << row;
    }
  }
}

TEST_F(CoordinateKernelTest, SourceReadsTheGatheredDataAtOffsetZero) {
  ProgramPtr program = Prepared(Gather(-64, 65, 0, 0));
  const CoordinateKernel kernel = GenerateCoordinateKernel(Generator(program.get()));
  ProgramPtr coordinates(kernel.coord_program);
  const std::string listing = program->ToString();
  SCOPED_TRACE(listing);
  Instruction* input = FindInput(program.get());
  ASSERT_NE(input, nullptr);
  EXPECT_EQ(input->ReadConstantInput(3), 0);
  EXPECT_EQ(input->ReadConstantInput(7), 0);
  EXPECT_EQ(input->ReadConstantInput(9), 0);
  // The offset computation is gone with the offsets.
  EXPECT_EQ(listing.find("sel."), std::string::npos);
  EXPECT_EQ(program->GetIOBufferWithName("__img")->min_offset_x_, 0);
  EXPECT_EQ(program->GetIOBufferWithName("__img")->max_offset_x_, 0);
}

TEST_F(CoordinateKernelTest, RefusedForms) {
  {
    ProgramPtr program = Prepared(Gather(-64, 65, 0, 0) + "input.b16 t5 <- __img, x, 1, st0, 1, y, 1, 0, 1, 0;\n");
    EXPECT_FATAL(GenerateCoordinateKernel(Generator(program.get())), "coordinate_kernel_generation.cc",
                 "Check failed: gathers.size() == 1 Multiple gather instructions are not supported yet!");
  }
  {
    ProgramPtr program = Prepared(
        std::string(kBuffers) +
        "sel.s.b16 st0 <- sp1, -64, 65;\nmov.b16 t0 <- 0;\nmov.b16 st1 <- 0;\n"
        "loop.b16 handle2, st2, null, null, t1 <- null, st1, 4, 1, t0;\n"
        "input.b16 t3 <- __img, x, 1, st0, 1, y, 1, 0, 1, 0;\nadd.b16 t4 <- t1, t3;\n"
        "endloop.b16 null, st1, null, null, t5 <- handle2, st2, 4, 1, t4;\n"
        "output.b16 __out, x, 1, 0, 1, y, 1, 0, 1, 0 <- t5;\nterminate.b16;\n");
    EXPECT_FATAL(GenerateCoordinateKernel(Generator(program.get())), "coordinate_kernel_generation.cc",
                 "Check failed: inst->block_head() == nullptr gather inst inside of a loop/if block is not "
                 "supported yet!");
  }
  {
    ProgramPtr program = Prepared(std::string(kBuffers) +
                                  "sel.s.b16 st0 <- sp1, -64, 65;\n"
                                  "input.b16 t1 <- __img, 3, 1, st0, 1, y, 1, 0, 1, 0;\n"
                                  "output.b16 __out, x, 1, 0, 1, y, 1, 0, 1, 0 <- t1;\nterminate.b16;\n");
    EXPECT_FATAL(GenerateCoordinateKernel(Generator(program.get())), "coordinate_kernel_generation.cc",
                 "Check failed: base_x->IsPosition() && base_y->IsPosition() && base_x->Index() == "
                 "isa::kPositionX && base_y->Index() == isa::kPositionY One input inst like [x+st0][y+st1][st2] "
                 "is supported!");
  }
  {
    ProgramPtr program = Prepared(Gather(-64, 65, 0, 0));
    ProgramPtr other = Prepared(Gather(-64, 65, 0, 0));
    EXPECT_FATAL(RemoveGatherOffsets(Generator(program.get()), FindInput(other.get())),
                 "coordinate_kernel_generation.cc",
                 "Check failed: gather_inst->get_program() == program_ gather_inst must be in the same program "
                 "as program_!");
  }
}

}  // namespace
}  // namespace translation
