// camera_tuning_gen OUTPUT_DIR: writes the tuning blobs of the camera tuning libraries and the
// sources that embed them.
#include <cstdio>
#include <string>

#include "tools/camera_tuning_gen/camera_tuning_gen.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
    return 2;
  }
  std::string error;
  if (!camera_tuning_gen::write_outputs(argv[1], &error)) {
    std::fprintf(stderr, "camera_tuning_gen: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
