/*
 * Provides the two EstimateMotion entry points and owns the single filter behind them, created at
 * library load and deleted at unload. The block form unpacks its header and forwards to the plane
 * form, which checks the grid, builds the image, runs the filter and scales the flow. The filter
 * remembers the last accepted frame, so a refused call must return before touching it.
 */
#include "camera/support/motion/motion_estimation.h"

#include <cstring>
#include <vector>

#include "camera/support/motion/lucas_kanade_motion_saliency.h"

namespace wireless_android_learning_ruvo {
namespace motionestimation {
namespace {

LucasKanadeMotionSaliencyFilter* g_filter = nullptr;

// Runs at load, before any dynamic lookup can hand out EstimateMotion. The null initialiser above
// is a constant one, so it cannot reset the pointer afterwards.
__attribute__((constructor)) void BuildMotionFilter() {
  g_filter = new LucasKanadeMotionSaliencyFilter(kMotionGridWidth, kMotionGridHeight, 1.0f);
}

__attribute__((destructor)) void DestroyMotionFilter() {
  delete g_filter;
  // A call arriving after this gets no motion instead of a dangling filter.
  g_filter = nullptr;
}

void NoMotion(motion_estimate_output_t* out) {
  out->camera_motion_x = 0.0f;
  out->camera_motion_y = 0.0f;
  out->subject_motion_score = 0.0f;
}

}  // namespace

LucasKanadeMotionSaliencyFilter* GlobalMotionFilter() { return g_filter; }

__attribute__((visibility("default"))) int EstimateMotion(int width, int height, const void* planes,
                                                          const motion_estimate_param_t* param,
                                                          motion_estimate_output_t* out) {
  // Returns before the filter runs, so this frame does not become the previous image.
  if (out == nullptr) return 1;
  // The estimator reads a 64 x 48 image: any other grid (one that does not fit the planes included)
  // gives no motion rather than a misshaped image.
  if (planes == nullptr || g_filter == nullptr || width != kMotionGridWidth ||
      height != kMotionGridHeight) {
    NoMotion(out);
    return 1;
  }
  static_assert(kMotionGridWidth * kMotionGridHeight <= kStatsPlaneEntries);
  std::vector<uint8_t> image(static_cast<size_t>(width) * height);
  StatisticsToImage(width, height, planes, image.data());
  // A missing record is passed as zeros, which the filter takes as keeping its settings.
  g_filter->ComputeMotionSaliency(image.data(), param != nullptr ? param->entropy_offset : 0.0f,
                                  param != nullptr ? param->saliency_sigma : 0.0f);
  // A flow of one region to the right gives 1 / 64 = 0.015625.
  out->camera_motion_x = g_filter->flow_x() / static_cast<float>(width);
  out->camera_motion_y = g_filter->flow_y() / static_cast<float>(height);
  out->subject_motion_score = g_filter->score();
  return 1;
}

__attribute__((visibility("default"))) int EstimateMotion(const void* block,
                                                          const motion_estimate_param_t* param,
                                                          motion_estimate_output_t* out) {
  if (block == nullptr) {
    if (out != nullptr) NoMotion(out);
    return 1;
  }
  const auto* bytes = static_cast<const uint8_t*>(block);
  uint32_t width;
  uint32_t height;
  // Copied bytewise, since the block may be unaligned.
  memcpy(&width, bytes, sizeof(width));
  memcpy(&height, bytes + 4, sizeof(height));
  // Width, height and five words not read come before the planes.
  constexpr size_t kPlanesOffset = 7 * sizeof(uint32_t);
  // Oversized values become 0 before the cast: 0xffffffff would otherwise turn into a negative
  // int. The plane form then refuses the 0.
  const int w = width > static_cast<uint32_t>(kStatsPlaneEntries) ? 0 : static_cast<int>(width);
  const int h = height > static_cast<uint32_t>(kStatsPlaneEntries) ? 0 : static_cast<int>(height);
  return EstimateMotion(w, h, bytes + kPlanesOffset, param, out);
}

}  // namespace motionestimation
}  // namespace wireless_android_learning_ruvo
