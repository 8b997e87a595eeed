// The white-balance plug-in's scene run through the camera host stand-in.
#include "camera/stats/awb/scene_run/awb_scene_run.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "camera/stats/awb/awb_chi_shell.h"
#include "camera/stats/awb/awb_interface.h"
#include "camera/support/tuning/vtuning_manager.h"
#include "platform/camera/camera_host.h"
#include "platform/camera/scenario_driver.h"

namespace awb_scene_run {
namespace {

constexpr uint32_t kSection2016 = 0x80030000u;  // devcamdebug_meta_enable
constexpr uint32_t kSection2018 = 0x80040000u;  // ..., awbDebugBlob at + 2
constexpr uint32_t kBlobTag = kSection2018 + 2;
// The four heuristic codes in the blob's heuristics record (its bytes 14 to 17).
constexpr size_t kBlobHeuristicIdByte = 795 + 14;
constexpr int kMaxExposureIndex = 400;
constexpr uint32_t kLuma = 50;
// Frames of the lights run while the booth changes its light.
constexpr int kDarkFrames = 6;

uint32_t Word(const std::vector<uint8_t>& d, size_t at) {
  uint32_t v = 0;
  if (at + 4 <= d.size()) std::memcpy(&v, d.data() + at, 4);
  return v;
}
uint32_t FloatBits(float f) {
  uint32_t v;
  std::memcpy(&v, &f, 4);
  return v;
}

// The blob of a frame against the frame's published outputs: header, decision, colour temperature
// and (outside the flash sequence, where the host shows saved gains) the final gains.
std::string CheckBlob(const camera_host::FrameRecord& r, const FrameOutcome& f, bool gains_published) {
  const std::vector<uint8_t>* blob = nullptr;
  for (const auto& p : r.published) {
    if (p.tag == kBlobTag && p.requestId == r.requestId) blob = &p.data;
  }
  if (blob == nullptr) return "no blob published";
  if (blob->size() != 26560) return "blob of " + std::to_string(blob->size()) + " bytes";
  if (Word(*blob, 0) != 0xA3BF9009u || Word(*blob, 4) != 0x18000001u || Word(*blob, 8) != 26560u) {
    return "blob header";
  }
  const int platform = (*blob)[108];
  const int host = decision_map_to_illuminant(map_decision_from_q3a_to_interface(platform));
  if (host != f.illuminant) {
    return "blob decision " + std::to_string(platform) + " (host " + std::to_string(host) + "), output " +
           std::to_string(f.illuminant);
  }
  uint16_t cct = 0;
  std::memcpy(&cct, blob->data() + 133, 2);
  if (cct != (f.cct & 0xFFFF)) return "blob colour temperature " + std::to_string(cct);
  if (gains_published) {
    for (int c = 0; c < 3; ++c) {
      const double g = Word(*blob, 109 + 4 * c) / 65536.0;
      if (std::fabs(g - f.gains[c]) > 1.0 / 65536.0) {
        char text[96];
        std::snprintf(text, sizeof(text), "blob gain %d %.6f, output %.6f", c, g, f.gains[c]);
        return text;
      }
    }
  }
  return "";
}

}  // namespace

struct SceneRun::Driver {
  std::unique_ptr<camera_host::ScenarioDriver> driver;
};

SceneRun::SceneRun() = default;
SceneRun::~SceneRun() {
  if (host_ != nullptr && algo_ != nullptr) host_->Close(algo_, 1);
}

uint32_t SceneRun::indoor_exposure() const { return section_->words1792[0] + 10; }
uint32_t SceneRun::outdoor_exposure() const { return section_->words1792[1] - 10; }

bool SceneRun::Start(const std::string& plugin, const std::string& tuning, std::string* error,
                     uint32_t camera_id) {
  host_ = std::make_unique<camera_host::CameraHost>();
  if (!host_->LoadPlugin(plugin, error)) return false;
  VTuningManager* manager = host_->LoadTuning(tuning, error);
  if (manager == nullptr) return false;
  ChiTuningMode modes[2] = {{ChiModeTypeSensor, 0}, {ChiModeTypeUsecase, ChiModeUsecaseSubModePreview}};
  const auto* blob = static_cast<const uint8_t*>(manager->GetChromatixData(modes, 2).blob);
  if (blob == nullptr) {
    *error = "the tuning has no blob for sensor mode 0";
    return false;
  }
  section_ = reinterpret_cast<const awb_algo_struct_type*>(blob + kAwbSectionOffset);
  // The host knows the debug tags: the request's debug mode and the published blob.
  host_->vendorTags().AddSection("com.vellor.orbel.experimental2016", kSection2016, {"devcamdebug_meta_enable"});
  host_->vendorTags().AddSection("com.vellor.orbel.experimental2018", kSection2018,
                                 {"3a.spectral_data", "requestBgStat", "awbDebugBlob", "bgStat_data"});
  camera_host::OpenOptions o;
  o.cameraId = camera_id;
  o.tuningManager = manager;
  o.tuningModes = {modes[0], modes[1]};
  if (host_->Open(o, &algo_) != 0 || algo_ == nullptr) {
    *error = "the camera did not open";
    return false;
  }
  driver_ = std::make_unique<Driver>();
  driver_->driver = std::make_unique<camera_host::ScenarioDriver>(host_.get(), algo_, camera_id);
  return true;
}

FrameOutcome SceneRun::Frame(int light, int second_light, float second_share, uint32_t exposure,
                             const std::vector<uint32_t>& flash_words,
                             const std::vector<synthetic_stats::Reflectance>& palette) {
  synthetic_stats::Scene scene;
  scene.palette = palette;
  if (palette.empty()) {
    scene.palette = {{1.0f, 1.0f, 1.0f}, {0.6f, 0.6f, 0.6f}, {0.35f, 0.35f, 0.35f}, {0.8f, 0.8f, 0.8f}};
  }
  scene.illuminant_rg = section_->reference_points[light].rg;
  scene.illuminant_bg = section_->reference_points[light].bg;
  if (second_light >= 0) {
    scene.second_illuminant_rg = section_->reference_points[second_light].rg;
    scene.second_illuminant_bg = section_->reference_points[second_light].bg;
    scene.second_share = second_share;
  }
  scene.noise = 0.01f;
  // A still scene: the same surfaces and noise on every frame of a light.
  scene.seed = static_cast<uint32_t>(1 + light * 17 + (second_light + 1) * 5);
  return SceneFrame(scene, exposure, flash_words);
}

FrameOutcome SceneRun::SceneFrame(const synthetic_stats::Scene& scene, uint32_t exposure,
                                  const std::vector<uint32_t>& flash_words) {
  ++request_;
  camera_host::FrameInput f;
  f.requestId = request_;
  f.scene = scene;
  f.exposure = camera_host::SteadyExposure(exposure, static_cast<float>(exposure), kMaxExposureIndex, kLuma);
  // Flash words: sensitivities off, pre-flash, main flash (w10 to w12), flash mode (w13), LED
  // estimation state (w14).
  for (size_t k = 0; k < flash_words.size(); ++k) f.exposure[10 + k] = flash_words[k];
  f.tags.push_back({kSection2016 | kChiTagFlagInternal, request_, kChiMetadataRequest, {2}});
  const camera_host::FrameRecord& r = driver_->driver->Run(f);
  FrameOutcome o;
  o.request = request_;
  o.result = r.result;
  for (int c = 0; c < 3; ++c) o.gains[c] = r.Gain(c);
  o.cct = r.U32(2);
  o.illuminant = static_cast<int32_t>(r.U32(3));
  o.converged = r.U32(6);
  o.blob_mismatch = CheckBlob(r, o, !in_flash_);
  for (const auto& p : r.published) {
    if (p.tag != kBlobTag || p.requestId != r.requestId || p.data.size() < kBlobHeuristicIdByte + 4) continue;
    for (int k = 0; k < 4; ++k) o.heuristic_id[k] = p.data[kBlobHeuristicIdByte + k];
  }
  return o;
}

SceneOutcome SceneRun::RunScene(const char* name, int light, int second_light, float second_share,
                                uint32_t exposure, int frames,
                                const std::vector<synthetic_stats::Reflectance>& palette) {
  SceneOutcome s;
  s.name = name;
  s.light = light;
  s.second_light = second_light;
  s.second_share = second_share;
  s.exposure_index = exposure;
  for (int i = 0; i < frames; ++i) {
    s.frames.push_back(Frame(light, second_light, second_share, exposure, {}, palette));
  }
  return s;
}

void SceneRun::RunFlash(SceneOutcome* s) {
  auto flash_trigger = [this](uint32_t type, uint32_t trigger) {
    uint32_t record[5] = {type, 0, 0, 0, trigger};  // flash type (word 0), trigger (word 4)
    ChiAlgoListEntry e{record, sizeof(record), 14};
    ChiAlgoList list{&e, 1, 0};
    algo_->AWBSetParam(algo_, &list);
  };
  for (float strength : s->flash_strengths) {
    const uint32_t off = FloatBits(strength);
    const uint32_t one = FloatBits(1.0f);
    // Ambient frames (enough for the temporal lock to let go of the previous scene's light and the
    // gains to settle), then the pre-flash: trigger, frames with the LED estimation running.
    for (int i = 0; i < 16; ++i) s->frames.push_back(Frame(s->light, -1, 0.0f, s->exposure_index, {off, one, one, 0, 0}));
    flash_trigger(0, 1);
    in_flash_ = true;
    for (int i = 0; i < 4; ++i) {
      s->frames.push_back(Frame(s->light, s->second_light, 0.8f, s->exposure_index, {off, one, one, 1, 1}));
    }
    // The main flash (flash type 4): the trigger ends the pre-flash, the capture frame runs, then
    // the flash output: the snapshot gains and the snapshot colour matrix.
    flash_trigger(4, 0);
    s->frames.push_back(Frame(s->light, s->second_light, 0.8f, s->exposure_index, {off, one, one, 1, 0}));
    std::array<ChiAlgoOutputEntry, camera_host::kOutputTypes> outs{};
    std::array<std::array<uint8_t, 160>, camera_host::kOutputTypes> buffers{};
    for (uint32_t t = 0; t < outs.size(); ++t) outs[t] = ChiAlgoOutputEntry{buffers[t].data(), 160, 0, t, 0};
    ChiAlgoOutputList list{outs.data(), static_cast<uint32_t>(outs.size()), 0};
    ChiAlgoOutputEntry get_outs[2] = {{nullptr, 0, 0, 0, 0}, {&list, sizeof(list), 0, 1, 0}};
    ChiAlgoGetParam get{};
    get.type = 2;
    get.pOutputs = get_outs;
    get.outputCount = 2;
    std::array<float, 3> gains{0, 0, 0};
    std::array<float, 9> ccm{};
    if (algo_->AWBGetParam(algo_, &get) == 0 && outs[1].writtenSize == 12) {
      std::memcpy(gains.data(), buffers[1].data(), 12);
      if (outs[10].writtenSize >= 44) std::memcpy(ccm.data(), buffers[10].data() + 8, sizeof(ccm));
    }
    s->capture_gains.push_back(gains);
    s->capture_ccm.push_back(ccm);
    // Back to no flash.
    flash_trigger(0, 2);
    flash_trigger(0, 0);
    in_flash_ = false;
  }
}

SceneOutcome SceneRun::RunFlashScene() {
  SceneOutcome flash;
  flash.name = "flash";
  flash.light = 2;         // tungsten room
  flash.second_light = 0;  // the LED lights most of the scene in the pre-flash and the capture
  flash.exposure_index = indoor_exposure();
  flash.flash_strengths = {2.0f, 8.0f};
  RunFlash(&flash);
  return flash;
}

std::vector<SceneOutcome> SceneRun::Run() {
  std::vector<SceneOutcome> scenes;
  scenes.push_back(RunScene("daylight", 0, -1, 0.0f, outdoor_exposure(), 30));
  scenes.push_back(RunScene("tungsten", 2, -1, 0.0f, indoor_exposure(), 30));
  scenes.push_back(RunScene("fluorescent", 4, -1, 0.0f, indoor_exposure(), 30));
  // The mixed scene sits at the indoor index: darker than the indoor
  // index the fluorescent heuristic blends a fluorescent grey decision with the white-world
  // incandescent cluster by their populations, which takes the incandescent light.
  scenes.push_back(RunScene("mixed", 6, 2, 0.3f, indoor_exposure() - 10, 30));
  scenes.push_back(RunFlashScene());
  // Daylight scenes with coloured surfaces. Foliage: leaves over grey surfaces in the shade, a little
  // darker than the outdoor index (the green heuristic). Blue sky: a bright sky over darker grey
  // surfaces, brighter than where the outdoor heuristic starts (the outdoor heuristic with the
  // blue-sky check).
  const std::vector<synthetic_stats::Reflectance> foliage = {
      {0.45f, 0.6f, 0.45f}, {0.5f, 0.7f, 0.5f}, {0.6f, 0.6f, 0.6f}, {0.4f, 0.55f, 0.4f}};
  scenes.push_back(RunScene("foliage", 0, -1, 0.0f, outdoor_exposure() + 20, 30, foliage));
  const std::vector<synthetic_stats::Reflectance> sky = {
      {0.45f, 0.6f, 1.0f}, {0.35f, 0.35f, 0.35f}, {0.5f, 0.65f, 1.0f}, {0.3f, 0.3f, 0.3f}};
  scenes.push_back(RunScene("blue_sky", 0, -1, 0.0f, outdoor_exposure() - 40, 30, sky));
  // A single colour: a magenta wall filling the frame in daylight, no surface near any light (the
  // single-colour heuristic).
  const std::vector<synthetic_stats::Reflectance> magenta = {
      {0.7f, 0.5f, 0.7f}, {0.56f, 0.4f, 0.56f}, {0.84f, 0.6f, 0.84f}, {0.49f, 0.35f, 0.49f}};
  scenes.push_back(RunScene("single_colour", 0, -1, 0.0f, indoor_exposure(), 30, magenta));
  return scenes;
}

namespace {

// The lights of the generated tunings' sixteen reference points: name and colour temperature.
struct Light {
  const char* name;
  uint32_t cct;
};
constexpr Light kLights[kAwbReferencePointCount] = {
    {"D65", 6500},      {"D75", 7500},      {"A", 2850},        {"F 4100", 4100},
    {"F 4150", 4150},   {"H", 2300},        {"D50", 5000},      {"F 3000", 3000},
    {"noon", 5500},     {"day 6000", 6000}, {"A 3200", 3200},   {"A 2600", 2600},
    {"day 5800", 5800}, {"day 7000", 7000}, {"F 3500", 3500},   {"F 5200", 5200},
};

// The 24 patches of a colour chart, row by row, as 8-bit sRGB values of their colours under a
// daylight, taken to linear reflectances per channel.
std::vector<synthetic_stats::Reflectance> ChartPatches() {
  static constexpr uint8_t kSrgb[24][3] = {
      {115, 82, 68},   {194, 150, 130}, {98, 122, 157},  {87, 108, 67},   {133, 128, 177}, {103, 189, 170},
      {214, 126, 44},  {80, 91, 166},   {193, 90, 99},   {94, 60, 108},   {157, 188, 64},  {224, 163, 46},
      {56, 61, 150},   {70, 148, 73},   {175, 54, 60},   {231, 199, 31},  {187, 86, 149},  {8, 133, 161},
      {243, 243, 242}, {200, 200, 200}, {160, 160, 160}, {122, 122, 121}, {85, 85, 85},    {52, 52, 52},
  };
  auto linear = [](uint8_t v) {
    const double c = v / 255.0;
    return static_cast<float>(c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
  };
  std::vector<synthetic_stats::Reflectance> patches;
  for (const auto& p : kSrgb) patches.push_back({linear(p[0]), linear(p[1]), linear(p[2])});
  return patches;
}

// The 64 x 48 regions of the scene: a grey wall (reflectance 0.45) with the chart in its middle,
// six patches across and four down, each 6 x 6 regions inside a black frame of one region.
std::vector<synthetic_stats::Reflectance> ChartOnWall(int columns, int rows) {
  const std::vector<synthetic_stats::Reflectance> patches = ChartPatches();
  const synthetic_stats::Reflectance wall{0.45f, 0.45f, 0.45f};
  const synthetic_stats::Reflectance frame{0.03f, 0.03f, 0.03f};
  constexpr int kPatch = 6;
  constexpr int kPitch = kPatch + 1;
  const int left = (columns - 6 * kPitch - 1) / 2;
  const int top = (rows - 4 * kPitch - 1) / 2;
  std::vector<synthetic_stats::Reflectance> surfaces(static_cast<size_t>(columns * rows), wall);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < columns; ++x) {
      const int cx = x - left;
      const int cy = y - top;
      if (cx < 0 || cy < 0 || cx > 6 * kPitch || cy > 4 * kPitch) continue;
      synthetic_stats::Reflectance& s = surfaces[static_cast<size_t>(y * columns + x)];
      if (cx % kPitch == 0 || cy % kPitch == 0) {
        s = frame;
      } else {
        s = patches[static_cast<size_t>((cy / kPitch) * 6 + cx / kPitch)];
      }
    }
  }
  return surfaces;
}

}  // namespace

double AngularErrorDegrees(const float gains[3], float light_rg, float light_bg) {
  if (!(gains[0] > 0.0f) || !(gains[1] > 0.0f) || !(gains[2] > 0.0f)) return 180.0;
  const double e[3] = {1.0 / gains[0], 1.0 / gains[1], 1.0 / gains[2]};
  const double t[3] = {light_rg, 1.0, light_bg};
  double dot = 0.0, ne = 0.0, nt = 0.0;
  for (int c = 0; c < 3; ++c) {
    dot += e[c] * t[c];
    ne += e[c] * e[c];
    nt += t[c] * t[c];
  }
  const double cosine = std::max(-1.0, std::min(1.0, dot / std::sqrt(ne * nt)));
  return std::acos(cosine) * 180.0 / 3.14159265358979323846;
}

std::vector<LightSceneOutcome> SceneRun::RunLights(int frames) {
  std::vector<LightSceneOutcome> scenes;
  const synthetic_stats::GridShape shape;
  const std::vector<synthetic_stats::Reflectance> surfaces = ChartOnWall(shape.horizontal, shape.vertical);
  const struct {
    const char* name;
    uint32_t exposure;
    float luma;
  } levels[] = {
      {"bright", (outdoor_exposure() + indoor_exposure()) / 2, 0.5f},
      {"dim", indoor_exposure() + 30, 0.2f},
  };
  // Every light at the bright level, then every light at the dim one: each scene starts from the
  // gains of another light.
  for (const auto& level : levels) {
    for (int k = 0; k < kAwbReferencePointCount; ++k) {
      LightSceneOutcome s;
      s.light = kLights[k].name;
      s.reference = k;
      s.light_cct = kLights[k].cct;
      s.level = level.name;
      s.exposure_index = level.exposure;
      // A real light sits near its reference point, within 1.5 % on each ratio.
      const awb_rg_bg_point ref = section_->reference_points[k];
      s.light_rg = ref.rg * (1.0f + 0.0075f * static_cast<float>((k * 7) % 5 - 2));
      s.light_bg = ref.bg * (1.0f + 0.0075f * static_cast<float>((k * 3 + 1) % 5 - 2));
      // The booth is dark for a moment while its lights change: a few frames of the unlit chart at
      // the end of the exposure table.
      synthetic_stats::Scene dark;
      dark.region_surfaces = surfaces;
      dark.illuminant_rg = s.light_rg;
      dark.illuminant_bg = s.light_bg;
      dark.luma = 0.01f;
      dark.sensor_noise = 0.004f;
      for (int i = 0; i < kDarkFrames; ++i) {
        dark.seed = static_cast<uint32_t>(90000 + 100 * k + i);
        SceneFrame(dark, kMaxExposureIndex - 1, {});
      }
      synthetic_stats::Scene scene;
      scene.region_surfaces = surfaces;
      scene.illuminant_rg = s.light_rg;
      scene.illuminant_bg = s.light_bg;
      scene.luma = level.luma;
      scene.shading = 0.35f;
      scene.colour_shading = 0.03f;
      scene.sensor_noise = 0.004f;
      for (int i = 0; i < frames; ++i) {
        scene.seed = static_cast<uint32_t>(1000 * (k + 1) + i + (level.luma < 0.3f ? 500 : 0));
        s.frames.push_back(SceneFrame(scene, level.exposure, {}));
        s.angular_error.push_back(AngularErrorDegrees(s.frames.back().gains, s.light_rg, s.light_bg));
      }
      scenes.push_back(std::move(s));
    }
  }
  return scenes;
}

std::string SceneRun::LightSummary(const std::vector<LightSceneOutcome>& scenes) {
  std::string out;
  char line[256];
  double sum = 0.0;
  double worst = 0.0;
  for (const LightSceneOutcome& s : scenes) {
    if (s.frames.empty()) continue;
    const FrameOutcome& last = s.frames.back();
    // The first frame from which the error stays within 3 degrees.
    int settled = -1;
    for (int i = static_cast<int>(s.angular_error.size()) - 1; i >= 0 && s.angular_error[i] <= 3.0; --i) settled = i;
    const double error = s.angular_error.back();
    sum += error;
    worst = std::max(worst, error);
    std::snprintf(line, sizeof(line),
                  "%-9s %-6s gains R %.4f G %.4f B %.4f  colour temperature %5u K (light %5u K)  angular error "
                  "%.2f deg  within 3 deg from frame %d\n",
                  s.light.c_str(), s.level.c_str(), last.gains[0], last.gains[1], last.gains[2], last.cct,
                  s.light_cct, error, settled);
    out += line;
  }
  if (!scenes.empty()) {
    std::snprintf(line, sizeof(line), "%zu light scenes: mean angular error %.2f deg, largest %.2f deg\n",
                  scenes.size(), sum / static_cast<double>(scenes.size()), worst);
    out += line;
  }
  return out;
}

std::string SceneRun::Summary(const std::vector<SceneOutcome>& scenes) {
  std::string out;
  char line[256];
  for (const SceneOutcome& s : scenes) {
    const FrameOutcome& last = s.frames.back();
    std::snprintf(line, sizeof(line), "%-12s illuminant %2d  gains R %.4f G %.4f B %.4f  colour temperature %u K\n",
                  s.name.c_str(), last.illuminant, last.gains[0], last.gains[1], last.gains[2], last.cct);
    out += line;
    for (size_t k = 0; k < s.capture_gains.size(); ++k) {
      std::snprintf(line, sizeof(line), "%-12s capture at flash strength %.1f: gains R %.4f G %.4f B %.4f\n", "",
                    s.flash_strengths[k], s.capture_gains[k][0], s.capture_gains[k][1], s.capture_gains[k][2]);
      out += line;
    }
  }
  return out;
}

std::string SceneRun::Record(const std::vector<SceneOutcome>& scenes) {
  std::string out = "# scene request result illuminant converged cct gain_r gain_g gain_b\n";
  char line[256];
  for (const SceneOutcome& s : scenes) {
    for (const FrameOutcome& f : s.frames) {
      std::snprintf(line, sizeof(line), "%s %llu %d %d %u %u %.4f %.4f %.4f\n", s.name.c_str(),
                    static_cast<unsigned long long>(f.request), f.result, f.illuminant, f.converged, f.cct,
                    f.gains[0], f.gains[1], f.gains[2]);
      out += line;
    }
    for (size_t k = 0; k < s.capture_gains.size(); ++k) {
      std::snprintf(line, sizeof(line), "%s capture %.1f %.4f %.4f %.4f\n", s.name.c_str(), s.flash_strengths[k],
                    s.capture_gains[k][0], s.capture_gains[k][1], s.capture_gains[k][2]);
      out += line;
    }
  }
  return out;
}

}  // namespace awb_scene_run
