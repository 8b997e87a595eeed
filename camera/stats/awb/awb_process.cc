// Per-frame process of the white-balance core, the simulator dump and the illuminant maps.
#include "camera/stats/awb/awb_process.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "camera/stats/awb/algorithm/awb_bayer_algo.h"
#include "camera/stats/awb/algorithm/awb_bayer_preflash.h"
#include "camera/stats/awb/awb_log.h"
#include "camera/stats/awb/awb_stats_grid.h"
#include "platform/camera/camx_utils.h"
#include "platform/properties/properties.h"

namespace {

// Takes one frame through input parsing, an optional dump, the white-balance decision, the
// dual-LED estimate and at most one preflash handler, then packs the results into the caller's
// output. The steps hand their results on through the shared instance, so packing has to come
// last. The dump is taken before the decision runs, so it holds the histories this frame's
// decision starts from. Two further functions reduce a per-region decision map to 8 x 8 cells by
// vote and renumber each winner for the platform.
constexpr int kDecisionCounters = 22;

// Writes the two dump files of one frame, named from one time stamp.
void write_simulator_dump(_awb_internal_control* awb) {
  char base[4096] = {0};
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) != nullptr) {
    std::strftime(base, sizeof(base), "/data/vendor/camera/IMG_%Y%m%d_%H%M%S", &local);
  }
  // The 16 spare bytes hold the longer suffix, ".bgStats", and the terminator even when base is
  // full.
  char path[4096 + 16];
  CamX::Utils::SNPrintF(path, sizeof(path), "%s.ais", base);
  if (FILE* file = CamX::Utils::FOpen(path, "wb")) {
    auto* backup = static_cast<awb_simulator_data_backup_t*>(
        CamX::Utils::CallocAligned(sizeof(awb_simulator_data_backup_t), 8));
    // The file is already open here, so a failed allocation leaves it empty and the frame carries
    // on.
    if (backup != nullptr) {
      awb_process_backup_simulator_data(awb, backup);
      CamX::Utils::FWrite(backup, sizeof(*backup), 1, file);
      CamX::Utils::FreeAligned(backup);
    }
    CamX::Utils::FClose(file);
  }
  CamX::Utils::SNPrintF(path, sizeof(path), "%s.bgStats", base);
  if (FILE* file = CamX::Utils::FOpen(path, "wb")) {
    auto* stats = static_cast<q3a_bg_stats_t*>(CamX::Utils::CallocAligned(sizeof(q3a_bg_stats_t), 8));
    if (stats != nullptr) {
      awb_process_copy_bg_stats(awb, stats);
      // Groups the arrays by channel in the order 0, 2, 1, 3. Each channel gives sums then counts
      // of the first set, then sums then counts of the second: 0, 4, 8, 12 is all of channel 0. A
      // reader of the file depends on this order.
      static constexpr int kArrayOrder[16] = {0, 4, 8, 12, 2, 6, 10, 14, 1, 5, 9, 13, 3, 7, 11, 15};
      for (int a : kArrayOrder) {
        // Only the filled part of each array is written and no header goes with it: 3072 regions
        // give 16 x 3072 x 4 = 196,608 bytes.
        CamX::Utils::FWrite(stats->array[a], static_cast<size_t>(stats->region_count) * 4, 1, file);
      }
      CamX::Utils::FreeAligned(stats);
    }
    CamX::Utils::FClose(file);
  }
}

}  // namespace

int awb_core_process(_awb_internal_control* awb, const awb_input_params_type* input,
                     awb_output_params_type* output) {
  if (awb->tuning_loaded == 0) {
    // The history lengths and the decision grid come with the tuning.
    AWB_LOG_ERROR("awb_core_process: no tuning loaded, frame %u refused", input->bg_stats.frame_id);
    return 1;
  }
  awb->saved_input = input;
  awb_bayer_parse_input_info(awb, input);

  char value[PROPERTY_VALUE_MAX] = {0};
  property_get(kAwbSaveStatsProperty, value, nullptr);
  if (std::atoi(value) != 0) {
    write_simulator_dump(awb);
    property_set(kAwbSaveStatsProperty, "");
  }

  awb->current_output = output;  // the screening copies its simple grey world into it
  awb_bayer_algo_execute(awb, &input->bg_stats);
  if (awb->main_flash == 0 && awb->frame_tuning.dual_led.enable != 0) {
    awb_estimate_dual_led_settings(awb, awb->ambient_rg, awb->ambient_bg);
  }
  const awb_frame_tuning_type& t = awb->frame_tuning;
  // An enabled preflash handling shuts out the enhancement even on frames where the LED estimation
  // state is not 1.
  if (t.preflash_handling_enable != 0) {
    if (awb->aec.led_estimation_state == 1) {
      AWB_LOG_DEBUG("AWB: awb_process_preflash_settings start !");
      awb_bayer_handle_preflash(awb, &input->bg_stats);
    }
  } else if (t.preflash_enhance_enable != 0 && awb->aec.led_estimation_state == 1) {
    AWB_LOG_DEBUG("AWB: awb_process_preflash_settings start !");
    awb_bayer_handle_preflash_enhance(awb);
  }
  awb_process_pack_output(awb, output);
  // The output record belongs to the caller, so the instance must not keep its address after the
  // call.
  awb->current_output = nullptr;
  return 0;
}

void awb_process_backup_simulator_data(_awb_internal_control* awb, awb_simulator_data_backup_t* out) {
  AWB_LOG_DEBUG("backup_simulator_data: input size = %d, simulator_data size = %d, awb_custom_data size= %d",
                static_cast<int>(sizeof(awb_input_params_type)), static_cast<int>(sizeof(*out)),
                static_cast<int>(sizeof(_awb_custom_data)));
  if (awb->saved_input != nullptr) std::memcpy(&out->input, awb->saved_input, sizeof(out->input));
  AWB_LOG_DEBUG("backup_simulator_data: input_info size = %d", static_cast<int>(sizeof(out->input)));
  if (awb->awb_custom_data_p != nullptr) std::memcpy(&out->custom, awb->awb_custom_data_p, sizeof(out->custom));
  AWB_LOG_DEBUG("backup_simulator_data: awb_custom_data_p size = %d", static_cast<int>(sizeof(out->custom)));
  // The record has room for 30 entries.
  uint32_t entries = awb->awb_history_buffer_size < kAwbHistoryMax ? awb->awb_history_buffer_size : kAwbHistoryMax;
  // Without a history buffer no entry is copied, but the position, count and size below are still
  // recorded.
  if (awb->awb_history == nullptr) entries = 0;
  if (entries > 0) std::memcpy(out->awb_history, awb->awb_history, entries * sizeof(awb_history_entry_type));
  AWB_LOG_DEBUG("backup_simulator_data: awb_history size = %d, awb_history_buffer_size = %d",
                static_cast<int>(entries * sizeof(awb_history_entry_type)), awb->awb_history_buffer_size);
  out->awb_history_next_pos = awb->awb_history_next_pos;
  out->awb_history_count = awb->awb_history_count;
  // This is the instance's own size, not the clamped number of entries: a size of 40 still comes
  // with 30 entries.
  out->awb_history_buffer_size = awb->awb_history_buffer_size;
  AWB_LOG_DEBUG("backup_simulator_data: awb_history_next_pos = %d, awb_history_count = %d, "
                "awb_history_buffer_size = %d",
                out->awb_history_next_pos, out->awb_history_count, out->awb_history_buffer_size);
  std::memcpy(out->aec_history, awb->bayer.aec_history, sizeof(out->aec_history));
  AWB_LOG_DEBUG("backup_simulator_data: aec_history size = %d, AWB_AEC_MAX_HISTORY = %d",
                static_cast<int>(sizeof(out->aec_history)), kAwbAecMaxHistory);
  out->aec_history_next_pos = static_cast<uint32_t>(awb->bayer.aec_history_next_pos);
  out->aec_history_count = static_cast<uint32_t>(awb->bayer.aec_history_count);
  AWB_LOG_DEBUG("backup_simulator_data: aec_history_next_pos = %d, aec_history_count = %d",
                out->aec_history_next_pos, out->aec_history_count);
  std::memcpy(out->cct_temp_filter, awb->bayer.cct_temp_filter, sizeof(out->cct_temp_filter));
  AWB_LOG_DEBUG("backup_simulator_data: cct_temp_filter size = %d", static_cast<int>(sizeof(out->cct_temp_filter)));
  out->frame_id = awb->frame_id;
  AWB_LOG_DEBUG("backup_simulator_data: frame_id = %d", out->frame_id);
}

void awb_process_copy_bg_stats(_awb_internal_control* awb, q3a_bg_stats_t* out) {
  const StatsBayerGrid* grid = awb->current_stats;
  // With no grid the record keeps the region count it came with.
  if (grid == nullptr) return;
  const awb_stats_grid_info info = awb_stats_grid_read_info(grid);
  uint32_t regions = info.total_regions;
  if (regions > kAwbDumpRegions) {
    AWB_LOG_ERROR("statistics dump: %u regions, only %u fit", regions, kAwbDumpRegions);
    regions = kAwbDumpRegions;
  }
  out->region_count = regions;
  for (uint32_t i = 0; i < regions; ++i) {
    awb_region_channels set;
    // A region that can't be read leaves its slots as they were, so later regions keep their own
    // index.
    if (awb_stats_grid_read_region(grid, i, 0, &set)) {
      for (int c = 0; c < 4; ++c) {
        // Arrays 0 to 3 take the sums and 4 to 7 the counts of the first set; 8 to 11 and 12 to 15
        // repeat this for the second.
        out->array[c][i] = set.sum[c];
        out->array[4 + c][i] = set.count[c];
      }
    }
    if (info.two_sets && awb_stats_grid_read_region(grid, i, 1, &set)) {
      for (int c = 0; c < 4; ++c) {
        out->array[8 + c][i] = set.sum[c];
        out->array[12 + c][i] = set.count[c];
      }
    }
  }
}

// Each of the 64 cells covers 8 columns by 6 rows of the map, and its 48 regions vote for one
// reference point. If the counters can't be allocated, out64 stays unwritten.
void awb_map_64x48_decision_to_8x8_decision(_awb_internal_control* awb, const int* region_decision,
                                            int* out64) {
  auto* counters = new (std::nothrow) uint32_t[kDecisionCounters];
  if (counters == nullptr) return;
  const uint32_t step = awb->sample_step;
  for (int c = 0; c < 64; ++c) {
    std::memset(counters, 0, kDecisionCounters * sizeof(uint32_t));
    for (int p = 0; p < 48; ++p) {
      // Cell 9 starts at 1 x 8 + 1 x 384 = 392, which is row 6, column 8; its last region, p = 47,
      // adds 7 + 5 x 64 and gives 719.
      uint32_t index = static_cast<uint32_t>((c % 8) * 8 + (c / 8) * 384 + (p % 8) + (p / 8) * 64);
      // Moves the vote to the sampled region at or before this one: with a step of 5, index 392
      // reads the decision at 390.
      index = step == 0 ? 0 : index - index % step;
      const int d = region_decision[index];
      // Slot 21 collects every value outside 0 to 20, so a bad decision can't index past the
      // counters.
      ++counters[(d < 0 || d > 21) ? 21 : d];
    }
    int winner = 0;
    // Slot 21 is left out of the search, and the strict comparison gives a tie to the lowest
    // number.
    for (int k = 1; k <= 20; ++k) {
      if (counters[k] > counters[winner]) winner = k;
    }
    // The winner's count is zero only when all 48 votes went to slot 21. Winners 16 to 20 also end
    // as 255, through the mapping.
    out64[c] = counters[winner] != 0 ? map_decision_from_core_to_q3a(winner) : 255;
  }
  delete[] counters;
}

int map_decision_from_core_to_q3a(chromatix_awb_all_light_adapter decision) {
  static constexpr int kPlatform[16] = {1, 0, 6, 5, 4, 7, 3, 8, 2, 9, 10, 11, 12, 13, 14, 15};
  if (decision < 0 || decision >= 16) return 255;
  return kPlatform[decision];
}
