// One OCR request end to end through the road: this process is the application, speaking the
// NNAPI 1.0 HIDL interface to nnapi_driverd (a child process), which starts netrund through
// nn_managerd (a child process) and sends the request over the simulated link; netrund runs the
// operation and the output comes back into the application's pool.
//
// The CPU path: the detector (OEM model 10001) on 8 images and the Latin recognizer (10000) on 16
// lines, beside the same operations' Run called directly in this process on the same data (the
// road's target: within 2x of direct).
//
// The IPU path: OEM model 2 on 8 images and OEM model 3 on 16 lines, beside OcrDetectorIpu::Run and
// OcrRecognizerIpuLatin's Run called directly in this process on its own simulated IPU, launching
// through the job queue as netrund does. By default with the small TEST models of ml/ocr/ipu/testing/
// (the labels say "test model"), which keep a run of the whole benchmark short; with
// --installed_models with the build's model data (`ocr_ipu_model_data`: the real detector and Latin
// recognizer graphs, made from the synthesised blobs these requests' CPU pools hold), whose
// launches on the simulated IPU take minutes each, so both this process's IPU and the server's
// (netrund's test build) report themselves as an emulation and the host API waits for them. The counter
// road_overhead_share is the share of the request spent outside the operation's Run, whose time
// the server logs for every Run (its scope timer, read from the server's standard error); the
// target is under 0.2. With --installed_models a table of goals follows: the direct IPU detector
// under 0.5 s for its 8 images and the direct IPU Latin recognizer under 5 s for its 16 lines, each
// beside the CPU operation's direct Run. All times are wall-clock: the road's work is in other processes.
//
// Before measuring, every road output is checked against its direct run. Every process started
// here is stopped at the end: the models are released (the server then ends), then the driver and
// the manager.
#include <android/hardware/neuralnetworks/1.0/IDevice.h>
#include <android/hidl/memory/1.0/IMemory.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/goal_rows.h"
#include "ipu/host_api/memory_allocator.h"
#include "ml/ocr/cpu/ocr_operation_cpu.h"
#include "ml/ocr/cpu/testing/ocr_settings_files.h"
#include "ml/ocr/ipu/ocr_detector_ipu.h"
#include "ml/ocr/ipu/ocr_recognizer_ipu.h"
#include "ml/ocr/ipu/testing/ipu_test_models.h"
#include "ocr/glyphon/segmentation/testing/kernlet_blobs.h"
#include "platform/hidl/binder.h"
#include "platform/ion/simulated_ion.h"
#include "platform/ipu/simulated_ipu.h"
#include "platform/ipu/stencil_execution.h"
#include "platform/nn_manager/manager_client.h"
#include "platform/nnapi_common/testing/nnapi_callbacks.h"
#include "platform/nnapi_common/testing/nnapi_models.h"
#include "platform/properties/properties.h"

namespace {

namespace V1_0 = ::android::hardware::neuralnetworks::V1_0;
using ::android::sp;
using ::android::hidl::memory::V1_0::IMemory;
using Type = tessarel_nn::OcrOperationCpu::OcrOperationType;

constexpr uint32_t kImages = 8;
constexpr uint32_t kLines = 16;

// One prepared model of the road with its request, the pools mapped here.
struct Road {
  std::vector<std::vector<uint32_t>> shapes;
  uint32_t data_offset = 0;
  sp<V1_0::IPreparedModel> prepared;
  V1_0::Request request;
  sp<IMemory> in, out;
};

// An IPU operation's operands on this process's device.
struct DeviceOperands {
  UlxDeviceBufferHandle input = nullptr;
  UlxDeviceBufferHandle output = nullptr;
  size_t output_bytes = 0;
};

struct Setup {
  std::unique_ptr<bench::TempDir> dir;
  bench::ChildProcess manager, driver;
  // The manager's standard error, which the server it starts writes to as well.
  std::string server_log;
  sp<V1_0::IDevice> device;
  std::vector<uint8_t> images, lines;
  std::vector<std::vector<uint8_t>> detector_weights, latin_weights;
  Road cpu_detector, cpu_latin, ipu_detector, ipu_latin;
  std::unique_ptr<tessarel_nn::OcrOperationCpu> detector_cpu, latin_cpu;
  std::vector<uint8_t> cpu_output;
  bool link_node = false;
  std::unique_ptr<OcrDetectorIpu> detector_ipu;
  std::unique_ptr<tessarel_nn::OcrRecognizerIpuLatin> latin_ipu;
  UlxMemoryAllocator* allocator = nullptr;
  DeviceOperands images_on_device, lines_on_device;
};
Setup* setup = nullptr;
// --installed_models: the IPU path runs the build's model data, not the test models.
bool installed_models = false;
// How long the road waits for an IPU request's answer: a launch of the installed models on the
// simulated IPU is minutes.
std::chrono::seconds RequestWait() { return std::chrono::seconds(installed_models ? 1800 : 60); }
const char* ModelLabel() { return installed_models ? "installed model" : "test model"; }

void NormalScheduling() {
  sched_param normal = {};
  pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
}

// One request of `road`: true when it completed with NONE.
bool Execute(const Road& road) {
  sp<nnapi_testing::ExecutionCallback> executed = new nnapi_testing::ExecutionCallback;
  const ::android::hardware::Return<V1_0::ErrorStatus> started = road.prepared->execute(road.request, executed);
  if (!started.isOk() || static_cast<V1_0::ErrorStatus>(started) != V1_0::ErrorStatus::NONE) return false;
  V1_0::ErrorStatus status = V1_0::ErrorStatus::GENERAL_FAILURE;
  return executed->result.Wait(&status, RequestWait()) && status == V1_0::ErrorStatus::NONE;
}

const uint8_t* RoadOutput(const Road& road) { return static_cast<const uint8_t*>(road.out->getPointer()); }

bool PrepareRoad(Road* road, int32_t oem, std::vector<std::vector<uint32_t>> shapes,
                 const std::vector<std::vector<uint8_t>>& weights, uint32_t data_offset,
                 const std::vector<uint8_t>& data) {
  road->shapes = std::move(shapes);
  road->data_offset = data_offset;
  sp<nnapi_testing::PreparedCallback> callback = new nnapi_testing::PreparedCallback;
  const ::android::hardware::Return<V1_0::ErrorStatus> returned =
      setup->device->prepareModel(nnapi_testing::OemByteModel(oem, road->shapes, weights), callback);
  V1_0::ErrorStatus status = V1_0::ErrorStatus::GENERAL_FAILURE;
  if (!returned.isOk() || !callback->result.Wait(&status) || status != V1_0::ErrorStatus::NONE) {
    fprintf(stderr, "prepare of OEM model %d failed\n", oem);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(callback->mutex);
    road->prepared = callback->prepared;
  }
  road->request = nnapi_testing::OemByteRequest(road->shapes, data_offset);
  road->in = android::hardware::mapMemory(road->request.pools[0]);
  road->out = android::hardware::mapMemory(road->request.pools[1]);
  if (road->prepared == nullptr || road->in == nullptr || road->out == nullptr) return false;
  std::memcpy(static_cast<uint8_t*>(road->in->getPointer()) + data_offset, data.data(), data.size());
  return true;
}

bool MakeDeviceOperands(const std::vector<uint8_t>& data, size_t output_bytes, DeviceOperands* operands) {
  operands->output_bytes = output_bytes;
  void* address = nullptr;
  if (UlxCreateDeviceBufferManaged(setup->allocator, data.size(), 64, 0, 0, &operands->input) != ULX_SUCCESS ||
      UlxCreateDeviceBufferManaged(setup->allocator, output_bytes, 64, 0, 0, &operands->output) != ULX_SUCCESS ||
      UlxLockDeviceBuffer(operands->input, &address) != ULX_SUCCESS) {
    return false;
  }
  memcpy(address, data.data(), data.size());
  return UlxUnlockDeviceBuffer(operands->input) == ULX_SUCCESS;
}

// The direct IPU Run of the detector (or the Latin recognizer) on this process's device.
UlxError RunIpuDirect(bool detector, std::unique_ptr<IpuContext>* context) {
  return detector ? setup->detector_ipu->Run(setup->images_on_device.input, setup->images_on_device.output,
                                             static_cast<int>(kImages), context)
                  : setup->latin_ipu->Run(setup->lines_on_device.input, setup->lines_on_device.output,
                                          static_cast<int>(kLines), context);
}

// The direct CPU Run of the detector (or the Latin recognizer) into setup->cpu_output.
bool RunCpuDirect(const Road& road, tessarel_nn::OcrOperationCpu* operation, const std::vector<uint8_t>& data) {
  setup->cpu_output.resize(nnapi_testing::TensorBytes(road.shapes.back()));
  return operation->Run(road.shapes[road.shapes.size() - 2], data.data(), road.shapes.back(),
                        setup->cpu_output.data()) == 0;
}

// Each road's output once against its direct run.
bool CheckRoads() {
  struct Cpu {
    const char* name;
    const Road* road;
    tessarel_nn::OcrOperationCpu* operation;
    const std::vector<uint8_t>* data;
  };
  for (const Cpu& c : {Cpu{"CPU detector", &setup->cpu_detector, setup->detector_cpu.get(), &setup->images},
                       Cpu{"CPU Latin recognizer", &setup->cpu_latin, setup->latin_cpu.get(), &setup->lines}}) {
    if (!Execute(*c.road) || !RunCpuDirect(*c.road, c.operation, *c.data) ||
        std::memcmp(RoadOutput(*c.road), setup->cpu_output.data(), setup->cpu_output.size()) != 0) {
      fprintf(stderr, "%s: the road's output differs from the direct run\n", c.name);
      return false;
    }
  }
  std::unique_ptr<IpuContext> context = ApiExecutor::ObtainContext();
  if (context == nullptr) return false;
  for (bool detector : {true, false}) {
    const Road& road = detector ? setup->ipu_detector : setup->ipu_latin;
    const DeviceOperands& operands = detector ? setup->images_on_device : setup->lines_on_device;
    void* address = nullptr;
    bool same = Execute(road) && RunIpuDirect(detector, &context) == ULX_SUCCESS &&
                UlxLockDeviceBuffer(operands.output, &address) == ULX_SUCCESS;
    if (same) {
      same = std::memcmp(RoadOutput(road), address, operands.output_bytes) == 0;
      UlxUnlockDeviceBuffer(operands.output);
    }
    if (!same) {
      fprintf(stderr, "IPU %s (%s): the road's output differs from the direct run\n",
              detector ? "detector" : "Latin recognizer", ModelLabel());
      return false;
    }
  }
  context.reset();
  NormalScheduling();
  return true;
}

bool SetUp() {
  setup = new Setup;
  setup->dir = std::make_unique<bench::TempDir>(bench::MemoryBackedTempParent(), "ocr_road_bench");
  const std::string dir = setup->dir->path();
  if (dir.empty()) return false;
  for (const char* sub : {"/hidl", "/link", "/props"}) {
    if (mkdir((dir + sub).c_str(), 0700) != 0) return false;
  }
  std::string model_dir = dir + "/model", pcg_dir = dir + "/pcgs";
  if (installed_models) {
    model_dir = OCR_IPU_MODEL_DIR;
    pcg_dir = OCR_IPU_PCG_DIR;
    // The sanitizer builds make the model data only on request (target ocr_ipu_model_data).
    if (access((model_dir + "/text_recognizer_latin_pisa_oskel.cfg").c_str(), R_OK) != 0) {
      fprintf(stderr, "--installed_models: no installed model data in %s (build ocr_ipu_model_data)\n",
              model_dir.c_str());
      return false;
    }
    setenv("NETRUND_TEST_IPU_EMULATION", "1", 1);
    platform::InstallSimulatedIonIfAbsent();
    std::shared_ptr<platform::SimulatedIpu> ipu = platform::InstallSimulatedIpuIfAbsent();
    if (ipu == nullptr) return false;
    platform::IpuCapabilities capabilities = ipu->capabilities();
    capabilities.on_qemu = true;
    ipu->SetCapabilities(capabilities);
  } else if (!ocr_ipu_testing::MakeIpuTestModels(model_dir, pcg_dir)) {
    return false;
  }
  platform::RegisterDevice(ocr_ipu_testing::LinkServerNode::kPath,
                           std::make_shared<ocr_ipu_testing::LinkServerNode>());
  setup->link_node = true;

  // This process and its children: the run folders, the server program and the model folders.
  setenv("VENDOR_HIDL_RUN_DIR", (dir + "/hidl").c_str(), 1);
  setenv("OSKELCOMM_RUN_DIR", (dir + "/link").c_str(), 1);
  setenv("VENDOR_PROPERTY_ROOT", (dir + "/props").c_str(), 1);
  setenv("NN_MANAGERD_NETRUND", installed_models ? NETRUND_TEST_IPU_PROGRAM : NETRUND_PROGRAM, 1);
  setenv(tessarel_nn::kOcrCpuModelDirVariable, OCR_CPU_MODEL_DIR, 1);
  setenv(OcrDetectorIpu::kModelDirVariable, model_dir.c_str(), 1);
  setenv("ML_IPU_PRECOMPILED_GRAPH_PATH", pcg_dir.c_str(), 1);

  setup->server_log = dir + "/nn_managerd.log";
  if (!setup->manager.Start({NN_MANAGERD_PATH}, {}, setup->server_log)) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (::android::OskelManager::ManagerClient::Create() == nullptr) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    usleep(10000);
  }
  if (!setup->driver.Start({NNAPI_DRIVERD_PATH}, {}, dir + "/nnapi_driverd.log")) return false;
  android::hardware::ProcessState::self()->startThreadPool();
  setup->device = V1_0::IDevice::getService("tessarel");
  if (setup->device == nullptr) {
    fprintf(stderr, "no NNAPI device \"tessarel\"\n");
    return false;
  }

  setup->images = kernlet_testing::RandomBytes(size_t{kImages} * tessarel_nn::kDetectorInputBytesPerImage, 8);
  setup->lines = kernlet_testing::RandomBytes(size_t{kLines} * tessarel_nn::kRecognizerInputBytesPerLine, 9);
  setup->detector_weights = {kernlet_testing::MakeRandomBlobFor(tessarel_nn::kOcrDetectorNetwork, 1)};
  setup->latin_weights = {
      kernlet_testing::MakeRandomBlobFor(tessarel_nn::OcrConvNetwork(Type::LATIN_RECOGNIZER), 2),
      kernlet_testing::MakeRandomBlobFor(tessarel_nn::OcrLstmNetwork(Type::LATIN_RECOGNIZER), 3)};
  // The CPU engines read the data after the small inputs; the IPU engines from the start of its pool.
  if (!PrepareRoad(&setup->cpu_detector, 10001, {{1}, {kImages, 256, 256}, {kImages, 16, 16, 7}},
                   setup->detector_weights, 8, setup->images) ||
      !PrepareRoad(&setup->cpu_latin, 10000, {{1}, {1}, {kLines, 112, 24}, {28, kLines, 304}}, setup->latin_weights,
                   8, setup->lines) ||
      !PrepareRoad(&setup->ipu_detector, 2, {{1}, {kImages, 256, 256}, {kImages, 16, 16, 7}}, {}, 0,
                   setup->images) ||
      !PrepareRoad(&setup->ipu_latin, 3, {{1}, {1}, {kLines, 112, 24}, {28, kLines, 64}}, {}, 0, setup->lines)) {
    return false;
  }

  std::vector<tessarel_nn::ModelData> detector_data, latin_data;
  for (const auto& w : setup->detector_weights) detector_data.push_back({w.data(), w.size()});
  for (const auto& w : setup->latin_weights) latin_data.push_back({w.data(), w.size()});
  setup->detector_cpu = tessarel_nn::OcrOperationCpu::Create(Type::DETECTOR, detector_data);
  setup->latin_cpu = tessarel_nn::OcrOperationCpu::Create(Type::LATIN_RECOGNIZER, latin_data);
  setup->detector_ipu = OcrDetectorIpu::Create();
  setup->latin_ipu = tessarel_nn::OcrRecognizerIpu::Create<tessarel_nn::OcrRecognizerIpuLatin>();
  NormalScheduling();
  if (setup->detector_cpu == nullptr || setup->latin_cpu == nullptr || setup->detector_ipu == nullptr ||
      setup->latin_ipu == nullptr ||
      UlxGetMemoryAllocator(ULX_MEMORY_ALLOCATOR_DEFAULT, &setup->allocator) != ULX_SUCCESS ||
      !MakeDeviceOperands(setup->images, tessarel_nn::DetectorOutputBytes(kImages), &setup->images_on_device) ||
      !MakeDeviceOperands(setup->lines, size_t{28} * kLines * 64, &setup->lines_on_device)) {
    return false;
  }
  return CheckRoads();
}

// Releases the models (the server then ends), stops the driver and the manager; true when each
// ended as it should.
bool TearDown() {
  if (setup == nullptr) return true;
  bool clean = true;
  const pid_t server = property_get_int32("vendor.nn_manager.child_pid", 0);
  for (Road* road : {&setup->cpu_detector, &setup->cpu_latin, &setup->ipu_detector, &setup->ipu_latin}) {
    road->in = nullptr;
    road->out = nullptr;
    road->prepared = nullptr;
  }
  setup->device = nullptr;
  if (server > 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (property_get_int32("vendor.nn_manager.child_pid", 0) != 0 && std::chrono::steady_clock::now() < deadline) {
      usleep(1000);
    }
    if (property_get_int32("vendor.nn_manager.child_pid", 0) != 0) {
      fprintf(stderr, "netrund %d did not end after the last model was released\n", server);
      kill(server, SIGKILL);
      clean = false;
    }
  }
  if (setup->driver.Stop(SIGTERM, 2000) == -1) clean = false;
  if (setup->manager.Stop(SIGTERM, 2000) == -1) clean = false;

  for (DeviceOperands* operands : {&setup->images_on_device, &setup->lines_on_device}) {
    if (operands->input != nullptr) UlxDeleteDeviceBuffer(operands->input);
    if (operands->output != nullptr) UlxDeleteDeviceBuffer(operands->output);
  }
  setup->detector_ipu.reset();
  setup->latin_ipu.reset();
  if (setup->allocator != nullptr) UlxDeleteMemoryAllocator(setup->allocator);
  if (setup->link_node) platform::UnregisterDevice(ocr_ipu_testing::LinkServerNode::kPath);
  delete setup;
  setup = nullptr;
  return clean;
}

void RoadRequests(benchmark::State& state, const Road& road, uint32_t items) {
  for (auto _ : state) {
    if (!Execute(road)) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * items);
}

void CpuDirect(benchmark::State& state, const Road& road, tessarel_nn::OcrOperationCpu* operation,
               const std::vector<uint8_t>& data, uint32_t items) {
  bench::GoalTimer timer(items == kImages ? "cpu_detector/direct" : "cpu_latin/direct");
  for (auto _ : state) {
    if (!RunCpuDirect(road, operation, data)) {
      state.SkipWithError("Run failed");
      break;
    }
    benchmark::DoNotOptimize(setup->cpu_output.data());
  }
  if (!state.error_occurred()) timer.set_iterations(state.iterations());
  state.SetItemsProcessed(state.iterations() * items);
}

// The size of the server's log (its standard error, which it shares with the manager).
size_t ServerLogSize() {
  std::ifstream log(setup->server_log, std::ios::binary | std::ios::ate);
  return log ? static_cast<size_t>(log.tellg()) : 0;
}

// The times the server logged for the operation's Run ("<name>: <ms> ms (elapsed)" at INFO) after
// byte `from` of its log: their sum in seconds and their number in `count`.
double ServerRunSeconds(const std::string& name, size_t from, int64_t* count) {
  std::ifstream log(setup->server_log, std::ios::binary);
  log.seekg(static_cast<std::streamoff>(from));
  const std::string marker = " " + name + ": ";
  double seconds = 0;
  *count = 0;
  std::string line;
  while (std::getline(log, line)) {
    const size_t at = line.find(marker);
    const size_t info = line.find(" I ");
    if (at == std::string::npos || info == std::string::npos || info > at ||
        line.find(" ms (elapsed)", at) == std::string::npos) {
      continue;
    }
    seconds += std::strtod(line.c_str() + at + marker.size(), nullptr) / 1000;
    ++*count;
  }
  return seconds;
}

// The IPU road's requests, with the operation's Run inside the server taken from the server's log.
void IpuRoadRequests(benchmark::State& state, bool detector) {
  const Road& road = detector ? setup->ipu_detector : setup->ipu_latin;
  const size_t log_start = ServerLogSize();
  double request_seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const bool done = Execute(road);
    request_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!done) {
      state.SkipWithError("request failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * (detector ? kImages : kLines));
  state.SetLabel(ModelLabel());
  int64_t runs = 0;
  const double run_seconds =
      ServerRunSeconds(detector ? "OcrDetectorIpu::Run" : "OcrRecognizerIpu::Run", log_start, &runs);
  if (runs != static_cast<int64_t>(state.iterations())) {
    state.SkipWithError("the server's log does not time every Run");
    return;
  }
  if (request_seconds > 0) {
    state.counters["road_overhead_share"] = 1.0 - run_seconds / request_seconds;
    state.counters["server_run_ms"] = run_seconds * 1000 / static_cast<double>(runs);
  }
}

void IpuDirect(benchmark::State& state, bool detector) {
  std::unique_ptr<IpuContext> context = ApiExecutor::ObtainContext();
  NormalScheduling();
  if (context == nullptr) {
    state.SkipWithError("no IPU context");
    return;
  }
  bench::GoalTimer timer(detector ? "ipu_detector/direct" : "ipu_latin/direct");
  for (auto _ : state) {
    if (RunIpuDirect(detector, &context) != ULX_SUCCESS) {
      state.SkipWithError("Run failed");
      break;
    }
  }
  if (!state.error_occurred()) timer.set_iterations(state.iterations());
  state.SetItemsProcessed(state.iterations() * (detector ? kImages : kLines));
  state.SetLabel(ModelLabel());
}

void BM_CpuDetectorRoad(benchmark::State& state) { RoadRequests(state, setup->cpu_detector, kImages); }
void BM_CpuDetectorDirect(benchmark::State& state) {
  CpuDirect(state, setup->cpu_detector, setup->detector_cpu.get(), setup->images, kImages);
}
void BM_CpuLatinRoad(benchmark::State& state) { RoadRequests(state, setup->cpu_latin, kLines); }
void BM_CpuLatinDirect(benchmark::State& state) {
  CpuDirect(state, setup->cpu_latin, setup->latin_cpu.get(), setup->lines, kLines);
}
void BM_IpuDetectorRoad(benchmark::State& state) { IpuRoadRequests(state, true); }
void BM_IpuDetectorDirect(benchmark::State& state) { IpuDirect(state, true); }
void BM_IpuLatinRoad(benchmark::State& state) { IpuRoadRequests(state, false); }
void BM_IpuLatinDirect(benchmark::State& state) { IpuDirect(state, false); }

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--installed_models") != 0) continue;
    installed_models = true;
    std::copy(argv + i + 1, argv + argc, argv + i);
    --argc;
    break;
  }
  benchmark::Initialize(&argc, argv);
  // Each pair: the road ("system") and the direct run, the batch as the argument.
  struct Pair {
    const char* group;
    void (*road)(benchmark::State&);
    void (*direct)(benchmark::State&);
    int batch;
  };
  for (const Pair& pair : {Pair{"ocr_road_cpu_detector", BM_CpuDetectorRoad, BM_CpuDetectorDirect, 8},
                           Pair{"ocr_road_cpu_latin", BM_CpuLatinRoad, BM_CpuLatinDirect, 16},
                           Pair{"ocr_road_ipu_detector", BM_IpuDetectorRoad, BM_IpuDetectorDirect, 8},
                           Pair{"ocr_road_ipu_latin", BM_IpuLatinRoad, BM_IpuLatinDirect, 16}}) {
    std::string group = pair.group;
    if (group.rfind("ocr_road_ipu_", 0) == 0) group += installed_models ? "_installed_model" : "_test_model";
    bench::Register(group + "/system", pair.road)
        ->Arg(pair.batch)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    bench::Register(group + "/direct", pair.direct)
        ->Arg(pair.batch)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  // The CPU road's goal: within 2x of the direct Run.
  bench::SetGoal("ocr_road_cpu_detector", 2);
  bench::SetGoal("ocr_road_cpu_latin", 2);
  // The simulated IPU's goals with the installed model data, beside the CPU operations' direct Run.
  if (installed_models) {
    bench::GoalRows::Get().Add("ocr_ipu_detector_installed_model/8", "ipu_detector/direct", "cpu_detector/direct", 0,
                               0.5);
    bench::GoalRows::Get().Add("ocr_ipu_latin_installed_model/16", "ipu_latin/direct", "cpu_latin/direct", 0, 5);
  }
  const int status = bench::RunBenchmarks(SetUp, TearDown);
  bench::GoalRows::Get().Print();
  return status;
}
