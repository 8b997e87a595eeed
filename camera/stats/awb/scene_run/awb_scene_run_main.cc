// awb_scene_run: loads com.tuned.stats.awb and a tuning library by file name into the camera host
// stand-in, runs the scene sequence on one camera and prints each scene's decision, gains and
// colour temperature, and every frame whose debug blob disagrees with its outputs. The plug-in's own
// log lines go to standard error. Usage: awb_scene_run <plug-in .so> <tuning library .so>
#include <cstdio>
#include <string>

#include "camera/stats/awb/scene_run/awb_scene_run.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <com.tuned.stats.awb.so> <tuning library .so>\n", argv[0]);
    return 2;
  }
  awb_scene_run::SceneRun run;
  std::string error;
  if (!run.Start(argv[1], argv[2], &error)) {
    std::fprintf(stderr, "awb_scene_run: %s\n", error.c_str());
    return 1;
  }
  const auto lights = run.RunLights();
  std::fputs(awb_scene_run::SceneRun::LightSummary(lights).c_str(), stdout);
  const auto scenes = run.Run();
  std::fputs(awb_scene_run::SceneRun::Summary(scenes).c_str(), stdout);
  int mismatches = 0;
  for (const auto& s : scenes) {
    for (const auto& f : s.frames) {
      if (!f.blob_mismatch.empty()) {
        std::printf("blob mismatch: %s request %llu: %s\n", s.name.c_str(), static_cast<unsigned long long>(f.request),
                     f.blob_mismatch.c_str());
        ++mismatches;
      }
    }
  }
  std::printf("%d frames' debug blobs disagree with their outputs\n", mismatches);
  return mismatches == 0 ? 0 : 1;
}
