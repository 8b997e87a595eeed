// The statistics of the exposure scene model's frames that carry no Bayer grid: Bayer exposure (BE)
// statistics and the video-HDR luma grid, as a sensor delivers them through its lens, whose light
// falls off towards the corners (lens shading) before any roll-off correction.
#ifndef PLATFORM_CAMERA_EXPOSURE_SCENE_STATS_H_
#define PLATFORM_CAMERA_EXPOSURE_SCENE_STATS_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/camera/exposure_scene.h"
#include "platform/camera/synthetic_stats.h"

namespace synthetic_stats {

class ShadedExposureStats {
 public:
  // `shading`: the lens's relative illumination per cell of the 16 x 16 grid (row-major), each in
  // (0, 1]; empty: no shading. Refuses (valid() false) another length or a factor outside (0, 1].
  explicit ShadedExposureStats(std::vector<float> shading = {});
  bool valid() const { return valid_; }

  // Builds the statistics of the model's last frame: the BE grid (the frame's regions with their
  // sums shaded by the cell they fall in, same shape, counts and saturation level) and the video-HDR
  // luma grid (the model's 16 x 16 luma grid, shaded and rounded). False when refused.
  bool Build(const ExposureSceneModel& model);
  const StatsBayerGrid& be_grid() const;
  const std::vector<uint32_t>& hdr_luma() const { return hdr_luma_; }

 private:
  std::vector<float> shading_;
  std::unique_ptr<SyntheticBayerGrid> be_;
  std::vector<uint32_t> hdr_luma_ = std::vector<uint32_t>(256, 0);
  StatsBayerGrid empty_{};
  bool valid_ = false;
};

}  // namespace synthetic_stats

#endif  // PLATFORM_CAMERA_EXPOSURE_SCENE_STATS_H_
