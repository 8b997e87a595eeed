// Pointer update insertion: the updates each buffer kind gets per traversal step, row and frame
// under the flags its accesses already set, implicit updates, the placement of updates and their
// stalls, the gating of reader updates, padding clamps, the ordering of a buffer's accesses, the
// refusals, and whole kernels run on the stencil core.
#include "ipu/compiler/translation/pointer_update_insertion.h"

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/analysis/traversal_loop_info.h"
#include "ipu/compiler/memory_translation/translate_io_instructions.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/representation/pipeline.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/block_util.h"
#include "ipu/compiler/translation/io_instruction_util.h"
#include "ipu/compiler/translation/loop_util.h"
#include "ipu/compiler/translation/operand_with_offset.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"
#include "ipu/compiler/translation/translator_util.h"
#include "ipu/compiler/translation/traversal_code_insertion.h"
#include "platform/ipu_core/stencil_core.h"

namespace translation {
namespace {

using ::ir_testing::FatalTextTest;
using testing::ParseTestProgram;
using testing::ProgramPtr;

constexpr char kFile[] = "pointer_update_insertion.cc";

constexpr char kIn[] = ".buffer __in IN[0].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n";
constexpr char kOut[] =
    ".buffer __out OUT[1].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n";
constexpr char kAcc[] =
    ".buffer __acc ACCUM[2].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n";

// A sheet load of `buffer` at (x, sy) with inputs 5 to 7 `flags`, and its stall.
std::string Load(const std::string& buffer, int n, const std::string& flags = "spf, spf, spf",
                 const std::string& x = "sx", int height = 16) {
  const std::string id = std::to_string(n);
  return "ldsheet.b16 interlock" + id + ", sheet" + std::to_string(100 + n) + " <- " + buffer + ", " + x +
         ", sy, 0, spt, " + flags + ", 0, 0, 16, " + std::to_string(height) + ", 0, 0;\nstall.b16 sheet" +
         std::to_string(200 + n) + " <- interlock" + id + ", sheet" + std::to_string(100 + n) + ";\n";
}

// A sheet store of the value n into `buffer` at (sx, sy), and its stall.
std::string Store(const std::string& buffer, int n, const std::string& flags = "spf, spf, spf") {
  const std::string id = std::to_string(n);
  return "mov.b16 t" + id + " <- " + id + ";\nmmov.b16 spill" + id + " <- t" + id + ";\nstsheet.b16 interlock" + id +
         " <- " + buffer + ", sx, sy, 0, spt, " + flags + ", 0, 0, 16, 16, 0, 0, spill" + id +
         ";\nstall.b16 <- interlock" + id + ", spill" + id + ";\n";
}

// A kernel over `buffers` with `body`, walked by traversal loops of the given strides when `loops`
// is set, with current access regions.
ProgramPtr Kernel(const std::string& buffers, const std::string& body, int stride_x, bool loops = true) {
  ProgramPtr program = ParseTestProgram(std::string("[k]\n!visa\n") + buffers + body);
  program->traversal_method().stride_x = stride_x;
  program->traversal_method().stride_y = 16;
  if (loops) testing::RunPass<TraversalCodeInsertion>(program.get());
  analysis::UpdateBufferAccessRegions(program.get());
  return program;
}

void RunPointerUpdates(Program* program) {
  testing::RunPass<PointerUpdateInsertion>(program, testing::DefaultStencilProcessorDescription());
}

std::string BufferName(const Instruction* inst) { return inst->Input(0)->ToString(); }

// Every consume and commit in program order as "<opcode> <buffer> <where>": "step" inside the x
// traversal loop, "row" in the y loop after it, "final" after the loops ("step" without loops).
std::vector<std::string> Updates(const Program& program) {
  const Instruction* loop_x = FindTraversalLoop(&program, 0);
  const Instruction* loop_y = FindTraversalLoop(&program, 1);
  std::vector<std::string> updates;
  for (const Instruction* inst : program.instructions()) {
    if (inst->Opcode() != OPCODE_consume && inst->Opcode() != OPCODE_commit) continue;
    std::string where = "step";
    if (loop_x != nullptr && !IsSurroundingBlock(loop_x, inst)) {
      where = IsSurroundingBlock(loop_y, inst) ? "row" : "final";
    }
    updates.push_back(std::string(inst->Opcode() == OPCODE_consume ? "consume " : "commit ") + BufferName(inst) +
                      " " + where);
  }
  return updates;
}

// Every update is directly followed by the stall that waits for it.
void ExpectStallsFollowUpdates(const Program& program) {
  for (const Instruction* inst : program.instructions()) {
    if (inst->Opcode() != OPCODE_consume && inst->Opcode() != OPCODE_commit) continue;
    const Instruction* next = program.Next(inst);
    ASSERT_NE(next, nullptr) << inst->ToString();
    EXPECT_EQ(next->Opcode(), OPCODE_stall) << inst->ToString();
    EXPECT_EQ(next->Input(0), inst->Output(0)) << inst->ToString();
  }
}

// Whether `consumer` reads a dependency that `producer` (or the block that holds it) outputs.
bool WaitsFor(const Instruction* consumer, const Instruction* producer) {
  for (const Operand* input : consumer->Inputs()) {
    if (input->IsData() || input->producer() == nullptr) continue;
    const Instruction* source = input->producer();
    if (source == producer || (source->IsBlockEnd() && IsSurroundingBlock(GetBlockStart(source), producer))) {
      return true;
    }
  }
  return false;
}

Instruction* Find(const Program& program, int opcode, const std::string& buffer, int skip = 0) {
  for (Instruction* inst : program.instructions()) {
    if (inst->Opcode() == opcode && BufferName(inst) == buffer && skip-- == 0) return inst;
  }
  return nullptr;
}

class PointerUpdateInsertionTest : public FatalTextTest {};

// One table over the buffer kinds and the update flags their accesses already set: set input 5
// means no per-step update, set input 6 no row update, set input 7 no final update. A stride of 8
// below the sheets' width keeps every update explicit.
TEST_F(PointerUpdateInsertionTest, UpdatesPerBufferKindAndFlags) {
  struct Case {
    const char* what;
    std::string buffers;
    std::string body;
    std::vector<std::string> updates;
  };
  const Case cases[] = {
      {"input", kIn, Load("__in", 1), {"consume __in step", "consume __in row", "consume __in final"}},
      {"input updating x", kIn, Load("__in", 1, "spt, spf, spf"), {"consume __in row", "consume __in final"}},
      {"input updating y", kIn, Load("__in", 1, "spf, spt, spf"), {"consume __in step", "consume __in final"}},
      {"input updating at the end", kIn, Load("__in", 1, "spf, spf, spt"),
       {"consume __in step", "consume __in row"}},
      {"output", kOut, Store("__out", 1), {"commit __out step", "commit __out row", "commit __out final"}},
      {"output updating x", kOut, Store("__out", 1, "spt, spf, spf"), {"commit __out row", "commit __out final"}},
      {"output updating y and at the end", kOut, Store("__out", 1, "spf, spt, spt"), {"commit __out step"}},
      {"accumulator",
       kAcc,
       Load("__acc", 1) + Store("__acc", 2),
       {"commit __acc step", "consume __acc step", "commit __acc row", "consume __acc row", "commit __acc final",
        "consume __acc final"}},
      {"accumulator whose reads update x",
       kAcc,
       Load("__acc", 1, "spt, spf, spf") + Store("__acc", 2),
       {"commit __acc step", "commit __acc row", "consume __acc row", "commit __acc final", "consume __acc final"}},
      {"accumulator updating y on both sides",
       kAcc,
       Load("__acc", 1, "spf, spt, spf") + Store("__acc", 2, "spf, spt, spf"),
       {"commit __acc step", "consume __acc step", "commit __acc final", "consume __acc final"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramPtr program = Kernel(c.buffers, c.body, 8);
    RunPointerUpdates(program.get());
    EXPECT_EQ(Updates(*program), c.updates) << program->ToString();
    ExpectStallsFollowUpdates(*program);
    EXPECT_EQ(program->properties().GetIntegerProperty("__option_consume_and_commit"), 1);
    // The frame's updates go before a def that follows the y loop and ends the program.
    const Instruction* last = program->back();
    if (c.updates.back().find("final") == std::string::npos) {
      EXPECT_EQ(last, GetBlockEnd(FindTraversalLoop(program.get(), 1)));
      continue;
    }
    EXPECT_EQ(last->Opcode(), OPCODE_def);
    EXPECT_EQ(last->block_head(), nullptr);
    const int before_def = program->Previous(program->Previous(last))->Opcode();
    EXPECT_TRUE(before_def == OPCODE_commit || before_def == OPCODE_consume);
  }
}

// Without traversal loops every access is of iteration 0: one update per buffer side, after the
// stall of its last sheet access, and none per row or frame.
TEST_F(PointerUpdateInsertionTest, WithoutTraversalLoopsOneUpdatePerSideAfterItsLastAccess) {
  // The load at sx + 16 widens the side's region beyond the last load's: no implicit update.
  ProgramPtr program = Kernel(std::string(kIn) + kOut,
                              "add.s.b16 st5 <- sx, 16;\n" + Load("__in", 1, "spf, spf, spf", "st5") + Load("__in", 2) +
                                  Store("__out", 3) + Store("__out", 4) + "mov.b16 t9 <- 9;\n",
                              16, false);
  {
    RunPointerUpdates(program.get());
    EXPECT_EQ(Updates(*program), (std::vector<std::string>{"consume __in step"})) << program->ToString();
    ExpectStallsFollowUpdates(*program);
    const Instruction* consume = Find(*program, OPCODE_consume, "__in");
    const Instruction* last_load = Find(*program, OPCODE_ldsheet, "__in", 1);
    ASSERT_NE(consume, nullptr);
    // Only the update's address and gate arithmetic lie between the last load's stall and it.
    int between = 0;
    for (const Instruction* inst = program->Next(GetConsumingStall(last_load)); inst != consume;
         inst = program->Next(inst)) {
      ASSERT_NE(inst, nullptr) << program->ToString();
      EXPECT_TRUE(inst->Opcode() == OPCODE_add || inst->Opcode() == OPCODE_sle) << inst->ToString();
      ++between;
    }
    EXPECT_EQ(between, 3);
    // The output's last store covers the whole side: it updates itself.
    EXPECT_TRUE(Find(*program, OPCODE_stsheet, "__out", 1)->IsConstantInt(5, 1));
    EXPECT_FALSE(Find(*program, OPCODE_stsheet, "__out", 0)->IsConstantInt(5, 1));
    EXPECT_EQ(program->properties().GetStringProperty("__implicit_update_output_buffer_list"),
              (std::vector<std::string>{"__out"}));
    EXPECT_TRUE(program->properties().GetStringProperty("__implicit_update_input_buffer_list").empty());
  }
}

// A buffer whose sheet covers one traversal step is updated by its own accesses and listed; its
// row update moves y past the window's last row instead of to the next window's top.
TEST_F(PointerUpdateInsertionTest, ImplicitUpdatesAndTheRowsTheyMoveTo) {
  struct Case {
    int stride_x;
    bool implicit;
    int64_t row_y_offset;  // the row consume's y: sy + this
  };
  // The window covers rows 0..19 of each 16-row step.
  for (const Case& c : {Case{16, true, 20}, Case{8, false, 16}}) {
    SCOPED_TRACE("stride " + std::to_string(c.stride_x));
    ProgramPtr program = Kernel(kIn, Load("__in", 1, "spf, spf, spf", "sx", 20), c.stride_x);
    RunPointerUpdates(program.get());
    const std::vector<std::string> listed =
        program->properties().GetStringProperty("__implicit_update_input_buffer_list");
    EXPECT_EQ(listed, c.implicit ? std::vector<std::string>{"__in"} : std::vector<std::string>{});
    Instruction* load = Find(*program, OPCODE_ldsheet, "__in");
    // An implicit update is the load itself, gated on the update bound.
    EXPECT_EQ(PointerUpdateInsertion::IsPointerUpdate(load), c.implicit);
    const Instruction* row = Find(*program, OPCODE_consume, "__in", c.implicit ? 0 : 1);
    ASSERT_NE(row, nullptr) << program->ToString();
    const OperandWithOffset y = GetOperandWithOffset(row->Input(2));
    EXPECT_EQ(y.base, program->GetScalarPositionOperand(1));
    EXPECT_EQ(y.offset, c.row_y_offset);
    EXPECT_EQ(ReadConstant(row->Input(7)), 0);
  }
}

// An accumulator whose input region is not valid gets no per-step consume; its row and frame
// updates stay.
TEST_F(PointerUpdateInsertionTest, AccumulatorWithoutInputRegionGetsNoAccumulatorConsume) {
  ProgramPtr program = Kernel(kAcc, Load("__acc", 1) + Store("__acc", 2), 8);
  program->GetIOBuffer(0).in_access_ = BufferAccessRegion{};
  RunPointerUpdates(program.get());
  EXPECT_EQ(Updates(*program),
            (std::vector<std::string>{"commit __acc step", "commit __acc row", "consume __acc row",
                                      "commit __acc final", "consume __acc final"}));
}

// The accumulator's consume waits for the stall of the step's store and sits before the x loop's
// end, at the step's right edge.
TEST_F(PointerUpdateInsertionTest, AccumulatorConsumeWaitsForTheStoreOfItsStep) {
  ProgramPtr program = Kernel(kAcc, Load("__acc", 1) + Store("__acc", 2), 16);
  RunPointerUpdates(program.get());
  const Instruction* consume = Find(*program, OPCODE_consume, "__acc");
  ASSERT_NE(consume, nullptr);
  const Instruction* loop_x = FindTraversalLoop(program.get(), 0);
  EXPECT_EQ(program->Next(program->Next(consume)), GetBlockEnd(loop_x));
  EXPECT_TRUE(WaitsFor(consume, GetConsumingStall(Find(*program, OPCODE_stsheet, "__acc"))));
  const OperandWithOffset x = GetOperandWithOffset(consume->Input(1));
  EXPECT_EQ(x.base, loop_x->Output(1));
  EXPECT_EQ(x.offset, 16);
}

// Every update waits for the accesses of its buffer since the previous update; every access after
// an update waits for it; another buffer's accesses are not tied to them.
TEST_F(PointerUpdateInsertionTest, OrderBufferAccesses) {
  ProgramPtr program = Kernel(std::string(kIn) + kOut,
                              Load("__in", 1) + Load("__in", 2) +
                                  "consume.b16 interlock5 <- __in, sx, sy, null, spt, spt, spf, spf;\n"
                                  "stall.b16 <- interlock5;\n" +
                                  Load("__in", 3) + Store("__out", 4, "spt, spf, spf"),
                              16, false);
  RunPointerUpdates(program.get());
  EXPECT_TRUE(Updates(*program) == (std::vector<std::string>{"consume __in step"})) << program->ToString();
  const Instruction* first = Find(*program, OPCODE_ldsheet, "__in", 0);
  const Instruction* second = Find(*program, OPCODE_ldsheet, "__in", 1);
  const Instruction* third = Find(*program, OPCODE_ldsheet, "__in", 2);
  const Instruction* consume = Find(*program, OPCODE_consume, "__in");
  const Instruction* store = Find(*program, OPCODE_stsheet, "__out");
  EXPECT_TRUE(WaitsFor(consume, first));
  EXPECT_TRUE(WaitsFor(consume, second));
  EXPECT_TRUE(WaitsFor(third, consume));
  EXPECT_FALSE(WaitsFor(second, first));
  EXPECT_FALSE(WaitsFor(store, consume));
  EXPECT_FALSE(WaitsFor(third, second));
}

// A reader's update happens only at or below the buffer's update bound: the enable (and the x
// flag when it is the constant 1) becomes sle(bound, y), joined with an enable that is not
// constant.
TEST_F(PointerUpdateInsertionTest, GateLoadUpdate) {
  struct Case {
    const char* what;
    std::string access;  // the instruction gated, first of the program
    int gated;           // the input the gate replaces
    bool next_gated;     // whether the input after it becomes the gate too
    bool joined;         // whether the gate is a pand with the former input
    std::string y;       // what the bound is compared with
  };
  const Case cases[] = {
      {"consume", "consume.b16 interlock5 <- __in, sx, sy, null, spt, spt, spf, spf;\n", 4, true, false, "sy"},
      {"consume with its own x flag", "consume.b16 interlock5 <- __in, sx, sy, null, spt, sp3, spf, spf;\n", 4,
       false, false, "sy"},
      {"consume with a computed enable", "consume.b16 interlock5 <- __in, sx, sy, null, sp3, spt, spf, spf;\n", 4,
       true, true, "sy"},
      {"load updating itself", "ldsheet.b16 interlock5, sheet105 <- __in, sx, sy, 0, spt, spt, spt, spf, 0, 0, 16, 16, "
                               "0, 0;\n",
       5, true, false, "sy+16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramPtr program = ParseTestProgram(std::string("[k]\n!visa\n") + kIn + "seq.b16 sp3 <- sx, 0;\n" + c.access +
                                          "stall.b16 <- interlock5;\n");
    Instruction* inst = program->Next(program->front());
    PointerUpdateInsertion pass(program.get(), testing::DefaultStencilProcessorDescription(), TranslatorOptions());
    pass.GateLoadUpdate(inst);
    Operand* gate = inst->Input(c.gated);
    ASSERT_NE(gate->producer(), nullptr);
    const Instruction* sle = gate->producer();
    if (c.joined) {
      EXPECT_EQ(sle->Opcode(), OPCODE_pand);
      EXPECT_EQ(sle->Input(0)->ToString(), "sp3");
      sle = sle->Input(1)->producer();
    }
    ASSERT_EQ(sle->Opcode(), OPCODE_sle);
    EXPECT_EQ(sle->Input(0)->ToString(), "__k.__in.update_bound.top");
    const OperandWithOffset y = GetOperandWithOffset(sle->Input(1));
    EXPECT_EQ(y.base->ToString() + (y.offset != 0 ? "+" + std::to_string(y.offset) : ""), c.y);
    EXPECT_EQ(inst->Input(c.gated + 1) == gate, c.next_gated);
    VerifyProgram(program.get(), false);
  }
}

TEST_F(PointerUpdateInsertionTest, GateLoadUpdateRefusals) {
  const std::pair<std::string, std::string> cases[] = {
      {"ldsheet.b16 interlock5, sheet105 <- __in, sx, sy, 0, spt, spf, spf, spf, 0, 0, 16, 16, 0, 0;\n",
       "Check failed: IsPointerUpdate(inst) "},
      {"commit.b16 interlock5 <- __in, sx, sy, null, spt, spt, spf, spf;\n", "Check failed: inst->IsLoad() "},
      {"consume.b16 interlock5 <- __in, sx, sy, null, spf, spt, spf, spf;\n",
       "Check failed: inst->ReadConstantInput(enable_index) != 0 "},
  };
  for (const auto& [access, text] : cases) {
    SCOPED_TRACE(text);
    ProgramPtr program =
        ParseTestProgram(std::string("[k]\n!visa\n") + kIn + access + "stall.b16 <- interlock5;\n");
    PointerUpdateInsertion pass(program.get(), testing::DefaultStencilProcessorDescription(), TranslatorOptions());
    EXPECT_FATAL(pass.GateLoadUpdate(program->front()), kFile, text + program->front()->ToString());
  }
}

// A buffer with padding pixels is clamped at the image edge less the padding: a constant amount
// for the constant methods, the buffer's padding symbol for the others.
TEST_F(PointerUpdateInsertionTest, ClampToPadding) {
  struct Case {
    PaddingMode method;
    bool axis_x;
    std::string limit;  // "edge - amount"
  };
  const Case cases[] = {
      {PADDING_PERIODIC, true, "__k.__in.input.right - 3"},
      {PADDING_SYMMETRIC, false, "__k.__in.input.bottom - 3"},
      {PADDING_MIRROR_IMAGE, true, "__k.__in.input.right - __k.__in.padding.right"},
      {PADDING_REPEAT_IMAGE, false, "__k.__in.input.bottom - __k.__in.padding.bottom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    ProgramPtr program = ParseTestProgram(std::string("[k]\n!visa\n") + kIn + "add.s.b16 st5 <- sx, 4;\n");
    Pipeline pipeline;
    PipelineStage* stage = pipeline.CreateComputeStage(program.get());
    program->set_pipeline(&pipeline);
    PipelineBuffer* buffer = pipeline.CreateBuffer("__in", PipelineBuffer::INPUT_OUTPUT);
    buffer->AddReader(stage);
    PaddingParameter padding;
    padding.method = c.method;
    padding.value_or_period = 3;
    buffer->SetPadding(padding);
    PointerUpdateInsertion pass(program.get(), testing::DefaultStencilProcessorDescription(), TranslatorOptions());
    Operand* value = program->front()->Output(0);
    Operand* clamped = pass.ClampToPadding(program->GetIOBuffer(0), program->front(), value, c.axis_x);
    const Instruction* min = clamped->producer();
    ASSERT_EQ(min->Opcode(), OPCODE_min);
    EXPECT_TRUE(min->is_signed());
    EXPECT_EQ(min->Input(0), value);
    const Instruction* sub = min->Input(1)->producer();
    ASSERT_EQ(sub->Opcode(), OPCODE_sub);
    EXPECT_EQ(sub->Input(0)->ToString() + " - " + sub->Input(1)->ToString(), c.limit);
    InsertProducerBefore(program->back(), clamped);
    program->set_pipeline(nullptr);
  }
}

TEST_F(PointerUpdateInsertionTest, ClampWithoutPaddingIsRefused) {
  ProgramPtr program = ParseTestProgram(std::string("[k]\n!visa\n") + kIn + "add.s.b16 st5 <- sx, 4;\n");
  PointerUpdateInsertion pass(program.get(), testing::DefaultStencilProcessorDescription(), TranslatorOptions());
  EXPECT_FATAL(pass.ClampToPadding(program->GetIOBuffer(0), program->front(), program->front()->Output(0), true),
               kFile, "Check failed: padding_parameter.has_padding_pixels() ");
}

// A buffer of late-bound extent: updates are gated on its output edges where its divisors exceed
// the vector size; where neither does, the update is left ungated (constant enable and flags).
TEST_F(PointerUpdateInsertionTest, LateBoundExtentGates) {
  struct Case {
    const char* what;
    int64_t divisor_x;
    int64_t divisor_y;
    int update_y;
    std::string gate;  // the opcode of the gate, or "" for none
  };
  const Case cases[] = {
      {"x only", 32, 1, 0, "sle"},
      {"y only", 1, 32, 0, "sle"},
      {"both", 32, 32, 0, "pand"},
      {"a row update takes the y bound only", 32, 1, 1, ""},
      {"neither", 1, 1, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramPtr program = ParseTestProgram(std::string("[k]\n!visa\n") + kIn + "add.s.b16 st5 <- sx, 4;\n");
    InputOutputBuffer& buffer = program->GetIOBuffer(0);
    buffer.late_bound_extent_ = true;
    buffer.divisor_x_ = c.divisor_x;
    buffer.divisor_y_ = c.divisor_y;
    PointerUpdateInsertion pass(program.get(), testing::DefaultStencilProcessorDescription(), TranslatorOptions());
    Operand* enable = program->GetScalarPredicateConstantOperand(1);
    const PointerUpdateInsertion::UpdateFlags flags =
        pass.ComputeUpdateFlags(buffer, program->front(), &enable, 1, c.update_y, 0);
    if (c.gate.empty()) {
      EXPECT_TRUE(flags.enable->IsConstant());
      EXPECT_EQ(flags.enable->Read(program->ConstantContext()), 1);
      EXPECT_EQ(flags.update_x->Read(program->ConstantContext()), 1);
      EXPECT_EQ(flags.update_y->Read(program->ConstantContext()), c.update_y);
      continue;
    }
    ASSERT_NE(flags.enable->producer(), nullptr);
    EXPECT_EQ(std::string(OpcodeName(flags.enable->producer()->Opcode())), c.gate);
    EXPECT_EQ(flags.update_x, flags.enable);
    EXPECT_EQ(flags.update_y->Read(program->ConstantContext()), 0);
    const Instruction* sle = flags.enable->producer();
    if (c.gate == "pand") sle = sle->Input(1)->producer();
    EXPECT_EQ(sle->Input(0)->ToString(), c.divisor_y > 1 ? "__k.__in.output.bottom" : "__k.__in.output.right");
    EXPECT_EQ(sle->program(), program.get());
  }
}

TEST_F(PointerUpdateInsertionTest, LateBoundExtentNeedsAConstantEnable) {
  const std::pair<std::string, std::string> cases[] = {
      {"sp3", "Check failed: (*enable)->IsConstant() "},
      {"spf", "Check failed: (*enable)->Read(program_->ConstantContext()) "},
  };
  for (const auto& [enable_text, text] : cases) {
    ProgramPtr program = ParseTestProgram(std::string("[k]\n!visa\n") + kIn + "seq.b16 sp3 <- sx, 0;\n");
    InputOutputBuffer& buffer = program->GetIOBuffer(0);
    buffer.late_bound_extent_ = true;
    buffer.divisor_x_ = 32;
    PointerUpdateInsertion pass(program.get(), testing::DefaultStencilProcessorDescription(), TranslatorOptions());
    Operand* enable =
        enable_text == "sp3" ? program->front()->Output(0) : program->GetScalarPredicateConstantOperand(0);
    EXPECT_FATAL(pass.ComputeUpdateFlags(buffer, program->front(), &enable, 1, 0, 0), kFile, text);
  }
}

// Programs that break what the pass expects of them stop with the check that names the break,
// also when read from text.
TEST_F(PointerUpdateInsertionTest, BrokenProgramsAreRefused) {
  {
    // The traversal property promises loops the program does not have.
    ProgramPtr program = Kernel(kIn, Load("__in", 1), 16, false);
    program->SetIntegerProperty("__option_traversal_loops", 1);
    PointerUpdateInsertion pass(program.get(), testing::DefaultStencilProcessorDescription(), TranslatorOptions());
    EXPECT_FATAL(pass.Translate(), kFile, "Check failed: loop_x_ ");
  }
  {
    // An x traversal loop without a y loop around it.
    ProgramPtr program = ParseTestProgram(
        std::string("[k]\n!visa\n") + kIn + "mov.s.b16 sx <- 0;\nloop.s.b16 handle1, sx, null, null <- null, sx, 64, 16;\n" +
        Load("__in", 1) + "endloop.s.b16 null, sx, null, null <- handle1, sx, 64, 16;\n");
    program->traversal_method().stride_x = 16;
    program->traversal_method().stride_y = 16;
    PointerUpdateInsertion pass(program.get(), testing::DefaultStencilProcessorDescription(), TranslatorOptions());
    EXPECT_FATAL(pass.Translate(), kFile, "Check failed: loop_y_ ");
  }
  {
    // The load's interlock is first read by something that is neither a stall nor a block
    // instruction: there is no place for its update.
    ProgramPtr program =
        Kernel(std::string(kIn), "add.s.b16 st5 <- sx, 16;\n" + Load("__in", 1, "spf, spf, spf", "st5") +
                                     "ldsheet.b16 interlock2, sheet102 <- __in, sx, sy, 0, spt, spf, spf, spf, 0, 0, "
                                     "16, 16, 0, 0;\nmov.b16 st7 <- interlock2;\nstall.b16 sheet202 <- interlock2, "
                                     "sheet102;\n",
               16, false);
    PointerUpdateInsertion pass(program.get(), testing::DefaultStencilProcessorDescription(), TranslatorOptions());
    EXPECT_FATAL(pass.Translate(), kFile, "Check failed: stall->IsBlockStart() || stall->IsBlockEnd() ");
  }
  {
    // Gating by the output edges needs a constant enable.
    ProgramPtr program = Kernel(kOut, "seq.b16 sp3 <- sx, 0;\nmov.b16 t1 <- 1;\nmmov.b16 spill1 <- t1;\n"
                                      "stsheet.b16 interlock1 <- __out, sx, sy, 0, sp3, spf, spf, spf, 0, 0, 16, 16, "
                                      "0, 0, spill1;\nstall.b16 <- interlock1, spill1;\n",
                                16);
    program->GetIOBuffer(0).late_bound_extent_ = true;
    program->GetIOBuffer(0).divisor_x_ = 32;
    PointerUpdateInsertion pass(program.get(), testing::DefaultStencilProcessorDescription(), TranslatorOptions());
    EXPECT_FATAL(pass.Translate(), kFile, "Check failed: (*enable)->IsConstant() ");
  }
}

// ---------------------------------------------------------------------------------------------
// Whole kernels on the stencil core

// The test image: a value for every pixel.
int64_t Pixel(int64_t x, int64_t y) { return (x * 7 + y * 13 + 300) & 0x3ff; }
int64_t Seed(int64_t x, int64_t y) { return (x * 3 + y * 5) & 0xff; }

constexpr int64_t kWidth = 32;
constexpr int64_t kHeight = 48;

// A vISA kernel through traversal loops, I/O translation and pointer updates, run over a 32 x 48
// image with I/O that completes after a few steps: every output pixel is the kernel's value at
// its position, and the line buffers saw one update per traversal step, row and frame where the
// rules give one.
TEST_F(PointerUpdateInsertionTest, KernelsRunOnTheCore) {
  constexpr char kWindow[] =
      ".buffer __in IN[0].b16 1/1:1/1 [0..0][-1..1][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
      ".buffer __out OUT[1].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
      "input.b16 t1 <- __in, x, 1, 0, 1, y, 1, -1, 1, 0;\ninput.b16 t2 <- __in, x, 1, 0, 1, y, 1, 1, 1, 0;\n"
      "sub.b16 t3 <- t1, t2;\noutput.b16 __out, x, 1, 0, 1, y, 1, 0, 1, 0 <- t3;\n";
  constexpr char kAccumulator[] =
      ".buffer __in IN[0].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
      ".buffer __acc ACCUM[1].b16 1/1:1/1 [0..0][-16..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
      "input.b16 t1 <- __in, x, 1, 0, 1, y, 1, 0, 1, 0;\ninput.b16 t2 <- __acc, x, 1, 0, 1, y, 1, -16, 1, 0;\n"
      "add.b16 t3 <- t1, t2;\noutput.b16 __acc, x, 1, 0, 1, y, 1, 0, 1, 0 <- t3;\n";
  struct Case {
    const char* what;
    const char* kernel;
    // The input is read by a second stage of the pipeline too, so its reads cannot move its pointer.
    bool shared_input;
    int64_t update_bound;
    bool accumulator;
    std::vector<std::string> implicit_inputs;
    // Expected consumes of buffer 0 and 1 and commits of buffer 1.
    int64_t consumes_0;
    int64_t consumes_1;
    int64_t commits_1;
  };
  // 3 rows of 16, 2 steps of 16 per row. The output's stores cover each step: they update it.
  const Case cases[] = {
      {"plain input: every step, row and the frame", kWindow, true, -100, false, {}, 6 + 3 + 1, 0, 3 + 1},
      {"plain input below an update bound of 32: the rows whose next window starts there", kWindow, true, 32, false,
       {}, 2 * 2 + 2 + 1, 0, 3 + 1},
      {"implicitly updated input: rows and the frame", kWindow, false, -100, false, {"__in"}, 3 + 1, 0, 3 + 1},
      {"accumulator: a consume every step, row and the frame", kAccumulator, false, -100, true, {"__in"}, 3 + 1,
       6 + 3 + 1, 3 + 1},
  };
  const StencilProcessorDescription description = testing::DefaultStencilProcessorDescription();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramPtr program = ParseTestProgram(std::string("[k]\n!visa\n") + c.kernel);
    ProgramPtr other = ParseTestProgram("[other]\n!visa\nmov.b16 t1 <- 1;\n");
    Pipeline pipeline;
    if (c.shared_input) {
      PipelineStage* stage = pipeline.CreateComputeStage(program.get());
      PipelineStage* other_stage = pipeline.CreateComputeStage(other.get());
      program->set_pipeline(&pipeline);
      PipelineBuffer* in = pipeline.CreateBuffer("__in", PipelineBuffer::INPUT_OUTPUT);
      in->AddReader(stage);
      in->AddReader(other_stage);
      pipeline.CreateBuffer("__out", PipelineBuffer::INPUT_OUTPUT)->AddWriter(stage);
    }
    program->traversal_method().stride_x = 16;
    program->traversal_method().stride_y = 16;
    testing::RunPass<TraversalCodeInsertion>(program.get());
    testing::RunPass<TranslateInputOutputInstructions>(program.get(), description, TranslatorOptions());
    analysis::UpdateBufferAccessRegions(program.get());
    RunPointerUpdates(program.get());
    program->set_pipeline(nullptr);
    ExpectStallsFollowUpdates(*program);
    EXPECT_EQ(program->properties().GetStringProperty("__implicit_update_input_buffer_list"), c.implicit_inputs);
    for (const auto& [name, value] :
         {std::make_pair("__k.start.0", int64_t{0}), std::make_pair("__k.end.0", kWidth),
          std::make_pair("__k.start.1", int64_t{0}), std::make_pair("__k.end.1", kHeight),
          std::make_pair("__k.__in.update_bound.top", c.update_bound),
          std::make_pair("__k.__acc.update_bound.top", c.update_bound)}) {
      program->AddSymbol(name, value, false);
    }

    testing::CoreInputRow image;
    const InputOutputBuffer& in = program->GetIOBuffer(0);
    for (int64_t y = -8; y < kHeight + 40; ++y) {
      for (int64_t x = -8; x < kWidth + 24; ++x) {
        image.pixels.push_back({0, 0, x, y, Pixel(x, y + in.min_offset_y_)});
        if (c.accumulator) image.pixels.push_back({1, 0, x, y, Seed(x, y)});
      }
    }
    std::unique_ptr<platform::StencilCore> core =
        testing::RunOnStencilCore(description, *program, {image}, testing::RowLayout::kOneRowPerRun, 1000000, 4);
    ASSERT_NE(core, nullptr);
    int mismatches = 0;
    for (int64_t y = 0; y < kHeight; ++y) {
      // The window's lower rows come from the halo of a copied sheet, which the core does not
      // compute: the last two rows of each step are left out.
      if (!c.accumulator && y % 16 >= 14) continue;
      for (int64_t x = 0; x < kWidth; ++x) {
        const int64_t expected = c.accumulator ? Pixel(x, y) + Seed(x, y) : Pixel(x, y - 1) - Pixel(x, y + 1);
        const int64_t got = core->line_buffers().GetPixel(1, 0, x, y);
        if (got != (expected & 0xffff) && mismatches++ < 4) {
          ADD_FAILURE() << "pixel (" << x << ", " << y << "): " << got << ", expected " << (expected & 0xffff);
        }
      }
    }
    EXPECT_EQ(core->line_buffers().consumes(0), c.consumes_0);
    EXPECT_EQ(core->line_buffers().consumes(1), c.consumes_1);
    EXPECT_EQ(core->line_buffers().commits(1), c.commits_1);
    EXPECT_EQ(core->line_buffers().commits(0), 0);
  }
}

}  // namespace
}  // namespace translation
