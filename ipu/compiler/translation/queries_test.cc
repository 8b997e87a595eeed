// The read-only queries of the toolkit on programs read from text.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/translation/block_util.h"
#include "ipu/compiler/translation/toolkit_test_util.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

using toolkit_testing::ParsedProgram;

class QueriesTest : public ir_testing::FatalTextTest {};

TEST_F(QueriesTest, OperandAndValueEquality) {
  ParsedProgram p(".set __k=5\nadd.b16 t1 <- t0, t2;\nmul.b16 t3 <- t0, 9;\nmul.b16 t4 <- t0, __k;\n");
  std::unique_ptr<Operand> c5(CreateConstantOperand(OPERAND_CONSTANT_Constant, 5));
  std::unique_ptr<Operand> c5b(CreateConstantOperand(OPERAND_CONSTANT_Constant, 5));
  std::unique_ptr<Operand> c6(CreateConstantOperand(OPERAND_CONSTANT_Constant, 6));
  std::unique_ptr<Operand> m5(CreateConstantOperand(OPERAND_CONSTANT_MemImm, 5));
  // Symbols unknown to any program compare by name.
  std::unique_ptr<Instruction> user(CreateInstruction(nullptr, OPCODE_add));
  SymbolOperand a1("__a"), a2("__a"), b("__b");
  user->AddInput(&a1)->AddInput(&a2)->AddInput(&b);
  Operand* t0 = p.At(0)->Input(0);
  Operand* t2 = p.At(0)->Input(1);
  struct Case {
    Operand* a;
    Operand* b;
    bool operands_equal;
    bool values_equal;
  };
  // A plain 5 and a MemImm 5 differ as operands but agree as values. Registers and unknown symbols
  // have no known number, so t0 isn't value-equal even to itself, and two symbols named __a match
  // only as operands.
  const Case cases[] = {
      {c5.get(), c5b.get(), true, true}, {c5.get(), c6.get(), false, false}, {c5.get(), m5.get(), false, true},
      {t0, t0, true, false},             {t0, t2, false, false},             {&a1, &a2, true, false},
      {&a1, &b, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AreOperandsEqual(p.get(), c.a, c.b), c.operands_equal) << c.a->ToString() << " " << c.b->ToString();
    EXPECT_EQ(AreValuesEqual(p.get(), c.a, c.b), c.values_equal) << c.a->ToString() << " " << c.b->ToString();
  }
  // The symbols live on the stack and are destroyed before the instruction, which was declared
  // ahead of them, so the links between them are cut first.
  user->DisconnectOperands();
  EXPECT_EQ(ReadConstant(p.At(1)->Input(1)), 9);
  EXPECT_EQ(ReadConstant(p.At(2)->Input(1)), 5);  // a symbol the program knows
  EXPECT_FATAL(ReadConstant(t0), "translator_util.cc", "Check failed: op->IsConstant() ");
}

// Nested blocks: a block, then a loop around an inner if.
constexpr char kNested[] = R"(mov.s.b16 sy <- 3;
mov.b16 st1 <- 0;
block_start.b16 handle1 <- null;
  mov.b16 sy <- 4;
block_end.b16 <- handle1;
loop.b16 handle2, st2, null, null <- null, st1, 10, 1;
  if.b16 handle3, null <- null, p0;
    add.b16 t1 <- st2, 1;
  endif.b16 <- handle3;
  mov.b16 t2 <- st2;
endloop.b16 null, st3, null, null <- handle2, st2, 10, 1;
add.b16 t4 <- st3, 1;
)";

TEST_F(QueriesTest, BlocksAndProducers) {
  ParsedProgram p(kNested);
  Instruction* block = p.Find("block_start");
  Instruction* loop = p.Find("loop");
  Instruction* branch = p.Find("if");
  Instruction* inner = p.Find("add.b16 t1");
  Instruction* endloop = p.Find("endloop");
  struct Case {
    const Instruction* outer;
    const Instruction* inner;
    bool surrounding;
    bool surrounding_or_same;
  };
  // A null outer stands for the program level, which surrounds an instruction at any depth but not
  // itself. The two queries differ only where both sides are the same, as in null with null and
  // loop with loop. An endloop counts as inside its loop, while a block that has already closed,
  // like the block_start here, doesn't surround what follows it.
  const Case cases[] = {
      {nullptr, inner, true, true},  {nullptr, nullptr, false, true}, {loop, loop, false, true},
      {loop, inner, true, true},     {branch, inner, true, true},     {block, inner, false, false},
      {branch, loop, false, false},  {loop, endloop, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsSurroundingBlock(c.outer, c.inner), c.surrounding);
    EXPECT_EQ(IsSurroundingOrSameBlock(c.outer, c.inner), c.surrounding_or_same);
  }
  EXPECT_FATAL(IsSurroundingBlock(inner, loop), "translator_util.cc", "Check failed: !outer || outer->IsBlockStart() ");

  // The counter lives in the loop; the value the endloop exports lives around it.
  EXPECT_EQ(GetProducerBlock(loop->Output(1)), loop);
  EXPECT_EQ(GetProducerBlock(endloop->Output(1)), nullptr);
  EXPECT_EQ(GetProducerBlock(inner->Output(0)), branch);
  // Despite the variable's name this is the literal 0 the mov reads. Nothing produces it, so there
  // is no block to report.
  Operand* t0 = p.Find("mov.b16 st1")->Input(0);
  EXPECT_FATAL(GetProducerBlock(t0), "translator_util.cc", "Check failed: op->producer_ != nullptr No producer for 0");

  // Through the loop to the mov that starts the counter, which is unsigned.
  EXPECT_EQ(GetNonBlockProducer(endloop->Output(1)), p.Find("mov.b16 st1"));
  EXPECT_FALSE(IsSignedOperand(endloop->Output(1)));
  EXPECT_TRUE(IsSignedOperand(p.At(0)->Output(0)));
  // Output 1 of the loop is the counter st2, while output 2 of the loop and output 1 of the if are
  // written as null, and such a null is the placeholder.
  EXPECT_FALSE(HasPlaceholderExport(loop, 1));
  EXPECT_TRUE(HasPlaceholderExport(loop, 2));
  EXPECT_TRUE(HasPlaceholderExport(branch, 1));

  EXPECT_EQ(GetBlockHandle(loop), loop->Output(0));
  EXPECT_EQ(GetBlockHandle(endloop), loop->Output(0));
  // Inputs and outputs of the loop pair up by index: st2 is output 1 and st1 is input 1. A value
  // that isn't an output of the loop has no partner and gives null.
  EXPECT_EQ(GetBlockInputForOutput(loop, loop->Output(1)), p.Find("mov.b16 st1")->Output(0));
  EXPECT_EQ(GetBlockInputForOutput(loop, inner->Output(0)), nullptr);
}

TEST_F(QueriesTest, ReachingDefinitionsComeFromTheBlockOrAnEnclosingOne) {
  ParsedProgram p(kNested);
  Instruction* inner = p.Find("add.b16 t1");
  Operand* before_loop = p.At(0)->Output(0);
  // sy is written twice before this point, but the later write sits in a block that has already
  // closed. From inside the if, the search climbs out through the loop to program level and finds
  // the mov of 3.
  EXPECT_EQ(FindReachingDefinition(p.get(), 1, inner), before_loop);  // not the sibling block's
  // Null comes back when nothing writes the position, when no write comes before the starting
  // instruction (its own doesn't count), and when there is no starting instruction.
  EXPECT_EQ(FindReachingDefinition(p.get(), 0, inner), nullptr);
  EXPECT_EQ(FindReachingDefinition(p.get(), 1, p.At(0)), nullptr);
  EXPECT_EQ(FindReachingDefinition(p.get(), 1, nullptr), nullptr);
  EXPECT_EQ(FindReachingDefinitionByMeta(p.get(), OPERAND_SCALAR | OPERAND_REGISTER, 1, inner),
            p.Find("mov.b16 st1")->Output(0));
  Instruction* in_block = p.Find("block_end");
  // Starting at the block_end still counts as being inside the block, so the nearer write of 4
  // hides the one of 3.
  EXPECT_EQ(FindReachingDefinition(p.get(), 1, in_block), p.Find("mov.b16 sy <- 4")->Output(0));
}

TEST_F(QueriesTest, FollowingValues) {
  ParsedProgram p(R"(add.b16 t1 <- t0, 1;
mov.b16 t2 <- t1;
copy.b16 s3 <- t2;
shl.b16 t4 <- s3, 1;
mov.b16 t5 <- t4;
add.b16 t6 <- t5, 1;
sub.b16 t7 <- t5, 1;
rdnx.b16 s8 <- t7;
)");
  EXPECT_EQ(FollowCopies(p.At(2)->Output(0)), p.At(0)->Output(0));
  EXPECT_EQ(SkipMoves(p.At(1)), p.At(3));  // through the copy
  EXPECT_EQ(SkipMoves(p.At(4)), p.At(4));  // two consumers
  EXPECT_EQ(SkipMoves(p.At(0)), p.At(0));  // not a copy
  Operand* t1 = p.At(0)->Output(0);
  // The limit counts instructions along the way, moves and copies included: from t1 the mov is
  // step 1, the copy 2 and the shl 3. The rdnx is step 6, after a further mov and the sub. A limit
  // of 0 looks at nothing, not even the mov that reads t1 directly.
  EXPECT_FALSE(ReachesOpcode(t1, OPCODE_shl, 2));
  EXPECT_TRUE(ReachesOpcode(t1, OPCODE_shl, 3));
  EXPECT_TRUE(ReachesOpcode(t1, OPCODE_rdnx, 6));
  EXPECT_FALSE(ReachesOpcode(t1, OPCODE_mov, 0));
  EXPECT_TRUE(HasShiftWritingConsumer(p.At(1)->Output(0)));  // copy may write a shift register
  // Only direct consumers count: t1 is read by a mov into t2, and the copy comes one step later.
  EXPECT_FALSE(HasShiftWritingConsumer(t1));
}

TEST_F(QueriesTest, BundlesPlanesAndInterlocks) {
  ParsedProgram p(R"(add.b16&mul.b16 t7, t8 <- t1, t2, t3, t4;
output.b16 __o, x, 1, 0, 1, y, 1, 0, 1, 2 <- t1;
output.b16 __o, x, 1, 0, 1, y, 1, 0, 1, 0 <- t1;
output.b16 __o, x, 1, 0, 1, y, 1, 0, 1, 2 <- t1;
output.b16 __p, x, 1, 0, 1, y, 1, 0, 1, 5 <- t1;
input.b16 t2 <- __o, x, 1, 0, 1, y, 1, 0, 1, 7;
)");
  Instruction* bundle = p.At(0);
  EXPECT_EQ(FindBundledProducer(bundle, bundle->Output(1)), bundle->Slots()[1]);
  EXPECT_EQ(FindBundledProducer(bundle, bundle->Output(0)), bundle->Slots()[0]);
  EXPECT_EQ(FindBundledProducer(bundle, p.At(1)->Input(10)), nullptr);
  // The message prints the numeric values of both opcodes, so this text has to follow when the
  // opcode numbering changes. The same holds for the numbers expected in ProducingSlotOfAWord.
  EXPECT_FATAL(FindBundledProducer(p.At(1), bundle->Output(0)), "translator_util.cc",
               "Check failed: bundle->Opcode() == OPCODE_BUNDLED (141 vs. 2) ");
  // The plane is the last number of the address. The three writes to __o name planes 2, 0 and 2,
  // and the set keeps each once. Plane 5 belongs to __p, and the read of plane 7 shows up only
  // when the flag is true.
  EXPECT_EQ(FindPlaneIndicesByBufferName(p.get(), "__o", false), (std::set<int64_t>{0, 2}));
  EXPECT_EQ(FindPlaneIndicesByBufferName(p.get(), "__o", true), (std::set<int64_t>{7}));
  EXPECT_TRUE(FindPlaneIndicesByBufferName(p.get(), "__q", false).empty());
}

TEST_F(QueriesTest, ProducingSlotOfAWord) {
  Program* program = ParseProgramFromString("[w]\n!pisa\nadd.b16 t1 <- t2, 3 | mov.b16 st1 <- 5 | mul.b32 t3 <- t1, t1;\n");
  Instruction* word = program->front();
  ASSERT_EQ(word->Opcode(), OPCODE_VLIW);
  for (Operand* output : word->Outputs()) {
    if (output->producer() != word) continue;
    Instruction* slot = FindProducingSlotInstruction(output);
    ASSERT_NE(slot, nullptr) << output->ToString();
    EXPECT_GE(slot->GetOutputIndex(output), 0);
  }
  EXPECT_EQ(FindProducingSlotInstruction(word->Slots()[1]->Output(0)), word->Slots()[1]);
  // t2 is read but written by no slot, so it has no producer and there is no word to search.
  Operand* t2 = word->Slots()[0]->Input(0);
  EXPECT_FATAL(FindProducingSlotInstruction(t2), "translator_util.cc", "Check failed: vliw != nullptr ");
  std::unique_ptr<Instruction> add(CreateInstruction(nullptr, OPCODE_add));
  TempOperand sum(9);
  add->AddOutput(&sum);
  EXPECT_FATAL(FindProducingSlotInstruction(&sum), "translator_util.cc",
               "Check failed: vliw->Opcode() == OPCODE_VLIW (7 vs. 3) ");
  // The operand is declared after the add and destroyed before it, so its link back to the add is
  // dropped by hand.
  sum.set_producer(nullptr);
  // This program is held by a bare pointer, without the ParsedProgram wrapper, so the test frees
  // it and its operands itself.
  DeleteProgramAndOperands(program);
}

TEST_F(QueriesTest, UnstalledInterlocks) {
  ParsedProgram p(R"(ldvec.b16 interlock1 <- t0;
stall.b16 <- interlock1;
ldvec.b16 interlock2 <- t0;
mov.b16 t3 <- interlock2;
ldvec.b16 interlock4 <- t0;
ldvec.b16 t5 <- t0;
)");
  EXPECT_FALSE(HasUnstalledInterlock(p.At(0)));
  // Having a consumer isn't enough: interlock2 is read by a mov, and only a stall counts as
  // waiting.
  EXPECT_TRUE(HasUnstalledInterlock(p.At(2)));
  EXPECT_TRUE(HasUnstalledInterlock(p.At(4)));  // nothing waits for it
  EXPECT_FALSE(HasUnstalledInterlock(p.At(5)));
  // The interlock has to be among the outputs: this mov reads interlock2 but writes t3.
  EXPECT_FALSE(HasUnstalledInterlock(p.At(3)));
}

TEST_F(QueriesTest, OpcodePredicates) {
  struct Case {
    int opcode;
    bool copy, shift, vote, stu_stw, ldu_ldw, stp_std, ldp_ldd;
  };
  // At most one column is true in each row, so a predicate that also accepts an opcode of another
  // group fails here.
  const Case cases[] = {
      {OPCODE_copy, true, false, false, false, false, false, false},
      {OPCODE_set, true, false, false, false, false, false, false},
      {OPCODE_mmov, true, false, false, false, false, false, false},
      {OPCODE_rdnx, false, true, false, false, false, false, false},
      {OPCODE_rdnxyi, false, true, false, false, false, false, false},
      {OPCODE_voteor, false, false, true, false, false, false, false},
      {OPCODE_stw, false, false, false, true, false, false, false},
      {OPCODE_ldu, false, false, false, false, true, false, false},
      {OPCODE_stia, false, false, false, false, false, true, false},
      {OPCODE_lddm, false, false, false, false, false, false, true},
      {OPCODE_add, false, false, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    // The instruction gets no operands and no program, so each predicate has to answer from the
    // opcode alone.
    std::unique_ptr<Instruction> inst(CreateInstruction(nullptr, c.opcode));
    EXPECT_EQ(IsCopyInstruction(inst.get()), c.copy) << c.opcode;
    EXPECT_EQ(IsShiftInstruction(inst.get()), c.shift) << c.opcode;
    EXPECT_EQ(inst->IsVote(), c.vote) << c.opcode;
    EXPECT_EQ(inst->IsStuOrStw(), c.stu_stw) << c.opcode;
    EXPECT_EQ(inst->IsLduOrLdw(), c.ldu_ldw) << c.opcode;
    EXPECT_EQ(inst->IsStpOrStd(), c.stp_std) << c.opcode;
    EXPECT_EQ(inst->IsLdpOrLdd(), c.ldp_ldd) << c.opcode;
  }
  // For rdnxyi the opcode doesn't settle the direction: an immediate of 256 makes a y shift, while
  // 255, the largest number that fits in the low eight bits, doesn't. For rdny and rdnx the opcode
  // is enough.
  ParsedProgram p("rdnxyi.b16 s1 <- s0, 256;\nrdnxyi.b16 s2 <- s0, 255;\nrdny.b16 s3 <- s0;\nrdnx.b16 s4 <- s0;\n");
  EXPECT_TRUE(IsYShiftInstruction(p.At(0)));
  EXPECT_FALSE(IsYShiftInstruction(p.At(1)));
  EXPECT_TRUE(IsYShiftInstruction(p.At(2)));
  EXPECT_FALSE(IsYShiftInstruction(p.At(3)));
}

// A stage graph stand-in with the two operations the path query uses.
struct FakeStage {
  std::vector<const FakeStage*> producers;
  std::vector<const FakeStage*> GetProducerStages() const { return producers; }
  // Walks the producers depth first, so a stage reached through others counts too. The graph must
  // have no cycle, or the recursion might not end.
  bool DependsOn(const FakeStage* other) const {
    for (const FakeStage* producer : producers) {
      if (producer == other || producer->DependsOn(other)) return true;
    }
    return false;
  }
};

TEST_F(QueriesTest, OnlyDirectPath) {
  FakeStage a, b, c, d;
  b.producers.push_back(&a);
  c.producers.push_back(&a);  // a reaches c directly and through b
  c.producers.push_back(&b);
  d.producers.push_back(&a);
  // b, the other producer of c, itself depends on a, which makes a second path. The only producer
  // of d is a, and between b and c nothing else leads back to b.
  EXPECT_FALSE(HasOnlyDirectPathFrom(&c, &a));
  EXPECT_TRUE(HasOnlyDirectPathFrom(&d, &a));
  EXPECT_TRUE(HasOnlyDirectPathFrom(&c, &b));
}

}  // namespace
}  // namespace translation
