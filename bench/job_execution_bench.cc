// One job's upload-configure-run-wait cycle on the simulated IPU: UlxExecuteJob of a one-stage copy
// pipeline over a 1 MiB 16-bit image (128 x 4096: the simulated device refuses the sliding line
// buffers of images 256 pixels wide or wider), with force_device_configure on so that each iteration uploads
// and configures again. Baseline: a memcpy of the same image bytes (input plus output). The
// simulated processors do not execute the program here (no execution engine): the cycle measured is
// the host API's own work and the device's request handling and DMA.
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
#include "ipu/host_api/ulx_device_buffer.h"

namespace {

constexpr char kIpuPath[] = "/dev/tessarel-job-execution-bench";
constexpr uint64_t kWidth = 128;
constexpr uint64_t kHeight = 4096;
constexpr uint64_t kImageBytes = kWidth * kHeight * 2;

const char kCopyPipeline[] =
    "[copy]\n!visa\n"
    ".buffer __a IN[0].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
    ".buffer __b OUT[1].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
    "input.b16 t1 <- __a, x, 1, 0, 1, y, 1, 0, 1, 0;\n"
    "output.b16 __b, x, 1, 0, 1, y, 1, 0, 1, 0 <- t1;\nterminate.b16;\n";

struct Environment {
  bench::HostApiBenchDevice simulated;
  UlxNode* in = nullptr;
  UlxNode* out = nullptr;
  UlxGraph* graph = nullptr;
  UlxCompiledGraph* compiled = nullptr;
  UlxJob* job = nullptr;
  UlxDeviceBufferHandle in_buffer = nullptr;
  UlxDeviceBufferHandle out_buffer = nullptr;
};
Environment* env = nullptr;

UlxNode* MakeNode(int32_t mode) {
  UlxTransferNodeInfo info;
  UlxDefaultCreateTransferNodeInfo(&info);
  info.transfer_mode = mode;
  info.type.shape.dimensions = 2;
  info.type.shape.dim[0] = UlxDimension{ULX_ACTUAL_SIZE, kWidth, 0};
  info.type.shape.dim[1] = UlxDimension{ULX_ACTUAL_SIZE, kHeight, 0};
  info.type.element_type = ULX_UINT16;
  info.storage_element_type = ULX_UINT16;
  UlxNode* node = nullptr;
  return UlxCreateTransferNode(&info, &node) == ULX_SUCCESS ? node : nullptr;
}

void JobCycleSystem(benchmark::State& state) {
  FLAGS_force_device_configure = true;
  for (auto _ : state) {
    if (UlxExecuteJob(env->job) != ULX_SUCCESS) {
      state.SkipWithError("the job failed");
      break;
    }
  }
  FLAGS_force_device_configure = false;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * kImageBytes);
}

void JobCycleMemcpy(benchmark::State& state) {
  std::vector<uint8_t> input = bench::Pattern(kImageBytes, 3);
  std::vector<uint8_t> output(kImageBytes);
  std::vector<uint8_t> sink(kImageBytes);
  for (auto _ : state) {
    // The input into the device's buffer and the output out of it.
    memcpy(output.data(), input.data(), kImageBytes);
    memcpy(sink.data(), output.data(), kImageBytes);
    benchmark::DoNotOptimize(sink.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * kImageBytes);
}

bool SetUp() {
  env = new Environment;
  if (!env->simulated.SetUp("job_execution_bench", kIpuPath)) return false;
  env->in = MakeNode(ULX_TRANSFER_DRAM_INPUT);
  env->out = MakeNode(ULX_TRANSFER_DRAM_OUTPUT);
  UlxNode* nodes[] = {env->in, env->out};
  const char* names[] = {"__a", "__b"};
  UlxCompileOption option{};
  option.name = ULX_OPTION_USE_ASSEMBLER;
  option.type = ULX_OPTION_VALUE_TYPE_INT64;
  option.value.int_value = 1;
  UlxCompileGraphInfo info{env->simulated.device.get(), nullptr, 0, &option, 1};
  if (env->in == nullptr || env->out == nullptr ||
      UlxOskelCreateGraph("copy", kCopyPipeline, nodes, names, 2, &env->graph) != ULX_SUCCESS ||
      UlxCompileGraph(env->graph, &info, &env->compiled) != ULX_SUCCESS) {
    fprintf(stderr, "job_execution_bench: the pipeline does not compile\n");
    return false;
  }
  if (UlxCreateJob(env->compiled, &env->job) != ULX_SUCCESS ||
      UlxOskelCreateDeviceBufferSimple(kImageBytes, 0, &env->in_buffer) != ULX_SUCCESS ||
      UlxOskelCreateDeviceBufferSimple(kImageBytes, 0, &env->out_buffer) != ULX_SUCCESS) {
    fprintf(stderr, "job_execution_bench: no job or buffers\n");
    return false;
  }
  const UlxFinalizeBufferInfo buffers[] = {{env->in, {ULX_DEVICE_BUFFER, env->in_buffer, 0, {0, 0, 0, 0}}},
                                           {env->out, {ULX_DEVICE_BUFFER, env->out_buffer, 0, {0, 0, 0, 0}}}};
  if (UlxFinalizeBuffers(env->job, buffers, 2) != ULX_SUCCESS || UlxExecuteJob(env->job) != ULX_SUCCESS) {
    fprintf(stderr, "job_execution_bench: the job does not run\n");
    return false;
  }
  return true;
}

bool TearDown() {
  if (env->job != nullptr) UlxDeleteJob(env->job);
  if (env->in_buffer != nullptr) UlxDeleteDeviceBuffer(env->in_buffer);
  if (env->out_buffer != nullptr) UlxDeleteDeviceBuffer(env->out_buffer);
  if (env->compiled != nullptr) UlxDeleteCompiledGraph(env->compiled);
  if (env->graph != nullptr) UlxDeleteGraph(env->graph);
  if (env->in != nullptr) UlxDeleteNode(env->in);
  if (env->out != nullptr) UlxDeleteNode(env->out);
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
  return bench::RunBenchmarks(SetUp, TearDown);
}
