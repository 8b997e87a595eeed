// The real netrund as a child process on the simulated link, ION and IPU serving the IPU text
// detector (OEM model 2) and the IPU text-line recognizers (OEM models 3, 17 and 18). The model
// directory holds graphs of the operations' geometry whose outputs show, for every image and cell
// or every line, step and value, where they came from (ml/ocr/ipu/testing/detector_test_model.h,
// recognizer_test_model.h); their precompiled graphs are compiled once here, as the operations
// themselves compile them, and the server only loads them.
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "ml/netrund/testing/netrund_child.h"
#include "ml/ocr/ipu/ocr_detector_ipu.h"
#include "ml/ocr/ipu/ocr_recognizer_ipu.h"
#include "ml/ocr/ipu/testing/ipu_test_models.h"
#include "ocr/glyphon/segmentation/testing/kernlet_blobs.h"
#include "platform/ion/simulated_ion.h"
#include "platform/ipu/stencil_execution.h"

#include "platform/temp_folder.h"
namespace tessarel_nn {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::Client;

constexpr uint64_t kImageBytes = kDetectorInputBytesPerImage;
constexpr uint64_t kGridBytes = kDetectorOutputBytesPerImage;
// A line, and the 28 steps of 32 16-bit values the recognizers write for it.
constexpr uint64_t kLineBytes = kRecognizerInputBytesPerLine;
constexpr uint64_t kLineOutputBytes = 28 * 64;

bool IsDetector(const Model& model) { return model.operations(0).oemmodel() == 2; }
uint64_t InputBytesPerItem(const Model& model) { return IsDetector(model) ? kImageBytes : kLineBytes; }
uint64_t OutputBytesPerItem(const Model& model) { return IsDetector(model) ? kGridBytes : kLineOutputBytes; }

// Where a request puts its operands: the images or lines in pool 0 and the output in pool 1, at
// these offsets, in pools of these sizes; a batch given through the arguments' dimensions (0: the
// model's own), with a recognizer output of `classes` values per step and line.
struct Placement {
  uint32_t input_offset = 0;
  uint32_t output_offset = 0;
  uint64_t input_pool = 0;
  uint64_t output_pool = 0;
  uint32_t batch = 0;
  uint32_t classes = 64;
};

Placement Fitting(const Model& model, uint32_t batch) {
  return {0, 0, batch * InputBytesPerItem(model), batch * OutputBytesPerItem(model), 0};
}

// A request for an IPU model of testing::OcrModel: its unread inputs at the start of pool 0.
Request IpuRequest(const Model& model, const Placement& at) {
  Request request;
  for (int i = 0; i + 1 < model.inputindexes_size(); ++i) {
    RequestArgument* unread = request.add_inputs();
    unread->mutable_location()->set_poolindex(0);
    unread->mutable_location()->set_length(1);
  }
  RequestArgument* images = request.add_inputs();
  images->mutable_location()->set_poolindex(0);
  images->mutable_location()->set_offset(at.input_offset);
  images->mutable_location()->set_length(static_cast<uint32_t>(at.input_pool - at.input_offset));
  RequestArgument* grids = request.add_outputs();
  grids->mutable_location()->set_poolindex(1);
  grids->mutable_location()->set_offset(at.output_offset);
  grids->mutable_location()->set_length(static_cast<uint32_t>(at.output_pool - at.output_offset));
  if (at.batch != 0 && IsDetector(model)) {
    for (uint32_t d : {at.batch, 256u, 256u}) images->add_dimensions(d);
    for (uint32_t d : {at.batch, 16u, 16u, 7u}) grids->add_dimensions(d);
  } else if (at.batch != 0) {
    for (uint32_t d : {at.batch, 112u, 24u}) images->add_dimensions(d);
    for (uint32_t d : {28u, at.batch, at.classes}) grids->add_dimensions(d);
  }
  request.add_poolsizes(at.input_pool);
  request.add_poolsizes(at.output_pool);
  request.add_inputpools(0);
  request.add_outputpools(1);
  request.set_modelid(model.modelid());
  return request;
}

// What the test models compute for `batch` images or lines at the start of `items`, followed by the
// untouched rest of a pool of `pool_bytes`.
std::string ExpectedOutput(const Model& model, const std::string& items, uint32_t batch, uint64_t pool_bytes) {
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(items.data());
  const std::vector<uint8_t> output =
      IsDetector(model) ? ocr_ipu_testing::ExpectedDetectorGrids(bytes, batch)
                        : ocr_ipu_testing::ExpectedRecognizerSteps(bytes, batch,
                                                                   model.operations(0).oemmodel() == 3 ? 32 : 16);
  std::string pool(output.begin(), output.end());
  pool.resize(pool_bytes, '\0');
  return pool;
}

// The first byte where two outputs differ, as image, cell and channel of a detector's grids or
// step, line and value of a recognizer's output of `batch` lines.
std::string FirstDifference(const Model& model, uint32_t batch, const std::string& got,
                            const std::string& expected) {
  if (got.size() != expected.size()) {
    return "size " + std::to_string(got.size()) + ", expected " + std::to_string(expected.size());
  }
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] == expected[i]) continue;
    const std::string values = ": " + std::to_string(uint8_t(got[i])) + ", expected " + std::to_string(uint8_t(expected[i]));
    if (IsDetector(model)) {
      return "image " + std::to_string(i / kGridBytes) + " cell " + std::to_string(i % kGridBytes / 7) +
             " channel " + std::to_string(i % 7) + values;
    }
    const size_t value = i / 2;
    return "step " + std::to_string(value / 32 / batch) + " line " + std::to_string(value / 32 % batch) +
           " value " + std::to_string(value % 32) + values;
  }
  return "";
}

class NetrundIpuOcrTest : public ::testing::Test {
 protected:
  // The model directory and its precompiled graphs, made once: the detector compiles its graph on
  // this process's simulated IPU and saves it.
  static void SetUpTestSuite() {
    std::string folder_path = platform_testing::TempPath("netrund_ipu_ocr.XXXXXX");
    char* folder = folder_path.data();
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = new std::string(folder);
    ASSERT_TRUE(ocr_ipu_testing::MakeIpuTestModels(ModelDir(), PcgDir()));
  }
  static void TearDownTestSuite() {
    if (folder_ == nullptr) return;
    const std::string remove = "rm -rf '" + *folder_ + "'";
    EXPECT_EQ(system(remove.c_str()), 0);
    delete folder_;
    folder_ = nullptr;
  }
  static std::string ModelDir() { return *folder_ + "/model"; }
  static std::string PcgDir() { return *folder_ + "/pcgs"; }

  void TearDown() override {
    client_.reset();
    child_.reset();
  }

  // Starts `program` with the model folders (unless `with_model_dir` is false) and `env`.
  void StartServer(const char* program, bool with_model_dir = true,
                   std::vector<std::pair<std::string, std::string>> env = {}) {
    env.emplace_back("ML_IPU_PRECOMPILED_GRAPH_PATH", PcgDir());
    if (with_model_dir) env.emplace_back(OcrDetectorIpu::kModelDirVariable, ModelDir());
    child_ = std::make_unique<testing::NetrundChild>();
    ASSERT_TRUE(child_->SetUp());
    ASSERT_TRUE(child_->Start(program, env));
    client_ = Client::Connect();
    ASSERT_NE(client_, nullptr);
  }

  ErrorStatus Prepare(const Model& model) { return testing::PrepareWithPools(client_.get(), model, {}); }

  // Executes `request` with `pool0` as its input pool; the output pool that comes back.
  std::string Execute(const Request& request, const std::string& pool0, ErrorStatus* status) {
    return testing::ExecuteWithPool(client_.get(), request, pool0, status);
  }

  // Runs `batch` random images or lines through the prepared `model` and expects the test
  // model's output.
  void ExecuteAndCheck(const Model& model, uint32_t batch, uint32_t seed) {
    SCOPED_TRACE("OEM model " + std::to_string(model.operations(0).oemmodel()) + " batch " +
                 std::to_string(batch));
    const std::vector<uint8_t> bytes = kernlet_testing::RandomBytes(batch * InputBytesPerItem(model), seed);
    const std::string items(bytes.begin(), bytes.end());
    Placement at = Fitting(model, batch);
    const Operand& data = model.operands(model.inputindexes(model.inputindexes_size() - 1));
    if (batch != data.dimensions(0)) at.batch = batch;
    // Bytes past the output, which the server clears and nothing may write.
    at.output_pool += 256;
    ErrorStatus status;
    const std::string output = Execute(IpuRequest(model, at), items, &status);
    ASSERT_EQ(status, NONE);
    const std::string expected = ExpectedOutput(model, items, batch, at.output_pool);
    EXPECT_EQ(FirstDifference(model, batch, output, expected), "");
  }

  void Destroy(int64_t id) {
    DestroyModelRequest destroy;
    destroy.set_modelid(id);
    ASSERT_EQ(client_->Send(DESTROY_MODEL, destroy), 0);
    DestroyModelResponse response;
    ASSERT_TRUE(testing::Decode(client_->Next(), &response));
    EXPECT_EQ(response.error(), NONE);
  }

  static std::string* folder_;
  std::unique_ptr<testing::NetrundChild> child_;
  std::unique_ptr<Client> client_;
};

std::string* NetrundIpuOcrTest::folder_ = nullptr;

// Batches of one, two and three launches on one prepared model: every image's grid where it
// belongs, nothing written past the batch.
TEST_F(NetrundIpuOcrTest, ServesTheDetectorEndToEnd) {
  StartServer(NETRUND_PROGRAM);
  const Model model = testing::OcrModel(1, 2, 9, {});
  ASSERT_EQ(Prepare(model), NONE);
  uint32_t seed = 1;
  for (uint32_t batch : {9u, 1u, 17u, 8u}) ExecuteAndCheck(model, batch, seed++);
  EXPECT_THAT(child_->Log(), HasSubstr("OcrDetectorIpu::ApiExecutor::Run all launches"));
  Destroy(1);
}

// Operands the detector cannot read from their pools are refused before the IPU moves a byte,
// and the server serves the next request.
TEST_F(NetrundIpuOcrTest, RefusesOperandsOutsideWhatTheDetectorReads) {
  StartServer(NETRUND_PROGRAM);
  const Model model = testing::OcrModel(1, 2, 9, {});
  ASSERT_EQ(Prepare(model), NONE);
  struct Case {
    const char* name;
    Placement at;
    std::string error;
  };
  const uint64_t images = 9 * kImageBytes, grids = 9 * kGridBytes;
  const Case cases[] = {
      {"images at offset 16", {16, 0, 16 + images, grids, 0}, "in.offset == 0"},
      {"grids at offset 16", {0, 16, images, 16 + grids, 0}, "out.offset == 0"},
      {"an input pool one byte short", {0, 0, images - 1, grids, 0},
       "Expected the input operand's bytes to lie inside its pool; offset 0, pool " +
           std::to_string(images - 1) + " bytes"},
      {"an output pool one byte short", {0, 0, images, grids - 1, 0},
       "Expected the output operand's bytes to lie inside its pool; offset 0, pool " +
           std::to_string(grids - 1) + " bytes"},
      {"a batch of 12 in pools for 9", {0, 0, images, grids, 12},
       "Expected the input operand's bytes to lie inside its pool; offset 0, pool " +
           std::to_string(images) + " bytes"},
      {"a batch of 101", {0, 0, 101 * kImageBytes, 101 * kGridBytes, 101},
       "Expected a batch size of 1 to 100; was 101"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t mark = child_->Log().size();
    ErrorStatus status;
    Execute(IpuRequest(model, c.at), std::string(c.at.input_pool, '\x11'), &status);
    EXPECT_EQ(status, GENERAL_FAILURE);
    const std::string log = child_->Log().substr(mark);
    EXPECT_THAT(log, HasSubstr(c.error));
    EXPECT_THAT(log, HasSubstr("executor.run returned 4"));
    EXPECT_THAT(log, Not(HasSubstr("OcrDetectorIpu::")));
  }
  ExecuteAndCheck(model, 9, 3);
  Destroy(1);
}

// The script engines each make their own recognizer class from the model directory: every value
// of every step of every line where it belongs, over batches of one and several launches of each
// job on one prepared Latin model, and one small batch for Japanese and Chinese.
TEST_F(NetrundIpuOcrTest, ServesTheRecognizersEndToEnd) {
  StartServer(NETRUND_PROGRAM);
  const Model latin = testing::OcrModel(1, 3, 17, {});
  const Model ja = testing::OcrModel(2, 17, 3, {});
  const Model zh = testing::OcrModel(3, 18, 3, {});
  for (const Model* model : {&latin, &ja, &zh}) ASSERT_EQ(Prepare(*model), NONE);
  uint32_t seed = 10;
  for (uint32_t batch : {17u, 1u, 33u}) ExecuteAndCheck(latin, batch, seed++);
  EXPECT_THAT(child_->Log(), HasSubstr("Running OCR recognizer language: \"OcrRecognizerIpuLatin\""));
  EXPECT_THAT(child_->Log(), Not(HasSubstr("OcrRecognizerIpuJa")));
  ExecuteAndCheck(ja, 3, seed++);
  EXPECT_THAT(child_->Log(), HasSubstr("Running OCR recognizer language: \"OcrRecognizerIpuJa\""));
  EXPECT_THAT(child_->Log(), Not(HasSubstr("OcrRecognizerIpuZh")));
  ExecuteAndCheck(zh, 3, seed++);
  EXPECT_THAT(child_->Log(), HasSubstr("Running OCR recognizer language: \"OcrRecognizerIpuZh\""));
  for (int64_t id : {1, 2, 3}) Destroy(id);
}

// Every script writes the IPU's output [28, N, 64], and reads and writes its operands in place from
// the start of their pools: anything else is refused before the recognizer runs, and the server
// serves the next request.
TEST_F(NetrundIpuOcrTest, RefusesOperandsOutsideWhatTheRecognizersRead) {
  StartServer(NETRUND_PROGRAM);
  const uint32_t n = 3;
  std::vector<Model> models;
  for (int32_t oem : {3, 17, 18}) {
    models.push_back(testing::OcrModel(static_cast<int64_t>(models.size()) + 1, oem, n, {}));
    ASSERT_EQ(Prepare(models.back()), NONE);
  }
  struct Case {
    const char* name;
    size_t model;  // 0: OEM 3, 1: 17, 2: 18
    Placement at;
    std::string error;
  };
  const uint64_t lines = n * kLineBytes, steps = n * kLineOutputBytes;
  const Case cases[] = {
      {"lines at offset 16", 0, {16, 0, 16 + lines, steps, 0}, "in.offset == 0"},
      {"output at offset 16", 1, {0, 16, lines, 16 + steps, 0}, "out.offset == 0"},
      {"an output pool one byte short", 2, {0, 0, lines, steps - 1, 0},
       "Expected the output operand's bytes to lie inside its pool; offset 0, pool " + std::to_string(steps - 1) +
           " bytes"},
      {"a batch of 4 in pools for 3", 0, {0, 0, lines, 4 * kLineOutputBytes, 4},
       "Expected the input operand's bytes to lie inside its pool; offset 0, pool " + std::to_string(lines) +
           " bytes"},
      {"a batch of 1001", 2, {0, 0, 1001 * kLineBytes, 1001 * kLineOutputBytes, 1001},
       "Expected a batch size of 1 to 1000; was 1001"},
      // The CPU recognizers' class counts are not the IPU's output.
      {"Japanese with 3667 classes", 1, {0, 0, lines, 28 * n * 3667, n, 3667}, "VerifyIPURecognizerOperands fail"},
      {"Latin with 304 classes", 0, {0, 0, lines, 28 * n * 304, n, 304}, "VerifyIPURecognizerOperands fail"},
      {"Chinese with 7083 classes", 2, {0, 0, lines, 28 * n * 7083, n, 7083}, "VerifyIPURecognizerOperands fail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t mark = child_->Log().size();
    ErrorStatus status;
    Execute(IpuRequest(models[c.model], c.at), std::string(c.at.input_pool, '\x11'), &status);
    EXPECT_EQ(status, GENERAL_FAILURE);
    const std::string log = child_->Log().substr(mark);
    EXPECT_THAT(log, HasSubstr(c.error));
    EXPECT_THAT(log, HasSubstr("executor.run returned 4"));
    EXPECT_THAT(log, Not(HasSubstr("Running OCR recognizer language")));
  }
  ExecuteAndCheck(models[1], n, 5);
  for (int64_t id : {1, 2, 3}) Destroy(id);
}

TEST_F(NetrundIpuOcrTest, UnsetModelDirectoryFailsThePrepare) {
  StartServer(NETRUND_PROGRAM, /*with_model_dir=*/false);
  int64_t id = 1;
  for (int32_t oem : {2, 2, 3, 17, 18}) {
    SCOPED_TRACE("OEM model " + std::to_string(oem));
    const size_t mark = child_->Log().size();
    EXPECT_EQ(Prepare(testing::OcrModel(id++, oem, 9, {})), INVALID_ARGUMENT);
    EXPECT_THAT(child_->Log().substr(mark), HasSubstr("OCR_OPERATION_IPU_MODEL_DIR not defined"));
  }
}

// A model directory without the operations' configuration files: every IPU model's prepare is
// refused, and the server stays up to answer the next one.
TEST_F(NetrundIpuOcrTest, MissingConfigurationFileFailsThePrepare) {
  const std::string empty_dir = *folder_ + "/empty-model";
  ASSERT_EQ(mkdir(empty_dir.c_str(), 0755), 0);
  StartServer(NETRUND_PROGRAM, /*with_model_dir=*/false, {{OcrDetectorIpu::kModelDirVariable, empty_dir}});
  const struct {
    int32_t oem;
    std::string config_file;
  } cases[] = {
      {2, OcrDetectorIpu::kConfigFileName},
      {3, OcrRecognizerIpuLatin::ConfigFileName()},
      {17, OcrRecognizerIpuJa::ConfigFileName()},
      {18, OcrRecognizerIpuZh::ConfigFileName()},
  };
  int64_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE("OEM model " + std::to_string(c.oem));
    const size_t mark = child_->Log().size();
    EXPECT_EQ(Prepare(testing::OcrModel(id++, c.oem, 9, {})), INVALID_ARGUMENT);
    EXPECT_THAT(child_->Log().substr(mark), HasSubstr("Missing configuration file " + empty_dir + "/" + c.config_file));
  }
}

// The device fails a step of a run: the request is answered with the engine's failure, the
// operation gives the device back, and the next request on the same model is whole.
TEST_F(NetrundIpuOcrTest, FailedIpuRunIsAnsweredAndTheNextRunIsWhole) {
  constexpr char kDetectorFailed[] = "Some part of OcrDetectorIpu failed. Check Error Logs for more information";
  constexpr char kRecognizerFailed[] = "Some part of OcrRecognizerIpu failed. Check Error Logs for more information";
  struct Case {
    const char* name;
    int32_t oem;
    const char* fault;  // NETRUND_TEST_IPU_FAULT: request, which one from the start, errno
    uint32_t batch;
    const char* failed_step;
    const char* failure;
  };
  const Case cases[] = {
      {"the first launch", 2, "0x40047014:1:5", 9, "RunRepeatingJobAsync(kDetectorCnnJobIndex)", kDetectorFailed},
      {"the wait for the first launch, the second in flight", 2, "0xc018700b:2:5", 17,
       "WaitRepeatingJob(kDetectorCnnJobIndex)", kDetectorFailed},
      // After the two CNN launches of 17 lines: the features are on the device when the LSTM job
      // cannot be loaded, or when it is loaded and its launch fails.
      {"loading the recognizer's LSTM job", 3, "0xc018700b:4:5", 17, "SetRepeatingJob(kLstmJobIndex)",
       kRecognizerFailed},
      {"the recognizer's LSTM launch", 3, "0x40047014:2:5", 17, "RunRepeatingJobAsync(kLstmJobIndex)",
       kRecognizerFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartServer(NETRUND_FAULT_PROGRAM, true, {{"NETRUND_TEST_IPU_FAULT", c.fault}});
    const Model model = testing::OcrModel(1, c.oem, c.batch, {});
    ASSERT_EQ(Prepare(model), NONE);
    ErrorStatus status;
    Execute(IpuRequest(model, Fitting(model, c.batch)), std::string(c.batch * InputBytesPerItem(model), '\x22'),
            &status);
    EXPECT_EQ(status, GENERAL_FAILURE);
    const std::string log = child_->Log();
    EXPECT_THAT(log, HasSubstr(std::string("FAILED: ") + c.failed_step + "with error code: "));
    EXPECT_THAT(log, HasSubstr(c.failure));
    EXPECT_THAT(log, HasSubstr("executor.run returned 5"));
    ExecuteAndCheck(model, c.batch, 4);
    Destroy(1);
    client_.reset();
    child_.reset();
  }
}

}  // namespace
}  // namespace tessarel_nn
