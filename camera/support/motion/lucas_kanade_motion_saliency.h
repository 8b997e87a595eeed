// The Lucas-Kanade estimator behind EstimateMotion, and the process-wide filter that owns it.
#ifndef CAMERA_SUPPORT_MOTION_LUCAS_KANADE_MOTION_SALIENCY_H_
#define CAMERA_SUPPORT_MOTION_LUCAS_KANADE_MOTION_SALIENCY_H_

#include <cstdint>
#include <memory>

#include <opencv2/core.hpp>

namespace wireless_android_learning_ruvo {
namespace motionestimation {

class LucasKanadeMotionSaliency {
 public:
  struct MotionNode {
    bool valid;
    float flow_x;
    float flow_y;
  };

  // Images of the input size are scaled by `scale` to the processing size. All images start zeroed.
  LucasKanadeMotionSaliency(int input_width, int input_height, float scale);

  // One frame: `input` (8-bit, input size) becomes the current image, the flow of every node against
  // the previous image is solved, and the mean flow of the valid nodes is kept.
  void ComputeFlow(const cv::Mat& input);
  // The saliency map of the last frame and its score (0 to 1).
  float ComputeSaliencyScore();

  // The flow solve of one node from the window means of Ix*Ix, Iy*Iy, Ix*Iy, Ix*It and Iy*It.
  __attribute__((visibility("default"))) void EstimateMotion(float ixx, float iyy, float ixy, float ixt,
                                                            float iyt, MotionNode* node);
  // Sum of a size x size window centred on (row, col) of an integral image (64-bit float).
  static double GetRectangleSum(const cv::Mat& integral, int row, int col, int size);

  void set_entropy_offset(float offset) { entropy_offset_ = offset; }
  void set_sigma(float sigma) { sigma_ = sigma; }
  float entropy_offset() const { return entropy_offset_; }
  float sigma() const { return sigma_; }
  float mean_flow_x() const { return mean_flow_x_; }
  float mean_flow_y() const { return mean_flow_y_; }
  int valid_nodes() const { return valid_nodes_; }
  int node_columns() const { return node_columns_; }
  int node_rows() const { return node_rows_; }
  int node_row_offset() const { return node_row_offset_; }
  int node_row_spacing() const { return node_row_spacing_; }
  int node_column_offset() const { return node_column_offset_; }
  int node_column_spacing() const { return node_column_spacing_; }
  const uint8_t* saliency_map() const { return saliency_map_.get(); }

 private:
  void ComputeGradients();

  float mean_flow_x_ = 0.0f;
  float mean_flow_y_ = 0.0f;
  int valid_nodes_ = 0;
  float entropy_offset_ = 0.5f;
  float sigma_ = 3.0f;
  int width_;
  int height_;
  cv::Mat input_image_;
  cv::Mat current_image_;
  cv::Mat previous_image_;
  int node_columns_ = 0;
  int node_rows_ = 0;
  std::unique_ptr<uint8_t[]> saliency_map_;
  int node_row_offset_ = 0;
  int node_row_spacing_ = 0;
  int node_column_offset_ = 0;
  int node_column_spacing_ = 0;
  cv::Mat products_[5];   // Ix*Ix, Iy*Iy, Ix*Iy, Ix*It, Iy*It (32-bit float)
  cv::Mat integrals_[5];  // their integral images (64-bit float)
};

// Owns the estimator and keeps the last result.
class LucasKanadeMotionSaliencyFilter {
 public:
  LucasKanadeMotionSaliencyFilter(int input_width, int input_height, float scale);

  // One frame of `input_width` x `input_height` pixels, row by row. A setting above 0 replaces the
  // estimator's entropy offset or sigma for this and later frames.
  void ComputeMotionSaliency(const uint8_t* image, float entropy_offset, float sigma);

  float flow_x() const { return flow_x_; }
  float flow_y() const { return flow_y_; }
  float score() const { return score_; }
  const LucasKanadeMotionSaliency& estimator() const { return estimator_; }

 private:
  int input_width_;
  int input_height_;
  LucasKanadeMotionSaliency estimator_;
  float flow_x_ = 0.0f;
  float flow_y_ = 0.0f;
  float score_ = 0.0f;
};

// The process-wide filter (64 x 48, scale 1.0), built when the library is loaded.
LucasKanadeMotionSaliencyFilter* GlobalMotionFilter();

// sum / count in unsigned division, 0 when count is 0. Computed through a double quotient corrected
// to the exact integer one, which vectorises where an integer division does not.
inline uint32_t RegionQuotient(uint32_t sum, uint32_t count) {
  const uint64_t a = sum;
  const uint64_t b = count == 0 ? 1 : count;
  uint64_t q = static_cast<uint64_t>(static_cast<double>(a) / static_cast<double>(b));
  if (q * b > a) --q;
  if ((q + 1) * b <= a) ++q;
  return count == 0 ? 0 : static_cast<uint32_t>(q);
}

// The 8-bit brightness image of a w x h grid (w * h pixels, row by row) from the eight planes of
// kStatsPlaneEntries 32-bit values that begin at `planes` (any alignment); w * h must fit a plane.
void StatisticsToImage(int width, int height, const void* planes, uint8_t* image);

}  // namespace motionestimation
}  // namespace wireless_android_learning_ruvo

#endif  // CAMERA_SUPPORT_MOTION_LUCAS_KANADE_MOTION_SALIENCY_H_
