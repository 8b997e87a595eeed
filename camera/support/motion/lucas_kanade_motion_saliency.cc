/*
 * Turns frames of exposure statistics into a mean flow and a saliency score. StatisticsToImage
 * makes the 8-bit image, which ComputeMotionSaliency hands to ComputeFlow; that takes gradients
 * against the previous image, solves one small flow problem per node through integral images, and
 * fills the saliency map that ComputeSaliencyScore then reduces to one number. The current and
 * previous images live on between calls, so every result depends on the frame before it, and the
 * score must be read after the flow of the same frame.
 */
#include "camera/support/motion/lucas_kanade_motion_saliency.h"

#include <cmath>
#include <cstring>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "camera/common/float_to_integer.h"
#include "camera/support/motion/motion_estimation.h"

namespace wireless_android_learning_ruvo {
namespace motionestimation {
namespace {

// Nodes across the longer side of the image, and the share of the image the node grid spans.
constexpr int kNodesOnLongSide = 15;
// On a 64-wide image this leaves 64 * 0.875 / 14 = 4 pixels between the 15 nodes, and the
// remaining border gives the outer windows room.
constexpr double kNodeGridSpan = 0.875;
// Side of the window each node sums over.
constexpr int kWindowSize = 7;
// A node is valid when its larger eigenvalue is below this multiple of the smaller one...
constexpr float kMaxEigenvalueRatio = 5.0f;
// ...and the smaller one is above this share of the image's pixel count.
constexpr double kMinEigenvalueShare = 0.0025;

// Rejects 0 and 251 to 255. A gradient that would need such a pixel is set to 0, so the pixel
// cannot pose as an edge or as motion.
bool Usable(uint8_t v) { return v >= 1 && v <= 250; }

}  // namespace

// Both scaled sides must be above 0, because the longer one is a divisor. For 64 x 48 the grid is
// 15 columns by 48 * 15 / 64 = 11 rows, the fraction being dropped; equal sides take the second
// branch and get 15 by 15.
LucasKanadeMotionSaliency::LucasKanadeMotionSaliency(int input_width, int input_height, float scale)
    : width_(static_cast<int>(input_width * scale)), height_(static_cast<int>(input_height * scale)) {
  input_image_ = cv::Mat::zeros(height_, width_, CV_8UC1);
  current_image_ = cv::Mat::zeros(height_, width_, CV_8UC1);
  previous_image_ = cv::Mat::zeros(height_, width_, CV_8UC1);
  if (height_ < width_) {
    node_columns_ = kNodesOnLongSide;
    node_rows_ = height_ * kNodesOnLongSide / width_;
  } else {
    node_columns_ = width_ * kNodesOnLongSide / height_;
    node_rows_ = kNodesOnLongSide;
  }
  // A single row keeps spacing 0, which avoids a division by zero.
  if (node_rows_ > 1) {
    node_row_spacing_ = static_cast<int>(height_ * kNodeGridSpan / (node_rows_ - 1));
  }
  // Centres the grid, then moves it one pixel up. For 48 rows: (48 - 10 * 4) / 2 - 1 = 3, so the
  // first 7-pixel window starts at row 0 and the last, centred on 43, ends at row 46.
  node_row_offset_ = (height_ - (node_rows_ - 1) * node_row_spacing_) / 2 - 1;
  if (node_columns_ > 1) {
    node_column_spacing_ = static_cast<int>(width_ * kNodeGridSpan / (node_columns_ - 1));
  }
  node_column_offset_ = (width_ - (node_columns_ - 1) * node_column_spacing_) / 2 - 1;
  saliency_map_ = std::make_unique<uint8_t[]>(static_cast<size_t>(node_columns_) * node_rows_);
  for (int i = 0; i < 5; ++i) {
    products_[i] = cv::Mat::zeros(height_, width_, CV_32FC1);
    // An integral image has an extra leading row and column of zeros, hence the + 1.
    integrals_[i] = cv::Mat::zeros(height_ + 1, width_ + 1, CV_64FC1);
  }
}

// Spatial differences come from the current image and the temporal one is current minus previous.
// The five products are summed into integral images here, so ComputeFlow can read a window of any
// node with four lookups.
void LucasKanadeMotionSaliency::ComputeGradients() {
  const cv::Mat& c = current_image_;
  const cv::Mat& p = previous_image_;
  for (int y = 0; y < height_; ++y) {
    const uint8_t* c_row = c.ptr<uint8_t>(y);
    const uint8_t* p_row = p.ptr<uint8_t>(y);
    const uint8_t* c_above = y > 0 ? c.ptr<uint8_t>(y - 1) : nullptr;
    const uint8_t* c_below = y + 1 < height_ ? c.ptr<uint8_t>(y + 1) : nullptr;
    float* out[5];
    for (int i = 0; i < 5; ++i) out[i] = products_[i].ptr<float>(y);
    for (int x = 0; x < width_; ++x) {
      // Gates all three differences: where the previous pixel is unusable the five products are 0.
      // With the zeroed starting image that holds everywhere, so the first frame yields no valid
      // node.
      const bool previous_usable = Usable(p_row[x]);
      int ix = 0;
      if (x > 0 && x + 1 < width_ && previous_usable && Usable(c_row[x - 1]) && Usable(c_row[x + 1])) {
        // Left unhalved to stay an integer. The difference is at most 249, so its square, 62001,
        // is exact as a float.
        ix = c_row[x + 1] - c_row[x - 1];
      }
      int iy = 0;
      if (c_above != nullptr && c_below != nullptr && previous_usable && Usable(c_above[x]) &&
          Usable(c_below[x])) {
        iy = c_below[x] - c_above[x];
      }
      int it = 0;
      if (previous_usable && Usable(c_row[x])) it = c_row[x] - p_row[x];
      out[0][x] = static_cast<float>(ix * ix);
      out[1][x] = static_cast<float>(iy * iy);
      out[2][x] = static_cast<float>(ix * iy);
      out[3][x] = static_cast<float>(ix * it);
      out[4][x] = static_cast<float>(iy * it);
    }
  }
  // Sums over a whole image can exceed what a 32-bit float holds exactly (3072 * 62001 is about
  // 190 million), and window sums are small differences of such totals, so they are kept in 64
  // bits.
  for (int i = 0; i < 5; ++i) cv::integral(products_[i], integrals_[i], CV_64F);
}

void LucasKanadeMotionSaliency::ComputeFlow(const cv::Mat& input) {
  input.copyTo(input_image_);
  // Exchanges the two buffers without copying pixels: the last frame becomes the previous image,
  // and the oldest buffer is overwritten below. It has to come before the current image is
  // written.
  cv::swap(previous_image_, current_image_);
  if (input_image_.cols == width_ && input_image_.rows == height_) {
    input_image_.copyTo(current_image_);
  } else {
    // Shrinking in either direction averages the covered pixels; pure enlargement interpolates.
    const bool shrink = width_ < input_image_.cols || height_ < input_image_.rows;
    cv::resize(input_image_, current_image_, cv::Size(width_, height_), 0, 0,
               shrink ? cv::INTER_AREA : cv::INTER_LINEAR);
  }
  ComputeGradients();

  std::vector<MotionNode> nodes(static_cast<size_t>(node_columns_) * node_rows_);
  float sum_x = 0.0f;
  float sum_y = 0.0f;
  int count = 0;
  const double window_area = kWindowSize * kWindowSize;
  for (int r = 0; r < node_rows_; ++r) {
    const int row = node_row_offset_ + r * node_row_spacing_;
    for (int k = 0; k < node_columns_; ++k) {
      const int col = node_column_offset_ + k * node_column_spacing_;
      float means[5];
      for (int i = 0; i < 5; ++i) {
        // A mean rather than a sum, because the eigenvalue limit in EstimateMotion is set for
        // means. The flow itself is a ratio and would not change.
        means[i] = static_cast<float>(GetRectangleSum(integrals_[i], row, col, kWindowSize) / window_area);
      }
      MotionNode& node = nodes[static_cast<size_t>(r) * node_columns_ + k];
      EstimateMotion(means[0], means[1], means[2], means[3], means[4], &node);
      // Invalid nodes stay out of the mean, so flat areas do not pull the camera motion towards 0.
      if (node.valid) {
        sum_x += node.flow_x;
        sum_y += node.flow_y;
        ++count;
      }
    }
  }
  valid_nodes_ = count;
  if (count > 0) {
    mean_flow_x_ = sum_x / static_cast<float>(count);
    mean_flow_y_ = sum_y / static_cast<float>(count);
  } else {
    mean_flow_x_ = 0.0f;
    mean_flow_y_ = 0.0f;
  }
  // Needs a second pass, since the deviations are measured from the finished mean. Invalid nodes
  // get 0, the same as a node that moves exactly with the mean.
  for (size_t i = 0; i < nodes.size(); ++i) {
    uint8_t value = 0;
    if (nodes[i].valid) {
      const float dx = nodes[i].flow_x - mean_flow_x_;
      const float dy = nodes[i].flow_y - mean_flow_y_;
      // Grows from 0 towards 1 with the squared distance from the mean. With sigma 3 and a squared
      // distance of 3 it is 1 - 1/e = 0.63, or about 161 on the map.
      const float deviation = 1.0f - std::exp(-(dx * dx + dy * dy) / sigma_);
      value = camera_common::float_to_integer<uint8_t>(deviation * 255.0f);
    }
    saliency_map_[i] = value;
  }
}

// Treats the map as a distribution and takes the exponential of its entropy, the effective number
// of cells that share the total. A uniform map gives all cells and score 0. With 165 cells, one at
// 255 and the rest at 0, offset 0.5 gives about 6 effective cells and a score near 0.96.
float LucasKanadeMotionSaliency::ComputeSaliencyScore() {
  const int cells = node_columns_ * node_rows_;
  float total = 0.0f;
  float entropy = 0.0f;
  for (int k = 0; k < cells; ++k) {
    // The offset keeps the logarithm's argument above 0; a plain 0 cell would turn the sum into
    // NaN.
    const float c = entropy_offset_ + static_cast<float>(saliency_map_[k]);
    total += c;
    entropy -= c * std::log(c);
  }
  const float perplexity = std::exp(entropy / total + std::log(total));
  const float score = 1.0f - perplexity / static_cast<float>(cells);
  // Float rounding can push a uniform map slightly below 0.
  return score > 0.0f ? score : 0.0f;
}

// Solves the 2 x 2 system a * x + c * y = -d, c * x + b * y = -e by Cramer's rule, provided the
// matrix is strong and balanced enough in both directions.
void LucasKanadeMotionSaliency::EstimateMotion(float ixx, float iyy, float ixy, float ixt, float iyt,
                                               MotionNode* node) {
  const float a = ixx, b = iyy, c = ixy, d = ixt, e = iyt;
  node->valid = false;
  node->flow_x = 0.0f;
  node->flow_y = 0.0f;
  const float det = a * b - c * c;
  // The negated form also refuses a NaN determinant.
  if (!(det > 0.0f)) return;
  const float lmin = (a + b - std::sqrt((a - b) * (a - b) + 4.0f * c * c)) / 2.0f;
  // The product of the eigenvalues is the determinant, so the larger one follows from the smaller.
  // A zero lmin gives 0 < 0 below and is refused.
  const float lmax = lmin == 0.0f ? 0.0f : det / lmin;
  // For 64 x 48 the second limit is 3072 * 0.0025 = 7.68.
  if (lmax < kMaxEigenvalueRatio * lmin &&
      lmin > static_cast<double>(width_) * height_ * kMinEigenvalueShare) {
    node->valid = true;
    // The factor 2 undoes the unhalved central differences.
    node->flow_x = 2.0f * (c * e - b * d) / det;
    node->flow_y = 2.0f * (c * d - a * e) / det;
  }
}

// Entry (y, x) holds the sum of the pixels above and left of it, so bottom and right are
// exclusive: row 3 with size 7 covers rows 0 to 6. The window must lie inside the image.
double LucasKanadeMotionSaliency::GetRectangleSum(const cv::Mat& integral, int row, int col, int size) {
  const int top = row - size / 2;
  const int left = col - size / 2;
  const int bottom = top + size;
  const int right = left + size;
  return integral.at<double>(bottom, right) + integral.at<double>(top, left) -
         integral.at<double>(top, right) - integral.at<double>(bottom, left);
}

LucasKanadeMotionSaliencyFilter::LucasKanadeMotionSaliencyFilter(int input_width, int input_height,
                                                                 float scale)
    : input_width_(input_width),
      input_height_(input_height),
      estimator_(input_width, input_height, scale) {}

void LucasKanadeMotionSaliencyFilter::ComputeMotionSaliency(const uint8_t* image, float entropy_offset,
                                                            float sigma) {
  // Settings go in before the flow, because sigma already shapes the map inside ComputeFlow. Zero,
  // negative and NaN values leave the current setting.
  if (entropy_offset > 0.0f) estimator_.set_entropy_offset(entropy_offset);
  if (sigma > 0.0f) estimator_.set_sigma(sigma);
  // Wraps the caller's pixels without copying, so they must be contiguous. ComputeFlow copies them
  // out and never writes to them, which is why the const_cast is acceptable.
  const cv::Mat input(input_height_, input_width_, CV_8UC1, const_cast<uint8_t*>(image));
  estimator_.ComputeFlow(input);
  flow_x_ = estimator_.mean_flow_x();
  flow_y_ = estimator_.mean_flow_y();
  score_ = estimator_.ComputeSaliencyScore();
}

void StatisticsToImage(int width, int height, const void* planes, uint8_t* image) {
  const auto* bytes = static_cast<const uint8_t*>(planes);
  const int regions = width * height;
  // Plane by plane: the four channel sums and the four counts of each region (32-bit, as the planes).
  std::vector<uint32_t> sums(static_cast<size_t>(regions), 0);
  std::vector<uint32_t> counts(static_cast<size_t>(regions), 0);
  std::vector<uint32_t> plane(static_cast<size_t>(regions));
  for (int p = 0; p < kStatsPlanes; ++p) {
    // Planes start kStatsPlaneEntries apart however small the grid is, and the regions sit packed
    // at the front of each. Copying with memcpy allows any alignment.
    memcpy(plane.data(), bytes + static_cast<size_t>(p) * kStatsPlaneEntries * sizeof(uint32_t),
           plane.size() * sizeof(uint32_t));
    std::vector<uint32_t>& total = p < 4 ? sums : counts;
    for (int i = 0; i < regions; ++i) total[i] += plane[i];
  }
  // The quotients overwrite the sums in place; each one needs its own index alone.
  std::vector<uint32_t>& values = sums;
  for (int i = 0; i < regions; ++i) values[i] = RegionQuotient(sums[i], counts[i]);
  // Column by column, as the phone accumulates.
  float total = 0.0f;
  for (int x = 0; x < width; ++x) {
    // Float addition depends on order, so swapping the two loops could change the last bits of the
    // mean.
    for (int y = 0; y < height; ++y) total += static_cast<float>(values[y * width + x]);
  }
  const float mean = total / static_cast<float>(regions);
  // Puts the mean at 1280 on a scale that ends at 4095; the shift by 4 below makes that 80 on the
  // 8-bit scale, and 4095 becomes 255.
  const float factor = 1280.0f / mean;
  for (int i = 0; i < regions; ++i) {
    const float product = factor * static_cast<float>(values[i]);
    // A NaN product (a frame of zeros) falls to the maximum.
    const float clamped = product < 4095.0f ? product : 4095.0f;
    image[i] = static_cast<uint8_t>(camera_common::float_to_integer<uint32_t>(clamped) >> 4);
  }
}

}  // namespace motionestimation
}  // namespace wireless_android_learning_ruvo
