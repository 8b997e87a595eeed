// Speed of the exposure core's per-frame statistics steps on the largest grid (72 x 54 = 3,888
// regions): parsing into region ratios, lumas and the 16 x 16 grid, then the Bayer metered luma,
// beside a plain pass that sums the eight channel planes once; and the histogram target adjustment on
// three 1024-bin colour histograms beside a plain pass that sums them once.
#include "bench/aec_bench_planes.h"
#include "bench/bench_support.h"
#include "benchmark/benchmark.h"

#include <cstdint>
#include <vector>

#include "camera/stats/aec/core/aec_core.h"
#include "camera/stats/aec/core/algorithm/aec_process.h"

namespace {

struct Frame {
  std::vector<uint32_t> planes[8];  // R, Gr, B, Gb sums, then their counts
  _aec_internal_control* aec = nullptr;
  Frame() {
    aec_init(&aec);
    const uint32_t n = kAecMaxBgRegions;
    for (int p = 0; p < 8; ++p) planes[p].resize(n);
    for (uint32_t i = 0; i < n; ++i) {
      for (int c = 0; c < 4; ++c) {
        planes[4 + c][i] = 180 - (i % 7);
        planes[c][i] = planes[4 + c][i] * (100 + (i * 37 + c * 11) % 700);
      }
    }
    q3a_core_bg_stats_type& bg = aec->stats.bg;
    aec->stats.type = 1;
    bg.num_regions_h = kAecMaxBgRegionsH;
    bg.num_regions_v = kAecMaxBgRegionsV;
    bg.region_width = 26;
    bg.region_height = 28;
    bg.bit_depth = 10;
    bg.sat_r = bg.sat_gr = bg.sat_b = bg.sat_gb = 1023;
    bg.pixels_per_region = 26 * 28;
    bg.max_regions = n;
    bg.r_sum = planes[0].data(), bg.gr_sum = planes[1].data(), bg.b_sum = planes[2].data();
    bg.gb_sum = planes[3].data(), bg.r_count = planes[4].data(), bg.gr_count = planes[5].data();
    bg.b_count = planes[6].data(), bg.gb_count = planes[7].data();
    aec->luma_weights = {0.299f, 0.587f, 0.114f};
    aec->screen.bright_thres = 238;
    aec->screen.dark_thres = 8;
  }
  ~Frame() { aec_deinit(aec); }
};

void BM_ParseAndMeter(benchmark::State& state) {
  Frame f;
  for (auto _ : state) {
    aec_process_stats_parsing(f.aec);
    benchmark::DoNotOptimize(aec_process_calc_current_bayer_metered_luma(f.aec));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kAecMaxBgRegions);
}

// One pass over the eight planes, summing them.
void BM_SumPlanes(benchmark::State& state) {
  Frame f;
  bench::SumPlanes(state, f.planes);
}

// Three 1024-bin histograms (R, Gr, B) of a wide scene, and a core with a dark-end controlled
// histogram target, ADRC and a face.
struct HistFrame {
  static constexpr uint32_t kBins = 1024;
  std::vector<uint32_t> hist[3];
  _aec_internal_control* aec = nullptr;
  HistFrame() {
    aec_init(&aec);
    for (int c = 0; c < 3; ++c) {
      hist[c].resize(kBins);
      for (uint32_t i = 0; i < kBins; ++i) hist[c][i] = 50 + (i * (7 + c) + 13 * c) % 400;
    }
    q3a_core_bhist_stats_type& h = aec->stats.bhist;
    h.count = 4;
    const uint32_t kinds[3] = {1, 2, 4};
    for (int c = 0; c < 3; ++c) h.hist[c] = hist[c].data(), h.channel[c] = kinds[c];
    h.num_bins = kBins;
    for (int c = 0; c < 3; ++c) aec->awb_gains[c] = 1.0f + 0.2f * static_cast<float>(c);
    aec->luma_weights = {0.299f, 0.587f, 0.114f};
    aec->cur_luma = 50.0f;
    aec->avg_luma = 60.0f;
    aec_hist_metering_adapter& t = aec->hist_ctrl.tuning;
    t.enable = t.adrc_tuning_enable = t.dark_end_control_enable = 1;
    t.num_lux_zones = 1;
    t.target_filter_factor = 0.5f;
    aec_hist_zone_adapter& z = t.zones[0];
    z = {1.3f, 0.7f, 220, 170, 20, 40, {}, {}, {}, 4.0f, 0.3f, {}};
    for (int c = 0; c < 3; ++c) {
      z.sat_pushup_pct[c] = {0.005f, 0.02f};
      z.sat_pushdown_pct[c] = {0.02f, 0.1f};
      z.hist_dark_pct[c] = {0.0f, 0.05f};
    }
    aec->adrc_feature_enable = 1;
  }
  ~HistFrame() { aec_deinit(aec); }
};

void BM_HistTarget(benchmark::State& state) {
  HistFrame f;
  for (auto _ : state) benchmark::DoNotOptimize(aec_process_calc_hist_target_adjust(f.aec, 50.0f));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 3 * HistFrame::kBins);
}

// One pass over the three histograms, summing them.
void BM_SumHist(benchmark::State& state) {
  HistFrame f;
  for (auto _ : state) {
    uint64_t sum = 0;
    for (const auto& h : f.hist) {
      for (uint32_t v : h) sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 3 * HistFrame::kBins);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::Register("aec_stats/system", BM_ParseAndMeter);
  bench::Register("aec_stats/sum_planes", BM_SumPlanes);
  bench::Register("aec_hist/system", BM_HistTarget);
  bench::Register("aec_hist/sum_hist", BM_SumHist);
  return bench::RunBenchmarks([] { return true; }, [] { return true; });
}
