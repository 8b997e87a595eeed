// Interim forms: the heuristics driver runs the face heuristic and the face history steps and
// publishes the frame's decision without running any other scene heuristic, and the history holds
// no dominant white point yet.
#include "camera/stats/awb/algorithm/awb_bayer_heuristics.h"

#include "camera/stats/awb/algorithm/awb_bayer_face.h"
#include "camera/stats/awb/algorithm/awb_bayer_grid_distance.h"
#include "camera/stats/awb/algorithm/awb_bayer_history.h"
#include "camera/stats/awb/algorithm/awb_bayer_utils.h"
#include "camera/stats/awb/awb_debug.h"

namespace {

// The face history sums over history indices 0 .. count - 1, then the face colour temperature of
// the next frame.
void face_temporal(_awb_internal_control* awb, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) awb_bayer_face_temporal_heuristic1(awb, static_cast<int>(i));
  awb_bayer_face_temporal_heuristic2(awb);
}

}  // namespace

void awb_bayer_awb_heuristics(_awb_internal_control* awb) {
  awb_bayer_struct_t& bayer = awb->bayer;
  const bool face = awb_face_assist_active(awb);
  if (face && awb->awb_custom_data_p->face_cct > 0.0f) awb_bayer_face_awb_heuristic(awb);
  awb_bayer_history_update(awb);
  const uint32_t count = awb->awb_history_count;
  const uint32_t size = awb->awb_history_buffer_size;
  if (face && count >= 4 && count < size && bayer.aec_history_count >= 6) {
    face_temporal(awb, count);
  } else if (face && size > 0 && count >= size) {
    // The temporal heuristics' face step once the history is full.
    face_temporal(awb, size);
  }
  awb->awb_custom_data_p->face_heuristic_cct[0] = 0.0f;
  float gains[3] = {0.0f, 0.0f, 0.0f};
  if (bayer.decision_rg > 0.0f && bayer.decision_bg > 0.0f) {
    awb_bayer_rgb_gain_compute(awb, bayer.decision_rg, bayer.decision_bg);
    for (int c = 0; c < 3; ++c) gains[c] = bayer.frame_gains[c];
  }
  bayer.frame_result.valid = bayer.decision_available;
  bayer.frame_result.decision = bayer.decision;
  bayer.frame_result.r_gain = gains[0];
  bayer.frame_result.g_gain = gains[1];
  bayer.frame_result.b_gain = gains[2];
  awb->decision_rg = bayer.decision_rg;
  awb->decision_bg = bayer.decision_bg;
  awb->decision_core = bayer.decision;
  update_awb_debug_heuristic_infomation(awb);
  update_awb_debug_history_infomation(awb);
}

void awb_bayer_find_dominant_white_in_history(_awb_internal_control* awb) {
  awb->bayer.history_white = awb_history_white_type{};
}

// The history never holds a white point yet, so the white decision stays as it is.
int awb_bayer_white_temp_filter_new2(_awb_internal_control*) { return 1; }
