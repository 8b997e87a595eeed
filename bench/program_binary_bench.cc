// Saving the program binaries of a compiled graph into a folder that already holds them (the repeated
// save of identical binaries): ProgramBinariesToProto of four 16 KiB binaries, each hashed for its
// file name, found, and compared byte for byte with its file. Baseline: the same binaries hashed and
// their files read into memory and compared with memcmp, the least a save that checks a file before
// it reuses it can do.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/cityhash.h"
#include "benchmark/benchmark.h"
#include "bench/bench_support.h"
#include "ipu/host_api/precompiled_graph_saver.h"

namespace {

constexpr int kBinaries = 4;
constexpr size_t kBytes = 16384;

std::unique_ptr<bench::TempDir> folder;
std::map<int32_t, assembler::ProgramBinary> binaries;

void ProgramBinariesSystem(benchmark::State& state) {
  for (auto _ : state) {
    precompiled_graph_proto::ProgramBlobs blobs;
    benchmark::DoNotOptimize(ProgramBinariesToProto(folder->path(), binaries, &blobs));
  }
  state.SetItemsProcessed(state.iterations() * kBinaries);
}

void ProgramBinariesHashReadCompare(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& entry : binaries) {
      const std::vector<uint8_t>& bytes = entry.second.bytes;
      const std::string name =
          std::to_string(CityHash64(reinterpret_cast<const char*>(bytes.data()), bytes.size())) + ".bpisa";
      std::ifstream in(folder->path() + "/" + name, std::ios::binary);
      const std::vector<char> content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      benchmark::DoNotOptimize(content.size() == bytes.size() &&
                               std::memcmp(content.data(), bytes.data(), bytes.size()) == 0);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBinaries);
}

// The first save writes the files the measured saves find.
bool WriteBinaries() {
  folder = std::make_unique<bench::TempDir>(bench::MemoryBackedTempParent(), "program_binary_bench");
  if (folder->path().empty()) return false;
  for (int stp = 1; stp <= kBinaries; ++stp) {
    binaries[stp].name = "stage" + std::to_string(stp);
    binaries[stp].bytes = bench::Pattern(kBytes, static_cast<uint8_t>(stp));
  }
  precompiled_graph_proto::ProgramBlobs blobs;
  if (ProgramBinariesToProto(folder->path(), binaries, &blobs) != ULX_SUCCESS) {
    fprintf(stderr, "program_binary_bench: the binaries cannot be written under %s\n", folder->path().c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::Register("program_binaries/system", ProgramBinariesSystem)->Arg(kBinaries);
  bench::Register("program_binaries/hash_read_compare", ProgramBinariesHashReadCompare)->Arg(kBinaries);
  const int status = bench::RunBenchmarks(WriteBinaries, [] {
    folder.reset();
    return true;
  });
  return status;
}
