// Face-assisted white balance: the faces of the frame measured in the grid statistics, the light
// that skin of that colour implies, the face weight of each statistics sample, the face heuristic
// on the frame decision and the face colour-temperature history.
#include <algorithm>
#include <climits>
#include <cstring>

#include "camera/common/float_to_integer.h"
#include "camera/stats/awb/algorithm/awb_bayer_face.h"
#include "camera/stats/awb/algorithm/awb_bayer_grid_distance.h"
#include "camera/stats/awb/algorithm/awb_bayer_utils.h"
#include "camera/stats/awb/awb_log.h"
#include "camera/stats/awb/awb_stats_grid.h"

namespace {

using camera_common::float_to_integer;

// Limits num_roi, and with it the loops over the per-face arrays. awb_set_fd_stat_index_map
// applies it, so that has to run before those loops.
constexpr int kMaxMappedFaces = 8;
constexpr int kFaceHistoryEntries = 30;
// Room in fd_stat_index_map. Cells of a larger grid beyond this number are neither cleared nor
// marked.
constexpr int kIndexMapEntries = 3888;

// The two built-in parameter sets (front camera, rear camera).
struct face_parameter_set {
  // Weights at ten points spaced one cct_interval apart, starting at the face colour temperature.
  // awb_bayer_face_weight interpolates between neighbouring points.
  int32_t face_weight_lut[10];
  // Weights for ten colour temperatures, also one interval apart, whose weighted mean becomes the
  // ideal light in awb_bayer_cct_estimation_face.
  int32_t cct_est_weight_lut[10];
  int32_t param16828;
  // Intervals that belong to the thresholds in face_cct_thr at the same index. The thresholds must
  // fall strictly, as the search and the interpolation rely on it.
  int32_t cct_interval_lut[6];
  float face_cct_thr[6];
  int32_t param16880;
  // Lowest average face colour temperature accepted while flash or torch is on.
  int32_t flash_min_face_cct;
  int32_t stop_lock_factor;
  // Samples closer to the face than this many intervals get no weight from the table.
  float min_cct_offset_ratio;
  // The sample counts and exposure indices are pairs of range ends. The heuristic divides by their
  // differences, so the two ends of a pair must not be equal.
  int32_t valid_sample_cnt_lo;
  int32_t valid_sample_cnt_hi;
  int32_t avrg_valid_weight_hi;
  int32_t exp_index_hi;
  int32_t exp_index_lo;
};

// Both sets have weight tables that are symmetric and zero at the ends, so influence fades in and
// out across the ten points instead of jumping.
constexpr face_parameter_set kFrontCamera = {
    {0, 10, 15, 20, 30, 30, 20, 15, 10, 0}, {0, 10, 15, 20, 30, 30, 20, 15, 10, 0}, 200,
    {540, 520, 490, 350, 240, 470}, {4100, 3800, 3200, 2800, 2200, 200}, 14, 1800, 4, 1.75f, 0, 20, 20, 350, 300};
constexpr face_parameter_set kRearCamera = {
    {0, 4, 6, 8, 10, 10, 8, 6, 4, 0}, {0, 6, 8, 12, 16, 16, 12, 8, 6, 0}, 200,
    {500, 400, 300, 200, 200, 500}, {5500, 4100, 3800, 2800, 2200, 200}, 16, 2000, 10, 1.75f, 0, 20, 20, 350, 300};
// Shared by both cameras. The order must match the points in awb_bayer_face_ideal_rgbg_lut, from
// D75 down to H, because the two tables are read with one index.
constexpr int32_t kCctLut[6] = {7500, 6500, 5000, 4125, 2850, 2300};
constexpr int32_t kParam16964[4] = {1, 30, 90, 120};

// Copies one set into the instance's custom data. The copy lengths come from the destination
// arrays, so both structures must keep arrays of equal length or the copy would read past the
// source.
void load_parameter_set(_awb_custom_data* c, const face_parameter_set& p) {
  std::memcpy(c->face_weight_lut, p.face_weight_lut, sizeof(c->face_weight_lut));
  std::memcpy(c->cct_est_weight_lut, p.cct_est_weight_lut, sizeof(c->cct_est_weight_lut));
  c->face_param16828 = p.param16828;
  std::memcpy(c->cct_interval_lut, p.cct_interval_lut, sizeof(c->cct_interval_lut));
  std::memcpy(c->face_cct_thr, p.face_cct_thr, sizeof(c->face_cct_thr));
  for (int32_t& v : c->face_param16880) v = p.param16880;
  c->flash_min_face_cct = p.flash_min_face_cct;
  c->stop_lock_factor = p.stop_lock_factor;
  c->min_cct_offset_ratio = p.min_cct_offset_ratio;
  c->valid_sample_cnt_lo = p.valid_sample_cnt_lo;
  c->valid_sample_cnt_hi = p.valid_sample_cnt_hi;
  c->avrg_valid_weight_hi = p.avrg_valid_weight_hi;
  c->exp_index_hi = p.exp_index_hi;
  c->exp_index_lo = p.exp_index_lo;
  std::memcpy(c->cct_lut, kCctLut, sizeof(c->cct_lut));
  std::memcpy(c->face_param16964, kParam16964, sizeof(c->face_param16964));
}

// The configured decision-history size, as the face history (30 entries) can hold it.
int history_size(const _awb_internal_control* awb) {
  // The minimum is taken while the value is still unsigned, so a huge size becomes 30 instead of
  // turning negative in the cast.
  return static_cast<int>(std::min<uint32_t>(awb->awb_history_buffer_size, kFaceHistoryEntries));
}

// Under such light the average face temperature gets a floor, and the face temperature carried
// over from earlier frames gives way to this frame's measurement.
bool flash_or_torch(const _awb_internal_control* awb) {
  return awb->external_flash_mode == 2 || awb->torch_flash_on != 0;
}

// The columns [first, last) of a box starting at `start` with `extent` cells that lie in 0..limit - 1.
void clip(int64_t start, int64_t extent, int64_t limit, int64_t* first, int64_t* last) {
  *first = std::max<int64_t>(0, -start);
  *last = std::max<int64_t>(*first, std::min<int64_t>(extent, limit - start));
}

// The grid sizes of the frame's statistics object.
void grid_counts(const _awb_internal_control* awb, uint32_t* h, uint32_t* v) {
  *h = 0;
  *v = 0;
  // Without statistics both sizes stay 0, which the index map turns into empty face boxes.
  if (awb->current_stats == nullptr) return;
  const awb_stats_grid_info info = awb_stats_grid_read_info(awb->current_stats);
  *h = info.h_regions;
  *v = info.v_regions;
}

}  // namespace

// Picks the parameter set by face_awb_mode, 1 for front and 2 for rear. With any other mode the
// parameters stay as they were.
void awb_face_parameter_init(_awb_internal_control* awb) {
  _awb_custom_data* c = awb->awb_custom_data_p;
  if (awb->face_awb_mode == 1) {
    load_parameter_set(c, kFrontCamera);
    AWB_LOG_DEBUG("FACE_AWB: Front Camera");
  } else if (awb->face_awb_mode == 2) {
    load_parameter_set(c, kRearCamera);
    AWB_LOG_DEBUG("FACE_AWB: Rear Camera");
  } else {
    AWB_LOG_DEBUG("FACE_AWB: Disabled");
  }
}

// Fills the red and blue ratios that go with the six temperatures of cct_lut. The fourth has no
// reference point of its own and takes the midpoint of F1 and F2. The return value is constant,
// and the result is the table.
float awb_bayer_face_ideal_rgbg_lut(_awb_internal_control* awb) {
  _awb_custom_data* c = awb->awb_custom_data_p;
  const awb_bayer_struct_t& b = awb->bayer;
  const float points[6][2] = {
      {b.ref_rg[AWB_D75], b.ref_bg[AWB_D75]},
      {b.ref_rg[AWB_D65], b.ref_bg[AWB_D65]},
      {b.ref_rg[AWB_D50], b.ref_bg[AWB_D50]},
      {(b.ref_rg[AWB_F1] + b.ref_rg[AWB_F2]) * 0.5f, (b.ref_bg[AWB_F1] + b.ref_bg[AWB_F2]) * 0.5f},
      {b.ref_rg[AWB_A], b.ref_bg[AWB_A]},
      {b.ref_rg[AWB_H], b.ref_bg[AWB_H]},
  };
  for (int k = 0; k < 6; ++k) {
    c->ideal_rgbg_lut[k][0] = points[k][0];
    c->ideal_rgbg_lut[k][1] = points[k][1];
    AWB_LOG_DEBUG("FACE_AWB: ideal cct LUT: cct_lut=%d, reference(rg,bg)=(%f,%f)\n", c->cct_lut[k], points[k][0],
                  points[k][1]);
  }
  return 1.0f;
}

// Resets what the face logic carries from frame to frame, then loads the parameters and the ideal
// points. A face_cct of 0 means no usable face, and the methods below test for it.
int awb_bayer_face_init(_awb_internal_control* awb) {
  _awb_custom_data* c = awb->awb_custom_data_p;
  c->face_cct = 0.0f;
  c->confident_face_cct = 0.0f;
  c->no_face_frame_cnt = 0;
  std::memset(c->face_cct_history, 0, sizeof(c->face_cct_history));
  // Has to come before the ideal points, which log the cct_lut values loaded here.
  awb_face_parameter_init(awb);
  awb_bayer_face_ideal_rgbg_lut(awb);
  std::memset(c->face_init_zero16716, 0, sizeof(c->face_init_zero16716));
  std::memset(c->face_init_zero16728, 0, sizeof(c->face_init_zero16728));
  c->history_full = 0;
  c->face_heuristic_cct[0] = c->face_heuristic_cct[1] = 4100.0f;
  c->face_heuristic_factor[0] = c->face_heuristic_factor[1] = 1.0f;
  return 1;
}

// Clears what one frame accumulates. The screening adds to its sums and counters without resetting
// most of them, so this has to run first in a frame. The face temperature, the faceless-frame
// count, the history and the history_full flag are left alone, as they span frames.
int awb_bayer_face_frame_init(_awb_internal_control* awb) {
  _awb_custom_data* c = awb->awb_custom_data_p;
  std::memset(c->reserved344, 0, sizeof(c->reserved344));
  std::memset(c->face_rg_sum, 0, sizeof(c->face_rg_sum));
  std::memset(c->face_bg_sum, 0, sizeof(c->face_bg_sum));
  std::memset(c->reserved472, 0, sizeof(c->reserved472));
  std::memset(c->face_rg, 0, sizeof(c->face_rg));
  std::memset(c->face_bg, 0, sizeof(c->face_bg));
  std::memset(c->reserved600, 0, sizeof(c->reserved600));
  std::memset(c->face_cnt, 0, sizeof(c->face_cnt));
  std::memset(c->face_roi_cct, 0, sizeof(c->face_roi_cct));
  std::memset(c->face_decision, 0, sizeof(c->face_decision));
  std::memset(c->face_dist, 0, sizeof(c->face_dist));
  c->valid_face_number = 0;
  c->face_ave_cct = 0.0f;
  std::memset(c->face_y, 0, sizeof(c->face_y));
  c->y_ave = 0;
  // The history sums are rebuilt from the stored entries in each frame, so they start from zero
  // while the entries themselves remain.
  c->hist_cct_sum = 0;
  c->hist_face_cnt = 0;
  c->ideal_cct = 0.0f;
  c->ideal_rg = 0.0f;
  c->ideal_bg = 0.0f;
  c->face_weight_cnt = 0;
  c->face_weight = 0.0f;
  c->cct_interval = 0;
  c->face_ave_rg = 0.0f;
  c->face_ave_bg = 0.0f;
  c->face_prob_sum = 0;
  std::memset(c->reserved944, 0, sizeof(c->reserved944));
  c->face_prob_rg_sum = 0;
  c->face_prob_bg_sum = 0;
  c->face_prob_in = 0;
  c->recent_cct_sum = 0;
  c->recent_face_cnt = 0;
  c->recent_start = 0;
  c->face_stats_cnt = 0;
  c->valid_sample_cnt = 0;
  c->cur_sample_cct = 0.0f;
  return 1;
}

// Turns the face rectangles into grid boxes and marks the covered cells. It also caps the number
// of faces, and the screening reuses the boxes and that cap.
void awb_set_fd_stat_index_map(_awb_internal_control* awb, const q3a_core_bg_stats_type*) {
  _awb_custom_data* c = awb->awb_custom_data_p;
  // 1.
  uint32_t h = 0, v = 0;
  grid_counts(awb, &h, &v);
  // The zero test avoids a division by zero. Holding the count to INT32_MAX before the cast keeps
  // the divisor positive.
  const int32_t region_w = h == 0 ? 0 : c->wb_frm_width / static_cast<int32_t>(std::min<uint32_t>(h, INT32_MAX));
  const int32_t region_h = v == 0 ? 0 : c->wb_frm_height / static_cast<int32_t>(std::min<uint32_t>(v, INT32_MAX));
  // 2. Only the map's own entries are cleared, whatever the grid claims.
  const uint64_t cells = std::min<uint64_t>(static_cast<uint64_t>(h) * v, kIndexMapEntries);
  // The product was formed in 64 bits, as two large 32-bit grid sizes could otherwise wrap to a
  // small number.
  std::fill(c->fd_stat_index_map, c->fd_stat_index_map + cells, 0);
  // The cap is written back, so later loops over num_roi stay within the mapped faces as well.
  if (c->num_roi > kMaxMappedFaces) c->num_roi = kMaxMappedFaces;
  // 3.
  for (int f = 0; f < c->num_roi; ++f) {
    const float* roi = c->face_roi[f];
    int32_t box[4] = {0, 0, 0, 0};
    // If a region would be less than one pixel wide or high, the box stays all zero. The screening
    // then sees a size below 4 and skips the face.
    if (region_w >= 1 && region_h >= 1) {
      for (int k = 0; k < 4; ++k) box[k] = float_to_integer<int32_t>(roi[k]);
    }
    c->face_grid_x[f] = box[0];
    c->face_grid_y[f] = box[1];
    c->face_grid_dx[f] = box[2];
    c->face_grid_dy[f] = box[3];
    AWB_LOG_DEBUG("FACE_AWB: %s: face_pixel=(%f,%f,%f,%f), grid(%d,%d), face_grid(x,y,dx,dy)=(%d,%d,%d,%d)\n",
                  __func__, roi[0], roi[1], roi[2], roi[3], h, v, box[0], box[1], box[2], box[3]);
    // 4. Only cells inside the grid (and the map) are marked.
    int64_t i0, i1, j0, j1;
    // A box may stick out of the grid. One that starts at -3 with 10 columns on a 64-column grid
    // gives i0 = 3 and i1 = 10, which are grid columns 0 to 6.
    clip(box[0], box[2], h, &i0, &i1);
    clip(box[1], box[3], v, &j0, &j1);
    for (int64_t i = i0; i < i1; ++i) {
      for (int64_t j = j0; j < j1; ++j) {
        // Cells are numbered row by row, so column 5 of row 2 on a 64-column grid is 2 x 64 + 5 =
        // 133.
        const int64_t cell = (box[1] + j) * static_cast<int64_t>(h) + (box[0] + i);
        // Stores the face index plus one, as 0 means no face. Where faces overlap, the later one
        // keeps the cell.
        if (cell < kIndexMapEntries) c->fd_stat_index_map[cell] = f + 1;
      }
    }
  }
}

// Measures the faces in the grid statistics and averages them over the frame. It maps the faces
// first, which sets the boxes and the face count used below, then updates the faceless-frame
// count, measures face by face and finally refreshes the ideal light. It needs
// awb_bayer_face_frame_init beforehand, since the face sums are added to.
int awb_bayer_face_stat_screening_pixel(_awb_internal_control* awb, const q3a_core_bg_stats_type* stats,
                                        unsigned shift, float r_min, float b_min, float g_min) {
  _awb_custom_data* c = awb->awb_custom_data_p;
  awb_region_stats& maps = awb->region_stats;
  // 1.
  awb_set_fd_stat_index_map(awb, stats);
  // 2.
  awb_stats_grid_info info{};
  // Without statistics the grid info stays zero, so the clipped ranges below are empty and no
  // region is read.
  if (awb->current_stats != nullptr) info = awb_stats_grid_read_info(awb->current_stats);
  const uint32_t h = info.h_regions;
  const uint32_t v = info.v_regions;
  maps.num_h_regions = static_cast<int32_t>(std::min<uint32_t>(h, INT32_MAX));
  maps.num_v_regions = static_cast<int32_t>(std::min<uint32_t>(v, INT32_MAX));
  maps.pixels_per_region = static_cast<int32_t>(
      std::min<int64_t>(static_cast<int64_t>(info.region_height) * info.region_width, INT32_MAX));
  AWB_LOG_DEBUG("FACE_AWB: %s: h_region_cnt=%d, v_region_cnt=%d, bg_region_height=%d, bg_region_width=%d, "
                "region_pix_cnt=%d",
                __func__, maps.num_h_regions, maps.num_v_regions, info.region_height, info.region_width,
                maps.pixels_per_region);
  AWB_LOG_DEBUG("FACE_AWB: %s: number of input face: %d\n", __func__, c->num_roi);
  // 3.
  if (c->num_roi == 0) {
    // Stops at the largest int, because signed overflow would be undefined and the count can grow
    // for as long as no face appears.
    if (c->no_face_frame_cnt < INT32_MAX) c->no_face_frame_cnt += 1;
  } else {
    c->no_face_frame_cnt = 0;
  }
  AWB_LOG_DEBUG("FACE_AWB: no_face_frame_cnt=%d.", c->no_face_frame_cnt);
  // 4. The factor comes from the host: the product is taken in 64 bits and held to the int range.
  const int64_t lock = static_cast<int64_t>(c->stop_lock_factor) * awb->face_luma_factor / 256 / 3;
  // Divides in integer steps: with the rear factor of 10 and a luma factor of 256, 10 x 256 / 256
  // / 3 gives 3 frames.
  const int32_t n = static_cast<int32_t>(std::clamp<int64_t>(lock, INT32_MIN, INT32_MAX));
  AWB_LOG_DEBUG("FACE_AWB: num_frame_stop_lock_face=%d", n);
  // With n = 3 the face temperature survives three faceless frames and is dropped on the fourth,
  // so a short detection gap doesn't disturb the balance.
  if (c->no_face_frame_cnt > n) {
    c->face_cct = 0.0f;
    AWB_LOG_DEBUG("FACE_AWB: stop lock the face.");
  }
  AWB_LOG_INFO("FACE_AWB no_face_frame_cnt=%d,num_frame_stop_lock_face=%d", c->no_face_frame_cnt, n);
  // 5.
  const bool apply_gain = awb->stats_format_flag == 0 && awb->stats_gain >= 1.0f;
  c->face_stats_cnt = 0;
  int64_t y_sum = 0;
  for (int f = 0; f < c->num_roi; ++f) {
    // 5.1
    const int32_t x = c->face_grid_x[f], y = c->face_grid_y[f];
    const int32_t dx = c->face_grid_dx[f], dy = c->face_grid_dy[f];
    AWB_LOG_DEBUG("FACE_AWB: %s: new fd (x,y,dx,dy)=(%d,%d,%d,%d)\n", __func__, x, y, dx, dy);
    // 5.2
    if (dx < 4 || dy < 4) {
      AWB_LOG_DEBUG("FACE_AWB: %s: PreCompute Face: Face too small: skip face: face idx=%d", __func__, f);
      // face_cct is shared by all faces, so a single face that is too small clears it, and the
      // estimation at the end of this call is then skipped.
      c->face_cct = 0.0f;
      continue;
    }
    // 5.3
    const int64_t cx = static_cast<int64_t>(x) + dx / 4;
    // Takes the middle of the face by cutting a quarter off each side, which leaves out hair and
    // background near the edges. A box at x = 10 with width 10 starts at 12 and keeps 10 - 2 x 2 =
    // 6 columns.
    const int64_t cy = static_cast<int64_t>(y) + dy / 4;
    const int64_t cdx = dx - 2 * (dx / 4);
    const int64_t cdy = dy - 2 * (dy / 4);
    // Counts the cropped area before clipping, so cells outside the grid are included in this
    // number.
    c->face_stats_cnt = awb_saturate_i32(static_cast<int64_t>(c->face_stats_cnt) + cdx * cdy);
    AWB_LOG_DEBUG("FACE_AWB: %s: PreCompute Face: cropped face area: face idx=%d, (x,y,dx,dy)=(%d,%d,%d,%d)",
                  __func__, f, static_cast<int>(cx), static_cast<int>(cy), static_cast<int>(cdx),
                  static_cast<int>(cdy));
    // 5.4 Regions outside the grid are not read.
    int64_t i0, i1, j0, j1;
    clip(cx, cdx, h, &i0, &i1);
    clip(cy, cdy, v, &j0, &j1);
    int64_t face_y = 0;
    for (int64_t i = i0; i < i1; ++i) {
      for (int64_t j = j0; j < j1; ++j) {
        const int64_t k = (cy + j) * static_cast<int64_t>(h) + (cx + i);
        awb_region_channels ch{};
        // The index is 64 bits wide, so it is checked before it is narrowed. Regions that can't be
        // read are left out and not counted as black.
        if (k > UINT32_MAX || !awb_stats_grid_read_region(awb->current_stats, static_cast<uint32_t>(k), 0, &ch)) {
          continue;
        }
        float r = awb_stats_channel_average(ch.sum[0], ch.count[0], shift);
        // The two green channels are pooled as sums and counts before dividing. Each thereby
        // weighs in by its number of pixels, which averaging two averages would not do.
        float g = awb_stats_channel_average(static_cast<uint32_t>(ch.sum[2] + ch.sum[3]),
                                            static_cast<uint32_t>(ch.count[2]) + ch.count[3], shift);
        float b = awb_stats_channel_average(ch.sum[1], ch.count[1], shift);
        // The gain is applied before the thresholds, so the minima are compared with amplified
        // values.
        if (apply_gain) {
          r *= awb->stats_gain;
          g *= awb->stats_gain;
          b *= awb->stats_gain;
        }
        // Written as a negated test so that a NaN also fails it. With a green minimum of 0 or more
        // it also guarantees a positive divisor for the two ratios.
        if (!(r > r_min && g > g_min && b > b_min)) continue;
        c->face_rg_sum[f] += r / g;
        c->face_bg_sum[f] += b / g;
        // Luma in tenths, with weights of 3 for red, 6 for green and 1 for blue. The added 5 turns
        // the truncation into rounding: 100, 121 and 81 give 1107, and (1107 + 5) / 10 becomes
        // 111.
        face_y += float_to_integer<int32_t>((3.0f * r + 6.0f * g + b + 5.0f) / 10.0f);
        c->face_cnt[f] += 1;
      }
    }
    c->face_y[f] = awb_saturate_i32(face_y);
    // 5.5
    if (c->face_cnt[f] >= 1) {
      // Averages the ratios of the single regions, so a bright region counts no more than a dark
      // one.
      c->face_rg[f] = c->face_rg_sum[f] / static_cast<float>(c->face_cnt[f]);
      c->face_bg[f] = c->face_bg_sum[f] / static_cast<float>(c->face_cnt[f]);
      // Divides the 64-bit sum and not the saturated value stored before, so the average stays
      // right even if the sum exceeded the int range.
      c->face_y[f] = static_cast<int32_t>(face_y / c->face_cnt[f]);
    }
    // 5.6 A clamped cell is used as it is.
    int ri = 0, bi = 0;
    awb_bayer_float_to_grid_conversion(awb, c->face_rg[f], c->face_bg[f], &ri, &bi);
    int dist = 0, decision = kAwbLightNone;
    // Besides the distance and the light, this call leaves the sample's colour temperature in
    // bayer.sample_cct. It has to be read before the next lookup overwrites it.
    awb_bayer_grid_sample_distance(awb, &awb->bayer, ri, bi, &dist, &decision);
    c->face_roi_cct[f] = awb->bayer.sample_cct;
    c->face_decision[f] = decision;
    c->face_dist[f] = dist;
    // 5.7
    c->face_ave_cct += c->face_roi_cct[f];
    y_sum += c->face_y[f];
    c->valid_face_number += 1;
    c->face_ave_rg += c->face_rg[f];
    c->face_ave_bg += c->face_bg[f];
    AWB_LOG_DEBUG("FACE_AWB: %s: PreCompute Face fi=%d (rg,bg,cnt,cct,decision,dist,y)=(%f, %f, %d, %f, %d, %d, %d)\n",
                  __func__, f, c->face_rg[f], c->face_bg[f], c->face_cnt[f], c->face_roi_cct[f], decision, dist,
                  c->face_y[f]);
  }
  c->y_ave = awb_saturate_i32(y_sum);
  // 6.
  if (c->valid_face_number < 1) {
    AWB_LOG_DEBUG("FACE_AWB: %s: No Valid FACE", __func__);
  } else {
    const float n_faces = static_cast<float>(c->valid_face_number);
    c->face_ave_cct /= n_faces;
    // The floor applies to the average of all faces, not to single ones: 1800 for the front set
    // and 2000 for the rear.
    if (flash_or_torch(awb) && c->face_ave_cct < static_cast<float>(c->flash_min_face_cct)) {
      c->face_ave_cct = static_cast<float>(c->flash_min_face_cct);
    }
    c->y_ave = static_cast<int32_t>(y_sum / c->valid_face_number);
    c->face_ave_rg /= n_faces;
    c->face_ave_bg /= n_faces;
    AWB_LOG_DEBUG("FACE_AWB: %s: PreCompute all Face average cct = %f,y_ave=%d, input_face_number=%d, "
                  "valid_face_number=%d, face rg,bg=(%f,%f)",
                  __func__, c->face_ave_cct, c->y_ave, c->num_roi, c->valid_face_number, c->face_ave_rg,
                  c->face_ave_bg);
    AWB_LOG_INFO("FACE_AWB: %s: PreCompute all Face average cct = %f,y_ave=%d, input_face_number=%d, "
                 "valid_face_number=%d, face rg,bg=(%f,%f)",
                 __func__, c->face_ave_cct, c->y_ave, c->num_roi, c->valid_face_number, c->face_ave_rg,
                 c->face_ave_bg);
  }
  // 7.
  if (c->face_cct > 0.0f) {
    // The interval comes first because the estimation steps by it. Both work with the face
    // temperature carried from earlier frames, unless flash or torch makes the first call replace
    // it.
    awb_bayer_face_cct_interval(awb);
    awb_bayer_cct_estimation_face(awb);
  }
  return 1;
}

// Finds the temperature step that suits the face, by linear interpolation between thresholds. With
// the rear set, 4000 lies between 4100 and 3800, so the weights are 100 and 200 and the step is
// (100 x 300 + 200 x 400) / 300, truncated to 366.
int awb_bayer_face_cct_interval(_awb_internal_control* awb) {
  _awb_custom_data* c = awb->awb_custom_data_p;
  const float* T = c->face_cct_thr;
  const int32_t* I = c->cct_interval_lut;
  // 1.
  if (flash_or_torch(awb)) c->face_cct = c->face_ave_cct;
  // 2.
  if (!(c->face_cct > 0.0f)) {
    // Reached as well when flash or torch put this frame's average in place and no face was
    // measured. The estimation after it then returns early.
    c->cct_interval = 0;
    return 1;
  }
  // 3.
  if (c->face_cct >= T[0]) {
    // Outside the table the end values are held, as extrapolating could give a step that is too
    // large or negative.
    c->cct_interval = I[0];
    return 1;
  }
  if (c->face_cct <= T[5]) {
    c->cct_interval = I[5];
    return 1;
  }
  // 4.
  int k = 1;
  while (k < 5 && !(c->face_cct > T[k])) ++k;
  // Each weight is the distance to the opposite threshold's entry: the nearer the face is to T[k],
  // the larger w1 and the share of I[k].
  const float w1 = T[k - 1] - c->face_cct;
  const float w2 = c->face_cct - T[k];
  if (w1 + w2 > 0.0f) {
    c->cct_interval = float_to_integer<int32_t>((w1 * static_cast<float>(I[k]) + w2 * static_cast<float>(I[k - 1])) /
                                                (w1 + w2));
    AWB_LOG_DEBUG("FACE_AWB: %s: face_cct %f, cct_interval %d, index %d, w1 %f, w2 %f", __func__, c->face_cct,
                  c->cct_interval, k, w1, w2);
    AWB_LOG_INFO("FACE_AWB: %s: face_cct %f, cct_interval %d, index %d, w1 %f, w2 %f", __func__, c->face_cct,
                 c->cct_interval, k, w1, w2);
  } else {
    c->cct_interval = 0;
    AWB_LOG_DEBUG("FACE_AWB: %s: w1(%f)+w2(%f)<0, Invalid cct interval", __func__, w1, w2);
    AWB_LOG_INFO("FACE_AWB: %s: w1(%f)+w2(%f)<0, Invalid cct interval", __func__, w1, w2);
  }
  return 1;
}

// Estimates the light a face implies, then looks up its ratios. The symmetric weights put the mean
// 4.5 intervals above the face: 4000 with a step of 366 gives 5647. That lies between 6500 and
// 5000, so the D50 point gets 853 parts of 1500 and the D65 point 647.
int awb_bayer_cct_estimation_face(_awb_internal_control* awb) {
  _awb_custom_data* c = awb->awb_custom_data_p;
  if (!(c->face_cct > 0.0f)) return 1;
  // 1.
  int64_t s = 0;
  int64_t n = 0;
  for (int i = 0; i < 10; ++i) {
    // Multiplied in 64 bits, so a large interval can't overflow before the conversion to float.
    const float step = static_cast<float>(static_cast<int64_t>(i) * c->cct_interval);
    s = float_to_integer<int64_t>(static_cast<float>(s) +
                                  (c->face_cct + step) * static_cast<float>(c->cct_est_weight_lut[i]));
    n += c->cct_est_weight_lut[i];
  }
  // With no weights at all the division is skipped, and ideal_cct keeps the value it had.
  if (n > 0) c->ideal_cct = static_cast<float>(s / n);
  // 2.
  const int32_t* K = c->cct_lut;
  if (c->ideal_cct > static_cast<float>(K[0])) {
    // Above the table the D75 point is used, but ideal_cct keeps its higher value. At the low end
    // the temperature is also set to the last entry.
    c->ideal_rg = c->ideal_rgbg_lut[0][0];
    c->ideal_bg = c->ideal_rgbg_lut[0][1];
  } else if (c->ideal_cct <= static_cast<float>(K[5])) {
    c->ideal_rg = c->ideal_rgbg_lut[5][0];
    c->ideal_bg = c->ideal_rgbg_lut[5][1];
    c->ideal_cct = static_cast<float>(K[5]);
  } else {
    int k = 1;
    while (k < 5 && !(c->ideal_cct > static_cast<float>(K[k]))) ++k;
    const int32_t a = float_to_integer<int32_t>(static_cast<float>(K[k - 1]) - c->ideal_cct);
    const int32_t b = float_to_integer<int32_t>(c->ideal_cct - static_cast<float>(K[k]));
    // Both distances were truncated to whole numbers, so their sum can be 0. In that case the
    // ratios keep their previous values.
    if (static_cast<int64_t>(a) + b > 0) {
      const float fa = static_cast<float>(a), fb = static_cast<float>(b);
      c->ideal_rg = (fa * c->ideal_rgbg_lut[k][0] + fb * c->ideal_rgbg_lut[k - 1][0]) / (fa + fb);
      c->ideal_bg = (fa * c->ideal_rgbg_lut[k][1] + fb * c->ideal_rgbg_lut[k - 1][1]) / (fa + fb);
    }
  }
  // 3.
  AWB_LOG_DEBUG("FACE_AWB: %s in Use: face_cct=%f, ideal awb estimated by face (rg, bg, cct)=(%f,%f,%f)\n", __func__,
                c->face_cct, c->ideal_rg, c->ideal_bg, c->ideal_cct);
  AWB_LOG_INFO("FACE_AWB: %s in Use: face_cct=%f, ideal awb estimated by face (rg, bg, cct)=(%f,%f,%f)\n", __func__,
               c->face_cct, c->ideal_rg, c->ideal_bg, c->ideal_cct);
  return 1;
}

// Weighs one statistics sample, given in cur_sample_cct, by how far its temperature lies above the
// face. The result goes into c->face_weight, while the return value is always 1. Without a face
// temperature the weight is a neutral 1.
float awb_bayer_face_weight(_awb_internal_control* awb) {
  _awb_custom_data* c = awb->awb_custom_data_p;
  // 1.
  if (!(c->face_cct > 0.0f)) {
    c->face_weight = 1.0f;
    return 1.0f;
  }
  // 2.
  const int64_t s = c->cct_interval;
  // Signed difference, so a sample below the face temperature is negative. With a positive
  // interval and ratio it falls out at the lower limit.
  const int64_t d = float_to_integer<int32_t>(c->cur_sample_cct - c->face_cct);
  // Samples count from min_cct_offset_ratio intervals up to nine above the face. With an interval
  // of 366 and a ratio of 1.75 that is 640.5 to 3294.
  if (d > 9 * s || static_cast<float>(d) < c->min_cct_offset_ratio * static_cast<float>(s)) {
    c->face_weight = 0.0f;
  } else {
    // 3.
    int k = 0;
    // Finds the pair of table points around the sample. A difference of 1000 with an interval of
    // 366 first fits under 3 x 366 = 1098, so k = 2.
    for (int m = 0; m <= 8; ++m) {
      if (d <= s * (m + 1)) {
        k = m;
        break;
      }
    }
    // For a face at 4000 and a sample at 5000 the distances are 268 and 98. The rear table then
    // gives (268 x 8 + 98 x 6) / 366, about 7.46.
    const float w_lo = c->cur_sample_cct - (c->face_cct + static_cast<float>(s * k));
    const float w_hi = (c->face_cct + static_cast<float>(s * (k + 1))) - c->cur_sample_cct;
    if (w_lo > 0.0f && w_hi > 0.0f) {
      c->face_weight = (w_lo * static_cast<float>(c->face_weight_lut[k + 1]) +
                        w_hi * static_cast<float>(c->face_weight_lut[k])) /
                       (w_lo + w_hi);
    } else {
      c->face_weight = 0.0f;
    }
    // Counted before the ratio step below, so samples that merely receive the neutral weight there
    // are not included.
    if (c->face_weight > 0.0f) c->face_weight_cnt += 1;
  }
  // 4.
  const double r = c->valid_stat_ratio;
  // With few valid statistics the face is not trusted to pick samples, and all of them count
  // equally, even those the window had set to 0.
  if (r <= 0.33) {
    c->face_weight = 1.0f;
  } else if (r < 0.5) {
    // Fades the face weight in as the ratio goes from 0.33 to 0.5. At 0.415 the factor is 0.5, so
    // 7.46 becomes 3.73, and results below 1 are raised to 1.
    c->face_weight = static_cast<float>(c->face_weight * ((r - 0.33) / 0.17));
    if (c->face_weight <= 1.0f) c->face_weight = 1.0f;
  }
  // 5.
  return 1.0f;
}

// Decides whether the frame keeps its own decision, takes the light implied by the face, or blends
// the two, judged by sample count, sample weight and exposure index. It reads the ideal values,
// which are 0 after the frame reset, so awb_bayer_cct_estimation_face has to have filled them
// first.
int awb_bayer_face_awb_heuristic(_awb_internal_control* awb) {
  _awb_custom_data* c = awb->awb_custom_data_p;
  awb_bayer_struct_t& bayer = awb->bayer;
  // 1.
  int ri = 0, bi = 0;
  // The decision holds just the two ratios. Its temperature is found by the same grid lookup the
  // faces use.
  awb_bayer_float_to_grid_conversion(awb, bayer.decision_rg, bayer.decision_bg, &ri, &bi);
  int dist = 0, light = kAwbLightNone;
  awb_bayer_grid_sample_distance(awb, &bayer, ri, bi, &dist, &light);
  const float current_cct = bayer.sample_cct;
  AWB_LOG_DEBUG("FACE_AWB: %s: current_cct=%f, ideal_cct=%f\n", __func__, current_cct, c->ideal_cct);
  // 2.
  const int32_t v = c->valid_sample_cnt;
  // The small addend prevents a division by zero without samples. It also lowers the average a
  // little: 400 over 20 samples gives 19.999, which is still under a limit of 20.
  const float avrg = static_cast<float>(bayer.total_weight / (v + 0.001));
  AWB_LOG_DEBUG("FACE_AWB: valid_sample_cnt=%d, face_stats_cnt=%d, x_cnt=%d, avrg_valid_weight=%f", v,
                c->face_stats_cnt, bayer.total_weight, avrg);
  AWB_LOG_INFO("FACE_AWB: current_cct=%f, ideal_cct=%f", current_cct, c->ideal_cct);
  // 3.
  float w_org = 0.0f;
  float w_face = 0.0f;
  const int32_t exp = bayer.current_exp_index;
  if (exp < c->exp_index_hi) {
    const int64_t span = static_cast<int64_t>(c->exp_index_hi) - c->exp_index_lo;
    // Grows as the exposure index falls below the upper limit. With limits of 350 and 300, an
    // index of 325 gives 0.5, and one under 300 gives more than 1, which the blend cuts to 1.
    w_org = static_cast<float>(static_cast<int64_t>(c->exp_index_hi) - exp) / static_cast<float>(span);
    AWB_LOG_DEBUG("FACE_AWB: original awb weight is adjusted according to exp. w_org = %f", w_org);
    AWB_LOG_INFO("FACE_AWB: original awb weight is adjusted according to exp. w_org = %f", w_org);
  }
  // Enough samples with enough weight: the decision of the frame is left untouched, whatever the
  // face suggests.
  if (v >= c->valid_sample_cnt_hi && avrg >= static_cast<float>(c->avrg_valid_weight_hi)) {
    // 4.
    AWB_LOG_DEBUG("FACE_AWB: original awb is trustworthy. Do not interpolate. Use original awb decision. ");
    AWB_LOG_INFO("FACE_AWB: original awb is trustworthy. Do not interpolate. Use original awb decision. ");
  } else if ((v < c->valid_sample_cnt_lo || avrg < static_cast<float>(c->avrg_valid_weight_lo)) &&
             exp > c->exp_index_hi) {
    // 5.
    AWB_LOG_DEBUG("FACE_AWB: no valid status for original awb. Use ideal face estimation(rg,bg,cct)=(%f,%f,%f)\n",
                  c->ideal_rg, c->ideal_bg, c->ideal_cct);
    AWB_LOG_INFO("FACE_AWB: no valid status for original awb. Use ideal face estimation(rg,bg,cct)=(%f,%f,%f)\n",
                 c->ideal_rg, c->ideal_bg, c->ideal_cct);
    // Too few samples, or too little weight, at a high exposure index: the face estimate replaces
    // the decision completely.
    bayer.decision_rg = c->ideal_rg;
    bayer.decision_bg = c->ideal_bg;
  } else {
    // 6.
    float f = 1.0f;
    // Below the upper sample count the frame's own share rises with the count. With limits of 0
    // and 20, 5 samples give 0.25. At or above the limit it stays 1, which leaves no share for the
    // face.
    if (v < c->valid_sample_cnt_hi) {
      const int64_t span = static_cast<int64_t>(c->valid_sample_cnt_hi) - c->valid_sample_cnt_lo;
      f = static_cast<float>(static_cast<int64_t>(v) - c->valid_sample_cnt_lo) / static_cast<float>(span);
    }
    // The exposure and sample shares add up, limited to 1. An index of 340 gives 0.2, and 5
    // samples add 0.25, so the frame has 0.45 and the face 0.55.
    w_org = std::min(w_org + f, 1.0f);
    w_face = 1.0f - w_org;
    AWB_LOG_DEBUG("FACE_AWB: Interpolate original awb and face awb. w_org=%f, w_face=%f", w_org, w_face);
    const float rg = w_org * bayer.decision_rg + w_face * c->ideal_rg;
    const float bg = w_org * bayer.decision_bg + w_face * c->ideal_bg;
    const float cct = w_org * current_cct + w_face * c->ideal_cct;
    AWB_LOG_DEBUG("FACE_AWB: ORG(rg,bg,cct)=(%f,%f,%f); Interpolate with ideal face estimation(rg,bg,cct)=(%f,%f,%f)\n",
                  bayer.decision_rg, bayer.decision_bg, current_cct, rg, bg, cct);
    AWB_LOG_INFO("FACE_AWB: ORG(rg,bg,cct)=(%f,%f,%f); Interpolate with ideal face estimation(rg,bg,cct)=(%f,%f,%f), "
                 "(w_org,w_face)=%f,%f)\n",
                 bayer.decision_rg, bayer.decision_bg, current_cct, rg, bg, cct, w_org, w_face);
    bayer.decision_rg = rg;
    bayer.decision_bg = bg;
  }
  // 7.
  c->w_org = w_org;
  c->w_face = w_face;
  return 1;
}

// Stores the frame's average face temperature at the given place of the ring and fixes where the
// second window of awb_bayer_face_temporal_heuristic1 starts.
int awb_bayer_face_history_update(_awb_internal_control* awb, int index) {
  _awb_custom_data* c = awb->awb_custom_data_p;
  // The face history holds 30 entries: an index past them is not written.
  if (index < 0 || index >= kFaceHistoryEntries) return 1;
  // A frame without a face stores 0, which the sums later leave uncounted.
  c->face_cct_history[index] = c->face_ave_cct;
  AWB_LOG_DEBUG("FACE_AWB: %s: History Update(index,cct,cct)=(%d,%f,%f)\n", __func__, index,
                c->face_cct_history[index], c->face_ave_cct);
  const int size = history_size(awb);
  // Half a ring back from the entry just written, wrapping at the start: with 10 entries and index
  // 3, 3 - 5 = -2 becomes 8.
  int start = index - size / 2;
  if (start < 0) start += size;
  c->recent_start = start;
  return 1;
}

// Adds one history entry to the sums over the history and the half window to the recent sums. The
// whole window is added again on every call, but sum and count grow together, so their quotient
// stays about the same.
int awb_bayer_face_temporal_heuristic1(_awb_internal_control* awb, int index) {
  _awb_custom_data* c = awb->awb_custom_data_p;
  if (index < 0 || index >= kFaceHistoryEntries) return 1;
  // 1.
  const float entry = c->face_cct_history[index];
  c->hist_cct_sum = float_to_integer<int64_t>(static_cast<float>(c->hist_cct_sum) + entry);
  // Entries of 0 are frames without a face. They aren't counted, so they don't pull the average
  // down.
  if (entry > 0.0f) c->hist_face_cnt += 1;
  // 2.
  const int size = history_size(awb);
  for (int i = 0; i < size / 2; ++i) {
    // Walks backwards from recent_start. With 10 entries and index 3 as the newest, it visits 8,
    // 7, 6, 5 and 4, which is the older half of the ring.
    int j = c->recent_start - i;
    if (j < 0) j += size;
    if (j < 0 || j >= kFaceHistoryEntries) continue;
    const float e = c->face_cct_history[j];
    c->recent_cct_sum = float_to_integer<int64_t>(static_cast<float>(c->recent_cct_sum) + e);
    if (e > 0.0f) c->recent_face_cnt += 1;
  }
  return 1;
}

// Turns the sums of the history into the face temperature used by later frames. It must follow the
// calls of awb_bayer_face_temporal_heuristic1 for this frame.
int awb_bayer_face_temporal_heuristic2(_awb_internal_control* awb) {
  _awb_custom_data* c = awb->awb_custom_data_p;
  if (c->hist_face_cnt < 1 || !(c->face_ave_cct > 0.0f)) {
    // 1.
    if (c->history_full == 1) {
      AWB_LOG_DEBUG("FACE_AWB history: %s:History buffer is full with face. current frame no face info. previous "
                    "face cct: %f",
                    __func__, c->face_cct);
      // Once the history has been full of faces, a frame without one falls back on the last
      // confident value. Before that, the face temperature is dropped to 0.
      c->face_cct = c->confident_face_cct;
      AWB_LOG_DEBUG("FACE_AWB history: %s:History buffer is full with face. current frame no face info. Use history "
                    "confident face cct: %f",
                    __func__, c->face_cct);
    } else {
      c->face_cct = 0.0f;
      AWB_LOG_DEBUG("FACE_AWB history: %s:History Average of Face CCT: NO FACE IN HISTORY", __func__);
    }
    return 1;
  }
  // 2.
  c->face_cct = static_cast<float>(c->hist_cct_sum / c->hist_face_cnt);
  AWB_LOG_DEBUG("FACE_AWB history: %s:History Average of Face CCT:(cnt, ave)=(%d,%f)", __func__, c->hist_face_cnt,
                c->face_cct);
  // Needs a face in as many counted entries as the history holds. Among the methods here just
  // awb_bayer_face_init clears the flag, so it stays set when faces disappear.
  if (c->hist_face_cnt >= history_size(awb)) {
    c->history_full = 1;
    AWB_LOG_DEBUG("FACE_AWB history: %s:History full with face cct: %d", __func__, c->history_full);
  }
  // The confident value is refreshed only in frames that have a face themselves, with the
  // full-history flag set. That way it stays available while faces are absent.
  if (c->recent_face_cnt > 0 && c->history_full == 1 && c->face_ave_cct > 0.0f) {
    c->confident_face_cct = static_cast<float>(c->recent_cct_sum / c->recent_face_cnt);
  }
  return 1;
}

// Estimates a colour temperature for a grid cell beyond the H point by extending the line from A
// to H. The cell is dropped at a right angle onto that line, and the temperature follows from the
// position along the red axis.
float face_awb_cct_below_H(_awb_internal_control* awb, int x, int y) {
  const _awb_custom_data* c = awb->awb_custom_data_p;
  const awb_bayer_struct_t& b = awb->bayer;
  const float xa = static_cast<float>(b.ref_rg_idx[AWB_A]);
  const float ya = static_cast<float>(b.ref_bg_idx[AWB_A]);
  const float xh = static_cast<float>(b.ref_rg_idx[AWB_H]);
  const float yh = static_cast<float>(b.ref_bg_idx[AWB_H]);
  const float ta = static_cast<float>(c->cct_lut[4]);
  const float th = static_cast<float>(c->cct_lut[5]);
  // 1.
  if (ya - yh == 0.0f || xa - xh == 0.0f) {
    // A level or upright line would make the slope zero or its divisor zero, and the projection
    // needs both the slope and its reciprocal.
    AWB_LOG_DEBUG("FACE_AWB: y_a-y_h==0 || x_a-x_h==0!! default cct_f to 1800");
    return 1800.0f;
  }
  // 2.
  const float m = (ya - yh) / (xa - xh);
  const float fx = static_cast<float>(x), fy = static_cast<float>(y);
  // Red coordinate where the A-H line meets the perpendicular through the cell, whose slope is
  // -1/m.
  const float xf = ((fy + fx / m) - (ya - m * xa)) / (m + 1.0f / m);
  // Linear in xf, giving the A temperature at xa and the H temperature at xh. With 2850 at cell 60
  // and 2300 at cell 40, one cell is worth 27.5, so cell 35 gives 2162.5.
  const float cct = ((ta - th) * (xf - xa) - ta * (xh - xa)) / (xa - xh);
  // 3.
  if (!(cct > 0.0f)) {
    // Far past H the extended line reaches zero or below. The negated test also catches a NaN, and
    // both cases end at the fixed 1800.
    AWB_LOG_DEBUG("FACE_AWB: INVALID CCT below H default cct_f to 1800!!");
    return 1800.0f;
  }
  return cct;
}
