// Speed of the white-balance grid-sample classification over one frame's worth of cells (3,072
// regions of a 64 x 48 grid): the first classification of each cell, against the cached lookups
// that every later frame and heuristic pays, in the same run.
#include "bench/bench_support.h"
#include "benchmark/benchmark.h"

#include <algorithm>
#include <vector>

#include "camera/stats/awb/algorithm/awb_bayer_grid_distance.h"
#include "camera/stats/awb/awb_core_test_support.h"

namespace {

struct Frame {
  awb_testing::Instance awb = awb_testing::NewInstance();
  std::unique_ptr<awb_algo_tuning_adapter> adapter = awb_testing::GeneratedAdapter(5);
  std::vector<std::pair<int, int>> cells;
  Frame() {
    awb_testing::LoadTuning(awb.get(), adapter.get());
    // Cells spread over the part of the grid that real scenes cover, around the reference points.
    const awb_bayer_struct_t& b = awb->bayer;
    for (int i = 0; i < 3072; ++i) {
      const int p = i % 16;
      cells.emplace_back(std::clamp(b.ref_rg_idx[p] + (i * 7) % 31 - 15, 0, 240),
                         std::clamp(b.ref_bg_idx[p] + (i * 13) % 31 - 15, 0, 240));
    }
  }
};

void Classify(benchmark::State& state, bool cached) {
  Frame f;
  awb_bayer_struct_t& b = f.awb->bayer;
  b.grid_cache_bypass = cached ? 0 : 1;
  int distance = 0, light = 0;
  if (cached) {
    for (const auto& [r, g] : f.cells) awb_bayer_grid_sample_distance(f.awb.get(), &b, r, g, &distance, &light);
  }
  for (auto _ : state) {
    for (const auto& [r, g] : f.cells) {
      awb_bayer_grid_sample_distance(f.awb.get(), &b, r, g, &distance, &light);
      benchmark::DoNotOptimize(distance);
      benchmark::DoNotOptimize(light);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.cells.size()));
}

void BM_ClassifyUncached(benchmark::State& state) { Classify(state, false); }
void BM_ClassifyCached(benchmark::State& state) { Classify(state, true); }
BENCHMARK(BM_ClassifyCached);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::Register("awb_classify/system", BM_ClassifyUncached);
  bench::Register("awb_classify/cached", BM_ClassifyCached);
  return bench::RunBenchmarks([] { return true; }, [] { return true; });
}
