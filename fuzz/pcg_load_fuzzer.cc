// Loading a precompiled graph through a preload: the input holds a ".pcg" file and the bytes of its
// program binaries; any input either loads or is refused with an ERROR line, never a crash.
//
// Input: a 4-byte little-endian length, that many bytes of the ".pcg" file, then the binaries'
// bytes. When the file parses, each program binary with a plain file name gets a file of that name
// holding the next `size_bytes` bytes of the rest (fewer when the input ends first), so that a file
// saved by the saver, followed by its binaries in order, loads whole. Binaries are loaded for
// register-write upload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/fuzz_support.h"
#include "host_sw/api/proto/precompiled_graph.pb.h"
#include "ipu/host_api/device.h"
#include "ipu/host_api/precompiled_graph_loader.h"

namespace {

std::string root;

void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), size);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TESSAREL_USE_CSR_FOR_UPLOAD", "1", 1);
  ResetUseDmaForUploadForTesting();
  root = fuzz_support::MakeTempFolder("pcg_load_fuzzer");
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
  UlxDeletePrecompiledGraphs(set);
  return 0;
}
