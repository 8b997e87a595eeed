// Speed of one white-balance frame through the core's process entry (statistics in, gains out) on
// the largest grid (72 x 54 = 3,888 regions, two channel sets per region, debug data off), beside a
// plain pass that sums every channel word of the same statistics bytes, and the frame with the debug
// blob at its full and concise levels.
#include "bench/bench_support.h"
#include "benchmark/benchmark.h"

#include <cstring>
#include <memory>

#include "camera/stats/awb/awb_core.h"
#include "camera/stats/awb/awb_core_test_support.h"
#include "platform/camera/synthetic_stats.h"

namespace {

struct Frame {
  awb_testing::Instance awb = awb_testing::NewInstance();
  std::unique_ptr<awb_algo_tuning_adapter> adapter = awb_testing::GeneratedAdapter(0);
  synthetic_stats::SyntheticBayerGrid grid{synthetic_stats::LargestShape()};
  awb_input_params_type input{};
  awb_output_params_type output{};
  Frame() {
    adapter->frame_skip_enable = 0;
    adapter->cfs_enable = 0;
    awb_testing::LoadTuning(awb.get(), adapter.get());
    awb_testing::ApplyScreeningTuning(awb.get());
    awb_testing::ApplyFrameTuning(awb.get());
    awb->sample_step = 1;
    synthetic_stats::Scene scene;
    scene.illuminant_rg = awb->bayer.ref_rg[AWB_D65];
    scene.illuminant_bg = awb->bayer.ref_bg[AWB_D65];
    scene.noise = 0.1f;
    grid.Fill(scene);
    input.exp_index = static_cast<uint16_t>(awb->bayer.outdoor_exp_index - 10);
    input.max_exp_index = 400;
    input.lux_idx = input.exp_index;
    input.aec_luma = input.aec_target_luma = 50;
    input.stats_gain = 1.0f;
    input.stats_grid = &grid.grid();
  }
};

void BM_FrameProcess(benchmark::State& state) {
  Frame f;
  awb_process(f.awb.get(), &f.input, &f.output);  // the first frame fills the classification cache
  for (auto _ : state) {
    ++f.input.bg_stats.frame_id;
    awb_process(f.awb.get(), &f.input, &f.output);
    benchmark::DoNotOptimize(f.output.final_gains[0]);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * f.grid.regions());
}

// The same frame with the debug-data blob on: level 2 writes the full blob (with the 24,580-byte
// statistics array), level 1 the concise one.
void BM_FrameProcessDebug(benchmark::State& state, uint32_t level) {
  Frame f;
  f.awb->metadata_level = level;
  awb_process(f.awb.get(), &f.input, &f.output);
  for (auto _ : state) {
    ++f.input.bg_stats.frame_id;
    awb_process(f.awb.get(), &f.input, &f.output);
    benchmark::DoNotOptimize(f.awb->debug_data[1460]);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * f.grid.regions());
}

// Sums every 32-bit channel sum and 16-bit count of every region record.
void BM_SumChannelWords(benchmark::State& state) {
  Frame f;
  const StatsBayerGrid& g = f.grid.grid();
  const auto* bytes = static_cast<const uint8_t*>(g.GetChannelData(0));
  const size_t records = g.totalRegions;
  const size_t record_bytes = g.RecordBytes();
  for (auto _ : state) {
    uint64_t sum = 0;
    for (size_t i = 0; i < records; ++i) {
      const uint8_t* r = bytes + i * record_bytes;
      for (size_t set = 0; set < record_bytes; set += 24) {
        uint32_t sums[4];
        uint16_t counts[4];
        std::memcpy(sums, r + set, sizeof(sums));
        std::memcpy(counts, r + set + 16, sizeof(counts));
        for (int c = 0; c < 4; ++c) sum += sums[c] + counts[c];
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(records));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::Register("awb_frame/system", BM_FrameProcess);
  bench::Register("awb_frame/sum_channel_words", BM_SumChannelWords);
  bench::Register("awb_frame/debug_full", [](benchmark::State& s) { BM_FrameProcessDebug(s, 2); });
  bench::Register("awb_frame/debug_concise", [](benchmark::State& s) { BM_FrameProcessDebug(s, 1); });
  return bench::RunBenchmarks([] { return true; }, [] { return true; });
}
