// One EstimateMotion call on a 64 x 48 statistics grid (after a first frame, so both images are real)
// beside a plain pass that only sums the same eight input planes.
#include "bench/bench_support.h"
#include "benchmark/benchmark.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include "camera/support/motion/motion_estimation.h"

namespace {

namespace me = wireless_android_learning_ruvo::motionestimation;
constexpr int kW = me::kMotionGridWidth;
constexpr int kH = me::kMotionGridHeight;

std::vector<uint32_t> Planes(double shift) {
  std::vector<uint32_t> planes(me::kStatsPlanes * me::kStatsPlaneEntries, 0);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      const double b = 1000 + 350 * std::sin((x - shift) / 2.7) * std::cos(y / 2.1) + 250 * std::sin((x + y) / 3.7);
      for (int p = 0; p < 4; ++p) {
        planes[p * me::kStatsPlaneEntries + y * kW + x] = static_cast<uint32_t>(b) * 100;
        planes[(p + 4) * me::kStatsPlaneEntries + y * kW + x] = 100;
      }
    }
  }
  return planes;
}

void BM_EstimateMotion(benchmark::State& state) {
  const std::vector<uint32_t> frames[2] = {Planes(0), Planes(1)};
  me::motion_estimate_output_t out;
  me::EstimateMotion(kW, kH, frames[0].data(), nullptr, &out);
  int next = 1;
  for (auto _ : state) {
    me::EstimateMotion(kW, kH, frames[next].data(), nullptr, &out);
    benchmark::DoNotOptimize(out);
    next ^= 1;
  }
}

// Baseline: one pass over the eight planes of the grid.
void BM_SumEightPlanes(benchmark::State& state) {
  const std::vector<uint32_t> planes = Planes(0);
  for (auto _ : state) {
    uint64_t sum = 0;
    for (int p = 0; p < me::kStatsPlanes; ++p) {
      const uint32_t* plane = planes.data() + p * me::kStatsPlaneEntries;
      for (int i = 0; i < kW * kH; ++i) sum += plane[i];
    }
    benchmark::DoNotOptimize(sum);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::Register("motion_estimate/system", BM_EstimateMotion);
  bench::Register("motion_estimate/sum_planes", BM_SumEightPlanes);
  return bench::RunBenchmarks([] { return true; }, [] { return true; });
}
