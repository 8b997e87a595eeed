// The warp grid record a warping node publishes to the camera host's warp stage: the record is read
// as the host reads it, and an accepted grid is expanded onto small maps. Nothing may read outside
// the record, and every map position must stay finite.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/camera/warp_stage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Two leading bytes choose the plane sizes (1 to 32 pixels each way); the rest is the record.
  if (size < 2) return 0;
  const uint32_t width = 1 + data[0] % 32;
  const uint32_t height = 1 + data[1] % 32;
  std::vector<uint8_t> record(data + 2, data + size);
  platform::camera::WarpGrid grid;
  std::string error;
  if (!platform::camera::ParseWarpGrid(record.data(), record.size(), &grid, &error)) return 0;
  std::vector<float> map_x(static_cast<size_t>(width) * height), map_y(map_x.size());
  platform::camera::ExpandWarpGrid(grid, width, height, width, height, map_x.data(), map_y.data());
  for (size_t i = 0; i < map_x.size(); ++i) {
    if (!std::isfinite(map_x[i]) || !std::isfinite(map_y[i])) std::abort();
  }
  return 0;
}
