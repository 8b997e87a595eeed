// Packing STP parameters into a vector memory image for the DMA upload: a vector blob of 64 planes
// into 4 x 4 tiles (WriteVectorBlobToVramImage), and a broadcast blob of two partitions into 64
// planes of lane groups with replicated rows (WriteBroadcastBlobToVramImage), on an array of 16 x 16
// lanes in lane groups of 4 x 2. Baseline of both: one memcpy of the image bytes they fill, the
// least any packing into that memory does.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "benchmark/benchmark.h"
#include "bench/bench_support.h"
#include "ipu/compiler/mapping/compiled_application.h"
#include "ipu/hal/hardware_setup.h"
#include "ipu/host_api/memory_allocator.h"
#include "ipu/host_api/parameter_utils.h"
#include "ipu/host_api/ram_image.h"

namespace {

constexpr int32_t kPlanes = 64;
constexpr int64_t kPlaneBytes = 16 * 16 * 2;

StencilProcessorDescription stp_desc;
std::unique_ptr<VectorRamImage> image;
std::unique_ptr<mapping::DataBlob> vector_blob;
std::unique_ptr<mapping::DataBlob> broadcast_blob;
std::vector<uint8_t> source(kPlanes * kPlaneBytes, 7);

std::unique_ptr<mapping::DataBlob> Blob(std::vector<int32_t> extents, common::hardware::MemoryType memory,
                                        int32_t partition_bits) {
  auto blob = std::make_unique<mapping::DataBlob>("bench_blob", "bench_buffer");
  blob->set_data_type(common::software::DATA_TYPE_INT16);
  blob->SetDimensions(static_cast<int32_t>(extents.size()));
  int32_t entries = 1;
  for (size_t i = 0; i < extents.size(); ++i) {
    blob->SetExtent(static_cast<int32_t>(i), extents[i]);
    entries *= extents[i];
  }
  blob->AddLocation({common::hardware::MemoryIdentifier(common::hardware::STP_NODE, 1, memory, 0), 0});
  PartitionParameters partitions;
  partitions.partition_bits_ = partition_bits;
  blob->set_partition_parameters(partitions);
  auto* data = new uint8_t[entries * 2];
  for (int32_t i = 0; i < entries * 2; ++i) data[i] = static_cast<uint8_t>(i * 13);
  blob->SetHostMemory(data, entries * 2);
  return blob;
}

void VectorSystem(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(WriteVectorBlobToVramImage(stp_desc, image.get(), *vector_blob,
                                                        vector_blob->locations()[0]));
  }
  state.SetBytesProcessed(state.iterations() * kPlanes * kPlaneBytes);
}

void BroadcastSystem(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(WriteBroadcastBlobToVramImage(stp_desc, image.get(), *broadcast_blob,
                                                           broadcast_blob->locations()[0]));
  }
  state.SetBytesProcessed(state.iterations() * kPlanes * kPlaneBytes);
}

void Memcpy(benchmark::State& state) {
  uint8_t* target = image->ImageDescriptionForHost().GetBaseAddressAsPointer();
  for (auto _ : state) {
    memcpy(target, source.data(), source.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kPlanes * kPlaneBytes);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  FLAGS_ulx_force_malloc = true;
  stp_desc.simd_width_ = 16;
  stp_desc.simd_height_ = 16;
  stp_desc.lane_group_width_ = 4;
  stp_desc.lane_group_height_ = 2;
  image = std::make_unique<VectorRamImage>();
  image->Setup(16, 16, 128);
  image->Lock();
  vector_blob = Blob({16, 16, kPlanes}, common::hardware::STP_VECTOR_MEMORY, 0);
  // 8 lanes x 2 partitions per plane.
  broadcast_blob = Blob({16 * kPlanes}, common::hardware::STP_VECTOR_BROADCAST_MEMORY, 1);
  bench::Register("vector/system", VectorSystem)->Arg(kPlanes);
  bench::Register("vector/memcpy", Memcpy)->Arg(kPlanes);
  bench::Register("broadcast/system", BroadcastSystem)->Arg(kPlanes);
  bench::Register("broadcast/memcpy", Memcpy)->Arg(kPlanes);
  const int status = bench::RunBenchmarks([] { return true; }, [] { return true; });
  image->Unlock();
  image.reset();
  return status;
}
