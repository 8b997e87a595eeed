// Latency estimates of the opcode families: constant, and static with its transfer costs, cap and
// the description's line-buffer latency.
#include "ipu/compiler/translation/latency_estimator.h"

#include <string>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"
#include "ipu/compiler/translation/toolkit_test_util.h"

namespace translation {
namespace {

using toolkit_testing::ParsedProgram;

class LatencyEstimatorTest : public ir_testing::FatalTextTest {};

// Buffer 0 plain, buffer 1 with an x offset of 2, buffer 2 with x scale 2.
constexpr char kBuffers[] =
    ".buffer __a IN[0].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
    ".buffer __b IN[1].b16 1/1:1/1 [2..2][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
    ".buffer __c IN[2].b16 2/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n";

// A sheet transfer of `buffer` with window inputs 8 to 11.
std::string Sheet(const std::string& opcode, int buffer, const std::string& window) {
  return opcode + ".b16 interlock1, t9 <- " + std::to_string(buffer) + ", 0, 0, 0, 1, 0, 0, 0, " + window + ";\n";
}

// A startio whose register word 6 (x size, y size << 8) is written by a mov of `word6`; the other
// words are plain constants, which decode as 0.
std::string Startio(const std::string& word6) {
  return "mov.b16 st20 <- " + word6 +
         ";\nstartio.b16 interlock1 <- 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, st20, 0, 0, 0;\n";
}

TEST_F(LatencyEstimatorTest, StaticCostsPlusTheLineBufferLatency) {
  StencilProcessorDescription description = testing::DefaultStencilProcessorDescription();
  description.linebuffer_latency_ = 9;
  description.simd_width_ = 32;
  description.simd_height_ = 8;
  struct Case {
    const char* what;
    std::string text;
    const char* asked;  // the instruction asked about
    int latency;
  };
  const Case cases[] = {
      {"plain arithmetic", "add.b16 t1 <- t0, 1;\n", "add", 9},
      {"startio of 16 by 8", Startio("2064"), "startio", 8 + 9},
      {"startio of 64 by 64, capped", Startio("16448"), "startio", 100 + 9},
      {"startio with words not from movs", "startio.b16 interlock1 <- 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2064, 0, 0, 0;\n",
       "startio", 9},
      {"ldvec of 40 vectors", "ldvec.b16 interlock2 <- 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 40;\n", "ldvec", 3 + 9},
      {"ldsheet 16 by 16", Sheet("ldsheet", 0, "0, 0, 16, 16"), "ldsheet", 16 + 9},
      {"ldsheet of a buffer off the block grid", Sheet("ldsheet", 1, "0, 0, 16, 16"), "ldsheet", 20 + 9},
      {"stsheet of a buffer scaled in x", Sheet("stsheet", 2, "0, 0, 16, 16"), "stsheet", 32 + 9},
      {"ldsheet with the SIMD array as window", Sheet("ldsheet", 0, "0, 0, st5, st6"), "ldsheet", 16 + 9},
      {"a stall costs its access", Sheet("ldsheet", 0, "0, 0, 16, 16") + "stall.b16 <- interlock1;\n", "stall", 16 + 9},
      {"a stall on anything else costs nothing", "mov.b16 interlock5 <- 0;\nstall.b16 <- interlock5;\n", "stall", 0},
      {"stvec", "stvec.b16 interlock2 <- 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 40;\n", "stvec", 9},
      {"commit", "commit.b16 interlock2 <- 0, 0, 0, 0, 0, 0, 0, 0, 0;\n", "commit", 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ParsedProgram p(std::string(kBuffers) + c.text);
    StaticLatencyEstimator estimator(description);
    EXPECT_EQ(estimator.GetLatency(p.Find(c.asked)), c.latency);
    ConstantLatencyEstimator constant(1);
    EXPECT_EQ(constant.GetLatency(p.Find(c.asked)), 1);
  }
  ParsedProgram orphan("stall.b16 <- interlock6;\n");
  StaticLatencyEstimator estimator(description);
  EXPECT_FATAL(estimator.GetLatency(orphan.At(0)), "latency_estimator.cc", "Check failed: interlock->producer_ ");
}

}  // namespace
}  // namespace translation
