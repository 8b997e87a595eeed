// The text-line recognizers on the simulated IPU with program execution, behind the real compiler,
// host API and hardware abstraction, with model directories of the recognizer's geometry whose
// programs show for every line, step and value where it came from
// (ml/ocr/ipu/testing/recognizer_test_model.h): the expected output follows from the lines the test
// wrote and the late-bound values of the two jobs.
#include "ml/ocr/ipu/ocr_recognizer_ipu.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "ipu/host_api/memory_allocator.h"
#include "ipu/host_api/tester/api_executor_test_fixture.h"
#include "ml/ocr/ipu/testing/detector_test_model.h"
#include "ml/ocr/ipu/testing/recognizer_test_model.h"

namespace tessarel_nn {
namespace {

using ::api_executor_testing::kLogVerbose1;
using ::api_executor_testing::kServerNode;
using ::api_executor_testing::kStartStp;
using ::host_api_testing::kLogError;
using ::host_api_testing::kLogInfo;
using ::host_api_testing::TakeLogLines;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ocr_detector_testing::HookedIpu;
using ocr_recognizer_testing::ExpectedRecognizerValue;
using ocr_recognizer_testing::WriteRecognizerTestModel;

constexpr unsigned long kInterruptWait = 0xc018700b;
constexpr unsigned long kSetupLineBuffer = 0x402c700e;
constexpr unsigned long kSetupDmaChannel = 0x40887003;
constexpr int kLineBytes = kRecognizerInputBytesPerLine;
constexpr int kStepBytes = 32 * 2;
constexpr int kSteps = 28;
// Bytes after the caller's output that no run may touch, and their value.
constexpr int kGuardBytes = 4096;
constexpr uint8_t kGuard = 0xa5;

// Arms the device's own fault injection just before the n-th request of one number, so that a step
// in the middle of a run fails.
class FaultArming {
 public:
  explicit FaultArming(HookedIpu* node) : node_(node) {}
  void Observe(unsigned long request, bool before) {
    if (before && countdown_ > 0 && request == request_ && --countdown_ == 0) {
      node_->ipu().FailNextRequests(request, error_);
    }
  }
  // The `nth` request (from 1) of number `request` from now on fails with `error`.
  void FailNth(unsigned long request, int nth, int error) {
    request_ = request;
    countdown_ = nth;
    error_ = error;
  }

 private:
  HookedIpu* node_;
  unsigned long request_ = 0;
  int countdown_ = 0;
  int error_ = 0;
};

class OcrRecognizerIpuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ipu_ = api_executor_testing::StartExecutorDevice();
    ASSERT_NE(ipu_, nullptr);
    node_ = std::make_shared<HookedIpu>(ipu_);
    faults_ = std::make_unique<FaultArming>(node_.get());
    node_->set_hook([this](unsigned long request, bool before) {
      faults_->Observe(request, before);
      if (observer_) observer_(request, before);
    });
    platform::RegisterDevice("/dev/tessarel", node_);
    // A death test's child (a new run of this program) works in its parent's folder, which the
    // parent removes.
    if (const char* parent_folder = getenv(kFolderVariable)) {
      folder_ = parent_folder;
    } else {
      char folder[] = "/tmp/ocr-recognizer-ipu-XXXXXX";
      ASSERT_NE(mkdtemp(folder), nullptr);
      folder_ = folder;
      owns_folder_ = true;
      setenv(kFolderVariable, folder_.c_str(), 1);
    }
    model_dir_ = folder_ + "/model";
    pcg_base_ = folder_ + "/pcgs";
    ASSERT_TRUE(mkdir(model_dir_.c_str(), 0755) == 0 || errno == EEXIST);
    // The replicas' buffer names as the installed graphs have them.
    ASSERT_TRUE(WriteRecognizerTestModel(model_dir_, "text_recognizer_latin_pisa_oskel.cfg",
                                         {"__INOUT0", "__INOUT10", "__INOUT20", "__INOUT30"},
                                         {"__INOUT16", "__INOUT56", "__INOUT36", "__INOUT76"}));
    for (const char* file : {"text_recognizer_ja_pisa_oskel.cfg", "text_recognizer_zh_pisa_oskel.cfg"}) {
      ASSERT_TRUE(WriteRecognizerTestModel(model_dir_, file, {"__INOUT0", "__INOUT10"}, {"__INOUT30", "__INOUT40"}));
    }
    setenv("ML_IPU_PRECOMPILED_GRAPH_PATH", pcg_base_.c_str(), 1);
    setenv(OcrRecognizerIpu::kModelDirVariable, model_dir_.c_str(), 1);
    base_testing::TakeAndroidLog();
  }
  void TearDown() override {
    node_->set_hook(nullptr);
    sched_param normal = {};
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
    base_flags::SetFlag(&FLAGS_use_pregenerated_pcgs, true);
    base_logging::FLAGS_v = 0;
    unsetenv("ML_IPU_PRECOMPILED_GRAPH_PATH");
    unsetenv(OcrRecognizerIpu::kModelDirVariable);
    platform::UnregisterDevice("/dev/tessarel");
    if (owns_folder_) {
      unsetenv(kFolderVariable);
      const std::string remove = "rm -rf '" + folder_ + "'";
      EXPECT_EQ(system(remove.c_str()), 0);
    }
  }

  // A device buffer of `size` bytes from the default allocator, freed with the object.
  struct Buffer {
    UlxMemoryAllocator* allocator = nullptr;
    UlxDeviceBufferHandle handle = nullptr;
    size_t size = 0;
    ~Buffer() {
      if (handle != nullptr) UlxDeleteDeviceBuffer(handle);
      if (allocator != nullptr) UlxDeleteMemoryAllocator(allocator);
    }
    void Write(const std::vector<uint8_t>& bytes) {
      void* address = nullptr;
      ASSERT_EQ(UlxLockDeviceBuffer(handle, &address), ULX_SUCCESS);
      std::memcpy(address, bytes.data(), bytes.size());
      ASSERT_EQ(UlxUnlockDeviceBuffer(handle), ULX_SUCCESS);
    }
    std::vector<uint8_t> Read() const {
      void* address = nullptr;
      std::vector<uint8_t> bytes(size);
      EXPECT_EQ(UlxLockDeviceBuffer(handle, &address), ULX_SUCCESS);
      std::memcpy(bytes.data(), address, size);
      EXPECT_EQ(UlxUnlockDeviceBuffer(handle), ULX_SUCCESS);
      return bytes;
    }
  };
  static std::unique_ptr<Buffer> MakeBuffer(size_t size) {
    auto buffer = std::make_unique<Buffer>();
    buffer->size = size;
    EXPECT_EQ(UlxGetMemoryAllocator(ULX_MEMORY_ALLOCATOR_DEFAULT, &buffer->allocator), ULX_SUCCESS);
    EXPECT_EQ(UlxCreateDeviceBufferManaged(buffer->allocator, size, 64, 0, 0, &buffer->handle), ULX_SUCCESS);
    return buffer;
  }

  // A batch of random lines and an output buffer filled with the guard value (its results and the
  // guard bytes after them).
  struct Batch {
    int size;
    std::vector<uint8_t> lines;
    std::unique_ptr<Buffer> input;
    std::unique_ptr<Buffer> output;
  };
  static Batch MakeBatch(int batch_size, uint32_t seed) {
    Batch batch;
    batch.size = batch_size;
    std::mt19937 rng(seed);
    batch.lines.resize(static_cast<size_t>(batch_size) * kLineBytes);
    for (uint8_t& v : batch.lines) v = static_cast<uint8_t>(rng());
    batch.input = MakeBuffer(batch.lines.size());
    batch.input->Write(batch.lines);
    batch.output = MakeBuffer(static_cast<size_t>(batch_size) * kSteps * kStepBytes + kGuardBytes);
    batch.output->Write(std::vector<uint8_t>(batch.output->size, kGuard));
    return batch;
  }

  // Every value of every step of every line in the caller's step-major layout as the programs
  // compute it with the late-bound values of the two jobs, and every guard byte untouched.
  static void ExpectResults(const Batch& batch, int cnn_late, int lstm_late) {
    const std::vector<uint8_t> out = batch.output->Read();
    int wrong = 0;
    for (int t = 0; t < kSteps; ++t) {
      for (int n = 0; n < batch.size; ++n) {
        for (int c = 0; c < 32; ++c) {
          const size_t at = (static_cast<size_t>(t) * batch.size + n) * 32 + c;
          const uint16_t got = static_cast<uint16_t>(out[2 * at] | (out[2 * at + 1] << 8));
          const uint16_t expected =
              ExpectedRecognizerValue(&batch.lines[static_cast<size_t>(n) * kLineBytes], t, c, cnn_late, lstm_late);
          if (got != expected && ++wrong <= 8) {
            ADD_FAILURE() << "line " << n << " step " << t << " value " << c << ": " << got << ", expected "
                          << expected;
          }
        }
      }
    }
    EXPECT_EQ(wrong, 0) << "of " << batch.size * kSteps * 32;
    for (int i = 0; i < kGuardBytes; ++i) {
      ASSERT_EQ(out[static_cast<size_t>(batch.size) * kSteps * kStepBytes + i], kGuard) << "guard byte " << i;
    }
  }

  static void ExpectIdle(const OcrRecognizerIpu& recognizer) {
    EXPECT_EQ(recognizer.device(), nullptr);
    EXPECT_FALSE(recognizer.jobs_created());
    EXPECT_FALSE(recognizer.repeating_job_state().set);
    EXPECT_EQ(recognizer.cnn_input_buffer(), nullptr);
    EXPECT_EQ(recognizer.cnn_to_lstm_buffer(), nullptr);
    EXPECT_EQ(recognizer.lstm_output_buffer(0), nullptr);
    EXPECT_EQ(recognizer.lstm_output_buffer(1), nullptr);
  }

  // Runs a batch and checks the results, the context's return and the buffers' release.
  static void RunAndCheck(OcrRecognizerIpu* recognizer, int batch_size, int cnn_late, int lstm_late, uint32_t seed) {
    SCOPED_TRACE(recognizer->model_name() + " batch size " + std::to_string(batch_size));
    Batch batch = MakeBatch(batch_size, seed);
    std::unique_ptr<IpuContext> context = ApiExecutor::ObtainContext();
    ASSERT_NE(context, nullptr);
    ASSERT_EQ(recognizer->Run(batch.input->handle, batch.output->handle, batch_size, &context), ULX_SUCCESS);
    EXPECT_NE(context, nullptr);
    ExpectIdle(*recognizer);
    ExpectResults(batch, cnn_late, lstm_late);
  }

  std::shared_ptr<platform::SimulatedIpu> ipu_;
  std::shared_ptr<HookedIpu> node_;
  std::unique_ptr<FaultArming> faults_;
  HookedIpu::Hook observer_;
  static constexpr char kFolderVariable[] = "OCR_RECOGNIZER_IPU_TEST_FOLDER";
  std::string folder_;
  bool owns_folder_ = false;
  std::string model_dir_;
  std::string pcg_base_;
};

TEST_F(OcrRecognizerIpuTest, Smoke) {
  std::unique_ptr<OcrRecognizerIpuLatin> recognizer = OcrRecognizerIpu::Create<OcrRecognizerIpuLatin>();
  ASSERT_NE(recognizer, nullptr);
  RunAndCheck(recognizer.get(), 1, 1, 1, 1);
}

}  // namespace
}  // namespace tessarel_nn
