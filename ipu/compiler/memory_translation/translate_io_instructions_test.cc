// Sheet identities, the shifted copies that inputs of one sheet share, and the translation of
// whole kernels: the instructions made, the pixels the translated kernel writes on the stencil
// core, and the refusals.
#include "ipu/compiler/memory_translation/translate_io_instructions.h"

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/block_util.h"
#include "ipu/compiler/translation/io_instruction_util.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"
#include "ipu/compiler/translation/translator_util.h"
#include "platform/ipu_core/stencil_core.h"

namespace translation {
namespace {

using ::ir_testing::FatalTextTest;
using testing::CoreInputRow;
using testing::ParseTestProgram;
using testing::PixelValue;
using testing::ProgramPtr;
using testing::RowLayout;
using testing::RunOnStencilCore;

// Checks the translation in two stages. The first fixture drives the sheet id ordering,
// RegisterState and ShiftToOffset directly on small programs, comparing the shifts they insert.
// The second parses kernel text behind a common list of buffers, runs the pass on it and inspects
// the instructions left behind. Where pixels matter, the translated program then runs on the
// stencil core, with its inputs filled from one formula, and each output pixel is compared with
// the same formula evaluated at the offsets the kernel reads. The refusal tests expect either a
// fatal message that names the source file below, or, with a refusal string set, an unchanged
// program.
constexpr char kFile[] = "translate_io_instructions.cc";

// Works on pieces of the pass without running it. The program offers two buffers, whose order in
// the list is what sheet ids sort by, and two movs, of which the second reads the first one's
// result.
class TranslateIoPiecesTest : public FatalTextTest {
 protected:
  // The second mov must come after the first: the block ordering below relies on the first having
  // the smaller instruction id.
  TranslateIoPiecesTest()
      : program_(ParseTestProgram(
            "[k]\n!visa\n"
            ".buffer __a IN[0].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
            ".buffer __b IN[1].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
            "mov.b16 t1 <- 0;\nmov.b16 t2 <- t1;\n")) {}

  // In the ordering test this mov and the one from Position() are used as the block of an id. Only
  // their instruction ids count there, so neither has to open a block.
  Instruction* Load() const { return program_->front(); }
  Instruction* Position() const { return program_->instructions().back(); }

  ProgramPtr program_;
};

TEST_F(TranslateIoPiecesTest, SheetIdOrder) {
  // The pointers must lead into the program's own list, because the ordering goes by the buffer's
  // place in that list; a copy of the record would have no place.
  const InputOutputBuffer* a = &program_->io_buffers()[0];
  const InputOutputBuffer* b = &program_->io_buffers()[1];
  std::unique_ptr<Operand> owned[] = {std::unique_ptr<Operand>(CreateConstantOperand(OPERAND_CONSTANT_Constant, 0)),
                                      std::unique_ptr<Operand>(CreateConstantOperand(OPERAND_CONSTANT_Constant, 1)),
                                      std::unique_ptr<Operand>(CreateScalarTempOperand(3)),
                                      std::unique_ptr<Operand>(CreateConstantOperand(OPERAND_CONSTANT_Constant, 1))};
  // The array owns the operands for the whole test, as the ids hold plain pointers. Its last
  // element is a second constant 1, a different object from the one named here, for the comparison
  // by value further down.
  Operand* zero = owned[0].get();
  Operand* one = owned[1].get();
  Operand* plane = owned[2].get();
  // Builds an id with every field stated or left at its neutral value, so that a row differs only
  // in what it names. Leaving out the block means the top level.
  auto id = [&](const InputOutputBuffer* buffer, int32_t x, int32_t y, Operand* offset = nullptr,
                AffineForm form = {}, bool vector = false, Instruction* block = nullptr) {
    SheetId sheet;
    sheet.program = program_.get();
    sheet.buffer = buffer;
    sheet.x = x;
    sheet.y = y;
    sheet.sheet_offset = offset;
    sheet.plane = form;
    sheet.vector_plane = vector;
    sheet.block = block;
    return sheet;
  };
  // In several rows a less important field points the other way, so a wrong order of keys shows
  // up. Buffer a at (9, 9) must precede buffer b at (0, 0), and (0, 9) must precede (1, 0) because
  // x is compared before y. In the last row the first id has the larger sheet offset, 1 against 0,
  // and still comes first since the planes differ.
  const struct {
    const char* what;
    SheetId first;
    SheetId second;
  } ordered[] = {
      {"buffer first", id(a, 9, 9), id(b, 0, 0)},
      {"scalar plane first", id(a, 9, 9), id(a, 0, 0, nullptr, {}, true)},
      {"x before y", id(a, 0, 9), id(a, 1, 0)},
      {"signed y", id(a, 0, -1), id(a, 0, 0)},
      {"top level block first", id(a, 0, 0), id(a, 0, 0, nullptr, {}, false, Load())},
      {"blocks by id", id(a, 0, 0, nullptr, {}, false, Load()), id(a, 0, 0, nullptr, {}, false, Position())},
      {"sheet offsets by value", id(a, 0, 0, zero), id(a, 0, 0, one)},
      {"missing sheet offset first", id(a, 0, 0), id(a, 0, 0, zero)},
      {"planes before sheet offsets", id(a, 0, 0, one, {nullptr, 0, 0}), id(a, 0, 0, zero, {plane, 1, 0})},
  };
  // Both directions are tested because the ids are map keys: if each were less than the other, or
  // neither, the map would misplace or merge sheets.
  for (const auto& c : ordered) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(c.first < c.second);
    EXPECT_FALSE(c.second < c.first);
  }
  // Equal constant offsets in different operands name one sheet.
  EXPECT_FALSE(id(a, 0, 0, one) < id(a, 0, 0, owned[3].get()));
  // The sign tells the direction: 1 against 0 gives 1. Two missing offsets compare as equal, which
  // is what lets ids of unscaled buffers match.
  EXPECT_EQ(CompareSheetOffsets(program_.get(), one, zero), 1);
  EXPECT_EQ(CompareSheetOffsets(program_.get(), nullptr, nullptr), 0);
  // Base() drops what tells apart the sheets of one scale group and the kind of plane, but must
  // keep the position, so x is still 2.
  const SheetId base = id(a, 2, 3, one, {plane, 1, 0}, true).Base();
  EXPECT_EQ(base.sheet_offset, nullptr);
  EXPECT_FALSE(base.vector_plane);
  EXPECT_EQ(base.x, 2);
}

// A buffer's place and an instruction's id mean something only within one program. Both ids here
// have a null buffer, so the program check has to come before the buffers are looked at.
TEST_F(TranslateIoPiecesTest, SheetIdsOfDifferentProgramsAreRefused) {
  ProgramPtr other = ParseTestProgram("[o]\n!visa\nmov.b16 t1 <- 0;\n");
  SheetId a;
  a.program = program_.get();
  SheetId b;
  b.program = other.get();
  EXPECT_FATAL((void)(a < b), kFile, "Check failed: a.program == b.program ");
}

// Each row asks for offsets in turn from a sheet loaded at (0, 0); the shifts made are listed as
// "source entry: dx,dy".
TEST_F(TranslateIoPiecesTest, ShiftsFromTheNearestCopy) {
  // The distance is |dx| + 4 * |dy|. In the row on vertical cost, (0, 1) is 4 away from the loaded
  // sheet but 3 + 4 = 7 from the copy at (3, 0), so the shift starts at entry 0. A request for x =
  // 9 with a limit of 4 leaves copies at 4, 8 and 9, each an entry that later requests may start
  // from.
  const struct {
    const char* what;
    std::vector<std::pair<int32_t, int32_t>> requests;
    int32_t max_shift;
    std::vector<std::string> shifts;
  } cases[] = {
      {"chained from the shifted copy", {{0, 0}, {2, 0}, {3, 0}}, 4, {"0:2,0", "1:1,0"}},
      {"the loaded sheet is reused", {{0, 0}, {0, 0}}, 4, {}},
      {"negative offsets", {{-1, 0}, {0, -2}}, 4, {"0:-1,0", "0:0,-2"}},
      {"vertical steps first", {{2, 1}}, 4, {"0:0,1", "1:2,0"}},
      {"a vertical step costs four horizontal ones", {{3, 0}, {0, 1}}, 4, {"0:3,0", "0:0,1"}},
      {"long shifts are split", {{9, 0}}, 4, {"0:4,0", "1:4,0", "2:1,0"}},
      {"long vertical shifts too", {{0, -5}}, 2, {"0:0,-2", "1:0,-2", "2:0,-1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every row gets its own program, since the shifts are inserted into it and would pile up from
    // row to row.
    ProgramPtr program = ParseTestProgram("[k]\n!visa\nmov.b16 t1 <- 0;\nmov.b16 t2 <- t1;\n");
    Operand* sheet = program->front()->Output(0);
    Instruction* position = program->instructions().back();
    // Entry 0 is the first mov's result, taken as the loaded sheet. All requests of a row go
    // through this one state, so a later request can build on the copies of an earlier one.
    RegisterState state(0, 0, sheet);
    for (const auto& [x, y] : c.requests) {
      Operand* reg = ShiftToOffset(&state, position, x, y, c.max_shift, c.max_shift);
      // The returned register is looked up among the entries, which proves that the state records
      // it together with the offset asked for. Without the assertion a miss would index the list
      // with -1.
      int32_t found = -1;
      for (size_t i = 0; i < state.entries().size(); ++i) {
        if (state.entries()[i].reg == reg) found = static_cast<int32_t>(i);
      }
      ASSERT_GE(found, 0);
      EXPECT_EQ(state.entries()[found].x, x);
      EXPECT_EQ(state.entries()[found].y, y);
    }
    std::vector<std::string> shifts;
    // Entry 0 is skipped: it has source -1 and was not made by a shift.
    for (size_t i = 1; i < state.entries().size(); ++i) {
      const RegisterState::Entry& entry = state.entries()[i];
      Instruction* shift = entry.reg->producer();
      ASSERT_EQ(shift->Opcode(), OPCODE_shift);
      // The recorded source has to agree with the register the shift really reads. The copy must
      // also keep the sheet's register type, as it may be the input of the next shift.
      EXPECT_EQ(shift->Input(0), state.entries()[entry.source].reg);
      EXPECT_EQ(entry.reg->RegisterType(), sheet->RegisterType());
      shifts.push_back(std::to_string(entry.source) + ":" + std::to_string(ReadConstant(shift->Input(1))) + "," +
                       std::to_string(ReadConstant(shift->Input(2))));
    }
    EXPECT_EQ(shifts, c.shifts);
  }
}

TEST_F(TranslateIoPiecesTest, CopiesOutsideTheAccessBlockAreRefused) {
  // A copy made inside a block cannot serve an access after the block.
  ProgramPtr program = ParseTestProgram("[k]\n!visa\nmov.b16 t1 <- 0;\nmov.b16 t2 <- t1;\n");
  // The first mov ends up inside an if block while the second stays behind it at the top level, so
  // the first one's result need not exist where the second runs.
  Instruction* inner = program->front();
  Instruction* after = program->instructions().back();
  Instruction* if_block = InsertIf(inner, new SymbolOperand("__c"));
  // The place in the instruction list and the block head are set separately: the mov goes in front
  // of the block's end and then has to be told which block holds it.
  program->MoveBefore(GetBlockEnd(if_block), inner);
  inner->set_block_head(if_block);
  RegisterState state(0, 0, inner->Output(0));
  // From within the same block the copy is usable. From after the block even an exact match at
  // distance 0 is fatal, so the block is checked before a copy can be chosen.
  EXPECT_EQ(state.FindNearest(inner, 0, 0), 0);
  EXPECT_FATAL(state.FindNearest(after, 0, 0), kFile,
               "Check failed: IsSurroundingOrSameBlock(register_state.block_head(), cursor) ");
}


// __in: x and y -1..1 (within the halo on both sides of a sheet); __wx: x 0..3; __out: one pixel;
// __sc: scale 2 x 2 over offsets 0..1; __wx: x 0..3; __far: x -4..4, more than the halo.
constexpr char kBuffers[] =
    ".buffer __in IN[0].b16 1/1:1/1 [-1..1][-1..1][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
    ".buffer __out OUT[1].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
    ".buffer __sc IN[2].b16 2/1:2/1 [0..1][0..1][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
    ".buffer __wx IN[3].b16 1/1:1/1 [0..3][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
    ".buffer __far IN[4].b16 1/1:1/1 [-4..4][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n";

// A buffer scaled 8 x 16: its group of 128 sheets is beyond a quarter of the sheet entries.
constexpr char kBigScaleGroupBuffer[] =
    ".buffer __big IN[5].b16 8/1:16/1 [0..7][0..15][0..0][0..4294967295][0..4294967295] -1 -1 16\n";

// The factors around both offsets are written as 1 for every buffer, the 2 x 2 one included.
// Kernels that need other factors or a dependency spell the line out themselves. The plane z is
// text, so it can be a register as well as a number.
std::string Input(const std::string& reg, const std::string& buffer, int x, int y, const std::string& z = "0") {
  return "input.b16 " + reg + " <- " + buffer + ", x, 1, " + std::to_string(x) + ", 1, y, 1, " + std::to_string(y) +
         ", 1, " + z + ";\n";
}

std::string Output(const std::string& value) {
  return "output.b16 __out, x, 1, 0, 1, y, 1, 0, 1, 0 <- " + value + ";\n";
}

int Count(const Program& program, int opcode) {
  int count = 0;
  for (const Instruction* inst : program.instructions()) count += inst->Opcode() == opcode;
  return count;
}

// Each shift as "dx,dy<-" and where its value comes from: "s" another shift, "l" a load.
std::vector<std::string> Shifts(const Program& program) {
  // The list follows program order, so comparing it also pins the order in which the shifts are
  // inserted. Whatever is not a shift counts as a load here, including a value without a producer.
  std::vector<std::string> shifts;
  for (const Instruction* inst : program.instructions()) {
    if (inst->Opcode() != OPCODE_shift) continue;
    const Instruction* source = inst->Input(0)->producer();
    shifts.push_back(std::to_string(ReadConstant(inst->Input(1))) + "," + std::to_string(ReadConstant(inst->Input(2))) +
                     "<-" + (source != nullptr && source->Opcode() == OPCODE_shift ? "s" : "l"));
  }
  return shifts;
}

// The test image: a value for every pixel.
int64_t Pixel(int64_t buffer, int64_t x, int64_t y) { return (x * 7 + y * 13 + buffer * 50 + 300) & 0x3ff; }

// One read of the kernel's formula. The buffer is an index into the program's list, and the
// offsets are in pixels, added after the position has been scaled: with scale 8, dx = 3 at x = 2
// reads pixel 8 * 2 + 3 = 19.
struct Tap {
  int64_t buffer;
  int64_t dx;
  int64_t dy;
};

// One kernel and what must become of it. Rows are filled by position, so a row that sets the
// margin has to state the three fields before it too.
struct KernelCase {
  const char* what;
  std::string body;
  std::map<std::string, int> opcodes;  // opcode name -> count after the pass
  // Compared as a whole, unlike the opcode counts, where only the named ones are looked at. An
  // empty list therefore claims that the kernel needs no shift.
  std::vector<std::string> shifts;
  // The kernel's formula: out(x, y) = sum of the taps, or empty when the row is not run.
  std::vector<Tap> taps;
  // Used for both axes.
  int32_t max_shift = 4;
  bool repository = false;
  bool halo_emulation = false;
  // How far the kernel's shifts reach in all: lanes this close to an edge are not compared.
  int64_t margin = 2;
};

// An unknown name throws in at(), so a misspelt opcode in a row cannot pass as a count of zero.
int OpcodeOf(const std::string& name) {
  static const std::map<std::string, int> kOpcodes = {
      {"ldsheet", OPCODE_ldsheet}, {"stsheet", OPCODE_stsheet}, {"stall", OPCODE_stall},
      {"mmov", OPCODE_mmov},       {"assemble", OPCODE_assemble}, {"set", OPCODE_set},
      {"ldp", OPCODE_ldp},         {"ldpm", OPCODE_ldpm},       {"stpm", OPCODE_stpm},
      {"input", OPCODE_input},     {"output", OPCODE_output}};
  return kOpcodes.at(name);
}

// Runs whole kernels through the pass. The common buffers come first in every program, which fixes
// their indices: __in 0, __out 1, __sc 2, __wx 3 and __far 4.
class TranslateIoTest : public FatalTextTest {
 protected:
  // A body may begin with more .buffer lines. They follow the common ones, so the first buffer a
  // body adds has index 5, whatever number its own declaration carries in brackets.
  static ProgramPtr Kernel(const std::string& body) {
    return ParseTestProgram(std::string("[k]\n!visa\n") + kBuffers + body);
  }

  // The image of every input buffer in the line-buffer model, relative to the buffer's minimum
  // offsets, as the sheet generator addresses it; a scaled buffer keeps its phases in planes.
  static CoreInputRow Image(const Program& program) {
    CoreInputRow row;
    for (size_t b = 0; b < program.io_buffers().size(); ++b) {
      const InputOutputBuffer& buffer = program.io_buffers()[b];
      // Only pure inputs are filled; outputs start without pixels.
      if (buffer.type_ != IO_INPUT) continue;
      const int64_t sx = buffer.scale_x_;
      const int64_t sy = buffer.scale_y_;
      // The range begins below zero so that halo lanes, which read before the array's first pixel,
      // find a value as well.
      for (int64_t y = -8; y < 32; ++y) {
        for (int64_t x = -8; x < 32; ++x) {
          // Samples of a scale group are numbered along x first. For the 2 x 2 buffer k = 3 is
          // sample (1, 1) and holds pixel (2x + 1, 2y + 1); for the 8 x 16 buffer sample (3, 5) is
          // number 3 + 8 * 5 = 43.
          for (int64_t k = 0; k < sx * sy; ++k) {
            // The stored coordinates start at the buffer's minimum offsets. For __in, whose
            // minimum is -1 on both axes, position (0, 0) therefore holds the value of pixel (-1,
            // -1).
            row.pixels.push_back(PixelValue{static_cast<int64_t>(b), k, x, y,
                                            Pixel(static_cast<int64_t>(b), sx * x + k % sx + buffer.min_offset_x_,
                                                  sy * y + k / sx + buffer.min_offset_y_)});
          }
        }
      }
    }
    return row;
  }

  StencilProcessorDescription description_ = testing::DefaultStencilProcessorDescription();
};

// One table over the behaviours of the translation: what each kernel becomes, and for the rows
// with a formula, the pixels the translated kernel writes on the stencil core: out(x, y) is the sum
// of the image at (scale x * x + dx, scale y * y + dy) over the taps.
TEST_F(TranslateIoTest, KernelsBecomeSheetTransfers) {
  // The sheet is loaded at the buffer's minimum offsets, so even a read of __in at (0, 0) needs
  // shifts from (-1, -1). In the second row the copies appear at (1, -1), (-1, 0) and (1, 0). The
  // read at (0, 1) is then 5 away from both (-1, 0) and (1, 0); the newer one wins, giving 0,1 and
  // then -1,0. In the last row sheets are loaded at x = -4 and 0; offset 4 uses the one at 0, so
  // no third load appears.
  const KernelCase cases[] = {
      {"nearby inputs share one load; the third input shifts the shifted copy",
       Input("t1", "__wx", 0, 0) + Input("t2", "__wx", 2, 0) + Input("t3", "__wx", 3, 0) +
           "add.b16 t4 <- t1, t2;\nadd.b16 t5 <- t4, t3;\n" + Output("t5"),
       {{"ldsheet", 1}, {"stsheet", 1}, {"stall", 2}, {"mmov", 2}},
       {"2,0<-l", "1,0<-s"},
       {{3, 0, 0}, {3, 2, 0}, {3, 3, 0}},
       4,
       false,
       false,
       3},
      {"negative offsets in both axes, vertical steps first and costing four horizontal ones",
       Input("t1", "__in", -1, -1) + Input("t2", "__in", 1, -1) + Input("t3", "__in", -1, 0) +
           Input("t4", "__in", 1, 0) + Input("t5", "__in", 0, 1) +
           "add.b16 t6 <- t1, t2;\nadd.b16 t7 <- t6, t3;\nadd.b16 t8 <- t7, t4;\nadd.b16 t9 <- t8, t5;\n" +
           Output("t9"),
       {{"ldsheet", 1}, {"stsheet", 1}},
       {"2,0<-l", "0,1<-l", "2,0<-s", "0,1<-s", "-1,0<-s"},
       {{0, -1, -1}, {0, 1, -1}, {0, -1, 0}, {0, 1, 0}, {0, 0, 1}}},
      {"a shift longer than the longest is split",
       Input("t1", "__in", -1, 0) + Input("t2", "__in", 1, 1) + "add.b16 t3 <- t1, t2;\n" + Output("t3"),
       {{"ldsheet", 1}},
       {"0,1<-l", "0,1<-s", "1,0<-s", "1,0<-s"},
       {{0, -1, 0}, {0, 1, 1}},
       1},
      {"a 2 x 2 scaled buffer loads four sheets at once; each input picks its own",
       Input("t1", "__sc", 0, 0) + Input("t2", "__sc", 1, 0) + Input("t3", "__sc", 0, 1) + Input("t4", "__sc", 1, 1) +
           "add.b16 t5 <- t1, t2;\nadd.b16 t6 <- t5, t3;\nadd.b16 t7 <- t6, t4;\n" + Output("t7"),
       {{"ldsheet", 1}, {"mmov", 5}},
       {},
       {{2, 0, 0}, {2, 1, 0}, {2, 0, 1}, {2, 1, 1}}},
      {"a scale group beyond a quarter of the sheet entries loads one sample of the group at a time, each "
       "sample once",
       std::string(kBigScaleGroupBuffer) + "input.b16 t1 <- __big, x, 8, 3, 1, y, 16, 5, 1, 0;\n" +
           "input.b16 t2 <- __big, x, 8, 7, 1, y, 16, 15, 1, 0;\n" +
           "input.b16 t3 <- __big, x, 8, 3, 1, y, 16, 5, 1, 0;\n" +
           "add.b16 t4 <- t1, t2;\nadd.b16 t5 <- t4, t3;\n" + Output("t5"),
       {{"ldsheet", 2}, {"stsheet", 1}},
       {},
       {{5, 3, 5}, {5, 7, 15}, {5, 3, 5}}},
      {"an output already in a spill register needs no move",
       Input("t1", "__in", 0, 0) + "mmov.b16 spill3 <- t1;\n" + Output("spill3"),
       {{"ldsheet", 1}, {"stsheet", 1}, {"mmov", 2}},
       {"0,1<-l", "1,0<-s"},
       {{0, 0, 0}}},
      {"with the repository, the sheets come assembled from the grid",
       Input("t1", "__in", -1, 0) + Input("t2", "__in", 1, 0) + "add.b16 t3 <- t1, t2;\n" + Output("t3"),
       {{"ldsheet", 2}, {"assemble", 1}, {"mmov", 1}},
       {"0,1<-l", "2,0<-s"},
       {{0, -1, 0}, {0, 1, 0}},
       4,
       true},
      {"with halo emulation, a range wider than the halo loads one sheet per halo step; an offset on a "
       "step in the upper half takes the sheet before",
       Input("t1", "__far", -4, 0) + Input("t2", "__far", 0, 0) + Input("t3", "__far", 3, 0) +
           Input("t4", "__far", 4, 0) +
           "add.b16 t5 <- t1, t2;\nadd.b16 t6 <- t5, t3;\nadd.b16 t7 <- t6, t4;\n" + Output("t7"),
       {{"ldsheet", 2}},
       {"3,0<-l", "1,0<-s"},
       {{4, -4, 0}, {4, 0, 0}, {4, 3, 0}, {4, 4, 0}},
       4,
       false,
       true,
       4},
  };
  for (const KernelCase& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramPtr program = Kernel(c.body);
    // Each row changes a copy. The pass and the core below both receive it, so the shifts are made
    // and executed under the same limit.
    StencilProcessorDescription description = description_;
    description.max_shift_x_ = c.max_shift;
    description.max_shift_y_ = c.max_shift;
    TranslatorOptions options;
    options.reuse_sheets_ = c.repository;
    options.use_halo_emulation_ = c.halo_emulation;
    testing::RunPass<TranslateInputOutputInstructions>(program.get(), description, options);
    EXPECT_EQ(Count(*program, OPCODE_input) + Count(*program, OPCODE_output), 0);
    // The mmov counts fit one move for each sheet loaded directly and one for the output: 4 + 1 =
    // 5 for the 2 x 2 buffer. Where the output is already in a spill register, one of the two is
    // the kernel's own.
    for (const auto& [name, count] : c.opcodes) EXPECT_EQ(Count(*program, OpcodeOf(name)), count) << name;
    EXPECT_EQ(Shifts(*program), c.shifts) << program->ToString();
    // The pass records the choice of line-buffer I/O in the program itself; the core-memory test
    // below checks that the mark is absent there.
    EXPECT_TRUE(program->IsOptionSet("__option_use_linebuffer_io"));
    if (c.taps.empty()) continue;
    // The images depend only on the buffer declarations, so they can be made after the pass has
    // rewritten the instructions.
    std::unique_ptr<platform::StencilCore> core = RunOnStencilCore(description, *program, {Image(*program)}, RowLayout::kOneRowPerRun);
    ASSERT_NE(core, nullptr);
    int mismatches = 0;
    // The core computes no halo lanes (only a loaded sheet has them), so a copy shifted from a
    // computed register is right only in lanes whose reads stay inside the array: the lanes at
    // least as far from every edge as the kernel shifts in all.
    for (int64_t y = c.margin; y < description.simd_height_ - c.margin; ++y) {
      for (int64_t x = c.margin; x < description.simd_width_ - c.margin; ++x) {
        int64_t expected = 0;
        for (const Tap& tap : c.taps) {
          // The scale comes from the buffer and not from the kernel text, and applies before the
          // tap's offset is added.
          const InputOutputBuffer& buffer = program->io_buffers()[tap.buffer];
          expected += Pixel(tap.buffer, buffer.scale_x_ * x + tap.dx, buffer.scale_y_ * y + tap.dy);
        }
        // Buffer 1 is __out, read at its plane 0.
        const int64_t got = core->line_buffers().GetPixel(1, 0, x, y);
        // The outputs are 16 bits wide, hence the mask; the longest formula has five taps of at
        // most 1023 each, 5115 in all. The counter rises only on a mismatch, so at most four
        // pixels are reported for a row.
        if (got != (expected & 0xffff) && mismatches++ < 4) {
          ADD_FAILURE() << "pixel (" << x << ", " << y << "): " << got << ", expected " << expected;
        }
      }
    }
  }
}


// The producers of an instruction's dependency inputs, by opcode name.
std::vector<int> DependencyProducers(const Instruction* inst) {
  std::vector<int> opcodes;
  for (const Operand* input : inst->Inputs()) {
    // Data inputs and dependencies that nothing in the program produces are left out, so an empty
    // result means that the instruction waits for no other instruction.
    if (!input->IsData() && input->producer() != nullptr) opcodes.push_back(input->producer()->Opcode());
  }
  return opcodes;
}

// The skip count falls only on instructions of the wanted opcode: 0 gives the first one, 1 the
// second. The result is null when there are too few, which is why callers that dereference it tend
// to assert the count beforehand.
const Instruction* First(const Program& program, int opcode, int skip = 0) {
  for (const Instruction* inst : program.instructions()) {
    if (inst->Opcode() == opcode && skip-- == 0) return inst;
  }
  return nullptr;
}

// The instruction that writes t3.
const Instruction* Sum(const Program& program) {
  // The register name survives the translation, so the addition can be found by its text.
  // Instructions without outputs must be passed over before Output(0) is asked for.
  for (const Instruction* inst : program.instructions()) {
    if (!inst->Outputs().empty() && inst->Output(0)->ToString() == "t3") return inst;
  }
  return nullptr;
}

TEST_F(TranslateIoTest, LoadsTakeTheDependenciesOfTheInputsTheyServe) {
  // A chain of two dependencies: the input waits for the mov through dep1, and the addition waits
  // for the input through dep2. Once the input is gone, its loads must take over both ends.
  const std::string body = "mov.b16 t9, dep1 <- 1;\n"
                           "input.b16 t1, dep2 <- __in, x, 1, -1, 1, y, 1, 0, 1, 0, dep1;\n"
                           "add.b16 t3 <- t1, t9, dep2;\n" +
                           Output("t3");
  {
    SCOPED_TRACE("one load: the ldsheet and its stall");
    ProgramPtr program = Kernel(body);
    testing::RunPass<TranslateInputOutputInstructions>(program.get(), description_);
    // The two ends land on different instructions: the ldsheet does the waiting, while the
    // addition waits for the stall that completes the load.
    EXPECT_EQ(DependencyProducers(First(*program, OPCODE_ldsheet)), std::vector<int>{OPCODE_mov});
    EXPECT_EQ(DependencyProducers(Sum(*program)), std::vector<int>{OPCODE_stall});
    // With a single load the dependencies can be connected directly, without a joining
    // instruction.
    EXPECT_EQ(Count(*program, OPCODE_memdep), 0);
  }
  {
    SCOPED_TRACE("assembled loads: a memdep on each side");
    ProgramPtr program = Kernel(body);
    TranslatorOptions options;
    options.reuse_sheets_ = true;
    testing::RunPass<TranslateInputOutputInstructions>(program.get(), description_, options);
    // Reuse makes this one input need two loads. The counts are asserted first because the
    // look-ups below would return null otherwise.
    ASSERT_EQ(Count(*program, OPCODE_ldsheet), 2);
    ASSERT_EQ(Count(*program, OPCODE_memdep), 2);
    const Instruction* before = First(*program, OPCODE_memdep);
    const Instruction* after = First(*program, OPCODE_memdep, 1);
    // The first memdep collects what the input waited for, and the second joins both stalls, so
    // the addition needs just one dependency for the pair.
    EXPECT_EQ(DependencyProducers(before), std::vector<int>{OPCODE_mov});
    EXPECT_EQ(DependencyProducers(after), (std::vector<int>{OPCODE_stall, OPCODE_stall}));
    // The pruning looks through the memdep to what it waits for.
    EXPECT_EQ(DependencyProducers(First(*program, OPCODE_ldsheet)), std::vector<int>{OPCODE_mov});
    EXPECT_EQ(DependencyProducers(First(*program, OPCODE_ldsheet, 1)), std::vector<int>{OPCODE_mov});
    EXPECT_EQ(DependencyProducers(Sum(*program)), std::vector<int>{OPCODE_memdep});
  }
  {
    SCOPED_TRACE("a dependency on the load of another buffer is pruned");
    // Here one load depends on another that reads a different buffer. Neither changes anything the
    // other reads, so the order between them can be dropped and the second ldsheet ends up waiting
    // for nothing.
    ProgramPtr program = Kernel("input.b16 t1, dep2 <- __in, x, 1, 0, 1, y, 1, 0, 1, 0;\n"
                                "input.b16 t2 <- __wx, x, 1, 0, 1, y, 1, 0, 1, 0, dep2;\n"
                                "add.b16 t3 <- t1, t2;\n" +
                                Output("t3"));
    testing::RunPass<TranslateInputOutputInstructions>(program.get(), description_);
    ASSERT_EQ(Count(*program, OPCODE_ldsheet), 2);
    EXPECT_TRUE(DependencyProducers(First(*program, OPCODE_ldsheet, 1)).empty());
  }
}

TEST_F(TranslateIoTest, AnInputReadByAShiftWritingInstructionIsMovedIntoItsRegister) {
  // The kernel's own set writes the shift register s7 from t1. Since the input needs shifts, its
  // value arrives in a shifted copy, and t1 still has to be written for the set to read.
  ProgramPtr program = Kernel(Input("t1", "__in", 1, 0) + "set.b16 s7 <- t1;\n" + Output("s7"));
  testing::RunPass<TranslateInputOutputInstructions>(program.get(), description_);
  // The first set is the one the pass added, from the shifted copy into t1. The second is the
  // kernel's own and must read exactly that output.
  const Instruction* move = First(*program, OPCODE_set);
  ASSERT_NE(move, nullptr);
  EXPECT_EQ(move->Output(0)->ToString(), "t1");
  EXPECT_EQ(move->Input(0)->producer()->Opcode(), OPCODE_shift);
  EXPECT_EQ(First(*program, OPCODE_set, 1)->Input(0), move->Output(0));
}

// Outputs: scale groups share one store, raw outputs are written one step back, write offsets move
// the store.
TEST_F(TranslateIoTest, OutputsShareTheStoreOfTheirSheet) {
  // These follow the common buffers. __o2 holds two samples per position along x, and the region
  // written in __ow starts at x = 2, y = 3.
  const std::string buffers =
      ".buffer __o2 OUT[4].b16 2/1:1/1 [0..1][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
      ".buffer __ow OUT[5].b16 1/1:1/1 [0..0][0..0][0..0][2..5][3..3] -1 -1 16\n";
  {
    SCOPED_TRACE("two phases of a scaled buffer");
    // The sample at offset 1 is written first, yet the store must list the sample at offset 0
    // first: data inputs are placed by sample, not by the order of the outputs.
    ProgramPtr program = Kernel(buffers + "mov.b16 t1 <- 1;\nmov.b16 t2 <- 2;\n"
                                          "output.b16 __o2, x, 1, 1, 1, y, 1, 0, 1, 0 <- t2;\n"
                                          "output.b16 __o2, x, 1, 0, 1, y, 1, 0, 1, 0 <- t1;\n");
    testing::RunPass<TranslateInputOutputInstructions>(program.get(), description_);
    ASSERT_EQ(Count(*program, OPCODE_stsheet), 1);
    const Instruction* store = First(*program, OPCODE_stsheet);
    // The two data inputs come last, at 14 and 15. Each is the result of a move, so the original
    // register is found one producer further back.
    ASSERT_EQ(store->Inputs().size(), 16u);
    EXPECT_EQ(store->Input(14)->producer()->Input(0)->ToString(), "t1");
    EXPECT_EQ(store->Input(15)->producer()->Input(0)->ToString(), "t2");
    // The stall reads the store's own output first and then the same data registers in the same
    // order.
    const Instruction* stall = GetFirstOutputConsumer(store);
    EXPECT_EQ(stall->Input(1), store->Input(14));
    EXPECT_EQ(stall->Input(2), store->Input(15));
  }
  {
    SCOPED_TRACE("raw");
    // A raw output is stored one step behind the current position. The end of the step is bounded
    // by a min, with 32 in the first and 16 in the second, and both coordinates of the store must
    // come out of a subtraction.
    ProgramPtr program = Kernel("mov.b16 t1 <- 1;\noutput.raw.b16 __out, x, 1, 0, 2, y, 1, 0, 1, 0 <- t1;\n");
    testing::RunPass<TranslateInputOutputInstructions>(program.get(), description_);
    const Instruction* min = First(*program, OPCODE_min);
    ASSERT_NE(min, nullptr);
    EXPECT_EQ(ReadConstant(min->Input(0)), 32);
    EXPECT_EQ(min->Input(1)->ToString(), "__k.end.0");
    EXPECT_EQ(First(*program, OPCODE_sub)->Input(1)->ToString(), "__k.step.0");
    EXPECT_EQ(ReadConstant(First(*program, OPCODE_min, 1)->Input(0)), 16);
    EXPECT_EQ(Count(*program, OPCODE_sub), 4);
    const Instruction* store = First(*program, OPCODE_stsheet);
    EXPECT_EQ(store->Input(1)->producer()->Opcode(), OPCODE_sub);
    EXPECT_EQ(store->Input(2)->producer()->Opcode(), OPCODE_sub);
  }
  {
    SCOPED_TRACE("write offsets");
    // The store's position is moved by the start of the written region, so x gets 2 added and y
    // gets 3.
    ProgramPtr program = Kernel(buffers + "mov.b16 t1 <- 1;\noutput.b16 __ow, x, 1, 0, 1, y, 1, 0, 1, 0 <- t1;\n");
    testing::RunPass<TranslateInputOutputInstructions>(program.get(), description_);
    const Instruction* store = First(*program, OPCODE_stsheet);
    ASSERT_NE(store->Input(1)->producer(), nullptr);
    // Only the beginning of the text is matched, so the opcode may carry a type suffix.
    EXPECT_EQ(store->Input(1)->producer()->ToString().find("add"), 0u) << store->Input(1)->producer()->ToString();
    EXPECT_EQ(ReadConstant(store->Input(1)->producer()->Input(1)), 2);
    EXPECT_EQ(ReadConstant(store->Input(2)->producer()->Input(1)), 3);
    EXPECT_EQ(ReadConstant(store->Input(10)), 16);
  }
}

// Without line-buffer I/O the buffers live in core memory: each lane loads its own slot and the
// shifts bring the neighbours' values.
TEST_F(TranslateIoTest, WithoutLineBufferIoTheCoreMemorySlotsAreUsed) {
  ProgramPtr program = Kernel(Input("t1", "__in", -1, 0) + Input("t2", "__in", 1, 1) + "add.b16 t3 <- t1, t2;\n" +
                              Output("t3"));
  // Core memory mapping has not run here, so the slots it would assign are set by hand: 10 for
  // __in and 20 for __out.
  program->GetIOBuffer(0).base_address_ = 10;
  program->GetIOBuffer(1).base_address_ = 20;
  TranslatorOptions options;
  options.use_line_buffer_io_ = false;
  testing::RunPass<TranslateInputOutputInstructions>(program.get(), description_, options);
  EXPECT_EQ(Count(*program, OPCODE_ldsheet) + Count(*program, OPCODE_stsheet), 0);
  EXPECT_FALSE(program->properties().HasIntegerProperty("__option_use_linebuffer_io"));
  // Both inputs share one load from slot 10. It shows offset (-1, -1): one step in y reaches (-1,
  // 0), and from there one more in y and two in x reach (1, 1).
  ASSERT_EQ(Count(*program, OPCODE_ldp), 1);
  EXPECT_EQ(ReadConstant(First(*program, OPCODE_ldp)->Input(0)), 10);
  ASSERT_EQ(Count(*program, OPCODE_stpm), 1);
  const Instruction* store = First(*program, OPCODE_stpm);
  EXPECT_EQ(ReadConstant(store->Input(0)), 0xff);
  EXPECT_EQ(ReadConstant(store->Input(1)), 20);
  EXPECT_EQ(Shifts(*program), (std::vector<std::string>{"0,1<-l", "0,1<-s", "2,0<-s"}));

  CoreInputRow row;
  // Each lane's slot holds the pixel at the buffer's minimum offsets: lane (5, 5) holds pixel (4,
  // 4). Its read at offset (-1, 0) needs pixel (4, 5), which lies in lane (5, 6).
  for (int64_t y = 0; y < description_.simd_height_; ++y) {
    for (int64_t x = 0; x < description_.simd_width_; ++x) row.data_memory.push_back({10, x, y, Pixel(0, x - 1, y - 1)});
  }
  std::unique_ptr<platform::StencilCore> core = RunOnStencilCore(description_, *program, {row}, RowLayout::kOneRowPerRun);
  ASSERT_NE(core, nullptr);
  // The shifts add up to two lanes on each axis and core memory has no halo, so lanes nearer than
  // two to an edge are left out.
  for (int64_t y = 2; y < description_.simd_height_ - 2; ++y) {
    for (int64_t x = 2; x < description_.simd_width_ - 2; ++x) {
      EXPECT_EQ(core->data_memory().Get(20, static_cast<uint32_t>(x), static_cast<uint32_t>(y)),
                Pixel(0, x - 1, y) + Pixel(0, x + 1, y + 1))
          << x << ", " << y;
    }
  }
}

// A vector plane address loads through the chain over the lane groups of a memory bank.
TEST_F(TranslateIoTest, AVectorPlaneLoadsThroughTheLaneGroupChain) {
  // t8 holds a value per lane, so the lanes may address different slots and one shared load
  // address is not enough.
  ProgramPtr program = Kernel("mov.b16 t8 <- 0;\n" + Input("t1", "__in", 0, 0, "t8") + Output("t1"));
  TranslatorOptions options;
  options.use_line_buffer_io_ = false;
  testing::RunPass<TranslateInputOutputInstructions>(program.get(), description_, options);
  EXPECT_EQ(Count(*program, OPCODE_ldpm), description_.lanes_per_sram_bank_);
  // After the loop this is the end of the chain in program order, the load whose result the input
  // finally uses.
  const Instruction* last = nullptr;
  for (const Instruction* inst : program->instructions()) {
    if (inst->Opcode() == OPCODE_ldpm) last = inst;
  }
  ASSERT_NE(last, nullptr);
  // The last load selects only the highest lane group: with eight groups its mask would be 1 << 7
  // = 128. The result has to sit in a shift register so that copies for other offsets can be
  // shifted from it.
  EXPECT_EQ(ReadConstant(last->Input(1)), 1 << (description_.lanes_per_sram_bank_ - 1));
  EXPECT_EQ(last->Output(0)->RegisterType(), OPERAND_REGISTER_Shift);
}

// A read of the 8 x 16 group at a plane chosen in each lane.
const std::string kBigScaleGroupAtARunTimePlane = std::string(kBigScaleGroupBuffer) +
                                                  "mov.b16 t8 <- 0;\n"
                                                  "input.b16 t1 <- __big, x, 8, 3, 1, y, 16, 5, 1, t8;\n"
                                                  "output.b16 __out, x, 1, 0, 1, y, 1, 0, 1, 0 <- t1;\n";
// The group has 8 * 16 = 128 sheets, while a quarter of 64 entries is 16; the 2 x 2 buffer with
// its 4 sheets stays below that. The same text is expected from the refusal string and from the
// fatal path.
constexpr char kBigScaleGroupReason[] =
    "program k loads buffer __big scaled 8 x 16 at a plane chosen per lane: 128 sheets at once, more than a "
    "quarter of the stencil processor's 64 sheet entries";

// A scale group beyond a quarter of the sheet entries is loaded one sample at a time: each load
// moves one sheet, its plane input naming plane x 128 + sample (computed at run time for a plane
// chosen at run time). With a refusal set, such a group read at a plane chosen per lane ends the
// pass with the reason, the program untouched.
TEST_F(TranslateIoTest, AScaleGroupBeyondAQuarterOfTheSheetEntriesIsLoadedOneSampleAtATime) {
  TranslatorOptions options;
  options.use_line_buffer_io_ = true;
  ProgramPtr big = Kernel(std::string(kBigScaleGroupBuffer) +
                          "input.b16 t1 <- __big, x, 8, 3, 1, y, 16, 5, 1, 0;\n"
                          "input.b16 t2 <- __big, x, 8, 7, 1, y, 16, 15, 1, 0;\n"
                          "add.b16 t3 <- t1, t2;\n" + Output("t3"));
  // The pass is built by hand here, because the refusal string must be set before Translate() and
  // refused() read from the same object afterwards.
  TranslateInputOutputInstructions translating(big.get(), description_, options);
  std::string reason;
  translating.set_refusal(&reason);
  translating.Translate();
  EXPECT_FALSE(translating.refused());
  // The choice is recorded on the buffer, at index 5 behind the common ones.
  EXPECT_TRUE(big->io_buffers()[5].single_sample_sheets_);
  std::vector<int64_t> planes;
  for (const Instruction* inst : big->instructions()) {
    if (inst->Opcode() != OPCODE_ldsheet) continue;
    // Plane 0 leaves just the sample number: (3, 5) gives 43 and (7, 15) gives 127, the last of
    // the group.
    planes.push_back(ReadConstant(inst->Input(3)));
    // One data output shows that a single sheet is moved rather than the group of 128.
    EXPECT_EQ(GetConsumingStall(inst)->GetNumDataOutputs(), 1) << inst->ToString();
  }
  EXPECT_EQ(planes, (std::vector<int64_t>{3 + 8 * 5, 7 + 8 * 15}));

  // A plane the same in every lane but chosen at run time: the plane input plane x 128 + sample
  // is computed on the scalar lane, and the load still moves one sheet.
  ProgramPtr run_time = Kernel(std::string(kBigScaleGroupBuffer) +
                               "mov.b16 st8 <- 0;\n"
                               "input.b16 t1 <- __big, x, 8, 3, 1, y, 16, 5, 1, st8;\n" + Output("t1"));
  TranslateInputOutputInstructions run_time_pass(run_time.get(), description_, options);
  run_time_pass.set_refusal(&reason);
  run_time_pass.Translate();
  EXPECT_FALSE(run_time_pass.refused()) << reason;
  // Counted so that the expectations inside the loop cannot pass merely because no load was made.
  int loads = 0;
  for (const Instruction* inst : run_time->instructions()) {
    if (inst->Opcode() != OPCODE_ldsheet) continue;
    ++loads;
    EXPECT_EQ(GetConsumingStall(inst)->GetNumDataOutputs(), 1) << inst->ToString();
    // A plane of 1 in st8 would give 128 + 43 = 171. The ldsheet's plane input must be computed by
    // an instruction here, unlike the constants above.
    const Instruction* plane = inst->Input(3)->producer();
    ASSERT_NE(plane, nullptr) << inst->ToString();
    // st8 x 128 + 3 + 8 x 5.
    EXPECT_EQ(plane->Opcode(), OPCODE_mad) << run_time->ToString();
    EXPECT_EQ(plane->Input(0)->ToString(), "st8");
    EXPECT_EQ(ReadConstant(plane->Input(1)), 128);
    EXPECT_EQ(ReadConstant(plane->Input(2)), 3 + 8 * 5);
  }
  EXPECT_EQ(loads, 1);

  ProgramPtr refused = Kernel(kBigScaleGroupAtARunTimePlane);
  // Taken before the pass runs: a refusal must come before any change, so the count stays the same
  // and the input is still there.
  const size_t instructions = refused->instructions().size();
  TranslateInputOutputInstructions refusing(refused.get(), description_, options);
  refusing.set_refusal(&reason);
  refusing.Translate();
  EXPECT_TRUE(refusing.refused());
  EXPECT_EQ(reason, kBigScaleGroupReason);
  EXPECT_EQ(refused->instructions().size(), instructions);
  EXPECT_EQ(Count(*refused, OPCODE_input), 1);
}

TEST_F(TranslateIoTest, Refusals) {
  // The region written in __o2 starts at x = 1 while the scale is 2. 1 is no multiple of 2, so the
  // start would fall inside a scale group.
  const std::string scaled_out =
      ".buffer __o2 OUT[4].b16 2/1:1/1 [0..1][0..0][0..0][1..1][0..0] -1 -1 16\nmov.b16 t1 <- 1;\n";
  // No refusal string is set in these rows, so each condition ends in a fatal error, including
  // those that would otherwise return a reason.
  const struct {
    const char* what;
    std::string body;
    bool line_buffer_io;
    std::string text;
  } cases[] = {
      {"an offset that is not constant", "mov.b16 st5 <- 1;\ninput.b16 t1 <- __in, x, 1, st5, 1, y, 1, 0, 1, 0;\n",
       true, "Check failed: offset_x->IsConstant() && offset_y->IsConstant() "},
      {"a vector plane of a sheet load", "mov.b16 t5 <- 0;\n" + Input("t1", "__in", 0, 0, "t5"), true,
       "Check failed: operand->IsScalar() "},
      {"a write start off the scale", scaled_out + "output.b16 __o2, x, 1, 1, 1, y, 1, 0, 1, 0 <- t1;\n", true,
       "Check failed: 0 == a % b "},
      // One sample at a time needs the plane the same in every lane.
      {"a scale group beyond the sheet entries at a plane chosen per lane", kBigScaleGroupAtARunTimePlane, true,
       kBigScaleGroupReason},
      // Its stores would still move the whole group.
      {"a scale group beyond the sheet entries of a buffer that is also written",
       ".buffer __acc ACCUM[5].b16 8/1:16/1 [0..7][0..15][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
       "input.b16 t1 <- __acc, x, 8, 3, 1, y, 16, 5, 1, 0;\n" + Output("t1"),
       true,
       "program k loads buffer __acc scaled 8 x 16 that it also writes: 128 sheets at once, more than a quarter of "
       "the stencil processor's 64 sheet entries"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramPtr program = Kernel(c.body);
    TranslatorOptions options;
    options.use_line_buffer_io_ = c.line_buffer_io;
    // Built outside the expectation, so that only Translate() may fail.
    TranslateInputOutputInstructions pass(program.get(), description_, options);
    EXPECT_FATAL(pass.Translate(), kFile, c.text);
  }
  {
    SCOPED_TRACE("more than one data output");
    ProgramPtr program = Kernel(Input("t1", "__in", 0, 0) + Output("t1"));
    // The front instruction is the input. A second data output is attached to it by hand, and the
    // pass accepts exactly one.
    program->front()->AddOutput(CreateTempOperand(-1));
    TranslateInputOutputInstructions pass(program.get(), description_, TranslatorOptions());
    EXPECT_FATAL(pass.Translate(), kFile, "Check failed: 1 == inst->GetNumDataOutputs() ");
  }
  {
    SCOPED_TRACE("a buffer index past the list");
    // The buffer is given as a bare number instead of a name. The program has five buffers, so the
    // valid indices are 0 to 4.
    ProgramPtr program = Kernel("input.b16 t1 <- 9, x, 1, 0, 1, y, 1, 0, 1, 0;\n" + Output("t1"));
    TranslateInputOutputInstructions pass(program.get(), description_, TranslatorOptions());
    // Only the message is matched here, without a source file name.
    EXPECT_DEATH(pass.Translate(), "Buffer index 9 out of range");
  }
}

}  // namespace
}  // namespace translation
