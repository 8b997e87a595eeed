// Instruction clusters: membership with producers inside a loop, the values crossing the cluster's
// edge, sorting, the dump, and copies through the cloner's operand map.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/translation/instruction_cluster.h"
#include "ipu/compiler/translation/toolkit_test_util.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

using toolkit_testing::ParsedProgram;

class InstructionClusterTest : public ir_testing::FatalTextTest {};

// t0 is imported (in-body t1), t5 is a pure import read directly; t3 leaves the loop through the
// endloop, t4 is read by a later body instruction.
constexpr char kLoop[] = R"(mov.b16 t0 <- 5;
mov.b16 t5 <- 6;
mov.b16 st1 <- 0;
loop.b16 handle2, st2, null, null, t1, null <- null, st1, 10, 1, t0, t5;
  add.b16 t2 <- t1, st2;
  mul.b16 t3 <- t2, t5;
  sub.b16 t4 <- t3, 1;
  add.b16 t6 <- t4, __sym;
endloop.b16 null, st3, null, null, t7, null <- handle2, st2, 10, 1, t3, t5;
)";

std::vector<std::string> Texts(const std::vector<OperandUse>& uses) {
  std::vector<std::string> texts;
  for (const OperandUse& use : uses) texts.push_back(use.first->ToString() + " @ " + use.second->ToString());
  return texts;
}

TEST_F(InstructionClusterTest, ProducersLiveValuesAndOrder) {
  ParsedProgram p(kLoop);
  Instruction* loop = p.Find("loop");
  InstructionCluster cluster(loop, p.get(), loop->block_head());
  cluster.AddWithProducers(loop, p.Find("mul"));
  std::vector<Instruction*> members(cluster.instructions().begin(), cluster.instructions().end());
  EXPECT_EQ(members, (std::vector<Instruction*>{p.Find("add.b16 t2"), p.Find("mul")}));
  cluster.Add(p.Find("mul"));  // no duplicate
  EXPECT_EQ(cluster.instructions().size(), 2u);
  EXPECT_TRUE(cluster.Contains(p.Find("add.b16 t2")));
  EXPECT_FALSE(cluster.Contains(p.Find("sub")));

  // Inputs made outside (the loop's outputs and a pure import) and constants are live-ins; the
  // product leaves towards the next body instruction and the endloop.
  EXPECT_EQ(Texts(cluster.LiveIns()),
            (std::vector<std::string>{"t1 @ add.b16 t2 <- t1, st2", "st2 @ add.b16 t2 <- t1, st2",
                                      "t5 @ mul.b16 t3 <- t2, t5"}));
  EXPECT_EQ(Texts(cluster.LiveOuts()),
            (std::vector<std::string>{"t3 @ sub.b16 t4 <- t3, 1",
                                      "t3 @ endloop.b16 null, st3, null, null, t7, null <- handle2, st2, 10, 1, t3, t5"}));

  // Sorting: members added in reverse order come back in program order and in id order.
  InstructionCluster reversed(loop, p.get(), loop->block_head());
  reversed.Add(p.Find("sub"));
  reversed.Add(p.Find("add.b16 t2"));
  UpdateInstructionPositions(p.get());
  reversed.SortByPosition();
  EXPECT_EQ(reversed.instructions().front(), p.Find("add.b16 t2"));
  reversed.Add(p.Find("mov.b16 t0"));
  reversed.SortById();
  EXPECT_EQ(reversed.instructions().front(), p.Find("mov.b16 t0"));

  EXPECT_FATAL(cluster.AddWithProducers(nullptr, p.Find("mul")), "instruction_cluster.cc",
               "Check failed: inst->block_head() == loop ");
  EXPECT_FATAL(InstructionCluster(p.Find("mul"), p.get(), nullptr), "instruction_cluster.cc",
               "Check failed: loop_ == nullptr || loop_->IsBlockStart() ");
}

TEST_F(InstructionClusterTest, DumpHeaders) {
  ParsedProgram p(kLoop);
  InstructionCluster top(nullptr, p.get(), nullptr);
  EXPECT_EQ(top.ToString(), "## Instruction Cluster for top-level\n");
  EXPECT_TRUE(top.LiveIns().empty());
  EXPECT_TRUE(top.LiveOuts().empty());
  top.Add(p.Find("mov.b16 t0"));
  EXPECT_EQ(top.ToString(), "## Instruction Cluster for top-level\n  mov.b16 t0 <- 5\n");
  Instruction* loop = p.Find("loop");
  InstructionCluster body(loop, p.get(), loop);
  body.Add(p.Find("sub"));
  EXPECT_EQ(body.ToString(), "## Instruction Cluster for loop: " + loop->ToString() + "\n  sub.b16 t4 <- t3, 1\n");
}

TEST_F(InstructionClusterTest, ClonerMapsInputsAndOutputs) {
  ParsedProgram p(kLoop);
  Instruction* loop = p.Find("loop");
  InstructionCluster cluster(loop, p.get(), nullptr);
  for (const char* member : {"add.b16 t2", "mul", "sub", "add.b16 t6"}) cluster.Add(p.Find(member));
  std::map<Operand*, Operand*> map;
  Operand* start = loop->Input(1);
  map[loop->Output(1)] = start;  // the counter reads the start value
  SeedPureImports(&map, loop);
  EXPECT_EQ(map.count(loop->Input(5)), 1u);  // t5
  EXPECT_EQ(map.count(loop->Input(4)), 0u);  // t0 has an in-body name
  Operand* mapped_result = CreateTempOperand(40);
  map[p.Find("sub")->Output(0)] = mapped_result;  // a mapped output without producer is used

  ClusterCloner cloner(cluster, map);
  std::vector<Instruction*> copies = cloner.Clone();
  ASSERT_EQ(copies.size(), 4u);
  Instruction* add = copies[0];
  Instruction* mul = copies[1];
  Instruction* sub = copies[2];
  Instruction* last = copies[3];
  EXPECT_EQ(add->Input(1), start);
  // t1 was neither mapped nor made by a member: a fresh register of its kind.
  EXPECT_NE(add->Input(0), loop->Output(4));
  EXPECT_EQ(add->Input(0)->RegisterType(), OPERAND_REGISTER_Temp);
  EXPECT_EQ(add->Input(0)->producer(), nullptr);
  // Later members read the copies' results; outputs are fresh unless mapped.
  EXPECT_EQ(mul->Input(0), add->Output(0));
  EXPECT_NE(add->Output(0), p.Find("add.b16 t2")->Output(0));
  EXPECT_EQ(mul->Input(1), loop->Input(5));
  EXPECT_EQ(sub->Output(0), mapped_result);
  EXPECT_EQ(last->Input(0), mapped_result);
  // Constants are copied, symbols kept.
  EXPECT_NE(sub->Input(1), p.Find("sub")->Input(1));
  EXPECT_EQ(sub->Input(1)->ToString(), "1");
  EXPECT_EQ(last->Input(1), p.Find("add.b16 t6")->Input(1));
  for (Instruction* copy : copies) {
    EXPECT_EQ(copy->program(), p.get());
    EXPECT_EQ(copy->block_head(), nullptr);
    EXPECT_EQ(copy->modifiers().bits(), p.Find("mul")->modifiers().bits());
  }
  EXPECT_EQ(cloner.map().at(p.Find("mul")->Output(0)), mul->Output(0));
  // The copies are not linked: release them and what they alone hold.
  std::set<Operand*> made;
  for (Instruction* copy : copies) {
    for (Operand* op : copy->Outputs()) made.insert(op);
    made.insert(copy->Input(0));
    made.insert(copy->Input(1));
  }
  for (Instruction* copy : copies) {
    copy->DisconnectOperands();
    delete copy;
  }
  for (Operand* op : made) {
    if (op->IsUnused()) delete op;
  }
}

}  // namespace
}  // namespace translation
