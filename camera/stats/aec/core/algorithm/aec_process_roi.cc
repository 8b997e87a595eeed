// Face and touch metering: the luma blends that pull the metered luma towards the faces or the touched
// point, and the ROI luma control of the frame loop that applies them with the face timers.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "camera/common/float_to_integer.h"
#include "camera/stats/aec/core/aec_log.h"
#include "camera/stats/aec/core/algorithm/aec_debug_data.h"
#include "camera/stats/aec/core/algorithm/aec_get.h"
#include "camera/stats/aec/core/algorithm/aec_process.h"

// Turns the frame luma into the luma the exposure loop steers by, leaning it towards faces, a
// touched spot or a metering area. The per-frame control picks one of those sources, blends its
// weighted mean with the frame's luma, filters it over time and rescales the convergence speed.
// Face timers advance after that choice, so each frame decides on the times the previous one left.
// The largest face's height ratio, stored while the face weight is computed, is reused by the face
// target offset and the LED path. The LED path meters faces on grids saved with the LED off and
// low, then corrects the flash exposure index.
#define AEC_PROCESS_LOG(mask, format, ...) AEC_CORE_LOG("aec_process", (mask), format, ##__VA_ARGS__)

namespace {

// Ceiling, in seconds, for fd_on_time and fd_off_time, since both grow by 1/fps. On and off
// thresholds in the tuning have to be 10 or less, otherwise the timers can never reach them.
constexpr float kTimerLimit = 10.0f;

// Selects between two luma sources: with these types the Bayer grid in stats.bg is metered at its
// own size, otherwise touch falls back to the 16 x 16 hybrid_stats. The face branch of the frame
// loop runs only with Bayer statistics.
bool BayerStats(const _aec_internal_control* aec) { return aec->stats.type == 1 || aec->stats.type == 5; }

// The reported count is capped by the array's capacity, so loops over faces stay inside it even
// when roi_count is larger.
uint32_t FaceCount(const _aec_internal_control* aec) {
  return std::min<uint32_t>(aec->fd_roi.roi_count, sizeof(aec->fd_roi.faces) / sizeof(aec->fd_roi.faces[0]));
}

// A face the host reported, clipped to its frame; false when nothing of it lies inside (or it is not finite).
bool ClipFace(const aec_fd_face_t& f, uint32_t frame_w, uint32_t frame_h, aec_fd_face_t* clipped) {
  // Checked before clipping because an infinite dx would otherwise be cut to the frame edge and
  // pass as a very wide face.
  if (!std::isfinite(f.x) || !std::isfinite(f.y) || !std::isfinite(f.dx) || !std::isfinite(f.dy)) return false;
  // The edges are clipped, not the size, so the part outside is removed: x = -20 with dx = 100 in
  // a 640 wide frame becomes x = 0, dx = 80. This also moves the centre that the caller derives
  // from the result.
  const double x0 = std::max<double>(f.x, 0.0);
  const double y0 = std::max<double>(f.y, 0.0);
  const double x1 = std::min<double>(static_cast<double>(f.x) + f.dx, frame_w);
  const double y1 = std::min<double>(static_cast<double>(f.y) + f.dy, frame_h);
  // Drops faces wholly outside the frame, those that merely touch its edge, and those with a zero
  // or negative size.
  if (!(x1 > x0) || !(y1 > y0)) return false;
  *clipped = {static_cast<float>(x0), static_cast<float>(y0), static_cast<float>(x1 - x0),
              static_cast<float>(y1 - y0), f.unused};
  return true;
}

// A black frame gives 0 instead of a division by zero.
float Ratio(float roi, float frame) { return frame > 0.0f ? roi / frame : 0.0f; }

}  // namespace

// Maps the tallest face's share of the preview height to a weight: w1 below s1, w2 above s2,
// linear between. With s1 = 0.1, s2 = 0.3, w1 = 0.2 and w2 = 0.8, a face 216 lines high in a 1080
// line preview has ratio 0.2 and weight 0.5. The ratio is also left in fd_ctrl.fd_size_ratio for
// aec_process_calc_face_target_adjust and aec_process_led_fd_update.
float aec_process_calc_face_luma_weight_by_size(_aec_internal_control* aec, float w1, float w2, float s1, float s2) {
  w1 = std::min(w1, 1.0f);
  w2 = std::max(w2, 0.0f);
  s1 = std::max(s1, 0.0f);
  s2 = std::min(s2, 1.0f);
  if (w2 < w1 || s2 < s1) {
    AEC_PROCESS_LOG(kAecLogError, "ERROR : input weight or size error %f %f %f %f", static_cast<double>(w1),
                    static_cast<double>(w2), static_cast<double>(s1), static_cast<double>(s2));
    return w2;
  }
  // Equal or zero size limits switch size weighting off, which also keeps the interpolation below
  // from dividing by zero. fd_size_ratio keeps its earlier value on this path.
  if (s2 == 0.0f || s2 == s1) {
    AEC_PROCESS_LOG(kAecLogTrace, "Dominant Face disabled");
    return w2;
  }
  if (aec->preview_height == 0) {
    AEC_PROCESS_LOG(kAecLogError, "Aec_Error: face weight by size without a preview height");
    return w2;
  }
  // Starts at 0, so without a usable face the ratio is 0. Heights are taken as reported, before
  // clipping, and non-finite ones are passed over.
  float dy = 0.0f;
  const uint32_t count = FaceCount(aec);
  for (uint32_t i = 0; i < count; ++i) {
    const float h = aec->fd_roi.faces[i].dy;
    if (std::isfinite(h)) dy = std::max(dy, h);
  }
  const float r = dy / static_cast<float>(aec->preview_height);
  aec->fd_ctrl.fd_size_ratio = r;
  float weight;
  if (r < s1) {
    weight = w1;
  } else if (r > s2) {
    weight = w2;
  } else {
    weight = w1 + (w2 - w1) * (r - s1) / (s2 - s1);
  }
  AEC_PROCESS_LOG(kAecLogTrace, "Input  : %f %f , %f %f", static_cast<double>(s1), static_cast<double>(s2),
                  static_cast<double>(w1), static_cast<double>(w2));
  AEC_PROCESS_LOG(kAecLogTrace, "Output : dim %d %d dy %f sz %f , wt %f", static_cast<int>(aec->preview_width),
                  static_cast<int>(aec->preview_height), static_cast<double>(dy), static_cast<double>(r),
                  static_cast<double>(weight));
  return weight;
}

// Pools the weighted cell sums of all faces into one mean, optionally raises the weight when the
// faces are darker than the frame, and blends. A null region_values meters the live statistics,
// while the LED path passes a saved grid. When nothing can be metered, frame_luma comes back
// unchanged.
float aec_process_calc_roi_luma_with_face(_aec_internal_control* aec, float falloff, float weight, float frame_luma,
                                          float* region_values) {
  const uint32_t frame_w = aec->fd_roi.frame_width;
  const uint32_t frame_h = aec->fd_roi.frame_height;
  // Cleared ahead of the early returns, so 0 afterwards means that no face was metered in this
  // call.
  aec->fd_ctrl.face_luma = 0.0f;
  if (frame_w == 0 || frame_h == 0) {
    AEC_PROCESS_LOG(kAecLogError, "Aec_Error: face frame size (%u, %u) unknown, frame luma kept", frame_w, frame_h);
    return frame_luma;
  }
  // Region values (a saved 16 x 16 grid) or the statistics block's own grid.
  uint32_t grid_w = 16;
  uint32_t grid_h = 16;
  if (region_values == nullptr) {
    grid_w = aec->stats.bg.num_regions_h;
    grid_h = aec->stats.bg.num_regions_v;
  }
  float sum = 0.0f;
  float wsum = 0.0f;
  const uint32_t count = FaceCount(aec);
  for (uint32_t i = 0; i < count; ++i) {
    aec_fd_face_t f;
    if (!ClipFace(aec->fd_roi.faces[i], frame_w, frame_h, &f)) continue;
    // Scales from face frame pixels to grid cells: a centre at x = 320 in a 640 wide frame lands
    // at 8 on a 16 wide grid.
    const float sx = static_cast<float>(grid_w) / static_cast<float>(frame_w);
    const float sy = static_cast<float>(grid_h) / static_cast<float>(frame_h);
    float s = 0.0f;
    float w = 0.0f;
    aec_process_util_calc_circular_roi_luma_sum(1, &aec->stats.bg, aec->hybrid_stats, grid_w, grid_h,
                                                (f.x + f.dx / 2.0f) * sx, (f.y + f.dy / 2.0f) * sy, f.dx * sx,
                                                f.dy * sy, falloff, aec->parsed_stats.bg_stats_scaler, &aec->luma_weights, &s, &w,
                                                region_values);
    // Sums and weights are pooled before dividing, so a face covering more cells counts for more.
    // Sums of 400 and 100 with weights 4 and 2 give 83.3, not the 75 that averaging the two means
    // would.
    sum += s;
    wsum += w;
  }
  // Reached with no faces, with all of them clipped away, or when no cell carried weight. The
  // stored face_weight and luma ratio stay as they were.
  if (!(wsum > 0.0f)) {
    AEC_PROCESS_LOG(kAecLogTrace, "No stats in face ROI!");
    return frame_luma;
  }
  float face = sum / wsum;
  if (aec->fd_ctrl.tuning.weight_adjust_enable != 0) {
    const aec_face_tuning_t& t = aec->fd_ctrl.tuning;
    // Replacing a very bright face mean by the frame's luma makes the blend below return
    // frame_luma whatever the weight is.
    if (face > 230.0f) face = frame_luma;
    // The factor follows frame_luma / face: 1 up to equal luma, then rising in two linear pieces
    // to adjust_weight_mid and adjust_weight_max. With mid ratio 2, high ratio 4, and weights 1.5
    // and 2, a face of 50 in a frame of 150 has ratio 3, so v = 0.5 and a = 1.75.
    float a = 1.0f;
    if (frame_luma > t.adjust_ratio_high * face) {
      a = t.adjust_weight_max;
    } else if (frame_luma > t.adjust_ratio_mid * face) {
      const float span = t.adjust_ratio_high - t.adjust_ratio_mid;
      const float v = span > 0.0f && face > 0.0f ? (frame_luma - t.adjust_ratio_mid * face) / span / face : 1.0f;
      a = t.adjust_weight_max * v + t.adjust_weight_mid * (1.0f - v);
    } else if (frame_luma > face) {
      const float span = t.adjust_ratio_mid - 1.0f;
      const float v = span > 0.0f && face > 0.0f ? (frame_luma - face) / span / face : 1.0f;
      a = t.adjust_weight_mid * v + (1.0f - v);
    }
    weight *= a;
    AEC_PROCESS_LOG(kAecLogTrace, "Computed weight adjust %f, adjusted face weight %f", static_cast<double>(a),
                    static_cast<double>(weight));
  }
  aec->hist_ctrl.roi_vs_frame_luma_ratio = Ratio(face, frame_luma);
  // Stores the weight after the adjustment, not the one the caller passed in.
  aec->face_weight = weight;
  const float result = weight * face + (1.0f - weight) * frame_luma;
  aec->fd_ctrl.face_luma = face;
  AEC_PROCESS_LOG(kAecLogTrace, "face_luma = %f, cur_luma = %f, final luma = %f", static_cast<double>(face),
                  static_cast<double>(frame_luma), static_cast<double>(result));
  return result;
}

// Meters a circular area around the touched point and blends it with the frame's luma by weight.
// The caller does the filtering over time. The early returns leave touch_luma and the luma ratio
// untouched.
float aec_process_calc_roi_luma_with_touch(_aec_internal_control* aec, float frame_luma, float falloff,
                                           float weight) {
  // The touch ROI arrives in preview pixels: the one conversion to fractions of the frame is here.
  if (aec->preview_width == 0 || aec->preview_height == 0) {
    AEC_PROCESS_LOG(kAecLogError, "Aec_Error: touch ROI without a preview size, frame luma kept");
    return frame_luma;
  }
  const bool bayer = BayerStats(aec);
  const uint32_t grid_w = bayer ? aec->stats.bg.num_regions_h : 16;
  const uint32_t grid_h = bayer ? aec->stats.bg.num_regions_v : 16;
  // An empty grid must stop here: the single-cell fallback computes n - 1 on an unsigned count,
  // which would wrap at 0.
  if (grid_w == 0 || grid_h == 0) return frame_luma;
  const float pw = static_cast<float>(aec->preview_width);
  const float ph = static_cast<float>(aec->preview_height);
  // roi.x and roi.y are used as the centre of the area, unlike a face's x and y, which are its top
  // left corner.
  const float cx = aec->roi.x / pw * static_cast<float>(grid_w);
  const float cy = aec->roi.y / ph * static_cast<float>(grid_h);
  float bw;
  float bh;
  if (aec->roi.dx > 0 && aec->roi.dy > 0) {
    bw = static_cast<float>(aec->roi.dx) / pw * static_cast<float>(grid_w);
    bh = static_cast<float>(aec->roi.dy) / ph * static_cast<float>(grid_h);
  } else {
    // A touch without a size gets a square of 15% of the shorter preview side. In a 1920 x 1080
    // preview that is 162 pixels, or 1.35 by 2.4 cells on a 16 x 16 grid, because cells are wider
    // than they are high.
    const float side = 0.15f * std::min(pw, ph);
    bw = side * static_cast<float>(grid_w) / pw;
    bh = side * static_cast<float>(grid_h) / ph;
  }
  float sum = 0.0f;
  float wsum = 0.0f;
  aec_process_util_calc_circular_roi_luma_sum(bayer ? 1 : 0, &aec->stats.bg, aec->hybrid_stats, grid_w, grid_h, cx,
                                              cy, bw, bh, falloff, aec->parsed_stats.bg_stats_scaler, &aec->luma_weights, &sum,
                                              &wsum, nullptr);
  float touch;
  if (wsum > 0.0f) {
    touch = sum / wsum;
  } else {
    // Clamps to a valid cell: a touch on the right edge gives cx equal to grid_w, which is brought
    // back to the last column.
    const auto cell = [](float c, uint32_t n) {
      return std::min<uint32_t>(n - 1, camera_common::float_to_integer<uint32_t>(std::max(0.0f, c + 0.5f)));
    };
    const uint32_t i = cell(cy, grid_h) * grid_w + cell(cx, grid_w);
    if (bayer) {
      // When the statistics can't be read or the index is out of range, the touch luma becomes the
      // frame luma, so the blend changes nothing.
      touch = aec_process_bg_stats_readable(&aec->stats.bg) && i < aec->stats.bg.max_regions
                  ? aec_calc_bg_stats_region_luma(&aec->stats.bg, aec->stats.bg.pixels_per_region / 4,
                                                  static_cast<int>(i), aec->parsed_stats.bg_stats_scaler, &aec->luma_weights,
                                                  nullptr)
                  : frame_luma;
    } else {
      touch = aec->hybrid_stats[i];
    }
  }
  aec->touch_luma = touch;
  aec->hist_ctrl.roi_vs_frame_luma_ratio = Ratio(touch, frame_luma);
  const float result = weight * touch + (1.0f - weight) * frame_luma;
  AEC_PROCESS_LOG(kAecLogTrace, "touch_luma = %f, frame_luma = %f, final luma = %f", static_cast<double>(touch),
                  static_cast<double>(frame_luma), static_cast<double>(result));
  return result;
}

// Expects cur_luma to hold the frame's luma on entry and replaces it with the metered one. Touch
// comes first, then faces, then the metering area, and at most one of them acts on a frame. If
// none applies, cur_luma and conv_speed pass through these branches unchanged.
void aec_process_calc_roi_luma_ctrl(_aec_internal_control* aec) {
  aec_process_config_fast_conv(aec);
  aec->touch_mode_active = 0;
  aec->fd_ctrl.face_luma = 0.0f;
  const float fps = aec_get_preview_fps(aec);
  // An unknown frame rate gives a zero step, so the timers stand still.
  const float dt = fps > 0.0f ? 1.0f / fps : 0.0f;
  // Taken before the branches overwrite conv_speed, so touch and face speeds both scale the same
  // base.
  const float base_speed = aec->conv_speed;
  const aec_touch_tuning_t& touch = aec->touch_ev.tuning;
  const aec_face_tuning_t& face = aec->fd_ctrl.tuning;
  const uint32_t faces = FaceCount(aec);

  if (touch.enable != 0 && aec->roi.enable != 0 && !(touch.during_led_enable == 0 && aec->flash.led_state == 1)) {
    aec->touch_mode_active = 1;
    aec->cur_luma = aec_process_calc_roi_luma_with_touch(aec, aec->cur_luma, touch.falloff, touch.weight);
    // Zero means no touch was active on the previous frame, so the first touched frame takes its
    // luma unfiltered. After that, filter = 0.75 with a previous 40 and a new 80 gives 50.
    if (aec->touch_prev_luma > 0.0f) {
      aec->cur_luma = touch.filter * aec->touch_prev_luma + (1.0f - touch.filter) * aec->cur_luma;
    }
    aec->touch_prev_luma = aec->cur_luma;
    aec->conv_speed = touch.speed * base_speed;
    aec->conv_speed_scale = touch.speed;
    aec->conv_speed_scale_last = touch.speed;
    // Touch resets the face state to a long-gone face. When it ends, a face has to pass on_delay
    // again, and no leftover off time keeps the face speed going.
    aec->fd_status = 0;
    aec->fd_off_time = kTimerLimit;
    aec->fd_status_time = 0.0f;
    AEC_PROCESS_LOG(kAecLogTrace, "In touch mode, cur_luma %f, speed %f", static_cast<double>(aec->cur_luma),
                    static_cast<double>(aec->conv_speed));
  } else if (BayerStats(aec) && aec->flash.led_state != 1 && face.enable != 0 &&
             (faces > 0 || aec->fd_status != 0 || aec->fd_off_time < face.off_threshold)) {
    // This branch is also entered without any face while fd_status is still set or off_threshold
    // hasn't passed, so that the off delay and the speed after a lost face can run out.
    const uint32_t present = faces > 0 ? 1 : 0;
    if (present != aec->fd_status) {
      const float delay = aec->fd_status == 0 ? face.on_delay : face.off_delay;
      // fd_status follows detection only once the two have disagreed for the whole delay. At 16
      // fps with on_delay = 0.125, two frames add 0.0625 each and request a skip, and the third
      // flips the status.
      if (aec->fd_status_time < delay) {
        aec->fd_status_time += dt;
        aec->skip_needed = 1;
        AEC_PROCESS_LOG(kAecLogTrace, "face detected, skip requested set to TRUE, fdc->fd_status=%d",
                        static_cast<int>(aec->fd_status));
      } else {
        aec->fd_status_time = 0.0f;
        aec->fd_status = present;
        AEC_PROCESS_LOG(kAecLogTrace, "change status after timeout, fdc->fd_status=%d",
                        static_cast<int>(aec->fd_status));
      }
    } else {
      // Agreement clears the timer, so short detection dropouts don't add up to a status change.
      aec->fd_status_time = 0.0f;
    }
    if (present != 0) {
      const float w = aec_process_calc_face_luma_weight_by_size(aec, face.weight_small, face.weight_large,
                                                               face.size_small, face.size_large);
      const float face_luma = aec_process_calc_roi_luma_with_face(aec, face.falloff, w, aec->cur_luma, nullptr);
      if (aec->fd_status == 0) {
        // During the on delay the face luma only seeds the filter. cur_luma stays the frame's, and
        // the filter then starts near the face's level once the status flips.
        aec->fd_filtered_luma = face_luma;
      } else {
        aec->cur_luma = face.filter * aec->fd_filtered_luma + (1.0f - face.filter) * face_luma;
        aec->fd_filtered_luma = aec->cur_luma;
      }
    } else if (aec->fd_status == 1) {
      // While a lost face waits out off_delay, the last filtered luma is held, so a brief dropout
      // doesn't make the metering jump.
      aec->cur_luma = aec->fd_filtered_luma;
    }
    // Face speed starts only after the face has been on for on_threshold, and lasts for
    // off_threshold after it is gone. Both times are those of the previous frame, as the timers
    // move at the end.
    if ((aec->fd_status == 1 && aec->fd_on_time >= face.on_threshold) ||
        (aec->fd_status == 0 && aec->fd_off_time < face.off_threshold)) {
      aec->conv_speed = face.speed * base_speed;
    } else {
      aec->conv_speed = base_speed;
    }
    if (aec->fd_status == 0) {
      aec->conv_speed_scale = 1.0f;
    } else {
      aec->conv_speed_scale = face.speed;
      // Not reset when the face goes away, so it keeps the last speed that a face or touch
      // applied, while conv_speed_scale returns to 1.
      aec->conv_speed_scale_last = face.speed;
    }
    AEC_PROCESS_LOG(kAecLogTrace,
                    "In face detection mode, skip_needed %d, current speed %f, status time %f, off time %f, on "
                    "time %f, fd_status %d, num_roi %d",
                    static_cast<int>(aec->skip_needed), static_cast<double>(aec->conv_speed),
                    static_cast<double>(aec->fd_status_time), static_cast<double>(aec->fd_off_time),
                    static_cast<double>(aec->fd_on_time), static_cast<int>(aec->fd_status), static_cast<int>(faces));
  } else if (aec->flash.led_state != 1 && aec->mtr_area[200] > 0) {
    // Reached only when neither touch nor faces claimed the frame; conv_speed is left alone.
    aec->cur_luma = aec_process_calc_roi_luma_with_mtr_area(aec);
    AEC_PROCESS_LOG(kAecLogTrace, "In meter area mode, cur_luma %f", static_cast<double>(aec->cur_luma));
  }
  // A touch that ended leaves no luma for the next one to be filtered against.
  if (aec->touch_mode_active == 0) aec->touch_prev_luma = 0.0f;

  // One timer runs while the other is held at 0. This has to come after the branches, which
  // compare the old times with their thresholds and may change fd_status.
  if (aec->fd_status == 0) {
    aec->fd_off_time += dt;
    aec->fd_on_time = 0.0f;
  } else {
    aec->fd_on_time += dt;
    aec->fd_off_time = 0.0f;
  }
  if (aec->fd_off_time > kTimerLimit) aec->fd_off_time = kTimerLimit;
  if (aec->fd_on_time > kTimerLimit) aec->fd_on_time = kTimerLimit;
}

// Returns an offset to the given target, not a target. A face target is interpolated over
// lux_trigger, which has to be ascending, and then weighted by the face size ratio; 0 means no
// change.
float aec_process_calc_face_target_adjust(_aec_internal_control* aec, float target) {
  const aec_face_target_t& ft = aec->face_target;
  const float lux = aec->lux_idx;
  const float* t = ft.luma_target;
  const float* l = ft.lux_trigger;
  float face_target = t[2];
  if (lux < l[0]) {
    face_target = t[0];
  } else if (lux < l[1]) {
    // Both differences are zero or negative, so their quotient runs from 0 to 1. With targets 40
    // and 50 at triggers 100 and 200, lux 150 gives 45. The divisor can't be 0, since l[0] <= lux
    // < l[1] here.
    face_target = t[0] + (t[1] - t[0]) * (l[0] - lux) / (l[0] - l[1]);
  } else if (lux < l[2]) {
    face_target = t[1];
  } else if (lux < l[3]) {
    face_target = t[1] + (t[2] - t[1]) * (l[2] - lux) / (l[2] - l[3]);
  }
  const aec_algo_fd_ctrl_t& fd = aec->fd_ctrl;
  if (fd.tuning.enable != 1 || aec->fd_roi.roi_count == 0 || aec->fd_status == 0 || aec->flash.est_valid == 1) {
    return 0.0f;
  }
  if (fd.size_ratio_high == 0.0f) return 0.0f;
  // Set by aec_process_calc_face_luma_weight_by_size, so it describes the faces of that function's
  // last full run.
  const float s = fd.fd_size_ratio;
  float w = 0.0f;
  if (s >= fd.size_ratio_high) {
    w = 1.0f;
  } else if (s >= fd.size_ratio_low) {
    // Here low <= s < high, so the span is positive.
    w = (s - fd.size_ratio_low) / (fd.size_ratio_high - fd.size_ratio_low);
  }
  // With w = 0.5, a face target of 60 and a target of 50, the blend is 55 and the returned offset
  // 5.
  const float blended = w * face_target + (1.0f - w) * target;
  AEC_PROCESS_LOG(kAecLogTrace, "face_weight=%f, face_luma_target=%f, face_luma_offset=%f", static_cast<double>(w),
                  static_cast<double>(face_target), static_cast<double>(blended));
  return blended - target;
}

// Saves a 256 cell luma grid for the LED-off or LED-low state, so that aec_process_led_fd_update
// can later meter the same faces under both. Other states store nothing.
void aec_process_led_fd_store_status(_aec_internal_control* aec, q3a_led_flash_state_t state) {
  const aec_led_fd_adapter& t = aec->led_fd_tuning.tuning;
  if (t.enable == 0 || aec->fd_ctrl.tuning.enable == 0) {
    AEC_PROCESS_LOG(kAecLogTrace, "not running; enable_led_fd_aec %d aec_face_enable %d", static_cast<int>(t.enable),
                    static_cast<int>(aec->fd_ctrl.tuning.enable));
    return;
  }
  float* grid = nullptr;
  if (state == Q3A_LED_OFF) {
    grid = aec->led_fd.off_grid;
  } else if (state == Q3A_LED_LOW) {
    grid = aec->led_fd.on_grid;
  } else {
    return;
  }
  // The grids are read back as 16 x 16: a statistics block of another size gives the 16 x 16 luma grid
  // of the frame instead of its own regions.
  const q3a_core_bg_stats_type& bg = aec->stats.bg;
  // The product is formed in 64 bits so that large counts can't wrap round to 256.
  if (static_cast<uint64_t>(bg.num_regions_h) * bg.num_regions_v == 256) {
    // Cleared first, so a cell the backup doesn't write holds 0 instead of a value from an earlier
    // capture.
    std::fill(grid, grid + 256, 0.0f);
    aec_process_led_backup_bg_stats(&bg, grid, aec->parsed_stats.bg_stats_scaler, &aec->luma_weights);
  } else {
    std::copy(aec->hybrid_stats, aec->hybrid_stats + 256, grid);
  }
  if (state == Q3A_LED_OFF) {
    aec->led_fd_use_delay = aec->led_fd_tuning.lux_needed;
    AEC_PROCESS_LOG(kAecLogTrace, "Q3A_LED_OFF,led_fd_use_delay,%s,lux,%.1f",
                    aec->led_fd_use_delay != 0 ? "TRUE" : "FALSE", static_cast<double>(aec->lux_idx));
  } else {
    AEC_PROCESS_LOG(kAecLogTrace, "Q3A_LED_LOW backup stats");
  }
}

// Refines a flash exposure that is already computed: flash_exp_index, both lumas, their exposure
// indices and flux_ratio have to be set beforehand, and both grids stored. The face-based index
// then replaces or blends into flash_exp_index.
void aec_process_led_fd_update(_aec_internal_control* aec) {
  // Cleared before the checks, so the delay ends even when the update itself doesn't run.
  aec->led_fd_use_delay = 0;
  const aec_led_fd_adapter& t = aec->led_fd_tuning.tuning;
  if (t.enable == 0 || aec->fd_ctrl.tuning.enable == 0 || aec->fd_roi.roi_count == 0) {
    AEC_PROCESS_LOG(kAecLogTrace, "not running; enable_led_fd,%d,aec_face_enable,%d,aec->fd_roi.roi_count,%d",
                    static_cast<int>(t.enable), static_cast<int>(aec->fd_ctrl.tuning.enable),
                    static_cast<int>(aec->fd_roi.roi_count));
    return;
  }
  aec_algo_flash_t& flash = aec->flash;
  float d = aec->drc_gain;
  const float w = aec_process_calc_face_luma_weight_by_size(aec, t.weight_small, t.weight_large, t.size_small,
                                                            t.size_large);
  const float falloff = aec->fd_ctrl.tuning.falloff;
  flash.luma_off_fd = aec_process_calc_roi_luma_with_face(aec, falloff, w, flash.off_luma, aec->led_fd.off_grid);
  // Uses the same faces, starting weight and falloff as the LED-off call. It runs second, so
  // fd_ctrl.face_luma is left describing the LED-on grid.
  flash.luma_on_fd = aec_process_calc_roi_luma_with_face(aec, falloff, w, flash.on_luma, aec->led_fd.on_grid);
  AEC_PROCESS_LOG(kAecLogTrace,
                  "adjusted_face_luma_wt,%.3f,luma_off_fd,%.2f,luma_on_fd,%.2f,luma_off,%.2f,luma_on,%.2f,old exp "
                  "idx,%d,old adrc idx,%.2f",
                  static_cast<double>(w), static_cast<double>(flash.luma_off_fd),
                  static_cast<double>(flash.luma_on_fd), static_cast<double>(flash.off_luma),
                  static_cast<double>(flash.on_luma), static_cast<int>(flash.flash_exp_index),
                  static_cast<double>(flash.flash_adrc_index));
  // d is passed by address, and its value after the call decides flash_adrc_index below.
  const int i_fd = aec_process_led_adjust_exp_settings(aec, flash.luma_off_fd, flash.luma_on_fd, flash.off_exp_index,
                                                       flash.on_exp_index, flash.flux_ratio, 0, &d, 1);
  const float r = aec->fd_ctrl.fd_size_ratio;
  const float high = t.blend_size_high;
  const float low = t.blend_size_low;
  // A usable size range blends the two indices: above high the face index wins, below low the
  // earlier one stays. With no range, the face index is taken outright.
  if (high != 0.0f && std::fabs(high - low) >= 1e-7f) {
    if (r > high) {
      flash.flash_exp_index = i_fd;
    } else if (r >= low) {
      // With low = 0.1, high = 0.3 and r = 0.2, k is 0.5, and indices 200 and 240 mix to 220
      // before the rounding term.
      const float k = (r - low) / (high - low);
      flash.flash_exp_index = camera_common::float_to_integer<int32_t>(
          static_cast<float>(flash.flash_exp_index) * (1.0f - k) + static_cast<float>(i_fd) * k + 0.5f);
      AEC_PROCESS_LOG(kAecLogTrace, "led_fd_wt,%.3f,p_flash->flash_exp_index,%d,led_fd_exp_index,%d",
                      static_cast<double>(k), static_cast<int>(flash.flash_exp_index), i_fd);
    }
  } else {
    flash.flash_exp_index = i_fd;
  }
  // Expresses the gain as a count of 3% steps: a gain of 1.03 is index 1, a gain of 2 about 23.4.
  // A disabled ADRC or a gain that isn't positive gives 0, which also keeps the logarithm defined.
  flash.flash_adrc_index =
      aec_process_is_adrc_enabled(aec) != 0 && d > 0.0f ? std::log10(d) / std::log10(1.03f) : 0.0f;
  AEC_PROCESS_LOG(kAecLogTrace,
                  "led_fd_exp_index,%d,final flash_exp_index,%d,flash_adrc_index,%.2f,aec->fd_ctrl.fd_size_ratio,%.2f",
                  i_fd, static_cast<int>(flash.flash_exp_index), static_cast<double>(flash.flash_adrc_index),
                  static_cast<double>(r));
  aec_process_update_adrc_gains(aec, flash.flash_adrc_index, flash.led_lux_idx, &flash.on_drc);
  // A missing table counts as empty, which skips the snapshot below but not the final flash
  // update.
  const uint32_t entries =
      aec->exp_table == nullptr ? 0 : std::min<uint32_t>(aec->exp_tbl_val, kAecExpTableEntries);
  if (entries != 0) {
    // Limits only the table lookup; flash_exp_index itself keeps its value.
    const int32_t i = std::max<int32_t>(0, std::min<int32_t>(flash.flash_exp_index, static_cast<int32_t>(entries) - 1));
    // gain_q8 has 8 fractional bits, so 384 is a gain of 1.5.
    aec_process_snapshot(aec, static_cast<float>(aec->exp_table[i].gain_q8) / 256.0f, aec->exp_table[i].line_count,
                         AEC_PROC_FLASH_MAIN);
  }
  update_aec_flash_information(aec);
}
