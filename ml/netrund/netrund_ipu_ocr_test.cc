// The real netrund as a child process on the simulated link, ION and IPU serving the IPU text
// detector (OEM model 2). The model directory holds a graph of the detector's geometry whose
// output shows, for every image and cell, where its pixels came from
// (ml/ocr/ipu/testing/detector_test_model.h); its precompiled graphs are compiled once here, as
// the detector itself compiles them, and the server only loads them.
#include <errno.h>
#include <pthread.h>
#include <sched.h>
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
#include "ml/ocr/ipu/testing/detector_test_model.h"
#include "ocr/glyphon/segmentation/testing/kernlet_blobs.h"
#include "platform/ion/simulated_ion.h"
#include "platform/ipu/stencil_execution.h"

namespace tessarel_nn {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::Client;

constexpr uint64_t kImageBytes = kDetectorInputBytesPerImage;
constexpr uint64_t kGridBytes = kDetectorOutputBytesPerImage;

// Where a detector request puts its operands: the images in pool 0 and the grids in pool 1, at
// these offsets, in pools of these sizes; a batch given through the arguments' dimensions (0: the
// model's own).
struct Placement {
  uint32_t input_offset = 0;
  uint32_t output_offset = 0;
  uint64_t input_pool = 0;
  uint64_t output_pool = 0;
  uint32_t batch = 0;
};

Placement Fitting(uint32_t batch) { return {0, 0, batch * kImageBytes, batch * kGridBytes, 0}; }

// A request for the detector model of testing::OcrModel: its unread input 0 at the start of pool 0.
Request DetectorRequest(const Model& model, const Placement& at) {
  Request request;
  RequestArgument* unread = request.add_inputs();
  unread->mutable_location()->set_poolindex(0);
  unread->mutable_location()->set_length(1);
  RequestArgument* images = request.add_inputs();
  images->mutable_location()->set_poolindex(0);
  images->mutable_location()->set_offset(at.input_offset);
  images->mutable_location()->set_length(static_cast<uint32_t>(at.input_pool - at.input_offset));
  RequestArgument* grids = request.add_outputs();
  grids->mutable_location()->set_poolindex(1);
  grids->mutable_location()->set_offset(at.output_offset);
  grids->mutable_location()->set_length(static_cast<uint32_t>(at.output_pool - at.output_offset));
  if (at.batch != 0) {
    for (uint32_t d : {at.batch, 256u, 256u}) images->add_dimensions(d);
    for (uint32_t d : {at.batch, 16u, 16u, 7u}) grids->add_dimensions(d);
  }
  request.add_poolsizes(at.input_pool);
  request.add_poolsizes(at.output_pool);
  request.add_inputpools(0);
  request.add_outputpools(1);
  request.set_modelid(model.modelid());
  return request;
}

// What the test model computes for `batch` images at the start of `images`, on the job queue (the
// late-bound value is the number of launches), followed by the untouched rest of a pool of
// `pool_bytes`.
std::string ExpectedGrids(const std::string& images, uint32_t batch, uint64_t pool_bytes) {
  std::string grids(pool_bytes, '\0');
  const int launches = static_cast<int>((batch + 7) / 8);
  for (uint32_t n = 0; n < batch; ++n) {
    const std::vector<uint8_t> grid = ocr_detector_testing::ExpectedDetectorTestResult(
        reinterpret_cast<const uint8_t*>(images.data()) + n * kImageBytes, static_cast<int>(n % 8),
        launches);
    grids.replace(n * kGridBytes, kGridBytes, std::string(grid.begin(), grid.end()));
  }
  return grids;
}

// The first byte where two outputs differ, as image, cell and channel.
std::string FirstDifference(const std::string& got, const std::string& expected) {
  if (got.size() != expected.size()) {
    return "size " + std::to_string(got.size()) + ", expected " + std::to_string(expected.size());
  }
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] != expected[i]) {
      return "image " + std::to_string(i / kGridBytes) + " cell " + std::to_string(i % kGridBytes / 7) +
             " channel " + std::to_string(i % 7) + ": " + std::to_string(uint8_t(got[i])) + ", expected " +
             std::to_string(uint8_t(expected[i]));
    }
  }
  return "";
}

class NetrundIpuOcrTest : public ::testing::Test {
 protected:
  // The model directory and its precompiled graphs, made once: the detector compiles its graph on
  // this process's simulated IPU and saves it.
  static void SetUpTestSuite() {
    char folder[] = "/tmp/netrund_ipu_ocr.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = new std::string(folder);
    ASSERT_EQ(mkdir(ModelDir().c_str(), 0755), 0);
    ASSERT_TRUE(ocr_detector_testing::WriteDetectorTestModel(ModelDir()));
    platform::InstallSimulatedIonIfAbsent();
    ASSERT_NE(platform::InstallSimulatedIpuIfAbsent(), nullptr);
    setenv("ML_IPU_PRECOMPILED_GRAPH_PATH", PcgDir().c_str(), 1);
    setenv(OcrDetectorIpu::kModelDirVariable, ModelDir().c_str(), 1);
    base_flags::SetFlag(&FLAGS_use_pregenerated_pcgs, false);
    const bool compiled = OcrDetectorIpu::Create() != nullptr;
    base_flags::SetFlag(&FLAGS_use_pregenerated_pcgs, true);
    // The children inherit this process's environment: they get the folders only where a test says.
    unsetenv("ML_IPU_PRECOMPILED_GRAPH_PATH");
    unsetenv(OcrDetectorIpu::kModelDirVariable);
    sched_param normal = {};
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
    ASSERT_TRUE(compiled);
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

  // Runs `batch` random images through the prepared `model` and expects the test model's grids.
  void ExecuteAndCheck(const Model& model, uint32_t batch, uint32_t seed) {
    SCOPED_TRACE("batch " + std::to_string(batch));
    const std::vector<uint8_t> bytes = kernlet_testing::RandomBytes(batch * kImageBytes, seed);
    const std::string images(bytes.begin(), bytes.end());
    Placement at = Fitting(batch);
    if (batch != model.operands(1).dimensions(0)) at.batch = batch;
    // Bytes past the grids, which the server clears and nothing may write.
    at.output_pool += 256;
    ErrorStatus status;
    const std::string grids = Execute(DetectorRequest(model, at), images, &status);
    ASSERT_EQ(status, NONE);
    EXPECT_EQ(FirstDifference(grids, ExpectedGrids(images, batch, at.output_pool)), "");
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
    Execute(DetectorRequest(model, c.at), std::string(c.at.input_pool, '\x11'), &status);
    EXPECT_EQ(status, GENERAL_FAILURE);
    const std::string log = child_->Log().substr(mark);
    EXPECT_THAT(log, HasSubstr(c.error));
    EXPECT_THAT(log, HasSubstr("executor.run returned 4"));
    EXPECT_THAT(log, Not(HasSubstr("OcrDetectorIpu::")));
  }
  ExecuteAndCheck(model, 9, 3);
  Destroy(1);
}

TEST_F(NetrundIpuOcrTest, UnsetModelDirectoryFailsThePrepare) {
  StartServer(NETRUND_PROGRAM, /*with_model_dir=*/false);
  for (int64_t id : {1, 2}) {
    EXPECT_EQ(Prepare(testing::OcrModel(id, 2, 9, {})), INVALID_ARGUMENT);
  }
  EXPECT_THAT(child_->Log(), HasSubstr("OCR_OPERATION_IPU_MODEL_DIR not defined"));
}

// The device fails a step of a run: the request is answered with the engine's failure, the
// detector gives the device back, and the next request on the same model is whole.
TEST_F(NetrundIpuOcrTest, FailedIpuRunIsAnsweredAndTheNextRunIsWhole) {
  struct Case {
    const char* name;
    const char* fault;  // NETRUND_TEST_IPU_FAULT: request, which one from the start, errno
    uint32_t batch;
    const char* failed_step;
  };
  const Case cases[] = {
      {"the first launch", "0x40047014:1:5", 9, "RunRepeatingJobAsync(kDetectorCnnJobIndex)"},
      {"the wait for the first launch, the second in flight", "0xc018700b:2:5", 17,
       "WaitRepeatingJob(kDetectorCnnJobIndex)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartServer(NETRUND_FAULT_PROGRAM, true, {{"NETRUND_TEST_IPU_FAULT", c.fault}});
    const Model model = testing::OcrModel(1, 2, c.batch, {});
    ASSERT_EQ(Prepare(model), NONE);
    ErrorStatus status;
    Execute(DetectorRequest(model, Fitting(c.batch)), std::string(c.batch * kImageBytes, '\x22'),
            &status);
    EXPECT_EQ(status, GENERAL_FAILURE);
    const std::string log = child_->Log();
    EXPECT_THAT(log, HasSubstr(std::string("FAILED: ") + c.failed_step + "with error code: "));
    EXPECT_THAT(log, HasSubstr("Some part of OcrDetectorIpu failed. Check Error Logs for more information"));
    EXPECT_THAT(log, HasSubstr("executor.run returned 5"));
    ExecuteAndCheck(model, c.batch, 4);
    Destroy(1);
    client_.reset();
    child_.reset();
  }
}

}  // namespace
}  // namespace tessarel_nn
