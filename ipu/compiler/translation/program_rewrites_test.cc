// The toolkit's whole-program rewrites: the closing terminate, the scalar positions renamed into
// temporaries, the shifted block-constant buffers and scalar predicates made vector predicates.
#include <string>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/input_output_buffer.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/translation/resolve_vliw_symbols.h"
#include "ipu/compiler/translation/toolkit_test_util.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

using toolkit_testing::ExpectLinksConsistent;
using toolkit_testing::ParsedProgram;

TEST(ProgramRewritesTest, RemoveTerminate) {
  ParsedProgram p("add.b16 t1 <- t0, 1;\nterminate;\n");
  RemoveTerminate(p.get());
  EXPECT_EQ(p->ToString(), "[p]\n!visa\nadd.b16 t1 <- t0, 1;\n");
  // Only the add is left now, and the check wants a terminate, so the rewrite can't run twice on
  // one program.
  EXPECT_DEATH(RemoveTerminate(p.get()), "Check failed: terminate->Opcode\\(\\) == OPCODE_terminate");
}

TEST(ProgramRewritesTest, PositionReadsInsideALoopUseTheImportedDefinition) {
  ParsedProgram p(
      "mov.b16 st1 <- 0;\nloop.b16 handle2, st2, null, null <- null, st1, 4, 1;\n  add.b16 st3 <- sy, 1;\n"
      "endloop.b16 null, st4, null, null <- handle2, st2, 4, 1;\nadd.b16 st5 <- sx, sy;\n");
  ReplacePositionOperands(p.get(), true);
  ExpectLinksConsistent(p.get());
  Instruction* x_init = p.At(0);
  Instruction* y_init = p.At(1);
  ASSERT_EQ(x_init->Opcode(), OPCODE_mov);
  ASSERT_EQ(y_init->Opcode(), OPCODE_mov);
  EXPECT_EQ(x_init->ToString().substr(0, 10), "mov.s.b16 ");
  EXPECT_EQ(x_init->Input(0)->ToString(), "0");
  Operand* y = y_init->Output(0);
  EXPECT_EQ(y->RegisterType(), OPERAND_REGISTER_ScalarTemp);
  Instruction* loop = p.Find("loop");
  // The loop starts with four inputs, null, st1, 4 and 1, at indices 0 to 3, so the imported
  // position lands at index 4. The add inside then reads the very operand the mov at the top
  // writes, with no separate loop output for it.
  EXPECT_EQ(GetInputIndex(loop, y), 4);
  EXPECT_EQ(p.Find("add.b16 st3")->Input(0), y);
  Instruction* after = p.Find("add.b16 st5");
  EXPECT_EQ(after->Input(0), x_init->Output(0));
  EXPECT_EQ(after->Input(1), y);
}

TEST(ProgramRewritesTest, PositionWrittenInsideABlockIsReadAfterItThroughTheExport) {
  ParsedProgram p(
      "mov.b16 st1 <- 0;\nloop.b16 handle2, st2, null, null, sx <- null, st1, 4, 1, sx;\n  add.b16 sx <- sx, 1;\n"
      "endloop.b16 null, st4, null, null, sx <- handle2, st2, 4, 1, sx;\nadd.b16 st5 <- sx, 2;\n");
  // Here sx already sits in the operand lists of the loop and the endloop, at index 4 on both
  // sides. The rewrite has to keep those places: a read after the loop that still took the value
  // from before it would miss the body's additions.
  ReplacePositionOperands(p.get(), true);
  ExpectLinksConsistent(p.get());
  Instruction* endloop = p.Find("endloop");
  Instruction* after = p.Find("add.b16 st5");
  EXPECT_EQ(after->Input(0), endloop->Output(4));
  EXPECT_EQ(endloop->Output(4)->RegisterType(), OPERAND_REGISTER_ScalarTemp);
  // The body's write is a temporary of its own, and the block end exports it.
  Instruction* body = p->Next(p.Find("loop"));
  EXPECT_EQ(endloop->Input(4), body->Output(0));
  for (const Instruction* inst : p->instructions()) {
    for (const Operand* op : inst->Inputs()) EXPECT_FALSE(op->IsPosition() && op->IsScalar()) << inst->ToString();
    for (const Operand* op : inst->Outputs()) EXPECT_FALSE(op->IsPosition() && op->IsScalar()) << inst->ToString();
  }
}

TEST(ProgramRewritesTest, ShiftedBlockConstantBuffers) {
  ParsedProgram p(
      ".buffer __k BLOCK_CONST[0].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
      ".buffer __in IN[1].b16 1/1:1/1 [-1..1][-2..2][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
      "nop;\n");
  AddShiftedBlockConstantBuffers(p.get());
  // Two buffers go in and three come out: only the BLOCK_CONST one gets a copy, added at the end
  // of the list, where back() finds it.
  ASSERT_EQ(p->io_buffers().size(), 3u);
  const InputOutputBuffer& copy = p->io_buffers().back();
  EXPECT_EQ(copy.name_, "__k.shifted");
  EXPECT_EQ(copy.type_, IO_LOCAL);
  // The copy's name ends in the suffix the check looks for, so a second run stops instead of
  // adding copies of copies.
  EXPECT_DEATH(AddShiftedBlockConstantBuffers(p.get()),
               "Check failed: !base::ends_with\\(buffer.name_, representation::kShiftedBlockConstantsSuffix\\) ");
}

TEST(ProgramRewritesTest, ScalarPredicateToPredicate) {
  ParsedProgram p("slt.b16 sp1 <- st1, st2;\nsel.b16 st3 <- spt, st1, st2;\nsel.b16 t4 <- sp1, t1, t2;\n");
  Instruction* position = p.At(2);
  const size_t size = p->instructions().size();
  // A constant has a vector form already, so spt becomes pt and no instruction is added. The
  // result is linked to nothing, and the test deletes it.
  Operand* constant = ScalarPredicateToPredicate(position, p.At(1)->Input(0));
  EXPECT_EQ(constant->ToString(), "pt");
  EXPECT_EQ(constant->ConstantType(), OPERAND_CONSTANT_PredicateConstant);
  EXPECT_EQ(p->instructions().size(), size);
  delete constant;

  Operand* predicate = ScalarPredicateToPredicate(position, p.At(0)->Output(0));
  ExpectLinksConsistent(p.get());
  EXPECT_EQ(predicate->RegisterType(), OPERAND_REGISTER_Predicate);
  // Both new instructions go in front of the position, which moves from index 2 to 4. The sel
  // turns sp1 into 1 or 0, and the sne turns that number into a vector predicate.
  ASSERT_EQ(p->instructions().size(), size + 2);
  Instruction* sel = p.At(2);
  Instruction* sne = p.At(3);
  EXPECT_EQ(sel->Opcode(), OPCODE_sel);
  EXPECT_EQ(sel->Input(0), p.At(0)->Output(0));
  EXPECT_EQ(sel->Input(1)->ToString(), "1");
  EXPECT_EQ(sel->Input(2)->ToString(), "0");
  EXPECT_EQ(sne->Opcode(), OPCODE_sne);
  EXPECT_EQ(sne->Input(0), sel->Output(0));
  EXPECT_EQ(sne->Output(0), predicate);
  EXPECT_EQ(predicate->producer(), sne);

  // The two checks split the requirement: st1 is scalar but no predicate, and the register made
  // above is a predicate but not scalar.
  EXPECT_DEATH(ScalarPredicateToPredicate(position, p.At(0)->Input(0)),
               "Check failed: scalar_predicate->IsPredicate\\(\\) ");
  EXPECT_DEATH(ScalarPredicateToPredicate(position, predicate), "Check failed: scalar_predicate->IsScalar\\(\\) ");
}

// Symbols are resolved in VLIW words only: any other instruction stops the program.
TEST(ProgramRewritesTest, ResolveVliwSymbolsNeedsVliwWords) {
  ParsedProgram p(".set __s=3\nadd.b16 t1 <- t0, __s;\n");
  // The opcode check comes before any slot is looked at, so the known symbol __s plays no part in
  // the failure.
  EXPECT_DEATH(ResolveVliwSymbols(p.get()), "Check failed: inst->Opcode\\(\\) == OPCODE_VLIW");
}

}  // namespace
}  // namespace translation
