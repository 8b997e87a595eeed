// Speed of the white-balance statistics screening over one frame (a 64 x 48 grid of a noisy daylight
// scene, every region screened) with the per-cell classification cache warm, as every frame after the
// first runs, beside the same frame with the cache switched off (every sample classified afresh);
// and the same frame with face assistance and the spectral sensor weighing every sample (a face
// box measured, a face colour temperature in use, a spectral sample in the ring) beside the frame
// without them.
#include "bench/bench_support.h"
#include "benchmark/benchmark.h"

#include <memory>

#include "camera/stats/awb/algorithm/awb_bayer_face.h"
#include "camera/stats/awb/algorithm/awb_bayer_stat_screening.h"
#include "camera/stats/awb/algorithm/ss_awb.h"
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

// Rear-camera face assistance (which leaves the spectral path on) with one face, a face colour
// temperature in use and a spectral sample in the ring; or neither.
void ScreenWithFaces(benchmark::State& state, bool faces) {
  Frame f;
  f.awb->bayer.grid_cache_enable = 1;
  _awb_custom_data& c = *f.awb->awb_custom_data_p;
  if (faces) {
    f.awb->face_awb_mode = 2;
    c.rear_face_enable = 1;
    awb_bayer_face_init(f.awb.get());
    c.num_roi = 1;
    c.wb_frm_width = 640;
    c.wb_frm_height = 480;
    const float box[5] = {26.0f, 16.0f, 12.0f, 12.0f, 0.0f};
    std::copy(box, box + 5, c.face_roi[0]);
    c.face_cct = 3000.0f;
    f.awb->als = awb_als_info{0, 400.0f, 500.0f, 300.0f, 20.0f, 120.0f, 1000.0f, 10.0f, 2.0f};
    ss_awb_frame_init(f.awb.get());
    ss_awb_history_update(f.awb.get());
  }
  // Without faces: face mode 0 and no spectral sample (its zero gain leaves the frame unweighted).
  awb_bayer_stat_screening(f.awb.get(), nullptr);
  for (auto _ : state) {
    if (faces) c.face_cct = 3000.0f;  // the screening drops it for no face history
    awb_bayer_stat_screening(f.awb.get(), nullptr);
    benchmark::DoNotOptimize(f.awb->bayer.weighted_ave_rg_idx);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * f.grid.regions());
}

void BM_ScreenFrameUncached(benchmark::State& state) { Screen(state, false); }
void BM_ScreenFrameFaces(benchmark::State& state) { ScreenWithFaces(state, true); }
void BM_ScreenFramePlain(benchmark::State& state) { ScreenWithFaces(state, false); }
void BM_ScreenFrameCached(benchmark::State& state) { Screen(state, true); }

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::Register("awb_screening/system", BM_ScreenFrameCached);
  bench::Register("awb_screening/uncached", BM_ScreenFrameUncached);
  bench::Register("awb_face_spectral_screening/system", BM_ScreenFrameFaces);
  bench::Register("awb_face_spectral_screening/plain", BM_ScreenFramePlain);
  return bench::RunBenchmarks([] { return true; }, [] { return true; });
}
