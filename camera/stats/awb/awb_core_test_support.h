// Test support: instances of the white-balance core, with or without a generated tuning loaded.
#ifndef CAMERA_STATS_AWB_AWB_CORE_TEST_SUPPORT_H_
#define CAMERA_STATS_AWB_AWB_CORE_TEST_SUPPORT_H_

#include <algorithm>
#include <memory>
#include <vector>

#include "camera/stats/awb/algorithm/awb_set.h"
#include "camera/stats/awb/awb_chromatix_wrapper.h"
#include "camera/stats/awb/awb_core.h"
#include "tools/camera_tuning_gen/camera_tuning_gen.h"

namespace awb_testing {

struct InstanceDeleter {
  void operator()(_awb_internal_control* awb) const { awb_deinit(awb); }
};
using Instance = std::unique_ptr<_awb_internal_control, InstanceDeleter>;

inline Instance NewInstance() {
  void* handle = nullptr;
  if (awb_init(&handle) != 0) return nullptr;
  return Instance(static_cast<_awb_internal_control*>(handle));
}

// The tuning adapter of generated chromatix blob `index` (0 to 19).
inline std::unique_ptr<awb_algo_tuning_adapter> GeneratedAdapter(int index = 0) {
  auto section = std::make_unique<awb_algo_struct_type>();
  camera_tuning_gen::generate_awb_section(camera_tuning_gen::chromatix_blob_specs()[index],
                                          section.get());
  auto adapter = std::make_unique<awb_algo_tuning_adapter>();
  parse_AWB_chromatix(section.get(), adapter.get());
  return adapter;
}

// Sends core set request 0 with `adapter`.
inline int LoadTuning(_awb_internal_control* awb, const awb_algo_tuning_adapter* adapter,
                      uint32_t reinit = 0) {
  static uint8_t tuning_override[92] = {};
  auto info = std::make_unique<awb_set_param_info_type>();
  info->type = AWB_SET_PARAM_INIT_CHROMATIX;
  info->u.init_param = awb_tuning_params_type{};
  info->u.init_param.reinit = reinit;
  info->u.init_param.adapter = adapter;
  info->u.init_param.tuning_override = tuning_override;
  return awb_set_param(awb, info.get());
}

// Fixed screening tuning for the decision tests (replacing what the tuning load placed): the
// screening set-up, fixed working outlier distances with the exposure adjustments off, and the
// green zone's minimum distance and thresholds at 0, face assistance, the extended forms and the
// pre-flash zones off.
inline void ApplyScreeningTuning(_awb_internal_control* awb) {
  awb_bayer_struct_t& b = awb->bayer;
  // Outlier distances in grid cells: {first, day, F, A, H, custom day, custom F}.
  const int32_t distances[7] = {10, 10, 8, 8, 8, 10, 8};
  std::copy(distances, distances + 7, b.base_outlier_distance);
  b.outlier_distance.a_h_cluster_left_distance = 60;
  b.outlier_distance.outlier_adjust_enable = 0;
  b.adjust_tuning.lowlight_enable = 0;
  b.adjust_tuning.green_thr_outdoor = 0;
  b.adjust_tuning.green_thr_indoor = 0;
  b.green_min_distance = 0;
  awb->face_awb_mode = 0;
  awb->extended_tuning_enable = 0;
  awb->preflash_heuristic_enable = 0;
  b.max_exp_index_m1 = 500;
  awb_screening_tuning& t = b.screening_tuning;
  t.stat_low_lux_thr = 100;
  t.stat_high_lux_thr = 300;
  for (int c = 0; c < 3; ++c) {
    t.stat_min_normal[c] = 4;
    t.stat_min_bright[c] = 8;
  }
  t.max_excluded_pct = 20;
  t.valid_stat_cnt_ratio = 0.5f;
  t.h_fallback_rg_margin = 0.1f;
  t.h_fallback_bg_margin = 0.1f;
  t.white_y_max = 1000;
  t.day_shade_ratio = 0.5f;
  t.day_d50_ratio = 0.2f;
  t.dominant_cluster_enable = 1;
  t.dominant_cluster_ratio = 3;
  t.white_decision_enable = 1;
  t.white_max_y_factor = 1.0f;
  t.white_min_cnt = 2;
  t.white_y_margin = 0;
  t.white_exp_margin = 20;
}

// A fixed frame-path tuning for tests that assert exact values, replacing the loaded one: gain
// limits 1 to 4, aggressiveness 0.5 / 0.7, the colour-temperature filter on, adjustment by the
// colour-temperature tables; every other switch off, no gain normalisation, no temporal lock or
// stability, no dual-LED table.
inline void ApplyFrameTuning(_awb_internal_control* awb) {
  awb_frame_tuning_type& t = awb->frame_tuning;
  t = awb_frame_tuning_type{};
  awb->gain_normalize_enable = 0;
  awb_temporal_type& temporal = awb->bayer.temporal;
  std::fill(std::begin(temporal.lock_enable), std::end(temporal.lock_enable), 0);
  std::fill(std::begin(temporal.stability_enable), std::end(temporal.stability_enable), 0);
  temporal.write_back = 0;
  for (int c = 0; c < 3; ++c) {
    t.gain_max[c] = 4.0f;
    t.gain_min[c] = 1.0f;
  }
  t.aggressiveness[0] = 0.5f;
  t.aggressiveness[1] = 0.7f;
  t.cct_temp_filter_en = 1;
  t.gain_adjust_mode = 0;
  t.led_rg = 0.6f;
  t.led_bg = 0.7f;
  t.led_cct = 5500;
}

// A confident final decision on reference point `light`, with that point's gains.
inline void SetFinalDecisionOnReference(_awb_internal_control* awb, int light) {
  awb_frame_result_type& result = awb->bayer.frame_result;
  result.valid = 1;
  result.decision = light;
  result.r_gain = 1.0f / awb->bayer.ref_rg[light];
  result.g_gain = 1.0f;
  result.b_gain = 1.0f / awb->bayer.ref_bg[light];
}

}  // namespace awb_testing

#endif  // CAMERA_STATS_AWB_AWB_CORE_TEST_SUPPORT_H_
