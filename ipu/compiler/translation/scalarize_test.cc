// Scalarisation of values only ever broadcast to scalars, simplification of scalar broadcasts, and
// move elimination under its four configurations.
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/translation/move_elimination.h"
#include "ipu/compiler/translation/scalar_run_test_util.h"
#include "ipu/compiler/translation/scalarize.h"
#include "ipu/compiler/translation/toolkit_test_util.h"

namespace translation {
namespace {

using toolkit_testing::ParsedProgram;

class ScalarizeTest : public ir_testing::FatalTextTest {};

constexpr char kBuffer[] =
    ".buffer __a IN[0].b16 1/1:1/1 [-1..1][-2..2][0..0][0..4294967295][0..4294967295] -1 -1 16\n";

// The sum of two loads, broadcast to a scalar and stored; with `vector_use` the sum is also written
// to the buffer.
std::string SumProgram(bool vector_use) {
  return std::string(kBuffer) +
         "input.b16 t1 <- __a, x, 1, 0, 1, y, 1, 0, 1, 0;\n"
         "input.b16 t2 <- __a, x, 1, 1, 1, y, 1, 0, 1, 0;\n"
         "add.b16 t3 <- t1, t2;\n"
         "broadcast.b16 st4 <- t3, 0, 0, 1, 1;\n"
         "stu.b16 0 <- st4;\n" +
         (vector_use ? "output.b16 __a, x, 1, 0, 1, y, 1, 0, 1, 0 <- t3;\n" : "") + "terminate;\n";
}

// Scalar memory word 0 after a run with the inputs of RunWithInputPixels.
int64_t RunAndReadWord(Program* program) {
  return pass_testing::RunWithInputPixels(program, 1)->scalar_memory().Get(0);
}

void AlignToStride(Program* program) {
  const std::pair<int32_t, int32_t> stride = program->GetTraversalStride();
  StartAddressAlignment alignment;
  alignment.x_factor = stride.first;
  alignment.y_factor = 2 * stride.second;
  alignment.y_offset = stride.second;
  program->SetStartAddressAlignment(alignment);
}

TEST_F(ScalarizeTest, SumFeedingOnlyAScalarBroadcastBecomesScalar) {
  ParsedProgram before(SumProgram(false));
  ParsedProgram p(SumProgram(false));
  AlignToStride(p.get());
  Scalarize pass(p.get());
  EXPECT_TRUE(pass.is_block_aligned());
  pass.Translate();
  // The store reads a scalar add of two new broadcasts of the loads (the broadcast's mov is gone).
  Instruction* add = p.Find("stu")->Input(1)->producer();
  ASSERT_NE(add, nullptr) << p->ToString();
  EXPECT_EQ(add->Opcode(), OPCODE_add) << p->ToString();
  EXPECT_TRUE(add->Output(0)->IsScalar());
  for (int i = 0; i < 2; ++i) {
    Instruction* broadcast = add->Input(i)->producer();
    ASSERT_NE(broadcast, nullptr);
    EXPECT_EQ(broadcast->Opcode(), OPCODE_broadcast);
    EXPECT_EQ(broadcast->Input(0)->producer()->Opcode(), OPCODE_input);
    EXPECT_EQ(broadcast->Inputs().size(), 5u);
  }
  toolkit_testing::ExpectLinksConsistent(p.get());
  EXPECT_EQ(RunAndReadWord(p.get()), RunAndReadWord(before.get()));

  // A vector consumer of the sum keeps it on the vector side; a scalar copy of the sum serves the
  // broadcast (the scalar unit reads no lane of a vector).
  ParsedProgram kept_before(SumProgram(true));
  ParsedProgram kept(SumProgram(true));
  AlignToStride(kept.get());
  Scalarize(kept.get()).Translate();
  Instruction* vector_add = kept.Find("output")->Input(kept.Find("output")->Inputs().size() - 1)->producer();
  ASSERT_NE(vector_add, nullptr) << kept->ToString();
  EXPECT_EQ(vector_add->Opcode(), OPCODE_add);
  EXPECT_FALSE(vector_add->Output(0)->IsScalar());
  EXPECT_EQ(vector_add->Input(0)->ToString(), "t1");
  Instruction* scalar_add = kept.Find("stu")->Input(1)->producer();
  ASSERT_NE(scalar_add, nullptr) << kept->ToString();
  EXPECT_EQ(scalar_add->Opcode(), OPCODE_add) << kept->ToString();
  EXPECT_TRUE(scalar_add->Output(0)->IsScalar());
  toolkit_testing::ExpectLinksConsistent(kept.get());
  EXPECT_EQ(RunAndReadWord(kept.get()), RunAndReadWord(kept_before.get()));
}

// A scalar broadcast reads one lane: what moves to the scalar unit reads its inputs at that lane,
// and positions are those of that lane. A computation that cannot be repeated on the scalar unit
// (two lanes of one value, a lane known only after it, a neighbour's value) stays a broadcast of
// the vector. Each program stores scalars in the first words of scalar memory, the same before and
// after on a 4 x 2 core; the vector t3 is 100 + 10 ly + lx.
TEST_F(ScalarizeTest, BroadcastsReadTheirLane) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<int64_t> words;     // as the program stores them, before and after the pass
    bool computed_broadcast_left;  // a broadcast of a value no load gives is left
  };
  const std::string lanes = "mul.b16 t1 <- ly, 10;\nadd.b16 t2 <- t1, lx;\nadd.b16 t3 <- t2, 100;\n";
  const Case cases[] = {
      {"only broadcast, at lane (3, 1)", lanes + "broadcast.b16 st4 <- t3, 3, 1, 1, 1;\nstu.b16 0 <- st4;\n", {113},
       false},
      {"also written, at lane (2, 1)",
       lanes + "broadcast.b16 st4 <- t3, 2, 1, 1, 1;\nmul.b16 st5 <- st4, 3;\nstu.b16 0 <- st5;\n"
               "output.b16 __a, x, 1, 0, 1, y, 1, 0, 1, 0 <- t3;\n",
       {336}, false},
      {"two lanes of one value",
       lanes + "broadcast.b16 st4 <- t3, 1, 0, 1, 1;\nbroadcast.b16 st5 <- t3, 3, 1, 1, 1;\n"
               "stu.b16 0 <- st4;\nstu.b16 1 <- st5;\n",
       {101, 113}, true},
      {"a lane computed after the value",
       lanes + "mov.b16 st6 <- 3;\nbroadcast.b16 st4 <- t3, st6, 1, 1, 1;\nstu.b16 0 <- st4;\n", {113}, true},
      {"a neighbour's value",
       lanes + "shift.b16 t4 <- t3, 1, 0;\nbroadcast.b16 st4 <- t4, 2, 1, 1, 1;\nstu.b16 0 <- st4;\n", {113}, true},
      {"positions of lane (3, 1)",
       "broadcast.b16 st1 <- x, 3, 1, 1, 1;\nbroadcast.b16 st2 <- y, 3, 1, 1, 1;\n"
       "broadcast.b16 st3 <- lx, 3, 1, 1, 1;\nbroadcast.b16 st4 <- ly, 3, 1, 1, 1;\n"
       "stu.b16 0 <- st1;\nstu.b16 1 <- st2;\nstu.b16 2 <- st3;\nstu.b16 3 <- st4;\n",
       {3, 1, 3, 1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = std::string(kBuffer) + c.body + "terminate;\n";
    ParsedProgram before(text);
    ParsedProgram p(text);
    AlignToStride(p.get());
    Scalarize(p.get()).Translate();
    toolkit_testing::ExpectLinksConsistent(p.get());
    bool computed_left = false;
    for (Instruction* inst : p->instructions()) {
      if (inst->Opcode() != OPCODE_broadcast) continue;
      const Instruction* producer = inst->Input(0)->producer();
      computed_left = computed_left || producer == nullptr || producer->Opcode() != OPCODE_input;
    }
    EXPECT_EQ(computed_left, c.computed_broadcast_left) << p->ToString();
    const std::unique_ptr<platform::StencilCore> expected = pass_testing::RunWithInputPixels(before.get(), 1);
    const std::unique_ptr<platform::StencilCore> got = pass_testing::RunWithInputPixels(p.get(), 1);
    for (size_t i = 0; i < c.words.size(); ++i) {
      const uint32_t word = static_cast<uint32_t>(i);
      EXPECT_EQ(expected->scalar_memory().Get(word), c.words[i]) << "word " << i;
      EXPECT_EQ(got->scalar_memory().Get(word), c.words[i]) << "word " << i << "\n" << p->ToString();
    }
  }
}

TEST_F(ScalarizeTest, KernelWithoutAlignmentStops) {
  ParsedProgram p(SumProgram(false));
  Scalarize pass(p.get());
  EXPECT_FALSE(pass.is_block_aligned());
  const std::pair<int32_t, int32_t> stride = p->GetTraversalStride();
  EXPECT_FATAL(pass.Translate(), "scalarize.cc",
               "Check failed: is_scalar_pos || is_block_aligned_ IpuScalarize requires kernel pto be aligned to "
               "stride " + std::to_string(stride.first) + "," + std::to_string(stride.second) +
                   ". Add appropriate align_bounds().");
}

// With a refusal set, the same kernel is refused with the reason and left as it was.
TEST_F(ScalarizeTest, KernelWithoutAlignmentIsRefused) {
  ParsedProgram p(SumProgram(false));
  const std::string before = p->ToString();
  Scalarize pass(p.get());
  std::string refusal;
  pass.set_refusal(&refusal);
  pass.Translate();
  EXPECT_TRUE(pass.refused());
  const std::pair<int32_t, int32_t> stride = p->GetTraversalStride();
  EXPECT_EQ(refusal, "program p broadcasts a lane of a vector to a scalar, which needs its start address aligned to "
                     "its traversal stride (" + std::to_string(stride.first) + ", " + std::to_string(stride.second) +
                         "): the __start_address_alignment properties do not give that");
  EXPECT_EQ(p->ToString(), before);
}

TEST_F(ScalarizeTest, PositionBroadcasts) {
  // No alignment needed: only positions are broadcast.
  ParsedProgram p(
      "broadcast.b16 st1 <- y, 0, 0, 1, 1;\n"
      "broadcast.b16 st2 <- lx, 0, 0, 1, 1;\n"
      "add.b16 st3 <- st1, st2;\n"
      "stu.b16 0 <- st3;\n"
      "terminate;\n");
  Scalarize(p.get()).Translate();
  Instruction* add = p.Find("add");
  EXPECT_EQ(add->Input(0)->ToString(), "sy");
  EXPECT_TRUE(add->Input(0)->IsPosition());
  EXPECT_TRUE(add->Input(1)->IsConstant());
  EXPECT_EQ(add->Input(1)->ToString(), "0");
  for (Instruction* inst : p->instructions()) EXPECT_NE(inst->Opcode(), OPCODE_broadcast) << inst->ToString();

  ParsedProgram unreachable("broadcast.b16 st1 <- id, 0, 0, 1, 1;\nstu.b16 0 <- st1;\nterminate;\n");
  EXPECT_FATAL(Scalarize(unreachable.get()).Translate(), "scalarize.cc", "Check failed: false Unreachable.");
}

// Whether the move the program's second instruction holds survives each configuration, in the
// order: eliminate_moves, eliminate_typed_moves, eliminate_identical_moves, end of scalarisation.
TEST_F(ScalarizeTest, MoveEliminationRules) {
  struct Config {
    bool same_register_type, identical_only, strict_modifiers, protect_block_imports;
  };
  const Config configs[] = {{false, false, true, true}, {false, false, false, true}, {true, true, true, false},
                            {true, false, true, true}};
  struct Case {
    const char* name;
    std::string text;
    std::vector<bool> removed;
  };
  const Case cases[] = {
      {"temp to temp", "add.b16 t1 <- t9, 1;\nmov.b16 t2 <- t1;\nadd.b16 t3 <- t2, 1;\n", {true, true, false, true}},
      {"same register", "add.b16 t1 <- t9, 1;\nmov.b16 t1 <- t1;\nadd.b16 t3 <- t1, 1;\n", {true, true, true, true}},
      {"temp to shift", "add.b16 t1 <- t9, 1;\nmov.b16 s2 <- t1;\nadd.b16 t3 <- s2, 1;\n", {true, true, false, false}},
      {"temp to shift read by a copy", "add.b16 t1 <- t9, 1;\nmov.b16 s2 <- t1;\ncopy.b16 s4 <- s2;\nadd.b16 t3 <- s4, 1;\n",
       {false, false, false, false}},
      {"wider unsigned", "add.b16 t1 <- t9, 1;\nmov.b32 t2 <- t1;\nadd.b32 t3 <- t2, 1;\n", {false, true, false, false}},
      {"wider signed", "add.b16 t1 <- t9, 1;\nmov.s.b32 t2 <- t1;\nadd.b32 t3 <- t2, 1;\n", {false, false, false, false}},
      {"same width, narrower consumer", "add.s.b16 t1 <- t9, 1;\nmov.b16 t2 <- t1;\nadd.b8 t3 <- t2, 1;\n",
       {false, false, false, false}},
      {"same width, consumers of its width", "add.s.b16 t1 <- t9, 1;\nmov.b16 t2 <- t1;\nadd.b16 t3 <- t2, 1;\n",
       {false, true, false, false}},
      {"exported with another kind",
       "add.b16 t1 <- t9, 1;\nmov.b16 st1 <- 0;\n"
       "loop.b16 handle2, st2, null, null, s5 <- null, st1, 10, 1, s4;\n"
       "  mov.b16 s2 <- t1;\n"
       "endloop.b16 null, st3, null, null, s6 <- handle2, st2, 10, 1, s2;\n"
       "add.b16 t3 <- s6, 1;\n",
       {false, false, false, false}},
      {"no consumer", "add.b16 t1 <- t9, 1;\nmov.b16 t2 <- t1;\n", {false, false, false, false}},
  };
  for (const Case& c : cases) {
    for (size_t k = 0; k < 4; ++k) {
      SCOPED_TRACE(std::string(c.name) + ", configuration " + std::to_string(k));
      ParsedProgram p(c.text);
      Instruction* move = nullptr;
      for (Instruction* inst : p->instructions()) {
        if (inst->Opcode() == OPCODE_mov && !inst->Input(0)->IsConstant() && move == nullptr) move = inst;
      }
      ASSERT_NE(move, nullptr);
      const std::string move_text = move->ToString();
      const Config& config = configs[k];
      MoveElimination(p.get(), config.same_register_type, config.identical_only, config.strict_modifiers,
                      config.protect_block_imports)
          .Translate();
      bool present = false;
      for (Instruction* inst : p->instructions()) present = present || inst->ToString() == move_text;
      EXPECT_EQ(!present, c.removed[k]) << p->ToString();
      toolkit_testing::ExpectLinksConsistent(p.get());
    }
  }
}

}  // namespace
}  // namespace translation
