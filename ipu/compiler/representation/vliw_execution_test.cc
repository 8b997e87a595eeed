// Programs read from text run on the stencil core: VLIW words with plain, bundled and fused slots.
#include "gtest/gtest.h"
#include "ipu/compiler/representation/parser_test_util.h"
#include "platform/ipu_core/core_test_util.h"

namespace {

using parser_testing::ParsedPipeline;

TEST(VliwExecutionTest, WordsRunTheirSlotsInOrder) {
  ParsedPipeline pipeline(
      "[k]\n!pisa\n"
      "mov st1 <- 5 | mov t1 <- lx | mov st2 <- 7;\n"
      "add st3 <- st1, st2 | add t2 <- t1, st1 | mul t3 <- t1, 3;\n"
      "add&mul st4, st5 <- st1, st2, st3, st1;\n"
      "add&mul null, st6 <- st1, st3, bypass0, st2 | sub st7 <- st3, st1;\n"
      "terminate;\n");
  ASSERT_TRUE(pipeline.ok()) << pipeline.error();
  EXPECT_EQ(pipeline.program()->front()->Slots().size(), 3u);
  platform::StencilCore core(platform::testing_support::SmallConfig());
  ASSERT_TRUE(core.RunFor(pipeline.program(), 100)) << core.invalid_program_message();
  EXPECT_EQ(core.GetStopPc(), 4);
  const auto scalar = [&core](uint32_t index) {
    return core.Registers(OPERAND_REGISTER_ScalarTemp).Get(index);
  };
  EXPECT_EQ(scalar(3), 12);
  // The bundle runs both members: st1 + st2 and st3 * st1.
  EXPECT_EQ(scalar(4), 12);
  EXPECT_EQ(scalar(5), 60);
  // The fused pair hands st1 + st3 to the multiplication through the bypass: (5 + 12) * 7.
  EXPECT_EQ(scalar(6), 119);
  EXPECT_EQ(core.Registers(OPERAND_REGISTER_Bypass).Get(0), 17);
  EXPECT_EQ(scalar(7), 7);
  TempOperand t2(2);
  TempOperand t3(3);
  for (int32_t x = 0; x < 4; ++x) {
    const ExecutionContext lane{&core, x, 1};
    EXPECT_EQ(t2.Read(lane), x + 5) << x;
    EXPECT_EQ(t3.Read(lane), 3 * x) << x;
  }
}

}  // namespace
