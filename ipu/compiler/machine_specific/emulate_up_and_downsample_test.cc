// Up- and down-sample emulation: stores into subsampled buffers are compacted and stored raw over
// the smaller region; loads from them (with the option) are read raw, expanded and shifted.
#include "ipu/compiler/machine_specific/emulate_up_and_downsample.h"

#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "ipu/compiler/machine_specific/machine_specific_test_util.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"
#include "platform/ipu_core/stencil_core.h"

namespace translation {
namespace {

using testing::DefaultStencilProcessorDescription;
using testing::Listing;
using testing::ParseTestProgram;
using testing::ProgramPtr;
using testing::RunOnStencilCore;

// Buffer 0 with the given divisors "x/y".
std::string Buffer(int dx, int dy) {
  return ".buffer __out OUT[0].b16 1/" + std::to_string(dx) + ":1/" + std::to_string(dy) +
         " [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n";
}

std::string Store(const std::string& modifiers, int width, int height, const std::string& data) {
  return "stsheet.b16" + modifiers + " interlock1 <- 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, " + std::to_string(width) + ", " +
         std::to_string(height) + ", 0, 0, " + data + ";\nstall.b16 <- interlock1, " + data + ";\n";
}

std::string Load(int width, int height, const std::string& shift_x, const std::string& shift_y) {
  return "ldsheet.b16 interlock1, t3 <- 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, " + std::to_string(width) + ", " +
         std::to_string(height) + ", " + shift_x + ", " + shift_y + ";\nstall.b16 t5 <- interlock1, t3;\n"
         "add.b16 t6 <- t5, 1;\n";
}

std::string Lowered(const std::string& text, const TranslatorOptions& options = TranslatorOptions()) {
  ProgramPtr program = ParseTestProgram(text);
  EmulateUpAndDownsample(program.get(), DefaultStencilProcessorDescription(), options).Translate();
  return Listing(program.get());
}

TEST(EmulateUpAndDownsampleTest, TransfersLeftAlone) {
  TranslatorOptions no_upsample;
  no_upsample.emulate_upsample_ = false;
  struct Case {
    const char* name;
    std::string text;
    TranslatorOptions options;
  };
  const Case cases[] = {
      {"divisors 1, 1", Buffer(1, 1) + Store("", 16, 16, "t0"), TranslatorOptions()},
      {"raw store", Buffer(2, 2) + Store(".raw", 16, 16, "t0"), TranslatorOptions()},
      {"raw load", Buffer(2, 2) + Load(16, 16, "0", "0"), TranslatorOptions()},
      {"load without the option", Buffer(2, 2) + Load(16, 16, "0", "0"), no_upsample},
      // An x divisor of 3 cannot be expanded: the load stays.
      {"load with x divisor 3", Buffer(3, 1) + Load(16, 16, "0", "0"), TranslatorOptions()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.text;
    if (std::string(c.name) == "raw load") text.replace(text.find("ldsheet.b16"), 11, "ldsheet.b16.raw");
    ProgramPtr reference = ParseTestProgram(text);
    EXPECT_EQ(Lowered(text, c.options), Listing(reference.get()));
  }
}

TEST(EmulateUpAndDownsampleTest, StoresAreCompactedAndStoredRaw) {
  struct Case {
    const char* name;
    std::string text;
    int custom_x;
    int custom_y;
    const char* lowered;
  };
  const Case cases[] = {
      // A 32 x 8 sheet into a buffer divided by (2, 2) on 16 x 16 lanes: compacted by (2, 2), 16 x 4.
      {"divisors 2, 2", Buffer(2, 2) + Store("", 32, 8, "t0"), 0, 0,
       "mmov.b16 NEWt <- t0;\ncompact.b16 NEWt <- NEWt, 2, 2;\nmmov.b16 NEWt <- NEWt;\n"
       "stsheet.b16.raw interlock1 <- 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 16, 4, 0, 0, NEWt;\n"
       "stall.b16 <- interlock1, NEWt;\n"},
      // Sizes are rounded up; a divisor beyond the array compacts by the array's size.
      {"divisors 4, 32", Buffer(4, 32) + Store("", 18, 16, "t0"), 0, 0,
       "mmov.b16 NEWt <- t0;\ncompact.b16 NEWt <- NEWt, 4, 16;\nmmov.b16 NEWt <- NEWt;\n"
       "stsheet.b16.raw interlock1 <- 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 5, 1, 0, 0, NEWt;\n"
       "stall.b16 <- interlock1, NEWt;\n"},
      // A custom stride equal to the compaction takes the whole array along that axis.
      {"custom stride x", Buffer(2, 2) + Store("", 16, 16, "t0"), 2, 0,
       "mmov.b16 NEWt <- t0;\ncompact.b16 NEWt <- NEWt, 16, 2;\nmmov.b16 NEWt <- NEWt;\n"
       "stsheet.b16.raw interlock1 <- 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 8, 8, 0, 0, NEWt;\n"
       "stall.b16 <- interlock1, NEWt;\n"},
      {"custom stride y", Buffer(2, 4) + Store("", 16, 16, "s0"), 0, 4,
       "mmov.b16 NEWt <- s0;\ncompact.b16 NEWt <- NEWt, 2, 16;\nmmov.b16 NEWs <- NEWt;\n"
       "stsheet.b16.raw interlock1 <- 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 8, 4, 0, 0, NEWs;\n"
       "stall.b16 <- interlock1, NEWs;\n"},
      // A Null component stays; a constant one goes through the chain like any other.
      {"null and constant", Buffer(2, 1) +
           "stsheet.b16 interlock1 <- 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 16, 16, 0, 0, null, 7;\nstall.b16 <- interlock1;\n",
       0, 0,
       "mmov.b16 NEWt <- 7;\ncompact.b16 NEWt <- NEWt, 2, 1;\nmmov.b16 NEWt <- NEWt;\n"
       "stsheet.b16.raw interlock1 <- 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 8, 16, 0, 0, null, NEWt;\n"
       "stall.b16 <- interlock1;\n"},
      // Dependencies that scheduling puts after the components order the store and stay as they are.
      {"dependencies", Buffer(16, 4) +
           "stall.b16 dep0, rsdep0 <- interlock0, t0;\n"
           "stsheet.b16 interlock1 <- 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 16, 16, 0, 0, t0, dep0, rsdep0;\n"
           "stall.b16 <- interlock1;\n",
       0, 0,
       "stall.b16 dep0, rsdep0 <- interlock0, t0;\n"
       "mmov.b16 NEWt <- t0;\ncompact.b16 NEWt <- NEWt, 16, 4;\nmmov.b16 NEWt <- NEWt;\n"
       "stsheet.b16.raw interlock1 <- 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 4, 0, 0, NEWt, dep0, rsdep0;\n"
       "stall.b16 <- interlock1;\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TranslatorOptions options;
    options.custom_stride_x_ = c.custom_x;
    options.custom_stride_y_ = c.custom_y;
    EXPECT_EQ(Lowered(c.text, options), c.lowered);
  }
}

TEST(EmulateUpAndDownsampleTest, LoadsAreReadRawAndExpanded) {
  EXPECT_EQ(Lowered(Buffer(2, 4) + Load(16, 16, "st1", "3")),
            "ldsheet.b16.raw interlock1, t3 <- 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 8, 4, 0, 0;\n"
            "stall.b16 NEWt <- interlock1, t3;\n"
            "mmov.b16 NEWt <- NEWt;\nexpand.b16 NEWt <- NEWt, 2, 4;\nshift.b16 NEWt <- NEWt, st1, 3;\n"
            "mmov.b16 t5 <- NEWt;\nadd.b16 t6 <- t5, 1;\n");
}

// Loads whose stall also carries the dependencies scheduling added, and the loads of a pipelined
// loop: the sheet fetched before the loop and the one fetched for the next iteration reach the
// same stall, which is expanded once inside the loop; the last fetch is drained unread after it.
// Every load is read raw over the divided region.
TEST(EmulateUpAndDownsampleTest, ScheduledAndPipelinedLoadsAreExpandedOnce) {
  const std::string load = "ldsheet.b16 interlock1, t3 <- 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 16, 16, 0, 0;\n";
  const std::string raw = "ldsheet.b16.raw interlock1, t3 <- 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 16, 2, 0, 0;\n";
  const std::string chain = "mmov.b16 NEWt <- NEWt;\nexpand.b16 NEWt <- NEWt, 1, 8;\nshift.b16 NEWt <- NEWt, 0, 0;\n";
  const std::string in_loop = "ldsheet.b16 interlock1, t7 <- 0, 0, st1, 0, 1, 0, 0, 0, 0, 0, 16, 16, 0, 0;\n";
  const std::string in_loop_raw = "ldsheet.b16.raw interlock1, t7 <- 0, 0, st1, 0, 1, 0, 0, 0, 0, 0, 16, 2, 0, 0;\n";
  const std::string loop = "loop.s.b16 handle0, st1, null, null, interlock1, t4 <- null, 0, 4, 1, interlock1, t3;\n";
  const std::string end =
      "endloop.s.b16 null, st2, null, null, interlock1, t8 <- handle0, st1, 4, 1, interlock1, t7;\n"
      "stall.b16 <- interlock1;\n";
  struct Case {
    const char* name;
    std::string text;
    std::string lowered;
  };
  const Case cases[] = {
      {"dependencies of the stall", load + "stall.b16 t5, dep0 <- interlock1, t3;\nadd.b16 t6 <- t5, 1;\n"
           "ldsheet.b16 interlock2, t9 <- 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 16, 16, 0, 0, dep0;\n"
           "stall.b16 t10 <- interlock2, t9;\n",
       raw + "stall.b16 NEWt, dep0 <- interlock1, t3;\n" + chain + "mmov.b16 t5 <- NEWt;\nadd.b16 t6 <- t5, 1;\n"
           "ldsheet.b16.raw interlock2, t9 <- 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 16, 2, 0, 0, dep0;\n"
           "stall.b16 NEWt <- interlock2, t9;\n" + chain + "mmov.b16 t10 <- NEWt;\n"},
      {"pipelined loop", load + loop + "stall.b16 t5 <- interlock1, t4;\nadd.b16 t6 <- t5, 1;\n" + in_loop + end,
       raw + loop + "stall.b16 NEWt <- interlock1, t4;\n" + chain + "mmov.b16 t5 <- NEWt;\nadd.b16 t6 <- t5, 1;\n" +
           in_loop_raw + end},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramPtr program = ParseTestProgram(Buffer(1, 8) + c.text);
    testing::RunPass<EmulateUpAndDownsample>(program.get());
    EXPECT_EQ(Listing(program.get()), c.lowered);
  }
}

TEST(EmulateUpAndDownsampleTest, SubsampledPixelsOnTheCore) {
  // Lanes hold 1 + x + 64 y. Element (i, j) of a buffer divided by (dx, dy) stands for position
  // (i dx, j dy): after the compacted raw store it holds what the full store wrote there.
  const std::string lanes = "mul.b16 t99 <- ly, 64;\nadd.b16 t98 <- lx, t99;\nadd.b16 t0 <- t98, 1;\n";
  for (auto [dx, dy] : {std::pair<int, int>{2, 1}, {1, 2}, {2, 2}, {4, 4}, {16, 2}}) {
    SCOPED_TRACE(std::to_string(dx) + " x " + std::to_string(dy));
    const std::string text = Buffer(dx, dy) + lanes + Store("", 16, 16, "t0");
    ProgramPtr program = ParseTestProgram(text);
    std::unique_ptr<platform::StencilCore> before = RunOnStencilCore(DefaultStencilProcessorDescription(), *program, {});
    EmulateUpAndDownsample(program.get(), DefaultStencilProcessorDescription(), TranslatorOptions()).Translate();
    std::unique_ptr<platform::StencilCore> after = RunOnStencilCore(DefaultStencilProcessorDescription(), *program, {});
    ASSERT_TRUE(before != nullptr && after != nullptr);
    for (int j = 0; j < 16 / dy; ++j) {
      for (int i = 0; i < 16 / dx; ++i) {
        ASSERT_TRUE(before->line_buffers().HasPixel(0, 0, i * dx, j * dy));
        EXPECT_EQ(after->line_buffers().GetPixel(0, 0, i, j), before->line_buffers().GetPixel(0, 0, i * dx, j * dy))
            << "element (" << i << ", " << j << ")";
      }
    }
  }
}

TEST(EmulateUpAndDownsampleDeathTest, Refusals) {
  struct Case {
    std::string text;
    const char* message;
  };
  const Case cases[] = {
      {Buffer(3, 1) + Store("", 16, 16, "t0"),
       "Check failed: base::is_power_of_two\\(compact_x\\) && base::is_power_of_two\\(compact_y\\) "},
      {Buffer(2, 2) + "stsheet.b16 interlock1 <- 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, st1, 16, 0, 0, t0;\n",
       "Check failed: inst->Input\\(STSHEET_INPUT_WIDTH\\)->IsConstant\\(\\) "},
      {Buffer(2, 2) + "stsheet.b16 interlock1 <- 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 16, st1, 0, 0, t0;\n",
       "Check failed: inst->Input\\(STSHEET_INPUT_HEIGHT\\)->IsConstant\\(\\) "},
      {Buffer(2, 2) + Load(16, 16, "0", "0").replace(std::string("ldsheet.b16 interlock1, t3 <- 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, ").size(), 2, "st1"),
       "Check failed: inst->Input\\(LDSHEET_INPUT_WIDTH\\)->IsConstant\\(\\) "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ProgramPtr program = ParseTestProgram(c.text);
    EXPECT_DEATH(EmulateUpAndDownsample(program.get(), DefaultStencilProcessorDescription(), TranslatorOptions())
                     .Translate(),
                 c.message);
  }
}

}  // namespace
}  // namespace translation
