// Fixtures of the generic pass tests: a program read from text runs on the stencil core with
// given values in its scalar input registers, and the values it stores to scalar memory are
// compared before and after a rewrite.
#ifndef IPU_COMPILER_TRANSLATION_SCALAR_RUN_TEST_UTIL_H_
#define IPU_COMPILER_TRANSLATION_SCALAR_RUN_TEST_UTIL_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"
#include "platform/ipu_core/stencil_core.h"

namespace pass_testing {

// Runs `program` with st1, st2, ... holding `inputs` and returns scalar memory words 0 to
// `results` - 1 (what the program's stu instructions wrote).
inline std::vector<int64_t> RunScalar(Program* program, const std::vector<int64_t>& inputs, int results) {
  platform::StencilCoreConfig config;
  config.width = 2;
  config.height = 1;
  config.halo_width = 0;
  config.halo_height = 0;
  config.registers = 4096;
  config.scalar_memory_words = 64;
  platform::StencilCore core(config);
  for (size_t i = 0; i < inputs.size(); ++i) {
    core.Registers(OPERAND_REGISTER_ScalarTemp).Set(static_cast<uint32_t>(i + 1), 0, 0, inputs[i]);
  }
  // Registers a pass made carry process-wide numbers: the core runs a renumbered copy.
  translation::testing::ProgramPtr runnable = translation::testing::MakeRunnableCopy(*program);
  if (runnable == nullptr) return {};
  EXPECT_TRUE(core.RunFor(runnable.get(), 10000)) << core.invalid_program_message() << "\n" << program->ToString();
  std::vector<int64_t> values;
  for (int i = 0; i < results; ++i) values.push_back(core.scalar_memory().Get(static_cast<uint32_t>(i)));
  return values;
}

// Runs `program` on a 4 x 2 core whose input pixel (x, y) of buffer b < `buffers` (component 1024 b)
// holds 1000 b + 10 x + y, for x in -4..11 and y in -4..7; the core is returned for its memories.
inline std::unique_ptr<platform::StencilCore> RunWithInputPixels(Program* program, int buffers) {
  platform::StencilCoreConfig config;
  config.width = 4;
  config.height = 2;
  config.halo_width = 0;
  config.halo_height = 0;
  config.registers = 4096;
  config.scalar_memory_words = 8;
  auto core = std::make_unique<platform::StencilCore>(config);
  for (int32_t buffer = 0; buffer < buffers; ++buffer) {
    for (int32_t x = -4; x < 12; ++x) {
      for (int32_t y = -4; y < 8; ++y) {
        core->input_memory().Set(static_cast<uint32_t>(1024 * buffer), static_cast<uint32_t>(x),
                                 static_cast<uint32_t>(y), 1000 * buffer + 10 * x + y);
      }
    }
  }
  translation::testing::ProgramPtr runnable = translation::testing::MakeRunnableCopy(*program);
  if (runnable == nullptr) return core;
  EXPECT_TRUE(core->RunFor(runnable.get(), 10000)) << core->invalid_program_message() << "\n" << program->ToString();
  return core;
}

// Signed values at and around the 16-bit limits, and small ones of both signs.
inline const std::vector<int64_t>& SampleValues() {
  static const std::vector<int64_t> values = {-32768, -32767, -1000, -9, -8, -7, -1, 0, 1, 3, 7, 8, 9, 1000, 32766, 32767};
  return values;
}

}  // namespace pass_testing

#endif  // IPU_COMPILER_TRANSLATION_SCALAR_RUN_TEST_UTIL_H_
