// Block gates, dump dependencies and idempotent writes on programs read from text.
#include "ipu/compiler/translation/block_gate_insertion.h"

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

constexpr char kFile[] = "block_gate_insertion.cc";

class BlockGateTest : public ir_testing::FatalTextTest {};

// The inputs of a block instruction from its first import on that print as `name`.
int CountImports(const Instruction* block, const std::string& name) {
  int count = 0;
  for (int i = GetBlockImportIndex(block); i < static_cast<int>(block->Inputs().size()); ++i) {
    if (block->Input(i)->ToString() == name) ++count;
  }
  return count;
}

TEST_F(BlockGateTest, ValuesEnteringABlockPassThroughItsGates) {
  ParsedProgram p(R"(mov.b16 t1 <- 5;
loop.b16 handle2, st2, null, null <- null, 0, 4, 1;
  add.b16 t3 <- t1, st2;
  add.b16 t4 <- t1, 1;
endloop.b16 null, st3, null, null <- handle2, st2, 4, 1;
add.b16 t5 <- t1, 2;
)");
  Instruction* loop = p.Find("loop");
  BlockGateInsertion(p.get()).Translate();
  EXPECT_TRUE(p->has_block_gates());
  EXPECT_TRUE(p->has_split_lifetimes());
  // One import of t1 serves both reads in the loop; the block's columns still match.
  EXPECT_EQ(CountImports(loop, "t1"), 1);
  EXPECT_EQ(CountImports(GetBlockEnd(loop), "t1"), 1);
  EXPECT_EQ(p.Find("add.b16 t3")->Input(0), p.Find("add.b16 t4")->Input(0));
  EXPECT_EQ(loop->Inputs().size(), loop->Outputs().size());
  toolkit_testing::ExpectLinksConsistent(p.get());
  VerifyProgram(p.get(), false);
  EXPECT_FATAL(BlockGateInsertion(p.get()).Translate(), kFile, "Check failed: !program_->has_block_gates() ");
}

TEST_F(BlockGateTest, AnExistingImportOfTheNameIsReused) {
  ParsedProgram p(R"(mov.b16 t1 <- 5;
loop.b16 handle2, st2, null, null, t1 <- null, 0, 4, 1, t1;
  add.b16 t3 <- t1, st2;
endloop.b16 null, st3, null, null, t7 <- handle2, st2, 4, 1, t3;
)");
  Instruction* loop = p.Find("loop");
  BlockGateInsertion(p.get()).Translate();
  // The pair carries the name: the body reads this trip's value.
  EXPECT_EQ(CountImports(loop, "t1"), 1);
  EXPECT_EQ(p.Find("add.b16 t3")->Input(0), loop->Output(4));
  VerifyProgram(p.get(), false);
}

// A pair whose inside value has a name of its own starts from the outside value and may change
// from trip to trip: the body and the end read the outside name as the value from before the loop,
// and the start imports each value once (the carried pair reads a copy when the loop reads the
// value itself too).
TEST_F(BlockGateTest, ReadsOfANameAPairStartsFromAreTheValueBeforeTheLoop) {
  const struct {
    const char* name;
    const char* text;
    const char* reader;  // the instruction that reads t1 in the loop, at input `slot`
    int slot;
    bool copied;  // pair 4 starts from a copy of t1
  } cases[] = {
      {"the pair unchanged", R"(mov.b16 t1 <- 5;
loop.b16 handle2, st2, null, null, t6 <- null, 0, 4, 1, t1;
  add.b16 t3 <- t1, st2;
endloop.b16 null, st3, null, null, t7 <- handle2, st2, 4, 1, t6;
add.b16 t8 <- t7, 1;
)",
       "add.b16 t3", 0, false},
      {"the pair changed", R"(mov.b16 t1 <- 5;
loop.b16 handle2, st2, null, null, t6 <- null, 0, 4, 1, t1;
  add.b16 t3 <- t1, t6;
endloop.b16 null, st3, null, null, t7 <- handle2, st2, 4, 1, t3;
add.b16 t8 <- t7, 1;
)",
       "add.b16 t3", 0, true},
      {"the name as another pair's next value", R"(mov.b16 t1 <- 5;
mov.b16 t2 <- 6;
loop.b16 handle2, st2, null, null, t6, t9 <- null, 0, 4, 1, t1, t2;
endloop.b16 null, st3, null, null, t7, t10 <- handle2, st2, 4, 1, t9, t1;
add.b16 t8 <- t7, t10;
)",
       "endloop", 5, true},
      {"the loop end without a pair the start has", R"(mov.b16 t1 <- 5;
slt.b16.s p1 <- x, 8;
loop.b16 handle2, st2, null, null, t6, p2 <- null, 0, 4, 1, t1, p1;
  sel.b16.s t3 <- p2, t1, t6;
endloop.b16 null, st3, null, null, t7 <- handle2, st2, 4, 1, t3;
add.b16 t8 <- t7, 1;
)",
       "sel.s.b16 t3", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedProgram p(c.text);
    Operand* t1 = p.At(0)->Output(0);
    Instruction* loop = p.Find("loop");
    Instruction* reader = p.Find(c.reader);
    BlockGateInsertion(p.get()).Translate();
    toolkit_testing::ExpectLinksConsistent(p.get());
    VerifyProgram(p.get(), false);
    EXPECT_EQ(reader->Input(c.slot), t1) << p->ToString();
    EXPECT_EQ(GetBlockEnd(loop)->Inputs().size(), loop->Inputs().size());
    const Instruction* start_value = loop->Input(4)->producer();
    EXPECT_EQ(start_value->Opcode() == OPCODE_set && start_value->Input(0) == t1, c.copied) << p->ToString();
  }
}

TEST_F(BlockGateTest, GatingStops) {
  {
    ParsedProgram p("mov.b16 t1 <- 5;\nadd.b16 t3 <- t9, 1;\n");
    EXPECT_FATAL(BlockGateInsertion(p.get()).Translate(), kFile,
                 "Check failed: iter != scopes_.back().end() Use of nonexistent variable");
  }
  {
    // A value written inside a loop is not there after it unless the loop exports it.
    ParsedProgram p(R"(loop.b16 handle2, st2, null, null <- null, 0, 4, 1;
  add.b16 t3 <- st2, 1;
endloop.b16 null, st3, null, null <- handle2, st2, 4, 1;
add.b16 t5 <- t3, 2;
)");
    EXPECT_FATAL(BlockGateInsertion(p.get()).Translate(), kFile,
                 "Check failed: iter != scopes_.back().end() Use of nonexistent variable");
  }
  ParsedProgram p("mov.b16 t1 <- 5;\n");
  BlockGateInsertion pass(p.get());
  EXPECT_FATAL(pass.GateValue(nullptr, p.At(0)->Output(0)), kFile, "Check failed: block != nullptr ");
  EXPECT_FATAL(pass.GateValue(p.At(0), p.At(0)->Output(0)), kFile, "Check failed: block->IsBlockStart() ");
}

// Whether `consumer` reads a dependency that `producer` makes.
bool DependsOn(const Instruction* consumer, const Instruction* producer) {
  for (const Operand* input : consumer->Inputs()) {
    if (input->Type() == OPERAND_TYPE_DEPENDENCY && input->producer() == producer) return true;
  }
  return false;
}

TEST_F(BlockGateTest, DumpsChainTheirFollowers) {
  ParsedProgram p(R"(output.b16 __o, x, 1, 0, 1, y, 1, 0, 1, 0 <- t1;
dump.b16 <- "a", t1;
add.b16 t2 <- t1, 1;
dump.b16 <- "b", t2;
dump.b16 <- "c", t2;
output.b16 __o, x, 1, 0, 1, y, 1, 0, 1, 0 <- t2;
commit.b16 <- __o;
)");
  DumpDependencyInsertion(p.get()).Translate();
  const std::vector<Instruction*> list(p->instructions().begin(), p->instructions().end());
  EXPECT_FALSE(DependsOn(list[1], list[0]));
  EXPECT_EQ(list[0]->Inputs().size(), 11u);  // before the first dump: untouched
  EXPECT_EQ(list[2]->Inputs().size(), 2u);   // not a dump, output or commit
  EXPECT_TRUE(DependsOn(list[3], list[1]));
  EXPECT_TRUE(DependsOn(list[4], list[3]));
  EXPECT_FALSE(DependsOn(list[4], list[1]));
  EXPECT_TRUE(DependsOn(list[5], list[4]));
  EXPECT_TRUE(DependsOn(list[6], list[4]));
  toolkit_testing::ExpectLinksConsistent(p.get());
}

TEST_F(BlockGateTest, RepeatedWritesOfOneValueLeaveOne) {
  ParsedProgram p(R"(mov.b16 shg3 <- 7;
add.b16 t1 <- shg3, 1;
mov.b16 shg3 <- 7;
add.b16 t2 <- shg3, 2;
mov.b16 shg3 <- 8;
add.b16 t3 <- shg3, 3;
mov.b16 shg4 <- 8;
add.b16 t4 <- shg4, 4;
)");
  Operand* first = p.At(0)->Output(0);
  IdempotentWriteOptimization(p.get()).Translate();
  EXPECT_EQ(p->GetInstructionCount(), 7);
  EXPECT_EQ(p.Find("add.b16 t2")->Input(0), first);
  // Another value, and another register, keep their writes.
  EXPECT_NE(p.Find("add.b16 t3")->Input(0), first);
  EXPECT_EQ(p.Find("add.b16 t4")->Input(0)->producer(), p.Find("mov.b16 shg4"));
  toolkit_testing::ExpectLinksConsistent(p.get());
  // Only the handled register kind: with Temp registers nothing changes.
  ParsedProgram temps("mov.b16 t7 <- 7;\nadd.b16 t1 <- t7, 1;\nmov.b16 t7 <- 7;\nadd.b16 t2 <- t7, 2;\n");
  IdempotentWriteOptimization(temps.get()).Translate();
  EXPECT_EQ(temps->GetInstructionCount(), 4);
}

TEST_F(BlockGateTest, InvariantWritesLeaveTheirBlocks) {
  const std::string loops = R"(loop.b16 handle1, st2, null, null <- null, 0, 4, 1;
%s
  loop.b16 handle3, st5, null, null <- null, 0, 2, 1;
    mov.b16 shg3 <- 7;
    add.b16 t1 <- shg3, st5;
  endloop.b16 null, st6, null, null <- handle3, st5, 2, 1;
endloop.b16 null, st3, null, null <- handle1, st2, 4, 1;
)";
  auto text = [&loops](const std::string& outer_body) {
    std::string result = loops;
    result.replace(result.find("%s"), 2, outer_body);
    return result;
  };
  {
    // Out of both loops, one level per pass of the cursor, and imported into each.
    ParsedProgram p(text(""));
    IdempotentWriteOptimization(p.get()).Translate();
    Instruction* write = p.Find("mov.b16 shg3");
    EXPECT_EQ(p.At(0), write) << p->ToString();
    EXPECT_EQ(write->block_head(), nullptr);
    EXPECT_EQ(CountImports(p.Find("loop.b16 handle1"), "shg3"), 1);
    EXPECT_EQ(CountImports(p.Find("loop.b16 handle3"), "shg3"), 1);
    EXPECT_EQ(p.Find("add.b16 t1")->Input(0), write->Output(0));
    toolkit_testing::ExpectLinksConsistent(p.get());
    VerifyProgram(p.get(), false);
  }
  {
    // A write of another value in the outer loop stops it there.
    ParsedProgram p(text("  mov.b16 shg3 <- 5;\n  add.b16 t0 <- shg3, 1;"));
    IdempotentWriteOptimization(p.get()).Translate();
    Instruction* write = p.Find("mov.b16 shg3 <- 7");
    EXPECT_EQ(write->block_head(), p.Find("loop.b16 handle1"));
    EXPECT_EQ(p->Next(write), p.Find("loop.b16 handle3"));
  }
  {
    // The same value written in the outer loop makes the inner write redundant.
    ParsedProgram p(text("  mov.b16 shg3 <- 7;\n  add.b16 t0 <- shg3, 1;"));
    Instruction* outer_write = p.Find("mov.b16 shg3");
    IdempotentWriteOptimization(p.get()).Translate();
    EXPECT_EQ(p.Find("add.b16 t1")->Input(0), outer_write->Output(0));
    int writes = 0;
    for (const Instruction* inst : p->instructions()) writes += inst->Opcode() == OPCODE_mov ? 1 : 0;
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(CountImports(p.Find("loop.b16 handle3"), "shg3"), 1);
    toolkit_testing::ExpectLinksConsistent(p.get());
  }
  {
    // A value computed in the loop keeps the write inside.
    ParsedProgram p(text("").replace(text("").find("shg3 <- 7"), 9, "shg3 <- st5"));
    IdempotentWriteOptimization(p.get()).Translate();
    EXPECT_EQ(p.Find("mov.b16 shg3")->block_head(), p.Find("loop.b16 handle3"));
  }
}

}  // namespace
}  // namespace translation
