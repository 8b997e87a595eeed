/*
 * Simulates a sensor looking at a described scene and produces one grid of Bayer statistics per
 * frame, with histograms and mean levels beside it. Exposure, IR, LED and staggered-HDR settings
 * are queued by the Publish methods and take effect once NextFrame reaches their frame number.
 * NextFrame drives everything: it advances the frame, applies the due settings, works out each
 * region's light and fills the outputs, then passes the collected lights to BuildStaggered. Faces,
 * brightness steps and camera motion skip the queues and change the model at once.
 */
#include "platform/camera/exposure_scene.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

namespace synthetic_stats {

namespace {

bool FaceInFrame(const SceneFace& f) {
  const float v[5] = {f.x, f.y, f.width, f.height, f.radiance};
  for (float x : v) {
    if (!std::isfinite(x)) return false;
  }
  return f.x >= 0.0f && f.y >= 0.0f && f.width > 0.0f && f.height > 0.0f && f.x + f.width <= 1.0f &&
         f.y + f.height <= 1.0f && f.radiance >= 0.0f;
}

bool IrValid(const SceneIrIlluminator& ir) {
  return std::isfinite(ir.radiance_at_full) && ir.radiance_at_full >= 0.0f && std::isfinite(ir.rg) &&
         std::isfinite(ir.bg) && ir.rg > 0.0f && ir.bg > 0.0f;
}

// Depth is either empty, which LedRadiance reads as 1.0 everywhere, or holds one value per patch
// because it is indexed by patch number. Zero is refused since the radiance is divided by the
// depth squared.
bool LedValid(const SceneLed& led, size_t patches) {
  const float v[4] = {led.radiance_per_current, led.main_flux_ratio, led.rg, led.bg};
  for (float x : v) {
    if (!std::isfinite(x) || x < 0.0f) return false;
  }
  if (!led.depth.empty() && led.depth.size() != patches) return false;
  return std::all_of(led.depth.begin(), led.depth.end(), [](float d) { return std::isfinite(d) && d > 0.0f; });
}

}  // namespace

ExposureSceneModel::ExposureSceneModel(const ExposureScene& scene, const GridShape& shape, double line_time_s,
                                       uint32_t reflect_delay, float initial_gain, uint32_t initial_line_count)
    : scene_(scene), grid_(shape), shape_(shape), line_time_(line_time_s), reflect_delay_(reflect_delay),
      gain_(initial_gain), line_count_(initial_line_count), histogram_(256, 0), hdr_luma_(256, 0) {
  // Negative dimensions become 0 here, so the conversion to size_t cannot wrap to a huge count.
  const size_t patches = static_cast<size_t>(std::max(0, scene.horizontal)) * std::max(0, scene.vertical);
  // A scene that fails still constructs, but NextFrame then returns the grid without advancing the
  // frame or draining the queues.
  valid_ = grid_.valid() && scene.horizontal >= 16 && scene.vertical >= 16 && scene.horizontal <= 72 &&
           scene.vertical <= 54 && (scene.radiance.empty() || scene.radiance.size() == patches) &&
           (scene.colours.empty() || scene.colours.size() == patches) && line_time_s > 0.0 &&
           shape.horizontal >= 16 && shape.vertical >= 16 &&
           std::all_of(scene.faces.begin(), scene.faces.end(), FaceInFrame) && IrValid(scene.ir) &&
           LedValid(scene.led, patches);
  // Full scale for the bit depth, for example 1023 for 10 bits.
  if (valid_) grid_.SetSaturation(static_cast<uint32_t>((1u << shape.bit_depth) - 1u));
}

void ExposureSceneModel::Publish(float gain, uint32_t line_count) {
  // With frame_ at 5 and a delay of 2 the setting applies from frame 7. Delays of 0 and 1 act
  // alike, because NextFrame advances the frame before it looks at the queue.
  pending_.push_back({frame_ + reflect_delay_, gain, line_count});
}

bool ExposureSceneModel::SetFaces(const std::vector<SceneFace>& faces) {
  // One bad face refuses the whole list and keeps the previous faces.
  if (!std::all_of(faces.begin(), faces.end(), FaceInFrame)) return false;
  scene_.faces = faces;
  return true;
}

std::vector<float> ExposureSceneModel::FaceRecords() const {
  std::vector<float> records;
  for (const SceneFace& f : scene_.faces) records.insert(records.end(), {f.x, f.y, f.width, f.height});
  return records;
}

bool ExposureSceneModel::StepBrightness(uint32_t from_frame, double factor) {
  // Written as a negated comparison so that NaN is refused too. A from_frame of 0 is accepted but
  // means no step, as NextFrame tests for it.
  if (!(factor > 0.0) || !std::isfinite(factor)) return false;
  step_frame_ = from_frame;
  step_factor_ = factor;
  return true;
}

// ---- LED flash ----

void ExposureSceneModel::PublishLed(uint32_t current1, uint32_t current2, bool main_flash) {
  pending_led_.push_back({frame_ + reflect_delay_, current1, current2, main_flash});
}

void ExposureSceneModel::ApplyPendingLed() {
  while (!pending_led_.empty() && pending_led_.front().frame <= frame_) {
    led_ = pending_led_.front();
    pending_led_.pop_front();
  }
}

double ExposureSceneModel::LedRadiance(size_t patch) const {
  const SceneLed& led = scene_.led;
  // Summed in double, so two large currents cannot wrap around in 32 bits.
  const double current = static_cast<double>(led_.current1) + led_.current2;
  if (current <= 0.0 || led.radiance_per_current <= 0.0f) return 0.0;
  const double depth = led.depth.empty() ? 1.0 : led.depth[patch];
  const double flux = led_.main ? led.main_flux_ratio : 1.0;
  // Light falls with the square of the depth: 0.001 per unit of current, currents 100 and 50, flux
  // 1 and depth 2 give 0.15 / 4 = 0.0375.
  return led.radiance_per_current * current * flux / (depth * depth);
}

void ExposureSceneModel::MeanLevels(double* r, double* g, double* b) const {
  if (r != nullptr) *r = mean_levels_[0];
  if (g != nullptr) *g = mean_levels_[1];
  if (b != nullptr) *b = mean_levels_[2];
}

const StatsBayerGrid& ExposureSceneModel::NextFrame() {
  if (!valid_) return grid_.grid();
  frame_ += 1;
  // Every due entry is taken, so if several are due at once the last one published wins. This must
  // come before exposure_ is computed from the gain and line count.
  while (!pending_.empty() && pending_.front().frame <= frame_) {
    gain_ = pending_.front().gain;
    line_count_ = pending_.front().line_count;
    pending_.pop_front();
  }
  while (!pending_ir_.empty() && pending_ir_.front().frame <= frame_) {
    ir_intensity_ = pending_ir_.front().percent;
    pending_ir_.pop_front();
  }
  while (!pending_hdr_.empty() && pending_hdr_.front().frame <= frame_) {
    hdr_long_ = pending_hdr_.front().long_exposure;
    hdr_short_ = pending_hdr_.front().short_exposure;
    hdr_gamma_ = pending_hdr_.front().gamma;
    pending_hdr_.pop_front();
  }
  ApplyPendingLed();
  exposure_ = static_cast<double>(gain_) * line_count_ * line_time_;
  banding_ = 0.0;
  // Banding is the distance, in flicker periods, from the nearest whole number of periods,
  // counting at least one. At 100 Hz an exposure time of 24 ms is 2.4 periods, which gives 0.4. A
  // miss of up to one line time counts as none, and so does an exposure shorter than one period at
  // minimum gain, where the gain cannot drop to allow a longer one.
  if (scene_.flicker_hz > 0.0f) {
    const double period = 1.0 / scene_.flicker_hz;
    const double t = exposure_time();
    const double cycles = t / period;
    const bool short_at_min_gain = t < period && gain_ <= scene_.min_gain * 1.001f;
    const double whole = std::max(1.0, std::round(cycles));
    const double distance = std::fabs(cycles - whole);
    if (!short_at_min_gain && distance * period > line_time_) banding_ = distance;
  }
  // Seeding from the scene seed plus the frame number makes each frame's noise repeatable. Exactly
  // one value in -1 to 1 is drawn per region, so changed settings do not shift the noise pattern.
  std::mt19937 rng(scene_.seed + frame_);
  auto jitter = [&]() { return static_cast<double>(rng()) / 2147483647.5 - 1.0; };
  std::fill(histogram_.begin(), histogram_.end(), 0u);
  std::vector<double> cell_sum(256, 0.0);
  std::vector<uint32_t> cell_n(256, 0);
  double level_sum[3] = {0.0, 0.0, 0.0};
  // One Bayer channel's quarter of a region: an 8 x 8 region has 16 pixels per channel, and the
  // green histogram adds twice that.
  const uint32_t pixels = static_cast<uint32_t>(shape_.region_width * shape_.region_height / 4);
  const double ir_radiance = static_cast<double>(scene_.ir.radiance_at_full) * ir_intensity_ / 100.0;
  double ir_green = 0.0;
  double all_green = 0.0;
  std::vector<Light> lights;
  lights.reserve(static_cast<size_t>(shape_.vertical) * shape_.horizontal);
  for (int y = 0; y < shape_.vertical; ++y) {
    for (int x = 0; x < shape_.horizontal; ++x) {
      // Integer scaling picks the patch: column 40 of 64 over 16 patches gives 10, and the result
      // stays below the patch count.
      const int px = x * scene_.horizontal / shape_.horizontal;
      const int py = y * scene_.vertical / shape_.vertical;
      const size_t patch = static_cast<size_t>(py) * scene_.horizontal + px;
      double radiance = scene_.radiance.empty() ? scene_.uniform_radiance : scene_.radiance[patch];
      const float cx = (static_cast<float>(x) + 0.5f) / static_cast<float>(shape_.horizontal);
      const float cy = (static_cast<float>(y) + 0.5f) / static_cast<float>(shape_.vertical);
      // A face counts where it covers the region's centre, so one narrower than a region can fall
      // between centres and not appear. Where faces overlap, the last in the list wins.
      for (const SceneFace& f : scene_.faces) {
        if (cx >= f.x && cx < f.x + f.width && cy >= f.y && cy < f.y + f.height) radiance = f.radiance;
      }
      // Applied before RegionLight adds the IR, so the step scales the daylight and faces but not
      // the illuminators.
      if (step_frame_ != 0 && frame_ >= step_frame_) radiance *= step_factor_;
      Light light = RegionLight(patch, radiance);
      const double spread = 1.0 + scene_.noise * jitter();
      // Noise above 1 could turn the light negative, hence the floor at 0.
      light.radiance = std::max(0.0, light.radiance * spread);
      // Noise can push a region's total below the IR radiance. Capping the IR part at that total
      // keeps ir_share_ at or below 1.
      ir_green += std::min(light.radiance, ir_radiance);
      all_green += light.radiance;
      lights.push_back(light);
      double level = light.radiance * exposure_;
      RegionSpec spec;
      spec.rg = light.rg;
      spec.bg = light.bg;
      // The LED's light adds in its own colour.
      const double led_level = std::max(0.0, LedRadiance(patch) * exposure_ * spread);
      if (led_level > 0.0) {
        // Ratios are weighted by green level: 0.2 at ratio 0.5 plus LED light of 0.1 at ratio 0.8
        // gives 0.18 / 0.3 = 0.6.
        const double total = level + led_level;
        spec.rg = static_cast<float>((level * spec.rg + led_level * scene_.led.rg) / total);
        spec.bg = static_cast<float>((level * spec.bg + led_level * scene_.led.bg) / total);
        level = total;
      }
      // A patch at or above the full level saturates: none of its pixels is counted.
      spec.saturated_share = level >= 1.0 ? 1.0f : 0.0f;
      spec.green = static_cast<float>(std::min(level, 1.0));
      grid_.SetRegion(y * shape_.horizontal + x, spec);
      const double green = spec.green;
      // Red and blue clip separately, since a ratio above 1 can take them past full scale while
      // green is still below it.
      level_sum[0] += std::min(1.0, green * spec.rg);
      level_sum[1] += green;
      level_sum[2] += std::min(1.0, green * spec.bg);
      const double luma8 = std::min(level, 1.0) * 255.0;
      histogram_[std::min<int>(255, static_cast<int>(luma8))] += 2 * pixels;
      // Maps the region to one of 16 x 16 cells: column 20, row 30 of a 64 x 48 grid gives 10 * 16
      // + 5 = 165. The minimum of 16 regions per axis means every cell receives at least one.
      const int cell = (y * 16 / shape_.vertical) * 16 + x * 16 / shape_.horizontal;
      cell_sum[cell] += luma8;
      cell_n[cell] += 1;
    }
  }
  const double regions = static_cast<double>(shape_.horizontal) * shape_.vertical;
  for (int k = 0; k < 3; ++k) mean_levels_[k] = level_sum[k] / regions;
  for (int c = 0; c < 256; ++c) {
    hdr_luma_[c] = cell_n[c] != 0 ? static_cast<uint32_t>(std::lround(cell_sum[c] / cell_n[c])) : 0;
  }
  ir_share_ = all_green > 0.0 ? ir_green / all_green : 0.0;
  BuildStaggered(lights);
  return grid_.grid();
}

// ---- IR illuminator ----

ExposureSceneModel::Light ExposureSceneModel::RegionLight(size_t patch, double daylight) const {
  const float day_rg = scene_.colours.empty() ? scene_.rg : scene_.colours[patch].r / scene_.colours[patch].g;
  const float day_bg = scene_.colours.empty() ? scene_.bg : scene_.colours[patch].b / scene_.colours[patch].g;
  const double ir = static_cast<double>(scene_.ir.radiance_at_full) * ir_intensity_ / 100.0;
  const double total = daylight + ir;
  // Without IR the daylight ratios pass through unchanged, and the divisions below never see a
  // zero total. With daylight 0.3 at ratio 0.5 and IR 0.1 at ratio 1.0, the mix is 0.25 / 0.4 =
  // 0.625.
  if (!(ir > 0.0) || !(total > 0.0)) return {daylight, day_rg, day_bg};
  // Green adds; so do red and blue, each light bringing its own ratio to green.
  const double rg = (daylight * day_rg + ir * scene_.ir.rg) / total;
  const double bg = (daylight * day_bg + ir * scene_.ir.bg) / total;
  return {total, static_cast<float>(rg), static_cast<float>(bg)};
}

bool ExposureSceneModel::PublishIrIntensity(float percent) {
  if (!std::isfinite(percent) || percent < 0.0f || percent > 100.0f) return false;
  pending_ir_.push_back({frame_ + reflect_delay_, percent});
  return true;
}

// ---- Camera motion (gyro) ----

bool ExposureSceneModel::SetCameraMotion(float x, float y, float z) {
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) return false;
  motion_[0] = x;
  motion_[1] = y;
  motion_[2] = z;
  return true;
}

std::vector<uint8_t> ExposureSceneModel::GyroRecord() const {
  // The frame number is at byte 0, the 16-bit sample count at byte 4, and the float samples start
  // at byte 8 in blocks of 128 bytes per axis. Sample 3 of the third axis is therefore at 8 + 256
  // + 12 = 276. A block holds at most 32 samples; more would run into the next axis.
  std::vector<uint8_t> record(kGyroRecordBytes, 0);
  std::memcpy(record.data(), &frame_, sizeof(frame_));
  const uint16_t count = kGyroSamplesPerFrame;
  std::memcpy(record.data() + 4, &count, sizeof(count));
  for (int axis = 0; axis < 3; ++axis) {
    for (uint32_t k = 0; k < kGyroSamplesPerFrame; ++k) {
      // A ripple of +-2 % of the rate, alternating, so the frame's mean is the rate.
      const float ripple = (k % 2 == 0 ? 1.0f : -1.0f) * 0.02f * motion_[axis];
      const float sample = motion_[axis] + ripple;
      std::memcpy(record.data() + 8 + 128 * axis + 4 * k, &sample, sizeof(sample));
    }
  }
  return record;
}

// ---- Staggered-HDR sensor mode ----

bool ExposureSceneModel::PublishStaggered(float long_gain, uint32_t long_lines, float short_gain,
                                          uint32_t short_lines, float gamma) {
  const double long_exposure = static_cast<double>(long_gain) * long_lines * line_time_;
  const double short_exposure = static_cast<double>(short_gain) * short_lines * line_time_;
  // Equal exposures are allowed and give a ratio of 1; a short exposure above the long one is
  // refused. Nothing is queued on failure.
  if (!(long_gain > 0.0f) || !(short_gain > 0.0f) || !std::isfinite(long_gain) || !std::isfinite(short_gain) ||
      long_lines == 0 || short_lines == 0 || short_exposure > long_exposure || !(gamma > 0.0f) || gamma > 1.0f) {
    return false;
  }
  pending_hdr_.push_back({frame_ + reflect_delay_, long_exposure, short_exposure, gamma});
  return true;
}

void ExposureSceneModel::BuildStaggered(const std::vector<Light>& lights) {
  // The histograms are cleared and the short exposure reset before the mode check, so with HDR off
  // no values from an earlier frame remain.
  short_exposure_ = exposure_;
  for (auto& h : merged_histogram_) std::fill(h.begin(), h.end(), 0u);
  std::fill(short_histogram_.begin(), short_histogram_.end(), 0u);
  if (!hdr_on_) return;
  // The long exposure is the one the grid shows; the short one keeps the published ratio to it.
  if (hdr_long_ > 0.0) short_exposure_ = exposure_ * hdr_short_ / hdr_long_;
  const double ratio = short_exposure_ > 0.0 ? exposure_ / short_exposure_ : 1.0;
  const uint32_t pixels = static_cast<uint32_t>(shape_.region_width * shape_.region_height / 4);
  auto bin = [](double v) { return std::min<int>(255, std::max<int>(0, static_cast<int>(v * 255.0))); };
  for (const Light& l : lights) {
    const double long_level = l.radiance * exposure_;
    const double short_level = l.radiance * short_exposure_;
    short_histogram_[bin(std::min(short_level, 1.0))] += 2 * pixels;
    // Merged on the short exposure's scale: the long exposure, divided by the ratio, while it is
    // below saturation in every channel; the short one (clipped at its own saturation) above.
    const double peak = std::max({1.0, static_cast<double>(l.rg), static_cast<double>(l.bg)});
    // With a ratio of 4 and no channel ratio above 1, a long level of 0.6 merges to 0.15. A long
    // level of 1.2 is saturated, so the short level of 0.3 is used; both are on the same scale and
    // meet without a jump.
    const double merged = long_level * peak < 1.0 ? long_level / ratio : short_level;
    const double channel[4] = {merged * l.rg, merged, merged, merged * l.bg};
    for (int c = 0; c < 4; ++c) {
      // Clipped to 1 before the curve: with gamma 0.5 a level of 0.25 becomes 0.5 and lands in bin
      // 127.
      const double tone = std::pow(std::min(channel[c], 1.0), static_cast<double>(hdr_gamma_));
      merged_histogram_[c][bin(tone)] += pixels;
    }
  }
}

}  // namespace synthetic_stats
