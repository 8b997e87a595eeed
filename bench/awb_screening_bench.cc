// Speed of the white-balance statistics screening over one frame (a 64 x 48 grid of a noisy daylight
// scene, every region screened) with the per-cell classification cache warm, as every frame after the
// first runs, beside the same frame with the cache switched off (every sample classified afresh).
#include "bench/bench_support.h"
#include "benchmark/benchmark.h"

#include <memory>

#include "camera/stats/awb/algorithm/awb_bayer_stat_screening.h"
#include "camera/stats/awb/awb_core_test_support.h"
#include "platform/camera/synthetic_stats.h"

namespace {

struct Frame {
  awb_testing::Instance awb = awb_testing::NewInstance();
  std::unique_ptr<awb_algo_tuning_adapter> adapter = awb_testing::GeneratedAdapter(0);
  synthetic_stats::SyntheticBayerGrid grid;
  Frame() {
    awb_testing::LoadTuning(awb.get(), adapter.get());
    awb_bayer_struct_t& b = awb->bayer;
    const int32_t distances[7] = {10, 10, 8, 8, 8, 10, 8};
    std::copy(distances, distances + 7, b.base_outlier_distance);
    for (int z = 0; z < kAwbExpZoneCount; ++z) {
      b.illuminant_weight_table[z][0] = 100 + 30 * z;
      for (int c = 1; c <= kAwbLocusColumns; ++c) b.illuminant_weight_table[z][c] = 10;
    }
    awb_screening_tuning& t = b.screening_tuning;
    t.stat_low_lux_thr = 100;
    t.stat_high_lux_thr = 300;
    for (int c = 0; c < 3; ++c) t.stat_min_normal[c] = t.stat_min_bright[c] = 4;
    t.max_excluded_pct = 20;
    t.white_y_max = 1000;
    b.max_exp_index_m1 = 500;
    awb->sample_step = 1;
    awb->stats_gain = 1.0f;
    awb->exp_index = b.outdoor_exp_index - 10;
    awb->lux_idx = 200.0f;
    synthetic_stats::Scene scene;
    scene.illuminant_rg = b.ref_rg[AWB_D65];
    scene.illuminant_bg = b.ref_bg[AWB_D65];
    scene.noise = 0.1f;
    grid.Fill(scene);
    awb->current_stats = &grid.grid();
  }
};

void Screen(benchmark::State& state, bool cached) {
  Frame f;
  f.awb->bayer.grid_cache_enable = cached ? 1 : 0;
  awb_bayer_stat_screening(f.awb.get(), nullptr);  // warms the cache when it is on
  for (auto _ : state) {
    awb_bayer_stat_screening(f.awb.get(), nullptr);
    benchmark::DoNotOptimize(f.awb->bayer.weighted_ave_rg_idx);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * f.grid.regions());
}

void BM_ScreenFrameUncached(benchmark::State& state) { Screen(state, false); }
void BM_ScreenFrameCached(benchmark::State& state) { Screen(state, true); }

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::Register("awb_screening/system", BM_ScreenFrameCached);
  bench::Register("awb_screening/uncached", BM_ScreenFrameUncached);
  return bench::RunBenchmarks([] { return true; }, [] { return true; });
}
