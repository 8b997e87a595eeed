// The front-end runner end to end: a configuration of two one-stage tests on 64 x 32 16-bit data, a
// copy and a 3x3 box filter (the sum of the 3x3 neighbourhood, zero outside the image), compiled
// and run by frontend_runner on its simulated IPU, whose ".tmp" outputs must equal the reference
// computed here from the same input.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/mapping/post_processing_test_util.h"
#include "ipu/hal/buffer_description.h"
#include "ipu/simulator/utils/component_conversion.h"
#include "ipu/simulator/utils/image_file.h"

#include "platform/temp_folder.h"
namespace {

using post_processing_testing::BlurKernel;

constexpr int64_t kWidth = 64;
constexpr int64_t kHeight = 32;

uint16_t InputPixel(int64_t x, int64_t y) { return static_cast<uint16_t>((7 * x + 3 * y * y) % 50 + 1); }

uint16_t Copy(int64_t x, int64_t y) { return InputPixel(x, y); }

uint16_t Box(int64_t x, int64_t y) {
  uint32_t sum = 0;
  for (int64_t dy = -1; dy <= 1; ++dy) {
    for (int64_t dx = -1; dx <= 1; ++dx) {
      const int64_t xx = x + dx, yy = y + dy;
      if (xx >= 0 && xx < kWidth && yy >= 0 && yy < kHeight) sum += InputPixel(xx, yy);
    }
  }
  return static_cast<uint16_t>(sum);
}

std::string Pipeline(const std::string& name) {
  return "test {\n  name: '" + name + "'\n  pipeline {\n    isa_filename: '" + name +
         ".visa'\n    input_parameter { name: '__in' width: 64 height: 32 }\n"
         "    output_parameter { name: '__out' width: 64 height: 32 }\n  }\n"
         "  input_set {\n    input { name: '__in' filename: 'in.tmp' numeric_type: UNorm }\n"
         "    golden { name: '__out' filename: '" + name + "_out.tmp' }\n  }\n}\n";
}

class FrontendRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string folder_path = platform_testing::TempPath("frontend-runner-XXXXXX");
    char* folder = folder_path.data();
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
  }
  void TearDown() override {
    const std::string remove = "rm -rf '" + folder_ + "'";
    EXPECT_EQ(system(remove.c_str()), 0);
  }
  // The input image, the two kernels and the configuration of their two tests.
  void WriteInputAndKernels() {
    BufferDescription input(DmaBufferLayout::Create(kWidth, kHeight, 1, 16));
    input.numeric_type_ = BUFFER_NUMERIC_TYPE_UINT;
    input.AllocateHostMemory();
    for (int64_t y = 0; y < kHeight; ++y) {
      for (int64_t x = 0; x < kWidth; ++x) BufferAccessor(&input).Write(x, y, 0, InputPixel(x, y));
    }
    ASSERT_TRUE(SaveTmpImage(folder_ + "/in.tmp", input));
    input.FreeHostMemory();
    std::ofstream(folder_ + "/copy.visa") << "[copy]\n!visa\n"
        ".buffer __in IN[0].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
        ".buffer __out OUT[1].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
        "input.b16 t1 <- __in, x, 1, 0, 1, y, 1, 0, 1, 0;\n"
        "output.b16 __out, x, 1, 0, 1, y, 1, 0, 1, 0 <- t1;\nterminate.b16;\n";
    std::ofstream(folder_ + "/box.visa") << BlurKernel("box", "__in", "__out", 1);
    std::ofstream(folder_ + "/runner.cfg") << Pipeline("copy") << Pipeline("box");
  }
  // Runs the runner on the configuration with `flags` and compares both outputs with their reference.
  void RunAndCompare(const std::string& flags) {
    const std::string run = std::string("'") + FRONTEND_RUNNER_PATH + "' " + flags + " '" + folder_ +
                            "/runner.cfg' '" + folder_ + "' '" + folder_ + "/out' > '" + folder_ + "/runner.log' 2>&1";
    const int status = system(run.c_str());
    std::ifstream log_file(folder_ + "/runner.log");
    const std::string log((std::istreambuf_iterator<char>(log_file)), std::istreambuf_iterator<char>());
    ASSERT_EQ(status, 0) << log;

    struct Row {
      const char* test;
      std::function<uint16_t(int64_t, int64_t)> reference;
    };
    for (const Row& row : {Row{"copy", Copy}, Row{"box", Box}}) {
      SCOPED_TRACE(row.test);
      const std::string path = folder_ + "/out/" + row.test + "/" + row.test + "_out.tmp";
      EXPECT_NE(log.find("Wrote " + path), std::string::npos) << log;
      BufferDescription output;
      ASSERT_TRUE(LoadTmpImage(path, &output));
      ASSERT_EQ(output.width_, kWidth);
      ASSERT_EQ(output.height_, kHeight);
      int wrong = 0;
      for (int64_t y = 0; y < kHeight; ++y) {
        for (int64_t x = 0; x < kWidth; ++x) {
          const uint64_t got = BufferAccessor(&output).Read(x, y, 0);
          if (got != row.reference(x, y) && ++wrong <= 5) {
            ADD_FAILURE() << "(" << x << ", " << y << "): " << got << ", expected " << row.reference(x, y);
          }
        }
      }
      EXPECT_EQ(wrong, 0);
      output.FreeHostMemory();
    }
  }
  std::string folder_;
};

TEST_F(FrontendRunnerTest, CopyAndBoxFilterGiveTheirReference) {
  ASSERT_NO_FATAL_FAILURE(WriteInputAndKernels());
  RunAndCompare("");
}

// Saved by one run, the precompiled graphs are loaded by the next (the kernels' sources removed, so
// nothing is compiled) and give the same outputs.
TEST_F(FrontendRunnerTest, SavedGraphsLoadedByTheNextRunGiveTheSameOutputs) {
  ASSERT_NO_FATAL_FAILURE(WriteInputAndKernels());
  ASSERT_NO_FATAL_FAILURE(RunAndCompare("--save_pcg"));
  // The saved graphs stay in the output folders; the outputs and the kernels' sources go.
  for (const char* name : {"/out/copy/copy_out.tmp", "/out/box/box_out.tmp", "/copy.visa", "/box.visa"}) {
    ASSERT_EQ(unlink((folder_ + name).c_str()), 0) << name;
  }
  ASSERT_NO_FATAL_FAILURE(RunAndCompare("--load_pcg"));
}

}  // namespace
