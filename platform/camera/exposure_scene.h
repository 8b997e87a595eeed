// The exposure scene model of the camera host stand-in: a scene of per-patch radiance and colour,
// seen through the exposure (gain x line count x line time) that the exposure plug-in published,
// which reaches the sensor `reflect_delay` frames later. Each frame it yields the Bayer-grid
// statistics (with saturation at the bit depth's level), the 256-bin Bayer luma histogram and the
// 16 x 16 luma grid of video-HDR statistics. Deterministic: seeded noise at most.
//
// Further parts of the scene, each in its own section below: an IR illuminator whose level adds to
// every region (with the daylight/IR colour mix that follows from it), the camera's own motion as the
// gyro reports it, and a staggered-HDR sensor mode (a long and a short exposure per frame, a histogram
// per exposure and the merged, tone-mapped frame's Bayer histograms).
#ifndef PLATFORM_CAMERA_EXPOSURE_SCENE_H_
#define PLATFORM_CAMERA_EXPOSURE_SCENE_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "platform/camera/synthetic_stats.h"

namespace synthetic_stats {

// A face in the scene: a rectangle in fractions of the frame (x, y of its top-left corner, width,
// height) with its own radiance, which replaces the scene's in the regions whose centres it covers.
struct SceneFace {
  float x = 0.0f;
  float y = 0.0f;
  float width = 0.0f;
  float height = 0.0f;
  float radiance = 0.0f;
};

// ---- IR illuminator ----
// A near-infrared illuminator beside the lens lights the whole field of view alike: at an intensity of
// p percent it adds p / 100 x `radiance_at_full` to the radiance of every region, in the illuminator's
// own colour on the sensor (the colour filters pass near-infrared almost alike, so R/G and B/G near 1).
// A region's colour is then the mix of its daylight colour and the illuminator's, by their shares of
// its green level.
struct SceneIrIlluminator {
  float radiance_at_full = 0.0f;
  float rg = 1.0f;
  float bg = 1.0f;
};

// The host's LED flash as it lights the scene: while it fires, each patch receives, besides the
// scene's own light, light in proportion to the LED current (both LEDs' currents summed), falling off
// with the square of the patch's depth, in the LED's colour; the main flash gives `main_flux_ratio`
// times the light of the pre-flash per unit of current. The light adds to the patch's level before the
// sensor saturates.
struct SceneLed {
  // Green share per second at gain 1 that one unit of current gives a patch at depth 1.
  float radiance_per_current = 0.0f;
  float main_flux_ratio = 1.0f;
  float rg = 1.0f;  // the LED light's R/G and B/G on a grey patch
  float bg = 1.0f;
  // Per patch depth (distance relative to 1), positive; empty: depth 1 everywhere.
  std::vector<float> depth;
};

struct ExposureScene {
  // The scene's own patch grid, 16 x 16 to 72 x 54; patches map onto statistics regions by position.
  int horizontal = 16;
  int vertical = 16;
  // Per patch: the green level (share of the maximum) that one second of exposure at gain 1 gives.
  // Empty: every patch takes `uniform_radiance`.
  std::vector<float> radiance;
  float uniform_radiance = 5.0f;
  // Per patch colour under the light (R/G and B/G of its averages); empty: `rg`, `bg` everywhere.
  std::vector<Reflectance> colours;
  float rg = 1.0f;
  float bg = 1.0f;
  float noise = 0.0f;  // relative spread of each patch level (uniform, +/-)
  // Light flicker: twice the mains frequency (100 or 120 Hz), 0 for steady light; and the sensor's
  // minimum gain, at which an exposure under one flicker period cannot be lengthened.
  float flicker_hz = 0.0f;
  float min_gain = 1.0f;
  uint32_t seed = 1;
  std::vector<SceneFace> faces;  // in the scene from the first frame
  SceneIrIlluminator ir;         // see the IR illuminator section
  SceneLed led;
};

class ExposureSceneModel {
 public:
  // Refuses (valid() false) a patch grid outside 16 x 16 .. 72 x 54, radiance or colour lists of
  // the wrong length, a shape the grid builder refuses, or a line time that is not positive.
  ExposureSceneModel(const ExposureScene& scene, const GridShape& shape, double line_time_s,
                     uint32_t reflect_delay, float initial_gain, uint32_t initial_line_count);
  bool valid() const { return valid_; }

  // The exposure published after the frame last built; it is in force from frame
  // (that frame + reflect_delay) on.
  void Publish(float gain, uint32_t line_count);
  // From frame `from_frame` on (counted as frame() counts) the scene's radiance is multiplied by
  // `factor` (a brightness step); factors that are not positive and finite are refused (false).
  bool StepBrightness(uint32_t from_frame, double factor);
  // The scene's faces from the next frame on; faces that are not finite rectangles inside the frame
  // with a radiance of at least 0 are refused (false, the faces unchanged).
  bool SetFaces(const std::vector<SceneFace>& faces);
  const std::vector<SceneFace>& faces() const { return scene_.faces; }
  // The faces as the host's face set request carries them: {x, y, width, height} as f32 fractions of
  // the frame, 16 bytes each.
  std::vector<float> FaceRecords() const;
  // The LED currents the host fires (0, 0: off), as a pre-flash or as the main flash; like an exposure
  // they are in force from frame (the frame last built + reflect_delay) on.
  void PublishLed(uint32_t current1, uint32_t current2, bool main_flash);
  // The LED currents in force for the last frame built (their sum) and whether they were the main flash.
  uint32_t led_current() const { return led_.current1 + led_.current2; }
  bool led_main_flash() const { return led_.main; }
  // Mean R, G and B levels (share of the maximum, after saturation) over the regions of the last frame.
  void MeanLevels(double* r, double* g, double* b) const;
  // Builds the next frame with the exposure in force and returns its Bayer grid.
  const StatsBayerGrid& NextFrame();

  uint32_t frame() const { return frame_; }
  // The banding the exposure in force shows under flickering light: the distance of the exposure
  // time from a whole number of flicker periods, in periods (0 within one line time of a whole
  // number, 0 under one period at the minimum gain, 0 for steady light).
  double banding() const { return banding_; }
  // Exposure time (s) and gain in force for the last frame built.
  double exposure_time() const { return static_cast<double>(line_count_) * line_time_; }
  float gain() const { return gain_; }
  // Gain x exposure time (s) of the last frame built.
  double exposure() const { return exposure_; }
  // 256 bins of the green level of the last frame (8-bit scale), one count per green pixel.
  const std::vector<uint32_t>& histogram() const { return histogram_; }
  // The 16 x 16 luma grid (8-bit scale) of the last frame, as video-HDR statistics carry it.
  const std::vector<uint32_t>& hdr_luma() const { return hdr_luma_; }
  const StatsBayerGrid& grid() const { return grid_.grid(); }

  // ---- IR illuminator ----
  // The illuminator intensity (percent, 0 to 100) the exposure plug-in asked for after the frame last
  // built; like the exposure it is in force from frame (that frame + reflect_delay) on. Values that
  // are not finite or lie outside 0..100 are refused (false).
  bool PublishIrIntensity(float percent);
  // Intensity in force for the last frame built, and the illuminator's share of that frame's green
  // (0 without illuminator light).
  float ir_intensity() const { return ir_intensity_; }
  double ir_share() const { return ir_share_; }

  // ---- Camera motion (gyro) ----
  // From the next frame on the camera turns at (x, y, z) rad/s; non-finite rates are refused (false).
  bool SetCameraMotion(float x, float y, float z);
  // The gyro samples of the last frame as the host's gyro set request carries them: a word, the
  // sample count (u16) at byte 4, then per axis (x, y, z) 32 f32 sample places from byte 8, 128 bytes
  // each (kGyroSamplesPerFrame of them filled: the turn rate with a small deterministic ripple that
  // averages out over the frame).
  static constexpr uint32_t kGyroSamplesPerFrame = 8;
  static constexpr size_t kGyroRecordBytes = 8 + 3 * 128;
  std::vector<uint8_t> GyroRecord() const;

  // ---- Staggered-HDR sensor mode ----
  // While on, the sensor takes a long and a short exposure of every frame (the grid and the plain
  // histogram stay those of the long exposure). The pair and the tone-mapping gamma the plug-in asked
  // for after the frame last built are in force from frame (that frame + reflect_delay) on; until then
  // the short exposure is the long one. A pair with a short exposure longer than the long one, a line
  // count of 0, a gain that is not positive, or a gamma outside (0, 1] is refused (false).
  void SetStaggeredHdr(bool on) { hdr_on_ = on; }
  bool PublishStaggered(float long_gain, uint32_t long_lines, float short_gain, uint32_t short_lines, float gamma);
  // Gain x exposure time (s) of the short exposure of the last frame built.
  double short_exposure() const { return short_exposure_; }
  // 256 bins of the green level of the long and of the short exposure of the last frame.
  const std::vector<uint32_t>& long_histogram() const { return histogram_; }
  const std::vector<uint32_t>& short_histogram() const { return short_histogram_; }
  // The merged frame on the short exposure's full scale (the long exposure divided by the exposure
  // ratio where none of its channels saturates, the short exposure elsewhere) after the tone-mapping
  // gamma: 256 bins per Bayer channel, R, Gr, Gb, B in that order.
  const std::vector<uint32_t>& merged_histogram(int channel) const { return merged_histogram_[channel & 3]; }

 private:
  // Per region: the radiance the region shows (daylight after the brightness step, and the
  // illuminator's light) and its colour.
  struct Light {
    double radiance;
    float rg;
    float bg;
  };
  Light RegionLight(size_t patch, double daylight) const;
  void BuildStaggered(const std::vector<Light>& lights);
  struct PendingIr {
    uint32_t frame;
    float percent;
  };
  struct PendingHdr {
    uint32_t frame;
    double long_exposure;
    double short_exposure;
    float gamma;
  };
  std::deque<PendingIr> pending_ir_;
  float ir_intensity_ = 0.0f;
  double ir_share_ = 0.0;
  float motion_[3] = {0.0f, 0.0f, 0.0f};
  bool hdr_on_ = false;
  std::deque<PendingHdr> pending_hdr_;
  double hdr_long_ = 0.0;  // the staggered pair in force (0: not published yet)
  double hdr_short_ = 0.0;
  float hdr_gamma_ = 1.0f;
  double short_exposure_ = 0.0;
  std::vector<uint32_t> short_histogram_ = std::vector<uint32_t>(256, 0);
  std::vector<uint32_t> merged_histogram_[4] = {std::vector<uint32_t>(256, 0), std::vector<uint32_t>(256, 0),
                                                std::vector<uint32_t>(256, 0), std::vector<uint32_t>(256, 0)};

 private:
  struct Pending {
    uint32_t frame;
    float gain;
    uint32_t line_count;
  };
  struct LedSetting {
    uint32_t frame = 0;
    uint32_t current1 = 0;
    uint32_t current2 = 0;
    bool main = false;
  };
  // The LED light (green share per second at gain 1) on patch `patch` with the currents in force.
  double LedRadiance(size_t patch) const;
  // Takes the LED settings that reach the sensor with the frame being built.
  void ApplyPendingLed();
  std::deque<LedSetting> pending_led_;
  LedSetting led_;
  double mean_levels_[3] = {0.0, 0.0, 0.0};
  ExposureScene scene_;
  SyntheticBayerGrid grid_;
  GridShape shape_;
  double line_time_ = 0.0;
  uint32_t reflect_delay_ = 0;
  float gain_ = 1.0f;
  uint32_t line_count_ = 0;
  std::deque<Pending> pending_;
  uint32_t step_frame_ = 0;
  double step_factor_ = 1.0;
  uint32_t frame_ = 0;
  double exposure_ = 0.0;
  double banding_ = 0.0;
  std::vector<uint32_t> histogram_;
  std::vector<uint32_t> hdr_luma_;
  bool valid_ = false;
};

}  // namespace synthetic_stats

#endif  // PLATFORM_CAMERA_EXPOSURE_SCENE_H_
