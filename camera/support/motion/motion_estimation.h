// libmotionexpo: camera motion and subject motion from two successive frames of exposure statistics.
//
// The exposure plug-in calls EstimateMotion once per frame with its statistics grid. The grid is
// turned into a small 8-bit brightness image, a Lucas-Kanade flow is solved on a fixed grid of nodes
// against the previous frame's image, the mean flow is the camera motion and the concentration of the
// deviations from it is the subject-motion score. One estimator per process, built when the library
// is loaded; calls must not overlap.
#ifndef CAMERA_SUPPORT_MOTION_MOTION_ESTIMATION_H_
#define CAMERA_SUPPORT_MOTION_MOTION_ESTIMATION_H_

#include <cstdint>

namespace wireless_android_learning_ruvo {
namespace motionestimation {

// Overrides of the estimator's settings; a field is applied only when above 0 and then stays in force.
struct motion_estimate_param_t {
  float entropy_offset = 0.0f;
  float saliency_sigma = 0.0f;
  uint8_t reserved[8] = {};
};
static_assert(sizeof(motion_estimate_param_t) == 16, "the parameter record is 16 bytes");

struct motion_estimate_output_t {
  float camera_motion_x = 0.0f;  // mean flow as a fraction of the grid width
  float camera_motion_y = 0.0f;  // mean flow as a fraction of the grid height
  float subject_motion_score = 0.0f;  // 0 to 1
};
static_assert(sizeof(motion_estimate_output_t) == 12, "the output record is 12 bytes");

// Number of 32-bit entries in each of the eight statistics planes (room for 72 x 54 regions).
inline constexpr int kStatsPlaneEntries = 3888;
// Planes in order: four channel sums, then the four matching pixel counts; region (x, y) at y * w + x.
inline constexpr int kStatsPlanes = 8;
// The grid the estimator works on.
inline constexpr int kMotionGridWidth = 64;
inline constexpr int kMotionGridHeight = 48;

// `planes` points at the first of the eight planes. Always answers 1; a grid that is not
// positive, does not fit the planes or is not 64 x 48 gives no motion (0, 0, score 0).
int EstimateMotion(int width, int height, const void* planes, const motion_estimate_param_t* param,
                   motion_estimate_output_t* out);

// The same with an input block: width (u32), height (u32), five words not read, then the planes.
int EstimateMotion(const void* block, const motion_estimate_param_t* param,
                   motion_estimate_output_t* out);

}  // namespace motionestimation
}  // namespace wireless_android_learning_ruvo

#endif  // CAMERA_SUPPORT_MOTION_MOTION_ESTIMATION_H_
