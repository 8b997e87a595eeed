// Speed of the exposure plug-in's per-frame input translation (the host's Bayer grid into the
// sixteen statistics planes of the core) on the largest grid (72 x 54 = 3,888 regions, two channel
// sets per region), beside a plain copy of the same region bytes.
#include "bench/bench_support.h"
#include "benchmark/benchmark.h"

#include <cstring>
#include <vector>

#include "camera/stats/aec/camxae.h"
#include "platform/camera/synthetic_stats.h"

namespace {

void QuietLog(const char*, int, const char*, uint32_t, uint32_t, const char*, ...) {}

struct Frame {
  synthetic_stats::SyntheticBayerGrid grid{synthetic_stats::LargestShape()};
  CamX::AECCustomData* instance = nullptr;
  uint64_t request = 1;
  ChiAlgoListEntry entries[2];
  ChiAlgoList list{entries, 2, 0};
  Frame() {
    synthetic_stats::Scene scene;
    scene.noise = 0.1f;
    grid.Fill(scene);
    ChiCameraInfo info{0, 0, 0, {0, 0}, 0};
    ChiAlgoListEntry create[] = {{reinterpret_cast<void*>(&QuietLog), 8, kChiAecCreateLog},
                                 {&info, sizeof(info), kChiAecCreateCameraInfo}};
    ChiAlgoList createList{create, 2, 0};
    ChiAECAlgorithm* algo = nullptr;
    CamX::CreateAECAlgoHandler(&createList, &algo);
    instance = reinterpret_cast<CamX::AECCustomData*>(algo);
    entries[0] = {&request, sizeof(request), kChiAecInputRequestId};
    entries[1] = {const_cast<StatsBayerGrid*>(&grid.grid()), sizeof(StatsBayerGrid), kChiAecInputBayerGrid};
  }
  ~Frame() { CamX::ResetAECModuleForTest(); }
};

void BM_InputTranslate(benchmark::State& state) {
  Frame f;
  for (auto _ : state) {
    ++f.request;
    CamX::AecInputTranslate(&f.list, f.instance);
    benchmark::DoNotOptimize(f.instance->stats_planes[15][3887]);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * f.grid.regions());
}

// Copies the region records' bytes into a buffer of the same size.
void BM_CopyRegionBytes(benchmark::State& state) {
  Frame f;
  const StatsBayerGrid& g = f.grid.grid();
  const size_t bytes = static_cast<size_t>(g.totalRegions) * g.RecordBytes();
  std::vector<uint8_t> copy(bytes);
  for (auto _ : state) {
    std::memcpy(copy.data(), g.GetChannelData(0), bytes);
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * g.totalRegions);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::Register("aec_input/system", BM_InputTranslate);
  bench::Register("aec_input/copy_region_bytes", BM_CopyRegionBytes);
  return bench::RunBenchmarks([] { return true; }, [] { return true; });
}
