/*
 * Turns a light level into a zone and a blend weight, and opens the dump files that the engine's
 * steps write.
 */
#include "camera/stats/aec/core/algorithm/aec_utils.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "camera/stats/aec/core/aec_log.h"
#include "platform/path_root.h"

void aec_utils_get_trigger_ratio(float value, uint16_t num_zones, const aec_lux_trigger_adapter* triggers,
                                 uint16_t* zone, float* ratio) {
  const int n = std::min<int>(num_zones, 6);
  if (n == 1) {
    *zone = 0;
    *ratio = 0.0f;
    return;
  }
  if (n == 0) {
    AEC_CORE_LOG("aec_utils", kAecLogError, "Interpolation error, number of zone is %d", n);
    return;
  }
  // Between n zones lie n - 1 triggers, so n - 2 is the last one used: three zones end with
  // triggers[1].
  if (value >= static_cast<float>(triggers[n - 2].end)) {
    *zone = static_cast<uint16_t>(n - 2);
    *ratio = 1.0f;
    return;
  }
  for (int i = 0; i <= n - 2; ++i) {
    const aec_lux_trigger_adapter& t = triggers[i];
    if (value < static_cast<float>(t.end)) {
      *zone = static_cast<uint16_t>(i);
      // A value in the gap before a trigger gets weight 0; inside {100, 200}, 150 gives (100 -
      // 150) / (100 - 200) = 0.5.
      if (value < static_cast<float>(t.start)) {
        *ratio = 0.0f;
      } else {
        // The integer difference is taken in 64 bits: the tuning's ends may lie far apart.
        const int64_t span = static_cast<int64_t>(t.start) - static_cast<int64_t>(t.end);
        *ratio = (static_cast<float>(t.start) - value) / static_cast<float>(span);
      }
      return;
    }
  }
}

FILE* aec_utils_create_dump_file(const char* path, bool read_write) {
  if (path == nullptr) return nullptr;
  const std::string full = platform::PathUnderRoot(path);
  const int fd = ::open(full.c_str(), (read_write ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                        0640);
  if (fd < 0) return nullptr;
  FILE* file = ::fdopen(fd, read_write ? "w+" : "w");
  // fdopen takes over the descriptor only when it succeeds, so on failure it has to be closed
  // here.
  if (file == nullptr) ::close(fd);
  return file;
}
