// Speed of one exposure frame in preview (`aec_process`: statistics parsing, metering with the
// flat-scene detector on the frame's luma histogram, convergence, exposure update, settle check and
// history) on the largest grid (72 x 54 regions) from the scene model, beside a plain pass that
// reads and sums the same statistics bytes once.
#include "bench/aec_bench_planes.h"
#include "bench/bench_support.h"
#include "benchmark/benchmark.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "camera/stats/aec/core/aec_core.h"
#include "camera/stats/aec/core/algorithm/aec_process.h"
#include "platform/camera/exposure_scene.h"

namespace {

struct Frame {
  std::vector<uint32_t> planes[8];  // R, Gr, B, Gb sums, then their counts
  std::vector<uint32_t> histogram;  // 256 bins of the frame's luma
  _aec_internal_control* aec = nullptr;
  std::unique_ptr<aec_core_input_type> input = std::make_unique<aec_core_input_type>();
  std::unique_ptr<aec_core_output_type> output = std::make_unique<aec_core_output_type>();
  Frame() {
    const synthetic_stats::GridShape shape = synthetic_stats::LargestShape();
    synthetic_stats::ExposureScene scene;
    scene.horizontal = 72;
    scene.vertical = 54;
    for (int i = 0; i < 72 * 54; ++i) scene.radiance.push_back(2.0f + static_cast<float>(i % 97) / 10.0f);
    synthetic_stats::ExposureSceneModel model(scene, shape, 1e-5, 3, 1.0f, 3000);
    const StatsBayerGrid& grid = model.NextFrame();
    const uint32_t n = grid.horizontalRegions * grid.verticalRegions;
    histogram = model.histogram();
    for (auto& p : planes) p.resize(n);
    for (uint32_t i = 0; i < n && grid.regionData != nullptr; ++i) {
      StatsBayerGridChannelSet set;
      std::memcpy(&set, grid.regionData + 24 * i, sizeof(set));
      for (int c = 0; c < 4; ++c) {
        planes[c][i] = set.sum[c];
        planes[4 + c][i] = set.count[c];
      }
    }
    aec_init(&aec);
    q3a_core_bg_stats_type& bg = input->stats.bg;
    std::memset(input.get(), 0, sizeof(*input));
    input->info.first = AEC_INPUT_PARAM_MAX;
    input->stats.type = 1;
    input->stats.frame_id = 1;
    input->stats.num_regions = 256;
    bg.num_regions_h = grid.horizontalRegions;
    bg.num_regions_v = grid.verticalRegions;
    bg.region_width = grid.regionWidth;
    bg.region_height = grid.regionHeight;
    bg.bit_depth = static_cast<uint8_t>(grid.bitDepth);
    bg.sat_r = bg.sat_gr = bg.sat_b = bg.sat_gb = (1u << grid.bitDepth) - 1;
    bg.pixels_per_region = grid.regionWidth * grid.regionHeight;
    bg.max_regions = n;
    bg.r_sum = planes[0].data(), bg.gr_sum = planes[1].data(), bg.b_sum = planes[2].data();
    bg.gb_sum = planes[3].data(), bg.r_count = planes[4].data(), bg.gr_count = planes[5].data();
    bg.b_count = planes[6].data(), bg.gb_count = planes[7].data();
    input->stats.bhist.count = 1;
    input->stats.bhist.hist[0] = histogram.data();
    input->stats.bhist.channel[0] = 6;  // luma
    input->stats.bhist.num_bins = 256;
    input->stats.hist_type = 1;
    // A preview core with a 500-entry table, 10 us lines and the speed settings of a tuning.
    aec->op_mode = 2;
    aec->exp_tbl_val = 500;
    for (int i = 0; i < 500; ++i) {
      const double exposure = 100.0 * std::pow(1.03, i);
      const uint32_t lines = static_cast<uint32_t>(std::min(exposure, 3000.0));
      aec->exp_table[i].gain_q8 = static_cast<uint16_t>(std::min(exposure / lines, 8.0) * 256.0 + 0.5);
      aec->exp_table[i].line_count = lines;
    }
    aec->exp_index = 250;
    aec->sensor.pixel_clock = 100000000;
    aec->sensor.pixel_clock_per_line = 1000;
    aec->sensor.preview_binning = 1;
    aec->sensor.preview_fps_q8 = 30 * 256;
    aec->min_fps_q8 = 15 * 256;
    aec->history.reflect_delay = 3;
    aec->conv_index_gain = 77.9f;
    aec->fast_conv.tuning.f[0] = 0.9f;
    aec->tol_legacy = 4;
    aec->luma_weights = {0.299f, 0.587f, 0.114f};
    aec->screen.bright_thres = 238;
    aec->screen.dark_thres = 8;
    aec->flat_tuning.hist_start_bin = 16;
    aec->flat_tuning.hist_end_bin = 240;
    aec->flat_tuning.hist_window = 16;
    aec->flat_tuning.window_thres = 0.5f;
    aec->flat_tuning.dark_ratio = 1.0f;
  }
  ~Frame() { aec_deinit(aec); }
};

void BM_Frame(benchmark::State& state) {
  Frame f;
  for (auto _ : state) {
    f.input->stats.frame_id += 1;
    benchmark::DoNotOptimize(aec_process(f.aec, f.input.get(), f.output.get()));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kAecMaxBgRegions);
}

// One pass over the eight planes, summing them.
void BM_SumPlanes(benchmark::State& state) {
  Frame f;
  bench::SumPlanes(state, f.planes);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::Register("aec_frame/system", BM_Frame);
  bench::Register("aec_frame/sum_planes", BM_SumPlanes);
  return bench::RunBenchmarks([] { return true; }, [] { return true; });
}
