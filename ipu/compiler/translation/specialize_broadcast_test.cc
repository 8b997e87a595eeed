// Broadcast specialisation: copies of scalars, shared block loads and their element selections,
// run-time element indices of divided inputs, preloading before short loops and the fatal checks;
// the log printers of instructions and operands, and the scalar output of an instruction.
#include "ipu/compiler/translation/specialize_broadcast.h"

#include <algorithm>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/operand_with_offset.h"
#include "ipu/compiler/translation/shift_insertion.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"
#include "ipu/compiler/translation/toolkit_test_util.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

using toolkit_testing::ParsedProgram;

class LogPrinterTest : public ir_testing::FatalTextTest {};

TEST_F(LogPrinterTest, InstructionsAndOperandsPrintIntoLogMessages) {
  ParsedProgram p("add.b16 st1 <- st2, 3;\nadd.b16 t1 <- t2, 3;\n");
  std::vector<std::string> lines;
  {
    base_logging::LogMessage message("printer", 1, base_logging::INFO, &lines);
    message << p.At(0);
    message.stream() << " reads ";
    message << p.At(0)->Input(0);
    message.stream() << " and ";
    message << static_cast<const Operand*>(nullptr) << static_cast<const Instruction*>(nullptr);
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("add.b16 st1 <- st2, 3 reads st2 and nullptrnullptr"), std::string::npos) << lines[0];

  EXPECT_EQ(GetScalarOutput(p.At(0)), p.At(0)->Output(0));
  EXPECT_FATAL(GetScalarOutput(p.At(1)), "specialize_broadcast.cc",
               "Check failed: instruction->IsScalar() add.b16 t1 <- t2, 3");
}

using testing::ParseTestProgram;
using testing::ProgramPtr;

// __a: x -8..11, y -4..4; __d: divided by 2 in x.
constexpr char kBuffers[] =
    ".buffer __a IN[0].b16 1/1:1/1 [-8..11][-4..4][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
    ".buffer __d IN[1].b16 1/2:1/1 [0..8][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n";

std::string Load(const std::string& result, const std::string& buffer, int x, int y, int divisor_x = 1) {
  return "input.b16 " + result + " <- " + buffer + ", x, 1, " + std::to_string(x) + ", " + std::to_string(divisor_x) +
         ", y, 1, " + std::to_string(y) + ", 1, 0;\n";
}

// A broadcast of lane (0, 0) of `value` to the whole array into `result`, which t30.. keep alive.
std::string Broadcast(const std::string& result, const std::string& value) {
  return "broadcast.b16 " + result + " <- " + value + ", 0, 0, 16, 16;\n";
}

ProgramPtr Kernel(const std::string& body) { return ParseTestProgram(std::string("[k]\n!visa\n") + kBuffers + body); }

std::vector<Instruction*> All(const Program& program, int opcode) {
  std::vector<Instruction*> found;
  for (Instruction* inst : program.instructions()) {
    if (inst->Opcode() == opcode) found.push_back(inst);
  }
  return found;
}

// The constant part of an ldsheet position input (x for 1, y for 2): the add of the scalar position
// and the block's offset from the buffer's minimum.
int64_t BlockOffset(const Instruction* load, int input) {
  const OperandWithOffset split = GetOperandWithOffset(load->Input(input));
  EXPECT_NE(split.base, nullptr);
  EXPECT_TRUE(split.base != nullptr && split.base->IsPosition()) << load->ToString();
  return split.offset;
}

TEST(SpecializeBroadcastTest, AScalarBroadcastBecomesACopy) {
  ProgramPtr program = Kernel("add.b16 st1 <- sx, 3;\n" + Broadcast("t2", "st1") + "add.b16 t3 <- t2, 1;\n");
  testing::EquivalenceOptions options;
  options.result_registers = {"t2", "t3"};
  EXPECT_TRUE(testing::ExpectSameResults(
      testing::DefaultStencilProcessorDescription(), program.get(),
      [](Program* p) { testing::RunPass<SpecializeBroadcast>(p); }, {testing::CoreInputRow{}}, options));
  EXPECT_TRUE(All(*program, OPCODE_broadcast).empty());
  EXPECT_TRUE(All(*program, OPCODE_ldsheet).empty());
  ASSERT_EQ(All(*program, OPCODE_mov).size(), 1u);
  EXPECT_EQ(All(*program, OPCODE_mov)[0]->ToString(), "mov.b16 t2 <- st1");
}

TEST(SpecializeBroadcastTest, NeighbouringBroadcastsShareABlockAndSelectTheirElements) {
  const struct {
    const char* what;
    std::vector<std::pair<int, int>> offsets;
    // Per block load (in program order): x and y of the block relative to the buffer's minimum.
    std::vector<std::pair<int64_t, int64_t>> blocks;
    // Per broadcast: the element it selects.
    std::vector<int64_t> elements;
  } cases[] = {
      {"offsets 5 and 6 share the block at 4; 8 gets its own", {{5, 0}, {6, 0}, {8, 0}}, {{12, 4}, {16, 4}}, {1, 2, 0}},
      {"a negative offset uses the block below", {{-1, 0}}, {{4, 4}}, {3}},
      {"rows select by four", {{1, 2}, {1, -1}}, {{8, 4}, {8, 0}}, {9, 13}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string body;
    for (size_t i = 0; i < c.offsets.size(); ++i) {
      const std::string n = std::to_string(i);
      body += Load("t1" + n, "__a", c.offsets[i].first, c.offsets[i].second) + Broadcast("t2" + n, "t1" + n) +
              "add.b16 t3" + n + " <- t2" + n + ", 1;\n";
    }
    ProgramPtr program = Kernel(body);
    testing::RunPass<SpecializeBroadcast>(program.get());
    EXPECT_TRUE(All(*program, OPCODE_input).empty());
    EXPECT_TRUE(All(*program, OPCODE_broadcast).empty());
    const std::vector<Instruction*> loads = All(*program, OPCODE_ldsheet);
    ASSERT_EQ(loads.size(), c.blocks.size()) << program->ToString();
    for (size_t b = 0; b < loads.size(); ++b) {
      EXPECT_EQ(BlockOffset(loads[b], 1), c.blocks[b].first);
      EXPECT_EQ(BlockOffset(loads[b], 2), c.blocks[b].second);
      EXPECT_EQ(ReadConstant(loads[b]->Input(10)), 4);
      EXPECT_EQ(ReadConstant(loads[b]->Input(11)), 4);
      EXPECT_EQ(loads[b]->Outputs().size(), 1u + 16u);  // the interlock and the elements
    }
    const std::vector<Instruction*> selections = All(*program, OPCODE_vldu);
    ASSERT_EQ(selections.size(), c.elements.size());
    for (size_t i = 0; i < selections.size(); ++i) {
      EXPECT_EQ(ReadConstant(selections[i]->Input(0)), c.elements[i]);
      EXPECT_EQ(selections[i]->Input(1)->ConstantType(), OPERAND_CONSTANT_InternalConstant);
      EXPECT_EQ(selections[i]->GetNumDataInputs(), 18);
      // The broadcast's reader now reads the selection.
      EXPECT_EQ(selections[i]->Output(0)->consumers().front()->Opcode(), OPCODE_add);
    }
  }
}

TEST(SpecializeBroadcastTest, ADividedInputLoadsOneElementWithARunTimeIndex) {
  ProgramPtr program = Kernel(Load("t1", "__d", 4, 0, 2) + Broadcast("t2", "t1") + "add.b16 t3 <- t2, 1;\n");
  testing::RunPass<SpecializeBroadcast>(program.get());
  const std::vector<Instruction*> loads = All(*program, OPCODE_ldsheet);
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(ReadConstant(loads[0]->Input(10)), 1);
  EXPECT_EQ(ReadConstant(loads[0]->Input(11)), 1);
  EXPECT_EQ(loads[0]->Outputs().size(), 2u);
  const std::vector<Instruction*> selections = All(*program, OPCODE_vldu);
  ASSERT_EQ(selections.size(), 1u);
  // ((sx + 4) / 2 & 3) + (((sy + 0) / 1 * 4) & 12).
  const Instruction* index = selections[0]->Input(0)->producer();
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->Opcode(), OPCODE_add);
  const Instruction* column = index->Input(0)->producer();
  const Instruction* row = index->Input(1)->producer();
  ASSERT_TRUE(column != nullptr && row != nullptr);
  EXPECT_EQ(column->Opcode(), OPCODE_and);
  EXPECT_EQ(ReadConstant(column->Input(1)), 3);
  EXPECT_EQ(column->Input(0)->producer()->Opcode(), OPCODE_div);
  EXPECT_EQ(ReadConstant(column->Input(0)->producer()->Input(1)), 2);
  EXPECT_EQ(column->Input(0)->producer()->Input(0)->producer()->Input(0)->ToString(), "sx");
  EXPECT_EQ(row->Opcode(), OPCODE_and);
  EXPECT_EQ(ReadConstant(row->Input(1)), 12);
  EXPECT_EQ(row->Input(0)->producer()->Opcode(), OPCODE_mul);
}

// A loop of `iterations` around a broadcast of __a at (4 * counter + 5, 0).
// A broadcast of x offset 5 + factor * counter in a loop over start, start + step, .. below end.
std::string LoopedBroadcast(int start, int end, int step, int factor) {
  const std::string bounds = std::to_string(end) + ", " + std::to_string(step);
  return "mov.b16 st1 <- " + std::to_string(start) + ";\n" + "loop.b16 handle2, st2, null, null <- null, st1, " + bounds +
         ";\n  mul.s.b16 st3 <- st2, " + std::to_string(factor) + ";\n" + Load("t1", "__a", 5, 0) +
         "broadcast.b16 t2 <- t1, st3, 0, 16, 16;\n"
         "  add.b16 t3 <- t2, 1;\n"
         "endloop.b16 null, st1, null, null <- handle2, st2, " +
         bounds + ";\n";
}

TEST(SpecializeBroadcastTest, BlockLoadsOfShortLoopsArePreloaded) {
  // The preload holds the blocks from the first iteration's to the last's; an iteration's element
  // is 16 per block it lies past the first, + 1.
  struct Case {
    const char* name;
    int start, end, step, factor;
    int width;   // of the preload
    int scale;   // of the counter in the element index
    int offset;  // subtracted from it (0: no subtraction)
  };
  for (const Case& c : {Case{"four iterations, counter times 4", 0, 4, 1, 4, 16, 16, 0},
                        Case{"counter stepping by 4 from 4", 4, 20, 4, 1, 16, 4, 16},
                        Case{"two iterations two blocks apart", 0, 4, 2, 4, 12, 16, 0}}) {
    SCOPED_TRACE(c.name);
    ProgramPtr program = Kernel(LoopedBroadcast(c.start, c.end, c.step, c.factor));
    testing::RunPass<SpecializeBroadcast>(program.get());
    const std::vector<Instruction*> loads = All(*program, OPCODE_ldsheet);
    ASSERT_EQ(loads.size(), 1u) << program->ToString();
    Instruction* loop = All(*program, OPCODE_loop).front();
    EXPECT_EQ(loads[0]->block_head(), nullptr) << program->ToString();
    const size_t elements = static_cast<size_t>(c.width) * 4;
    EXPECT_EQ(ReadConstant(loads[0]->Input(10)), c.width);
    EXPECT_EQ(loads[0]->Outputs().size(), 1u + elements);
    const std::vector<Instruction*> stalls = All(*program, OPCODE_stall);
    ASSERT_EQ(stalls.size(), 1u);
    EXPECT_EQ(stalls[0]->block_head(), nullptr);
    EXPECT_EQ(stalls[0]->Outputs().size(), elements);
    // Every preloaded element is imported into the loop and read by the selection inside.
    const std::vector<Instruction*> selections = All(*program, OPCODE_vldu);
    ASSERT_EQ(selections.size(), 1u);
    EXPECT_EQ(selections[0]->block_head(), loop);
    EXPECT_EQ(selections[0]->GetNumDataInputs(), 2 + static_cast<int>(elements));
    for (Operand* element : stalls[0]->Outputs()) EXPECT_TRUE(loop->HasInput(element)) << element->ToString();
    // counter * scale (- offset) + 1.
    const Instruction* index = selections[0]->Input(0)->producer();
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(index->Opcode(), OPCODE_add);
    EXPECT_EQ(ReadConstant(index->Input(1)), 1);
    const Instruction* first = index->Input(0)->producer();
    if (c.offset != 0) {
      ASSERT_EQ(first->Opcode(), OPCODE_sub) << program->ToString();
      EXPECT_EQ(ReadConstant(first->Input(1)), c.offset);
      first = first->Input(0)->producer();
    }
    ASSERT_EQ(first->Opcode(), OPCODE_mul) << program->ToString();
    EXPECT_EQ(first->Input(0), loop->Output(1));
    EXPECT_EQ(ReadConstant(first->Input(1)), c.scale);
  }
  // A loop too long, or one whose blocks lie further apart than a preload 16 wide holds, keeps its
  // load.
  for (const Case& c : {Case{"five iterations", 0, 5, 1, 4, 0, 0, 0},
                        Case{"three iterations two blocks apart", 0, 6, 2, 4, 0, 0, 0}}) {
    SCOPED_TRACE(c.name);
    ProgramPtr program = Kernel(LoopedBroadcast(c.start, c.end, c.step, c.factor));
    testing::RunPass<SpecializeBroadcast>(program.get());
    const std::vector<Instruction*> loads = All(*program, OPCODE_ldsheet);
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_EQ(loads[0]->block_head(), All(*program, OPCODE_loop).front());
    EXPECT_EQ(ReadConstant(loads[0]->Input(10)), 4);
    EXPECT_EQ(All(*program, OPCODE_vldu).front()->GetNumDataInputs(), 2 + 16);
  }
}

TEST(SpecializeBroadcastTest, BroadcastsOfPartialScopesStayUnlessScalar) {
  const std::string text = Load("t1", "__a", 0, 0) + "broadcast.b16 t2 <- t1, 0, 0, 2, 2;\nadd.b16 t3 <- t2, 1;\n";
  ProgramPtr program = Kernel(text);
  const std::string before = program->ToString();
  testing::RunPass<SpecializeBroadcast>(program.get());
  EXPECT_EQ(program->ToString(), before);

  ProgramPtr scalar = Kernel(Load("t1", "__a", 0, 0) + "broadcast.b16 st2 <- t1, 0, 0, 2, 2;\nadd.b16 st3 <- st2, 1;\n");
  testing::RunPass<SpecializeBroadcast>(scalar.get());
  EXPECT_EQ(All(*scalar, OPCODE_broadcast).size(), 0u);
  EXPECT_EQ(All(*scalar, OPCODE_ldsheet).size(), 1u);
}

// A plane read at a run-time plane in a loop and broadcast two loops further in: the block load
// sits at the broadcast (or, preloaded, before the innermost loop) and reads the plane, which must
// enter every loop between the read and the load. With `iterations` 4 the innermost loop's blocks
// fit one preload; with 5 the load stays in it.
TEST(SpecializeBroadcastTest, ALoadInNestedLoopsImportsThePlaneOfTheRead) {
  for (const int iterations : {4, 5}) {
    SCOPED_TRACE(std::to_string(iterations) + " iterations of the innermost loop");
    const std::string inner = std::to_string(iterations) + ", 1";
    ProgramPtr program = ParseTestProgram(
        "[k]\n!visa\n"
        ".buffer __t IN[0].b16 1/1:1/1 [0..0][0..0][0..1][0..4294967295][0..4294967295] -1 -1 16\n"
        ".buffer __o OUT[0].b16 1/1:1/1 [0..0][0..0][0..3][0..4294967295][0..4294967295] -1 -1 16\n"
        "mov.b16 st18 <- 0;\n"
        "loop.b16 handle1, st10, null, null <- null, st18, 2, 1;\n"
        "  input.b16 t1 <- __t, x, 1, 0, 1, y, 1, 0, 1, st10;\n"
        "  mov.b16 st28 <- 0;\n"
        "  loop.b16 handle2, st20, null, null, null, null <- null, st28, 2, 1, t1, st10;\n"
        "    mov.b16 t2 <- 0;\n"
        "    mov.b16 st38 <- 0;\n"
        "    loop.b16 handle3, st30, null, null, t3, null <- null, st38, " + inner + ", t2, t1;\n"
        "      shl.b16 st31 <- st30, 2;\n"
        "      broadcast.b16 t4 <- t1, st31, 0, 16, 16;\n"
        "      add.b16 t5 <- t3, t4;\n"
        "    endloop.b16 null, st38, null, null, t6, null <- handle3, st30, " + inner + ", t5, t1;\n"
        "    shl.b16 st21 <- st10, 1;\n"
        "    add.b16 st22 <- st21, st20;\n"
        "    output.b16 __o, x, 1, 0, 1, y, 1, 0, 1, st22 <- t6;\n"
        "  endloop.b16 null, st28, null, null, null, null <- handle2, st20, 2, 1, t1, st10;\n"
        "endloop.b16 null, st18, null, null <- handle1, st10, 2, 1;\n");
    // The verifier checks the imports of a program whose lifetimes are split, as they are when
    // the pass runs in the translation.
    program->set_has_split_lifetimes();
    testing::RunPass<SpecializeBroadcast>(program.get());
    EXPECT_TRUE(All(*program, OPCODE_broadcast).empty());
    const std::vector<Instruction*> loads = All(*program, OPCODE_ldsheet);
    ASSERT_EQ(loads.size(), 1u) << program->ToString();
    const std::vector<Instruction*> loops = All(*program, OPCODE_loop);
    ASSERT_EQ(loops.size(), 3u);
    EXPECT_EQ(loads[0]->block_head(), loops[iterations == 4 ? 1 : 2]) << program->ToString();
    Operand* plane = loads[0]->Input(3);
    EXPECT_EQ(plane, loops[0]->Output(1)) << program->ToString();
    for (const Instruction* block = loads[0]->block_head(); block != loops[0]; block = block->block_head()) {
      EXPECT_TRUE(block->HasInput(plane)) << block->ToString();
    }
  }
}

// Not named as a death-test suite: those run first and would set the thread-safe death-test style
// for every suite of the binary.
class SpecializeBroadcastCheckTest : public ir_testing::FatalTextTest {};

TEST_F(SpecializeBroadcastCheckTest, BrokenInvariantsStopOrAreRefused) {
  const struct {
    const char* what;
    std::string body;
    std::string text;
    const char* refusal;  // with a refusal set
  } cases[] = {
      {"a scaled input", "input.b16 t1 <- __a, x, 2, 0, 1, y, 1, 0, 1, 0;\n" + Broadcast("t2", "t1"),
       "Check failed: input_inst->IsConstantInt(GRID_X_COORD + GRID_COORD_SCALE, 1) ",
       "of buffer __a read at a scale other than 1"},
      {"a divided input off the block grid", Load("t1", "__d", 5, 0, 2) + Broadcast("t2", "t1"),
       "Check failed: block_offset == 0 (1 vs. 0) broadcast.b16 t2 <- t1, 0, 0, 16, 16",
       "of buffer __d of a divided buffer at offsets 5, 0: a single-element block load needs offsets that are "
       "multiples of 4"},
      {"a position of unknown alignment",
       Load("t1", "__a", 0, 0) + "ldu.b16 st4 <- 0;\nbroadcast.b16 t2 <- t1, st4, 0, 16, 16;\n",
       "Check failed: program_->GetAlignment(block_key.offset_x.base).factor % NOC_DATA_BLOCK_WIDTH == 0 "
       "broadcast.b16 t2 <- t1, st4, 0, 16, 16",
       "of buffer __a at a run-time x offset known only to be a multiple of 1: a block load needs a multiple of 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramPtr program = Kernel(c.body + "add.b16 t3 <- t2, 1;\n");
    SpecializeBroadcast pass(program.get(), testing::DefaultStencilProcessorDescription());
    EXPECT_FATAL(pass.Translate(), "specialize_broadcast.cc", c.text);
    // With a refusal set the pass ends without a fatal and says why, naming the buffer.
    ProgramPtr refused = Kernel(c.body + "add.b16 t3 <- t2, 1;\n");
    SpecializeBroadcast refusing(refused.get(), testing::DefaultStencilProcessorDescription());
    std::string reason;
    refusing.set_refusal(&reason);
    refusing.Translate();
    EXPECT_TRUE(refusing.refused());
    EXPECT_NE(reason.find(" broadcasts a value "), std::string::npos) << reason;
    EXPECT_NE(reason.find(c.refusal), std::string::npos) << reason;
  }
}

}  // namespace
}  // namespace translation
