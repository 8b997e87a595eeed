// The precompiled-graph road on the simulated IPU: compiles a two-kernel pipeline (a brightening
// step, then a second one) between a 64 x 32 DRAM input and output with runtime striping (stripes of
// 32 columns), saves it as a precompiled graph under <folder>/brighten/ with its binaries, lists the
// files, then preloads the folder on a fresh device, creates a compiled graph from the set for the
// stored sizes (the stored stripes) and for a smaller image (stripes recomputed), and runs a job of
// each with UlxExecuteJob, the simulated IPU executing the loaded programs stripe by stripe: every
// output pixel must be its input pixel plus 2.
//
// Usage: pcg_demo <folder>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/file_helpers.h"
#include "ipu/hal/ion/ion.h"
#include "ipu/host_api/device.h"
#include "ipu/host_api/graph.h"
#include "ipu/host_api/job.h"
#include "ipu/host_api/memory_allocator.h"
#include "ipu/host_api/node.h"
#include "ipu/host_api/precompiled_graph_loader.h"
#include "ipu/host_api/ulx_device_buffer.h"
#include "platform/ion/simulated_ion.h"
#include "platform/ipu/simulated_ipu.h"
#include "platform/ipu/stencil_execution.h"

namespace {

constexpr char kIpuPath[] = "/dev/tessarel-pcg-demo";

// A pointwise kernel that adds 1 to every pixel of `in` and writes `out`.
std::string Brighten(const std::string& name, const std::string& in, const std::string& out) {
  return "[" + name + "]\n!visa\n.buffer " + in +
         " IN[0].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n.buffer " + out +
         " OUT[1].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
         "input.b16 t1 <- " +
         in + ", x, 1, 0, 1, y, 1, 0, 1, 0;\nadd.b16 t2 <- t1, 1;\noutput.b16 " + out +
         ", x, 1, 0, 1, y, 1, 0, 1, 0 <- t2;\nterminate.b16;\n";
}

UlxNode* TransferNode(int32_t mode, uint64_t width, uint64_t height) {
  UlxTransferNodeInfo info = ImageTransferNodeInfo(mode, width, height, ULX_UINT16);
  UlxNode* node = nullptr;
  return UlxCreateTransferNode(&info, &node) == ULX_SUCCESS ? node : nullptr;
}

std::unique_ptr<UlxDevice> OpenDevice() {
  UlxDeviceDescription description = {};
  description.resource_description_mode = ULX_NUMBER_OF_RESOURCES_DESCRIPTION;
  description.resources.number = {2, 2, 4};
  description.io_resource_description_mode = ULX_NO_RESOURCES_DESCRIPTION;
  description.device_path = kIpuPath;
  auto device = std::make_unique<UlxDevice>();
  if (device->Initialize(description, absl::Seconds(1)) != ULX_SUCCESS) return nullptr;
  return device;
}

long long FileSize(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : -1;
}

int Fail(const char* what) {
  std::fprintf(stderr, "pcg_demo: %s failed\n", what);
  return 1;
}

// The input pixel at (x, y).
uint16_t InputPixel(uint64_t x, uint64_t y) { return static_cast<uint16_t>((x * 7 + y * 13) % 251); }

// Runs one job of `graph` over an input of `width` x `height` pixels through the request's nodes;
// the number of output pixels that are not their input plus 2, or -1 when the job cannot run.
int64_t RunJob(UlxCompiledGraph* graph, UlxNode* in, UlxNode* out, uint64_t width, uint64_t height) {
  const uint64_t bytes = width * height * 2;
  UlxJob* job = nullptr;
  UlxDeviceBufferHandle in_buffer = nullptr;
  UlxDeviceBufferHandle out_buffer = nullptr;
  int64_t wrong = -1;
  void* address = nullptr;
  if (UlxCreateJob(graph, &job) == ULX_SUCCESS && UlxOskelCreateDeviceBufferSimple(bytes, 0, &in_buffer) == ULX_SUCCESS &&
      UlxOskelCreateDeviceBufferSimple(bytes, 0, &out_buffer) == ULX_SUCCESS &&
      UlxLockDeviceBuffer(in_buffer, &address) == ULX_SUCCESS) {
    auto* pixels = static_cast<uint16_t*>(address);
    for (uint64_t y = 0; y < height; ++y) {
      for (uint64_t x = 0; x < width; ++x) pixels[y * width + x] = InputPixel(x, y);
    }
    UlxUnlockDeviceBuffer(in_buffer);
    const UlxFinalizeBufferInfo buffers[] = {{in, {ULX_DEVICE_BUFFER, in_buffer, 0, {0, 0, 0, 0}}},
                                             {out, {ULX_DEVICE_BUFFER, out_buffer, 0, {0, 0, 0, 0}}}};
    if (UlxFinalizeBuffers(job, buffers, 2) == ULX_SUCCESS && UlxExecuteJob(job) == ULX_SUCCESS &&
        UlxLockDeviceBuffer(out_buffer, &address) == ULX_SUCCESS) {
      const auto* output = static_cast<const uint16_t*>(address);
      wrong = 0;
      for (uint64_t y = 0; y < height; ++y) {
        for (uint64_t x = 0; x < width; ++x) wrong += output[y * width + x] != InputPixel(x, y) + 2;
      }
      std::printf("    first row: %u %u %u %u ... from %u %u %u %u ...\n", output[0], output[1], output[2], output[3],
                  InputPixel(0, 0), InputPixel(1, 0), InputPixel(2, 0), InputPixel(3, 0));
      UlxUnlockDeviceBuffer(out_buffer);
    }
  }
  if (job != nullptr) UlxDeleteJob(job);
  if (in_buffer != nullptr) UlxDeleteDeviceBuffer(in_buffer);
  if (out_buffer != nullptr) UlxDeleteDeviceBuffer(out_buffer);
  return wrong;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: pcg_demo <folder>\n");
    return 2;
  }
  const std::string folder = argv[1];
  const std::string store = folder + "/brighten";
  platform::RegisterDevice(
      platform::kIonDevicePath,
      std::make_shared<platform::SimulatedIon>(platform::IonInterface::kLegacy, platform::DefaultIonHeaps()));
  auto ipu = std::make_shared<platform::SimulatedIpu>();
  platform::RegisterDevice(kIpuPath, ipu);
  if (!platform::EnableStencilExecution(*ipu)) return Fail("enabling program execution on the simulated IPU");

  // Compile and save.
  std::unique_ptr<UlxDevice> device = OpenDevice();
  if (device == nullptr) return Fail("opening the IPU");
  UlxNode* in = TransferNode(ULX_TRANSFER_DRAM_INPUT, 64, 32);
  UlxNode* out = TransferNode(ULX_TRANSFER_DRAM_OUTPUT, 64, 32);
  if (in == nullptr || out == nullptr) return Fail("creating the nodes");
  out->stripe_width_ = 32;
  UlxNode* nodes[] = {in, out};
  const char* names[] = {"__in", "__out"};
  const std::string text = Brighten("first", "__in", "__mid") + Brighten("second", "__mid", "__out");
  UlxGraph* graph = nullptr;
  if (UlxOskelCreateGraph("brighten", text.c_str(), nodes, names, 2, &graph) != ULX_SUCCESS) return Fail("the graph");
  UlxCompileOption options[2] = {};
  options[0].name = ULX_OPTION_USE_ASSEMBLER;
  options[0].type = ULX_OPTION_VALUE_TYPE_INT64;
  options[0].value.int_value = 1;
  options[1] = options[0];
  options[1].name = ULX_OPTION_RUNTIME_STRIPING;
  UlxCompileGraphInfo info{device.get(), nullptr, 0, options, 2};
  UlxCompiledGraph* compiled = nullptr;
  if (UlxCompileGraph(graph, &info, &compiled) != ULX_SUCCESS) return Fail("compiling");
  std::printf("compiled \"brighten\": %zu STP programs, %zu stripes\n", compiled->program_binaries.size(),
              compiled->stripe_configurations.size());
  if (UlxSaveCompiledGraph(store.c_str(), "graph.pcg", store.c_str(), compiled) != ULX_SUCCESS) return Fail("saving");
  UlxDeleteCompiledGraph(compiled);
  UlxDeleteGraph(graph);
  device.reset();
  std::printf("saved into %s:\n", store.c_str());
  std::vector<std::string> files;
  for (const std::string& name : ListDirectory(store)) {
    if (name != "." && name != "..") files.push_back(name);
  }
  std::sort(files.begin(), files.end());
  for (const std::string& name : files) {
    std::printf("  %s (%lld bytes)\n", name.c_str(), FileSize(store + "/" + name));
  }

  // Preload on a fresh device, serve two requests and run a job of each.
  device = OpenDevice();
  if (device == nullptr) return Fail("reopening the IPU");
  UlxPrecompiledGraphs* set = nullptr;
  if (UlxPreloadPrecompiledGraphs(folder.c_str(), "graph.pcg", nullptr, &set) != ULX_SUCCESS) return Fail("preloading");
  std::printf("preloaded %zu precompiled graph(s) from %s\n", set->pcgs_.size(), folder.c_str());
  int status = 0;
  for (uint64_t width : {64, 48}) {
    const uint64_t height = width == 64 ? 32 : 24;
    UlxNode* request[] = {TransferNode(ULX_TRANSFER_DRAM_INPUT, width, height),
                          TransferNode(ULX_TRANSFER_DRAM_OUTPUT, width, height)};
    UlxCompileGraphInfo request_info{device.get(), nullptr, 0, nullptr, 0};
    UlxCompiledGraph* served = nullptr;
    if (UlxCreateCompiledGraph(set, "brighten", request, names, 2, &request_info, &served) != ULX_SUCCESS) {
      status = Fail("serving a request");
    } else {
      std::printf("request %llu x %llu: %s, %s, %zu stripe(s); job run with UlxExecuteJob:\n",
                  static_cast<unsigned long long>(width), static_cast<unsigned long long>(height),
                  served->pcg_extent_comparison == ULX_PCG_EQUAL_DIMENSIONS ? "stored sizes" : "smaller sizes",
                  served->pipeline() != nullptr ? "pipeline rebuilt from the file" : "stored configuration used",
                  served->stripe_configurations.size());
      const int64_t wrong = RunJob(served, request[0], request[1], width, height);
      if (wrong < 0) {
        status = Fail("running the job");
      } else {
        std::printf("    %llu of %llu output pixels are their input plus 2%s\n",
                    static_cast<unsigned long long>(width * height - wrong),
                    static_cast<unsigned long long>(width * height), wrong == 0 ? ": all match" : "");
        if (wrong != 0) status = Fail("checking the pixels");
      }
      UlxDeleteCompiledGraph(served);
    }
    for (UlxNode* node : request) UlxDeleteNode(node);
  }
  UlxDeletePrecompiledGraphs(set);
  UlxDeleteNode(in);
  UlxDeleteNode(out);
  return status;
}
