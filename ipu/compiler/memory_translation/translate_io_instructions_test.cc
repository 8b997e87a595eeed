// Sheet identities and the shifted copies that inputs of one sheet share.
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
#include "ipu/compiler/translation/testing/pass_test_util.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

using ::ir_testing::FatalTextTest;
using testing::ParseTestProgram;
using testing::ProgramPtr;

constexpr char kFile[] = "translate_io_instructions.cc";

class TranslateIoPiecesTest : public FatalTextTest {
 protected:
  TranslateIoPiecesTest()
      : program_(ParseTestProgram(
            "[k]\n!visa\n"
            ".buffer __a IN[0].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
            ".buffer __b IN[1].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
            "mov.b16 t1 <- 0;\nmov.b16 t2 <- t1;\n")) {}

  Instruction* Load() const { return program_->front(); }
  Instruction* Position() const { return program_->instructions().back(); }

  ProgramPtr program_;
};

TEST_F(TranslateIoPiecesTest, SheetIdOrder) {
  const InputOutputBuffer* a = &program_->io_buffers()[0];
  const InputOutputBuffer* b = &program_->io_buffers()[1];
  std::unique_ptr<Operand> owned[] = {std::unique_ptr<Operand>(CreateConstantOperand(OPERAND_CONSTANT_Constant, 0)),
                                      std::unique_ptr<Operand>(CreateConstantOperand(OPERAND_CONSTANT_Constant, 1)),
                                      std::unique_ptr<Operand>(CreateScalarTempOperand(3)),
                                      std::unique_ptr<Operand>(CreateConstantOperand(OPERAND_CONSTANT_Constant, 1))};
  Operand* zero = owned[0].get();
  Operand* one = owned[1].get();
  Operand* plane = owned[2].get();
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
  for (const auto& c : ordered) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(c.first < c.second);
    EXPECT_FALSE(c.second < c.first);
  }
  // Equal constant offsets in different operands name one sheet.
  EXPECT_FALSE(id(a, 0, 0, one) < id(a, 0, 0, owned[3].get()));
  EXPECT_EQ(CompareSheetOffsets(program_.get(), one, zero), 1);
  EXPECT_EQ(CompareSheetOffsets(program_.get(), nullptr, nullptr), 0);
  const SheetId base = id(a, 2, 3, one, {plane, 1, 0}, true).Base();
  EXPECT_EQ(base.sheet_offset, nullptr);
  EXPECT_FALSE(base.vector_plane);
  EXPECT_EQ(base.x, 2);
}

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
    ProgramPtr program = ParseTestProgram("[k]\n!visa\nmov.b16 t1 <- 0;\nmov.b16 t2 <- t1;\n");
    Operand* sheet = program->front()->Output(0);
    Instruction* position = program->instructions().back();
    RegisterState state(0, 0, sheet);
    for (const auto& [x, y] : c.requests) {
      Operand* reg = ShiftToOffset(&state, position, x, y, c.max_shift, c.max_shift);
      int32_t found = -1;
      for (size_t i = 0; i < state.entries().size(); ++i) {
        if (state.entries()[i].reg == reg) found = static_cast<int32_t>(i);
      }
      ASSERT_GE(found, 0);
      EXPECT_EQ(state.entries()[found].x, x);
      EXPECT_EQ(state.entries()[found].y, y);
    }
    std::vector<std::string> shifts;
    for (size_t i = 1; i < state.entries().size(); ++i) {
      const RegisterState::Entry& entry = state.entries()[i];
      Instruction* shift = entry.reg->producer();
      ASSERT_EQ(shift->Opcode(), OPCODE_shift);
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
  Instruction* inner = program->front();
  Instruction* after = program->instructions().back();
  Instruction* if_block = InsertIf(inner, new SymbolOperand("__c"));
  program->MoveBefore(GetBlockEnd(if_block), inner);
  inner->set_block_head(if_block);
  RegisterState state(0, 0, inner->Output(0));
  EXPECT_EQ(state.FindNearest(inner, 0, 0), 0);
  EXPECT_FATAL(state.FindNearest(after, 0, 0), kFile,
               "Check failed: IsSurroundingOrSameBlock(register_state.block_head(), cursor) ");
}

}  // namespace
}  // namespace translation
