// Communication optimisation on pipelines read from text: up-scaled accesses become planes, dead
// outputs disappear with their accesses and records.
#include "ipu/compiler/mapping/optimize_communication.h"

#include <string>

#include "gtest/gtest.h"
#include "ipu/compiler/mapping/post_processing_test_util.h"
#include "ipu/compiler/translation/io_instruction_util.h"

namespace mapping {
namespace {

using post_processing_testing::DmaPipeline;
using post_processing_testing::Kernel;

// up writes a 2 x 2 block of __b per execution point; down reads sample (xo, yo) of it.
std::string ScaledPipeline(int xo, int yo) {
  // The writer's record declares scale 2 and offsets 0 to 1 on both axes, matching the four
  // outputs added below.
  std::string up =
      "[up]\n!visa\n"
      ".buffer __a IN[0].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
      ".buffer __b OUT[1].b16 2/1:2/1 [0..1][0..1][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
      "input.b16 t1 <- __a, x, 1, 0, 1, y, 1, 0, 1, 0;\n";
  // The outputs come in the order (0,0), (1,0), (0,1), (1,1), which is also the order of their
  // planes, i + 2 * j = 0 to 3.
  for (int j = 0; j < 2; ++j) {
    for (int i = 0; i < 2; ++i) {
      up += "output.b16 __b, x, 2, " + std::to_string(i) + ", 1, y, 2, " + std::to_string(j) + ", 1, 0 <- t1;\n";
    }
  }
  up += "terminate.b16;\n";
  const std::string x = std::to_string(xo);
  const std::string y = std::to_string(yo);
  // The offset range of the record is exactly the one sample read. After the rewrite its bounds
  // can therefore be compared directly with the offsets of the instruction.
  const std::string down =
      "[down]\n!visa\n"
      ".buffer __b IN[0].b16 2/1:2/1 [" + x + ".." + x + "][" + y + ".." + y +
      "][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
      ".buffer __c OUT[1].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
      "input.b16 t1 <- __b, x, 2, " + x + ", 1, y, 2, " + y + ", 1, 0;\n"
      "output.b16 __c, x, 1, 0, 1, y, 1, 0, 1, 0 <- t1;\nterminate.b16;\n";
  return up + down;
}

// The expected offsets are the floored halves, and the plane is the x remainder plus twice the y
// remainder. Sample (3, 1) gives offsets 1 and 0 and plane 1 + 2 = 3, and (2, 3) gives 1 and 1 and
// plane 0 + 2 = 2. Sample (-1, -2) covers negative offsets: both floor to -1, with plane 1 + 0 =
// 1.
TEST(OptimizeCommunicationTest, ScaledAccessesBecomePlanes) {
  struct Case {
    int xo, yo;
    int64_t x, y, plane;
  } cases[] = {{3, 1, 1, 0, 3}, {0, 0, 0, 0, 0}, {1, 0, 0, 0, 1}, {-1, -2, -1, -1, 1}, {2, 3, 1, 1, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.xo) + "," + std::to_string(c.yo));
    DmaPipeline p(ScaledPipeline(c.xo, c.yo));
    p.AddDma("__a", true, 0, 0, 32, 16);
    p.AddDma("__c", false, 0, 0, 64, 32);
    // The buffers and their readers exist only after connecting, and Transform chooses its work
    // from them.
    p.Connect();
    OptimizeCommunication(&p.pipeline()).Transform();
    Program* down = p.Stage("down")->program();
    const Instruction* read = nullptr;
    // The reading kernel has a single input instruction, so the last match is the one wanted.
    for (const Instruction* inst : down->instructions()) {
      if (inst->Opcode() == OPCODE_input) read = inst;
    }
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->ReadConstantInput(2), 1);
    EXPECT_EQ(read->ReadConstantInput(3), c.x);
    EXPECT_EQ(read->ReadConstantInput(6), 1);
    EXPECT_EQ(read->ReadConstantInput(7), c.y);
    // The plane is z * 4 + c, built in front of the access.
    const Instruction* add = read->Input(9)->producer();
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add->Opcode(), OPCODE_add);
    // Input 1 of the addition is the constant part of the plane; the scaled old plane is input 0.
    EXPECT_EQ(add->ReadConstantInput(1), c.plane);
    const InputOutputBuffer* record = down->GetIOBufferWithName("__b");
    EXPECT_EQ(record->scale_x_, 1);
    EXPECT_EQ(record->scale_y_, 1);
    EXPECT_EQ(record->min_z_, 0);
    // One old plane of 2 x 2 samples becomes 2 * 2 * (0 + 1) = 4 planes, so the last one is 3.
    EXPECT_EQ(record->max_z_, 3);
    // The record's range must be floored in the same way as the instruction's offsets, or the two
    // would disagree about what is read.
    EXPECT_EQ(record->min_offset_x_, c.x);
    EXPECT_EQ(record->min_offset_y_, c.y);
    // The writer's four samples land on planes 0 to 3 of its rescaled record.
    const InputOutputBuffer* written = p.Stage("up")->program()->GetIOBufferWithName("__b");
    EXPECT_EQ(written->scale_x_, 1);
    EXPECT_EQ(written->max_z_, 3);
    // The writer's offsets 0 to 1 both floor to 0, since the position within the block is now held
    // by the plane.
    EXPECT_EQ(written->max_offset_x_, 0);
  }
}

// The kernel has two outputs and only __b gets a store stage, so __dead has a writer and no
// reader. The value t2 feeds __dead alone and has to go with it, while t1 is also written to __b
// and must stay.
TEST(OptimizeCommunicationTest, DeadOutputsAreRemoved) {
  DmaPipeline p(
      "[f]\n!visa\n"
      ".buffer __a IN[0].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
      ".buffer __b OUT[1].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
      ".buffer __dead OUT[2].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
      "input.b16 t1 <- __a, x, 1, 0, 1, y, 1, 0, 1, 0;\nadd.b16 t2 <- t1, 1;\n"
      "output.b16 __b, x, 1, 0, 1, y, 1, 0, 1, 0 <- t1;\n"
      "output.b16 __dead, x, 1, 0, 1, y, 1, 0, 1, 0 <- t2;\nterminate.b16;\n");
  p.AddDma("__a", true, 0, 0, 32, 16);
  p.AddDma("__b", false, 0, 0, 32, 16);
  p.Connect();
  // The buffer is there after connecting, so its absence at the end is the work of the
  // transformation.
  ASSERT_NE(p.pipeline().FindBufferByName("__dead"), nullptr);
  Operand* dead_value = nullptr;
  // The operand is fetched before the transformation, because its producing instruction can't be
  // found in the program afterwards.
  for (Instruction* inst : p.Stage("f")->program()->instructions()) {
    if (inst->Opcode() == OPCODE_add) dead_value = inst->Output(0);
  }
  ASSERT_NE(dead_value, nullptr);
  OptimizeCommunication(&p.pipeline()).Transform();
  // Nothing reads or writes the removed value any more, and the text reader's registry no longer
  // lists it: the test, which owns what it read, frees it.
  EXPECT_EQ(dead_value->producer(), nullptr);
  EXPECT_TRUE(dead_value->consumers().empty());
  delete dead_value;
  EXPECT_EQ(p.pipeline().FindBufferByName("__dead"), nullptr);
  const Program* f = p.Stage("f")->program();
  EXPECT_EQ(f->GetIOBufferWithName("__dead"), nullptr);
  EXPECT_NE(f->GetIOBufferWithName("__b"), nullptr);
  // The stage's own output list must shrink too, not just the program's records.
  EXPECT_EQ(p.Stage("f")->output_buffers().size(), 1u);
  int outputs = 0;
  for (const Instruction* inst : f->instructions()) {
    EXPECT_NE(inst->Opcode(), OPCODE_add) << "the value only the dead output used is gone";
    if (inst->Opcode() == OPCODE_output) ++outputs;
  }
  // The one output left is the write to __b.
  EXPECT_EQ(outputs, 1);
}

}  // namespace
}  // namespace mapping
