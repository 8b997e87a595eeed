// The white-balance plug-in's scene run: the camera host stand-in loads com.tuned.stats.awb and a
// tuning library by file name and drives one camera through a sequence of synthetic scenes -
// daylight, tungsten, fluorescent, a mixed scene of two lights, a flash capture (pre-flash frames,
// then the main flash), foliage, blue sky and a single-colour wall - with the debug blob asked for
// on every frame. Each frame's
// published outputs are recorded, and each blob is checked against the outputs of its frame. The
// lights run (RunLights) puts a colour chart on a wall under each of the tuning's lights at two
// brightness levels, with lens shading and sensor noise, and measures the gains' angular error.
// The flash scene also runs alone (RunFlashScene), e.g. on the second sensor's tuning, whose flash
// takes the enhanced pre-flash.
#ifndef CAMERA_STATS_AWB_SCENE_RUN_AWB_SCENE_RUN_H_
#define CAMERA_STATS_AWB_SCENE_RUN_AWB_SCENE_RUN_H_

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "camera/stats/awb/awb_tuning_section.h"
#include "platform/camera/synthetic_stats.h"

namespace camera_host {
class CameraHost;
}
struct ChiAWBAlgorithm;

namespace awb_scene_run {

// What the host published for one frame.
struct FrameOutcome {
  uint64_t request = 0;
  int result = 0;
  float gains[3] = {0, 0, 0};
  uint32_t cct = 0;
  int32_t illuminant = -1;  // host numbering
  uint32_t converged = 0;
  // The scene heuristics' trace of the frame (the debug blob's four heuristic codes).
  std::array<int, 4> heuristic_id = {0, 0, 0, 0};
  // The frame's debug blob against the frame's outputs: empty when they agree.
  std::string blob_mismatch;
};

struct SceneOutcome {
  std::string name;
  // The lights of the scene (reference points of the tuning) and the share of the second.
  int light = 0;
  int second_light = -1;
  float second_share = 0.0f;
  uint32_t exposure_index = 0;
  std::vector<FrameOutcome> frames;
  // Flash scene: the gains of the captures (get request 1) at each flash strength
  // (sensitivity off / high), with the ambient gains before the flash.
  std::vector<float> flash_strengths;
  std::vector<std::array<float, 3>> capture_gains;
  std::vector<std::array<float, 9>> capture_ccm;  // the snapshot colour matrix of each capture
};

// One scene of the lights run: a colour chart on a grey wall under one light at one brightness.
struct LightSceneOutcome {
  std::string light;       // the light's name
  int reference = 0;       // the tuning's reference point of the light
  uint32_t light_cct = 0;  // the light's colour temperature (kelvin)
  std::string level;       // "bright" or "dim"
  uint32_t exposure_index = 0;
  // The light's own white point: near its reference point, not on it.
  float light_rg = 0.0f;
  float light_bg = 0.0f;
  std::vector<FrameOutcome> frames;
  // Angular error of each frame's gains against the light (degrees).
  std::vector<double> angular_error;
};

// The angle (degrees) between the light a frame's gains imply, (G/R, 1, G/B) as R, G, B, and the
// light's own (rg, 1, bg): the colour-constancy error of the gains.
double AngularErrorDegrees(const float gains[3], float light_rg, float light_bg);

class SceneRun {
 public:
  SceneRun();
  ~SceneRun();
  // Loads the plug-in and the tuning library and opens the camera; false with `error` on failure.
  bool Start(const std::string& plugin, const std::string& tuning, std::string* error, uint32_t camera_id = 0);
  // The white-balance section of the tuning in use.
  const awb_algo_struct_type& section() const { return *section_; }
  // Runs the whole sequence.
  std::vector<SceneOutcome> Run();
  // The flash scene alone: a tungsten room, ambient frames, then at two flash strengths the
  // pre-flash frames whose scene adds the LED's colour and the capture. Run() runs it fifth.
  SceneOutcome RunFlashScene();
  // The lights run: under every light the tuning has a reference point for, at a bright and a dim
  // exposure, `frames` frames of a colour chart (24 patches at their physical colours) on a grey wall,
  // with lens shading and sensor noise, the light's white point a little off its reference point.
  std::vector<LightSceneOutcome> RunLights(int frames = 30);
  // One line per scene: its name, the last frame's illuminant, gains and colour temperature.
  static std::string Summary(const std::vector<SceneOutcome>& scenes);
  // One line per light scene: the last frame's gains, its colour temperature against the light's
  // and the angular error of its gains, and the first frame from which the error stays within 3
  // degrees; then the mean and largest error of the last frames.
  static std::string LightSummary(const std::vector<LightSceneOutcome>& scenes);
  // The per-frame outputs of a run, one line per frame, in a stable text form.
  static std::string Record(const std::vector<SceneOutcome>& scenes);

  uint32_t indoor_exposure() const;
  uint32_t outdoor_exposure() const;

 private:
  SceneOutcome RunScene(const char* name, int light, int second_light, float second_share, uint32_t exposure,
                        int frames, const std::vector<synthetic_stats::Reflectance>& palette = {});
  void RunFlash(SceneOutcome* scene);
  FrameOutcome Frame(int light, int second_light, float second_share, uint32_t exposure,
                     const std::vector<uint32_t>& flash_words,
                     const std::vector<synthetic_stats::Reflectance>& palette = {});
  // One frame of `scene` at `exposure` with the given flash words.
  FrameOutcome SceneFrame(const synthetic_stats::Scene& scene, uint32_t exposure,
                          const std::vector<uint32_t>& flash_words);
  std::unique_ptr<camera_host::CameraHost> host_;
  ChiAWBAlgorithm* algo_ = nullptr;
  const awb_algo_struct_type* section_ = nullptr;
  uint64_t request_ = 0;
  // From the pre-flash trigger to the end of the capture the host shows saved gains.
  bool in_flash_ = false;
  struct Driver;
  std::unique_ptr<Driver> driver_;
};

}  // namespace awb_scene_run

#endif  // CAMERA_STATS_AWB_SCENE_RUN_AWB_SCENE_RUN_H_
