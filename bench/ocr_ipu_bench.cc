// One OcrDetectorIpu::Run of 8 images on the simulated IPU (the job queue of the coprocessor), with
// the installed model data (`ocr_ipu_model_data`: the whole detector network on every stencil
// processor, from the synthesised blob of seed 1) and with the model directory of the detector's
// geometry from ml/ocr/ipu/testing/detector_test_model.h (the same host-side work around programs of
// a few instructions), beside the CPU detector network's Run with the same blob on the same 8 images; and one OcrRecognizerIpuLatin Run of
// 16 lines (the model of ml/ocr/ipu/testing/recognizer_test_model.h) beside the CPU Latin
// recognizer operation's Run on the same lines. All are reported per image or line; no ratio is
// aimed at, but the installed detector has a goal (below). The counter outside_device_share is the
// share of Run spent outside the device's requests (set-up, finalize-buffer records, conversions),
// and lane_ops_per_s the device's lane operations (executed slot operations times the lanes they
// ran at) per second of Run. A table of goals follows the ratios: the installed detector under
// 0.5 s for its 8 images, beside the CPU network.
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/goal_rows.h"
#include "gemmlowp/public/gemmlowp.h"
#include "ipu/host_api/memory_allocator.h"
#include "ml/ocr/cpu/testing/ocr_settings_files.h"
#include "ml/ocr/ipu/ocr_detector_ipu.h"
#include "ml/ocr/ipu/ocr_recognizer_ipu.h"
#include "ml/ocr/ipu/testing/detector_test_model.h"
#include "ml/ocr/ipu/testing/ipu_test_models.h"
#include "ml/ocr/ipu/testing/recognizer_test_model.h"
#include "ocr/glyphon/segmentation/kernlet_rpn_detectors.h"
#include "ocr/glyphon/segmentation/testing/kernlet_blobs.h"
#include "platform/ion/simulated_ion.h"
#include "platform/ipu/stencil_execution.h"

namespace {

constexpr int kImages = tessarel_rpn_detector::kNumBatchesPerRun;
constexpr int kLines = 16;
// Steps and values per step of the IPU recognizer's output, and classes per step of the CPU Latin
// recognizer's.
constexpr int kSteps = 28;
constexpr int kIpuValuesPerStep = 32;
constexpr int kCpuLatinClasses = 304;
constexpr const char* kServerNode = ocr_ipu_testing::LinkServerNode::kPath;

struct Setup {
  std::unique_ptr<bench::TempDir> dir;
  std::shared_ptr<platform::SimulatedIpu> ipu;
  std::shared_ptr<ocr_detector_testing::HookedIpu> node;
  std::unique_ptr<OcrDetectorIpu> detector;
  std::unique_ptr<OcrDetectorIpu> installed_detector;
  UlxMemoryAllocator* allocator = nullptr;
  UlxDeviceBufferHandle input = nullptr;
  UlxDeviceBufferHandle output = nullptr;
  std::vector<uint8_t> images;
  std::unique_ptr<tessarel_nn::OcrRecognizerIpuLatin> recognizer;
  std::unique_ptr<tessarel_nn::OcrOperationCpu> recognizer_cpu;
  UlxDeviceBufferHandle lines_input = nullptr;
  UlxDeviceBufferHandle lines_output = nullptr;
  std::vector<uint8_t> lines;
  // Time spent inside the device's requests, while counted.
  bool counting = false;
  std::chrono::steady_clock::time_point request_start;
  double request_seconds = 0;
};
Setup* setup = nullptr;

bool SetUpDetector() {
  setup = new Setup;
  platform::InstallSimulatedIonIfAbsent();
  platform::RegisterDevice(kServerNode, std::make_shared<ocr_ipu_testing::LinkServerNode>());
  setup->ipu = std::make_shared<platform::SimulatedIpu>();
  if (!platform::EnableStencilExecution(*setup->ipu)) return false;
  // Reported as an emulation: the host API then waits for a launch as long as it does on one (the
  // installed model's launch is minutes of interpretation, not the device's second).
  platform::IpuCapabilities capabilities = setup->ipu->capabilities();
  capabilities.on_qemu = true;
  setup->ipu->SetCapabilities(capabilities);
  setup->node = std::make_shared<ocr_detector_testing::HookedIpu>(setup->ipu);
  setup->node->set_hook([](unsigned long, bool before) {
    if (!setup->counting) return;
    const auto now = std::chrono::steady_clock::now();
    if (before) {
      setup->request_start = now;
    } else {
      setup->request_seconds += std::chrono::duration<double>(now - setup->request_start).count();
    }
  });
  platform::RegisterDevice("/dev/tessarel", setup->node);
  setup->dir = std::make_unique<bench::TempDir>(bench::MemoryBackedTempParent(), "ocr_ipu_bench");
  if (setup->dir->path().empty()) return false;
  const std::string model_dir = setup->dir->path() + "/model";
  const std::string pcg_dir = setup->dir->path() + "/pcgs";
  if (mkdir(model_dir.c_str(), 0755) != 0 || !ocr_detector_testing::WriteDetectorTestModel(model_dir)) return false;
  setenv(OcrDetectorIpu::kModelDirVariable, model_dir.c_str(), 1);
  setenv("ML_IPU_PRECOMPILED_GRAPH_PATH", pcg_dir.c_str(), 1);
  // The graph is compiled here and saved; Create then preloads it.
  base_flags::SetFlag(&FLAGS_use_pregenerated_pcgs, false);
  setup->detector = OcrDetectorIpu::Create();
  if (setup->detector == nullptr) return false;
  // The installed model data: its precompiled graph is loaded, as the server loads it. The
  // sanitizer builds make the data only on request (OCR_IPU_MODEL_DATA_BUILT 0): there the installed
  // model's benchmark is left out.
  if (OCR_IPU_MODEL_DATA_BUILT) {
    setenv(OcrDetectorIpu::kModelDirVariable, OCR_IPU_MODEL_DIR, 1);
    setenv("ML_IPU_PRECOMPILED_GRAPH_PATH", OCR_IPU_PCG_DIR, 1);
    base_flags::SetFlag(&FLAGS_use_pregenerated_pcgs, true);
    setup->installed_detector = OcrDetectorIpu::Create();
    if (setup->installed_detector == nullptr) return false;
  }
  setenv(OcrDetectorIpu::kModelDirVariable, model_dir.c_str(), 1);
  setenv("ML_IPU_PRECOMPILED_GRAPH_PATH", pcg_dir.c_str(), 1);
  base_flags::SetFlag(&FLAGS_use_pregenerated_pcgs, false);
  setup->images = kernlet_testing::RandomBytes(static_cast<size_t>(kImages) * tessarel_nn::kDetectorInputBytesPerImage, 8);
  if (UlxGetMemoryAllocator(ULX_MEMORY_ALLOCATOR_DEFAULT, &setup->allocator) != ULX_SUCCESS ||
      UlxCreateDeviceBufferManaged(setup->allocator, setup->images.size(), 64, 0, 0, &setup->input) != ULX_SUCCESS ||
      UlxCreateDeviceBufferManaged(setup->allocator, tessarel_nn::DetectorOutputBytes(kImages), 64, 0, 0,
                                   &setup->output) != ULX_SUCCESS) {
    return false;
  }
  void* address = nullptr;
  if (UlxLockDeviceBuffer(setup->input, &address) != ULX_SUCCESS) return false;
  memcpy(address, setup->images.data(), setup->images.size());
  if (UlxUnlockDeviceBuffer(setup->input) != ULX_SUCCESS) return false;

  // The recognizers' models beside the detector's, and the CPU operations' settings files.
  if (!ocr_recognizer_testing::WriteRecognizerTestModels(model_dir) || !tessarel_nn::WriteOcrSettingsFiles(model_dir)) {
    return false;
  }
  setup->recognizer = tessarel_nn::OcrRecognizerIpu::Create<tessarel_nn::OcrRecognizerIpuLatin>();
  if (setup->recognizer == nullptr) return false;
  setenv("OCR_OPERATION_CPU_MODEL_DIR", model_dir.c_str(), 1);
  using Type = tessarel_nn::OcrOperationCpu::OcrOperationType;
  const std::vector<uint8_t> conv =
      kernlet_testing::MakeRandomBlobFor(tessarel_nn::OcrConvNetwork(Type::LATIN_RECOGNIZER), 2);
  const std::vector<uint8_t> lstm =
      kernlet_testing::MakeRandomBlobFor(tessarel_nn::OcrLstmNetwork(Type::LATIN_RECOGNIZER), 3);
  setup->recognizer_cpu = tessarel_nn::OcrOperationCpu::Create(
      Type::LATIN_RECOGNIZER, {{conv.data(), conv.size()}, {lstm.data(), lstm.size()}});
  if (setup->recognizer_cpu == nullptr) return false;
  setup->lines =
      kernlet_testing::RandomBytes(static_cast<size_t>(kLines) * tessarel_nn::kRecognizerInputBytesPerLine, 9);
  if (UlxCreateDeviceBufferManaged(setup->allocator, setup->lines.size(), 64, 0, 0, &setup->lines_input) !=
          ULX_SUCCESS ||
      UlxCreateDeviceBufferManaged(setup->allocator, size_t{kSteps} * kLines * kIpuValuesPerStep * 2, 64, 0, 0,
                                   &setup->lines_output) != ULX_SUCCESS) {
    return false;
  }
  if (UlxLockDeviceBuffer(setup->lines_input, &address) != ULX_SUCCESS) return false;
  memcpy(address, setup->lines.data(), setup->lines.size());
  return UlxUnlockDeviceBuffer(setup->lines_input) == ULX_SUCCESS;
}

bool TearDownDetector() {
  if (setup == nullptr) return true;
  setup->detector.reset();
  setup->installed_detector.reset();
  setup->recognizer.reset();
  setup->recognizer_cpu.reset();
  if (setup->lines_input != nullptr) UlxDeleteDeviceBuffer(setup->lines_input);
  if (setup->lines_output != nullptr) UlxDeleteDeviceBuffer(setup->lines_output);
  if (setup->input != nullptr) UlxDeleteDeviceBuffer(setup->input);
  if (setup->output != nullptr) UlxDeleteDeviceBuffer(setup->output);
  if (setup->allocator != nullptr) UlxDeleteMemoryAllocator(setup->allocator);
  platform::UnregisterDevice("/dev/tessarel");
  platform::UnregisterDevice(kServerNode);
  delete setup;
  setup = nullptr;
  return true;
}

// Runs `operation` over `items` of `input` into `output` once per iteration, with the share of its
// Run spent outside the device's requests.
// The lane operations the device's processors executed so far (see StencilProgram::lane_operations).
uint64_t DeviceLaneOperations() {
  uint64_t operations = 0;
  for (uint32_t stp = 1; stp <= setup->ipu->capabilities().num_stps; ++stp) {
    operations += setup->ipu->GetProcessorState(stp).lane_operations;
  }
  return operations;
}

void RunIpuOperation(benchmark::State& state, tessarel_nn::OcrOperationIpu* operation, UlxDeviceBufferHandle input,
                     UlxDeviceBufferHandle output, int items, const char* goal_name = nullptr) {
  std::unique_ptr<IpuContext> context = ApiExecutor::ObtainContext();
  if (context == nullptr) {
    state.SkipWithError("no IPU context");
    return;
  }
  double run_seconds = 0;
  setup->request_seconds = 0;
  const uint64_t lane_operations_before = DeviceLaneOperations();
  for (auto _ : state) {
    setup->counting = true;
    const auto start = std::chrono::steady_clock::now();
    const UlxError status = operation->Run(input, output, items, &context);
    run_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    setup->counting = false;
    if (status != ULX_SUCCESS) {
      state.SkipWithError("Run failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * items);
  if (run_seconds > 0) {
    state.counters["outside_device_share"] = 1.0 - setup->request_seconds / run_seconds;
    // Executed slot operations times their lanes, per second of Run.
    state.counters["lane_ops_per_s"] =
        static_cast<double>(DeviceLaneOperations() - lane_operations_before) / run_seconds;
    if (goal_name != nullptr && !state.error_occurred()) {
      bench::GoalRows::Get().Record(goal_name, run_seconds / static_cast<double>(state.iterations()));
    }
  }
}

void BM_DetectorIpuRun(benchmark::State& state) {
  RunIpuOperation(state, setup->detector.get(), setup->input, setup->output, kImages);
}

// The same with the installed model data: some 5 x 10^6 simulated steps a launch.
void BM_DetectorIpuInstalledModelRun(benchmark::State& state) {
  RunIpuOperation(state, setup->installed_detector.get(), setup->input, setup->output, kImages,
                  "ocr_detector/system_installed_model");
}

// The CPU detector network on the same images, one Run of the batch.
void BM_DetectorCpuNetworkRun(benchmark::State& state) {
  ocr::glyphon::KernletRpnDetectorGraySpaceToDepthMiniQuantized network;
  const std::vector<uint8_t> blob = kernlet_testing::MakeRandomBlobFor(tessarel_nn::kOcrDetectorNetwork, 1);
  ocr::glyphon::AlignedBlob weights = ocr::glyphon::AlignedAlloc(64, blob.size());
  memcpy(weights.get(), blob.data(), blob.size());
  if (!network.SetExternalWeights(weights.release())) {
    state.SkipWithError("weights refused");
    return;
  }
  ocr::glyphon::AlignedBlob scratch = ocr::glyphon::AlignedAlloc(64, network.ScratchBytesPerBatch() * kImages);
  std::vector<uint8_t> output(static_cast<size_t>(kImages) * tessarel_nn::kDetectorOutputBytesPerImage);
  gemmlowp::GemmContext context;
  context.set_max_num_threads(1);
  bench::GoalTimer timer("ocr_detector/cpu_network");
  for (auto _ : state) {
    if (!network.Run(setup->images.data(), output.data(), scratch.get(), &context, kImages)) {
      state.SkipWithError("Run failed");
      break;
    }
    benchmark::DoNotOptimize(output.data());
  }
  if (!state.error_occurred()) timer.set_iterations(state.iterations());
  state.SetItemsProcessed(state.iterations() * kImages);
}

void BM_RecognizerLatinIpuRun(benchmark::State& state) {
  RunIpuOperation(state, setup->recognizer.get(), setup->lines_input, setup->lines_output, kLines);
}

// The CPU Latin recognizer operation (front end and LSTM network) on the same lines.
void BM_RecognizerLatinCpuOperationRun(benchmark::State& state) {
  std::vector<uint8_t> output(size_t{kSteps} * kLines * kCpuLatinClasses);
  for (auto _ : state) {
    if (setup->recognizer_cpu->Run({kLines, 112, 24}, setup->lines.data(), {kSteps, kLines, kCpuLatinClasses},
                                   output.data()) != 0) {
      state.SkipWithError("Run failed");
      break;
    }
    benchmark::DoNotOptimize(output.data());
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (OCR_IPU_MODEL_DATA_BUILT) {
    bench::Register("ocr_detector/system_installed_model/8", BM_DetectorIpuInstalledModelRun)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
  }
  bench::Register("ocr_detector/system", BM_DetectorIpuRun)->Arg(8)->Unit(benchmark::kMillisecond);
  bench::Register("ocr_detector/cpu_network", BM_DetectorCpuNetworkRun)->Arg(8)->Unit(benchmark::kMillisecond);
  bench::Register("ocr_recognizer_latin/system", BM_RecognizerLatinIpuRun)->Arg(16)->Unit(benchmark::kMillisecond);
  bench::Register("ocr_recognizer_latin/cpu_operation", BM_RecognizerLatinCpuOperationRun)->Arg(16)
      ->Unit(benchmark::kMillisecond);
  // The installed detector's goal: under 0.5 s for its 8 images, beside the CPU network.
  bench::GoalRows::Get().Add("ocr_detector/8", "ocr_detector/system_installed_model", "ocr_detector/cpu_network", 0,
                             0.5);
  const int status = bench::RunBenchmarks(SetUpDetector, TearDownDetector);
  bench::GoalRows::Get().Print();
  return status;
}
