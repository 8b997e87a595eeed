// The text detector on the simulated IPU with program execution, behind the real compiler, host API
// and hardware abstraction. The test's model directory holds a configuration of the detector's
// geometry (eight 128 x 256 inputs of 16-bit components, one 16 x 128 output of 7 channels of 8
// bits, the late-bound launch count) whose one program computes, for the image in input k and the
// cell (r, x) in output row 16 k + r: channel c = (byte (c mod 2) of the image's component
// (x, 32 k + 2 r) + c + the late-bound value) mod 256. The expected output follows from the pixels
// the test wrote, image by image and cell by cell.
#include "ml/ocr/ipu/ocr_detector_ipu.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "ipu/host_api/memory_allocator.h"
#include "ipu/host_api/tester/api_executor_test_fixture.h"

namespace {

using ::api_executor_testing::kLogVerbose1;
using ::api_executor_testing::kServerNode;
using ::api_executor_testing::kStartStp;
using ::api_executor_testing::LinkServerNode;
using ::host_api_testing::kLogError;
using ::host_api_testing::kLogInfo;
using ::host_api_testing::TakeLogLines;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr unsigned long kInterruptWait = 0xc018700b;
constexpr int kImageBytes = tessarel_nn::kDetectorInputBytesPerImage;
constexpr int kResultBytes = tessarel_nn::kDetectorOutputBytesPerImage;
// Bytes after the caller's output that no run may touch, and their value.
constexpr int kGuardBytes = 4096;
constexpr uint8_t kGuard = 0xa5;

// The test's detector program (see the head of this file).
std::string DetectorProgram() {
  const std::string range = " [0..4294967295][0..4294967295] -1 -1 16\n";
  std::string text = "[detector]\n!visa\n";
  for (int k = 0; k < 8; ++k) {
    text += ".buffer __INOUT" + std::to_string(k) + " IN[" + std::to_string(k) + "].b16 1/1:2/1 [0..0][0..0][0..0]" +
            range;
  }
  text += ".buffer __INOUT10 OUT[8].b8 1/1:1/1 [0..0][0..0][0..6]" + range;
  text += ".buffer __brenmoor_preload_buffer0 CONST[9].b16 1/1:1/1 [0..0][0..0][0..0]" + range;
  for (int k = 0; k < 8; ++k) {
    text += "input.b16 t" + std::to_string(k + 1) + " <- __INOUT" + std::to_string(k) + ", x, 1, 0, 1, y, 2, 0, 1, 0;\n";
  }
  // The image of this row: input y / 16.
  text += "shr.b16 t9 <- y, 4;\n";
  std::string value = "t1";
  for (int k = 1; k < 8; ++k) {
    const std::string is_k = "t" + std::to_string(10 + 2 * k), chosen = "t" + std::to_string(11 + 2 * k);
    text += "seq.b16 " + is_k + " <- t9, " + std::to_string(k) + ";\nsel.b16 " + chosen + " <- " + is_k + ", t" +
            std::to_string(k + 1) + ", " + value + ";\n";
    value = chosen;
  }
  text += "ldc.b16 st1 <- __brenmoor_preload_buffer0, 0;\n";
  text += "and.b16 t30 <- " + value + ", 255;\nshr.b16 t31 <- " + value + ", 8;\n";
  for (int c = 0; c < 7; ++c) {
    const std::string sum = "t" + std::to_string(32 + 3 * c), plus = "t" + std::to_string(33 + 3 * c),
                      byte = "t" + std::to_string(34 + 3 * c);
    text += "add.b16 " + sum + " <- " + (c % 2 == 0 ? "t30" : "t31") + ", st1;\nadd.b16 " + plus + " <- " + sum +
            ", " + std::to_string(c) + ";\nand.b16 " + byte + " <- " + plus + ", 255;\noutput.b8 __INOUT10, x, 1, 0, 1, y, 1, 0, 1, " +
            std::to_string(c) + " <- " + byte + ";\n";
  }
  return text + "terminate.b16;\n";
}

std::string DetectorConfig() {
  std::string inputs, data;
  for (int k = 0; k < 8; ++k) {
    const std::string name = "__INOUT" + std::to_string(k);
    inputs += "input_parameter { name: \"" + name + "\" width: 128 height: 256 }\n";
    data += "input { name: \"" + name + "\" pattern: XYZ }\n";
  }
  return "test {\n name: \"detector\"\n pipeline {\n  isa_filename: \"detector.visa\"\n" + inputs +
         "  input_parameter { name: \"__brenmoor_preload_buffer0\" width: 1 height: 1 }\n"
         "  output_parameter { name: \"__INOUT10\" width: 16 height: 128 components: 7 bits_per_component: 8 }\n"
         " }\n input_set {\n" + data + "  input { name: \"__brenmoor_preload_buffer0\" value: 1 }\n }\n}\n";
}

// The expected result of `image` (65536 bytes, row-major 256 x 256) in input slot `k` with the
// late-bound value `late`.
std::vector<uint8_t> ExpectedResult(const uint8_t* image, int k, int late) {
  std::vector<uint8_t> result(kResultBytes);
  for (int r = 0; r < 16; ++r) {
    for (int x = 0; x < 16; ++x) {
      for (int c = 0; c < 7; ++c) {
        const uint8_t byte = image[(32 * k + 2 * r) * 256 + 2 * x + c % 2];
        result[(r * 16 + x) * 7 + c] = static_cast<uint8_t>(byte + c + late);
      }
    }
  }
  return result;
}

class OcrDetectorIpuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_testing::InstallAndroidLogCapture();
    platform::InstallSimulatedIonIfAbsent();
    if (platform::FindDevice(kServerNode) == nullptr) {
      platform::RegisterDevice(kServerNode, std::make_shared<LinkServerNode>());
    }
    FLAGS_hwcfg = "";
    FLAGS_trace_dir = "";
    base_flags::SetFlag(&FLAGS_use_pregenerated_pcgs, false);
    ipu_ = std::make_shared<platform::SimulatedIpu>();
    ASSERT_TRUE(platform::EnableStencilExecution(*ipu_));
    platform::RegisterDevice("/dev/tessarel", ipu_);
    char folder[] = "/tmp/ocr-detector-ipu-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    model_dir_ = folder_ + "/model";
    pcg_base_ = folder_ + "/pcgs";
    ASSERT_EQ(mkdir(model_dir_.c_str(), 0755), 0);
    std::ofstream(model_dir_ + "/detector.visa") << DetectorProgram();
    std::ofstream(model_dir_ + "/" + OcrDetectorIpu::kConfigFileName) << DetectorConfig();
    setenv("ML_IPU_PRECOMPILED_GRAPH_PATH", pcg_base_.c_str(), 1);
    setenv(OcrDetectorIpu::kModelDirVariable, model_dir_.c_str(), 1);
    base_testing::TakeAndroidLog();
  }
  void TearDown() override {
    sched_param normal = {};
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
    base_flags::SetFlag(&FLAGS_use_pregenerated_pcgs, true);
    base_logging::FLAGS_v = 0;
    unsetenv("ML_IPU_PRECOMPILED_GRAPH_PATH");
    unsetenv(OcrDetectorIpu::kModelDirVariable);
    platform::UnregisterDevice("/dev/tessarel");
    const std::string remove = "rm -rf '" + folder_ + "'";
    EXPECT_EQ(system(remove.c_str()), 0);
  }

  // A device buffer of `size` bytes from the default allocator, freed by the fixture.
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

  // A batch of random images and an output buffer filled with the guard value (its results and the
  // guard bytes after them).
  struct Batch {
    int size;
    std::vector<uint8_t> images;
    std::unique_ptr<Buffer> input;
    std::unique_ptr<Buffer> output;
  };
  static Batch MakeBatch(int batch_size, uint32_t seed) {
    Batch batch;
    batch.size = batch_size;
    std::mt19937 rng(seed);
    batch.images.resize(static_cast<size_t>(batch_size) * kImageBytes);
    for (uint8_t& v : batch.images) v = static_cast<uint8_t>(rng());
    batch.input = MakeBuffer(batch.images.size());
    batch.input->Write(batch.images);
    batch.output = MakeBuffer(static_cast<size_t>(batch_size) * kResultBytes + kGuardBytes);
    batch.output->Write(std::vector<uint8_t>(batch.output->size, kGuard));
    return batch;
  }

  // Every result of the batch as the program computes it with the late-bound value `late`, and
  // every guard byte untouched.
  static void ExpectResults(const Batch& batch, int late) {
    const std::vector<uint8_t> out = batch.output->Read();
    int wrong = 0;
    for (int n = 0; n < batch.size; ++n) {
      const std::vector<uint8_t> expected =
          ExpectedResult(&batch.images[static_cast<size_t>(n) * kImageBytes], n % 8, late);
      for (int i = 0; i < kResultBytes; ++i) {
        const uint8_t got = out[static_cast<size_t>(n) * kResultBytes + i];
        if (got != expected[i] && ++wrong <= 8) {
          ADD_FAILURE() << "image " << n << " byte " << i << " (cell " << i / 7 << ", channel " << i % 7
                        << "): " << int{got} << ", expected " << int{expected[i]};
        }
      }
    }
    EXPECT_EQ(wrong, 0) << "of " << batch.size * kResultBytes;
    for (int i = 0; i < kGuardBytes; ++i) {
      ASSERT_EQ(out[static_cast<size_t>(batch.size) * kResultBytes + i], kGuard) << "guard byte " << i;
    }
  }

  // Runs a batch and checks the results, the context's return and the output buffers' release.
  static void RunAndCheck(OcrDetectorIpu* detector, int batch_size, int late, uint32_t seed) {
    SCOPED_TRACE("batch size " + std::to_string(batch_size));
    Batch batch = MakeBatch(batch_size, seed);
    std::unique_ptr<IpuContext> context = ApiExecutor::ObtainContext();
    ASSERT_NE(context, nullptr);
    ASSERT_EQ(detector->Run(batch.input->handle, batch.output->handle, batch_size, &context), ULX_SUCCESS);
    EXPECT_NE(context, nullptr);
    EXPECT_EQ(detector->model_output_ipu_buffer(0), nullptr);
    EXPECT_EQ(detector->model_output_ipu_buffer(1), nullptr);
    ExpectResults(batch, late);
  }

  std::shared_ptr<platform::SimulatedIpu> ipu_;
  std::string folder_;
  std::string model_dir_;
  std::string pcg_base_;
};

// On the job queue (the link's server node exists): the late-bound value is the number of launches.
TEST_F(OcrDetectorIpuTest, RunsBatchesOnTheJobQueue) {
  std::unique_ptr<OcrDetectorIpu> detector = OcrDetectorIpu::Create();
  ASSERT_NE(detector, nullptr);
  ASSERT_TRUE(detector->asynchronous());
  uint32_t seed = 1;
  for (int batch_size : {1, 8, 9, 100, 21}) RunAndCheck(detector.get(), batch_size, (batch_size + 7) / 8, seed++);
}

}  // namespace
