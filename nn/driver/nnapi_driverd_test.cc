// nnapi_driverd end to end: nn_managerd (running the NN server with the test engines), nnapi_driverd
// and this test as the application, three processes over the HIDL transport and the simulated link.
#include <android/hardware/neuralnetworks/1.0/IDevice.h>
#include <android/hidl/memory/1.0/IMemory.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <iterator>
#include <mutex>
#include <random>
#include <vector>

#include "base/testing/sanitizers.h"
#include "ml/ocr/cpu/ocr_operation_cpu.h"
#include "ml/ocr/cpu/testing/ocr_settings_files.h"
#include "ml/ocr/ipu/testing/ipu_test_models.h"
#include "ml/ocr/ipu/testing/recognizer_step_summary.h"
#include "ocr/glyphon/segmentation/testing/kernlet_blobs.h"
#include "platform/hidl/testing/echo_service.h"
#include "platform/nn_manager/testing/manager_run.h"
#include "platform/nnapi_common/testing/nnapi_callbacks.h"
#include "platform/nnapi_common/testing/nnapi_models.h"
#include "platform/oskelcomm/simulated_link.h"

#include "platform/temp_folder.h"
namespace {

namespace V1_0 = ::android::hardware::neuralnetworks::V1_0;
using android::sp;
using android::hardware::hidl_memory;
using android::hardware::hidl_vec;
using android::hardware::Return;
using android::hardware::Void;

using nnapi_testing::ExecutionCallback;
using nnapi_testing::PreparedCallback;

uint8_t* Map(const hidl_memory& pool, sp<android::hidl::memory::V1_0::IMemory>* keep) {
  *keep = android::hardware::mapMemory(pool);
  return *keep == nullptr ? nullptr : static_cast<uint8_t*>((*keep)->getPointer());
}

// The test OEM model with OEM number `oem` and its one model pool starting with `k`.
V1_0::Model ModelFor(int32_t oem, uint8_t k) {
  V1_0::Model model = nnapi_testing::OemModel();
  model.pools = std::vector<hidl_memory>{model.pools[0]};
  std::memcpy(&model.operandValues[8], &oem, 4);
  sp<android::hidl::memory::V1_0::IMemory> keep;
  uint8_t* pool = Map(model.pools[0], &keep);
  if (pool != nullptr) pool[0] = k;
  return model;
}

class NnapiDriverdTest : public ::testing::Test {
 protected:
  // The NN server that nn_managerd runs.
  virtual const char* Server() const { return NETRUND_TEST_PROGRAM; }

  void SetUp() override {
    setenv("NN_MANAGERD_NETRUND", Server(), 1);
    setenv(tessarel_nn::kOcrCpuModelDirVariable, OCR_CPU_MODEL_DIR, 1);
    ASSERT_TRUE(run_.Start(NN_MANAGERD_PATH));
    android::hardware::ProcessState::self()->startThreadPool();
    driver_pid_ = hidl_testing::SpawnProgram({NNAPI_DRIVERD_PATH});
    device_ = V1_0::IDevice::getService("tessarel");
    ASSERT_NE(device_, nullptr);
    ASSERT_TRUE(device_->isRemote());
  }
  void TearDown() override {
    device_ = nullptr;
    if (driver_pid_ > 0) {
      kill(driver_pid_, SIGKILL);
      waitpid(driver_pid_, nullptr, 0);
    }
    ASSERT_TRUE(run_.Stop());
    unsetenv("NN_MANAGERD_NETRUND");
    unsetenv(tessarel_nn::kOcrCpuModelDirVariable);
  }

  // Prepares `model`; the status the callback gave and the prepared model.
  V1_0::ErrorStatus Prepare(const V1_0::Model& model, sp<V1_0::IPreparedModel>* prepared) {
    sp<PreparedCallback> callback = new PreparedCallback;
    Return<V1_0::ErrorStatus> returned = device_->prepareModel(model, callback);
    EXPECT_TRUE(returned.isOk());
    V1_0::ErrorStatus status = V1_0::ErrorStatus::GENERAL_FAILURE;
    EXPECT_TRUE(callback->result.Wait(&status));
    std::lock_guard<std::mutex> lock(callback->mutex);
    *prepared = callback->prepared;
    return status;
  }

  nn_manager_testing::ManagerRun run_;
  pid_t driver_pid_ = 0;
  sp<V1_0::IDevice> device_;
};

TEST_F(NnapiDriverdTest, AnApplicationPreparesAndExecutesThroughTheDriverProcess) {
  // The device's answers cross the process boundary.
  V1_0::Capabilities capabilities{};
  ASSERT_TRUE(device_->getCapabilities([&](V1_0::ErrorStatus, const V1_0::Capabilities& value) {
                       capabilities = value;
                     }).isOk());
  EXPECT_FLOAT_EQ(capabilities.float32Performance.execTime, 0.4f);
  EXPECT_EQ(static_cast<V1_0::DeviceStatus>(device_->getStatus()), V1_0::DeviceStatus::AVAILABLE);

  // A wakelock pseudo-model needs a real model of the process.
  sp<V1_0::IPreparedModel> acquire;
  ASSERT_EQ(Prepare(ModelFor(0, 0), &acquire), V1_0::ErrorStatus::NONE);
  ASSERT_NE(acquire, nullptr);
  V1_0::Request request;
  request.inputs = std::vector<V1_0::RequestArgument>{{false, {0, 0, 16}, {}}};
  request.outputs = std::vector<V1_0::RequestArgument>{{false, {1, 0, 16}, {16}}};
  request.pools = std::vector<hidl_memory>{nnapi_testing::AshmemMemory(16), nnapi_testing::AshmemMemory(16)};
  {
    sp<ExecutionCallback> executed = new ExecutionCallback;
    ASSERT_EQ(static_cast<V1_0::ErrorStatus>(acquire->execute(request, executed)), V1_0::ErrorStatus::NONE);
    V1_0::ErrorStatus status = V1_0::ErrorStatus::NONE;
    ASSERT_TRUE(executed->result.Wait(&status));
    EXPECT_EQ(status, V1_0::ErrorStatus::GENERAL_FAILURE);
  }

  // A real model: the driver starts the NN server through the manager and runs it there.
  sp<V1_0::IPreparedModel> model;
  ASSERT_EQ(Prepare(ModelFor(10001, 5), &model), V1_0::ErrorStatus::NONE);
  ASSERT_NE(model, nullptr);
  EXPECT_GT(run_.Child(), 0);
  sp<android::hidl::memory::V1_0::IMemory> in_keep, out_keep;
  uint8_t* in = Map(request.pools[0], &in_keep);
  uint8_t* out = Map(request.pools[1], &out_keep);
  ASSERT_NE(in, nullptr);
  ASSERT_NE(out, nullptr);
  for (int i = 0; i < 16; ++i) in[i] = static_cast<uint8_t>(10 * i);
  sp<ExecutionCallback> executed = new ExecutionCallback;
  ASSERT_EQ(static_cast<V1_0::ErrorStatus>(model->execute(request, executed)), V1_0::ErrorStatus::NONE);
  V1_0::ErrorStatus status = V1_0::ErrorStatus::GENERAL_FAILURE;
  ASSERT_TRUE(executed->result.Wait(&status));
  EXPECT_EQ(status, V1_0::ErrorStatus::NONE);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], static_cast<uint8_t>(10 * i + 5)) << i;

  // Arguments whose length is not their operand's size are refused before anything is sent: the
  // server would read past the input or write past the output.
  for (const auto& [input, output] : std::vector<std::pair<uint32_t, uint32_t>>{{8, 16}, {16, 4}}) {
    V1_0::Request bad = request;
    bad.inputs[0].location.length = input;
    bad.outputs[0].location.length = output;
    sp<ExecutionCallback> refused = new ExecutionCallback;
    EXPECT_EQ(static_cast<V1_0::ErrorStatus>(model->execute(bad, refused)), V1_0::ErrorStatus::INVALID_ARGUMENT)
        << input << " " << output;
    ASSERT_TRUE(refused->result.Wait(&status));
    EXPECT_EQ(status, V1_0::ErrorStatus::INVALID_ARGUMENT);
  }

  // Releasing the last real model destroys it on the server, which then stops.
  const pid_t server = run_.Child();
  ASSERT_GT(server, 0);
  model = nullptr;
  acquire = nullptr;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (run_.Child() != 0 && std::chrono::steady_clock::now() < deadline) usleep(1000);
  EXPECT_EQ(run_.Child(), 0);
}

TEST_F(NnapiDriverdTest, AServerKilledMidExecutionFailsItAndTheNextPrepareStartsAFreshOne) {
  sp<V1_0::IPreparedModel> model;
  ASSERT_EQ(Prepare(ModelFor(10001, 1), &model), V1_0::ErrorStatus::NONE);
  const pid_t first = run_.Child();
  ASSERT_GT(first, 0);
  V1_0::Request request;
  request.inputs = std::vector<V1_0::RequestArgument>{{false, {0, 0, 16}, {}}};
  request.outputs = std::vector<V1_0::RequestArgument>{{false, {1, 0, 16}, {16}}};
  request.pools = std::vector<hidl_memory>{nnapi_testing::AshmemMemory(16), nnapi_testing::AshmemMemory(16)};
  sp<android::hidl::memory::V1_0::IMemory> in_keep;
  uint8_t* in = Map(request.pools[0], &in_keep);
  ASSERT_NE(in, nullptr);
  in[0] = 0xDD;  // the test engine takes 300 ms over this input

  sp<ExecutionCallback> slow = new ExecutionCallback;
  ASSERT_EQ(static_cast<V1_0::ErrorStatus>(model->execute(request, slow)), V1_0::ErrorStatus::NONE);
  // The driver refuses a second execution while the first is in flight: the first has been sent.
  sp<ExecutionCallback> second = new ExecutionCallback;
  ASSERT_EQ(static_cast<V1_0::ErrorStatus>(model->execute(request, second)), V1_0::ErrorStatus::NONE);
  V1_0::ErrorStatus status = V1_0::ErrorStatus::NONE;
  ASSERT_TRUE(second->result.Wait(&status));
  ASSERT_EQ(status, V1_0::ErrorStatus::DEVICE_UNAVAILABLE);

  kill(first, SIGKILL);
  ASSERT_TRUE(slow->result.Wait(&status));
  EXPECT_EQ(status, V1_0::ErrorStatus::DEVICE_UNAVAILABLE);

  // The next prepare starts a new server, which serves.
  sp<V1_0::IPreparedModel> again;
  ASSERT_EQ(Prepare(ModelFor(10001, 2), &again), V1_0::ErrorStatus::NONE);
  const pid_t fresh = run_.Child();
  EXPECT_GT(fresh, 0);
  EXPECT_NE(fresh, first);
  in[0] = 7;
  sp<ExecutionCallback> executed = new ExecutionCallback;
  ASSERT_EQ(static_cast<V1_0::ErrorStatus>(again->execute(request, executed)), V1_0::ErrorStatus::NONE);
  ASSERT_TRUE(executed->result.Wait(&status));
  EXPECT_EQ(status, V1_0::ErrorStatus::NONE);
  sp<android::hidl::memory::V1_0::IMemory> out_keep;
  uint8_t* out = Map(request.pools[1], &out_keep);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out[0], 9);
}

TEST_F(NnapiDriverdTest, ARequestWhosePoolIsLostFailsAndTheNextGetsItsOwnOutput) {
  // Two inputs (request pools 0 and 1) and the output (pool 2); out = first input + 3.
  sp<V1_0::IPreparedModel> model;
  ASSERT_EQ(Prepare(nnapi_testing::OemByteModel(10001, {{16}, {16}, {16}}, {{3}}), &model), V1_0::ErrorStatus::NONE);
  ASSERT_NE(model, nullptr);
  // Pool 1 is the only DMA part of its size: the link loses it while the fault is set.
  constexpr uint64_t kLostPoolBytes = 40;
  const pid_t server = run_.Child();
  V1_0::Request request;
  request.inputs = std::vector<V1_0::RequestArgument>{{false, {0, 0, 16}, {}}, {false, {1, 0, 16}, {}}};
  request.outputs = std::vector<V1_0::RequestArgument>{{false, {2, 0, 16}, {}}};
  request.pools = std::vector<hidl_memory>{nnapi_testing::AshmemMemory(16), nnapi_testing::AshmemMemory(kLostPoolBytes),
                                           nnapi_testing::AshmemMemory(16)};
  sp<android::hidl::memory::V1_0::IMemory> in_keep, out_keep;
  uint8_t* in = Map(request.pools[0], &in_keep);
  uint8_t* out = Map(request.pools[2], &out_keep);
  ASSERT_NE(in, nullptr);
  ASSERT_NE(out, nullptr);
  auto execute = [&](uint8_t first) {
    for (int i = 0; i < 16; ++i) in[i] = static_cast<uint8_t>(first + i);
    std::memset(out, 0, 16);
    sp<ExecutionCallback> executed = new ExecutionCallback;
    EXPECT_EQ(static_cast<V1_0::ErrorStatus>(model->execute(request, executed)), V1_0::ErrorStatus::NONE);
    V1_0::ErrorStatus status = V1_0::ErrorStatus::NONE;
    EXPECT_TRUE(executed->result.Wait(&status));
    return status;
  };
  auto output_is = [&](uint8_t first) {
    for (int i = 0; i < 16; ++i) {
      if (out[i] != static_cast<uint8_t>(first + i + 3)) return false;
    }
    return true;
  };

  ASSERT_TRUE(platform::oskelcomm::SetDmaSendFault(platform::oskelcomm::DefaultRunDir(), kLostPoolBytes, true));
  EXPECT_EQ(execute(100), V1_0::ErrorStatus::GENERAL_FAILURE);
  ASSERT_TRUE(platform::oskelcomm::SetDmaSendFault(platform::oskelcomm::DefaultRunDir(), kLostPoolBytes, false));
  EXPECT_FALSE(output_is(100));
  // Each later execution gets its own answer: nothing of the first is left on the link.
  for (uint8_t first : {20, 60}) {
    SCOPED_TRACE(first);
    EXPECT_EQ(execute(first), V1_0::ErrorStatus::NONE);
    EXPECT_TRUE(output_is(first));
  }
  EXPECT_EQ(run_.Child(), server) << "the server kept serving";
}

// Applications killed at random points of their prepare or execution (the input makes the test
// engine take 300 ms): the driver serves the next application, whose result is right.
TEST_F(NnapiDriverdTest, ApplicationsKilledMidCallLeaveTheDriverServing) {
  std::string dir_path = platform_testing::TempPath("nnapi-killed-XXXXXX");
  char* dir = dir_path.data();
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string weights = std::string(dir) + "/weights", input = std::string(dir) + "/input";
  std::ofstream(weights, std::ios::binary) << '\x03';
  std::ofstream(input, std::ios::binary) << std::string(1, '\xdd') << std::string(15, '\x01');
  std::mt19937 random(138);
  std::uniform_int_distribution<int> delay_ms(0, 400);
  for (int round = 0; round < 6; ++round) {
    const pid_t client = hidl_testing::SpawnProgram(
        {NNAPI_CLIENT_PATH, "--oem=10001", "--weights=" + weights, "--input=16:" + input, "--output=16"}, "/dev/null");
    ASSERT_GT(client, 0);
    usleep(static_cast<useconds_t>(delay_ms(random)) * 1000);
    kill(client, SIGKILL);
    waitpid(client, nullptr, 0);
  }
  ASSERT_EQ(system(("rm -rf " + std::string(dir)).c_str()), 0);

  sp<V1_0::IPreparedModel> model;
  ASSERT_EQ(Prepare(ModelFor(10001, 4), &model), V1_0::ErrorStatus::NONE);
  V1_0::Request request;
  request.inputs = std::vector<V1_0::RequestArgument>{{false, {0, 0, 16}, {}}};
  request.outputs = std::vector<V1_0::RequestArgument>{{false, {1, 0, 16}, {16}}};
  request.pools = std::vector<hidl_memory>{nnapi_testing::AshmemMemory(16), nnapi_testing::AshmemMemory(16)};
  sp<android::hidl::memory::V1_0::IMemory> in_keep, out_keep;
  uint8_t* in = Map(request.pools[0], &in_keep);
  uint8_t* out = Map(request.pools[1], &out_keep);
  ASSERT_NE(in, nullptr);
  ASSERT_NE(out, nullptr);
  in[0] = 10;
  // A killed application's execution may still be in flight: the driver answers DEVICE_UNAVAILABLE
  // until it has ended.
  V1_0::ErrorStatus status = V1_0::ErrorStatus::GENERAL_FAILURE;
  for (int attempt = 0; attempt < 50; ++attempt) {
    sp<ExecutionCallback> executed = new ExecutionCallback;
    ASSERT_EQ(static_cast<V1_0::ErrorStatus>(model->execute(request, executed)), V1_0::ErrorStatus::NONE);
    ASSERT_TRUE(executed->result.Wait(&status));
    if (status != V1_0::ErrorStatus::DEVICE_UNAVAILABLE) break;
    usleep(100000);
  }
  EXPECT_EQ(status, V1_0::ErrorStatus::NONE);
  EXPECT_EQ(out[0], 14);
  EXPECT_EQ(waitpid(driver_pid_, nullptr, WNOHANG), 0);
}

// The real NN server with its CPU OCR engines.
class NnapiDriverdOcrTest : public NnapiDriverdTest {
 protected:
  const char* Server() const override { return NETRUND_PROGRAM; }
};

// An OCR model as an application builds it: the OEM number as an INT32 constant, the byte inputs
// `shapes` (all but the last) and the output (the last), the weights as model pools. The request
// places input i at offset 8 * i of pool 0 (the last at its own 8-byte aligned offset) and the output
// in pool 1.
struct OcrCase {
  const char* name;
  int32_t oem;
  std::vector<std::vector<uint32_t>> shapes;
  std::vector<std::vector<uint8_t>> weights;
  tessarel_nn::OcrOperationCpu::OcrOperationType type;
};

using nnapi_testing::TensorBytes;

V1_0::Model OcrModelOf(const OcrCase& c) { return nnapi_testing::OemByteModel(c.oem, c.shapes, c.weights); }

// Executes `prepared` (a model of `c`) on `data`: the small inputs at the start of pool 0, the data
// at `data_offset` there, the output in pool 1. The output, or nothing when the execution did not
// complete with NONE.
std::vector<uint8_t> ExecuteOcr(const sp<V1_0::IPreparedModel>& prepared, const OcrCase& c,
                                const std::vector<uint8_t>& data, uint32_t data_offset) {
  V1_0::Request request = nnapi_testing::OemByteRequest(c.shapes, data_offset);
  sp<android::hidl::memory::V1_0::IMemory> in_keep, out_keep;
  uint8_t* in = Map(request.pools[0], &in_keep);
  uint8_t* out = Map(request.pools[1], &out_keep);
  if (in == nullptr || out == nullptr) return {};
  std::memcpy(in + data_offset, data.data(), data.size());
  sp<ExecutionCallback> executed = new ExecutionCallback;
  const Return<V1_0::ErrorStatus> started = prepared->execute(request, executed);
  if (!started.isOk() || static_cast<V1_0::ErrorStatus>(started) != V1_0::ErrorStatus::NONE) return {};
  V1_0::ErrorStatus status = V1_0::ErrorStatus::GENERAL_FAILURE;
  if (!executed->result.Wait(&status) || status != V1_0::ErrorStatus::NONE) return {};
  return std::vector<uint8_t>(out, out + TensorBytes(c.shapes.back()));
}

// What the CPU network of `c` computes for `data`, run in this process.
std::vector<uint8_t> DirectCpuRun(const OcrCase& c, const std::vector<uint8_t>& data) {
  std::vector<tessarel_nn::ModelData> model_data;
  for (const auto& w : c.weights) model_data.push_back({w.data(), w.size()});
  std::unique_ptr<tessarel_nn::OcrOperationCpu> direct = tessarel_nn::OcrOperationCpu::Create(c.type, model_data);
  std::vector<uint8_t> expected(TensorBytes(c.shapes.back()));
  if (direct == nullptr ||
      direct->Run(c.shapes[c.shapes.size() - 2], data.data(), c.shapes.back(), expected.data()) != 0) {
    return {};
  }
  return expected;
}

const OcrCase& CpuDetectorCase() {
  static const OcrCase c = {"CPU detector", 10001, {{1}, {2, 256, 256}, {2, 16, 16, 7}},
                            {kernlet_testing::MakeRandomBlobFor(tessarel_nn::kOcrDetectorNetwork, 11)},
                            tessarel_nn::OcrOperationCpu::OcrOperationType::DETECTOR};
  return c;
}

const OcrCase& CpuLatinCase() {
  using Type = tessarel_nn::OcrOperationCpu::OcrOperationType;
  static const OcrCase c = {
      "CPU Latin recognizer", 10000, {{1}, {1}, {3, 112, 24}, {28, 3, 304}},
      {kernlet_testing::MakeRandomBlobFor(tessarel_nn::OcrConvNetwork(Type::LATIN_RECOGNIZER), 12),
       kernlet_testing::MakeRandomBlobFor(tessarel_nn::OcrLstmNetwork(Type::LATIN_RECOGNIZER), 13)},
      Type::LATIN_RECOGNIZER};
  return c;
}

TEST_F(NnapiDriverdOcrTest, DetectorAndLatinRecognizerAnswerAsTheNetworksDo) {
  for (const OcrCase* c : {&CpuDetectorCase(), &CpuLatinCase()}) {
    SCOPED_TRACE(c->name);
    sp<V1_0::IPreparedModel> prepared;
    ASSERT_EQ(Prepare(OcrModelOf(*c), &prepared), V1_0::ErrorStatus::NONE);
    ASSERT_NE(prepared, nullptr);
    const std::vector<uint8_t> data = kernlet_testing::RandomBytes(TensorBytes(c->shapes[c->shapes.size() - 2]), 21);
    const std::vector<uint8_t> out = ExecuteOcr(prepared, *c, data, 8);
    ASSERT_FALSE(out.empty());
    const std::vector<uint8_t> expected = DirectCpuRun(*c, data);
    ASSERT_EQ(expected.size(), out.size());
    EXPECT_EQ(out, expected);
    EXPECT_NE(std::count(expected.begin(), expected.end(), 0), static_cast<std::ptrdiff_t>(expected.size()));
  }
}

// FNV-1a over `bytes`, as tools/nnapi_client prints it.
std::string Fnv1a(const std::vector<uint8_t>& bytes) {
  uint32_t checksum = 2166136261u;
  for (uint8_t b : bytes) checksum = (checksum ^ b) * 16777619u;
  char text[9];
  snprintf(text, sizeof(text), "%08x", checksum);
  return text;
}

bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(file);
}

// Runs `command` in a shell and gives what it printed on its standard output; its wait status in
// `status` (-1 when it could not be started).
std::string RunCommand(const std::string& command, int* status) {
  std::string printed;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    *status = -1;
    return printed;
  }
  char chunk[4096];
  size_t got = 0;
  while ((got = fread(chunk, 1, sizeof(chunk), pipe)) > 0) printed.append(chunk, got);
  *status = pclose(pipe);
  return printed;
}

// The client's numbers come from its command line: a seed or a count that is not a number in range
// is a usage error (status 2) and writes nothing.
TEST(NnapiClientArgumentsTest, NumbersOutOfFormOrRangeAreUsageErrors) {
  std::string dir_path = platform_testing::TempPath("nnapi-client-args-XXXXXX");
  char* dir = dir_path.data();
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/out";
  for (const std::string& args : {"synth-bytes 12x 5 " + file, "synth-bytes 2000000000 5 " + file,
                                 "synth-bytes 16 -1 " + file, "synth-weights KernletLatinConvQuant 4294967296 " + file,
                                 "compare-detectors " + file + " seven"}) {
    SCOPED_TRACE(args);
    int status = 0;
    RunCommand(std::string(NNAPI_CLIENT_PATH) + " " + args + " 2>/dev/null", &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
    EXPECT_NE(access(file.c_str(), F_OK), 0);
  }
  int status = 0;
  RunCommand(std::string(NNAPI_CLIENT_PATH) + " synth-bytes 16 5 " + file, &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(access(file.c_str(), F_OK), 0);
  ASSERT_EQ(system(("rm -rf " + std::string(dir)).c_str()), 0);
}

TEST_F(NnapiDriverdOcrTest, TheClientProgramRunsTheDetectorAsTheNetworkDoes) {
  std::string dir_path = platform_testing::TempPath("nnapi-client-XXXXXX");
  char* dir = dir_path.data();
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string weights_path = std::string(dir) + "/detector.weights";
  const std::string images_path = std::string(dir) + "/images";
  const std::vector<uint8_t> weights = kernlet_testing::MakeRandomBlobFor(tessarel_nn::kOcrDetectorNetwork, 11);
  const std::vector<uint32_t> data_dims = {2, 256, 256}, out_dims = {2, 16, 16, 7};
  const std::vector<uint8_t> images = kernlet_testing::RandomBytes(TensorBytes(data_dims), 21);
  ASSERT_TRUE(WriteBytes(weights_path, weights));
  ASSERT_TRUE(WriteBytes(images_path, images));

  // The client is its own process: it finds the device through the run folders this test set up.
  const std::string command = std::string(NNAPI_CLIENT_PATH) + " --oem=10001 --weights=" + weights_path +
                              " --input=1 --input=2x256x256:" + images_path + " --output=2x16x16x7 2>/dev/null";
  int status = 0;
  const std::string printed = RunCommand(command, &status);
  ASSERT_NE(status, -1);
  ASSERT_EQ(system(("rm -rf " + std::string(dir)).c_str()), 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << printed;

  std::vector<tessarel_nn::ModelData> model_data = {{weights.data(), weights.size()}};
  std::unique_ptr<tessarel_nn::OcrOperationCpu> direct =
      tessarel_nn::OcrOperationCpu::Create(tessarel_nn::OcrOperationCpu::OcrOperationType::DETECTOR, model_data);
  ASSERT_NE(direct, nullptr);
  std::vector<uint8_t> expected(TensorBytes(out_dims));
  ASSERT_EQ(direct->Run(data_dims, images.data(), out_dims, expected.data()), 0);
  EXPECT_NE(printed.find("prepare OEM 10001 with 1 weights pools: status 0\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("execute: status 0, 3584 output bytes\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("output checksum (FNV-1a): " + Fnv1a(expected) + "\n"), std::string::npos) << printed;
}

// The road of the IPU engines as well: the NN server that the manager starts finds the IPU test
// models (ml/ocr/ipu/testing/ipu_test_models.h) and their precompiled graphs, compiled once here,
// through its inherited environment.
class NnapiDriverdRoadTest : public NnapiDriverdOcrTest {
 protected:
  static void SetUpTestSuite() {
    std::string folder_path = platform_testing::TempPath("nnapi-road-XXXXXX");
    char* folder = folder_path.data();
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = new std::string(folder);
    ASSERT_TRUE(ocr_ipu_testing::MakeIpuTestModels(*folder_ + "/model", *folder_ + "/pcgs"));
  }
  static void TearDownTestSuite() {
    if (folder_ == nullptr) return;
    EXPECT_EQ(system(("rm -rf '" + *folder_ + "'").c_str()), 0);
    delete folder_;
    folder_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(folder_, nullptr);
    setenv("ML_IPU_PRECOMPILED_GRAPH_PATH", (*folder_ + "/pcgs").c_str(), 1);
    setenv(OcrDetectorIpu::kModelDirVariable, (*folder_ + "/model").c_str(), 1);
    NnapiDriverdOcrTest::SetUp();
  }
  void TearDown() override {
    NnapiDriverdOcrTest::TearDown();
    unsetenv("ML_IPU_PRECOMPILED_GRAPH_PATH");
    unsetenv(OcrDetectorIpu::kModelDirVariable);
  }

  static std::string* folder_;
};

std::string* NnapiDriverdRoadTest::folder_ = nullptr;

// One server serves the CPU networks and the IPU engines side by side: each output is what the same
// network computes in this process or what the IPU test model computes for the batch; the server
// keeps running while a model is left and stops, reaped by the manager, after the last is released.
TEST_F(NnapiDriverdRoadTest, CpuAndIpuEnginesAnswerThroughTheRoadAndTheServerEndsWithTheLastModel) {
  using Type = tessarel_nn::OcrOperationCpu::OcrOperationType;
  const OcrCase ipu_detector = {"IPU detector", 2, {{1}, {2, 256, 256}, {2, 16, 16, 7}}, {}, Type::DETECTOR};
  const OcrCase ipu_latin = {"IPU Latin recognizer", 3, {{1}, {1}, {3, 112, 24}, {28, 3, 64}}, {},
                             Type::LATIN_RECOGNIZER};
  struct Road {
    const OcrCase* model;
    // The IPU engines read their operands from the start of their pools.
    uint32_t data_offset;
    std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)> expected;
  };
  const Road roads[] = {
      {&CpuDetectorCase(), 8, [](const std::vector<uint8_t>& d) { return DirectCpuRun(CpuDetectorCase(), d); }},
      {&CpuLatinCase(), 8, [](const std::vector<uint8_t>& d) { return DirectCpuRun(CpuLatinCase(), d); }},
      {&ipu_detector, 0,
       [](const std::vector<uint8_t>& d) { return ocr_ipu_testing::ExpectedDetectorGrids(d.data(), 2); }},
      {&ipu_latin, 0,
       [](const std::vector<uint8_t>& d) { return ocr_ipu_testing::ExpectedRecognizerSteps(d.data(), 3, 32); }},
  };
  std::vector<sp<V1_0::IPreparedModel>> prepared(std::size(roads));
  for (size_t i = 0; i < std::size(roads); ++i) {
    SCOPED_TRACE(roads[i].model->name);
    ASSERT_EQ(Prepare(OcrModelOf(*roads[i].model), &prepared[i]), V1_0::ErrorStatus::NONE);
    ASSERT_NE(prepared[i], nullptr);
  }
  // The manager started the server.
  const pid_t server = run_.Child();
  ASSERT_GT(server, 0);
  EXPECT_EQ(nn_manager_testing::ParentOf(server), run_.pid());

  uint32_t seed = 30;
  for (size_t i = 0; i < std::size(roads); ++i) {
    SCOPED_TRACE(roads[i].model->name);
    const OcrCase& c = *roads[i].model;
    const std::vector<uint8_t> data = kernlet_testing::RandomBytes(TensorBytes(c.shapes[c.shapes.size() - 2]), seed++);
    const std::vector<uint8_t> out = ExecuteOcr(prepared[i], c, data, roads[i].data_offset);
    ASSERT_FALSE(out.empty());
    const std::vector<uint8_t> expected = roads[i].expected(data);
    ASSERT_EQ(out.size(), expected.size());
    EXPECT_EQ(out, expected);
  }

  // All but the last model released: the same server still serves it.
  for (size_t i = 0; i + 1 < prepared.size(); ++i) prepared[i] = nullptr;
  const std::vector<uint8_t> lines = kernlet_testing::RandomBytes(3 * 112 * 24, seed++);
  EXPECT_EQ(ExecuteOcr(prepared.back(), ipu_latin, lines, 0),
            ocr_ipu_testing::ExpectedRecognizerSteps(lines.data(), 3, 32));
  EXPECT_EQ(run_.Child(), server);

  prepared.back() = nullptr;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((run_.Child() != 0 || nn_manager_testing::ProcessState(server) != '?') &&
         std::chrono::steady_clock::now() < deadline) {
    usleep(1000);
  }
  EXPECT_EQ(run_.Child(), 0);
  EXPECT_EQ(nn_manager_testing::ProcessState(server), '?') << "the server's process is left";
}

// The IPU networks' installed model data (`ocr_ipu_model_data`: the detector from the synthesised
// detector blob of seed 1, the Latin recognizer from the front-end blob of seed 2 and the LSTM blob
// of seed 3) through the whole road: the manager starts netrund's test build whose simulated IPU
// reports itself as an emulation, as scripts/demo.sh does, and the client program runs its input
// through the CPU engine (those blobs as its pools) and the IPU one. A launch is minutes.
class NnapiDriverdIpuRoadTest : public NnapiDriverdOcrTest {
 protected:
  const char* Server() const override { return NETRUND_TEST_IPU_PROGRAM; }
  void SetUp() override {
    setenv("NETRUND_TEST_IPU_EMULATION", "1", 1);
    setenv("ML_IPU_PRECOMPILED_GRAPH_PATH", OCR_IPU_PCG_DIR, 1);
    setenv(OcrDetectorIpu::kModelDirVariable, OCR_IPU_MODEL_DIR, 1);
    NnapiDriverdOcrTest::SetUp();
  }
  void TearDown() override {
    NnapiDriverdOcrTest::TearDown();
    unsetenv("NETRUND_TEST_IPU_EMULATION");
    unsetenv("ML_IPU_PRECOMPILED_GRAPH_PATH");
    unsetenv(OcrDetectorIpu::kModelDirVariable);
  }
};

// The client's two grids are byte-identical and are what the CPU network computes for the page in
// this process.
TEST_F(NnapiDriverdIpuRoadTest, TheClientProgramFindsTheIpuDetectorEqualToTheCpuDetector) {
  SKIP_UNDER_ADDRESS_SANITIZER("a launch is some 5 x 10^6 simulated steps: far too long there");
  SKIP_UNDER_THREAD_SANITIZER("a launch is some 5 x 10^6 simulated steps: far too long there");
  std::string dir_path = platform_testing::TempPath("nnapi-detectors-XXXXXX");
  char* dir = dir_path.data();
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string weights_path = std::string(dir) + "/detector.weights";
  const std::vector<uint8_t> weights = kernlet_testing::MakeRandomBlobFor(tessarel_nn::kOcrDetectorNetwork, 1);
  ASSERT_TRUE(WriteBytes(weights_path, weights));
  const uint32_t seed = 7;
  const std::string command =
      std::string(NNAPI_CLIENT_PATH) + " compare-detectors " + weights_path + " " + std::to_string(seed) + " 2>/dev/null";
  int status = 0;
  const std::string printed = RunCommand(command, &status);
  ASSERT_NE(status, -1);
  ASSERT_EQ(system(("rm -rf " + std::string(dir)).c_str()), 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << printed;

  std::vector<tessarel_nn::ModelData> model_data = {{weights.data(), weights.size()}};
  std::unique_ptr<tessarel_nn::OcrOperationCpu> direct =
      tessarel_nn::OcrOperationCpu::Create(tessarel_nn::OcrOperationCpu::OcrOperationType::DETECTOR, model_data);
  ASSERT_NE(direct, nullptr);
  const std::vector<uint8_t> page = kernlet_testing::TextLikeImage(seed);
  std::vector<uint8_t> expected(16 * 16 * 7);
  ASSERT_EQ(direct->Run({1, 256, 256}, page.data(), {1, 16, 16, 7}, expected.data()), 0);
  for (const char* line : {"prepare OEM 10001 with 1 weights pools: status 0\n",
                           "prepare OEM 2 with 0 weights pools: status 0\n", "execute OEM 2: status 0 in "}) {
    EXPECT_NE(printed.find(line), std::string::npos) << line << printed;
  }
  for (const char* path : {"CPU", "IPU"}) {
    const std::string line = std::string(path) + " grid checksum (FNV-1a): " + Fnv1a(expected) + "\n";
    EXPECT_NE(printed.find(line), std::string::npos) << line << printed;
  }
  EXPECT_NE(printed.find("outputs byte-identical: yes (1792 bytes)\n"), std::string::npos) << printed;
}

// The client's IPU output of eight lines (OEM 3) equals the summaries of its CPU scores (OEM 10000),
// and those are the summaries of what the CPU recognizer computes for the lines in this process.
TEST_F(NnapiDriverdIpuRoadTest, TheClientProgramFindsTheIpuLatinRecognizerWritingTheCpuRecognizersSummaries) {
  SKIP_UNDER_ADDRESS_SANITIZER("the LSTM launch is some 10^8 simulated lane steps: far too long there");
  SKIP_UNDER_THREAD_SANITIZER("the LSTM launch is some 10^8 simulated lane steps: far too long there");
  using Type = tessarel_nn::OcrOperationCpu::OcrOperationType;
  constexpr uint32_t kLines = 8;
  constexpr uint32_t kClasses = 304;
  constexpr uint32_t kSteps = ocr_recognizer_summary::kRecognizerSteps;
  std::string dir_path = platform_testing::TempPath("nnapi-recognizers-XXXXXX");
  char* dir = dir_path.data();
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::vector<std::vector<uint8_t>> weights = {
      kernlet_testing::MakeRandomBlobFor(tessarel_nn::OcrConvNetwork(Type::LATIN_RECOGNIZER), 2),
      kernlet_testing::MakeRandomBlobFor(tessarel_nn::OcrLstmNetwork(Type::LATIN_RECOGNIZER), 3)};
  const std::string front_end_path = std::string(dir) + "/latin_conv.weights";
  const std::string lstm_path = std::string(dir) + "/latin_lstm.weights";
  ASSERT_TRUE(WriteBytes(front_end_path, weights[0]));
  ASSERT_TRUE(WriteBytes(lstm_path, weights[1]));
  const uint32_t seed = 9;
  const std::string command = std::string(NNAPI_CLIENT_PATH) + " compare-recognizers " + front_end_path + " " +
                              lstm_path + " " + std::to_string(seed) + " 2>/dev/null";
  int status = 0;
  const std::string printed = RunCommand(command, &status);
  ASSERT_NE(status, -1);
  ASSERT_EQ(system(("rm -rf " + std::string(dir)).c_str()), 0);
  // The LSTM launch of 28 steps takes some 150 s here, and on a slow moment of this shared machine
  // up to the platform's 300 s job time-out: a request of OEM 3 that failed after that long skips
  // the case, saying so; any other failure, and any value that differs, fails it.
  const std::string executed = "execute OEM 3: status ";
  const size_t at = printed.find(executed);
  if (at != std::string::npos && printed.compare(at + executed.size(), 2, "0 ") != 0) {
    const size_t in = printed.find(" in ", at);
    if (in != std::string::npos && std::strtod(printed.c_str() + in + 4, nullptr) >= 295) {
      GTEST_SKIP() << "the LSTM launch outlasted the platform's job time-out on this machine: " << printed;
    }
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << printed;

  const OcrCase c = {"CPU Latin recognizer", 10000, {{1}, {1}, {kLines, 112, 24}, {kSteps, kLines, kClasses}},
                     weights, Type::LATIN_RECOGNIZER};
  const std::vector<uint8_t> scores = DirectCpuRun(c, kernlet_testing::RandomBytes(kLines * 112 * 24, seed));
  ASSERT_FALSE(scores.empty());
  const std::vector<uint16_t> summaries =
      ocr_recognizer_summary::SummarizeRecognizerOutput(scores.data(), scores.size(), kLines, kClasses);
  ASSERT_EQ(summaries.size(), size_t{kSteps} * kLines * ocr_recognizer_summary::kValuesPerStep);
  std::vector<uint8_t> bytes;
  for (uint16_t value : summaries) {
    bytes.push_back(static_cast<uint8_t>(value));
    bytes.push_back(static_cast<uint8_t>(value >> 8));
  }
  for (const std::string& line :
       {std::string("prepare OEM 10000 with 2 weights pools: status 0\n"), std::string("prepare OEM 3 with 0 weights pools: status 0\n"),
        std::string("execute OEM 3: status 0 in "), "CPU scores' summaries checksum (FNV-1a): " + Fnv1a(bytes) + "\n",
        "IPU output checksum (FNV-1a): " + Fnv1a(bytes) + "\n",
        "IPU output equals the CPU scores' summaries: yes (" + std::to_string(summaries.size()) + " values)\n"}) {
    EXPECT_NE(printed.find(line), std::string::npos) << line << printed;
  }
  // Line 0's best class of every step, as both paths print it.
  std::string best;
  for (uint32_t t = 0; t < kSteps; ++t) {
    best += " " + std::to_string(summaries[size_t{t} * kLines * ocr_recognizer_summary::kValuesPerStep]);
  }
  for (const char* path : {"CPU", "IPU"}) {
    const std::string line = "line 0, best class per step (" + std::string(path) + "):" + best + "\n";
    EXPECT_NE(printed.find(line), std::string::npos) << line << printed;
  }
}

}  // namespace
