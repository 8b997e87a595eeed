// Input data of a stage: values, test patterns and image files (".tmp", ".txt", ".png") written
// into the stage's device buffers and parameter inputs, the ".loaded.txt" dumps, and refusals.
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "ipu/host_api/job_test_fixture.h"
#include "ipu/host_api/tester/frontend.h"
#include "ipu/host_api/tester/stage_test_util.h"
#include "ipu/simulator/utils/component_conversion.h"
#include "ipu/simulator/utils/image_file.h"
#include "ipu/simulator/utils/png_test_util.h"
#include "ipu/simulator/utils/test_patterns.h"

namespace {

using ::frontend_testing::FrontendOnSimulatedIpu;
using ::frontend_testing::Literally;
using ::frontend_testing::Parse;

// A stage of a 8 x 4 uint16 DRAM input "img", a 4 x 1 parameter input "row" and a MIPI input "m";
// input files lie in the test's folder.
class InputDataTest : public FrontendOnSimulatedIpu {
 protected:
  void SetUp() override {
    FrontendOnSimulatedIpu::SetUp();
    frontend_->set_input_base_paths({folder_});
    ASSERT_TRUE(frontend_->CreateExecutionStage(Parse<proto::TestConfig>(
        "name: 'in' pipeline { input_parameter { name: 'img' width: 8 height: 4 }"
        " input_parameter { name: 'row' width: 4 height: 1 }"
        " input_parameter { name: 'm' width: 8 height: 4 io_type: MIPI mipi_image_parameter {} } }")));
  }
  void Load(const std::string& image_data, const std::string& dump_folder = "") {
    ASSERT_TRUE(frontend_->LoadInputData(Parse<proto::ImageData>(image_data), dump_folder));
  }
  // Component 0 of a host image, row by row.
  static std::vector<uint64_t> Components(const BufferDescription& image) {
    std::vector<uint64_t> values;
    const BufferAccessor accessor(&image);
    for (int64_t y = 0; y < image.height_; ++y) {
      for (int64_t x = 0; x < image.width_; ++x) values.push_back(accessor.Read(x, y, 0));
    }
    return values;
  }
  // The input (device buffer or host memory) as the pipeline sees it.
  std::vector<uint64_t> Contents(const std::string& name) {
    ApiBuffer& buffer = frontend_->execution_stage().input_parameters.at(name);
    frontend_->LockBuffer(&buffer);
    std::vector<uint64_t> values = Components(buffer.semantic_desc_);
    frontend_->UnlockBuffer(&buffer);
    return values;
  }
  // What `fill` writes into an image of the input's format.
  std::vector<uint64_t> Reference(const std::string& name, void (*fill)(BufferDescription*)) {
    BufferDescription image = frontend_->execution_stage().input_parameters.at(name).semantic_desc_.CopyWithoutMemory();
    image.AllocateHostMemory();
    fill(&image);
    std::vector<uint64_t> values = Components(image);
    image.FreeHostMemory();
    return values;
  }
  std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

TEST_F(InputDataTest, ValuesGoToRowZeroAndTxtNamesAreDumped) {
  Load("name: 'img' value: 5 value: 6 value: 7 filename: 'in/a.txt'", folder_);
  std::vector<uint64_t> expected(32, 0);
  expected[0] = 5;
  expected[1] = 6;
  expected[2] = 7;
  EXPECT_EQ(Contents("img"), expected);
  // The dump holds the image as loaded: the values' row and zeros.
  const std::string dump = ReadFile(folder_ + "/a.loaded.txt");
  EXPECT_EQ(dump.substr(0, 12), "5, 6, 7, 0, ");
  // Without a dump folder (the model executor's) no copy is written anywhere.
  const std::string name = "input_data_test_" + std::to_string(getpid());
  Load("name: 'img' value: 5 filename: 'in/" + name + ".txt'");
  EXPECT_NE(access(("/" + name + ".loaded.txt").c_str(), F_OK), 0);
  unlink(("/" + name + ".loaded.txt").c_str());
  // A parameter input takes the values in its host memory.
  Load("name: 'row' value: 1 value: 65535");
  EXPECT_EQ(Contents("row"), (std::vector<uint64_t>{1, 65535, 0, 0}));
  // A MIPI stream receives nothing (and is not locked).
  Load("name: 'm' value: 1");
}

TEST_F(InputDataTest, EachPatternFillsTheBuffer) {
  struct Row {
    const char* pattern;
    void (*fill)(BufferDescription*);
  };
  const std::vector<Row> rows = {
      {"Checkerboard", [](BufferDescription* d) { FillCheckerboard(d, 16); }},
      {"Gradient", FillGradient},
      {"ShadedCheckerboard", [](BufferDescription* d) { FillShadedCheckerboard(d, 16); }},
      {"XYZ", FillXyz},
      {"XY", FillXy},
      {"Zero", [](BufferDescription* d) { FillConstant(d, 0); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.pattern);
    Load(std::string("name: 'img' pattern: ") + row.pattern);
    EXPECT_EQ(Contents("img"), Reference("img", row.fill));
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Load("name: 'img' pattern: ShadedCheckerboardSum"),
               Literally("Check failed: false Unknown test pattern type: 3"));
}

TEST_F(InputDataTest, ImageFilesAreConvertedIntoTheBuffer) {
  // A ".tmp" image of 16-bit values x + 10 y, wider than the buffer, read as unsigned integers: the
  // image data's numeric type makes them UNorm, which the buffer takes as they are; without it the
  // conversion is refused at ERROR.
  BufferDescription tmp(DmaBufferLayout::Create(10, 4, 1, 16));
  tmp.numeric_type_ = BUFFER_NUMERIC_TYPE_UINT;
  tmp.AllocateHostMemory();
  for (int64_t y = 0; y < 4; ++y) {
    for (int64_t x = 0; x < 10; ++x) BufferAccessor(&tmp).Write(x, y, 0, static_cast<uint64_t>(x + 10 * y));
  }
  ASSERT_TRUE(SaveTmpImage(folder_ + "/a.tmp", tmp));
  tmp.FreeHostMemory();
  Load("name: 'img' filename: 'a.tmp' numeric_type: UNorm");
  std::vector<uint64_t> values = Contents("img");
  ASSERT_EQ(values.size(), 32u);
  EXPECT_EQ(values[0], 0u);
  EXPECT_EQ(values[7], 7u);
  EXPECT_EQ(values[8], 10u);
  EXPECT_EQ(values[31], 37u);
  base_testing::TakeAndroidLog();
  Load("name: 'img' filename: 'a.tmp'");
  EXPECT_TRUE(host_api_testing::Logged("Invalid conversion from 1 to 3"));

  // A ".txt" list: one row in the buffer's type, and its dump.
  std::ofstream(folder_ + "/r.txt") << "9, 8, 7, 6\n";
  Load("name: 'row' filename: 'r.txt'", folder_);
  EXPECT_EQ(Contents("row"), (std::vector<uint64_t>{9, 8, 7, 6}));
  EXPECT_EQ(ReadFile(folder_ + "/r.loaded.txt"), "9, 8, 7, 6, ");

  // A grey 8-bit PNG, widened to 16 bits as UNorm values are.
  std::vector<uint16_t> grey(32);
  for (size_t i = 0; i < grey.size(); ++i) grey[i] = static_cast<uint16_t>(3 * i);
  png_testing::WritePng(folder_ + "/g.png", 8, 4, PNG_COLOR_TYPE_GRAY, 8, grey, 1);
  Load("name: 'img' filename: 'g.png'");
  values = Contents("img");
  EXPECT_EQ(values[1], 3u << 8);
  EXPECT_EQ(values[31], 93u << 8);

  // A file that does not load (reported at ERROR) leaves zeros.
  base_testing::TakeAndroidLog();
  Load("name: 'img' filename: 'missing.tmp'");
  EXPECT_EQ(Contents("img"), std::vector<uint64_t>(32, 0));
  EXPECT_TRUE(host_api_testing::Logged("missing.tmp"));
}

TEST_F(InputDataTest, ImageDataThatCannotBeUsedStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Load("name: 'img'"), Literally("Check failed: image_data->has_filename() "));
  EXPECT_DEATH(Load("name: 'row' value: 1 value: 2 value: 3 value: 4 value: 5"),
               Literally("row: 5 values do not fit a row of 4"));
  EXPECT_DEATH(Load("name: 'nothing' value: 1"), Literally("No input parameter named nothing"));
}

}  // namespace
