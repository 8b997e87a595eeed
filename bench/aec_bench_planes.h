// The plain baseline of the exposure benchmarks: one pass that reads and sums eight statistics planes.
#ifndef BENCH_AEC_BENCH_PLANES_H_
#define BENCH_AEC_BENCH_PLANES_H_

#include <cstdint>
#include <vector>

#include "benchmark/benchmark.h"
#include "camera/stats/aec/core/aec_core_types.h"

namespace bench {

// Times summing `planes` once per iteration; items are the largest grid's regions.
inline void SumPlanes(benchmark::State& state, const std::vector<uint32_t> (&planes)[8]) {
  for (auto _ : state) {
    uint64_t sum = 0;
    for (const auto& p : planes) {
      for (uint32_t v : p) sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kAecMaxBgRegions);
}

}  // namespace bench

#endif  // BENCH_AEC_BENCH_PLANES_H_
