#include "platform/camera/exposure_scene.h"

#include <algorithm>
#include <cmath>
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
  const size_t patches = static_cast<size_t>(std::max(0, scene.horizontal)) * std::max(0, scene.vertical);
  valid_ = grid_.valid() && scene.horizontal >= 16 && scene.vertical >= 16 && scene.horizontal <= 72 &&
           scene.vertical <= 54 && (scene.radiance.empty() || scene.radiance.size() == patches) &&
           (scene.colours.empty() || scene.colours.size() == patches) && line_time_s > 0.0 &&
           shape.horizontal >= 16 && shape.vertical >= 16 &&
           std::all_of(scene.faces.begin(), scene.faces.end(), FaceInFrame) && LedValid(scene.led, patches);
  if (valid_) grid_.SetSaturation(static_cast<uint32_t>((1u << shape.bit_depth) - 1u));
}

void ExposureSceneModel::Publish(float gain, uint32_t line_count) {
  pending_.push_back({frame_ + reflect_delay_, gain, line_count});
}

bool ExposureSceneModel::SetFaces(const std::vector<SceneFace>& faces) {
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
  const double current = static_cast<double>(led_.current1) + led_.current2;
  if (current <= 0.0 || led.radiance_per_current <= 0.0f) return 0.0;
  const double depth = led.depth.empty() ? 1.0 : led.depth[patch];
  const double flux = led_.main ? led.main_flux_ratio : 1.0;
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
  while (!pending_.empty() && pending_.front().frame <= frame_) {
    gain_ = pending_.front().gain;
    line_count_ = pending_.front().line_count;
    pending_.pop_front();
  }
  ApplyPendingLed();
  exposure_ = static_cast<double>(gain_) * line_count_ * line_time_;
  banding_ = 0.0;
  if (scene_.flicker_hz > 0.0f) {
    const double period = 1.0 / scene_.flicker_hz;
    const double t = exposure_time();
    const double cycles = t / period;
    const bool short_at_min_gain = t < period && gain_ <= scene_.min_gain * 1.001f;
    const double whole = std::max(1.0, std::round(cycles));
    const double distance = std::fabs(cycles - whole);
    if (!short_at_min_gain && distance * period > line_time_) banding_ = distance;
  }
  std::mt19937 rng(scene_.seed + frame_);
  auto jitter = [&]() { return static_cast<double>(rng()) / 2147483647.5 - 1.0; };
  std::fill(histogram_.begin(), histogram_.end(), 0u);
  std::vector<double> cell_sum(256, 0.0);
  std::vector<uint32_t> cell_n(256, 0);
  double level_sum[3] = {0.0, 0.0, 0.0};
  const uint32_t pixels = static_cast<uint32_t>(shape_.region_width * shape_.region_height / 4);
  for (int y = 0; y < shape_.vertical; ++y) {
    for (int x = 0; x < shape_.horizontal; ++x) {
      const int px = x * scene_.horizontal / shape_.horizontal;
      const int py = y * scene_.vertical / shape_.vertical;
      const size_t patch = static_cast<size_t>(py) * scene_.horizontal + px;
      double radiance = scene_.radiance.empty() ? scene_.uniform_radiance : scene_.radiance[patch];
      const float cx = (static_cast<float>(x) + 0.5f) / static_cast<float>(shape_.horizontal);
      const float cy = (static_cast<float>(y) + 0.5f) / static_cast<float>(shape_.vertical);
      for (const SceneFace& f : scene_.faces) {
        if (cx >= f.x && cx < f.x + f.width && cy >= f.y && cy < f.y + f.height) radiance = f.radiance;
      }
      if (step_frame_ != 0 && frame_ >= step_frame_) radiance *= step_factor_;
      const double spread = 1.0 + scene_.noise * jitter();
      double level = radiance * exposure_ * spread;
      level = std::max(0.0, level);
      RegionSpec spec;
      spec.rg = scene_.colours.empty() ? scene_.rg : scene_.colours[patch].r / scene_.colours[patch].g;
      spec.bg = scene_.colours.empty() ? scene_.bg : scene_.colours[patch].b / scene_.colours[patch].g;
      // The LED's light adds in its own colour.
      const double led_level = std::max(0.0, LedRadiance(patch) * exposure_ * spread);
      if (led_level > 0.0) {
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
      level_sum[0] += std::min(1.0, green * spec.rg);
      level_sum[1] += green;
      level_sum[2] += std::min(1.0, green * spec.bg);
      const double luma8 = std::min(level, 1.0) * 255.0;
      histogram_[std::min<int>(255, static_cast<int>(luma8))] += 2 * pixels;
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
  return grid_.grid();
}

}  // namespace synthetic_stats
