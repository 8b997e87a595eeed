// One job's upload-configure-run-wait cycle on the simulated IPU: UlxExecuteJob of a one-stage copy
// pipeline over a 1 MiB 16-bit image (1024 x 512), with force_device_configure on so that each
// iteration uploads and configures again. Baseline: a memcpy of the same image bytes (input plus output). The
// simulated processors keep timed runs there: the cycle measured is the host API's own work and the
// device's request handling and DMA. The end-to-end cycle runs a two-stage pipeline (increment, then
// scale by 3) over a 64 x 128 image, its intermediate buffer a sliding window, with the processors
// executing the compiled programs, DMA and processors paced by the line buffers, beside a memcpy of
// its own image bytes.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "bench/bench_support.h"
#include "bench/host_api_bench_env.h"
#include "ipu/host_api/compiled_graph.h"
#include "ipu/host_api/device.h"
#include "ipu/host_api/graph.h"
#include "ipu/host_api/job.h"
#include "ipu/host_api/job_flags.h"
#include "ipu/host_api/node.h"
#include "ipu/host_api/pixel_test_util.h"
#include "ipu/host_api/ulx_device_buffer.h"
#include "platform/ipu/stencil_execution.h"

namespace {

constexpr char kIpuPath[] = "/dev/tessarel-job-execution-bench";
constexpr uint64_t kWidth = 1024;
constexpr uint64_t kHeight = 512;
constexpr uint64_t kImageBytes = kWidth * kHeight * 2;
constexpr uint64_t kPipelineWidth = 64;
constexpr uint64_t kPipelineHeight = 128;
constexpr uint64_t kPipelineBytes = kPipelineWidth * kPipelineHeight * 2;

// The one-stage copy, and the two-stage pipeline of the end-to-end cycle: increment, then scale by 3.
std::string CopyPipeline() { return host_api_testing::CopyKernel("copy", "__a", "__b"); }
std::string EndToEndPipeline() {
  return host_api_testing::PointwiseKernel("inc", "__a", "__t", "add.b16 t2 <- t1, 1;\n", "t2", "") +
         host_api_testing::ScaleKernel("scale", "__t", "__b");
}

// One compiled graph between a DRAM input and a DRAM output, and a job of it with its buffers.
struct PipelineJob {
  UlxNode* in = nullptr;
  UlxNode* out = nullptr;
  UlxGraph* graph = nullptr;
  UlxCompiledGraph* compiled = nullptr;
  UlxJob* job = nullptr;
  UlxDeviceBufferHandle in_buffer = nullptr;
  UlxDeviceBufferHandle out_buffer = nullptr;
  uint64_t bytes = 0;

  bool SetUp(UlxDevice* device, const char* name, const char* text, uint64_t width, uint64_t height);
  void TearDown() {
    if (job != nullptr) UlxDeleteJob(job);
    if (in_buffer != nullptr) UlxDeleteDeviceBuffer(in_buffer);
    if (out_buffer != nullptr) UlxDeleteDeviceBuffer(out_buffer);
    if (compiled != nullptr) UlxDeleteCompiledGraph(compiled);
    if (graph != nullptr) UlxDeleteGraph(graph);
    if (in != nullptr) UlxDeleteNode(in);
    if (out != nullptr) UlxDeleteNode(out);
  }
};

struct Environment {
  bench::HostApiBenchDevice simulated;
  PipelineJob copy;
  PipelineJob end_to_end;
};
Environment* env = nullptr;

UlxNode* MakeNode(int32_t mode, uint64_t width, uint64_t height) {
  UlxTransferNodeInfo info = ImageTransferNodeInfo(mode, width, height, ULX_UINT16);
  UlxNode* node = nullptr;
  return UlxCreateTransferNode(&info, &node) == ULX_SUCCESS ? node : nullptr;
}

bool PipelineJob::SetUp(UlxDevice* device, const char* name, const char* text, uint64_t width, uint64_t height) {
  bytes = width * height * 2;
  in = MakeNode(ULX_TRANSFER_DRAM_INPUT, width, height);
  out = MakeNode(ULX_TRANSFER_DRAM_OUTPUT, width, height);
  UlxNode* nodes[] = {in, out};
  const char* names[] = {"__a", "__b"};
  UlxCompileOption option{};
  option.name = ULX_OPTION_USE_ASSEMBLER;
  option.type = ULX_OPTION_VALUE_TYPE_INT64;
  option.value.int_value = 1;
  UlxCompileGraphInfo info{device, nullptr, 0, &option, 1};
  if (in == nullptr || out == nullptr || UlxOskelCreateGraph(name, text, nodes, names, 2, &graph) != ULX_SUCCESS ||
      UlxCompileGraph(graph, &info, &compiled) != ULX_SUCCESS) {
    fprintf(stderr, "job_execution_bench: the %s pipeline does not compile\n", name);
    return false;
  }
  if (UlxCreateJob(compiled, &job) != ULX_SUCCESS ||
      UlxOskelCreateDeviceBufferSimple(bytes, 0, &in_buffer) != ULX_SUCCESS ||
      UlxOskelCreateDeviceBufferSimple(bytes, 0, &out_buffer) != ULX_SUCCESS) {
    fprintf(stderr, "job_execution_bench: no job or buffers for %s\n", name);
    return false;
  }
  void* address = nullptr;
  if (UlxLockDeviceBuffer(in_buffer, &address) != ULX_SUCCESS) return false;
  const std::vector<uint8_t> pattern = bench::Pattern(bytes, 3);
  memcpy(address, pattern.data(), bytes);
  UlxUnlockDeviceBuffer(in_buffer);
  const UlxFinalizeBufferInfo buffers[] = {{in, {ULX_DEVICE_BUFFER, in_buffer, 0, {0, 0, 0, 0}}},
                                           {out, {ULX_DEVICE_BUFFER, out_buffer, 0, {0, 0, 0, 0}}}};
  if (UlxFinalizeBuffers(job, buffers, 2) != ULX_SUCCESS) {
    fprintf(stderr, "job_execution_bench: the %s job's buffers are refused\n", name);
    return false;
  }
  return true;
}

// UlxExecuteJob of `job` with everything configured again at each iteration; the processors execute
// the programs when `executing`, else they keep timed runs.
void RunCycles(benchmark::State& state, PipelineJob* pipeline, bool executing) {
  env->simulated.ipu->SetTimedProcessorRuns(!executing);
  FLAGS_force_device_configure = true;
  for (auto _ : state) {
    if (UlxExecuteJob(pipeline->job) != ULX_SUCCESS) {
      state.SkipWithError("the job failed");
      break;
    }
  }
  FLAGS_force_device_configure = false;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * static_cast<int64_t>(pipeline->bytes));
}

// The input into the device's buffer and the output out of it.
void RunMemcpy(benchmark::State& state, uint64_t bytes) {
  std::vector<uint8_t> input = bench::Pattern(bytes, 3);
  std::vector<uint8_t> output(bytes);
  std::vector<uint8_t> sink(bytes);
  for (auto _ : state) {
    memcpy(output.data(), input.data(), bytes);
    memcpy(sink.data(), output.data(), bytes);
    benchmark::DoNotOptimize(sink.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * static_cast<int64_t>(bytes));
}

void JobCycleSystem(benchmark::State& state) { RunCycles(state, &env->copy, false); }
void JobCycleMemcpy(benchmark::State& state) { RunMemcpy(state, kImageBytes); }
void EndToEndSystem(benchmark::State& state) { RunCycles(state, &env->end_to_end, true); }
void EndToEndMemcpy(benchmark::State& state) { RunMemcpy(state, kPipelineBytes); }

bool SetUp() {
  env = new Environment;
  if (!env->simulated.SetUp("job_execution_bench", kIpuPath)) return false;
  if (!platform::EnableStencilExecution(*env->simulated.ipu)) {
    fprintf(stderr, "job_execution_bench: the simulated IPU does not execute programs\n");
    return false;
  }
  UlxDevice* device = env->simulated.device.get();
  if (!env->copy.SetUp(device, "copy", CopyPipeline().c_str(), kWidth, kHeight) ||
      !env->end_to_end.SetUp(device, "end_to_end", EndToEndPipeline().c_str(), kPipelineWidth, kPipelineHeight)) {
    return false;
  }
  env->simulated.ipu->SetTimedProcessorRuns(true);
  if (UlxExecuteJob(env->copy.job) != ULX_SUCCESS) {
    fprintf(stderr, "job_execution_bench: the copy job does not run\n");
    return false;
  }
  // The end-to-end job must compute its pixels: (input + 1) x 3.
  env->simulated.ipu->SetTimedProcessorRuns(false);
  FLAGS_force_device_configure = true;
  const bool ran = UlxExecuteJob(env->end_to_end.job) == ULX_SUCCESS;
  FLAGS_force_device_configure = false;
  void* address = nullptr;
  if (!ran || UlxLockDeviceBuffer(env->end_to_end.out_buffer, &address) != ULX_SUCCESS) {
    fprintf(stderr, "job_execution_bench: the end-to-end job does not run\n");
    return false;
  }
  const std::vector<uint8_t> pattern = bench::Pattern(kPipelineBytes, 3);
  bool right = true;
  for (uint64_t i = 0; i < kPipelineBytes; i += 2) {
    const uint16_t in = static_cast<uint16_t>(pattern[i] | (pattern[i + 1] << 8));
    uint16_t out = 0;
    memcpy(&out, static_cast<const uint8_t*>(address) + i, 2);
    right = right && out == static_cast<uint16_t>((in + 1) * 3);
  }
  UlxUnlockDeviceBuffer(env->end_to_end.out_buffer);
  if (!right) {
    fprintf(stderr, "job_execution_bench: the end-to-end job's pixels are wrong\n");
    return false;
  }
  return true;
}

bool TearDown() {
  env->copy.TearDown();
  env->end_to_end.TearDown();
  env->simulated.TearDown();
  delete env;
  env = nullptr;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::Register("job_cycle/system", JobCycleSystem)->Unit(benchmark::kMillisecond);
  bench::Register("job_cycle/memcpy", JobCycleMemcpy)->Unit(benchmark::kMillisecond);
  bench::Register("end_to_end_cycle/system", EndToEndSystem)->Unit(benchmark::kMillisecond);
  bench::Register("end_to_end_cycle/memcpy", EndToEndMemcpy)->Unit(benchmark::kMillisecond);
  return bench::RunBenchmarks(SetUp, TearDown);
}
