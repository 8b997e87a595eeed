// The 8-bit I/O widening: loads and stores become 16 bits wide with the conversions their 16-bit
// readers and writers need.
#include "ipu/compiler/machine_specific/emulate_8bit_io.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"

namespace translation {
namespace {

using testing::CoreInputRow;
using testing::DefaultStencilProcessorDescription;
using testing::EquivalenceOptions;
using testing::ExpectSameResults;
using testing::ParseTestProgram;
using testing::ProgramPtr;
using testing::RowLayout;

const Instruction* Find(const Program* program, int opcode) {
  for (const Instruction* inst : program->instructions()) {
    if (inst->Opcode() == opcode) return inst;
  }
  return nullptr;
}

int Count(const Program* program, int opcode) {
  int n = 0;
  for (const Instruction* inst : program->instructions()) n += inst->Opcode() == opcode ? 1 : 0;
  return n;
}

ProgramPtr Widen(const std::string& text, bool mov_unsigned_loads) {
  ProgramPtr program = ParseTestProgram(text);
  Emulate8bitIO pass(program.get(), mov_unsigned_loads);
  pass.Translate();
  for (const Instruction* inst : program->instructions()) {
    const int opcode = inst->Opcode();
    if (opcode == OPCODE_load || opcode == OPCODE_store) { EXPECT_EQ(inst->modifiers().width(), 16); }
  }
  return program;
}

TEST(Emulate8bitIOTest, LoadsConvertForWiderReadersOnly) {
  // Signed: the 16-bit add reads the sign-extended byte, the 8-bit add the load itself.
  ProgramPtr program = Widen("load.b8.s t6 <- 0, x;\nadd.b16.s t7 <- t6, 1;\nadd.b8.s t8 <- t6, 1;\n", true);
  const Instruction* load = Find(program.get(), OPCODE_load);
  ASSERT_NE(load, nullptr);
  EXPECT_EQ(Count(program.get(), OPCODE_shl), 1);
  for (const Instruction* inst : program->instructions()) {
    if (inst->Opcode() != OPCODE_add) continue;
    const Instruction* source = inst->Input(0)->producer();
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->Opcode(), inst->modifiers().width() == 8 ? OPCODE_load : OPCODE_shr) << inst->ToString();
  }
  // Unsigned: a move with the pipeline's setting, else a mask.
  program = Widen("load.b8 t6 <- 0, x;\nadd.b16 t7 <- t6, 1;\n", true);
  EXPECT_EQ(Count(program.get(), OPCODE_mov), 1);
  EXPECT_EQ(Count(program.get(), OPCODE_and), 0);
  program = Widen("load.b8 t6 <- 0, x;\nadd.b16 t7 <- t6, 1;\n", false);
  EXPECT_EQ(Count(program.get(), OPCODE_and), 1);
  // Read only at 8 bits: widened, nothing added.
  program = Widen("load.b8 t6 <- 0, x;\nadd.b8 t7 <- t6, 1;\n", false);
  EXPECT_EQ(program->instructions().size(), 2u);
}

TEST(Emulate8bitIOTest, StoresOfWiderValuesStoreTheConvertedByte) {
  // The mask goes before the store, which reads it, and so does the 16-bit reader after the store;
  // the reader before the store keeps the value.
  ProgramPtr program =
      Widen("add.b16 t5 <- t0, 1;\nmov.b16 t8 <- t5;\nstore.b8 <- 0, x, t5;\nmov.b16 t9 <- t5;\n", true);
  const Instruction* store = Find(program.get(), OPCODE_store);
  ASSERT_NE(store, nullptr);
  ASSERT_NE(store->Input(2)->producer(), nullptr);
  EXPECT_EQ(store->Input(2)->producer()->Opcode(), OPCODE_and);
  for (const Instruction* inst : program->instructions()) {
    if (inst->Opcode() != OPCODE_mov) continue;
    const bool after_store = inst->Output(0)->ToString() == "t9";
    EXPECT_EQ(inst->Input(0)->producer()->Opcode(), after_store ? OPCODE_and : OPCODE_add) << inst->ToString();
  }
  // A signed value: the sign extension of its low byte.
  program = Widen("add.b16.s t5 <- t0, 1;\nstore.b8 <- 0, x, t5;\n", true);
  EXPECT_EQ(Count(program.get(), OPCODE_shl), 1);
  // A value spilled to memory is moved into a register (mmov) before its conversion.
  program = Widen("mmov.b16 spill3 <- t0;\nstore.b8 <- 0, x, spill3;\n", true);
  store = Find(program.get(), OPCODE_store);
  ASSERT_NE(store, nullptr);
  const Instruction* mask = store->Input(2)->producer();
  ASSERT_NE(mask, nullptr);
  EXPECT_EQ(mask->Opcode(), OPCODE_and) << program->ToString();
  ASSERT_NE(mask->Input(0)->producer(), nullptr);
  EXPECT_EQ(mask->Input(0)->producer()->Opcode(), OPCODE_mmov);
  EXPECT_EQ(mask->Input(0)->producer()->Input(0)->ToString(), "spill3");
  // A value made at 8 bits is stored as it is.
  program = Widen("add.b8 t5 <- t0, 1;\nstore.b8 <- 0, x, t5;\n", true);
  EXPECT_EQ(program->instructions().size(), 2u);
}

TEST(Emulate8bitIOTest, StoredAndLoadedBytesMatchOnTheCore) {
  // A 16-bit value stored into an 8-bit buffer and loaded back: the 16-bit reader of the load sees
  // what the 8-bit program gives it, for every signedness of the value and of the load and with the
  // unsigned-load setting on and off. (16-bit readers of the stored value after the store read the
  // stored byte by design, which the 8-bit program does not; the structural test covers them.)
  std::vector<CoreInputRow> rows(256);
  for (int lane = 0; lane < 256; ++lane) rows[lane].registers = {{"t0", (lane * 0x9E37) & 0xFFFF}};
  for (const std::string value_sign : {"", ".s"}) {
    for (const std::string load_sign : {"", ".s"}) {
      for (bool mov_unsigned_loads : {true, false}) {
        // The unsigned load's plain move takes the word as stored: it needs a zero-extended byte,
        // which a signed store does not leave.
        if (mov_unsigned_loads && load_sign.empty() && !value_sign.empty()) continue;
        const std::string text =
            ".buffer __m LOCAL[0].b8 1/1:1/1 [0..0][0..0][0..7][0..4294967295][0..4294967295] -1 -1 8\n"
            "add.b16" + value_sign + " t1 <- t0, 0;\nstore.b8 0, 5 <- t1;\nload.b8" + load_sign +
            " t6 <- 0, 5;\nadd.b16" + load_sign + " t7 <- t6, 1;\n";
        ProgramPtr program = ParseTestProgram(text);
        EquivalenceOptions options;
        options.layout = RowLayout::kOneRowPerLane;
        options.result_registers = {"t7"};
        EXPECT_TRUE(ExpectSameResults(
            DefaultStencilProcessorDescription(), program.get(),
            [mov_unsigned_loads](Program* p) {
              Emulate8bitIO pass(p, mov_unsigned_loads);
              pass.Translate();
            },
            rows, options))
            << text << mov_unsigned_loads;
      }
    }
  }
}

}  // namespace
}  // namespace translation
