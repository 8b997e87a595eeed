// The demo's stabilisation scenario: a short 30 fps stream through the stabilisation plug-in on the
// node host with the computing stand-ins, without and then with look-ahead; prints per frame the
// exposure start, the gyro sample count, the crop and the grid centre.
//
//   eis_scenario <path of com.vellor.node.eis.so> [frames]
#include <cstdio>
#include <cstdlib>

#include "camera/nodes/eis/eis_scenario.h"

namespace {

bool Print(const char* title, const camera_vellor_eis::EisScenarioResult& result) {
  std::printf("-- %s\n", title);
  if (!result.loaded || !result.error.empty()) {
    std::printf("failed: %s\n", result.error.c_str());
    return false;
  }
  bool ok = true;
  std::printf("frame  exposure_start_ns  samples  crop (left top width height)  grid_centre (x y)  result\n");
  for (const auto& f : result.frames) {
    std::printf("%5lu  %17lld  %7lld  %5d %5d %5d %5d            %9.1f %9.1f  %d\n",
                static_cast<unsigned long>(f.frame), static_cast<long long>(f.exposure_start_ns),
                static_cast<long long>(f.sample_count), f.crop[0], f.crop[1], f.crop[2], f.crop[3],
                static_cast<double>(f.grid_centre[0]), static_cast<double>(f.grid_centre[1]), f.result);
    ok = ok && f.result == 0 && f.done_word == 1 && f.grid_inside;
  }
  std::printf("fences: created %zu, signalled %zu, released %zu; left after destroy: fences %d, pipeline nodes %d, "
              "sensor handles %d\n",
              result.fences_created, result.fences_signalled, result.fences_released, result.live_fences_after,
              result.live_nodes_after, result.live_sensor_handles_after);
  return ok && result.live_fences_after == 0 && result.live_nodes_after == 0 && result.live_sensor_handles_after == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <stabilisation plug-in> [frames]\n", argv[0]);
    return 2;
  }
  camera_vellor_eis::EisScenarioOptions options;
  options.plugin_path = argv[1];
  options.frames = argc > 2 ? std::atoi(argv[2]) : 30;
  if (options.frames < 1 || options.frames > 1000) options.frames = 30;
  options.shake = camera_vellor_eis::DefaultShake();
  options.look_ahead = false;
  const bool without = Print("without look-ahead", camera_vellor_eis::RunEisScenario(options));
  options.look_ahead = true;
  const bool with = Print("with look-ahead (fence checker on the boot-time clock)",
                          camera_vellor_eis::RunEisScenario(options));
  return without && with ? 0 : 1;
}
