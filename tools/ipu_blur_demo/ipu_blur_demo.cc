// ipu_blur_demo: a pipeline run through the host API on the in-process simulated IPU, its output
// checked pixel for pixel. It acquires the device (UlxGetDeviceWithOptionsBlocking), builds a graph
// of a 3x3 box blur followed by a pointwise stage ((sum >> 3) + 5) between a DRAM input and a DRAM
// output of 16-bit pixels, compiles it with the real compiler and assembler (UlxCompileGraph, with
// traversal code and pointer updates as the programs' option properties), creates device buffers
// and a job, runs it (UlxExecuteJob: upload, configuration, DMA in, the two stencil processors
// executing the compiled machine code, DMA out, the wait) and compares every output pixel with the
// same pipeline computed on the host and with the functional model's run of the compiled programs.
// Arguments: [width height] of the image (default 128 x 96). Exit status 0 when both match.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ipu/hal/ion/ion.h"
#include "ipu/host_api/compiled_graph.h"
#include "ipu/host_api/device.h"
#include "ipu/host_api/functional_model_test_util.h"
#include "ipu/host_api/graph.h"
#include "ipu/host_api/job.h"
#include "ipu/host_api/memory_allocator.h"
#include "ipu/host_api/node.h"
#include "ipu/host_api/pixel_test_util.h"
#include "ipu/host_api/ulx_api.h"
#include "ipu/host_api/ulx_device_buffer.h"
#include "platform/ion/simulated_ion.h"
#include "platform/ipu/simulated_ipu.h"
#include "platform/ipu/stencil_execution.h"

namespace {

using host_api_testing::Image;

constexpr char kIpuPath[] = "/dev/tessarel-blur-demo";

int64_t ReadSize(const char* text) {
  char* end = nullptr;
  const long value = strtol(text, &end, 10);
  return end != text && *end == '\0' && value >= 16 && value <= 4096 ? value : -1;
}

int Fail(const std::string& what) {
  fprintf(stderr, "ipu_blur_demo: %s\n", what.c_str());
  return 1;
}

UlxNode* TransferNode(int32_t mode, int64_t width, int64_t height) {
  UlxTransferNodeInfo info = ImageTransferNodeInfo(mode, width, height, ULX_UINT16);
  UlxNode* node = nullptr;
  return UlxCreateTransferNode(&info, &node) == ULX_SUCCESS ? node : nullptr;
}

UlxDeviceBufferHandle BufferOf(uint64_t bytes) {
  UlxDeviceBufferHandle buffer = nullptr;
  return UlxOskelCreateDeviceBufferSimple(bytes, 0, &buffer) == ULX_SUCCESS ? buffer : nullptr;
}

// The number of pixels of `got` equal to `expected`'s.
int64_t Matching(const Image& expected, const Image& got) {
  int64_t matching = 0;
  for (size_t i = 0; i < expected.pixels.size(); ++i) matching += expected.pixels[i] == got.pixels[i];
  return matching;
}

// What the job needs, released in reverse order at the end.
struct Run {
  UlxDevice* device = nullptr;
  UlxNode* in = nullptr;
  UlxNode* out = nullptr;
  UlxGraph* graph = nullptr;
  UlxCompiledGraph* compiled = nullptr;
  UlxDeviceBufferHandle in_buffer = nullptr;
  UlxDeviceBufferHandle out_buffer = nullptr;
  UlxJob* job = nullptr;
  ~Run() {
    if (job != nullptr) UlxDeleteJob(job);
    if (out_buffer != nullptr) UlxDeleteDeviceBuffer(out_buffer);
    if (in_buffer != nullptr) UlxDeleteDeviceBuffer(in_buffer);
    if (compiled != nullptr) UlxDeleteCompiledGraph(compiled);
    if (graph != nullptr) UlxDeleteGraph(graph);
    if (out != nullptr) UlxDeleteNode(out);
    if (in != nullptr) UlxDeleteNode(in);
    if (device != nullptr) UlxDeleteDevice(device);
  }
};

}  // namespace

int main(int argc, char** argv) {
  int64_t width = 128, height = 96;
  if (argc == 3) {
    width = ReadSize(argv[1]);
    height = ReadSize(argv[2]);
  }
  if ((argc != 1 && argc != 3) || width < 0 || height < 0) {
    fprintf(stderr, "usage: %s [width height] (16 to 4096 each)\n", argv[0]);
    return 2;
  }
  // The simulated ION allocator and IPU (its processors executing what is loaded into them).
  platform::RegisterDevice(
      platform::kIonDevicePath,
      std::make_shared<platform::SimulatedIon>(platform::IonInterface::kLegacy, platform::DefaultIonHeaps()));
  auto ipu = std::make_shared<platform::SimulatedIpu>();
  if (!platform::EnableStencilExecution(*ipu)) return Fail("the simulated IPU cannot execute programs");
  platform::RegisterDevice(kIpuPath, ipu);

  Run run;
  UlxDeviceDescription description = {};
  description.resource_description_mode = ULX_NUMBER_OF_RESOURCES_DESCRIPTION;
  description.resources.number = {2, 2, 4};
  description.io_resource_description_mode = ULX_NO_RESOURCES_DESCRIPTION;
  description.device_path = kIpuPath;
  if (UlxGetDeviceWithOptionsBlocking(&description, 0, nullptr, 1000000000, &run.device) != ULX_SUCCESS) {
    return Fail("the IPU was not acquired");
  }
  printf("acquired the simulated IPU at %s: hardware id %u, ISA version %d, 2 STPs, 2 LBPs, 4 DMA channels\n",
         kIpuPath, ipu->capabilities().hardware_id, run.device->ipu_desc().isa_version);

  // The graph and its compilation.
  run.in = TransferNode(ULX_TRANSFER_DRAM_INPUT, width, height);
  run.out = TransferNode(ULX_TRANSFER_DRAM_OUTPUT, width, height);
  if (run.in == nullptr || run.out == nullptr) return Fail("the transfer nodes were not created");
  const std::string text = host_api_testing::BlurThenShiftAddPipeline(
      "__in", "__blurred", "__out",
      host_api_testing::DeviceOptionProperties(*run.device, host_api_testing::PointerUpdateOptions()));
  UlxNode* nodes[] = {run.in, run.out};
  const char* names[] = {"__in", "__out"};
  if (UlxOskelCreateGraph("blur", text.c_str(), nodes, names, 2, &run.graph) != ULX_SUCCESS) {
    return Fail("the graph was not created");
  }
  UlxCompileOption option = {};
  option.name = ULX_OPTION_USE_ASSEMBLER;
  option.type = ULX_OPTION_VALUE_TYPE_INT64;
  option.value.int_value = 1;
  UlxCompileGraphInfo info{run.device, nullptr, 0, &option, 1};
  if (UlxCompileGraph(run.graph, &info, &run.compiled) != ULX_SUCCESS) return Fail("UlxCompileGraph failed");
  printf("compiled blur and scale with UlxCompileGraph:");
  for (const auto& [stp, binary] : run.compiled->program_binaries) {
    printf(" stp%d %zu words;", stp, binary.bytes.size() / 16);
  }
  printf("\n");

  // Buffers and the job.
  const Image input = host_api_testing::Pattern(width, height);
  const uint64_t bytes = input.pixels.size() * 2;
  run.in_buffer = BufferOf(bytes);
  run.out_buffer = BufferOf(bytes);
  if (run.in_buffer == nullptr || run.out_buffer == nullptr) return Fail("the device buffers were not created");
  void* address = nullptr;
  if (UlxLockDeviceBuffer(run.in_buffer, &address) != ULX_SUCCESS) return Fail("the input buffer does not lock");
  memcpy(address, input.pixels.data(), bytes);
  UlxUnlockDeviceBuffer(run.in_buffer);
  if (UlxCreateJob(run.compiled, &run.job) != ULX_SUCCESS) return Fail("UlxCreateJob failed");
  const UlxFinalizeBufferInfo buffers[] = {{run.in, {ULX_DEVICE_BUFFER, run.in_buffer, 0, {0, 0, 0, 0}}},
                                           {run.out, {ULX_DEVICE_BUFFER, run.out_buffer, 0, {0, 0, 0, 0}}}};
  if (UlxFinalizeBuffers(run.job, buffers, 2) != ULX_SUCCESS) return Fail("UlxFinalizeBuffers failed");

  const UlxError status = UlxExecuteJob(run.job);
  if (status != ULX_SUCCESS) return Fail("UlxExecuteJob failed: status " + std::to_string(status));
  printf("ran a %lld x %lld image with UlxExecuteJob: DMA in, two stencil processors, DMA out\n",
         static_cast<long long>(width), static_cast<long long>(height));
  Image got{width, height, std::vector<uint16_t>(input.pixels.size())};
  if (UlxLockDeviceBuffer(run.out_buffer, &address) != ULX_SUCCESS) return Fail("the output buffer does not lock");
  memcpy(got.pixels.data(), address, bytes);
  UlxUnlockDeviceBuffer(run.out_buffer);

  // The checks.
  const Image host = host_api_testing::Map(host_api_testing::Map(input, host_api_testing::Box),
                                           host_api_testing::ShiftAdd);
  Image model;
  std::string error;
  if (!host_api_testing::RunCompiledGraphOnFunctionalModel(run.compiled, "__in", input, "__out", &model, &error)) {
    return Fail("the functional model failed: " + error);
  }
  const std::pair<int64_t, int64_t> samples[] = {{0, 0}, {1, 1}, {width / 2, height / 2}, {width - 1, height - 1}};
  for (const auto& [x, y] : samples) {
    printf("pixel (%lld, %lld): input %u, device %u, host %u, functional model %u\n", static_cast<long long>(x),
           static_cast<long long>(y), input.At(x, y), got.At(x, y), host.At(x, y), model.At(x, y));
  }
  const int64_t total = width * height, host_matching = Matching(host, got), model_matching = Matching(model, got);
  printf("pixels matching the host's pipeline: %lld of %lld: %s\n", static_cast<long long>(host_matching),
         static_cast<long long>(total), host_matching == total ? "match" : "MISMATCH");
  printf("pixels matching the functional model: %lld of %lld: %s\n", static_cast<long long>(model_matching),
         static_cast<long long>(total), model_matching == total ? "match" : "MISMATCH");
  return host_matching == total && model_matching == total ? 0 : 1;
}
