// Loading a precompiled graph through a preload: the input holds a ".pcg" file and the bytes of its
// program binaries; any input either loads or is refused with an ERROR line, never a crash. A file
// that preloads is then asked for, from the set and by UlxLoadPrecompiledGraph, by a request on a
// simulated IPU whose DRAM transfer nodes are smaller than the stored ones, so that the stripes are
// recomputed from the file's pipeline, mapping and shape.
//
// Input: a 4-byte little-endian length, that many bytes of the ".pcg" file, then the binaries'
// bytes. When the file parses, each program binary with a plain file name gets a file of that name
// holding the next `size_bytes` bytes of the rest (fewer when the input ends first), so that a file
// saved by the saver, followed by its binaries in order, loads whole. Binaries are loaded for
// register-write upload.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "host_sw/api/proto/precompiled_graph.pb.h"
#include "ipu/hal/ion/ion.h"
#include "ipu/host_api/device.h"
#include "ipu/host_api/node.h"
#include "ipu/host_api/precompiled_graph_loader.h"
#include "platform/ion/simulated_ion.h"
#include "platform/ipu/simulated_ipu.h"

namespace {

constexpr char kIpuPath[] = "/dev/tessarel-pcg-load-fuzzer";

std::string root;
UlxDevice* device = nullptr;

void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), size);
}

// A smaller request for the stored graph: one DRAM image node per stored DRAM transfer node (by its
// parameter name), each extent cut by `cut` steps (8 columns, 4 rows a step) and kept at least 1.
// Nodes the request cannot describe are left out; the match refuses what does not fit.
// `set` is the preloaded set of the file, under the base name "base" of folder `base`.
void RequestSmaller(const precompiled_graph_proto::PrecompiledGraph& message, int cut, UlxPrecompiledGraphs* set,
                    const std::string& base) {
  std::vector<UlxNode*> nodes;
  std::vector<const char*> names;
  for (const precompiled_graph_proto::GraphTransferNode& stored : message.transfer_nodes().transfer_node()) {
    if (nodes.size() == 4) break;
    const bool read = stored.source_terminal() == ulx_hal::DMA_CHANNEL_TERMINAL_DRAM;
    const bool write = stored.destination_terminal() == ulx_hal::DMA_CHANNEL_TERMINAL_DRAM;
    const auto& shape = stored.parameter_type().shape();
    if (read == write || shape.dimension_size() < 2) continue;
    int64_t extents[2] = {1, 1};
    for (const auto& dimension : shape.dimension()) {
      if (dimension.index() == 0 || dimension.index() == 1) extents[dimension.index()] = dimension.extent();
    }
    const uint64_t width = static_cast<uint64_t>(std::clamp<int64_t>(extents[0] - 8 * cut, 1, 4096));
    const uint64_t height = static_cast<uint64_t>(std::clamp<int64_t>(extents[1] - 4 * cut, 1, 4096));
    UlxTransferNodeInfo info =
        ImageTransferNodeInfo(read ? ULX_TRANSFER_DRAM_INPUT : ULX_TRANSFER_DRAM_OUTPUT, width, height, ULX_UINT16);
    UlxNode* node = nullptr;
    if (UlxCreateTransferNode(&info, &node) != ULX_SUCCESS) continue;
    nodes.push_back(node);
    names.push_back(stored.parameter_name().c_str());
  }
  if (!nodes.empty()) {
    UlxCompileGraphInfo info{device, nullptr, 0, nullptr, 0};
    const int32_t count = static_cast<int32_t>(nodes.size());
    UlxCompiledGraph* graph = nullptr;
    if (UlxCreateCompiledGraph(set, "base", nodes.data(), names.data(), count, &info, &graph) == ULX_SUCCESS) {
      UlxDeleteCompiledGraph(graph);
    }
    graph = nullptr;
    if (UlxLoadPrecompiledGraph(base.c_str(), "graph.pcg", nullptr, nodes.data(), names.data(), count, &info,
                                &graph) == ULX_SUCCESS) {
      UlxDeleteCompiledGraph(graph);
    }
  }
  for (UlxNode* node : nodes) UlxDeleteNode(node);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TESSAREL_USE_CSR_FOR_UPLOAD", "1", 1);
  ResetUseDmaForUploadForTesting();
  root = fuzz_support::MakeTempFolder("pcg_load_fuzzer");
  platform::RegisterDevice(
      platform::kIonDevicePath,
      std::make_shared<platform::SimulatedIon>(platform::IonInterface::kLegacy, platform::DefaultIonHeaps()));
  platform::RegisterDevice(kIpuPath, std::make_shared<platform::SimulatedIpu>());
  UlxDeviceDescription description = {};
  description.resource_description_mode = ULX_NUMBER_OF_RESOURCES_DESCRIPTION;
  description.resources.number = {2, 2, 4};
  description.io_resource_description_mode = ULX_NO_RESOURCES_DESCRIPTION;
  description.device_path = kIpuPath;
  device = new UlxDevice();
  if (device->Initialize(description, absl::Seconds(1)) != ULX_SUCCESS) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint32_t pcg_size =
      uint32_t{data[0]} | uint32_t{data[1]} << 8 | uint32_t{data[2]} << 16 | uint32_t{data[3]} << 24;
  if (pcg_size > size - 4) return 0;
  const uint8_t* pcg = data + 4;
  const uint8_t* rest = pcg + pcg_size;
  size_t rest_size = size - 4 - pcg_size;
  std::error_code ignored;
  std::filesystem::remove_all(root + "/set", ignored);
  const std::string base = root + "/set/base";
  std::filesystem::create_directories(base);
  WriteFile(base + "/graph.pcg", pcg, pcg_size);
  precompiled_graph_proto::PrecompiledGraph message;
  if (message.ParseFromArray(pcg, static_cast<int>(pcg_size))) {
    for (const precompiled_graph_proto::ProgramBinary& blob : message.program_blobs().blob()) {
      const std::string& name = blob.filename();
      if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
          name.find('\0') != std::string::npos || blob.size_bytes() < 0) {
        continue;
      }
      const size_t take = std::min(rest_size, static_cast<size_t>(blob.size_bytes()));
      WriteFile(base + "/" + name, rest, take);
      rest += take;
      rest_size -= take;
    }
  }
  UlxPrecompiledGraphs* set = nullptr;
  const UlxError status = UlxPreloadPrecompiledGraphs((root + "/set").c_str(), "graph.pcg", nullptr, &set);
  if (status != ULX_SUCCESS || set == nullptr || set->pcgs_.size() > 1) __builtin_trap();
  if (set->pcgs_.size() == 1) RequestSmaller(message, 1 + static_cast<int>(pcg_size % 3), set, base);
  UlxDeletePrecompiledGraphs(set);
  return 0;
}
