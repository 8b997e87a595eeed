// The exposure statistics block that the camera host hands to the motion estimate each frame: width
// and height (u32 each), five words not read, then eight planes of 3888 u32. The input is a flag byte
// (bit 0: write a 64 x 48 grid into the header so the flow is solved whatever the bytes say), the two
// parameter floats, then the block's bytes, repeated to fill it. Two frames are estimated, the second
// from the same planes moved by one region, and every answer must be a finite motion with a score
// from 0 to 1.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "camera/support/motion/motion_estimation.h"

namespace me = wireless_android_learning_ruvo::motionestimation;

namespace {

constexpr size_t kHeaderBytes = 7 * sizeof(uint32_t);
constexpr size_t kPlaneBytes = me::kStatsPlaneEntries * sizeof(uint32_t);
constexpr size_t kBlockBytes = kHeaderBytes + me::kStatsPlanes * kPlaneBytes;

void Check(const me::motion_estimate_output_t& out) {
  if (!std::isfinite(out.camera_motion_x) || !std::isfinite(out.camera_motion_y) ||
      !(out.subject_motion_score >= 0.0f && out.subject_motion_score <= 1.0f)) {
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 9) return 0;
  const uint8_t flags = data[0];
  me::motion_estimate_param_t param;
  memcpy(&param.entropy_offset, data + 1, sizeof(float));
  memcpy(&param.saliency_sigma, data + 5, sizeof(float));
  data += 9;
  size -= 9;

  std::vector<uint8_t> block(kBlockBytes, 0);
  for (size_t k = 0; size > 0 && k < block.size(); ++k) block[k] = data[k % size];
  if ((flags & 1) != 0) {
    const uint32_t width = me::kMotionGridWidth;
    const uint32_t height = me::kMotionGridHeight;
    memcpy(block.data(), &width, sizeof(width));
    memcpy(block.data() + 4, &height, sizeof(height));
  }

  me::motion_estimate_output_t out;
  me::EstimateMotion(block.data(), &param, &out);
  Check(out);

  // The next frame: every plane moved along by one region.
  std::vector<uint8_t> moved(block);
  for (int p = 0; p < me::kStatsPlanes; ++p) {
    uint8_t* plane = moved.data() + kHeaderBytes + p * kPlaneBytes;
    memmove(plane + sizeof(uint32_t), plane, kPlaneBytes - sizeof(uint32_t));
  }
  me::EstimateMotion(moved.data(), nullptr, &out);
  Check(out);
  return 0;
}
