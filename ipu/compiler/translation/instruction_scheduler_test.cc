// List scheduling: order kept by the stable strategy, dependences kept under any pick order (checked
// on the stencil core), memory latency hidden between a transfer and its stall, the stateful
// estimator's queues and the failure report.
#include "ipu/compiler/translation/instruction_scheduler.h"

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/translation/scalar_run_test_util.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"
#include "ipu/compiler/translation/toolkit_test_util.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

using toolkit_testing::ParsedProgram;

class SchedulerTest : public ir_testing::FatalTextTest {};

void ScheduleWithStable(Program* program, bool reverse, const TranslatorOptions& options = TranslatorOptions(),
         int constant_latency = 0) {
  StableScheduler prototype;
  InstructionScheduler scheduler(testing::DefaultStencilProcessorDescription(), options, program, reverse, &prototype);
  if (constant_latency != 0) scheduler.set_latency_estimator(std::make_unique<ConstantLatencyEstimator>(constant_latency));
  scheduler.Schedule();
}

// The position of the first instruction printed with `prefix`.
int PositionOf(const Program* program, const std::string& prefix) {
  int position = 0;
  for (const Instruction* inst : program->instructions()) {
    if (inst->ToString().compare(0, prefix.size(), prefix) == 0) return position;
    ++position;
  }
  ADD_FAILURE() << "no " << prefix;
  return -1;
}

TEST_F(SchedulerTest, TheStableStrategyKeepsTheOrder) {
  const std::string text = R"(add.b16 st1 <- st10, 1;
mul.b16 st2 <- st11, 2;
add.b16 st3 <- st1, st2;
loop.b16 handle4, st5, null, null <- null, 0, 4, 1;
  add.b16 st6 <- st5, 3;
  stu.b16 st5 <- st6;
endloop.b16 null, st7, null, null <- handle4, st5, 4, 1;
sub.b16 st8 <- st10, 1;
stu.b16 20 <- st3;
stu.b16 21 <- st8;
)";
  for (const bool reverse : {false, true}) {
    ParsedProgram p(text);
    const std::string before = p->ToString();
    ScheduleWithStable(p.get(), reverse);
    EXPECT_EQ(p->ToString(), before) << reverse;
  }
  ParsedProgram empty("");
  ScheduleWithStable(empty.get(), true);
  EXPECT_EQ(empty->GetInstructionCount(), 0);
}

// Picks any ready instruction, from a shared random engine.
class RandomScheduler : public BlockScheduler {
 public:
  explicit RandomScheduler(std::mt19937* engine) : engine_(engine) {}
  BlockScheduler* Clone() const override { return new RandomScheduler(engine_); }
  Instruction* Pick() override {
    if (ready_.empty()) parent_->ReportFailure();
    auto it = ready_.begin();
    std::advance(it, std::uniform_int_distribution<size_t>(0, ready_.size() - 1)(*engine_));
    return *it;
  }

 private:
  std::mt19937* engine_;
};

// A straight-line program over st1 and st2 whose every value is stored to its own address.
std::string RandomProgram(std::mt19937* engine, int length) {
  const char* const opcodes[] = {"add", "sub", "mul", "max", "min", "xor"};
  std::vector<std::string> values = {"st1", "st2"};
  std::string text;
  for (int i = 0; i < length; ++i) {
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(*engine); };
    const std::string result = "st" + std::to_string(10 + i);
    text += std::string(opcodes[pick(6)]) + ".s.b16 " + result + " <- " + values[pick(values.size())] + ", " +
            values[pick(values.size())] + ";\n";
    values.push_back(result);
  }
  for (int i = 0; i < length; ++i) text += "stu.b16 " + std::to_string(i) + " <- st" + std::to_string(10 + i) + ";\n";
  return text;
}

TEST_F(SchedulerTest, AnyPickOrderKeepsEveryDependence) {
  std::mt19937 engine(20261218);
  int reordered = 0;
  for (int round = 0; round < 20; ++round) {
    const bool reverse = round % 2 == 1;
    const std::string text = RandomProgram(&engine, 12);
    ParsedProgram reference(text + "terminate;\n");
    ParsedProgram p(text);
    RandomScheduler prototype(&engine);
    InstructionScheduler scheduler(testing::DefaultStencilProcessorDescription(), TranslatorOptions(), p.get(),
                                   reverse, &prototype);
    scheduler.Schedule();
    ASSERT_EQ(p->GetInstructionCount(), 24);
    ParsedProgram original(text);
    reordered += p->ToString() != original->ToString() ? 1 : 0;
    for (const Instruction* inst : p->instructions()) {
      for (const Operand* input : inst->Inputs()) {
        if (input->producer() != nullptr) {
          EXPECT_LT(input->producer()->position(), inst->position()) << p->ToString();
        }
      }
    }
    p->InsertAfter(p->back(), CreateInstruction(OPCODE_terminate, p->back()));
    for (const std::vector<int64_t>& inputs : {std::vector<int64_t>{3, -7}, std::vector<int64_t>{1000, 12}}) {
      EXPECT_EQ(pass_testing::RunScalar(p.get(), inputs, 12), pass_testing::RunScalar(reference.get(), inputs, 12))
          << text << p->ToString();
    }
  }
  // The picks really do reorder.
  EXPECT_GT(reordered, 15);
}

// Independent work before a transfer, its stall and a reader.
std::string TransferProgram(const std::string& transfer, int independent) {
  std::string text;
  for (int i = 0; i < independent; ++i) text += "add.b16 st" + std::to_string(100 + i) + " <- st1, " + std::to_string(i) + ";\n";
  return text + transfer + "stall.b16 <- interlock1;\nadd.b16 t11 <- t9, 1;\n";
}

TEST_F(SchedulerTest, HiddenLatencySeparatesATransferFromItsStall) {
  const std::string ldsheet = "ldsheet.b16 interlock1, t9 <- 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 16, 16;\n";
  TranslatorOptions hide;
  hide.hide_memory_latency_ = 1;
  hide.estimated_ipc_ = 2;
  {
    // Latency 10 at two instructions a cycle: 20 instructions in between.
    ParsedProgram p(TransferProgram(ldsheet, 30));
    ScheduleWithStable(p.get(), true, hide, 10);
    EXPECT_EQ(PositionOf(p.get(), "stall") - PositionOf(p.get(), "ldsheet") - 1, 20) << p->ToString();
  }
  {
    // Without latency hiding the order stays; with nothing else to do the transfer is forced in.
    ParsedProgram plain(TransferProgram(ldsheet, 30));
    ScheduleWithStable(plain.get(), true, TranslatorOptions(), 10);
    EXPECT_EQ(PositionOf(plain.get(), "stall") - PositionOf(plain.get(), "ldsheet"), 1);
    ParsedProgram alone(TransferProgram(ldsheet, 0));
    ScheduleWithStable(alone.get(), true, hide, 10);
    EXPECT_EQ(PositionOf(alone.get(), "stall") - PositionOf(alone.get(), "ldsheet"), 1);
  }
  // ScheduleProgram with the static estimator and with the stateful one (its first transfer
  // costs the same): an ldvec of 160 elements costs 10 + 6, at two a cycle 32 instructions.
  const std::string ldvec = "ldvec.b16 interlock1, t9 <- 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 160;\n";
  for (const int level : {1, 3}) {
    ParsedProgram p(TransferProgram(ldvec, 40));
    TranslatorOptions options = hide;
    options.hide_memory_latency_ = level;
    StencilProcessorDescription description = testing::DefaultStencilProcessorDescription();
    description.linebuffer_latency_ = 6;
    ScheduleProgram(description, options, p.get());
    EXPECT_EQ(PositionOf(p.get(), "stall") - PositionOf(p.get(), "ldvec") - 1, 32) << level << p->ToString();
  }
}

TEST_F(SchedulerTest, StatefulQueuesAreTrackedApart) {
  ParsedProgram p("add.b16 t1 <- t0, 1;\nnop.b16;\n");
  StencilProcessorDescription description = testing::DefaultStencilProcessorDescription();
  description.linebuffer_latency_ = 10;
  StableScheduler prototype;
  InstructionScheduler scheduler(description, TranslatorOptions(), p.get(), true, &prototype);
  StatefulLatencyEstimator estimator(description, &scheduler);
  Instruction* reads_data = p.At(0);
  Instruction* reads_nothing = p.At(1);
  EXPECT_EQ(estimator.GetLatency(reads_data), 10);
  EXPECT_EQ(estimator.GetLatency(reads_data), 20);
  EXPECT_EQ(estimator.GetLatency(reads_nothing), 10);
  for (int i = 0; i < 5; ++i) scheduler.AdvanceCycle();
  EXPECT_EQ(estimator.GetLatency(reads_data), 25);
  for (int i = 0; i < 30; ++i) scheduler.AdvanceCycle();
  EXPECT_EQ(estimator.GetLatency(reads_nothing), 10);
}

// Takes a ready block end before anything else, so a block end offered too early would leave its
// block before the block's last instruction.
class EagerBlockEndScheduler : public StableScheduler {
 public:
  BlockScheduler* Clone() const override { return new EagerBlockEndScheduler(); }
  Instruction* Pick() override {
    for (auto it = by_position_.begin(); it != by_position_.end(); ++it) {
      if (!it->second->IsBlockEnd()) continue;
      Instruction* picked = it->second;
      by_position_.erase(it);
      return picked;
    }
    return StableScheduler::Pick();
  }
};

TEST_F(SchedulerTest, ForwardABlockEndWaitsForItsBlock) {
  // The endloop's input is ready after the first body instruction; two more follow it.
  const std::string text = R"(mov.b16 t0 <- 0;
mov.b16 st1 <- 0;
loop.b16 handle2, st2, null, null, t1 <- null, st1, 3, 1, t0;
  add.b16 t3 <- t1, 1;
  add.s.b16 st4 <- st2, 5;
  stu.b16 30 <- st4;
endloop.b16 null, st1, null, null, t5 <- handle2, st2, 3, 1, t3;
add.b16 t6 <- t5, 1;
)";
  ParsedProgram p(text);
  const std::string before = p->ToString();
  EagerBlockEndScheduler prototype;
  InstructionScheduler scheduler(testing::DefaultStencilProcessorDescription(), TranslatorOptions(), p.get(), false,
                                 &prototype);
  scheduler.Schedule();
  EXPECT_EQ(p->ToString(), before);
}

TEST_F(SchedulerTest, AnInstructionThatNeverBecomesReadyIsReported) {
  // Backward, each add's output waits for the other to be scheduled.
  EXPECT_DEATH(
      {
        ParsedProgram p("add.b16 t1 <- t2, 1;\nadd.b16 t2 <- t1, 1;\n");
        ScheduleWithStable(p.get(), true);
      },
      ir_testing::Escaped("ERROR!! Not all instructions were scheduled in backward scheduling") + "(.|\n)*" +
          ir_testing::Escaped("Check failed: false "));
  // Each add waits for the other.
  EXPECT_DEATH(
      {
        ParsedProgram p("add.b16 t1 <- t2, 1;\nadd.b16 t2 <- t1, 1;\n");
        ScheduleWithStable(p.get(), false);
      },
      ir_testing::Escaped("ERROR!! Not all instructions were scheduled in forward scheduling") + "(.|\n)*" +
          ir_testing::Escaped("Already scheduled:\nResolved operands: \n") + "(.|\n)*" +
          ir_testing::Escaped("Check failed: false "));
}

}  // namespace
}  // namespace translation
