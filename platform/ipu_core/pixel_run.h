// A run of pixels along a line-buffer row moved one by one: the default of the ports' and pool
// views' runs, and what they fall back to.
#ifndef PLATFORM_IPU_CORE_PIXEL_RUN_H_
#define PLATFORM_IPU_CORE_PIXEL_RUN_H_

#include <cstdint>

namespace platform {

// Calls `move(i, x + i * step)` for i below `count` until it refuses one; the pixels moved.
template <typename Move>
int64_t MovePixelRun(int64_t x, int64_t step, int64_t count, Move move) {
  for (int64_t i = 0; i < count; ++i) {
    if (!move(i, x + i * step)) return i;
  }
  return count;
}

}  // namespace platform

#endif  // PLATFORM_IPU_CORE_PIXEL_RUN_H_
